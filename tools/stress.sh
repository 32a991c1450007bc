#!/usr/bin/env bash
# The stress run: the threaded suites under ThreadSanitizer, the end-to-end
# suite and the fault matrix under AddressSanitizer, again and again, while
# the machine is loaded on purpose: a repetition runs the two trees' suites
# side by side, each with twice as many tests at once as there are cores, and
# a CPU burner spins on every core. A test that passes alone but fails here
# depends on the machine's speed. Every failure is reported with its test's
# output and the repetition's log. Each run keeps its logs in a folder of its
# own, named after its start (build-logs/stress/<date>-<time>-<pid>/, and
# build-logs/stress/latest points to it), so that a failure's logs outlive
# the next run; only the oldest runs' folders are removed, never this one's.
# A repetition's traces (the test programs' trace files and screenshots) go to
# a folder of their own in the trace folder (DEVIO_XLOG_DIR, of
# tools/trees.sh: build-logs/traces/stress-<n>-asan/, ...-tsan/); in it a test
# process's go when it passes (tests/run-test.sh), so it holds the failed
# tests' only, and it is removed when the repetition passes; an earlier stress
# run's go when this one starts.
#
# Uses the trees that tools/test.sh builds (build-asan, build-tsan) and builds
# what is missing of them.
#
# Settings (environment):
#   STRESS_REPEAT   repetitions (20)
#   STRESS_SECONDS  no repetition starts after this many seconds, and ctest
#                   starts no test after them (7200)
#   STRESS_JOBS     tests at once in each tree (twice the cores)
#   STRESS_BURNERS  CPU burners (one per core)
#   STRESS_LOGS     where the runs' log folders go (build-logs/stress)
#   STRESS_KEEP     how many runs' log folders are kept, this one's included
#                   (10)
#   STRESS_TSAN_LABELS  the ctest labels run under ThreadSanitizer (threaded;
#                       empty: none)
#   STRESS_ASAN_LABELS  the ctest labels run under AddressSanitizer
#                       (end_to_end|fault_matrix; empty: none)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/trees.sh
cores=$(nproc)
repeat=${STRESS_REPEAT:-20}
budget=${STRESS_SECONDS:-7200}
jobs=${STRESS_JOBS:-$((2 * cores))}
burners=${STRESS_BURNERS:-$cores}
logs_root=${STRESS_LOGS:-build-logs/stress}
keep=${STRESS_KEEP:-10}
tsan_labels=${STRESS_TSAN_LABELS-threaded}
asan_labels=${STRESS_ASAN_LABELS-end_to_end|fault_matrix}
start=$(date +%s)
stop=$((start + budget))

# The trees, if tools/test.sh has not built them.
if [ -n "$asan_labels" ]; then
  if [ ! -f build-asan/build.ninja ]; then configure_asan; fi
  cmake --build build-asan --target updater_end_to_end_tests fault_matrix_tests -j "$cores" >/dev/null
fi
if [ -n "$tsan_labels" ]; then
  if [ ! -f build-tsan/build.ninja ]; then configure_tsan; fi
  cmake --build build-tsan --target threaded_tests -j "$cores" >/dev/null
fi

# This run's log folder; of the earlier runs' folders, the newest keep-1 stay.
logs="$logs_root/$(date -d "@$start" +%Y%m%d-%H%M%S)-$$"
mkdir -p "$logs"
ln -sfn "$(basename "$logs")" "$logs_root/latest"
find "$logs_root" -mindepth 1 -maxdepth 1 -type d -regextype posix-extended \
  -regex '.*/[0-9]{8}-[0-9]{6}-[0-9]+' ! -path "$logs" -printf '%f\n' |
  sort -r | tail -n +"$((keep > 1 ? keep : 1))" |
  while read -r old; do rm -rf "${logs_root:?}/$old"; done
echo "stress: logs in $logs"
traces=$DEVIO_XLOG_DIR
rm -rf "$traces"/stress-*
# The test processes' lock folders carry the run's start (tests/TestLocks.h):
# this run's own when the caller (tools/test.sh) gave none, and then those
# that a test process killed at its time-out left go when this run ends,
# named; a caller that gave one removes them itself.
own_locks=
if [ -z "${Q620_TEST_LOCK_PREFIX:-}" ]; then
  export Q620_TEST_LOCK_PREFIX="q620test_stress$$_"
  own_locks=1
fi
pids=()
at_exit() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$own_locks" ]; then remove_locks "$Q620_TEST_LOCK_PREFIX"; fi
}
trap at_exit EXIT
for ((i = 0; i < burners; i++)); do
  (while :; do :; done) &
  pids+=($!)
done

# run NAME TREE LABELS ENV...: one ctest run into its log, its traces into
# their folder; its exit status into NAME.status beside the log.
run() {
  local name=$1 tree=$2 labels=$3 status=0
  shift 3
  env "$@" DEVIO_XLOG_DIR="$traces/stress-$name" ctest --test-dir "$tree" -L "$labels" -j "$jobs" --output-on-failure \
    --stop-time "$(date -d "@$stop" +%H:%M:%S)" >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
}
# report NAME: whether the run passed (its traces then go); a failed run's
# failures with their output.
report() {
  local name=$1 log="$logs/$1.log"
  if [ "$(cat "$logs/$name.status")" = 0 ]; then
    echo "$name: passed ($(grep -Eo '[0-9]+ tests passed|tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | head -1))"
    rm -rf "$traces/stress-$name"
    return 0
  fi
  echo "$name: FAILED (log: $log, traces: $traces/stress-$name)"
  sed -n '/The following tests FAILED/,$p' "$log"
  # The output of each failed test, as ctest printed it.
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*(Failed|Timeout|Exception|SEGFAULT|Child aborted)/ { show = 1 }
       /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed/ { show = 0 } show' "$log" | tail -n 400
  return 1
}

failures=0 passes=0
for ((r = 1; r <= repeat; r++)); do
  if [ "$(date +%s)" -ge "$stop" ]; then
    echo "stress: time is up after $((r - 1)) repetitions"
    break
  fi
  names=() runs=()
  if [ -n "$tsan_labels" ]; then
    run "$r-tsan" build-tsan "$tsan_labels" "${tsan_env[@]}" &
    runs+=($!) names+=("$r-tsan")
  fi
  if [ -n "$asan_labels" ]; then
    run "$r-asan" build-asan "$asan_labels" "${asan_env[@]}" &
    runs+=($!) names+=("$r-asan")
  fi
  wait "${runs[@]}"
  for name in "${names[@]}"; do
    report "$name" || failures=$((failures + 1))
    passes=$((passes + 1))
  done
done
echo "stress: $passes runs in $(($(date +%s) - start)) s ($jobs tests at once in each tree, side by side, $burners burners on $cores cores), $failures failed"
[ "$failures" -eq 0 ]
