#!/usr/bin/env bash
# Retrains the built-in mixture tables, src/mixture/tables_07.cpp, from nine
# natural images of Debian's python3-skimage package (astronaut, brick,
# chelsea, coffee, coins, grass, gravel, moon, motorcycle_left).
#
#   BUILD=build scripts/train-tables.sh        (make tables does this)
#
# 1. Installs python3-skimage if it is missing (only this script needs it:
#    the tests check the committed tables).
# 2. Configures $BUILD (Release, no -march=native, no sanitizers: the tables'
#    last bits depend on the instruction set the sums are compiled for) and
#    builds tools/train_tables.
# 3. Runs the trainer, which prints its progress and a per-component summary,
#    and replaces src/mixture/tables_07.cpp only when it succeeds.
#
# Environment: BUILD (build folder, default build), JOBS (parallel compile
# jobs, default nproc), TABLES_DATA_DIR (image folder, default the package's).
# Running it twice on the same machine gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS=${JOBS:-$(nproc)}
DATA=${TABLES_DATA_DIR:-/usr/lib/python3/dist-packages/skimage/data}

scripts/install-deps.sh python3-skimage
VERSION=$(dpkg-query -W -f='${Version}' python3-skimage)

cmake --preset release -B "$BUILD" -DPATCHCLASS_NATIVE=OFF -DPATCHCLASS_SANITIZE= >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target train_tables

OUT="$ROOT/src/mixture/tables_07.cpp"
trap 'rm -f "$OUT.new"' EXIT
"$BUILD/tools/train_tables" --data-dir "$DATA" --out "$OUT.new" \
    --corpus-note "python3-skimage $VERSION"
mv "$OUT.new" "$OUT"
echo "train-tables: wrote $OUT; rebuild to use it"
