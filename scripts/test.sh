#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite through CTest.
#   scripts/test.sh                         normal build in build/
#   scripts/test.sh --sanitize SANITIZERS   e.g. address,undefined or thread, in build-SANITIZERS/
# Extra arguments after -- go to ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sanitize=""
ctest_args=()
while (($#)); do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh"
if [ -n "$sanitize" ]; then
  build="$root/build-${sanitize//,/-}"
  "$root/scripts/build.sh" "$build" -DHALVORND_SANITIZE="$sanitize"
else
  build="$root/build"
  "$root/scripts/build.sh" "$build"
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)" "${ctest_args[@]}"
