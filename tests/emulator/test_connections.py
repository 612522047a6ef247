"""Connections at socket level: request framing (no byte of one request is read as another),
the idle limit, the connection cap, failing accepts, and the bound of the request log."""

import os
import socket
import stat
import threading
import time
import unittest

from emucase import EmulatorCase
from zharness import Emulator, binary_path, raw_exchange


def read_until_closed(sock, limit=30):
    """Every byte the server sends until it closes; fails the test when it does not close
    within `limit` seconds."""
    sock.settimeout(limit)
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return got
            got += chunk
    except ConnectionResetError:
        return got
    except socket.timeout:
        raise AssertionError("the server did not close the connection; got %r" % got[:300])


def read_reply(sock):
    """One reply with a Content-Length body, read whole."""
    sock.settimeout(10)
    got = b""
    while True:
        head, sep, rest = got.partition(b"\r\n\r\n")
        if sep:
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(rest) >= length:
                return got
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return got
        if not chunk:
            return got
        got += chunk


def exchange_or_closed(port, data):
    """raw_exchange, or b"" when the server closed (or reset) before the client was done."""
    try:
        return raw_exchange(port, data)
    except OSError:
        return b""


def replies_in(data):
    return data.count(b"HTTP/1.1 ")


class FramingTest(EmulatorCase):
    """A request whose body cannot be framed is answered 400 (501 for a transfer coding that is
    not served) and ends its connection: what follows it is never run as a request."""

    def setUp(self):
        self.vault = self.new_vault()
        self.emu.put(self.vault, "keep", b"must survive")

    def head(self, method, archive, *lines, keys=None):
        auth = self.emu.auth_header(method, self.vault, archive, keys=keys)
        return ("%s /%s HTTP/1.1\r\nHost: %s.local\r\nAuthorization: %s\r\n%s\r\n"
                % (method, archive, self.vault, auth, "".join(l + "\r\n" for l in lines))).encode()

    def smuggled(self):
        """A complete, validly signed request that would delete "keep" if it ran."""
        return self.head("DELETE", "keep")

    def send_open(self, data):
        """Sends data on a connection left open for writing; the server must close it."""
        with socket.create_connection(("127.0.0.1", self.emu.proxy_port), timeout=10) as s:
            s.sendall(data)
            return read_until_closed(s)

    def assertRefused(self, got, status, stored_name):
        self.assertTrue(got.startswith(b"HTTP/1.1 %d " % status), got[:300])
        self.assertEqual(replies_in(got), 1, "a second request was answered: %r" % got)
        body = got.split(b"\r\n\r\n", 1)[1]
        self.assertIn(b'"RetCode":%d' % (status * 100), body)
        self.assertIn(b'"SessionId"', body)
        names = self.archive_names(self.vault)
        self.assertIn("keep", names)
        self.assertNotIn(stored_name, names)
        self.assertEqual(self.get_bytes(self.vault, "keep"), b"must survive")

    def test_content_length_beyond_a_signed_64_bit_length(self):
        for length in ("9223372036854775808", "18446744073709551615", "18446744073709551616",
                       "99999999999999999999999999"):
            with self.subTest(length=length):
                got = self.send_open(self.head("PUT", "a", "Content-Length: " + length)
                                     + self.smuggled())
                self.assertRefused(got, 400, "a")
        # The largest length that fits is framed as a body: the bytes after the header are
        # its start, never a request (the body ends early and nothing is stored).
        got = raw_exchange(self.emu.proxy_port, self.head(
            "PUT", "b", "Content-Length: 9223372036854775807") + self.smuggled())
        self.assertEqual(replies_in(got), 1, got)
        self.assertTrue(got.startswith(b"HTTP/1.1 400 "), got[:300])
        self.assertNotIn("b", self.archive_names(self.vault))
        self.assertIn("keep", self.archive_names(self.vault))

    def test_malformed_chunked_bodies(self):
        te = "Transfer-Encoding: chunked"
        cases = [
            ("size not hex", [te], b"zz\r\nabc\r\n0\r\n\r\n"),
            ("size over 64 bits", [te], b"10000000000000000\r\nabc\r\n0\r\n\r\n"),
            ("size over a signed length", [te], b"8000000000000000\r\nabc\r\n0\r\n\r\n"),
            ("data longer than its size", [te], b"3\r\nabcdef\r\n0\r\n\r\n"),
            ("with Content-Length too", [te, "Content-Length: 5"], b"5\r\nabcde\r\n0\r\n\r\n"),
        ]
        for label, lines, body in cases:
            with self.subTest(label):
                got = self.send_open(self.head("PUT", "c", *lines) + body + self.smuggled())
                self.assertRefused(got, 400, "c")
        with self.subTest("no last chunk before the peer closes"):
            got = raw_exchange(self.emu.proxy_port, self.head("PUT", "c", te) + b"3\r\nabc\r\n")
            self.assertRefused(got, 400, "c")
        with self.subTest("refused by signature before the body was read"):
            got = self.send_open(self.head("PUT", "c", te, keys=("nobody", "x"))
                                 + b"zz\r\n" + self.smuggled())
            self.assertRefused(got, 400, "c")

    def test_transfer_codings_other_than_chunked(self):
        for coding in ("gzip, chunked", "gzip", "chunked, gzip", "identity", "chunked;x=1", "br, chunked"):
            with self.subTest(coding=coding):
                got = self.send_open(self.head("PUT", "t", "Transfer-Encoding: " + coding)
                                     + b"3\r\nabc\r\n0\r\n\r\n" + self.smuggled())
                self.assertRefused(got, 501, "t")
        # Chunked alone is served.
        got = raw_exchange(self.emu.proxy_port, self.head("PUT", "t", "Transfer-Encoding: Chunked")
                           + b"3\r\nabc\r\n0\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:300])
        self.assertEqual(self.get_bytes(self.vault, "t"), b"abc")

    def test_gateway_refusals_carry_its_envelope(self):
        got = raw_exchange(self.emu.api_port, b"GET /?Action=DescribeVault HTTP/1.1\r\nHost: x\r\n"
                                              b"Transfer-Encoding: gzip\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 501 "), got[:300])
        self.assertIn(b'"Message":', got)


