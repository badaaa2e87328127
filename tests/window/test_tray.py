"""The tray icon under an X11 tray (trayer), clicked with xdotool: its menu "显示窗口" / "退出",
and quitting with exit code 0."""
import os
import subprocess
import tempfile
import unittest

from harness import (SystemTray, artefact_path, end_process, env_path, isolated_env, take_window_test_lock, wait_for,
                     window_geometry, xdotool)

MAIN_TITLE = "Orlavo v0.1.2"


def visible_windows(pid):
    return set(xdotool("search", "--onlyvisible", "--pid", str(pid), "--name", ".*"))


def screen_shows_page(path):
    """Takes a screenshot of the whole screen; true once the window's top left (the page's heading)
    is no longer a plain area."""
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30)
    spread = subprocess.run(["convert", path, "-crop", "300x60+0+0", "-format", "%[fx:standard_deviation]", "info:"],
                            capture_output=True, text=True, timeout=30).stdout
    return float(spread or 0) > 0.02


class TrayWindow(unittest.TestCase):
    """The application started beside trayer; the tests are in the classes below."""

    def adjust_env(self):
        """What a test changes in the application's environment before it starts."""

    def setUp(self):
        # Cleanups run even when setUp fails part way, last first; a lock left held would make the
        # next test of this process wait for ever.
        self.lock = take_window_test_lock()
        self.addCleanup(self.lock.close)
        # The web engine's processes may still write their caches for a moment after the agent ended.
        self.folder = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)
        self.addCleanup(self.folder.cleanup)
        self.env = isolated_env(self.folder.name)
        self.adjust_env()
        self.tray = SystemTray()
        self.addCleanup(self.tray.stop)
        self.tray.start()
        self.app = subprocess.Popen([env_path("CORVEL_BIN")], env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)

    def tearDown(self):
        if self.app.poll() is None:
            end_process(self.app.pid)
            self.app.wait()

    def windows(self):
        """(id, name, geometry) of the application's visible windows."""
        out = []
        for window in visible_windows(self.app.pid):
            g = window_geometry(window)
            name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True,
                                  timeout=30).stdout.strip()
            if g:
                out.append((window, name, g))
        return out

    def main_visible(self):
        return [w for w, name, g in self.windows() if name == MAIN_TITLE and g[2] >= 700]

    def icon(self):
        """The tray icon's window: it carries the title "Orlavo" (the indicator's stand-in for the
        tooltip) and sits in the tray at the top right."""
        for _, name, g in self.windows():
            if name == "Orlavo" and g[2] <= 48 and g[1] < 24:
                return g
        return None

    def click_icon(self, button):
        x, y, w, h = wait_for(self.icon, "the tray icon")
        xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
        xdotool("click", str(button))

    def click_icon_until(self, button, condition, what):
        """Clicks the icon, and again (at most three times) while `condition` does not hold: a click
        that lands while the tray is still settling after the previous one is not lost to the test."""
        for attempt in range(3):
            self.click_icon(button)
            try:
                return wait_for(condition, what, timeout=10 if attempt < 2 else 60)
            except AssertionError:
                if attempt == 2:
                    raise
        return None

    def open_menu(self):
        before = visible_windows(self.app.pid)
        return self.click_icon_until(1, lambda: visible_windows(self.app.pid) - before, "the tray menu to open")

class Tray(TrayWindow):
    def test_tray_menu(self):
        main = wait_for(self.main_visible, "the main window")[0]
        wait_for(self.icon, "the tray icon")
        self.assertEqual(window_geometry(main)[2:], (960, 700))
        # What a person sees: the page painted in the window, the icon in the tray.
        wait_for(lambda: screen_shows_page(artefact_path("tray-screen.png")), "the page to be painted")

        # "显示窗口" brings a hidden window back.
        xdotool("windowunmap", main)
        wait_for(lambda: not self.main_visible(), "the window to hide")
        self.open_menu()
        subprocess.run(["import", "-window", "root", artefact_path("tray-menu.png")], check=True, timeout=30)
        xdotool("key", "Down", "Return")
        wait_for(self.main_visible, "显示窗口 to show the window")

        # (The middle click that stands in for the double click is the indicator's secondary
        # activation, which a StatusNotifier host delivers; the indicator's own fallback for XEmbed
        # trays such as trayer does not deliver it, so it is not checked here.)

        # "退出" ends the process with exit code 0.
        self.open_menu()
        xdotool("key", "Down", "Down", "Return")
        self.assertEqual(self.app.wait(timeout=60), 0)


def icon_spread(path, geometry_of_icon):
    """Takes a screenshot of the tray icon alone; how far its pixels differ from a plain area."""
    x, y, w, h = geometry_of_icon
    subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path], check=True,
                   timeout=30)
    spread = subprocess.run(["convert", path, "-format", "%[fx:standard_deviation]", "info:"],
                            capture_output=True, text=True, timeout=30).stdout
    return float(spread or 0)


class PlantedSharedFolder(TrayWindow):
    """The icon file used to go to "/tmp/corvel-<uid>/corvel-tray.png" whatever that name was:
    another user who made the folder first, open to all, with the file's name as a link to a file
    of this user's, had the agent write its icon into that file. Here the runtime folder is unset,
    the temporary folder is a shared one, and another user (nobody, when the tests run as root) has
    planted the folder with the link."""

    def adjust_env(self):
        shared = os.path.join(self.folder.name, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        os.chmod(self.folder.name, 0o755)
        self.victim = os.path.join(self.folder.name, "home", "precious.txt")
        with open(self.victim, "w") as f:
            f.write("this user's own file")
        self.planted = os.path.join(shared, f"corvel-{os.geteuid()}")
        os.makedirs(self.planted)
        os.chmod(self.planted, 0o777)
        os.symlink(self.victim, os.path.join(self.planted, "corvel-tray.png"))
        if os.geteuid() == 0:
            os.chown(self.planted, 65534, 65534)
            os.lchown(os.path.join(self.planted, "corvel-tray.png"), 65534, 65534)
        self.env.pop("XDG_RUNTIME_DIR", None)
        self.env["TMPDIR"] = shared

    def test_icon_shows_and_the_planted_link_is_not_written_through(self):
        wait_for(self.main_visible, "the main window")
        g = wait_for(self.icon, "the tray icon")
        # What a person sees: the icon painted in the tray, not an empty place.
        wait_for(lambda: icon_spread(artefact_path("tray-icon-planted.png"), g) > 0.02, "the icon to be painted")
        with open(self.victim, "rb") as f:
            self.assertEqual(f.read(), b"this user's own file")
        self.assertEqual(os.listdir(self.planted), ["corvel-tray.png"])
        self.assertTrue(os.path.islink(os.path.join(self.planted, "corvel-tray.png")))


if __name__ == "__main__":
    unittest.main()
