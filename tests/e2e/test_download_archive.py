"""DownloadArchive through the real binary against zephlore-emulator: bytes round-trip, the
signed link of --showurl, option checks, failure reports, and the saved file left whole when a
download breaks off."""

import os
import re
import threading
import time
import unittest
import urllib.parse

import zharness
from zharness import Client, quote_path, form_encode, sign_proxy

VAULT = "dlv"
OLD = b"the user's previous file\n" * 100


def listing(folder):
    return sorted(os.listdir(folder))


class DownloadCase(zharness.SharedEmulatorTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.emu.create_vault(VAULT)

    def setUp(self):
        self.emu.clear_faults()
        self.emu.clear_requests()

    def client(self, **kw):
        cli = Client(self.emu, vault=VAULT, **kw)
        self.addCleanup(cli.close)
        return cli

    def download(self, cli, archive, saveas="out.bin", *extra):
        return cli.run("DownloadArchive", "--vault", VAULT, "--archive", archive, "--saveas", saveas,
                       "--progressbar=false", *extra)

    def with_old_file(self, cli, name="out.bin"):
        with open(cli.path(name), "wb") as f:
            f.write(OLD)

    def assert_old_file_kept(self, cli, name="out.bin"):
        with open(cli.path(name), "rb") as f:
            self.assertEqual(f.read(), OLD)
        self.assertEqual(listing(cli.workdir), sorted(["config.cfg", name]))


class RoundTrip(DownloadCase):
    ARCHIVES = {
        "plain.bin": os.urandom(5 * 1024 * 1024 + 3),
        "dir/sub name.txt": b"hello world\n",
        "empty": b"",
        "odd ?#%+&=;\u00fc.dat": os.urandom(1000),
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for name, data in cls.ARCHIVES.items():
            cls.emu.put(VAULT, name, data)

    def test_bytes_arrive_exactly_over_both_address_forms(self):
        for name_path in (False, True):
            cli = self.client(name_path=name_path)
            for archive, data in self.ARCHIVES.items():
                with self.subTest(name_path=name_path, archive=archive):
                    if os.path.exists(cli.path("out.bin")):
                        os.remove(cli.path("out.bin"))
                    res = self.download(cli, archive)
                    self.assertEqual(res.returncode, 0, res)
                    self.assertEqual(res.log_lines,
                                     [("INFO", "Download [%s:%s] success, save as [out.bin]" % (VAULT, archive))])
                    with open(cli.path("out.bin"), "rb") as f:
                        self.assertTrue(f.read() == data)
                    self.assertEqual(listing(cli.workdir), ["config.cfg", "out.bin"])

    def test_request_carries_the_link_and_no_authorization_header(self):
        cli = self.client(name_path=True)
        res = self.download(cli, "dir/sub name.txt")
        self.assertEqual(res.returncode, 0, res)
        [req] = self.emu.requests()
        self.assertEqual(req["method"], "GET")
        self.assertEqual(req["path"], "/dir/sub%20name.txt")
        self.assertEqual(req["host"], "%s.0.1:%d" % (VAULT, self.emu.proxy_port))
        self.assertNotIn("authorization", req["headers"])
        self.assertEqual(req["headers"]["user-agent"], "Zephlore Manager:0.0.5")
        self.assertEqual(req["query"], form_encode({
            "QuorixPublicKey": self.emu.public_key,
            "Signature": sign_proxy(self.emu.private_key, "GET", "/%s/dir/sub name.txt" % VAULT)}))

    def test_replaces_an_existing_file_keeping_its_mode(self):
        cli = self.client()
        self.with_old_file(cli)
        os.chmod(cli.path("out.bin"), 0o600)
        res = self.download(cli, "plain.bin")
        self.assertEqual(res.returncode, 0, res)
        with open(cli.path("out.bin"), "rb") as f:
            self.assertTrue(f.read() == self.ARCHIVES["plain.bin"])
        if not zharness.under_wine():  # Windows files have no POSIX permission bits to keep
            self.assertEqual(os.stat(cli.path("out.bin")).st_mode & 0o777, 0o600)
        self.assertEqual(listing(cli.workdir), ["config.cfg", "out.bin"])

    def test_progress_bar(self):
        # Standard output is no console here: each redraw is ">" and the label, with neither
        # carriage returns nor "=", and the log line follows on the same line.
        cli = self.client()
        res = cli.run("DownloadArchive", "--vault", VAULT, "--archive", "plain.bin", "--saveas", "out.bin")
        self.assertEqual(res.returncode, 0, res)
        self.assertRegex(res.stdout, r"^(>\[\d+\.0%\])*>\[100\.0%\]\d{4}/\d{2}/\d{2} ")
        self.assertNotIn("\r", res.stdout)
        self.assertTrue(res.stdout.endswith("[INFO]Download [dlv:plain.bin] success, save as [out.bin]\n"))
        res = self.download(cli, "plain.bin")
        self.assertNotIn("%]", res.stdout)


class ShowUrl(DownloadCase):
    ARCHIVE = "dir/a b.txt"

    def showurl(self, *extra, **config):
        cli = self.client(**config)
        self.emu.clear_requests()
        before = int(time.time())
        res = cli.run("DownloadArchive", "--vault", VAULT, "--archive", self.ARCHIVE, "--saveas", "x",
                      "--showurl", *extra)
        after = int(time.time())
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(self.emu.requests(), [], "--showurl must send nothing")
        self.assertEqual(listing(cli.workdir), ["config.cfg"])
        return res, before, after

    def test_link_forms(self):
        sig = sign_proxy(self.emu.private_key, "GET", "/%s/%s" % (VAULT, self.ARCHIVE))
        signed = form_encode({"QuorixPublicKey": self.emu.public_key, "Signature": sig})
        cases = [
            # options, configuration, the link (EXP stands for the expiry time)
            ((), {"proxy_host": "proxy.region.example.com"},
             "http://dlv.region.example.com:80/dir/a%20b.txt?" + signed),
            (("--expires", "3600"), {"proxy_host": "proxy.region.example.com", "port": 8080},
             "http://dlv.region.example.com:8080/dir/a%20b.txt?Expires=EXP&" + signed),
            (("--auth=false",), {"proxy_host": "proxy.region.example.com"},
             "http://dlv.region.example.com:80/dir/a%20b.txt"),
            (("--auth=false", "--expires=3600"), {"proxy_host": "proxy.region.example.com"},
             "http://dlv.region.example.com:80/dir/a%20b.txt"),
            # Everything from the first "." on is kept; a port in proxy_host is the link's port.
            ((), {"proxy_host": "127.0.1:9381", "port": 81},
             "http://dlv.0.1:9381/dir/a%20b.txt?" + signed),
            ((), {"proxy_host": "http://proxy.example.com:8443"},
             "http://dlv.example.com:8443/dir/a%20b.txt?" + signed),
            ((), {"proxy_host": "localhost"}, "http://dlv:80/dir/a%20b.txt?" + signed),
            # An https proxy gives an https link, on 443 unless a port is given.
            ((), {"proxy_host": "https://proxy.example.com"}, "https://dlv.example.com:443/dir/a%20b.txt?" + signed),
            ((), {"proxy_host": "https://proxy.example.com", "port": 8443},
             "https://dlv.example.com:8443/dir/a%20b.txt?" + signed),
            ((), {"proxy_host": "https://proxy.example.com:9443", "port": 8443},
             "https://dlv.example.com:9443/dir/a%20b.txt?" + signed),
        ]
        for extra, config, want in cases:
            with self.subTest(extra=extra, config=config):
                res, before, after = self.showurl(*extra, **config)
                [(level, url)] = res.log_lines
                self.assertEqual(level, "INFO")
                m = re.search(r"Expires=(\d+)", url)
                if "EXP" in want:
                    self.assertIsNotNone(m, url)
                    self.assertTrue(before + 3600 <= int(m.group(1)) <= after + 3600, url)
                    want = want.replace("EXP", m.group(1))
                self.assertEqual(url, want)

    def test_link_is_accepted_by_the_service(self):
        self.emu.put(VAULT, self.ARCHIVE, b"shared by link")
        for extra in ((), ("--expires", "600")):
            with self.subTest(extra=extra):
                res, _, _ = self.showurl(*extra)
                url = res.log_lines[0][1]
                query = urllib.parse.urlsplit(url).query
                target = "/" + quote_path(self.ARCHIVE) + "?" + query
                reply = zharness.http_request(self.emu.proxy_port, "GET", target, {"Host": VAULT + ".local"})
                self.assertEqual((reply.status, reply.body), (200, b"shared by link"))

    def test_hidden_at_log_level_3(self):
        res, _, _ = self.showurl(log_level=3)
        self.assertEqual(res.stdout, "")


class OptionChecks(DownloadCase):
    def test_refused_before_anything_is_sent(self):
        need = "download archive must indicate vault, archive and local save name at the same time"
        cases = [
            (("--archive", "a", "--saveas", "s"), need),
            (("--vault", VAULT, "--saveas", "s"), need),
            (("--vault", VAULT, "--archive", "a"), need),
            (("--vault", VAULT, "--archive", "a", "--saveas", "s", "--expires", "-1"),
             "download expire time must not be less than 0"),
            (("--vault", VAULT, "--archive", "a", "--saveas", "s", "--expires=-1", "--showurl"),
             "download expire time must not be less than 0"),
        ]
        cli = self.client()
        for args, message in cases:
            with self.subTest(args=args):
                res = cli.run("DownloadArchive", *args)
                self.assertEqual((res.returncode, res.log_lines), (1, [("ERROR", message)]), res)
        res = cli.run("DownloadArchive", "--vault", VAULT, "--archive", "a", "--saveas", "s", "left")
        self.assertTrue(res.stdout.startswith("usage: DownloadArchive [--vault vaultname]"), res)
        self.assertEqual(self.emu.requests(), [])
        self.assertEqual(listing(cli.workdir), ["config.cfg"])


class Failures(DownloadCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.emu.put(VAULT, "big.bin", os.urandom(8 * 1024 * 1024))

    def test_refused_replies_log_the_failure_and_keep_the_old_file(self):
        cases = [
            # archive, fault rule or None, client config, expected lines (regexes)
            ("nosuch", None, {},
             [r"DownloadArchive \[ nosuch \] failed\.", r"Download faile reason:  \S.*", r"sessionid:  \S+"]),
            ("big.bin", None, {"private_key": "not-the-key"},
             [r"DownloadArchive \[ big\.bin \] failed\.", r"Download faile reason:  \S.*", r"sessionid:  \S+"]),
            # The reason is shown even when the envelope says RetCode 0.
            ("big.bin", {"status": 404, "body": '{"RetCode": 0}', "headers": {"X-SessionId": "sid-7"}}, {},
             [r"DownloadArchive \[ big\.bin \] failed\.", r"Download faile reason:  ", r"sessionid:  sid-7"]),
            ("big.bin", {"status": 503, "body": "<html>busy</html>"}, {},
             [r"DownloadArchive \[ big\.bin \] failed\.", r"Decode error message failed:  \S.*"]),
        ]
        for archive, fault, config, want in cases:
            with self.subTest(archive=archive, fault=fault, config=config):
                cli = self.client(**config)
                self.with_old_file(cli)
                if fault:
                    self.emu.add_fault(method="GET", action="status", **fault)
                res = self.download(cli, archive)
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual([lv for lv, _ in res.log_lines], ["ERROR"] * len(want), res)
                for (_, msg), pattern in zip(res.log_lines, want):
                    self.assertRegex(msg, "^" + pattern + "$")
                self.assert_old_file_kept(cli)

    def test_broken_transfers_keep_the_old_file(self):
        dead = zharness.free_port()
        cases = [
            # what breaks, client config, expected line (regex)
            ("close", {}, r'DownloadArchive: write local file \[ out\.bin \],  Get "http://127\.0\.0\.1:\d+/big\.bin\?.*": .+'),
            # Whole, but altered in flight: not the archive its Etag names.
            ("corrupt", {}, r"DownloadArchive:  etag mismatch: the service's archive is \[[\w-]{32}\], "
                            r"the downloaded file is \[[\w-]{32}\]"),
            (None, {"proxy_host": "127.0.0.1:%d" % dead}, r'DownloadArchive:  Get "http://127\.0\.0\.1:%d/big\.bin\?.*": .+' % dead),
            (None, {"indicated_host": ""}, r"host is IP,then should use indicated_host"),
            (None, {"proxy_host": "nonexistent.invalid:1"}, r"DNS resolve error:  .+"),
        ]
        for fault, config, pattern in cases:
            with self.subTest(fault=fault, config=config):
                cli = self.client(**config)
                self.with_old_file(cli)
                if fault:
                    self.emu.add_fault(method="GET", path="/big.bin", action=fault)
                res = self.download(cli, "big.bin")
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(len(res.log_lines), 1, res)
                self.assertEqual(res.log_lines[0][0], "ERROR")
                self.assertRegex(res.log_lines[0][1], "^" + pattern + "$")
                self.assert_old_file_kept(cli)

    def test_unwritable_target_is_reported_with_its_folder(self):
        cli = self.client()
        res = self.download(cli, "big.bin", "no/such/folder/out.bin")
        # The folder as the system names it, and the system's text.
        want = ("no\\such\\folder: Path not found." if zharness.under_wine()
                else "no/such/folder: no such file or directory")
        self.assertEqual(res.log_lines, [("ERROR", "DownloadArchive:  create temporary file in " + want)])
        self.assertEqual(listing(cli.workdir), ["config.cfg"])


class StalledProxy(zharness.StandInSocket):
    """A stand-in proxy that answers 200 with a large declared length, sends the first part of
    the body, then falls silent until released."""

    ONCE = True

    def __init__(self, declared=50 * 1024 * 1024, sent=1024 * 1024):
        self.declared, self.sent = declared, sent
        self.release = threading.Event()
        super().__init__()

    def serve_connection(self, conn):
        if zharness.read_request_head(conn) is None:
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.declared)
        conn.sendall(b"z" * self.sent)
        self.release.wait(60)

    def close(self):
        self.release.set()
        super().close()


class CannedProxy(zharness.StandInSocket):
    """A stand-in proxy that answers every request with the same raw reply, then closes."""

    def __init__(self, reply):
        self.reply = reply
        super().__init__()

    def serve_connection(self, conn):
        zharness.read_request_head(conn)
        conn.sendall(self.reply)


def chunked(body, size=65536):
    out = b""
    for i in range(0, len(body), size):
        part = body[i:i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


class HostileReplies(DownloadCase):
    def proxy(self, reply):
        stub = CannedProxy(reply)
        self.addCleanup(stub.close)
        cli = self.client(proxy_host="127.0.0.1:%d" % stub.port)
        self.with_old_file(cli)
        return cli

    def test_body_without_length_keeps_the_progress_output_small(self):
        # No Content-Length: nothing to be proportional to, so each redraw is a short label
        # (a 4 MiB body used to write about 1.4 GB of "=" to a pipe).
        body = os.urandom(4 * 1024 * 1024)
        cli = self.proxy(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body))
        res = cli.run("DownloadArchive", "--vault", VAULT, "--archive", "a", "--saveas", "out.bin")
        self.assertEqual(res.returncode, 0, res)
        with open(cli.path("out.bin"), "rb") as f:
            self.assertTrue(f.read() == body)
        self.assertLess(len(res.stdout), 64 * 1024)
        self.assertNotIn("=", res.stdout)
        self.assertRegex(res.stdout, r"^(>\[\d+ bytes\])*>\[4194304 bytes\]\d{4}/\d{2}/\d{2} ")
        self.assertTrue(res.stdout.endswith("[INFO]Download [dlv:a] success, save as [out.bin]\n"), res)

    def test_unreadable_content_length_fails_and_keeps_the_old_file(self):
        for length in (b"99999999999999999999", b"18446744073709551616"):
            with self.subTest(length=length):
                cli = self.proxy(b"HTTP/1.1 200 OK\r\nContent-Length: " + length + b"\r\n\r\n" + b"z" * 100000)
                res = cli.run("DownloadArchive", "--vault", VAULT, "--archive", "a", "--saveas", "out.bin")
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(res.log_lines, [("ERROR", 'DownloadArchive:  the reply declares an unreadable '
                                                           'Content-Length "%s"' % length.decode())])
                self.assert_old_file_kept(cli)

    def test_texts_of_the_reply_are_escaped(self):
        body = b'{"RetCode":1,"ErrMsg":"gone\\n2026/01/01 00:00:00.000000 [INFO]Download [dlv:a] success"}'
        cli = self.proxy(b"HTTP/1.1 404 Not Found\r\nX-SessionId: s\x1b[31m\r\nContent-Length: %d\r\n\r\n"
                         % len(body) + body)
        res = cli.run("DownloadArchive", "--vault", VAULT, "--archive", "a", "--saveas", "out\x07.bin",
                      "--progressbar=false")
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(res.log_lines, [
            ("ERROR", "DownloadArchive [ a ] failed."),
            ("ERROR", "Download faile reason:  gone\\x0a2026/01/01 00:00:00.000000 [INFO]Download [dlv:a] success"),
            ("ERROR", "sessionid:  s\\x1b[31m"),
        ])
        self.assert_old_file_kept(cli)


class Interrupt(DownloadCase):
    def test_interrupt_removes_the_temporary_file(self):
        stub = StalledProxy()
        self.addCleanup(stub.close)
        cli = self.client(proxy_host="127.0.0.1:%d" % stub.port)
        self.with_old_file(cli)
        proc = cli.start("DownloadArchive", "--vault", VAULT, "--archive", "a", "--saveas", "out.bin",
                         "--progressbar=false")
        deadline = time.monotonic() + zharness.EVENT_TIMEOUT
        while len(listing(cli.workdir)) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        [temp] = [n for n in listing(cli.workdir) if n not in ("config.cfg", "out.bin")]
        self.assertTrue(temp.startswith(".out.bin."), temp)
        # Interrupted once the body has begun to land in the temporary file (how much of what
        # the stub sent is written by then depends on the transfer's buffers).
        while os.path.getsize(cli.path(temp)) == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertGreater(os.path.getsize(cli.path(temp)), 0)
        proc.interrupt()
        res = proc.wait(30)
        self.assertEqual(res.returncode, 255, res)
        self.assert_old_file_kept(cli)


if __name__ == "__main__":
    unittest.main()
