"""GetArchiveList through the real binary against the emulator's storage proxy: the records
and templates printed, paging with limits and patterns, the requests as sent, and every
failure line. Archives are put into the emulator through the harness's own signed client."""

import json
import unittest
import urllib.parse

from mgmtcase import MgmtCase, closed_port, unstamped


def record_text(a):
    return ("{\n\tVaultName:    %s\n\tKey:          %s\n\tHash:         %s\n\tMimeType:     %s\n"
            "\tSize:         %d\n\tCreated:      %d\n\tModified:     %d\n}\n" % (
                a["VaultName"], a["ArchiveName"], a["Hash"], a["MimeType"], a["Size"],
                a["CreateTime"], a["ModifyTime"]))


def list_params(rec):
    """Limit, Marker and Prefix of a listing request, after checking the query's form."""
    q = rec["query"]
    keys = [p.split("=", 1)[0] for p in q.split("&")]
    assert keys == ["Limit", "Marker", "Prefix", "list"], q
    d = dict(urllib.parse.parse_qsl(q, keep_blank_values=True))
    return d["Limit"], d["Marker"], d["Prefix"]


class ArchiveListing(MgmtCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # One vault of six archives shared by the read-only tests.
        cls.vault = "lv"
        cls.emu.create_vault(cls.vault)
        cls.names = ["x1", "x2", "x3", "x4", "dir/x 5.txt", "x6?#"]
        for i, n in enumerate(cls.names):
            cls.emu.put(cls.vault, n, b"z" * (i + 1), content_type="text/plain" if i % 2 else "image/png")

    def setUp(self):
        super().setUp()
        self.cli = self.client(self.vault)

    def entries(self):
        return self.listing(self.vault)["DataSet"]

    def test_records_and_request(self):
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault)
        want = "[INFO]List At Most 20 Files\n\n" + "".join(record_text(a) + "\n" for a in self.entries())
        self.assertEqual(unstamped(res.stdout), want + "NextMarker: \n")
        self.assertEqual(len(seen), 1)
        rec = seen[0]
        self.assertSignedProxy(rec, "POST", self.vault, "")
        self.assertEqual(rec["target"], "/?Limit=20&Marker=&Prefix=&list=")
        self.assertEqual(rec["host"], self.vault + ".local")
        self.assertEqual(rec["headers"].get("content-length"), "0")

    def test_formats(self):
        a = self.entries()[0]
        cases = [
            ("{key} {fsize}", "%s %d" % (a["ArchiveName"], a["Size"])),
            ("{fsize} {key}", "%d %s" % (a["Size"], a["ArchiveName"])),
            ("{key}-{key}", "%s-{key}" % a["ArchiveName"]),
            ("no placeholders 100%", "no placeholders 100%"),
            ("{vault},{key},{fsize},{mimetype},{hash},{createtime},{modifytime}",
             "%s,%s,%d,%s,%s,%d,%d" % (a["VaultName"], a["ArchiveName"], a["Size"], a["MimeType"],
                                       a["Hash"], a["CreateTime"], a["ModifyTime"])),
        ]
        for fmt, line in cases:
            with self.subTest(fmt=fmt):
                res, _ = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--limit", "1",
                                      "--format", fmt)
                self.assertEqual(unstamped(res.stdout), "[INFO]List At Most 1 Files\n\n%s\nNextMarker: %s\n"
                                 % (line, a["ArchiveName"]))

    def test_limits(self):
        for limit, heading, sent in (("0", 20, "20"), ("-3", 20, "20"), ("10000", 10000, "10000")):
            with self.subTest(limit=limit):
                res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--limit", limit,
                                         "--format", "{key}")
                self.assertEqual(res.messages("INFO"), ["List At Most %d Files" % heading])
                self.assertEqual([list_params(r)[0] for r in seen], [sent])
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--limit", "10001")
        self.assertEqual(seen, [])
        self.assertLog(res, [("ERROR", "limit must be less than 10000")])

    def test_pattern_keeps_paging_for_the_remaining_count(self):
        # In name order the first page of 3 ("dir/x 5.txt", x1, x2) holds two matches; then
        # pages of 1 (x3 no match, x4 a match) fill the count.
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--limit", "3",
                                 "--pattern", "[246]$|^dir/", "--format", "{key}")
        entries = self.entries()
        names = [a["ArchiveName"] for a in entries]
        picked = [n for n in names if n in ("x2", "x4", "x6?#", "dir/x 5.txt")][:3]
        params = [list_params(r) for r in seen]
        self.assertEqual([p[0] for p in params][0], "3")
        for r in seen:
            self.assertSignedProxy(r, "POST", self.vault, "")
        # Every request after the first continues from the marker of the page before and asks
        # only for what is still missing.
        remaining, prev_marker = 3, ""
        for i, (limit, marker, _) in enumerate(params):
            self.assertEqual(limit, str(remaining))
            self.assertEqual(marker, prev_marker)
            page = self.listing(self.vault, limit=int(limit), marker=marker)
            found = [a for a in page["DataSet"]
                     if a["ArchiveName"].endswith(("2", "4", "6")) or a["ArchiveName"].startswith("dir/")]
            remaining -= len(found[:remaining])
            prev_marker = page["NextMarker"]
        self.assertEqual(remaining, 0)
        self.assertEqual(len(seen), 3)
        self.assertEqual(unstamped(res.stdout), "[INFO]List At Most 3 Files\n\n" +
                         "".join(n + "\n" for n in picked) + "NextMarker: %s\n" % prev_marker)

    def test_prefix_and_project_id(self):
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--prefix", "dir/x 5",
                                 "--marker", "a b", "--project_id", "p1", "--format", "{key}")
        self.assertEqual(seen[0]["target"], "/?Limit=20&Marker=a+b&Prefix=dir%2Fx+5&list=")
        self.assertEqual(unstamped(res.stdout), "[INFO]List At Most 20 Files\n\ndir/x 5.txt\nNextMarker: \n")

    def test_name_path(self):
        cli = self.client(name_path=True)
        res, seen = self.run_cli(cli, "GetArchiveList", "--vault", self.vault, "--limit", "1", "--format", "{key}")
        self.assertEqual(seen[0]["host"], "%s.0.1:%d" % (self.vault, self.emu.proxy_port))
        self.assertEqual(res.messages("ERROR"), [])
        self.assertEqual(res.log_lines[-1], (None, "NextMarker: " + self.entries()[0]["ArchiveName"]))


    def test_all_prints_the_blocks_a_run_per_marker_would(self):
        # --all with --limit 4 prints what a run without it prints, then what a run from its
        # NextMarker prints, and so on to the end; --marker says where the first block starts.
        first, seen1 = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--limit", "4")
        marker = first.log_lines[-1][1][len("NextMarker: "):]
        self.assertNotEqual(marker, "")
        second, _ = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--limit", "4",
                                 "--marker", marker)
        self.assertEqual(second.log_lines[-1], (None, "NextMarker: "))
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--limit", "4", "--all")
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(unstamped(res.stdout), unstamped(first.stdout) + unstamped(second.stdout))
        self.assertEqual([list_params(r) for r in seen], [("4", "", ""), ("4", marker, "")])
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--limit", "4", "--all",
                                 "--marker", marker)
        self.assertEqual(unstamped(res.stdout), unstamped(second.stdout))
        self.assertEqual(len(seen), 1)


