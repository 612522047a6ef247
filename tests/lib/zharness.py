"""End-to-end helpers: a local zephlore-emulator, a small signed HTTP client, and a runner
for the zephloremgr binary.

Binaries come from the environment: $ZEPHLORE_EMULATOR and $ZEPHLOREMGR (ctest sets both).

Emulator
    with Emulator() as emu:            # fresh data folder, random key pair, free ports
        emu.create_vault("v1")           # must succeed (AssertionError otherwise)
        emu.put("v1", "f", b"data")      # a signed single PUT that must succeed
        r = emu.proxy_request("PUT", "v1", "a.txt", body=b"hi", content_type="text/plain")
        r.status, r.header("X-SessionId"), r.body, r.json()
        emu.requests()                 # control log of every request seen (oldest first)
        emu.add_fault(method="PUT", action="status", status=503)
        emu.archives("v1")             # [{"name", "size", "etag", "mime", "activated"}]
        emu.restart()                  # same data folder, same ports when still free

    Options: public_key/private_key (else generated), extra_keys=[(pub, priv), ...] (written
    to a --keys file), require_activation, faults (list of rules, written to a --faults file),
    args (more options), control (default True).
    tls=TlsCert (see tls_files()): both listeners serve https with that certificate; the
    harness's own requests then go over TLS too (without checking the certificate: what is
    checked is the client's business), and Client() writes https:// hosts and ca_file.
    Ports: emu.api_port, emu.proxy_port; stderr of the process is in emu.stderr_text().

Signed requests (signatures computed here, independently of the emulator's code)
    proxy_request(method, vault, archive, query=None, body=None, headers=None,
                  content_type="", sign=True, host=None, keys=None)
        Header form "Authorization: Quorix PUB:SIG" over method, "\\n\\n", content type,
        "\\n\\n", "/" + vault + "/" + archive. The path is "/" + the percent-encoded archive
        ("" gives "/", the listing). query: dict (form-encoded, sorted) or a raw string.
        Host defaults to "<vault>.local"; pass host="<vault>.0.1:PORT" for the name form.
    gateway_request(action, params, sign=True, keys=None) -> Reply (GET /?Action=...&Signature=)
    download_url(vault, archive, expires=None, method="GET") -> "http://127.0.0.1:PORT/...?..."
        Query form; expires is an absolute Unix time in seconds (None: no Expires).
    get_url(url, vault, method="GET", headers=None) -> Reply
    Replies are Reply objects: status, headers, body, header(name), json(), envelope_ok().
    http_request(port, method, target, headers, body) and raw_exchange(port, bytes) for
    hand-made requests.

tls_files() -> TlsFiles
    A throwaway CA and certificates made once per process with the openssl command: .ca (the
    CA's PEM), .good (valid for 127.0.0.1, *.0.1 and *.emu.test, the names the client checks),
    .wrong_name, .expired, .rogue (issued by another CA, .rogue_ca), each a TlsCert with
    .cert, .key, .ca.

etag_of(bytes_or_path, command_rule=False)
    The service ETag: 4-byte little-endian block count + SHA-1, URL-safe base64. A file of
    exactly one block is digested as one block of block digests, unless command_rule is set
    (the ETag command digests the content itself up to and including one block).

Client (runs $ZEPHLOREMGR)
    cli = Client(emu, vault="v1")       # indicated_host "v1.local", proxy_host 127.0.0.1:PORT
    cli = Client(emu, name_path=True)   # proxy_host "127.0.1:PORT": Host "<vault>.0.1:PORT"
    With a TLS emulator the hosts are https:// and ca_file is the CA of its certificate (the
    address path then uses indicated_host "<vault>.emu.test": a wildcard needs two labels).
    res = cli.run("PutArchive", "--vault", "v1", "--local", "f.txt", timeout=60)
    res.returncode, res.stdout, res.stderr, res.log_lines -> [(level or None, message)]
    proc = cli.start("MDownloadArchive", ...); proc.wait_for(r"seq\\d+"); proc.interrupt();
    res = proc.wait()
    Each Client has its own working folder (cli.workdir, cli.path(name)) holding config.cfg,
    and HOME/USERPROFILE pointing at a fresh folder (cli.home). With log_level 1 the logger
    adds "file:line: " after the level; log_lines drops it so messages compare alike.

Windows client under Wine ($ZEPHLORE_WINE names wine; $ZEPHLOREMGR is then zephloremgr.exe)
    The same tests run the Windows executable through Wine, with these translations (see
    the Wine section below): arguments that are local absolute paths (under the system's
    temporary folder) go in as Windows paths on drive Z: ("Z:\\tmp\\zcli-x\\work\\a.txt"),
    and such paths in the output come back in their Linux form, so a test compares what it
    would compare on Linux. Wine fixes USERPROFILE at C:\\users\\<user> whatever the
    environment says, so the state folder <profile>\\.zephlore is made a link to the client's
    cli.home/.zephlore before each run. Tests that cannot hold under Wine are skipped through
    wine_skip(reason) / @skip_under_wine(reason), which say why.

Test bases
    EmulatorTest: one emulator (options in EMULATOR), one vault VAULT (default "v1") and a
    Client of it (options in CLIENT) per test, as self.emu and self.cli; the emulator's control
    log starts empty. SharedEmulatorTest: one emulator (options in EMULATOR) for the class;
    new_vault() gives each test vaults of its own.
    write_file(path, data) writes bytes (or that many random bytes), making the folders.

Stand-in servers, for replies the emulator cannot be made to give
    server = StandInHttp(Handler)      # Handler: a QuietHandler subclass, one thread per connection
    server = MyListener()              # a StandInSocket subclass: serve_connection(conn) per connection
    cli = Client(server.as_service(), vault="v1")    # the server as the storage proxy
    server.close()
"""

