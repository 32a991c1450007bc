#!/usr/bin/env bash
# Checks what the test scripts keep and what they let pass (ctest entry
# `test-scripts`, label `checks`):
#   - tests/run-test.sh gives a test process's traces a folder of their own,
#     removes it when the process passes and keeps it, naming it, when the
#     process fails (or when Q620_KEEP_TRACES=1), with the process's exit
#     status; listing the tests traces nothing;
#   - tools/trees.sh's check_locks fails on a lock folder named as the run's
#     test processes name theirs that was not there before, and on no other.
# Prints each check that does not hold and exits 1 when there is any.
#
# Usage: tools/check-test-scripts.sh [source root]   (default: this script's repository)
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd) || exit 2
work=$(mktemp -d "${TMPDIR:-/tmp}/test-scripts-XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "test-scripts: $*"
  failures=$((failures + 1))
}

# A test program that writes a trace file where the libraries would, notes
# its DEVIO_XLOG_OUTPUT and ends with the status its first argument gives.
program=$work/fake_tests
printf '%s\n' '#!/bin/sh' \
  'echo "${DEVIO_XLOG_OUTPUT:-unset}" >"$FAKE_OUTPUT_SETTING"' \
  'mkdir -p "$DEVIO_XLOG_DIR" && echo trace >"$DEVIO_XLOG_DIR/xlog_fake.dblog"' \
  'exit "$1"' >"$program"
chmod +x "$program"
export FAKE_OUTPUT_SETTING=$work/output-setting
# run_test STATUS [ENV...]: runs the program through run-test.sh with its
# traces in a fresh folder; sets `status`, `said` (standard error) and `kept`
# (the files left there).
run_test() {
  local code=$1
  shift
  rm -rf "$work/traces" && mkdir "$work/traces"
  said=$(env "$@" DEVIO_XLOG_DIR="$work/traces/run" sh "$root/tests/run-test.sh" "$work/unused" "$program" "$code" \
    2>&1 >/dev/null)
  status=$?
  kept=$(cd "$work/traces" && find . -type f | sort)
}

run_test 0
[ "$status" = 0 ] || fail "a passing test process: exit status $status"
[ -z "$kept" ] || fail "a passing test process's traces are kept: $kept"
[ -z "$said" ] || fail "a passing test process: run-test.sh said: $said"
[ "$(cat "$FAKE_OUTPUT_SETTING")" = unset ] || fail "a test process: DEVIO_XLOG_OUTPUT is set"

run_test 3
[ "$status" = 3 ] || fail "a failing test process (3): exit status $status"
case $kept in
./run/fake_tests-*/xlog_fake.dblog) ;;
*) fail "a failing test process's traces are not kept in run/fake_tests-<pid>/: '$kept'" ;;
esac
case $said in
*"$work/traces/run/fake_tests-"*) ;;
*) fail "a failing test process: its traces' folder is not named: '$said'" ;;
esac

run_test 0 Q620_KEEP_TRACES=1
[ "$status" = 0 ] || fail "Q620_KEEP_TRACES=1: exit status $status"
[ -n "$kept" ] || fail "Q620_KEEP_TRACES=1: a passing test process's traces are not kept"

DEVIO_XLOG_DIR="$work/traces/run" sh "$root/tests/run-test.sh" "$work/unused" "$program" 0 --gtest_list_tests ||
  fail "listing: exit status $?"
[ "$(cat "$FAKE_OUTPUT_SETTING")" = 0 ] || fail "listing: DEVIO_XLOG_OUTPUT is not 0"

# check_locks, in a folder of its own.
source "$root/tools/trees.sh"
locks=$work/locks
mkdir "$locks" "$locks/devio_semaphore_old" "$locks/devio_semaphore_q620test_run1_5_old"
list_locks "$locks" >"$work/before"
mkdir "$locks/devio_semaphore_other_program" "$locks/devio_semaphore_q620test_run2_7_devio_0x6001"
check_locks "$work/before" q620test_run1_ "$locks" >/dev/null ||
  fail "check_locks: fails on lock folders of others and on the run's own that were there before"
said=$(check_locks "$work/before" q620test_run2_ "$locks") &&
  fail "check_locks: passes with a lock folder of the run's test processes left"
case $said in
*devio_semaphore_q620test_run2_7_devio_0x6001*) ;;
*) fail "check_locks: does not name the folder left: $said" ;;
esac

if [ "$failures" -gt 0 ]; then
  echo "test-scripts: $failures checks failed"
  exit 1
fi
echo "test-scripts: all checks hold"