class ArchiveListingService(MgmtCase):
    """Replies shaped by fault rules: more entries than asked, failures, empty vaults."""

    def setUp(self):
        super().setUp()
        self.vault = self.new_vault()
        self.cli = self.client(self.vault)

    def page(self, names, marker):
        return json.dumps({"RetCode": 0, "NextMarker": marker, "DataSet": [
            {"VaultName": self.vault, "ArchiveName": n, "Size": 1} for n in names]})

    def test_empty_vault(self):
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault)
        self.assertEqual(unstamped(res.stdout), "[INFO]List At Most 20 Files\n\nNextMarker: \n")
        self.assertEqual(len(seen), 1)

    def test_count_reached_mid_page_keeps_that_pages_marker(self):
        self.fault(method="POST", path="/", status=200, body=self.page(["a", "b", "c", "d"], "m-next"))
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--limit", "2",
                                 "--format", "{key}")
        self.assertEqual(unstamped(res.stdout), "[INFO]List At Most 2 Files\n\na\nb\nNextMarker: m-next\n")
        self.assertEqual(len(seen), 1)

    def test_later_page_failure_discards_earlier_pages(self):
        self.fault(method="POST", path="/", status=200, body=self.page(["a"], "m1"))
        self.fault(method="POST", path="/", status=200, headers={"X-SessionId": "sid-2"},
                   body='{"RetCode":40000,"ErrMsg":"bad marker"}')
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--format", "{key}")
        self.assertEqual([list_params(r)[:2] for r in seen], [("20", ""), ("19", "m1")])
        self.assertEqual(unstamped(res.stdout),
                         "[ERROR]get archive list: bad marker\n[ERROR]sessionid: sid-2\n")

    def test_a_page_counts_only_with_2xx_and_retcode_0(self):
        # A page counts only when its status is 2xx and its body says RetCode 0; anything else
        # (a load balancer's page, its JSON, a 5xx that happens to hold a page) fails the
        # listing with the status and the start of the body, and nothing of it is printed.
        good = self.page(["only"], "")
        cases = [
            # status, body, the log lines (exact; for a decoding failure the opening only)
            (503, good, [("ERROR", "get archive list: reply with status 503 (body: %s)" % good),
                         ("ERROR", "sessionid: sid-s")]),
            (200, '{"DataSet":[{"ArchiveName":"x"}]}',
             [("ERROR", 'decode return message error: reply without RetCode (status 200, body: '
                        '{"DataSet":[{"ArchiveName":"x"}]})')]),
            (502, '{"message":"no healthy upstream"}',
             [("ERROR", 'decode return message error: reply without RetCode (status 502, body: '
                        '{"message":"no healthy upstream"})')]),
            (502, "<html>\r\nbad gateway</html>", ("ERROR", "decode return message error: ")),
        ]
        for status, body, want in cases:
            with self.subTest(status=status, body=body):
                self.emu.clear_faults()
                self.fault(method="POST", path="/", status=status, body=body, headers={"X-SessionId": "sid-s"})
                res, _ = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--format", "{key}")
                self.assertEqual(res.returncode, 1, res)
                self.assertNotRegex(res.stdout, "(?m)^NextMarker: ")
                if isinstance(want, list):
                    self.assertLog(res, want)
                else:
                    [(lv, msg)] = [(lv, m) for lv, m in res.log_lines if lv]
                    self.assertEqual(lv, want[0])
                    self.assertOpening(msg, want[1], res)
                    # The body's line break is written escaped: still one line.
                    self.assertTrue(msg.endswith("(status 502, body: <html>\\x0d\\x0abad gateway</html>)"), msg)
        self.emu.clear_faults()
        self.fault(method="POST", path="/", status=200, body=good)
        res, _ = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--format", "{key}")
        self.assertEqual((res.returncode, unstamped(res.stdout)),
                         (0, "[INFO]List At Most 20 Files\n\nonly\nNextMarker: \n"))

    def test_listing_that_makes_no_progress_stops(self):
        # A service that sends an empty page with a marker, or hands out a marker again, would
        # have the listing ask for ever: it stops with an error after the page that shows it.
        cases = [
            # pages served in turn, --marker, the requests made, the error after "get archive list: "
            ([self.page([], "m1")], "",
             1, 'listing makes no progress: an empty page after marker ""'),
            ([self.page(["a"], "m1"), self.page(["b"], "m1")], "",
             2, 'listing makes no progress: marker "m1" came again'),
            ([self.page(["a"], "m1"), self.page(["b"], "m2"), self.page(["c"], "m1")], "",
             3, 'listing makes no progress: marker "m1" came again'),
            ([self.page(["a"], "start")], "start",
             1, 'listing makes no progress: marker "start" came again'),
        ]
        for pages, marker, nreq, err in cases:
            with self.subTest(pages=pages, marker=marker):
                self.emu.clear_faults()
                for body in pages:
                    self.fault(method="POST", path="/", status=200, body=body, headers={"X-SessionId": "sid-p"})
                res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--marker", marker,
                                         "--format", "{key}")
                self.assertEqual(len(seen), nreq)
                self.assertEqual(res.returncode, 1, res)
                self.assertLog(res, [("ERROR", "get archive list: " + err), ("ERROR", "sessionid: sid-p")])

    def test_all_stops_at_a_marker_handed_out_again_after_the_blocks_before(self):
        # The blocks already printed stay, the last NextMarker telling where to go on.
        for names, marker in [(["a"], "m1"), (["b"], "m2"), (["c"], "m1")]:
            self.fault(method="POST", path="/", status=200, body=self.page(names, marker),
                       headers={"X-SessionId": "sid-p"})
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--all", "--limit", "1",
                                 "--format", "{key}")
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(len(seen), 3)
        self.assertEqual(unstamped(res.stdout),
                         "[INFO]List At Most 1 Files\n\na\nNextMarker: m1\n"
                         "[INFO]List At Most 1 Files\n\nb\nNextMarker: m2\n"
                         '[ERROR]get archive list: listing makes no progress: marker "m1" came again\n'
                         "[ERROR]sessionid: sid-p\n")

    def test_names_from_the_service_are_escaped(self):
        body = json.dumps({"RetCode": 0, "NextMarker": "", "DataSet": [
            {"VaultName": self.vault, "ArchiveName": "a\n2026/01/01 00:00:00.000000 [INFO]forged\x1b[2J",
             "MimeType": "text/plain\r", "Size": 1}]})
        self.fault(method="POST", path="/", status=200, body=body)
        res, _ = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "--format", "{key} {mimetype}")
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(unstamped(res.stdout), "[INFO]List At Most 20 Files\n\n"
                         "a\\x0a2026/01/01 00:00:00.000000 [INFO]forged\\x1b[2J text/plain\\x0d\nNextMarker: \n")

    def test_failures(self):
        holder, dead = closed_port()
        self.addCleanup(holder.close)
        v = self.vault
        # (args, fault rule, config, log lines: exact list, or one (level, prefix), requests)
        cases = [
            ([], None, {}, [("ERROR", "get archive list must indicate vault")], 0),
            (["--vault", v, "--pattern", "(a"], None, {},
             [("ERROR", "invalid regular expression: missing ): (a")], 0),
            (["--vault", v], None, {"indicated_host": ""},
             [("ERROR", "host is IP,then should use indicated_host")], 0),
            (["--vault", v], None, {"proxy_host": "localhost:%d" % self.emu.proxy_port},
             [("ERROR", "invalid proxy_host in config")], 0),
            (["--vault", v], None, {"proxy_host": "nonexistent.invalid:1"},
             ("ERROR", "DNS resolve error: "), 0),
            (["--vault", v], None, {"proxy_host": "127.0.1:%d" % dead},
             ("ERROR", 'Post "http://127.0.0.1:%d/?Limit=20&Marker=&Prefix=&list=": ' % dead), 0),
            (["--vault", v], {"status": 502, "body": "<html>proxy error</html>"}, {},
             ("ERROR", "decode return message error: "), 1),
            (["--vault", v], {"status": 500, "headers": {"X-SessionId": "sid-1"}}, {},
             [("ERROR", "get archive list: injected fault: status 500"), ("ERROR", "sessionid: sid-1")], 1),
        ]
        for args, fault, config, want, nreq in cases:
            with self.subTest(args=args, config=config):
                self.emu.clear_faults()
                if fault:
                    self.fault(method="POST", path="/", **fault)
                cli = self.client(v, **config) if config else self.cli
                res, seen = self.run_cli(cli, "GetArchiveList", *args)
                self.assertEqual(len(self.proxy_requests(seen)), nreq)
                self.assertNotIn("NextMarker", res.stdout)
                if isinstance(want, list):
                    self.assertLog(res, want)
                else:
                    lines = [(lv, m) for lv, m in res.log_lines if lv]
                    self.assertEqual(len(lines), 1, res)
                    self.assertEqual(lines[0][0], want[0])
                    self.assertOpening(lines[0][1], want[1], res)

    def test_positional_argument_prints_usage(self):
        res, seen = self.run_cli(self.cli, "GetArchiveList", "--vault", self.vault, "stray")
        self.assertEqual(seen, [])
        self.assertTrue(res.stdout.startswith("usage: GetArchiveList [--vault vaultname] [options]\n"), res)


if __name__ == "__main__":
    unittest.main()
