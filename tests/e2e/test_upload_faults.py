"""PutArchive, MputArchive and ETag against a broken or hostile service and a careless user:
every failure is reported with exit status 1, nothing blocks on a special file, what the
service stored is checked against the local file, an interrupt keeps what was acknowledged,
long names work, and text from outside cannot forge log lines."""

import base64
import json
import os
import re
import signal
import socket
import time
import unittest
import urllib.parse

import zharness as z
from test_mput_archive import (finishes, hold_part, inits, let_held_go, part_numbers, parts, proxy_requests,
                               slow_parts)

MIB = 1024 * 1024
WRONG_ETAG = "AQAAAWrongWrongWrongWrongWrongWr"
BAR = re.compile(r"\r*=*>\[\d+\.0%\]")


class UploadCase(z.EmulatorTest):

    def write(self, name, data):
        z.write_file(self.cli.path(name), data)
        return self.cli.path(name)

    def run_cmd(self, command, *args, timeout=60):
        res = self.cli.run(command, "--vault", self.VAULT, *args, timeout=timeout)
        # The progress bar of a single upload ends without a line feed: take it out so that
        # the next log line starts a line of its own.
        return z.Result(res.returncode, BAR.sub("", res.stdout), res.stderr, False)

    def archives(self):
        return {a["name"]: a for a in self.emu.archives(self.VAULT)}

    def stored(self, archive):
        got = self.emu.get_url(self.emu.download_url(self.VAULT, archive), self.VAULT)
        self.assertEqual(got.status, 200, got)
        return got.body


@z.skip_under_wine("FIFOs and Linux device files are no Windows files: a Windows program sees them "
                   "through Wine's mapping only")
