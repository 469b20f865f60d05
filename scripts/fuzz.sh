#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang into build-fuzz/ and runs each for the
# given number of seconds on a copy of its seed corpus (tests/fuzz/corpus/TARGET/; the copy
# grows, the repository's seeds do not). Prints the executions per target; exits non-zero when
# a target crashed, leaked, hung or failed one of its checks (the input is kept under
# build-fuzz/artifacts/).
#   scripts/fuzz.sh [SECONDS]     default 60
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"

"$root/scripts/setup.sh" fuzz
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DHALVORND_SANITIZE=address,undefined -DHALVORND_FUZZ=ON >/dev/null

targets=()
for source in "$root"/tests/fuzz/*Fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# A sanitizer report is a failure of the input, never a warning to go on after.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

mkdir -p "$build/artifacts" "$build/logs"
failed=()
summary=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if [ -d "$root/tests/fuzz/corpus/$target" ]; then
    cp "$root/tests/fuzz/corpus/$target"/* "$corpus"/
  fi
  log="$build/logs/$target.log"
  echo "== $target: ${seconds} s"
  status=0
  # close_fd_mask=1: the parsers' diagnostic lines go nowhere instead of flooding the log.
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=16384 -timeout=10 -close_fd_mask=1 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$corpus" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  summary+=("$(printf '%-20s %12s executions in %s s%s' "$target" "${runs:-?}" "$seconds" \
                 "$([ "$status" -ne 0 ] && echo "  FAILED (status $status, see $log)")")")
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|deadly signal' "$log" | head -n 20 || true
  fi
done

echo
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "crashed: ${failed[*]}" >&2
  exit 1
fi
