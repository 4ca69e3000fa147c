#!/usr/bin/env bash
# Runs the codec's failure paths and a small classify() call under valgrind
# memcheck (fuzz/memcheck_driver.cpp): no invalid access, no definite or
# indirect leak.
#
# Environment: MEMCHECK_BUILD (build folder, default build-memcheck, or
# $HARDEN_PREFIX-memcheck), JOBS (parallel build jobs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MEMCHECK_BUILD:-${HARDEN_PREFIX:-$root/build}-memcheck}"
jobs="${JOBS:-$(nproc)}"

(cd "$root" && cmake --preset memcheck -B "$build" >/dev/null)
cmake --build "$build" -j "$jobs" --target memcheck_driver

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$build/memcheck.log"
# libgomp keeps its worker threads, and their stacks, alive until the process
# exits; valgrind reports those as "possibly lost". They are not leaks of
# this project, so only definite and indirect leaks count as errors, and two
# threads keep the report short. Standard output (one step writes a PNG to
# "-") goes to /dev/null; standard input (one step reads "-") is empty.
status=0
(cd "$work" && OMP_NUM_THREADS=2 valgrind --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
  "$build/fuzz/memcheck_driver" >/dev/null </dev/null 2>"$log") || status=$?
grep -E '^memcheck_driver: FAIL|ERROR SUMMARY|definitely lost|indirectly lost|possibly lost' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "memcheck: failed (exit $status); full log in $log"
  cat "$log"
  exit 1
fi
echo "memcheck: clean ($(grep -c '^memcheck_driver: ok' "$log") checks passed)"
