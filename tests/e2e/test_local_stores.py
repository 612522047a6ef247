"""Damaged local stores: the multipart resume store (MputArchive), the multi-range resume store
(MDownloadArchive) and the sync index (Sync). A damaged store is repaired, or moved aside when
it cannot be, with a warning naming it, and the run succeeds, whether the damage shows when the
store is opened or only when a record is read; a store that another live process holds open is
not damaged and is left as it is."""

import base64
import fcntl
import glob
import json
import os
import random
import re
import subprocess
import unittest

import zharness as z

VAULT = "v1"
DATA = os.urandom(300 * 1024)


def empty_current(store):
    open(os.path.join(store, "CURRENT"), "wb").close()


def garble_manifest(store):
    with open(os.path.join(store, "CURRENT")) as f:
        manifest = os.path.join(store, f.read().strip())
    with open(manifest, "r+b") as f:
        garbled = bytes((b ^ 0x5A) for b in f.read())
        f.seek(0)
        f.write(garbled)


def beyond_repair(store):
    # Repair writes its new manifest as 000001.dbtmp first: a folder in the way makes it fail.
    empty_current(store)
    os.makedirs(os.path.join(store, "000001.dbtmp", "x"))


def garble_largest_table(store):
    """200 bytes (always the same) in the middle of the store's largest table file: the store
    still opens, and only the reads that reach that block meet the damage."""
    table = max(glob.glob(os.path.join(store, "*.ldb")), key=os.path.getsize)
    with open(table, "r+b") as f:
        f.seek(os.path.getsize(table) // 2)
        f.write(random.Random(28).randbytes(200))


def ldbtool(*args):
    return subprocess.run([z.binary_path("LDBTOOL")] + list(args), capture_output=True, check=True,
                          text=True).stdout


def report(res):
    """The (succ, fail) counts of a Sync's report table."""
    [(succ, fail)] = re.findall(r"^\|\s*(\d+)\|\s*(\d+)\|$", res.stdout, re.M)
    return int(succ), int(fail)


DAMAGES = {
    "emptied CURRENT": (empty_current, "Corruption: CURRENT file does not end with newline", "repaired"),
    "garbled manifest": (garble_manifest, "Corruption: ", "repaired"),
    "beyond repair": (beyond_repair, "Corruption: CURRENT file does not end with newline", "moved"),
}


@z.skip_under_wine("the store folders of a Windows run are named in its own path form")
class DamagedStoreTest(z.SharedEmulatorTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.emu.create_vault(VAULT)
        cls.emu.put(VAULT, "src.bin", DATA)

    def setUp(self):
        self.cli = z.Client(self.emu, vault=VAULT)
        self.addCleanup(self.cli.close)
        os.makedirs(self.cli.path("tree"))
        with open(self.cli.path("tree", "f.bin"), "wb") as f:
            f.write(DATA)

    def run_command(self, command):
        if command == "MputArchive":
            return self.cli.run("MputArchive", "--vault", VAULT, "--file", "tree/f.bin", "--archive", "f.bin")
        if command == "MDownloadArchive":
            out = self.cli.path("out.bin")
            if os.path.exists(out):
                os.remove(out)
            return self.cli.run("MDownloadArchive", "--vault", VAULT, "--archive", "src.bin", "--saveas", "out.bin")
        return self.cli.run("Sync", "--vault", VAULT, "--dir", "tree")

    def store(self, command):
        kind = {"MputArchive": "mput", "MDownloadArchive": "mdownload", "Sync": "sync"}[command]
        root = os.path.join(self.cli.home, ".zephlore", kind, "leveldb")
        [store] = [os.path.dirname(p) for p in glob.glob(os.path.join(root, "**", "CURRENT"), recursive=True)]
        return store

    def assertSucceeded(self, command, res):
        self.assertEqual(res.returncode, 0, res)
        self.assertEqual(res.messages("ERROR"), [], res)
        if command == "MDownloadArchive":
            with open(self.cli.path("out.bin"), "rb") as f:
                self.assertEqual(f.read(), DATA)

    def test_a_damaged_store_is_repaired_or_moved_aside(self):
        for command in ("MputArchive", "MDownloadArchive", "Sync"):
            for what, (damage, reason, outcome) in DAMAGES.items():
                with self.subTest(command=command, damage=what):
                    self.setUp()
                    self.assertSucceeded(command, self.run_command(command))  # makes the store
                    store = self.store(command)
                    damage(store)
                    res = self.run_command(command)
                    self.assertSucceeded(command, res)
                    [warning] = [m for m in res.messages("WARN") if m.startswith("local store [")]
                    opening = "local store [%s] was damaged (%s" % (store, reason)
                    self.assertTrue(warning.startswith(opening), warning)
                    aside = glob.glob(store + ".damaged-*")
                    if outcome == "repaired":
                        self.assertTrue(warning.endswith("); repaired it"), warning)
                        self.assertEqual(aside, [])
                    else:
                        self.assertEqual(len(aside), 1, aside)
                        self.assertRegex(aside[0], r"\.damaged-\d{8}T\d{6}Z$")
                        self.assertTrue(warning.endswith(") and could not be repaired; moved it to [%s] and "
                                                         "starting afresh" % aside[0]), warning)
                        # What was moved aside is kept as it was; a new store took its place.
                        self.assertTrue(os.path.isdir(os.path.join(aside[0], "000001.dbtmp", "x")))
                        self.assertTrue(os.path.isfile(os.path.join(store, "CURRENT")))
                    # The mended store serves the next run without a word.
                    again = self.run_command(command)
                    self.assertSucceeded(command, again)
                    self.assertEqual([m for m in again.messages("WARN") if m.startswith("local store [")], [], again)

    def store_warnings(self, res):
        return [m for m in res.messages("WARN") if m.startswith("local store [")]

    def assertRepaired(self, store, res):
        [warning] = self.store_warnings(res)
        self.assertTrue(warning.startswith("local store [%s] was damaged (Corruption: " % store), warning)
        self.assertTrue(warning.endswith("); repaired it"), warning)

    def test_sync_index_damage_met_by_a_read_is_mended_and_the_run_goes_on(self):
        tree = self.cli.path("many")
        os.makedirs(tree)
        rng = random.Random(3)
        for i in range(200):
            with open(os.path.join(tree, "f%03d.txt" % i), "wb") as f:
                f.write(rng.randbytes(100))

        def sync():
            return self.cli.run("Sync", "--vault", VAULT, "--dir", "many")

        self.assertSucceeded("Sync", sync())
        self.assertSucceeded("Sync", sync())  # its opening moved the first run's records into a table
        store = self.store("Sync")
        garble_largest_table(store)
        res = sync()
        self.assertSucceeded("Sync", res)
        self.assertRepaired(store, res)
        # The files whose records repair dropped are sent again; the others are found unchanged.
        sent, failed = report(res)
        self.assertEqual(failed, 0, res)
        self.assertTrue(0 < sent < 200, res)
        again = sync()
        self.assertSucceeded("Sync", again)
        self.assertEqual(self.store_warnings(again), [], again)
        self.assertEqual(report(again), (0, 0), again)

    def test_resume_record_damage_met_by_a_read_is_mended_and_the_download_goes_on(self):
        self.assertSucceeded("MDownloadArchive", self.run_command("MDownloadArchive"))  # makes the store
        store = self.store("MDownloadArchive")
        # A record of this download, large enough to fill a table file of its own once the next
        # opening of the store moves it out of the log.
        key = "%s|src.bin|out.bin" % VAULT
        record = {"Vault": VAULT, "Archive": "src.bin", "BlockList": [],
                  "Recordkey": base64.b64encode(key.encode()).decode(),
                  "Pad": random.Random(5).randbytes(16 * 1024).hex()}
        ldbtool("put", store, key.encode().hex(), json.dumps(record).encode().hex())
        ldbtool("dump", store)
        garble_largest_table(store)
        with open(self.cli.path("out.bin"), "wb") as f:
            f.write(DATA[:1000])  # a partly written file, so the run reads its record
        res = self.cli.run("MDownloadArchive", "--vault", VAULT, "--archive", "src.bin", "--saveas", "out.bin")
        self.assertSucceeded("MDownloadArchive", res)
        self.assertRepaired(store, res)
        again = self.run_command("MDownloadArchive")
        self.assertSucceeded("MDownloadArchive", again)
        self.assertEqual(self.store_warnings(again), [], again)

    def test_a_store_held_by_another_process_is_not_damaged(self):
        for command in ("MputArchive", "MDownloadArchive", "Sync"):
            with self.subTest(command=command):
                self.setUp()
                self.assertSucceeded(command, self.run_command(command))
                store = self.store(command)
                before = sorted(n for n in os.listdir(store) if not n.startswith("LOG"))
                # LevelDB's own lock on its LOCK file, as a live process holding the store has it.
                with open(os.path.join(store, "LOCK"), "r+b") as held:
                    fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    res = self.run_command(command)
                self.assertEqual(res.returncode, 1, res)
                self.assertIn("LOCK", res.stdout, res)
                self.assertEqual([m for m in res.messages("WARN") if m.startswith("local store [")], [], res)
                self.assertEqual(glob.glob(store + ".damaged-*"), [])
                self.assertEqual(sorted(n for n in os.listdir(store) if not n.startswith("LOG")), before)


if __name__ == "__main__":
    unittest.main()
