#!/usr/bin/env bash
# CI hardening jobs, run after the normal test suite:
#   asan      the whole test suite built with AddressSanitizer + UBSan (g++)
#   memcheck  the codec's failure paths and a small classify() under valgrind
#   tsan      data races in the parallel regions (clang, ThreadSanitizer, libomp + Archer)
#   fuzz      a short bounded pass of each PNG fuzz target (clang, libFuzzer)
#   blas      the C++ tests of build/ on OpenBLAS's OpenMP and sequential builds
# Every job runs even when an earlier one failed; the summary lists each
# job's result and duration, and the exit status is 1 if any job failed.
#
# Environment: HARDEN_PREFIX (build folders are $HARDEN_PREFIX-asan, ...;
# default build in the repository), CI_FUZZ_SECONDS (seconds per fuzz
# target, default 15), JOBS (parallel build jobs, default: number of cores),
# HARDEN_JOBS (which jobs to run, default "asan memcheck tsan fuzz blas").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export HARDEN_PREFIX="${HARDEN_PREFIX:-$root/build}"
export JOBS="${JOBS:-$(nproc)}"

# The Debian packages of the first four jobs (clang with its sanitizer and fuzzer
# runtimes, LLVM's OpenMP runtime with the Archer tool, valgrind).
"$root/scripts/install-deps.sh" clang libclang-rt-14-dev libomp-dev valgrind

declare -A script=(
  [asan]="$root/scripts/asan.sh"
  [memcheck]="$root/scripts/memcheck.sh"
  [tsan]="$root/scripts/tsan.sh"
  [fuzz]="$root/scripts/fuzz.sh"
  [blas]="$root/scripts/blas-builds.sh"
)
results=()
failed=0
for job in ${HARDEN_JOBS:-asan memcheck tsan fuzz blas}; do
  echo "==== ci-hardening: $job"
  start=$SECONDS
  status=0
  if [ "$job" = fuzz ]; then
    FUZZ_SECONDS="${CI_FUZZ_SECONDS:-15}" FUZZ_BUILD="$HARDEN_PREFIX-fuzz" "${script[$job]}" || status=$?
  else
    "${script[$job]}" || status=$?
  fi
  [ "$status" -eq 0 ] && verdict=passed || { verdict="FAILED (exit $status)"; failed=1; }
  results+=("$(printf '%-10s %-20s %5d s' "$job" "$verdict" $((SECONDS - start)))")
done

echo
echo "==== ci-hardening summary"
printf '%s\n' "${results[@]}"
exit "$failed"
