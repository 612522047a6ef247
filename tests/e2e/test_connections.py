"""Kept-alive connections: a run sends its requests over a few connections shared by its
threads, and a connection that the service closed while idle is replaced without a failure.
The emulator numbers each request's connection in its request log."""

import os
import unittest
import urllib.parse

import zharness as z

THREADS = 4


def connections(reqs):
    return {r["connection"] for r in reqs}


class ConnectionCase(z.EmulatorTest):
    CLIENT = {"threads": THREADS}

    def tree(self, count):
        top = self.cli.path("tree")
        for i in range(count):
            sub = os.path.join(top, "d%d" % (i % 3))
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, "f%03d.dat" % i), "wb") as f:
                f.write(os.urandom(512 + i))
        return top


class DirectoryRunTest(ConnectionCase):

    def test_a_directory_run_uses_a_few_connections_whatever_the_number_of_files(self):
        files = 40
        top = self.tree(files)
        # Each of the THREADS file workers holds at most one connection, plus one per part
        # thread of a multipart upload (one part here), plus a few for the run's other requests.
        limit = THREADS * 2 + 4
        for command, args in (("PutArchive", ["--dir", top]),
                              ("MputArchive", ["--dir", top]),
                              ("Sync", ["--dir", top, "--prefix", "sync/"])):
            with self.subTest(command):
                self.emu.clear_requests()
                res = self.cli.run(command, "--vault", self.VAULT, *args)
                self.assertEqual(res.returncode, 0, res)
                reqs = self.emu.requests()
                self.assertGreaterEqual(len(reqs), files)
                self.assertLessEqual(len(connections(reqs)), limit,
                                     "%d requests over %d connections" % (len(reqs), len(connections(reqs))))
        self.assertEqual(len(self.emu.archives(self.VAULT)), 2 * files)


class IdleCloseTest(ConnectionCase):
    # The emulator closes a connection that stays idle for a second.
    EMULATOR = {"args": ("--idle-timeout", "1")}

    def test_a_connection_closed_while_idle_is_replaced_silently(self):
        # The upload's init is refused five times; the client waits a little longer before each
        # new attempt (the fifth pause is longer than the idle limit), over its kept connection.
        with open(self.cli.path("f.bin"), "wb") as f:
            f.write(os.urandom(4096))
        self.emu.add_fault(method="POST", query_key="uploads", action="status", status=500, count=5)
        res = self.cli.run("MputArchive", "--vault", self.VAULT, "--file", "f.bin", "--archive", "f.bin",
                           "--threads", "1")
        self.assertEqual(res.returncode, 0, res)
        reqs = [r for r in self.emu.requests() if r["listener"] == "proxy"]
        inits = [r for r in reqs
                 if r["method"] == "POST" and "uploads" in urllib.parse.parse_qs(r["query"], keep_blank_values=True)]
        self.assertEqual([r["status"] for r in inits], [500] * 5 + [200], reqs)
        # The refused attempts shared one kept connection; the emulator closed it during the
        # long pause, and the next attempt went out on a new one without a transport failure
        # (which would have cost one more attempt and shown in the output).
        self.assertEqual(len({r["connection"] for r in inits[:5]}), 1, inits)
        self.assertNotEqual(inits[5]["connection"], inits[4]["connection"])
        self.assertNotIn("Empty reply", res.stdout + res.stderr)
        self.assertEqual(len(self.emu.archives(self.VAULT)), 1)


if __name__ == "__main__":
    unittest.main()
