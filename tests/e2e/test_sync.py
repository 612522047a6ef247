"""Sync against the emulator: what goes up on a first run and on the runs after it, the archive
names, the sync index on disk and its rebuild from the vault, failures that must make the run
fail, the directory lock and the multipart resume store shared with MputArchive, and
interrupts."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import unittest

import zharness as z
from test_local_stores import beyond_repair
from test_mput_archive import (finishes, hold_part, inits, let_held_go, lock_files, part_numbers, parts,
                               proxy_requests, slow_parts, store_holds)

MIB = 1024 * 1024
REPORT = ("========================\n"
          "|      succ|      fail|\n"
          "------------------------\n"
          "|%10d|%10d|\n"
          "========================\n")
LOCK_BUSY = "another process is also uploading files in this dir, we have to exit"


def ldbtool(*args):
    tool = z.binary_path("LDBTOOL")
    return subprocess.run([tool] + list(args), capture_output=True, check=True, text=True).stdout


def dir_key(vault, folder, prefix="", trimpath=""):
    return base64.b64encode((vault + folder + prefix + trimpath).encode()).decode()


class SyncCase(z.EmulatorTest):

    def setUp(self):
        super().setUp()
        self.tree = self.cli.path("tree")
        os.makedirs(self.tree)

    def write(self, name, data):
        """Writes bytes (or that many random bytes) under the tree; returns the bytes."""
        return z.write_file(os.path.join(self.tree, name), data)

    def sync(self, *args, folder=None):
        return self.cli.run("Sync", "--vault", self.VAULT, "--dir", folder or self.tree, *args)

    def assertReport(self, res, succ, fail):
        self.assertIn(REPORT % (succ, fail), res.stdout, res)
        if fail:
            self.assertIn(("ERROR", "not all files synced!"), res.log_lines)
            self.assertEqual(res.returncode, 1, res)
        else:
            self.assertNotIn("not all files synced!", res.stdout)
            self.assertEqual(res.returncode, 0, res)

    def uploaded(self):
        """Archive names that got a finish request since the requests were last cleared."""
        return sorted(r["archive"] for r in finishes(proxy_requests(self.emu)))

    def stored(self, archive):
        """The archive's content as the emulator serves it."""
        r = self.emu.proxy_request("GET", self.VAULT, archive)
        self.assertEqual(r.status, 200, r)
        return r.body

    def index(self, prefix="", trimpath=""):
        """The sync index of this tree's parameters: {key bytes: value bytes}."""
        folder = os.path.join(self.cli.home, ".zephlore", "sync", "leveldb",
                              dir_key(self.VAULT, z.local_key(self.tree), prefix,
                                      z.local_key(trimpath, trim=True) if trimpath else ""))
        out = {}
        for line in ldbtool("dump", folder).splitlines():
            k, v = line.split(" ")
            out[bytes.fromhex(k)] = bytes.fromhex(v)
        return folder, out


