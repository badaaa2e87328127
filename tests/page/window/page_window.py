"""Helpers for the page's window tests: programs for the sessions and reading the page."""
import os
import stat
import subprocess

from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

# A program that shows colours, then echoes every line it reads.
ECHO_PROGRAM = r"""#!/bin/sh
printf '\033[31mred-text\033[0m \033[32mgreen-text\033[0m ready-%s\n' "$1"
while IFS= read -r line; do printf 'got: %s\n' "$line"; done
"""


def write_program(folder, name, text=ECHO_PROGRAM):
    path = os.path.join(folder, name)
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IRUSR)
    return path


class Page:
    """The page of one AppSession, read and driven as a user would."""

    def __init__(self, session):
        self.s = session
        self.d = session.driver

    def el(self, css):
        return self.d.find_element(By.CSS_SELECTOR, css)

    def els(self, css):
        return self.d.find_elements(By.CSS_SELECTOR, css)

    def shown(self, css):
        found = self.els(css)
        return bool(found) and found[0].is_displayed()

    def text(self, css):
        return self.el(css).get_attribute('textContent')

    def test_api(self, call, *args):
        return self.s.js(f'return window.__corvelTest.{call}', *args)

    def buffer(self, dir_id):
        return self.test_api('bufferText(arguments[0])', dir_id) or ''

    def wait_buffer(self, dir_id, needle):
        self.s.wait_for(lambda: needle in self.buffer(dir_id), f'{needle!r} in the terminal of {dir_id}')

    def current(self):
        return self.test_api('currentTab()')

    def cards(self):
        return self.els('.project-card')

    def card_named(self, name):
        return next(c for c in self.cards() if c.find_element(By.CSS_SELECTOR, '.project-name').text == name)

    def card_button(self, name, css):
        card = self.card_named(name)
        # A real pointer movement onto the card, so that the engine recomputes what is hovered.
        ActionChains(self.d).move_to_element(self.el('.topbar')).perform()
        ActionChains(self.d).move_to_element(card).perform()
        button = card.find_element(By.CSS_SELECTOR, css)
        self.s.wait_for(button.is_displayed, 'the card buttons on hover')
        button.click()

    def alert(self):
        def present():
            try:
                return self.d.switch_to.alert
            except NoAlertPresentException:
                return None
        return self.s.wait_for(present, 'a message box')

    def running_ids(self):
        return [r['id'] for r in self.test_api('state()')['runningItems']]

    def painted(self):
        """Returns once the page has drawn two more frames: a screenshot shows the last drawn one."""
        self.s.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")

    def screenshot(self, label):
        self.painted()
        return self.s.screenshot(label)

    def wait_terminal_focus(self):
        self.s.wait_for(lambda: self.s.js("const a = document.activeElement;"
                                          "return Boolean(a && a.classList.contains('xterm-helper-textarea'))"),
                        'the terminal to take the keyboard')


def decode_qr(png_path):
    """The texts of the QR symbols a real decoder finds in a picture."""
    out = subprocess.run(['zbarimg', '--quiet', '--raw', png_path], capture_output=True, text=True, timeout=60)
    return [line for line in out.stdout.splitlines() if line]
