// The interim swap's conversion of the front buffer to RGBA8 words, for both formats with and
// without the red/blue exchange, on a small linear surface.

#include "graphics/vulkan/front_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qov::graphics::vulkan {
namespace {

TEST(FrontBufferTest, ConvertsBothFormatsWithAndWithoutTheExchange) {
  struct Case {
    xenos::TextureFormat format;
    bool exchange;
    uint32_t texel;     // as guest memory holds it (no endian swap)
    uint32_t expected;  // red in the lowest byte, alpha 255
  };
  // 10-bit channels 1023, 512 and 0 (low to high) round to 255, 128 and 0.
  constexpr uint32_t k10 = 1023 | (512u << 10);
  const Case cases[] = {
      {xenos::TextureFormat::k_8_8_8_8, false, 0x00332211, 0xFF332211},
      {xenos::TextureFormat::k_8_8_8_8, true, 0x44332211, 0xFF112233},
      {xenos::TextureFormat::k_2_10_10_10, false, k10 | 0xC0000000u, 0xFF0080FF},
      {xenos::TextureFormat::k_2_10_10_10, true, k10, 0xFFFF8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<uint32_t>(c.format) << " " << c.exchange);
    FrontBufferLayout layout;
    layout.format = c.format;
    layout.physical_address = 0x100;
    layout.width = 40;
    layout.height = 2;
    layout.tiled = false;
    layout.pitch_texels = 64;
    layout.exchange_red_blue = c.exchange;
    layout.extent = 64 * 4 + 40 * 4;
    std::vector<uint8_t> memory(0x100 + layout.extent, 0);
    // Every texel of the surface holds the case's texel; the padding of the first row stays 0.
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 40; ++x) {
        std::memcpy(&memory[0x100 + (y * 64 + x) * 4], &c.texel, 4);
      }
    }
    std::vector<uint32_t> rgba;
    ASSERT_TRUE(ReadFrontBuffer(layout, memory, rgba));
    ASSERT_EQ(rgba.size(), 80u);
    for (uint32_t pixel : rgba) {
      EXPECT_EQ(pixel, c.expected) << std::hex << pixel;
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
