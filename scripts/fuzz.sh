#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and UBSan and runs each of them
# for a bounded time from its own committed seed folder under tests/fuzz. The targets build and run
# side by side, so the whole run takes about the given time.
# Usage: scripts/fuzz.sh [seconds] [target...]   (default: 20 seconds, every target)
# (Debian's libmspack.a is not instrumented: see the image target's header.)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
out="build-fuzz"

# One line per target: its name, its seed folder under tests/fuzz, then the sources (the target's
# entry file first) and libraries it is built from, or "cmake:<target>" for a target that links
# the project's libraries: those come from a CMake build folder of their own (clang 14,
# QOV_SANITIZE=fuzzer), configured and built here before the others.
targets=(
  "image corpus tests/fuzz/image_fuzzer.cc src/system/executable_image.cc
      src/system/lzx_decoder.cc /usr/lib/x86_64-linux-gnu/libmspack.a -lcrypto"
  "pm4 pm4_corpus tests/fuzz/pm4_fuzzer.cc src/graphics/pm4_packet.cc
      src/graphics/trace_format.cc"
  "xma xma_corpus tests/fuzz/xma_fuzzer.cc tests/fuzz/xma_log_stub.cc src/audio/xma_context.cc
      src/audio/xma_frame_decoder_libav.cc src/core/ring_buffer.cc tests/audio/xma_fixture.cc
      -Itests $(pkg-config --cflags --libs spdlog fmt libavcodec libavutil)"
  "command_processor command_processor_corpus cmake:command_processor_fuzzer"
  "trace_player trace_player_corpus cmake:trace_player_fuzzer"
  "ucode ucode_corpus cmake:ucode_fuzzer"
  "shader_interpreter shader_interpreter_corpus cmake:shader_interpreter_fuzzer"
  "pipeline_storage pipeline_storage_corpus cmake:pipeline_storage_fuzzer"
  "pipeline_cache pipeline_cache_corpus cmake:pipeline_cache_fuzzer"
  "game_folder game_folder_corpus tests/fuzz/game_folder_fuzzer.cc game/game_folder.cc -I."
  "xdbf xdbf_corpus tests/fuzz/xdbf_fuzzer.cc src/system/xdbf_file.cc"
)

selected=()
for line in "${targets[@]}"; do
  read -r name _ <<<"$line"
  if [ "$#" -eq 0 ] || [[ " $* " == *" $name "* ]]; then
    selected+=("$line")
  fi
done
[ "${#selected[@]}" -gt 0 ] || { echo "fuzz.sh: no such target: $*" >&2; exit 2; }

mkdir -p "$out"
cmake_out="build-fuzz-cmake"
cmake_targets=()
for line in "${selected[@]}"; do
  read -r name _ first _ <<<"${line//$'\n'/ }"
  if [[ "$first" == cmake:* ]]; then
    cmake_targets+=("${first#cmake:}")
  fi
done
if [ "${#cmake_targets[@]}" -gt 0 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$cmake_out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQOV_SANITIZE=fuzzer -DQOV_BUILD_BENCH=OFF -DQOV_DEBUG_INFO=lines \
      >"$out/cmake.configure.log" 2>&1 ||
    { tail -n 40 "$out/cmake.configure.log" >&2; exit 1; }
  cmake --build "$cmake_out" -j"${QOV_FUZZ_JOBS:-$(nproc)}" --target "${cmake_targets[@]}" \
      >"$out/cmake.build.log" 2>&1 || { tail -n 40 "$out/cmake.build.log" >&2; exit 1; }
fi
build() {
  local name="$1" seeds="$2"
  shift 2
  if [[ "$1" == cmake:* ]]; then
    cp "$(find "$cmake_out/tests/fuzz" -maxdepth 1 -name "${1#cmake:}" -type f)" \
        "$out/${name}_fuzzer"
    return
  fi
  clang++-14 -std=c++20 -O1 -gline-tables-only -march=x86-64-v3 -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -Isrc -DQOV_FUZZ_DIR="\"$PWD/tests/fuzz\"" \
    "$@" -o "$out/${name}_fuzzer"
}
run() {
  local name="$1" seeds="$2"
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  mkdir -p "$out/${name}_corpus"
  "$out/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/${name}-" "$out/${name}_corpus" \
    "tests/fuzz/$seeds"
}

# Runs one step for every selected target at once; each one's output goes to its own log, shown
# after all have ended. Fails when any of them failed.
for_each_target() {
  local step="$1" pids=() names=() failed=0 i
  for line in "${selected[@]}"; do
    read -r -a fields <<<"${line//$'\n'/ }"
    "$step" "${fields[@]}" >"$out/${fields[0]}.$step.log" 2>&1 &
    pids+=("$!")
    names+=("${fields[0]}")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "== ${names[$i]}: $step failed" >&2
      tail -n 40 "$out/${names[$i]}.$step.log" >&2
      failed=1
    elif [ "$step" = run ]; then
      echo "== fuzz target ${names[$i]}"
      tail -n 12 "$out/${names[$i]}.$step.log"
    fi
  done
  return "$failed"
}

for_each_target build
for_each_target run
