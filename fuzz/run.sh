#!/usr/bin/env bash
# fuzz/run.sh SECONDS [HARNESS...]: builds the libFuzzer harnesses with clang into build/fuzz and runs each
# (or the named ones) for SECONDS in parallel, each on a temporary copy of its seed corpus, so nothing is
# written into the repository. Prints executions, coverage and findings per harness and exits non-zero when
# any harness crashed, leaked, timed out or ran out of memory. Set QEL_FUZZ_LOGS to keep the logs, crash
# inputs and grown corpora in that folder (it is created); otherwise they go to a temporary folder.
# QEL_FUZZ_JOBS caps the parallel builds and runs (default: the number of cores); QEL_FUZZ_TIMEOUT is the
# seconds one input may take before it counts as a hang (default 2; raise it on a loaded machine, where a
# starved process can miss the default without any slow input).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [HARNESS...]}
shift
jobs=${QEL_FUZZ_JOBS:-$(nproc)}

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON \
  -DQEL_TESTS=OFF -DQEL_BENCHMARKS=OFF -DQEL_EXAMPLES=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" >/dev/null

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for source in fuzz/*_fuzz.cpp; do
    harnesses+=("$(basename "$source" .cpp)")
  done
fi

if [ -n "${QEL_FUZZ_LOGS:-}" ]; then
  work=$QEL_FUZZ_LOGS
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

run_one() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "fuzz/corpus/${name%_fuzz}" ]; then
    cp -r "fuzz/corpus/${name%_fuzz}/." "$dir/corpus/"
  fi
  set +e
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/fuzz/$name" "$dir/corpus" -max_total_time="$seconds" -timeout="${QEL_FUZZ_TIMEOUT:-2}" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" >"$dir/log" 2>&1
  echo $? >"$dir/status"
  set -e
}

pids=()
for name in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_one "$name" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || true
done

failed=0
printf '%-28s %12s %8s %8s  %s\n' harness executions cov ft findings
for name in "${harnesses[@]}"; do
  dir=$work/$name
  status=$(cat "$dir/status" 2>/dev/null || echo 1)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -n 1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  findings=$(find "$dir/artifacts" -type f | wc -l)
  verdict=none
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    verdict="exit $status, $findings artifact(s): $(grep -m1 -oE 'ERROR: [A-Za-z]+: [a-z-]+|ERROR: libFuzzer: [a-z-]+|broken promise: .*' "$dir/log" || echo see log)"
    failed=1
  fi
  printf '%-28s %12s %8s %8s  %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$verdict"
  if [ "$verdict" != none ]; then
    tail -n 40 "$dir/log" | sed "s/^/  $name: /"
  fi
done
exit $failed
