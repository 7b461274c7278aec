#!/bin/sh
# run_fuzz.sh TARGET CORPUS RUNS SEED: one deterministic run of a libFuzzer target. New
# inputs go to a scratch directory, never into the corpus in the repository; a failing
# input is printed (as hex) so that it can be added to the corpus once the fault is fixed.
set -u
target=$1 corpus=$2 runs=$3 seed=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/new"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$target" -runs="$runs" -seed="$seed" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work/new" "$corpus" >"$work/log" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  tail -n 60 "$work/log"
  for f in "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-*; do
    [ -f "$f" ] || continue
    echo "failing input $(basename "$f"):"
    od -An -tx1 "$f" | head -n 40
  done
  exit 1
fi
grep -E "^(Done|stat::number_of_executed_units)" "$work/log"
exit 0