import base64
import fcntl
import hashlib
import hmac
import itertools
import http.client
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import types
import unittest
import urllib.parse
import atexit
from collections import namedtuple

BLKSIZE = 4194304

# ---------------------------------------------------------------------------- Wine

WINE = os.environ.get("ZEPHLORE_WINE") or None
_TMP = os.path.realpath(tempfile.gettempdir())
_WIN_TMP_RE = re.compile(r"Z:((?:[\\/][^\s\[\]\"',;]*)?)")


# The deadline of a wait for an event (a request seen, a line printed, a record written): far
# beyond what the event takes on a loaded CI machine under Wine, and paid only when the event
# never comes.
EVENT_TIMEOUT = 120

# The delay_ms of a fault that holds a request until the test calls Emulator.release_held():
# a backstop far beyond any test, never a time the test relies on.
HELD_MS = 600000


def wait_until(cond, timeout=EVENT_TIMEOUT):
    """Waits for the event `cond()` to hold, looking again every 20 ms for at most `timeout`
    seconds; returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def under_wine():
    return WINE is not None


def skip_under_wine(reason):
    """Decorator: the test does not apply to the Windows client under Wine, for `reason`."""
    import unittest
    return unittest.skipIf(WINE is not None, "not under Wine: " + reason)


def to_windows_arg(arg):
    """A local absolute path (under the temporary folder), alone or after "--opt=", as the
    Windows program names it under Wine: drive Z: is the Linux root."""
    arg = str(arg)
    head, sep, value = arg.partition("=") if arg.startswith("-") else ("", "", arg)
    if value == _TMP or value.startswith(_TMP + "/") or value.startswith("/tmp/"):
        value = "Z:" + value.replace("/", "\\")
        return head + sep + value
    return arg


def client_path(path):
    """A local absolute path as the client under test is given it (Windows form under Wine)."""
    return to_windows_arg(path) if WINE is not None else str(path)


def untrimmed_name(path):
    """The archive name of a local absolute path with no trim path or prefix and --transwinsep
    on: the path as the client is given it, with "/" for every backslash ("Z:/tmp/..." under
    Wine)."""
    return client_path(path).replace("\\", "/")


def local_key(path, trim=False):
    """The text by which the client keys its state for the local folder (or, with trim, the
    trim path) `path`: on Linux the path as given; under Wine its canonical Windows form (for
    the temporary folder: "\\" as the separator, no trailing one but a trim path's) in upper
    case."""
    if WINE is None:
        return str(path)
    p = client_path(path).replace("/", "\\")
    kept = "\\" if trim and p.endswith("\\") else ""
    return (p.rstrip("\\") + kept).upper()


def from_windows_text(text):
    """Paths on drive Z: in the Windows program's output, back in their Linux form."""
    return _WIN_TMP_RE.sub(lambda m: m.group(1).replace("\\", "/") or "/", text)


# The "<os>/<arch>" of the version line of the client under test.
PLATFORM = "windows/amd64" if WINE else "linux/amd64"


def tool_argv(binary, args):
    """The command line that runs `binary` (the client) with args, through Wine when set."""
    if WINE is None:
        return [binary] + [str(a) for a in args]
    return [WINE, binary] + [to_windows_arg(a) for a in args]


def tool_text(data):
    """The client's output bytes as text, Windows paths turned back under Wine."""
    text = data.decode("utf-8", "replace")
    return from_windows_text(text) if WINE is not None else text


# The reasons that the client gives for common file failures: the POSIX system's
# texts (lower-case first letter), or the Windows system's under Wine.
_REASONS = {
    "ENOENT": ("no such file or directory", "File not found."),
    "ENOENT_PATH": ("no such file or directory", "Path not found."),
    "EEXIST": ("file exists", "File exists."),
    "ENOTDIR": ("not a directory", "Directory name invalid."),
    "EISDIR": ("is a directory", "Access denied."),
}


def reason(name):
    """The client's reason text for the failure `name` (a key of _REASONS): ENOENT for a
    missing file, ENOENT_PATH for a missing folder on the way, EEXIST, ENOTDIR (a file
    where a folder must be made), EISDIR (a folder opened as a file)."""
    posix, windows = _REASONS[name]
    return windows if WINE is not None else posix


def interrupt_signals(signals):
    """The signals of `signals` that interrupt the client under test: under Wine only SIGINT
    becomes a console control event (Ctrl-C); Windows has no SIGTERM or SIGHUP to send."""
    return tuple(s for s in signals if WINE is None or s == signal.SIGINT)


def wine_drive_c():
    """The Linux folder behind Wine's drive C:."""
    return os.path.join(os.environ["WINEPREFIX"], "drive_c")


def wine_profile():
    """The Linux folder behind Wine's USERPROFILE (C:\\users\\<user>)."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    names = [n for n in sorted(os.listdir(users)) if n != "Public" and
             os.path.isdir(os.path.join(users, n)) and not os.path.islink(os.path.join(users, n))]
    if not names:
        raise RuntimeError("no user profile in the Wine prefix " + users)
    return os.path.join(users, names[0])


def point_wine_state_at(home):
    """Makes <Wine profile>/.zephlore a link to home/.zephlore (made when missing)."""
    target = os.path.join(home, ".zephlore")
    if os.path.isdir(home) and not os.path.lexists(target):
        os.makedirs(target)
    link = os.path.join(wine_profile(), ".zephlore")
    if os.path.islink(link) and os.readlink(link) == target:
        return
    if os.path.lexists(link):
        if os.path.isdir(link) and not os.path.islink(link):
            shutil.rmtree(link)
        else:
            os.unlink(link)
    os.symlink(target, link)

LOG_RE = re.compile(
    r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[(DEBUG|INFO|WARN|ERROR|PANIC|FATAL)\](.*)$")
_LISTEN_RE = re.compile(r"^zephlore-emulator listening api=(\S+):(\d+) proxy=(\S+):(\d+)\s*$")
_PATH_SAFE = "-_.~$&+,/:;=@"


# ---------------------------------------------------------------------------- signing, encoding

class HeldLockFile:
    """A lock file as a live run holds it: created (with its folders) and kept open with an
    exclusive lock for as long as this object lives. The client locks the whole file with
    flock on Linux; under Wine its byte-range lock on the first byte is a POSIX record lock, so
    both are held."""

    def __init__(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.path = path
        self._f = open(path, "a+b")
        fcntl.flock(self._f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.lockf(self._f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)

    def close(self):
        if self._f:
            self._f.close()
            self._f = None


class HeldByWindowsProgram:
    """Under Wine: the file `path` held open by another Windows program, as an editor holds
    it (others may read it, but not write, delete or replace it), for as long as the `with`
    block lasts. The holder is tests/tools/holdfile.cpp ($HOLDFILE)."""

    def __init__(self, path):
        self.path = path
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(tool_argv(binary_path("HOLDFILE"), [self.path]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else b""
        if line.strip() != b"held":
            self.__exit__()
            raise RuntimeError("holdfile did not hold %s: %r" % (self.path, line))
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def sign_proxy(private_key, method, resource, content_type="", md5="", date="", headers=None):
    """Storage-proxy signature: base64(HMAC-SHA1(key, method\\nmd5\\ntype\\ndate\\nhdrs+resource))."""
    canon = ""
    for name, value in sorted(((k.lower(), v.strip()) for k, v in (headers or {}).items())):
        canon += name + ":" + value + "\n"
    text = method + "\n" + md5 + "\n" + content_type + "\n" + date + "\n" + canon + resource
    mac = hmac.new(private_key.encode(), text.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode()


def sign_gateway(private_key, params):
    """Gateway signature: hex SHA-1 of name+value for each sorted name, then the private key."""
    text = "".join(k + str(params[k]) for k in sorted(params)) + private_key
    return hashlib.sha1(text.encode()).hexdigest()


def quote_path(name):
    """Percent-encodes an archive name as a URL path the way the client does."""
    return urllib.parse.quote(name, safe=_PATH_SAFE)


def form_encode(params):
    """Standard query form: pairs sorted by name, "+" for a blank, %XX for the rest."""
    if params is None:
        return ""
    if isinstance(params, str):
        return params
    return "&".join(urllib.parse.quote_plus(str(k), safe="") + "=" +
                    urllib.parse.quote_plus(str(v), safe="")
                    for k, v in sorted(params.items()))


def etag_of(data, command_rule=False):
    """The service ETag of bytes or of the file at a path."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        data = bytes(data)
        size = len(data)
        chunks = lambda: (data[i:i + BLKSIZE] for i in range(0, size, BLKSIZE))
    else:
        path = os.fspath(data)
        size = os.path.getsize(path)

        def chunks():
            with open(path, "rb") as f:
                while True:
                    block = f.read(BLKSIZE)
                    if not block:
                        return
                    yield block
    count = size // BLKSIZE + (1 if size % BLKSIZE else 0)
    single = size <= BLKSIZE if command_rule else size < BLKSIZE
    outer = hashlib.sha1()
    for block in chunks():
        outer.update(block if single else hashlib.sha1(block).digest())
    raw = struct.pack("<I", count & 0xFFFFFFFF) + outer.digest()
    return base64.urlsafe_b64encode(raw).decode()


# ---------------------------------------------------------------------------- HTTP

class Reply:
    """One HTTP reply, read whole."""

    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # http.client.HTTPMessage: case-insensitive get()
        self.body = body

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def envelope_ok(self):
        """True when the body is a failure envelope: non-zero RetCode, an ErrMsg, and a
        SessionId equal to the X-SessionId header."""
        try:
            env = self.json()
        except ValueError:
            return False
        return (isinstance(env, dict) and env.get("RetCode", 0) != 0 and bool(env.get("ErrMsg"))
                and env.get("SessionId") == self.header("X-SessionId") and bool(env.get("SessionId")))

    def __repr__(self):
        return "Reply(%d %s, %r)" % (self.status, self.reason, self.body[:300])


def http_request(port, method, target, headers=None, body=None, timeout=30, tls=None):
    """Sends one request to 127.0.0.1:port with exactly the given headers (Host included);
    a body, when given, gets its Content-Length; POST and PUT without a body send 0.
    tls: an ssl.SSLContext to speak https with."""
    if tls is not None:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=tls)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        names = {k.lower() for k in (headers or {})}
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if "content-length" not in names:
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            elif method in ("POST", "PUT"):
                conn.putheader("Content-Length", "0")
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return Reply(resp.status, resp.reason, resp.headers, data)
    finally:
        conn.close()


