"""What a page may call: the permission set for the local page of the window "main", the plugin
operations the layer provides, the content security policy in force, and a page of another origin
that can invoke nothing."""
import http.server
import os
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


class Acl(unittest.TestCase):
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

    def test_a_page_of_another_origin_can_invoke_nothing(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            with AppSession("other-origin") as s:
                s.wait_for(lambda: listening(s), "the page to listen")
                s.driver.get(f"http://127.0.0.1:{server.server_address[1]}/")
                s.wait_for(lambda: s.js("return document.getElementById('other') !== null"), "the other page")
                self.assertTrue(s.js("return window.__corvelIpc === undefined"))
                # The native handler is still reachable from the page's script: calls are refused
                # without running, with or without a guessed token.
                for cmd, args in (("add_project", {"project": {"name": "intruder", "path": "/", "command": "sh"}}),
                                  ("init_app", {}), ("plugin:window|hide", {}), ("plugin:event|listen", {"event": "x"})):
                    with self.subTest(cmd=cmd):
                        reply = s.driver.execute_async_script("""
                            const done = arguments[arguments.length - 1];
                            window.webkit.messageHandlers.corvel.postMessage(
                                JSON.stringify({token: 'guess', cmd: arguments[0], args: arguments[1]}))
                              .then(r => done(r), e => done('rejected: ' + e));""", cmd, args)
                        self.assertEqual(reply, '{"err":"Command %s not allowed by ACL"}' % cmd)
                self.assertTrue(s.app_alive())
                # Back on the application's page: nothing of that ran.
                s.driver.get("corvel://localhost/index.html")
                s.wait_for(lambda: listening(s), "the application's page again")
                self.assertEqual(s.invoke("get_projects"), {"ok": []})
                self.assertEqual(s.invoke("plugin:window|is_visible"), {"ok": True})
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    unittest.main()
