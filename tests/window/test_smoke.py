"""The window opens the page; commands and events travel both ways."""
import unittest

from harness import AppSession


class Smoke(unittest.TestCase):
    def test_window_page_commands_and_events(self):
        with AppSession("smoke") as s:
            self.assertTrue(s.js("return window.__corvelIpc.automation"))
            self.assertEqual(s.invoke("get_version"), {"ok": "0.1.2"})
            s.wait_for(lambda: s.js("return window.__corvelTestPage && window.__corvelTestPage.initDone"),
                       "init_app to answer")
            s.wait_for(lambda: s.js("return window.__corvelTestPage.received.some(e => e.event === 'machine:id')"),
                       "the machine id event")
            s.screenshot("window")


if __name__ == "__main__":
    unittest.main()