def raw_exchange(port, data, timeout=10):
    """Sends raw bytes to 127.0.0.1:port, closes the sending side, and returns every byte the
    server sends until it closes (b"" when it closes at once or resets)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        return got


# ---------------------------------------------------------------------------- TLS files

TlsCert = namedtuple("TlsCert", "cert key ca")


class TlsFiles:
    """PEM files of a throwaway CA and of server certificates it issued (see tls_files())."""

    # The names the client checks: the gateway's address, the vault host names of the name
    # path ("<vault>.0.1") and of the address path with indicated_host "<vault>.emu.test".
    # The address is there twice: libcurl's Schannel backend (the Windows client) compares
    # the DNS names of a certificate only, also with an address.
    GOOD_NAMES = "IP:127.0.0.1,DNS:127.0.0.1,DNS:*.0.1,DNS:*.emu.test"

    def __init__(self, folder):
        self.folder = folder
        self.ca = self._ca("ca", "zephlore test CA")
        self.rogue_ca = self._ca("rogue-ca", "zephlore rogue CA")
        self.good = self._issue("good", self.GOOD_NAMES, "ca")
        self.wrong_name = self._issue("wrong-name", "DNS:elsewhere.example,IP:192.0.2.1", "ca")
        self.expired = self._issue("expired", self.GOOD_NAMES, "ca", days=-1)
        self.rogue = self._issue("rogue", self.GOOD_NAMES, "rogue-ca")

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _openssl(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)

    # RSA: Wine's certificate functions (the Windows client's chain check under Wine) refuse a
    # valid ECDSA signature whose r or s is shorter than the curve's size (error mask 0x8, about
    # one P-256 certificate in a hundred); RSA signatures have one length.
    def _ca(self, name, cn):
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-keyout", self._path(name + ".key"), "-out", self._path(name + ".pem"),
                      "-days", "2", "-subj", "/CN=" + cn,
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return self._path(name + ".pem")

    def _issue(self, name, names, ca, days=2):
        # One key serves every server certificate: making RSA keys is the slow part.
        key, csr, ext = self._path("server.key"), self._path(name + ".csr"), self._path(name + ".ext")
        if not os.path.exists(key):
            self._openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        self._openssl("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=zephlore-emulator")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % names)
        cert = self._path(name + ".pem")
        self._openssl("x509", "-req", "-in", csr, "-CA", self._path(ca + ".pem"),
                      "-CAkey", self._path(ca + ".key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                      "-days", str(days), "-extfile", ext, "-out", cert)
        return TlsCert(cert, key, self._path(ca + ".pem"))


_tls_files = None


def tls_files():
    """The TlsFiles of this process, made on first use (removed at exit)."""
    global _tls_files
    if _tls_files is None:
        folder = tempfile.mkdtemp(prefix="ztls-")
        atexit.register(shutil.rmtree, folder, True)
        _tls_files = TlsFiles(folder)
    return _tls_files


def harness_tls_context():
    """The context of the harness's own https requests: TLS without checks of the
    certificate (the tests check what the client under test accepts, not the harness)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


