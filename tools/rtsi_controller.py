#!/usr/bin/env python3
"""The controller substitute from the command line (the substitute itself:
halvorn.controller.substitute).

    python3 tools/rtsi_controller.py --port 30004 --value actual_TCP_force=1,2,3,4,5,6
    kill -USR1 <pid>    drops every client connection (the controller restarting its interface)
"""

import argparse
import signal
import sys
import threading

from halvorn.controller.substitute import FAULTS, ControllerSubstitute
from halvorn.controller.wire import DEFAULT_PORT


def _parse_value(text):
    name, _, numbers = text.partition("=")
    if not name or not numbers:
        raise argparse.ArgumentTypeError("expected NAME=v1,v2,...")
    return name, [float(x) for x in numbers.split(",")]


def main(argv=None):
    parser = argparse.ArgumentParser(description="RTSI controller substitute (loopback only)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="port (default 30004; 0 picks a free one)")
    parser.add_argument("--controller-version", default="1.2.3.4", help="four numbers answered to a version query")
    parser.add_argument("--value", action="append", type=_parse_value, default=[], metavar="NAME=V1,...",
                        help="values streamed for an output item (repeatable)")
    parser.add_argument("--item", action="append", default=[], metavar="NAME=TYPE",
                        help="an item known besides the built-in ones (repeatable)")
    parser.add_argument("--summary", type=float, default=0.0, metavar="SECONDS",
                        help="print a summary this often instead of one line per input data package")
    for name, (default, kind, help_text) in FAULTS.items():
        flag = "--" + name.replace("_", "-")
        if kind is bool:
            parser.add_argument(flag, action="store_true", help=help_text)
        else:
            parser.add_argument(flag, type=kind, default=default, help=help_text)
    args = parser.parse_args(argv)

    printing = threading.Lock()

    def emit(text):
        with printing:
            print(text, flush=True)

    def on_event(text):
        if args.summary > 0 and text.startswith("input "):
            return
        emit(text)

    version = [int(x) for x in args.controller_version.split(".")]
    if len(version) != 4:
        parser.error("--controller-version needs four numbers")
    items = dict(entry.split("=", 1) for entry in args.item)
    faults = {name: getattr(args, name) for name in FAULTS}
    controller = ControllerSubstitute(args.host, args.port, controller_version=version, outputs=dict(args.value),
                                      items=items, on_event=on_event, **faults)
    # The serving threads inherit a mask without these signals, so they reach the main thread's
    # wait at once. SIGUSR1 drops every client, as a controller restarting its interface does.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals | {signal.SIGUSR1})
    controller.start()
    emit("RTSI controller substitute listening on %s:%d" % (controller.host, controller.port))

    seen = 0
    while True:
        info = signal.sigtimedwait(stop_signals | {signal.SIGUSR1}, args.summary if args.summary > 0 else 1.0)
        if info is not None and info.si_signo in stop_signals:
            break
        if info is not None:
            controller.drop_clients()
            emit("dropped clients")
            continue
        if args.summary > 0:
            inputs = controller.inputs()
            latest = inputs[-1].values if inputs else {}
            emit("summary inputs=%d new=%d latest=%s" % (len(inputs), len(inputs) - seen, latest))
            seen = len(inputs)
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
