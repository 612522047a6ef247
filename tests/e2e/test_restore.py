"""Restore against the emulator: a tree put with MputArchive --dir comes back byte for byte,
files already there are skipped, an interrupted run resumes, hostile archive names and links
inside the folder are refused with nothing written outside it, cold archives are activated
and restored by a later run, and a dry run fetches nothing."""

import glob
import os
import signal
import unittest

import zharness as z
from test_mdownload_archive import block_recorded
from test_mput_archive import proxy_requests

MIB = 1024 * 1024
BLK = z.BLKSIZE
VAULT = "rv"
HEAD = ("=============================================\n"
        "|  restored|   skipped|  inactive|      fail|\n"
        "---------------------------------------------\n")
ROW = "|%10d|%10d|%10d|%10d|\n"
NOT_ALL = "not all archives restored!"


def tree_files(root):
    """relative path -> bytes of every plain file under root (temporary files included)."""
    out = {}
    for folder, _, names in os.walk(root):
        for n in names:
            p = os.path.join(folder, n)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    out[os.path.relpath(p, root)] = f.read()
    return out


class RestoreCase(z.EmulatorTest):
    VAULT = VAULT

    def setUp(self):
        super().setUp()
        self.out = self.cli.path("out")

    def put(self, name, data):
        if isinstance(data, int):
            data = os.urandom(data)
        self.emu.put(VAULT, name, data)
        return data

    def restore(self, *args, out=None):
        return self.cli.run("Restore", "--vault", VAULT, "--dir", out or self.out, *args)

    def assertReport(self, res, restored, skipped=0, inactive=0, failed=0):
        self.assertIn(HEAD + ROW % (restored, skipped, inactive, failed), res.stdout, res)
        if inactive or failed:
            self.assertIn(("ERROR", NOT_ALL), res.log_lines, res)
            self.assertEqual(res.returncode, 1, res)
        else:
            self.assertNotIn(NOT_ALL, res.stdout, res)
            self.assertEqual(res.returncode, 0, res)

    def archive_gets(self):
        return [r["archive"] for r in proxy_requests(self.emu) if r["method"] == "GET"]


class RoundTrip(RestoreCase):
    def test_tree_put_with_mput_comes_back_byte_identical_then_is_skipped(self):
        tree = self.cli.path("tree")
        sizes = {"empty": 0, "a/below.bin": BLK - 1, "a/exact.bin": BLK, "a/b/above.bin": BLK + 1,
                 "a/b/c/big.bin": 40 * MIB, "name with blank.txt": 10}
        want = {}
        for rel, size in sizes.items():
            path = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            want[rel] = os.urandom(size)
            with open(path, "wb") as f:
                f.write(want[rel])
        res = self.cli.run("MputArchive", "--vault", VAULT, "--dir", tree, "--trimpath", tree + "/",
                           "--prefix", "bak/")
        self.assertEqual(res.returncode, 0, res)
        self.put("other/outside-prefix", b"not restored")

        res = self.restore("--prefix", "bak/", "--threads", "3")
        self.assertReport(res, restored=len(sizes))
        self.assertEqual(tree_files(self.out), want)

        # Everything is there: nothing is fetched again.
        self.emu.clear_requests()
        res = self.restore("--prefix", "bak/")
        self.assertReport(res, restored=0, skipped=len(sizes))
        self.assertEqual(self.archive_gets(), [])

        # A changed local file is fetched again and replaced; the pattern narrows the run.
        with open(os.path.join(self.out, "a/exact.bin"), "r+b") as f:
            f.write(b"changed")
        self.emu.clear_requests()
        res = self.restore("--prefix", "bak/", "--pattern", r"exact|blank")
        self.assertReport(res, restored=1, skipped=1)
        self.assertEqual(set(self.archive_gets()), {"bak/a/exact.bin"})
        self.assertEqual(tree_files(self.out), want)

    def test_bad_command_lines_send_nothing(self):
        for args in ((), ("--dir", self.out, "--threads", "0"), ("--dir", self.out, "--pattern", "(")):
            with self.subTest(args=args):
                res = self.cli.run("Restore", "--vault", VAULT, *args)
                self.assertEqual(res.returncode, 1, res)
        self.assertEqual(proxy_requests(self.emu), [])

    def test_dry_run_lists_and_fetches_nothing(self):
        self.put("a.txt", b"aaa")
        self.put("d/b.txt", b"bb")
        os.makedirs(self.out)
        with open(os.path.join(self.out, "a.txt"), "wb") as f:
            f.write(b"aaa")
        self.emu.clear_requests()
        res = self.restore("--dryrun")
        self.assertEqual(res.returncode, 0, res)
        self.assertIn("would restore [d/b.txt] to [%s] (2 bytes)\n" % os.path.join(self.out, "d", "b.txt"),
                      res.stdout)
        self.assertNotIn("would restore [a.txt]", res.stdout)
        self.assertIn("dry run: 1 to restore, 1 already there, 0 failed\n", res.stdout)
        methods = [(r["method"], r["archive"]) for r in proxy_requests(self.emu)]
        self.assertEqual(methods, [("POST", "")], "only the listing")
        self.assertEqual(sorted(tree_files(self.out)), ["a.txt"])
        self.assertEqual(glob.glob(os.path.join(self.cli.home, ".zephlore", "lock", "*")), [])


