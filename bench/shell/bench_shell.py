"""Benchmark of the desktop window, side by side with the core alone, in one run:

- start-up: launch of the application to the page's first init_app (the first message that the core
  then sends reaches the loopback service);
- resident memory, idle with the window open: the agent, its web process and its network process;
- 100 MB of session output delivered to the page as "pty:output": the agent's CPU seconds and peak
  memory, next to the same output through two baselines:
  - the core's own work (core_own_work_probe): the pty read and the canvas, the events for the page
    dropped unencoded. What the window adds is measured against this; the goal holds on it.
  - the core with every event written as JSON text (core_flood_probe): heavier than the core's own
    work by the escaping of every byte; its ratio is reported for comparison only.
Goals: the agent with its window uses at most 1.5x the CPU of the core's own work; the agent's
anonymous memory (RssAnon: its RSS also counts the library pages of WebKit and GTK) stays under
100 MiB during the flood. A missed goal makes the script exit non-zero after printing every figure.

Run by bench/shell/bench_shell (which scripts/bench.sh runs) under xvfb-run. The page is the
stand-in test page, which keeps a count of every output event; the real page adds its terminal.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from harness import (AppSession, status_kib, TestService, children_of, cpu_seconds, end_process, isolated_env, rss_kib,
                     take_window_test_lock, wait_for)

LINE = "0123456789abcdef"
FLOOD_BYTES = 100_000_000
LINES = FLOOD_BYTES // (len(LINE) + 2) + 1  # each line arrives with CR LF
# The agent with its window may use at most this many times the CPU of the core's own work for the
# same output: the window's path (events, the flow's batches, the web view's IPC) is meant to cost
# less than the core's reading and canvas.
CPU_RATIO_GOAL = 1.5
PEAK_ANON_MIB_GOAL = 100
CONFIG = f"""projects:
  - name: flood
    path: /tmp
    command: yes
    args: "{LINE} | head -n {LINES}"
