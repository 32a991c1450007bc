#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, AddressSanitizer +
# UndefinedBehaviorSanitizer) in the AddressSanitizer tree (tools/trees.sh:
# tools/test.sh has built them with the rest) and runs each for a bounded time, from its seed corpus (tests/fuzz/corpus/<name>/); what a run
# finds is kept in <build>/fuzz-corpus/<name>/ until the next run (which
# starts from the seeds again, so that reading what earlier runs found never
# stretches the time). Fails on any crash, leak, hang over
# 10 s or memory over 2 GB, and prints the reproducer's path; run the target
# on it to see the fault again:  <build>/tests/fuzz/fuzz_<name> <reproducer>
#
# The budget is FUZZ_SECONDS per target, shared out by weight: the targets
# that go through the libraries' threads and their waits run far fewer inputs
# per second than the parsers, so they get a larger share (FUZZ_SHARES). The
# summary gives each target's inputs and inputs per second. Newly reached
# functions are not listed (-print_funcs=0): naming them runs the symbolizer
# over the whole program while the fuzzing waits, which halved the rate of
# the slow targets.
#
# The targets that run the libraries' threads (FUZZ_THREADED) start and stop
# their devices, and those threads, with every input, so that a reproducer
# fails again alone. They run without libFuzzer's leak check after each input
# and its entropic scheduling (-detect_leaks=0 -entropic=0): while they kept
# their threads from one input to the next, an input's allocations seldom
# balanced its frees, so the leak check ran nearly every input twice and
# scanned the heap each time, and the entropic scheduling spent more than the
# harness on weighing each input's features; without both they ran more than
# twice as many inputs at the same or better coverage. A leak is still found,
# by the leak check at the process's exit, which fails the run and prints the
# leaked blocks' stacks, but names no input.
#
# Each of those targets also runs on one CPU of its own (one of those this
# script may use, by the slot of its job): their threads hand every report
# over to one another, and on one CPU a hand-over is a switch to the next
# thread, where across CPUs it wakes a thread on another CPU; free to move,
# they ran about a quarter slower beside another target.
#
# The engine target's inputs are as long as the updates they run, a byte per
# request and per wait (up to about 300; tests/fuzz/engine_replies.cpp), and
# so are its seeds. libFuzzer's length control lets the inputs grow past the
# longest seed only as the coverage stops growing, which at this target's rate
# hardly happens in a run: with seeds of 26 bytes, its inputs stayed under 30
# bytes, and every update ended before its first line. It runs without it,
# with inputs up to 1024 bytes (FUZZ_OPTIONS): a whole update and the bytes of
# the fuzzed answers in it.
#
# Settings (environment):
#   FUZZ_SECONDS    the budget per target, on average (15; 0 builds the targets only)
#   FUZZ_SHARES     weights, name=weight (see below; any other target weighs 1)
#   FUZZ_JOBS       how many targets run at once (2)
#   FUZZ_TARGETS    the targets to run, by name (all: every tests/fuzz/<name>.cpp)
#   FUZZ_THREADED   the targets that run the libraries' threads (see above)
#   FUZZ_PIN        1: each of those on one CPU of its own (1; 0: on any)
#   FUZZ_OPTIONS    further libFuzzer options of single targets, name=option,option ...
#                   (see above)
#   FUZZ_BUILD_DIR  the build folder (build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}
jobs=${FUZZ_JOBS:-2}
build=${FUZZ_BUILD_DIR:-build-asan}
start=$(date +%s)

source tools/trees.sh
if [ ! -f "$build/build.ninja" ]; then configure_asan "$build"; fi
cmake --build "$build" --target fuzz_targets -j "$(nproc)"
built=$(date +%s)
if [ "$seconds" -eq 0 ]; then
  echo "fuzzing: targets built in $((built - start)) s, no runs (FUZZ_SECONDS=0)"
  exit 0
fi

