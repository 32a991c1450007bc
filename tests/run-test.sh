#!/bin/sh
# Runs one test program in the test environment. CTest runs every test
# through here, and so does the build when it lists a program's tests for
# discovery:
#   run-test.sh <log folder> <program> [arguments...]
# The libraries' trace files go to DEVIO_XLOG_DIR (by default the log folder),
# never under HOME; listing the tests traces nothing at all.
#
# A test process's traces (and those of the processes it starts, the window
# suites' screenshots among them) go to a folder of their own in that folder,
# named after the program and this script's process ID:
# <program>-<pid>/. It is removed when the process passes (exit status 0) and
# kept when it fails, its path printed with the test's output: a run keeps
# only its failures' traces, however long its suites. Q620_KEEP_TRACES=1
# keeps a passing process's traces too. The path is also printed when the
# process starts: ctest kills a test at its time-out with this script, which
# then cannot name the traces it keeps.
#
# Each test process gets System V IPC of its own where the system allows it
# (root, as in CI): the devices' cross-process locks are System V semaphores
# named after the product ID, so tests that run at once with the same product
# would otherwise wait for each other's exchanges. What a test process makes
# there (with the processes it starts) goes away with it.
logs=$1
shift
if [ -z "${DEVIO_XLOG_DIR:-}" ]; then
  DEVIO_XLOG_DIR=$logs
fi
ipc=
if unshare --ipc true 2>/dev/null; then
  ipc="unshare --ipc"
fi
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    DEVIO_XLOG_OUTPUT=0
    export DEVIO_XLOG_OUTPUT DEVIO_XLOG_DIR
    exec $ipc "$@"
  fi
done

# The program's name: the first argument that is not a runner inside this one
# (sh, a .sh script).
name=test
for arg in "$@"; do
  case $arg in
  sh | */sh | *.sh) ;;
  *)
    name=$(basename "$arg")
    break
    ;;
  esac
done
DEVIO_XLOG_DIR="${DEVIO_XLOG_DIR%/}/$name-$$"
export DEVIO_XLOG_DIR
echo "run-test.sh: the traces of this test process go to $DEVIO_XLOG_DIR (kept unless it passes)" >&2
status=0
$ipc "$@" || status=$?
if [ "$status" -eq 0 ] && [ "${Q620_KEEP_TRACES:-0}" != 1 ]; then
  rm -rf "$DEVIO_XLOG_DIR"
elif [ -d "$DEVIO_XLOG_DIR" ] && ! rmdir "$DEVIO_XLOG_DIR" 2>/dev/null; then
  echo "run-test.sh: the traces of this test process stay in $DEVIO_XLOG_DIR" >&2
fi
# A process ended by a signal: this script ends by the same signal, so that
# ctest reports it as such.
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
  trap - "$((status - 128))"
  kill "-$((status - 128))" $$
fi
exit "$status"
