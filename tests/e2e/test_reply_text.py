"""Text of the service that the multipart upload shows: a failed reply's body copied to
standard output and the init reply's upload id are written with their control characters
escaped, so a reply cannot forge log lines or drive the terminal."""

import unittest

from zharness import Client, SharedEmulatorTest


class CopiedReplyBodies(SharedEmulatorTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.emu.create_vault("rt")

    def test_failed_init_reply_body_is_escaped(self):
        cli = Client(self.emu, vault="rt")
        self.addCleanup(cli.close)
        with open(cli.path("f.bin"), "wb") as f:
            f.write(b"x" * 1000)
        body = "refused\n2026/01/01 00:00:00.000000 [INFO]Mput archive [rt:f] success\x1b[2J"
        self.emu.add_fault(method="POST", query_key="uploads", action="status", status=400, body=body)
        res = cli.run("MputArchive", "--vault", "rt", "--file", cli.path("f.bin"), "--archive", "f")
        self.assertIn("refused\\x0a2026/01/01 00:00:00.000000 [INFO]Mput archive [rt:f] success\\x1b[2J",
                      res.stdout)
        self.assertNotIn("\x1b", res.stdout)
        self.assertNotIn("[INFO]Mput archive [rt:f] success\n", res.stdout)

    def test_upload_id_of_the_init_reply_is_escaped(self):
        cli = Client(self.emu, vault="rt")
        self.addCleanup(cli.close)
        with open(cli.path("g.bin"), "wb") as f:
            f.write(b"y" * 1000)
        self.emu.add_fault(method="POST", query_key="uploads", action="status", status=200,
                           body='{"RetCode":0,"UploadId":"u\\u001b[31m","BlkSize":0,"Vault":"rt"}')
        res = cli.run("MputArchive", "--vault", "rt", "--file", cli.path("g.bin"), "--archive", "g")
        self.assertIn("UploadId: u\\x1b[31m", res.stdout)
        self.assertNotIn("\x1b", res.stdout)
        # A part size of 0 fails the upload before any part is sent.
        self.assertIn("the service gave part size 0 for upload u\\x1b[31m", res.stdout)
        self.assertEqual([r for r in self.emu.requests() if r["method"] == "PUT"], [])


if __name__ == "__main__":
    unittest.main()
