#!/usr/bin/env python3
"""Directory upload speed of `zephloremgr PutArchive --dir` against curl sending the same
files, each as one PUT on a fresh connection, with the same number of transfers at once.

Both talk to the same server on loopback, twice: an nginx stub that answers 200 to every
request (so the clients' own per-file costs show), then zephlore-emulator. Prints files per
second of each client and the ratio zephloremgr/curl (1.0 = as fast as curl; higher is faster).

    bench/put_dir.py [--files 2000] [--size 4096] [--threads 20]

Environment: ZEPHLOREMGR and ZEPHLORE_EMULATOR (default build/ under the project root).
Needs curl and nginx (scripts/setup-deps does not install nginx; apt-get install nginx).
Not part of the test suite.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
os.environ.setdefault("ZEPHLOREMGR", os.path.join(ROOT, "build", "zephloremgr"))
os.environ.setdefault("ZEPHLORE_EMULATOR", os.path.join(ROOT, "build", "zephlore-emulator"))

import zharness as z  # noqa: E402


class Stub:
    """nginx answering 200 with an empty envelope to every request; bodies are discarded."""

    def __init__(self, work):
        self.work = work
        self.port = z.free_port()
        os.makedirs(os.path.join(work, "nginx-tmp"))
        os.chmod(os.path.join(work, "nginx-tmp"), 0o777)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %(w)s/nginx.pid; error_log %(w)s/nginx.err;
events { worker_connections 4096; }
http { access_log off; client_body_temp_path %(w)s/nginx-tmp; client_max_body_size 0;
  server { listen 127.0.0.1:%(p)d; location / { return 200 '{"RetCode":0}'; } } }
""" % {"w": work, "p": self.port})
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                z.http_request(self.port, "GET", "/", {"Host": "x"})
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def make_tree(top, count, size):
    for i in range(count):
        d = os.path.join(top, "d%02d" % (i % 20))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d" % i), "wb") as f:
            f.write(os.urandom(size))
    return sorted(os.path.join(b, n) for b, _, names in os.walk(top) for n in names)


def run_mgr(cli, vault, tree, count):
    start = time.monotonic()
    res = cli.run("PutArchive", "--vault", vault, "--dir", tree, timeout=3600)
    took = time.monotonic() - start
    ok = sum(1 for m in res.messages("INFO") if m.startswith("Put archive ["))
    if ok != count:
        raise RuntimeError("zephloremgr uploaded %d of %d files:\n%s" % (ok, count, res.stdout[-2000:]))
    return count / took


def run_curl(work, port, vault, files, threads, emu=None):
    cfg = os.path.join(work, "curl.cfg")
    with open(cfg, "w") as f:
        for i, path in enumerate(files):
            if i:
                f.write("next\n")  # headers are per transfer only after "next"
            archive = "c%d" % i
            auth = emu.auth_header("PUT", vault, archive) if emu else "Quorix a:b"
            f.write('url = "http://127.0.0.1:%d/%s"\nupload-file = "%s"\nheader = "Host: %s.local"\n'
                    'header = "Authorization: %s"\nheader = "Expect:"\nheader = "Connection: close"\n'
                    'output = "/dev/null"\n' % (port, archive, path, vault, auth))
    start = time.monotonic()
    subprocess.run(["curl", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", str(threads), "-K", cfg],
                   check=True)
    return len(files) / (time.monotonic() - start)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--threads", type=int, default=20)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="zbench-put-")
    os.chmod(work, 0o755)
    try:
        tree = os.path.join(work, "tree")
        files = make_tree(tree, args.files, args.size)
        print("%d files of %d bytes, %d at once" % (args.files, args.size, args.threads))

        stub = Stub(work)
        try:
            fake = type("Endpoint", (), {"public_key": "a", "private_key": "b", "api_port": stub.port,
                                         "proxy_port": stub.port})()
            with z.Client(fake, vault="v", threads=args.threads) as cli:
                mgr = run_mgr(cli, "v", tree, args.files)
            ref = run_curl(work, stub.port, "v", files, args.threads)
            print("nginx stub:  zephloremgr %.0f files/s, curl %.0f files/s, ratio %.2f" % (mgr, ref, mgr / ref))
        finally:
            stub.close()

        with z.Emulator(control=False) as emu:
            emu.create_vault("v1")
            emu.create_vault("v2")
            with z.Client(emu, vault="v1", threads=args.threads) as cli:
                mgr = run_mgr(cli, "v1", tree, args.files)
            ref = run_curl(work, emu.proxy_port, "v2", files, args.threads, emu)
            print("emulator:    zephloremgr %.0f files/s, curl %.0f files/s, ratio %.2f" % (mgr, ref, mgr / ref))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
