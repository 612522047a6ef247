"""The log file (`log_file` in the configuration, or the global `--log-file`): the console's
lines appended to a file that rotates by size, two runs of different folders writing one file
at once without a torn or lost line, and the checks on the three keys."""

import collections
import os
import re
import shutil
import tempfile
import unittest

import zharness as z
from mgmtcase import MgmtCase

REPORT = re.compile(r"^=+\n\|\s+succ\|\s+fail\|\n-+\n\|\s*\d+\|\s*\d+\|\n=+\n", re.M)


def log_text(console):
    """What a Sync wrote to its console less its report table: its log lines."""
    return REPORT.sub("", console)


class LogFile(MgmtCase):

    def setUp(self):
        super().setUp()
        self.vault = self.new_vault()
        self.cli = self.client(self.vault)
        self.logs = tempfile.mkdtemp(prefix="zlogs-")
        self.addCleanup(shutil.rmtree, self.logs, True)
        self.log = os.path.join(self.logs, "run.log")

    def configure(self, **keys):
        cfg = dict(self.cli.config)
        cfg.update(keys)
        self.cli.config = cfg
        self.cli.write_config(cfg)

    def file_text(self, name):
        with open(os.path.join(self.logs, name), "rb") as f:
            return self.cli.text(f.read())

    def tree(self, name, files):
        folder = self.cli.path(name)
        os.makedirs(folder)
        for k in range(files):
            with open(os.path.join(folder, "f%03d.txt" % k), "wb") as f:
                f.write(b"%s %d" % (name.encode(), k))
        return folder

    def test_the_console_lines_are_appended(self):
        self.configure(log_file=z.client_path(self.log))
        first = self.cli.run("DescribeVault", "--vault", self.vault)
        self.assertEqual(first.returncode, 0, first)
        second = self.cli.run("DescribeVault", "--vault", "nosuch")
        self.assertEqual(second.returncode, 1, second)
        self.assertTrue(second.messages("ERROR"), second)
        self.assertEqual(self.file_text("run.log"), first.stdout + second.stdout)

    def test_the_option_wins_over_the_key(self):
        self.configure(log_file=z.client_path(self.log))
        res = self.cli.run("--log-file", z.client_path(os.path.join(self.logs, "other.log")),
                           "DescribeVault", "--vault", self.vault)
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(sorted(os.listdir(self.logs)), ["other.log"])
        self.assertEqual(self.file_text("other.log"), res.stdout)

    def test_two_runs_share_one_rotating_file(self):
        # Two Syncs of different folders at once, a file of about 2 KB, and enough kept files
        # that nothing is dropped: every line either run wrote to its console is in the
        # files exactly once and whole.
        self.configure(log_file=z.client_path(self.log), log_max_mb=0.002, log_keep=1000, log_level=1)
        runs = [self.cli.start("Sync", "--vault", self.vault, "--dir", self.tree(name, 20))
                for name in ("left", "right")]
        results = [r.wait() for r in runs]
        for res in results:
            self.assertEqual(res.returncode, 0, res)
        console = collections.Counter(l for res in results for l in log_text(res.stdout).splitlines())
        self.assertTrue(all(REPORT.search(res.stdout) for res in results))
        names = os.listdir(self.logs)
        self.assertGreater(len(names), 5, names)
        self.assertNotIn("run.log.lock", names)
        in_files = collections.Counter(l for n in names for l in self.file_text(n).splitlines())
        self.assertEqual(in_files, console)
        for n in names:
            self.assertLess(os.path.getsize(os.path.join(self.logs, n)), 2 * 0.002 * 1024 * 1024, n)

    def test_rotation_keeps_the_configured_count(self):
        self.configure(log_file=z.client_path(self.log), log_max_mb=0.001, log_keep=2, log_level=1)
        res = self.cli.run("Sync", "--vault", self.vault, "--dir", self.tree("t", 10))
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(sorted(os.listdir(self.logs)), ["run.log", "run.log.1", "run.log.2"])
        # The newest lines are the console's last ones, in order.
        kept = self.file_text("run.log.2") + self.file_text("run.log.1") + self.file_text("run.log")
        console = log_text(res.stdout)
        self.assertLess(len(kept), len(console))
        self.assertTrue(console.endswith(kept), kept)

    def test_bad_values_are_refused(self):
        missing = z.client_path(os.path.join(self.logs, "no", "run.log"))
        cases = [
            ({"log_max_mb": 0}, "invalid log_max_mb in the config: 0 (a size in MiB above 0 and at most "
                                "1048576, such as 64 or 0.5)"),
            ({"log_max_mb": -1.5}, "invalid log_max_mb in the config: -1.5 (a size in MiB above 0 and at "
                                   "most 1048576, such as 64 or 0.5)"),
            ({"log_max_mb": 2000000}, "invalid log_max_mb in the config: 2e+06 (a size in MiB above 0 and "
                                      "at most 1048576, such as 64 or 0.5)"),
            ({"log_max_mb": "64"}, "config is invalid json format: json: cannot unmarshal string into "
                                   "field Config.log_max_mb of type float64"),
            ({"log_keep": -1}, "invalid log_keep in the config: -1 (a count of old log files from 0 to 1000)"),
            ({"log_keep": 1001}, "invalid log_keep in the config: 1001 (a count of old log files from 0 to "
                                 "1000)"),
            ({"log_keep": 1.5}, "config is invalid json format: json: cannot unmarshal number 1.5 into "
                                "field Config.log_keep of type int64"),
            ({"log_file": 5}, "config is invalid json format: json: cannot unmarshal number into field "
                              "Config.log_file of type string"),
        ]
        if not z.under_wine():
            cases.append(({"log_file": missing},
                          "cannot use log_file: open %s: No such file or directory" % missing))
        for keys, message in cases:
            with self.subTest(keys=keys):
                self.configure(**{"log_file": z.client_path(self.log), "log_max_mb": 64, "log_keep": 5,
                                  **keys})
                self.emu.clear_requests()
                res = self.cli.run("DescribeVault", "--vault", self.vault)
                self.assertEqual(res.returncode, 1, res)
                self.assertEqual(res.stdout, message + "\n")
                self.assertEqual(self.emu.requests(), [])
                self.assertEqual(os.listdir(self.logs), [])


if __name__ == "__main__":
    unittest.main()