# ---------------------------------------------------------------------------- emulator

def binary_path(var):
    path = os.environ.get(var)
    if not path:
        raise RuntimeError("%s is not set (path of the built binary)" % var)
    return path


class Emulator:
    """A zephlore-emulator process on free loopback ports with its own data folder."""

    START_TIMEOUT = 30

    def __init__(self, public_key=None, private_key=None, extra_keys=(), require_activation=False,
                 faults=None, args=(), control=True, binary=None, tls=None):
        self.binary = binary or binary_path("ZEPHLORE_EMULATOR")
        self.public_key = public_key or "pub-" + os.urandom(8).hex()
        self.private_key = private_key or base64.b64encode(os.urandom(24)).decode()
        self.extra_keys = list(extra_keys)
        self.require_activation = require_activation
        self.faults_at_start = faults
        self.args = list(args)
        self.control = control
        self.tls = tls
        self.ssl_context = harness_tls_context() if tls is not None else None
        self.tmp = tempfile.mkdtemp(prefix="zemu-")
        self.data_dir = os.path.join(self.tmp, "data")
        self.proc = None
        self.api_port = 0
        self.proxy_port = 0
        self._starts = 0

    # -- life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, api_port=0, proxy_port=0):
        cmd = [self.binary, "--api-addr", "127.0.0.1:%d" % api_port,
               "--proxy-addr", "127.0.0.1:%d" % proxy_port, "--data", self.data_dir, "--no-fsync"]
        if self.extra_keys:
            keys_file = os.path.join(self.tmp, "keys.json")
            accounts = [(self.public_key, self.private_key)] + self.extra_keys
            with open(keys_file, "w") as f:
                json.dump([{"public_key": p, "private_key": k} for p, k in accounts], f)
            cmd += ["--keys", keys_file]
        else:
            cmd += ["--public-key", self.public_key, "--private-key", self.private_key]
        if self.control:
            cmd.append("--control")
        if self.require_activation:
            cmd.append("--require-activation")
        if self.tls is not None:
            cmd += ["--tls-cert", self.tls.cert, "--tls-key", self.tls.key]
        if self.faults_at_start is not None:
            faults_file = os.path.join(self.tmp, "faults.json")
            with open(faults_file, "w") as f:
                json.dump(self.faults_at_start, f)
            cmd += ["--faults", faults_file]
        return cmd + self.args

    def start(self, api_port=0, proxy_port=0):
        """Starts the process and waits for its "listening" line. Raises when it exits first."""
        self._starts += 1
        self._out_path = os.path.join(self.tmp, "stdout.%d" % self._starts)
        self._err_path = os.path.join(self.tmp, "stderr.%d" % self._starts)
        with open(self._out_path, "wb") as out, open(self._err_path, "wb") as err:
            self.proc = subprocess.Popen(self.command(api_port, proxy_port), stdout=out,
                                         stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + self.START_TIMEOUT
        while True:
            with open(self._out_path, "rb") as f:
                first = f.readline()
            if first.endswith(b"\n"):
                m = _LISTEN_RE.match(first.decode("utf-8", "replace"))
                if not m:
                    self._kill()
                    raise RuntimeError("unexpected first line from emulator: %r" % first)
                self.api_port, self.proxy_port = int(m.group(2)), int(m.group(4))
                return self
            if self.proc.poll() is not None:
                raise RuntimeError("emulator exited with %d before listening: %s"
                                   % (self.proc.returncode, self.stderr_text()))
            if time.monotonic() > deadline:
                self._kill()
                raise RuntimeError("emulator did not report listening: " + self.stderr_text())
            time.sleep(0.02)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Ends the process with sig and returns its exit status (None when not running)."""
        if self.proc is None:
            return None
        proc, self.proc = self.proc, None
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return proc.returncode

    def restart(self):
        """Stops and starts again on the same data folder; same ports if they are still free."""
        api, proxy = self.api_port, self.proxy_port
        self.stop()
        try:
            return self.start(api, proxy)
        except RuntimeError:
            return self.start()

    def close(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stderr_text(self):
        try:
            with open(self._err_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except (OSError, AttributeError):
            return ""

    def stdout_text(self):
        with open(self._out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # -- control endpoints

    def _control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Host": "127.0.0.1:%d" % self.api_port}
        if data is not None:
            headers["Content-Type"] = "application/json"
        r = http_request(self.api_port, method, path, headers, data, tls=self.ssl_context)
        if r.status != 200:
            raise AssertionError("control %s %s answered %r" % (method, path, r))
        return r

    def requests(self):
        return self._control("GET", "/_emulator/requests").json()

    def clear_requests(self):
        self._control("DELETE", "/_emulator/requests")

    def wait_idle(self, timeout=EVENT_TIMEOUT):
        """Waits until the emulator has finished every request in its log (answered or
        dropped); a request held longer than `timeout` (a hang fault) is left running."""
        wait_until(lambda: all(r.get("done", True) for r in self.requests()), timeout)

    def add_fault(self, **rule):
        self._control("POST", "/_emulator/faults", rule)

    def faults(self):
        return self._control("GET", "/_emulator/faults").json()

    def clear_faults(self):
        self._control("DELETE", "/_emulator/faults")

    def release_held(self):
        """Ends the hold of a delay or hang fault on every request logged so far, begun or not: a
        test holds a request with HELD_MS, does what it must meanwhile, then lets it go."""
        self._control("POST", "/_emulator/release")

    def archives(self, vault):
        return self._control("GET", "/_emulator/archives?" + form_encode({"vault": vault})).json()

    # -- signed requests

    def auth_header(self, method, vault, archive, content_type="", keys=None):
        pub, priv = keys or (self.public_key, self.private_key)
        return "Quorix %s:%s" % (pub, sign_proxy(priv, method, "/%s/%s" % (vault, archive),
                                                  content_type))

    def proxy_request(self, method, vault, archive, query=None, body=None, headers=None,
                      content_type="", sign=True, host=None, keys=None, timeout=30):
        target = "/" + quote_path(archive)
        qs = form_encode(query)
        if qs:
            target += "?" + qs
        hdrs = {"Host": host or vault + ".local"}
        if content_type:
            hdrs["Content-Type"] = content_type
        if sign:
            hdrs["Authorization"] = self.auth_header(method, vault, archive, content_type, keys)
        hdrs.update(headers or {})
        return http_request(self.proxy_port, method, target, hdrs, body, timeout, tls=self.ssl_context)

    def gateway_request(self, action, params=None, sign=True, keys=None):
        pub, priv = keys or (self.public_key, self.private_key)
        q = dict(params or {})
        q["Action"] = action
        q["PublicKey"] = pub
        if sign:
            q["Signature"] = sign_gateway(priv, q)
        return http_request(self.api_port, "GET", "/?" + form_encode(q),
                            {"Host": "127.0.0.1:%d" % self.api_port}, tls=self.ssl_context)

    def create_vault(self, name, vault_type=""):
        r = self.gateway_request("CreateVault", {"VaultName": name, "Type": vault_type})
        body = r.json()
        if body.get("RetCode") != 0:
            raise AssertionError("CreateVault %s failed: %r" % (name, r))
        return body

    def download_url(self, vault, archive, expires=None, method="GET", keys=None):
        pub, priv = keys or (self.public_key, self.private_key)
        q = {"QuorixPublicKey": pub, "Signature": sign_proxy(priv, method, "/%s/%s" % (vault, archive))}
        if expires is not None:
            q["Expires"] = str(int(expires))
        return "%s://127.0.0.1:%d/%s?%s" % ("https" if self.tls else "http", self.proxy_port,
                                            quote_path(archive), form_encode(q))

    def get_url(self, url, vault, method="GET", headers=None):
        parts = urllib.parse.urlsplit(url)
        target = parts.path + ("?" + parts.query if parts.query else "")
        hdrs = {"Host": vault + ".local"}
        hdrs.update(headers or {})
        return http_request(parts.port, method, target, hdrs,
                            tls=self.ssl_context if parts.scheme == "https" else None)

    def put(self, vault, archive, data, content_type="application/octet-stream"):
        """Single PUT that must succeed."""
        r = self.proxy_request("PUT", vault, archive, body=data, content_type=content_type)
        if r.status != 200:
            raise AssertionError("PUT %s/%s failed: %r" % (vault, archive, r))
        return r


# ---------------------------------------------------------------------------- client runner

class Result:
    """Outcome of one zephloremgr run."""

    def __init__(self, returncode, stdout, stderr, strip_location):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.log_lines = []
        for line in stdout.splitlines():
            m = LOG_RE.match(line)
            if m:
                msg = m.group(2)
                if strip_location:
                    msg = re.sub(r"^[^\s:]+:\d+: ", "", msg, count=1)
                self.log_lines.append((m.group(1), msg))
            else:
                self.log_lines.append((None, line))

    def messages(self, level=None):
        """Messages of log lines (of one level when given)."""
        return [m for lv, m in self.log_lines if lv is not None and (level is None or lv == level)]

    def __repr__(self):
        return "Result(rc=%r)\n--- stdout\n%s--- stderr\n%s" % (self.returncode, self.stdout,
                                                                  self.stderr)


class Running:
    """A zephloremgr process started in the background."""

    def __init__(self, proc, out_path, err_path, strip_location, text=None, emulator=None):
        self.proc = proc
        self._out, self._err = out_path, err_path
        self._strip = strip_location
        self._text = text or (lambda data: data.decode("utf-8", "replace"))
        self._emulator = emulator
        self._interrupted = False

    def stdout_so_far(self):
        with open(self._out, "rb") as f:
            return self._text(f.read())

    def wait_for(self, pattern, timeout=EVENT_TIMEOUT):
        """Waits until stdout matches pattern (regex); False if the process ended or time ran out."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if rx.search(self.stdout_so_far()):
                return True
            if self.proc.poll() is not None:
                return bool(rx.search(self.stdout_so_far()))
            time.sleep(0.02)
        return False

    def interrupt(self):
        self._interrupted = True
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=120):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        # An interrupted run leaves requests the emulator still works on (a part held by a
        # delay fault): they are let go and end before the test goes on, so that none of them
        # lands in the middle of the next run.
        wait_idle = getattr(self._emulator, "wait_idle", None)
        if self._interrupted and wait_idle is not None:
            self._emulator.release_held()
            wait_idle()
        with open(self._err, "rb") as f:
            err = self._text(f.read())
        return Result(self.proc.returncode, self.stdout_so_far(), err, self._strip)


