"""Vault management on the API gateway: create, describe (one or page by page), delete."""

import unittest

from emucase import EmulatorCase


class VaultTest(EmulatorCase):

    def gw(self, action, **params):
        r = self.emu.gateway_request(action, params)
        self.assertEqual(r.status, 200, r)
        return r.json()

    def all_vault_names(self):
        body = self.gw("DescribeVault", Offset=0, Limit=1000)
        self.assertEqual(body["RetCode"], 0, body)
        return [v["VaultName"] for v in body.get("DataSet") or []]

    def test_create_then_describe_one(self):
        body = self.gw("CreateVault", VaultName="alpha", Type="cold")
        self.assertEqual(body["RetCode"], 0, body)
        self.assertEqual(body["VaultName"], "alpha")
        self.assertTrue(body["VaultId"])
        d = self.gw("DescribeVault", VaultName="alpha")
        self.assertEqual(d["RetCode"], 0, d)
        self.assertEqual(len(d["DataSet"]), 1)
        v = d["DataSet"][0]
        self.assertEqual((v["VaultName"], v["VaultId"]), ("alpha", body["VaultId"]))
        self.assertGreater(v["CreateTime"], 0)
        self.assertGreaterEqual(v["ModifyTime"], v["CreateTime"])
        # The new vault takes archives.
        self.emu.put("alpha", "a", b"x")

    def test_create_existing_vault_is_refused(self):
        self.gw("CreateVault", VaultName="twice", Type="")
        first_id = self.gw("DescribeVault", VaultName="twice")["DataSet"][0]["VaultId"]
        again = self.gw("CreateVault", VaultName="twice", Type="")
        self.assertNotEqual(again["RetCode"], 0)
        self.assertTrue(again["Message"])
        self.assertEqual(self.gw("DescribeVault", VaultName="twice")["DataSet"][0]["VaultId"],
                         first_id)

    def test_bad_vault_names_are_refused(self):
        # A vault is addressed by the first label of a host name: these could never be reached.
        for name in ("", "has space", "a/b", "a.b"):
            with self.subTest(name=name):
                body = self.gw("CreateVault", VaultName=name, Type="")
                self.assertNotEqual(body["RetCode"], 0, body)
                self.assertTrue(body["Message"])
        self.assertNotIn("a.b", self.all_vault_names())

    def test_describe_pages_by_offset_and_limit(self):
        created = ["page%d" % i for i in range(5)]
        for n in created:
            self.gw("CreateVault", VaultName=n, Type="")
        everything = self.all_vault_names()
        self.assertEqual(len(everything), len(set(everything)))
        self.assertTrue(set(created) <= set(everything))
        seen = []
        for offset in range(0, len(everything) + 2, 2):
            page = self.gw("DescribeVault", Offset=offset, Limit=2)
            self.assertEqual(page["RetCode"], 0)
            names = [v["VaultName"] for v in page.get("DataSet") or []]
            self.assertEqual(names, everything[offset:offset + 2])
            seen += names
        self.assertEqual(seen, everything)

    def test_describe_unknown_vault_names_none(self):
        body = self.gw("DescribeVault", VaultName="nosuchvault")
        self.assertTrue(body["RetCode"] != 0 or not body.get("DataSet"), body)

    def test_delete_refuses_non_empty_vault(self):
        self.gw("CreateVault", VaultName="full", Type="")
        self.emu.put("full", "a", b"x")
        body = self.gw("DeleteVault", VaultName="full")
        self.assertNotEqual(body["RetCode"], 0)
        self.assertTrue(body["Message"])
        self.assertIn("full", self.all_vault_names())
        self.assertEqual(self.get_bytes("full", "a"), b"x")
        # Emptied, it can go.
        self.assertEqual(self.emu.proxy_request("DELETE", "full", "a").status, 204)
        self.assertEqual(self.gw("DeleteVault", VaultName="full")["RetCode"], 0)
        self.assertNotIn("full", self.all_vault_names())

    def test_delete_empty_and_unknown(self):
        self.gw("CreateVault", VaultName="empty", Type="")
        self.assertEqual(self.gw("DeleteVault", VaultName="empty")["RetCode"], 0)
        self.assertNotIn("empty", self.all_vault_names())
        r = self.emu.proxy_request("PUT", "empty", "a", body=b"x")
        self.assertFailure(r, 404)
        again = self.gw("DeleteVault", VaultName="empty")
        self.assertNotEqual(again["RetCode"], 0)
        self.assertTrue(again["Message"])

    def test_unknown_action_and_missing_name(self):
        for action, params in [("Explode", {}), ("CreateVault", {"Type": ""}),
                               ("DeleteVault", {})]:
            with self.subTest(action=action):
                r = self.emu.gateway_request(action, params)
                body = r.json()
                self.assertNotEqual(body["RetCode"], 0, r)
                self.assertTrue(body["Message"])


if __name__ == "__main__":
    unittest.main()
