#!/usr/bin/env bash
# Builds the libFuzzer targets of the picture readers and the PNG codec with clang and runs each one for a
# bounded time on a freshly generated seed corpus, then prints executions,
# time and crashes per target. Exit status 1 if any target crashed.
#
# Environment:
#   FUZZ_SECONDS  time per target in seconds (default 60)
#   FUZZ_BUILD    build folder (default build-fuzz in the repository)
#   JOBS          parallel build jobs (default: number of cores)
# Crash inputs are kept in $FUZZ_BUILD/artifacts/; a crash that is fixed
# belongs in tests/fuzz-regressions/ so the normal test suite replays it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD:-$root/build-fuzz}"
jobs="${JOBS:-$(nproc)}"

"$root/scripts/install-deps.sh" clang libclang-rt-14-dev libomp-dev

mkdir -p "$build"
(cd "$root" && cmake --preset fuzz -B "$build") >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
targets=(fuzz_png_read fuzz_png_roundtrip fuzz_image_read)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Seeds are made anew each run; the working corpora grow across runs.
rm -rf "$build/seeds"
/usr/bin/python3 "$root/fuzz/make_corpus.py" "$build/seeds/fuzz_png_read" \
  "$build/seeds/fuzz_png_roundtrip"
for f in "$root"/tests/fuzz-regressions/*; do
  [ "$(basename "$f")" = README.md ] || cp "$f" "$build/seeds/fuzz_png_read/"
done
# The multi-format reader starts from the PNG seeds, its own regressions and
# small JPEG and TIFF files of each kind it reads.
mkdir -p "$build/seeds/fuzz_image_read"
cp "$build/seeds/fuzz_png_read"/* "$build/seeds/fuzz_image_read/"
for f in "$root"/tests/reader-regressions/*; do
  [ "$(basename "$f")" = README.md ] || cp "$f" "$build/seeds/fuzz_image_read/"
done
/usr/bin/python3 - "$build/seeds/fuzz_image_read" <<'PY'
import sys
import numpy as np
from PIL import Image
out = sys.argv[1]
rng = np.random.default_rng(7)
gray = rng.integers(0, 256, (9, 11), dtype=np.uint8)
rgb = rng.integers(0, 256, (9, 11, 3), dtype=np.uint8)
Image.fromarray(gray).save(f"{out}/gray.jpg", quality=90)
Image.fromarray(rgb).save(f"{out}/rgb.jpg", quality=90)
Image.fromarray(gray).save(f"{out}/gray.tif")
Image.fromarray(rgb).save(f"{out}/rgb.tif", compression="tiff_deflate")
Image.fromarray((gray.astype(np.uint16) * 257)).save(f"{out}/gray16.tif")
PY
mkdir -p "$build/artifacts"

summary=()
crashed=0
limits=(-rss_limit_mb=2048 -malloc_limit_mb=512)

# Inputs that failed before (tests/fuzz-regressions) are replayed first,
# under the sanitizers and the memory limits, and then seed the reader run.
regressions=()
for f in "$root"/tests/fuzz-regressions/*; do
  [ "$(basename "$f")" = README.md ] || regressions+=("$f")
done
if [ ${#regressions[@]} -gt 0 ]; then
  set +e
  "$build/fuzz/fuzz_png_read" "${limits[@]}" -close_fd_mask=2 "${regressions[@]}" \
    >"$build/regressions.log" 2>&1
  status=$?
  set -e
  failed=0
  if [ "$status" -ne 0 ]; then
    crashed=1
    failed=1
    echo "---- replay of tests/fuzz-regressions failed (exit $status):"
    grep -v '^libpng' "$build/regressions.log" | tail -30
  fi
  summary+=("$(printf '%-20s %12s %8s   %4d' "regression replay" "${#regressions[@]}" "-" "$failed")")
fi
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  log="$build/$t.log"
  before=$(find "$build/artifacts" -name "$t-*" | wc -l)
  start=$(date +%s%N)
  # Memory limits: an input that makes the codec allocate far more than its
  # size warrants (a size cap that does not hold, a chunk length believed)
  # is reported as a crash instead of taking the machine down; no valid
  # input of a few kilobytes needs a single allocation of 512 MB. stderr of
  # the target (libpng's warnings) is closed; libFuzzer and the sanitizers
  # keep reporting on their own duplicate of it.
  set +e
  TMPDIR="${TMPDIR:-/tmp}" "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
    "${limits[@]}" -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" \
    "$build/corpus/$t" "$build/seeds/$t" >"$log" 2>&1
  status=$?
  set -e
  elapsed=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  after=$(find "$build/artifacts" -name "$t-*" | wc -l)
  crashes=$((after - before))
  if [ "$status" -ne 0 ] || [ "$crashes" -gt 0 ]; then
    crashed=1
    echo "---- $t failed (exit $status); end of $log:"
    tail -40 "$log"
    [ "$crashes" -gt 0 ] || crashes=1
  fi
  summary+=("$(printf '%-20s %12s %8s s %4d' "$t" "${execs:-?}" "$elapsed" "$crashes")")
done

echo
printf '%-20s %12s %10s %7s\n' target executions time crashes
printf '%s\n' "${summary[@]}"
echo "corpora in $build/corpus, crash inputs in $build/artifacts"
exit "$crashed"
