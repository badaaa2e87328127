"""A key's echo while another session floods, timed where the user sees it: in the window and on the
phone. Session A is an interactive `sh`; session B writes a flood (`flood.mjs`) as fast as it can.

- Window: keys typed into A through the page's own "send_input" while B floods, each timed by the
  page's clock from the call to the echo parsed in A's terminal. Goal: median at most 30 ms, worst
  at most 100 ms. B's flood must reach its terminal whole and in order.
- Phone, desktop agent with its page up: keys typed back to back from the loopback service (the
  phone's stand-in) into A, each timed until A's "output" diff that holds it reaches the service.
  With B idle and while B floods. Goal: median at most 3 ms, p99 at most 10 ms.
- Phone, headless agent: the same, its events read from its standard output as fast as it writes.

Exits non-zero when a goal is missed or an echo or a byte is lost. Prints the figures as JSON, with
the load average.

Run through scripts/bench.sh (the release build), or by hand through the generated wrapper
build/release/bench/page/bench_echo [--keys N] [--window-keys N] [--bytes N].
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from selenium.webdriver.common.by import By

from harness import AppSession, isolated_env, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOD = os.path.join(HERE, 'flood.mjs')

WINDOW_MEDIAN_MS = 30
WINDOW_MAX_MS = 100
PHONE_MEDIAN_MS = 3
PHONE_P99_MS = 10
# The typed session's prompt: a line that ends with it shows the shell waiting for keys.
PROMPT = 'ready:'


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def summary(millis, lost):
    if not millis:
        return {'keys': 0, 'lost': lost}
    return {'keys': len(millis), 'lost': lost, 'median_ms': round(statistics.median(millis), 2),
            'p90_ms': round(percentile(millis, 0.9), 2), 'p99_ms': round(percentile(millis, 0.99), 2),
            'max_ms': round(max(millis), 2)}


def phone_goal(s):
    return s.get('lost') == 0 and s.get('keys', 0) > 0 and s['median_ms'] <= PHONE_MEDIAN_MS and \
        s['p99_ms'] <= PHONE_P99_MS


def config(folder, flood_bytes):
    return f"""projects:
  - id: keys
    name: keys
    path: {folder}
    command: env
    args: "PS1={PROMPT} sh"
  - id: flood
    name: flood
    path: {folder}
    command: node
    args: {FLOOD} write {flood_bytes}
"""


def wait_for_prompt(service, dir_id='keys'):
    """Starts the phone's view until the whole screen it sends ends with the shell's prompt: keys
    typed before it would land in front of it."""
    wait_for(lambda: service.request({'cmd': 'echo', 'frame': {'type': 'view_start'}, 'dir_id': dir_id,
                                      'expect': PROMPT, 'timeout_ms': 2000})['ms'] is not None,
             'the prompt', timeout=30)


def phone_keys(service, count, dir_id='keys'):
    """Keys typed from the service into a session, back to back, each awaited as its diff."""
    millis = []
    lost = 0
    for i in range(count):
        key = chr(ord('a') + i % 26)
        # The echo ends the prompt line, which holds the keys typed since the last return.
        typed = ''.join(chr(ord('a') + k) for k in range(i % 26 + 1))
        answer = service.request({'cmd': 'echo', 'frame': {'type': 'input', 'dir_id': dir_id, 'data': key},
                                  'dir_id': dir_id, 'expect': typed, 'timeout_ms': 10000})
        if answer.get('ms') is None:
            lost += 1
        else:
            millis.append(answer['ms'])
        if i % 26 == 25:  # the shell answers "not found" and prints a fresh prompt
            service.request({'cmd': 'echo', 'frame': {'type': 'input', 'dir_id': dir_id, 'data': '\r'},
                             'dir_id': dir_id, 'expect': PROMPT, 'timeout_ms': 10000})
    return summary(millis, lost)


def flood_size(flood_bytes):
    return json.loads(subprocess.run(['node', FLOOD, 'size', str(flood_bytes)], capture_output=True, text=True,
                                     check=True).stdout)


def desktop(args):
    """The desktop agent: its page up, the phone's stand-in on loopback."""
    folder = tempfile.mkdtemp(prefix='corvel-bench-echo-')
    expected = flood_size(args.bytes)
    result = {}
    with AppSession('bench-echo', config_yaml=config(folder, args.bytes)) as s:
        js = s.js
        service = s.service
        s.wait_for(lambda: js('return window.__corvelTest !== undefined'), 'the page')
        s.wait_for(lambda: len(s.invoke('get_projects').get('ok') or []) == 2, 'the projects')
        s.wait_for(lambda: service.request({'cmd': 'connections'})['connections'] >= 1, 'the link')
        js('window.__corvelTest.trackOutput(true)')
        assert s.invoke('start_project', {'name': 'keys', 'cols': 120, 'rows': 40})['ok']['ok']
        s.wait_for(lambda: js('return window.__corvelTest.bufferText("keys")'), 'the prompt')
        wait_for_prompt(service)
        result['phone_flood_idle'] = phone_keys(service, args.keys)

        assert s.invoke('start_project', {'name': 'flood', 'cols': 120, 'rows': 40})['ok']['ok']

        def flood_stats():
            return js('return window.__corvelTest.outputStats("flood")') or {'parsed': 0, 'written': 0}

        s.wait_for(lambda: flood_stats()['parsed'] > 1 << 20, 'the flood to be under way', timeout=60)
        # The user looks at the session they type into; the flood goes on in its own tab.
        s.driver.find_element(By.CSS_SELECTOR, '#ptyTabs .pty-tab[data-dir="keys"]').click()
        s.wait_for(lambda: js('return window.__corvelTest.currentTab().current') == 'keys', 'the typed session shown')
        # A person types once the terminal is on the screen: two frames drawn after the switch.
        s.driver.execute_async_script('const done = arguments[arguments.length - 1];'
                                      'requestAnimationFrame(() => requestAnimationFrame(() => done(true)));')
        js('return window.__corvelTest.echo("keys", "\\r")')  # a fresh line
        window = []
        lost = 0
        during = 0
        for i in range(args.window_keys):
            key = chr(ord('A') + i % 26)
            ms = s.driver.execute_async_script(
                'const done = arguments[arguments.length - 1];'
                'window.__corvelTest.echo(arguments[0], arguments[1]).then(done);', 'keys', key)
            if ms is None:
                lost += 1
            else:
                window.append(ms)
            if flood_stats()['parsed'] < expected['length']:
                during += 1
        result['window_flood_running'] = {**summary(window, lost), 'keys_during_flood': during,
                                          'each_ms': [round(ms, 1) for ms in window]}
        result['phone_flood_running'] = phone_keys(service, args.keys)
        result['phone_flood_running']['flood_still_running'] = flood_stats()['parsed'] < expected['length']

        wait_for(lambda: flood_stats()['parsed'] >= expected['length'], 'the whole flood', timeout=900,
                 interval=0.5)
        st = flood_stats()
        text = js('return window.__corvelTest.bufferText("flood")') or ''
        lines = text.split('\n')
        result['flood'] = {'bytes_ok': st['written'] == expected['length'],
                           'buffer_ok': len(lines) >= 3 and expected['tail'].endswith('\n' + '\n'.join(lines[1:]))}
        s.screenshot('bench-echo-end')
    return result


