#!/usr/bin/env bash
# Builds the image-decoder fuzz target with clang's libFuzzer and AddressSanitizer and runs it
# for a bounded time from the committed seed corpus. Usage: scripts/fuzz.sh [seconds]
# (Debian's libmspack.a is not instrumented: see the target's header.)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
out="build-fuzz"
mkdir -p "$out/corpus"
clang++-14 -std=c++20 -O1 -g -march=x86-64-v3 -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -Isrc -DQOV_FUZZ_DIR="\"$PWD/tests/fuzz\"" \
  tests/fuzz/image_fuzzer.cc src/system/executable_image.cc src/system/lzx_decoder.cc \
  /usr/lib/x86_64-linux-gnu/libmspack.a -lcrypto -o "$out/image_fuzzer"
# New inputs go to a scratch corpus; the committed seeds stay as they are.
"$out/image_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" tests/fuzz/corpus 2>&1 | tail -n 12
