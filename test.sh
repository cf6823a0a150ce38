#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds, and runs every test: once in a normal
# build and once under AddressSanitizer with UndefinedBehaviorSanitizer; the threaded tests under
# ThreadSanitizer; then the fuzz targets briefly in a clang build.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup-deps.sh
ensure_packages build
ensure_packages desktop
ensure_packages filesystems

jobs=$(nproc 2>/dev/null || echo 2)
status=0

run_suite() {
  local dir=$1; shift
  echo "==> configure $dir"
  cmake -S . -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
  echo "==> build $dir"
  cmake --build "$dir" -j "$jobs"
  echo "==> test $dir"
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure; then
    status=1
  fi
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVA_WERROR=ON
run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DZORVA_SANITIZE=ON -DZORVA_WERROR=ON

# The build a packager types (Release, -O3) with every warning an error: GCC finds other false
# positives at -O3 than at -O2, and a user's first build must never meet them. Compiled, not run.
echo "==> build build/release (compile only)"
if ! { cmake -S . -B build/release -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DZORVA_WERROR=ON >/dev/null &&
       cmake --build build/release -j "$jobs"; }; then
  status=1
fi

# The threaded parts (the window's worker hand-over, concurrent conversions and sweeps, the
# rebuild's hashing thread) once more under ThreadSanitizer.
echo "==> configure build/tsan"
cmake -S . -B build/tsan -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVA_TSAN=ON -DZORVA_WERROR=ON >/dev/null
echo "==> build build/tsan"
cmake --build build/tsan -j "$jobs" --target workflow_test worker_test concurrency_test hash_pipeline_test \
  zorva-nsz-convert
echo "==> test build/tsan"
for threaded in workflow_test worker_test concurrency_test hash_pipeline_test; do
  if ! (cd build/tsan/tests && TSAN_OPTIONS="halt_on_error=1" "./$threaded"); then
    status=1
  fi
done

# Third build: clang with libFuzzer, ASan and UBSan; each fuzz target runs for a short, bounded
# time over its seed corpus (longer runs: fuzz/run.sh SECONDS).
if ! ZORVA_FUZZ_BUILD_DIR="$PWD/build/fuzz" fuzz/run.sh "${ZORVA_FUZZ_SECONDS:-30}"; then
  status=1
fi

if [ "$status" -ne 0 ]; then
  echo "test.sh: FAILED" >&2
else
  echo "test.sh: all suites passed"
fi
exit "$status"
