#!/usr/bin/env bash
# Installs the packages, builds everything and runs the whole test suite, then runs the suites
# listed below again in sanitizer builds (only those targets are built there).
set -euo pipefail
cd "$(dirname "$0")/.."

# Test executables that must also pass under ThreadSanitizer and under AddressSanitizer + UBSan.
tsan_targets=(core_tests ppc_tests ui_tests ui_vulkan_tests system_tests qovkit_tests graphics_tests
    graphics_vulkan_tests
    kernel_xam_tests kernel_xboxkrnl_tests audio_tests kernel_crt_tests
    graphics_pipeline_texture_tests audio_sdl_tests input_sdl_tests input_mnk_tests
    graphics_pipeline_shader_tests graphics_pipeline_render_target_tests graphics_util_tests)
asan_targets=(core_tests ppc_tests filesystem_tests ui_tests ui_vulkan_tests system_tests qovkit_tests
    graphics_tests image_fuzzer_seeds pm4_fuzzer_seeds kernel_xam_tests kernel_xboxkrnl_tests
    audio_tests xma_fuzzer_seeds kernel_crt_tests graphics_pipeline_texture_tests audio_sdl_tests
    command_processor_fuzzer_seeds input_tests input_mnk_tests trace_player_fuzzer_seeds
    graphics_vulkan_tests game_tests game_folder_fuzzer_seeds launcher_tests xdbf_fuzzer_seeds
    core_freeze_tests graphics_pipeline_shader_tests ucode_fuzzer_seeds
    shader_interpreter_fuzzer_seeds graphics_pipeline_render_target_tests graphics_util_tests
    pipeline_storage_fuzzer_seeds pipeline_cache_fuzzer_seeds)

# The three trees and the fuzz builds take about 15 GiB: a disk that fills part-way through makes
# tests fail for no reason of their own, so say so up front.
free_kib="$(df -Pk . | awk 'NR == 2 { print $4 }')"
if [ "${free_kib:-0}" -lt $((15 * 1024 * 1024)) ]; then
  echo "test.sh: warning: only $((free_kib / 1024)) MiB free here; a full run needs about 15 GiB" >&2
fi

# Every stage prints its wall time as it ends, and the run ends with all of them and the total, so
# that a slow stage shows in CI's output.
run_started=$SECONDS
stage_lines=()
stage() {
  local name="$1" started=$SECONDS rc=0
  shift
  # Set -e does not reach into a command run under "||": each stage's own steps chain with "&&".
  "$@" || rc=$?
  local line
  line="$(printf '%-44s %5d s' "$name" $((SECONDS - started)))"
  stage_lines+=("$line")
  echo "== stage: $line"
  if [ "$rc" -ne 0 ]; then
    echo "== stage failed: $name (exit $rc)" >&2
    stage_summary
    exit "$rc"
  fi
}
stage_summary() {
  echo "== stage times"
  printf '%s\n' "${stage_lines[@]}"
  printf '%-44s %5d s\n' "total" $((SECONDS - run_started))
}

stage "install" bash scripts/install-deps.sh
source scripts/env.sh
jobs="$(nproc)"

# Line tables are enough for CI's backtraces and the crash report's addr2line, and halve the tree.
# Configuring is a stage of its own, so a slow package probe shows apart from the compile.
stage "configure" bash -c 'cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQOV_DEBUG_INFO=lines >/dev/null'
stage "normal build" bash scripts/build.sh build -DQOV_DEBUG_INFO=lines
stage "normal tests" bash -c 'source scripts/env.sh && cd build &&
    qov_with_display ctest --output-on-failure -j"$1" --timeout 600' _ "$jobs"

run_sanitized() {
  local kind="$1" dir="$2"
  shift 2
  [ "$#" -gt 0 ] || return 0
  stage "$kind: build" build_sanitized "$kind" "$dir" "$@"
  local labels
  labels="$(IFS='|'; echo "$*")"
  stage "$kind: tests" bash -c 'source scripts/env.sh && cd "$1" &&
      qov_with_display ctest --output-on-failure -j"$2" --timeout 900 -L "^($3)\$"' \
      _ "$dir" "$jobs" "$labels"
}
build_sanitized() {
  local kind="$1" dir="$2"
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOV_SANITIZE="$kind" \
      -DQOV_BUILD_BENCH=OFF -DQOV_DEBUG_INFO=lines >/dev/null &&
    cmake --build "$dir" -j"$jobs" --target "$@"
}
# The program built with a real translation (one function) instead of the sample: the tests and
# benches still build on the sample title. The same build runs the guest-code tests and the memory,
# heap and watch suites twice in one process, so no test depends on a fresh process.
translation_targets=(tolvane ppc_tests system_tests ppc_bench)
repeat_filter='Memory*:*Heap*:WriteWatch*'
echo "== A build with a one-function translation: ${translation_targets[*]}"
build_translation() {
  cmake -S . -B build-translation -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOV_DEBUG_INFO=lines \
      -DQOV_GENERATED_DIR="$PWD/tests/one_function_title" >/dev/null &&
    cmake --build build-translation -j"$jobs" --target "${translation_targets[@]}"
}
stage "translation build" build_translation
echo "== Repeated in one process: ppc_tests, system_tests ${repeat_filter}, kernel_xam_tests"
repeat_in_one_process() {
  build-translation/tests/ppc/ppc_tests --gtest_repeat=2 --gtest_brief=1 &&
    build-translation/tests/system/system_tests --gtest_repeat=2 --gtest_brief=1 \
      --gtest_filter="${repeat_filter}" &&
    # The system library's tests run twice in one process too: none of them may depend on a
    # process-wide once-flag being fresh.
    bash -c 'source scripts/env.sh && cd build && unset QOV_IMPORT_TRACE &&
        qov_with_display tests/kernel/xam/kernel_xam_tests --gtest_repeat=2 --gtest_brief=1'
}
stage "repeats" repeat_in_one_process
# The UI suites three times in one process, each time in another shuffled order: the hotkey and
# settings registries are process-wide, so no test may depend on another's leftovers or on running
# first.
echo "== Repeated in one process, shuffled: ui_tests, ui_vulkan_tests"
stage "repeats, shuffled" bash -c 'source scripts/env.sh && cd build &&
    qov_with_display tests/ui/ui_tests --gtest_repeat=3 --gtest_shuffle --gtest_brief=1 &&
    qov_with_display tests/ui/vulkan/ui_vulkan_tests --gtest_repeat=3 --gtest_shuffle \
      --gtest_brief=1'

echo "== Fuzzing: every target of scripts/fuzz.sh, side by side"
stage "fuzzing" bash scripts/fuzz.sh 20

# ThreadSanitizer builds suspend threads differently: the suspend signal is installed without
# SA_RESTART (interrupted futex waits must return to user space for the sanitizer to run the
# handler, which it delivers only at its interceptors), and a suspender that sees no park re-sends
# the signal every 10 ms. Timing is not asserted there.
echo "== ThreadSanitizer: ${tsan_targets[*]}"
run_sanitized thread build-tsan "${tsan_targets[@]}"
echo "== AddressSanitizer + UBSan: ${asan_targets[*]}"
run_sanitized address build-asan "${asan_targets[@]}"
stage_summary
