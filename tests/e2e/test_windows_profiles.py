"""The Windows client under a user profile whose folder name is not ASCII or holds a blank
(C:\\users\\José, Łukasz, 张伟, Ann Lee): every command that keeps state under
USERPROFILE\\.zephlore works there, and an interrupted MputArchive and MDownloadArchive resume
from their records. Wine gives every process the USERPROFILE of the prefix's registry (HKCU\\Volatile
Environment), so each case sets it there for its runs and puts the prefix's own back after them;
the client's state stays in that profile. Skipped on Linux."""

import contextlib
import glob
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import zharness as z

# Two names the Western code page holds (one with a blank), two it does not.
PROFILES = ["Jos\u00e9", "\u0141ukasz", "\u5f20\u4f1f", "Ann Lee"]


def profile_dir(user):
    return os.path.join(z.wine_drive_c(), "users", user)


def wine(*args):
    return subprocess.run([z.WINE, *args], check=True, capture_output=True, timeout=z.EVENT_TIMEOUT)


def set_profile(path, own):
    """Makes `path` the USERPROFILE of the Wine processes started from now on. A wineserver that
    starts afresh runs wineboot, which writes the session's environment again (USERPROFILE back
    at the prefix's own profile `own`): a persistent server is asked for, and the value is set
    until a new process sees it."""
    server = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
    subprocess.run([server, "-p"], capture_output=True, timeout=z.EVENT_TIMEOUT)

    def seen():
        wine("reg", "add", "HKCU\\Volatile Environment", "/v", "USERPROFILE", "/d", path, "/f")
        echoed = wine("cmd", "/c", "echo", "%USERPROFILE%").stdout.decode("latin-1").strip()
        # The echo is in the console's code page: only the prefix's own profile compares.
        return (echoed.lower() == own.lower()) == (path.lower() == own.lower())

    if not z.wait_until(seen):
        raise RuntimeError("Wine processes do not take USERPROFILE=%s" % path)


class ProfileClient(z.Client):
    """A client whose state is kept in C:\\users\\<user>\\.zephlore (profile() makes that the
    USERPROFILE)."""

    def __init__(self, emu, user):
        super().__init__(emu, name_path=True)
        self.user = user

    def argv(self, args):
        return z.tool_argv(self.binary, args)

    def text(self, data):
        return z.from_windows_text(data.decode("utf-8", "replace"))

    def state(self, *parts):
        return os.path.join(profile_dir(self.user), ".zephlore", *parts)


