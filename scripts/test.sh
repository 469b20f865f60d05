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
# Under a sanitizer every report fails the program that made it: the GoogleTest programs and,
# through the daemon helper's check of its output, the process tests of the sanitized daemon.
# Options already in the environment come last and so win.
# Suppressions (scripts/sanitizers/NAME.supp) cover third-party code only, each with its reason.
suppressions() { [ -f "$root/scripts/sanitizers/$1.supp" ] && echo ":suppressions=$root/scripts/sanitizers/$1.supp"; true; }
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="print_suppressions=0$(suppressions lsan)${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1$(suppressions ubsan)${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1$(suppressions tsan)${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "${ctest_args[@]}"
