"""What a page may call: the permission set for the local page of the window "main", the plugin
operations the layer provides, the content security policy in force, and a window that never
leaves its own origin."""
import base64
import hashlib
import http.server
import os
import re
import tempfile
import threading
import unittest

from harness import AppSession

OTHER_ORIGIN_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>other</title></head>
<body><p id="other">another origin</p></body></html>"""


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(OTHER_ORIGIN_PAGE)

    def log_message(self, *args):
        pass


def listening(s):
    return s.js("return window.__corvelTestPage && window.__corvelTestPage.listening")


# Granted operations this layer does not provide (the README lists them). Each answers with a clear
# error naming it; every other granted operation answers.
NOT_PROVIDED = {
    "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows", "plugin:app|webview_version",
    "plugin:opener|reveal_item_in_dir",
    "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|monitor_from_point",
    "plugin:window|primary_monitor", "plugin:window|scene_identifier", "plugin:window|theme",
}
NOT_PROVIDED_PLUGINS = ("image", "menu", "path", "resources", "tray")
# Operations with effects a query test must not cause (dialogs, the system's browser, the window).
WITH_EFFECTS = {"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:opener|open_url",
                "plugin:window|hide", "plugin:window|show", "plugin:window|set_focus", "plugin:window|set_title",
                "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"}


def granted_operations():
    source = os.path.join(os.path.dirname(__file__), "..", "..", "src", "shell", "capabilities.cpp")
    with open(source) as f:
        return sorted(set(re.findall(r'"(plugin:[a-z_]+\|[a-z_]+)"', f.read())))


class Acl(unittest.TestCase):
    def test_every_granted_operation_answers(self):
        ops = granted_operations()
        self.assertEqual(len(ops), 101)
        with AppSession("granted") as s:
            s.wait_for(lambda: listening(s), "the page to listen")
            for op in ops:
                if op in WITH_EFFECTS:
                    continue
                with self.subTest(op=op):
                    answer = s.invoke(op, {})
                    plugin = op[len("plugin:"):op.index("|")]
                    if op in NOT_PROVIDED or plugin in NOT_PROVIDED_PLUGINS:
                        self.assertEqual(answer, {"err": f"operation {op} is not provided by this application"})
                    else:
                        self.assertIn("ok", answer)
            self.assertEqual(s.invoke("plugin:window|is_visible"), {"ok": True})

    def test_plugin_operations(self):
        pick = os.path.join(tempfile.gettempdir(), "picked file.txt")
        with AppSession("acl", extra_env={"CORVEL_TEST_PICK_FILE": pick}) as s:
            s.wait_for(lambda: listening(s), "the page to listen")
            # Refused: not in the set. The window stays open and the page keeps working.
            for op in ("plugin:window|close", "plugin:window|start_dragging", "plugin:window|set_size",
                       "plugin:opener|open_path", "plugin:fs|read_file"):
                with self.subTest(op=op):
                    self.assertEqual(s.invoke(op, {"label": "main"}), {"err": f"Command {op} not allowed by ACL"})
            self.assertTrue(s.app_alive())
            self.assertEqual(s.invoke("plugin:window|is_visible"), {"ok": True})
            self.assertEqual(s.driver.title, "Orlavo")

            # Granted and provided.
            self.assertEqual(s.invoke("plugin:app|name"), {"ok": "Corvel"})
            self.assertEqual(s.invoke("plugin:app|version"), {"ok": "0.1.2"})
            self.assertEqual(s.invoke("plugin:app|identifier"), {"ok": "com.quindle.assistant"})
            self.assertEqual(s.invoke("plugin:window|title"), {"ok": "Orlavo v0.1.2"})
            self.assertEqual(s.invoke("plugin:window|set_title", {"value": "renamed"}), {"ok": None})
            self.assertEqual(s.invoke("plugin:window|title"), {"ok": "renamed"})
            self.assertEqual(s.invoke("plugin:window|set_title", {"value": "Orlavo v0.1.2"}), {"ok": None})
            self.assertEqual(s.invoke("plugin:window|hide"), {"ok": None})
            self.assertEqual(s.invoke("plugin:window|is_visible"), {"ok": False})
            self.assertEqual(s.invoke("plugin:window|show"), {"ok": None})
            self.assertEqual(s.invoke("plugin:window|set_focus"), {"ok": None})
            self.assertEqual(s.invoke("plugin:window|is_visible"), {"ok": True})
            size = s.invoke("plugin:window|inner_size")["ok"]
            self.assertEqual((size["width"], size["height"]), (960, 700))
            # The file picker answers with the test's pick under automation.
            self.assertEqual(s.invoke("plugin:dialog|open", {"options": {
                "filters": [{"name": "Programs", "extensions": ["exe", "sh"]}]}}), {"ok": pick})
            # The opener refuses what its URL scope does not hold.
            self.assertEqual(s.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                             {"err": "Not allowed to open url file:///etc/passwd"})
            # Granted but not provided by this layer: a clear error naming it.
            self.assertEqual(s.invoke("plugin:image|new", {}),
                             {"err": "operation plugin:image|new is not provided by this application"})
            # Events from the page to its own listeners; unlisten stops them.
            listener = s.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                window.__got = [];
                window.__corvelIpc.listen('custom:ping', e => window.__got.push(e.payload)).then(done);""")
            self.assertEqual(s.invoke("plugin:event|emit", {"event": "custom:ping", "payload": {"n": 1}}), {"ok": None})
            s.wait_for(lambda: s.js("return window.__got.length") == 1, "the page's own event")
            self.assertEqual(s.js("return window.__got"), [{"n": 1}])
            self.assertEqual(s.invoke("plugin:event|unlisten", {"event": "custom:ping", "eventId": listener}),
                             {"ok": None})
            self.assertEqual(s.invoke("plugin:event|emit", {"event": "custom:ping", "payload": 2}), {"ok": None})
            self.assertEqual(s.invoke("get_version"), {"ok": "0.1.2"})  # a round trip after the emit
            self.assertEqual(s.js("return window.__got.length"), 1)
            self.assertEqual(s.invoke("plugin:event|emit", {"event": "bad name!", "payload": 1}),
                             {"err": "invalid event name: bad name!"})

    def test_content_security_policy_in_force_with_a_fresh_nonce_per_load(self):
        with AppSession("csp") as s:
            s.wait_for(lambda: listening(s), "the page to listen")
            nonces = set()
            for load in range(2):
                if load:
                    s.driver.refresh()
                    s.wait_for(lambda: listening(s), "the reloaded page to listen")
                nonce = s.js("return document.querySelector('style').nonce")
                self.assertRegex(nonce, r"^\d+$")
                nonces.add(nonce)
                # The style block applies through its nonce; the module script (no nonce, listed by
                # its digest and 'self') ran, since the page listens.
                self.assertEqual(s.js("return getComputedStyle(document.body).backgroundColor"), "rgb(244, 246, 251)")
                # An inline script does not run, an inline style attribute does not apply.
                ran = s.driver.execute_async_script("""
                    const done = arguments[arguments.length - 1];
                    window.__inlineRan = false;
                    let violations = 0;
                    document.addEventListener('securitypolicyviolation', () => { violations += 1; });
                    const script = document.createElement('script');
                    script.textContent = 'window.__inlineRan = true;';
                    document.body.appendChild(script);
                    const p = document.createElement('p');
                    p.setAttribute('style', 'color: rgb(255, 0, 0)');
                    document.body.appendChild(p);
                    setTimeout(() => done({ran: window.__inlineRan, color: getComputedStyle(p).color,
                                           violations}), 200);""")
                self.assertFalse(ran["ran"])
                self.assertNotEqual(ran["color"], "rgb(255, 0, 0)")
                self.assertGreaterEqual(ran["violations"], 1)
            self.assertEqual(len(nonces), 2, "each load carries its own nonce")

            # The header itself, as the web view receives it: the page's own policy with the module
            # script's digest (of its text with CR LF turned into LF) and the style block's nonce.
            fetched = [s.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                Promise.all([fetch('corvel://localhost/index.html'), fetch('corvel://localhost/assets/test.js')])
                  .then(async ([page, script]) => done({csp: page.headers.get('Content-Security-Policy'),
                                                        body: await page.text(), script: await script.text(),
                                                        scriptCsp: script.headers.get('Content-Security-Policy')}),
                        e => done({error: String(e)}));""") for _ in range(2)]
            digest = "'sha256-" + base64.b64encode(hashlib.sha256(
                fetched[0]["script"].replace("\r\n", "\n").replace("\r", "\n").encode()).digest()).decode() + "'"
            for f in fetched:
                nonce = re.search(r'<style nonce="(\d+)">', f["body"]).group(1)
                directives = dict((d.split(" ", 1) + [""])[:2] for d in f["csp"].split("; "))
                self.assertEqual(directives["script-src"], "'self' 'unsafe-inline' " + digest)
                self.assertEqual(directives["style-src"], f"'self' 'unsafe-inline' 'nonce-{nonce}'")
                self.assertEqual(directives["default-src"], "'self'")
                self.assertEqual(directives["img-src"], "'self' data:")
                self.assertIsNone(f["scriptCsp"])
            self.assertNotEqual(fetched[0]["csp"], fetched[1]["csp"])

    def test_the_window_refuses_to_leave_its_own_origin(self):
        """A page that set `location.href` to another origin replaced the application in its window:
        the navigation must be refused, and the page stay in place and keep working."""
        requests = []

        class Recording(QuietHandler):
            def do_GET(self):
                requests.append(self.path)
                super().do_GET()

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recording)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        other = f"http://127.0.0.1:{server.server_address[1]}/"
        try:
            with AppSession("other-origin") as s:
                s.wait_for(lambda: listening(s), "the page to listen")
                s.js("window.__stillHere = true")
                for how in ("location.href = arguments[0]", "location.assign(arguments[0])",
                            "window.open(arguments[0], '_self')"):
                    with self.subTest(how=how):
                        s.js(how, other)
                        # What must not happen cannot be waited for: a navigation that went through
                        # reaches the server within milliseconds, so a few seconds is a wide margin.
                        with self.assertRaises(AssertionError):
                            s.wait_for(lambda: requests, "a request to the other origin", timeout=3)
                        self.assertEqual(s.js("return location.href"), "corvel://localhost/index.html")
                        self.assertTrue(s.js("return window.__stillHere === true"))
                        self.assertEqual(s.invoke("get_projects"), {"ok": []})
                # The native handler still refuses a call without the page's token, as from a page of
                # another origin, without running it.
                for cmd, args in (("add_project", {"project": {"name": "intruder", "path": "/", "command": "sh"}}),
                                  ("plugin:window|hide", {})):
                    with self.subTest(cmd=cmd):
                        reply = s.driver.execute_async_script("""
                            const done = arguments[arguments.length - 1];
                            window.webkit.messageHandlers.corvel.postMessage(
                                JSON.stringify({token: 'guess', cmd: arguments[0], args: arguments[1]}))
                              .then(r => done(r), e => done('rejected: ' + e));""", cmd, args)
                        self.assertEqual(reply, '{"err":"Command %s not allowed by ACL"}' % cmd)
                self.assertEqual(s.invoke("get_projects"), {"ok": []})
                self.assertEqual(s.invoke("plugin:window|is_visible"), {"ok": True})
                s.screenshot("after-refused-navigation")
                self.assertEqual(requests, [])
                self.assertTrue(s.app_alive())
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    unittest.main()
