"""Multipart uploads: init, parts in any order, finish with the ETag list, and the errors."""

import os
import unittest
from concurrent.futures import ThreadPoolExecutor

from emucase import EmulatorCase
from zharness import BLKSIZE, etag_of

OCTET = "application/octet-stream"


class MultipartCase(EmulatorCase):

    def init(self, vault, archive):
        r = self.emu.proxy_request("POST", vault, archive, query={"uploads": ""})
        self.assertEqual(r.status, 200, r)
        body = r.json()
        self.assertEqual(body["RetCode"], 0)
        self.assertTrue(body["UploadId"])
        return body

    def part(self, vault, archive, upload_id, number, data):
        return self.emu.proxy_request("PUT", vault, archive, body=data, content_type=OCTET,
                                      query={"partNumber": number, "uploadId": upload_id})

    def send_part(self, vault, archive, upload_id, number, data):
        r = self.part(vault, archive, upload_id, number, data)
        self.assertEqual(r.status, 200, r)
        self.assertTrue(r.header("Etag"), "part reply without Etag: %r" % r)
        return r.header("Etag").strip('"')

    def finish(self, vault, archive, upload_id, etags, mime=""):
        # The finish request always carries Content-Type, empty when the file has no type.
        return self.emu.proxy_request("POST", vault, archive, query={"uploadId": upload_id},
                                      body=",".join(etags).encode(), content_type=mime,
                                      headers={"Content-Type": mime})


class MultipartTest(MultipartCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Three parts, the last one short: the archive ETag digests three block digests.
        cls.data = os.urandom(2 * BLKSIZE + 12345)

    def parts_of(self, data, blk):
        return [data[i:i + blk] for i in range(0, len(data), blk)]

    def test_parts_out_of_order_then_finish(self):
        vault = self.new_vault()
        init = self.init(vault, "big.bin")
        self.assertEqual(init["BlkSize"], BLKSIZE)
        uid = init["UploadId"]
        parts = self.parts_of(self.data, BLKSIZE)
        etags = {}
        for n in (2, 0, 1):
            etags[n] = self.send_part(vault, "big.bin", uid, n, parts[n])
        self.assertEqual(self.emu.archives(vault), [], "archive visible before finish")

        r = self.finish(vault, "big.bin", uid, [etags[n] for n in range(3)], "text/plain")
        self.assertEqual(r.status, 200, r)
        body = r.json()
        self.assertEqual((body["RetCode"], body["Vault"], body["Archive"], body["ArchiveSize"]),
                         (0, vault, "big.bin", len(self.data)))
        self.assertEqual(r.header("Etag").strip('"'), etag_of(self.data))
        self.assertEqual(self.get_bytes(vault, "big.bin"), self.data)
        rec = self.emu.archives(vault)[0]
        self.assertEqual((rec["size"], rec["etag"], rec["mime"]),
                         (len(self.data), etag_of(self.data), "text/plain"))

    def test_single_small_part_upload(self):
        vault = self.new_vault()
        uid = self.init(vault, "small")["UploadId"]
        etag = self.send_part(vault, "small", uid, 0, b"tiny")
        r = self.finish(vault, "small", uid, [etag])
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Etag").strip('"'), etag_of(b"tiny"))
        self.assertEqual(self.get_bytes(vault, "small"), b"tiny")

    def test_part_sent_again_replaces_the_earlier_one(self):
        vault = self.new_vault()
        uid = self.init(vault, "retry")["UploadId"]
        self.send_part(vault, "retry", uid, 0, b"garbage that a failed attempt left")
        e0 = self.send_part(vault, "retry", uid, 0, b"good ")
        e1 = self.send_part(vault, "retry", uid, 1, b"end")
        r = self.finish(vault, "retry", uid, [e0, e1])
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.get_bytes(vault, "retry"), b"good end")

    def test_parts_sent_at_once_are_all_kept(self):
        # The upload engine sends parts from several threads at the same time.
        vault = self.new_vault()
        uid = self.init(vault, "parallel")["UploadId"]
        parts = [os.urandom(1000 + n) for n in range(12)]
        with ThreadPoolExecutor(6) as pool:
            etags = list(pool.map(lambda n: self.send_part(vault, "parallel", uid, n, parts[n]),
                                  range(len(parts))))
        r = self.finish(vault, "parallel", uid, etags)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.get_bytes(vault, "parallel"), b"".join(parts))

    def test_uploads_of_one_archive_are_independent(self):
        vault = self.new_vault()
        a = self.init(vault, "same")["UploadId"]
        b = self.init(vault, "same")["UploadId"]
        self.assertNotEqual(a, b)
        ea = self.send_part(vault, "same", a, 0, b"from a")
        eb = self.send_part(vault, "same", b, 0, b"from b")
        self.assertEqual(self.finish(vault, "same", b, [eb]).status, 200)
        self.assertEqual(self.get_bytes(vault, "same"), b"from b")
        self.assertEqual(self.finish(vault, "same", a, [ea]).status, 200)
        self.assertEqual(self.get_bytes(vault, "same"), b"from a")


class MultipartErrorTest(MultipartCase):

    def test_finish_list_must_match_the_parts(self):
        vault = self.new_vault()
        uid = self.init(vault, "m")["UploadId"]
        e0 = self.send_part(vault, "m", uid, 0, b"zero")
        e1 = self.send_part(vault, "m", uid, 1, b"one")
        for label, etags in [("swapped", [e1, e0]), ("missing last", [e0]),
                             ("extra", [e0, e1, e1]), ("wrong", [e0, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"]),
                             ("empty", [])]:
            with self.subTest(label):
                self.assertFailure(self.finish(vault, "m", uid, etags))
                self.assertEqual(self.emu.archives(vault), [])
        # A refused finish leaves the upload open.
        self.assertEqual(self.finish(vault, "m", uid, [e0, e1]).status, 200)
        self.assertEqual(self.get_bytes(vault, "m"), b"zeroone")

    def test_finish_with_a_part_missing_is_refused(self):
        vault = self.new_vault()
        uid = self.init(vault, "gap")["UploadId"]
        e0 = self.send_part(vault, "gap", uid, 0, b"a")
        e2 = self.send_part(vault, "gap", uid, 2, b"c")
        self.assertFailure(self.finish(vault, "gap", uid, [e0, e2]))
        self.assertEqual(self.emu.archives(vault), [])

    def test_unknown_upload_id(self):
        vault = self.new_vault()
        self.assertFailure(self.part(vault, "x", "no-such-upload", 0, b"data"))
        self.assertFailure(self.finish(vault, "x", "no-such-upload", [etag_of(b"data")]))
        # An id belongs to its archive.
        uid = self.init(vault, "owner")["UploadId"]
        self.assertFailure(self.part(vault, "other", uid, 0, b"data"))
        self.assertEqual(self.emu.archives(vault), [])

    def test_bad_part_numbers(self):
        vault = self.new_vault()
        uid = self.init(vault, "p")["UploadId"]
        for number in ("-1", "abc", "", "1.5", "99999999999999999999"):
            with self.subTest(partNumber=number):
                self.assertFailure(self.part(vault, "p", uid, number, b"data"))
        self.assertEqual(self.emu.archives(vault), [])

    def test_init_in_unknown_vault(self):
        r = self.emu.proxy_request("POST", "novault", "a", query={"uploads": ""})
        self.assertFailure(r, 404)


if __name__ == "__main__":
    unittest.main()
