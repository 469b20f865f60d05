"""The daemon as a process: start it, watch its output and ports, call its XML-RPC service,
stop it. The one way the tests, the demo, the soak and the benchmarks run it (halvorn.rig puts
it between the substitutes). Standard library only.

    with Daemon(["--service-port", str(free_port())], testing=True) as daemon:
        daemon.wait_for_port()
        daemon.service().set_config(5, "127.0.0.1", "ttyUSB0")
        daemon.wait_for_output(r"Configuration")

The daemon's standard output and standard error go to one file (a temporary one unless a
log path is given), never to a pipe: a streaming daemon prints several lines every few
milliseconds and would block on a pipe that nobody reads.
"""

import os
import random
import re
import shlex
import signal
import socket
import subprocess
import tempfile
import time

from halvorn import emptyroot
from halvorn.client import service_proxy

SERVICE_PORT = 4664

# The start of a report of AddressSanitizer, LeakSanitizer, ThreadSanitizer or
# UndefinedBehaviorSanitizer.
_SANITIZER_REPORT = re.compile(r"(ERROR|WARNING): \w+Sanitizer|:\d+:\d+: runtime error: ")

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def daemon_binary(testing=False):
    """Path of halvornd (or halvornd_testing): from $HALVORND / $HALVORND_TESTING, else build/."""
    variable, name = ("HALVORND_TESTING", "halvornd_testing") if testing else ("HALVORND", "halvornd")
    path = os.environ.get(variable) or os.path.join(_REPO, "build", name)
    if not os.access(path, os.X_OK):
        raise RuntimeError("no daemon binary at %s (set %s)" % (path, variable))
    return path


def emulator_prefix():
    """The command that runs a cross-built daemon on this computer ($HALVORN_EMULATOR, e.g.
    "qemu-aarch64"), split into words; empty for a native build."""
    return shlex.split(os.environ.get("HALVORN_EMULATOR", ""))


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as ports:
            low, high = (int(word) for word in ports.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A TCP port that nothing on this computer uses right now, for a daemon to bind a moment
    later. Taken below the range the kernel gives outgoing connections: a port from that range
    can be taken by any client's connect in between (the suite's own floods make thousands)."""
    low, _ = _ephemeral_ports()
    first = 10000 if low > 12000 else 1024
    chooser = random.SystemRandom()
    for _ in range(200):
        port = chooser.randrange(first, low)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def service(port=SERVICE_PORT, host="127.0.0.1", timeout=5.0):
    """An xmlrpc.client proxy for the daemon's service; its calls time out."""
    return service_proxy(host, port, timeout)


