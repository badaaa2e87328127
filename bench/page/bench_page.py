"""The page under a flood: a session writes 100 MiB as fast as it can into the real window, and the
same 100 MiB is written from memory into the same terminal library alone, in the same engine.

Reports, for each renderer the page offers (WebGL, and the library's default DOM renderer): the
app's rate from the first write into the terminal to the last byte parsed, the rate of xterm.js
alone (a page with the same build and options, fed from memory under WebKitGTK's MiniBrowser), and
the app's rate as a fraction of it (goal: at least 0.9). Each renderer runs `--rounds` times (5)
after a warm-up run, each app run followed at once by the library's; the fraction is the median of
those pairs, without the warm-up pair (reported apart). Also whether everything arrived in order
(the byte count of the whole stream, and the terminal's buffer at the end against the flood's last
lines), the page's answer to tab clicks while a flood runs, and the peak memory of the agent and of
its web process. Fails when a fraction misses the goal, when output was lost or out of order, or
when memory grew beyond its bound (a regression of the back-pressure).

Run through scripts/bench.sh (the release build), or by hand:
  CORVEL_BIN=... WEBKIT_WEBDRIVER=/usr/bin/WebKitWebDriver PYTHONPATH=tests/window \
    xvfb-run -a -s '-screen 0 1280x1024x24' python3 bench/page/bench_page.py [--bytes N] [--rounds N]
"""
import argparse
import glob
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.common.by import By

from harness import AppSession, free_port, rss_kib, status_kib, wait_for, web_processes

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOD = os.path.join(HERE, 'flood.mjs')
MINIBROWSER = next(iter(glob.glob('/usr/lib/*/webkit2gtk-4.1/MiniBrowser')), 'MiniBrowser')

# The app's rate as a fraction of the terminal library's alone.
GOAL_FRACTION = 0.9

# A flood must slow the program, not fill memory: the most the agent and its web process may grow
# from before the first flood to their peak (the page holds a bounded window of output, the core
# bounded queues). Past these the benchmark reports "memory_bounded": false and fails.
AGENT_GROWTH_LIMIT_MIB = 100
# The web process grows by 450-520 MiB over the eleven floods on an 8-core machine with software GL
# (its rasterizer's buffers and the script heap's collection timing); a page without back-pressure
# would hold far more.
WEB_PROCESS_GROWTH_LIMIT_MIB = 640

# How often either side is asked whether its flood has ended.
POLL_S = 0.2


def flood_runs(rounds):
    """The floods in the window, one project each (so that nothing of one reaches the next one's
    terminal), as (name, renderer, kind): for WebGL a warm-up, `rounds` measured floods and one
    more with tab clicks; then for the DOM renderer, which stays once chosen, a warm-up and
    `rounds` measured floods. Each flood without clicks is followed by its flood of the library
    alone. The fraction of a renderer is the median of its measured pairs, since a shared machine's
    load moves either rate by more than the difference measured. The warm-up pairs are reported but
    not counted: the first flood of a renderer is the slowest on either side, and more so in the app,
    whose page has only just started; the goal is about the rate a flood keeps up."""
    return ([('warmup-webgl', 'webgl', 'warmup')] + [(f'flood-webgl-{i}', 'webgl', 'measured') for i in range(1, rounds + 1)] +
            [('flood-clicks', 'webgl', 'clicks'), ('warmup-dom', 'dom', 'warmup')] +
            [(f'flood-dom-{i}', 'dom', 'measured') for i in range(1, rounds + 1)])


def buffer_ok(text, tail):
    """Whether a terminal's buffer at the end holds the flood's last lines, in order: `tail` is the
    flood's end as `flood.mjs size` gives it, longer than any buffer. The buffer's first line may be
    the tail of a line that the scrollback cut; the lines after it must be whole lines of `tail`,
    its last ones, with at least one line of the flood before them."""
    lines = (text or '').split('\n')
    if len(lines) < 3:
        return False
    return tail.endswith('\n' + '\n'.join(lines[1:]))


def peak_kib(pid):
    """The peak resident memory of a process (VmHWM), in KiB."""
    return status_kib(pid, 'VmHWM')


