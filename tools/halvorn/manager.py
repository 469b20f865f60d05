"""What a service manager gives the daemon, for tests and benchmarks: the notification socket
that systemd names in NOTIFY_SOCKET (readiness, status, the watchdog's keep-alives, each with
the time it came), and a private mount namespace in which files such as /etc/resolv.conf or a
small state file system can be put in place for the daemon alone. Standard library and
util-linux only."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time


class NotifySocket:
    """The service manager's end: every datagram with the time it arrived. close() ends it."""

    def __init__(self):
        self._folder = tempfile.mkdtemp(prefix="halvorn-notify-")
        self.path = os.path.join(self._folder, "notify")
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._socket.bind(self.path)
        self._socket.settimeout(0.05)
        self._lock = threading.Lock()
        self._received = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        while not self._stop.is_set():
            try:
                data = self._socket.recv(65536)
            except socket.timeout:
                continue
            with self._lock:
                self._received.append((time.monotonic(), data.decode("utf-8", "replace")))

    def close(self):
        self._stop.set()
        self._thread.join(2.0)
        self._socket.close()
        shutil.rmtree(self._folder, True)

    def environment(self, watchdog_s=None, base=None):
        """The environment a daemon gets from the manager: NOTIFY_SOCKET, and WATCHDOG_USEC
        when it watches (watchdog_s, in seconds)."""
        env = dict(os.environ if base is None else base, NOTIFY_SOCKET=self.path)
        env.pop("WATCHDOG_USEC", None)
        env.pop("WATCHDOG_PID", None)
        if watchdog_s is not None:
            env["WATCHDOG_USEC"] = str(int(watchdog_s * 1e6))
        return env

    def messages(self):
        with self._lock:
            return list(self._received)

    def keep_alives(self, since=0.0):
        return [t for t, m in self.messages() if m == "WATCHDOG=1" and t >= since]

    def longest_gap(self, since, until):
        """The longest time between keep-alives from `since` to `until` (its ends included)."""
        times = [since] + [t for t in self.keep_alives(since) if t <= until] + [until]
        return max(b - a for a, b in zip(times, times[1:]))

    def statuses(self):
        return [line[len("STATUS="):] for _, m in self.messages() for line in m.split("\n")
                if line.startswith("STATUS=")]


def can_make_namespaces():
    """Whether this process may make a private mount namespace (root, or the capability)."""
    if not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    return subprocess.run(["unshare", "--mount", "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class MountNamespace:
    """A private mount namespace, held by a sleeping process of its own: what is mounted in it
    is seen only by what runs in it (prefix()), and goes with it when close() ends the holder
    and everything started in it has ended."""

    def __init__(self):
        self._holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sleep", "3600"])
        ours = os.readlink("/proc/self/ns/mnt")
        deadline = time.monotonic() + 10.0
        while os.readlink("/proc/%d/ns/mnt" % self._holder.pid) == ours:
            if time.monotonic() > deadline or self._holder.poll() is not None:
                self.close()
                raise RuntimeError("no private mount namespace")
            time.sleep(0.01)

    def prefix(self):
        """The command words that run a command inside the namespace."""
        return ["nsenter", "--target", str(self._holder.pid), "--mount", "--"]

    def run(self, *command):
        subprocess.run(self.prefix() + [str(c) for c in command], check=True)

    def mount_tmpfs(self, folder, size):
        self.run("mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "halvorn-state", folder)

    def bind_file(self, source, target):
        """`source` seen at `target` (which must exist) inside the namespace."""
        self.run("mount", "--bind", source, target)

    def close(self):
        if self._holder.poll() is None:
            self._holder.kill()
        self._holder.wait(5)