targets=${FUZZ_TARGETS:-$(for f in tests/fuzz/*.cpp; do basename "$f" .cpp; done)}
threaded=${FUZZ_THREADED:-"hidpp10_receiver receiver_library receiver_bus hidpp20_device engine_replies signature_file"}
export threaded
target_options=${FUZZ_OPTIONS:-"engine_replies=-max_len=1024,-len_control=0"}
export target_options
# The CPUs this script may use (its affinity), for the threaded targets.
cpus=""
if [ "${FUZZ_PIN:-1}" = 1 ] && command -v taskset >/dev/null; then
  cpus=$(awk '/^Cpus_allowed_list/ { n = split($2, parts, ",")
    for (i = 1; i <= n; i++) { m = split(parts[i], range, "-"); for (c = range[1]; c <= range[m]; c++) printf "%d ", c } }' \
    /proc/self/status)
fi
export cpus
shares=${FUZZ_SHARES:-"hidpp10_receiver=3 receiver_library=3 receiver_bus=2 engine_replies=2 hidpp20_device=2"}

# Each target's seconds: its weight's part of FUZZ_SECONDS × the number of
# targets (at least 1 s), longest first so that the runs at once end together.
plan=$(for name in $targets; do
  weight=1
  for share in $shares; do
    if [ "${share%%=*}" = "$name" ]; then weight=${share#*=}; fi
  done
  echo "$name $weight"
done | awk -v seconds="$seconds" '{ name[NR] = $1; weight[NR] = $2; total += $2 }
  END { for (i = 1; i <= NR; i++) { s = int(seconds * NR * weight[i] / total + 0.5); if (s < 1) s = 1; print s, name[i] } }' |
  sort -rn)

# Runs one target; prints one line, or the end of its log and the reproducer.
run_target() {
  local name=$1 build=$2 seconds=$3
  local work="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name" log="$build/fuzz-logs/$name.log"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts" "$build/fuzz-logs"
  local seeds=()
  if [ -d "tests/fuzz/corpus/$name" ]; then seeds=("tests/fuzz/corpus/$name"); fi
  local options=() pin=() list leaks_at_exit=0
  if [[ " $threaded " == *" $name "* ]]; then
    options=(-detect_leaks=0 -entropic=0)
    leaks_at_exit=1
    read -ra list <<<"$cpus"
    if [ ${#list[@]} -gt 0 ]; then pin=(taskset -c "${list[$((XARGS_SLOT % ${#list[@]}))]}"); fi
  fi
  local entry extra
  for entry in $target_options; do
    if [ "${entry%%=*}" = "$name" ]; then
      IFS=, read -ra extra <<<"${entry#*=}"
      options+=("${extra[@]}")
    fi
  done
  if UBSAN_OPTIONS=print_stacktrace=1 "${pin[@]}" "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 -print_funcs=0 -artifact_prefix="$artifacts/" \
       "${options[@]}" "$work" "${seeds[@]}" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$name: ok, ${runs:-?} inputs in $seconds s, $(awk -v r="${runs:-0}" -v s="$seconds" \
      'BEGIN { printf "%.0f", r / s }') inputs/s"
  else
    echo "fuzz_$name: FAILED (log: $log)"
    grep -v '^#\|^\s*NEW_FUNC' "$log" | tail -n 40
    if [ $leaks_at_exit = 1 ] && grep -q 'ERROR: LeakSanitizer' "$log"; then
      echo "a leak found at the process's exit: no single input caused it alone; the leaked blocks' stacks are in the log"
    else
      grep -h 'Test unit written to' "$log" | sed 's/.*Test unit written to /reproducer: /'
    fi
    return 1
  fi
}
export -f run_target

status=0
echo "$plan" | xargs -P "$jobs" --process-slot-var=XARGS_SLOT -L 1 bash -c 'run_target "$2" "$0" "$1"' "$build" || status=1
end=$(date +%s)
echo "fuzzing: build $((built - start)) s, runs $((end - built)) s ($jobs at once, $seconds s per target on average)"
exit $status
