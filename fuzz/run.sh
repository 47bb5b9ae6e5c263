#!/usr/bin/env bash
# Runs every fuzz target (or the named ones) of a fuzz build for a fixed count of
# executions, from its seed corpus in fuzz/corpus/<target>, and prints a table:
# target, executions, executions per second, edges covered, findings.
#   fuzz/run.sh BUILD_DIR RUNS [--jobs N] [--workers W] [--seconds S] [--work DIR] [--except T]... [TARGET...]
# --jobs: targets run side by side (default 1); --workers: processes per target sharing
# its corpus, RUNS split between them (default 1); --seconds: a time bound per target
# besides RUNS (default none); --work: where the grown corpora and the findings go
# (default BUILD_DIR/fuzz-work; a corpus already there is carried on); --except: leave that
# target out of the default of every target. Exits 1 when any
# target found a crash, leak or hang.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory}
runs=${2:?executions per target}
shift 2
jobs=1 workers=1 seconds=0 work=""
targets=() skip=" "
while (($#)); do
  case $1 in
    --jobs) jobs=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --except) skip+="$2 "; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
work=${work:-$build/fuzz-work}
# Absolute, as targets may change their working directory.
mkdir -p "$work"
work=$(cd "$work" && pwd)
build=$(cd "$build" && pwd)
if ((${#targets[@]} == 0)); then
  for f in "$here"/*.cpp; do
    t=$(basename "$f" .cpp)
    [[ $skip == *" $t "* ]] || targets+=("$t")
  done
fi

# Symbolized reports when a symbolizer is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

run_one() {
  local t=$1 bin="$build/fuzz/fuzz_$1"
  local dir="$work/$t"
  mkdir -p "$dir/corpus" "$dir/findings"
  rm -f "$dir"/log "$dir"/log.* "$dir"/rc.*
  local extra=()
  ((seconds > 0)) && extra+=(-max_total_time="$seconds")
  # The grown corpus is written to the work folder; the seeds in the repository stay as they are.
  # Workers share it (each picks up the others' finds when it reloads the folder).
  local w
  for ((w = 1; w <= workers; w++)); do
    ("$bin" -runs="$(((runs + workers - 1) / workers))" -seed="$w" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "${extra[@]}" -artifact_prefix="$dir/findings/" "$dir/corpus" "$here/corpus/$t" \
      >"$dir/log.$w" 2>&1
     echo $? >"$dir/rc.$w") &
  done
  wait
  cat "$dir"/rc.* | sort -n | tail -1 >"$dir/rc"
}

for t in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$t" ] || { echo "missing $build/fuzz/fuzz_$t" >&2; exit 2; }
  rm -f "$work/$t/rc"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_one "$t" &
done
wait

failed=0
printf '%-18s %14s %10s %7s %9s\n' target executions exec/s edges findings
for t in "${targets[@]}"; do
  dir="$work/$t"
  execs=$(cat "$dir"/log.* 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{n += $1} END {print n}')
  speed=$(cat "$dir"/log.* 2>/dev/null | sed -n 's/^stat::average_exec_per_sec: *//p' | awk '{n += $1} END {print n}')
  # Edges: the most that any worker last reported covering (workers share one corpus).
  edges=$(for l in "$dir"/log.*; do grep -o 'cov: [0-9]*' "$l" | tail -1; done 2>/dev/null | awk '$2 > n {n = $2} END {print n}')
  findings=$(find "$dir/findings" -type f | wc -l)
  rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
  printf '%-18s %14s %10s %7s %9s\n' "$t" "${execs:-?}" "${speed:-?}" "${edges:-?}" "$findings"
  if [ "$rc" != 0 ] || ((findings > 0)); then
    failed=1
    echo "  $t: exit $rc, logs $dir/log.*" >&2
    cat "$dir"/log.* | grep -m3 -E 'ERROR|SUMMARY|deadly signal' | sed 's/^/    /' >&2
  fi
done
exit $failed
