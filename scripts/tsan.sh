#!/usr/bin/env bash
# Checks the library's parallel regions for data races: builds it with clang,
# ThreadSanitizer and LLVM's OpenMP runtime (libomp), and runs
# fuzz/race_driver.cpp (a classify() call and the EM steps, 4 threads) with
# the Archer tool loaded, which tells ThreadSanitizer about OpenMP's own
# synchronisation (barriers, the implicit join, critical sections).
#
# Environment: TSAN_BUILD (build folder, default build-tsan, or
# $HARDEN_PREFIX-tsan), JOBS (parallel build jobs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TSAN_BUILD:-${HARDEN_PREFIX:-$root/build}-tsan}"
jobs="${JOBS:-$(nproc)}"
archer=/usr/lib/llvm-14/lib/libarcher.so

"$root/scripts/install-deps.sh" clang libclang-rt-14-dev libomp-dev
[ -e "$archer" ] || { echo "tsan: $archer missing (package libomp-14-dev)"; exit 1; }

# CMake preset "tsan": clang, -fsanitize=thread, libomp, the race drivers.
(cd "$root" && cmake --preset tsan -B "$build" >/dev/null)
cmake --build "$build" -j "$jobs" --target race_driver race_canary

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
run_tsan() {  # program stdout-file stderr-file
  (cd "$work" && OMP_NUM_THREADS=4 OMP_TOOL_LIBRARIES="$archer" ARCHER_OPTIONS="verbose=1" \
    TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=0 exitcode=66 second_deadlock_stack=1" \
    "$1" >"$2" 2>"$3")
}

# The canary's race must be seen, or a clean result below would mean nothing.
canary_status=0
run_tsan "$build/fuzz/race_canary" "$build/canary.stdout" "$build/canary.log" || canary_status=$?
if [ "$canary_status" -ne 66 ] || ! grep -q '^WARNING: ThreadSanitizer: data race' "$build/canary.log"; then
  echo "tsan: the deliberate race in race_canary was not reported (exit $canary_status)"
  cat "$build/canary.log"
  exit 1
fi

log="$build/tsan.log"
status=0
run_tsan "$build/fuzz/race_driver" "$build/tsan.stdout" "$log" || status=$?
races=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
# Archer announces itself on standard output.
if ! grep -q 'Archer detected OpenMP application' "$build/tsan.stdout"; then
  echo "tsan: Archer did not attach; OpenMP synchronisation would show up as false races"
  cat "$log"
  exit 1
fi
if [ "$status" -ne 0 ] || [ "$races" -ne 0 ]; then
  echo "tsan: $races report(s), exit $status; full log in $log"
  cat "$log"
  exit 1
fi
echo "tsan: no data race (classify and E, M, E, M, E with 4 threads)"
