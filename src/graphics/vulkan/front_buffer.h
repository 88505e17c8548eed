#pragma once

// The CPU side of the interim swap: the front buffer that texture fetch constant 0 describes,
// read from guest physical memory, detiled and converted to RGBA8 words (red in the lowest byte,
// alpha 255), as the presenter's picture writer takes them. Formats k_8_8_8_8 and k_2_10_10_10;
// the swizzle's red/blue exchange (red taken from source component 2) is applied.

#include <cstdint>
#include <span>
#include <vector>

#include "graphics/xenos.h"

namespace qov::graphics::vulkan {

struct FrontBufferLayout {
  xenos::TextureFormat format = xenos::TextureFormat::k_8_8_8_8;
  uint32_t physical_address = 0;  // inside the 512 MiB physical view
  uint32_t width = 0;
  uint32_t height = 0;
  bool tiled = true;
  uint32_t pitch_texels = 0;  // row pitch, a multiple of 32 texels
  xenos::Endian endian = xenos::Endian::kNone;
  bool exchange_red_blue = false;
  // Bytes of guest memory the surface spans from its address.
  uint32_t extent = 0;
};

enum class FrontBufferStatus { kOk, kUnsupportedFormat, kOutsideMemory };

// Decodes the fetch constant's words into the layout; kUnsupportedFormat for a format other than
// the two, kOutsideMemory when the surface does not lie inside the physical view.
FrontBufferStatus DecodeFrontBuffer(const uint32_t fetch_words[6], FrontBufferLayout* layout);

// Detiles and converts the surface from `physical_memory` (the whole 512 MiB view) into
// `rgba_out` (width x height words, rows tightly packed). False when the detiler refuses it.
bool ReadFrontBuffer(const FrontBufferLayout& layout, std::span<const uint8_t> physical_memory,
                     std::vector<uint32_t>& rgba_out);

}  // namespace qov::graphics::vulkan
