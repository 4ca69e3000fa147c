#!/usr/bin/env bash
# Builds the library and the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++, -DPATCHCLASS_SANITIZE=ON) and runs every
# test. Any sanitizer report fails the test that triggered it.
#
# Environment: ASAN_BUILD (build folder, default build-asan, or
# $HARDEN_PREFIX-asan), JOBS (parallel jobs, default: number of cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ASAN_BUILD:-${HARDEN_PREFIX:-$root/build}-asan}"
jobs="${JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATCHCLASS_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Leaks count as errors; UBSan stops at the first report (the build also
# passes -fno-sanitize-recover). detect_leaks works only where ptrace is
# allowed, which a CI container grants to its own processes.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -E '^py\.'

# The Python tests load the sanitized classify.so into an interpreter that is
# not instrumented, so the ASan runtime has to be preloaded; the
# interpreter's own allocations are not this project's, so leak checking is
# off for them.
if ctest --test-dir "$build" -N -R '^py\.' | grep -q 'Total Tests: [1-9]'; then
  LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
    ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -R '^py\.'
fi
