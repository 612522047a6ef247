"""MDownloadArchive against the emulator: blocks and their Range headers, attempts after a
failed block, interrupted runs resumed from the record, the archive lock, replies that do not
carry their block, and the ETag check of the finished file."""

import base64
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import zharness as z

VAULT = "mdv"
BLK = z.BLKSIZE
LOCK_BUSY = "another process is also uploading files in this dir, we have to exit"
FRESH = "start a fresh new download"
SIX_ITEMS = re.compile(r"^multi download data, partnumber: (\d+) , status:  (-?\d+) , error:  (.*)$")
MISMATCH = re.compile(r"^MDownloadArchive:  etag mismatch: the service's archive is \[([\w-]{32})\], "
                      r"the downloaded file is \[([\w-]{32})\]$")


def ldbtool(*args):
    tool = z.binary_path("LDBTOOL")
    return subprocess.run([tool] + list(args), capture_output=True, check=True, text=True).stdout


def store_records(home, running=False):
    """The multi-range resume records under the profile folder `home`: key -> decoded record.
    While a client runs (`running`) its store is open and locked: a copy of the store's files is
    read instead, and a copy taken while LevelDB changes its files reads as no record."""
    out = {}
    for folder in glob.glob(os.path.join(home, ".zephlore", "mdownload", "leveldb", "*")):
        with tempfile.TemporaryDirectory() as scratch:
            if running:
                try:
                    copy = os.path.join(scratch, "store")
                    shutil.copytree(folder, copy, ignore=shutil.ignore_patterns("LOCK"))
                    dump = ldbtool("dump", copy)
                except (OSError, shutil.Error, subprocess.CalledProcessError):
                    continue
            else:
                dump = ldbtool("dump", folder)
        for line in dump.splitlines():
            key, value = line.split(" ")
            out[bytes.fromhex(key).decode()] = json.loads(bytes.fromhex(value))
    return out


def block_recorded(home):
    """True once a running client's multi-range resume store holds a written block."""
    return any(any(r.get("BlockList") or []) for r in store_records(home, running=True).values())


def block_range(n, size):
    first = (n - 1) * BLK
    return "bytes=%d-%d" % (first, min(n * BLK, size) - 1)


class MdownloadCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = z.Emulator()
        cls.emu.start()
        cls.emu.create_vault(VAULT)

    @classmethod
    def tearDownClass(cls):
        cls.emu.close()

    def setUp(self):
        self.emu.clear_faults()
        self.emu.clear_requests()
        self.cli = z.Client(self.emu, vault=VAULT)
        self.addCleanup(self.cli.close)

    def archive(self, name, size):
        data = os.urandom(size)
        self.emu.put(VAULT, name, data)
        self.emu.clear_requests()
        return data

    def args(self, archive, saveas, *extra):
        return ("MDownloadArchive", "--vault", VAULT, "--archive", archive, "--saveas", saveas) + extra

    def md(self, archive, saveas="out.bin", *extra):
        return self.cli.run(*self.args(archive, saveas, *extra))

    def start(self, archive, saveas="out.bin", *extra):
        return self.cli.start(*self.args(archive, saveas, *extra))

    def local(self, name="out.bin"):
        with open(self.cli.path(name), "rb") as f:
            return f.read()

    def requests(self, archive, method=None):
        return [r for r in self.emu.requests()
                if r["listener"] == "proxy" and r["archive"] == archive
                and (method is None or r["method"] == method)]

    def ranges(self, archive):
        """The Range headers of the block requests, in the order they arrived."""
        return [r["headers"].get("range") for r in self.requests(archive, "GET")]

    def blocks_fetched(self, archive, size):
        by_range = {block_range(n, size): n for n in range(1, (size + BLK - 1) // BLK + 1)}
        return sorted(by_range[r] for r in self.ranges(archive))

    def records(self, running=False):
        return store_records(self.cli.home, running)

    def assert_ok(self, res, data, saveas="out.bin", failed_attempts=0):
        self.assertEqual(res.returncode, 0, res)
        errors = res.messages("ERROR")
        self.assertEqual(len(errors), failed_attempts, res)
        self.assertTrue(all(SIX_ITEMS.match(e) for e in errors), res)
        self.assertIn("download finished", res.messages("WARN"))
        self.assertTrue(self.local(saveas) == data, "the local file is not the archive")


class Transfer(MdownloadCase):
    def test_multi_block_archive_arrives_exactly_and_leaves_no_record(self):
        size = 5 * BLK + 12345
        data = self.archive("dir/big one.bin", size)
        res = self.md("dir/big one.bin", "out.bin", "--threads", "3")
        self.assert_ok(res, data)
        # The size query's link is printed as a line of its own, before anything else.
        self.assertRegex(res.log_lines[0][1], r"^http://127\.0\.0\.1:\d+/dir/big%20one\.bin\?"
                                              r"QuorixPublicKey=[^&]+&Signature=")
        self.assertIsNone(res.log_lines[0][0])
        info = res.messages("INFO")
        self.assertIn("archiveSize: %d" % size, info)
        self.assertEqual(sorted(m for m in info if m.startswith("seq")), sorted("seq%d" % n for n in range(1, 7)))
        self.assertEqual(self.blocks_fetched("dir/big one.bin", size), [1, 2, 3, 4, 5, 6])
        heads = self.requests("dir/big one.bin", "HEAD")
        self.assertEqual(len(heads), 1)
        self.assertTrue(heads[0]["headers"]["authorization"].startswith("Quorix "))
        for r in self.requests("dir/big one.bin", "GET"):
            self.assertNotIn("authorization", r["headers"])
            self.assertEqual(r["status"], 206)
        self.assertEqual(self.records(), {})

    def test_one_block_up_to_exactly_blksize_and_two_from_one_byte_more(self):
        for size, want in ((BLK, ["bytes=0-4194303"]),
                           (BLK + 1, ["bytes=0-4194303", "bytes=4194304-4194304"])):
            with self.subTest(size=size):
                data = self.archive("edge", size)
                res = self.md("edge", "edge.bin", "--threads", "1")
                self.assert_ok(res, data, "edge.bin")
                self.assertEqual(self.ranges("edge"), want)

    def test_empty_archive_makes_an_empty_file(self):
        self.archive("empty", 0)
        with open(self.cli.path("out.bin"), "wb") as f:
            f.write(b"old content")
        res = self.md("empty")
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(res.messages("ERROR"), [])
        self.assertEqual(self.local(), b"")
        self.assertEqual(self.ranges("empty"), [])

    def test_longer_existing_file_ends_at_the_archive_length(self):
        data = self.archive("short", BLK + 10)
        with open(self.cli.path("out.bin"), "wb") as f:
            f.write(b"x" * (3 * BLK))
        self.assert_ok(self.md("short"), data)

    def test_speed_limit_still_arrives_whole(self):
        # A share per worker of 2 MiB/s: throttled, not broken.
        data = self.archive("slowly", 2 * BLK + 7)
        self.assert_ok(self.md("slowly", "out.bin", "--threads", "2", "--speedlimit", str(8 * 1024 * 1024)), data)

    def test_size_query_without_auth_still_signs_its_header(self):
        self.archive("noauth", 100)
        res = self.md("noauth", "out.bin", "--auth=false")
        # The link carries no credentials at all; the header does.
        self.assertRegex(res.log_lines[0][1], r"^http://127\.0\.0\.1:\d+/noauth$")
        head = self.requests("noauth", "HEAD")[0]
        self.assertTrue(head["headers"]["authorization"].startswith("Quorix "))
        self.assertEqual(head["status"], 200)
        # The blocks go without credentials, and the service refuses them.
        self.assertEqual(res.returncode, 1, res)
        m = SIX_ITEMS.match(res.messages("ERROR")[-1])
        self.assertEqual(m.group(2), "403", res)


class Checks(MdownloadCase):
    def test_bad_options_are_refused_before_any_request(self):
        cases = [
            (["--vault", VAULT, "--archive", "a"],
             "mdownload archive must indicate vault, archive and local save name at the same time"),
            (["--vault", VAULT, "--archive", "a", "--saveas", "o", "--expires", "-1"],
             "mdownload expire time must not be less than 0"),
            (["--vault", VAULT, "--archive", "a", "--saveas", "o", "--threads", "0"],
             "mdownload threads must be 1 or more, got 0"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                res = self.cli.run("MDownloadArchive", *args)
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(res.messages("ERROR"), [message])
        self.assertEqual(self.emu.requests(), [])

    def test_missing_archive_ends_with_the_status(self):
        res = self.md("no such archive")
        self.assertEqual(res.returncode, 1, res)
        self.assertRegex(res.messages("ERROR")[-1], r"^StatusCode: 404 X-SessionId: \S+ $")
        self.assertFalse(os.path.exists(self.cli.path("out.bin")))


class Attempts(MdownloadCase):
    def test_404_on_a_block_ends_after_one_attempt(self):
        self.archive("gone", 3 * BLK)
        self.emu.add_fault(method="GET", path="/gone", action="status", status=404,
                           body='{"RetCode": 40400, "ErrMsg": "no such \x1b[31marchive"}',
                           headers={"X-SessionId": "sid-404"})
        res = self.md("gone", "out.bin", "--threads", "1")
        self.assertEqual(res.returncode, 1, res)
        # The reply body on standard output, escaped, then the six-item line.
        self.assertIn('{"RetCode": 40400, "ErrMsg": "no such \\x1b[31marchive"}', res.stdout)
        m = SIX_ITEMS.match(res.messages("ERROR")[-1])
        self.assertIsNotNone(m, res)
        self.assertEqual((m.group(1), m.group(2), m.group(3)), ("1", "404", "thread_idx: 0 X-SessionId: sid-404 "))
        self.assertEqual(res.messages("INFO").count("Downloading..."), 1)
        self.assertEqual(self.ranges("gone"), [block_range(1, 3 * BLK)])

    def test_503_on_a_block_makes_another_attempt_for_the_missing_blocks(self):
        size = 3 * BLK + 1
        data = self.archive("busy", size)
        for resume in ("true", "false"):
            with self.subTest(resume=resume):
                self.emu.clear_requests()
                # The first block goes through, the second is refused once.
                self.emu.add_fault(method="GET", path="/busy", action="delay", delay_ms=0)
                self.emu.add_fault(method="GET", path="/busy", action="status", status=503)
                res = self.md("busy", "busy-%s.bin" % resume, "--threads", "1", "--resume=" + resume)
                self.assert_ok(res, data, "busy-%s.bin" % resume, failed_attempts=1)
                self.assertEqual(res.messages("INFO").count("Downloading..."), 2)
                self.assertEqual(self.blocks_fetched("busy", size), [1, 2, 2, 3, 4])
                self.assertEqual([r["status"] for r in self.requests("busy", "GET")], [206, 503, 206, 206, 206])

    def test_failures_without_a_reply_log_their_texts(self):
        # The size query logs its own text and the error, then the command logs the error once
        # more; nothing else is asked for.
        data = self.archive("texts", 2 * BLK)
        dead = z.free_port()
        cases = [
            # client config, the text before the error, the error's opening
            ({"indicated_host": ""}, "", "host is IP,then should use indicated_host"),
            ({"proxy_host": "nonexistent.invalid:1"}, "DNS resolve error:  ", ""),
            ({"proxy_host": "127.0.0.1:%d" % dead}, "DownloadArchive:  ", 'Head "http://127.0.0.1:%d/texts' % dead),
        ]
        for config, text, opening in cases:
            with self.subTest(config=config):
                self.emu.clear_requests()
                cli = z.Client(self.emu, vault=VAULT, **config)
                self.addCleanup(cli.close)
                res = cli.run(*self.args("texts", "out.bin"))
                self.assertEqual(res.returncode, 1, res)
                errors = res.messages("ERROR")
                self.assertEqual(len(errors), 2, res)
                self.assertTrue(errors[1].startswith(opening), res)
                self.assertEqual(errors[0], text + errors[1], res)
                self.assertEqual(self.requests("texts"), [])
        # A block that gets no reply: its own line, then the attempt's six-item line; the next
        # attempt fetches it.
        self.emu.add_fault(method="GET", path="/texts", action="close")
        res = self.md("texts", "out.bin", "--threads", "1")
        self.assertEqual(res.returncode, 0, res)
        self.assertTrue(self.local() == data)
        errors = res.messages("ERROR")
        self.assertEqual(len(errors), 2, res)
        self.assertTrue(errors[0].startswith('MDownloadArchive:  Get "http://127.0.0.1:'), res)
        m = SIX_ITEMS.match(errors[1])
        self.assertIsNotNone(m, res)
        self.assertEqual((m.group(1), m.group(2)), ("1", "600"))
        self.assertEqual(errors[0], "MDownloadArchive:  " + m.group(3), res)

    def test_ten_attempts_at_most(self):
        self.archive("down", 100)
        self.emu.add_fault(method="GET", path="/down", action="status", status=500, count=20)
        res = self.md("down")
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(len(self.ranges("down")), 10)
        self.assertEqual(len([m for m in res.messages("ERROR") if SIX_ITEMS.match(m)]), 10)

    def test_a_reply_that_is_not_the_block_fails_it_and_writes_nothing(self):
        size = 2 * BLK + 5
        data = self.archive("faulty", size)
        for action, reason in (("ignore_range", "ignores the Range header"),
                               ("wrong_range", "names Content-Range [bytes 1-4194304/8388613]"),
                               ("short_body", "declares Content-Length 2097152"),
                               ("long_body", "declares Content-Length 4195328")):
            with self.subTest(action=action):
                with open(self.cli.path("out.bin"), "wb") as f:
                    f.write(b"\0" * size)
                self.emu.add_fault(method="GET", path="/faulty", action=action)
                res = self.md("faulty", "out.bin", "--threads", "1", "--resume=false")
                self.assertEqual(res.returncode, 1, res)
                errors = res.messages("ERROR")
                self.assertIn(reason, errors[-2])
                self.assertEqual(SIX_ITEMS.match(errors[-1]).group(2), "-1", res)
                self.assertEqual(self.local(), b"\0" * size)
        self.assert_ok(self.md("faulty", "out.bin", "--resume=false"), data)


class Interrupts(MdownloadCase):
    SIZE = 4 * BLK

    def interrupted(self, archive, sig, saveas="out.bin"):
        """A run whose blocks take 1.5 s each, stopped by `sig` once two blocks are in."""
        self.emu.add_fault(method="GET", path="/" + archive, action="delay", delay_ms=1500, count=100)
        proc = self.start(archive, saveas, "--threads", "1", "--dbinterval", "0")
        self.assertTrue(proc.wait_for(r"\bseq2\b"), proc.stdout_so_far())
        # The store writes the record on its own thread: wait until a block is in it.
        deadline = time.monotonic() + z.EVENT_TIMEOUT
        while not self.recorded_blocks(running=True):
            self.assertLess(time.monotonic(), deadline, "no block was recorded")
            time.sleep(0.05)
        proc.proc.send_signal(sig)
        res = proc.wait()
        self.emu.clear_faults()
        self.assertEqual(res.returncode, 255, res)
        self.assertNotIn("download finished", res.messages("WARN"))
        return res

    def recorded_blocks(self, running=False):
        blocks = [n for rec in self.records(running).values() for n in rec["BlockList"] or [] if n]
        return sorted(blocks)

    def test_resumed_run_fetches_only_the_unrecorded_blocks(self):
        data = self.archive("resume", self.SIZE)
        for sig in z.interrupt_signals((signal.SIGINT, signal.SIGTERM, signal.SIGHUP)):
            with self.subTest(signal=sig.name):
                if os.path.exists(self.cli.path("out.bin")):
                    os.remove(self.cli.path("out.bin"))
                self.interrupted("resume", sig)
                recorded = self.recorded_blocks()
                self.assertGreaterEqual(len(recorded), 1)
                self.assertLess(len(recorded), 4)
                self.emu.clear_requests()
                # The lock was released: the next run is not refused.
                res = self.md("resume", "out.bin", "--threads", "2")
                self.assert_ok(res, data)
                self.assertNotIn(FRESH, res.messages("INFO"))
                self.assertEqual(self.blocks_fetched("resume", self.SIZE),
                                 [n for n in range(1, 5) if n not in recorded])
                self.assertEqual(self.records(), {})

    def test_another_saveas_or_a_deleted_file_starts_afresh(self):
        data = self.archive("fresh", self.SIZE)
        self.interrupted("fresh", signal.SIGINT)
        self.assertTrue(self.recorded_blocks())
        for prepare, saveas in ((lambda: None, "other.bin"),
                                (lambda: os.remove(self.cli.path("out.bin")), "out.bin")):
            with self.subTest(saveas=saveas):
                prepare()
                self.emu.clear_requests()
                res = self.md("fresh", saveas)
                self.assert_ok(res, data, saveas)
                self.assertIn(FRESH, res.messages("INFO"))
                self.assertEqual(self.blocks_fetched("fresh", self.SIZE), [1, 2, 3, 4])

    def test_record_of_another_size_starts_afresh(self):
        data = self.archive("resized", 2 * BLK)
        with open(self.cli.path("out.bin"), "wb") as f:
            f.write(data)
        # A record written for an archive of three blocks.
        key = "%s|resized|out.bin" % VAULT
        record = {"Vault": VAULT, "Archive": "resized", "BlockList": [0, 1, 2, 3],
                  "Recordkey": base64.b64encode(key.encode()).decode()}
        res = self.md("resized", "planted.bin")  # creates the store
        self.assert_ok(res, data, "planted.bin")
        folder = glob.glob(os.path.join(self.cli.home, ".zephlore", "mdownload", "leveldb", "*"))[0]
        ldbtool("put", folder, key.encode().hex(), json.dumps(record).encode().hex())
        self.emu.clear_requests()
        res = self.md("resized")
        self.assert_ok(res, data)
        self.assertIn(FRESH, res.messages("INFO"))
        self.assertEqual(self.blocks_fetched("resized", 2 * BLK), [1, 2])

    def test_a_record_that_cannot_be_written_after_a_verified_download_is_a_warning(self):
        # A repaired store may keep a value that no longer decodes: the last recording of the
        # finished download fails on it. The file is complete and checked all the same.
        data = self.archive("garbled", 2 * BLK)
        self.assert_ok(self.md("garbled", "planted.bin"), data, "planted.bin")  # creates the store
        folder = glob.glob(os.path.join(self.cli.home, ".zephlore", "mdownload", "leveldb", "*"))[0]
        key = "%s|garbled|out.bin" % VAULT
        ldbtool("put", folder, key.encode().hex(), b"\x00garbled{".hex())
        res = self.md("garbled")
        self.assert_ok(res, data)
        self.assertTrue([m for m in res.messages("WARN") if m.startswith("record mdownload process  %s garbled "
                                                                          % VAULT)], res)
        self.assertEqual(self.records(), {})

    def test_record_of_a_name_that_is_not_ascii_resumes(self):
        """The local file behind a record is looked up by its full name: on Windows a --saveas
        with letters from no single ANSI code page ("Grüße 日本") still finds its file."""
        name = "Gr\u00fc\u00dfe \u65e5\u672c.bin"
        data = self.archive("wide", 2 * BLK)
        self.assert_ok(self.md("wide", "planted.bin"), data, "planted.bin")  # creates the store
        with open(self.cli.path(name), "wb") as f:
            f.write(data)
        key = "%s|wide|%s" % (VAULT, name)
        record = {"Vault": VAULT, "Archive": "wide", "BlockList": [0, 1],
                  "Recordkey": base64.b64encode(key.encode()).decode()}
        folder = glob.glob(os.path.join(self.cli.home, ".zephlore", "mdownload", "leveldb", "*"))[0]
        ldbtool("put", folder, key.encode().hex(), json.dumps(record).encode().hex())
        self.emu.clear_requests()
        res = self.md("wide", name)
        self.assert_ok(res, data, name)
        self.assertNotIn(FRESH, res.messages("INFO"))
        self.assertEqual(self.blocks_fetched("wide", 2 * BLK), [2])
        self.assertEqual(self.records(), {})

    def test_second_run_on_the_same_archive_fails_at_once(self):
        data = self.archive("locked", 2 * BLK)
        self.emu.add_fault(method="GET", path="/locked", action="delay", delay_ms=z.HELD_MS, count=2)
        first = self.start("locked", "first.bin", "--threads", "1")
        self.assertTrue(first.wait_for(r"Downloading\.\.\."), first.stdout_so_far())
        heads = len(self.requests("locked", "HEAD"))
        res = self.md("locked", "second.bin")
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(res.messages("ERROR"), [LOCK_BUSY])
        self.assertEqual(len(self.requests("locked", "HEAD")), heads)
        self.emu.clear_faults()
        self.emu.release_held()
        self.assert_ok(first.wait(), data, "first.bin")

    def test_archive_replaced_before_the_resumption_is_caught(self):
        self.archive("replaced", self.SIZE)
        self.interrupted("replaced", signal.SIGINT)
        self.assertTrue(self.recorded_blocks())
        newer = os.urandom(self.SIZE)
        self.emu.put(VAULT, "replaced", newer)
        res = self.md("replaced")
        self.assertEqual(res.returncode, 1, res)
        self.assertNotIn("download finished", res.messages("WARN"))
        m = MISMATCH.match(res.messages("ERROR")[-1])
        self.assertIsNotNone(m, res)
        self.assertEqual(m.group(1), z.etag_of(newer))
        self.assertNotEqual(m.group(2), m.group(1))
        # The record is gone: the next run starts afresh and gets the new archive.
        self.assertEqual(self.records(), {})
        res = self.md("replaced")
        self.assert_ok(res, newer)
        self.assertIn(FRESH, res.messages("INFO"))

    def test_block_altered_in_flight_is_caught(self):
        data = self.archive("altered", 2 * BLK + 3)
        self.emu.add_fault(method="GET", path="/altered", action="corrupt")
        res = self.md("altered", "out.bin", "--threads", "1")
        self.assertEqual(res.returncode, 1, res)
        self.assertNotIn("download finished", res.messages("WARN"))
        m = MISMATCH.match(res.messages("ERROR")[-1])
        self.assertIsNotNone(m, res)
        self.assertEqual(m.group(1), z.etag_of(data))
        self.assertEqual(self.records(), {})
        self.assert_ok(self.md("altered"), data)


class HostileSize(unittest.TestCase):
    """A size query answered with a size no archive has: memory stays bounded, a size the
    local file cannot hold fails before any block is asked for, and no way out leaves the
    archive's lock file behind."""

    SIZES = (1 << 62, 1 << 50, 1 << 46, 1 << 43)

    def setUp(self):
        self.gets = []
        size = {}
        gets = self.gets

        class Handler(z.QuietHandler):
            def do_HEAD(self):
                self.send_response(200)
                self.send_header("Content-Length", str(size["value"]))
                self.end_headers()

            def do_GET(self):
                gets.append(self.headers.get("Range"))
                body = b'{"RetCode":404,"ErrMsg":"no such archive"}'
                try:
                    self.send_response(404)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the client is gone

        self.size = size
        server = z.StandInHttp(Handler)
        self.addCleanup(server.close)
        self.cli = z.Client(server.as_service(), vault=VAULT)
        self.addCleanup(self.cli.close)

    def file_system_takes(self, size):
        """Whether the working folder's file system lets a file have this length."""
        probe = self.cli.path("probe")
        try:
            with open(probe, "wb") as f:
                f.truncate(size)
            return True
        except OSError:
            return False
        finally:
            if os.path.exists(probe):
                os.remove(probe)

    def run_measured(self, *args):
        """Runs the client; its result and its peak resident memory in MiB (None under Wine)."""
        proc = self.cli.start(*args)
        if z.under_wine():
            return proc.wait(), None
        _, status, usage = os.wait4(proc.proc.pid, 0)
        proc.proc.returncode = os.waitstatus_to_exitcode(status)
        return proc.wait(), usage.ru_maxrss / 1024

    def test_huge_sizes_cost_no_memory_and_leave_no_lock(self):
        lock_dir = os.path.join(self.cli.home, ".zephlore", "lock")
        for size in self.SIZES:
            with self.subTest(size=size):
                self.size["value"] = size
                del self.gets[:]
                fits = self.file_system_takes(size)
                res, peak = self.run_measured("MDownloadArchive", "--vault", VAULT, "--archive", "big",
                                              "--saveas", "out.bin", "--resume=false")
                self.assertEqual(res.returncode, 1, res)
                self.assertIn("archiveSize: %d" % size, res.messages("INFO"))
                if peak is not None:
                    self.assertLess(peak, 64, res)
                self.assertEqual([f for _, _, fs in os.walk(lock_dir) for f in fs], [], res)
                if fits:
                    # Asked for and refused: the run ends at the first refused block.
                    self.assertTrue(self.gets, res)
                    self.assertTrue(any(SIX_ITEMS.match(e) for e in res.messages("ERROR")), res)
                else:
                    self.assertEqual(self.gets, [], res)
                    self.assertFalse(os.path.exists(self.cli.path("out.bin")), res)
                    self.assertTrue(any(e.startswith("MDownloadArchive:  the local file out.bin cannot hold "
                                                     "the archive's %d bytes: " % size)
                                        for e in res.messages("ERROR")), res)
                if os.path.exists(self.cli.path("out.bin")):
                    os.remove(self.cli.path("out.bin"))

    @unittest.skipIf(z.under_wine(), "address-space limits are a POSIX matter")
    @unittest.skipIf("ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ,
                     "a sanitizer reserves more address space than any limit here")
    def test_memory_refused_anywhere_still_fails_cleanly_and_releases_the_lock(self):
        # Runs under address-space limits from too small to start to enough: wherever the
        # memory runs out (a thread, a buffer, the library), the run ends with status 1 and
        # leaves no lock file; a run the loader could not start holds none either.
        import resource
        self.size["value"] = 1 << 40
        lock_dir = os.path.join(self.cli.home, ".zephlore", "lock")
        fatal = 0
        for mib in range(16, 97, 4):
            limit = mib << 20

            def cap():
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

            with self.subTest(limit_mib=mib):
                try:
                    p = subprocess.run(self.cli.argv(["MDownloadArchive", "--vault", VAULT, "--archive", "big",
                                                      "--saveas", "out.bin", "--resume=false"]),
                                       cwd=self.cli.workdir, env=self.cli.env(), capture_output=True,
                                       timeout=60, preexec_fn=cap)
                except OSError:
                    continue  # not even started
                out = p.stdout.decode("utf-8", "replace")
                if p.returncode < 0 or p.returncode == 127:
                    # The loader could not map the program (127), or it died before it ran.
                    self.assertEqual(out, "", "ended with %d once running" % p.returncode)
                else:
                    self.assertEqual(p.returncode, 1, out)
                fatal += "zephloremgr: fatal error: " in out
                self.assertEqual([f for _, _, fs in os.walk(lock_dir) for f in fs], [], out)
                if os.path.exists(self.cli.path("out.bin")):
                    os.remove(self.cli.path("out.bin"))
        self.assertGreater(fatal, 0, "no limit made the run fail for memory")


if __name__ == "__main__":
    unittest.main()
