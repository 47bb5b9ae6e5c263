#!/usr/bin/env bash
# Runs every fuzz target (or the named ones) of a fuzz build for a fixed count of
# executions, from its seed corpus in fuzz/corpus/<target>, and prints a table:
# target, executions, executions per second, findings.
#   fuzz/run.sh BUILD_DIR RUNS [--jobs N] [--seconds S] [--work DIR] [TARGET...]
# --jobs: targets run side by side (default 1); --seconds: a time bound per target
# besides RUNS (default none); --work: where the grown corpora and the findings go
# (default BUILD_DIR/fuzz-work). Exits 1 when any target found a crash, leak or hang.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory}
runs=${2:?executions per target}
shift 2
jobs=1 seconds=0 work=""
targets=()
while (($#)); do
  case $1 in
    --jobs) jobs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
work=${work:-$build/fuzz-work}
if ((${#targets[@]} == 0)); then
  for f in "$here"/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Symbolized reports when a symbolizer is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

run_one() {
  local t=$1 bin="$build/fuzz/fuzz_$1"
  local dir="$work/$t"
  mkdir -p "$dir/corpus" "$dir/findings"
  local extra=()
  ((seconds > 0)) && extra+=(-max_total_time="$seconds")
  # The grown corpus is written to the work folder; the seeds in the repository stay as they are.
  "$bin" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix="$dir/findings/" "$dir/corpus" "$here/corpus/$t" >"$dir/log" 2>&1
  echo $? >"$dir/rc"
}

for t in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$t" ] || { echo "missing $build/fuzz/fuzz_$t" >&2; exit 2; }
  rm -f "$work/$t/rc"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_one "$t" &
done
wait

failed=0
printf '%-18s %14s %10s %9s\n' target executions exec/s findings
for t in "${targets[@]}"; do
  dir="$work/$t"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  findings=$(find "$dir/findings" -type f | wc -l)
  rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
  printf '%-18s %14s %10s %9s\n' "$t" "${execs:-?}" "${speed:-?}" "$findings"
  if [ "$rc" != 0 ] || ((findings > 0)); then
    failed=1
    echo "  $t: exit $rc, log $dir/log" >&2
    grep -m3 -E 'ERROR|SUMMARY|deadly signal' "$dir/log" | sed 's/^/    /' >&2
  fi
done
exit $failed
