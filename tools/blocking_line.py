#!/usr/bin/python3
"""A file whose open never completes unless it is asked for without blocking, as a UART's
device does while the line still waits for a carrier that is not wired: a FUSE file system of
one file, "line", served over /dev/fuse (the kernel's protocol, linux/fuse.h), that answers an
open with O_NONBLOCK at once and leaves any other open waiting for good. The file is no
terminal, so a program that opened it finds that out next.

    blocking_line.py MOUNTPOINT    mounts there (root, best in a mount namespace of its own),
                                   prints one line per open ("open nonblocking" or "open
                                   waiting"), and serves until it is killed
"""

import ctypes
import errno
import os
import struct
import sys

IN_HEADER = struct.Struct("<IIQQIIIHH")  # len, opcode, unique, nodeid, uid, gid, pid, extlen, padding
OUT_HEADER = struct.Struct("<IiQ")       # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")

LOOKUP, GETATTR, OPEN, RELEASE, FLUSH, INIT, INTERRUPT, DESTROY = 1, 3, 14, 18, 25, 26, 36, 38
NO_REPLY = {INTERRUPT, DESTROY, 2}  # 2: forget
ROOT, LINE = 1, 2


def attributes(node):
    mode = 0o040755 if node == ROOT else 0o100666
    #         ino, size, blocks, atime, mtime, ctime, nsecs x3, mode, nlink, uid, gid, rdev, blksize, flags
    return ATTR.pack(node, 0, 0, 0, 0, 0, 0, 0, 0, mode, 1, 0, 0, 0, 4096, 0)


def reply(fd, unique, payload=b"", error=0):
    os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)


def serve(fd):
    while True:
        try:
            request = os.read(fd, 1 << 20)
        except OSError as failure:
            if failure.errno in (errno.EINTR, errno.ENOENT):
                continue  # a request taken back before it was read
            return  # unmounted
        length, opcode, unique, node, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        body = request[IN_HEADER.size:length]
        if opcode == INIT:
            major, minor = struct.unpack_from("<II", body)
            reply(fd, unique, struct.pack("<IIIIHHIIHHI28x", 7, min(minor, 31), 0, 0, 1, 1, 4096, 1, 1, 0, 0))
        elif opcode == LOOKUP:
            if body.rstrip(b"\0") == b"line" and node == ROOT:
                reply(fd, unique, struct.pack("<QQQQII", LINE, 0, 0, 0, 0, 0) + attributes(LINE))
            else:
                reply(fd, unique, error=errno.ENOENT)
        elif opcode == GETATTR:
            reply(fd, unique, struct.pack("<QII", 0, 0, 0) + attributes(node))
        elif opcode == OPEN:
            flags = struct.unpack_from("<I", body)[0]
            waiting = not flags & os.O_NONBLOCK
            print("open waiting" if waiting else "open nonblocking", flush=True)
            if not waiting:
                reply(fd, unique, struct.pack("<QII", 0, 0, 0))
        elif opcode in (RELEASE, FLUSH):
            reply(fd, unique)
        elif opcode not in NO_REPLY:
            reply(fd, unique, error=errno.ENOSYS)  # ioctl (so: not a terminal), and all else


def main():
    mountpoint = sys.argv[1]
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = "fd=%d,rootmode=40000,user_id=0,group_id=0" % fd
    if libc.mount(b"halvorn-line", mountpoint.encode(), b"fuse", 0, options.encode()) != 0:
        sys.exit("mount: %s" % os.strerror(ctypes.get_errno()))
    print("mounted", flush=True)
    serve(fd)


if __name__ == "__main__":
    main()
