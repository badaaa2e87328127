"""Soak of the window: five sessions print steadily for an hour (or `--minutes`) in the real window,
and the resident memory of the agent and of its web process is sampled once a minute.

WebDriver is used only at the start (to start the sessions and click each one's tab, so that every
terminal has been shown) and at the end (a screenshot, and a look at each terminal's buffer to see
that output still arrives). In between nothing asks the page anything: the run measures the page
as a user leaves it, not the page being read.

Writes, into `--out` (default: the current folder):
  soak.csv              one row a minute: minutes, agent VmRSS/RssAnon, web process VmRSS/RssAnon (KiB)
  soak-start.png, soak-end.png    the whole X screen at start and end
  soak-page-start.png, soak-page-end.png    the page as WebDriver sees it
and prints the RSS every 10 minutes and the slope (MiB per 10 minutes, least squares) after a
warm-up (`--warmup`, 5 minutes). Fails when the web process grows by more than 4 MiB per 10 minutes
after the warm-up, or when a terminal stopped receiving output.

Window tests run one at a time on a machine (they share one lock), and a soak would hold them up
for an hour. `--isolate` runs it apart: without that lock, re-run under `unshare --net` in a
network namespace of its own, so that nothing it binds meets another run (needs root or user
namespaces):
  CORVEL_BIN=build/release/src/app/corvel WEBKIT_WEBDRIVER=/usr/bin/WebKitWebDriver PYTHONPATH=tests/window \
    python3 bench/page/soak_page.py --isolate --out /path/to/folder
It starts its own virtual X server (xvfb-run) unless DISPLAY is set.
"""
import argparse
import csv
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SLOPE_GOAL_MIB_PER_10_MIN = 4.0
SESSIONS = 5
PRINTER = """#!/bin/sh
while :; do date; ls -la /usr/lib | head -40; sleep 0.2; done
"""


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument('--minutes', type=float, default=60)
    parser.add_argument('--warmup', type=float, default=5)
    parser.add_argument('--interval', type=float, default=60, help='seconds between samples')
    parser.add_argument('--out', default='.')
    parser.add_argument('--isolate', action='store_true', help='run in a network namespace of its own')
    return parser.parse_args()


def reexec(args):
    """Runs this script again in a new network namespace (with its loopback up) and under a
    virtual X server when there is no display."""
    argv = [a for a in sys.argv[1:] if a != '--isolate']
    inner = ['/usr/bin/python3', os.path.abspath(__file__)] + argv
    if not os.environ.get('DISPLAY'):
        inner = ['xvfb-run', '-a', '-s', '-screen 0 1280x1024x24'] + inner
    script = 'ip link set lo up && exec "$@"'
    env = dict(os.environ, CORVEL_SOAK_ISOLATED='1')
    return subprocess.call(['unshare', '--net', 'sh', '-c', script, 'sh'] + inner, env=env)


def slope_per_10_min(points):
    """Least-squares slope of (minutes, MiB) points, in MiB per 10 minutes."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    return 10 * sxy / sxx if sxx else 0.0


def last_date_age_s(text):
    """Seconds since the newest `date` line of a terminal's buffer (None when there is none)."""
    stamps = re.findall(r'\b(\w{3} \w{3} +\d+ \d\d:\d\d:\d\d \w+ \d{4})\b', text or '')
    if not stamps:
        return None
    newest = time.strptime(stamps[-1], '%a %b %d %H:%M:%S %Z %Y')
    return time.time() - time.mktime(newest)