class Resume(RestoreCase):
    def test_interrupted_run_resumes_with_the_blocks_still_missing(self):
        data = self.put("big.bin", 4 * BLK)
        small = self.put("small.txt", b"small")
        self.emu.clear_requests()
        self.emu.add_fault(method="GET", path="/big.bin", action="delay", delay_ms=1500, count=100)
        proc = self.cli.start("Restore", "--vault", VAULT, "--dir", self.out, "--threads", "1")
        # One range at a time: the third request means two blocks are in.
        self.assertTrue(z.wait_until(lambda: self.archive_gets().count("big.bin") >= 3),
                        proc.stdout_so_far())
        # The store writes the record on its own thread: wait until a block is in it.
        self.assertTrue(z.wait_until(lambda: block_recorded(self.cli.home)), "no block was recorded")
        proc.interrupt()
        res = proc.wait()
        self.emu.clear_faults()
        self.assertEqual(res.returncode, 255, res)
        self.assertFalse(os.path.exists(os.path.join(self.out, "big.bin")), "replaced before it was whole")
        self.assertEqual(len(glob.glob(os.path.join(self.out, ".big.bin.*.zlrestore"))), 1)
        fetched_before = len([g for g in self.archive_gets() if g == "big.bin"])

        self.emu.clear_requests()
        res = self.restore("--threads", "2")
        # One worker was on big.bin when the run stopped: small.txt comes now.
        self.assertReport(res, restored=2)
        refetched = [g for g in self.archive_gets() if g == "big.bin"]
        self.assertLess(len(refetched), 4, "the recorded blocks are not fetched again")
        self.assertLessEqual(len(refetched) + fetched_before, 4 + 1)
        self.assertEqual(tree_files(self.out), {"big.bin": data, "small.txt": small})


