"""Archive operations on the storage proxy: upload, download, ranges, listing, deletion,
activation, archive names and malformed requests."""

import os
import socket
import unittest
from concurrent.futures import ThreadPoolExecutor

from emucase import EmulatorCase
from zharness import BLKSIZE, etag_of, quote_path, raw_exchange


def list_page(emu, vault, limit, marker="", prefix=""):
    r = emu.proxy_request("POST", vault, "",
                          query={"list": "", "Marker": marker, "Prefix": prefix, "Limit": limit})
    return r


class UploadDownloadTest(EmulatorCase):

    def test_put_get_head_keep_bytes_etag_and_type(self):
        vault = self.new_vault()
        # Sizes around the block boundary decide how the ETag is digested.
        cases = [(0, "text/plain"), (3, "application/octet-stream"), (1000, ""),
                 (BLKSIZE, "video/mp4"), (BLKSIZE + 1, "application/zip")]
        for size, mime in cases:
            with self.subTest(size=size, mime=mime):
                data = b"abc" if size == 3 else os.urandom(size)
                name = "f%d" % size
                r = self.emu.proxy_request("PUT", vault, name, body=data, content_type=mime)
                self.assertEqual(r.status, 200, r)
                self.assertTrue(r.header("X-SessionId"))
                self.assertEqual(self.get_bytes(vault, name), data)
                head = self.emu.proxy_request("HEAD", vault, name)
                self.assertEqual(head.status, 200, head)
                self.assertEqual(int(head.header("Content-Length")), size)
                self.assertEqual(head.body, b"")
                rec = {a["name"]: a for a in self.emu.archives(vault)}[name]
                self.assertEqual(rec["size"], size)
                self.assertEqual(rec["etag"], etag_of(data))
                self.assertEqual(rec["mime"], mime)

    def test_put_again_replaces_archive(self):
        vault = self.new_vault()
        self.emu.put(vault, "a", b"first version, longer")
        self.emu.put(vault, "a", b"second")
        self.assertEqual(self.get_bytes(vault, "a"), b"second")
        self.assertEqual([a["size"] for a in self.emu.archives(vault)], [6])

    def test_uploads_at_once_to_one_vault_are_all_kept(self):
        # Directory uploads send several files of one vault at the same time.
        vault = self.new_vault()
        files = {"f%02d" % n: os.urandom(2000 + n) for n in range(16)}
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda kv: self.emu.put(vault, *kv), files.items()))
        self.assertEqual(self.archive_names(vault), sorted(files))
        for name, data in files.items():
            self.assertEqual(self.get_bytes(vault, name), data, name)

    def test_download_link_and_head_as_the_client_sends_them(self):
        vault = self.new_vault()
        data = os.urandom(5000)
        self.emu.put(vault, "dl.bin", data)
        r = self.emu.get_url(self.emu.download_url(vault, "dl.bin"), vault)
        self.assertEqual((r.status, r.body), (200, data))
        # The size query carries the header signature and a query signed over HEAD.
        head_url = self.emu.download_url(vault, "dl.bin", method="HEAD")
        r = self.emu.get_url(head_url, vault, method="HEAD",
                             headers={"Authorization": self.emu.auth_header("HEAD", vault, "dl.bin")})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(int(r.header("Content-Length")), 5000)

    def test_reads_carry_the_etag_of_the_upload(self):
        # A download checks what it got against the Etag header, so every read of the
        # archive (whole, ranged, size query, link) sends exactly what the PUT answered.
        vault = self.new_vault()
        data = os.urandom(3000)
        put_etag = self.emu.put(vault, "e.bin", data).header("Etag")
        self.assertEqual(put_etag, '"%s"' % etag_of(data))
        link = self.emu.download_url(vault, "e.bin")
        reads = {
            "GET": self.emu.proxy_request("GET", vault, "e.bin"),
            "HEAD": self.emu.proxy_request("HEAD", vault, "e.bin"),
            "206": self.emu.proxy_request("GET", vault, "e.bin", headers={"Range": "bytes=5-9"}),
            "link": self.emu.get_url(link, vault),
            "link 206": self.emu.get_url(link, vault, headers={"Range": "bytes=-10"}),
        }
        for what, r in reads.items():
            with self.subTest(read=what):
                self.assertIn(r.status, (200, 206), r)
                self.assertEqual(r.header("Etag"), put_etag)
        # The header is spelled "Etag" on the wire, as the part and finish replies spell it.
        raw = raw_exchange(self.emu.proxy_port, (
            "HEAD /e.bin HTTP/1.1\r\nHost: %s.local\r\nAuthorization: %s\r\n\r\n"
            % (vault, self.emu.auth_header("HEAD", vault, "e.bin"))).encode())
        self.assertIn(b"\r\nEtag: " + put_etag.encode() + b"\r\n", raw)

    def test_both_host_forms_name_the_vault(self):
        vault = self.new_vault()
        for host in (vault + ".local", "%s.0.1:%d" % (vault, self.emu.proxy_port)):
            with self.subTest(host=host):
                name = "via-" + host
                r = self.emu.proxy_request("PUT", vault, name, body=b"x", host=host)
                self.assertEqual(r.status, 200, r)
                r = self.emu.proxy_request("GET", vault, name, host=host)
                self.assertEqual(r.body, b"x")
        self.assertEqual(len(self.emu.archives(vault)), 2)


