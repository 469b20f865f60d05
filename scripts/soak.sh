#!/usr/bin/env bash
# Fault soak: runs the built daemon for SECONDS between the controller and sensor substitutes
# while both misbehave at random moments and front ends keep calling the service; prints a
# summary and exits non-zero when a check fails. Extra arguments go to tools/soak.py
# (e.g. --seed N to repeat a run, --verbose).
#   scripts/soak.sh 60
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($# < 1)); then
  echo "usage: $0 SECONDS [soak options]" >&2
  exit 2
fi
"$root/scripts/setup.sh" soak
if [ ! -x "$root/build/halvornd_testing" ] || [ -n "$(find "$root/src" "$root/tools" -newer "$root/build/halvornd_testing" -name '*.[ch]*' -print -quit)" ]; then
  "$root/scripts/build.sh" "$root/build"
fi
exec /usr/bin/python3 "$root/tools/soak.py" "$@" --binary "$root/build/halvornd_testing"
