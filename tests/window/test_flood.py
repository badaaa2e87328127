"""A session floods the page with output while the page keeps calling commands: every piece
arrives in order, the window stays responsive, nothing deadlocks, and memory stays bounded."""
import os
import time
import unittest

from harness import AppSession, rss_kib, status_kib

LINES = 1000000
LINE = "0123456789abcdef"


def flood_config(line, lines):
    """One project that prints `line` `lines` times."""
    return f"""projects:
  - name: flood
    path: /tmp
    command: yes
    args: "{line} | head -n {lines}"
"""


CONFIG = flood_config(LINE, LINES)
# Memory must stay bounded: from the first quarter of the flood to its end the agent may grow only
# a little. (The debug build runs under AddressSanitizer, whose quarantine of freed memory is kept
# small here so that it does not hide growth; the release figures are in the benchmark.)
GROWTH_LIMIT_KIB = 64 * 1024
# What the agent lets be on its way to the page at once (its event flow's bound), in bytes.
FLOW_BOUND_BYTES = 8 * 1024 * 1024


MIB = 1024 * 1024
# The long flood: 64-byte lines, 200 MiB in all.
LONG_LINE = "0123456789abcdef" * 3 + "0123456789abcde"
LONG_LINES = 200 * MIB // (len(LONG_LINE) + 1)
LONG_CONFIG = flood_config(LONG_LINE, LONG_LINES)
# The agent's own anonymous memory (RssAnon: RSS also counts the libraries' pages) may grow this
# much over the whole long flood, and much less over its second half than over its first.
LONG_GROWTH_LIMIT_KIB = 32 * 1024
SECOND_HALF_LIMIT_KIB = 8 * 1024


def rss_anon_kib(pid):
    return status_kib(pid, "RssAnon")


