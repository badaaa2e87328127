"""How the agent ends, for both executables, with a program that ignores the hang-up and the usual
ending signals running in one of its sessions.

Programs used to outlive the agent when it died by a signal that runs none of its code (SIGKILL,
SIGQUIT, SIGUSR1, SIGPIPE) or when the headless agent's standard output went away; and the window's
orderly quit never ran the agent's destructors (its threads were detached and the process ended only
through _Exit). A program's own child in its process group outlived every ending that runs none of the
agent's code (SIGKILL, SIGQUIT, SIGUSR1, a crash): the parent-death signal reaches the program alone.

Environment (CTest): CORVEL_BIN (the desktop agent `corvel`), CORVEL_HEADLESS (`corvel_headless`),
CORVEL_TEST_SERVICE, CORVEL_ARTEFACTS.
"""
import os
import random
import signal
import subprocess
import tempfile
import unittest

from harness import (AppSession, TestService, SystemTray, env_path, isolated_env, log_text, process_running,
                     take_window_test_lock, wait_for, window_geometry, xdotool)

# The program of the session: it ignores what a closing terminal and the usual stops send, starts a
# child of its own in its process group, and both carry a unique number in their command lines so that
# the test can find them anywhere.
PROGRAM = "trap '' HUP INT TERM; sleep {marker} & exec sleep {marker}"

ENDED_IN_ORDER = "[shell] the agent ended in order"


def programs_with_marker(marker):
    """Process ids of live `sleep <marker>` processes, wherever they were reparented."""
    found = []
    wanted = ["sleep", str(marker)]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if [a.decode(errors="replace") for a in args] == wanted and process_running(int(entry)):
            found.append(int(entry))
    return found


def new_marker():
    return 7_000_000 + random.randrange(1_000_000)


def start_program(service, marker):
    """Asks the agent, as the phone does, to start the program; waits until it runs."""
    # The agent introduces itself once its link is in place; a frame sent before may find no core.
    found = service.wait_type("auth", timeout_ms=120_000)
    assert found.get("index") is not None, "the agent's link never came up"
    service.send({"type": "start", "dir_id": f"endings-{marker}", "command": PROGRAM.format(marker=marker)})
    return wait_for(lambda: len(programs_with_marker(marker)) == 2 and programs_with_marker(marker),
                    "the session's program and its child to run", timeout=60)


def survivors_after(marker, timeout=20):
    """The programs still running once they had `timeout` seconds to end (then killed)."""
    try:
        wait_for(lambda: not programs_with_marker(marker), "the programs to end", timeout=timeout)
    except AssertionError:
        pass
    left = programs_with_marker(marker)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return left


# The rows: each way of ending the agent from outside. "PIPE" for the headless agent is its standard
# output going away (as when the reader of a pipe ends), which is how it meets SIGPIPE. "ABRT" stands
# for a crash: the process ends at once by the signal's default action, none of the agent's code runs.
SIGNALS = ["TERM", "INT", "HUP", "QUIT", "USR1", "PIPE", "KILL", "ABRT"]


