#!/usr/bin/env bash
# Builds and runs the whole test suite twice: once optimised, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; between the two, compiles the installed headers and the examples with clang
# and libc++ (syntax only); then runs every fuzz harness for 20 seconds. The optimised build also builds
# the Python module for Debian's interpreter and runs its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3
scripts/check_libcxx.sh build/test
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON
fuzz/run.sh 20
