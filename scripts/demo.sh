#!/usr/bin/env bash
# Classifies the bundled scene (data/scene.png) after adding Gaussian noise of
# sigma 10, and leaves the results in demo-out/: noisy.png (what was
# classified), patchmap.png (one pixel per patch, in its component's colour),
# labels.csv (the label map) and legend.png (the 20 colours and their names).
# Env: BUILD = the CMake build folder (default build), JOBS = build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}

# `make demo` has built already; configure and build here when run directly.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake --preset release -B "$BUILD"
fi
cmake --build "$BUILD" -j "$JOBS" --target patchclass

out=demo-out
"$BUILD/cli/patchclass" data/scene.png --add-noise --sigma 10 \
  --output-dir "$out" --labels "$out/labels.csv" --legend "$out/legend.png"

echo
echo "demo: results in $(pwd)/$out/"
echo "  noisy.png     the scene with noise added (sigma 10), as classified"
echo "  patchmap.png  the label of every 7 x 7 patch, in its component's colour"
echo "  legend.png    the 20 colours with their component names"
echo "  labels.csv    the labels as $(( $(wc -l < "$out/labels.csv") )) lines of comma-separated integers"
