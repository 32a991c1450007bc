# Sourced by tools/test.sh and tools/stress.sh (from the source tree's root):
# the sanitizer trees' configurations, the test environment and a timer for
# the steps of a run.

# The libraries' trace files of the test programs go beside the build, not
# under HOME: into build-logs/traces/, a folder for each test process, which
# goes when the process passes (tests/run-test.sh): the folder holds the
# failed tests' traces of one run (tools/test.sh empties it when it starts
# and removes it when the run passes). The stress run gives each repetition a
# folder of its own there (tools/stress.sh).
export DEVIO_XLOG_DIR="$PWD/build-logs/traces"
asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
tsan_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
window_env=(GDK_BACKEND=x11 GSK_RENDERER=cairo GTK_A11Y=none)

# Sanitizer builds are compiled lightly (-O0/-O1, line tables only) and
# without the benchmark programs. The AddressSanitizer tree is built with clang
# and also holds the libFuzzer targets (FUZZ): one build serves the suites and
# the fuzzing. In both, a compiler warning fails the build (the sources build
# without any, clang's and gcc's): a warning that the ThreadSanitizer tree's
# gcc alone gives (a test's dangling else) fails the run, not only prints.
configure_asan() {
  cmake -S . -B "${1:-build-asan}" -G Ninja -DFUZZ=ON -DSANITIZE=address \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DBUILD_BENCHMARKS=OFF >/dev/null
}
configure_tsan() {
  cmake -S . -B build-tsan -G Ninja -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DBUILD_BENCHMARKS=OFF >/dev/null
}

