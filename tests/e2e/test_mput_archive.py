"""MputArchive against the emulator: the multipart requests on the wire, the resumable engine
(retries, resume records, interrupts) and the command's locks and checks."""

import json
import os
import re
import signal
import unittest
import urllib.parse

import zharness as z

MIB = 1024 * 1024
ETAG_LINE = re.compile(r"^seq(\d+) ETag: (.*)$")


def proxy_requests(emu):
    """Requests the storage proxy saw, oldest first, with the query parsed."""
    out = []
    for r in emu.requests():
        if r["listener"] != "proxy":
            continue
        r = dict(r)
        r["q"] = dict(urllib.parse.parse_qsl(r["query"], keep_blank_values=True))
        out.append(r)
    return out


def inits(reqs):
    return [r for r in reqs if r["method"] == "POST" and "uploads" in r["q"]]


def parts(reqs):
    return [r for r in reqs if r["method"] == "PUT" and "partNumber" in r["q"]]


def finishes(reqs):
    return [r for r in reqs if r["method"] == "POST" and "uploadId" in r["q"]]


def part_numbers(reqs):
    return [int(r["q"]["partNumber"]) for r in parts(reqs)]


def logged_etags(res):
    """Part number -> ETag from the collector's "seqN ETag:" lines."""
    out = {}
    for msg in res.messages("INFO"):
        m = ETAG_LINE.match(msg)
        if m:
            out[int(m.group(1))] = m.group(2)
    return out


def slow_parts(emu, delay_ms, numbers=None, count=1000):
    """Delays the parts named (every part when None) before the emulator reads them."""
    if numbers is None:
        emu.add_fault(method="PUT", query_key="partNumber", action="delay", delay_ms=delay_ms, count=count)
        return
    for n in numbers:
        emu.add_fault(method="PUT", query_key="partNumber", query_value=str(n), action="delay",
                      delay_ms=delay_ms, count=count)


def hold_part(emu, number):
    """Holds the first attempt of part `number` until the test calls emu.release_held(): a
    signal sent once the parts before it are in lands while it is held, however slow the
    machine. Add it before a rule that also matches the part."""
    emu.add_fault(method="PUT", query_key="partNumber", query_value=str(number), action="delay",
                  delay_ms=z.HELD_MS, count=1)


def let_held_go(emu):
    """Disarms every fault and ends the holds of the requests that arrived so far."""
    emu.clear_faults()
    emu.release_held()


def store_holds(cli, fragment):
    """True when a file of the multipart resume stores holds these bytes. A record written by a
    running upload is in the store's write-ahead log as it was encoded."""
    root = os.path.join(cli.home, ".zephlore", "mput")
    for folder, _, files in os.walk(root):
        for f in files:
            try:
                with open(os.path.join(folder, f), "rb") as fh:
                    if fragment in fh.read():
                        return True
            except OSError:
                pass
    return False


def lock_files(cli):
    root = os.path.join(cli.home, ".zephlore", "lock")
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.join(folder, f) for f in files]
    return found


class MputCase(z.EmulatorTest):

    def write(self, name, size):
        return z.write_file(self.cli.path(name), size)

    def mput(self, *args, timeout=120):
        return self.cli.run("MputArchive", "--vault", self.VAULT, *args, timeout=timeout)

    def assertArchive(self, archive, data):
        listed = {a["name"]: a for a in self.emu.archives(self.VAULT)}
        self.assertIn(archive, listed)
        self.assertEqual(listed[archive]["size"], len(data))
        self.assertEqual(listed[archive]["etag"], z.etag_of(data))
        got = self.emu.get_url(self.emu.download_url(self.VAULT, archive), self.VAULT)
        self.assertEqual(got.status, 200)
        self.assertTrue(got.body == data, "downloaded bytes differ from the local file")