class Endings(unittest.TestCase):
    survivors = {}

    @classmethod
    def tearDownClass(cls):
        for row, left in sorted(cls.survivors.items()):
            print(f"survivors {row}: {len(left)}")

    def end_by(self, executable, name):
        marker = new_marker()
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as folder, take_window_test_lock():
            service = TestService()
            try:
                env = isolated_env(folder, service_url=service.url)
                if executable == "desktop":
                    agent = subprocess.Popen([env_path("CORVEL_BIN")], env=env, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
                else:
                    agent = subprocess.Popen([env_path("CORVEL_HEADLESS")], env=env, stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL)
                try:
                    try:
                        programs = start_program(service, marker)
                    except AssertionError as e:
                        # What the agent got to before it stalled: its exit code and its log.
                        raise AssertionError(f"{e}; agent exit code {agent.poll()}; its log:\n"
                                             f"{log_text(env)[-4000:]}") from e
                    self.assertEqual(len(programs), 2)
                    if executable == "headless" and name == "PIPE":
                        agent.stdout.close()  # the reader goes away
                        # An orderly end: the process exits by itself, with code 0.
                        self.assertEqual(agent.wait(timeout=60), 0)
                        self.assertIn("headless agent ended in order", log_text(env))
                    else:
                        agent.send_signal(getattr(signal, "SIG" + name))
                        try:
                            agent.wait(timeout=60)
                        except subprocess.TimeoutExpired:
                            # The web engine ignores SIGPIPE in the desktop agent: then the signal ends
                            # nothing, the program rightly runs on, and the agent is ended by SIGTERM.
                            self.assertEqual(name, "PIPE", f"SIG{name} did not end the {executable} agent")
                            self.assertEqual(len(programs_with_marker(marker)), 2)
                            agent.terminate()
                            agent.wait(timeout=60)
                finally:
                    if agent.poll() is None:
                        agent.kill()
                        agent.wait()
                    if agent.stdout:
                        agent.stdout.close()
                left = survivors_after(marker)
                Endings.survivors[f"{executable} {name}"] = left
                self.assertEqual(left, [], f"the program outlived the {executable} agent ended by {name}")
            finally:
                service.stop()

    def test_desktop(self):
        for name in SIGNALS:
            with self.subTest(executable="desktop", signal=name):
                self.end_by("desktop", name)

    def test_headless(self):
        for name in SIGNALS:
            with self.subTest(executable="headless", signal=name):
                self.end_by("headless", name)


def tray_icon(pid):
    """x, y, width, height of the tray icon's window (titled "Orlavo", small, at the top)."""
    for window in xdotool("search", "--onlyvisible", "--pid", str(pid), "--name", "^Orlavo$"):
        g = window_geometry(window)
        if g and g[2] <= 48 and g[1] < 24:
            return g
    return None


class OrderlyQuit(unittest.TestCase):
    """Quitting the window runs every destructor of the agent (its threads are joined, its core and
    sessions released, which the last log line tells) and still ends the programs."""

    def check_ended_in_order(self, env, marker, code):
        self.assertEqual(code, 0)
        self.assertIn(ENDED_IN_ORDER, log_text(env))
        self.assertEqual(survivors_after(marker), [], "the program outlived the quit")

    def test_quit_from_the_tray(self):
        marker = new_marker()
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as folder, take_window_test_lock():
            tray = SystemTray()
            service = TestService()
            agent = None
            try:
                tray.start()
                env = isolated_env(folder, service_url=service.url)
                agent = subprocess.Popen([env_path("CORVEL_BIN")], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                start_program(service, marker)
                x, y, w, h = wait_for(lambda: tray_icon(agent.pid), "the tray icon")
                # The menu may need a second click while the tray settles; "退出" is its third row.
                for attempt in range(3):
                    before = set(xdotool("search", "--onlyvisible", "--pid", str(agent.pid), "--name", ".*"))
                    xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
                    xdotool("click", "1")
                    try:
                        wait_for(lambda: set(xdotool("search", "--onlyvisible", "--pid", str(agent.pid), "--name",
                                                     ".*")) - before, "the tray menu", timeout=10)
                        break
                    except AssertionError:
                        if attempt == 2:
                            raise
                xdotool("key", "Down", "Down", "Return")
                self.check_ended_in_order(env, marker, agent.wait(timeout=60))
            finally:
                if agent is not None and agent.poll() is None:
                    agent.kill()
                    agent.wait()
                tray.stop()
                service.stop()

    def test_closing_the_page(self):
        marker = new_marker()
        with AppSession("orderly-close") as s:
            start_program(s.service, marker)
            pid = s.app_pid
            s.driver.close()  # the page's window "main" closes
            wait_for(lambda: not process_running(pid), "the agent to end", timeout=60)
            # The driver's child: its exit code is not ours to read, the log and the programs are.
            self.assertIn(ENDED_IN_ORDER, log_text(s.env))
            self.assertEqual(survivors_after(marker), [], "the program outlived the closed window")


if __name__ == "__main__":
    unittest.main()
