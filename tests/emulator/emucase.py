"""Base class of the emulator tests: one emulator per test class, a fresh vault per use."""

import time

from zharness import EVENT_TIMEOUT, SharedEmulatorTest


class EmulatorCase(SharedEmulatorTest):
    """One emulator for the class (options in EMULATOR), with the checks its tests share."""

    def assertFailure(self, reply, status=None):
        """A failure reply: the status (or any 4xx/5xx), X-SessionId, and the JSON envelope."""
        if status is None:
            self.assertGreaterEqual(reply.status, 400, reply)
        else:
            self.assertEqual(reply.status, status, reply)
        self.assertTrue(reply.header("X-SessionId"), "no X-SessionId: %r" % reply)
        self.assertTrue(reply.envelope_ok(), "bad failure envelope: %r" % reply)

    def archive_names(self, vault):
        return sorted(a["name"] for a in self.emu.archives(vault))

    def get_bytes(self, vault, archive):
        r = self.emu.proxy_request("GET", vault, archive)
        self.assertEqual(r.status, 200, r)
        return r.body

    def wait_logged(self, pred, timeout=EVENT_TIMEOUT):
        """The first request record matching pred, once the emulator has logged it."""
        deadline = time.monotonic() + timeout
        while True:
            for rec in self.emu.requests():
                if pred(rec):
                    return rec
            if time.monotonic() > deadline:
                self.fail("no such request logged: %r" % self.emu.requests())
            time.sleep(0.05)
