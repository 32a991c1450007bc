#!/usr/bin/env bash
# Builds the project with AddressSanitizer + UndefinedBehaviorSanitizer (clang,
# the fuzz targets included) and runs every test suite (the window suites under
# Xvfb), then builds the threaded suites with ThreadSanitizer and runs them,
# then runs each fuzz target for a bounded time, then runs the short form of the
# stress run (tools/stress.sh: the threaded and fault-matrix suites twice more
# under load). Prints the wall and CPU time of each step at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/trees.sh
jobs=$(nproc)

build_asan() { configure_asan && cmake --build build-asan -j "$jobs"; }
step asan-build build_asan
step asan-tests env "${asan_env[@]}" ctest --test-dir build-asan -j "$jobs" -LE window --output-on-failure
# The window suites on a virtual display (their tests carry the LeakSanitizer
# suppressions for GLib, GTK and fontconfig, tools/lsan-window.supp).
step window-tests xvfb-run -a env "${window_env[@]}" "${asan_env[@]}" \
  ctest --test-dir build-asan -j "$jobs" -L window --output-on-failure

# The ThreadSanitizer tree builds the threaded suites' programs and what they need, nothing else.
build_tsan() { configure_tsan && cmake --build build-tsan --target threaded_tests -j "$jobs"; }
step tsan-build build_tsan
step tsan-tests env "${tsan_env[@]}" ctest --test-dir build-tsan -j "$jobs" -L threaded --output-on-failure

# Every fuzz target (built in the AddressSanitizer tree) for its share of the
# budget (tools/fuzz.sh holds the settings); any crash, leak, hang or memory
# overrun fails the run with its reproducer's path.
step fuzz-runs bash tools/fuzz.sh

# The threaded and fault-matrix suites again, twice, on a loaded machine: a
# test that depends on the machine's speed shows here with its log. Its
# failures are reported, not yet the run's verdict: under heavier load than
# this step makes, an end-to-end test still failed now and then (a reply of
# the mouse later than its 3 s during the restore); the suites above, run
# once, decide.
if ! step stress env STRESS_REPEAT=2 bash tools/stress.sh; then
  echo "stress: failures under load (reported above with their logs); the suites' own runs passed"
fi

steps_summary
