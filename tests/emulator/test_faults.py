"""Fault rules: each action, the matching fields, count, and the order of rules."""

import http.client
import json
import os
import socket
import threading
import unittest

from emucase import EmulatorCase
from zharness import EVENT_TIMEOUT, HELD_MS, http_request


class FaultCase(EmulatorCase):

    def setUp(self):
        self.emu.clear_faults()
        self.vault = self.new_vault()

    def tearDown(self):
        self.emu.clear_faults()


class FaultActionTest(FaultCase):

    def test_status_answers_and_changes_nothing(self):
        self.emu.add_fault(method="PUT", action="status", status=503)
        r = self.emu.proxy_request("PUT", self.vault, "a", body=b"x")
        self.assertFailure(r, 503)
        self.assertEqual(self.emu.archives(self.vault), [])
        self.emu.put(self.vault, "a", b"x")  # the rule answered once and is gone
        self.assertEqual(self.emu.faults(), [])

    def test_status_with_own_body_and_headers(self):
        self.emu.put(self.vault, "a", b"x")
        self.emu.add_fault(method="DELETE", action="status", status=500, body="<html>oops</html>",
                           headers={"X-Fault": "yes", "Content-Type": "text/html"})
        r = self.emu.proxy_request("DELETE", self.vault, "a")
        self.assertEqual((r.status, r.body, r.header("X-Fault")), (500, b"<html>oops</html>", "yes"))
        self.assertEqual(self.archive_names(self.vault), ["a"])

    def test_hang_sends_nothing_then_closes(self):
        self.emu.clear_requests()
        self.emu.add_fault(method="GET", action="hang", delay_ms=300)
        self.emu.put(self.vault, "a", b"x")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.emu.proxy_request("GET", self.vault, "a", timeout=20)
        rec = self.wait_logged(lambda r: r["method"] == "GET")
        self.assertEqual(rec["status"], 0)
        self.assertEqual(self.get_bytes(self.vault, "a"), b"x")

    def test_delay_holds_one_request_without_stalling_others_until_released(self):
        self.emu.clear_requests()
        self.emu.add_fault(method="PUT", path="/slow", action="delay", delay_ms=HELD_MS)
        done = {}
        def slow():
            done["slow"] = self.emu.proxy_request("PUT", self.vault, "slow", body=b"late", timeout=EVENT_TIMEOUT)
        t = threading.Thread(target=slow)
        t.start()
        try:
            # Once the delayed request has arrived, another one is served while it waits; the
            # release ends the hold (begun or not yet) of every request logged so far.
            self.wait_logged(lambda r: r["archive"] == "slow")
            self.emu.put(self.vault, "fast", b"early")
            self.assertTrue(t.is_alive(), "delayed request was not held")
            self.emu.release_held()
        finally:
            t.join(EVENT_TIMEOUT)
        self.assertEqual(done["slow"].status, 200, done["slow"])
        self.assertEqual(self.get_bytes(self.vault, "slow"), b"late")

    def test_close_mid_upload_stores_nothing(self):
        self.emu.clear_requests()
        self.emu.add_fault(method="PUT", action="close")
        body = os.urandom(256 * 1024)
        with self.assertRaises((http.client.HTTPException, ConnectionError, socket.timeout)):
            self.emu.proxy_request("PUT", self.vault, "cut", body=body)
        rec = self.wait_logged(lambda r: r["method"] == "PUT" and r["archive"] == "cut")
        self.assertEqual(rec["status"], 0)
        self.assertLess(rec["body_size"], len(body))
        self.assertEqual(self.emu.archives(self.vault), [])

    def test_close_mid_download_sends_part_of_the_body(self):
        data = os.urandom(200000)
        self.emu.put(self.vault, "d", data)
        self.emu.add_fault(method="GET", action="close")
        conn = http.client.HTTPConnection("127.0.0.1", self.emu.proxy_port, timeout=20)
        try:
            conn.request("GET", "/d", headers={
                "Host": self.vault + ".local",
                "Authorization": self.emu.auth_header("GET", self.vault, "d")})
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(int(resp.getheader("Content-Length")), len(data))
            with self.assertRaises(http.client.IncompleteRead) as cm:
                resp.read()
            got = cm.exception.partial
            self.assertGreater(len(got), 0)
            self.assertLess(len(got), len(data))
            self.assertEqual(got, data[:len(got)])
        finally:
            conn.close()

    def test_ignore_range_sends_whole_archive(self):
        data = os.urandom(3000)
        self.emu.put(self.vault, "r", data)
        self.emu.add_fault(action="ignore_range")
        url = self.emu.download_url(self.vault, "r")
        r = self.emu.get_url(url, self.vault, headers={"Range": "bytes=100-199"})
        self.assertEqual((r.status, r.body), (200, data))
        r = self.emu.get_url(url, self.vault, headers={"Range": "bytes=100-199"})
        self.assertEqual((r.status, r.body), (206, data[100:200]))

    def test_body_faults_change_the_reply_in_flight(self):
        data = os.urandom(3000)
        self.emu.put(self.vault, "b", data)
        url = self.emu.download_url(self.vault, "b")
        flipped = bytes([data[100] ^ 0xFF]) + data[101:200]
        cases = [
            # action, Range, status, body, Content-Range
            ("corrupt", None, 200, bytes([data[0] ^ 0xFF]) + data[1:], None),
            ("corrupt", "bytes=100-199", 206, flipped, "bytes 100-199/3000"),
            ("short_body", "bytes=100-199", 206, data[100:150], "bytes 100-199/3000"),
            ("long_body", "bytes=100-199", 206, data[100:200] + b"\xaa" * 1024, "bytes 100-199/3000"),
            ("wrong_range", "bytes=100-199", 206, data[101:201], "bytes 101-200/3000"),
            ("wrong_range", "bytes=2900-2999", 206, data[2899:2999], "bytes 2899-2998/3000"),
        ]
        for action, rng, status, body, content_range in cases:
            with self.subTest(action=action, range=rng):
                self.emu.add_fault(action=action)
                r = self.emu.get_url(url, self.vault, headers={"Range": rng} if rng else None)
                self.assertEqual((r.status, r.body, r.header("Content-Range")), (status, body, content_range))
                # One request only: the next reply is whole again.
                r = self.emu.get_url(url, self.vault)
                self.assertEqual(r.body, data)


