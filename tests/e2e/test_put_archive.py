"""PutArchive against the emulator: one file in one signed PUT with retries, and whole trees
through the walker, the worker pool and the collector, with locks and interrupts."""

import os
import re
import signal
import threading
import unittest

import zharness as z

DIR_LOCKED = "another process is uploading this dir, we have to exit"
# The system's text for a path that does not exist.
NOT_FOUND = z.reason("ENOENT")
# A file whose name holds a backslash exists on Linux only: on Windows "\\"
# separates folders, so the tree has no such file there.
BACKSLASH_FILE = not z.under_wine()


def own_files(names):
    """`names` without the backslash file's names where the tree cannot hold it."""
    return [n for n in names if BACKSLASH_FILE or not re.search(r"w[/\\]x\.txt$", n)]


def stored_name(name):
    """The archive name that a name the tests compute from a local path has in the service: a
    local absolute path is kept as the client is given it (a Windows path with "/" under Wine);
    the output shows it in its Linux form again."""
    return z.untrimmed_name(name) if z.client_path(name) != name else name


def header(rec, name):
    for k, v in rec["headers"].items():
        if k.lower() == name.lower():
            return v
    return None


def lock_files(cli):
    """Every file under the lock folder of the client's home."""
    found = []
    for base, _, files in os.walk(os.path.join(cli.home, ".zephlore", "lock")):
        found += [os.path.join(base, f) for f in files]
    return found


BAR = re.compile(r"\r*=*>\[\d+\.0%\]")


def without_bar(res):
    """The result with the progress bar taken out: it draws no line feed of its own, so the
    next log line would otherwise start behind it."""
    return z.Result(res.returncode, BAR.sub("", res.stdout), res.stderr, False)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class PutCase(z.SharedEmulatorTest):

    def setUp(self):
        self.emu.clear_faults()
        self.emu.clear_requests()
        self.cli = self.client()

    def tearDown(self):
        self.emu.clear_faults()

    def client(self, **config):
        # The name path: Host is "<vault>.0.1:PORT", so one client serves every vault.
        cli = z.Client(self.emu, name_path=True, **config)
        self.addCleanup(cli.close)
        return cli

    def puts(self):
        return [r for r in self.emu.requests() if r["listener"] == "proxy" and r["method"] == "PUT"]

    def archive_names(self, vault):
        return {a["name"] for a in self.emu.archives(vault)}


