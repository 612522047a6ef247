"""Every command over https against the emulator's TLS listeners, trusting a throwaway CA
through ca_file; and the refusals: a certificate for another name, an expired one, one from a
CA that is not trusted, a ca_file that is missing or holds no certificate, a server that speaks
no TLS. A refused run fails with a clear line and exit status 1, and nothing of the request
reaches the service (its request log stays empty) or travels in the clear."""

import os
import re
import signal
import socket
import threading
import time
import unittest

import zharness as z
from test_mdownload_archive import block_recorded
from test_mput_archive import inits, part_numbers, parts, proxy_requests

MIB = 1 << 20


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return data


class HttpsCase(unittest.TestCase):
    """One TLS emulator for the module's transfers; a client per test (its own state)."""

    VAULT = "hv"

    @classmethod
    def setUpClass(cls):
        cls.tls = z.tls_files()
        cls.emu = z.Emulator(tls=cls.tls.good).start()
        cls.emu.create_vault(cls.VAULT)

    @classmethod
    def tearDownClass(cls):
        cls.emu.close()

    def setUp(self):
        # The name path: the vault host "hv.0.1" is what the certificate must be valid for.
        self.cli = z.Client(self.emu, name_path=True)
        self.addCleanup(self.cli.close)
        self.emu.clear_faults()
        self.emu.clear_requests()

    def run_ok(self, *args, cli=None):
        res = (cli or self.cli).run(*args)
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(res.messages("ERROR"), [], res)
        return res

    def assertAllOverTls(self, host=None):
        """Every request since the log was cleared came over TLS; storage-proxy requests named
        the vault's host as the TLS server name."""
        reqs = self.emu.requests()
        self.assertTrue(reqs)
        for r in reqs:
            self.assertTrue(r["tls"], r)
            if r["listener"] == "proxy":
                self.assertEqual(r["sni"], host or self.VAULT + ".0.1", r)

    def assertStored(self, archive, data):
        stored = {a["name"]: a for a in self.emu.archives(self.VAULT)}
        self.assertIn(archive, stored)
        self.assertEqual(stored[archive]["size"], len(data))
        self.assertEqual(stored[archive]["etag"], z.etag_of(data))