@unittest.skipUnless(z.under_wine(), "the Windows client only")
class ProfileCase(unittest.TestCase):

    @classmethod
    def remove_profiles(cls):
        # The harness takes the first profile folder of the prefix as the state's place:
        # none of these may outlive the module.
        for user in PROFILES:
            shutil.rmtree(profile_dir(user), ignore_errors=True)

    @classmethod
    def setUpClass(cls):
        cls.remove_profiles()
        cls.own_profile = "C:\\users\\" + os.path.basename(z.wine_profile())
        cls.emu = z.Emulator().start()
        cls.vaults = 0

    @classmethod
    def tearDownClass(cls):
        cls.emu.close()
        cls.remove_profiles()

    def new_vault(self):
        ProfileCase.vaults += 1
        name = "prof%d" % ProfileCase.vaults
        self.emu.create_vault(name)
        return name

    @contextlib.contextmanager
    def profile(self, user):
        set_profile("C:\\users\\" + user, self.own_profile)
        try:
            yield
        finally:
            set_profile(self.own_profile, self.own_profile)

    def client(self, user):
        cli = ProfileClient(self.emu, user)
        self.addCleanup(cli.close)
        return cli

    def assert_ok(self, res):
        self.assertEqual((res.returncode, res.messages("ERROR")), (0, []), res)

    def test_every_stateful_command(self):
        files = {"a.txt": b"profile\n", os.path.join("sub", "b.bin"): os.urandom(20000)}
        for user in PROFILES:
            with self.subTest(user=user), self.profile(user):
                cli = self.client(user)
                vault = self.new_vault()
                tree = cli.path("tree")
                for name, data in files.items():
                    os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
                    with open(os.path.join(tree, name), "wb") as f:
                        f.write(data)
                on = ("--vault", vault, "--dir", tree, "--trimpath", tree + "/")
                self.assert_ok(cli.run("MputArchive", *on, "--prefix", "m/"))
                self.assert_ok(cli.run("PutArchive", *on, "--prefix", "p/"))
                self.assert_ok(cli.run("Sync", *on, "--prefix", "s/"))
                # The sync index under the profile holds both files: nothing is sent again.
                self.emu.clear_requests()
                self.assert_ok(cli.run("Sync", *on, "--prefix", "s/"))
                self.assertEqual([r for r in self.emu.requests() if r["method"] in ("PUT", "POST")], [])
                self.assert_ok(cli.run("Check", *on, "--prefix", "s/"))
                self.assert_ok(cli.run("Restore", "--vault", vault, "--dir", cli.path("back"), "--prefix", "s/"))
                self.assert_ok(cli.run("MDownloadArchive", "--vault", vault, "--archive", "m/sub/b.bin",
                                       "--saveas", cli.path("b.copy")))
                for name, data in files.items():
                    with open(os.path.join(cli.path("back"), name), "rb") as f:
                        self.assertEqual(f.read(), data, name)
                with open(cli.path("b.copy"), "rb") as f:
                    self.assertEqual(f.read(), files[os.path.join("sub", "b.bin")])
                self.assertEqual(sorted(a["name"] for a in self.emu.archives(vault)),
                                 sorted(p + n for p in ("m/", "p/", "s/") for n in ("a.txt", "sub/b.bin")))
                for store in ("mput", "sync"):
                    self.assertTrue(glob.glob(cli.state(store, "*")), store)

    def test_interrupted_upload_and_download_resume(self):
        user = PROFILES[2]
        self.enterContext(self.profile(user))
        cli = self.client(user)
        vault = self.new_vault()

        # MputArchive of a folder, stopped (Ctrl-C) while its second part is held back.
        tree = cli.path("tree")
        os.makedirs(tree)
        data = os.urandom(3 * z.BLKSIZE)
        with open(os.path.join(tree, "big.bin"), "wb") as f:
            f.write(data)
        on = ("--vault", vault, "--dir", tree, "--trimpath", tree + "/")
        res = self.interrupted(cli, dict(method="PUT", query_key="partNumber", query_value="2", action="delay",
                                         delay_ms=60000, count=1),
                               ("MputArchive", *on, "--threads", "1", "--dbinterval", "0"), r"seq1 ETag")
        self.assertEqual(res.returncode, 255, res)
        self.emu.clear_requests()
        self.assert_ok(cli.run("MputArchive", *on))
        parts = [urllib.parse.parse_qs(r["query"]).get("partNumber") for r in self.emu.requests()
                 if r["method"] == "PUT"]
        self.assertNotIn(["1"], parts, "the recorded first part is not sent again")
        self.assertEqual([a["etag"] for a in self.emu.archives(vault)], [z.etag_of(data)])

        # MDownloadArchive of that archive, stopped once a block is in its record.
        res = self.interrupted(cli, dict(method="GET", path="/big.bin", action="delay", delay_ms=1500, count=100),
                               ("MDownloadArchive", "--vault", vault, "--archive", "big.bin", "--saveas",
                                cli.path("big.copy"), "--threads", "1", "--dbinterval", "0"),
                               r"\bseq2\b", lambda: self.recorded(cli))
        self.assertEqual(res.returncode, 255, res)
        self.emu.clear_requests()
        self.assert_ok(cli.run("MDownloadArchive", "--vault", vault, "--archive", "big.bin",
                               "--saveas", cli.path("big.copy"), "--threads", "2"))
        gets = [r for r in self.emu.requests() if r["method"] == "GET" and r["archive"] == "big.bin"]
        self.assertLess(len(gets), 3, "the recorded blocks are not fetched again")
        with open(cli.path("big.copy"), "rb") as f:
            self.assertTrue(f.read() == data, "the copy is not the archive")

    def interrupted(self, cli, fault, args, line, recorded=lambda: True):
        """Runs the client with `args` while `fault` holds requests back and interrupts it (Ctrl-C)
        once it printed `line` and `recorded()` holds; returns its result."""
        self.emu.add_fault(**fault)
        try:
            running = cli.start(*args)
            self.assertTrue(running.wait_for(line), running.stdout_so_far())
            self.assertTrue(z.wait_until(recorded), "nothing was recorded")
            running.interrupt()
            return running.wait(timeout=z.EVENT_TIMEOUT)
        finally:
            self.emu.clear_faults()

    @staticmethod
    def recorded(cli):
        """True when the download store (read from a copy: the running client holds it) has a
        record."""
        tool = z.binary_path("LDBTOOL")
        for folder in glob.glob(cli.state("mdownload", "leveldb", "*")):
            with tempfile.TemporaryDirectory() as scratch:
                copy = os.path.join(scratch, "store")
                try:
                    shutil.copytree(folder, copy, ignore=shutil.ignore_patterns("LOCK"))
                    out = subprocess.run([tool, "dump", copy], capture_output=True, check=True).stdout
                except (OSError, shutil.Error, subprocess.CalledProcessError):
                    continue
                if out.strip():
                    return True
        return False


if __name__ == "__main__":
    unittest.main()
