/*
 * Works in two steps that share nothing but the layout: decoding finds where the surface lies and
 * how many bytes it spans, and reading detiles that span and repacks each word in place. A layout
 * is ready for reading only after kOk, since the extent is stored last, once the range tests have
 * passed.
 */
#include "graphics/vulkan/front_buffer.h"

#include "graphics/detiler.h"
#include "graphics/texture_layout.h"
#include "graphics/xenos.h"

namespace qov::graphics::vulkan {

// With kUnsupportedFormat the layout is untouched; with kOutsideMemory all fields but the extent
// have been overwritten.
FrontBufferStatus DecodeFrontBuffer(const uint32_t fetch_words[6], FrontBufferLayout* layout) {
  xenos::TextureFetch fetch;
  for (int i = 0; i < 6; ++i)
    fetch.words[i] = fetch_words[i];
  const xenos::TextureFormat format = fetch.format();
  if (format != xenos::TextureFormat::k_8_8_8_8 && format != xenos::TextureFormat::k_2_10_10_10) {
    return FrontBufferStatus::kUnsupportedFormat;
  }
  uint32_t width_minus_1 = 0, height_minus_1 = 0;
  texture_layout::GetSubresourcesFromFetch(fetch, &width_minus_1, &height_minus_1);
  layout->format = format;
  // Pages are 4 KiB, and the mask keeps the 29 address bits of the 512 MiB view.
  layout->physical_address = (fetch.base_page() << 12) & 0x1FFFFFFF;
  layout->width = width_minus_1 + 1;
  layout->height = height_minus_1 + 1;
  layout->tiled = fetch.tiled();
  // The fetch constant counts pitch in units of 32 texels: 40 means 1280.
  layout->pitch_texels = fetch.pitch() * 32;
  layout->endian = fetch.endianness();
  layout->exchange_red_blue = fetch.swizzle(0) == 2;
  uint64_t extent;
  if (layout->tiled) {
    extent = texture_layout::GetTiledAddressUpperBound2D(static_cast<int32_t>(layout->width),
                                                         static_cast<int32_t>(layout->height),
                                                         layout->pitch_texels, 2);
  } else {
    // The last row counts only its visible texels: width 1000, pitch 1024 and height 2 span 4096 +
    // 4000 = 8096 bytes.
    extent =
        uint64_t{layout->pitch_texels} * 4 * (layout->height - 1) + uint64_t{layout->width} * 4;
  }
  if (layout->pitch_texels < layout->width && !layout->tiled) {
    return FrontBufferStatus::kOutsideMemory;
  }
  if (!xenos::InPhysicalView(layout->physical_address, extent)) {
    return FrontBufferStatus::kOutsideMemory;
  }
  layout->extent = static_cast<uint32_t>(extent);
  return FrontBufferStatus::kOk;
}

bool ReadFrontBuffer(const FrontBufferLayout& layout, std::span<const uint8_t> physical_memory,
                     std::vector<uint32_t>& rgba_out) {
  const size_t texels = size_t{layout.width} * layout.height;
  rgba_out.resize(texels);
  Detile2DInfo info;
  info.bytes_per_block = 4;
  info.tiled = layout.tiled;
  // The detiler takes the pitch in texels for tiled surfaces but in bytes for linear ones.
  info.pitch = layout.tiled ? layout.pitch_texels : layout.pitch_texels * 4;
  info.endian = layout.endian;
  info.width = layout.width;
  info.height = layout.height;
  // The sum is 64-bit so it can't wrap, and it is tested first because an out-of-range subspan is
  // undefined. On failure rgba_out has already been resized.
  if (layout.physical_address + uint64_t{layout.extent} > physical_memory.size() ||
      !Detile2D(info, physical_memory.subspan(layout.physical_address, layout.extent),
                std::span<uint8_t>(reinterpret_cast<uint8_t*>(rgba_out.data()), texels * 4))) {
    return false;
  }
  // One loop per case: the exchange is decided once per frame, not per pixel.
  if (layout.format == xenos::TextureFormat::k_8_8_8_8) {
    if (layout.exchange_red_blue) {
      for (uint32_t& word : rgba_out) {
        // 0x11223344 becomes 0xFF443322: the outer colour bytes trade places, green stays and
        // alpha is replaced.
        word = (word & 0x0000FF00u) | ((word >> 16) & 0xFFu) | ((word & 0xFFu) << 16) | 0xFF000000u;
      }
    } else {
      for (uint32_t& word : rgba_out) {
        word |= 0xFF000000u;
      }
    }
  } else {
    // 10-bit channels, rounded to 8 bits; the low channel is red unless exchanged.
    const uint32_t red_shift = layout.exchange_red_blue ? 16 : 0;
    const uint32_t blue_shift = 16 - red_shift;
    for (uint32_t& word : rgba_out) {
      // Adding 511, half the divisor, rounds to nearest: 512 gives 131071 / 1023 = 128, and 1023
      // gives 255.
      const uint32_t c0 = ((word & 0x3FFu) * 255 + 511) / 1023;
      const uint32_t c1 = (((word >> 10) & 0x3FFu) * 255 + 511) / 1023;
      const uint32_t c2 = (((word >> 20) & 0x3FFu) * 255 + 511) / 1023;
      word = (c0 << red_shift) | (c1 << 8) | (c2 << blue_shift) | 0xFF000000u;
    }
  }
  return true;
}

}  // namespace qov::graphics::vulkan