class Hostile(RestoreCase):
    @z.skip_under_wine("links inside the folder need POSIX symbolic links")
    def test_names_and_links_that_lead_outside_are_refused(self):
        outside = self.cli.path("outside")
        os.makedirs(outside)
        os.makedirs(self.out)
        os.symlink(outside, os.path.join(self.out, "link"))
        os.symlink(os.path.join(outside, "victim"), os.path.join(self.out, "victim"))
        hostile = ["p/../evil", "p/a/../../evil", "p/C:evil", "p/./x", "p/dir/",
                   "p/link/evil", "p/victim", "p/x\x00y"]
        for name in hostile:
            self.put(name, b"evil")
        good = self.put("p/sub/ok.txt", b"fine")
        res = self.restore("--prefix", "p/")
        self.assertReport(res, restored=1, failed=len(hostile))
        for name in hostile:
            shown = name.replace("\x00", "\\x00")
            self.assertTrue(any(m.startswith("restore [%s:%s] failed err=" % (VAULT, shown))
                                for m in res.messages("ERROR")), (name, res))
        self.assertEqual(os.listdir(outside), [], "nothing written outside the folder")
        self.assertFalse(os.path.exists(self.cli.path("evil")))
        self.assertEqual(tree_files(self.out), {"sub/ok.txt": good})
        self.assertEqual(self.archive_gets(), ["p/sub/ok.txt"])


    def test_names_with_empty_elements_restore_without_them(self):
        """A trim path without its separator named these archives; each lands under the name
        without its empty elements, unless another archive has that local name: the archive
        named so keeps it, and of two such names the first keeps it."""
        a = self.put("2026//a.txt", b"a")
        deep = self.put("2026///sub//d.txt", b"d")
        own = self.put("2026/b.txt", b"own")
        self.put("2026//b.txt", b"mapped")
        first = self.put("2026///c.txt", b"first")
        self.put("2026//c.txt", b"second")
        res = self.restore("--prefix", "2026/", "--threads", "1")
        self.assertReport(res, restored=4, failed=2)
        errors = res.messages("ERROR")
        self.assertIn("restore [%s:2026//b.txt] failed err=the local name [b.txt] is already that of "
                      "[2026/b.txt]" % VAULT, errors)
        self.assertIn("restore [%s:2026//c.txt] failed err=the local name [c.txt] is already that of "
                      "[2026///c.txt]" % VAULT, errors)
        self.assertEqual(tree_files(self.out), {"a.txt": a, "sub/d.txt": deep, "b.txt": own, "c.txt": first})

    def test_prefix_with_a_backslash_and_one_that_matches_nothing(self):
        data = self.put("p/b.txt", b"b")
        res = self.restore("--prefix", "p\\")
        self.assertReport(res, restored=1)
        self.assertEqual(tree_files(self.out), {"b.txt": data})
        res = self.restore("--prefix", "none/")
        self.assertReport(res, restored=0)
        self.assertIn(("WARN", "no archive of vault [%s] begins with the prefix [none/]" % VAULT), res.log_lines)

    def test_names_that_differ_only_in_case(self):
        """Both land in a folder that tells letter case apart; where the folder ignores it (the
        Windows client: Wine looks names up without regard to case) the second name fails."""
        upper = self.put("c/README.txt", b"upper")
        lower = self.put("c/readme.txt", b"lower")
        res = self.restore("--threads", "1")
        if not z.under_wine():
            self.assertReport(res, restored=2)
            self.assertEqual(tree_files(self.out), {"c/README.txt": upper, "c/readme.txt": lower})
            return
        self.assertReport(res, restored=1, failed=1)
        self.assertTrue(any("differs only in letter case" in m for m in res.messages("ERROR")), res)
        self.assertEqual(tree_files(self.out), {"c/README.txt": upper})

    def test_rare_windows_names(self):
        """Ports written with a superscript digit and the console's own names are devices on
        Windows: refused there, with no temporary file left. (The Windows limit of 255 UTF-16
        units per name is unit-tested: under Wine the names land on a Linux file system, which
        counts 255 bytes.)"""
        devices = ["r/COM\u00b9", "r/com\u00b2.txt", "r/LPT\u00b3", "r/Lpt\u00b9.log", "r/CONIN$",
                   "r/conout$.txt"]
        for name in devices:
            self.put(name, b"device")
        data = self.put("r/COM10", b"no device")
        res = self.restore("--prefix", "r/", "--threads", "3")
        files = tree_files(self.out)
        if z.under_wine():
            self.assertReport(res, restored=1, failed=len(devices))
            for name in devices:
                self.assertIn("restore [%s:%s] failed err=unsafe local name [%s]: reserved device name"
                              % (VAULT, name, name[2:]), res.messages("ERROR"), res)
            self.assertEqual(files, {"COM10": data})
        else:
            self.assertReport(res, restored=len(devices) + 1)
            self.assertEqual(sorted(files), sorted([n[2:] for n in devices] + ["COM10"]))

    def test_an_archive_that_fails_leaves_no_temporary_file(self):
        """Bytes that do not make the archive's ETag fail it at once: neither its temporary file
        nor (above one block) the record of its ranges stays for the next run."""
        self.put("one-block.bin", 100)
        self.put("two-blocks.bin", BLK + 100)
        self.emu.add_fault(method="GET", action="corrupt", count=1000)
        res = self.restore()
        self.emu.clear_faults()
        self.assertReport(res, restored=0, failed=2)
        self.assertEqual(tree_files(self.out), {})
        res = self.restore()
        self.assertReport(res, restored=2)



