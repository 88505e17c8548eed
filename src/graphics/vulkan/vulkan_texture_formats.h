#pragma once

// How each of the 64 guest texture formats lives on the Vulkan device: the host format of its
// unsigned and its signed interpretation, the compute shader that converts guest data into it,
// the swizzle the host format needs, and whether one image serves both interpretations.
//
// The static table holds the preferred formats; AdjustHostFormatsToDevice replaces what the
// device cannot sample with fallbacks (decompression to RGBA8, 16-bit float for 16-bit
// normalised formats) and drops what has none. Blocks of compressed formats are copied into the
// host image unchanged only when the texture's size is a whole number of blocks; for other sizes
// LookUpHostFormats gives a row that decompresses them.

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>

#include "graphics/pipeline/texture/cache.h"
#include "graphics/xenos.h"
#include "ui/vulkan/vulkan_device.h"

namespace qov::graphics::vulkan {

// The compute shaders that convert guest texture data into host texels or blocks. The gaps are
// reserved and have no shader.
enum TextureLoadShader : uint32_t {
  kTexLoad8bpb = 0,
  kTexLoad16bpb = 1,
  kTexLoad32bpb = 2,
  kTexLoad64bpb = 3,
  kTexLoad128bpb = 4,
  kTexLoad1555_A1R5G5B5 = 5,
  kTexLoad565_R5G6B5 = 6,
  kTexLoad655_R5G6B5 = 7,
  kTexLoad4444_B4G4R4A4 = 9,
  kTexLoadCrY1CbY0_RGBA8 = 11,
  kTexLoadY1CrY0Cb_RGBA8 = 13,
  kTexLoad11_11_10_RGBA16Unorm = 14,
  kTexLoad11_11_10_RGBA16Snorm = 15,
  kTexLoad10_11_11_RGBA16Unorm = 16,
  kTexLoad10_11_11_RGBA16Snorm = 17,
  kTexLoadR16Unorm_Float = 18,
  kTexLoadR16Snorm_Float = 19,
  kTexLoadRG16Unorm_Float = 20,
  kTexLoadRG16Snorm_Float = 21,
  kTexLoadRGBA16Unorm_Float = 22,
  kTexLoadRGBA16Snorm_Float = 23,
  kTexLoadDXT1_RGBA8 = 24,
  kTexLoadDXT2_3_RGBA8 = 25,
  kTexLoadDXT4_5_RGBA8 = 26,
  kTexLoadDXN_RG8 = 27,
  kTexLoadDXT3A_R8 = 28,
  kTexLoadDXT3AAs1111_B4G4R4A4 = 30,
  kTexLoadDXT5A_R8 = 31,
  kTexLoadCTX1_RG8 = 32,
  kTexLoadDepthUnorm24_Float32 = 33,
  kTexLoadDepthFloat24_Float32 = 34,
  // "No shader".
  kTexLoadCount = 35,
};

// The shader's name ("kTexLoadDXT1_RGBA8"); null for the reserved indices and kTexLoadCount.
const char* GetTextureLoadShaderName(TextureLoadShader shader);

// One interpretation (unsigned or signed) of a guest format.
struct HostFormatEntry {
  TextureLoadShader load_shader = kTexLoadCount;
  // VK_FORMAT_UNDEFINED: the device cannot store this interpretation.
  VkFormat format = VK_FORMAT_UNDEFINED;
  // The host image stores the guest's blocks unchanged, so its width and height must be multiples
  // of the guest block's.
  bool block_compressed = false;
  // From the device's optimal-tiling features; false in the static table.
  bool linear_filterable = false;

  bool operator==(const HostFormatEntry&) const = default;
};

struct HostFormatSet {
  HostFormatEntry format_unsigned;
  HostFormatEntry format_signed;
  // Four 3-bit selectors of the host image's components (red at bit 0 up to alpha at bit 9;
  // 0-3 a component, 4 zero, 5 one), applied to every view of the format.
  uint32_t swizzle = TextureCache::kHostSwizzleRGBA;
  // One image of a mutable format serves both interpretations through views of the two formats;
  // otherwise, when both formats exist, the signed interpretation is a texture of its own.
  bool signed_shares_image = false;

  bool operator==(const HostFormatSet&) const = default;
};

using HostFormatTable = std::array<HostFormatSet, xenos::kTextureFormatCount>;

// The preferred formats, before the device is asked.
const HostFormatTable& GetStaticHostFormatTable();

// The row that decompresses a block-compressed guest format (4:2:2, DXT1 to DXT5, DXN, DXT5A),
// used for textures whose size is not a whole number of blocks; null for other formats.
const HostFormatSet* GetDecompressingHostFormatSet(xenos::TextureFormat format);

// Whether the device can sample `format` with linear filtering in optimal tiling.
bool IsHostFormatUsable(const ui::vulkan::VulkanDevice& device, VkFormat format);

// Builds the table for the device from the static one: fallbacks for what it cannot sample with
// linear filtering, the sides it cannot sample at all dropped, the filterability of the rest, the
// shared flags finalised, and an information line for every side that differs from its preferred
// format. False (logged) when neither 16-bit normalised nor 16-bit float RGBA is filterable, since
// the packed 10- and 11-bit formats have nowhere to go.
bool AdjustHostFormatsToDevice(const ui::vulkan::VulkanDevice& device, HostFormatTable& table);

// The row a texture of `key` uses: the table's, or the decompressing one when the row stores
// blocks and the key's size is not a whole number of them.
const HostFormatSet& LookUpHostFormats(const HostFormatTable& table,
                                       const TextureCache::TextureKey& key);

// Whether a texture of `key` is loaded through the signed side of `set`: the key's signed bit for
// a pair of separate images, otherwise only when the unsigned side has no shader.
inline bool IsLoadedAsSigned(const HostFormatSet& set, const TextureCache::TextureKey& key) {
  if (set.format_unsigned.format != VK_FORMAT_UNDEFINED &&
      set.format_signed.format != VK_FORMAT_UNDEFINED && !set.signed_shares_image) {
    return key.signed_separate != 0;
  }
  return set.format_unsigned.load_shader == kTexLoadCount;
}

}  // namespace qov::graphics::vulkan