class Daemon:
    """One daemon process, started by the constructor.

    args: extra command-line arguments; binary: explicit path, else daemon_binary(testing).
    The service port is taken from "--service-port N" in args, else 4664. With
    separate_stderr, standard error goes to a file of its own (errors()), not into output().
    With log_path, the output goes to that file (made anew), which keep_log_small() can cut
    back while the daemon writes; with new_session, a Ctrl-C at the terminal does not reach
    the daemon before its owner stops it. With root, an empty root of halvorn.emptyroot, the
    daemon is the one in it and runs with it as its root directory.
    """

    def __init__(self, args=(), testing=False, binary=None, env=None, separate_stderr=False,
                 log_path=None, new_session=False, root=None, wrapper=()):
        self.args = [str(a) for a in args]
        self.binary = "/" + emptyroot.PROGRAM if root else binary or daemon_binary(testing)
        self.port = SERVICE_PORT
        if "--service-port" in self.args:
            self.port = int(self.args[self.args.index("--service-port") + 1])
        self.log_path = log_path
        if log_path is None:
            self._log = tempfile.TemporaryFile(prefix="halvornd-")
        else:
            os.makedirs(os.path.dirname(os.path.abspath(log_path)), exist_ok=True)
            # Appending, so the file can be cut back while the daemon writes to it.
            self._log = open(log_path, "a+b")
            self._log.truncate(0)
        self._err = tempfile.TemporaryFile(prefix="halvornd-err-") if separate_stderr else None
        self._proxies = []
        self._text = b""
        env = dict(os.environ if env is None else env)
        # The daemon is ended by a signal at whatever moment the test stops it: a sender thread
        # that ended a moment before may not be joined yet, which ThreadSanitizer would report
        # as a leak if it got to report at all. Joining is checked in-process by the unit
        # tests, which keep leak reports on.
        env["TSAN_OPTIONS"] = ":".join(filter(None, [env.get("TSAN_OPTIONS"),
                                                     "report_thread_leaks=0"]))
        if root:
            argv = emptyroot.command(root, [self.binary, *self.args], emulator_prefix())
        else:
            # A wrapper (entering a namespace, say) is this computer's own program: the
            # emulator goes in front of the daemon only.
            argv = [*wrapper, *emulator_prefix(), self.binary, *self.args]
        self.process = subprocess.Popen(argv,
                                        stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=self._err or subprocess.STDOUT, env=env,
                                        start_new_session=new_session)

    # -- output -------------------------------------------------------------------------------

    def output(self):
        """Everything the daemon has printed so far (stdout and stderr interleaved)."""
        # pread leaves the file offset alone: the daemon writes through the same open file.
        while not self._log.closed:
            chunk = os.pread(self._log.fileno(), 1 << 20, len(self._text))
            if not chunk:
                break
            self._text += chunk
        return self._text.decode("utf-8", errors="replace")

    def keep_log_small(self, limit):
        """Cuts the output file back to empty once it has grown past limit bytes (a long demo)."""
        if not self._log.closed and os.fstat(self._log.fileno()).st_size > limit:
            self._log.truncate(0)
            self._text = b""

    def errors(self):
        """What the daemon has written to standard error, with separate_stderr."""
        if self._err is None or self._err.closed:
            return ""
        return os.pread(self._err.fileno(), 1 << 20, 0).decode("utf-8", errors="replace")

    def tail(self, lines=40):
        """The last lines of output, for failure messages."""
        return "\n".join(self.output().splitlines()[-lines:])

    def wait_for_output(self, pattern, timeout=5.0):
        """Waits until pattern (a regex, searched in MULTILINE mode) is in the output.

        Returns the match; raises AssertionError on timeout or when the daemon has ended
        without printing it.
        """
        regex = re.compile(pattern, re.MULTILINE)
        deadline = time.monotonic() + timeout
        while True:
            ended = self.process.poll() is not None
            match = regex.search(self.output())
            if match:
                return match
            if ended:
                raise AssertionError("daemon ended (status %s) without printing %r; output:\n%s"
                                     % (self.process.returncode, pattern, self.tail()))
            if time.monotonic() >= deadline:
                raise AssertionError("no %r within %.1f s; output:\n%s"
                                     % (pattern, timeout, self.tail()))
            time.sleep(0.01)

    # -- ports and service --------------------------------------------------------------------

    def wait_for_port(self, port=None, timeout=5.0, host="127.0.0.1"):
        """Waits until port (default: the service port) accepts TCP connections while the
        daemon runs; raises AssertionError on timeout or if the daemon has ended."""
        port = self.port if port is None else port
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise AssertionError("daemon ended (status %s) before port %d opened; output:\n%s"
                                     % (self.process.returncode, port, self.tail()))
            try:
                with socket.create_connection((host, port), timeout=0.5):
                    pass
                if self.process.poll() is None:
                    return
            except OSError:
                pass
            if time.monotonic() >= deadline:
                raise AssertionError("port %d not open within %.1f s; output:\n%s"
                                     % (port, timeout, self.tail()))
            time.sleep(0.01)

    def service(self, port=None, host="127.0.0.1", timeout=5.0):
        """An xmlrpc.client proxy for this daemon's service, closed by close()."""
        proxy = service(self.port if port is None else port, host, timeout)
        self._proxies.append(proxy)
        return proxy

    # -- ending -------------------------------------------------------------------------------

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout=5.0):
        """Waits for a daemon that ends by itself; returns its exit status.
        Raises subprocess.TimeoutExpired if it still runs after timeout."""
        return self.process.wait(timeout)

    def stop(self, timeout=3.0):
        """SIGTERM, then SIGKILL if it has not ended within timeout; returns the exit status
        (Popen.returncode: negative for a signal). The daemon has no handler of its own, so
        SIGTERM ends it by that signal: the status is -15. Does nothing more if it has ended."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout)
        return self.process.returncode

    def close(self):
        """stop() and drop the output file. Safe to call more than once. Raises
        AssertionError when a sanitizer of a sanitized build reported in the output, so that
        the test that ran this daemon fails."""
        for proxy in self._proxies:
            proxy("close")()
        self._proxies.clear()
        self.stop()
        if not self._log.closed:
            self.output()  # keep what was printed readable through self._text
            self._log.close()
            if self._err is not None:
                self._text += os.pread(self._err.fileno(), 1 << 20, 0)  # a sanitizer reports there
                self._err.close()
            report = _SANITIZER_REPORT.search(self._text.decode("utf-8", errors="replace"))
            if report:
                text = self._text.decode("utf-8", errors="replace")
                raise AssertionError("sanitizer report in the daemon's output:\n"
                                     + text[max(0, report.start() - 500):report.start() + 6000])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
