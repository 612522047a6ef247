"""Shared base of the vault and archive management tests: one emulator per test class, a
client per vault, and helpers to read the output and the requests the emulator saw."""

import json
import re
import socket
import urllib.parse

from zharness import Client, SharedEmulatorTest, sign_gateway, sign_proxy
_STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} ", re.M)


def unstamped(text):
    """The output with every log line's date and time removed, otherwise byte for byte."""
    return _STAMP.sub("", text)


def closed_port():
    """A loopback port bound but never listened on: a connection to it is refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


class MgmtCase(SharedEmulatorTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._clients = []

    @classmethod
    def tearDownClass(cls):
        for c in cls._clients:
            c.close()
        super().tearDownClass()

    def setUp(self):
        self.emu.clear_faults()

    def fault(self, **rule):
        """Arms one emulator fault rule; a status answer unless another action is named."""
        rule.setdefault("action", "status")
        self.emu.add_fault(**rule)

    def client(self, vault=None, **config):
        c = Client(self.emu, vault=vault, **config)
        self._clients.append(c)
        return c

    def run_cli(self, cli, *args):
        """Runs the client and returns (result, the requests the emulator saw during the run)."""
        before = len(self.emu.requests())
        res = cli.run(*args, timeout=60)
        return res, self.emu.requests()[before:]

    def proxy_requests(self, seen):
        return [r for r in seen if r["listener"] == "proxy"]

    def assertLog(self, res, expected):
        """The run's log lines, exactly: a list of (level, message)."""
        self.assertEqual([(lv, m) for lv, m in res.log_lines if lv is not None], expected, res)

    def assertOpening(self, msg, opening, res=None):
        """A message made of our opening and a library's text: the opening exactly (no extra
        blank after it) and some text after it."""
        self.assertTrue(msg.startswith(opening) and len(msg) > len(opening), res or msg)
        self.assertNotEqual(msg[len(opening)], " ", res or msg)

    def assertSignedProxy(self, rec, method, vault, archive):
        """A storage-proxy request with our Authorization and User-Agent over the resource."""
        sig = sign_proxy(self.emu.private_key, method, "/%s/%s" % (vault, archive))
        self.assertEqual(rec["method"], method)
        self.assertEqual(rec["headers"].get("authorization"),
                         "Quorix %s:%s" % (self.emu.public_key, sig), rec)
        self.assertEqual(rec["headers"].get("user-agent"), "Zephlore Manager:0.0.5", rec)

    def gateway_params(self, rec):
        """The query of a gateway request as a dict, after checking its signature and that it
        is written in the standard form: names in byte order, values form-encoded."""
        pairs = urllib.parse.parse_qsl(rec["query"], keep_blank_values=True)
        self.assertEqual(rec["query"], urllib.parse.urlencode(sorted(pairs)), rec)
        params = dict(pairs)
        sig = params.pop("Signature", None)
        self.assertEqual(sig, sign_gateway(self.emu.private_key, params), rec)
        self.assertEqual(params.pop("PublicKey", None), self.emu.public_key)
        self.assertEqual(rec["headers"].get("user-agent"), "Zephlore Manager:0.0.5", rec)
        return params

    def listing(self, vault, limit=1000, marker=""):
        """The emulator's own listing reply (through the harness's signed client)."""
        r = self.emu.proxy_request("POST", vault, "", query={"list": "", "Limit": str(limit),
                                                               "Marker": marker, "Prefix": ""})
        self.assertEqual(r.status, 200, r)
        return json.loads(r.body)