"""


def expected_bytes():
    return LINES * (len(LINE) + 2)


def rss_anon_kib(pid):
    return status_kib(pid, "RssAnon")


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def listening(s):
    return s.js("return window.__corvelTestPage && window.__corvelTestPage.listening")


def start_up(app, runs):
    """Launch (without WebDriver: the page then initialises the core by itself, as the real page
    does) to the first message that init_app makes the core send to the service."""
    times = []
    for _ in range(runs):
        # The web process may still write its shader cache while the folder goes.
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as folder, take_window_test_lock():
            service = TestService()
            try:
                env = isolated_env(folder, service_url=service.url)
                t0 = time.monotonic()
                proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    wait_for(lambda: service.request({"cmd": "frames", "from": 0})["count"] > 0,
                             "the first message to the service", timeout=60, interval=0.005)
                    times.append(time.monotonic() - t0)
                finally:
                    end_process(proc.pid)
                    proc.wait()
            finally:
                service.stop()
    return times


def window_flood(app):
    with AppSession("bench-flood", binary=app, config_yaml=CONFIG, with_service=False) as s:
        s.wait_for(lambda: listening(s), "the page to listen")
        assert s.invoke("init_app") == {"ok": None}
        time.sleep(3)
        idle = {"agent_rss_kib": rss_kib(s.app_pid), "agent_rss_anon_kib": rss_anon_kib(s.app_pid)}
        for child in children_of(s.app_pid):
            name = comm(child)
            if name.startswith("WebKitWebProces"):
                idle["web_process_rss_kib"] = rss_kib(child)
            elif name.startswith("WebKitNetworkPr"):
                idle["network_process_rss_kib"] = rss_kib(child)
        expected = expected_bytes()
        peak = peak_anon = 0
        cpu0 = cpu_seconds(s.app_pid)
        t0 = time.monotonic()
        assert s.invoke("start_project", {"name": "flood"}) == {"ok": {"ok": True}}
        while True:
            got = s.js("const p = window.__corvelTestPage;"
                       "return {bytes: Object.values(p.output).reduce((n, o) => n + o.bytes, 0),"
                       "        exited: p.received.some(e => e.event === 'pty:exit')};")
            peak = max(peak, rss_kib(s.app_pid))
            peak_anon = max(peak_anon, rss_anon_kib(s.app_pid))
            if got["bytes"] >= expected and got["exited"]:
                break
            time.sleep(0.1)
        seconds = time.monotonic() - t0
        cpu = cpu_seconds(s.app_pid) - cpu0
        assert got["bytes"] == expected, got
        return idle, {"cpu_seconds": cpu, "seconds": seconds, "bytes": got["bytes"], "peak_rss_kib": peak,
                      "peak_rss_anon_kib": peak_anon}


def core_flood(probe):
    """The same flood through a probe of the core without a window (core_own_work_probe,
    core_flood_probe); its figures as it prints them."""
    with tempfile.TemporaryDirectory() as folder, take_window_test_lock():
        env = isolated_env(folder, CONFIG)
        run = subprocess.run([probe, "flood"], env=env, capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            sys.exit(f"{os.path.basename(probe)} failed: {run.stderr}")
        return json.loads(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--core-own-work", required=True)
    parser.add_argument("--core-flood", required=True)
    parser.add_argument("--runs", type=int, default=3)
    args, _ = parser.parse_known_args()  # scripts/bench.sh passes benchmark options to every program

    startup = start_up(args.app, args.runs)
    idle, window = window_flood(args.app)
    own_work = core_flood(args.core_own_work)
    core_json = core_flood(args.core_flood)

    mib = lambda kib: kib / 1024
    print("== window benchmark (release build, Xvfb, stand-in page)")
    print(f"start-up, launch to init_app (its first message reaching the service): median "
          f"{statistics.median(startup) * 1000:.0f} ms (runs: {', '.join(f'{t * 1000:.0f}' for t in startup)} ms)")
    print(f"idle with the window open: agent RSS {mib(idle['agent_rss_kib']):.1f} MiB "
          f"(anonymous {mib(idle['agent_rss_anon_kib']):.1f} MiB), "
          f"web process {mib(idle.get('web_process_rss_kib', 0)):.1f} MiB, "
          f"network process {mib(idle.get('network_process_rss_kib', 0)):.1f} MiB")
    print(f"{window['bytes'] / 1e6:.0f} MB as pty:output to the page: agent CPU {window['cpu_seconds']:.2f} s, "
          f"{window['seconds']:.1f} s wall ({window['bytes'] / 1e6 / window['seconds']:.1f} MB/s), "
          f"peak agent RSS {mib(window['peak_rss_kib']):.1f} MiB (anonymous {mib(window['peak_rss_anon_kib']):.1f} MiB)")
    for label, core in (("the core's own work (pty read and canvas)", own_work),
                        ("the core writing every event as JSON", core_json)):
        print(f"the same through {label}: CPU {core['cpu_seconds']:.2f} s, {core['seconds']:.1f} s wall, "
              f"peak RSS {mib(core['peak_rss_kib']):.1f} MiB")
    ratio_of = lambda core: window["cpu_seconds"] / core["cpu_seconds"] if core["cpu_seconds"] else float("inf")
    ratio, ratio_json = ratio_of(own_work), ratio_of(core_json)
    print(f"window CPU / the core's own work's CPU: {ratio:.2f} (goal: at most {CPU_RATIO_GOAL})")
    print(f"window CPU / the JSON-writing core's CPU: {ratio_json:.2f} (for comparison, no goal)")
    print(json.dumps({"startup_seconds": startup, "idle": idle, "window_flood": window, "core_own_work": own_work,
                      "core_flood": core_json, "cpu_ratio": ratio, "cpu_ratio_json_core": ratio_json}))
    missed = []
    if own_work["bytes"] != expected_bytes():
        missed.append(f"the core's own work took {own_work['bytes']} bytes of output, not {expected_bytes()}")
    if ratio > CPU_RATIO_GOAL:
        missed.append(f"the window used {ratio:.2f} times the CPU of the core's own work "
                      f"(goal: at most {CPU_RATIO_GOAL})")
    if mib(window["peak_rss_anon_kib"]) >= PEAK_ANON_MIB_GOAL:
        missed.append(f"the agent's anonymous memory peaked at {mib(window['peak_rss_anon_kib']):.1f} MiB "
                      f"(goal: under {PEAK_ANON_MIB_GOAL} MiB)")
    if missed:
        # scripts/bench.sh goes on with the other benchmarks and names this one at the end.
        sys.exit("bench_shell missed its goals: " + "; ".join(missed))


if __name__ == "__main__":
    main()
