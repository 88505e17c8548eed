#include "graphics/vulkan/front_buffer.h"

#include "graphics/detiler.h"
#include "graphics/texture_layout.h"
#include "graphics/xenos.h"

namespace qov::graphics::vulkan {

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
  layout->physical_address = (fetch.base_page() << 12) & 0x1FFFFFFF;
  layout->width = width_minus_1 + 1;
  layout->height = height_minus_1 + 1;
  layout->tiled = fetch.tiled();
  layout->pitch_texels = fetch.pitch() * 32;
  layout->endian = fetch.endianness();
  layout->exchange_red_blue = fetch.swizzle(0) == 2;
  uint64_t extent;
  if (layout->tiled) {
    extent = texture_layout::GetTiledAddressUpperBound2D(static_cast<int32_t>(layout->width),
                                                         static_cast<int32_t>(layout->height),
                                                         layout->pitch_texels, 2);
  } else {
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
  info.pitch = layout.tiled ? layout.pitch_texels : layout.pitch_texels * 4;
  info.endian = layout.endian;
  info.width = layout.width;
  info.height = layout.height;
  if (layout.physical_address + uint64_t{layout.extent} > physical_memory.size() ||
      !Detile2D(info, physical_memory.subspan(layout.physical_address, layout.extent),
                std::span<uint8_t>(reinterpret_cast<uint8_t*>(rgba_out.data()), texels * 4))) {
    return false;
  }
  const bool exchange = layout.exchange_red_blue;
  if (layout.format == xenos::TextureFormat::k_8_8_8_8) {
    for (uint32_t& word : rgba_out) {
      uint32_t rgb = word & 0x00FFFFFFu;
      if (exchange) {
        rgb = (rgb & 0x00FF00u) | ((rgb >> 16) & 0xFFu) | ((rgb & 0xFFu) << 16);
      }
      word = rgb | 0xFF000000u;
    }
  } else {
    for (uint32_t& word : rgba_out) {
      uint32_t c[3];
      for (int i = 0; i < 3; ++i) {
        c[i] = (((word >> (10 * i)) & 0x3FFu) * 255 + 511) / 1023;
      }
      if (exchange)
        std::swap(c[0], c[2]);
      word = c[0] | (c[1] << 8) | (c[2] << 16) | 0xFF000000u;
    }
  }
  return true;
}

}  // namespace qov::graphics::vulkan
