#!/usr/bin/python3
"""Size, start-up time and memory of halvornd linked against Debian's shared libraries (the
Debian package's daemon) and linked statically (the tarball's), for amd64 natively and for
arm64 under qemu-aarch64-static where build-aarch64/ holds a build; a Markdown table.

    python3 tools/bench_startup.py [--rounds 20] [--markdown FILE]

Start-up: from the start of the process to the first answer of get_message (the service
listens once everything else is set up), and the whole run of --version (the loader's and the
C++ run-time's share alone). Memory: resident set once the first answer came. Each daemon runs
alone, idle, unconfigured. The daemon proper has its ports fixed, so the tool runs itself in a
network namespace of its own (root), where nothing else listens on them.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import xmlrpc.client

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OWN_NETWORK = "HALVORN_BENCH_OWN_NETWORK"
PORT = 4664


def builds():
    """(architecture, linkage, binary, emulator words, strip tool) of each daemon there is."""
    found = []
    sysroot = os.path.join(REPO, "build-aarch64", "sysroot-xmlrpc")
    for arch, folder, emulator, strip in (
            ("amd64", "build", [], "strip"),
            ("arm64", "build-aarch64", ["qemu-aarch64-static"], "aarch64-linux-gnu-strip")):
        for linkage, path, extra in (("shared", "halvornd", ["-L", sysroot] if emulator else []),
                                     ("static", "static/halvornd", [])):
            binary = os.path.join(REPO, folder, path)
            if os.access(binary, os.X_OK):
                found.append((arch, linkage, binary, emulator + extra if emulator else [], strip))
    return found


def stripped_size(binary, strip):
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "halvornd")
        subprocess.run([strip, "--strip-unneeded", "-o", copy, binary], check=True)
        return os.path.getsize(copy)


def version_seconds(command):
    started = time.monotonic()
    subprocess.run(command + ["--version"], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - started


def start_seconds(command):
    """Seconds from the start to the first answer, and the resident KiB then."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            if process.poll() is not None:
                raise RuntimeError("%s ended with status %s" % (command, process.returncode))
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=1.0):
                    break
            except OSError:
                time.sleep(0.0005)
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % PORT)
        proxy.get_message()
        elapsed = time.monotonic() - started
        proxy("close")()
        with open("/proc/%d/status" % process.pid) as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        return elapsed, rss
    finally:
        process.terminate()
        process.wait(10)


def measure(rounds):
    rows = ["| architecture | linked | stripped size KiB | --version ms, median | start to first answer ms, "
            "median / max | resident KiB at the first answer |",
            "|---|---|---|---|---|---|"]
    for arch, linkage, binary, emulator, strip in builds():
        command = emulator + [binary]
        versions = [version_seconds(command) for _ in range(rounds)]
        starts = [start_seconds(command) for _ in range(rounds)]
        times = [t for t, _ in starts]
        rows.append("| %s%s | %s | %d | %.1f | %.1f / %.1f | %d |" % (
            arch, " (qemu-user)" if emulator else "", linkage, stripped_size(binary, strip) // 1024,
            statistics.median(versions) * 1000, statistics.median(times) * 1000, max(times) * 1000,
            statistics.median(r for _, r in starts)))
        print(rows[-1], flush=True)
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    return "\n".join(rows) + ("\n\n%d rounds each; load average at the end %s (%d cores). Under qemu-user the "
                              "times and the resident set are the emulator's, not an arm64 computer's.\n"
                              % (rounds, load, os.cpu_count()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--markdown", help="also write the table into this file")
    args = parser.parse_args()
    if os.environ.get(OWN_NETWORK) != "1":
        if not shutil.which("unshare") or os.geteuid() != 0:
            sys.exit("bench_startup: needs root and unshare, for a network namespace of its own")
        os.environ[OWN_NETWORK] = "1"
        os.execvp("unshare", ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    table = measure(args.rounds)
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