class RunsTest(SyncCase):

    def test_first_run_uploads_all_and_the_next_runs_only_changes(self):
        a = self.write("a.txt", b"alpha")
        b = self.write("sub/b.bin", 5 * MIB)
        c = self.write("sub/c.dat", 0)
        args = ["--trimpath", self.tree + "/", "--prefix", "bak/"]
        res = self.sync(*args)
        self.assertReport(res, 3, 0)
        self.assertIn(("INFO", "no more file to sync"), res.log_lines)
        self.assertEqual(self.uploaded(), ["bak/a.txt", "bak/sub/b.bin", "bak/sub/c.dat"])
        self.assertEqual(self.stored("bak/a.txt"), a)
        self.assertEqual(self.stored("bak/sub/b.bin"), b)
        self.assertEqual(self.stored("bak/sub/c.dat"), c)
        self.assertEqual(lock_files(self.cli), [])

        # The index holds one record per archive: vault + name -> "etag|size|mtime".
        _, idx = self.index("bak/", self.tree + "/")
        for name, data in (("a.txt", a), ("sub/b.bin", b), ("sub/c.dat", c)):
            st = os.stat(os.path.join(self.tree, name))
            self.assertEqual(idx[("v1bak/" + name).encode()],
                             ("%s|%d|%d" % (z.etag_of(data), len(data), int(st.st_mtime))).encode())
        self.assertEqual(len(idx), 3)

        # Nothing changed: nothing is sent at all.
        self.emu.clear_requests()
        res = self.sync(*args)
        self.assertReport(res, 0, 0)
        self.assertEqual(proxy_requests(self.emu), [])

        # A new time alone is no change; new content of the same size is.
        os.utime(os.path.join(self.tree, "a.txt"), (1000000000, 1000000000))
        b2 = bytearray(b)
        b2[MIB] ^= 0xFF
        self.write("sub/b.bin", bytes(b2))
        self.emu.clear_requests()
        res = self.sync(*args)
        self.assertReport(res, 1, 0)
        self.assertEqual(self.uploaded(), ["bak/sub/b.bin"])
        self.assertEqual(self.stored("bak/sub/b.bin"), bytes(b2))
        _, idx = self.index("bak/", self.tree + "/")
        self.assertTrue(idx[b"v1bak/sub/b.bin"].startswith(z.etag_of(bytes(b2)).encode() + b"|"))

    def test_archive_names(self):
        self.write("sub/a.txt", b"a")
        t = self.tree
        n = z.untrimmed_name(t)
        if z.under_wine():
            # A backslash separates folders on Windows: w\\x.txt is x.txt in the folder w.
            self.write("w/x.txt", b"w")
            base_x = "x.txt"
        else:
            self.write("w\\x.txt", b"w")
            base_x = "w\\x.txt"
        cases = [
            ([], [n + "/sub/a.txt", n + "/w/x.txt"]),
            # Without a prefix the trim path changes nothing.
            (["--trimpath", t + "/"], [n + "/sub/a.txt", n + "/w/x.txt"]),
            (["--trimpath", t + "/", "--prefix", "bak/"], ["bak/sub/a.txt", "bak/w/x.txt"]),
            (["--prefix", "only/"], ["only/a.txt", "only/" + base_x.replace("\\", "/")]),
            (["--prefix", "raw/", "--transwinsep=false"], ["raw/a.txt", "raw/" + base_x]),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                # Each case starts a new index: with the archives of the case before still in the
                # vault, a case of the same names would find them there and send nothing.
                for archive in self.emu.archives(self.VAULT):
                    self.emu.proxy_request("DELETE", self.VAULT, archive["name"])
                self.emu.clear_requests()
                res = self.sync(*args)
                self.assertReport(res, 2, 0)
                self.assertEqual(self.uploaded(), sorted(names))

    def test_four_field_record_fails_that_file_only(self):
        self.write("a.txt", b"alpha")
        self.write("b.txt", b"beta")
        res = self.sync()
        self.assertReport(res, 2, 0)
        folder, idx = self.index()
        # The key is vault + archive name: the path as the client is given it, "/" separated.
        key = ("v1" + z.untrimmed_name(self.tree + "/a.txt")).encode()
        self.assertIn(key, idx)
        ldbtool("put", folder, key.hex(), (idx[key] + b"|7").hex())

        self.emu.clear_requests()
        res = self.sync()
        self.assertReport(res, 0, 1)
        self.assertIn(("ERROR", "sync check [%s/a.txt] as [v1:%s/a.txt] failed err=invalid sync log format"
                       % (self.tree, self.tree)), res.log_lines)
        self.assertEqual(res.messages("ERROR").count("sync failed"), 1)
        self.assertEqual(proxy_requests(self.emu), [])

    def test_failed_upload_is_counted(self):
        self.write("a.txt", b"alpha")
        self.write("b.txt", b"beta")
        self.emu.add_fault(method="PUT", path="/bak/a.txt", query_key="partNumber", action="status",
                           status=403)
        res = self.sync("--trimpath", self.tree + "/", "--prefix", "bak/")
        self.assertReport(res, 1, 1)
        self.assertIn(("ERROR", "sync failed"), res.log_lines)
        self.assertRegex(res.stdout, r"mput \[%s/a\.txt\] as \[v1:bak/a\.txt\] failed err=403 " % re.escape(self.tree))
        self.assertEqual(self.uploaded(), ["bak/b.txt"])
        # Not recorded: the next run tries it again, and only it.
        self.emu.clear_requests()
        res = self.sync("--trimpath", self.tree + "/", "--prefix", "bak/")
        self.assertReport(res, 1, 0)
        self.assertEqual(self.uploaded(), ["bak/a.txt"])

    def test_file_changed_after_it_was_hashed_counts_as_failed(self):
        # The file changes while the finish of its upload is held: the vault holds the bytes
        # sent, which are not those the walk hashed, so the index cannot vouch for them. The
        # file failed (not "succ" beside exit status 1), and the next run sends it again.
        self.write("a.txt", b"alpha")
        self.emu.add_fault(method="POST", query_key="uploadId", action="delay", delay_ms=z.HELD_MS)
        args = ["--trimpath", self.tree + "/", "--prefix", "bak/"]
        running = self.cli.start("Sync", "--vault", self.VAULT, "--dir", self.tree, *args)
        self.assertTrue(z.wait_until(lambda: finishes(proxy_requests(self.emu))), running.stdout_so_far())
        self.write("a.txt", b"alpha, changed")
        self.emu.release_held()
        res = running.wait()
        self.assertReport(res, 0, 1)
        self.assertIn(("ERROR", "file change during sync"), res.log_lines)
        self.assertIn(("ERROR", "sync failed"), res.log_lines)
        self.emu.clear_requests()
        res = self.sync(*args)
        self.assertReport(res, 1, 0)
        self.assertEqual(self.uploaded(), ["bak/a.txt"])
        self.assertEqual(self.stored("bak/a.txt"), b"alpha, changed")


class RebuildTest(SyncCase):
    """A Sync whose index holds no record rebuilds it from the vault's listing: a file whose
    archive is listed with its size and ETag is recorded, not sent."""

    ARGS = ("--prefix", "bak/")

    def rebuilt(self, res, found):
        self.assertIn(("INFO", "index rebuilt from the vault: %d files already there" % found), res.log_lines)
        self.assertEqual([n for n in os.listdir(os.path.join(self.cli.home, ".zephlore", "sync"))
                          if n.startswith("rebuild-")], [], "the listing's table is removed")

    def requests(self):
        return sorted((r["method"], r["archive"]) for r in proxy_requests(self.emu))

    def test_a_lost_index_costs_no_upload(self):
        self.write("a.txt", b"alpha")
        self.write("b.bin", 5 * MIB)  # two ETag blocks
        self.write("c.txt", b"")
        res = self.sync(*self.ARGS)
        self.assertReport(res, 3, 0)
        self.rebuilt(res, 0)  # a first run finds an empty vault
        folder, first = self.index("bak/")

        def delete(store):
            shutil.rmtree(store)

        def move_aside(store):
            os.rename(store, store + ".old")

        for lose in (delete, move_aside, beyond_repair):
            with self.subTest(lose=lose.__name__):
                lose(folder)
                self.emu.clear_requests()
                res = self.sync(*self.ARGS)
                self.assertReport(res, 0, 0)
                self.rebuilt(res, 3)
                # The listing, and a HEAD for each archive that it names with no ETag.
                heads = [("HEAD", "bak/" + n) for n in ("a.txt", "b.bin", "c.txt")] if self.EMULATOR else []
                self.assertEqual(self.requests(), heads + [("POST", "")])
                self.assertEqual(self.index("bak/")[1], first)

        # The index is whole again: the next run neither lists nor sends.
        self.emu.clear_requests()
        res = self.sync(*self.ARGS)
        self.assertReport(res, 0, 0)
        self.assertNotIn("index rebuilt", res.stdout)
        self.assertEqual(proxy_requests(self.emu), [])

    def test_only_what_the_vault_lacks_is_sent(self):
        a = self.write("a.txt", b"alpha")
        self.write("b.txt", b"beta")
        self.write("c.txt", b"gamma")
        self.assertReport(self.sync(*self.ARGS), 3, 0)
        shutil.rmtree(self.index("bak/")[0])
        a = self.write("a.txt", b"ALPHA")                # changed: same size, another ETag
        self.emu.put(self.VAULT, "bak/c.txt", b"gamma!")  # the vault's copy has another size
        d = self.write("d.txt", b"new")                  # not in the vault
        self.emu.clear_requests()
        res = self.sync(*self.ARGS)
        self.assertReport(res, 3, 0)
        self.rebuilt(res, 1)
        self.assertEqual(self.uploaded(), ["bak/a.txt", "bak/c.txt", "bak/d.txt"])
        self.assertEqual(self.stored("bak/a.txt"), a)
        self.assertEqual(self.stored("bak/c.txt"), b"gamma")
        self.assertEqual(self.stored("bak/d.txt"), d)
        self.assertEqual(len(self.index("bak/")[1]), 4)

    def test_a_listing_that_fails_sends_nothing(self):
        self.write("a.txt", b"alpha")
        self.emu.add_fault(method="POST", query_key="list", action="status", status=403)
        res = self.sync(*self.ARGS)
        self.assertEqual(res.returncode, 1, res)
        self.assertIn(("ERROR", "cannot rebuild the sync index from the vault: nothing was sent"), res.log_lines)
        self.assertNotIn("|      succ|", res.stdout)
        self.assertEqual(self.requests(), [("POST", "")])
        self.assertEqual(lock_files(self.cli), [])


class RebuildWithoutListedHashTest(RebuildTest):
    """The same when the listing names no ETag: each comes from a HEAD request, and an archive
    whose HEAD fails counts as not there."""

    EMULATOR = {"args": ("--no-list-hash",)}

    def test_a_failed_head_sends_the_file(self):
        self.write("a.txt", b"alpha")
        self.write("b.txt", b"beta")
        self.assertReport(self.sync(*self.ARGS), 2, 0)
        shutil.rmtree(self.index("bak/")[0])
        self.emu.add_fault(method="HEAD", path="/bak/b.txt", action="status", status=500, count=1000)
        self.emu.clear_requests()
        res = self.sync(*self.ARGS)
        self.assertReport(res, 1, 0)
        self.rebuilt(res, 1)
        self.assertEqual(self.uploaded(), ["bak/b.txt"])
        [warning] = [m for m in res.messages("WARN") if m.startswith("cannot learn the ETag of [v1:bak/b.txt] (")]
        self.assertTrue(warning.endswith("): the file is sent again"), warning)


class WalkErrorTest(SyncCase):

    @z.skip_under_wine("a dangling Linux symbolic link is no link to a Windows program")
    def test_unreadable_entries_are_counted_and_the_walk_goes_on(self):
        self.write("b.txt", b"beta")
        self.write("d/c.txt", b"gamma")
        # First in walk order, a link that leads nowhere; in a folder, a link to itself.
        os.symlink(os.path.join(self.tree, "missing"), os.path.join(self.tree, "a.lnk"))
        os.symlink("loop", os.path.join(self.tree, "d", "loop"))
        res = self.sync("--followsym")
        # Each is reported with its reason and counted as failed; every file goes up.
        self.assertReport(res, 2, 2)
        self.assertIn(("ERROR", "cannot read [%s/a.lnk]: lstat %s/a.lnk: no such file or directory"
                       % (self.tree, self.tree)), res.log_lines)
        self.assertIn(("ERROR", "cannot read [%s/d/loop]: lstat %s/d/loop: too many levels of symbolic links"
                       % (self.tree, self.tree)), res.log_lines)
        self.assertEqual(self.uploaded(), [self.tree + "/b.txt", self.tree + "/d/c.txt"])

        # The files synced are recorded: the next run uploads nothing and still fails for the
        # links. Without --followsym the links are skipped.
        self.emu.clear_requests()
        self.assertReport(self.sync("--followsym"), 0, 2)
        res = self.sync()
        self.assertReport(res, 0, 0)
        self.assertEqual(self.uploaded(), [])

    def test_missing_folder_is_a_walk_error(self):
        missing = self.cli.path("nope")
        res = self.sync(folder=missing)
        self.assertReport(res, 0, 1)
        self.assertIn(("ERROR", "cannot read [%s]: lstat %s: %s" % (missing, missing, z.reason("ENOENT"))),
                      res.log_lines)

    @z.skip_under_wine("Linux symbolic links look like plain files and folders to a Windows program")
    def test_followed_links_offer_their_targets(self):
        outside = self.cli.path("outside")
        os.makedirs(os.path.join(outside, "d"))
        with open(os.path.join(outside, "d", "x.txt"), "wb") as f:
            f.write(b"x")
        with open(os.path.join(outside, "y.txt"), "wb") as f:
            f.write(b"y")
        os.symlink(os.path.join(outside, "d"), os.path.join(self.tree, "dl"))
        os.symlink(os.path.join(outside, "y.txt"), os.path.join(self.tree, "yl"))
        res = self.sync("--followsym")
        self.assertReport(res, 2, 0)
        self.assertEqual(self.uploaded(), [outside + "/d/x.txt", outside + "/y.txt"])


class CommandLineTest(SyncCase):

    def test_checks(self):
        cases = [
            (["--vault", "v1", "--dir", self.tree, "x", "y"], "unknown options: x y"),
            (["--dir", self.tree], "must specify vault"),
            (["--vault", "v1"], "must specify local dir"),
            (["--vault", "v1", "--dir", self.tree, "--threads", "0"], "threads must be 1 or more, got 0"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                res = self.cli.run("Sync", *args)
                self.assertIn(("ERROR", message), res.log_lines)
                self.assertIn("usage: Sync [--vault vaultname] [--dir localdir] [options]", res.stdout)
                self.assertEqual(res.returncode, 1, res)
        self.assertEqual(proxy_requests(self.emu), [])
        self.assertEqual(lock_files(self.cli), [])


class SharedWithMputTest(SyncCase):
    """Sync and MputArchive on the same vault and directory take the same lock and resume each
    other's uploads (their archive names agree without a trim path and a prefix)."""

    def start(self, command, folder):
        if command == "Sync":
            return self.cli.start("Sync", "--vault", self.VAULT, "--dir", folder, "--threads", "1")
        return self.cli.start("MputArchive", "--vault", self.VAULT, "--dir", folder, "--threads", "1",
                              "--dbinterval", "0")

    def run_to_end(self, command, folder):
        running = self.start(command, folder)
        return running.wait(timeout=120)

    def test_the_two_exclude_each_other(self):
        self.write("big.bin", 10 * MIB)
        for first, second in (("Sync", "MputArchive"), ("MputArchive", "Sync")):
            with self.subTest(first=first):
                self.emu.clear_requests()
                # The resume store would let the second run skip the parts: use new content.
                self.write("big.bin", 10 * MIB)
                slow_parts(self.emu, z.HELD_MS, count=3)
                running = self.start(first, self.tree)
                self.assertTrue(running.wait_for(r"MultiUpload Uploading"), running.stdout_so_far())
                res = self.run_to_end(second, self.tree)
                self.assertIn(("ERROR", LOCK_BUSY), res.log_lines)
                self.assertEqual(res.returncode, 1, res)
                let_held_go(self.emu)
                done = running.wait()
                self.assertEqual(done.returncode, 0, done)
                self.assertEqual(len(inits(proxy_requests(self.emu))), 1)
        self.assertEqual(lock_files(self.cli), [])

    def test_interrupted_upload_resumes_under_either_command(self):
        """An interrupt ends the run with status 255 and leaves no lock; the next run, of either
        command, sends only the part that was missing, under the same upload."""
        cases = [("Sync", "Sync", signal.SIGINT), ("Sync", "MputArchive", signal.SIGTERM),
                 ("MputArchive", "Sync", signal.SIGHUP)]
        for first, second, sig in cases:
            if z.under_wine():
                sig = signal.SIGINT  # the only signal Wine turns into an interrupt (Ctrl-C)
            with self.subTest(first=first, second=second, sig=sig.name):
                folder = self.cli.path("tree-%s-%s" % (first, second))
                os.makedirs(folder)
                path = os.path.join(folder, "big.bin")
                data = os.urandom(10 * MIB)
                with open(path, "wb") as f:
                    f.write(data)
                self.emu.clear_requests()
                hold_part(self.emu, 2)
                slow_parts(self.emu, 1200)
                running = self.start(first, folder)
                self.assertTrue(running.wait_for(r"seq1 ETag"), running.stdout_so_far())
                out = running.stdout_so_far()
                upload_id = re.search(r"UploadId: (\S+)", out).group(1)
                etags = {int(m.group(1)): m.group(2) for m in re.finditer(r"seq(\d+) ETag: (.*)", out)}
                record = '{"UploadId":%s,"Vault":"v1","Archive":%s,"Etags":%s' % (
                    json.dumps(upload_id), json.dumps(z.untrimmed_name(path)),
                    json.dumps([etags[0], etags[1], ""], separators=(",", ":")))
                self.assertTrue(z.wait_until(lambda: store_holds(self.cli, record.encode())), record)
                running.proc.send_signal(sig)
                res = running.wait(timeout=30)
                let_held_go(self.emu)
                self.assertEqual(res.returncode, 255, res)
                self.assertNotIn("|      succ|", res.stdout)
                self.assertEqual(lock_files(self.cli), [])

                self.emu.clear_requests()
                res = self.run_to_end(second, folder)
                self.assertEqual(res.returncode, 0, res)
                if second == "Sync":
                    self.assertReport(res, 1, 0)
                reqs = proxy_requests(self.emu)
                self.assertEqual(inits(reqs), [])
                self.assertEqual(part_numbers(reqs), [2])
                self.assertEqual({p["q"]["uploadId"] for p in parts(reqs)}, {upload_id})
                self.assertEqual(self.stored(z.untrimmed_name(path)), data)
                self.assertEqual(lock_files(self.cli), [])


if __name__ == "__main__":
    unittest.main()