class CaseFoldingFolder(RestoreCase):
    """Archives whose names a folder that ignores letter case takes for one, downloading at the
    same time: one is restored, the other fails with the collision message, and no file holds
    the other's bytes. On Linux the folder is a FUSE pass-through that folds case; under Wine
    every folder folds case."""

    PAIRS = [("\u0414\u043e\u043c.txt", "\u0434\u043e\u043c.txt"),  # Дом.txt / дом.txt
             ("\u00c9lan", "\u00e9lan"),                                # Élan / élan
             ("\u00c4RGER", "\u00e4rger"),                              # ÄRGER / ärger
             ("\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1")]  # ΣΟΦΙΑ / σοφια

    def folded_folder(self):
        if z.under_wine():
            return self.out
        from casefold_fs import CaseFoldMount
        mount = CaseFoldMount(self.cli.path("backing"), self.cli.path("folded"))
        if mount.skip_reason:
            self.skipTest(mount.skip_reason)
        self.addCleanup(mount.close)
        return mount.mountpoint

    def test_one_of_two_names_is_restored_with_its_own_bytes(self):
        folder = self.folded_folder()
        want = {}
        for i, pair in enumerate(self.PAIRS):
            for name in pair:
                # One pair above one block: its temporary file is the resumable kind.
                want[name] = self.put("p/" + name, os.urandom(BLK + 1000 if i == 0 else 3000 + i))
        # Every download is held a moment, so that both names of a pair are in flight at once.
        self.emu.add_fault(method="GET", action="delay", delay_ms=700, count=1000)
        res = self.restore("--prefix", "p/", "--threads", str(2 * len(self.PAIRS)), out=folder)
        self.emu.clear_faults()
        self.assertReport(res, restored=len(self.PAIRS), failed=len(self.PAIRS))
        collisions = [m for m in res.messages("ERROR") if "differs only in letter case" in m]
        self.assertEqual(len(collisions), len(self.PAIRS), res)
        files = tree_files(folder)
        self.assertEqual(len(files), len(self.PAIRS), sorted(files))
        for name, data in files.items():
            self.assertEqual(data, want[name], name)
        # One at a time, the next run skips each name that is there and fails the other.
        res = self.restore("--prefix", "p/", "--threads", "1", out=folder)
        self.assertReport(res, restored=0, skipped=len(self.PAIRS), failed=len(self.PAIRS))
        self.assertEqual(tree_files(folder), files)


@unittest.skipUnless(z.under_wine(), "sharing violations are a Windows matter")
class HeldFile(RestoreCase):
    def test_a_file_another_program_holds_fails_with_its_reason_and_leaves_no_temporary_file(self):
        for size in (100, BLK + 100):
            with self.subTest(size=size):
                name = "held%d.docx" % size
                old = b"the open document"
                os.makedirs(self.out, exist_ok=True)
                path = os.path.join(self.out, name)
                with open(path, "wb") as f:
                    f.write(old)
                self.put(name, size)
                with z.HeldByWindowsProgram(path):
                    res = self.restore("--pattern", "^" + name + "$")
                self.assertReport(res, restored=0, failed=1)
                errors = res.messages("ERROR")
                self.assertTrue(any(m.startswith("restore [%s:%s] failed err=rename " % (VAULT, name))
                                    and m.endswith(": the file is in use by another program")
                                    for m in errors), res)
                self.assertEqual(tree_files(self.out)[name], old)
                self.assertEqual([n for n in os.listdir(self.out) if n.endswith(".zlrestore")], [])
                # Let go, the file is restored.
                res = self.restore("--pattern", "^" + name + "$")
                self.assertReport(res, restored=1)