class FileUploadTest(MputCase):

    def test_ten_mib_in_three_parts_finished_in_part_order(self):
        data = self.write("f.bin", 10 * MIB)
        res = self.mput("--file", "f.bin", "--archive", "dir/f.bin")
        self.assertEqual(res.returncode, 0, res)
        self.assertIn(("INFO", "Mput archive [v1:dir/f.bin] success"), res.log_lines)
        reqs = proxy_requests(self.emu)

        init, = inits(reqs)
        self.assertEqual(init["target"], "/dir/f.bin?uploads=")
        self.assertNotIn("content-type", init["headers"])
        self.assertNotIn("user-agent", init["headers"])
        upload_id = re.search(r"UploadId: (\S+)", res.stdout).group(1)

        sent = parts(reqs)
        self.assertEqual(sorted(part_numbers(reqs)), [0, 1, 2])
        for r in sent:
            n = int(r["q"]["partNumber"])
            self.assertEqual(r["target"], "/dir/f.bin?partNumber=%d&uploadId=%s" % (n, upload_id))
            self.assertEqual(r["body_size"], [z.BLKSIZE, z.BLKSIZE, 2 * MIB][n])
            self.assertEqual(r["headers"]["content-type"], "application/octet-stream")
            self.assertEqual(r["headers"]["user-agent"], "Zephlore Manager:0.0.5")

        # The service hands the part ETags out quoted; the finish body lists them bare.
        etags = logged_etags(res)
        self.assertEqual(sorted(etags), [0, 1, 2])
        for e in etags.values():
            self.assertTrue(e.startswith('"') and e.endswith('"'), e)
        fin, = finishes(reqs)
        self.assertEqual(fin["q"], {"uploadId": upload_id})
        self.assertEqual(fin["body_size"], sum(len(e) - 2 for e in etags.values()) + 2)
        self.assertEqual(fin["headers"]["content-type"], "application/octet-stream")
        self.assertEqual(fin["status"], 200)
        self.assertIn(("INFO", "Finish ETag: %s" % z.etag_of(data)), res.log_lines)
        self.assertArchive("dir/f.bin", data)

    def test_parts_completing_out_of_order_finish_in_order(self):
        data = self.write("f.bin", 10 * MIB)
        slow_parts(self.emu, 1500, numbers=[0], count=1)
        res = self.mput("--file", "f.bin", "--archive", "f.bin", "--threads", "3")
        self.assertEqual(res.returncode, 0, res)
        order = [int(ETAG_LINE.match(m).group(1)) for m in res.messages("INFO") if ETAG_LINE.match(m)]
        self.assertEqual(order[-1], 0, "part 0 was delayed and should arrive last")
        fin, = finishes(proxy_requests(self.emu))
        self.assertEqual(fin["status"], 200)
        self.assertArchive("f.bin", data)

    def test_empty_file_makes_init_and_an_empty_finish(self):
        # An extension without a MIME type: the finish still sends Content-Type, empty.
        data = self.write("empty.zqxw", 0)
        res = self.mput("--file", "empty.zqxw", "--archive", "empty.zqxw")
        self.assertEqual(res.returncode, 0, res)
        reqs = proxy_requests(self.emu)
        self.assertEqual(len(inits(reqs)), 1)
        self.assertEqual(parts(reqs), [])
        fin, = finishes(reqs)
        self.assertEqual(fin["body_size"], 0)
        self.assertEqual(fin["headers"].get("content-type"), "")
        self.assertArchive("empty.zqxw", data)

    def test_etags_given_for_the_first_parts_resume_after_them(self):
        data = self.write("f.bin", 10 * MIB)
        r = self.emu.proxy_request("POST", self.VAULT, "f.bin", query="uploads=")
        upload_id = r.json()["UploadId"]
        r = self.emu.proxy_request("PUT", self.VAULT, "f.bin", query={"partNumber": 0, "uploadId": upload_id},
                                   body=data[:z.BLKSIZE], content_type="application/octet-stream")
        self.assertEqual(r.status, 200, r)
        self.emu.clear_requests()

        res = self.mput("--file", "f.bin", "--archive", "f.bin", "--resume=false", "--uploadid", upload_id,
                        "--etags", r.header("Etag"))
        self.assertEqual(res.returncode, 0, res)
        reqs = proxy_requests(self.emu)
        self.assertEqual(inits(reqs), [])
        self.assertEqual(sorted(part_numbers(reqs)), [1, 2])
        self.assertEqual({p["q"]["uploadId"] for p in parts(reqs)}, {upload_id})
        self.assertArchive("f.bin", data)

    def test_etags_longer_than_the_file_are_refused_before_any_request(self):
        self.write("f.bin", 10 * MIB)
        res = self.mput("--file", "f.bin", "--archive", "f.bin", "--resume=false", "--uploadid", "u1",
                        "--etags", "a,b,c,d")
        self.assertIn(("ERROR", "etag list names part 3 but the file has only 3 parts"), res.log_lines)
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(proxy_requests(self.emu), [])


