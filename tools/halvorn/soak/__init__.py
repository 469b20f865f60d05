"""The fault soak (tools/soak.py): flow (what the controller substitute sees, and the daemon's
own diagnostics), faults (injecting them and judging the recovery), report (the checks at the
end and the summary), run (the run itself: substitutes, daemon, front ends, monitor)."""

from halvorn.sensor.catalogue import CATALOGUE

SENDER_CYCLE = 0.004          # the engine's sleep between two sends
PASS_PAUSE_US = 200000        # passes every fifth of a second instead of every 30 s
CONFIG_POLL_US = 20000
LONG_RUN = 600.0              # at and beyond this many seconds: the full call count
LONG_RUN_CALLS = 100000
FRONT_END_GRACE = 2.0         # front ends may finish their planned calls this long after the end
FEEDBACK_TICK = 0.2           # the monitor's period: resource sample, diagnostics, feedback, probe
FAULT_KINDS = ("drop", "close", "hangup", "null")
SENSOR_FAULTS = ("close", "hangup")
# No type with parity by default: even parity does not stick on a pseudo-terminal, so glibc's
# tcsetattr fails for every engine after the first on the same line ("Error from tcsetattr"),
# which no real serial port does.
DEFAULT_TYPES = tuple(code for code, t in CATALOGUE.items() if not t.parity)

# Resource slack between the first and the last window. Descriptors and threads come and go
# with the daemon's state (engine running or between passes, service sessions of the front
# ends), so the peaks may differ by a few; a leak per fault or per call grows without bound.
FD_SLACK = 4
THREAD_SLACK = 3
RSS_SLACK_KB = 4096
RSS_SLACK_RATIO = 0.10