class IdleLimitTest(EmulatorCase):
    """With --idle-timeout 1, a connection that sends nothing for a second is closed."""

    EMULATOR = {"args": ["--idle-timeout", "1"]}

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.emu.proxy_port), timeout=10)

    def get_request(self, vault, archive):
        return ("GET /%s HTTP/1.1\r\nHost: %s.local\r\nAuthorization: %s\r\n\r\n"
                % (archive, vault, self.emu.auth_header("GET", vault, archive))).encode()

    def test_quiet_connections_are_closed(self):
        vault = self.new_vault()
        self.emu.put(vault, "a", b"abc")
        with self.subTest("between requests"):
            with self.connect() as s:
                # Requests that follow each other closely share the connection.
                for _ in range(3):
                    s.sendall(self.get_request(vault, "a"))
                    time.sleep(0.3)
                got = read_until_closed(s)
                self.assertEqual(replies_in(got), 3, got)
                self.assertTrue(got.endswith(b"abc"), got[-50:])
        with self.subTest("in the middle of a header"):
            with self.connect() as s:
                s.sendall(b"GET /a HTTP/1.1\r\nHost: " + vault.encode())
                self.assertEqual(read_until_closed(s), b"")
        with self.subTest("in the middle of a body"):
            with self.connect() as s:
                s.sendall(("PUT /b HTTP/1.1\r\nHost: %s.local\r\nAuthorization: %s\r\n"
                           "Content-Length: 100\r\n\r\n0123456789"
                           % (vault, self.emu.auth_header("PUT", vault, "b"))).encode())
                self.assertEqual(read_until_closed(s), b"")
            self.assertEqual(self.archive_names(vault), ["a"])

    def test_a_body_that_keeps_coming_is_not_cut(self):
        # The limit is on silence, not on the length of a request.
        vault = self.new_vault()
        with self.connect() as s:
            s.sendall(("PUT /slow HTTP/1.1\r\nHost: %s.local\r\nAuthorization: %s\r\n"
                       "Content-Length: 6\r\n\r\n"
                       % (vault, self.emu.auth_header("PUT", vault, "slow"))).encode())
            for b in b"abcdef":
                time.sleep(0.4)
                s.sendall(bytes([b]))
            self.assertTrue(read_reply(s).startswith(b"HTTP/1.1 200 "))
        self.assertEqual(self.get_bytes(vault, "slow"), b"abcdef")

    def test_hang_fault_outlasts_the_idle_limit(self):
        vault = self.new_vault()
        self.emu.put(vault, "a", b"abc")
        self.emu.add_fault(method="GET", action="hang", delay_ms=2500)
        started = time.monotonic()
        with self.connect() as s:
            s.sendall(self.get_request(vault, "a"))
            self.assertEqual(read_until_closed(s), b"")
        self.assertGreaterEqual(time.monotonic() - started, 2.4)


