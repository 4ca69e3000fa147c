#!/usr/bin/env bash
# Builds the library and the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++, CMake preset "asan") and runs every
# C++ test program. Any sanitizer report fails the test that triggered it.
#
# Environment: ASAN_BUILD (build folder, default build-asan, or
# $HARDEN_PREFIX-asan), JOBS (parallel jobs, default: number of cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ASAN_BUILD:-${HARDEN_PREFIX:-$root/build}-asan}"
jobs="${JOBS:-$(nproc)}"

(cd "$root" && cmake --preset asan -B "$build" >/dev/null)
cmake --build "$build" -j "$jobs"

# Leaks count as errors; UBSan stops at the first report (the build also
# passes -fno-sanitize-recover).
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Only the C++ test programs. The Python tests load the instrumented
# classify.so into an interpreter built without the sanitizer, which needs the
# sanitizer runtime preloaded (LD_PRELOAD) and the leak check kept off the
# interpreter's own allocations; this script sets up neither. The C++ tests
# drive the same library code, apart from the thin C wrappers
# patchclass_read_gray and patchclass_read_samples over the readers they test.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -E '^py\.'
