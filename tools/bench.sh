#!/usr/bin/env bash
# Builds the benchmarks in a Release tree, runs every program of bench/ once
# (each repeats its cases and compares medians, or runs its halves in turns)
# and writes the table of docs/performance.md from that one run: each
# program's aim (the "Aim:" comment at the top of its source) beside what it
# printed (the ratios of medians and the stable counts: wake-ups, CPU time).
# The update controller's benchmark runs at 1 ms and, at zero latency, at
# three image sizes. The table's first line names the machine and its load
# average before and after the run.
#
#   tools/bench.sh            build, run, rewrite the table in docs/performance.md
#   BENCH_NO_BUILD=1 tools/bench.sh    use build-rel as it is
#   BENCH_DOC=- tools/bench.sh         print the table instead
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build-rel
doc=${BENCH_DOC:-docs/performance.md}
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$tree" -j "${BENCH_JOBS:-4}" --target $(cd bench && ls -d */ | tr -d / | grep -v common | sed 's/^/bench_/') >&2
fi
# The benchmarks' trace files go to a folder of their own, removed at the end.
if [ -z "${DEVIO_XLOG_DIR:-}" ]; then
  DEVIO_XLOG_DIR=$(mktemp -d)
  trap 'rm -rf "$DEVIO_XLOG_DIR"' EXIT
fi
export DEVIO_XLOG_DIR

# The summary a program printed: its lines less Google Benchmark's own table.
summary() {
  sed -e 's/\x1b\[[0-9;]*m//g' |
    grep -Ev '^(BM_[^ ]*[^ :] |Benchmark|-+$|Run on|CPU Caches|  L[0-9]|Load Average|\*\*\*|[0-9]{4}-[0-9]{2}-[0-9]{2}|$)' |
    sed -e 's/|/\\|/g' | paste -sd ';' | sed -e 's/;/<br>/g'
}
# The "Aim:" paragraph of a program's opening comment, on one line.
aim() {
  awk '/^\/\/ Aim:/ { on = 1 } on && !/^\/\// { exit } on { sub(/^\/\/ ?/, ""); printf "%s ", $0 }' "$1" | sed 's/ $//'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=$(mktemp)
run() {  # name, label, environment...
  local name=$1 label=$2
  shift 2
  echo "running $label" >&2
  local out
  out=$(env "$@" "$tree/bench/$name/bench_$name" --benchmark_color=false 2>/dev/null | summary)
  printf '| %s | %s | %s |\n' "$label" "$(aim "bench/$name/bench_$name.cpp")" "$out" >>"$rows"
}
for name in events device hid latency blowfish log receiver bootloader wireless; do
  run "$name" "\`bench_$name\`"
done
run updater "\`bench_updater\` 64 KiB, 1 ms" BENCH_IMAGE_KIB=64 BENCH_LATENCY_MS=1
for kib in 16 64 256; do
  run updater "\`bench_updater\` $kib KiB, zero latency" BENCH_IMAGE_KIB=$kib BENCH_LATENCY_MS=0
done

table=$(mktemp)
{
  echo "<!-- bench table: written by tools/bench.sh -->"
  model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
  echo "One run of every program, $(date -u +%Y-%m-%d), $(nproc) cores ($model), load average $load_before before the run and $(cut -d' ' -f1-3 /proc/loadavg) after it, made by \`tools/bench.sh\`:"
  echo
  echo "| benchmark | aim | measured (ratios of medians, counts per operation) |"
  echo "|---|---|---|"
  cat "$rows"
  echo "<!-- end of bench table -->"
} >"$table"
if [ "$doc" = - ]; then
  cat "$table"
elif grep -q '^<!-- bench table' "$doc"; then
  awk -v table="$table" '
    /^<!-- bench table/ { while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- end of bench table -->/ { skip = 0; next }
    !skip { print }' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
else
  echo "no bench table markers in $doc; the table:" >&2
  cat "$table"
fi
rm -f "$rows" "$table"
