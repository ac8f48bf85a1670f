#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (under ASan and UBSan) and
# runs each for a bounded time, several at once.
#
#   scripts/fuzz.sh [seconds per target, default 60] [targets at once, default nproc]
#
# New inputs go to build/fuzz/corpus/<what>/ (the committed seeds in
# tests/fuzz/corpus/<what>/ are only read); an input that breaks a target is
# written to build/fuzz/artifacts/. Keep such an input, once fixed, in the
# committed corpus as a regression case. A summary of the runs is written to
# build/fuzz/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
parallel=${2:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALYX_FUZZ=ON \
  -DHALYX_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target halyx_fuzz

root=$PWD
mkdir -p build/fuzz/artifacts build/fuzz/logs
run_one() {
  local what=$1
  mkdir -p "$root/build/fuzz/corpus/$what"
  # -timeout: one input that takes this long counts as a hang.
  if "$root/build/fuzz/tests/fuzz/fuzz_$what" -max_total_time="$seconds" -timeout=10 \
       -artifact_prefix="$root/build/fuzz/artifacts/$what-" \
       "$root/build/fuzz/corpus/$what" "$root/tests/fuzz/corpus/$what" \
       >"$root/build/fuzz/logs/$what.log" 2>&1; then
    result=clean
  else
    result=FAILED
  fi
  runs=$(grep -o 'Done [0-9]* runs' "$root/build/fuzz/logs/$what.log" | grep -o '[0-9]*' || echo 0)
  printf '%s %s %s %s\n' "$what" "${runs:-0}" "$(ls "$root/build/fuzz/corpus/$what" | wc -l)" "$result"
}
export -f run_one
export root seconds

summary=build/fuzz/summary.txt
echo "target runs corpus result (${seconds} s each)" >"$summary"
xargs -P "$parallel" -I{} bash -c 'run_one {}' <build/fuzz/fuzz-targets.txt | sort >>"$summary"
cat "$summary"
if grep -q 'FAILED$' "$summary"; then
  for what in $(awk '$4 == "FAILED" {print $1}' "$summary"); do
    echo "---- fuzz_$what"
    grep -v '^INFO\|^#' "build/fuzz/logs/$what.log" | tail -40
  done
  exit 1
fi
