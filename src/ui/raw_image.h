#pragma once

// An image copied into CPU memory: RGBA bytes, top row first.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qov::ui {

struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  // Bytes from the start of one row to the start of the next (at least width * 4).
  size_t stride = 0;
  std::vector<uint8_t> data;
};

}  // namespace qov::ui
