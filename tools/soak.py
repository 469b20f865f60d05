#!/usr/bin/python3
"""Fault soak: the built daemon between the controller substitute and the sensor substitute for
a given time, while the controller drops its connections (numbering its recipes from 0 or from 1
at random), the sensor goes away and comes back, the daemon is switched to the null type for a
stretch with controller drops in it, and front ends hammer the service with set_config and the
three queries.

    python3 tools/soak.py SECONDS [--seed N] [--type CODE] [--binary build/halvornd_testing]

Checks, each reported in the summary (exit status 1 if any fails):
  crash       the daemon runs until the end and ends only through our SIGTERM
  hang        every service call answers within --call-timeout; input values reach the controller
              and feedback values reach the front end without a stall that no fault explains
  recovery    after every fault, values flow again within --recovery-bound: sensor values on a
              new engine connection, and after a controller drop also fresh feedback values at
              the front end
  gone sensor once the sensor is gone, the engine stops sending: no input package on the engine's
              connection later than the fault plus one sender cycle plus --gone-margin (seen at
              the controller), and the daemon's own diagnostics (get_diagnostics) count the
              run as ended on the sensor's side
  null type   while the null type is configured, after the first controller drop no engine runs
              (no input subscription reaches the controller) and the feedback comes back after
              every drop within --recovery-bound
  resources   descriptors, threads and resident memory of the daemon flat from the first window
              (first minute, or first 20 % of a short run) to the last one

Randomness comes from one seed, printed at the start and in the summary; --seed repeats a run's
sensor type, values and sequence of faults (the daemon's own timing varies from run to run).

The daemon runs --quiet: the soak judges its state by get_diagnostics, polled by the monitor and
around every sensor fault, not by its printed lines. The pieces are in halvorn.soak.
"""

import argparse
import random
import sys

from halvorn.sensor.catalogue import CATALOGUE
from halvorn.soak.run import Soak


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fault soak of the daemon between the substitutes")
    parser.add_argument("seconds", type=float, help="how long to soak")
    parser.add_argument("--seed", type=int, help="seed of all randomness (default: a new one)")
    parser.add_argument("--type", type=int, choices=sorted(CATALOGUE), help="sensor type (default: from the seed)")
    parser.add_argument("--binary", help="daemon binary (default: build/halvornd_testing or $HALVORND_TESTING)")
    parser.add_argument("--front-ends", type=int, default=4, help="front-end threads (default 4)")
    parser.add_argument("--call-timeout", type=float, default=10.0,
                        help="a service call must answer within this (default 10 s)")
    parser.add_argument("--recovery-bound", type=float, default=15.0,
                        help="values must flow again this long after a fault (default 15 s)")
    parser.add_argument("--stall-bound", type=float, default=3.0,
                        help="longest gap in the flow of values that no fault explains (default 3 s)")
    parser.add_argument("--gone-margin", type=float, default=1.0,
                        help="allowance for scheduling and delivery after a sensor is gone (default 1 s)")
    parser.add_argument("--quiet-min", type=float, default=0.3, help="shortest quiet stretch between faults")
    parser.add_argument("--quiet-max", type=float, default=3.0, help="longest quiet stretch between faults")
    parser.add_argument("--reopen-max", type=float, default=1.0, help="longest time a sensor stays away")
    parser.add_argument("--burst-chance", type=float, default=0.3,
                        help="chance of a second fault while the daemon recovers (default 0.3)")
    parser.add_argument("--history", type=int, default=20000,
                        help="records the controller substitute keeps of each kind (default 20000)")
    parser.add_argument("--verbose", action="store_true", help="print every fault and recovery")
    args = parser.parse_args(argv)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    soak = Soak(args)
    soak.run()
    return 1 if soak.failures else 0


if __name__ == "__main__":
    sys.exit(main())
