#!/usr/bin/env bash
# The C++ test suite once more on each of OpenBLAS's other Debian builds:
# the OpenMP one (libopenblas0-openmp), whose thread count is OpenMP's own,
# and the sequential one (libopenblas0-serial), which may not be called from
# several threads at once. The library is linked against the pthreads build;
# each other build is downloaded and unpacked into a scratch folder (not
# installed) and loaded in its place through LD_LIBRARY_PATH.
#
# Environment: BLAS_BUILD (the build folder whose tests run, default build/,
# which `make test` fills), BLAS_PACKAGES (default "libopenblas0-openmp
# libopenblas0-serial"), JOBS (parallel tests, default: number of cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BLAS_BUILD:-$root/build}"
jobs="${JOBS:-$(nproc)}"
probe="$build/tests/test_patchclass_api"
if [ ! -x "$probe" ]; then
  echo "blas-builds: no test programs in $build; build the tests first (make test)" >&2
  exit 1
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO="sudo"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for pkg in ${BLAS_PACKAGES:-libopenblas0-openmp libopenblas0-serial}; do
  echo "==== blas-builds: $pkg"
  mkdir -p "$scratch/$pkg"
  # A machine whose packages were all present may have no package lists yet.
  if ! (cd "$scratch/$pkg" && apt-get download -qq "$pkg" 2>/dev/null); then
    $SUDO apt-get update -qq
    if ! (cd "$scratch/$pkg" && apt-get download -qq "$pkg"); then
      echo "blas-builds: could not download $pkg with apt-get; check the machine's Debian sources" >&2
      exit 1
    fi
  fi
  dpkg -x "$scratch/$pkg"/*.deb "$scratch/$pkg/root"
  lib="$(find "$scratch/$pkg/root" -name libopenblas.so.0 | head -n 1)"
  if [ -z "$lib" ]; then
    echo "blas-builds: $pkg holds no libopenblas.so.0" >&2
    exit 1
  fi
  dir="$(dirname "$lib")"
  # The tests must really load this build, not the one they were linked to.
  loaded="$(LD_LIBRARY_PATH="$dir" ldd "$probe" | awk '$1 == "libopenblas.so.0" {print $3}')"
  case "$loaded" in
    "$dir"/*) echo "blas-builds: tests load $loaded" ;;
    *) echo "blas-builds: the tests load '$loaded', not $pkg's library in $dir" >&2; exit 1 ;;
  esac
  LD_LIBRARY_PATH="$dir" ctest --test-dir "$build" -E '^py\.' -j "$jobs" --output-on-failure
done
