"""Configuration kept across restarts (--state-dir): a daemon killed outright and started again
with the same directory streams again with no front end; a missing, unreadable, truncated or
corrupt file, or a directory it cannot write, is one line on standard error and a daemon that
waits for a front end as without the option. The same configuration sent again writes
nothing; a full disk never costs the file that is kept; a second daemon on the same directory
does not start."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from e2e_support import EVENT_TIMEOUT, free_port, start_controller, start_sensor, unique_name, wait_until
from halvorn.recording import diagnostics_lines
from halvorn.daemon import Daemon, emulator_prefix
from halvorn.manager import MountNamespace, can_make_namespaces

# The claim: values at the controller within 2 s of the start, with no call (about 0.1 s on an
# idle machine). Under a user-mode emulator everything runs many times slower; the figure is
# printed either way.
BACK_WITHIN_S = 10.0 if emulator_prefix() else 2.0
UNPRIVILEGED_UID = 61234  # no account of this system has it


def state_dir(test):
    folder = tempfile.mkdtemp(prefix="halvorn-state-")
    test.addCleanup(shutil.rmtree, folder, True)
    return folder


class KeptConfiguration(unittest.TestCase):

    def daemon(self, folder, rtsi_port=30004, wrapper=()):
        args = ["--config-poll-us", "20000", "--service-port", free_port(),
                "--rtsi-port", rtsi_port, "--state-dir", folder]
        daemon = Daemon(args, testing=True, separate_stderr=True, wrapper=wrapper)
        self.addCleanup(daemon.close)
        return daemon

    def test_a_killed_daemon_comes_back_configured_without_a_call(self):
        controller = start_controller(self)
        folder = state_dir(self)
        first = start_sensor(self, 4, unique_name("k"), rate_hz=500)
        second = start_sensor(self, 4, unique_name("l"), rate_hz=500)

        daemon = self.daemon(folder, controller.port)
        daemon.wait_for_port()
        self.assertEqual(daemon.service().get_diagnostics()["configuration"]["source"], "none")
        for sensor, values in ((first, (1, 2, 3, 4, 5, 6)), (second, (7, 8, 9, 10, 11, 12))):
            with self.subTest(sensor=sensor.port_name):
                # A front end configures it; the daemon is killed with no chance to do anything.
                self.assertEqual(daemon.service().set_config(4, "127.0.0.1", sensor.port_name), 1)
                self.assertTrue(controller.wait_for(lambda: sensor.expected() in
                                                    [list(v) for _, _, v in controller.input_values()], 10.0),
                                daemon.tail())
                self.assertEqual(daemon.service().get_diagnostics()["configuration"]["source"], "front_end")
                daemon.process.kill()
                daemon.process.wait(5)
                sensor.set_values(values)
                expected = list(sensor.type.expected(values))

                started = time.monotonic()
                daemon = self.daemon(folder, controller.port)
                arrived = controller.wait_for(
                    lambda: [t for t, _, v in controller.input_values() if t >= started and list(v) == expected],
                    BACK_WITHIN_S + 5.0)
                self.assertTrue(arrived, "no values after the restart\n" + daemon.tail())
                print("\nvalues at the controller %.2f s after the start" % (arrived[0] - started))
                self.assertLess(arrived[0] - started, BACK_WITHIN_S)
                daemon.wait_for_output(r"^configuration taken up from %s/configuration : RTSIHost: 127\.0\.0\.1 "
                                       r"type: 4 portName: %s$" % (folder, sensor.port_name))
                diagnostics = daemon.service().get_diagnostics()
                configuration = diagnostics["configuration"]
                self.assertEqual((configuration["configured"], configuration["source"],
                                  configuration["port_path"]), (True, "state_file", "/dev/" + sensor.port_name))
                self.assertTrue(diagnostics_lines(diagnostics)[1].endswith(", from the state file"))
                self.assertEqual(daemon.errors(), "")

    def bad_start(self, folder, line, wrapper=()):
        """Starts a daemon on `folder`; checks it said `line` (a regex) on standard error alone
        and waits unconfigured, and that a front end can still configure it. Returns it."""
        daemon = self.daemon(folder, wrapper=wrapper)
        daemon.wait_for_port()
        self.assertRegex(daemon.errors(), "^halvornd: %s; waiting for a front end's set_config\n\\Z" % line)
        service = daemon.service()
        self.assertEqual(service.get_diagnostics()["configuration"]["configured"], False)
        self.assertEqual(service.get_diagnostics()["configuration"]["source"], "none")
        self.assertEqual(service.get_message(), "")
        self.assertNotIn("configuration taken up", daemon.output())
        missing = unique_name("b")
        self.assertEqual(service.set_config(4, "127.0.0.1", missing), 1)
        self.assertTrue(wait_until(lambda: service.get_message() == "No matching serial port found : /dev/" + missing,
                                   EVENT_TIMEOUT), daemon.tail())
        self.assertEqual(service.get_diagnostics()["configuration"]["source"], "front_end")
        return daemon

    def test_a_bad_file_is_one_line_and_the_daemon_waits_for_a_front_end(self):
        good = state_dir(self)
        daemon = self.daemon(good)
        daemon.wait_for_port()
        self.assertEqual(daemon.service().set_config(3, "10.0.0.9", "ttyUSB5"), 1)
        daemon.close()
        with open(os.path.join(good, "configuration"), "rb") as kept:
            whole = kept.read()

        def write(data):
            def make(path):
                with open(path, "wb") as file:
                    file.write(data)
            return make

        cases = {
            "missing": (lambda path: None, r"no configuration is kept in {path} yet"),
            "truncated": (write(whole[:len(whole) - 7]), r"the kept configuration {path} is not taken up: it is truncated"),
            "corrupt": (write(whole.replace(b"10.0.0.9", b"10.0.0.8")),
                        r"the kept configuration {path} is not taken up: its checksum does not match"),
            "another format": (write(b"halvornd configuration 7\n"),
                               r"the kept configuration {path} is not taken up: it is in format 7, "
                               r"which this version does not read"),
            "unreadable": (lambda path: os.symlink("/etc/hostname", path),
                           r"the kept configuration {path} cannot be read \(Too many levels of symbolic links\)"),
        }
        for what, (make, line) in cases.items():
            with self.subTest(what):
                folder = state_dir(self)
                path = os.path.join(folder, "configuration")
                make(path)
                daemon = self.bad_start(folder, line.format(path=path))
                # The front end's configuration replaces the bad file.
                with open(path, "rb") as kept:
                    self.assertTrue(kept.read().startswith(b"halvornd configuration 1\ntype_code 4\n"))
                self.doCleanups()

    def test_a_directory_it_cannot_write_keeps_nothing_but_configures_in_memory(self):
        folder = state_dir(self)
        kept = os.path.join(folder, "configuration")
        daemon = self.daemon(folder)
        daemon.wait_for_port()
        self.assertEqual(daemon.service().set_config(3, "10.0.0.9", "ttyUSB5"), 1)
        daemon.close()
        os.chmod(folder, 0o755)
        os.chmod(kept, 0o644)

        cases = [("a file", os.path.join(folder, "configuration"), ())]
        # Another user's directory, as a service's state directory is to any other user.
        if not emulator_prefix() and os.getuid() == 0:
            cases.append(("another user's", folder,
                          ["/usr/bin/setpriv", "--reuid=%d" % UNPRIVILEGED_UID, "--regid=%d" % UNPRIVILEGED_UID,
                           "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"]))
        for what, where, wrapper in cases:
            with self.subTest(what):
                daemon = self.bad_start(where, r"the state directory %s cannot be written \([^)]+\): no configuration "
                                        r"is taken up, and a front end's lasts until the daemon stops" % where,
                                        wrapper)
                self.assertTrue(wait_until(lambda: "the configuration is not kept" in daemon.errors(), EVENT_TIMEOUT))
                self.assertRegex(daemon.errors().splitlines()[1],
                                 r"^halvornd: the configuration is not kept: cannot create %s/configuration\.new "
                                 r"\([^)]+\); it lasts until the daemon stops(, and the next start takes up the one "
                                 r"kept before)?$" % where)
                self.doCleanups()

    def test_the_same_configuration_again_writes_nothing(self):
        folder = state_dir(self)
        kept = os.path.join(folder, "configuration")
        daemon = self.daemon(folder)
        daemon.wait_for_port()
        service = daemon.service()
        self.assertEqual(service.set_config(3, "10.0.0.9", "ttyUSB5"), 1)
        before = os.stat(kept)
        folder_before = os.stat(folder)
        for _ in range(100):
            self.assertEqual(service.set_config(3, "10.0.0.9", "ttyUSB5"), 1)
        after = os.stat(kept)
        # Replacing the file would have made a new one (another inode) and changed the directory.
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(os.stat(folder).st_mtime_ns, folder_before.st_mtime_ns)
        self.assertEqual(service.set_config(3, "10.0.0.10", "ttyUSB5"), 1)
        self.assertNotEqual(os.stat(kept).st_ino, before.st_ino)
        self.assertNotIn("not kept", daemon.errors())

    @unittest.skipUnless(can_make_namespaces(), "needs a mount namespace of its own (root)")
    def test_a_full_disk_never_costs_the_kept_configuration(self):
        controller = start_controller(self)
        sensor = start_sensor(self, 4, unique_name("f"), rate_hz=500)
        folder = state_dir(self)
        kept = os.path.join(folder, "configuration")
        namespace = MountNamespace()
        self.addCleanup(namespace.close)
        namespace.mount_tmpfs(folder, "64k")
        inside = namespace.prefix()

        def start():
            return self.daemon(folder, controller.port, wrapper=inside)

        def kept_bytes():
            return subprocess.run(inside + ["cat", kept], stdout=subprocess.PIPE, check=True).stdout

        daemon = start()
        daemon.wait_for_port()
        service = daemon.service()
        self.assertEqual(service.set_config(4, "127.0.0.1", sensor.port_name), 1)
        first = kept_bytes()
        self.assertIn(sensor.port_name.encode(), first)
        namespace.run("sh", "-c", "cat /dev/zero > %s/filler 2>/dev/null; true" % folder)

        # The same configuration again on the full disk: nothing to write, nothing lost.
        self.assertEqual(service.set_config(4, "127.0.0.1", sensor.port_name), 1)
        self.assertEqual(kept_bytes(), first)
        self.assertNotIn("not kept", daemon.errors())
        # Another one that does not fit: said, and the kept one stays whole.
        self.assertEqual(service.set_config(4, "127.0.0.2", sensor.port_name), 1)
        self.assertTrue(wait_until(lambda: "not kept" in daemon.errors(), EVENT_TIMEOUT))
        self.assertRegex(daemon.errors().splitlines()[-1], r"^halvornd: the configuration is not kept: cannot "
                         r"(create|write) %s/configuration\.new \(No space left on device\); it lasts until the daemon "
                         r"stops, and the next start takes up the one kept before$" % folder)
        self.assertEqual(kept_bytes(), first)
        daemon.close()

        # The next start, still full, takes it up and streams.
        started = time.monotonic()
        daemon = start()
        self.assertTrue(controller.wait_for(lambda: [t for t, _, v in controller.input_values()
                                                     if t >= started and list(v) == sensor.expected()],
                                            EVENT_TIMEOUT), daemon.tail())
        daemon.wait_for_output(r"^configuration taken up from %s : RTSIHost: 127\.0\.0\.1 type: 4 "
                               r"portName: %s$" % (kept, sensor.port_name))
        self.assertEqual(daemon.errors(), "halvornd: the state directory %s is full: a new configuration is not kept "
                         "until there is room\n" % folder)

    def test_a_second_daemon_on_the_same_directory_does_not_start(self):
        folder = state_dir(self)
        first = self.daemon(folder)
        first.wait_for_port()
        second = self.daemon(folder)
        self.assertEqual(second.wait(EVENT_TIMEOUT), 1, second.tail())
        self.assertEqual(second.errors(), "halvornd: the state directory %s is in use by another halvornd; two would "
                         "write over each other's configuration, so this one does not start\n" % folder)
        # The first keeps its configurations as before.
        self.assertEqual(first.service().set_config(3, "10.0.0.9", "ttyUSB5"), 1)
        with open(os.path.join(folder, "configuration"), "rb") as kept:
            self.assertIn(b"10.0.0.9", kept.read())
        self.assertEqual(first.errors(), "halvornd: no configuration is kept in %s/configuration yet; waiting for a "
                         "front end's set_config\n" % folder)
        # Once it has ended the directory is free.
        first.close()
        third = self.daemon(folder)
        third.wait_for_port()
        self.assertEqual(third.service().get_diagnostics()["configuration"]["source"], "state_file")


if __name__ == "__main__":
    unittest.main()
