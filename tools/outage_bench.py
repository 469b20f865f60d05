#!/usr/bin/python3
"""What it takes to bring the daemon down, measured against a build (this tree's, or another's
for a before-and-after): each case prints one line of JSON with its figures.

    python3 tools/outage_bench.py [--build DIR] [--only starve memory flood state lookup]
                                  [--seconds 30]

- starve: 60 clients each pipelining 2 gzip multicalls of 371 get_serial_ports, again and
  again (from another address of the machine, then from the front end's own), beside a front
  end calling get_message every 100 ms, under a service manager that asks for the unit's
  watchdog (10 s): the longest time without a keep-alive, the front end's slowest call and
  its failures.
- memory: 16, 32 and 64 clients from eight addresses with a 1 KiB receive buffer that each
  send 3 gzip multicalls of 360 get_sensor_types (about 1.5 MB of answer each) and never read:
  peak resident memory while they wait, resident memory once they have gone, and what the
  kernel holds in their connections' send queues.
- flood: a front end calling 20 times a second (on one kept-alive connection, then with a new
  connection per call) while connections that each make one call and then dribble a header
  line a second come as fast as one process opens them, from another address of the machine
  and from the front end's own: the share of the front end's calls that failed.
- state: fsyncs and renames of 100 identical set_config (strace); a full state file system (a
  64 KiB tmpfs in a mount namespace of its own): whether the kept file survives the same
  configuration sent again, and whether the next start takes it up; two daemons on one state
  directory, each configured in a loop: lines "not kept".
- lookup: the controller host given as a name while the three name servers named by /etc/resolv.conf
  (a file of its own in a mount namespace, with two search domains) swallow every query: how long until the status
  says the connection failed, and the longest time without a keep-alive meanwhile.

- serial: a serial device whose open completes only when asked without blocking, as a UART
  without CLOCAL and with no carrier wired (tools/blocking_line.py, FUSE, in a mount namespace):
  what the status says after the configuration, and the longest time without a keep-alive
  over a minute.

Needs root (namespaces, the sensor's /dev/ link, port 53 on a loopback address) and strace
for the counts of the state case. The daemon is BUILD/halvornd_testing, given only options
that every build of it takes, on ports of its own.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(TOOLS)

import service_load
from halvorn.controller.substitute import ControllerSubstitute
from halvorn.daemon import Daemon, free_port
from halvorn.manager import MountNamespace, NotifySocket
from halvorn.sensor.substitute import SensorSubstitute
from halvorn.waiting import wait_until

UNIT_WATCHDOG_S = 10.0  # WatchdogSec= of the unit
# Eight machines of the robot's network (loopback addresses), so that no limit per address
# hides what the service would hold for all of them.
SOURCES = ["127.0.0.%d" % n for n in range(2, 10)]


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"%s:\s+(\d+)" % field, status.read()).group(1))


def emit(case, **figures):
    print(json.dumps(dict(case=case, **figures)), flush=True)


class Bench:
    def __init__(self, build, seconds):
        self.binary = os.path.join(os.path.abspath(build), "halvornd_testing")
        self.seconds = seconds

    def daemon(self, *args, env=None, prefix=None, separate_stderr=False):
        args = ["--config-poll-us", "20000", "--service-port", free_port(), *args]
        return Daemon(args, binary=self.binary, env=env, separate_stderr=separate_stderr, wrapper=prefix or ())

    def starve(self):
        for source in ("127.0.0.2", "127.0.0.1"):
            manager = NotifySocket()
            daemon = self.daemon(env=manager.environment(UNIT_WATCHDOG_S))
            try:
                daemon.wait_for_port()
                since = time.monotonic()
                # In a process of its own, so that the front end's calls are timed undisturbed.
                loader = subprocess.Popen([sys.executable, os.path.join(TOOLS, "service_load.py"), "pipeline",
                                           "--port", str(daemon.port), "--seconds", str(self.seconds),
                                           "--source", source], stdout=subprocess.PIPE)
                polled = service_load.poll(daemon.port, self.seconds)
                results = json.loads(loader.communicate(timeout=self.seconds + 120)[0])
                until = time.monotonic()
                emit("starve", load_from=source, seconds=round(until - since, 1),
                     longest_keep_alive_gap_s=round(manager.longest_gap(since, until), 2),
                     poller_calls=polled["calls"], poller_failed=polled["failed"],
                     poller_slowest_s=polled["slowest_s"], pipelined_answers=results.get("answers"),
                     request_bytes=results.get("request_bytes"), alive=daemon.running())
            finally:
                daemon.close()
                manager.close()

    def memory(self):
        for clients in (16, 32, 64):
            daemon = self.daemon()
            try:
                daemon.wait_for_port()
                pid = daemon.process.pid
                idle = status_kb(pid, "VmRSS")
                sockets = service_load.slow_readers(daemon.port, clients, sources=SOURCES)
                time.sleep(6.0)
                during = status_kb(pid, "VmRSS")
                queued = send_queues_kib(daemon.port)
                for connection in sockets:
                    connection.close()
                time.sleep(2.0)
                emit("memory", clients=clients, idle_kib=idle, while_waiting_kib=during,
                     peak_kib=status_kb(pid, "VmHWM"), after_kib=status_kb(pid, "VmRSS"),
                     kernel_send_queues_kib=queued, alive=daemon.running())
            finally:
                daemon.close()

    def flood(self):
        for source in ("127.0.0.2", "127.0.0.1"):
            for fresh in (False, True):
                daemon = self.daemon()
                try:
                    daemon.wait_for_port()
                    flooder = subprocess.Popen([sys.executable, os.path.join(TOOLS, "service_load.py"), "dribble",
                                                "--port", str(daemon.port), "--seconds", str(self.seconds + 2),
                                                "--source", source], stdout=subprocess.PIPE)
                    time.sleep(2.0)
                    polled = service_load.poll(daemon.port, self.seconds, 0.05, fresh)
                    flooded = json.loads(flooder.communicate(timeout=self.seconds + 60)[0])
                    calls = polled["calls"] + polled["failed"]
                    emit("flood", flood_from=source, new_connection_per_call=fresh, calls=calls,
                         failed=polled["failed"], failed_percent=round(100.0 * polled["failed"] / max(1, calls), 2),
                         slowest_s=polled["slowest_s"], flood_connections=flooded["opened"],
                         errors=polled["errors"][:2])
                finally:
                    daemon.close()

    def state(self):
        folder = tempfile.mkdtemp(prefix="halvorn-bench-state-")
        trace = os.path.join(folder, "trace")
        state = os.path.join(folder, "state")
        os.mkdir(state)
        try:
            if shutil.which("strace"):
                daemon = self.daemon("--state-dir", state, prefix=[
                    shutil.which("strace"), "-f", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                    "-o", trace])
                try:
                    daemon.wait_for_port(timeout=20.0)
                    service = daemon.service()
                    for _ in range(100):
                        service.set_config(3, "10.0.0.9", "ttyUSB5")
                finally:
                    # strace leaves what it traces running when it is stopped.
                    traced = children(daemon.process.pid)
                    daemon.close()
                    for pid in traced:
                        os.kill(pid, signal.SIGKILL)
                with open(trace) as traced:
                    calls = traced.read()
                emit("state", what="100 identical set_config", fsyncs=len(re.findall(r"\bf(data)?sync\(", calls)),
                     renames=len(re.findall(r"\brename(at2?)?\(", calls)))
            self.full_disk(folder)
            self.two_daemons(folder)
        finally:
            shutil.rmtree(folder, True)

    def full_disk(self, folder):
        small = os.path.join(folder, "small")
        os.mkdir(small)
        namespace = MountNamespace()
        lines = []

        def start():
            daemon = self.daemon("--state-dir", small, prefix=namespace.prefix(), separate_stderr=True)
            daemon.wait_for_port()
            return daemon

        def stop(daemon):
            lines.extend(daemon.errors().splitlines())
            daemon.close()
        try:
            namespace.mount_tmpfs(small, "64k")
            kept = os.path.join(small, "configuration")
            daemon = start()
            try:
                service = daemon.service()
                service.set_config(3, "10.0.0.9", "ttyUSB5")
                namespace.run("sh", "-c", "cat /dev/zero > %s/filler 2>/dev/null; true" % small)
                service.set_config(3, "10.0.0.9", "ttyUSB5")
                time.sleep(0.5)
            finally:
                stop(daemon)
            present = namespace_output(namespace, "cat", kept)
            again = start()
            try:
                taken_up = again.service().get_diagnostics()["configuration"]["source"] == "state_file"
                again.service().set_config(3, "10.0.0.10", "ttyUSB5")
                time.sleep(0.5)
            finally:
                stop(again)
            after_new = namespace_output(namespace, "cat", kept)
            emit("state", what="full state file system",
                 kept_file_after_same_configuration=bool(present),
                 next_start_takes_it_up=taken_up,
                 kept_file_after_a_new_one_that_does_not_fit=("intact" if after_new == present and present
                                                              else "gone" if not after_new else "changed"),
                 lines=lines[-4:])
        finally:
            namespace.close()

    def two_daemons(self, folder):
        shared = os.path.join(folder, "shared")
        os.mkdir(shared)
        daemons = [self.daemon("--state-dir", shared, separate_stderr=True) for _ in range(2)]
        try:
            started = []
            for daemon in daemons:
                try:
                    daemon.wait_for_port(timeout=5.0)
                    started.append(daemon)
                except AssertionError:
                    pass
            end = time.monotonic() + 5.0

            def configure(daemon):
                service = daemon.service()
                n = 0
                while time.monotonic() < end:
                    service.set_config(3, "10.0.0.%d" % (n % 2 + 1), "ttyUSB5")
                    n += 1
            threads = [threading.Thread(target=configure, args=(d,)) for d in started]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
            not_kept = sum(d.errors().count("not kept") for d in daemons)
            emit("state", what="two daemons on one state directory", daemons_running=len(started),
                 not_kept_lines=not_kept, refusal=[d.errors().splitlines()[0] for d in daemons
                                                   if d not in started and d.errors()][:1])
        finally:
            for daemon in daemons:
                daemon.close()

    def serial(self):
        namespace = MountNamespace()
        manager = NotifySocket()
        controller = ControllerSubstitute("127.0.0.1", 0).start()
        mountpoint = tempfile.mkdtemp(prefix="halvorn-bench-line-")
        device = subprocess.Popen(namespace.prefix() + [sys.executable, os.path.join(TOOLS, "blocking_line.py"),
                                                        mountpoint], stdout=subprocess.PIPE, text=True)
        link = "/dev/ttyHALVORNbenchline%dx" % os.getpid()
        daemon = None
        try:
            device.stdout.readline()
            os.symlink(os.path.join(mountpoint, "line"), link)
            daemon = self.daemon("--pass-period-us", "200000", "--rtsi-port", controller.port,
                                 env=manager.environment(UNIT_WATCHDOG_S), prefix=namespace.prefix())
            daemon.wait_for_port()
            service = daemon.service(timeout=5.0)
            since = time.monotonic()
            service.set_config(4, "127.0.0.1", os.path.basename(link))
            statuses = set()
            while time.monotonic() < since + 60.0:
                statuses.add(service.get_message())
                time.sleep(0.2)
            until = time.monotonic()
            emit("serial", statuses=sorted(statuses), longest_keep_alive_gap_s=round(
                manager.longest_gap(since, until), 2), opens=device.stdout.readline().strip())
        finally:
            device.kill()  # first: an open that waits on it then fails, and the daemon can end
            device.wait()
            device.stdout.close()
            if daemon:
                daemon.close()
            if os.path.lexists(link):
                os.unlink(link)
            controller.stop()
            manager.close()
            namespace.close()
            shutil.rmtree(mountpoint, True)

    def lookup(self):
        folder = tempfile.mkdtemp(prefix="halvorn-bench-dns-")
        resolv = os.path.join(folder, "resolv.conf")
        servers = ["127.0.0.77", "127.0.0.78", "127.0.0.79"]
        with open(resolv, "w") as conf:
            conf.write("search plant.example site.example\n" + "".join("nameserver %s\n" % s for s in servers))
        silent = []
        for server in servers:
            silent.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            silent[-1].bind((server, 53))
            silent[-1].settimeout(0.1)
        queries = []
        stop = threading.Event()

        def swallow(server):
            while not stop.is_set():
                try:
                    queries.append(server.recv(512))
                except socket.timeout:
                    pass
        swallowers = [threading.Thread(target=swallow, args=(s,)) for s in silent]
        for swallower in swallowers:
            swallower.start()
        namespace = MountNamespace()
        manager = NotifySocket()
        sensor = SensorSubstitute(4, link_path="/dev/ttyHALVORNdns%dx" % os.getpid()).start()
        daemon = None
        try:
            namespace.bind_file(resolv, "/etc/resolv.conf")
            daemon = self.daemon("--pass-period-us", "200000", env=manager.environment(UNIT_WATCHDOG_S),
                                 prefix=namespace.prefix())
            daemon.wait_for_port()
            service = daemon.service(timeout=30.0)
            since = time.monotonic()
            service.set_config(4, "halvorn-controller", sensor.port_name)
            failed = wait_until(lambda: service.get_message() == "Connect fail", 150.0, 0.1)
            until = time.monotonic()
            emit("lookup", status_connect_fail=bool(failed), seconds_until_status=round(until - since, 1),
                 longest_keep_alive_gap_s=round(manager.longest_gap(since, until), 2), queries=len(queries),
                 alive=daemon.running())
        finally:
            if daemon:
                daemon.close()
            sensor.stop()
            manager.close()
            namespace.close()
            stop.set()
            for swallower, server in zip(swallowers, silent):
                swallower.join(5)
                server.close()
            shutil.rmtree(folder, True)


def send_queues_kib(port):
    """What the kernel holds unsent in the connections of the service's port."""
    listed = subprocess.run(["ss", "-tnH", "state", "established", "( sport = :%d )" % port],
                            stdout=subprocess.PIPE, text=True).stdout
    return sum(int(line.split()[1]) for line in listed.splitlines() if line.strip()) // 1024


def children(pid):
    """The processes `pid` has started, by their ids."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as listed:
            return [int(child) for child in listed.read().split()]
    except OSError:
        return []


def namespace_output(namespace, *command):
    """What a command run inside the namespace prints; "" when it fails."""
    done = subprocess.run(namespace.prefix() + list(command), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return done.stdout.decode(errors="replace") if done.returncode == 0 else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--only", nargs="*", default=["starve", "memory", "flood", "state", "lookup", "serial"])
    parser.add_argument("--seconds", type=float, default=30.0, help="starve and flood: how long the load lasts")
    args = parser.parse_args()
    bench = Bench(args.build, args.seconds)
    for case in args.only:
        getattr(bench, case)()
    return 0


if __name__ == "__main__":
    sys.exit(main())