class RangeTest(EmulatorCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = os.urandom(1000)
        cls.vault = "ranges"
        cls.emu.create_vault(cls.vault)
        cls.emu.put(cls.vault, "r.bin", cls.data)

    def ranged(self, header):
        url = self.emu.download_url(self.vault, "r.bin")
        return self.emu.get_url(url, self.vault, headers={"Range": header})

    def test_ranges_inside_give_206_with_exact_bytes(self):
        for first, last, end in [(0, 0, 0), (10, 99, 99), (999, 999, 999), (0, 999, 999),
                                 (990, 5000, 999)]:
            with self.subTest(first=first, last=last):
                r = self.ranged("bytes=%d-%d" % (first, last))
                self.assertEqual(r.status, 206, r)
                self.assertEqual(r.body, self.data[first:end + 1])
                self.assertEqual(r.header("Content-Range"), "bytes %d-%d/1000" % (first, end))
                self.assertEqual(int(r.header("Content-Length")), end - first + 1)

    def test_ranges_outside_give_416(self):
        for header in ("bytes=1000-1000", "bytes=5000-6000"):
            with self.subTest(range=header):
                r = self.ranged(header)
                self.assertEqual(r.status, 416, r)
                self.assertTrue(r.header("X-SessionId"))


class ListingTest(EmulatorCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vault = "listing"
        cls.emu.create_vault(cls.vault)
        # Created out of order: the listing must come back in name order.
        cls.names = ["b/2", "a", "b/1", "c d", "ab", "b/10", "z", "B"]
        for n in cls.names:
            cls.emu.put(cls.vault, n, n.encode(), content_type="text/plain")

    def test_pages_follow_next_marker_in_name_order(self):
        for limit in (1, 3, 8, 100):
            with self.subTest(limit=limit):
                seen, marker, pages = [], "", 0
                while True:
                    r = list_page(self.emu, self.vault, limit, marker)
                    self.assertEqual(r.status, 200, r)
                    body = r.json()
                    self.assertEqual(body["RetCode"], 0)
                    self.assertLessEqual(len(body["DataSet"]), limit)
                    seen += [e["ArchiveName"] for e in body["DataSet"]]
                    marker = body["NextMarker"]
                    pages += 1
                    self.assertLess(pages, 20, "listing does not end")
                    if not marker:
                        break
                self.assertEqual(seen, sorted(self.names))

    def test_entries_describe_archives(self):
        body = list_page(self.emu, self.vault, 100, prefix="c").json()
        self.assertEqual(len(body["DataSet"]), 1)
        e = body["DataSet"][0]
        self.assertEqual((e["VaultName"], e["ArchiveName"], e["Size"], e["MimeType"], e["Hash"]),
                         (self.vault, "c d", 3, "text/plain", etag_of(b"c d")))
        self.assertGreater(e["CreateTime"], 0)
        self.assertGreaterEqual(e["ModifyTime"], e["CreateTime"])

    def test_prefix_and_marker(self):
        for prefix, expect in [("b/", ["b/1", "b/10", "b/2"]), ("a", ["a", "ab"]), ("x", []),
                               ("B", ["B"])]:
            with self.subTest(prefix=prefix):
                body = list_page(self.emu, self.vault, 100, prefix=prefix).json()
                self.assertEqual([e["ArchiveName"] for e in body["DataSet"]], expect)
                self.assertEqual(body["NextMarker"], "")
        # A marker taken from a page resumes after what that page returned.
        first = list_page(self.emu, self.vault, 2).json()
        rest = list_page(self.emu, self.vault, 100, marker=first["NextMarker"]).json()
        self.assertEqual([e["ArchiveName"] for e in first["DataSet"] + rest["DataSet"]],
                         sorted(self.names))

    def test_empty_vault_lists_nothing(self):
        body = list_page(self.emu, self.new_vault(), 20).json()
        self.assertEqual((body["RetCode"], body["DataSet"] or [], body["NextMarker"]), (0, [], ""))


class DeleteActivateTest(EmulatorCase):

    def test_delete_answers_204_and_removes(self):
        vault = self.new_vault()
        self.emu.put(vault, "gone", b"x")
        self.emu.put(vault, "kept", b"y")
        r = self.emu.proxy_request("DELETE", vault, "gone")
        self.assertEqual(r.status, 204, r)
        self.assertTrue(r.header("X-SessionId"))
        self.assertFailure(self.emu.proxy_request("GET", vault, "gone"), 404)
        self.assertEqual(self.archive_names(vault), ["kept"])

    def test_activate_answers_200_and_marks(self):
        vault = self.new_vault()
        self.emu.put(vault, "cold", b"x")
        r = self.emu.proxy_request("POST", vault, "cold", query={"activate": ""})
        self.assertEqual(r.status, 200, r)
        self.assertTrue(r.header("X-SessionId"))
        self.assertTrue(self.emu.archives(vault)[0]["activated"])


class ArchiveNameTest(EmulatorCase):

    NAMES = ["dir/sub/file name.txt", "what?.txt", "hash#tag", "na\u00efve-\u00fc\u6587.txt",
             "a+b=c&d", "100%.txt", "semi;colon:at@,$", "  lead and trail  ", "~tilde_",
             "../../up", "x//y"]

    def test_names_round_trip_through_every_operation(self):
        vault = self.new_vault()
        for name in self.NAMES:
            with self.subTest(name=name):
                self.emu.clear_requests()
                data = name.encode("utf-8")
                self.emu.put(vault, name, data)
                log = self.emu.requests()[-1]
                self.assertEqual(log["archive"], name)
                self.assertEqual(log["path"], "/" + quote_path(name))
                self.assertEqual(self.get_bytes(vault, name), data)
                r = self.emu.get_url(self.emu.download_url(vault, name), vault)
                self.assertEqual(r.body, data)
        listed = list_page(self.emu, vault, 100).json()["DataSet"]
        self.assertEqual([e["ArchiveName"] for e in listed], sorted(self.NAMES))
        for name in self.NAMES:
            self.assertEqual(self.emu.proxy_request("DELETE", vault, name).status, 204, name)
        self.assertEqual(self.emu.archives(vault), [])


class BadRequestTest(EmulatorCase):

    def test_unknown_vault_and_archive_give_404(self):
        vault = self.new_vault()
        cases = [("PUT", "novault", "a", None, b"x"),
                 ("GET", "novault", "a", None, None),
                 ("POST", "novault", "", {"list": "", "Marker": "", "Prefix": "", "Limit": 5}, None),
                 ("GET", vault, "missing", None, None),
                 ("DELETE", vault, "missing", None, None),
                 ("POST", vault, "missing", {"activate": ""}, None)]
        for method, v, archive, query, body in cases:
            with self.subTest(method=method, vault=v, archive=archive):
                r = self.emu.proxy_request(method, v, archive, query=query, body=body)
                self.assertFailure(r, 404)
        head = self.emu.proxy_request("HEAD", vault, "missing")
        self.assertEqual(head.status, 404)
        self.assertTrue(head.header("X-SessionId"))
        self.assertEqual(self.emu.archives(vault), [])

    def test_put_with_empty_name_is_refused(self):
        vault = self.new_vault()
        self.assertFailure(self.emu.proxy_request("PUT", vault, "", body=b"x"))
        self.assertEqual(self.emu.archives(vault), [])

    def test_body_shorter_than_declared_stores_nothing(self):
        vault = self.new_vault()
        self.emu.put(vault, "old", b"old content")
        for name in ("new", "old"):
            with self.subTest(name=name):
                head = ("PUT /%s HTTP/1.1\r\nHost: %s.local\r\nAuthorization: %s\r\n"
                        "Content-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\n"
                        % (name, vault, self.emu.auth_header("PUT", vault, name,
                                                             "application/octet-stream")))
                reply = raw_exchange(self.emu.proxy_port, head.encode() + b"y" * 400)
                self.assertFalse(reply.startswith(b"HTTP/1.1 200"), reply)
        self.assertEqual(self.archive_names(vault), ["old"])
        self.assertEqual(self.get_bytes(vault, "old"), b"old content")

    def test_connection_dropped_mid_body_stores_nothing(self):
        vault = self.new_vault()
        head = ("PUT /cut HTTP/1.1\r\nHost: %s.local\r\nAuthorization: %s\r\n"
                "Content-Length: 100000\r\n\r\n" % (vault, self.emu.auth_header("PUT", vault, "cut")))
        with socket.create_connection(("127.0.0.1", self.emu.proxy_port)) as s:
            s.sendall(head.encode() + b"z" * 50000)
        rec = self.wait_logged(lambda r: r["archive"] == "cut")
        self.assertNotEqual(rec["status"], 200)
        # The next request on a new connection is served and sees no archive.
        self.assertFailure(self.emu.proxy_request("GET", vault, "cut"), 404)
        self.assertEqual(self.emu.archives(vault), [])


if __name__ == "__main__":
    unittest.main()
