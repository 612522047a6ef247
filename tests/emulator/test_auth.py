"""Authentication: nothing is served or changed without a valid signature."""

import time
import unittest

from emucase import EmulatorCase
from zharness import form_encode, http_request, quote_path, sign_gateway, sign_proxy


class ProxyHeaderAuthTest(EmulatorCase):

    def bad_authorizations(self, method, vault, archive, content_type):
        """(label, Authorization value or None) for requests that must be refused."""
        emu = self.emu
        good = sign_proxy(emu.private_key, method, "/%s/%s" % (vault, archive), content_type)
        def sig(**kw):
            args = dict(private_key=emu.private_key, method=method,
                        resource="/%s/%s" % (vault, archive), content_type=content_type)
            args.update(kw)
            return "Quorix %s:%s" % (emu.public_key, sign_proxy(**args))
        return [
            ("missing", None),
            ("unknown key", "Quorix nobody:" + good),
            ("wrong private key", sig(private_key=emu.private_key + "x")),
            ("other archive", sig(resource="/%s/%s" % (vault, archive + "2"))),
            ("other vault", sig(resource="/%s/%s" % ("other", archive))),
            ("other method", sig(method="GET" if method != "GET" else "PUT")),
            ("other content type", sig(content_type=content_type + "x")),
            ("truncated signature", "Quorix %s:%s" % (emu.public_key, good[:-2])),
            ("no colon", "Quorix %s%s" % (emu.public_key, good)),
            ("other scheme", "Basic %s:%s" % (emu.public_key, good)),
            ("empty key and signature", "Quorix :"),
        ]

    def send(self, method, vault, archive, auth, **kw):
        headers = dict(kw.pop("headers", {}))
        if auth is not None:
            headers["Authorization"] = auth
        return self.emu.proxy_request(method, vault, archive, sign=False, headers=headers, **kw)

    def test_refused_upload_creates_nothing(self):
        vault = self.new_vault()
        for label, auth in self.bad_authorizations("PUT", vault, "new.txt", "text/plain"):
            with self.subTest(label):
                r = self.send("PUT", vault, "new.txt", auth, body=b"data",
                              content_type="text/plain")
                self.assertFailure(r, 403)
        self.assertEqual(self.emu.archives(vault), [])

    def test_refused_requests_on_existing_archive_change_and_reveal_nothing(self):
        vault = self.new_vault()
        self.emu.put(vault, "keep", b"secret bytes", content_type="text/plain")
        cases = [("DELETE", "keep", None, None, ""),
                 ("PUT", "keep", None, b"overwrite", "text/plain"),
                 ("POST", "keep", {"activate": ""}, None, ""),
                 ("POST", "keep", {"uploads": ""}, None, ""),
                 ("GET", "keep", None, None, ""),
                 ("POST", "", {"list": "", "Marker": "", "Prefix": "", "Limit": 10}, None, "")]
        for method, archive, query, body, mime in cases:
            for label, auth in self.bad_authorizations(method, vault, archive, mime):
                with self.subTest(method=method, query=query, case=label):
                    r = self.send(method, vault, archive, auth, query=query, body=body,
                                  content_type=mime)
                    self.assertFailure(r, 403)
                    self.assertNotIn(b"secret", r.body)
        arch = self.emu.archives(vault)
        self.assertEqual([(a["name"], a["size"], a["activated"]) for a in arch],
                         [("keep", 12, False)])
        self.assertEqual(self.get_bytes(vault, "keep"), b"secret bytes")

    def test_head_without_valid_signature_is_refused(self):
        vault = self.new_vault()
        self.emu.put(vault, "h", b"12345")
        for label, auth in self.bad_authorizations("HEAD", vault, "h", ""):
            with self.subTest(label):
                r = self.send("HEAD", vault, "h", auth)
                self.assertEqual(r.status, 403, r)
                self.assertTrue(r.header("X-SessionId"))
                self.assertNotEqual(r.header("Content-Length"), "5")  # the archive's size


