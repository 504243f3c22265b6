#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in its own build directory and runs each for
# SECONDS (default 60) from the seeds in fuzz/corpus/<target>/. Exits
# non-zero when any target finds a crash, a hang, a leak or a sanitizer
# report; what it found is left in $BUILD_DIR/artifacts/.
#   bash scripts/fuzz.sh [SECONDS]
# BUILD_DIR (default build-fuzz), FUZZ_TARGETS (default all), FUZZ_JOBS
# (build jobs, default 8).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${BUILD_DIR:-build-fuzz}"
bash scripts/install-deps.sh fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DVISTORG_FUZZ=ON -DVISTORG_SANITIZE=ON -DVISTORG_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-8}" --target fuzz_all

targets="${FUZZ_TARGETS:-$(sed -n 's/^set(VISTORG_FUZZ_TARGETS \(.*\))$/\1/p' fuzz/CMakeLists.txt)}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
mkdir -p "$build/artifacts"
failed=()
summary=""
for t in $targets; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  log="$build/fuzz_$t.log"
  echo "== fuzz_$t for ${seconds}s"
  # The seeds are read, never written: what the run finds goes to work.
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    failed+=("$t")
    grep -E "ERROR|runtime error|SUMMARY|Test unit written" "$log" | head -20 >&2 || true
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE "cov: [0-9]+ ft: [0-9]+" "$log" | tail -1)
  summary+=$(printf '%-16s %-7s %10s execs  %s' "$t" "$result" "${runs:-?}" "${cov:-}")$'\n'
done
echo
printf '%s' "$summary"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]} (inputs in $build/artifacts/, logs in $build/fuzz_*.log)" >&2
  exit 1
fi
