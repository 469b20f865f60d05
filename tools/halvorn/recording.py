"""Recording what halvornd sends to the controller, at full rate, and plotting it. Used by
halvornctl (record, plot, diag, watch) and the demo. Standard library, plus gnuplot for plots.

The daemon keeps the packages of the last 16 s in a ring; get_recent_values(since) hands out
those after sequence number `since` with the number to ask from next time, and how many the
ring no longer held. A recorder that polls a few times a second therefore loses nothing.
"""

import csv
import os
import shutil
import subprocess
import time

AXES = ("Fx", "Fy", "Fz", "Tx", "Ty", "Tz")
CSV_HEADER = ("seq", "time_us", "Fx_N", "Fy_N", "Fz_N", "Tx_Nm", "Ty_Nm", "Tz_Nm")


class Recorder:
    """Follows get_recent_values from the moment start() is called.

    call(method, *args) makes one XML-RPC call; each poll() hands the new packages to
    on_rows as tuples (seq, time_us, six values as the daemon's exact text)."""

    def __init__(self, call, on_rows=None):
        self._call = call
        self.on_rows = on_rows
        self.next = None
        self.packages = 0
        self.missed = 0

    def start(self):
        self.next = self._call("get_recent_values", -1)["next"]
        return self

    def poll(self):
        answer = self._call("get_recent_values", self.next)
        rows = [(p["seq"], p["time_us"], *p["values"].split(",")) for p in answer["packages"]]
        self.missed += answer["missed"]
        self.packages += len(rows)
        self.next = answer["next"]
        if rows and self.on_rows is not None:
            self.on_rows(rows)
        return len(rows)


def record(call, seconds, path, interval=0.1):
    """Writes every package sent for `seconds` into the CSV file at path; returns the recorder
    (its packages and missed)."""
    recorder = Recorder(call).start()  # before the file: a daemon that is not there leaves none
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(CSV_HEADER)
        recorder.on_rows = writer.writerows
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(interval, left))
            recorder.poll()
    return recorder


def write_csv(path, rows):
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(CSV_HEADER)
        writer.writerows(rows)


def read_csv(path):
    """(seq, time_us, [six floats]) of every row of a recording."""
    with open(path, newline="") as source:
        reader = csv.reader(source)
        header = next(reader, None)
        if header is None or tuple(header) != CSV_HEADER:
            raise ValueError("%s is not a halvornd recording (first line should be %s)"
                             % (path, ",".join(CSV_HEADER)))
        return [(int(r[0]), int(r[1]), [float(v) for v in r[2:8]]) for r in reader if r]


def _quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def plot(csv_path, png_path):
    """Forces and torques over time, two panels, into a PNG. Raises ValueError for a file
    without packages, RuntimeError when gnuplot is missing or fails."""
    rows = read_csv(csv_path)
    if not rows:
        raise ValueError("%s holds no packages" % csv_path)
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise RuntimeError("gnuplot not found (Debian: apt-get install gnuplot-nox)")
    t0 = rows[0][1]
    span = (rows[-1][1] - t0) / 1e6
    data = _quoted(os.path.abspath(csv_path))
    # Time in seconds from the first package; the time stamps are microseconds since 1970,
    # exact in gnuplot's doubles.
    x = "(($2-%d)/1e6)" % t0

    def panel(first_column, names):
        return "plot " + ", ".join("%s every ::1 using %s:%d with lines lw 1.5 title %s"
                                   % (data if i == 0 else "''", x, first_column + i, _quoted(n))
                                   for i, n in enumerate(names))

    script = "\n".join([
        "set encoding utf8",
        "set terminal pngcairo size 1280,860 font 'DejaVu Sans,11'",
        "set output %s" % _quoted(os.path.abspath(png_path)),
        "set datafile separator ','",
        "set grid",
        "set key outside right top",
        "set multiplot layout 2,1 title %s"
        % _quoted("halvornd recording %s: %d packages over %.2f s"
                  % (os.path.basename(csv_path), len(rows), span)),
        "set title 'Forces'",
        "set xlabel 'time since first package (s)'",
        "set ylabel 'force (N)'",
        panel(3, ("Fx", "Fy", "Fz")),
        "set title 'Torques'",
        "set ylabel 'torque (N·m)'",
        panel(6, ("Tx", "Ty", "Tz")),
        "unset multiplot",
        "",
    ])
    run = subprocess.run([gnuplot], input=script, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise RuntimeError("gnuplot failed: %s" % (run.stderr.strip() or run.returncode))
    return len(rows), span


# ---------------------------------------------------------------------------- diagnostics

def _values(values):
    if not values:
        return "(none yet)"
    return "  ".join("%s %.6g" % (a, v) for a, v in zip(AXES, values))


def _age(ms):
    return "never" if ms < 0 else "%d ms ago" % ms


def _uptime(seconds):
    whole = int(seconds)
    return "%d h %02d min %02d s" % (whole // 3600, whole // 60 % 60, whole % 60)


def diagnostics_lines(d):
    """get_diagnostics() as a readable block of lines."""
    c, s, i, f, n = d["configuration"], d["sensor"], d["controller_input"], d["feedback"], d["since_start"]
    if c["configured"]:
        config = "type %d %s, controller %s, port %s" % (c["type_code"], c["protocol"],
                                                         c["controller_host"], c["port_path"])
        if c.get("source") == "state_file":
            config += ", from the state file"
    else:
        config = "(not configured yet)"
    endings = ", ".join("%s: %d" % (text or "(empty)", times)
                        for text, times in sorted(n["run_endings"].items(), key=lambda e: -e[1]))
    return [
        "uptime             %s" % _uptime(d["uptime_s"]),
        "configuration      %s" % config,
        "sensor             %-10s %5d frames/s  %6d bytes/s  newest frame %s"
        % (s["state"], s["frames_per_s"], s["bytes_per_s"], _age(s["newest_frame_age_ms"])),
        "                   %d frames passed over, %d not finite, %d failed reads"
        % (s["frames_passed_over"], s["frames_not_finite"], s["failed_reads"]),
        "                   newest values  %s" % _values(s["newest_values"]),
        "controller input   %-10s %5d packages/s sent, %d sent in all, %d failed sends"
        % (i["state"], i["packages_sent_per_s"], i["packages_sent"], i["failed_sends"]),
        "feedback           %-10s %5d packages/s received, newest values %s"
        % (f["state"], f["packages_received_per_s"], _age(f["newest_values_age_ms"])),
        "since start        %d engine runs; endings: %s" % (n["engine_runs"], endings or "none"),
    ]
