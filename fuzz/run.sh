#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer),
# writes the seed corpora with the fixture builder and runs every target for SECONDS (default 60)
# over its growing corpus, with the dictionary of the format's magic values.
#   fuzz/run.sh [SECONDS]
# Build, corpora, logs and any crashing inputs stay under build/fuzz (ZORVA_FUZZ_BUILD_DIR).
# Exits non-zero when a target finds a crash, a leak or a sanitizer report.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVA_FUZZ_BUILD_DIR:-$root/build/fuzz}
cd "$root"
source scripts/setup-deps.sh
ensure_packages build
ensure_packages fuzz

echo "==> configure $build (clang, libFuzzer, ASan+UBSan)"
CC=clang CXX=clang++ cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVA_FUZZ=ON -DZORVA_SANITIZE=ON -DZORVA_BUILD_BENCH=OFF >/dev/null
echo "==> build fuzz targets"
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target zorva_container_fuzzer zorva_conversion_fuzzer zorva_fuzz_seeds >/dev/null

rm -rf "$build/seeds"
"$build/fuzz/zorva_fuzz_seeds" "$build/seeds"
mkdir -p "$build/logs" "$build/findings"

status=0
for target in container conversion; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/logs/$target.log"
  echo "==> fuzz $target for ${seconds}s (log: $log)"
  if ! "$build/fuzz/zorva_${target}_fuzzer" "$corpus" "$build/seeds" \
      -max_total_time="$seconds" -max_len=262144 -timeout=60 -rss_limit_mb=4096 \
      -dict="$root/fuzz/nsz.dict" -print_final_stats=1 \
      -artifact_prefix="$build/findings/$target-" >"$log" 2>&1; then
    status=1
    echo "fuzz/run.sh: $target FAILED; the input is in $build/findings, the report at the end of $log" >&2
    tail -n 40 "$log" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
  echo "    $target: ${runs:-0} executions, ${coverage:-no coverage line}, corpus $(ls "$corpus" | wc -l) inputs"
done
exit "$status"