# check_empty FOLDER: fails when the folder holds anything, naming its first
# entries (tools/test.sh: the tests leave nothing in their temporary folder).
check_empty() {
  local left
  left=$(find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
  if [ -n "$left" ]; then
    echo "left in the temporary folder $1 ($(echo "$left" | wc -l) entries):"
    echo "$left" | head -n 20 | sed 's/^/  /'
    return 1
  fi
}

# The devices' cross-process locks: the device library names each by a
# folder "/tmp/devio_semaphore_<name>" that it makes and never removes. A test
# process removes those of its own names when its tests are over
# (tests/TestLocks.h): the names start with Q620_TEST_LOCK_PREFIX, which
# tools/test.sh makes the run's own.
# list_locks [FOLDER]: the lock folders' names in FOLDER (/tmp), sorted.
list_locks() {
  find "${1:-/tmp}" -mindepth 1 -maxdepth 1 -name 'devio_semaphore_*' -printf '%f\n' | LC_ALL=C sort
}
# check_locks BEFORE PREFIX [FOLDER]: fails when FOLDER (/tmp) holds lock
# folders named with PREFIX that BEFORE (a file of list_locks) does not list,
# naming the first 20. The other new ones (other programs', or the fuzz targets'
# and the demo's, whose names are fixed) are counted, not failed.
check_locks() {
  local folder=${3:-/tmp} new ours others
  new=$(list_locks "$folder" | LC_ALL=C comm -13 "$1" -)
  ours=$(awk -v start="devio_semaphore_$2" 'index($0, start) == 1' <<<"$new")
  others=$(awk -v start="devio_semaphore_$2" 'NF && index($0, start) != 1' <<<"$new")
  if [ -n "$others" ]; then
    echo "new lock folders in $folder of other processes than this run's tests: $(wc -l <<<"$others")"
  fi
  if [ -n "$ours" ]; then
    echo "lock folders left in $folder by this run's test processes ($(wc -l <<<"$ours") entries):"
    head -n 20 <<<"$ours" | sed 's/^/  /'
    return 1
  fi
}

# lock_key FOLDER: the key of the semaphore set that the device library keys
# by a lock folder (NamedMutex::key_for: ftok(FOLDER, 'a'), which keeps 'a',
# the low byte of the folder's device number and the low 16 bits of its inode
# number), in hexadecimal; fails when the folder is gone.
lock_key() {
  local dev ino
  read -r dev ino < <(stat -L -c '%d %i' "$1" 2>/dev/null) || return 1
  printf '0x%08x\n' $(((0x61 << 24) | ((dev & 0xff) << 16) | (ino & 0xffff)))
}
# remove_locks PREFIX [FOLDER]: removes the lock folders in FOLDER (/tmp) named
# with PREFIX that are this user's, each with the semaphore set it keys unless
# another lock folder there gives the same key, and this user's links named
# with PREFIX, with or without the lock folders' start (the ProcessLocks
# tests make such links); names what it removes. A test process removes its
# own when its tests are over (tests/TestLocks.h); one that ctest kills at
# its time-out, or that a signal ends, leaves them.
remove_locks() {
  local folder=${2:-/tmp} ours links keys name key=
  ours=$(find "$folder" -mindepth 1 -maxdepth 1 -type d -user "$(id -u)" -name 'devio_semaphore_*' -printf '%f\n' |
    awk -v start="devio_semaphore_$1" 'index($0, start) == 1' | LC_ALL=C sort)
  links=$(find "$folder" -mindepth 1 -maxdepth 1 -type l -user "$(id -u)" -printf '%f\n' |
    awk -v start="$1" 'index($0, "devio_semaphore_" start) == 1 || index($0, start) == 1' | LC_ALL=C sort)
  if [ -z "$ours$links" ]; then return 0; fi
  keys=$(list_locks "$folder" | LC_ALL=C comm -23 - <(printf '%s\n' "$ours" "$links" | LC_ALL=C sort) |
    while read -r name; do lock_key "$folder/$name" || true; done)
  echo "lock folders and links in $folder that this run's test processes left (one killed at its time-out" \
    "cannot remove its own), removed with the semaphore sets they key ($(printf '%s\n' "$ours" "$links" | grep -c .) entries):"
  printf '%s\n' "$ours" "$links" | grep . | head -n 20 | sed 's/^/  /'
  while read -r name; do
    if [ -z "$name" ]; then continue; fi
    if key=$(lock_key "$folder/$name") && grep -qxF "$key" <<<"$keys"; then
      echo "  the semaphore set of $name stays: another lock folder gives its key ($key)"
    elif [ -n "$key" ]; then
      ipcrm -S "$key" 2>/dev/null || true
    fi
    rmdir "$folder/$name" || echo "  $name stays"
  done <<<"$ours"
  while read -r name; do
    if [ -n "$name" ]; then rm -f "${folder:?}/$name"; fi
  done <<<"$links"
}

# step NAME COMMAND...: runs the command and notes its wall time and the CPU
# time (user + system) of everything it ran; `steps_summary` prints the table.
# A step that fails ends the run: the table of the steps so far is printed
# then, the failed step marked with its exit status, which the step returns.
# The table is made by the first step: a script that only sources this file
# (tools/stress.sh) leaves no file behind.
step_table=
children_cpu() {
  # The second line of `times` (run in this shell, not in a subshell): the
  # finished children's user and system time.
  times >"$step_table.times"
  awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%.2f", t }' \
    "$step_table.times"
}
step() {
  local name=$1 start cpu status=0
  shift
  if [ -z "$step_table" ]; then step_table=$(mktemp); fi
  start=$(date +%s.%N)
  children_cpu >"$step_table.cpu"
  "$@" || status=$?
  cpu=$(cat "$step_table.cpu")
  children_cpu >"$step_table.cpu"
  echo "$name $start $(date +%s.%N) $cpu $(cat "$step_table.cpu") $status" >>"$step_table"
  if [ "$status" -ne 0 ]; then steps_summary; fi
  return $status
}
steps_summary() {
  awk -v cores="$(nproc)" '
    BEGIN { printf "%-24s %8s %8s %12s\n", "step", "wall s", "CPU s", "CPU s / 2" }
    { wall = $3 - $2; cpu = $5 - $4; w += wall; c += cpu
      printf "%-24s %8.0f %8.0f %12.0f", $1, wall, cpu, cpu / 2
      if ($6 != 0) printf "   FAILED (exit %d)", $6
      printf "\n" }
    END { printf "%-24s %8.0f %8.0f %12.0f   (on %d cores)\n", "whole run", w, c, c / 2, cores }' "$step_table"
  rm -f "$step_table" "$step_table.times" "$step_table.cpu"
}
