#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, AddressSanitizer +
# UndefinedBehaviorSanitizer) in their own build folder and runs each for a
# bounded time, from its seed corpus (tests/fuzz/corpus/<name>/); what a run
# finds is kept in <build>/fuzz-corpus/<name>/ until the next run (which
# starts from the seeds again, so that reading what earlier runs found never
# stretches the time). Fails on any crash, leak, hang over
# 10 s or memory over 2 GB, and prints the reproducer's path; run the target
# on it to see the fault again:  <build>/tests/fuzz/fuzz_<name> <reproducer>
#
# Settings (environment):
#   FUZZ_SECONDS    how long each target runs (30; 0 builds the targets only)
#   FUZZ_JOBS       how many targets run at once (2)
#   FUZZ_TARGETS    the targets to run, by name (all: every tests/fuzz/<name>.cpp)
#   FUZZ_BUILD_DIR  the build folder (build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-2}
build=${FUZZ_BUILD_DIR:-build-fuzz}
start=$(date +%s)

cmake -S . -B "$build" -G Ninja -DFUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"
built=$(date +%s)
if [ "$seconds" -eq 0 ]; then
  echo "fuzzing: targets built in $((built - start)) s, no runs (FUZZ_SECONDS=0)"
  exit 0
fi

targets=${FUZZ_TARGETS:-$(for f in tests/fuzz/*.cpp; do basename "$f" .cpp; done)}

# Runs one target; prints one line, or the end of its log and the reproducer.
run_target() {
  local name=$1 build=$2 seconds=$3
  local work="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name" log="$build/fuzz-logs/$name.log"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts" "$build/fuzz-logs"
  local seeds=()
  if [ -d "tests/fuzz/corpus/$name" ]; then seeds=("tests/fuzz/corpus/$name"); fi
  if UBSAN_OPTIONS=print_stacktrace=1 "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
       "$work" "${seeds[@]}" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$name: ok, ${runs:-?} runs"
  else
    echo "fuzz_$name: FAILED (log: $log)"
    grep -v '^#\|^\s*NEW_FUNC' "$log" | tail -n 40
    grep -h 'Test unit written to' "$log" | sed 's/.*Test unit written to /reproducer: /'
    return 1
  fi
}
export -f run_target

status=0
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$build" "$seconds" || status=1
end=$(date +%s)
echo "fuzzing: build $((built - start)) s, runs $((end - built)) s ($jobs at once, $seconds s each)"
exit $status
