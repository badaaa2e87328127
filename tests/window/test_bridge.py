"""The page's commands and events through the real web view: every command reachable with its
argument errors, events posted before init_app delivered in order after it, session events."""
import os
import tempfile
import unittest

from harness import AppSession

PROJECT = {"name": "echoer", "path": "/tmp", "command": "printf"}
CONFIG = """projects:
  - name: echoer
    path: /tmp
    command: printf
    args: "'hello from the session\\n'"
"""


def listening(s):
    return s.js("return window.__corvelTestPage && window.__corvelTestPage.listening")


def received(s):
    return s.js("return window.__corvelTestPage.received")


class Bridge(unittest.TestCase):
    def test_events_before_init_arrive_in_order_after_it(self):
        with AppSession("bridge-order", config_yaml=CONFIG) as s:
            s.wait_for(lambda: listening(s), "the page to listen")
            self.assertTrue(s.js("return window.__corvelIpc.automation"))
            self.assertEqual(s.invoke("get_version"), {"ok": "0.1.2"})
            # Three changes before the core is initialised: the events wait in the channel.
            for name in ("a", "b", "c"):
                self.assertEqual(s.invoke("add_project", {"project": dict(PROJECT, name=name)}), {"ok": True})
            self.assertEqual(received(s), [], "no event reaches the page before init_app")
            self.assertEqual(s.invoke("init_app"), {"ok": None})
            s.wait_for(lambda: any(e["event"] == "ws:status" and e["payload"] == "connected" for e in received(s)),
                       "the link to connect")
            events = received(s)
            names = [e["event"] for e in events]
            self.assertEqual(names[:3], ["projects:changed"] * 3, names)
            self.assertEqual([e["payload"] for e in events[:3]], [None, None, None])
            for name in ("machine:id", "qr:code", "ws:status"):
                self.assertIn(name, names[3:])
            qr = next(e["payload"] for e in events if e["event"] == "qr:code")
            self.assertTrue(qr.startswith("data:image/png;base64,"))
            # A second init_app starts no second forwarder: each event still arrives once.
            before = len(received(s))
            self.assertEqual(s.invoke("init_app"), {"ok": None})
            s.wait_for(lambda: [e["payload"] for e in received(s)[before:] if e["event"] == "ws:status"].count("就绪") >= 1,
                       "the second initialisation")
            self.assertEqual([e["event"] for e in received(s)[before:]].count("machine:id"), 1)

            # A session: pty:running with the project, output as {dir_id, data}, then pty:exit.
            self.assertEqual(s.invoke("start_project", {"name": "echoer"}), {"ok": {"ok": True}})
            s.wait_for(lambda: "hello from the session" in s.js(
                "return Object.values(window.__corvelTestPage.output).map(o => o.tail).join('')"), "the output")
            running = next(e["payload"] for e in received(s) if e["event"] == "pty:running")
            self.assertEqual(running["name"], "echoer")
            dir_id = running["id"]
            self.assertIn(dir_id, s.js("return Object.keys(window.__corvelTestPage.output)"))
            s.wait_for(lambda: any(e["event"] == "pty:exit" and e["payload"] == dir_id for e in received(s)),
                       "the session to end")
            s.screenshot("after-session")

    def test_output_reaches_the_page_exactly(self):
        """Output travels to the page unescaped: every kind of character arrives as it was meant, an
        ill-formed byte as U+FFFD, and a NUL too (output holding one goes another way)."""
        parts = [("plain \"quoted\" back\\slash \x1b[1mbold\x1b[0m\n"
                  "中文 😀 \u2028 \uffff end\n").encode() + b"bad \xff byte\n",
                 b"x\0y\n"]
        expected = b"".join(parts).decode(errors="replace").replace("\n", "\r\n")
        with tempfile.TemporaryDirectory() as tmp:
            for i, part in enumerate(parts):
                with open(os.path.join(tmp, f"part{i}"), "wb") as f:
                    f.write(part)
            script = os.path.join(tmp, "show")
            with open(script, "w") as f:
                f.write("#!/bin/sh\ncat part0; sleep 0.3; cat part1\n")  # two pieces of output
            os.chmod(script, 0o755)
            config = f"projects:\n  - name: printer\n    path: {tmp}\n    command: ./show\n"
            with AppSession("bridge-output", config_yaml=config) as s:
                s.wait_for(lambda: listening(s), "the page to listen")
                self.assertEqual(s.invoke("init_app"), {"ok": None})
                self.assertEqual(s.invoke("start_project", {"name": "printer"}), {"ok": {"ok": True}})
                tail = "return Object.values(window.__corvelTestPage.output).map(o => o.tail).join('')"
                s.wait_for(lambda: s.js(tail).endswith("y\r\n"), "the output")
                self.assertEqual(s.js(tail), expected)

    def test_every_command_is_reachable_with_its_argument_errors(self):
        missing = "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
        cases = [
            # (command, arguments, expected answer; a string ending in "..." is a prefix of the error)
            ("get_version", {}, {"ok": "0.1.2"}),
            ("get_projects", {}, {"ok": []}),
            ("get_running_projects", {}, {"ok": []}),
            ("log_to_file", {}, {"err": missing.format(key="msg", cmd="log_to_file")}),
            ("log_to_file", {"msg": "from the window test"}, {"ok": None}),
            ("add_project", {}, {"err": missing.format(key="project", cmd="add_project")}),
            ("add_project", {"project": {"name": "x"}}, {"err": "invalid args `project` for command `add_project`: ..."}),
            ("update_project", {"name": "x"}, {"err": missing.format(key="data", cmd="update_project")}),
            ("update_project", {"name": "nobody", "data": PROJECT}, {"ok": False}),
            ("delete_project", {}, {"err": missing.format(key="name", cmd="delete_project")}),
            ("delete_project", {"name": "nobody"}, {"ok": False}),
            ("start_project", {}, {"err": missing.format(key="name", cmd="start_project")}),
            ("start_project", {"name": "x", "cols": 70000}, {"err": "invalid args `cols` for command `start_project`: ..."}),
            ("stop_project", {"dirId": 5}, {"err": "invalid args `dirId` for command `stop_project`: ..."}),
            ("stop_project", {}, {"ok": None}),
            ("send_input", {}, {"err": missing.format(key="data", cmd="send_input")}),
            ("send_input", {"data": "x"}, {"ok": None}),
            ("resize_terminal", {"cols": 80}, {"err": missing.format(key="rows", cmd="resize_terminal")}),
            ("resize_terminal", {"cols": 80, "rows": 24}, {"ok": None}),
            ("send_ws_message", {}, {"err": missing.format(key="msg", cmd="send_ws_message")}),
            ("send_ws_message", {"msg": {"type": "noop"}}, {"ok": None}),
            ("check_for_update", {}, {"err": missing.format(key="currentVersion", cmd="check_for_update")}),
            ("download_update", {}, {"err": missing.format(key="url", cmd="download_update")}),
            ("restart_update", {}, {"err": missing.format(key="path", cmd="restart_update")}),
            ("init_app", {}, {"ok": None}),
            ("no_such_command", {}, {"err": "Command no_such_command not found"}),
        ]
        with AppSession("bridge-commands") as s:
            s.wait_for(lambda: listening(s), "the page to listen")
            for cmd, args, expected in cases:
                with self.subTest(cmd=cmd, args=args):
                    answer = s.invoke(cmd, args)
                    err = expected.get("err")
                    if isinstance(err, str) and err.endswith("..."):
                        self.assertIn("err", answer)
                        self.assertTrue(answer["err"].startswith(err[:-3]), answer)
                    else:
                        self.assertEqual(answer, expected)


if __name__ == "__main__":
    unittest.main()
