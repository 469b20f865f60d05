"""Private network namespaces, for a daemon that must be cut off from its controller on a real
link, or run on its fixed ports beside other work. Needs root and iproute2; every namespace made
here is removed by its owner.

    link = VethLink("bench").make()     # two namespaces joined by a veth pair
    try:
        link.in_controller(start)       # start() runs on a thread inside the controller's end
        link.enter_daemon()             # this thread (and what it starts) at the daemon's end
        link.cut(); ...; link.restore()  # the controller's address taken away and given back
        link.pull(); ...; link.plug()   # its end of the cable down and up again
    finally:
        link.leave(); link.remove()

    own_loopback()                      # this thread in a namespace of its own, loopback up
"""

import ctypes
import os
import subprocess
import threading

CLONE_NEWNET = 0x40000000
CONTROLLER_ADDRESS = "10.211.0.2"
DAEMON_ADDRESS = "10.211.0.1"

_libc = ctypes.CDLL(None, use_errno=True)


def ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)


def enter(namespace_path):
    """Moves the calling thread into the network namespace at namespace_path."""
    fd = os.open(namespace_path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + namespace_path)
    finally:
        os.close(fd)


def own_loopback():
    """Moves the calling thread into a new network namespace with its loopback up: the ports
    that the released daemon has fixed are free there whatever else runs on the computer. The
    namespace ends with the last process in it."""
    if _libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the network namespace")
    ip("link", "set", "lo", "up")


class VethLink:
    """Two private network namespaces joined by a veth pair: the daemon's end (DAEMON_ADDRESS)
    and the controller's (CONTROLLER_ADDRESS). `tag` keeps the names apart from other links'."""

    def __init__(self, tag):
        self.daemon_ns, self.controller_ns = "hv11d" + tag, "hv11c" + tag
        self.near_end, self.far_end = "hv11a" + tag, "hv11b" + tag
        self._made = []
        self._home = None

    def make(self):
        for namespace in (self.daemon_ns, self.controller_ns):
            ip("netns", "add", namespace)
            self._made.append(namespace)
            ip("-n", namespace, "link", "set", "lo", "up")
        ip("link", "add", self.near_end, "netns", self.daemon_ns, "type", "veth",
           "peer", "name", self.far_end, "netns", self.controller_ns)
        ip("-n", self.daemon_ns, "addr", "add", DAEMON_ADDRESS + "/24", "dev", self.near_end)
        ip("-n", self.controller_ns, "addr", "add", CONTROLLER_ADDRESS + "/24", "dev", self.far_end)
        ip("-n", self.daemon_ns, "link", "set", self.near_end, "up")
        ip("-n", self.controller_ns, "link", "set", self.far_end, "up")
        return self

    def in_controller(self, start):
        """Runs start() on a thread inside the controller's namespace (sockets and processes it
        makes stay there); returns its result or raises its error."""
        box = {}

        def run():
            try:
                enter("/run/netns/" + self.controller_ns)
                box["result"] = start()
            except Exception as error:  # handed to the caller's thread
                box["error"] = error
        thread = threading.Thread(target=run)
        thread.start()
        thread.join(30)
        if "error" in box:
            raise box["error"]
        if "result" not in box:
            raise TimeoutError("nothing started in the controller's namespace")
        return box["result"]

    def enter_daemon(self):
        """Moves the calling thread to the daemon's end; leave() brings it back."""
        if self._home is None:
            self._home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        enter("/run/netns/" + self.daemon_ns)

    def leave(self):
        if self._home is not None:
            _libc.setns(self._home, CLONE_NEWNET)
            os.close(self._home)
            self._home = None

    def cut(self):
        """The controller's host stops answering: its address is gone, the cable stays."""
        ip("-n", self.controller_ns, "addr", "del", CONTROLLER_ADDRESS + "/24", "dev", self.far_end)

    def restore(self):
        ip("-n", self.controller_ns, "addr", "add", CONTROLLER_ADDRESS + "/24", "dev", self.far_end)

    def pull(self):
        """The cable is pulled at the controller's end: the carrier goes down on both ends."""
        ip("-n", self.controller_ns, "link", "set", self.far_end, "down")

    def plug(self):
        ip("-n", self.controller_ns, "link", "set", self.far_end, "up")

    def remove(self):
        """Removes the namespaces (and with them the veth pair)."""
        while self._made:
            ip("netns", "del", self._made.pop())
