#!/usr/bin/env bash
# Installs the packages, builds everything and runs the whole test suite, then runs the suites
# listed below again in sanitizer builds (only those targets are built there).
set -euo pipefail
cd "$(dirname "$0")/.."

# Test executables that must also pass under ThreadSanitizer and under AddressSanitizer + UBSan.
tsan_targets=(core_tests ppc_tests ui_tests system_tests qovkit_tests graphics_tests)
asan_targets=(core_tests ppc_tests filesystem_tests ui_tests system_tests qovkit_tests graphics_tests)

bash scripts/install-deps.sh
source scripts/env.sh
jobs="$(nproc)"

bash scripts/build.sh build
(cd build && qov_with_display ctest --output-on-failure -j"$jobs" --timeout 600)

run_sanitized() {
  local kind="$1" dir="$2"
  shift 2
  [ "$#" -gt 0 ] || return 0
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOV_SANITIZE="$kind" \
      -DQOV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$@"
  local labels
  labels="$(IFS='|'; echo "$*")"
  (cd "$dir" && qov_with_display ctest --output-on-failure -j"$jobs" --timeout 900 -L "^(${labels})\$")
}
echo "== Fuzzing the image decoders"
bash scripts/fuzz.sh 20

echo "== ThreadSanitizer: ${tsan_targets[*]}"
run_sanitized thread build-tsan "${tsan_targets[@]}"
echo "== AddressSanitizer + UBSan: ${asan_targets[*]}"
run_sanitized address build-asan "${asan_targets[@]}"