class RetryTest(MputCase):

    def fail_third_part(self, *extra):
        """Parts 0 and 1 arrive in different seconds (so each is recorded with --dbinterval 0),
        then part 2 answers 503 once."""
        data = self.write("f.bin", 10 * MIB)
        slow_parts(self.emu, 1200, numbers=[0, 1], count=1)
        self.emu.add_fault(method="PUT", query_key="partNumber", query_value="2", action="status", status=503)
        res = self.mput("--file", "f.bin", "--archive", "f.bin", "--threads", "1", "--dbinterval", "0", *extra)
        self.assertEqual(res.returncode, 0, res)
        self.assertIn(("INFO", "Mput archive [v1:f.bin] success"), res.log_lines)
        self.assertArchive("f.bin", data)
        return proxy_requests(self.emu)

    def test_503_with_resume_resends_only_the_missing_part_under_the_same_upload(self):
        reqs = self.fail_third_part()
        self.assertEqual(len(inits(reqs)), 1)
        self.assertEqual(part_numbers(reqs), [0, 1, 2, 2])
        self.assertEqual(len({p["q"]["uploadId"] for p in parts(reqs)}), 1)

    def test_503_without_resume_keeps_the_upload_too(self):
        # No record is written, yet the run itself holds the acknowledged parts.
        reqs = self.fail_third_part("--resume=false")
        self.assertEqual(len(inits(reqs)), 1)
        self.assertEqual(part_numbers(reqs), [0, 1, 2, 2])
        self.assertEqual(len({p["q"]["uploadId"] for p in parts(reqs)}), 1)

    def test_403_on_a_part_ends_without_retry(self):
        self.write("f.bin", 10 * MIB)
        self.emu.add_fault(method="PUT", query_key="partNumber", query_value="1", action="status", status=403)
        res = self.mput("--file", "f.bin", "--archive", "f.bin", "--threads", "1")
        self.assertEqual(res.returncode, 1, res)
        reqs = proxy_requests(self.emu)
        self.assertEqual(len(inits(reqs)), 1)
        self.assertEqual(finishes(reqs), [])
        self.assertEqual(part_numbers(reqs)[:2], [0, 1])
        m = re.search(r"mput \[f\.bin\] as \[v1:f\.bin\] failed err=403 X-SessionId: (\S+) sessionid=(\S+)$",
                      res.stdout, re.M)
        self.assertIsNotNone(m, res)
        self.assertEqual(m.group(1), m.group(2))
        # The failing reply's body goes to standard output as it came.
        self.assertIn('"ErrMsg":"injected fault: status 403"', res.stdout)
        self.assertNotIn("Mput archive [", res.stdout)


