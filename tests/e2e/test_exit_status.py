"""The exit status of the management and download commands, against the emulator: 0 when the
command did what was asked, 1 when it failed (a missing or refused option, arguments left
over, a configuration that cannot be used, a failed request, a reply that does not say it
succeeded), 2 for global options that cannot be parsed."""

import signal
import time
import unittest

import zharness as z
from mgmtcase import MgmtCase, closed_port


class ExitStatus(MgmtCase):

    def test_table(self):
        v = self.new_vault()
        self.emu.put(v, "a", b"archive a")
        self.emu.put(v, "b", b"archive b")
        holder, dead = closed_port()
        self.addCleanup(holder.close)
        fresh = self.new_vault(create=False)
        gone = self.new_vault()
        page_without_retcode = '{"NextMarker":"","DataSet":[]}'
        cases = [
            # (args, fault rule or None, config changes, exit status)
            # The frame.
            ((), None, {}, 0),
            (("help",), None, {}, 0),
            (("help", "GetArchiveList"), None, {}, 0),
            (("help", "nosuch"), None, {}, 0),
            (("version",), None, {}, 0),
            (("version", "extra"), None, {}, 1),
            (("-x", "version"), None, {}, 2),
            (("nosuch",), None, {}, 1),
            (("version",), None, {"api_host": ""}, 1),  # an invalid configuration
            # Vault commands.
            (("CreateVault", "--vault", fresh), None, {}, 0),
            (("CreateVault",), None, {}, 1),
            (("CreateVault", "--vault", fresh), None, {}, 1),  # exists now
            (("CreateVault", "-x", "--vault", "x1"), None, {}, 1),
            (("DescribeVault",), None, {}, 0),
            (("DescribeVault", "--vault", "nosuch"), None, {}, 1),
            (("DescribeVault", "stray"), None, {}, 1),
            (("DescribeVault",), {"listener": "api", "status": 500, "body": '{"RetCode":0}'}, {}, 1),
            (("DescribeVault",), {"listener": "api", "status": 200, "body": "{}"}, {}, 1),
            (("DescribeVault",), None, {"api_host": "127.0.0.1:%d" % dead}, 1),
            (("DeleteVault", "--vault", gone), None, {}, 0),
            (("DeleteVault", "--vault", gone), None, {}, 1),  # gone now
            (("DeleteVault",), None, {}, 1),
            # Listing.
            (("GetArchiveList", "--vault", v), None, {}, 0),
            (("GetArchiveList",), None, {}, 1),
            (("GetArchiveList", "--vault", v, "--limit", "10001"), None, {}, 1),
            (("GetArchiveList", "--vault", v, "--pattern", "(a"), None, {}, 1),
            (("GetArchiveList", "--vault", v, "stray"), None, {}, 1),
            (("GetArchiveList", "--vault", v), {"method": "POST", "path": "/", "status": 500}, {}, 1),
            (("GetArchiveList", "--vault", v),
             {"method": "POST", "path": "/", "status": 200, "body": page_without_retcode}, {}, 1),
            (("GetArchiveList", "--vault", v), None, {"indicated_host": ""}, 1),
            # Deletion and activation.
            (("ActivateArchive", "--vault", v, "--archive", "a"), None, {}, 0),
            (("ActivateArchive", "--vault", v, "--archive", "nosuch"), None, {}, 1),
            (("ActivateArchive", "--vault", v), None, {}, 1),
            (("DeleteArchive", "--vault", v, "--archive", "b"), None, {}, 0),
            (("DeleteArchive", "--vault", v, "--archive", "b"), None, {}, 1),  # gone now
            (("DeleteArchive", "--archive", "a"), None, {}, 1),
            (("DeleteArchive", "--vault", v, "--archive", "a"), None, {"proxy_host": "127.0.1:%d" % dead}, 1),
            # Download.
            (("DownloadArchive", "--vault", v, "--archive", "a", "--saveas", "out", "--progressbar=false"),
             None, {}, 0),
            (("DownloadArchive", "--vault", v, "--archive", "a", "--saveas", "x", "--showurl"), None, {}, 0),
            (("DownloadArchive", "--vault", v, "--archive", "nosuch", "--saveas", "out"), None, {}, 1),
            (("DownloadArchive", "--vault", v, "--archive", "a"), None, {}, 1),
            (("DownloadArchive", "--vault", v, "--archive", "a", "--saveas", "s", "--expires", "-1"), None, {}, 1),
            (("DownloadArchive", "--vault", v, "--archive", "a", "--saveas", "s", "stray"), None, {}, 1),
            (("DownloadArchive", "--vault", v, "--archive", "a", "--saveas", "no/such/dir/out"), None, {}, 1),
            (("DownloadArchive", "--vault", v, "--archive", "a", "--saveas", "out"),
             {"method": "GET", "status": 503}, {}, 1),
        ]
        for args, fault, config, want in cases:
            with self.subTest(args=args, fault=fault, config=config):
                self.emu.clear_faults()
                if fault:
                    self.fault(**fault)
                cli = self.client(v, **config)
                res = cli.run(*args, timeout=60)
                self.assertEqual(res.returncode, want, res)
                if want == 1 and args and args[0] not in ("version", "nosuch"):
                    # Every failure shows an error line or the command's usage.
                    self.assertTrue(res.messages("ERROR") or "usage: " in res.stdout, res)

    def test_an_interrupt_of_any_command_ends_with_255(self):
        v = self.new_vault()
        self.emu.put(v, "a", b"archive a")
        cases = [
            (("DescribeVault",), "api"),
            (("CreateVault", "--vault", self.new_vault(create=False)), "api"),
            (("DeleteVault", "--vault", v), "api"),
            (("GetArchiveList", "--vault", v), "proxy"),
            (("DeleteArchive", "--vault", v, "--archive", "a"), "proxy"),
            (("ActivateArchive", "--vault", v, "--archive", "a"), "proxy"),
        ]
        cli = self.client(v)
        for args, listener in cases:
            for sig in z.interrupt_signals((signal.SIGINT, signal.SIGTERM, signal.SIGHUP)):
                with self.subTest(args=args, signal=sig.name):
                    self.emu.clear_faults()
                    self.fault(listener=listener, action="hang")
                    before = len(self.emu.requests())
                    proc = cli.start(*args)
                    # Interrupted while its request waits for the reply.
                    deadline = time.monotonic() + z.EVENT_TIMEOUT
                    while len(self.emu.requests()) == before and time.monotonic() < deadline:
                        time.sleep(0.02)
                    proc.proc.send_signal(sig)
                    res = proc.wait(timeout=30)
                    self.assertEqual(res.returncode, 255, res)
        self.emu.clear_faults()


if __name__ == "__main__":
    unittest.main()