class FaultMatchTest(FaultCase):

    def statuses(self, requests):
        return [self.emu.proxy_request(*req[:3], **req[3]).status for req in requests]

    def test_count_answers_that_many(self):
        self.emu.add_fault(method="PUT", action="status", status=502, count=2)
        got = [self.emu.proxy_request("PUT", self.vault, "c", body=b"x").status for _ in range(3)]
        self.assertEqual(got, [502, 502, 200])

    def test_fields_select_the_requests(self):
        self.emu.put(self.vault, "a b", b"x")
        self.emu.put(self.vault, "other", b"x")
        get = lambda name, q=None: ("GET", self.vault, name, {"query": q})
        cases = [
            ("method", {"method": "DELETE"}, [get("a b")], [200]),
            ("path decoded", {"path": "/a b"}, [get("other"), get("a b"), get("a b")],
             [200, 599, 200]),
            ("query key", {"query_key": "k"}, [get("a b", {"j": "1"}), get("a b", {"k": ""})],
             [200, 599]),
            ("query value", {"query_key": "k", "query_value": "2"},
             [get("a b", {"k": "1"}), get("a b", {"k": "2"})], [200, 599]),
            ("listener", {"listener": "api"}, [get("a b")], [200]),
        ]
        for label, rule, requests, expect in cases:
            with self.subTest(label):
                self.emu.clear_faults()
                self.emu.add_fault(action="status", status=599, **rule)
                self.assertEqual(self.statuses(requests), expect)

    def test_query_value_picks_one_part(self):
        r = self.emu.proxy_request("POST", self.vault, "m", query={"uploads": ""})
        uid = r.json()["UploadId"]
        self.emu.add_fault(method="PUT", query_key="partNumber", query_value="1",
                           action="status", status=503)
        part = lambda n: self.emu.proxy_request(
            "PUT", self.vault, "m", body=b"p%d" % n, content_type="application/octet-stream",
            query={"partNumber": n, "uploadId": uid})
        self.assertEqual([part(0).status, part(1).status, part(1).status], [200, 503, 200])

    def test_api_listener_rule(self):
        self.emu.add_fault(listener="api", action="status", status=500, body="down")
        r = self.emu.gateway_request("CreateVault", {"VaultName": "notmade", "Type": ""})
        self.assertEqual((r.status, r.body), (500, b"down"))
        body = self.emu.gateway_request("DescribeVault", {"VaultName": "notmade"}).json()
        self.assertTrue(body["RetCode"] != 0 or not body.get("DataSet"))

    def test_earliest_armed_rule_wins_and_list_shows_armed(self):
        self.emu.add_fault(method="GET", action="status", status=501)
        self.emu.add_fault(method="GET", action="status", status=502, count=2)
        self.assertEqual(len(self.emu.faults()), 2)
        self.emu.put(self.vault, "a", b"x")
        got = [self.emu.proxy_request("GET", self.vault, "a").status for _ in range(4)]
        self.assertEqual(got, [501, 502, 502, 200])
        self.assertEqual(self.emu.faults(), [])

    def test_rules_posted_as_array_and_cleared(self):
        rules = [{"method": "GET", "action": "status", "status": 503},
                 {"method": "HEAD", "action": "status", "status": 503}]
        r = http_request(self.emu.api_port, "POST", "/_emulator/faults",
                         {"Host": "127.0.0.1"}, json.dumps(rules).encode())
        self.assertEqual(r.status, 200, r)
        self.assertEqual(len(self.emu.faults()), 2)
        self.emu.clear_faults()
        self.assertEqual(self.emu.faults(), [])
        self.emu.put(self.vault, "a", b"x")
        self.assertEqual(self.get_bytes(self.vault, "a"), b"x")

    def test_bad_rule_is_refused(self):
        for body in (b"not json", b'{"action": "explode"}', b'{"action": "status", "count": "x"}'):
            with self.subTest(body=body):
                r = http_request(self.emu.api_port, "POST", "/_emulator/faults",
                                 {"Host": "127.0.0.1"}, body)
                self.assertGreaterEqual(r.status, 400, r)
        self.assertEqual(self.emu.faults(), [])


if __name__ == "__main__":
    unittest.main()
