"""The update bar's whole road in the real window: a newer version offered from a manifest on a
loopback server, its installer downloaded into the agent's temporary folder, and the hand-over to a
stand-in installer signed at test time by a certificate authority that only this test trusts.

Besides the harness's environment (see tests/window/harness.py), CTest gives CORVEL_TEST_INSTALLER
(the stand-in installer, which records where it runs into the file CORVEL_TEST_MARKER names) and
CORVEL_SIGN_INSTALLER (tests/updater/sign_installer.sh)."""
import glob
import http.server
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import threading
import unittest

from harness import AppSession, env_path, wait_for
from page_window import Page

NEW_VERSION = '9.9.9'
INSTALLER_ROUTE = '/downloads/Corvel_Setup_9.9.9.bin'
SCRIPT_NAME = 'Corvel_updater.sh'
SIGNATURE_FAILED = 'installer signature verification failed: '
# How the update bar begins its line on a refused hand-over.
REFUSED = '安装程序被拒绝: '


class UpdateServer:
    """The manifest and the installer on 127.0.0.1. The installer's answer waits until `release()`,
    so that a test can see the bar while the download runs."""

    def __init__(self, installer_bytes):
        self.requests = []
        self.released = threading.Event()
        self.port = None
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append(self.path)
                if self.path == '/corvel/version.json':
                    body = json.dumps({'version': NEW_VERSION,
                                       'download_url': f'http://127.0.0.1:{owner.port}{INSTALLER_ROUTE}'}).encode()
                elif self.path == INSTALLER_ROUTE:
                    owner.released.wait(timeout=120)
                    body = installer_bytes
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header('Content-Type', 'application/octet-stream')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def manifest_url(self):
        return f'http://127.0.0.1:{self.port}/corvel/version.json'

    def release(self):
        self.released.set()

    def installer_requests(self):
        return [p for p in self.requests if p == INSTALLER_ROUTE]

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=30)


def write_exit_recorder(folder, program):
    """A launcher for WebDriver that runs `program` as its child and writes its exit status into
    <folder>/agent-exit when it ends (written beside, then renamed, so the file appears whole).
    The agent's process is the launcher's child, not WebDriver's, so its status can be read."""
    path = os.path.join(folder, 'run-agent.sh')
    record = os.path.join(folder, 'agent-exit')
    with open(path, 'w') as f:
        f.write('#!/bin/sh\n'
                f'{shlex.quote(program)} "$@"\n'
                f'echo $? > {shlex.quote(record + ".part")}\n'
                f'mv -f {shlex.quote(record + ".part")} {shlex.quote(record)}\n')
    os.chmod(path, 0o700)
    return path, record


def session_of(pid):
    """The session id of a process, or None when it is gone."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            return int(f.read().rsplit(')', 1)[1].split()[3])
    except (OSError, ValueError, IndexError):
        return None


def processes_in_session(sid):
    return [int(p) for p in os.listdir('/proc') if p.isdigit() and session_of(int(p)) == sid]


def read_record(path):
    """The stand-in installer's record: {"sid": ..., "exe": ...}."""
    with open(path) as f:
        text = f.read()
    head, exe = text.split('exe=', 1)
    return {'sid': int(head.strip().split('=', 1)[1]), 'exe': exe}


