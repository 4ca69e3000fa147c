#!/usr/bin/env bash
# Benchmarks patchclass against the machine's best and writes the tables of
# figures to bench/results/latest.md.
#
#   BUILD=build scripts/bench.sh        (make bench does this)
#
# 1. Builds the benchmark programs and the command-line program in $BUILD
#    (Release) and, unless BENCH_NATIVE=0, the EM benchmarks once more with
#    -DPATCHCLASS_NATIVE=ON in $BUILD-native for comparison.
# 2. Runs, each step recorded with its command line:
#    - patchclass_bench: OpenBLAS dgemm 4000² (the yardstick) and the EM steps
#      and iterations on 1, 2, 4 and all threads, classify end to end, the
#      patch grid and the PNG writer; when OPENBLAS_CORETYPE is set, dgemm,
#      the iteration and classify once more without it (OpenBLAS's own
#      kernel for this CPU);
#    - bench/sklearn_em.py: scikit-learn's GaussianMixture per iteration on
#      the same patches, on one and all threads (and once more on OpenBLAS's
#      own kernel when OPENBLAS_CORETYPE is set);
#    - bench/cli_memory.py: peak RSS and time of the command-line program on
#      pictures from 512² to 6000 x 4000;
#    - the evaluations listed at the end of this file (one line each).
# 3. Writes $BENCH_OUT (default bench/results): the raw results, and
#    latest.md, the Markdown tables with each target met or not (also
#    printed).
#
# Environment: BUILD (default build), JOBS (compile jobs, default 4),
# BENCH_NATIVE (1), BENCH_OUT, BENCH_FILTER (Google Benchmark filter, default
# all), BENCH_REPS (repetitions of every benchmark, default 2; the tables take
# the fastest, the figure least disturbed by other load), BENCH_SIZES (the
# command-line pictures, HEIGHTxWIDTH,...), BENCH_SKLEARN_ITERATIONS (timed
# iterations of scikit-learn, default 3), BENCH_QUIET_LOAD / BENCH_QUIET_WAIT
# (wait for a quiet machine first), BENCH_SKIP (names of measurements not to
# run, e.g. "sklearn cli-memory", for a quick look). "All threads" is OMP_NUM_THREADS or nproc.
# Timings are disturbed by other load; uptime before and after is recorded.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS=${JOBS:-4}
NATIVE=${BENCH_NATIVE:-1}
OUT=${BENCH_OUT:-$ROOT/bench/results}
FILTER=${BENCH_FILTER:-.}
REPS=${BENCH_REPS:-2}
SIZES=${BENCH_SIZES:-512x512,1024x1024,2048x2048,3000x4000,4000x6000}
ALL=${OMP_NUM_THREADS:-$(nproc)}
PY=/usr/bin/python3
mkdir -p "$OUT"
case "$OUT" in /*) ;; *) OUT="$(cd "$OUT" && pwd)" ;; esac
# The tree as it is before the run: the evaluations rewrite their own result
# files under bench/results, which must not count as local changes.
COMMIT=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain 2>/dev/null | head -1)" ]; then COMMIT="$COMMIT, with local changes"; fi

scripts/install-deps.sh python3-skimage python3-sklearn python3-threadpoolctl

build() {  # build DIR PRESET TARGETS -- [cmake options...]
  local dir=$1 preset=$2 targets=()
  shift 2
  while [ "$1" != "--" ]; do targets+=("$1"); shift; done
  shift
  local log="$OUT/cmake-$(basename "$dir").log"
  cmake --preset "$preset" -S "$ROOT" -B "$dir" "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    echo "bench: configuring $dir failed (log above)" >&2
    exit 1
  }
  cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
}
echo "bench: building $BUILD"
build "$BUILD" release patchclass_bench bench_image progress_probe patchclass --
if [ "$NATIVE" = 1 ]; then
  echo "bench: building $BUILD-native (-march=native)"
  build "$BUILD-native" native patchclass_bench -- -DPATCHCLASS_BUILD_TESTS=OFF
fi

# classify and the PNG benchmarks write files into the working directory.
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/patchclass-bench.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
cd "$SCRATCH"

load() { uptime | sed 's/^ *//'; }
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
echo "bench: $LOAD_BEFORE"

