#!/usr/bin/env bash
# Measures the daemon and writes the figures into docs/performance.md with a plot in
# docs/performance.png. Needs root (a /dev/ link) and the ports 4664 and 30004 free. A few
# minutes in all.
#   scripts/bench.sh                 micro-benchmarks and end-to-end
#   scripts/bench.sh --micro-only    only the micro-benchmarks (Google Benchmark)
#   scripts/bench.sh --e2e-only      only the end-to-end part (the built daemon between the
#                                    substitutes)
#   scripts/bench.sh --seconds N     streaming window per sensor type (default 5)
#   scripts/bench.sh --search-only   only the frame-search tally (wrong frames per million
#                                    reads, the plain scan (scanData) beside the phase-locked search)
#   scripts/bench.sh --compare-only  only the read loop's CPU, type 0 at 460800 bit/s, against a
#                                    build of the baseline commit (--base REV, default d6fb1c8:
#                                    a read per byte, default timer slack) made in a temporary
#                                    git worktree that is removed afterwards
#   scripts/bench.sh --latency-only  only the frame-to-package latency of every type against a
#                                    build of --latency-base REV (default fb71602: frames taken
#                                    without waiting for the next frame's mark), made likewise
#   scripts/bench.sh --priority-only only the daemon on a busy computer, its reading and sending
#                                    threads at real-time priority and at normal priority
#                                    (--realtime-priority off) side by side (tools/bench_priority.py)
#   scripts/bench.sh --startup-only  only size, start-up time and memory of the daemon linked
#                                    against the shared libraries and statically (amd64, and
#                                    arm64 under qemu-user where build-aarch64/ holds a build)
#   scripts/bench.sh --fresh-only    only every frame, fresh, or nothing: distinct values and
#                                    latency per sensor rate, stale values in a quiet sensor and
#                                    after network cuts, recovery after long faults and a failed
#                                    read, against a build of --fresh-base REV (default 0033c8a),
#                                    made likewise; about 40 minutes. Runs in network namespaces
#                                    of its own, so the ports need not be free.
#   scripts/bench.sh --base-binary PATH   with --compare-only, --latency-only or --fresh-only: this
#                                    build of the baseline's halvornd instead of building it
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The sections a plain run measures; --NAME-only measures that one alone. "fresh" (about 40
# minutes) runs only when asked for.
sections=(micro e2e search compare latency priority startup fresh)
for section in "${sections[@]}"; do declare "$section=1"; done
fresh=0
base_binary= seconds=5 base=d6fb1c8 latency_base=fb71602 fresh_base=0033c8a
while (($#)); do
  case "$1" in
    --*-only)
      only="${1#--}" only="${only%-only}"
      [[ " ${sections[*]} " == *" $only "* ]] || { echo "unknown argument: $1" >&2; exit 2; }
      for section in "${sections[@]}"; do declare "$section=0"; done
      declare "$only=1"
      shift ;;
    --fresh-base) fresh_base="$2"; shift 2 ;;
    --base-binary) base_binary="$2"; shift 2 ;;
    --base) base="$2"; shift 2 ;;
    --latency-base) latency_base="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh" demo
results="$root/build-bench/results"
mkdir -p "$results"

machine_info() {  # date, CPU, cores, kernel, load, and what else is busy
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, os, subprocess, sys, time
path, phase = sys.argv[1], sys.argv[2]
info = json.load(open(path)) if phase == "after" and os.path.exists(path) else {}
load = open("/proc/loadavg").read().split()[:3]
if phase == "before":
    model = next((l.split(":", 1)[1].strip() for l in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
                  if l.startswith("Model name")), "unknown CPU")
    # What else had the cores over one second (top's second sample; its first is averaged
    # over each process's whole life).
    top = subprocess.run(["top", "-b", "-n", "2", "-d", "1", "-w", "200"], capture_output=True, text=True).stdout
    rows = top.split("\ntop - ")[-1].splitlines()
    header = next((i for i, l in enumerate(rows) if l.split()[:1] == ["PID"]), len(rows))
    busiest = ["%5s %s" % (l.split()[8], l.split()[11]) for l in rows[header + 1:header + 7] if len(l.split()) > 11]
    bench_version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libbenchmark-dev"], capture_output=True,
                                   text=True).stdout
    info.update(date=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), cpu=model, nproc=os.cpu_count(),
                kernel=os.uname().release, load_before=" ".join(load), busiest=busiest,
                benchmark_version=bench_version)
