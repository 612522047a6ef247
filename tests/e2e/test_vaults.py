"""CreateVault, DeleteVault and DescribeVault through the real binary against the emulator's
API gateway: exact output, the signed queries the gateway saw, and every failure line."""

import unittest

from mgmtcase import MgmtCase, closed_port, unstamped


def vault_text(v):
    return "{\n\tVaultName:  %s\n\tVaultId:    %s\n\tCreated:     %d\n\tModified:    %d\n" % (
        v["VaultName"], v["VaultId"], v["CreateTime"], v["ModifyTime"])


class VaultCommands(MgmtCase):

    def setUp(self):
        super().setUp()
        self.cli = self.client()

    def describe(self, name):
        r = self.emu.gateway_request("DescribeVault", {"VaultName": name})
        return r.json()

    def test_create_describe_delete(self):
        name = self.new_vault(create=False)
        res, seen = self.run_cli(self.cli, "CreateVault", "--vault", name)
        info = self.describe(name)["DataSet"][0]
        self.assertEqual(unstamped(res.stdout), "[INFO]CreateVault Success, vault info:\nVaultName: %s\n"
                         "VaultId: %s\n" % (name, info["VaultId"]))
        self.assertEqual(res.returncode, 0)
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0]["method"], "GET")
        self.assertEqual(seen[0]["path"], "/")
        self.assertEqual(self.gateway_params(seen[0]),
                         {"Action": "CreateVault", "Type": "", "VaultName": name})
        # The empty Type is signed and sent: it stands in the query before VaultName.
        self.assertIn("&Type=&VaultName=", seen[0]["query"])

        res, _ = self.run_cli(self.cli, "DescribeVault", "--vault", name)
        self.assertEqual(unstamped(res.stdout), "[INFO]" + vault_text(info) + "\n")

        res, seen = self.run_cli(self.cli, "DeleteVault", "--vault", name)
        self.assertEqual(unstamped(res.stdout), "[INFO]DeleteVault: delete vault [%s] success\n" % name)
        self.assertEqual(self.describe(name)["RetCode"], 40400)

    def test_describe_lists_the_account_page(self):
        for _ in range(2):
            self.new_vault()
        res, seen = self.run_cli(self.cli, "DescribeVault")
        self.assertEqual(self.gateway_params(seen[0]),
                         {"Action": "DescribeVault", "Offset": "0", "Limit": "20"})
        page = self.emu.gateway_request("DescribeVault", {"Offset": "0", "Limit": "20"}).json()
        self.assertGreaterEqual(len(page["DataSet"]), 2)
        self.assertEqual(unstamped(res.stdout), "".join("[INFO]" + vault_text(v) + "\n" for v in page["DataSet"]))

        # Quiet at log level 3: the results are info lines.
        quiet = self.client(log_level=3)
        res, seen = self.run_cli(quiet, "DescribeVault")
        self.assertEqual(res.stdout, "")
        self.assertEqual(len(seen), 1)

    def test_queries(self):
        cases = [
            (["CreateVault", "--vault", "qa", "--type", "private"],
             {"Action": "CreateVault", "Type": "private", "VaultName": "qa"}),
            (["DeleteVault", "--vault", "qa"], {"Action": "DeleteVault", "VaultName": "qa"}),
            (["DeleteVault", "--vault", "qb", "--project_id", "p 1"],
             {"Action": "DeleteVault", "VaultName": "qb", "ProjectId": "p 1"}),
            (["DescribeVault", "--vault", "qc", "--offset", "5", "--limit", "7"],
             {"Action": "DescribeVault", "VaultName": "qc"}),
            (["DescribeVault", "--offset", "-1", "--limit", "0", "--project_id", "p"],
             {"Action": "DescribeVault", "Offset": "-1", "Limit": "0", "ProjectId": "p"}),
        ]
        for args, params in cases:
            with self.subTest(args=args):
                _, seen = self.run_cli(self.cli, *args)
                self.assertEqual(len(seen), 1)
                self.assertEqual(self.gateway_params(seen[0]), params)

    def test_failures(self):
        existing = self.new_vault()
        port_holder, dead = closed_port()
        self.addCleanup(port_holder.close)
        # (args, faults, config changes, exact log lines or a prefix of the one line, requests)
        cases = [
            (["CreateVault"], None, {}, [("ERROR", "CreateVault: must indicate vault name")], 0),
            (["DeleteVault"], None, {}, [("ERROR", "DeleteVault:  must specify vault")], 0),
            (["CreateVault", "--vault", existing], None, {},
             [("ERROR", "CreateVault:  vault [%s] already exists" % existing)], 1),
            (["DescribeVault", "--vault", "nosuch"], None, {},
             [("ERROR", "DescribeVault:  vault [nosuch] not found 40400")], 1),
            (["DeleteVault", "--vault", "nosuch"], None, {}, "DeleteVault:  ", 1),
            (["DescribeVault"], {"listener": "api", "status": 502, "body": "<html>bad gateway</html>"}, {},
             "DescribeVault:  ", 1),
            (["DeleteVault", "--vault", "x"], None, {"api_host": "127.0.0.1:%d" % dead},
             "DeleteVault:  Get \"http://127.0.0.1:%d/?" % dead, 0),
        ]
        for args, fault, config, want, nreq in cases:
            with self.subTest(args=args, config=config):
                self.emu.clear_faults()
                if fault:
                    self.fault(**fault)
                cli = self.client(**config) if config else self.cli
                res, seen = self.run_cli(cli, *args)
                self.assertEqual(len(seen), nreq, seen)
                if isinstance(want, list):
                    self.assertLog(res, want)
                else:
                    lines = [(lv, m) for lv, m in res.log_lines if lv]
                    self.assertEqual(len(lines), 1, res)
                    self.assertEqual(lines[0][0], "ERROR", res)
                    self.assertOpening(lines[0][1], want, res)

    def test_a_reply_counts_only_with_2xx_and_retcode_0(self):
        # A gateway answer succeeds only with a 2xx status and RetCode 0 in its body. An error
        # page, a load balancer's own JSON or a 5xx that says RetCode 0 is a failure that shows
        # the status and the start of the body.
        ok = '{"RetCode":0,"Message":"","VaultName":"vz","VaultId":"id-9"}'
        cases = [
            # status, body, exit status, the one log line (exact, or the opening of it)
            (200, ok, 0, ("INFO", "CreateVault Success, vault info:\nVaultName: vz\nVaultId: id-9")),
            (500, ok, 1, ("ERROR", "CreateVault:  reply with status 500 (body: %s)" % ok)),
            (200, "{}", 1, ("ERROR", "CreateVault:  reply without RetCode (status 200, body: {})")),
            (503, '{"message":"no healthy upstream"}', 1,
             ("ERROR", 'CreateVault:  reply without RetCode (status 503, body: {"message":"no healthy upstream"})')),
            (502, "<html>\nbad gateway</html>", 1, ("ERROR", "CreateVault:  ")),
            # A body that says two things, or more than one JSON value, says nothing; blanks
            # around the value are no such thing.
            (200, '{"RetCode":7,"Message":"","RetCode":0}', 1,
             ("ERROR", 'CreateVault:  reply with more than one RetCode (status 200, body: '
                       '{"RetCode":7,"Message":"","RetCode":0})')),
            (200, '{"retcode":7,"RetCode":0}', 1, ("ERROR", "CreateVault:  reply with more than one RetCode")),
            (200, ok + '{"RetCode":7}', 1, ("ERROR", "CreateVault:  ")),
            (200, ok + "x", 1, ("ERROR", "CreateVault:  ")),
            (200, " %s\r\n" % ok, 0, ("INFO", "CreateVault Success, vault info:\nVaultName: vz\nVaultId: id-9")),
            # The service's message is written escaped: it cannot forge a line.
            (200, '{"RetCode":7,"Message":"no\\n2026/01/01 00:00:00.000000 [INFO]CreateVault Success"}', 1,
             ("ERROR", "CreateVault:  no\\x0a2026/01/01 00:00:00.000000 [INFO]CreateVault Success")),
        ]
        for status, body, code, (level, text) in cases:
            with self.subTest(status=status, body=body):
                self.emu.clear_faults()
                self.fault(listener="api", status=status, body=body)
                res, _ = self.run_cli(self.cli, "CreateVault", "--vault", "vz")
                self.assertEqual(res.returncode, code, res)
                out = unstamped(res.stdout)
                self.assertTrue(out.startswith("[%s]%s" % (level, text)), out)
                if level == "ERROR":
                    self.assertEqual(out.count("\n"), 1, out)
                    self.assertTrue(out.endswith(")\n") or status == 200, out)
                    if status == 502:
                        self.assertTrue(out.endswith("(status 502, body: <html>\\x0abad gateway</html>)\n"), out)

    def test_vault_texts_from_the_gateway_are_escaped(self):
        self.fault(listener="api", status=200,
                   body='{"RetCode":0,"Message":"","DataSet":[{"VaultName":"a\\u001b[2Jb","VaultId":"i\\nd",'
                        '"CreateTime":1,"ModifyTime":2}]}')
        res, _ = self.run_cli(self.cli, "DescribeVault")
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(unstamped(res.stdout), "[INFO]{\n\tVaultName:  a\\x1b[2Jb\n\tVaultId:    i\\x0ad\n"
                         "\tCreated:     1\n\tModified:    2\n\n")

    def test_positional_argument_prints_usage(self):
        for cmd in ("CreateVault", "DeleteVault", "DescribeVault"):
            with self.subTest(cmd=cmd):
                res, seen = self.run_cli(self.cli, cmd, "stray")
                self.assertEqual(seen, [])
                self.assertTrue(res.stdout.startswith("usage: " + cmd), res)
                self.assertEqual(res.returncode, 1)


if __name__ == "__main__":
    unittest.main()