def flood_session(name, config_yaml):
    """The agent under test; AddressSanitizer's quarantine is kept small so that freed memory is
    seen as freed in the agent's figures."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"}
    return AppSession(name, config_yaml=config_yaml, extra_env=env)


class Flood(unittest.TestCase):
    def start_flood(self, s, take_output=None, busy_loop=False):
        s.wait_for(lambda: s.js("return window.__corvelTestPage && window.__corvelTestPage.listening"),
                   "the page to listen")
        if take_output:
            s.js(f"window.__corvelTestPage.takeOutput('{take_output}')")
        self.assertEqual(s.invoke("init_app"), {"ok": None})
        if busy_loop:
            s.js("window.__corvelTestPage.startBusyLoop('get_projects')")
        self.assertEqual(s.invoke("start_project", {"name": "flood"}), {"ok": {"ok": True}})

    def test_memory_does_not_grow_with_the_output(self):
        """Each batch handed to the page once left a copy of itself allocated, so the agent grew by
        more than a MiB for every MiB a program printed: its anonymous memory must stay flat."""
        with flood_session("flood-memory", LONG_CONFIG) as s:
            self.start_flood(s)
            expected = LONG_LINES * (len(LONG_LINE) + 2)  # the terminal turns each LF into CR LF
            # Measured from a point where the output path is warm (its buffers at their size).
            marks = {16 * MIB: None, expected // 2: None}
            started = time.monotonic()
            deadline = started + 480
            while True:
                progress = s.js("const p = window.__corvelTestPage;"
                                "return {bytes: Object.values(p.output).reduce((n, o) => n + o.bytes, 0),"
                                "        exited: p.received.some(e => e.event === 'pty:exit')};")
                for mark in marks:
                    if marks[mark] is None and progress["bytes"] >= mark:
                        marks[mark] = rss_anon_kib(s.app_pid)
                if progress["bytes"] >= expected and progress["exited"]:
                    break
                self.assertLess(time.monotonic(), deadline, f"output still arriving: {progress}")
                time.sleep(0.2)
            at_end = rss_anon_kib(s.app_pid)
            at_start, at_half = marks[16 * MIB], marks[expected // 2]
            seconds = time.monotonic() - started
            print(f"long flood: {expected / MIB:.0f} MiB in {seconds:.0f} s; agent RssAnon {at_start // 1024} MiB "
                  f"after 16 MiB, {at_half // 1024} MiB at half, {at_end // 1024} MiB at the end")
            self.assertEqual(progress["bytes"], expected, "every piece of output arrived once")
            self.assertLess(at_end - at_start, LONG_GROWTH_LIMIT_KIB)
            self.assertLess(at_end - at_half, SECOND_HALF_LIMIT_KIB)
            self.assertTrue(s.app_alive())

    def test_flood_with_a_busy_page(self):
        with flood_session("flood", CONFIG) as s:
            self.start_flood(s, busy_loop=True)
            expected = LINES * (len(LINE) + 2)  # the terminal turns each LF into CR LF
            peak_rss = 0
            rss_at_quarter = None
            slowest_script = 0.0
            calls_seen = []
            deadline = time.monotonic() + 300
            while True:
                t0 = time.monotonic()
                progress = s.js("const p = window.__corvelTestPage;"
                                "return {bytes: Object.values(p.output).reduce((n, o) => n + o.bytes, 0),"
                                "        calls: p.busy.calls, exited: p.received.some(e => e.event === 'pty:exit')};")
                slowest_script = max(slowest_script, time.monotonic() - t0)
                peak_rss = max(peak_rss, rss_kib(s.app_pid))
                calls_seen.append(progress["calls"])
                if rss_at_quarter is None and progress["bytes"] >= expected // 4:
                    rss_at_quarter = rss_kib(s.app_pid)
                if progress["bytes"] >= expected and progress["exited"]:
                    break
                self.assertLess(time.monotonic(), deadline, f"output still arriving: {progress}")
                time.sleep(0.2)
            s.js("window.__corvelTestPage.stopBusyLoop()")
            busy = s.js("return window.__corvelTestPage.busy")
            tail = s.js("return Object.values(window.__corvelTestPage.output)[0].tail")
            s.screenshot("after-flood")
            print(f"flood: {expected} bytes, RSS {rss_at_quarter // 1024} MiB at a quarter, peak {peak_rss // 1024} MiB, {busy['calls']} commands answered "
                  f"(slowest {busy['slowestMs']:.0f} ms), slowest page script {slowest_script * 1000:.0f} ms")
            self.assertEqual(progress["bytes"], expected, "every piece of output arrived once")
            self.assertTrue(tail.endswith(f"{LINE}\r\n" * 10), tail[-60:])
            self.assertEqual(busy["errors"], 0)
            # The page's commands kept being answered through the flood (no deadlock, no freeze).
            self.assertGreater(busy["calls"], 10)
            self.assertLess(busy["slowestMs"], 20000)
            self.assertLess(slowest_script, 20)
            self.assertLess(peak_rss - rss_at_quarter, GROWTH_LIMIT_KIB)
            self.assertTrue(s.app_alive())

    def test_a_page_that_takes_output_slowly_holds_the_program_back(self):
        """A page whose handler only later says it took an event must get no more than the window
        of events on their way (the emit waits for the page, not for the script call), and still
        everything in order; handlers that throw or reject count as having taken their event."""
        lines = 400000
        config = flood_config(LINE, lines)
        with AppSession("flood-slow-page", config_yaml=config) as s:
            self.start_flood(s, take_output="slowly")
            expected = lines * (len(LINE) + 2)
            s.wait_for(lambda: s.js("const p = window.__corvelTestPage;"
                                    "return p.received.some(e => e.event === 'pty:exit') && p.take.held === 0"),
                       "the whole flood", timeout=300)
            page = s.js("const p = window.__corvelTestPage;"
                        "return {bytes: Object.values(p.output).reduce((n, o) => n + o.bytes, 0),"
                        "        tail: Object.values(p.output)[0].tail, take: p.take};")
            print(f"slow page: {page['bytes']} bytes, at most {page['take']['mostHeldChars']} characters held untaken")
            self.assertEqual(page["bytes"], expected, "every piece of output arrived once")
            self.assertTrue(page["tail"].endswith(f"{LINE}\r\n" * 10), page["tail"][-60:])
            # The native window of events on their way to the page is 8 MiB, in which output text
            # takes a byte per character (the flood is ASCII, and travels unescaped). More held at
            # once means the emit stopped waiting for the page.
            self.assertGreater(page["take"]["mostHeldChars"], 0)
            self.assertLessEqual(page["take"]["mostHeldChars"], FLOW_BOUND_BYTES)

    def test_a_new_page_frees_what_a_stuck_page_held(self):
        """A page that never takes its output must not stall the events for good: loading a new page
        frees its whole window, and the session's output and end reach the new page."""
        with AppSession("flood-stuck-page", config_yaml=CONFIG) as s:
            def listening():
                return s.js("return Boolean(window.__corvelTestPage && window.__corvelTestPage.listening)")

            self.start_flood(s, take_output="never")
            s.wait_for(lambda: s.js("return window.__corvelTestPage.take.heldChars") > 2 * 1024 * 1024,
                       "the stuck page to hold a full window")
            held = s.js("return window.__corvelTestPage.take.heldChars")
            self.assertLessEqual(held, FLOW_BOUND_BYTES)
            s.driver.refresh()
            s.wait_for(listening, "the new page to listen")
            s.wait_for(lambda: s.js("return window.__corvelTestPage.received.some(e => e.event === 'pty:exit')"),
                       "the session's end on the new page", timeout=300)
            tail = s.js("return Object.values(window.__corvelTestPage.output)[0].tail")
            self.assertTrue(tail.endswith(f"{LINE}\r\n" * 10), tail[-60:])
            self.assertTrue(s.app_alive())


if __name__ == "__main__":
    unittest.main()
