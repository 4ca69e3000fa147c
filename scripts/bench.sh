#!/usr/bin/env bash
# Benchmarks patchclass and writes the README's table of figures.
#
#   BUILD=build scripts/bench.sh        (make bench does this)
#
# 1. Builds patchclass_bench and mem_probe in $BUILD (Release) and, unless
#    BENCH_NATIVE=0, a second configuration with -DPATCHCLASS_NATIVE=ON in
#    $BUILD-native.
# 2. Runs the benchmarks (EM steps, machine matrix-product rate, patch grid,
#    PNG writer, classify end to end), the native subset, and mem_probe
#    (BENCH_REPS times) per image size, each run in a fresh process: 256²,
#    512², 1024², 2048² with two
#    iterations, and 4096² with one (BENCH_BIG=0 skips it; it is also skipped
#    when MemAvailable is too small for it).
# 3. Evaluates the noise estimator beside scikit-image (bench/eval_noise.py,
#    table in noise.md).
# 4. Writes everything to $BENCH_OUT (default bench/results): the raw JSON,
#    and latest.md, the Markdown tables with each target met or not, which
#    is also printed.
#
# Environment: BUILD (build folder, default build), JOBS (parallel compile
# jobs, default nproc), BENCH_NATIVE, BENCH_BIG, BENCH_OUT,
# BENCH_FILTER (Google Benchmark filter for the default build, default all),
# BENCH_REPS (repetitions of every benchmark, default 2; the tables take the
# fastest of them, the figure least disturbed by other load),
# BENCH_PROFILE=1 (perf profiles of the single-threaded EM steps, needs linux-perf),
# BENCH_QUIET_LOAD / BENCH_QUIET_WAIT (wait for a quiet machine first).
# Timings are disturbed by other load; the load average before and after
# is recorded in the table.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS=${JOBS:-$(nproc)}
NATIVE=${BENCH_NATIVE:-1}
BIG=${BENCH_BIG:-1}
OUT=${BENCH_OUT:-$ROOT/bench/results}
FILTER=${BENCH_FILTER:-.}
REPS=${BENCH_REPS:-2}
PY=/usr/bin/python3
mkdir -p "$OUT"
case "$OUT" in /*) ;; *) OUT="$(cd "$OUT" && pwd)" ;; esac

if [ "${BENCH_PROFILE:-0}" = 1 ]; then scripts/install-deps.sh linux-perf python3-skimage python3-sklearn; else scripts/install-deps.sh python3-skimage python3-sklearn; fi

build() {  # build DIR PRESET [cmake options...]
  local dir=$1 preset=$2
  shift 2
  local log="$OUT/cmake-$(basename "$dir").log"
  cmake --preset "$preset" -B "$dir" "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    exit 1
  }
  cmake --build "$dir" -j "$JOBS" --target patchclass_bench mem_probe
}
echo "bench: building $BUILD"
build "$BUILD" release
if [ "$NATIVE" = 1 ]; then
  echo "bench: building $BUILD-native (-march=native)"
  build "$BUILD-native" native
fi

# classify and the PNG benchmarks write files into the working directory.
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/patchclass-bench.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
cd "$SCRATCH"

load() { cut -d' ' -f1-3 /proc/loadavg; }
# On a shared machine: wait (at most BENCH_QUIET_WAIT seconds, default 600)
# until the 1-minute load average is below BENCH_QUIET_LOAD, when that is set.
if [ -n "${BENCH_QUIET_LOAD:-}" ]; then
  waited=0
  while awk -v lim="$BENCH_QUIET_LOAD" '{exit !($1 >= lim)}' /proc/loadavg &&
        [ "$waited" -lt "${BENCH_QUIET_WAIT:-600}" ]; do
    [ "$waited" -eq 0 ] && echo "bench: waiting for load < $BENCH_QUIET_LOAD (now $(load))"
    sleep 10
    waited=$((waited + 10))
  done
fi
LOAD_BEFORE=$(load)
echo "bench: load average before: $LOAD_BEFORE"

rm -f "$OUT"/bench.json "$OUT"/bench-native.json "$OUT"/mem.jsonl "$OUT"/mem-native.jsonl \
  "$OUT"/mem-big.json
echo "bench: patchclass_bench (default build)"
"$BUILD/bench/patchclass_bench" --benchmark_filter="$FILTER" --benchmark_repetitions="$REPS" \
  --benchmark_out="$OUT/bench.json" --benchmark_out_format=json
if [ "$NATIVE" = 1 ]; then
  echo "bench: patchclass_bench (native build; GEMM, EM steps, classify N = 5 on 1 and all threads)"
  ALL=${OMP_NUM_THREADS:-$(nproc)}
  "$BUILD-native/bench/patchclass_bench" --benchmark_repetitions="$REPS" \
    --benchmark_filter="BM_Gemm/|BM_Expectation|BM_Maximisation|BM_Classify/iterations:5/threads:(1|$ALL)/" \
    --benchmark_out="$OUT/bench-native.json" --benchmark_out_format=json
fi

echo "bench: memory, one process per size"
for side in 256 512 1024 2048; do
  for _ in $(seq "$REPS"); do
    "$BUILD/bench/mem_probe" "$side" 2 | tee -a "$OUT/mem.jsonl"
  done
done

if [ "$NATIVE" = 1 ]; then
  rm -f "$OUT/mem-native.jsonl"
  for side in 512 1024; do
    "$BUILD-native/bench/mem_probe" "$side" 2 | tee -a "$OUT/mem-native.jsonl"
  done
fi

BIG_SKIPPED=""
if [ "$BIG" = 1 ]; then
  # 4090² patches: grid R·C·(D+K)·8 ≈ 9.2 GB, with allocator overhead about
  # 11 GB; ask for 14 GB available to leave room for the rest of the machine.
  avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  if [ "$avail_kb" -ge $((14 * 1024 * 1024)) ]; then
    echo "bench: 4096² with one iteration"
    if "$BUILD/bench/mem_probe" 4096 1 >"$OUT/mem-big.json"; then
      cat "$OUT/mem-big.json"
    else
      BIG_SKIPPED="mem_probe 4096 1 failed (exit status $?)"
      rm -f "$OUT/mem-big.json"
      echo "bench: $BIG_SKIPPED"
    fi
  else
    BIG_SKIPPED="only $((avail_kb / 1024)) MB available, 14336 MB wanted"
    echo "bench: 4096² skipped: $BIG_SKIPPED"
  fi
else
  BIG_SKIPPED="BENCH_BIG=0"
fi
# Tiled EM on a Dask local cluster (2, 4, all workers) beside the one-process engine.
if $PY -c 'import distributed' 2>/dev/null; then cmake --build "$BUILD" -j "$JOBS" --target classify && PATCHCLASS_LIBRARY="$BUILD/classify.so" $PY "$ROOT/bench/bench_dask.py" --out "$OUT/dask.md"; else echo "bench: Dask not installed, bench_dask skipped"; fi
# Optional: where the time of the single-threaded EM steps goes (perf).
rm -f "$OUT"/profile-*.txt
if [ "${BENCH_PROFILE:-0}" = 1 ]; then
  if perf stat -e instructions true >/dev/null 2>&1; then
    for step in Expectation Maximisation; do
      echo "bench: perf profile of BM_$step/threads:1"
      OMP_NUM_THREADS=1 perf record -q -o "$SCRATCH/perf.data" -- "$BUILD/bench/patchclass_bench" \
        --benchmark_filter="BM_$step/threads:1/" --benchmark_min_time=5 >/dev/null 2>&1 || true
      perf report -i "$SCRATCH/perf.data" --stdio --no-children --sort dso,symbol \
        --percent-limit 1 2>/dev/null | grep -v '^$' >"$OUT/profile-${step,,}.txt" || true
      OMP_NUM_THREADS=1 perf stat -e cycles,instructions,cache-references,cache-misses -o "$OUT/perfstat-${step,,}.txt" \
        -- "$BUILD/bench/patchclass_bench" --benchmark_filter="BM_$step/threads:1/" >/dev/null 2>&1 || true
    done
  else
    echo "bench: perf does not work here (perf_event_paranoid?); no profile"
  fi
fi

LOAD_AFTER=$(load)
echo "bench: load average after: $LOAD_AFTER"

cd "$ROOT"
CPU=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
CORES=$(nproc)
MEM=$(awk '/^MemTotal:/ {printf "%.1f GB", $2 / 1048576}' /proc/meminfo)
COMPILER=$(${CXX:-c++} --version | head -1)
COMMIT=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain 2>/dev/null | head -1)" ]; then COMMIT="$COMMIT, with local changes"; fi
CPU="$CPU" CORES="$CORES" MEM="$MEM" COMPILER="$COMPILER" COMMIT="$COMMIT" \
LOAD_BEFORE="$LOAD_BEFORE" LOAD_AFTER="$LOAD_AFTER" BIG_SKIPPED="$BIG_SKIPPED" \
  $PY - "$OUT/meta.json" <<'EOF'
import datetime, json, os, sys
meta = {k.lower(): os.environ[k] for k in
        ("CPU", "CORES", "COMPILER", "COMMIT", "LOAD_BEFORE", "LOAD_AFTER", "BIG_SKIPPED")}
meta["memory"] = os.environ["MEM"]
meta["command"] = "make bench"
meta["date"] = datetime.date.today().isoformat()
json.dump(meta, open(sys.argv[1], "w"), indent=1)
EOF
PATCHCLASS_LIBRARY="$BUILD/classify.so" $PY bench/eval_noise.py --out "$OUT/noise.md"
$PY bench/report.py --results "$OUT" >"$OUT/latest.md"
cat "$OUT/latest.md"
echo "bench: tables written to $OUT/latest.md"