else:
    info["load_after"] = " ".join(load)
json.dump(info, open(path, "w"), indent=1)
PY
}

# Builds halvornd of commit $1 in a temporary git worktree (removed when the script ends) and
# prints the binary's path.
worktrees=()
trap 'for w in "${worktrees[@]}"; do git -C "$root" worktree remove --force "$w"; done' EXIT
build_at() {
  if [ -n "$base_binary" ]; then
    baseline="$base_binary"
    return
  fi
  local dir
  dir="$(mktemp -d /tmp/halvorn-base.XXXXXX)"
  git -C "$root" worktree add --detach "$dir" "$1" >/dev/null
  worktrees+=("$dir")
  # The console's plotting library is not in git: this checkout's copy, or a fetch when the
  # commit pins another version.
  [ -d "$root/third_party/node_modules" ] && cp -r "$root/third_party/node_modules" "$dir/third_party/"
  "$dir/scripts/setup.sh" >/dev/null
  cmake -S "$dir" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir/build" -j "$(nproc)" --target halvornd >/dev/null
  baseline="$dir/build/halvornd"
}

machine_info "$results/machine.json" before
if ((micro)); then
  echo "bench: building the micro-benchmarks (Release, build-bench/)"
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DHALVORND_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build-bench" -j "$(nproc)" --target halvorn_bench >/dev/null
  echo "bench: micro-benchmarks"
  "$root/build-bench/halvorn_bench" --benchmark_min_time=0.2 --benchmark_out="$results/micro.json" \
    --benchmark_out_format=json
fi
if ((e2e)); then
  echo "bench: building the daemon (build/)"
  "$root/scripts/build.sh" "$root/build" >/dev/null
  echo "bench: end to end, ${seconds} s per sensor type"
  /usr/bin/python3 "$root/tools/bench_e2e.py" --seconds "$seconds" --daemon "$root/build/halvornd" \
    --log "$root/build-bench/bench-halvornd.log" --json "$results/e2e.json" --data-dir "$results"
  gnuplot <<GP
set terminal png size 1100,450 font ",10"
set output "$root/docs/performance.png"
set multiplot layout 1,2
set title "frame-to-package latency per sensor type"
set xlabel "sensor type"
set ylabel "ms"
set key below horizontal
set xrange [-0.5:8.5]
set yrange [0:*]
set xtics 1
plot "$results/latency.dat" using 1:5:(\$1-0.35):(\$1+0.35) with xerrorbars pt 0 lw 2 lc rgb "gray" \
       title "p99 target (2 frame times + 4.5 ms)", \
     "" using 1:4 with points pt 6 title "max", \
     "" using 1:3 with points pt 7 title "p99", \
     "" using 1:2 with points pt 5 title "median"
set title "package spacing at the controller, type 0"
set xlabel "ms between packages"
set ylabel "packages"
set xrange [0:*]
set xtics auto
set logscale y
set yrange [0.8:*]
binwidth = 0.1
set boxwidth binwidth
bin(x) = binwidth * floor(x / binwidth)
plot "$results/spacing.dat" using (bin(\$1)):(1.0) smooth freq with boxes fill solid 0.5 notitle
unset multiplot
GP
fi
if ((search)); then
  echo "bench: frame-search tally (Release, build-bench/)"
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DHALVORND_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build-bench" -j "$(nproc)" --target frame_search_tally >/dev/null
  # 4000 frames, every alignment of the reads, 4 seeds, per type and data model; then the
  # faulty lines; then a sensor that pauses after every frame. Three tables, one for each
  # section of the document.
  "$root/build-bench/frame_search_tally" 4000 4 | tee "$results/frame_search_both.md"
  awk -v RS= 'NR == 1' "$results/frame_search_both.md" > "$results/frame_search.md"
  awk -v RS= 'NR == 2' "$results/frame_search_both.md" > "$results/line_faults.md"
  awk -v RS= 'NR == 3' "$results/frame_search_both.md" > "$results/paused_reads.md"
