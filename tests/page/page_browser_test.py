"""The page in the real web engine (WebKitGTK's MiniBrowser driven by WebKitWebDriver under Xvfb),
served with the same kind of content security policy as in the window, against a scripted native
side that records the commands the page calls and emits the core's events on request.

Usage: page_browser_test.py <built page folder> <fake native script> <screenshot folder>
"""
import glob
import http.server
import json
import os
import secrets
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

SITE, FAKE, SHOTS = sys.argv[1:4]
del sys.argv[1:4]
MINIBROWSER = next(iter(glob.glob('/usr/lib/*/webkit2gtk-4.1/MiniBrowser')), 'MiniBrowser')
TIMEOUT = 30
# A 2 x 2 PNG standing in for the pairing image.
QR_PNG = ('data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class PageServer(http.server.SimpleHTTPRequestHandler):
    """Serves the built page as the window does: a fresh style nonce per response, the policy header,
    and the scripted native side loaded before the page script."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=SITE, **kwargs)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path in ('/', '/index.html'):
            nonce = str(secrets.randbits(64))
            with open(os.path.join(SITE, 'index.html'), encoding='utf-8') as f:
                page = f.read()
            page = page.replace('__CORVEL_STYLE_NONCE__', nonce)
            page = page.replace('<script type="module"', '<script src="./__fake_native.js"></script>\n<script type="module"', 1)
            self.reply(page.encode(), 'text/html', nonce)
        elif path == '/__fake_native.js':
            with open(FAKE, 'rb') as f:
                self.reply(f.read(), 'text/javascript', None)
        else:
            super().do_GET()

    def reply(self, body, kind, nonce):
        self.send_response(200)
        self.send_header('Content-Type', kind + '; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        if nonce:
            self.send_header('Content-Security-Policy',
                             "default-src 'self'; script-src 'self'; "
                             f"style-src 'self' 'nonce-{nonce}'; img-src 'self' data:; connect-src 'self'")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = http.server.ThreadingHTTPServer(('127.0.0.1', free_port()), PageServer)
        threading.Thread(target=cls.http.serve_forever, daemon=True).start()
        port = free_port()
        cls.driver_proc = subprocess.Popen(['WebKitWebDriver', f'--port={port}'],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        opts = webdriver.WebKitGTKOptions()
        opts.binary_location = MINIBROWSER
        opts.add_argument('--automation')
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                cls.d = webdriver.Remote(command_executor=f'http://127.0.0.1:{port}', options=opts)
                break
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        cls.d.set_window_size(1200, 800)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.d.quit()
        finally:
            cls.driver_proc.terminate()
            cls.driver_proc.wait()
            cls.http.shutdown()

    # ---- helpers -------------------------------------------------------------------------------

    def open(self, **answers):
        """Loads the page afresh; `answers` replace the native side's answers from the start."""
        base = f'http://127.0.0.1:{self.http.server_address[1]}/index.html'
        self.d.get('about:blank')
        self.d.get(base + '#' + urllib.parse.quote(json.dumps(answers)))
        self.wait(lambda: self.js('return window.__fake !== undefined && __fake.calls.length > 0'))

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def emit(self, event, payload=None):
        self.js('__fake.emit(arguments[0], arguments[1])', event, payload)

    def named(self, cmd):
        return self.js('return __fake.named(arguments[0])', cmd)

    def wait(self, cond, what='condition'):
        deadline = time.monotonic() + TIMEOUT
        while True:
            value = cond()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f'timed out waiting for {what() if callable(what) else what}')
            time.sleep(0.05)

    def alert_text(self):
        def present():
            try:
                return self.d.switch_to.alert
            except NoAlertPresentException:
                return None
        return self.wait(present, 'an alert').text

    def answer_alert(self, accept=True):
        alert = self.d.switch_to.alert
        alert.accept() if accept else alert.dismiss()

    def el(self, css):
        return self.d.find_element(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.el(css).text

    def shown(self, css):
        return self.el(css).is_displayed()

    def online(self, projects=None):
        """Connected and bound, with the given project list."""
        # The start-up reads the list at load and again once init_app has answered: both come before
        # the list changes, so that no late read draws the cards again under the test's pointer.
        self.wait(lambda: len(self.named('get_projects')) >= 2, 'the start-up reads of the project list')
        if projects is not None:
            self.js('__fake.answers.get_projects = arguments[0]', projects)
        reads = len(self.named('get_projects'))
        self.emit('ws:status', 'connected')
        self.emit('ws:authenticated', {})
        self.wait(lambda: self.el('#btnAddProject').is_enabled(), 'the add button')
        self.wait(lambda: len(self.named('get_projects')) > reads, 'the read after authentication')
        if projects:
            self.wait(lambda: len(self.d.find_elements(By.CSS_SELECTOR, '.project-card')) == len(projects))

    def card_button(self, index, css):
        card = self.d.find_elements(By.CSS_SELECTOR, '.project-card')[index]
        # A real pointer movement onto the card, so that the engine recomputes what is hovered.
        ActionChains(self.d).move_to_element(self.el('.topbar')).perform()
        ActionChains(self.d).move_to_element(card).perform()
        button = card.find_element(By.CSS_SELECTOR, css)
        self.wait(button.is_displayed, 'the card buttons on hover')
        button.click()

    def run_session(self, pid, name):
        self.emit('pty:running', {'id': pid, 'name': name, 'path': '/tmp', 'command': '/bin/sh', 'streaming_mode': 0})
        self.wait(lambda: self.js('return __corvelTest.views().includes(arguments[0])', pid), f'view {pid}')
        # A new session takes the keyboard a moment after it is shown; typing elsewhere waits for that.
        self.wait(lambda: self.js("const a = document.activeElement;"
                                  "return Boolean(a && a.classList.contains('xterm-helper-textarea'))"), 'terminal focus')

    def buffer(self, pid):
        return self.js('return __corvelTest.bufferText(arguments[0])', pid)

    def wait_buffer(self, pid, needle):
        return self.wait(lambda: needle in (self.buffer(pid) or ''), f'{needle!r} in {pid}')

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.d.save_screenshot(os.path.join(SHOTS, name + '.png'))

    def tearDown(self):
        errors = self.js('return window.__fake ? __fake.errors : []')
        self.assertEqual(errors, [], 'script errors on the page')

    # ---- tests ---------------------------------------------------------------------------------

    def test_start_up_order_status_and_update_offer(self):
        update = {'hasUpdate': True, 'latestVersion': '0.2.0', 'downloadUrl': 'https://h/i.exe', 'currentVersion': '0.1.2'}
        self.open(check_for_update=update)
        self.wait(lambda: self.named('check_for_update'), 'the update check')
        order = [c[0] for c in self.js('return __fake.calls') if c[0] != 'log_to_file']
        # The list is read at load and again once init_app has answered (the core has loaded the
        # configuration by then), before the update check.
        self.assertEqual(order[:6], ['get_projects', 'get_version', 'init_app', 'get_projects', 'get_version',
                                     'check_for_update'])
        self.assertEqual(self.named('check_for_update'), [{'currentVersion': '0.1.2'}])
        self.assertEqual(sorted(self.js('return __fake.listening()')), sorted([
            'qr:code', 'pty:output', 'pty:exit', 'ws:status', 'projects:changed', 'pty:running',
            'quick:commands', 'ws:authenticated', 'machine:id', 'ws:auth_error']))
        self.assertEqual(self.text('#versionLabel'), 'v0.1.2')
        self.assertEqual(self.text('#statusText'), '连接中...')
        self.assertEqual(self.el('#statusDot').get_attribute('class'), 'dot off')
        self.assertFalse(self.el('#btnAddProject').is_enabled())
        self.assertIn('暂无项目', self.text('#projectList'))

    def test_status_words(self):
        self.open()
        for word, text, dot in [('connected', '已连接服务器', 'dot on'), ('就绪', '已连接服务器', 'dot on'),
                                ('disconnected', '服务器已断开', 'dot off'), ('whatever', '服务器已断开', 'dot off')]:
            self.emit('ws:status', word)
            self.assertEqual(self.text('#statusText'), text, word)
            self.assertEqual(self.el('#statusDot').get_attribute('class'), dot, word)
        self.emit('machine:id', 'a1b2c3d4')
        self.assertEqual(self.text('#machineId'), 'a1b2c3d4')

    def test_update_bar_download_retry_and_install(self):
        update = {'hasUpdate': True, 'latestVersion': '0.2.0', 'downloadUrl': 'https://h/i.exe', 'currentVersion': '0.1.2'}
        self.open(check_for_update=update, download_update={'defer': True}, restart_update={'defer': True})
        self.wait(lambda: self.shown('#updateBar'), 'the update bar')
        self.assertEqual(self.text('#updateText'), '发现新版本 v0.2.0（当前 v0.1.2）')
        button = self.el('#updateDownload')
        self.assertEqual(button.text, '下载更新')
        button.click()
        self.wait(lambda: button.text == '下载中...')
        button.click()  # ignored while downloading
        self.assertEqual(self.named('download_update'), [{'url': 'https://h/i.exe'}])
        self.js("__fake.settle('download_update', false, 'download failed: boom')")
        self.wait(lambda: button.text == '重试')
        self.assertEqual(self.text('#updateText'), '下载失败: download failed: boom')
        button.click()
        self.wait(lambda: len(self.named('download_update')) == 2)
        self.js("__fake.settle('download_update', true, '/tmp/Corvel_Update_1.exe')")
        self.wait(lambda: button.text == '安装更新')
        self.assertEqual(self.text('#updateText'), '下载完成，点击安装更新')
        button.click()
        self.wait(lambda: self.named('restart_update'))
        self.assertEqual(self.named('restart_update'), [{'path': '/tmp/Corvel_Update_1.exe'}])
        button.click()  # ignored while the hand-over is asked for
        self.assertEqual(len(self.named('restart_update')), 1)
        # A refused hand-over says so, and why, in the bar's one line; the next click downloads anew.
        reason = 'installer signature verification failed: ' + 'x' * 300
        self.js("__fake.settle('restart_update', false, arguments[0])", reason)
        self.wait(lambda: button.text == '重试')
        self.assertEqual(self.el('#updateText').get_attribute('textContent'), '安装程序被拒绝: ' + reason)
        line = self.el('#updateText')
        self.assertLessEqual(line.size['height'], 2 * 13 + 2, 'the reason takes one line')
        self.assertTrue(self.js("const b = document.getElementById('updateDownload').getBoundingClientRect();"
                                "return b.right <= window.innerWidth"), 'the buttons stay in the window')
        self.shot('page_update_refused')
        button.click()
        self.wait(lambda: len(self.named('download_update')) == 3)
        self.assertEqual(self.named('download_update')[-1], {'url': 'https://h/i.exe'})
        self.el('#updateIgnore').click()
        self.wait(lambda: not self.shown('#updateBar'))

    def test_pairing_code_and_binding(self):
        self.open()
        for piece in ('#qrImage', '#qrCloseBox', '#qrHint', '#rebindBtn'):
            self.assertFalse(self.shown(piece), piece)
        self.emit('qr:code', QR_PNG)
        self.wait(lambda: self.shown('#qrImage'))
        self.assertTrue(self.shown('#qrCloseBox') and self.shown('#qrHint'))
        self.assertEqual(self.text('#qrHint'), '微信小程序<Orlavo>扫码绑定')
        self.assertEqual(self.text('#bindStatus'), '未绑定')
        self.shot('page_welcome_qr')
        self.el('#qrCloseBox button').click()  # not bound: neither the code nor the rebind button
        self.wait(lambda: not self.shown('#qrImage'))
        self.assertFalse(self.shown('#rebindBtn'))
        self.emit('ws:authenticated', {})
        self.wait(lambda: self.text('#bindStatus') == '已绑定')
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('bindStatus')).color"), 'rgb(46, 213, 115)')
        self.assertTrue(self.shown('#rebindBtn'))
        self.el('#rebindBtn button').click()
        self.wait(lambda: self.shown('#qrImage'))
        self.assertFalse(self.shown('#rebindBtn'))
        self.emit('ws:auth_error')
        self.wait(lambda: self.text('#bindStatus') == '未绑定')
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('bindStatus')).color"), 'rgb(255, 71, 87)')

    def test_add_project_through_the_dialog(self):
        self.open(**{'plugin:dialog|open': '/home/ann/tools/run.sh'})
        self.online([])
        self.el('#btnAddProject').click()
        self.wait(lambda: self.shown('#modal'))
        self.assertEqual(self.text('#modalTitle'), '添加项目')
        self.assertFalse(self.shown('#pathRow'))
        self.el('.modal .btn-confirm').click()
        self.assertEqual(self.alert_text(), '请填写完整')  # no working directory without a picked file
        self.answer_alert()
        self.el('#btnPickFile').click()
        self.wait(lambda: self.shown('#pathRow'))
        self.assertEqual(self.named('plugin:dialog|open'), [{'options': {'filters': [
            {'name': '可执行文件', 'extensions': ['exe', 'bat', 'cmd', 'com', 'sh', 'js', 'py']}]}}])
        self.assertEqual(self.el('#inputCommand').get_attribute('value'), '/home/ann/tools/run.sh')
        self.assertEqual(self.el('#inputPath').get_attribute('value'), '/home/ann/tools')
        self.el('#inputName').send_keys('  demo  ')
        self.el('#inputArgs').send_keys('-v --x')
        self.el('#inputStreamingOptimized').click()
        self.shot('page_dialog')
        self.el('.modal .btn-confirm').click()
        self.wait(lambda: not self.shown('#modal'))
        self.assertEqual(self.named('add_project'), [{'project': {
            'name': 'demo', 'path': '/home/ann/tools', 'command': '/home/ann/tools/run.sh', 'args': '-v --x',
            'streaming_mode': 1}}])
        # A rejection keeps the dialog open and shows its text.
        self.js("__fake.answers.add_project = {reject: '项目目录最多 10 个'}")
        self.el('#btnAddProject').click()
        self.el('#inputName').send_keys('x')
        self.el('#btnPickFile').click()
        self.wait(lambda: self.shown('#pathRow'))
        self.el('.modal .btn-confirm').click()
        self.assertEqual(self.alert_text(), '项目目录最多 10 个')
        self.answer_alert()
        self.assertTrue(self.shown('#modal'))
        self.el('.modal .btn-cancel').click()
        self.wait(lambda: not self.shown('#modal'))

    def test_ten_projects_refuse_another(self):
        self.open()
        self.online([{'id': str(i), 'name': f'p{i}', 'path': '/tmp', 'command': 'c', 'streaming_mode': 0} for i in range(10)])
        self.el('#btnAddProject').click()
        self.assertEqual(self.alert_text(), '最多添加10个')
        self.answer_alert()
        self.assertFalse(self.shown('#modal'))

    def test_edit_stream_flag_and_delete_from_cards(self):
        projects = [{'id': 'a1', 'name': 'demo <&">', 'path': '/srv/demo', 'command': '/srv/demo/run.sh', 'args': '-x',
                     'streaming_mode': 0}]
        self.open()
        self.online(projects)
        card = self.el('.project-card')
        self.assertEqual(card.find_element(By.CSS_SELECTOR, '.project-name').text, 'demo <&">')
        self.assertEqual(card.find_element(By.CSS_SELECTOR, '.project-path').text, '📂 /srv/demo')
        self.card_button(0, 'button[data-name]:not(.start-btn):not(.del)')
        self.wait(lambda: self.shown('#modal'))
        self.assertEqual(self.text('#modalTitle'), '编辑项目')
        self.assertTrue(self.shown('#pathRow'))
        self.assertEqual(self.el('#inputArgs').get_attribute('value'), '-x')
        name = self.el('#inputName')
        name.clear()
        name.send_keys('renamed')
        self.el('.modal .btn-confirm').click()
        self.wait(lambda: self.named('update_project'))
        self.assertEqual(self.named('update_project'), [{'name': 'demo <&">', 'data': {
            'name': 'renamed', 'path': '/srv/demo', 'command': '/srv/demo/run.sh', 'args': '-x', 'streaming_mode': 0}}])
        self.el('.stream-cb').click()
        self.wait(lambda: len(self.named('update_project')) == 2)
        self.assertEqual(self.named('update_project')[1], {'name': 'demo <&">', 'data': dict(projects[0], streaming_mode=1)})
        self.card_button(0, '.del')
        self.assertEqual(self.alert_text(), '确认删除 "demo <&">"？')
        self.answer_alert(accept=False)
        self.assertEqual(self.named('delete_project'), [])
        self.card_button(0, '.del')
        self.alert_text()
        self.answer_alert(accept=True)
        self.wait(lambda: self.named('delete_project'))
        self.assertEqual(self.named('delete_project'), [{'name': 'demo <&">'}])

    def test_start_failure_and_start_size(self):
        self.open(start_project={'ok': False, 'error': 'PTY 启动失败: boom'})
        self.online([{'id': 'a1', 'name': 'demo', 'path': '/tmp', 'command': 'sh', 'streaming_mode': 0}])
        self.card_button(0, '.start-btn')
        self.assertEqual(self.alert_text(), '启动失败: PTY 启动失败: boom')
        self.answer_alert()
        self.js("__fake.answers.start_project = {ok: false}")
        self.card_button(0, '.start-btn')
        self.assertEqual(self.alert_text(), '启动失败: 未知错误')
        self.answer_alert()
        cols, rows = self.named('start_project')[0]['cols'], self.named('start_project')[0]['rows']
        width, height = self.js("const c = document.getElementById('terminal-container');"
                                "const w = document.getElementById('welcome');"
                                "c.classList.add('active'); w.style.display = 'none';"
                                "const r = [c.clientWidth, c.clientHeight];"
                                "c.classList.remove('active'); w.style.display = ''; return r")
        self.assertEqual((cols, rows), (max(40, int(width / 8.08)), max(10, int(height / 19.25))))
        # A container without size gives 99 x 31; a small one the minimum of 40 x 10.
        for style, expected in [("display = 'none'", [99, 31]), ("flex = 'none'; c.style.width = '300px'; c.style.height = '150px'", [40, 10])]:
            self.js(f"const c = document.getElementById('terminal-container'); c.style.{style}")
            self.card_button(0, '.start-btn')
            self.alert_text()
            self.answer_alert()
            last = self.named('start_project')[-1]
            self.assertEqual([last['cols'], last['rows']], expected, style)
            self.js("const c = document.getElementById('terminal-container'); c.style.display = '';"
                    "c.style.flex = ''; c.style.width = ''; c.style.height = ''")

    def test_sessions_tabs_output_and_stopping(self):
        self.open()
        self.online([{'id': 'a', 'name': 'alpha', 'path': '/tmp', 'command': 'sh', 'streaming_mode': 0},
                     {'id': 'b', 'name': 'beta <b>', 'path': '/tmp', 'command': 'sh', 'streaming_mode': 0}])
        self.assertFalse(self.shown('#terminalToolbar'))
        # Output before any terminal is held and shows first in the first terminal made current.
        self.emit('pty:output', {'dir_id': 'a', 'data': 'early \x1b[31mred\x1b[0m\r\n'})
        self.run_session('a', 'alpha')
        self.wait_buffer('a', 'early red')
        self.emit('pty:output', {'dir_id': 'a', 'data': 'A1\r\n'})
        self.wait_buffer('a', 'A1')
        self.assertTrue(self.shown('#terminalToolbar'))
        self.assertFalse(self.shown('#welcome'))
        self.assertEqual(self.text('#statusText'), '运行中: alpha')
        self.assertIn('active', self.d.find_elements(By.CSS_SELECTOR, '.project-card')[0].get_attribute('class'))
        self.run_session('b', 'beta <b>')
        self.emit('pty:running', {'id': 'b', 'name': 'beta <b>', 'path': '/tmp', 'command': 'sh'})  # deduplicated
        self.wait(lambda: 'pty:running deduped id=b' in self.js('return __fake.logs()'))
        tabs = self.d.find_elements(By.CSS_SELECTOR, '#ptyTabs .pty-tab')
        self.assertEqual([t.text for t in tabs], ['alpha', 'beta <b>'])
        self.assertEqual(self.js('return __corvelTest.currentTab()'), {'current': 'b', 'active': 'b'})
        # Output to the hidden tab goes to its own terminal.
        self.emit('pty:output', {'dir_id': 'a', 'data': 'A2 while hidden\r\n'})
        self.emit('pty:output', {'dir_id': 'b', 'data': 'B1\r\n'})
        self.wait_buffer('a', 'A2 while hidden')
        self.wait_buffer('b', 'B1')
        self.assertNotIn('A2', self.buffer('b'))
        self.assertFalse(self.js("return __corvelTest.shown('a')"))
        self.el('#ptyTabs .pty-tab[data-dir="a"]').click()
        self.wait(lambda: self.js('return __corvelTest.currentTab()') == {'current': 'a', 'active': 'a'})
        self.assertTrue(self.js("return __corvelTest.shown('a')"))
        self.shot('page_running_session')
        # Stopping the current session from its card's stop button: the first remaining becomes current.
        self.card_button(0, '.stop-btn')
        self.wait(lambda: self.named('stop_project') == [{'dirId': 'a'}])
        self.wait(lambda: self.js('return __corvelTest.currentTab()') == {'current': 'b', 'active': 'b'})
        self.assertEqual(self.js('return __corvelTest.views()'), ['b'])
        self.emit('pty:exit', 'a')  # the core's later notice finds nothing to remove
        # The toolbar's stop button stops the last one: the welcome panel and the idle status return.
        self.el('.btn-stop').click()
        self.wait(lambda: self.shown('#welcome'))
        self.assertEqual(self.named('stop_project')[-1], {'dirId': 'b'})
        self.assertFalse(self.shown('#terminalToolbar'))
        self.assertFalse(self.shown('#terminal-container'))
        self.assertEqual(self.text('#statusText'), '已连接服务器')
        self.assertEqual(self.js('return __corvelTest.views()'), [])
        # Late output of a stopped session lands in no terminal and waits for its next one.
        self.emit('pty:output', {'dir_id': 'b', 'data': 'late of b\r\n'})
        self.run_session('a', 'alpha')
        self.emit('pty:output', {'dir_id': 'a', 'data': 'second run\r\n'})
        self.wait_buffer('a', 'second run')
        self.assertNotIn('late of b', self.buffer('a'))
        self.run_session('b', 'beta <b>')
        self.wait_buffer('b', 'late of b')
        # A session that ends by itself.
        self.emit('pty:exit', 'b')
        self.wait(lambda: self.js('return __corvelTest.currentTab()')['current'] == 'a')
        self.emit('pty:exit', 'a')
        self.wait(lambda: self.shown('#welcome'))

    def test_keystrokes_context_menu_and_renderer(self):
        self.open()
        self.run_session('k', 'keys')
        self.assertEqual(self.js("return __corvelTest.renderer('k')"), 'webgl', 'the engine offers WebGL here')
        self.assertIn('webgl addon loaded', self.js('return __fake.logs()'))
        self.el('#terminal-container .xterm').click()
        self.wait(lambda: self.js("return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')"))
        ActionChains(self.d).send_keys('ls' + Keys.ENTER).perform()
        self.wait(lambda: ''.join(c['data'] for c in self.named('send_input')) == 'ls\r',
                  lambda: repr(self.named('send_input')))
        self.assertTrue(all(c['dirId'] == 'k' for c in self.named('send_input')))
        prevented = self.js("const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});"
                            "document.querySelector('#terminal-container .xterm-screen').dispatchEvent(e);"
                            "return e.defaultPrevented")
        self.assertTrue(prevented)
        logs = self.js('return __fake.logs()')
        self.assertTrue(any(line.startswith('t.open cols=') for line in logs))
        self.wait(lambda: any(line.startswith('layout {') for line in self.js('return __fake.logs()')))
        layout = json.loads(next(line for line in self.js('return __fake.logs()') if line.startswith('layout '))[7:])
        self.assertEqual(set(layout), {'body', 'topbar', 'main', 'content', 'toolbar', 'welcome', 'container', 'wrap',
                                       'xterm', 'viewport', 'screen', 'term'})
        # The window's size reaches the core: every resize reports the terminal's size with its id.
        before = len(self.named('resize_terminal'))
        self.d.set_window_size(1000, 700)
        self.wait(lambda: len(self.named('resize_terminal')) > before)
        self.wait(lambda: self.named('resize_terminal')[-1] == dict(self.js('return __corvelTest.currentSize()'), dirId='k'))
        self.d.set_window_size(1200, 800)

    def test_each_terminal_reports_its_own_size(self):
        # Guards against sizes reported without the terminal they belong to: the core then resized
        # whichever session came first, and the other programs drew for the wrong size.
        self.open()
        self.run_session('one', 'one')
        self.run_session('two', 'two')
        self.emit('ws:status', 'connected')  # the toolbar and the status line have settled

        def last_reported():
            last = {}
            for call in self.named('resize_terminal'):
                last[call.get('dirId')] = (call['cols'], call['rows'])
            return last

        def own_sizes():
            return {pid: tuple(self.js('const s = __corvelTest.size(arguments[0]); return [s.cols, s.rows]', pid))
                    for pid in ('one', 'two')}

        self.wait(lambda: last_reported() == own_sizes(), lambda: repr((last_reported(), own_sizes())))
        self.assertNotIn(None, last_reported())
        for width, height in [(900, 600), (1300, 900)]:
            before = own_sizes()
            self.d.set_window_size(width, height)
            self.wait(lambda: own_sizes() != before, 'the terminals to follow the window')
            self.wait(lambda: last_reported() == own_sizes(), lambda: repr((last_reported(), own_sizes())))
        # A tab shown again tells its own session, and only that one.
        count = len(self.named('resize_terminal'))
        self.el('#ptyTabs .pty-tab[data-dir="one"]').click()
        self.wait(lambda: len(self.named('resize_terminal')) > count)
        self.assertEqual({c['dirId'] for c in self.named('resize_terminal')[count:]}, {'one'})
        self.d.set_window_size(1200, 800)

    def test_renderer_falls_back_without_webgl(self):
        self.open()
        self.js("const get = HTMLCanvasElement.prototype.getContext;"
                "HTMLCanvasElement.prototype.getContext = function (kind, o) {"
                "  return /webgl/.test(kind) ? null : get.call(this, kind, o); }")
        self.run_session('d', 'dom')
        self.assertEqual(self.js("return __corvelTest.renderer('d')"), 'dom')
        self.assertTrue(any(line.startswith('webgl addon failed: ') for line in self.js('return __fake.logs()')))
        self.emit('pty:output', {'dir_id': 'd', 'data': '\x1b[32mgreen on dom\x1b[0m\r\n'})
        self.wait_buffer('d', 'green on dom')
        # The default renderer's own styles apply under the page's policy: the text is coloured.
        color = self.wait(lambda: self.js("const s = [...document.querySelectorAll('.xterm-rows span')]"
                                          ".find(e => e.textContent.includes('green')); return s && getComputedStyle(s).color"))
        self.assertEqual(color, 'rgb(19, 161, 14)')
        self.shot('page_dom_renderer')

    def test_quick_commands(self):
        self.open()
        self.assertFalse(self.shown('#quickCmdList'))
        self.assertEqual(self.el('#cmdCommand').get_attribute('maxlength'), '200')
        long_cmd = 'echo ' + 'x' * 120
        self.emit('quick:commands', [{'id': 3, 'command': 'echo "<hi>"'}, {'id': 0, 'command': long_cmd}])
        self.wait(lambda: self.shown('#quickCmdList'))
        self.shot('page_quick_commands')
        rows = self.d.find_elements(By.CSS_SELECTOR, '.qcmd-row')
        self.assertEqual(rows[0].find_element(By.CSS_SELECTOR, '.qtext').get_attribute('textContent'), 'echo "<hi>"')
        self.assertEqual(rows[1].find_element(By.CSS_SELECTOR, '.qtext').get_attribute('title'), long_cmd)
        self.assertTrue(self.js("const t = document.querySelectorAll('.qtext')[1]; return t.scrollWidth > t.clientWidth"))
        rows[0].find_element(By.CSS_SELECTOR, '.qsend').click()
        self.assertEqual(self.alert_text(), '请先启动一个项目')
        self.answer_alert()
        self.run_session('q', 'quick')
        rows[0].find_element(By.CSS_SELECTOR, '.qsend').click()
        self.wait(lambda: {'data': 'echo "<hi>"\r', 'dirId': 'q'} in self.named('send_input'))
        rows[1].find_element(By.CSS_SELECTOR, '.qdel').click()  # id 0 cannot be removed
        rows[0].find_element(By.CSS_SELECTOR, '.qdel').click()
        self.wait(lambda: self.named('send_ws_message'))
        self.assertEqual(self.named('send_ws_message'), [{'msg': {'type': 'del_quick_cmd', 'id': 3}}])
        self.el('#cmdCommand').send_keys('  yes  ')
        self.el('#btnSaveQuick').click()
        self.wait(lambda: len(self.named('send_ws_message')) == 2,
                  lambda: repr((self.el('#cmdCommand').get_attribute('value'), self.named('send_ws_message'))))
        self.assertEqual(self.named('send_ws_message')[1], {'msg': {'type': 'add_quick_cmd', 'name': 'yes', 'command': 'yes'}})
        self.assertEqual(self.el('#cmdCommand').get_attribute('value'), '')
        self.emit('quick:commands', [])
        self.wait(lambda: not self.shown('#quickCmdList'))

    def test_narrow_window_keeps_the_sidebar(self):
        self.open()
        self.d.set_window_size(500, 600)
        self.wait(lambda: self.js("return document.querySelector('.sidebar').offsetWidth") == 320)
        self.d.set_window_size(1200, 800)


if __name__ == '__main__':
    unittest.main(verbosity=2)