class Client:
    """Runs zephloremgr against an Emulator from a fresh working folder and home."""

    def __init__(self, emulator, vault=None, name_path=False, log_level=2, threads=4,
                 binary=None, **config):
        self.binary = binary or binary_path("ZEPHLOREMGR")
        self.wine = WINE if (binary is None or binary.lower().endswith(".exe")) else None
        self.emulator = emulator
        self.tmp = tempfile.mkdtemp(prefix="zcli-")
        self.workdir = os.path.join(self.tmp, "work")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.workdir)
        os.makedirs(self.home)
        self.log_level = log_level
        # Stand-ins for an emulator (a fake server, none at all) need not say tls.
        tls = getattr(emulator, "tls", None)
        scheme = "https://" if tls else ""
        cfg = {"public_key": emulator.public_key, "private_key": emulator.private_key,
               "api_host": scheme + "127.0.0.1:%d" % emulator.api_port, "log_level": log_level,
               "threads": threads}
        if name_path:
            cfg["proxy_host"] = scheme + "127.0.1:%d" % emulator.proxy_port
        else:
            cfg["proxy_host"] = scheme + "127.0.0.1:%d" % emulator.proxy_port
            cfg["indicated_host"] = (vault or "") + (".emu.test" if tls else ".local")
        if tls:
            cfg["ca_file"] = client_path(tls.ca)
        cfg.update(config)
        self.config = cfg
        self.write_config(cfg)
        self._runs = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.workdir, *parts)

    def write_config(self, cfg, name="config.cfg"):
        with open(self.path(name), "w") as f:
            json.dump(cfg, f)

    def env(self):
        env = dict(os.environ)
        env["HOME"] = self.home
        env["USERPROFILE"] = self.home
        return env

    def _strip(self):
        return int(self.config.get("log_level", 2)) <= 1

    def argv(self, args):
        """The command line that runs zephloremgr with args (through Wine when set)."""
        if self.wine is None:
            return [self.binary] + [str(a) for a in args]
        point_wine_state_at(self.home)
        return tool_argv(self.binary, args)

    def text(self, data):
        """The client's output as text; under Wine, paths on drive Z: and in the Wine
        profile's state folder (which is this client's home/.zephlore) in their Linux form."""
        if self.wine is None:
            return data.decode("utf-8", "replace")
        text = data.decode("utf-8", "replace")
        state = "C:\\users\\%s\\.zephlore" % os.path.basename(wine_profile())
        linux_state = os.path.join(self.home, ".zephlore")
        text = re.sub(re.escape(state) + r"((?:\\[^\s\[\]\"',;:]*)?)",
                      lambda m: linux_state + m.group(1).replace("\\", "/"), text, flags=re.IGNORECASE)
        return from_windows_text(text)

    def run(self, *args, timeout=120, stdin=None):
        """Runs zephloremgr with args in the working folder; stdin is bytes or None (empty)."""
        extra = {"input": stdin} if stdin is not None else {"stdin": subprocess.DEVNULL}
        p = subprocess.run(self.argv(args), cwd=self.workdir,
                           env=self.env(), capture_output=True, timeout=timeout, **extra)
        return Result(p.returncode, self.text(p.stdout), self.text(p.stderr), self._strip())

    def start(self, *args):
        self._runs += 1
        out = os.path.join(self.tmp, "out.%d" % self._runs)
        err = os.path.join(self.tmp, "err.%d" % self._runs)
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen(self.argv(args), cwd=self.workdir,
                                    env=self.env(), stdout=o, stderr=e, stdin=subprocess.DEVNULL)
        return Running(proc, out, err, self._strip(), self.text, self.emulator)


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_file(path, data):
    """Writes `data` (bytes, or that many random bytes) to `path`, making its folders; returns
    the bytes written."""
    if isinstance(data, int):
        data = os.urandom(data)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return data


