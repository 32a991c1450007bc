#!/usr/bin/env bash
# Builds the project with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every test suite (the window suites under Xvfb), then builds it with ThreadSanitizer and runs the threaded suites,
# then builds the fuzz targets (clang) and runs each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The libraries' trace files of the test programs go beside the build, not under HOME.
export DEVIO_XLOG_DIR="$PWD/build-logs"

# Sanitizer builds are compiled lightly (-O0/-O1, line tables only): that is
# what keeps the whole run short on a two-core machine.
cmake -S . -B build-asan -G Ninja -DSANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" -LE window --output-on-failure
# The window suites on a virtual display (their tests carry the LeakSanitizer
# suppressions for GLib, GTK and fontconfig, tools/lsan-window.supp).
xvfb-run -a env GDK_BACKEND=x11 GSK_RENDERER=cairo GTK_A11Y=none \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" -L window --output-on-failure

cmake -S . -B build-tsan -G Ninja -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" -L threaded --output-on-failure

# Every fuzz target for FUZZ_SECONDS (tools/fuzz.sh holds the settings); any
# crash, leak, hang or memory overrun fails the run with its reproducer's path.
bash tools/fuzz.sh