class ProxyQueryAuthTest(EmulatorCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vault = "qauth"
        cls.emu.create_vault(cls.vault)
        cls.emu.put(cls.vault, "doc name.txt", b"payload")

    def fetch(self, url, method="GET"):
        return self.emu.get_url(url, self.vault, method=method)

    def test_valid_links(self):
        for label, expires in [("no expiry", None), ("expires later", time.time() + 3600)]:
            with self.subTest(label):
                r = self.fetch(self.emu.download_url(self.vault, "doc name.txt", expires))
                self.assertEqual((r.status, r.body), (200, b"payload"))

    def test_refused_links(self):
        emu, v, a = self.emu, self.vault, "doc name.txt"
        sig = sign_proxy(emu.private_key, "GET", "/%s/%s" % (v, a))
        def url(**q):
            return "http://127.0.0.1:%d/%s?%s" % (emu.proxy_port, quote_path(a), form_encode(q))
        cases = [
            ("expired", emu.download_url(v, a, time.time() - 5)),
            ("expires not a number", url(QuorixPublicKey=emu.public_key, Signature=sig,
                                         Expires="soon")),
            ("unknown key", url(QuorixPublicKey="nobody", Signature=sig)),
            ("wrong signature", url(QuorixPublicKey=emu.public_key, Signature=sig[::-1])),
            ("signed for another archive", emu.download_url(v, a + "x").replace(
                quote_path(a + "x"), quote_path(a), 1)),
            ("signature missing", url(QuorixPublicKey=emu.public_key)),
            ("key missing", url(Signature=sig)),
            ("no credentials", "http://127.0.0.1:%d/%s" % (emu.proxy_port, quote_path(a))),
        ]
        for label, link in cases:
            with self.subTest(label):
                r = self.fetch(link)
                self.assertFailure(r, 403)
                self.assertNotIn(b"payload", r.body)

    def test_query_form_changes_nothing(self):
        # Links are for reading: a signed PUT or DELETE link is refused.
        v, a = self.vault, "doc name.txt"
        put_link = self.emu.download_url(v, a, method="PUT")
        parts = put_link.split("/", 3)[3]
        r = http_request(self.emu.proxy_port, "PUT", "/" + parts,
                         {"Host": v + ".local"}, b"overwritten")
        self.assertFailure(r, 403)
        r = self.fetch(self.emu.download_url(v, a, method="DELETE"), method="DELETE")
        self.assertFailure(r, 403)
        self.assertEqual(self.get_bytes(v, a), b"payload")


class GatewayAuthTest(EmulatorCase):

    def test_refused_gateway_requests_change_nothing(self):
        emu = self.emu
        def query(**overrides):
            q = {"Action": "CreateVault", "VaultName": "intruder", "Type": "",
                 "PublicKey": emu.public_key}
            q["Signature"] = sign_gateway(emu.private_key, q)
            q.update(overrides)
            return "/?" + form_encode({k: v for k, v in q.items() if v is not None})
        cases = [
            ("no signature", query(Signature=None)),
            ("no public key", query(PublicKey=None)),
            ("unknown key", query(PublicKey="nobody")),
            ("wrong signature", query(Signature="0" * 40)),
            ("parameter changed after signing", query(VaultName="intruder2")),
        ]
        for label, target in cases:
            with self.subTest(label):
                r = http_request(emu.api_port, "GET", target, {"Host": "127.0.0.1"})
                self.assertEqual(r.status, 403, r)
                body = r.json()
                self.assertNotEqual(body.get("RetCode", 0), 0)
                self.assertTrue(body.get("Message"), r)
        r = emu.gateway_request("DescribeVault", {"Offset": 0, "Limit": 100}).json()
        self.assertEqual(r["RetCode"], 0)
        names = [v["VaultName"] for v in r.get("DataSet") or []]
        self.assertNotIn("intruder", names)
        self.assertNotIn("intruder2", names)

    def test_signature_with_wrong_private_key(self):
        r = self.emu.gateway_request("CreateVault", {"VaultName": "wrongkey", "Type": ""},
                                     keys=(self.emu.public_key, "not-the-key"))
        self.assertEqual(r.status, 403, r)
        self.assertNotEqual(r.json().get("RetCode", 0), 0)


if __name__ == "__main__":
    unittest.main()
