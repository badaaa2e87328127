"""The tray icon under an X11 tray (trayer), clicked with xdotool: its menu "显示窗口" / "退出",
the middle click that stands in for the double click, and quitting with exit code 0."""
import os
import subprocess
import tempfile
import unittest

from harness import artefact_path, end_process, env_path, isolated_env, take_window_test_lock, wait_for

MAIN_TITLE = "Orlavo v0.1.2"


def xdotool(*args):
    run = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)
    return run.stdout.split() if run.returncode == 0 else []


def geometry(window):
    """x, y, width, height of a window, or None when it is gone."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                         timeout=30).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    try:
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])
    except KeyError:
        return None


def visible_windows(pid):
    return set(xdotool("search", "--onlyvisible", "--pid", str(pid), "--name", ".*"))


def screen_shows_page(path):
    """Takes a screenshot of the whole screen; true once the window's top left (the page's heading)
    is no longer a plain area."""
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30)
    spread = subprocess.run(["convert", path, "-crop", "300x60+0+0", "-format", "%[fx:standard_deviation]", "info:"],
                            capture_output=True, text=True, timeout=30).stdout
    return float(spread or 0) > 0.02


class Tray(unittest.TestCase):
    def setUp(self):
        self.lock = take_window_test_lock()
        self.folder = tempfile.TemporaryDirectory()
        self.env = isolated_env(self.folder.name)
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
             "--heighttype", "pixel", "--height", "24", "--expand", "false", "--transparent", "false"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: xdotool("search", "--class", "trayer"), "the tray")
        self.app = subprocess.Popen([env_path("CORVEL_BIN")], env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)

    def tearDown(self):
        for proc in (self.app, self.trayer):
            if proc.poll() is None:
                end_process(proc.pid)
                proc.wait()
        self.folder.cleanup()
        self.lock.close()

    def windows(self):
        """(id, name, geometry) of the application's visible windows."""
        out = []
        for window in visible_windows(self.app.pid):
            g = geometry(window)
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
        xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", str(button))

    def open_menu(self):
        before = visible_windows(self.app.pid)
        self.click_icon(1)
        return wait_for(lambda: visible_windows(self.app.pid) - before, "the tray menu to open")

    def test_tray_menu(self):
        main = wait_for(self.main_visible, "the main window")[0]
        wait_for(self.icon, "the tray icon")
        self.assertEqual(geometry(main)[2:], (960, 700))
        # What a person sees: the page painted in the window, the icon in the tray.
        wait_for(lambda: screen_shows_page(artefact_path("tray-screen.png")), "the page to be painted")

        # "显示窗口" brings a hidden window back.
        xdotool("windowunmap", main)
        wait_for(lambda: not self.main_visible(), "the window to hide")
        self.open_menu()
        subprocess.run(["import", "-window", "root", artefact_path("tray-menu.png")], check=True, timeout=30)
        xdotool("key", "Down", "Return")
        wait_for(self.main_visible, "显示窗口 to show the window")

        # The middle click stands in for the double click: it shows the window too.
        xdotool("windowunmap", main)
        wait_for(lambda: not self.main_visible(), "the window to hide again")
        self.click_icon(2)
        wait_for(self.main_visible, "the middle click to show the window")

        # "退出" ends the process with exit code 0.
        self.open_menu()
        xdotool("key", "Down", "Down", "Return")
        self.assertEqual(self.app.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
