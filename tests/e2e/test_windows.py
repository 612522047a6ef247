"""The Windows client under Wine: archive names made from real Windows paths, names that are
not ASCII, the state folders under USERPROFILE\\.zephlore and Ctrl-C. Skipped on Linux (the
other modules run there and under Wine alike)."""

import base64
import itertools
import os
import shutil
import unittest

import zharness as z

VAULTS = itertools.count(1)
# "Grüße 日本": letters from no single ANSI code page.
WIDE = "Gr\u00fc\u00dfe \u65e5\u672c"


@unittest.skipUnless(z.under_wine(), "the Windows client only")
class WindowsCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.emu = z.Emulator().start()
        # C:\data, a real folder on the Wine prefix's drive C:.
        cls.data = os.path.join(z.wine_drive_c(), "data")
        shutil.rmtree(cls.data, ignore_errors=True)
        os.makedirs(os.path.join(cls.data, "sub"))
        with open(os.path.join(cls.data, "sub", "a.txt"), "wb") as f:
            f.write(b"windows naming\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data, ignore_errors=True)
        cls.emu.close()

    def setUp(self):
        self.cli = z.Client(self.emu, name_path=True)
        self.addCleanup(self.cli.close)

    def new_vault(self):
        name = "win%d" % next(VAULTS)
        self.emu.create_vault(name)
        return name

    def names(self, vault):
        return sorted(a["name"] for a in self.emu.archives(vault))

    def test_archive_names_from_a_windows_path(self):
        cases = [
            ((), "C:/data/sub/a.txt"),
            (("--trimpath", "C:\\data\\"), "sub/a.txt"),
            (("--trimpath", "C:\\data"), "/sub/a.txt"),
            (("--prefix", "bak/"), "bak/a.txt"),
            (("--trimpath", "C:\\data\\", "--prefix", "bak/"), "bak/sub/a.txt"),
            (("--trimpath", "D:\\"), "C:/data/sub/a.txt"),
            (("--transwinsep=false",), "C:\\data\\sub\\a.txt"),
        ]
        for command in ("PutArchive", "MputArchive"):
            for opts, want in cases:
                with self.subTest(command=command, opts=opts):
                    vault = self.new_vault()
                    res = self.cli.run(command, "--vault", vault, "--dir", "C:\\data", *opts)
                    self.assertEqual((res.returncode, res.messages("ERROR")), (0, []), res)
                    self.assertEqual(self.names(vault), [want], res)

    def sync_stores(self):
        index = os.path.join(self.cli.home, ".zephlore", "sync", "leveldb")
        return [f for f, _, files in os.walk(index) if "CURRENT" in files]

    def test_every_spelling_of_a_folder_is_one_folder(self):
        """Sync of C:\\data spelt five ways keeps one sync index and sends the file once."""
        vault = self.new_vault()
        for i, spelling in enumerate(["C:\\data", "C:\\data\\", "c:\\DATA", "C:/data", "\\\\?\\C:\\data"]):
            with self.subTest(spelling=spelling):
                res = self.cli.run("Sync", "--vault", vault, "--dir", spelling)
                self.assertEqual(res.returncode, 0, res)
                self.assertIn("|%10d|%10d|" % (1 if i == 0 else 0, 0), res.stdout, res)
        self.assertEqual(self.names(vault), ["C:/data/sub/a.txt"])
        self.assertEqual(len(self.sync_stores()), 1, self.sync_stores())

    def test_trim_path_spellings_are_applied(self):
        rel = os.path.join(self.cli.workdir, "rel", "sub")
        os.makedirs(rel)
        with open(os.path.join(rel, "r.txt"), "wb") as f:
            f.write(b"relative")
        cases = [("C:\\data", "C:/data/", "a"), ("C:\\data", "c:\\DATA\\", "a"), ("C:\\data", "C:\\data/", "a"),
                 ("C:\\data", "\\\\?\\C:\\data\\", "a"), ("rel", "rel\\", "r"), ("rel", ".\\REL/", "r")]
        for command in ("PutArchive", "Sync"):
            for folder, trim, name in cases:
                with self.subTest(command=command, trim=trim):
                    vault = self.new_vault()
                    res = self.cli.run(command, "--vault", vault, "--dir", folder, "--trimpath", trim,
                                       "--prefix", "p/")
                    self.assertEqual((res.returncode, res.messages("ERROR")), (0, []), res)
                    self.assertEqual(self.names(vault), ["p/sub/%s.txt" % name], res)
                    self.assertEqual([m for m in res.messages("WARN") if "trim path" in m], [], res)

    def test_state_under_the_key_of_an_old_spelling_is_taken_over(self):
        """A sync index kept under the key of the folder as spelt (as earlier versions kept it)
        is moved to the canonical key, and a lock file left there is removed: nothing is sent
        again."""
        vault = self.new_vault()
        res = self.cli.run("Sync", "--vault", vault, "--dir", "c:\\data\\")
        self.assertEqual(res.returncode, 0, res)
        state = os.path.join(self.cli.home, ".zephlore")
        key = lambda text: base64.b64encode(text.encode()).decode()
        new = os.path.join(state, "sync", "leveldb", key(vault + "C:\\DATA"))
        old = os.path.join(state, "sync", "leveldb", key(vault + "c:\\data\\"))
        self.assertEqual(self.sync_stores(), [new])
        os.renames(new, old)
        old_lock = os.path.join(state, "lock", key(vault + "c:\\data\\"))
        os.makedirs(os.path.dirname(old_lock), exist_ok=True)
        open(old_lock, "wb").close()
        res = self.cli.run("Sync", "--vault", vault, "--dir", "c:\\data\\")
        self.assertEqual(res.returncode, 0, res)
        self.assertIn("|%10d|%10d|" % (0, 0), res.stdout, res)
        self.assertEqual(self.sync_stores(), [new])
        self.assertFalse(os.path.exists(old_lock))
        self.assertTrue(any(m.startswith("moved the store [") for m in res.messages("WARN")), res)

    def test_names_that_are_not_ascii(self):
        vault = self.new_vault()
        folder = os.path.join(self.cli.workdir, WIDE)
        os.makedirs(folder)
        data = os.urandom(5000)
        with open(os.path.join(folder, WIDE + ".bin"), "wb") as f:
            f.write(data)
        local = WIDE + "\\" + WIDE + ".bin"
        res = self.cli.run("PutArchive", "--vault", vault, "--file", local, "--archive", WIDE + "/x.bin")
        self.assertEqual(res.returncode, 0, res)
        res = self.cli.run("PutArchive", "--vault", vault, "--dir", WIDE, "--prefix", "d/")
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(self.names(vault), sorted([WIDE + "/x.bin", "d/" + WIDE + ".bin"]))
        res = self.cli.run("ETag", "--file", local)
        self.assertEqual(res.stdout.strip(), z.etag_of(data, command_rule=True), res)
        res = self.cli.run("DownloadArchive", "--vault", vault, "--archive", WIDE + "/x.bin",
                           "--saveas", WIDE + "\\copy " + WIDE, "--progressbar=false")
        self.assertEqual(res.returncode, 0, res)
        with open(os.path.join(folder, "copy " + WIDE), "rb") as f:
            self.assertEqual(f.read(), data)
        res = self.cli.run("GetArchiveList", "--vault", vault, "--prefix", WIDE, "--format", "{key}")
        self.assertIn(WIDE + "/x.bin", res.stdout.splitlines(), res)

    def test_state_lives_under_userprofile_and_ctrl_c_releases_the_locks(self):
        """The lock and store folders are USERPROFILE\\.zephlore\\...; Ctrl-C (SIGINT to the
        Wine process) ends an MputArchive of a folder with status 255 and no lock left, and the
        next run resumes the upload from its record."""
        vault = self.new_vault()
        tree = self.cli.path("tree")
        os.makedirs(tree)
        data = os.urandom(10 * 1024 * 1024)
        with open(os.path.join(tree, "big.bin"), "wb") as f:
            f.write(data)
        state = os.path.join(z.wine_profile(), ".zephlore")
        self.emu.add_fault(method="PUT", query_key="partNumber", query_value="2", action="delay",
                          delay_ms=z.HELD_MS, count=1)
        try:
            running = self.cli.start("MputArchive", "--vault", vault, "--dir", tree, "--trimpath",
                                     tree + "/", "--threads", "1", "--dbinterval", "0")
            self.assertTrue(running.wait_for(r"seq1 ETag"), running.stdout_so_far())
            locks = lambda: [f for _, _, fs in os.walk(os.path.join(state, "lock")) for f in fs]
            self.assertTrue(z.wait_until(lambda: len(locks()) >= 2), locks())
            self.assertTrue(os.listdir(os.path.join(state, "mput", "leveldb")))
            running.interrupt()
            res = running.wait(timeout=30)
        finally:
            self.emu.clear_faults()
        self.assertEqual(res.returncode, 255, res)
        self.assertEqual(locks(), [])
        again = self.cli.run("MputArchive", "--vault", vault, "--dir", tree, "--trimpath", tree + "/")
        self.assertEqual((again.returncode, again.messages("ERROR")), (0, []), again)
        self.assertEqual([a["etag"] for a in self.emu.archives(vault)], [z.etag_of(data)])


if __name__ == "__main__":
    unittest.main()
