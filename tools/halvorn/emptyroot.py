"""An empty root: a directory holding only a program, /dev, /proc and /etc/hosts, in which the
program runs as its root directory (chroot), as on a controller's Linux that offers nothing
but the kernel. Proves that a static daemon needs nothing else. Needs root.

    root = make_root(folder, "build/static/halvornd", {"controller.example": "127.0.0.1"})
    subprocess.Popen(command(root, ["/halvornd", "--version"]))   # or Daemon(root=root)

/dev and /proc are mounted only in the program's own mount namespace (unshare), onto the
empty directories of the root: nothing stays mounted when the program ends. A program for
another architecture runs under a static user-mode emulator (qemu-aarch64-static), opened
before the root is entered and so not a file of the root.
"""

import os
import shutil
import subprocess
import sys

PROGRAM = "halvornd"


def make_root(folder, binary, hosts, nameserver=None):
    """Fills folder (empty or new) with the program (as /halvornd), empty /dev and /proc, and
    /etc/hosts naming the hosts ({name: address}) and localhost; with a name server's address,
    also /etc/resolv.conf naming it. Returns folder."""
    os.makedirs(folder, exist_ok=True)
    if os.listdir(folder):
        raise ValueError("%s is not empty" % folder)
    shutil.copy2(binary, os.path.join(folder, PROGRAM))
    for name in ("dev", "proc", "etc"):
        os.mkdir(os.path.join(folder, name))
    with open(os.path.join(folder, "etc", "hosts"), "w", encoding="ascii") as hosts_file:
        hosts_file.write("127.0.0.1\tlocalhost\n")
        for name, address in hosts.items():
            hosts_file.write("%s\t%s\n" % (address, name))
    if nameserver:
        with open(os.path.join(folder, "etc", "resolv.conf"), "w", encoding="ascii") as resolv_conf:
            resolv_conf.write("nameserver %s\n" % nameserver)
    return folder


def command(root, argv, emulator=()):
    """The command that runs argv (its first word a path inside root) with root as its root
    directory, under emulator (its path outside root, then its options) when one is given.
    The process keeps the pid of the command: unshare and the entering step each replace
    themselves."""
    entering = [sys.executable, os.path.abspath(__file__), root, str(len(emulator)), *emulator, *argv]
    return ["unshare", "--mount", "--propagation", "private", "--", *entering]


def _enter(root, emulator, argv):
    """Inside the new mount namespace: mounts /dev and /proc into root, enters it and runs argv."""
    subprocess.run(["mount", "--rbind", "/dev", os.path.join(root, "dev")], check=True)
    subprocess.run(["mount", "-t", "proc", "proc", os.path.join(root, "proc")], check=True)
    # Opened before the root is entered; the process runs it through /proc/self/fd, which leads
    # to the open file wherever it lies. Closed on exec, so the program does not inherit it.
    program = os.open(emulator[0], os.O_RDONLY | os.O_CLOEXEC) if emulator else None
    os.chroot(root)
    os.chdir("/")
    if program is None:
        os.execv(argv[0], argv)
    os.execv("/proc/self/fd/%d" % program, [os.path.basename(emulator[0]), *emulator[1:], *argv])


if __name__ == "__main__":
    count = int(sys.argv[2])
    _enter(sys.argv[1], sys.argv[3:3 + count], sys.argv[3 + count:])
