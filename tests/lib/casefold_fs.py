#!/usr/bin/env python3
"""A FUSE pass-through that ignores letter case, as NTFS and a case-folding ext4 folder do: a
name is found again under any spelling that folds to the same letters, a new name keeps the
letters it was created with, and creating a name that folds to one already there finds that
one (O_EXCL fails).

    casefold_fs.py BACKING MOUNTPOINT     serves until unmounted (fusermount -u MOUNTPOINT)

Needs Debian's python3-fusepy (module "fusepy") or fusepy from elsewhere (module "fuse"), and
/dev/fuse. The tests start it through CaseFoldMount (below), which finds an interpreter that has
the module and says why when the mount cannot be made."""

import errno
import os
import shutil
import subprocess
import sys

import zharness

FUSE_MODULES = ("fusepy", "fuse")


def fold(name):
    return name.casefold()


def serve(backing, mountpoint):
    for mod in FUSE_MODULES:
        try:
            fuse = __import__(mod)
            break
        except ImportError:
            continue
    else:
        sys.exit("no fusepy module")

    class CaseFold(fuse.Operations):
        def __init__(self, root):
            self.root = root

        def real(self, path):
            """The backing path of `path`: each element as the folder spells it, when it holds
            one that folds to the same letters; as given otherwise (a new name)."""
            cur = self.root
            for elem in [e for e in path.split("/") if e]:
                exact = os.path.join(cur, elem)
                if os.path.lexists(exact):
                    cur = exact
                    continue
                try:
                    match = [n for n in os.listdir(cur) if fold(n) == fold(elem)]
                except OSError:
                    match = []
                cur = os.path.join(cur, match[0] if match else elem)
            return cur

        def getattr(self, path, fh=None):
            st = os.lstat(self.real(path))
            return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid",
                                                "st_atime", "st_mtime", "st_ctime")}

        def readdir(self, path, fh):
            return [".", ".."] + os.listdir(self.real(path))

        def readlink(self, path):
            return os.readlink(self.real(path))

        def access(self, path, mode):
            if not os.access(self.real(path), mode):
                raise fuse.FuseOSError(errno.EACCES)

        def mkdir(self, path, mode):
            os.mkdir(self.real(path), mode)

        def rmdir(self, path):
            os.rmdir(self.real(path))

        def unlink(self, path):
            os.unlink(self.real(path))

        def symlink(self, target, source):
            os.symlink(source, self.real(target))

        def rename(self, old, new):
            os.rename(self.real(old), self.real(new))

        def chmod(self, path, mode):
            os.chmod(self.real(path), mode)

        def chown(self, path, uid, gid):
            os.lchown(self.real(path), uid, gid)

        def utimens(self, path, times=None):
            os.utime(self.real(path), times, follow_symlinks=False)

        def truncate(self, path, length, fh=None):
            if fh is not None:
                os.ftruncate(fh, length)
            else:
                os.truncate(self.real(path), length)

        def statfs(self, path):
            st = os.statvfs(self.real(path))
            return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

        def open(self, path, flags):
            return os.open(self.real(path), flags)

        def create(self, path, mode, fi=None):
            return os.open(self.real(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

        def read(self, path, size, offset, fh):
            return os.pread(fh, size, offset)

        def write(self, path, data, offset, fh):
            return os.pwrite(fh, data, offset)

        def flush(self, path, fh):
            return 0

        def fsync(self, path, datasync, fh):
            os.fsync(fh)

        def release(self, path, fh):
            os.close(fh)

    fuse.FUSE(CaseFold(backing), mountpoint, foreground=True, nothreads=False)


class CaseFoldMount:
    """Mounts BACKING at MOUNTPOINT through casefold_fs.py in a process of its own.
    `skip_reason` is set (and nothing is mounted) where the platform cannot do it."""

    def __init__(self, backing, mountpoint):
        self.mountpoint = mountpoint
        self.proc = None
        self.skip_reason = None
        if not os.path.exists("/dev/fuse"):
            self.skip_reason = "no /dev/fuse on this machine"
            return
        if not shutil.which("fusermount") and not shutil.which("fusermount3"):
            self.skip_reason = "no fusermount (Debian package fuse3)"
            return
        python = None
        for cand in (sys.executable, "/usr/bin/python3"):
            probe = "import importlib.util as u, sys; sys.exit(not any(u.find_spec(m) for m in %r))" % (
                FUSE_MODULES,)
            if cand and os.path.exists(cand) and subprocess.run([cand, "-c", probe]).returncode == 0:
                python = cand
                break
        if python is None:
            self.skip_reason = "no fusepy module (Debian package python3-fusepy)"
            return
        os.makedirs(backing, exist_ok=True)
        os.makedirs(mountpoint, exist_ok=True)
        self.proc = subprocess.Popen([python, os.path.abspath(__file__), backing, mountpoint],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The mount is the event; the server ending first means it was refused.
        zharness.wait_until(lambda: os.path.ismount(mountpoint) or self.proc.poll() is not None)
        if not os.path.ismount(mountpoint):
            if self.proc.poll() is None:
                self.proc.kill()
            err = self.proc.communicate()[1]
            self.proc = None
            self.skip_reason = "mounting is not permitted here: " + err.decode(errors="replace").strip()

    def close(self):
        if self.proc is None:
            return
        tool = shutil.which("fusermount3") or shutil.which("fusermount")
        subprocess.run([tool, "-u", "-z", self.mountpoint], stderr=subprocess.DEVNULL)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        self.proc = None


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    serve(sys.argv[1], sys.argv[2])