def app_floods(args, expected, alone):
    """The floods in the real window (`flood_runs`); after each without clicks, the same flood into
    the library alone. Returns the runs, each with its run alone, and the memory figures."""
    node = 'node'
    floods = flood_runs(args.rounds)
    tmp = tempfile.mkdtemp(prefix='corvel-bench-page-')
    config = f"""projects:
  - name: idle
    path: {tmp}
    command: cat
""" + ''.join(f"""  - name: {name}
    path: {tmp}
    command: {node}
    args: {FLOOD} write {args.bytes}
""" for name, _, _ in floods)
    runs = []
    with AppSession('bench-page', config_yaml=config, with_service=False) as s:
        js = s.js
        s.wait_for(lambda: js('return window.__corvelTest !== undefined'), 'the page')
        # The page initialises the core by itself; the configured projects are there once it has.
        s.wait_for(lambda: len(s.invoke('get_projects').get('ok') or []) == 1 + len(floods), 'the projects')
        ids = {p['name']: p['id'] for p in s.invoke('get_projects')['ok']}
        idle = ids['idle']
        js('window.__corvelTest.trackOutput(true)')
        assert s.invoke('start_project', {'name': 'idle', 'cols': 120, 'rows': 40})['ok']['ok']
        s.wait_for(lambda: idle in js('return window.__corvelTest.state().runningItems.map(r => r.id)'), 'the idle session')

        web = web_processes(s.app_pid)
        before_agent = rss_kib(s.app_pid)
        before_web = max([0] + [rss_kib(p) for p in web])
        peaks = {'agent': 0, 'web': 0}

        def running():
            return js('return window.__corvelTest.state().runningItems.map(r => r.id)')

        for name, renderer, kind in floods:
            with_clicks = kind == 'clicks'
            flood = ids[name]

            def stats():
                return js('return window.__corvelTest.outputStats(arguments[0])', flood) or {'parsed': 0, 'written': 0}

            if renderer == 'dom':
                # As in a web view that offers no WebGL: the page falls back on the default renderer.
                js("const get = HTMLCanvasElement.prototype.getContext;"
                   "HTMLCanvasElement.prototype.getContext = function (kind, o) {"
                   "  return /webgl/.test(kind) ? null : get.call(this, kind, o); }")
            started = time.monotonic()
            assert s.invoke('start_project', {'name': name, 'cols': 120, 'rows': 40})['ok']['ok']
            s.wait_for(lambda: flood in running(), 'the flood session')
            s.wait_for(lambda: js('return window.__corvelTest.renderer(arguments[0])', flood), 'the flood terminal')

            clicks = []
            if with_clicks:
                # Tab clicks while the flood runs: to the idle session and back, a few times.
                s.wait_for(lambda: stats()['parsed'] > expected['length'] // 10, 'the flood to be under way', timeout=120)
                for target in [idle, flood, idle, flood]:
                    if stats()['parsed'] >= expected['length']:
                        break
                    t0 = time.monotonic()
                    s.driver.find_element(By.CSS_SELECTOR, f'#ptyTabs .pty-tab[data-dir="{target}"]').click()
                    s.wait_for(lambda: js('return window.__corvelTest.currentTab().current') == target, 'the tab switch')
                    clicks.append({'to': 'idle' if target == idle else 'flood',
                                   'webdriver_ms': round((time.monotonic() - t0) * 1000),
                                   'during_flood': stats()['parsed'] < expected['length']})
                    time.sleep(0.5)

            def done():
                peaks['agent'] = max(peaks['agent'], peak_kib(s.app_pid))
                peaks['web'] = max([peaks['web']] + [peak_kib(p) for p in web])
                st = stats()
                return st['parsed'] >= expected['length'] and st['written'] == st['parsed']

            # Asked as often as the run alone is asked for its result: each question is a script
            # call into the page, which costs its engine time of its own during the flood.
            wait_for(done, 'the whole flood in the terminal', timeout=900, interval=POLL_S)
            wall = time.monotonic() - started
            st = stats()
            size = js('return window.__corvelTest.size(arguments[0])', flood)
            text = js('return window.__corvelTest.bufferText(arguments[0])', flood)
            page_seconds = (st['lastParsed'] - st['firstWrite']) / 1000
            run = {
                'renderer': js('return window.__corvelTest.renderer(arguments[0])', flood),
                'kind': kind,
                'cols': size['cols'],
                'rows': size['rows'],
                'bytes_to_terminal': st['parsed'],
                'writes': st['writes'],
                'bytes_ok': st['written'] == expected['length'],
                'buffer_ok': buffer_ok(text, expected['tail']),
                'last_lines': (text or '').splitlines()[-2:],
                'MB_per_s_first_write_to_last_parsed': round(st['parsed'] / 1e6 / page_seconds, 2) if page_seconds else None,
                'MB_per_s_start_to_last_parsed': round(st['parsed'] / 1e6 / wall, 2),
                'wall_s': round(wall, 2),
                # Time in which the terminal had parsed everything and waited for more output.
                'terminal_idle_ms': round(st['idleMs']),
            }
            if with_clicks:
                run['tab_clicks_webdriver'] = clicks
                run['tab_clicks_in_page_ms'] = [{k: round(v, 1) if isinstance(v, float) else v for k, v in c.items()}
                                                for c in js('return window.__corvelTest.tabClicks()')]
            runs.append(run)
            s.invoke('stop_project', {'dirId': flood})
            s.wait_for(lambda: flood not in running(), 'the flood session to end')
            run['rss_after_MiB'] = {'agent': round(rss_kib(s.app_pid) / 1024, 1),
                                    'web_process': round(max([0] + [rss_kib(p) for p in web]) / 1024, 1)}
            if not with_clicks:
                run['xterm_alone'] = alone.run(run['renderer'], run['cols'], run['rows'])
        s.invoke('stop_project', {})
    memory = {
        'peak_rss_agent_MiB': round(peaks['agent'] / 1024, 1),
        'peak_rss_web_process_MiB': round(peaks['web'] / 1024, 1),
        'rss_before_flood_agent_MiB': round(before_agent / 1024, 1),
        'rss_before_flood_web_process_MiB': round(before_web / 1024, 1),
        'memory_bounded': (peaks['agent'] - before_agent <= AGENT_GROWTH_LIMIT_MIB * 1024 and
                           peaks['web'] - before_web <= WEB_PROCESS_GROWTH_LIMIT_MIB * 1024),
    }
    return runs, memory


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class AloneFloods:
    """The same flood into xterm.js alone, in MiniBrowser on the same engine, at the size the app's
    terminal had. Each run follows the app's run with the same renderer at once, so that both see
    the same load on the machine."""

    def __init__(self, args):
        self.bytes = args.bytes
        self.site = tempfile.mkdtemp(prefix='corvel-bench-alone-')
        subprocess.run(['node', os.path.join(HERE, 'build_alone.mjs'), self.site], check=True, timeout=300)
        handler = lambda *a, **kw: QuietFiles(*a, directory=self.site, **kw)  # noqa: E731
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        port = free_port()
        # A cache of its own, empty as the app's is (the window tests give the app a fresh home): the
        # engine's compiled shaders are not carried over from earlier runs into one side alone.
        env = dict(os.environ, XDG_CACHE_HOME=tempfile.mkdtemp(prefix='corvel-bench-alone-cache-'))
        self.driver_proc = subprocess.Popen([os.environ.get('WEBKIT_WEBDRIVER') or 'WebKitWebDriver', f'--port={port}'],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.driver = None
        opts = webdriver.WebKitGTKOptions()
        opts.binary_location = MINIBROWSER
        opts.add_argument('--automation')
        try:
            # Refused until the driver listens.
            self.driver = wait_for(lambda: webdriver.Remote(command_executor=f'http://127.0.0.1:{port}', options=opts),
                                   'MiniBrowser under WebKitWebDriver', timeout=60, interval=0.2)
        except AssertionError:
            self.close()
            raise
        self.driver.set_window_size(1280, 1000)
        self.driver.get(f'http://127.0.0.1:{self.server.server_address[1]}/index.html')

    def run(self, renderer, cols, rows):
        self.driver.execute_script('window.startFlood(arguments[0])',
                                   {'bytes': self.bytes, 'cols': cols, 'rows': rows, 'renderer': renderer})
        return wait_for(lambda: self.driver.execute_script('return window.floodResult'), 'the flood alone to finish',
                        timeout=900, interval=POLL_S)

    def close(self):
        if self.driver is not None:
            self.driver.quit()
            self.driver = None
        self.driver_proc.terminate()
        self.driver_proc.wait()
        self.server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bytes', type=int, default=100 * 1024 * 1024)
    parser.add_argument('--rounds', type=int, default=5)
    args, _ = parser.parse_known_args()  # scripts/bench.sh passes the benchmarks' own flags to all
    expected = json.loads(subprocess.run(['node', FLOOD, 'size', str(args.bytes)], capture_output=True, text=True,
                                         check=True).stdout)
    library = AloneFloods(args)
    try:
        runs, memory = app_floods(args, expected, library)
    finally:
        library.close()
    comparison = []
    for renderer in ('webgl', 'dom'):
        pairs = {'warmup': [], 'measured': []}
        for run in runs:
            base = run.get('xterm_alone') or {}
            if run['renderer'] != renderer or run['kind'] not in pairs or not base.get('MB_per_s'):
                continue
            app_rate = run['MB_per_s_first_write_to_last_parsed']
            pairs[run['kind']].append({'app_MB_per_s': app_rate, 'xterm_alone_MB_per_s': round(base['MB_per_s'], 2),
                                       'fraction': round(app_rate / base['MB_per_s'], 3) if app_rate else 0.0})
        measured = pairs['measured']
        fraction = statistics.median(p['fraction'] for p in measured) if measured else None
        comparison.append({'renderer': renderer, 'pairs': measured, 'warmup_pairs': pairs['warmup'],
                           'fraction_of_alone': fraction, 'goal_met': fraction is not None and fraction >= GOAL_FRACTION})
    result = {
        'bytes': args.bytes,
        'goal_fraction': GOAL_FRACTION,
        'app_vs_alone': comparison,
        'runs': runs,
        **memory,
        'load_average': os.getloadavg(),
    }
    print(json.dumps(result, indent=2, ensure_ascii=False))
    intact = all(r['bytes_ok'] and r['buffer_ok'] for r in runs)
    goals = all(c['goal_met'] for c in comparison) and len(comparison) == 2
    return 0 if intact and memory['memory_bounded'] and goals else 1


if __name__ == '__main__':
    sys.exit(main())