class CommandLineTest(MputCase):

    def test_checks_refuse_before_anything_is_sent(self):
        self.write("f.bin", 10)
        cases = [
            (["x", "y"], "unknown options: x y"),
            (["--file", "f.bin", "--archive", "a", "--part", "3"],
             "part, uploadid and etags must be indicated at the sametime"),
            (["--file", "f.bin", "--archive", "a", "--part", "3", "--uploadid", "u"],
             "part, uploadid and etags must be indicated at the sametime"),
            (["--dir", ".", "--file", "f.bin"], "must not specify dir and file at the same time"),
            (["--file", "f.bin"], "must specify file and archive at the same time"),
            (["--file", "f.bin", "--archive", "a", "--threads", "0"], "threads must be 1 or more, got 0"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                res = self.mput(*args)
                self.assertIn(("ERROR", message), res.log_lines)
                self.assertIn("usage: MputArchive [--vault vaultname]", res.stdout)
                self.assertEqual(res.returncode, 1, res)
        res = self.cli.run("MputArchive", "--file", "f.bin", "--archive", "a")
        self.assertIn(("ERROR", "must specify vault name"), res.log_lines)
        self.assertEqual(proxy_requests(self.emu), [])
        self.assertEqual(lock_files(self.cli), [])

    def test_uploadid_alone_is_accepted_and_is_the_upload_used(self):
        data = self.write("f.bin", 10)
        upload_id = self.emu.proxy_request("POST", self.VAULT, "f.bin", query="uploads=").json()["UploadId"]
        self.emu.clear_requests()
        res = self.mput("--file", "f.bin", "--archive", "f.bin", "--uploadid", upload_id)
        self.assertIn(("INFO", "Mput archive [v1:f.bin] success"), res.log_lines)
        reqs = proxy_requests(self.emu)
        self.assertEqual(inits(reqs), [])
        self.assertEqual({p["q"]["uploadId"] for p in parts(reqs)}, {upload_id})
        self.assertArchive("f.bin", data)
        # An id the service does not know is not swapped for a new upload.
        self.emu.clear_requests()
        res = self.mput("--file", "f.bin", "--archive", "f.bin", "--uploadid", "whatever")
        self.assertEqual(res.returncode, 1, res)
        self.assertRegex(res.stdout, r"mput \[f\.bin\] as \[v1:f\.bin\] failed err=404 X-SessionId: ")
        self.assertEqual(inits(proxy_requests(self.emu)), [])

    def test_two_runs_in_one_folder_exclude_each_other(self):
        first = self.write("f.bin", 10 * MIB)
        second = self.write("g.bin", 10)
        slow_parts(self.emu, z.HELD_MS, count=3)
        running = self.cli.start("MputArchive", "--vault", self.VAULT, "--file", "f.bin", "--archive", "f.bin")
        self.assertTrue(running.wait_for(r"MultiUpload Uploading"), running.stdout_so_far())
        res = self.mput("--file", "g.bin", "--archive", "g.bin")
        self.assertIn(("ERROR", "another process is also uploading files in this dir, we have to exit"),
                      res.log_lines)
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(len(inits(proxy_requests(self.emu))), 1)
        let_held_go(self.emu)
        done = running.wait()
        self.assertIn(("INFO", "Mput archive [v1:f.bin] success"), done.log_lines, done)
        # Released at the end: the second file goes up now.
        res = self.mput("--file", "g.bin", "--archive", "g.bin")
        self.assertIn(("INFO", "Mput archive [v1:g.bin] success"), res.log_lines, res)
        self.assertArchive("f.bin", first)
        self.assertArchive("g.bin", second)
        self.assertEqual(lock_files(self.cli), [])


class DirectoryTest(MputCase):

    def test_directory_files_named_by_trimpath(self):
        big = self.write("tree/a.bin", 5 * MIB)
        small = self.write("tree/sub/b.txt", 100)
        empty = self.write("tree/c.dat", 0)
        res = self.mput("--dir", self.cli.path("tree"), "--trimpath", self.cli.path("tree") + "/", "--threads", "2")
        self.assertEqual(res.returncode, 0, res)
        for name in ("a.bin", "sub/b.txt", "c.dat"):
            self.assertIn(("INFO", "Mput archive [v1:%s] success" % name), res.log_lines)
        self.assertArchive("a.bin", big)
        self.assertArchive("sub/b.txt", small)
        self.assertArchive("c.dat", empty)
        self.assertEqual(lock_files(self.cli), [])

    def test_files_sending_parts_side_by_side_keep_their_own_parts_and_failures(self):
        # Three files of three parts go at once, each with three part senders; one part of one
        # file fails once: only that file sends parts again, under its own upload, and every
        # archive holds its own file.
        data = {name: self.write("tree/" + name, 8 * MIB + 1000) for name in ("a.bin", "b.bin", "c.bin")}
        self.emu.add_fault(method="PUT", path="/b.bin", query_key="partNumber", query_value="1", action="status",
                           status=503)
        tree = self.cli.path("tree")
        res = self.mput("--dir", tree, "--trimpath", tree + "/", "--threads", "3")
        self.assertEqual(res.returncode, 0, res)
        reqs = proxy_requests(self.emu)
        for name, content in data.items():
            # The failed part's reply body is copied to standard output without a line break, so
            # the log line written after it may share its line: look for the text itself.
            self.assertIn("[INFO]Mput archive [v1:%s] success" % name, res.stdout)
            self.assertArchive(name, content)
            mine = [r for r in reqs if r["archive"] == name]
            self.assertEqual(len(inits(mine)), 1, name)
            self.assertEqual(len({p["q"]["uploadId"] for p in parts(mine)}), 1, name)
            if name != "b.bin":
                self.assertEqual(sorted(part_numbers(mine)), [0, 1, 2], name)
        # The failed part ends its file's part phase and gives up that file's parts in flight:
        # the next attempt sends those and the failed one again, nothing that was acknowledged.
        again = part_numbers([r for r in reqs if r["archive"] == "b.bin"])
        self.assertEqual(sorted(set(again)), [0, 1, 2])
        self.assertEqual(again.count(1), 2)
        self.assertLessEqual(max(again.count(0), again.count(2)), 2)
        self.assertEqual(lock_files(self.cli), [])

    def test_speed_limit_of_a_tree_paces_the_parts_of_every_file_through_one_bucket(self):
        # Two files of two parts and a small one, 8 MiB in all, through one bucket of 4 MiB/s
        # that every part in flight draws from: every archive holds its own file.
        data = {"a.bin": self.write("tree/a.bin", 4 * MIB + 1000),
                "b.bin": self.write("tree/b.bin", 4 * MIB + 1000), "c.txt": self.write("tree/c.txt", 100)}
        tree = self.cli.path("tree")
        res = self.mput("--dir", tree, "--trimpath", tree + "/", "--threads", "2", "--speedlimit", str(4 * MIB))
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(res.messages("ERROR"), [], res)
        for name, content in data.items():
            self.assertIn(("INFO", "Mput archive [v1:%s] success" % name), res.log_lines)
            self.assertArchive(name, content)

    def test_missing_directory(self):
        res = self.mput("--dir", self.cli.path("nope"))
        self.assertTrue(any(m.startswith("MputArchive:  stat ") for m in res.messages("ERROR")), res)
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(proxy_requests(self.emu), [])
        self.assertEqual(lock_files(self.cli), [])


class InterruptTest(MputCase):

    def run_interrupted(self, sig, archive, args):
        """Starts an upload whose parts arrive a second apart, ends it with `sig` once two parts
        were recorded, and checks that nothing is left locked."""
        hold_part(self.emu, 2)
        slow_parts(self.emu, 1200)
        running = self.cli.start("MputArchive", "--vault", self.VAULT, "--threads", "1", "--dbinterval", "0",
                                 *args)
        self.assertTrue(running.wait_for(r"seq1 ETag"), running.stdout_so_far())
        # The record written on that ETag reaches the store before the signal is sent.
        out = running.stdout_so_far()
        upload_id = re.search(r"UploadId: (\S+)", out).group(1)
        etags = {int(m.group(1)): m.group(2) for m in re.finditer(r"seq(\d+) ETag: (.*)", out)}
        record = '{"UploadId":%s,"Vault":"v1","Archive":%s,"Etags":%s' % (
            json.dumps(upload_id), json.dumps(archive), json.dumps([etags[0], etags[1], ""], separators=(",", ":")))
        self.assertTrue(z.wait_until(lambda: store_holds(self.cli, record.encode())), record)
        running.proc.send_signal(sig)
        res = running.wait(timeout=30)
        let_held_go(self.emu)
        # The held part's request ends once the emulator sees its connection gone; until then the
        # emulator keeps the part for it and refuses the resumed run's send (which would be tried
        # again): the resumed run starts after it.
        self.emu.wait_idle()
        self.assertEqual(res.returncode, 255, res)
        self.assertNotIn("Mput archive [", res.stdout)
        self.assertEqual(lock_files(self.cli), [])
        reqs = proxy_requests(self.emu)
        self.assertEqual(len(inits(reqs)), 1)
        return {p["q"]["uploadId"] for p in parts(reqs)}

    def check_resumed(self, upload_ids, archive, data, args):
        self.emu.clear_requests()
        res = self.mput("--threads", "1", "--dbinterval", "0", *args)
        self.assertIn(("INFO", "Mput archive [v1:%s] success" % archive), res.log_lines, res)
        reqs = [r for r in proxy_requests(self.emu) if r["archive"] == archive]
        self.assertEqual(inits(reqs), [])
        self.assertEqual(part_numbers(reqs), [2])
        self.assertEqual({p["q"]["uploadId"] for p in parts(reqs)}, upload_ids)
        self.assertArchive(archive, data)
        # The finish removed the record: the next upload of the same content starts afresh.
        self.emu.clear_requests()
        res = self.mput("--threads", "1", "--dbinterval", "0", *args)
        self.assertIn(("INFO", "Mput archive [v1:%s] success" % archive), res.log_lines, res)
        reqs = [r for r in proxy_requests(self.emu) if r["archive"] == archive]
        self.assertEqual(len(inits(reqs)), 1)
        self.assertEqual(sorted(part_numbers(reqs)), [0, 1, 2])

    def test_interrupted_file_upload_resumes_from_its_record(self):
        data = self.write("f.bin", 10 * MIB)
        args = ["--file", "f.bin", "--archive", "f.bin"]
        for sig in z.interrupt_signals((signal.SIGINT, signal.SIGTERM)):
            with self.subTest(sig=sig.name):
                self.emu.clear_requests()
                ids = self.run_interrupted(sig, "f.bin", args)
                self.assertEqual(len(ids), 1)
                self.check_resumed(ids, "f.bin", data, args)

    def test_interrupted_directory_upload_resumes_from_its_record(self):
        data = self.write("tree/big.bin", 10 * MIB)
        tree = self.cli.path("tree")
        args = ["--dir", tree, "--trimpath", tree + "/"]
        ids = self.run_interrupted(signal.SIGINT, "big.bin", args)
        self.check_resumed(ids, "big.bin", data, args)


if __name__ == "__main__":
    unittest.main()