class SpecialFileTest(UploadCase):

    def setUp(self):
        super().setUp()
        self.fifo = self.cli.path("f.fifo")
        os.mkfifo(self.fifo)

    def test_file_option_refuses_special_files_without_blocking(self):
        # A FIFO with no writer blocked the open for ever; a device is no stored data either.
        for target in ("f.fifo", "/dev/null"):
            cases = [("PutArchive", ["--file", target, "--archive", "a"]),
                     ("MputArchive", ["--file", target, "--archive", "a"]),
                     ("ETag", ["--file", target])]
            for command, args in cases:
                with self.subTest(command=command, file=target):
                    if command == "ETag":
                        res = self.cli.run(command, *args, timeout=30)
                    else:
                        res = self.run_cmd(command, *args, timeout=30)
                    self.assertEqual(res.returncode, 1, res)
                    self.assertEqual(res.messages("ERROR"), ["%s:  open %s: not a regular file" % (command, target)],
                                     res)
        self.assertEqual(proxy_requests(self.emu), [])

    def test_directory_walk_skips_special_files_with_a_warning(self):
        tree = os.path.realpath(self.cli.path("tree"))
        self.write("tree/a.txt", b"a")
        os.mkfifo(os.path.join(tree, "p.fifo"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(tree, "s.sock"))
        for command, success in (("PutArchive", "Put archive [v1:a.txt] success"),
                                 ("MputArchive", "Mput archive [v1:a.txt] success")):
            with self.subTest(command=command):
                res = self.run_cmd(command, "--dir", tree, "--trimpath", tree + "/", timeout=30)
                self.assertEqual(res.returncode, 0, res)
                self.assertIn(success, res.messages("INFO"))
                self.assertEqual([m for m in res.messages("WARN") if m.startswith("skipped")], [
                    "skipped [%s/p.fifo]: not a regular file" % tree,
                    "skipped [%s/s.sock]: not a regular file" % tree], res)
                self.assertEqual(set(self.archives()), {"a.txt"})


class NameClashTest(UploadCase):

    @z.skip_under_wine("Windows file names cannot hold a backslash")
    def test_second_file_of_an_archive_name_is_reported_not_uploaded(self):
        # With --transwinsep (the default) both are named x/y.txt; the walk meets the folder's
        # file first (byte order: "x" before "x\\y.txt").
        tree = os.path.realpath(self.cli.path("tree"))
        self.write("tree/x/y.txt", b"in the folder")
        self.write("tree/x\\y.txt", b"backslash in the name")
        for command, head in (("PutArchive", "Put"), ("MputArchive", "Mput")):
            with self.subTest(command=command):
                res = self.run_cmd(command, "--dir", tree, "--trimpath", tree + "/")
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(res.messages("ERROR"), [
                    "%s local file [%s/x\\y.txt] faile, reason: [archive name [x/y.txt] is already that of "
                    "[%s/x/y.txt] in this run], sessionid: []" % (head, tree, tree)], res)
                self.assertEqual(self.stored("x/y.txt"), b"in the folder")


class ChangedFileTest(UploadCase):

    def change_while_held(self, command, args, path, change, request_seen):
        """Starts an upload whose request the emulator holds (until released, see z.HELD_MS),
        changes the file meanwhile, then lets the request go on."""
        running = self.cli.start(command, "--vault", self.VAULT, *args)
        self.assertTrue(z.wait_until(request_seen), running.stdout_so_far())
        change(path)
        self.emu.release_held()
        return running.wait()

    @staticmethod
    def append(path):
        with open(path, "ab") as f:
            f.write(b"more")

    @staticmethod
    def touch(path):
        # Same size, same bytes: only the modification time tells.
        os.utime(path, ns=(time.time_ns(), os.stat(path).st_mtime_ns + 10**9))

    CHANGES = [("appended", append.__func__), ("touched", touch.__func__)]

    def test_single_upload_of_a_file_that_changed_fails(self):
        for name, change in self.CHANGES:
            with self.subTest(change=name):
                self.emu.clear_requests()
                path = self.write("f.txt", b"payload " * 100)
                self.emu.add_fault(method="PUT", action="delay", delay_ms=z.HELD_MS)
                res = self.change_while_held(
                    "PutArchive", ["--file", "f.txt", "--archive", "f.txt"], path, change,
                    lambda: [r for r in proxy_requests(self.emu) if r["method"] == "PUT"])
                self.assertEqual(res.returncode, 1, res)
                self.assertRegex(res.stdout, r"put \[f\.txt\] failed err=file changed during upload sessionid=\n")
                self.assertNotIn("Put [ f.txt ] success", res.stdout)
                self.assertEqual(len([r for r in proxy_requests(self.emu) if r["method"] == "PUT"]), 1,
                                 "not retried")

    def test_multipart_upload_of_a_file_that_changed_is_not_finished(self):
        for name, change in self.CHANGES:
            with self.subTest(change=name):
                self.emu.clear_requests()
                path = self.write("f.bin", os.urandom(6 * MIB))
                slow_parts(self.emu, z.HELD_MS, numbers=[0], count=1)
                res = self.change_while_held(
                    "MputArchive", ["--file", "f.bin", "--archive", "f.bin", "--threads", "1"], path, change,
                    lambda: parts(proxy_requests(self.emu)))
                self.assertEqual(res.returncode, 1, res)
                self.assertIn("mput [f.bin] as [v1:f.bin] failed err=file changed during upload sessionid=",
                              res.messages("ERROR"))
                self.assertEqual(finishes(proxy_requests(self.emu)), [])
                self.assertNotIn("f.bin", self.archives())

    def test_a_file_cut_short_while_it_is_sent_fails_and_is_not_sent_again(self):
        # The file is cut once its body is under way (the first progress the client shows),
        # while the service holds the single upload before reading it, or while the client
        # paces the parts: the body then ends early, which is the file's change, not a network
        # failure to retry.
        cases = [
            ("PutArchive", 24 * MIB, MIB, r"\[\d+\.\d%\]", ["--file", "d/f.bin", "--archive", "put.bin"],
             "put.bin", "put [d/f.bin] failed err=file changed during upload sessionid="),
            ("MputArchive", 9 * MIB, MIB, r"MultiUpload Uploading",
             ["--file", "d/f.bin", "--archive", "mput.bin", "--threads", "1", "--speedlimit", str(MIB // 2)],
             "mput.bin", "mput [d/f.bin] as [v1:mput.bin] failed err=file changed during upload sessionid="),
        ]
        for command, size, cut, under_way, extra, archive, failure in cases:
            with self.subTest(command=command):
                self.emu.clear_requests()
                self.emu.clear_faults()
                if command == "PutArchive":
                    self.emu.add_fault(method="PUT", action="delay", delay_ms=2000, count=1)
                path = self.write("d/f.bin", os.urandom(size))
                running = self.cli.start(command, "--vault", self.VAULT, *extra)
                self.assertTrue(running.wait_for(under_way), running.stdout_so_far())
                os.truncate(path, cut)
                res = running.wait()
                self.assertEqual(res.returncode, 1, res)
                self.assertIn(failure, BAR.sub("", res.stdout))
                reqs = proxy_requests(self.emu)
                if command == "PutArchive":
                    self.assertEqual(len([r for r in reqs if r["method"] == "PUT"]), 1, "not sent again")
                else:
                    self.assertEqual(len(inits(reqs)), 1, "not sent again")
                    self.assertEqual(len(part_numbers(reqs)), len(set(part_numbers(reqs))), "not sent again")
                    self.assertEqual(finishes(reqs), [])
                self.assertNotIn(archive, self.archives())


class EtagVerificationTest(UploadCase):

    def test_single_upload_stored_as_other_content_fails(self):
        data = b"payload"
        self.write("f.txt", data)
        self.emu.add_fault(method="PUT", action="status", status=200, body="",
                           headers={"Etag": '"%s"' % WRONG_ETAG})
        res = self.run_cmd("PutArchive", "--file", "f.txt", "--archive", "f.txt")
        self.assertEqual(res.returncode, 1, res)
        self.assertIn("put [f.txt] failed err=etag mismatch: the service stored [%s], the local file is [%s] "
                      "sessionid=" % (WRONG_ETAG, z.etag_of(data)), res.messages("ERROR"))
        self.assertNotIn("success", res.stdout)
        self.assertEqual(len([r for r in proxy_requests(self.emu) if r["method"] == "PUT"]), 1, "not retried")

    def test_multipart_archive_etag_other_than_the_local_one_fails_and_drops_the_record(self):
        data = os.urandom(10 * MIB)
        self.write("f.bin", data)
        finish = json.dumps({"RetCode": 0, "Etag": WRONG_ETAG, "Vault": "v1", "Archive": "f.bin",
                             "ArchiveSize": len(data)})
        self.emu.add_fault(method="POST", query_key="uploadId", action="status", status=200, body=finish,
                           headers={"Etag": '"%s"' % WRONG_ETAG})
        args = ["--file", "f.bin", "--archive", "f.bin", "--dbinterval", "0"]
        for resume in ("--resume=true", "--resume=false"):
            with self.subTest(resume=resume):
                self.emu.clear_requests()
                res = self.run_cmd("MputArchive", *args, resume)
                self.assertEqual(res.returncode, 1, res)
                self.assertIn("mput [f.bin] as [v1:f.bin] failed err=etag mismatch: the service stored [%s], "
                              "the local file is [%s] sessionid=" % (WRONG_ETAG, z.etag_of(data)),
                              res.messages("ERROR"))
                self.assertNotIn("Mput archive [", res.stdout)
                self.assertEqual(len(finishes(proxy_requests(self.emu))), 1, "not retried")
                self.emu.add_fault(method="POST", query_key="uploadId", action="status", status=200, body=finish,
                                   headers={"Etag": '"%s"' % WRONG_ETAG})
        self.emu.clear_faults()
        # The record of the upload was deleted: the next run starts clean.
        self.emu.clear_requests()
        res = self.run_cmd("MputArchive", *args)
        self.assertEqual(res.returncode, 0, res)
        reqs = proxy_requests(self.emu)
        self.assertEqual(len(inits(reqs)), 1)
        self.assertEqual(sorted(part_numbers(reqs)), [0, 1, 2])
        self.assertEqual(self.stored("f.bin"), data)


class InterruptedMultipartTest(UploadCase):

    def interrupted(self, data):
        """Interrupts a 3-part upload once 2 parts were acknowledged, with a record interval that
        writes nothing on its own; returns the upload id."""
        self.write("f.bin", data)
        hold_part(self.emu, 2)
        slow_parts(self.emu, 1200)
        running = self.cli.start("MputArchive", "--vault", self.VAULT, "--file", "f.bin", "--archive", "f.bin",
                                 "--threads", "1", "--dbinterval", "100000")
        self.assertTrue(running.wait_for(r"seq1 ETag"), running.stdout_so_far())
        running.interrupt()
        res = running.wait(timeout=30)
        let_held_go(self.emu)
        self.assertEqual(res.returncode, 255, res)
        self.emu.clear_requests()
        return re.search(r"UploadId: (\S+)", res.stdout).group(1)

    def test_acknowledged_parts_are_recorded_on_interrupt(self):
        data = os.urandom(10 * MIB)
        upload_id = self.interrupted(data)
        res = self.run_cmd("MputArchive", "--file", "f.bin", "--archive", "f.bin", "--threads", "1")
        self.assertEqual(res.returncode, 0, res)
        reqs = proxy_requests(self.emu)
        self.assertEqual(inits(reqs), [])
        self.assertEqual(part_numbers(reqs), [2])
        self.assertEqual({p["q"]["uploadId"] for p in parts(reqs)}, {upload_id})
        self.assertEqual(self.stored("f.bin"), data)

    def test_upload_the_service_forgot_starts_afresh(self):
        data = os.urandom(10 * MIB)
        upload_id = self.interrupted(data)
        # The service expired the recorded upload: its parts are answered 404.
        self.emu.add_fault(method="PUT", query_key="uploadId", query_value=upload_id, action="status", status=404,
                           count=100)
        res = self.run_cmd("MputArchive", "--file", "f.bin", "--archive", "f.bin", "--threads", "1")
        self.assertEqual(res.returncode, 0, res)
        self.assertIn("Mput archive [v1:f.bin] success", res.messages("INFO"))
        reqs = proxy_requests(self.emu)
        self.assertEqual(len(inits(reqs)), 1)
        self.assertEqual(part_numbers(reqs), [2, 0, 1, 2])
        self.assertNotEqual(finishes(reqs)[0]["q"]["uploadId"], upload_id)
        self.assertEqual(self.stored("f.bin"), data)


class RetriedMultipartTest(UploadCase):

    def test_a_retry_keeps_the_acknowledged_parts_and_a_forgotten_upload_starts_afresh(self):
        data = os.urandom(9 * MIB)
        self.write("f.bin", data)
        cases = [
            # (answers to part 1 in order, uploads opened)
            # A 503 on part 1: the retry goes on with the same upload and does not send part 0
            # again, though nothing was recorded yet.
            ([503], 1),
            # The service then forgets the upload: a new one is started with every part.
            ([503, 404], 2),
        ]
        for faults, n_inits in cases:
            for resume in ("--resume=true", "--resume=false"):
                with self.subTest(faults=faults, resume=resume):
                    self.emu.clear_faults()
                    self.emu.clear_requests()
                    for status in faults:
                        self.emu.add_fault(method="PUT", query_key="partNumber", query_value="1", action="status",
                                           status=status, body='{"RetCode":%d,"ErrMsg":"x"}' % status)
                    # One part at a time: part 0 is acknowledged before part 1 is refused.
                    res = self.run_cmd("MputArchive", "--file", "f.bin", "--archive", "f.bin", "--threads", "1",
                                       resume)
                    self.assertEqual(res.returncode, 0, res)
                    reqs = proxy_requests(self.emu)
                    self.assertEqual(len(inits(reqs)), n_inits, [(r["method"], r["q"]) for r in reqs])
                    fins = finishes(reqs)
                    self.assertEqual(len(fins), 1, res)
                    upload = fins[0]["q"]["uploadId"]
                    sent = [int(r["q"]["partNumber"]) for r in parts(reqs) if r["q"]["uploadId"] == upload]
                    self.assertEqual(sorted(set(sent)), [0, 1, 2], res)
                    self.assertEqual(sent.count(0), 1, res)
                    self.assertEqual(self.stored("f.bin"), data)


class LongNameTest(UploadCase):

    def test_long_archive_name_and_long_directory_key(self):
        # Base64 of vault + archive as one file name went past 255 characters: the archive lock
        # could never be taken ("file name too long", reported as a busy lock).
        name = "n" * 240
        self.write("f.txt", b"long")
        res = self.run_cmd("PutArchive", "--file", "f.txt", "--archive", name)
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(self.stored(name), b"long")
        # The directory lock and the resume store are named by vault + dir + prefix + trim path;
        # a trim path that matches nothing makes that long without changing the archive names.
        tree = os.path.realpath(self.cli.path("tree"))
        self.write("tree/big.bin", os.urandom(5 * MIB))
        trim = "z" * 300
        res = self.run_cmd("MputArchive", "--dir", tree, "--trimpath", trim)
        self.assertEqual(res.returncode, 0, res)
        self.assertIn("Mput archive [v1:%s/big.bin] success" % tree, res.messages("INFO"))
        self.assertEqual([m for m in res.messages("ERROR")], [])


class LockFailureTest(UploadCase):

    def test_a_lock_that_cannot_be_made_says_why_and_is_not_retried(self):
        # Only a lock that another live process holds is reported as busy; every command that
        # takes a lock says why any other one could not be made.
        # The profile folder is a file: no lock folder can be made below it. Wine keeps its
        # own profile folder, so there the state folder in it is the file.
        if z.under_wine():
            blocked = os.path.join(self.cli.home, ".zephlore")
        else:
            blocked = self.cli.home
            os.rmdir(blocked)
        open(blocked, "w").close()
        reason = "mkdir %s: %s" % (blocked, z.reason("ENOTDIR"))
        self.write("f.txt", b"x")
        cases = [
            ("PutArchive", ["--file", "f.txt", "--archive", "f.txt"],
             ["cannot lock this archive: " + reason, "put [f.txt] failed err=%s sessionid=" % reason]),
            ("PutArchive", ["--dir", "."], ["cannot lock this dir: " + reason]),
            ("MputArchive", ["--file", "f.txt", "--archive", "f.txt"], ["cannot lock this dir: " + reason]),
            ("Sync", ["--dir", "."], ["cannot lock this dir: " + reason]),
            ("Restore", ["--dir", "out"], ["cannot lock this dir: " + reason]),
            ("MDownloadArchive", ["--archive", "f.txt", "--saveas", "g.txt"], ["cannot lock this archive: " + reason]),
        ]
        for command, args, errors in cases:
            with self.subTest(command=command, args=args):
                res = self.run_cmd(command, *args)
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(res.messages("ERROR"), errors, res)
        self.assertEqual(proxy_requests(self.emu), [])


class HeldArchiveLockTest(UploadCase):

    def test_each_command_refuses_an_archive_whose_lock_another_process_holds(self):
        # A live process holds the archive's lock file: a single upload gives up after its three
        # attempts, a multipart upload after a hundred quick ones, a download at once; none
        # sends anything, and the other process's lock stays.
        self.write("f.bin", os.urandom(MIB))
        lock = os.path.join(self.cli.home, ".zephlore", "lock", base64.b64encode(b"v1f.bin").decode())
        held = z.HeldLockFile(lock)
        self.addCleanup(held.close)
        upload_busy = "another process is uploading this archive, we have to exit"
        exists = z.reason("EEXIST")
        cases = [
            # command, arguments, the busy line and how often, every ERROR line (None: not
            # compared), what standard output must match
            ("PutArchive", ["--file", "f.bin", "--archive", "f.bin"], upload_busy, 3,
             [upload_busy] * 3 + ["put [f.bin] failed err=open %s: %s sessionid=" % (lock, exists)], None),
            ("MputArchive", ["--file", "f.bin", "--archive", "f.bin"], upload_busy, 100, None,
             r"mput \[f\.bin\] as \[v1:f\.bin\] failed err=.*" + re.escape(exists)),
            ("MDownloadArchive", ["--archive", "f.bin", "--saveas", "g.bin"],
             "another process is also uploading files in this dir, we have to exit", 1, None, None),
        ]
        for command, args, busy, times, errors, stdout in cases:
            with self.subTest(command=command):
                res = self.run_cmd(command, *args)
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(res.messages("ERROR").count(busy), times, res)
                if errors is not None:
                    self.assertEqual(res.messages("ERROR"), errors, res)
                if stdout is not None:
                    self.assertRegex(res.stdout, stdout)
                self.assertEqual(proxy_requests(self.emu), [])
                self.assertTrue(os.path.exists(lock), "a lock this process did not take must stay")


class EscapingTest(UploadCase):

    def test_text_from_the_service_and_file_names_cannot_forge_lines(self):
        # Windows file names cannot hold control characters: there only the service's text.
        if not z.under_wine():
            tree = os.path.realpath(self.cli.path("tree"))
            self.write(os.path.join("tree", "a\x1b[31mb.txt"), b"odd")
            res = self.run_cmd("PutArchive", "--dir", tree, "--trimpath", tree + "/")
            self.assertEqual(res.returncode, 0, res)
            self.assertEqual(res.messages("INFO"), ["Put [ %s/a\\x1b[31mb.txt ] success" % tree,
                                                    "Put archive [v1:a\\x1b[31mb.txt] success"])
            self.assertNotIn("\x1b", res.stdout)

        self.write("f.txt", b"x")
        envelope = json.dumps({"RetCode": 40300, "ErrMsg": "denied\n2026/01/01 00:00:00.000000 [INFO]forged\x1b[2J"})
        self.emu.add_fault(method="PUT", action="status", status=403, body=envelope)
        res = self.run_cmd("PutArchive", "--file", "f.txt", "--archive", "f.txt")
        self.assertEqual(res.returncode, 1, res)
        [line] = res.messages("ERROR")
        self.assertTrue(line.startswith("put [f.txt] failed err=denied\\x0a2026/01/01 00:00:00.000000 "
                                        "[INFO]forged\\x1b[2J sessionid="), line)
        self.assertFalse([m for m in res.messages("INFO") if "forged" in m], res)

        # A failing part's reply body is copied to standard output, escaped.
        self.write("m.bin", b"m" * 100)
        self.emu.add_fault(method="PUT", query_key="partNumber", action="status", status=403,
                           body="oops\x1b[2J\r\n[ERROR]forged")
        res = self.run_cmd("MputArchive", "--file", "m.bin", "--archive", "m.bin")
        self.assertEqual(res.returncode, 1, res)
        self.assertIn("oops\\x1b[2J\\x0d\\x0a[ERROR]forged", res.stdout)
        self.assertNotIn("\x1b", res.stdout)
        self.assertNotIn("forged", res.messages("ERROR"))


class RetryPauseTest(unittest.TestCase):

    def test_attempts_after_a_5xx_are_spaced(self):
        # A stand-in proxy that answers every upload 503 and notes when each arrived.
        arrivals = []

        class Handler(z.QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_PUT(self):
                arrivals.append(time.monotonic())
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                body = b'{"RetCode":50300,"ErrMsg":"busy"}'
                self.send_response(503)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        server = z.StandInHttp(Handler)
        self.addCleanup(server.close)
        cli = z.Client(server.as_service(), vault="v1")
        self.addCleanup(cli.close)
        with open(cli.path("f.txt"), "wb") as f:
            f.write(b"x")
        res = cli.run("PutArchive", "--vault", "v1", "--file", "f.txt", "--archive", "f.txt")
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(len(arrivals), 3, res)
        # 100 ms, then 200 ms: a lower bound only, so a slow machine cannot fail it.
        self.assertGreaterEqual(arrivals[1] - arrivals[0], 0.09)
        self.assertGreaterEqual(arrivals[2] - arrivals[1], 0.19)


class ReplyCapTest(unittest.TestCase):

    def test_a_reply_over_the_cap_is_invalid_and_not_asked_again(self):
        # A stand-in proxy whose init, part or finish reply is larger than the client keeps.
        CAP = 64 * MIB
        seen = []
        huge = {}

        class Handler(z.QuietHandler):
            protocol_version = "HTTP/1.1"

            def reply(self, kind, body, headers=()):
                seen.append(kind)
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if huge["kind"] == kind:
                    self.send_response(200)
                    self.send_header("Content-Length", str(CAP + 1))
                    self.end_headers()
                    try:
                        chunk = b" " * MIB
                        for _ in range(CAP // MIB + 1):
                            self.wfile.write(chunk)
                    except OSError:
                        pass  # the client stopped reading
                    self.close_connection = True
                    return
                self.send_response(200)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                if "uploads" in urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, True):
                    self.reply("init", b'{"RetCode":0,"UploadId":"U","BlkSize":4194304,"Vault":"v1"}')
                else:
                    self.reply("finish", b'{"RetCode":0,"Etag":"x","Vault":"v1","Archive":"m.bin"}')

            def do_PUT(self):
                self.reply("part", b"", [("Etag", '"E"')])

        server = z.StandInHttp(Handler)
        self.addCleanup(server.close)
        cli = z.Client(server.as_service(), vault="v1")
        self.addCleanup(cli.close)
        with open(cli.path("m.bin"), "wb") as f:
            f.write(b"x")
        for kind in ("init", "part", "finish"):
            with self.subTest(reply=kind):
                huge["kind"] = kind
                del seen[:]
                res = cli.run("MputArchive", "--vault", "v1", "--file", "m.bin", "--archive", "m.bin",
                              "--resume=false", timeout=60)
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(seen.count(kind), 1, (seen, res))
                self.assertTrue(any("reply body larger than 64 MiB" in e for e in res.messages("ERROR")), res)


if __name__ == "__main__":
    unittest.main()