class TransfersTest(HttpsCase):

    def test_vault_commands(self):
        res = self.run_ok("CreateVault", "--vault", "hv2")
        self.assertIn("CreateVault Success", res.stdout)
        res = self.run_ok("DescribeVault", "--vault", "hv2")
        self.assertIn("hv2", res.stdout)
        res = self.run_ok("DeleteVault", "--vault", "hv2")
        self.assertIn(("INFO", "DeleteVault: delete vault [hv2] success"), res.log_lines)
        self.assertAllOverTls()

    def test_put_archive_file_on_both_proxy_forms(self):
        data = write(self.cli.path("a.bin"), os.urandom(3 * MIB + 17))
        self.run_ok("PutArchive", "--vault", self.VAULT, "--file", self.cli.path("a.bin"), "--archive", "put/a.bin")
        self.assertStored("put/a.bin", data)
        self.assertAllOverTls()
        # The address path: the certificate is checked for indicated_host.
        self.emu.clear_requests()
        with z.Client(self.emu, vault=self.VAULT) as cli:
            write(cli.path("b.bin"), data)
            self.run_ok("PutArchive", "--vault", self.VAULT, "--file", cli.path("b.bin"), "--archive", "put/b.bin",
                        cli=cli)
        self.assertStored("put/b.bin", data)
        self.assertAllOverTls(host=self.VAULT + ".emu.test")

    def test_put_archive_dir(self):
        tree = self.cli.path("ptree")
        files = {"x.txt": b"x" * 100, "sub/y.bin": os.urandom(70000), "sub/z": b""}
        for name, data in files.items():
            write(os.path.join(tree, name), data)
        self.run_ok("PutArchive", "--vault", self.VAULT, "--dir", tree, "--trimpath", tree, "--prefix", "pd",
                    "--transwinsep")
        for name, data in files.items():
            self.assertStored("pd/" + name, data)
        self.assertAllOverTls()

    def test_mput_archive_file_and_dir(self):
        data = write(self.cli.path("m.bin"), os.urandom(9 * MIB))
        self.run_ok("MputArchive", "--vault", self.VAULT, "--file", self.cli.path("m.bin"), "--archive", "m.bin",
                    "--threads", "3")
        self.assertStored("m.bin", data)
        tree = self.cli.path("mtree")
        files = {"a.bin": os.urandom(5 * MIB), "b/c.txt": b"small"}
        for name, d in files.items():
            write(os.path.join(tree, name), d)
        self.run_ok("MputArchive", "--vault", self.VAULT, "--dir", tree, "--trimpath", tree, "--prefix", "md",
                    "--transwinsep")
        for name, d in files.items():
            self.assertStored("md/" + name, d)
        self.assertAllOverTls()

    def test_interrupted_mput_archive_resumes(self):
        data = write(self.cli.path("r.bin"), os.urandom(10 * MIB))
        # Part 2 stalls, so the run is interrupted with parts 0 and 1 acknowledged.
        self.emu.add_fault(method="PUT", query_key="partNumber", query_value="2", action="delay",
                           delay_ms=z.HELD_MS)
        args = ["MputArchive", "--vault", self.VAULT, "--file", self.cli.path("r.bin"), "--archive", "r.bin",
                "--threads", "3", "--dbinterval", "0"]
        running = self.cli.start(*args)
        self.assertTrue(running.wait_for(r"seq0 ETag[\s\S]*seq1 ETag|seq1 ETag[\s\S]*seq0 ETag"),
                        running.stdout_so_far())
        running.interrupt()
        res = running.wait(timeout=60)
        self.assertEqual(res.returncode, 255, res)
        first_ids = {p["q"]["uploadId"] for p in parts(proxy_requests(self.emu))}
        self.emu.clear_faults()
        self.emu.clear_requests()
        self.run_ok(*args)
        reqs = proxy_requests(self.emu)
        self.assertEqual(inits(reqs), [])
        self.assertEqual(part_numbers(reqs), [2])
        self.assertEqual({p["q"]["uploadId"] for p in parts(reqs)}, first_ids)
        self.assertStored("r.bin", data)
        self.assertAllOverTls()

    def test_download_archive(self):
        data = os.urandom(2 * MIB + 5)
        self.emu.put(self.VAULT, "d.bin", data)
        self.emu.clear_requests()
        self.run_ok("DownloadArchive", "--vault", self.VAULT, "--archive", "d.bin", "--saveas", self.cli.path("d.out"))
        with open(self.cli.path("d.out"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertAllOverTls()

    def test_interrupted_mdownload_archive_resumes(self):
        size = 4 * z.BLKSIZE
        data = os.urandom(size)
        self.emu.put(self.VAULT, "big.bin", data)
        self.emu.add_fault(method="GET", path="/big.bin", action="delay", delay_ms=1500, count=100)
        self.emu.clear_requests()
        out = self.cli.path("big.out")
        args = ["MDownloadArchive", "--vault", self.VAULT, "--archive", "big.bin", "--saveas", out]
        running = self.cli.start(*args, "--threads", "1", "--dbinterval", "0")
        self.assertTrue(running.wait_for(r"\bseq2\b"), running.stdout_so_far())
        # The store writes the record on its own thread: wait until a block is in it.
        self.assertTrue(z.wait_until(lambda: block_recorded(self.cli.home)), "no block was recorded")
        running.interrupt()
        res = running.wait(timeout=60)
        self.assertEqual(res.returncode, 255, res)
        self.emu.clear_faults()
        fetched_before = len([r for r in self.emu.requests() if r["method"] == "GET" and r["status"] == 206])
        self.assertGreaterEqual(fetched_before, 1)
        self.emu.clear_requests()
        res = self.run_ok(*args, "--threads", "2")
        self.assertNotIn("start a fresh new download", res.messages("INFO"))
        blocks = [r for r in self.emu.requests() if r["method"] == "GET"]
        self.assertLess(len(blocks), 4, "the recorded blocks are not fetched again")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertAllOverTls()

    def test_sync(self):
        tree = self.cli.path("stree")
        files = {"s1.txt": b"one", "deep/s2.bin": os.urandom(5 * MIB)}
        for name, data in files.items():
            write(os.path.join(tree, name), data)
        self.run_ok("Sync", "--vault", self.VAULT, "--dir", tree, "--trimpath", tree + "/", "--prefix", "sy/",
                    "--transwinsep")
        for name, data in files.items():
            self.assertStored("sy/" + name, data)
        self.assertAllOverTls()

    def test_faults_and_retries_over_tls(self):
        # A connection dropped halfway through the body, then a 503: the third attempt of the
        # single upload succeeds; a part dropped the same way is sent again.
        data = write(self.cli.path("f.bin"), os.urandom(300000))
        self.emu.add_fault(method="PUT", path="/f.bin", action="close", count=1)
        self.emu.add_fault(method="PUT", path="/f.bin", action="status", status=503, count=1)
        self.run_ok("PutArchive", "--vault", self.VAULT, "--file", self.cli.path("f.bin"), "--archive", "f.bin")
        # The log takes a request's status once its reply is out: the client may be done first.
        deadline = time.monotonic() + z.EVENT_TIMEOUT
        while True:
            statuses = [r["status"] for r in proxy_requests(self.emu)]
            if statuses[-1:] != [0] or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(statuses, [0, 503, 200])
        self.assertStored("f.bin", data)
        self.emu.clear_requests()
        big = write(self.cli.path("g.bin"), os.urandom(6 * MIB))
        self.emu.add_fault(method="PUT", query_key="partNumber", query_value="1", action="close", count=1)
        res = self.cli.run("MputArchive", "--vault", self.VAULT, "--file", self.cli.path("g.bin"), "--archive", "g.bin")
        self.assertEqual(res.returncode, 0, res)
        self.assertIn(("INFO", "Mput archive [hv:g.bin] success"), res.log_lines)
        self.assertEqual(part_numbers(proxy_requests(self.emu)).count(1), 2)
        self.assertStored("g.bin", big)
        self.assertAllOverTls()

    def test_archive_list_and_operations(self):
        self.emu.put(self.VAULT, "ops/one", b"1")
        self.emu.put(self.VAULT, "ops/two", b"22")
        self.emu.clear_requests()
        res = self.run_ok("GetArchiveList", "--vault", self.VAULT, "--prefix", "ops/", "--format", "{key} {fsize}")
        self.assertIn("ops/one 1", res.stdout)
        self.assertIn("ops/two 2", res.stdout)
        res = self.run_ok("ActivateArchive", "--vault", self.VAULT, "--archive", "ops/one")
        self.assertIn("activate archive [ ops/one ] success", res.stdout)
        res = self.run_ok("DeleteArchive", "--vault", self.VAULT, "--archive", "ops/two")
        self.assertIn("delete archive [ ops/two ] success", res.stdout)
        self.assertEqual(sorted(a["name"] for a in self.emu.archives(self.VAULT) if a["name"].startswith("ops/")),
                         ["ops/one"])
        self.assertAllOverTls()


class ClearTextSink(z.StandInSocket):
    """A TCP listener that speaks no TLS: it keeps every byte a client sends it and closes."""

    BACKLOG = 16

    def __init__(self):
        self.received = b""
        self.lock = threading.Lock()
        super().__init__()

    def serve_connection(self, conn):
        conn.settimeout(2)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            with self.lock:
                self.received += chunk
            if len(chunk) < 65536:
                break


class RefusalsTest(unittest.TestCase):
    """Each refusal on the gateway (DescribeVault) and on the storage proxy (PutArchive)."""

    @classmethod
    def setUpClass(cls):
        cls.tls = z.tls_files()

    def setUp(self):
        self.data = os.urandom(1000)

    def commands(self, cli, multipart=False):
        write(cli.path("f.bin"), self.data)
        cmds = (("DescribeVault", "--vault", "hv"),
                ("PutArchive", "--vault", "hv", "--file", cli.path("f.bin"), "--archive", "f.bin"))
        if multipart:
            cmds += (("MputArchive", "--vault", "hv", "--file", cli.path("f.bin"), "--archive", "f.bin"),)
        return cmds

    def assertRefused(self, res, reason):
        self.assertEqual(res.returncode, 1, res)
        self.assertTrue(any(reason in m for m in res.messages("ERROR")), res)
        self.assertNotIn("success", res.stdout.lower())

    def check_refused(self, cert, ca, reasons):
        """Both commands against an emulator serving `cert`, with `ca` as ca_file (None: none)
        fail with one of `reasons`, and nothing reaches the service."""
        with z.Emulator(tls=cert) as emu:
            emu.create_vault("hv")
            cli = z.Client(emu, name_path=True)
            self.addCleanup(cli.close)
            cfg = dict(cli.config, ca_file=z.client_path(ca) if ca else None)
            if ca is None:
                del cfg["ca_file"]
            cli.write_config(cfg)
            for args in self.commands(cli, multipart=True):
                emu.clear_requests()
                res = cli.run(*args)
                self.assertEqual(res.returncode, 1, res)
                # A refused certificate is refused again on every attempt: the multipart upload
                # (which makes up to 100) gives up after the first.
                self.assertLessEqual(res.stdout.count("Multiupload Init..."), 1, res)
                errors = " ".join(res.messages("ERROR"))
                self.assertTrue(any(r in errors for r in reasons), res)
                self.assertNotIn("success", res.stdout.lower())
                self.assertEqual(emu.requests(), [], "nothing may reach the service")
            self.assertEqual(emu.archives("hv"), [])

    def test_certificates_the_client_does_not_accept(self):
        # The reasons of libcurl with OpenSSL (Linux), then with Schannel (Windows), which checks
        # the chain, the dates and the name itself when it has a ca_file.
        cases = (
            ("another host name", self.tls.wrong_name,
             ("no alternative certificate subject name matches", "failed to match connection hostname")),
            ("expired", self.tls.expired, ("certificate has expired", "CERT_TRUST_IS_NOT_TIME_VALID")),
            ("an untrusted CA", self.tls.rogue,
             ("unable to get local issuer certificate", "CERT_TRUST_IS_PARTIAL_CHAIN")),
        )
        for what, cert, reasons in cases:
            with self.subTest(what):
                self.check_refused(cert, self.tls.ca, reasons)

    @z.skip_under_wine("without a ca_file the check is Wine's Schannel's, which accepts any certificate")
    def test_without_ca_file_the_private_ca_is_not_trusted(self):
        self.check_refused(self.tls.good, None, ("unable to get local issuer certificate",))

    def test_ca_file_missing_or_without_a_certificate_sends_nothing(self):
        with z.Emulator(tls=self.tls.good) as emu:
            emu.create_vault("hv")
            cli = z.Client(emu, name_path=True)
            self.addCleanup(cli.close)
            garbage = cli.path("garbage.pem")
            write(garbage, b"-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
            empty = cli.path("empty.pem")
            write(empty, b"")
            missing = cli.path("missing.pem")
            cases = (
                # The C runtime's text on either system.
                (missing, "cannot read ca_file %s: no such file or directory" % missing),
                (garbage, "ca_file %s holds no certificate (a PEM block -----BEGIN CERTIFICATE-----)" % garbage),
                (empty, "ca_file %s holds no certificate (a PEM block -----BEGIN CERTIFICATE-----)" % empty),
            )
            if not z.under_wine():  # FIFOs are no Windows files
                fifo = cli.path("ca.fifo")
                os.mkfifo(fifo)  # with no writer, it held the open for ever
                cases += ((fifo, "cannot read ca_file %s: not a regular file" % fifo),)
            for path, line in cases:
                cli.write_config(dict(cli.config, ca_file=z.client_path(path)))
                for args in self.commands(cli):
                    with self.subTest(ca_file=os.path.basename(path), command=args[0]):
                        emu.clear_requests()
                        res = cli.run(*args)
                        self.assertEqual(res.returncode, 1, res)
                        self.assertEqual(res.stdout, line + "\n")
                        self.assertEqual(emu.requests(), [])

    def test_a_server_without_tls_sees_no_request_in_the_clear(self):
        sink = ClearTextSink()
        self.addCleanup(sink.close)
        with z.Emulator(tls=self.tls.good) as emu:
            cli = z.Client(emu, name_path=True)
            self.addCleanup(cli.close)
            cfg = dict(cli.config, api_host="https://127.0.0.1:%d" % sink.port,
                       proxy_host="https://127.0.1:%d" % sink.port)
            cli.write_config(cfg)
            for args in self.commands(cli):
                with self.subTest(command=args[0]):
                    res = cli.run(*args)
                    self.assertEqual(res.returncode, 1, res)
                    self.assertTrue(res.messages("ERROR"), res)
        with sink.lock:
            got = sink.received
        self.assertTrue(got, "the client made no connection at all")
        for secret in (emu.public_key, emu.private_key, "Quorix", "PUT ", "GET ", "Action=", "f.bin"):
            self.assertNotIn(secret.encode(), got)
        # What arrived is a TLS handshake record (content type 22).
        self.assertEqual(got[0], 0x16)


class EmulatorTlsTest(unittest.TestCase):
    """The emulator's own side: start-up checks of the files, and the idle limit and the
    connection cap on TLS connections."""

    @classmethod
    def setUpClass(cls):
        cls.tls = z.tls_files()

    @z.skip_under_wine("the emulator is the Linux one; its own checks are tested on Linux")
    def test_bad_certificate_or_key_stops_the_start(self):
        junk = os.path.join(os.path.dirname(self.tls.ca), "junk.pem")
        write(junk, b"not pem\n")
        good = self.tls.good
        rogue_ca_key = self.tls.rogue_ca[:-len(".pem")] + ".key"  # not the certificate's key
        cases = (
            (good.cert, os.path.join(os.path.dirname(junk), "nope.key"), "cannot read TLS file "),
            (junk, good.key, "cannot use TLS certificate %s: " % junk),
            (good.cert, junk, "cannot use TLS private key %s: " % junk),
            (good.cert, rogue_ca_key, "cannot use TLS private key %s: " % rogue_ca_key),
        )
        for cert, key, message in cases:
            with self.subTest(message=message):
                emu = z.Emulator(tls=z.TlsCert(cert, key, self.tls.ca))
                self.addCleanup(emu.close)
                with self.assertRaises(RuntimeError) as cm:
                    emu.start()
                self.assertIn("exited with 1", str(cm.exception))
                self.assertIn("zephlore-emulator: " + message, emu.stderr_text())

    @z.skip_under_wine("the emulator is the Linux one; its own checks are tested on Linux")
    def test_idle_limit_and_connection_cap_hold_over_tls(self):
        import ssl
        ctx = ssl.create_default_context(cafile=self.tls.ca)
        with z.Emulator(tls=self.tls.good, args=["--idle-timeout", "1", "--max-connections", "1"]) as emu:
            # A connection that completes its handshake and then sends nothing is closed.
            raw = socket.create_connection(("127.0.0.1", emu.api_port), timeout=10)
            conn = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
            self.assertEqual(conn.version() in ("TLSv1.2", "TLSv1.3"), True)
            # The cap: a second connection while the first is open is closed at once.
            other = socket.create_connection(("127.0.0.1", emu.proxy_port), timeout=10)
            with self.assertRaises((ssl.SSLError, OSError)):
                ctx.wrap_socket(other, server_hostname="127.0.0.1")
            other.close()
            started = time.monotonic()
            self.assertEqual(conn.recv(100), b"")  # closed by the emulator
            self.assertLess(time.monotonic() - started, 9)
            conn.close()

    @z.skip_under_wine("the emulator is the Linux one; its own checks are tested on Linux")
    def test_silent_client_framing_and_plain_http_on_a_tls_listener(self):
        import ssl
        ctx = ssl.create_default_context(cafile=self.tls.ca)
        with z.Emulator(tls=self.tls.good, args=["--idle-timeout", "1"]) as emu:
            # A client that never starts its handshake is closed after the idle limit.
            silent = socket.create_connection(("127.0.0.1", emu.api_port), timeout=10)
            started = time.monotonic()
            self.assertEqual(silent.recv(100), b"")
            self.assertGreater(time.monotonic() - started, 0.5)
            silent.close()
            # Framing is as strict over TLS: a transfer coding that is not served gets 501 and
            # ends the connection.
            conn = ctx.wrap_socket(socket.create_connection(("127.0.0.1", emu.proxy_port), timeout=10),
                                   server_hostname="127.0.0.1")
            conn.sendall(b"PUT /x HTTP/1.1\r\nHost: hv.local\r\nTransfer-Encoding: gzip\r\n\r\n"
                         b"GET /y HTTP/1.1\r\nHost: hv.local\r\n\r\n")
            got = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
            conn.close()
            self.assertTrue(got.startswith(b"HTTP/1.1 501 "), got)
            self.assertEqual(got.count(b"HTTP/1.1 "), 1, got)
            # Plain HTTP on a TLS listener is no request.
            got = z.raw_exchange(emu.proxy_port, b"GET / HTTP/1.1\r\nHost: hv.local\r\n\r\n")
            self.assertNotIn(b"HTTP/1.1", got)
            self.assertEqual(emu.requests(), [])


if __name__ == "__main__":
    unittest.main()
