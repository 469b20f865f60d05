"""The built daemon between its two substitutes, configured over XML-RPC as a front end does it:
the one rig of the demo, the soak, the benchmarks and the end-to-end tests.

    rig = Rig(testing=True, args=["--pass-period-us", "200000"])
    try:
        rig.start_controller()           # the controller substitute on a free port
        sensor = rig.add_sensor(1, "ttyHALVORNx")
        rig.start_daemon()               # halvornd_testing, told the controller's port
        rig.configure(1, sensor.port_name)
        ...
    finally:
        rig.stop()                       # daemon, sensors, controller; also after a failed start

or, for a demo or a benchmark, everything at once: Rig(binary=...).start(type_code, values).

halvornd proper has its ports fixed (4664 for the service, 30004 at the controller);
halvornd_testing (testing=True) takes them on its command line, so the rig picks free ones.
"""

import os
import socket

from halvorn.controller.substitute import ControllerSubstitute
from halvorn.daemon import SERVICE_PORT, Daemon, daemon_binary, free_port
from halvorn.sensor.catalogue import CATALOGUE
from halvorn.sensor.substitute import SensorSubstitute

RTSI_PORT = 30004
ZERO_FEEDBACK = {"actual_TCP_force": [0.0] * 6, "ft_raw_wrench": [0.0] * 6}


class Failure(Exception):
    """Why the rig could not be set up, in one line."""


def port_in_use(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.settimeout(0.5)
        return probe.connect_ex((host, port)) == 0


class Rig:
    """Controller substitute, sensor substitutes and the daemon; stop() ends every process and
    removes every link that the rig made.

    binary       the daemon (default: build/halvornd, or build/halvornd_testing with testing)
    testing      the daemon takes its ports on the command line (halvornd_testing)
    args         more command-line arguments of the daemon
    service_port, rtsi_port   fixed ports; by default 4664 and 30004 for halvornd, free ones
                 for halvornd_testing (the controller's is the one it listens on)
    log_path     a file for the daemon's output (default: a temporary one)
    outputs      the controller's output items (default: zeros)
    keep         records of each kind the controller keeps (default: all)
    controller   a controller already running, on rtsi_port, that the rig uses and leaves running
    make_controller(port, outputs, keep) -> a started controller, e.g. one in a process of its own
    new_session  the daemon in a session of its own, out of reach of the terminal's Ctrl-C
    """

    def __init__(self, binary=None, testing=False, args=(), service_port=None, rtsi_port=None,
                 log_path=None, outputs=None, keep=None, controller=None, make_controller=None,
                 new_session=False, env=None):
        self.binary = binary or daemon_binary(testing)
        self.testing = testing
        self.args = [str(a) for a in args]
        self.service_port = service_port if service_port is not None else (None if testing else SERVICE_PORT)
        self.rtsi_port = rtsi_port if rtsi_port is not None else (None if testing else RTSI_PORT)
        self.log_path = log_path
        self.outputs = outputs if outputs is not None else ZERO_FEEDBACK
        self.keep = keep
        self.make_controller = make_controller
        self.new_session = new_session
        self.env = env
        self.controller = controller
        self._own_controller = controller is None
        self.sensors = []
        self.daemon = None
        self.service = None
        self.type = None

    # -- the parts, one by one

    def start_controller(self, **options):
        """The controller substitute; options go to ControllerSubstitute (fault switches,
        on_event, history)."""
        port = self.rtsi_port if self.rtsi_port is not None else 0
        if self.make_controller is not None:
            if port == 0:
                port = self.rtsi_port = free_port()
            self.controller = self.make_controller(port, self.outputs, self.keep)
        else:
            options.setdefault("history", self.keep)
            self.controller = ControllerSubstitute("127.0.0.1", port, outputs=self.outputs, **options).start()
            self.rtsi_port = self.controller.port
        self._own_controller = True
        return self.controller

    def add_sensor(self, type_code, name=None, **options):
        """A sensor substitute linked as /dev/NAME (default: a name of its own); options go to
        SensorSubstitute. The first one is rig.sensor."""
        sensor = SensorSubstitute(type_code, link_path=None if name is None else "/dev/" + name, **options)
        self.sensors.append(sensor.start())
        return sensor

    @property
    def sensor(self):
        return self.sensors[0] if self.sensors else None

    def start_daemon(self, *args, timeout=10.0):
        """Starts the daemon and waits for its service port; returns the Daemon."""
        if self.testing:
            # After the controller has taken its port, so the two cannot be the same.
            if self.rtsi_port is None:
                self.rtsi_port = free_port()
            if self.service_port is None:
                self.service_port = free_port()
            args = ("--service-port", self.service_port, "--rtsi-port", self.rtsi_port) + args
        self.daemon = Daemon([*args, *self.args], binary=self.binary, env=self.env, log_path=self.log_path,
                             new_session=self.new_session)
        self.daemon.port = self.service_port
        self.daemon.wait_for_port(timeout=timeout)
        self.service = self.daemon.service()
        return self.daemon

    def configure(self, type_code, port_name, host="127.0.0.1"):
        """set_config as a front end calls it; returns its answer (1: taken)."""
        return self.service.set_config(type_code, host, port_name)

    # -- all at once, for a demo or a benchmark

    def start(self, type_code, values=None, rate_hz=500.0, pace_line=True, link_name=None, **sensor_options):
        """Controller, one sensor of the type (values: its raw values) and the daemon, configured
        for that sensor. Raises Failure with the reason when something is in the way."""
        self.type = CATALOGUE[type_code]
        if os.geteuid() != 0:
            raise Failure("needs root: the sensor substitute links its pseudo-terminal under /dev/")
        if not os.access(self.binary, os.X_OK):
            raise Failure("no daemon at %s: build it first (scripts/build.sh)" % self.binary)
        for port, what in ((self.service_port, "service port"), (self.rtsi_port, "controller port")):
            if port is not None and port_in_use(port) and not (what == "controller port" and not self._own_controller):
                raise Failure("port %d (%s) is in use: is another halvornd or a test running?" % (port, what))
        try:
            if self._own_controller:
                self.start_controller()
            self.add_sensor(type_code, link_name or "ttyHALVORNdemo%d" % os.getpid(), rate_hz=rate_hz,
                            values=values, pace_line=pace_line, **sensor_options)
            try:
                self.start_daemon()
            except AssertionError as e:
                raise Failure("halvornd did not come up: %s" % str(e).splitlines()[0]) from None
            self.configure(type_code, self.sensor.port_name)
        except BaseException:
            self.stop()
            raise
        return self

    # -- while it runs

    @property
    def process(self):
        return self.daemon.process if self.daemon is not None else None

    def proxy(self, timeout=5.0):
        """A fresh XML-RPC client of the daemon's service (one per thread), closed by stop()."""
        return self.daemon.service(timeout=timeout)

    def call(self, method, *args):
        return getattr(self.service, method)(*args)

    def daemon_running(self):
        return self.daemon is not None and self.daemon.running()

    def keep_log_small(self, limit=64 << 20):
        if self.daemon is not None:
            self.daemon.keep_log_small(limit)

    # -- the end

    def stop(self):
        """Stops the daemon (SIGTERM, then SIGKILL), the sensors and the controller the rig
        started. Safe to call more than once. Re-raises the daemon's sanitizer report, if any,
        once everything has stopped."""
        try:
            if self.daemon is not None:
                self.daemon.close()
        finally:
            for sensor in self.sensors:
                sensor.stop()
            if self.controller is not None and self._own_controller:
                self.controller.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