def soak(args):
    from selenium.webdriver.common.by import By
    from harness import AppSession, status_kib, web_processes

    os.makedirs(args.out, exist_ok=True)
    os.environ['CORVEL_ARTEFACTS'] = args.out
    tmp = tempfile.mkdtemp(prefix='corvel-soak-')
    printer = os.path.join(tmp, 'printer.sh')
    with open(printer, 'w') as f:
        f.write(PRINTER)
    os.chmod(printer, 0o755)
    config = 'projects:\n' + ''.join(f'  - name: printer{i}\n    path: {tmp}\n    command: {printer}\n'
                                     for i in range(1, SESSIONS + 1))
    # Isolated runs do not wait for (nor hold up) the machine's window tests.
    with AppSession('soak', config_yaml=config, with_service=False, lock_held=args.isolated) as s:
        s.wait_for(lambda: s.js('return window.__corvelTest !== undefined'), 'the page')
        s.wait_for(lambda: len(s.invoke('get_projects').get('ok') or []) == SESSIONS, 'the projects')
        ids = {p['name']: p['id'] for p in s.invoke('get_projects')['ok']}

        def running():
            return s.js('return window.__corvelTest.state().runningItems.map(r => r.id)')

        for i in range(1, SESSIONS + 1):
            name = f'printer{i}'
            assert s.invoke('start_project', {'name': name, 'cols': 120, 'rows': 40})['ok']['ok']
            s.wait_for(lambda: ids[name] in running(), f'the session {name}')
        for name in sorted(ids):
            s.driver.find_element(By.CSS_SELECTOR, f'#ptyTabs .pty-tab[data-dir="{ids[name]}"]').click()
            s.wait_for(lambda: s.js('return window.__corvelTest.currentTab().current') == ids[name], 'the tab')
            s.wait_for(lambda: 'total' in s.js('return window.__corvelTest.bufferText(arguments[0])', ids[name]),
                       f'output in {name}')
        time.sleep(2)
        s.screenshot('page-start')
        s.screen_screenshot('start')

        web = web_processes(s.app_pid)
        assert web, 'no web process found'
        rows = []
        path = os.path.join(args.out, 'soak.csv')
        t0 = time.monotonic()
        with open(path, 'w', newline='') as f:
            out = csv.writer(f)
            out.writerow(['minutes', 'agent_rss_kib', 'agent_rss_anon_kib', 'web_rss_kib', 'web_rss_anon_kib'])
            sample = 0
            while True:
                minutes = (time.monotonic() - t0) / 60
                row = [round(minutes, 2), status_kib(s.app_pid, 'VmRSS'), status_kib(s.app_pid, 'RssAnon'),
                       sum(status_kib(p, 'VmRSS') for p in web), sum(status_kib(p, 'RssAnon') for p in web)]
                rows.append(row)
                out.writerow(row)
                f.flush()
                print(f'{row[0]:6.1f} min  agent {row[1] / 1024:7.1f} MiB (anon {row[2] / 1024:6.1f})  '
                      f'web {row[3] / 1024:7.1f} MiB (anon {row[4] / 1024:6.1f})', flush=True)
                if not s.app_alive():
                    sys.exit('the application ended during the soak')
                if minutes >= args.minutes:
                    break
                sample += 1
                time.sleep(max(0.0, t0 + sample * args.interval - time.monotonic()))

        ages = {name: last_date_age_s(s.js('return window.__corvelTest.bufferText(arguments[0])', ids[name]))
                for name in sorted(ids)}
        s.screenshot('page-end')
        s.screen_screenshot('end')
    shutil.rmtree(tmp, ignore_errors=True)

    mib = lambda kib: kib / 1024
    print('== soak of the window: %d sessions printing, %.0f minutes' % (SESSIONS, rows[-1][0]))
    print('minutes  agent RSS (anon)        web process RSS (anon)')
    step = 10 * 60 / args.interval
    for i, row in enumerate(rows):
        if i % step == 0 or i == len(rows) - 1:
            print(f'{row[0]:6.1f}  {mib(row[1]):7.1f} ({mib(row[2]):6.1f}) MiB   {mib(row[3]):7.1f} ({mib(row[4]):6.1f}) MiB')
    after = [r for r in rows if r[0] >= args.warmup]
    web_slope = slope_per_10_min([(r[0], mib(r[3])) for r in after])
    web_anon_slope = slope_per_10_min([(r[0], mib(r[4])) for r in after])
    agent_slope = slope_per_10_min([(r[0], mib(r[1])) for r in after])
    print(f'slope after {args.warmup:.0f} min: web process {web_slope:+.2f} MiB/10 min (anon {web_anon_slope:+.2f}), '
          f'agent {agent_slope:+.2f} MiB/10 min (goal for the web process: under {SLOPE_GOAL_MIB_PER_10_MIN})')
    print('newest date line in each terminal, seconds old: ' +
          ', '.join(f'{n} {a:.0f}' if a is not None else f'{n} none' for n, a in ages.items()))
    missed = []
    if web_slope >= SLOPE_GOAL_MIB_PER_10_MIN:
        missed.append(f'the web process grew by {web_slope:.2f} MiB per 10 minutes')
    stale = [n for n, a in ages.items() if a is None or a > 120]
    if stale:
        missed.append('no recent output in ' + ', '.join(stale))
    if missed:
        sys.exit('soak_page missed its goals: ' + '; '.join(missed))


def main():
    args = parse_args()
    if args.isolate:
        sys.exit(reexec(args))
    args.isolated = os.environ.get('CORVEL_SOAK_ISOLATED') == '1'
    soak(args)


if __name__ == '__main__':
    main()
