#!/usr/bin/env bash
# Builds the report program (Release) and runs it: scripts/run.sh BATCH WARMUPS REPETITIONS
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build build/release --target qel_app01_plan_report -j "$jobs" >/dev/null
exec build/release/qel_app01_plan_report "$@"
