"""The page under a flood: a session writes 100 MiB as fast as it can into the real window.

Reports: the page's answer to tab clicks while the flood runs, whether everything arrived in order
(the last lines and a checksum of the whole stream as the terminal received it), the throughput
from the program to the terminal, and the peak memory of the agent and of its web process; fails
when either grew during the flood by more than its limit (a regression of the back-pressure).

Run through scripts/bench.sh (the release build), or by hand:
  CORVEL_BIN=... WEBKIT_WEBDRIVER=/usr/bin/WebKitWebDriver PYTHONPATH=tests/window \
    xvfb-run -a python3 bench/page/bench_page.py [--bytes N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

from harness import AppSession, children_of, process_exe, rss_kib, status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOD = os.path.join(HERE, 'flood.mjs')


def peak_kib(pid):
    """The peak resident memory of a process (VmHWM), in KiB."""
    return status_kib(pid, 'VmHWM')


# A flood must slow the program, not fill memory: the most the agent and its web process may grow
# from before the flood to their peak (the page holds a bounded window of output, the core bounded
# queues). Past these the benchmark reports "memory_bounded": false and fails.
AGENT_GROWTH_LIMIT_MIB = 100
WEB_PROCESS_GROWTH_LIMIT_MIB = 400


def web_processes(app_pid):
    found = []
    pending = [app_pid]
    while pending:
        pid = pending.pop()
        for child in children_of(pid):
            pending.append(child)
            if 'WebKitWebProcess' in (process_exe(child) or ''):
                found.append(child)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bytes', type=int, default=100 * 1024 * 1024)
    args, _ = parser.parse_known_args()  # scripts/bench.sh passes the benchmarks' own flags to all
    node = 'node'
    expected = json.loads(subprocess.run([node, FLOOD, 'hash', str(args.bytes)], capture_output=True, text=True,
                                         check=True).stdout)
    tmp = tempfile.mkdtemp(prefix='corvel-bench-page-')
    config = f"""projects:
  - name: idle
    path: {tmp}
    command: cat
  - name: flood
    path: {tmp}
    command: {node}
    args: {FLOOD} write {args.bytes}
"""
    with AppSession('bench-page', config_yaml=config, with_service=False) as s:
        js = s.js
        s.wait_for(lambda: js('return window.__corvelTest !== undefined'), 'the page')
        # The page initialises the core by itself; the configured projects are there once it has.
        s.wait_for(lambda: len(s.invoke('get_projects').get('ok') or []) == 2, 'the projects')
        js('window.__corvelTest.trackOutput(true)')
        assert s.invoke('start_project', {'name': 'idle', 'cols': 120, 'rows': 40})['ok']['ok']
        s.wait_for(lambda: len(js('return window.__corvelTest.state().runningItems')) == 1, 'the idle session')
        idle = js('return window.__corvelTest.state().runningItems[0].id')

        web = web_processes(s.app_pid)
        before_agent = rss_kib(s.app_pid)
        before_web = max([0] + [rss_kib(p) for p in web])
        started = time.monotonic()
        assert s.invoke('start_project', {'name': 'flood', 'cols': 120, 'rows': 40})['ok']['ok']
        s.wait_for(lambda: len(js('return window.__corvelTest.state().runningItems')) == 2, 'the flood session')
        flood = js('return window.__corvelTest.state().runningItems[1].id')

        def stats():
            return js('return window.__corvelTest.outputStats(arguments[0])', flood) or {'parsed': 0, 'written': 0}

        # Tab clicks while the flood runs: to the idle session and back, a few times.
        clicks = []
        s.wait_for(lambda: stats()['parsed'] > expected['length'] // 10, 'the flood to be under way', timeout=120)
        for target in [idle, flood, idle, flood]:
            if stats()['parsed'] >= expected['length']:
                break
            t0 = time.monotonic()
            s.driver.find_element(By.CSS_SELECTOR, f'#ptyTabs .pty-tab[data-dir="{target}"]').click()
            s.wait_for(lambda: js('return window.__corvelTest.currentTab().current') == target, 'the tab switch')
            clicks.append({'to': 'idle' if target == idle else 'flood', 'webdriver_ms': round((time.monotonic() - t0) * 1000),
                           'during_flood': stats()['parsed'] < expected['length']})
            time.sleep(0.5)
        page_clicks = js('return window.__corvelTest.tabClicks()')

        peak_agent = 0
        peak_web = 0

        def done():
            nonlocal peak_agent, peak_web
            peak_agent = max(peak_agent, peak_kib(s.app_pid))
            peak_web = max([peak_web] + [peak_kib(p) for p in web])
            st = stats()
            return st['parsed'] >= expected['length'] and st['written'] == st['parsed']

        s.wait_for(done, 'the whole flood in the terminal', timeout=600)
        wall = time.monotonic() - started
        st = stats()
        tail = (js('return window.__corvelTest.bufferText(arguments[0])', flood) or '').splitlines()[-3:]
        last_line = f"M{expected['lines'] - 1:08d}"
        page_seconds = (st['lastParsed'] - st['firstWrite']) / 1000
        result = {
            'bytes_to_terminal': st['parsed'],
            'writes': st['writes'],
            'expected_bytes': expected['length'],
            'checksum_ok': st['hash'] == expected['hash'] and st['written'] == expected['length'],
            'last_lines': tail,
            'last_lines_ok': len(tail) >= 2 and tail[-1].startswith('END-OF-FLOOD') and tail[-2].startswith(last_line),
            'renderer': js('return window.__corvelTest.renderer(arguments[0])', flood),
            'MB_per_s_first_to_last_write_parsed': round(st['parsed'] / 1e6 / page_seconds, 1) if page_seconds else None,
            'MB_per_s_start_to_last_parsed': round(st['parsed'] / 1e6 / wall, 1),
            'wall_s': round(wall, 2),
            'tab_clicks_webdriver': clicks,
            'tab_clicks_in_page_ms': [{k: round(v, 1) if isinstance(v, float) else v for k, v in c.items()} for c in page_clicks],
            'peak_rss_agent_MiB': round(peak_agent / 1024, 1),
            'peak_rss_web_process_MiB': round(peak_web / 1024, 1),
            'rss_before_flood_agent_MiB': round(before_agent / 1024, 1),
            'rss_before_flood_web_process_MiB': round(before_web / 1024, 1),
        }
        result['memory_bounded'] = (peak_agent - before_agent <= AGENT_GROWTH_LIMIT_MIB * 1024 and
                                    peak_web - before_web <= WEB_PROCESS_GROWTH_LIMIT_MIB * 1024)
        s.invoke('stop_project', {})
    print(json.dumps(result, indent=2, ensure_ascii=False))
    return 0 if result['checksum_ok'] and result['last_lines_ok'] and result['memory_bounded'] else 1


if __name__ == '__main__':
    sys.exit(main())