def headless(args):
    """The headless agent: its events read from its standard output as it writes them."""
    from harness import TestService
    folder = tempfile.mkdtemp(prefix='corvel-bench-echo-headless-')
    service = TestService()
    env = isolated_env(folder, config(folder, args.bytes), service.url)
    proc = subprocess.Popen([os.environ['CORVEL_HEADLESS']], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    flood_bytes = [0]

    def read_events():
        while True:
            try:
                line = proc.stdout.readline()
            except (ValueError, OSError):
                return  # closed at the end
            if not line:
                return
            if line.startswith(b'pty:output {"data":') and b'"dir_id":"flood"' in line[-40:]:
                flood_bytes[0] += len(line)
    reader = threading.Thread(target=read_events, daemon=True)
    reader.start()
    result = {}
    try:
        wait_for(lambda: service.request({'cmd': 'connections'})['connections'] >= 1, 'the link', timeout=30)
        service.send({'type': 'start', 'dir_id': 'keys', 'command': f'env PS1={PROMPT} sh', 'cols': 120, 'rows': 40})
        wait_for_prompt(service)
        result['phone_flood_idle'] = phone_keys(service, args.keys)
        service.send({'type': 'start', 'dir_id': 'flood', 'command': f'node {FLOOD} write {args.bytes}',
                      'cols': 120, 'rows': 40})
        wait_for(lambda: flood_bytes[0] > 1 << 20, 'the flood to be under way', timeout=60)
        before = flood_bytes[0]
        result['phone_flood_running'] = phone_keys(service, args.keys)
        result['phone_flood_running']['flood_bytes_meanwhile'] = flood_bytes[0] - before
    finally:
        proc.stdout.close()
        proc.terminate()
        proc.wait(timeout=30)
        service.stop()
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--keys', type=int, default=200)
    parser.add_argument('--window-keys', type=int, default=40)
    parser.add_argument('--bytes', type=int, default=200 * 1024 * 1024)
    args, _ = parser.parse_known_args()  # scripts/bench.sh passes the benchmarks' own flags to all
    desktop_result = desktop(args)
    headless_result = headless(args)
    w = desktop_result['window_flood_running']
    goals = {
        'window': w.get('lost') == 0 and w.get('keys', 0) > 0 and w['median_ms'] <= WINDOW_MEDIAN_MS and
        w['max_ms'] <= WINDOW_MAX_MS,
        'window_flood_intact': desktop_result['flood']['bytes_ok'] and desktop_result['flood']['buffer_ok'],
        'desktop_phone_idle': phone_goal(desktop_result['phone_flood_idle']),
        'desktop_phone_flood': phone_goal(desktop_result['phone_flood_running']),
        'headless_phone_idle': phone_goal(headless_result['phone_flood_idle']),
        'headless_phone_flood': phone_goal(headless_result['phone_flood_running']),
    }
    print(json.dumps({'goals': {'window_median_ms': WINDOW_MEDIAN_MS, 'window_max_ms': WINDOW_MAX_MS,
                                'phone_median_ms': PHONE_MEDIAN_MS, 'phone_p99_ms': PHONE_P99_MS},
                      'desktop': desktop_result, 'headless': headless_result, 'met': goals,
                      'load_average': os.getloadavg()}, indent=2))
    return 0 if all(goals.values()) else 1


if __name__ == '__main__':
    sys.exit(main())
