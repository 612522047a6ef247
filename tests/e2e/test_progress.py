"""The progress line of directory uploads, Sync and Restore: on standard error when it is a
terminal, with the final figures; nothing of it on standard output, and nothing at all when
standard error is not a terminal."""

import os
import pty
import select
import subprocess
import unittest

import zharness as z

VAULT = "pv"


def run_with_terminal_stderr(cli, *args):
    """Runs the client with standard error on a pseudo-terminal; (status, stdout, stderr)."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(cli.argv(args), cwd=cli.workdir, env=cli.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        slave = None
        err = b""
        out = b""
        while True:
            ready, _, _ = select.select([master, proc.stdout], [], [], 60)
            if not ready:
                proc.kill()
                raise AssertionError("no output for 60 s")
            if proc.stdout in ready:
                chunk = proc.stdout.read1(65536)
                out += chunk
            if master in ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other end closed
                    chunk = b""
                err += chunk
                if not chunk and proc.poll() is not None:
                    break
            if proc.poll() is not None and not select.select([master, proc.stdout], [], [], 0.2)[0]:
                break
        out += proc.stdout.read()
        return proc.wait(), out.decode(), err.decode()
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)


@z.skip_under_wine("a pseudo-terminal is no Windows console")
class Progress(z.EmulatorTest):
    VAULT = VAULT

    def setUp(self):
        super().setUp()
        self.tree = self.cli.path("tree")
        for rel, size in (("a.bin", 1000), ("d/b.bin", 24), ("d/c.bin", 0)):
            z.write_file(os.path.join(self.tree, rel), b"x" * size)
        self.naming = ("--trimpath", self.tree + "/", "--prefix", "p/")

    def test_final_line_on_a_terminal_only(self):
        runs = (
            ("PutArchive", ("--dir", self.tree) + self.naming, "3/3 files uploaded, 1.0 KiB of 1.0 KiB, "),
            ("Sync", ("--dir", self.tree) + self.naming, "3/3 files synced, 1.0 KiB of 1.0 KiB, "),
            ("Restore", ("--dir", self.cli.path("out"), "--prefix", "p/"), "3/3 files restored, 1.0 KiB of 1.0 KiB, "),
        )
        for command, args, final in runs:
            with self.subTest(command=command):
                status, out, err = run_with_terminal_stderr(self.cli, command, "--vault", VAULT, *args)
                self.assertEqual(status, 0, out + err)
                self.assertIn("\r" + final, err)
                self.assertTrue(err.endswith("\r\n"), repr(err))  # the terminal turns "\n" into "\r\n"
                self.assertNotRegex(out, r"\d+/\d+\+? files")  # no progress text
                self.assertNotIn("\r", out)
        # Not a terminal: nothing on standard error.
        res = self.cli.run("Restore", "--vault", VAULT, "--dir", self.cli.path("again"), "--prefix", "p/")
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(res.stderr, "")




if __name__ == "__main__":
    unittest.main()