rm -f "$OUT"/*.json "$OUT"/*.jsonl "$OUT"/eval-*.md "$OUT"/commands.tsv
FAILED=()
# run [-o FILE] NAME COMMAND...: runs one measurement (standard output into
# FILE with -o) and records its command line (paths shown relative to the
# project, the scratch folder as $SCRATCH).
run() {
  local to=""
  if [ "$1" = -o ]; then to=$2; shift 2; fi
  local name=$1
  shift
  case " ${BENCH_SKIP:-} " in *" $name "*) echo "bench: $name skipped (BENCH_SKIP)"; return 0 ;; esac
  local shown="$*${to:+ > $to}"
  shown=${shown//$BUILD\//$(basename "$BUILD")/}
  shown=${shown//$ROOT\//}
  shown=${shown//$SCRATCH/\$SCRATCH}
  printf '%s\t%s\n' "$name" "$shown" >>"$OUT/commands.tsv"
  echo "bench: $name: $shown"
  local rc=0
  if [ -n "$to" ]; then "$@" >"$to" || rc=$?; else "$@" || rc=$?; fi
  if [ "$rc" -ne 0 ]; then
    FAILED+=("$name")
    echo "bench: $name failed (exit status $rc)" >&2
    [ -n "$to" ] && rm -f "$to"
  fi
  return 0
}

run em "$BUILD/bench/patchclass_bench" --benchmark_filter="$FILTER" \
  --benchmark_repetitions="$REPS" --benchmark_out="$OUT/bench.json" --benchmark_out_format=json
if [ "$NATIVE" = 1 ]; then
  run em-native "$BUILD-native/bench/patchclass_bench" --benchmark_repetitions="$REPS" \
    --benchmark_filter="BM_Dgemm/threads:(1|$ALL)/|BM_(Expectation|Maximisation|Iteration|EngineIteration)/threads:(1|$ALL)/" \
    --benchmark_out="$OUT/bench-native.json" --benchmark_out_format=json
fi

"$BUILD/bench/bench_image" 512 512 "$SCRATCH/bench512.f64"
run sklearn $PY "$ROOT/bench/sklearn_em.py" --image "$SCRATCH/bench512.f64" --height 512 \
  --width 512 --threads "1,$ALL" --iterations "${BENCH_SKLEARN_ITERATIONS:-3}" \
  --out "$OUT/sklearn.json"

# OpenBLAS reads OPENBLAS_CORETYPE when it loads. A kernel the environment
# forces can be slower than the one OpenBLAS picks for this CPU (AVX2 kernels
# on an AVX-512 machine), so the yardstick, our iteration and scikit-learn
# (whose products are OpenBLAS's too) are measured once more without it: the
# machine's best product is then the reference.
if [ -n "${OPENBLAS_CORETYPE:-}" ]; then
  run em-own-kernel env -u OPENBLAS_CORETYPE "$BUILD/bench/patchclass_bench" \
    --benchmark_repetitions="$REPS" \
    --benchmark_filter="BM_Dgemm/threads:(1|$ALL)/|BM_(EngineIteration/threads|Classify/iterations:5/threads):(1|$ALL)/" \
    --benchmark_out="$OUT/bench-own-kernel.json" --benchmark_out_format=json
  run sklearn-own-kernel env -u OPENBLAS_CORETYPE $PY "$ROOT/bench/sklearn_em.py" \
    --image "$SCRATCH/bench512.f64" --height 512 --width 512 --threads "1,$ALL" \
    --iterations "${BENCH_SKLEARN_ITERATIONS:-3}" --out "$OUT/sklearn-own-kernel.json"
fi

run cli-memory $PY "$ROOT/bench/cli_memory.py" --cli "$BUILD/cli/patchclass" \
  --image-tool "$BUILD/bench/bench_image" --sizes "$SIZES" --iterations 2 \
  --out "$OUT/cli_memory.jsonl"

# Progress: the largest gap between progress callbacks of a 24 MP picture.
run -o "$OUT/progress.json" progress "$BUILD/bench/progress_probe" 4000 6000 2

# Evaluations of the other parts, one line each:
#   evaluation "Title" COMMAND [ARGS...]
# COMMAND runs in the scratch folder with BUILD, OUT, ROOT, PY, ALL and
# SCRATCH exported, prints Markdown on standard output (tables, with the
# figures it measured and its targets met or not), and exits non-zero when it
# could not measure. Its text goes into latest.md under "Title".
export BUILD OUT ROOT PY ALL SCRATCH
evaluation() {
  local title=$1
  shift
  local slug
  slug=$(echo "$title" | tr 'A-Z' 'a-z' | tr -cs 'a-z0-9' '-' | sed 's/^-//; s/-$//')
  printf '%s\n' "$title" >"$OUT/eval-$slug.title"
  run -o "$OUT/eval-$slug.md" "eval-$slug" "$@"
}
evaluation "Noise level estimate beside scikit-image" \
  env PATCHCLASS_LIBRARY="$BUILD/classify.so" "$PY" "$ROOT/bench/eval_noise.py" --out "$OUT/noise.md"
evaluation "Denoising beside scikit-image" \
  env PATCHCLASS_LIBRARY="$BUILD/classify.so" PYTHONPATH="$ROOT/python" "$PY" "$ROOT/bench/eval_denoise.py" --out "$OUT/denoise.md"
evaluation "Colour denoising beside scikit-image" \
  env PATCHCLASS_LIBRARY="$BUILD/classify.so" PYTHONPATH="$ROOT/python" "$PY" "$ROOT/bench/eval_denoise.py" --colour --out "$OUT/denoise_colour.md"
evaluation "Denoising time by thread count" \
  env PATCHCLASS_LIBRARY="$BUILD/classify.so" PYTHONPATH="$ROOT/python" "$PY" "$ROOT/bench/denoise_threads.py" --out "$OUT/denoise_threads.md"
if [ -n "${OPENBLAS_CORETYPE:-}" ]; then
  evaluation "Denoising time by thread count, OpenBLAS's own kernel" \
    env PATCHCLASS_LIBRARY="$BUILD/classify.so" PYTHONPATH="$ROOT/python" "$PY" "$ROOT/bench/denoise_threads.py" --own-kernel --out "$OUT/denoise_threads_own_kernel.md"
fi
# Tiled EM on a Dask local cluster (2, 4, all workers) beside the one-process engine.
if "$PY" -c 'import distributed' 2>/dev/null; then
  evaluation "Tiled EM on a Dask local cluster" \
    env PATCHCLASS_LIBRARY="$BUILD/classify.so" PYTHONPATH="$ROOT/python" "$PY" "$ROOT/bench/bench_dask.py" --out "$OUT/dask.md"
else
  echo "bench: Dask not installed, bench_dask skipped"
fi

LOAD_AFTER=$(load)
echo "bench: $LOAD_AFTER"

cd "$ROOT"
CPU=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
MEM=$(awk '/^MemTotal:/ {printf "%.1f GB", $2 / 1048576}' /proc/meminfo)
COMPILER=$(${CXX:-c++} --version | head -1)
BLAS_VARIANT=$(readlink -f /usr/lib/x86_64-linux-gnu/libopenblas.so.0 2>/dev/null || echo unknown)
CPU="$CPU" CORES="$(nproc)" MEM="$MEM" COMPILER="$COMPILER" COMMIT="$COMMIT" ALL="$ALL" \
LOAD_BEFORE="$LOAD_BEFORE" LOAD_AFTER="$LOAD_AFTER" BLAS_VARIANT="$BLAS_VARIANT" \
FAILED="${FAILED[*]:-}" $PY - "$OUT/meta.json" <<'PYEOF'
import datetime, json, os, sys
meta = {k.lower(): os.environ[k] for k in
        ("CPU", "CORES", "COMPILER", "COMMIT", "ALL", "LOAD_BEFORE", "LOAD_AFTER",
         "BLAS_VARIANT", "FAILED")}
meta["memory"] = os.environ["MEM"]
meta["command"] = "make bench"
meta["date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
json.dump(meta, open(sys.argv[1], "w"), indent=1)
PYEOF
$PY bench/report.py --results "$OUT" >"$OUT/latest.md.partial"
mv "$OUT/latest.md.partial" "$OUT/latest.md"
cat "$OUT/latest.md"
echo "bench: tables written to $OUT/latest.md"
if [ ${#FAILED[@]} -gt 0 ]; then
  echo "bench: these measurements failed: ${FAILED[*]} (see their output above)" >&2
  exit 1
fi
