#include "graphics/vulkan/vulkan_render_target_cache_transfer_shader.h"

#include <glslang/SPIRV/GLSL.std.450.h>

#include <algorithm>

#include "core/logging.h"
#include "graphics/pipeline/shader/spirv_builder.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace util = ui::vulkan::util;

// In-tile addressing.

uint32_t TransferTileWidthPixels(const TransferSampleLayout& layout, uint32_t scale_x) {
  return (80 * scale_x) >>
         (uint32_t{layout.is_64bpp} + uint32_t{layout.msaa == xenos::MsaaSamples::k4X});
}

uint32_t TransferTileHeightPixels(const TransferSampleLayout& layout, uint32_t scale_y) {
  return (16 * scale_y) >> uint32_t{layout.msaa != xenos::MsaaSamples::k1X};
}

TileWordLocation SampleToTileWord(const TransferSampleLayout& layout, uint32_t pixel_x,
                                  uint32_t pixel_y, uint32_t host_sample, uint32_t word) {
  const uint32_t words_log2 = uint32_t{layout.is_64bpp};
  switch (layout.msaa) {
    case xenos::MsaaSamples::k4X:
      return {((pixel_x * 2 + (host_sample & 1)) << words_log2) + word,
              pixel_y * 2 + (host_sample >> 1)};
    case xenos::MsaaSamples::k2X:
      return {(pixel_x << words_log2) + word,
              pixel_y * 2 + (layout.native_2x ? (host_sample & 1) ^ 1 : host_sample >> 1)};
    default:
      return {(pixel_x << words_log2) + word, pixel_y};
  }
}

TileSampleLocation TileWordToSample(const TransferSampleLayout& layout, uint32_t column,
                                    uint32_t row) {
  const uint32_t words_log2 = uint32_t{layout.is_64bpp};
  const uint32_t word = column & ((1u << words_log2) - 1);
  const uint32_t sample_column = column >> words_log2;
  switch (layout.msaa) {
    case xenos::MsaaSamples::k4X:
      return {sample_column >> 1, row >> 1, (sample_column & 1) | (row & 1) << 1, word};
    case xenos::MsaaSamples::k2X:
      return {sample_column, row >> 1, layout.native_2x ? (row & 1) ^ 1 : 3 * (row & 1), word};
    default:
      return {sample_column, row, 0, word};
  }
}

TransferSourceTexel TransferSourceTexelOf(const TransferSampleLayout& dest,
                                          const TransferSampleLayout& source, uint32_t address,
                                          uint32_t dest_x, uint32_t dest_y, uint32_t dest_sample,
                                          uint32_t dest_word, uint32_t scale_x, uint32_t scale_y,
                                          uint32_t edram_tile_count) {
  const uint32_t dest_tile_width = TransferTileWidthPixels(dest, scale_x);
  const uint32_t dest_tile_height = TransferTileHeightPixels(dest, scale_y);
  const uint32_t dest_tile =
      (address & 0x3FF) * (dest_y / dest_tile_height) + dest_x / dest_tile_width;
  TileWordLocation word = SampleToTileWord(dest, dest_x % dest_tile_width,
                                           dest_y % dest_tile_height, dest_sample, dest_word);
  if (dest.is_depth != source.is_depth) {
    word.column = DepthHalfSwapColumn(word.column, scale_x);
  }
  const TileSampleLocation in_tile = TileWordToSample(source, word.column, word.row);
  const uint32_t source_tile =
      (dest_tile + uint32_t(int32_t(address) >> 20)) & (edram_tile_count - 1);
  const uint32_t source_pitch = std::max((address >> 10) & 0x3FF, uint32_t{1});
  return {
      (source_tile % source_pitch) * TransferTileWidthPixels(source, scale_x) + in_tile.pixel_x,
      (source_tile / source_pitch) * TransferTileHeightPixels(source, scale_y) + in_tile.pixel_y,
      in_tile.host_sample, in_tile.word};
}

std::vector<uint32_t> BuildTransferShader(TransferShaderKey key,
                                          const TransferShaderOptions& options) {
  (void)key;
  (void)options;
  return {};
}

// The cache's shaders.

TransferShaderOptions VulkanRenderTargetCache::GetTransferShaderOptions(
    TransferShaderKey key) const {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  TransferShaderOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.edram_tile_count = xenos::GetEdramTileCount();
  options.native_2x_msaa = native_2x_attachments_;
  options.sample_rate_shading = device.properties().sampleRateShading;
  options.stencil_export = device.extensions().ext_shader_stencil_export;
  const TransferKindInfo& info = kTransferKindInfos[std::min(uint32_t(key.mode()), 9u)];
  if (!info.source_is_depth) {
    OwnershipTransferFormatOf(xenos::ColorRenderTargetFormat(key.source_resource_format()),
                              key.source_msaa(), &options.source_is_integer);
  }
  if (info.target == TransferTarget::kColor) {
    OwnershipTransferFormatOf(xenos::ColorRenderTargetFormat(key.dest_resource_format()),
                              key.dest_msaa(), &options.dest_is_integer);
  }
  options.k_16_16_as_float = k_16_16_as_float_;
  options.k_16_16_16_16_as_float = k_16_16_16_16_as_float_;
  options.gamma_as_linear = gamma_stored_as_unorm16_;
  options.float24_round = float24_round_;
  return options;
}

VkShaderModule VulkanRenderTargetCache::GetTransferShader(TransferShaderKey key) {
  auto it = transfer_shaders_.find(key);
  if (it != transfer_shaders_.end()) {
    return it->second;
  }
  const std::vector<uint32_t> code = BuildTransferShader(key, GetTransferShaderOptions(key));
  VkShaderModule module = VK_NULL_HANDLE;
  if (!code.empty()) {
    module = util::CreateShaderModule(command_processor_.GetVulkanDevice(), code.data(),
                                      code.size() * sizeof(uint32_t));
  }
  if (module == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create the render target ownership "
                  "transfer shader 0x{:08X}",
                  key.key);
  }
  transfer_shaders_.emplace(key, module);
  return module;
}

void VulkanRenderTargetCache::DestroyTransferShaders() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  for (auto& [key, module] : transfer_shaders_) {
    if (module != VK_NULL_HANDLE) {
      device.functions().vkDestroyShaderModule(device.device(), module, nullptr);
    }
  }
  transfer_shaders_.clear();
}

}  // namespace qov::graphics::vulkan
