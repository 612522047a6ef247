"""DeleteArchive and ActivateArchive through the real binary against the emulator: the
request each sends, its success line, and each failure path with the texts that differ
between the two commands. Archives are put in through the harness's own signed client."""

import unittest

from mgmtcase import MgmtCase, closed_port, unstamped
from zharness import quote_path

# Every point in which the two commands differ.
COMMANDS = {
    "DeleteArchive": dict(method="DELETE", query="", ok="delete archive [", fail="delete archive [",
                          missing="delete archive must indicate both vault and archive",
                          dns="DNS resolve error:  ", transport="", reason="delete error reason:  ",
                          session="sessionid: ", wrong_ok=200),
    "ActivateArchive": dict(method="POST", query="activate=", ok="activate archive [",
                            fail="Activate archive [",
                            missing="activate archive must indicate both vault and archive",
                            dns="DNS resolve error: ", transport="ActivateArchive:  ",
                            reason="activate error reason:  ", session="sessionid:  ", wrong_ok=201),
}


class ArchiveOps(MgmtCase):

    def setUp(self):
        super().setUp()
        self.vault = self.new_vault()
        self.cli = self.client(self.vault)

    def put(self, name):
        self.emu.put(self.vault, name, b"data of " + name.encode())

    def run_op(self, cmd, archive, cli=None):
        return self.run_cli(cli or self.cli, cmd, "--vault", self.vault, "--archive", archive)

    def test_success_and_request(self):
        for name in ("plain", "dir/sub/file name.txt", "what?#100%", "\u00e9t\u00e9"):
            self.put(name)
            for cmd in ("ActivateArchive", "DeleteArchive"):
                d = COMMANDS[cmd]
                with self.subTest(cmd=cmd, name=name):
                    res, seen = self.run_op(cmd, name)
                    self.assertEqual(unstamped(res.stdout), "[INFO]%s %s ] success\n" % (d["ok"], name))
                    self.assertEqual(len(seen), 1)
                    rec = seen[0]
                    self.assertSignedProxy(rec, d["method"], self.vault, name)
                    target = "/" + quote_path(name) + ("?" + d["query"] if d["query"] else "")
                    self.assertEqual(rec["target"], target)
                    self.assertEqual(rec["host"], self.vault + ".local")
                    self.assertEqual(rec["status"], 204 if cmd == "DeleteArchive" else 200)
            self.assertNotIn(name, [a["name"] for a in self.emu.archives(self.vault)])

    def test_activation_is_recorded(self):
        self.put("cold")
        self.run_op("ActivateArchive", "cold")
        self.assertEqual([a["activated"] for a in self.emu.archives(self.vault)], [True])

    def test_failures(self):
        holder, dead = closed_port()
        self.addCleanup(holder.close)
        self.put("a")
        for cmd, d in COMMANDS.items():
            # (what, args, fault rule, config, exact lines or one (level, prefix), requests)
            cases = [
                ("vault only", ["--vault", self.vault], None, {}, [("ERROR", d["missing"])], 0),
                ("archive only", ["--archive", "a"], None, {}, [("ERROR", d["missing"])], 0),
                ("address without indicated_host", None, None, {"indicated_host": ""},
                 [("ERROR", "host is IP,then should use indicated_host")], 0),
                ("proxy_host without a dot", None, None, {"proxy_host": "localhost:%d" % self.emu.proxy_port},
                 [("ERROR", "invalid proxy_host in config")], 0),
                ("unresolvable", None, None, {"proxy_host": "nonexistent.invalid:1"},
                 ("ERROR", d["dns"]), 0),
                ("refused", None, None, {"proxy_host": "127.0.1:%d" % dead},
                 ("ERROR", d["transport"] + '%s "http://127.0.0.1:%d/a' % (d["method"].title(), dead)), 0),
                ("no such archive", ["--vault", self.vault, "--archive", "nosuch"],
                 {"status": 404, "headers": {"X-SessionId": "sid-404"},
                  "body": '{"retcode":40401,"errmsg":"not here"}'}, {},
                 [("ERROR", d["fail"] + " nosuch ] fail"), ("ERROR", d["reason"] + "not here"),
                  ("ERROR", d["session"] + "sid-404")], 1),
                ("not JSON", None, {"status": 502, "body": "<html>gateway</html>"}, {},
                 [("ERROR", d["fail"] + " a ] fail"), ("ERROR", "decode error message error:  ")], 1),
                ("unexpected status, RetCode 0", None,
                 {"status": d["wrong_ok"], "body": '{"RetCode":0}'}, {},
                 [("ERROR", d["fail"] + " a ] fail")], 1),
            ]
            for what, args, fault, config, want, nreq in cases:
                with self.subTest(cmd=cmd, case=what):
                    self.emu.clear_faults()
                    if fault:
                        self.fault(method=d["method"], **fault)
                    cli = self.client(self.vault, **config) if config else self.cli
                    args = args or ["--vault", self.vault, "--archive", "a"]
                    res, seen = self.run_cli(cli, cmd, *args)
                    self.assertEqual(len(self.proxy_requests(seen)), nreq, seen)
                    lines = [(lv, m) for lv, m in res.log_lines if lv]
                    if isinstance(want, tuple):
                        want = [want]
                    self.assertEqual(len(lines), len(want), res)
                    for (lv, msg), (wlv, wmsg) in zip(lines, want):
                        self.assertEqual(lv, wlv, res)
                        if wmsg.endswith(" ") or wmsg.endswith("/a"):
                            # Only the opening is ours; the rest is the library's text.
                            self.assertOpening(msg, wmsg, res)
                        else:
                            self.assertEqual(msg, wmsg, res)
        # Nothing was deleted by the failed attempts.
        self.assertEqual([a["name"] for a in self.emu.archives(self.vault)], ["a"])

    def test_dot_segments_are_part_of_the_name(self):
        # "." and ".." in an archive name are bytes of the name: every request carries them in
        # its path as signed, and the archive they name is the only one touched.
        decoys = {"important.db": b"keep me", "etc/passwd": b"root", "x": b"x", "a/b": b"ab"}
        for name, data in decoys.items():
            self.emu.put(self.vault, name, data)
        for i, name in enumerate(("tmp/../important.db", "keep/../../etc/passwd", "./x", "a/./b",
                                  "..", "../x")):
            with self.subTest(name=name):
                target = "/" + quote_path(name)
                body = b"dotted %d" % i
                src = self.cli.path("src%d" % i)
                with open(src, "wb") as f:
                    f.write(body)
                steps = [("PutArchive", ["--file", src], "PUT"),
                         ("DownloadArchive", ["--saveas", "out%d" % i], "GET"),
                         ("DeleteArchive", [], "DELETE")]
                for cmd, extra, method in steps:
                    res, seen = self.run_cli(self.cli, cmd, "--vault", self.vault, "--archive", name, *extra)
                    self.assertEqual(res.returncode, 0, res)
                    sent = [r for r in self.proxy_requests(seen) if r["method"] == method]
                    self.assertEqual([r["target"].split("?")[0] for r in sent], [target], seen)
                    if cmd == "PutArchive":
                        self.assertIn(name, [a["name"] for a in self.emu.archives(self.vault)])
                with open(self.cli.path("out%d" % i), "rb") as f:
                    self.assertEqual(f.read(), body)
                self.assertNotIn(name, [a["name"] for a in self.emu.archives(self.vault)])
        for name, data in decoys.items():
            self.assertEqual(self.emu.proxy_request("GET", self.vault, name).body, data, name)

    def test_a_left_over_word_is_refused_and_nothing_is_deleted(self):
        # "--archive 2026/a b.jpg" typed without quotes must not delete "2026/a".
        self.put("p")
        res, seen = self.run_cli(self.cli, "DeleteArchive", "--vault", self.vault, "--archive", "p", "stray")
        self.assertEqual(res.returncode, 1, res)
        self.assertTrue(unstamped(res.stdout).startswith("usage: DeleteArchive"), res)
        self.assertEqual(seen, [])
        self.assertIn("p", [a["name"] for a in self.emu.archives(self.vault)])


if __name__ == "__main__":
    unittest.main()