class SingleFileTest(PutCase):

    def put_file(self, *args):
        return without_bar(self.cli.run("PutArchive", *args))

    def test_one_signed_put_and_the_success_line(self):
        vault = self.new_vault()
        data = os.urandom(1000)
        write(self.cli.path("notes.txt"), data)
        raw = self.cli.run("PutArchive", "--vault", vault, "--file", "notes.txt", "--archive", "docs\\notes.txt")
        # No console: the bar is the arrow and the label alone, on the line of the next entry.
        self.assertRegex(raw.stdout, r"^(>\[\d+\.0%\])*>\[100\.0%\]\d{4}/")
        res = without_bar(raw)
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(res.messages("ERROR"), [], res)
        self.assertIn("Put [ notes.txt ] success", res.messages("INFO"))
        [rec] = self.puts()
        self.assertEqual(rec["path"], "/docs/notes.txt")
        self.assertEqual(rec["host"], "%s.0.1:%d" % (vault, self.emu.proxy_port))
        self.assertEqual(header(rec, "Authorization"),
                         self.emu.auth_header("PUT", vault, "docs/notes.txt", "text/plain"))
        self.assertEqual(header(rec, "Content-Type"), "text/plain")
        self.assertEqual(header(rec, "Content-Length"), "1000")
        self.assertFalse((header(rec, "User-Agent") or "").startswith("Zephlore"), rec)
        [arc] = self.emu.archives(vault)
        self.assertEqual((arc["name"], arc["size"], arc["etag"], arc["mime"]),
                         ("docs/notes.txt", 1000, z.etag_of(data), "text/plain"))

    def test_content_type_from_the_name(self):
        # (file, size, Content-Type sent; None: no header, signed with an empty type)
        cases = [("a.tar.gz", 10, "application/x-gzip"), ("prog.c", 10, "text/x-c"),
                 ("clip.ts", 10, "video/MP2T"), ("report", 10, None), ("empty.txt", 0, "text/plain")]
        vault = self.new_vault()
        for name, size, ctype in cases:
            with self.subTest(name=name):
                self.emu.clear_requests()
                write(self.cli.path(name), b"x" * size)
                res = self.put_file("--vault", vault, "--file", name, "--archive", name)
                self.assertIn("Put [ %s ] success" % name, res.messages("INFO"), res)
                [rec] = self.puts()
                self.assertEqual(header(rec, "Content-Type"), ctype)
                self.assertEqual(header(rec, "Content-Length"), str(size))
                self.assertEqual(header(rec, "Authorization"),
                                 self.emu.auth_header("PUT", vault, name, ctype or ""))

    def test_speed_limit_is_shared_out_between_the_threads(self):
        # The client runs 4 threads: a limit of 3 bytes/s is 0 per upload, which means no limit
        # at all (kept at 3 bytes/s this upload would take days); a large limit still delivers
        # every byte through the bucket.
        vault = self.new_vault()
        data = os.urandom(1 << 20)
        write(self.cli.path("big.bin"), data)
        for limit in ("3", "400000000", "-1"):
            with self.subTest(speedlimit=limit):
                archive = "limit%s.bin" % limit
                res = self.put_file("--vault", vault, "--file", "big.bin", "--archive", archive,
                                    "--speedlimit", limit)
                self.assertEqual(res.messages("ERROR"), [], res)
                self.assertIn("Put [ big.bin ] success", res.messages("INFO"), res)
                stored = {a["name"]: a for a in self.emu.archives(vault)}
                self.assertEqual(stored[archive]["etag"], z.etag_of(data))

    def test_transwinsep_off_keeps_the_name_as_typed(self):
        vault = self.new_vault()
        write(self.cli.path("n.txt"), b"n")
        res = self.put_file("--vault", vault, "--file", "n.txt", "--archive", "d\\n.txt",
                           "--transwinsep=false")
        self.assertEqual(res.messages("ERROR"), [], res)
        self.assertEqual(self.archive_names(vault), {"d\\n.txt"})

    def test_retries_follow_the_status(self):
        # (fault rule on PUT, attempts made, final outcome: None for success, else a pattern)
        cases = [
            (dict(action="status", status=503, count=3), 3, r"err=injected fault: status 503 sessionid=\S+$"),
            (dict(action="status", status=500, count=2), 3, None),
            (dict(action="status", status=403, count=3), 1, r"err=injected fault: status 403 sessionid=\S+$"),
            (dict(action="close", count=3), 3, r"err=\S.* sessionid=$"),
        ]
        for rule, attempts, failure in cases:
            with self.subTest(rule=rule):
                vault = self.new_vault()
                self.emu.clear_faults()
                self.emu.clear_requests()
                write(self.cli.path("f.txt"), b"payload")
                self.emu.add_fault(method="PUT", **rule)
                res = self.put_file("--vault", vault, "--file", "f.txt", "--archive", "f.txt")
                self.assertEqual(res.returncode, 0 if failure is None else 1, res)
                self.assertEqual(len(self.puts()), attempts, res)
                if failure is None:
                    self.assertEqual(res.messages("ERROR"), [], res)
                    self.assertEqual(self.archive_names(vault), {"f.txt"})
                else:
                    [line] = res.messages("ERROR")
                    self.assertTrue(line.startswith("put [f.txt] failed "), line)
                    self.assertRegex(line, failure)
                    self.assertEqual(self.archive_names(vault), set())

    def test_failures_before_sending_are_not_retried(self):
        vault = self.new_vault()
        write(self.cli.path("f.txt"), b"payload")
        no_host = self.client(proxy_host="127.0.0.1:%d" % self.emu.proxy_port, indicated_host="")
        write(no_host.path("f.txt"), b"payload")
        host_error = "host is IP,then should use indicated_host"
        cases = [
            (self.cli, "missing.txt",
             ["put [missing.txt] failed err=open missing.txt: %s sessionid=" % NOT_FOUND]),
            (no_host, "f.txt", [host_error, "put [f.txt] failed err=%s sessionid=" % host_error]),
        ]
        for cli, name, errors in cases:
            with self.subTest(file=name):
                res = cli.run("PutArchive", "--vault", vault, "--file", name, "--archive", name)
                self.assertEqual(res.messages("ERROR"), errors, res)
                self.assertEqual(res.returncode, 1, res)
        self.assertEqual(self.puts(), [])

    def test_command_line_checks(self):
        cases = [
            (["--vault", "v", "--file", "f", "--archive", "a", "x", "y"], "unknown options: x y"),
            (["--file", "f", "--archive", "a"], "must specify vault name"),
            (["--vault", "v"], "must specify dir or file"),
            (["--vault", "v", "--dir", "d", "--file", "f"], "must not specify dir and file at the same time"),
            (["--vault", "v", "--file", "f"], "must specify file and archive at the same time"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                res = self.cli.run("PutArchive", *args)
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.messages("ERROR"), [message], res)
                self.assertIn("usage: PutArchive [--vault vaultname]", res.stdout)
        self.assertEqual(self.puts(), [])

    def test_interrupt_leaves_no_archive_lock(self):
        vault = self.new_vault()
        write(self.cli.path("f.txt"), b"payload")
        self.emu.add_fault(method="PUT", action="delay", delay_ms=20000)
        proc = self.cli.start("PutArchive", "--vault", vault, "--file", "f.txt", "--archive", "f.txt")
        self.assertTrue(z.wait_until(lambda: self.puts() and lock_files(self.cli)), "upload never started")
        proc.interrupt()
        self.assertEqual(proc.wait().returncode, 255)
        self.assertEqual(lock_files(self.cli), [])


class HeldProxy(z.StandInHttp):
    """A stand-in storage proxy that reads each upload whole, then holds its reply until
    `release` is set, and answers 200."""

    def __init__(self):
        self.release = threading.Event()
        self.received = 0
        proxy = self

        class Handler(z.QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_PUT(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                proxy.received += 1
                proxy.release.wait(60)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()

        super().__init__(Handler)

    def close(self):
        self.release.set()
        super().close()


class DirectoryTest(PutCase):

    def setUp(self):
        super().setUp()
        self.tree = os.path.realpath(self.cli.path("tree"))
        self.files = {"a.txt": b"a" * 10, "sub/b.c": b"int b;", "sub/deep/c.bin": os.urandom(3000),
                      "w\\x.txt": b"backslash in the name"}
        if not BACKSLASH_FILE:
            del self.files["w\\x.txt"]
        for rel, data in self.files.items():
            write(os.path.join(self.tree, rel), data)

    def put_dir(self, vault, *args, cli=None):
        return (cli or self.cli).run("PutArchive", "--vault", vault, "--dir", "tree", *args)

    def assertUploaded(self, res, vault, names, returncode=0):
        names = own_files(names)
        self.assertEqual(res.returncode, returncode, res)
        self.assertEqual(self.archive_names(vault), {stored_name(n) for n in names}, res)
        for name in names:
            self.assertIn("Put archive [%s:%s] success" % (vault, name), res.messages("INFO"))

    def test_archive_names(self):
        t = self.tree
        # With --transwinsep=false the client's own separator stays in the name.
        sep = "\\" if z.under_wine() else "/"
        cases = [
            ([], [t + "/a.txt", t + "/sub/b.c", t + "/sub/deep/c.bin", t + "/w/x.txt"]),
            (["--trimpath", t + "/"], ["a.txt", "sub/b.c", "sub/deep/c.bin", "w/x.txt"]),
            (["--trimpath", t], ["/a.txt", "/sub/b.c", "/sub/deep/c.bin", "/w/x.txt"]),
            (["--prefix", "bak/"], ["bak/a.txt", "bak/b.c", "bak/c.bin", "bak/w/x.txt"]),
            (["--trimpath", t + "/", "--prefix", "p/"], ["p/a.txt", "p/sub/b.c", "p/sub/deep/c.bin", "p/w/x.txt"]),
            (["--trimpath", t + "/", "--transwinsep=false"], ["a.txt", "sub" + sep + "b.c", "sub" + sep + "deep" + sep + "c.bin", "w\\x.txt"]),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                vault = self.new_vault()
                res = self.put_dir(vault, *args)
                self.assertUploaded(res, vault, names)
                self.assertEqual(res.messages("ERROR"), [], res)
        stored = {a["name"]: a for a in self.emu.archives(vault)}
        self.assertEqual(stored[names[2]]["etag"], z.etag_of(self.files["sub/deep/c.bin"]))
        self.assertEqual(stored[names[1]]["mime"], "text/x-c")

    def test_speed_limit_of_a_tree_paces_every_file_through_one_bucket(self):
        # The tree's 3 KB go through one bucket of 2,000 bytes/s, shared by the files in flight:
        # every file arrives whole.
        vault = self.new_vault()
        res = self.put_dir(vault, "--trimpath", self.tree + "/", "--speedlimit", "2000")
        self.assertUploaded(res, vault, ["a.txt", "sub/b.c", "sub/deep/c.bin", "w/x.txt"])
        self.assertEqual(res.messages("ERROR"), [], res)
        stored = {a["name"]: a for a in self.emu.archives(vault)}
        for rel, data in self.files.items():
            self.assertEqual(stored[rel.replace("\\", "/")]["etag"], z.etag_of(data), rel)

    def test_trim_path_warnings(self):
        """A trim path without its separator says once that the names get an empty element; one
        that begins none of the files (here the cmd quoting slip that swallowed --prefix) says
        so, naming the trim path and the folder, and the names keep their full paths."""
        t = self.tree
        vault = self.new_vault()
        res = self.cli.run("PutArchive", "--vault", vault, "--dir", t, "--trimpath", t, "--prefix", "p/")
        self.assertUploaded(res, vault, ["p//a.txt", "p//sub/b.c", "p//sub/deep/c.bin", "p//w/x.txt"])
        self.assertEqual([m for m in res.messages("WARN") if "empty element" in m],
                         ["archive names get an empty element from the trim path [%s], as [p//a.txt]: "
                          "end --trimpath with a separator to leave it out" % t], res)
        self.assertFalse(any("begins none" in m for m in res.messages("WARN")), res)

        vault = self.new_vault()
        slip = t + '" --prefix 2026'
        res = self.cli.run("PutArchive", "--vault", vault, "--dir", t, "--trimpath", slip)
        self.assertUploaded(res, vault, [t + "/a.txt", t + "/sub/b.c", t + "/sub/deep/c.bin", t + "/w/x.txt"])
        warns = [m for m in res.messages("WARN") if "begins none" in m]
        self.assertEqual(len(warns), 1, res)
        self.assertTrue(warns[0].startswith(
            "the trim path [%s] begins none of the files under [%s]: their archive names keep their full "
            "paths; it holds a quote or an option" % (slip, t)), res)

    @z.skip_under_wine("Linux symbolic links look like plain files and folders to a Windows program")
    def test_links_skipped_or_followed(self):
        outside = os.path.realpath(self.cli.path("outside"))
        write(os.path.join(outside, "o.txt"), b"o")
        write(os.path.join(outside, "target.txt"), b"t")
        os.symlink(outside, os.path.join(self.tree, "link_dir"))
        os.symlink(os.path.join(outside, "target.txt"), os.path.join(self.tree, "sub", "link_file"))
        own = ["a.txt", "sub/b.c", "sub/deep/c.bin", "w/x.txt"]
        for follow, extra in [(False, []), (True, [outside + "/o.txt", outside + "/target.txt"])]:
            with self.subTest(followsym=follow):
                vault = self.new_vault()
                args = ["--trimpath", self.tree + "/"] + (["--followsym"] if follow else [])
                self.assertUploaded(self.put_dir(vault, *args), vault, own + extra)

    def test_failed_file_reported_while_the_others_go_on(self):
        vault = self.new_vault()
        self.emu.add_fault(method="PUT", path="/sub/b.c", action="status", status=403)
        res = self.put_dir(vault, "--trimpath", self.tree + "/")
        # The others go up; the run as a whole failed.
        self.assertUploaded(res, vault, ["a.txt", "sub/deep/c.bin", "w/x.txt"], returncode=1)
        [line] = res.messages("ERROR")
        self.assertRegex(line, r"^Put local file \[%s\] faile, reason: \[injected fault: status 403\], "
                               r"sessionid: \[\S+\]$" % re.escape(self.tree + "/sub/b.c"))

    @z.skip_under_wine("a dangling Linux symbolic link is no link to a Windows program")
    def test_unreadable_entries_are_reported_and_the_walk_goes_on(self):
        # A link that leads nowhere, first in walk order, and a link that leads round in a
        # circle, in a folder: each is reported with its reason and counted as failed, and
        # every other file of the tree still goes up, with both upload commands.
        os.symlink(self.cli.path("gone"), os.path.join(self.tree, "0_dangling"))
        os.symlink("loop", os.path.join(self.tree, "sub", "loop"))
        expected = ["cannot read [tree/0_dangling]: lstat tree/0_dangling: " + NOT_FOUND,
                    "cannot read [tree/sub/loop]: lstat tree/sub/loop: too many levels of symbolic links"]
        for command in ("PutArchive", "MputArchive"):
            with self.subTest(command=command):
                vault = self.new_vault()
                res = self.cli.run(command, "--vault", vault, "--dir", "tree", "--trimpath", self.tree + "/",
                                   "--followsym")
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(res.messages("ERROR")[:2], expected, res)
                self.assertEqual(self.archive_names(vault),
                                 set(own_files(["a.txt", "sub/b.c", "sub/deep/c.bin", "w/x.txt"])), res)

    def test_missing_dir_empty_dir_and_a_file_as_dir(self):
        cli = self.client(log_level=1)
        os.makedirs(cli.path("empty"))
        vault = self.new_vault()
        res = cli.run("PutArchive", "--vault", vault, "--dir", "nope")
        self.assertEqual(res.messages("ERROR"), ["PutArchive:  stat nope: " + NOT_FOUND], res)
        res = cli.run("PutArchive", "--vault", vault, "--dir", "empty")
        self.assertEqual(res.messages("ERROR"), [], res)
        debug = res.messages("DEBUG")
        self.assertEqual([m for m in debug if m in ("close channel", "task finished", "return")],
                         ["close channel", "task finished", "return"], res)
        write(cli.path("one.txt"), b"1")
        res = cli.run("PutArchive", "--vault", vault, "--dir", "one.txt")
        self.assertUploaded(res, vault, [os.path.realpath(cli.path("one.txt"))])
        self.assertEqual(lock_files(cli), [])

    def test_second_run_on_the_same_dir_is_refused(self):
        # The first run sends to a proxy that holds every upload until released, so it is
        # certainly still running (and holding the directory lock) when the second one starts.
        vault = self.new_vault()
        held = HeldProxy()
        self.addCleanup(held.close)
        cfg = dict(self.cli.config, proxy_host="127.0.0.1:%d" % held.port, indicated_host=vault + ".local")
        self.cli.write_config(cfg, name="held.cfg")
        first = self.cli.start("--config", "held.cfg", "PutArchive", "--vault", vault, "--dir", "tree")
        self.assertTrue(z.wait_until(lambda: held.received), "first run never sent")
        second = self.cli.run("--config", "held.cfg", "PutArchive", "--vault", vault, "--dir", "tree")
        self.assertEqual(second.messages("ERROR"), [DIR_LOCKED], second)
        self.assertEqual(second.returncode, 1, second)
        # Another folder is another lock (and another vault keeps the archive locks apart).
        other = self.cli.run("PutArchive", "--vault", self.new_vault(), "--dir", "tree/sub")
        self.assertEqual(other.messages("ERROR"), [], other)
        self.assertIsNone(first.proc.poll(), "the first run ended before it was released")
        held.release.set()
        res = first.wait()
        self.assertEqual(res.messages("ERROR"), [], res)
        for name in own_files(["a.txt", "sub/b.c", "sub/deep/c.bin", "w/x.txt"]):
            self.assertIn("Put archive [%s:%s/%s] success" % (vault, self.tree, name), res.messages("INFO"))
        self.assertEqual(lock_files(self.cli), [])
        again = self.put_dir(vault)
        self.assertUploaded(again, vault, [self.tree + "/" + n for n in ("a.txt", "sub/b.c", "sub/deep/c.bin", "w/x.txt")])
        self.assertEqual(again.messages("ERROR"), [], again)

    def test_locks_of_a_killed_run_are_taken_over(self):
        # A run killed outright leaves its lock files; no live process holds them, so the next
        # run takes each over with a warning naming it, uploads everything and leaves none.
        vault = self.new_vault()
        self.emu.add_fault(method="PUT", action="delay", delay_ms=20000, count=100)
        proc = self.cli.start("PutArchive", "--vault", vault, "--dir", "tree")
        self.assertTrue(z.wait_until(lambda: len(lock_files(self.cli)) >= 2), "no upload in flight")
        proc.proc.kill()
        proc.wait()
        left = sorted(lock_files(self.cli))
        self.assertGreaterEqual(len(left), 2)
        self.emu.clear_faults()
        res = self.put_dir(vault)
        self.assertEqual(res.messages("ERROR"), [], res)
        self.assertEqual(res.returncode, 0, res)
        warned = sorted(res.messages("WARN"))
        self.assertEqual(warned, ["lock file [%s] was left by a process that has ended; taking it over" % f
                                  for f in left], res)
        self.assertEqual(len(self.archive_names(vault)), len(self.files))
        self.assertEqual(lock_files(self.cli), [])

    def test_interrupt_ends_with_255_and_no_lock_left(self):
        for sig in z.interrupt_signals((signal.SIGINT, signal.SIGTERM, signal.SIGHUP)):
            with self.subTest(signal=sig.name):
                cli = self.client()
                for rel, data in self.files.items():
                    write(os.path.join(cli.path("tree"), rel), data)
                vault = self.new_vault()
                self.emu.clear_faults()
                self.emu.clear_requests()
                self.emu.add_fault(method="PUT", action="delay", delay_ms=20000, count=100)
                proc = cli.start("PutArchive", "--vault", vault, "--dir", "tree")
                # The directory lock and at least one archive lock are held.
                self.assertTrue(z.wait_until(lambda: len(lock_files(cli)) >= 2), "no upload in flight")
                proc.proc.send_signal(sig)
                self.assertEqual(proc.wait().returncode, 255)
                self.assertEqual(lock_files(cli), [])
                self.emu.clear_faults()
                res = cli.run("PutArchive", "--vault", vault, "--dir", "tree")
                self.assertEqual(res.messages("ERROR"), [], res)
                self.assertEqual(len(self.archive_names(vault)), len(self.files))


if __name__ == "__main__":
    unittest.main()
