"""The ETag command through the real binary: what it prints for files of telling sizes, and
its messages when there is nothing to compute."""

import os
import types
import unittest

import zharness as z

# The command needs a valid configuration but talks to no service.
NO_SERVICE = types.SimpleNamespace(public_key="pub", private_key="priv", api_port=1, proxy_port=1)


class ETagCommandTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.cli = z.Client(NO_SERVICE)

    @classmethod
    def tearDownClass(cls):
        cls.cli.close()

    def test_prints_the_etag_alone(self):
        # A file of exactly one block is digested as its content here (unlike uploads).
        cases = [("empty", b"", "AAAAANo5o-5ea0sNMlW_75VgGJCv2AcJ"),
                 ("abc", b"abc", "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid"),
                 ("one_block", b"\x01" * z.BLKSIZE, None),
                 ("one_block_and_a_byte", b"\x02" * (z.BLKSIZE + 1), None)]
        for name, data, want in cases:
            with self.subTest(name=name):
                with open(self.cli.path(name), "wb") as f:
                    f.write(data)
                want = want or z.etag_of(data, command_rule=True)
                res = self.cli.run("ETag", "--file", name)
                self.assertEqual((res.returncode, res.stdout), (0, want + "\n"), res)
        self.assertNotEqual(z.etag_of(b"\x01" * z.BLKSIZE, command_rule=True), z.etag_of(b"\x01" * z.BLKSIZE))

    @z.skip_under_wine("the reason comes from the system: Windows words it its own way")
    def test_nothing_to_compute(self):
        os.makedirs(self.cli.path("folder"), exist_ok=True)
        res = self.cli.run("ETag")
        self.assertEqual(res.log_lines, [("ERROR", "miss paramter --file")], res)
        self.assertEqual(res.returncode, 1, res)
        res = self.cli.run("ETag", "--file", "missing.bin")
        self.assertEqual(res.log_lines, [("ERROR", "ETag:  stat missing.bin: no such file or directory")], res)
        self.assertEqual(res.returncode, 1, res)
        # A folder passes the status check; the read fails and its text is printed as well.
        res = self.cli.run("ETag", "--file", "folder")
        self.assertEqual(res.returncode, 1, res)
        [(level, logged), (plain, printed)] = res.log_lines
        self.assertEqual((level, plain), ("ERROR", None), res)
        self.assertEqual(printed, logged)
        self.assertIn("folder", printed)


if __name__ == "__main__":
    unittest.main()
