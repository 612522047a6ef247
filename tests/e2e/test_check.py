"""Check against the emulator: a folder synced into a vault matches it; a changed file, a deleted
archive, a new local file and an extra archive are each named; nothing is downloaded."""

import os
import unittest

import zharness as z
from test_mput_archive import proxy_requests

VAULT = "cv"
HEAD = ("========================================================\n"
        "|      same|   missing|    differ|     extra|      fail|\n"
        "--------------------------------------------------------\n")
ROW = "|%10d|%10d|%10d|%10d|%10d|\n"


class Check(z.EmulatorTest):
    VAULT = VAULT

    def setUp(self):
        super().setUp()
        self.tree = self.cli.path("tree")
        self.naming = ("--trimpath", z.client_path(self.tree + "/"), "--prefix", "bak/")

    def write(self, rel, data):
        z.write_file(os.path.join(self.tree, rel), data)

    def check(self):
        return self.cli.run("Check", "--vault", VAULT, "--dir", self.tree, *self.naming)

    def test_clean_then_every_kind_of_difference(self):
        self.write("a.txt", b"alpha")
        self.write("d/b.bin", os.urandom(z.BLKSIZE + 3))
        self.write("d/e/c.txt", b"")
        self.write("d/gone.txt", b"will be deleted from the vault")
        res = self.cli.run("Sync", "--vault", VAULT, "--dir", self.tree, *self.naming)
        self.assertEqual(res.returncode, 0, res)

        self.emu.clear_requests()
        res = self.check()
        self.assertIn(HEAD + ROW % (4, 0, 0, 0, 0), res.stdout, res)
        self.assertEqual(res.returncode, 0, res)
        self.assertIn("the dir and the vault match", res.messages("INFO"))
        seen = sorted((r["method"], r["archive"]) for r in proxy_requests(self.emu))
        heads = [("HEAD", n) for n in ("bak/a.txt", "bak/d/b.bin", "bak/d/e/c.txt", "bak/d/gone.txt")]
        self.assertEqual(seen, (heads if self.EMULATOR else []) + [("POST", "")],
                         "one listing page (and a HEAD for each archive the listing names no hash of)")

        self.write("a.txt", b"ALPHA")  # same size, other content
        self.write("new.txt", b"not in the vault")
        r = self.emu.proxy_request("DELETE", VAULT, "bak/d/gone.txt")
        self.assertEqual(r.status, 204, r)
        self.emu.put(VAULT, "bak/extra.txt", b"only in the vault")
        self.emu.put(VAULT, "elsewhere.txt", b"outside the prefix")
        res = self.check()
        self.assertIn(HEAD + ROW % (2, 2, 1, 1, 0), res.stdout, res)
        self.assertEqual(res.returncode, 1, res)
        self.assertIn(("ERROR", "the dir and the vault differ!"), res.log_lines)
        warns = res.messages("WARN")
        tree = self.tree
        self.assertIn("missing from the vault: [%s/new.txt] as [%s:bak/new.txt]" % (tree, VAULT), warns)
        self.assertIn("missing from the vault: [%s/d/gone.txt] as [%s:bak/d/gone.txt]" % (tree, VAULT), warns)
        self.assertIn("only in the vault: [%s:bak/extra.txt] (17 bytes)" % VAULT, warns)
        self.assertIn("differs: [%s/a.txt] is 5 bytes, ETag %s; [%s:bak/a.txt] is 5 bytes, ETag %s"
                      % (tree, z.etag_of(b"ALPHA"), VAULT, z.etag_of(b"alpha")), warns)
        # The run's spool is gone.
        self.assertEqual(os.listdir(os.path.join(self.cli.home, ".zephlore", "check")), [])

    def test_names_with_empty_elements_and_a_prefix_with_a_backslash(self):
        """Archives named with an empty element (a trim path without its separator) compare
        with the files they came from, whichever of the two trim paths Check is given; of two
        archives that compare alike the one named so is compared and the other fails. A prefix
        with a backslash reads as the uploads wrote it; one that matches no archive is told."""
        self.write("a.txt", b"alpha")
        self.write("d/b.txt", b"beta")
        no_separator = ("--trimpath", z.client_path(self.tree), "--prefix", "bak/")
        res = self.cli.run("PutArchive", "--vault", VAULT, "--dir", self.tree, *no_separator)
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(sorted(a["name"] for a in self.emu.archives(VAULT)), ["bak//a.txt", "bak//d/b.txt"])
        for naming in (self.naming, no_separator, ("--trimpath", z.client_path(self.tree + "/"), "--prefix", "bak\\")):
            res = self.cli.run("Check", "--vault", VAULT, "--dir", self.tree, *naming)
            self.assertIn(HEAD + ROW % (2, 0, 0, 0, 0), res.stdout, (naming, res))
        self.emu.put(VAULT, "bak/a.txt", b"alpha")
        res = self.check()
        self.assertIn(HEAD + ROW % (2, 0, 0, 0, 1), res.stdout, res)
        self.assertIn("check [%s:bak//a.txt] failed err=its local name [bak/a.txt] is already that of "
                      "[bak/a.txt]" % VAULT, res.messages("ERROR"))
        res = self.cli.run("Check", "--vault", VAULT, "--dir", self.tree, "--prefix", "none/")
        self.assertIn(("WARN", "no archive of vault [%s] begins with the prefix [none/]" % VAULT), res.log_lines)

    @z.skip_under_wine("Windows file names cannot hold a backslash")
    def test_second_file_of_an_archive_name_is_a_failure_and_the_first_is_compared(self):
        # With --transwinsep (the default) both are named bak/x/y.txt; the walk meets the
        # folder's file first (byte order: "x" before "x\\y.txt"), so that one keeps the name,
        # whichever hasher finishes first.
        self.write("x/y.txt", b"in the folder")
        res = self.cli.run("Sync", "--vault", VAULT, "--dir", self.tree, *self.naming)
        self.assertEqual(res.returncode, 0, res)
        for i in range(40):  # enough files for both hashers to have work
            self.write("x%02d.txt" % i, b"file %d" % i)
        self.write("x\\y.txt", b"backslash in the name")
        res = self.cli.run("Sync", "--vault", VAULT, "--dir", self.tree, *self.naming)
        self.assertEqual(res.returncode, 1, res)
        res = self.check()
        self.assertIn(HEAD + ROW % (41, 0, 0, 0, 1), res.stdout, res)
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(res.messages("ERROR"), [
            "check [%s/x\\y.txt] failed err=archive name [bak/x/y.txt] is already that of [%s/x/y.txt]"
            % (self.tree, self.tree), "the dir and the vault differ!"], res)

    def test_missing_options_send_nothing(self):
        for args in (("--vault", VAULT), ("--dir", self.tree)):
            with self.subTest(args=args):
                res = self.cli.run("Check", *args)
                self.assertEqual(res.returncode, 1, res)
        self.assertEqual(proxy_requests(self.emu), [])



class CheckWithoutListedHash(Check):
    """The same comparisons when the listing names no hash: each ETag comes from HEAD."""
    EMULATOR = {"args": ["--no-list-hash"]}


if __name__ == "__main__":
    unittest.main()
