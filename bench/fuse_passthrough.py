#!/usr/bin/python3
"""A passthrough FUSE file system that, like several FUSE file systems (cloud-drive mounts
among them), has no hard links, no unnamed files and no no-replace rename.

    fuse_passthrough.py ROOT MOUNTPOINT [LINK_ERROR]

LINK_ERROR is the errno name that link(2) answers (EPERM by default; fusepy's own default is
EROFS). With FUSE_CREATE_DELAY=SECONDS every create first sleeps that long, as on a slow network
file system. Runs in the foreground until the mount point is unmounted (fusermount -u MOUNTPOINT).
Needs Debian's python3-fusepy and /dev/fuse.
"""
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class Passthrough(Operations):
    def __init__(self, root, link_error):
        self.root = root
        self.link_error = link_error

    def _full(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def access(self, path, mode):
        if not os.access(self._full(path), mode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        os.chmod(self._full(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._full(path), uid, gid)

    def getattr(self, path, fh=None):
        st = os.lstat(self._full(path))
        keys = ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime", "st_nlink", "st_size",
                "st_uid")
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(path))

    def readlink(self, path):
        return os.readlink(self._full(path))

    def mkdir(self, path, mode):
        os.mkdir(self._full(path), mode)

    def rmdir(self, path):
        os.rmdir(self._full(path))

    def unlink(self, path):
        os.unlink(self._full(path))

    def symlink(self, target, source):
        os.symlink(source, self._full(target))

    def rename(self, old, new):
        os.rename(self._full(old), self._full(new))

    def link(self, target, source):
        raise FuseOSError(self.link_error)

    def utimens(self, path, times=None):
        os.utime(self._full(path), times)

    def statfs(self, path):
        st = os.statvfs(self._full(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
                "f_flag", "f_frsize", "f_namemax")
        return {key: getattr(st, key) for key in keys}

    def open(self, path, flags):
        return os.open(self._full(path), flags)

    def create(self, path, mode, fi=None):
        time.sleep(float(os.environ.get("FUSE_CREATE_DELAY", "0")))
        return os.open(self._full(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, length, offset, fh):
        os.lseek(fh, offset, os.SEEK_SET)
        return os.read(fh, length)

    def write(self, path, buf, offset, fh):
        os.lseek(fh, offset, os.SEEK_SET)
        return os.write(fh, buf)

    def truncate(self, path, length, fh=None):
        with open(self._full(path), "r+") as f:
            f.truncate(length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, fdatasync, fh):
        os.fsync(fh)


if __name__ == "__main__":
    link_error = getattr(errno, sys.argv[3]) if len(sys.argv) > 3 else errno.EPERM
    FUSE(Passthrough(sys.argv[1], link_error), sys.argv[2], foreground=True, nothreads=True)
