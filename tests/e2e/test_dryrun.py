"""--dryrun of the directory uploads and of Sync: one line per file that would be sent, the
counts, no request that changes the service (a Sync without an index reads the listing), and no
lock taken (a run holding the folder's lock does not stop a dry run)."""

import base64
import os
import select
import shutil
import signal
import subprocess
import time
import unittest

import zharness as z
from test_mput_archive import proxy_requests

VAULT = "dv"


def files_under(folder):
    """Every file under `folder` with its bytes."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.join(root, name)] = f.read()
    return out


class DryRun(z.EmulatorTest):
    VAULT = VAULT

    def setUp(self):
        super().setUp()
        self.tree = self.cli.path("tree")
        for rel, data in (("a.txt", b"alpha"), ("d/b.bin", b"x" * 1000), ("d/e/empty", b"")):
            z.write_file(os.path.join(self.tree, rel), data)
        self.naming = ("--trimpath", z.client_path(self.tree + "/"), "--prefix", "p/")

    def hold_lock(self):
        """Plants the lock file of the folder, as a real run in progress holds it."""
        folder = os.path.join(self.cli.home, ".zephlore", "lock")
        os.makedirs(folder, exist_ok=True)
        text = VAULT + z.local_key(self.tree) + "p/" + z.local_key(self.tree + "/", trim=True)
        open(os.path.join(folder, base64.b64encode(text.encode()).decode()), "w").close()

    def sent(self):
        """The requests the service saw, less the listings (a Sync without an index reads one)."""
        return [r for r in proxy_requests(self.emu) if "list" not in r["q"]]

    def lines(self, res):
        return [l for l in res.stdout.splitlines() if l.startswith("would upload ")]

    def test_directory_uploads_print_each_file_and_send_nothing(self):
        self.hold_lock()
        for command in ("PutArchive", "MputArchive", "Sync"):
            with self.subTest(command=command):
                res = self.cli.run(command, "--vault", VAULT, "--dir", self.tree, *self.naming, "--dryrun")
                self.assertEqual(res.returncode, 0, res)
                self.assertEqual(sorted(self.lines(res)), [
                    "would upload [%s/a.txt] as [%s:p/a.txt] (5 bytes)" % (self.tree, VAULT),
                    "would upload [%s/d/b.bin] as [%s:p/d/b.bin] (1000 bytes)" % (self.tree, VAULT),
                    "would upload [%s/d/e/empty] as [%s:p/d/e/empty] (0 bytes)" % (self.tree, VAULT),
                ])
                tail = ", 0 unchanged, 0 failed" if command == "Sync" else ", 0 failed"
                self.assertIn("dry run: 3 files to upload (1005 bytes)%s\n" % tail, res.stdout)
        self.assertEqual(self.sent(), [])
        self.assertEqual(self.emu.archives(VAULT), [])

    def dry_run_after_a_change(self):
        """Changes a.txt after a Sync and runs the Sync dry run: a.txt alone would go."""
        with open(os.path.join(self.tree, "a.txt"), "wb") as f:
            f.write(b"changed")
        self.emu.clear_requests()
        res = self.cli.run("Sync", "--vault", VAULT, "--dir", self.tree, *self.naming, "--dryrun")
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(self.lines(res), ["would upload [%s/a.txt] as [%s:p/a.txt] (7 bytes)" % (self.tree, VAULT)])
        self.assertIn("dry run: 1 files to upload (7 bytes), 2 unchanged, 0 failed\n", res.stdout)

    def test_sync_dry_run_follows_the_index_and_leaves_it_as_it_was(self):
        res = self.cli.run("Sync", "--vault", VAULT, "--dir", self.tree, *self.naming)
        self.assertEqual(res.returncode, 0, res)
        self.dry_run_after_a_change()
        self.assertEqual(proxy_requests(self.emu), [])
        # The real run after it still finds the change, and no copy of the index is left.
        res = self.cli.run("Sync", "--vault", VAULT, "--dir", self.tree, *self.naming)
        self.assertIn("|%10d|%10d|\n" % (1, 0), res.stdout, res)
        self.assertEqual([n for n in os.listdir(os.path.join(self.cli.home, ".zephlore", "sync"))
                          if n.startswith("dryrun-")], [])

    def test_an_interrupted_sync_dry_run_leaves_the_profile_as_it_was(self):
        res = self.cli.run("Sync", "--vault", VAULT, "--dir", self.tree, *self.naming)
        self.assertEqual(res.returncode, 0, res)
        # Enough files that their lines fill the pipe the test does not read: the dry run then
        # waits in the middle of its work, where the signal finds it.
        many = os.path.join(self.tree, "many")
        os.makedirs(many)
        for i in range(2000):
            open(os.path.join(many, "file-with-a-long-name-%04d" % i), "wb").close()
        sync = os.path.join(self.cli.home, ".zephlore", "sync")
        before = files_under(sync)
        for sig in z.interrupt_signals((signal.SIGINT, signal.SIGTERM)):
            with self.subTest(signal=sig.name):
                proc = subprocess.Popen(self.cli.argv(("Sync", "--vault", VAULT, "--dir", self.tree) + self.naming
                                                      + ("--dryrun",)),
                                        cwd=self.cli.workdir, env=self.cli.env(), stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + 60
                    while not select.select([proc.stdout], [], [], 0.1)[0]:
                        self.assertLess(time.monotonic(), deadline, "no line from the dry run")
                    self.assertTrue(proc.stdout.read(16).startswith(b"would upload ["))
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(60), 255)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()
                self.assertEqual(files_under(sync), before)

    def test_sync_dry_run_without_an_index_judges_by_the_vault_and_writes_no_index(self):
        res = self.cli.run("Sync", "--vault", VAULT, "--dir", self.tree, *self.naming)
        self.assertEqual(res.returncode, 0, res)
        sync = os.path.join(self.cli.home, ".zephlore", "sync")
        shutil.rmtree(sync)
        self.dry_run_after_a_change()
        self.assertEqual([(r["method"], r["q"].get("list")) for r in proxy_requests(self.emu)], [("POST", "")])
        self.assertEqual(os.listdir(sync), [], "no index, no copy, no listing table is left")

    @z.skip_under_wine("Windows file names cannot hold a backslash")
    def test_second_file_of_an_archive_name_is_counted_failed(self):
        # With --transwinsep (the default) d/b.bin and "d\\b.bin" are both named p/d/b.bin; the walk
        # meets the folder's file first.
        with open(os.path.join(self.tree, "d\\b.bin"), "wb") as f:
            f.write(b"backslash")
        clash = "archive name [p/d/b.bin] is already that of [%s/d/b.bin] in this run" % self.tree
        for command, error in (
                ("PutArchive", "Put local file [%s/d\\b.bin] faile, reason: [%s], sessionid: []"),
                ("MputArchive", "Mput local file [%s/d\\b.bin] faile, reason: [%s], sessionid: []"),
                ("Sync", "sync [%s/d\\b.bin] failed err=%s")):
            with self.subTest(command=command):
                res = self.cli.run(command, "--vault", VAULT, "--dir", self.tree, *self.naming, "--dryrun")
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(res.messages("ERROR")[:1], [error % (self.tree, clash)], res)
                self.assertEqual(len(self.lines(res)), 3, res)
                tail = ", 0 unchanged, 1 failed" if command == "Sync" else ", 1 failed"
                self.assertIn("dry run: 3 files to upload (1005 bytes)%s\n" % tail, res.stdout)
        self.assertEqual(self.sent(), [])

    def test_dry_run_needs_a_folder(self):
        path = os.path.join(self.tree, "a.txt")
        for command in ("PutArchive", "MputArchive"):
            with self.subTest(command=command):
                res = self.cli.run(command, "--vault", VAULT, "--file", path, "--archive", "a", "--dryrun")
                self.assertEqual(res.returncode, 1, res)
                self.assertIn(("ERROR", "dryrun needs dir"), res.log_lines)
        self.assertEqual(proxy_requests(self.emu), [])


if __name__ == "__main__":
    unittest.main()
