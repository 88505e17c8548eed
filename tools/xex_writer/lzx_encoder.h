#pragma once

// A small LZX encoder for building test images: it writes uncompressed blocks or verbatim blocks
// (literals and matches coded with per-block Huffman trees), one block per 32 KiB output frame.
// Matches may reach into reference data that precedes the output (LZX-delta), which is how the
// delta patches of test images copy from the base image. It aims at correctness, not ratio.

#include <cstdint>
#include <span>
#include <vector>

namespace qov::tools {

enum class LzxBlockMode {
  kUncompressed,
  kVerbatim,
};

struct LzxEncodeOptions {
  uint32_t window_bits = 15;
  LzxBlockMode mode = LzxBlockMode::kVerbatim;
  // LZX-delta framing: every frame starts with a 16-bit chunk-size field.
  bool delta = false;
};

std::vector<uint8_t> LzxEncode(std::span<const uint8_t> data, std::span<const uint8_t> reference,
                               const LzxEncodeOptions& options);

}  // namespace qov::tools