class ListingWithoutHash(RestoreCase):
    EMULATOR = {"args": ["--no-list-hash"]}

    def test_etag_comes_from_head_then_files_are_checked_and_skipped(self):
        a = self.put("a.bin", BLK + 1)
        b = self.put("b.txt", b"bee")
        res = self.restore()
        self.assertReport(res, restored=2)
        self.assertEqual(tree_files(self.out), {"a.bin": a, "b.txt": b})
        self.emu.clear_requests()
        res = self.restore()
        self.assertReport(res, restored=0, skipped=2)
        reqs = sorted((r["method"], r["archive"]) for r in proxy_requests(self.emu))
        self.assertEqual(reqs, [("HEAD", "a.bin"), ("HEAD", "b.txt"), ("POST", "")])

class Activation(RestoreCase):
    EMULATOR = {"require_activation": True, "args": ["--activation-delay", "2"]}

    def activations(self):
        return [r["archive"] for r in proxy_requests(self.emu) if r["method"] == "POST" and "activate" in r["q"]]

    def test_cold_archives_are_activated_then_restored_by_a_later_run(self):
        a = self.put("a.bin", BLK + 5)
        b = self.put("b.txt", b"bee")
        self.emu.clear_requests()
        res = self.restore()
        self.assertReport(res, restored=0, inactive=2)
        self.assertEqual(res.messages("WARN").count("archive [rv:a.bin] is not activated"), 1, res)
        self.assertEqual(self.activations(), [])

        self.emu.clear_requests()
        res = self.restore("--activate")
        self.assertReport(res, restored=0, inactive=2)
        self.assertEqual(sorted(self.activations()), ["a.bin", "b.txt"])
        self.assertIn("archive [rv:b.txt] is not activated: activation requested, pending", res.messages("INFO"))
        self.assertIn("2 archives wait for activation: run Restore again once they are activated",
                      res.messages("INFO"))

        # The pending archives are tried before the listing is read: they come back even while
        # the listing fails. Until the delay has passed they stay cold.
        self.emu.add_fault(method="POST", query_key="list", action="status", status=500, count=1000)
        # The two activations were asked for one after the other, so one may be done a run
        # before the other: count the archives restored over the runs.
        runs, restored = [], []

        def later_run():
            self.emu.clear_requests()
            res = self.restore()
            runs.append(res)
            self.assertEqual(res.returncode, 1, res)
            self.assertIn(HEAD, res.stdout, res)
            row = res.stdout.split(HEAD, 1)[1].splitlines()[0]
            done, skipped, inactive, failed = (int(x) for x in row.strip("|").split("|"))
            self.assertEqual((skipped, done + inactive, failed), (0, 2 - sum(restored), 1), res)
            restored.append(done)
            return sum(restored) == 2
        self.assertTrue(z.wait_until(later_run), runs[-1])
        self.assertEqual(tree_files(self.out), {"a.bin": a, "b.txt": b})

        # Restored, they are no longer pending; the listing finds them there.
        self.emu.clear_faults()
        self.emu.clear_requests()
        res = self.restore()
        self.assertReport(res, restored=0, skipped=2)
        self.assertEqual(self.archive_gets(), [])

    def test_pending_archive_deleted_meanwhile_is_dropped(self):
        self.put("gone.txt", b"soon deleted")
        res = self.restore("--activate")
        self.assertReport(res, restored=0, inactive=1)
        r = self.emu.proxy_request("DELETE", VAULT, "gone.txt")
        self.assertEqual(r.status, 204, r)
        warning = "archive [rv:gone.txt] waited for activation but is no longer in the vault"
        res = self.restore()
        self.assertReport(res, restored=0)
        self.assertIn(warning, res.messages("WARN"))
        res = self.restore()
        self.assertReport(res, restored=0)
        self.assertNotIn(warning, res.messages("WARN"))
        self.assertEqual(tree_files(self.out), {})

if __name__ == "__main__":
    unittest.main()
