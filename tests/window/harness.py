"""Window-test harness: the real desktop application under Xvfb, driven through WebKitWebDriver.

Reusable by every window test:

    with AppSession("my_test") as s:
        s.wait_for(lambda: s.js("return window.__corvelIpc !== undefined"), "the bridge")
        answer = s.invoke("get_version")            # {"ok": "0.1.2"} or {"err": "..."}
        s.screenshot("welcome")

What a session sets up, and takes down again in stop():
- a machine-wide lock, so window tests of every worktree run one at a time (the application is a
  single instance per user, and the tests of every worktree run as one user);
- a temporary HOME, CONFIG_PATH, APPDATA and XDG folders, so nothing touches the user's files;
- the loopback test service (tests/window/test_service_main.cpp), controlled over JSON lines;
- WebKitWebDriver launching `corvel --automation` (capability webkitgtk:browserOptions).

Environment (CTest sets it, see corvel_add_window_test): CORVEL_BIN (the application), CORVEL_TEST_SERVICE, CORVEL_ARTEFACTS, WEBKIT_WEBDRIVER.
Screenshots go to CORVEL_ARTEFACTS (kept after the run).
"""
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

LOCK_PATH = "/tmp/corvel-window-tests.lock"
DEFAULT_TIMEOUT = 60.0


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set (run the window tests through ctest)")
    return value


def wait_for(condition, what, timeout=DEFAULT_TIMEOUT, interval=0.05):
    """Polls `condition` until it returns a truthy value (returned) or `timeout` passes."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as e:  # a condition may fail while the page is still loading
            last_error = e
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


class TestService:
    """The loopback WebSocket service, in its own process."""

    def __init__(self):
        self.proc = subprocess.Popen([env_path("CORVEL_TEST_SERVICE")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        hello = json.loads(self.proc.stdout.readline())
        self.port = hello["port"]
        self.url = hello["url"]

    def request(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def send(self, frame):
        return self.request({"cmd": "send", "frame": frame})["ok"]

    def frames(self, start=0):
        return [json.loads(t) for t in self.request({"cmd": "frames", "from": start})["frames"]]

    def wait_type(self, kind, start=0, timeout_ms=30000):
        return self.request({"cmd": "wait_type", "type": kind, "from": start, "timeout_ms": timeout_ms})

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except Exception:
                pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def children_of(pid):
    """Process ids whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == pid:
                out.append(int(entry))
        except (OSError, ValueError):
            continue
    return out


def web_processes(app_pid):
    """The web engine's processes that the application started, at any depth."""
    found = []
    pending = [app_pid]
    while pending:
        pid = pending.pop()
        for child in children_of(pid):
            pending.append(child)
            if 'WebKitWebProcess' in (process_exe(child) or ''):
                found.append(child)
    return found


