#!/usr/bin/env bash
# A demo anyone can run from a fresh clone (Debian 12, as root): installs what is missing,
# builds, and runs the real daemon between the controller substitute (127.0.0.1:30004) and a
# sensor substitute on a pseudo-terminal under /dev/, configured over XML-RPC, with a live
# view in the terminal that shows the daemon's diagnostics.
#   scripts/demo.sh [--type N] [--seconds N]
# Ctrl-C stops it; every process it started and its /dev/ link go with it. The daemon's
# output goes to build/demo-halvornd.log. At the end the last 10 s of packages sent to the
# controller are written to build/demo-recording.csv and plotted in build/demo-recording.png.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Another apt-get run (unattended upgrades, say) can hold the package lock for a while.
for attempt in 1 2 3 4 5 6; do
  if "$root/scripts/setup.sh" demo; then break; fi
  [ "$attempt" -lt 6 ] || { echo "demo: installing packages failed" >&2; exit 1; }
  echo "demo: package installation failed, trying again in 10 s" >&2
  sleep 10
done
echo "demo: building (a few minutes the first time)"
"$root/scripts/build.sh" "$root/build" >/dev/null
exec /usr/bin/python3 "$root/tools/demo.py" --daemon "$root/build/halvornd" \
  --log "$root/build/demo-halvornd.log" "$@"
