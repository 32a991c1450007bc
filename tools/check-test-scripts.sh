#!/usr/bin/env bash
# Checks what the test scripts keep and what they let pass (ctest entry
# `test-scripts`, label `checks`):
#   - tests/run-test.sh gives a test process's traces a folder of their own,
#     names it when the process starts, removes it when the process passes
#     and keeps it, naming it, when the process fails (or when
#     Q620_KEEP_TRACES=1), with the process's exit status; a process that
#     ctest kills at its time-out keeps it too, named in the test's output;
#     listing the tests traces nothing;
#   - tools/trees.sh's check_locks fails on a lock folder named as the run's
#     test processes name theirs that was not there before, and on no other;
#     its remove_locks removes those and the semaphore sets they key (not one
#     whose key another lock folder gives), naming them, and no other.
# Prints each check that does not hold and exits 1 when there is any. Runs
# with System V IPC of its own where the system allows it (root), as the
# tests do: the semaphore sets it makes meet no other.
#
# Usage: tools/check-test-scripts.sh [source root]   (default: this script's repository)
set -uo pipefail
if [ -z "${Q620_CHECK_OWN_IPC:-}" ] && unshare --ipc true 2>/dev/null; then
  Q620_CHECK_OWN_IPC=1 exec unshare --ipc bash "$0" "$@"
fi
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
  'if [ "$1" = hang ]; then sleep 30; fi' \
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
case $said in
"run-test.sh: the traces of this test process go to $work/traces/run/fake_tests-"*" (kept unless it passes)") ;;
*) fail "a passing test process: run-test.sh did not name its traces' folder alone: '$said'" ;;
esac
[ "$(cat "$FAKE_OUTPUT_SETTING")" = unset ] || fail "a test process: DEVIO_XLOG_OUTPUT is set"

run_test 3
[ "$status" = 3 ] || fail "a failing test process (3): exit status $status"
case $kept in
./run/fake_tests-*/xlog_fake.dblog) ;;
*) fail "a failing test process's traces are not kept in run/fake_tests-<pid>/: '$kept'" ;;
esac
case $said in
*"stay in $work/traces/run/fake_tests-"*) ;;
*) fail "a failing test process: its traces' folder is not named: '$said'" ;;
esac

# A test process that ctest kills at its time-out, with this script.
tests=$work/timed-out
mkdir -p "$tests"
printf 'add_test(hangs sh [==[%s]==] [==[%s]==] [==[%s]==] hang)\n' "$root/tests/run-test.sh" "$work/unused" "$program" \
  >"$tests/CTestTestfile.cmake"
printf 'set_tests_properties(hangs PROPERTIES TIMEOUT 1 ENVIRONMENT [==[DEVIO_XLOG_DIR=%s]==])\n' "$work/traces/run" \
  >>"$tests/CTestTestfile.cmake"
rm -rf "$work/traces" && mkdir "$work/traces"
said=$(cd "$tests" && ctest --output-on-failure 2>&1)
kept=$(cd "$work/traces" && find . -type f | sort)
case $said in
*"Timeout"*) ;;
*) fail "a test process past its time-out: ctest did not say it timed out: '$said'" ;;
esac
case $kept in
./run/fake_tests-*/xlog_fake.dblog) ;;
*) fail "a timed-out test process's traces are not kept in run/fake_tests-<pid>/: '$kept'" ;;
esac
folder=$(dirname "$kept")
case $said in
*"$work/traces/${folder#./} "*) ;;
*) fail "a timed-out test process: its traces' folder is not named in its output: '$said'" ;;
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

# remove_locks: the run's lock folders go with their semaphore sets, named,
# but a set whose key another lock folder gives stays (here a link to one of
# the run's folders, which gives its key), and so do the others' folders.
# set_for FOLDER: makes the semaphore set that the device library keys by the
# folder and prints its identifier.
set_for() {
  perl -MIPC::SysV=ftok,IPC_CREAT,IPC_EXCL -e \
    'my $id = semget(ftok($ARGV[0], ord "a"), 1, IPC_CREAT | IPC_EXCL | 0600); defined $id or die "$!\n"; print "$id\n"' "$1"
}
run=devio_semaphore_q620test_run3_
mkdir "$locks/${run}9_alone" "$locks/${run}9_shared" "$locks/${run}10_devio_0x6001"
ln -s "$locks/${run}9_shared" "$locks/devio_semaphore_other_link"
ln -s "$locks/${run}9_alone" "$locks/${run}9_link"
ln -s "$locks/${run}9_alone" "$locks/q620test_run3_9_not-a-lock"
ln -s "$locks/${run}9_alone" "$locks/q620test_run1_5_not-a-lock"
alone=$(set_for "$locks/${run}9_alone") && shared=$(set_for "$locks/${run}9_shared") ||
  fail "remove_locks: no semaphore set could be made for its check"
[ "$(lock_key "$locks/${run}9_alone")" = "$(ipcs -s | awk -v id="$alone" '$2 == id { print $1 }')" ] ||
  fail "lock_key: not the key of the set that the folder keys"
said=$(remove_locks q620test_run3_ "$locks")
for name in "${run}9_alone" "${run}9_shared" "${run}10_devio_0x6001" "${run}9_link" q620test_run3_9_not-a-lock; do
  [ ! -e "$locks/$name" ] && [ ! -L "$locks/$name" ] || fail "remove_locks: $name stays"
  case $said in
  *"  $name"*) ;;
  *) fail "remove_locks: does not name $name: $said" ;;
  esac
done
set_is() { ipcs -s | awk -v id="$1" '$2 == id { found = 1 } END { exit !found }'; }
set_is "$alone" && fail "remove_locks: the semaphore set of a folder stays"
set_is "$shared" || fail "remove_locks: removes a set whose key another lock folder gives"
ipcrm -s "$shared" 2>/dev/null
[ "$(list_locks "$locks" | tr '\n' ' ')" = "devio_semaphore_old devio_semaphore_other_link devio_semaphore_other_program \
devio_semaphore_q620test_run1_5_old devio_semaphore_q620test_run2_7_devio_0x6001 " ] ||
  fail "remove_locks: removes other lock folders: $(list_locks "$locks" | tr '\n' ' ')"
[ -L "$locks/q620test_run1_5_not-a-lock" ] || fail "remove_locks: removes another run's link"
[ -z "$(remove_locks q620test_run3_ "$locks")" ] || fail "remove_locks: says something with nothing to remove"

if [ "$failures" -gt 0 ]; then
  echo "test-scripts: $failures checks failed"
  exit 1
fi
echo "test-scripts: all checks hold"
