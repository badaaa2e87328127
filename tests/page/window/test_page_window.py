"""The page in the real window, as a user meets it: the agent with its core, a loopback service
standing in for the phone's side, and real programs in pseudo-terminals."""
import contextlib
import http.server
import json
import subprocess
import sys
import tempfile
import threading
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import AppSession
from page_window import Page, decode_qr, write_program

# Prints its terminal's size ("size-<line>: <rows> <cols>") for every line it reads.
SIZE_PROGRAM = r"""#!/bin/sh
printf 'ready-%s\n' "$1"
while IFS= read -r line; do printf 'size-%s: %s\n' "$line" "$(stty size)"; done
"""


class PageInWindow(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='corvel-page-')
        self.program = write_program(self.tmp, 'echoer.sh')
        self.addCleanup(lambda: __import__('shutil').rmtree(self.tmp, ignore_errors=True))

    def authenticate(self, s, page):
        s.service.wait_type('auth')
        s.service.send({'type': 'auth_ok'})
        s.wait_for(lambda: page.el('#btnAddProject').is_enabled(), 'the add button to enable')

    def test_pairing_projects_sessions_and_quick_commands(self):
        config = f"""projects:
  - name: second
    path: {self.tmp}
    command: {self.program}
    args: two
"""
        with AppSession('page-main', config_yaml=config,
                        extra_env={'CORVEL_TEST_PICK_FILE': self.program}) as s:
            page = Page(s)
            # Welcome: connected, not bound, the pairing code shown and readable by a real decoder.
            s.wait_for(lambda: page.shown('#qrImage') and page.text('#statusText') == '已连接服务器', 'the pairing code')
            s.wait_for(lambda: s.js("const i = document.getElementById('qrImage'); return i.complete && i.naturalWidth > 0"),
                       'the pairing image to load')
            self.assertEqual(page.text('#bindStatus'), '未绑定')
            machine_id = s.wait_for(lambda: page.text('#machineId'), 'the machine id')
            self.assertFalse(page.el('#btnAddProject').is_enabled())
            codes = s.wait_for(lambda: decode_qr(page.screenshot('welcome-qr')), 'a QR symbol in the screenshot')
            self.assertEqual(len(codes), 1, codes)
            self.assertTrue(codes[0].endswith('?machine=' + machine_id), codes)

            self.authenticate(s, page)
            self.assertEqual(page.text('#bindStatus'), '已绑定')
            self.assertFalse(page.shown('#qrImage'))
            self.assertTrue(page.shown('#rebindBtn'))
            s.wait_for(lambda: len(page.cards()) == 1, 'the configured project')

            # A project added through the dialog, its program chosen in the file picker.
            page.el('#btnAddProject').click()
            s.wait_for(lambda: page.shown('#modal'), 'the dialog')
            page.el('#inputName').send_keys('first')
            page.el('#btnPickFile').click()
            s.wait_for(lambda: page.shown('#pathRow'), 'the working directory')
            self.assertEqual(page.el('#inputCommand').get_attribute('value'), self.program)
            self.assertEqual(page.el('#inputPath').get_attribute('value'), self.tmp)
            page.el('#inputArgs').send_keys('one')
            page.screenshot('dialog')
            page.el('.modal .btn-confirm').click()
            s.wait_for(lambda: not page.shown('#modal'), 'the dialog to close')
            s.wait_for(lambda: len(page.cards()) == 2, 'the new card')
            frames = s.service.frames()
            self.assertTrue(any(f.get('type') in ('dirs', 'sync_dirs') and
                                any(d.get('name') == 'first' for d in f.get('dirs', [])) for f in frames))

            # Started from its card: its terminal shows the program's output, colours included.
            page.card_button('first', '.start-btn')
            s.wait_for(lambda: len(page.running_ids()) == 1, 'the session')
            first = page.running_ids()[0]
            page.wait_buffer(first, 'red-text green-text ready-one')
            self.assertEqual(page.current(), {'current': first, 'active': first})
            self.assertEqual(page.text('#statusText'), '运行中: first')
            renderer = page.test_api('renderer(arguments[0])', first)
            self.assertIn(renderer, ('webgl', 'dom'))
            sys.stderr.write(f'renderer of the first session: {renderer}\n')
            page.wait_terminal_focus()
            ActionChains(s.driver).send_keys('typed keys' + Keys.ENTER).perform()
            page.wait_buffer(first, 'got: typed keys')
            page.screenshot('running-session')

            # A second session gets its own tab, and each tab shows its own output. It is made where
            # the web view offers no WebGL: the terminal falls back on the library's default renderer.
            s.js("const get = HTMLCanvasElement.prototype.getContext;"
                 "HTMLCanvasElement.prototype.getContext = function (kind, o) {"
                 "  return /webgl/.test(kind) ? null : get.call(this, kind, o); }")
            page.card_button('second', '.start-btn')
            s.wait_for(lambda: len(page.running_ids()) == 2, 'the second session')
            second = page.running_ids()[1]
            page.wait_buffer(second, 'ready-two')
            self.assertEqual(page.test_api('renderer(arguments[0])', second), 'dom')
            # The buffer holds the text before the renderer has drawn its rows: wait for the drawing.
            green = ("const s = [...document.querySelectorAll('.xterm-rows span')]"
                     ".find(e => e.textContent.includes('green-text')); return s && getComputedStyle(s).color")
            s.wait_for(lambda: s.js(green) == 'rgb(19, 161, 14)', 'the default renderer to draw the palette green')
            page.screenshot('second-session-dom-renderer')
            self.assertEqual([t.text for t in page.els('#ptyTabs .pty-tab')], ['first', 'second'])
            self.assertNotIn('ready-two', page.buffer(first))
            self.assertNotIn('ready-one', page.buffer(second))
            page.el(f'#ptyTabs .pty-tab[data-dir="{first}"]').click()
            s.wait_for(lambda: page.current() == {'current': first, 'active': first}, 'the first tab')

            # Quick commands from the service; "发送" types one into the current session.
            s.service.send({'type': 'quick_commands', 'commands': [{'id': 7, 'command': 'quick hello'}]})
            s.wait_for(lambda: page.shown('#quickCmdList'), 'the quick commands')
            page.el('.qcmd-row .qsend').click()
            page.wait_buffer(first, 'got: quick hello')
            self.assertNotIn('quick hello', page.buffer(second))

            # The phone starts a session: it appears as a tab and becomes current.
            ids = {c['name']: c['id'] for c in s.js('return window.__corvelTest.state().projectItems')}
            s.service.send({'type': 'stop', 'dir_id': ids['second'], 'source_role': 'phone'})
            s.wait_for(lambda: page.running_ids() == [first], 'the phone to stop the second session')
            s.service.send({'type': 'start', 'dir_id': ids['second'], 'command': self.program})
            s.wait_for(lambda: len(page.running_ids()) == 2, 'the session the phone started')
            s.wait_for(lambda: page.current()['current'] == ids['second'], 'the phone session to be current')
            page.wait_buffer(ids['second'], 'ready-two')

            # Stopping from the card's stop button, then from the toolbar.
            page.card_button('second', '.stop-btn')
            s.wait_for(lambda: page.running_ids() == [first], 'the card to stop its session')
            s.wait_for(lambda: page.current() == {'current': first, 'active': first}, 'the first to become current')
            page.el('.btn-stop').click()
            s.wait_for(lambda: page.running_ids() == [] and page.shown('#welcome'), 'the welcome panel')
            self.assertFalse(page.shown('#terminalToolbar'))
            self.assertEqual(page.text('#statusText'), '已连接服务器')
            self.assertEqual(s.invoke('get_running_projects'), {'ok': []})

            # Deleting asks first.
            page.card_button('first', '.del')
            box = page.alert()
            self.assertEqual(box.text, '确认删除 "first"？')
            box.dismiss()
            self.assertEqual(len(page.cards()), 2)
            page.card_button('first', '.del')
            page.alert().accept()
            s.wait_for(lambda: len(page.cards()) == 1, 'the card to go')


    def test_configured_projects_are_listed_without_a_service(self):
        # Offline (nothing listens at the link address), the list must still show the configuration:
        # the page's first read of the list comes before the core has loaded it.
        config = ''.join(f"""  - name: {name}
    path: {self.tmp}
    command: {self.program}
""" for name in ('alpha', 'beta'))
        with AppSession('page-offline-list', config_yaml='projects:\n' + config, with_service=False) as s:
            page = Page(s)
            s.wait_for(lambda: len(page.cards()) == 2, 'both configured projects in the list')
            self.assertEqual([c.find_element(By.CSS_SELECTOR, '.project-name').text for c in page.cards()],
                             ['alpha', 'beta'])
            self.assertFalse(page.shown('.empty'))
            self.assertEqual(len(s.invoke('get_projects')['ok']), 2)
            page.screenshot('offline-list')

    @contextlib.contextmanager
    def sizer_session(self, label, names):
        """The application with one project per name, each running SIZE_PROGRAM, without a service."""
        sizer = write_program(self.tmp, 'sizer.sh', SIZE_PROGRAM)
        config = ''.join(f"""  - name: {name}
    path: {self.tmp}
    command: {sizer}
    args: {name}
""" for name in names)
        with AppSession(label, config_yaml='projects:\n' + config, with_service=False) as s:
            page = Page(s)
            s.wait_for(lambda: len(s.invoke('get_projects').get('ok') or []) == len(names), 'the projects')
            yield s, page

    def test_each_session_gets_the_size_of_its_own_view(self):
        # Guards against a resize that reaches the wrong program: the page reported sizes without
        # the session they were for, and the core resized whichever session came first.
        with self.sizer_session('page-sizes', ('left', 'right')) as (s, page):
            ids = {}
            for name in ('left', 'right'):
                # Started with a size that no view has: only the page's reports can correct it.
                self.assertEqual(s.invoke('start_project', {'name': name, 'cols': 41, 'rows': 11}), {'ok': {'ok': True}})
                s.wait_for(lambda: len(page.running_ids()) == len(ids) + 1, f'the session {name}')
                ids[name] = page.running_ids()[-1]
                page.wait_buffer(ids[name], f'ready-{name}')
            probes = iter(range(1, 1000))

            def program_sizes():
                """Each session's own `stty size`, asked afresh, as (cols, rows)."""
                found = {}
                for name, dir_id in ids.items():
                    tag = f'{name}{next(probes)}'
                    s.invoke('send_input', {'data': tag + '\r', 'dirId': dir_id})
                    line = s.wait_for(lambda: next((l for l in page.buffer(dir_id).splitlines()
                                                    if l.startswith(f'size-{tag}: ')), None), f'the size in {name}')
                    rows, cols = line.split(': ', 1)[1].split()
                    found[name] = (int(cols), int(rows))
                return found

            def view_sizes():
                return {name: tuple(page.test_api('size(arguments[0])', dir_id)[k] for k in ('cols', 'rows'))
                        for name, dir_id in ids.items()}

            def settled(what):
                s.wait_for(lambda: program_sizes() == view_sizes(), what)
                self.assertNotIn((41, 11), program_sizes().values())

            settled('each program to have the size of its own view')
            before = view_sizes()
            self.resize_window(s, 900, 560)
            s.wait_for(lambda: view_sizes() != before, 'the views to follow the window')
            settled('each program to follow its view after the window resize')
            self.assertNotEqual(program_sizes()['left'], before['left'])
            page.screenshot('sizes-after-window-resize')
            page.el(f'#ptyTabs .pty-tab[data-dir="{ids["left"]}"]').click()
            s.wait_for(lambda: page.current()['current'] == ids['left'], 'the left tab')
            settled('each program to keep the size of its own view after the tab switch')
            self.resize_window(s, 1100, 760)
            settled('each program to follow its view after a resize with the other tab shown')
            page.screenshot('sizes-after-tab-switch')

    def test_a_session_after_the_last_one_ended_fits_its_view(self):
        # Guards against a view fitted while the tab bar was away: the first session after the last
        # one ended was fitted to the container without the bar, and the bar then took the bottom
        # rows out of sight.
        with self.sizer_session('page-fit-after-end', ('first', 'next')) as (s, page):
            views = {}
            for name in ('first', 'next'):
                self.assertEqual(s.invoke('start_project', {'name': name, 'cols': 41, 'rows': 11}), {'ok': {'ok': True}})
                s.wait_for(lambda: len(page.running_ids()) == 1, f'the session {name}')
                dir_id = page.running_ids()[0]
                page.wait_buffer(dir_id, f'ready-{name}')

                def fitted():
                    """The view's size when its rows lie inside the container, else None."""
                    return s.js("""const c = document.getElementById('terminal-container').getBoundingClientRect();
                        const screen = document.querySelector('.term-wrap:not([style*="translateX"]) .xterm-screen');
                        const r = screen && screen.getBoundingClientRect();
                        return r && r.height > 0 && r.bottom <= c.bottom + 0.5 ? window.__corvelTest.currentSize() : null;""")
                views[name] = s.wait_for(fitted, f'the rows of {name} inside its view')
                probes = iter(range(1, 1000))

                def program_size():
                    """The program's own `stty size`, asked afresh (a key may overtake the resize)."""
                    tag = f'{name}{next(probes)}'
                    s.invoke('send_input', {'data': tag + '\r', 'dirId': dir_id})
                    line = s.wait_for(lambda: next((l for l in page.buffer(dir_id).splitlines()
                                                    if l.startswith(f'size-{tag}: ')), None), f'the size in {name}')
                    return line.split(': ', 1)[1].split()

                want = [str(views[name]['rows']), str(views[name]['cols'])]
                s.wait_for(lambda: program_size() == want, f'{name} to have the size of its view')
                page.screenshot(f'fit-{name}')
                if name == 'first':
                    s.invoke('stop_project', {'dirId': dir_id})
                    s.wait_for(lambda: page.running_ids() == [], 'the first session to end')
            self.assertEqual(views['next'], views['first'])

    def test_a_key_echoes_while_another_session_floods(self):
        # One session is typed into while another prints without pause: the typed one's echo
        # reaches its terminal and the phone's screen while the flood goes on.
        line = 'flood ' + 'x' * 74
        config = f"""projects:
  - id: keys
    name: keys
    path: {self.tmp}
    command: sh
  - id: flood
    name: flood
    path: {self.tmp}
    command: timeout
    args: 300 yes {line}
"""
        with AppSession('page-echo', config_yaml=config) as s:
            page = Page(s)
            s.wait_for(lambda: len(s.invoke('get_projects').get('ok') or []) == 2, 'the projects')
            s.service.wait_type('auth')
            s.service.send({'type': 'view_start'})
            self.assertTrue(s.invoke('start_project', {'name': 'keys', 'cols': 100, 'rows': 30})['ok']['ok'])
            s.wait_for(lambda: page.buffer('keys'), 'the prompt')
            self.assertTrue(s.invoke('start_project', {'name': 'flood', 'cols': 100, 'rows': 30})['ok']['ok'])
            page.wait_buffer('flood', line + '\n' + line)

            def flooding():
                return 'flood' in page.running_ids()

            for key in 'echo':
                # The page's own clock, from the call to the echo parsed in the terminal; a
                # generous bound only: the figures live in the benchmark.
                ms = s.driver.execute_async_script(
                    'const done = arguments[arguments.length - 1];'
                    'window.__corvelTest.echo(arguments[0], arguments[1], 20000).then(done);', 'keys', key)
                self.assertIsNotNone(ms, f'the echo of {key!r} in the window')
            self.assertTrue(flooding(), 'the flood ended before the keys were typed')
            page.wait_buffer('keys', ' echo')

            # From the phone: the key's echo comes back as the session's screen diff.
            answer = s.service.request({'cmd': 'echo', 'frame': {'type': 'input', 'dir_id': 'keys', 'data': '!'},
                                        'dir_id': 'keys', 'expect': 'echo!', 'timeout_ms': 20000})
            self.assertIsNotNone(answer['ms'], 'the echo on the phone')
            self.assertTrue(flooding(), 'the flood ended before the phone typed')
            page.wait_buffer('keys', ' echo!')
            page.el(f'#ptyTabs .pty-tab[data-dir="keys"]').click()
            s.wait_for(lambda: page.current()['current'] == 'keys', 'the typed session shown')
            page.screenshot('echo-during-flood')

    def resize_window(self, s, width, height):
        """Resizes the application's window as a window manager would."""
        before = s.js('return [window.innerWidth, window.innerHeight]')
        try:
            s.driver.set_window_size(width, height)
        except Exception:
            pass
        if s.js('return [window.innerWidth, window.innerHeight]') == before:
            subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid', str(s.app_pid),
                            'windowsize', '%@', str(width), str(height)], check=True, timeout=30)
        s.wait_for(lambda: s.js('return [window.innerWidth, window.innerHeight]') != before, 'the window to resize')

    def test_update_bar_offers_an_update_from_a_local_manifest(self):
        manifest = json.dumps({'version': '9.9.9', 'download_url': 'http://127.0.0.1:9/none.exe'}).encode()

        class Manifest(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(manifest)))
                self.end_headers()
                self.wfile.write(manifest)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Manifest)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = f'http://127.0.0.1:{server.server_address[1]}/corvel/version.json'
        with AppSession('page-update', extra_env={'UPDATE_URL': url}) as s:
            page = Page(s)
            s.wait_for(lambda: page.shown('#updateBar'), 'the update bar')
            self.assertEqual(page.text('#updateText'), '发现新版本 v9.9.9（当前 v0.1.2）')
            self.assertEqual(page.text('#updateDownload'), '下载更新')
            page.screenshot('update-bar')
            page.el('#updateDownload').click()
            # Nothing listens at the download address: the download fails and offers a retry.
            s.wait_for(lambda: page.text('#updateDownload') == '重试', 'the failed download')
            self.assertTrue(page.text('#updateText').startswith('下载失败: download failed: '), page.text('#updateText'))
            page.el('#updateIgnore').click()
            s.wait_for(lambda: not page.shown('#updateBar'), 'the bar to hide')


if __name__ == '__main__':
    unittest.main()
