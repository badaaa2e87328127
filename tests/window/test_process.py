"""The process: one instance per machine, no display, closing the window ends it."""
import os
import subprocess
import tempfile
import time
import unittest

from harness import AppSession, env_path, isolated_env, take_window_test_lock, wait_for


def listening(s):
    return s.js("return window.__corvelTestPage && window.__corvelTestPage.listening")


class Process(unittest.TestCase):
    def test_second_instance_exits_zero_at_once_and_silently(self):
        with AppSession("instance") as s:
            s.wait_for(lambda: listening(s), "the page to listen")
            log_dir = os.path.join(s.env["APPDATA"], "Corvel")
            logs_before = sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []
            started = time.monotonic()
            second = subprocess.run([s.binary], env=s.env, capture_output=True, timeout=60)
            self.assertEqual(second.returncode, 0)
            self.assertLess(time.monotonic() - started, 20)
            self.assertEqual(second.stdout, b"")
            self.assertEqual(second.stderr, b"")
            self.assertEqual(sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else [], logs_before)
            # The first instance goes on unchanged.
            self.assertTrue(s.app_alive())
            self.assertEqual(s.invoke("get_version"), {"ok": "0.1.2"})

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
            wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
                     open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z",
                     "the application to end", timeout=60)


if __name__ == "__main__":
    unittest.main()
