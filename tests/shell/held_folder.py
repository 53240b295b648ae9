#!/usr/bin/python3
"""A folder on a file system that hangs for one thread, as a network share that
stops answering does: held_folder.py MOUNT CONTROL mounts a file system (FUSE)
at MOUNT with one empty folder "Sync". While CONTROL/pid names a process and
CONTROL/release does not exist, looking up "Sync" from that process's main
thread waits; every other look-up, and every other thread, is answered at once.
Ends when unmounted (fusermount -u MOUNT, or umount)."""

import errno
import os
import stat
import sys
import time

import fusepy


class HeldFolder(fusepy.Operations):
    def __init__(self, control):
        self.control = control
        self.now = time.time()

    def held_for(self, caller):
        try:
            with open(os.path.join(self.control, 'pid')) as f:
                held = int(f.read().strip() or 0)
        except (OSError, ValueError):
            return False
        return caller == held and not os.path.exists(os.path.join(self.control, 'release'))

    def getattr(self, path, fh=None):
        if path == '/Sync':
            _, _, caller = fusepy.fuse_get_context()
            deadline = time.time() + 120
            while self.held_for(caller) and time.time() < deadline:
                time.sleep(0.05)
        if path in ('/', '/Sync'):
            return {'st_mode': stat.S_IFDIR | 0o755, 'st_nlink': 2, 'st_uid': os.getuid(), 'st_gid': os.getgid(),
                    'st_atime': self.now, 'st_mtime': self.now, 'st_ctime': self.now}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return ['.', '..', 'Sync'] if path == '/' else ['.', '..']


if __name__ == '__main__':
    mount, control = sys.argv[1], sys.argv[2]
    # Nothing cached: every look-up asks this process.
    fusepy.FUSE(HeldFolder(control), mount, foreground=True, nothreads=False, attr_timeout=0, entry_timeout=0,
                negative_timeout=0)
