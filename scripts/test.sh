#!/usr/bin/env bash
# Installs the packages, builds everything and runs the whole test suite, then runs the suites
# listed below again in sanitizer builds (only those targets are built there).
set -euo pipefail
cd "$(dirname "$0")/.."

# Test executables that must also pass under ThreadSanitizer and under AddressSanitizer + UBSan.
tsan_targets=(core_tests ppc_tests ui_tests ui_vulkan_tests system_tests qovkit_tests graphics_tests
    graphics_vulkan_tests
    kernel_xam_tests kernel_xboxkrnl_tests audio_tests kernel_crt_tests
    graphics_pipeline_texture_tests audio_sdl_tests input_sdl_tests input_mnk_tests)
asan_targets=(core_tests ppc_tests filesystem_tests ui_tests ui_vulkan_tests system_tests qovkit_tests
    graphics_tests image_fuzzer_seeds pm4_fuzzer_seeds kernel_xam_tests kernel_xboxkrnl_tests
    audio_tests xma_fuzzer_seeds kernel_crt_tests graphics_pipeline_texture_tests audio_sdl_tests
    command_processor_fuzzer_seeds input_tests input_mnk_tests trace_player_fuzzer_seeds
    graphics_vulkan_tests game_tests game_folder_fuzzer_seeds launcher_tests xdbf_fuzzer_seeds
    core_freeze_tests)

# The three trees and the fuzz builds take about 15 GiB: a disk that fills part-way through makes
# tests fail for no reason of their own, so say so up front.
free_kib="$(df -Pk . | awk 'NR == 2 { print $4 }')"
if [ "${free_kib:-0}" -lt $((15 * 1024 * 1024)) ]; then
  echo "test.sh: warning: only $((free_kib / 1024)) MiB free here; a full run needs about 15 GiB" >&2
fi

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
# The program built with a real translation (one function) instead of the sample: the tests and
# benches still build on the sample title. The same build runs the guest-code tests and the memory,
# heap and watch suites twice in one process, so no test depends on a fresh process.
translation_targets=(tolvane ppc_tests system_tests ppc_bench)
repeat_filter='Memory*:*Heap*:WriteWatch*'
echo "== A build with a one-function translation: ${translation_targets[*]}"
cmake -S . -B build-translation -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQOV_GENERATED_DIR="$PWD/tests/one_function_title" >/dev/null
cmake --build build-translation -j"$jobs" --target "${translation_targets[@]}"
echo "== Repeated in one process: ppc_tests, system_tests ${repeat_filter}"
build-translation/tests/ppc/ppc_tests --gtest_repeat=2 --gtest_brief=1
build-translation/tests/system/system_tests --gtest_repeat=2 --gtest_brief=1 \
    --gtest_filter="${repeat_filter}"

echo "== Fuzzing: every target of scripts/fuzz.sh, side by side"
bash scripts/fuzz.sh 20

# ThreadSanitizer builds suspend threads differently: the suspend signal is installed without
# SA_RESTART (interrupted futex waits must return to user space for the sanitizer to run the
# handler, which it delivers only at its interceptors), and a suspender that sees no park re-sends
# the signal every 10 ms. Timing is not asserted there.
echo "== ThreadSanitizer: ${tsan_targets[*]}"
run_sanitized thread build-tsan "${tsan_targets[@]}"
echo "== AddressSanitizer + UBSan: ${asan_targets[*]}"
run_sanitized address build-asan "${asan_targets[@]}"