class UpdateBarInWindow(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='corvel-update-window-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # The agent's temporary folder: the download, the private copy and the script go here.
        self.agent_tmp = os.path.join(self.tmp, 'agent-tmp')
        os.mkdir(self.agent_tmp, 0o700)
        self.marker = os.path.join(self.tmp, 'installer-ran')
        keys = os.path.join(self.tmp, 'keys')
        self.signed = os.path.join(self.tmp, 'signed-installer')
        subprocess.run(['bash', env_path('CORVEL_SIGN_INSTALLER'), 'quick', env_path('CORVEL_TEST_INSTALLER'),
                        self.signed, keys], check=True, timeout=120)
        self.ca = os.path.join(keys, 'ca.pem')
        with open(self.signed, 'rb') as f:
            self.signed_bytes = f.read()

    def serve(self, installer_bytes):
        server = UpdateServer(installer_bytes)
        self.addCleanup(server.close)
        return server

    def session(self, name, server):
        launcher, self.exit_record = write_exit_recorder(self.tmp, env_path('CORVEL_BIN'))
        return AppSession(name, binary=launcher, app_exe=env_path('CORVEL_BIN'), extra_env={
            'UPDATE_URL': server.manifest_url,
            'SSL_CERT_FILE': self.ca,
            'SSL_CERT_DIR': os.path.join(self.tmp, 'no-cert-dir'),
            'TMPDIR': self.agent_tmp,
            'CORVEL_TEST_MARKER': self.marker,
        })

    def log_lines(self, s, prefix):
        try:
            with open(os.path.join(s.home, 'appdata', 'Corvel', 'log.log'), encoding='utf-8') as f:
                return [line.rstrip('\n') for line in f if prefix in line]
        except FileNotFoundError:
            return []

    def download_through_the_bar(self, s, page, server, expected_bytes):
        """Offer, download (seeing the bar while it runs), and the finished download: its path."""
        version = s.invoke('get_version')['ok']
        s.wait_for(lambda: page.shown('#updateBar'), 'the update bar')
        self.assertEqual(page.text('#updateText'), f'发现新版本 v{NEW_VERSION}（当前 v{version}）')
        self.assertEqual(page.text('#updateDownload'), '下载更新')
        page.screenshot('offered')

        page.el('#updateDownload').click()
        s.wait_for(lambda: server.installer_requests(), 'the download request')
        self.assertEqual(page.text('#updateDownload'), '下载中...')
        page.screenshot('downloading')
        page.el('#updateDownload').click()  # ignored while the download runs
        self.assertEqual(page.text('#updateDownload'), '下载中...')
        server.release()

        s.wait_for(lambda: page.text('#updateDownload') == '安装更新', 'the finished download')
        self.assertEqual(page.text('#updateText'), '下载完成，点击安装更新')
        self.assertEqual(len(server.installer_requests()), 1, 'a click during the download started another')
        page.screenshot('ready')

        downloaded = self.log_lines(s, '[updater] downloaded ')
        self.assertEqual(len(downloaded), 1, downloaded)
        found = re.search(r'\[updater\] downloaded (\d+) bytes to (.*)$', downloaded[0])
        self.assertIsNotNone(found, downloaded[0])
        path = found.group(2)
        self.assertEqual(int(found.group(1)), len(expected_bytes))
        # In a new folder of the temporary folder that only the user can change.
        folder = os.path.dirname(path)
        self.assertEqual(os.path.realpath(os.path.dirname(folder)), os.path.realpath(self.agent_tmp))
        self.assertTrue(os.path.basename(folder).startswith('Corvel_update.'), folder)
        self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)
        self.assertRegex(os.path.basename(path), r'^Corvel_Update_[1-9][0-9]*\.exe$')
        with open(path, 'rb') as f:
            self.assertEqual(f.read(), expected_bytes)
        return path

    def test_install_hands_over_to_the_verified_copy_and_the_agent_exits(self):
        server = self.serve(self.signed_bytes)
        with self.session('update-install', server) as s:
            page = Page(s)
            agent_sid = session_of(s.app_pid)
            downloaded = self.download_through_the_bar(s, page, server, self.signed_bytes)

            page.el('#updateDownload').click()
            # The agent ends by itself, with 0, without answering the page.
            s.wait_for(lambda: os.path.exists(self.exit_record), 'the agent to exit')
            with open(self.exit_record) as f:
                self.assertEqual(f.read().strip(), '0')
            self.assertFalse(s.app_alive())

            # About 2 s later the script starts the installer: the checked private copy, in a session
            # of its own, after the agent has gone.
            wait_for(lambda: os.path.exists(self.marker), 'the installer to run', timeout=90)
            self.assertLessEqual(os.stat(self.exit_record).st_mtime_ns, os.stat(self.marker).st_mtime_ns,
                                 'the installer ran before the agent had exited')
            record = read_record(self.marker)
            copy = record['exe']
            self.assertNotEqual(copy, downloaded)
            folder = os.path.dirname(copy)
            self.assertEqual(os.path.realpath(os.path.dirname(folder)), os.path.realpath(self.agent_tmp))
            self.assertTrue(os.path.basename(folder).startswith('Corvel_installer.'), folder)
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode) & 0o077, 0, oct(os.stat(copy).st_mode))
            with open(copy, 'rb') as f:
                self.assertEqual(f.read(), self.signed_bytes)
            self.assertNotEqual(record['sid'], agent_sid)

            script = os.path.join(folder, SCRIPT_NAME)
            wait_for(lambda: not os.path.exists(script), f'{SCRIPT_NAME} to delete itself', timeout=60)
            wait_for(lambda: not processes_in_session(record['sid']), 'the script and the installer to end', timeout=60)
            self.assertTrue(os.path.exists(downloaded), 'the downloaded installer is left where it was')
            launching = self.log_lines(s, '[updater] launching installer: ')
            self.assertEqual(len(launching), 1, launching)
            self.assertTrue(launching[0].endswith('[updater] launching installer: ' + downloaded), launching)

    def test_a_tampered_installer_is_refused_and_the_agent_keeps_running(self):
        tampered = bytearray(self.signed_bytes)
        tampered[len(tampered) // 4] ^= 0x01  # one bit of the program, under the signature
        tampered = bytes(tampered)
        server = self.serve(tampered)
        with self.session('update-tampered', server) as s:
            page = Page(s)
            downloaded = self.download_through_the_bar(s, page, server, tampered)

            page.el('#updateDownload').click()
            # The refusal reaches the user: one line in the bar says the installer was refused, and why.
            s.wait_for(lambda: page.text('#updateDownload') == '重试', 'the refusal in the update bar')
            shown = page.text('#updateText')
            # The same request from the test: the reason as the command answers it, and proof that the
            # agent still answers. The page asked once, so the log holds two lines.
            answer = s.invoke('restart_update', {'path': downloaded})
            self.assertIn('err', answer, answer)
            self.assertTrue(answer['err'].startswith(SIGNATURE_FAILED), answer)
            self.assertEqual(shown, REFUSED + ' '.join(answer['err'].split()))
            self.assertEqual(len(self.log_lines(s, '[updater] launching installer: ')), 2)
            line = page.el('#updateText')
            self.assertLess(line.size['height'], 2 * 13, 'the reason takes one line of the bar')
            self.assertTrue(s.js("const b = document.getElementById('updateIgnore').getBoundingClientRect();"
                                 "return b.right <= window.innerWidth"), 'the bar keeps its buttons in the window')

            self.assertTrue(s.app_alive())
            self.assertFalse(os.path.exists(self.exit_record))
            self.assertTrue(page.shown('#updateBar'))
            page.screenshot('refused')
            # No script, no private copy left, nothing started.
            s.wait_for(lambda: not glob.glob(os.path.join(self.agent_tmp, 'Corvel_installer.*')),
                       'the private copy to be removed')
            self.assertFalse(glob.glob(os.path.join(self.agent_tmp, '*', SCRIPT_NAME)))
            self.assertFalse(os.path.exists(self.marker))
            self.assertIn('ok', s.invoke('get_version'))
            self.assertTrue(s.app_alive())

            # A further click is not ignored: the refused file is dropped and the update downloaded anew.
            page.el('#updateDownload').click()
            s.wait_for(lambda: len(server.installer_requests()) == 2, 'the download to start again')
            s.wait_for(lambda: page.text('#updateDownload') == '安装更新', 'the second download to finish')
            self.assertEqual(page.text('#updateText'), '下载完成，点击安装更新')


if __name__ == '__main__':
    unittest.main()