fi
if ((compare)); then
  echo "bench: read loop against $base (type 0, 460800 bit/s, no XML-RPC pollers)"
  "$root/scripts/build.sh" "$root/build" >/dev/null
  build_at "$base"
  /usr/bin/python3 "$root/tools/bench_e2e.py" compare --daemon "$root/build/halvornd" \
    --baseline "$baseline" --baseline-label "$base" --seconds 10 --rounds 5 \
    --log "$root/build-bench/bench-halvornd.log" --markdown "$results/read_loop.md"
fi
if ((latency)); then
  echo "bench: latency of every type against $latency_base"
  "$root/scripts/build.sh" "$root/build" >/dev/null
  build_at "$latency_base"
  /usr/bin/python3 "$root/tools/bench_e2e.py" latency --daemon "$root/build/halvornd" \
    --baseline "$baseline" --baseline-label "$latency_base" --seconds "$seconds" --rounds 4 \
    --log "$root/build-bench/bench-halvornd.log" --markdown "$results/latency.md"
fi
if ((priority)); then
  echo "bench: the daemon on a busy computer, with and without its real-time priority"
  "$root/scripts/build.sh" "$root/build" >/dev/null
  /usr/bin/python3 "$root/tools/bench_priority.py" --daemon "$root/build/halvornd" --seconds 10 --rounds 4 \
    --log "$root/build-bench/bench-halvornd.log" --markdown "$results/priority.md"
fi
if ((startup)); then
  echo "bench: size, start-up and memory, shared and static"
  "$root/scripts/build.sh" "$root/build" >/dev/null
  /usr/bin/python3 "$root/tools/bench_startup.py" --markdown "$results/startup.md"
fi
if ((fresh)); then
  echo "bench: every frame, fresh, or nothing, against $fresh_base"
  "$root/scripts/build.sh" "$root/build" >/dev/null
  build_at "$fresh_base"
  /usr/bin/python3 "$root/tools/bench_e2e.py" every-frame --own-network --daemon "$root/build/halvornd" \
    --baseline "$baseline" --baseline-label "$fresh_base" --rounds 3 --log "$root/build-bench/bench-halvornd.log" \
    --json "$results/every_frame.json" --markdown "$results/every_frame.md" \
    --latency-markdown "$results/frame_latency.md"
  /usr/bin/python3 "$root/tools/bench_recovery.py" --own-network --parts quiet,cuts,read,recovery \
    --faults away5,away8,away20,away100,unplug10,unplug20,reapply --rounds 2 --daemon "$root/build/halvornd" \
    --testing-daemon "$root/build/halvornd_testing" --baseline "$baseline" --baseline-label "$fresh_base" \
    --log "$root/build-bench/bench-recovery-halvornd.log" --json "$results/faults.json" --markdown-dir "$results/fresh"
fi
machine_info "$results/machine.json" after

args=(--machine "$results/machine.json" --doc "$root/docs/performance.md")
[ -f "$results/micro.json" ] && args+=(--micro "$results/micro.json")
[ -f "$results/e2e.json" ] && args+=(--e2e "$results/e2e.json")
[ -f "$results/frame_search.md" ] && args+=(--frame-search "$results/frame_search.md")
[ -f "$results/read_loop.md" ] && args+=(--read-loop "$results/read_loop.md")
[ -f "$results/line_faults.md" ] && args+=(--line-faults "$results/line_faults.md")
[ -f "$results/paused_reads.md" ] && args+=(--paused-reads "$results/paused_reads.md")
[ -f "$results/latency.md" ] && args+=(--latency "$results/latency.md")
[ -f "$results/priority.md" ] && args+=(--priority "$results/priority.md")
[ -f "$results/startup.md" ] && args+=(--startup "$results/startup.md")
for section in "every frame:every_frame.md" "latency per rate:frame_latency.md" "stale values:fresh/quiet.md" \
               "network cuts:fresh/cuts.md" "recovery after long faults:fresh/recovery.md" "failed read:fresh/read.md"; do
  [ -f "$results/${section#*:}" ] && args+=(--section "${section%%:*}=$results/${section#*:}")
done
/usr/bin/python3 "$root/tools/bench_e2e.py" report "${args[@]}"
echo "bench: figures written to docs/performance.md"