def process_running(pid):
    """Whether a process is neither gone nor a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def process_exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def status_kib(pid, field):
    """A memory figure of /proc/<pid>/status in KiB, e.g. "VmRSS", "VmHWM", "RssAnon" (0 when the
    process is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    """Resident memory of a process in KiB (0 when it is gone)."""
    return status_kib(pid, "VmRSS")


def cpu_seconds(pid):
    """User + system CPU seconds a process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def log_text(env):
    """The agent's log in a run's environment (`isolated_env`); empty while there is none."""
    try:
        with open(os.path.join(env["APPDATA"], "Corvel", "log.log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def artefact_path(name):
    """A path in the artefacts folder (CORVEL_ARTEFACTS), kept after the run."""
    folder = os.environ.get("CORVEL_ARTEFACTS") or os.path.join(tempfile.gettempdir(), "corvel-artefacts")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


def take_window_test_lock():
    """Window tests of every worktree on this machine run one at a time: the application is one
    instance per user. Held until the returned file is closed."""
    lock = open(LOCK_PATH, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def isolated_env(folder, config_yaml=None, service_url=None):
    """The environment for one run of the application: its home, configuration, log and XDG
    folders all under `folder`, no session bus, no update check."""
    home = os.path.join(folder, "home")
    runtime = os.path.join(folder, "runtime")
    for d in (home, runtime):
        os.makedirs(d, mode=0o700, exist_ok=True)
    config_path = os.path.join(folder, "config.yaml")
    with open(config_path, "w") as f:
        f.write(config_yaml or "projects: []\n")
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "APPDATA": os.path.join(home, "appdata"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": runtime,
        "CONFIG_PATH": config_path,
        "UPDATE_CHECK": "false",
        "UPDATE_URL": "http://127.0.0.1:9/none.json",
        "NO_AT_BRIDGE": "1",
    })
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["SERVER_URL"] = service_url or "ws://127.0.0.1:9/ws"
    return env


class AppSession:
    """One run of the application under WebDriver, with its own home and test service."""

    def __init__(self, name, config_yaml=None, extra_env=None, with_service=True, binary=None, app_exe=None,
                 lock_held=False):
        """`binary` is what WebDriver launches; when that is a wrapper which starts the application as
        its child, `app_exe` names the application's program so that its process can be found.
        `lock_held`: the caller already holds the window-test lock."""
        self.name = name
        self.binary = binary or env_path("CORVEL_BIN")
        self.app_exe = app_exe
        self.config_yaml = config_yaml
        self.extra_env = extra_env or {}
        self.with_service = with_service
        self.lock_held = lock_held
        self.driver = None
        self.webdriver_proc = None
        self.service = None
        self.app_pid = None
        self._lock = None
        self._tmp = None
        self._saved_env = None

    # -- set-up and take-down --

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if not self.lock_held:
            self._lock = take_window_test_lock()
        self._tmp = tempfile.mkdtemp(prefix=f"corvel-{self.name}-")
        if self.with_service:
            self.service = TestService()
        env = isolated_env(self._tmp, self.config_yaml, self.service.url if self.service else None)
        env.update(self.extra_env)
        self.env = env
        self.home = env["HOME"]

        options = Options()
        options.binary_location = self.binary
        options.add_argument("--automation")
        # The driver compares browserName with the name the application reports; ours is not MiniBrowser.
        options._caps.pop("browserName", None)
        port = free_port()
        self._driver_log = open(os.path.join(self._tmp, "webdriver.log"), "w")
        self.webdriver_proc = subprocess.Popen([env_path("WEBKIT_WEBDRIVER"), f"--port={port}"], env=env,
                                               stdout=self._driver_log, stderr=subprocess.STDOUT)
        wait_for(lambda: port_open(port), "WebKitWebDriver to listen", timeout=30)
        self.launched_at = time.monotonic()  # the driver starts the application for the session
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        self.driver.set_script_timeout(60)
        driver_pid = self.webdriver_proc.pid
        bin_path = os.path.realpath(self.app_exe or self.binary)

        def app_candidates():
            launched = children_of(driver_pid)
            return launched + [c for p in launched for c in children_of(p)] if self.app_exe else launched

        self.app_pid = wait_for(
            lambda: next((p for p in app_candidates() if process_exe(p) == bin_path), None),
            "the application's process", timeout=30)
        self.wait_for(lambda: self.js("return document.readyState") == "complete", "the page to load")

    def stop(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        if self.app_pid is not None:
            end_process(self.app_pid)
            self.app_pid = None
        if self.webdriver_proc is not None:
            self.webdriver_proc.terminate()
            try:
                self.webdriver_proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.webdriver_proc.kill()
                self.webdriver_proc.wait()
            self.webdriver_proc = None
            self._driver_log.close()
        if self.service is not None:
            self.service.stop()
            self.service = None
        if self._tmp is not None:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    # -- the page --

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def invoke(self, cmd, args=None):
        """Calls a command from the page; {"ok": value} or {"err": value}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__corvelIpc.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v === undefined ? null : v}), e => done({err: e}));",
            cmd, args if args is not None else {})

    def wait_for(self, condition, what, timeout=DEFAULT_TIMEOUT):
        return wait_for(condition, what, timeout)

    def screenshot(self, label):
        """The page as WebDriver sees it, kept in the artefacts folder."""
        path = artefact_path(f"{self.name}-{label}.png")
        self.driver.save_screenshot(path)
        return path

    def screen_screenshot(self, label):
        """The whole X screen (window, tray, menus), not only the page."""
        path = artefact_path(f"{self.name}-{label}.png")
        subprocess.run(["import", "-window", "root", path], check=True, timeout=30)
        return path

    def app_alive(self):
        return self.app_pid is not None and process_running(self.app_pid)


def xdotool(*args):
    """xdotool's words on standard output, or [] when it failed (a window may vanish mid-search)."""
    run = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)
    return run.stdout.split() if run.returncode == 0 else []


def window_geometry(window):
    """x, y, width, height of a window, or None when it is gone."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                         timeout=30).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    try:
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])
    except KeyError:
        return None


class SystemTray:
    """An X11 system tray (trayer) at the top right of the test display, 100 x 24 pixels.

    `start()` returns once the tray's window is there. A trayer that ends before it shows a window is
    started again (at most three times); if it still does not show, the failure says how each one
    ended and what it printed."""

    COMMAND = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
               "--heighttype", "pixel", "--height", "24", "--expand", "false", "--transparent", "false"]

    def __init__(self):
        self.proc = None
        self.ended = []  # (exit code, what it printed) of each trayer that ended before it showed

    def start(self, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc is None or self.proc.poll() is not None:
                self._launch()
            if xdotool("search", "--class", "trayer"):
                return self
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for the tray (trayer running: {self.proc.poll() is None}, "
                                     f"printed: {self._printed()!r}; ended before: {self.ended})")
            time.sleep(0.05)

    def _launch(self):
        if self.proc is not None:
            self.ended.append((self.proc.returncode, self._printed()))
            self.output.close()
            if len(self.ended) >= 3:
                raise AssertionError(f"trayer ended before it showed a window: {self.ended}")
        # What it prints goes to a file: a pipe nobody reads could stop it.
        self.output = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(self.COMMAND, stdin=subprocess.DEVNULL, stdout=self.output,
                                     stderr=subprocess.STDOUT, text=True)

    def _printed(self):
        self.output.seek(0)
        return self.output.read().strip()

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                end_process(self.proc.pid)
            self.proc.wait()
            self.output.close()
            self.proc = None


def end_process(pid, timeout=10):
    """Ends a process that this harness started (SIGTERM, then SIGKILL) and waits until it is gone."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        wait_for(lambda: not process_running(pid), "the process to end", timeout)
    except AssertionError:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