_vault_numbers = itertools.count(1)


class SharedEmulatorTest(unittest.TestCase):
    """One emulator for the whole class (options in EMULATOR); a fresh vault per new_vault()."""

    EMULATOR = {}

    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator(**cls.EMULATOR)
        cls.emu.start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.close()

    def new_vault(self, create=True):
        """A vault name no other test uses, created unless `create` is false."""
        name = "v%d%s" % (next(_vault_numbers), os.urandom(3).hex())
        if create:
            self.emu.create_vault(name)
        return name


class EmulatorTest(unittest.TestCase):
    """One emulator (options in EMULATOR), one vault VAULT and a client of that vault with a
    home of its own (options in CLIENT) per test; the emulator's control log starts empty."""

    VAULT = "v1"
    EMULATOR = {}
    CLIENT = {}

    def setUp(self):
        self.emu = Emulator(**self.EMULATOR)
        self.emu.start()
        self.addCleanup(self.emu.close)
        self.emu.create_vault(self.VAULT)
        self.cli = Client(self.emu, vault=self.VAULT, **self.CLIENT)
        self.addCleanup(self.cli.close)
        self.emu.clear_requests()


# ---------------------------------------------------------------------------- stand-in servers

class StandIn:
    """A stand-in server on a free loopback port (`port`), served on daemon threads until
    close()."""

    port = 0

    def as_service(self, public_key="p", private_key="k"):
        """What Client takes in place of an Emulator: this server as the storage proxy, and port
        1 (where nothing listens) as the gateway."""
        return types.SimpleNamespace(public_key=public_key, private_key=private_key, api_port=1,
                                     proxy_port=self.port)


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """Request handler base of a StandInHttp: no access log in the test output."""

    def log_message(self, *args):
        pass


class StandInHttp(StandIn):
    """An HTTP server that answers through `handler` (a QuietHandler subclass), one thread per
    connection."""

    def __init__(self, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(EVENT_TIMEOUT)


class StandInSocket(StandIn):
    """A TCP listener that hands each connection it accepts to serve_connection(conn), one after
    another on its accept thread, and closes it afterwards. ONCE: only the first connection is
    served."""

    ONCE = False
    BACKLOG = 4

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(self.BACKLOG)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def serve_connection(self, conn):
        raise NotImplementedError

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    self.serve_connection(conn)
                except OSError:
                    pass  # the client went away
            if self.ONCE:
                return

    def close(self):
        # A shutdown wakes an accept that waits on another thread; a close alone would not.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(EVENT_TIMEOUT)


def read_request_head(conn):
    """The bytes of a request up to and including its blank line; None when the peer closes
    first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data
