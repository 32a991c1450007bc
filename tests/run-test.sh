#!/bin/sh
# Runs one test program in the test environment. CTest runs every test
# through here, and so does the build when it lists a program's tests for
# discovery:
#   run-test.sh <log folder> <program> [arguments...]
# The libraries' trace files go to DEVIO_XLOG_DIR (by default the log folder),
# never under HOME; listing the tests traces nothing at all.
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
  export DEVIO_XLOG_DIR
fi
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    DEVIO_XLOG_OUTPUT=0
    export DEVIO_XLOG_OUTPUT
  fi
done
if unshare --ipc true 2>/dev/null; then
  exec unshare --ipc "$@"
fi
exec "$@"