class ConnectionCapTest(EmulatorCase):
    """With --max-connections 4, a fifth client is refused at once while four are open, and
    served once they are gone."""

    EMULATOR = {"args": ["--max-connections", "4", "--idle-timeout", "3"]}

    def test_cap_refuses_at_once_and_frees_with_the_idle_ones(self):
        vault = self.new_vault()
        self.emu.put(vault, "a", b"abc")
        request = ("GET /a HTTP/1.1\r\nHost: %s.local\r\nAuthorization: %s\r\n\r\n"
                   % (vault, self.emu.auth_header("GET", vault, "a"))).encode()
        idle = []
        try:
            # The connections of the requests above end on the emulator's side a moment after
            # the client closed them: until then they count, and a new one may be refused.
            deadline = time.monotonic() + 10
            while len(idle) < 4:
                s = socket.create_connection(("127.0.0.1", self.emu.proxy_port), timeout=10)
                s.sendall(request)
                got = read_reply(s)
                if got.endswith(b"abc"):
                    idle.append(s)
                    continue
                s.close()
                self.assertLess(time.monotonic(), deadline, got)
                time.sleep(0.05)
            # Connected and saying nothing: answered 503 with the envelope, then closed.
            with socket.create_connection(("127.0.0.1", self.emu.proxy_port), timeout=10) as s:
                got = read_until_closed(s, limit=2)
            self.assertTrue(got.startswith(b"HTTP/1.1 503 "), got)
            self.assertIn(b'"RetCode":50300', got)
            self.assertIn(b"--max-connections", got)
            # A client that sends at once sees the 503 or a closed connection, never a reply.
            self.assertNotIn(b"abc", exchange_or_closed(self.emu.proxy_port, request))
            # The refusals did not wait for the idle ones: they are still open and served.
            idle[0].sendall(request)
            self.assertTrue(read_reply(idle[0]).endswith(b"abc"))
            # Then the idle limit ends them, and a new client is served.
            for s in idle:
                self.assertEqual(read_until_closed(s), b"")
        finally:
            for s in idle:
                s.close()
        deadline = time.monotonic() + 10
        while True:
            got = exchange_or_closed(self.emu.proxy_port, request)
            if got.startswith(b"HTTP/1.1 200 ") or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertTrue(got.startswith(b"HTTP/1.1 200 ") and got.endswith(b"abc"), got)
        self.assertIn("refused a connection", self.emu.stderr_text())


class AcceptFailureTest(unittest.TestCase):
    """Out of descriptors, accept fails until a connection ends: said at most once a second,
    and the emulator serves again afterwards."""

    def test_failing_accepts_are_logged_once_a_second(self):
        tmp = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zemu-nofile-%d" % os.getpid())
        with open(tmp, "w") as f:
            f.write('#!/bin/sh\nulimit -n 48\nexec "%s" "$@"\n'
                    % binary_path("ZEPHLORE_EMULATOR"))
        os.chmod(tmp, stat.S_IRWXU)
        emu = Emulator(binary=tmp, args=["--idle-timeout", "30"])
        try:
            emu.start()
            emu.create_vault("v")
            self.assertIn("file descriptors", emu.stderr_text())  # warned at start
            held = []
            started = time.monotonic()
            try:
                for _ in range(80):
                    held.append(socket.create_connection(("127.0.0.1", emu.proxy_port), timeout=10))
                time.sleep(3)
                elapsed = time.monotonic() - started
                failures = emu.stderr_text().count("failed: Too many open files")
                self.assertGreaterEqual(failures, 1, emu.stderr_text())
                self.assertLessEqual(failures, int(elapsed) + 2, emu.stderr_text())
            finally:
                for s in held:
                    s.close()
            deadline = time.monotonic() + 20
            while True:
                r = emu.gateway_request("DescribeVault", {"VaultName": "v"})
                if r.status == 200 or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(r.json()["RetCode"], 0, r)
        finally:
            emu.close()
            os.unlink(tmp)


class RequestLogBoundTest(EmulatorCase):

    def test_log_keeps_the_latest_ten_thousand(self):
        total = 10050
        with socket.create_connection(("127.0.0.1", self.emu.proxy_port), timeout=30) as s:
            got = []
            reader = threading.Thread(target=lambda: got.append(read_until_closed(s, limit=60)))
            reader.start()
            data = b"".join(b"GET /n%d HTTP/1.1\r\nHost: v.local\r\n\r\n" % i
                            for i in range(total - 1))
            s.sendall(data + b"GET /n%d HTTP/1.1\r\nHost: v.local\r\nConnection: close\r\n\r\n"
                      % (total - 1))
            reader.join()
        self.assertEqual(replies_in(got[0]), total)
        records = self.emu.requests()
        self.assertEqual(len(records), 10000)
        self.assertEqual([r["path"] for r in records[:1] + records[-1:]],
                         ["/n%d" % (total - 10000), "/n%d" % (total - 1)])
        self.assertEqual(records[-1]["seq"] - records[0]["seq"], 9999)


if __name__ == "__main__":
    unittest.main()
