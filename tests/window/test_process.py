"""The process: one instance per user, no display, closing the window ends it."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

from harness import AppSession, env_path, isolated_env, log_text, process_running, take_window_test_lock, wait_for


# Holds abstract Unix sockets under the names given, listening on them when the first argument is
# "listen", until its standard input closes.
HOLD_NAMES = """
import socket, sys
held = []
for name in sys.argv[2:]:
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind("\\0" + name)
    if sys.argv[1] == "listen":
        sock.listen(16)
    held.append(sock)
print("held", flush=True)
sys.stdin.read()
"""


def listening(s):
    return s.js("return window.__corvelTestPage && window.__corvelTestPage.listening")


class Process(unittest.TestCase):
    def test_second_instance_exits_zero_at_once_with_one_log_line(self):
        with AppSession("instance") as s:
            s.wait_for(lambda: listening(s), "the page to listen")
            lines_before = log_text(s.env).splitlines()
            started = time.monotonic()
            second = subprocess.run([s.binary], env=s.env, capture_output=True, timeout=60)
            self.assertEqual(second.returncode, 0)
            self.assertLess(time.monotonic() - started, 20)
            self.assertEqual(second.stdout, b"")
            self.assertEqual(second.stderr, b"")
            # The second start says why it ended, in one line of the log, and shows nothing.
            new_lines = [line for line in log_text(s.env).splitlines()[len(lines_before):]
                         if "an agent is already running" in line]
            self.assertEqual(len(new_lines), 1, new_lines)
            # The first instance goes on unchanged.
            self.assertTrue(s.app_alive())
            self.assertEqual(s.invoke("get_version"), {"ok": "0.1.2"})

    def test_another_users_guard_does_not_stop_this_users_agent(self):
        """The guard's name used to be one for the whole machine: while another local user's agent
        held it, this user's agent ended silently at start. Later the guard was a name of this
        user's in the abstract socket namespace, which belongs to nobody: another user who bound it
        without listening made this user's agent end at start just the same."""
        if os.geteuid() != 0:
            self.skipTest("acting as a second user needs root")
        other_uid = 65534
        names = ["quindle-assistant-mutex",  # the machine-wide name of before
                 f"quindle-assistant-mutex-{other_uid}",  # the other user's own guard
                 f"quindle-assistant-mutex-{os.geteuid()}"]  # this user's name, taken first
        # Under the window-test lock, so that no other run's agent holds or wants these names now.
        for mode in ("listen", "silent"):
            with self.subTest(mode=mode), take_window_test_lock():
                holder = subprocess.Popen(
                    [sys.executable, "-c", HOLD_NAMES, mode, *names], user=other_uid, group=other_uid,
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(holder.stdout.readline().strip(), "held")
                    with AppSession(f"other-user-{mode}", lock_held=True) as s:
                        s.wait_for(lambda: listening(s), "the page to listen")
                        self.assertTrue(s.app_alive())
                        self.assertEqual(s.invoke("get_version"), {"ok": "0.1.2"})
                finally:
                    holder.stdin.close()
                    holder.wait(timeout=30)

    def test_without_a_display_one_line_and_exit(self):
        with tempfile.TemporaryDirectory() as folder, take_window_test_lock():
            env = isolated_env(folder)
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            run = subprocess.run([env_path("CORVEL_BIN")], env=env, capture_output=True, timeout=60, text=True)
            self.assertNotEqual(run.returncode, 0)
            lines = run.stderr.strip().splitlines()
            self.assertEqual(len(lines), 1, run.stderr)
            self.assertIn("no graphical display", lines[0])

    def test_closing_the_window_ends_the_process(self):
        with AppSession("close") as s:
            s.wait_for(lambda: listening(s), "the page to listen")
            pid = s.app_pid
            s.driver.close()  # closes the window "main"
            wait_for(lambda: not process_running(pid), "the application to end", timeout=60)


if __name__ == "__main__":
    unittest.main()
