#!/usr/bin/env bash
# Checks the sources first, before any build: the layering of the includes
# and the format (the `checks` tests, in the AddressSanitizer tree configured
# only: they need no build). Then builds the project with AddressSanitizer +
# UndefinedBehaviorSanitizer (clang, the fuzz targets included) and runs its
# suites (the window suites under Xvfb), then builds the threaded suites with
# ThreadSanitizer, runs each fuzz target for a bounded time, and ends with the
# short form of the stress run (tools/stress.sh), which runs the threaded
# suites under ThreadSanitizer and the end-to-end and fault-matrix suites
# under AddressSanitizer twice on a loaded machine. Every test runs at least
# once; any failure fails the run. Prints the wall and CPU time of each step
# at the end, or when a step fails (that step marked, the run failing).
#
# The test programs' traces (DEVIO_XLOG_DIR, build-logs/traces/) are this
# run's only, and of its failed tests only: a test process's go as soon as it
# passes (tests/run-test.sh), an earlier run's when this one starts, and this
# run's when it passes; a failed run leaves its failures' traces for the next
# run to remove.
#
# The run has a temporary folder of its own (TMPDIR, a fresh folder in the
# one it was started with), removed when it ends: the tests leave nothing
# there, and the last step fails the run when they did, naming what they left.
# The same step fails it when its test processes left lock folders of the
# devices in /tmp (the device library's fixed place for them, which it never
# cleans): a test process removes those it and the processes it started made
# (tests/TestLocks.h), named with the run's own start (Q620_TEST_LOCK_PREFIX).
# Those of a test process killed at its time-out go when the run ends, passed
# or failed, named (tools/trees.sh, remove_locks).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/trees.sh
jobs=$(nproc)
# Also the trace files and screenshots that runs left in build-logs/ itself
# before the traces had a folder of their own.
rm -rf "$DEVIO_XLOG_DIR" build-logs/xlog_*.dblog build-logs/window-state-*.png
# The steps' table (tools/trees.sh) stays outside the run's temporary folder.
step_table=$(mktemp)
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/q620-test-run-XXXXXX")
locks_before=$(mktemp)
export Q620_TEST_LOCK_PREFIX="q620test_${run_tmp##*-}_"
# Whether the run passes or fails: a test process that ctest killed at its
# time-out left its lock folders (and, without IPC of its own, their
# semaphore sets), which go, named.
trap 'remove_locks "$Q620_TEST_LOCK_PREFIX"; rm -rf "$run_tmp" "$locks_before"' EXIT
list_locks >"$locks_before"
# Open to every user as /tmp is: the udev tests reach their mocked /dev and
# /sys there as an unprivileged user (a node they may not open must say so,
# not be missing).
chmod 1777 "$run_tmp"
export TMPDIR=$run_tmp

# The layering and format checks (ctest runs both even when one fails).
checks() { configure_asan && ctest --test-dir build-asan -L checks --output-on-failure; }
step checks checks

build_asan() { configure_asan && cmake --build build-asan -j "$jobs"; }
step asan-build build_asan
# Most tests wait for devices and timers rather than compute: twice as many
# run at once as there are cores. The end-to-end and fault-matrix suites run
# in the stress step below, the checks ran first.
step asan-tests env "${asan_env[@]}" ctest --test-dir build-asan -j "$((2 * jobs))" \
  -LE 'checks|window|end_to_end|fault_matrix' --output-on-failure
# The window suites on a virtual display (their tests carry the LeakSanitizer
# suppressions for GLib, GTK and fontconfig, tools/lsan-window.supp).
step window-tests xvfb-run -a env "${window_env[@]}" "${asan_env[@]}" \
  ctest --test-dir build-asan -j "$jobs" -L window --output-on-failure

# The ThreadSanitizer tree builds the threaded suites' programs and what they need, nothing else.
build_tsan() { configure_tsan && cmake --build build-tsan --target threaded_tests -j "$jobs"; }
step tsan-build build_tsan

# Every fuzz target (built in the AddressSanitizer tree) for its share of the
# budget (tools/fuzz.sh holds the settings); any crash, leak, hang or memory
# overrun fails the run with its reproducer's path.
step fuzz-runs bash tools/fuzz.sh

# The threaded suites (ThreadSanitizer) and the end-to-end and fault-matrix
# suites (AddressSanitizer), twice each, on a machine loaded on purpose: a test
# that depends on the machine's speed fails here, with its log. The two trees'
# suites run side by side, each with twice as many tests at once as there are
# cores, which is the load of this short form; the long form
# (tools/stress.sh alone) adds a CPU burner on every core.
step stress env STRESS_REPEAT=2 STRESS_BURNERS=0 bash tools/stress.sh

# Whatever the steps' processes left in the run's temporary folder (a test
# process that leaves through exit() or _exit() past the code that removes
# its folders, a program the tests start that keeps a file there), and the
# lock folders in /tmp named as this run's test processes name theirs.
left_behind() {
  local status=0
  check_empty "$run_tmp" || status=1
  check_locks "$locks_before" "$Q620_TEST_LOCK_PREFIX" || status=1
  return $status
}
step tmp-check left_behind

steps_summary
# Passed: nothing needs this run's traces.
rm -rf "$DEVIO_XLOG_DIR"
