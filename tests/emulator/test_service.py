"""The emulator as a program: options, start-up line, signals, persistence across restarts,
activation, accounts, the control endpoints and the request log."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

from emucase import EmulatorCase
from zharness import BLKSIZE, Emulator, etag_of, http_request, binary_path


def run_emulator(*args, timeout=20):
    return subprocess.run([binary_path("ZEPHLORE_EMULATOR")] + list(args), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


class OptionsTest(unittest.TestCase):

    def test_refused_start_ups_exit_2_with_a_message(self):
        tmp = tempfile.mkdtemp()
        bad_keys = os.path.join(tmp, "keys.json")
        with open(bad_keys, "w") as f:
            f.write("[{\"public_key\": \"p\"")
        data = ["--data", os.path.join(tmp, "d")]
        cases = [
            ("no account", data),
            ("public key without private key", data + ["--public-key", "p"]),
            ("unknown option", data + ["--public-key", "p", "--private-key", "k", "--bogus"]),
            ("bad address", data + ["--public-key", "p", "--private-key", "k",
                                    "--api-addr", "nowhere"]),
            ("malformed keys file", data + ["--keys", bad_keys]),
            ("missing keys file", data + ["--keys", os.path.join(tmp, "absent.json")]),
        ]
        for label, args in cases:
            with self.subTest(label):
                p = run_emulator(*args)
                self.assertEqual(p.returncode, 2, p)
                self.assertTrue(p.stderr.strip(), "no message on stderr")
                self.assertEqual(p.stdout, "")

    def test_help_names_the_options(self):
        p = run_emulator("--help")
        text = p.stdout + p.stderr
        for opt in ("api-addr", "proxy-addr", "data", "keys", "public-key", "private-key",
                    "require-activation", "faults", "control", "verbose"):
            self.assertIn(opt, text)

    def test_busy_port_is_a_clear_failure(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            emu = Emulator(args=[])
            try:
                with self.assertRaises(RuntimeError):
                    emu.start(proxy_port=port)
                self.assertNotEqual(emu.proc.returncode, 0)
                self.assertIn(str(port), emu.stderr_text())
            finally:
                emu.close()


class ProcessTest(unittest.TestCase):

    def test_signals_end_it_cleanly_and_stdout_holds_one_line(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                emu = Emulator()
                with emu:
                    emu.create_vault("v")
                    emu.put("v", "a", b"x")
                    emu.proxy_request("GET", "v", "missing")
                    self.assertEqual(emu.stop(sig), 0, emu.stderr_text())
                    lines = emu.stdout_text().splitlines()
                    self.assertEqual(lines, ["zephlore-emulator listening api=127.0.0.1:%d "
                                             "proxy=127.0.0.1:%d" % (emu.api_port, emu.proxy_port)])

    def test_data_folder_is_created_with_parents(self):
        with Emulator() as emu:
            emu.stop()
            emu.data_dir = os.path.join(emu.tmp, "deep", "er", "data")
            emu.start()
            emu.create_vault("v")
            emu.put("v", "a", b"x")
            self.assertTrue(os.path.isdir(emu.data_dir))


class PersistenceTest(unittest.TestCase):

    def test_archives_vaults_and_open_uploads_survive_restart(self):
        with Emulator() as emu:
            emu.create_vault("keep")
            big = os.urandom(BLKSIZE + 100)
            emu.put("keep", "dir/a.txt", b"hello", content_type="text/plain")
            emu.put("keep", "big.bin", big)
            self.assertEqual(emu.proxy_request("POST", "keep", "dir/a.txt",
                                               query={"activate": ""}).status, 200)
            r = emu.proxy_request("POST", "keep", "multi", query={"uploads": ""})
            uid = r.json()["UploadId"]
            part = lambda n, data: emu.proxy_request(
                "PUT", "keep", "multi", body=data, content_type="application/octet-stream",
                query={"partNumber": n, "uploadId": uid})
            e0 = part(0, b"first ").header("Etag")
            before = sorted(emu.archives("keep"), key=lambda a: a["name"])

            emu.restart()

            self.assertEqual(sorted(emu.archives("keep"), key=lambda a: a["name"]), before)
            self.assertEqual(emu.proxy_request("GET", "keep", "dir/a.txt").body, b"hello")
            self.assertEqual(emu.proxy_request("GET", "keep", "big.bin").body, big)
            names = [v["VaultName"] for v in
                     emu.gateway_request("DescribeVault", {"Offset": 0, "Limit": 100}).json()["DataSet"]]
            self.assertEqual(names, ["keep"])
            # The open upload goes on where it was.
            e1 = part(1, b"second").header("Etag")
            r = emu.proxy_request("POST", "keep", "multi", query={"uploadId": uid},
                                  body=(e0.strip('"') + "," + e1.strip('"')).encode(),
                                  headers={"Content-Type": ""})
            self.assertEqual(r.status, 200, r)
            self.assertEqual(emu.proxy_request("GET", "keep", "multi").body, b"first second")
            self.assertEqual(etag_of(big), {a["name"]: a["etag"] for a in emu.archives("keep")}["big.bin"])


class ActivationRequiredTest(EmulatorCase):

    EMULATOR = {"require_activation": True}

    def test_reads_wait_for_activation(self):
        vault = self.new_vault()
        self.emu.put(vault, "cold", b"frozen bytes")
        url = self.emu.download_url(vault, "cold")
        refused = [self.emu.proxy_request("GET", vault, "cold"),
                   self.emu.get_url(url, vault),
                   self.emu.get_url(url, vault, headers={"Range": "bytes=0-3"})]
        for r in refused:
            self.assertFailure(r)
            self.assertLess(r.status, 500)
            self.assertNotIn(b"frozen", r.body)
        self.assertFalse(self.emu.archives(vault)[0]["activated"])
        self.assertEqual(self.emu.proxy_request("POST", vault, "cold",
                                                query={"activate": ""}).status, 200)
        self.assertEqual(self.get_bytes(vault, "cold"), b"frozen bytes")
        r = self.emu.get_url(url, vault, headers={"Range": "bytes=0-5"})
        self.assertEqual((r.status, r.body), (206, b"frozen"))

    def test_listing_does_not_need_activation(self):
        vault = self.new_vault()
        self.emu.put(vault, "cold", b"12345")
        r = self.emu.proxy_request("POST", vault, "", query={"list": "", "Marker": "",
                                                             "Prefix": "", "Limit": 10})
        self.assertEqual([e["ArchiveName"] for e in r.json()["DataSet"]], ["cold"])


class AccountsTest(unittest.TestCase):
    """A vault serves the account that created it; every account of a keys file signs."""

    OTHER = ("second-pub", "second-priv")

    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator(extra_keys=[cls.OTHER])
        cls.emu.start()
        cls.mine = (cls.emu.public_key, cls.emu.private_key)
        cls.emu.create_vault("first")
        cls.emu.put("first", "keep", b"first account's bytes")
        r = cls.emu.gateway_request("CreateVault", {"VaultName": "second", "Type": ""},
                                    keys=cls.OTHER)
        assert r.json()["RetCode"] == 0, r

    @classmethod
    def tearDownClass(cls):
        cls.emu.close()

    def described(self, keys):
        r = self.emu.gateway_request("DescribeVault", {"Offset": 0, "Limit": 100}, keys=keys)
        self.assertEqual(r.json()["RetCode"], 0, r)
        return sorted(v["VaultName"] for v in r.json()["DataSet"])

    def test_each_account_works_in_its_own_vault(self):
        for keys, vault in [(self.mine, "first"), (self.OTHER, "second")]:
            with self.subTest(key=keys[0]):
                r = self.emu.proxy_request("PUT", vault, "own", body=b"x", keys=keys)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(self.described(keys), [vault])
        # A key pair is used whole: one account's key cannot sign for another's name.
        r = self.emu.proxy_request("PUT", "first", "mixed", body=b"x",
                                   keys=(self.emu.public_key, self.OTHER[1]))
        self.assertEqual(r.status, 403)

    def test_another_accounts_vault_is_refused_and_unchanged(self):
        emu, other = self.emu, self.OTHER
        link = emu.download_url("first", "keep", keys=other)
        proxy_cases = [
            ("PUT", "keep", None, b"overwrite"),
            ("PUT", "new", None, b"new"),
            ("GET", "keep", None, None),
            ("HEAD", "keep", None, None),
            ("DELETE", "keep", None, None),
            ("POST", "keep", {"activate": ""}, None),
            ("POST", "keep", {"uploads": ""}, None),
            ("POST", "", {"list": "", "Marker": "", "Prefix": "", "Limit": 10}, None),
        ]
        for method, archive, query, body in proxy_cases:
            with self.subTest(proxy=method, query=query):
                r = emu.proxy_request(method, "first", archive, query=query, body=body, keys=other)
                self.assertEqual(r.status, 403, r)
                if method != "HEAD":
                    self.assertTrue(r.envelope_ok(), r)
                    self.assertIn("another account", r.json()["ErrMsg"])
        with self.subTest(proxy="download link"):
            r = emu.get_url(link, "first")
            self.assertEqual(r.status, 403, r)
            self.assertTrue(r.envelope_ok(), r)
        for action in ("DescribeVault", "DeleteVault"):
            with self.subTest(gateway=action):
                r = emu.gateway_request(action, {"VaultName": "first"}, keys=other)
                self.assertEqual(r.status, 403, r)
                env = r.json()
                self.assertNotEqual(env["RetCode"], 0)
                self.assertIn("another account", env["Message"])
                self.assertEqual(env["SessionId"], r.header("X-SessionId"))
        # Names are global: the other account cannot take an existing name either.
        r = emu.gateway_request("CreateVault", {"VaultName": "first", "Type": ""}, keys=other)
        self.assertNotEqual(r.json()["RetCode"], 0)
        names = [a["name"] for a in emu.archives("first")]
        self.assertIn("keep", names)
        self.assertNotIn("new", names)
        self.assertEqual(emu.proxy_request("GET", "first", "keep").body, b"first account's bytes")
        self.assertIn("first", self.described(self.mine))

    def test_a_vault_deleted_and_made_again_is_seen_at_once(self):
        # Each step changes the vault "moving" and the next request must see the change: the
        # vault in use with an unfinished upload, deleted (the upload with it), made again by the
        # other account, then deleted and made again by the first.
        emu, other = self.emu, self.OTHER
        emu.create_vault("moving")
        r = emu.proxy_request("POST", "moving", "up", query={"uploads": ""})
        self.assertEqual(r.status, 200, r)
        upload = {"uploadId": r.json()["UploadId"]}
        r = emu.proxy_request("PUT", "moving", "up", query=dict(upload, partNumber=0), body=b"p0",
                              content_type="application/octet-stream")
        self.assertEqual(r.status, 200, r)

        def gateway(action, keys):
            body = emu.gateway_request(action, {"VaultName": "moving", "Type": ""}, keys=keys).json()
            self.assertEqual(body["RetCode"], 0, body)

        def put(keys):
            return emu.proxy_request("PUT", "moving", "x", body=b"x", keys=keys).status

        steps = [
            ("in use", None, {"mine": 200, "other's": 403}),
            ("deleted", lambda: (emu.proxy_request("DELETE", "moving", "x"),
                                 gateway("DeleteVault", self.mine)),
             {"mine": 404, "other's": 404}),
            ("made by the other account", lambda: gateway("CreateVault", other),
             {"mine": 403, "other's": 200}),
            ("made again by the first", lambda: (
                emu.proxy_request("DELETE", "moving", "x", keys=other),
                gateway("DeleteVault", other), gateway("CreateVault", self.mine)),
             {"mine": 200, "other's": 403}),
        ]
        for what, change, want in steps:
            with self.subTest(step=what):
                if change:
                    change()
                got = {"mine": put(self.mine), "other's": put(other)}
                self.assertEqual(got, want)
                if what != "in use":
                    # The upload went with the vault, and no later vault of that name revives it.
                    r = emu.proxy_request("PUT", "moving", "up", query=dict(upload, partNumber=1),
                                          body=b"p1", content_type="application/octet-stream")
                    self.assertIn(r.status, (403, 404), r)
                    if want["mine"] == 200:
                        self.assertIn("upload id", r.json()["ErrMsg"])
        emu.proxy_request("DELETE", "moving", "x")
        gateway("DeleteVault", self.mine)


class ControlTest(EmulatorCase):

    def test_request_log_records(self):
        vault = self.new_vault()
        self.emu.clear_requests()
        self.emu.put(vault, "dir/x y.txt", b"12345", content_type="text/plain")
        self.emu.proxy_request("GET", vault, "nope")
        self.emu.gateway_request("DescribeVault", {"VaultName": vault})
        self.emu.archives(vault)  # control requests are not logged
        log = self.emu.requests()
        self.assertEqual([r["seq"] for r in log], sorted(r["seq"] for r in log))
        put, get, gw = log
        self.assertEqual((put["listener"], put["method"], put["path"], put["query"], put["host"],
                          put["body_size"], put["status"], put["vault"], put["archive"]),
                         ("proxy", "PUT", "/dir/x%20y.txt", "", vault + ".local", 5, 200, vault,
                          "dir/x y.txt"))
        self.assertEqual(put["target"], "/dir/x%20y.txt")
        self.assertEqual(put["headers"]["content-type"], "text/plain")
        self.assertTrue(put["headers"]["authorization"].startswith("Quorix "))
        self.assertEqual((get["status"], get["archive"]), (404, "nope"))
        self.assertEqual((gw["listener"], gw["method"], gw["path"]), ("api", "GET", "/"))
        self.assertIn("Action=DescribeVault", gw["query"])
        self.assertEqual(gw["target"], "/?" + gw["query"])
        self.emu.clear_requests()
        self.assertEqual(self.emu.requests(), [])

    def test_session_ids_are_fresh(self):
        vault = self.new_vault()
        ids = [self.emu.proxy_request("GET", vault, "nope").header("X-SessionId")
               for _ in range(5)]
        ids.append(self.emu.put(vault, "a", b"x").header("X-SessionId"))
        self.assertTrue(all(ids))
        self.assertEqual(len(set(ids)), len(ids))

    def test_faults_given_at_start(self):
        rules = [{"method": "GET", "path": "/f", "action": "status", "status": 503, "count": 2}]
        with Emulator(faults=rules) as emu:
            emu.create_vault("v")
            emu.put("v", "f", b"x")
            got = [emu.proxy_request("GET", "v", "f").status for _ in range(3)]
            self.assertEqual(got, [503, 503, 200])


class ControlOffTest(unittest.TestCase):

    def test_control_endpoints_are_off_by_default(self):
        with Emulator(control=False) as emu:
            for method, path, body in [("GET", "/_emulator/requests", None),
                                       ("POST", "/_emulator/faults",
                                        json.dumps({"action": "status", "status": 500}).encode()),
                                       ("GET", "/_emulator/archives?vault=v", None)]:
                with self.subTest(method=method, path=path):
                    r = http_request(emu.api_port, method, path, {"Host": "127.0.0.1"}, body)
                    self.assertNotEqual(r.status, 200, r)
            emu.create_vault("v")
            emu.put("v", "a", b"x")  # no fault was armed
            # Nor does the storage proxy serve them.
            r = http_request(emu.proxy_port, "GET", "/_emulator/requests", {"Host": "v.local"})
            self.assertNotEqual(r.status, 200)


class VerboseLogTest(unittest.TestCase):

    LINE = re.compile(r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (api|proxy) (\S+) "([^"]*)" '
                      r'host="([^"]*)" status=(\d+) received=(\d+) ms=\d+\.\d session=(\S+)$')

    def test_one_line_per_request_on_stderr_only_when_asked(self):
        for verbose in (True, False):
            with self.subTest(verbose=verbose):
                with Emulator(args=["--verbose"] if verbose else []) as emu:
                    emu.create_vault("v")
                    put = emu.put("v", "dir/a b.txt", b"12345")
                    miss = emu.proxy_request("GET", "v", "nope")
                    # A quote from the network is escaped, so each entry stays one parsable line.
                    odd = emu.proxy_request("GET", "v", "x", host='v"1.local')
                    emu.requests()  # control requests are not logged
                    emu.stop()
                    lines = [m.groups() for m in map(self.LINE.match, emu.stderr_text().splitlines())
                             if m]
                if not verbose:
                    self.assertEqual(lines, [])
                    continue
                # Each connection's thread writes its own line once the reply is out, so
                # lines of back-to-back requests may swap places: compare them as a set.
                self.assertEqual(len(lines), 4, lines)
                create = [l for l in lines if l[0] == "api"]
                self.assertEqual(len(create), 1, lines)
                self.assertEqual(create[0][:2], ("api", "GET"))
                self.assertIn("Action=CreateVault", create[0][2])
                self.assertEqual(create[0][4:6], ("200", "0"))
                self.assertCountEqual([l for l in lines if l[0] != "api"], [
                    ("proxy", "PUT", "/dir/a%20b.txt", "v.local", "200", "5", put.header("X-SessionId")),
                    ("proxy", "GET", "/nope", "v.local", "404", "0", miss.header("X-SessionId")),
                    ("proxy", "GET", "/x", "v\\x221.local", "403", "0", odd.header("X-SessionId")),
                ])


if __name__ == "__main__":
    unittest.main()
