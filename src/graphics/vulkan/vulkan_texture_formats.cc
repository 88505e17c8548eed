/*
 * Chooses the Vulkan format, load shader and component swizzle for guest textures. A constant
 * table holds the preferred rows; AdjustHostFormatsToDevice copies it into the caller's table,
 * swaps in fallbacks by what the device reports for optimal tiling, drops sides that cannot be
 * sampled, logs the differences and settles image sharing last. The order matters, because later
 * passes read the formats and flags that earlier ones leave behind. LookUpHostFormats then serves
 * single textures from that table, or from separate constant rows that decompress when a size does
 * not fit whole blocks.
 */
#include "graphics/vulkan/vulkan_texture_formats.h"

#include "core/logging.h"
#include "graphics/texture_format.h"

namespace qov::graphics::vulkan {

namespace {

// The selectors read from the low bits up: 0x688 is 011 010 001 000 in binary, so red takes
// component 0, green 1, blue 2 and alpha 3. The narrower patterns repeat their last component:
// 0x488 gives alpha component 2, and 0x248 gives both blue and alpha component 1.
constexpr uint32_t kRGBA = 0x688;
constexpr uint32_t kRGBB = 0x488;
constexpr uint32_t kRGGG = 0x248;
constexpr uint32_t kRRRR = 0x000;
// 6_5_5 is stored rotated into R5G6B5, with blue and green exchanged.
constexpr uint32_t kRBGG = 0x250;

// An absent side, with both the shader and the format at their "nothing" values. The device pass
// writes this entry over a side that lacks either one, so the passes after it can test the format
// alone.
constexpr HostFormatEntry kNone = {};
// The filterable flag stays false here because no device has been asked yet;
// AdjustHostFormatsToDevice fills it in its copy of the table.
constexpr HostFormatEntry E(TextureLoadShader shader, VkFormat format) {
  return {shader, format, false, false};
}
// Marks the side as stored in blocks, which makes LookUpHostFormats check the texture's size. The
// two 4:2:2 formats use it as well: their unit is a pair of texels, so an odd width does not fit
// them.
constexpr HostFormatEntry B(TextureLoadShader shader, VkFormat format) {
  return {shader, format, true, false};
}

// A row's position is its guest format number, because lookups index the table directly; moving a
// row would silently remap formats. The columns are the unsigned side, the signed side, the
// swizzle and the sharing flag. Sharing is set just where both sides exist and use one shader: k_8
// shares, as R8_UNORM and R8_SNORM both load through kTexLoad8bpb, while k_10_11_11 does not, as
// its two sides are converted by different shaders.
constexpr HostFormatTable kStaticHostFormats = {{
    /*  0 k_1_REVERSE */ {kNone, kNone, kRRRR, false},
    /*  1 k_1 */ {kNone, kNone, kRRRR, false},
    /*  2 k_8 */
    {E(kTexLoad8bpb, VK_FORMAT_R8_UNORM), E(kTexLoad8bpb, VK_FORMAT_R8_SNORM), kRRRR, true},
    /*  3 k_1_5_5_5 */
    {E(kTexLoad1555_A1R5G5B5, VK_FORMAT_A1R5G5B5_UNORM_PACK16), kNone, kRGBA, false},
    /*  4 k_5_6_5 */ {E(kTexLoad565_R5G6B5, VK_FORMAT_R5G6B5_UNORM_PACK16), kNone, kRGBB, false},
    /*  5 k_6_5_5 */ {E(kTexLoad655_R5G6B5, VK_FORMAT_R5G6B5_UNORM_PACK16), kNone, kRBGG, false},
    /*  6 k_8_8_8_8 */
    {E(kTexLoad32bpb, VK_FORMAT_R8G8B8A8_UNORM), E(kTexLoad32bpb, VK_FORMAT_R8G8B8A8_SNORM), kRGBA,
     true},
    /*  7 k_2_10_10_10 */
    {E(kTexLoad32bpb, VK_FORMAT_A2B10G10R10_UNORM_PACK32), kNone, kRGBA, false},
    /*  8 k_8_A */
    {E(kTexLoad8bpb, VK_FORMAT_R8_UNORM), E(kTexLoad8bpb, VK_FORMAT_R8_SNORM), kRRRR, true},
    /*  9 k_8_B */ {kNone, kNone, kRRRR, false},
    /* 10 k_8_8 */
    {E(kTexLoad16bpb, VK_FORMAT_R8G8_UNORM), E(kTexLoad16bpb, VK_FORMAT_R8G8_SNORM), kRGGG, true},
    /* 11 k_Cr_Y1_Cb_Y0_REP */
    {B(kTexLoad32bpb, VK_FORMAT_G8B8G8R8_422_UNORM), kNone, kRGBB, false},
    /* 12 k_Y1_Cr_Y0_Cb_REP */
    {B(kTexLoad32bpb, VK_FORMAT_B8G8R8G8_422_UNORM), kNone, kRGBB, false},
    /* 13 k_16_16_EDRAM */ {kNone, kNone, kRGGG, false},
    /* 14 k_8_8_8_8_A */ {kNone, kNone, kRGBA, false},
    /* 15 k_4_4_4_4 */
    {E(kTexLoad4444_B4G4R4A4, VK_FORMAT_B4G4R4A4_UNORM_PACK16), kNone, kRGBA, false},
    /* 16 k_10_11_11 */
    {E(kTexLoad10_11_11_RGBA16Unorm, VK_FORMAT_R16G16B16A16_UNORM),
     E(kTexLoad10_11_11_RGBA16Snorm, VK_FORMAT_R16G16B16A16_SNORM), kRGBB, false},
    /* 17 k_11_11_10 */
    {E(kTexLoad11_11_10_RGBA16Unorm, VK_FORMAT_R16G16B16A16_UNORM),
     E(kTexLoad11_11_10_RGBA16Snorm, VK_FORMAT_R16G16B16A16_SNORM), kRGBB, false},
    /* 18 k_DXT1 */ {B(kTexLoad64bpb, VK_FORMAT_BC1_RGBA_UNORM_BLOCK), kNone, kRGBA, false},
    /* 19 k_DXT2_3 */ {B(kTexLoad128bpb, VK_FORMAT_BC2_UNORM_BLOCK), kNone, kRGBA, false},
    /* 20 k_DXT4_5 */ {B(kTexLoad128bpb, VK_FORMAT_BC3_UNORM_BLOCK), kNone, kRGBA, false},
    /* 21 k_16_16_16_16_EDRAM */ {kNone, kNone, kRGBA, false},
    /* 22 k_24_8 */
    {E(kTexLoadDepthUnorm24_Float32, VK_FORMAT_R32_SFLOAT),
     E(kTexLoadDepthUnorm24_Float32, VK_FORMAT_R32_SFLOAT), kRRRR, true},
    /* 23 k_24_8_FLOAT */
    {E(kTexLoadDepthFloat24_Float32, VK_FORMAT_R32_SFLOAT),
     E(kTexLoadDepthFloat24_Float32, VK_FORMAT_R32_SFLOAT), kRRRR, true},
    /* 24 k_16 */
    {E(kTexLoad16bpb, VK_FORMAT_R16_UNORM), E(kTexLoad16bpb, VK_FORMAT_R16_SNORM), kRRRR, true},
    /* 25 k_16_16 */
    {E(kTexLoad32bpb, VK_FORMAT_R16G16_UNORM), E(kTexLoad32bpb, VK_FORMAT_R16G16_SNORM), kRGGG,
     true},
    /* 26 k_16_16_16_16 */
    {E(kTexLoad64bpb, VK_FORMAT_R16G16B16A16_UNORM), E(kTexLoad64bpb, VK_FORMAT_R16G16B16A16_SNORM),
     kRGBA, true},
    /* 27 k_16_EXPAND */
    {E(kTexLoad16bpb, VK_FORMAT_R16_SFLOAT), E(kTexLoad16bpb, VK_FORMAT_R16_SFLOAT), kRRRR, true},
    /* 28 k_16_16_EXPAND */
    {E(kTexLoad32bpb, VK_FORMAT_R16G16_SFLOAT), E(kTexLoad32bpb, VK_FORMAT_R16G16_SFLOAT), kRGGG,
     true},
    /* 29 k_16_16_16_16_EXPAND */
    {E(kTexLoad64bpb, VK_FORMAT_R16G16B16A16_SFLOAT),
     E(kTexLoad64bpb, VK_FORMAT_R16G16B16A16_SFLOAT), kRGBA, true},
    /* 30 k_16_FLOAT */
    {E(kTexLoad16bpb, VK_FORMAT_R16_SFLOAT), E(kTexLoad16bpb, VK_FORMAT_R16_SFLOAT), kRRRR, true},
    /* 31 k_16_16_FLOAT */
    {E(kTexLoad32bpb, VK_FORMAT_R16G16_SFLOAT), E(kTexLoad32bpb, VK_FORMAT_R16G16_SFLOAT), kRGGG,
     true},
    /* 32 k_16_16_16_16_FLOAT */
    {E(kTexLoad64bpb, VK_FORMAT_R16G16B16A16_SFLOAT),
     E(kTexLoad64bpb, VK_FORMAT_R16G16B16A16_SFLOAT), kRGBA, true},
    /* 33 k_32 */ {kNone, kNone, kRRRR, false},
    /* 34 k_32_32 */ {kNone, kNone, kRGGG, false},
    /* 35 k_32_32_32_32 */ {kNone, kNone, kRGBA, false},
    /* 36 k_32_FLOAT */
    {E(kTexLoad32bpb, VK_FORMAT_R32_SFLOAT), E(kTexLoad32bpb, VK_FORMAT_R32_SFLOAT), kRRRR, true},
    /* 37 k_32_32_FLOAT */
    {E(kTexLoad64bpb, VK_FORMAT_R32G32_SFLOAT), E(kTexLoad64bpb, VK_FORMAT_R32G32_SFLOAT), kRGGG,
     true},
    /* 38 k_32_32_32_32_FLOAT */
    {E(kTexLoad128bpb, VK_FORMAT_R32G32B32A32_SFLOAT),
     E(kTexLoad128bpb, VK_FORMAT_R32G32B32A32_SFLOAT), kRGBA, true},
    /* 39 k_32_AS_8 */ {kNone, kNone, kRRRR, false},
    /* 40 k_32_AS_8_8 */ {kNone, kNone, kRGGG, false},
    /* 41 k_16_MPEG */ {kNone, kNone, kRRRR, false},
    /* 42 k_16_16_MPEG */ {kNone, kNone, kRGGG, false},
    /* 43 k_8_INTERLACED */ {kNone, kNone, kRRRR, false},
    /* 44 k_32_AS_8_INTERLACED */ {kNone, kNone, kRRRR, false},
    /* 45 k_32_AS_8_8_INTERLACED */ {kNone, kNone, kRGGG, false},
    /* 46 k_16_INTERLACED */ {kNone, kNone, kRRRR, false},
    /* 47 k_16_MPEG_INTERLACED */ {kNone, kNone, kRRRR, false},
    /* 48 k_16_16_MPEG_INTERLACED */ {kNone, kNone, kRGGG, false},
    /* 49 k_DXN */ {B(kTexLoad128bpb, VK_FORMAT_BC5_UNORM_BLOCK), kNone, kRGGG, false},
    /* 50 k_8_8_8_8_AS_16_16_16_16 */
    {E(kTexLoad32bpb, VK_FORMAT_R8G8B8A8_UNORM), E(kTexLoad32bpb, VK_FORMAT_R8G8B8A8_SNORM), kRGBA,
     true},
    /* 51 k_DXT1_AS_16_16_16_16 */
    {B(kTexLoad64bpb, VK_FORMAT_BC1_RGBA_UNORM_BLOCK), kNone, kRGBA, false},
    /* 52 k_DXT2_3_AS_16_16_16_16 */
    {B(kTexLoad128bpb, VK_FORMAT_BC2_UNORM_BLOCK), kNone, kRGBA, false},
    /* 53 k_DXT4_5_AS_16_16_16_16 */
    {B(kTexLoad128bpb, VK_FORMAT_BC3_UNORM_BLOCK), kNone, kRGBA, false},
    /* 54 k_2_10_10_10_AS_16_16_16_16 */
    {E(kTexLoad32bpb, VK_FORMAT_A2B10G10R10_UNORM_PACK32), kNone, kRGBA, false},
    /* 55 k_10_11_11_AS_16_16_16_16 */
    {E(kTexLoad10_11_11_RGBA16Unorm, VK_FORMAT_R16G16B16A16_UNORM),
     E(kTexLoad10_11_11_RGBA16Snorm, VK_FORMAT_R16G16B16A16_SNORM), kRGBB, false},
    /* 56 k_11_11_10_AS_16_16_16_16 */
    {E(kTexLoad11_11_10_RGBA16Unorm, VK_FORMAT_R16G16B16A16_UNORM),
     E(kTexLoad11_11_10_RGBA16Snorm, VK_FORMAT_R16G16B16A16_SNORM), kRGBB, false},
    /* 57 k_32_32_32_FLOAT */ {kNone, kNone, kRGBB, false},
    /* 58 k_DXT3A */ {E(kTexLoadDXT3A_R8, VK_FORMAT_R8_UNORM), kNone, kRRRR, false},
    /* 59 k_DXT5A */ {B(kTexLoad64bpb, VK_FORMAT_BC4_UNORM_BLOCK), kNone, kRRRR, false},
    /* 60 k_CTX1 */ {E(kTexLoadCTX1_RG8, VK_FORMAT_R8G8_UNORM), kNone, kRGGG, false},
    /* 61 k_DXT3A_AS_1_1_1_1 */
    {E(kTexLoadDXT3AAs1111_B4G4R4A4, VK_FORMAT_B4G4R4A4_UNORM_PACK16), kNone, kRGBA, false},
    /* 62 k_8_8_8_8_GAMMA_EDRAM */ {kNone, kNone, kRGBA, false},
    /* 63 k_2_10_10_10_FLOAT_EDRAM */ {kNone, kNone, kRGBA, false},

}};

// Decompressing rows: the signed side is none and nothing is stored as blocks, so any size goes,
// and the RGBA8, RG8 and R8 unsigned formats are linearly filterable on every device.
constexpr HostFormatEntry D(TextureLoadShader shader, VkFormat format) {
  // Filterability is set by hand because these rows stay constant and do not pass through
  // AdjustHostFormatsToDevice, which works it out for the table's rows.
  return {shader, format, false, true};
}
// The swizzles of these rows match those of the corresponding static rows, so a texture's
// components are selected in the same way whether or not its size allows stored blocks.
constexpr HostFormatSet kDecompressCrY1CbY0 = {D(kTexLoadCrY1CbY0_RGBA8, VK_FORMAT_R8G8B8A8_UNORM),
                                               kNone, kRGBB, false};
constexpr HostFormatSet kDecompressY1CrY0Cb = {D(kTexLoadY1CrY0Cb_RGBA8, VK_FORMAT_R8G8B8A8_UNORM),
                                               kNone, kRGBB, false};
constexpr HostFormatSet kDecompressDXT1 = {D(kTexLoadDXT1_RGBA8, VK_FORMAT_R8G8B8A8_UNORM), kNone,
                                           kRGBA, false};
constexpr HostFormatSet kDecompressDXT2_3 = {D(kTexLoadDXT2_3_RGBA8, VK_FORMAT_R8G8B8A8_UNORM),
                                             kNone, kRGBA, false};
constexpr HostFormatSet kDecompressDXT4_5 = {D(kTexLoadDXT4_5_RGBA8, VK_FORMAT_R8G8B8A8_UNORM),
                                             kNone, kRGBA, false};
// Two components are enough: kRGGG selects nothing beyond components 0 and 1.
constexpr HostFormatSet kDecompressDXN = {D(kTexLoadDXN_RG8, VK_FORMAT_R8G8_UNORM), kNone, kRGGG,
                                          false};
// One component is enough: kRRRR reads component 0 for all four outputs.
constexpr HostFormatSet kDecompressDXT5A = {D(kTexLoadDXT5A_R8, VK_FORMAT_R8_UNORM), kNone, kRRRR,
                                            false};

// Indexed by the numeric value of TextureLoadShader, so the null entries must stay at the reserved
// values 8, 10, 12 and 29. Without them, later names would shift: kTexLoadDXT5A_R8 has to sit at
// 31. A new shader needs its name at the matching position.
constexpr const char* kLoadShaderNames[kTexLoadCount] = {
    "kTexLoad8bpb",
    "kTexLoad16bpb",
    "kTexLoad32bpb",
    "kTexLoad64bpb",
    "kTexLoad128bpb",
    "kTexLoad1555_A1R5G5B5",
    "kTexLoad565_R5G6B5",
    "kTexLoad655_R5G6B5",
    nullptr,
    "kTexLoad4444_B4G4R4A4",
    nullptr,
    "kTexLoadCrY1CbY0_RGBA8",
    nullptr,
    "kTexLoadY1CrY0Cb_RGBA8",
    "kTexLoad11_11_10_RGBA16Unorm",
    "kTexLoad11_11_10_RGBA16Snorm",
    "kTexLoad10_11_11_RGBA16Unorm",
    "kTexLoad10_11_11_RGBA16Snorm",
    "kTexLoadR16Unorm_Float",
    "kTexLoadR16Snorm_Float",
    "kTexLoadRG16Unorm_Float",
    "kTexLoadRG16Snorm_Float",
    "kTexLoadRGBA16Unorm_Float",
    "kTexLoadRGBA16Snorm_Float",
    "kTexLoadDXT1_RGBA8",
    "kTexLoadDXT2_3_RGBA8",
    "kTexLoadDXT4_5_RGBA8",
    "kTexLoadDXN_RG8",
    "kTexLoadDXT3A_R8",
    nullptr,
    "kTexLoadDXT3AAs1111_B4G4R4A4",
    "kTexLoadDXT5A_R8",
    "kTexLoadCTX1_RG8",
    "kTexLoadDepthUnorm24_Float32",
    "kTexLoadDepthFloat24_Float32",
};

// Asks the driver on every call and caches nothing. The linear-tiling and buffer features returned
// in the same structure are dropped, so a result says nothing about images created with another
// tiling.
VkFormatFeatureFlags OptimalTilingFeatures(const ui::vulkan::VulkanDevice& device,
                                           VkFormat format) {
  VkFormatProperties properties = {};
  device.vulkan_instance()->functions().vkGetPhysicalDeviceFormatProperties(
      device.physical_device(), format, &properties);
  return properties.optimalTilingFeatures;
}

// A 16-bit normalised row whose sides fall back to 16-bit float one by one.
void FallBackToFloat16(HostFormatSet& row, bool unorm_usable, bool snorm_usable,
                       TextureLoadShader unorm_to_float, TextureLoadShader snorm_to_float,
                       VkFormat unorm, VkFormat snorm, VkFormat sfloat) {
  // The shader and the format have to change together: the replacement shader writes float data,
  // which the normalised format would misread, and the original shader copies the guest's 16-bit
  // integers, which a float view would misread.
  if (!unorm_usable) {
    row.format_unsigned.load_shader = unorm_to_float;
    row.format_unsigned.format = sfloat;
  }
  // Decided apart from the unsigned side, so a row can end up mixed. With UNORM usable and SNORM
  // not, the formats become UNORM and SFLOAT, neither pair below matches, and the row does not
  // share an image.
  if (!snorm_usable) {
    row.format_signed.load_shader = snorm_to_float;
    row.format_signed.format = sfloat;
  }
  // Both SFLOAT is only a candidate here: the two sides then load through different shaders, and
  // the final pass below keeps such pairs apart.
  row.signed_shares_image =
      (row.format_unsigned.format == unorm && row.format_signed.format == snorm) ||
      (row.format_unsigned.format == sfloat && row.format_signed.format == sfloat);
}

}  // namespace

const char* GetTextureLoadShaderName(TextureLoadShader shader) {
  // The bound check also covers kTexLoadCount, which entries without a shader carry and which
  // would index one past the end of the array. Reserved values are inside the bound and give the
  // null stored for them.
  return shader < kTexLoadCount ? kLoadShaderNames[shader] : nullptr;
}

const HostFormatTable& GetStaticHostFormatTable() {
  return kStaticHostFormats;
}

// Returns pointers to constants with static storage, so the result stays valid for the whole run
// and does not depend on an adjusted table. Every format that the static table stores as blocks
// needs a case here, because LookUpHostFormats relies on it for sizes that are not whole blocks.
const HostFormatSet* GetDecompressingHostFormatSet(xenos::TextureFormat format) {
  using xenos::TextureFormat;
  switch (format) {
    case TextureFormat::k_Cr_Y1_Cb_Y0_REP:
      return &kDecompressCrY1CbY0;
    case TextureFormat::k_Y1_Cr_Y0_Cb_REP:
      return &kDecompressY1CrY0Cb;
    case TextureFormat::k_DXT1:
    // The _AS_16_16_16_16 variants have the same static rows as their base formats, so one
    // decompressing row serves both.
    case TextureFormat::k_DXT1_AS_16_16_16_16:
      return &kDecompressDXT1;
    case TextureFormat::k_DXT2_3:
    case TextureFormat::k_DXT2_3_AS_16_16_16_16:
      return &kDecompressDXT2_3;
    case TextureFormat::k_DXT4_5:
    case TextureFormat::k_DXT4_5_AS_16_16_16_16:
      return &kDecompressDXT4_5;
    case TextureFormat::k_DXN:
      return &kDecompressDXN;
    case TextureFormat::k_DXT5A:
      return &kDecompressDXT5A;
    default:
      return nullptr;
  }
}

bool IsHostFormatUsable(const ui::vulkan::VulkanDevice& device, VkFormat format) {
  constexpr VkFormatFeatureFlags kNeeded =
      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  // Comparing with the whole mask requires both bits. A plain non-zero test would accept a format
  // that can be sampled but not linearly filtered.
  return (OptimalTilingFeatures(device, format) & kNeeded) == kNeeded;
}

bool AdjustHostFormatsToDevice(const ui::vulkan::VulkanDevice& device, HostFormatTable& table) {
  using xenos::TextureFormat;
  // Returns a reference into the caller's table, so what is written through it changes the table
  // itself and not a copy.
  auto row = [&table](TextureFormat format) -> HostFormatSet& { return table[uint32_t(format)]; };
  // Replaces the unsigned side only; the swizzle, the signed side and the sharing flag keep their
  // values. Clearing the block flag is what makes LookUpHostFormats accept any size for the row
  // afterwards.
  auto decompress = [](HostFormatSet& set, TextureLoadShader shader, VkFormat format) {
    set.format_unsigned.load_shader = shader;
    set.format_unsigned.format = format;
    set.format_unsigned.block_compressed = false;
  };

  // Discards whatever the caller's table held, so the result depends on the device alone and a
  // repeated call does not build on earlier fallbacks.
  table = kStaticHostFormats;

  // 4:2:2 without the device's own formats: decompressed to RGBA8.
  if (!IsHostFormatUsable(device, VK_FORMAT_G8B8G8R8_422_UNORM)) {
    // This row has no signed side to begin with, so replacing the unsigned one is enough. The
    // kRGBB swizzle stays and makes alpha repeat blue, whatever alpha the RGBA8 image holds.
    HostFormatSet& set = row(TextureFormat::k_Cr_Y1_Cb_Y0_REP);
    decompress(set, kTexLoadCrY1CbY0_RGBA8, VK_FORMAT_R8G8B8A8_UNORM);
    set.signed_shares_image = false;
  }
  if (!IsHostFormatUsable(device, VK_FORMAT_B8G8R8G8_422_UNORM)) {
    HostFormatSet& set = row(TextureFormat::k_Y1_Cr_Y0_Cb_REP);
    decompress(set, kTexLoadY1CrY0Cb_RGBA8, VK_FORMAT_R8G8B8A8_UNORM);
    set.signed_shares_image = false;
  }

  // Asked once, before any row changes.
  const bool r16_unorm = IsHostFormatUsable(device, VK_FORMAT_R16_UNORM);
  const bool r16_snorm = IsHostFormatUsable(device, VK_FORMAT_R16_SNORM);
  const bool rg16_unorm = IsHostFormatUsable(device, VK_FORMAT_R16G16_UNORM);
  const bool rg16_snorm = IsHostFormatUsable(device, VK_FORMAT_R16G16_SNORM);
  // The two RGBA16 answers are used twice: for the packed 10- and 11-bit rows just below, and for
  // k_16_16_16_16 further down.
  const bool rgba16_unorm = IsHostFormatUsable(device, VK_FORMAT_R16G16B16A16_UNORM);
  const bool rgba16_snorm = IsHostFormatUsable(device, VK_FORMAT_R16G16B16A16_SNORM);

  // The packed 10- and 11-bit formats are widened to RGBA16; float is their last resort.
  if (!rgba16_unorm || !rgba16_snorm) {
    if (!IsHostFormatUsable(device, VK_FORMAT_R16G16B16A16_SFLOAT)) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanTextureCache: Neither normalized nor float16 RGBA16 formats are "
                    "linearly filterable for 10_11_11/11_11_10 texture fallback");
      // The table is only partly built at this point: reset to the static rows, perhaps with 4:2:2
      // fallbacks, but with no filterability recorded and no unsupported side dropped. Its
      // contents are meaningful only when the function returns true.
      return false;
    }
    QOV_LOG_WARN(kLogGpu,
                 "VulkanTextureCache: Using RGBA16 float fallback for 10_11_11 / 11_11_10 "
                 "textures");
    for (TextureFormat format :
         {TextureFormat::k_10_11_11, TextureFormat::k_11_11_10,
          TextureFormat::k_10_11_11_AS_16_16_16_16, TextureFormat::k_11_11_10_AS_16_16_16_16}) {
      HostFormatSet& set = row(format);
      set.format_unsigned.format = VK_FORMAT_R16G16B16A16_SFLOAT;
      set.format_signed.format = VK_FORMAT_R16G16B16A16_SFLOAT;
      set.signed_shares_image = false;
    }
  }

  // BC1 to BC3 decompressed to RGBA8; the _AS_16_16_16_16 rows follow their base rows.
  struct BlockFallback {
    // The block format the device is tested for; the other members say which two rows to change
    // and which shader decompresses them.
    VkFormat format;
    TextureFormat guest_format;
    TextureFormat guest_format_as_16;
    TextureLoadShader shader;
  };
  for (const BlockFallback& fallback : {
           BlockFallback{VK_FORMAT_BC1_RGBA_UNORM_BLOCK, TextureFormat::k_DXT1,
                         TextureFormat::k_DXT1_AS_16_16_16_16, kTexLoadDXT1_RGBA8},
           BlockFallback{VK_FORMAT_BC2_UNORM_BLOCK, TextureFormat::k_DXT2_3,
                         TextureFormat::k_DXT2_3_AS_16_16_16_16, kTexLoadDXT2_3_RGBA8},
           BlockFallback{VK_FORMAT_BC3_UNORM_BLOCK, TextureFormat::k_DXT4_5,
                         TextureFormat::k_DXT4_5_AS_16_16_16_16, kTexLoadDXT4_5_RGBA8},
       }) {
    if (!IsHostFormatUsable(device, fallback.format)) {
      decompress(row(fallback.guest_format), fallback.shader, VK_FORMAT_R8G8B8A8_UNORM);
      // Copies the finished row, so it has to come after the base row is changed. The two static
      // rows are equal to start with, so nothing particular to the variant is lost.
      row(fallback.guest_format_as_16) = row(fallback.guest_format);
    }
  }
  if (!IsHostFormatUsable(device, VK_FORMAT_BC5_UNORM_BLOCK)) {
    // RG8 replaces BC5 without a new swizzle, since the row's kRGGG already reads just the two
    // components that both formats have. The same holds for R8 and BC4 below, with kRRRR.
    decompress(row(TextureFormat::k_DXN), kTexLoadDXN_RG8, VK_FORMAT_R8G8_UNORM);
  }
  if (!IsHostFormatUsable(device, VK_FORMAT_BC4_UNORM_BLOCK)) {
    decompress(row(TextureFormat::k_DXT5A), kTexLoadDXT5A_R8, VK_FORMAT_R8_UNORM);
  }

  // These three calls cover the guest formats that hold 16-bit normalised data. The _EXPAND and
  // _FLOAT rows use SFLOAT from the start and need no such fallback.
  FallBackToFloat16(row(TextureFormat::k_16), r16_unorm, r16_snorm, kTexLoadR16Unorm_Float,
                    kTexLoadR16Snorm_Float, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM,
                    VK_FORMAT_R16_SFLOAT);
  FallBackToFloat16(row(TextureFormat::k_16_16), rg16_unorm, rg16_snorm, kTexLoadRG16Unorm_Float,
                    kTexLoadRG16Snorm_Float, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM,
                    VK_FORMAT_R16G16_SFLOAT);
  FallBackToFloat16(row(TextureFormat::k_16_16_16_16), rgba16_unorm, rgba16_snorm,
                    kTexLoadRGBA16Unorm_Float, kTexLoadRGBA16Snorm_Float,
                    VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
                    VK_FORMAT_R16G16B16A16_SFLOAT);

  // Every side: a shader needs a format and a format a shader; what cannot be sampled at all is
  // dropped, and linear filtering is recorded (its lack only makes samplers point-filter).
  for (HostFormatSet& set : table) {
    // Pointers to the two sides, so that the assignments below reach the table.
    for (HostFormatEntry* entry : {&set.format_unsigned, &set.format_signed}) {
      // Either value missing clears the whole side, which keeps the shader and the format
      // consistent: IsLoadedAsSigned tests the shader, while the passes below test the format.
      if (entry->format == VK_FORMAT_UNDEFINED || entry->load_shader == kTexLoadCount) {
        *entry = kNone;
        continue;
      }
      // Asked again for the format now in the row, which may be a fallback chosen above and not
      // the static one.
      const VkFormatFeatureFlags features = OptimalTilingFeatures(device, entry->format);
      // Only sampling is required here, unlike in IsHostFormatUsable. Rows such as k_32_FLOAT were
      // not tested earlier, and they remain in the table on a device that can sample R32_SFLOAT
      // but cannot filter it linearly.
      if (!(features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) {
        *entry = kNone;
        continue;
      }
      entry->linear_filterable =
          (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
    }
  }

  // Compares the result with the static rows, so it has to run after unsupported sides are
  // dropped. It only reports and changes nothing in the table.
  for (uint32_t i = 0; i < xenos::kTextureFormatCount; ++i) {
    const char* name = TextureFormatInfo::Get(i).name;
    const HostFormatSet& preferred = kStaticHostFormats[i];
    const HostFormatSet& adjusted = table[i];
    for (bool is_signed : {false, true}) {
      const HostFormatEntry& preferred_side =
          is_signed ? preferred.format_signed : preferred.format_unsigned;
      const HostFormatEntry& side = is_signed ? adjusted.format_signed : adjusted.format_unsigned;
      // No host format was wanted for this side, so its absence is not a lack of the device and is
      // not logged.
      if (preferred_side.format == VK_FORMAT_UNDEFINED) {
        continue;
      }
      const char* interpretation = is_signed ? "signed" : "unsigned";
      if (side.format == VK_FORMAT_UNDEFINED) {
        QOV_LOG_INFO(kLogGpu,
                     "VulkanTextureCache: Format {} ({}) is not supported by the device "
                     "(preferred Vulkan format is {})",
                     name, interpretation, uint32_t(preferred_side.format));
      } else if (side.format != preferred_side.format) {
        // Formats are logged as their numeric VkFormat values. A device without BC1 reports k_DXT1
        // as using 37 (R8G8B8A8_UNORM) instead of the preferred 133 (BC1_RGBA_UNORM_BLOCK).
        QOV_LOG_INFO(kLogGpu,
                     "VulkanTextureCache: Format {} ({}) is supported via a fallback format "
                     "(using the Vulkan format {} instead of the preferred {})",
                     name, interpretation, uint32_t(side.format), uint32_t(preferred_side.format));
      }
    }
  }

  // Sharing needs both formats, one load shader (one image holds one conversion of the guest
  // data: unorm-to-float and snorm-to-float data must not share it even when both land in
  // SFLOAT) and one block size; one format for both makes sharing free.
  for (HostFormatSet& set : table) {
    const HostFormatEntry& u = set.format_unsigned;
    const HostFormatEntry& s = set.format_signed;
    // False when the device pass dropped a side, which clears a sharing flag carried over from the
    // static row.
    const bool both = u.format != VK_FORMAT_UNDEFINED && s.format != VK_FORMAT_UNDEFINED;
    // The flag on the right is still the earlier value, and it vouches for pairs of different
    // formats. k_8 keeps sharing: one shader, two formats, flag set. If k_16 falls back on both
    // sides, the formats are equal but the shaders are 18 and 19, so the flag is cleared and the
    // signed side gets an image of its own.
    set.signed_shares_image = both && u.load_shader == s.load_shader &&
                              (u.format == s.format || set.signed_shares_image) &&
                              u.block_compressed == s.block_compressed;
  }
  return true;
}

// The reference points either into the given table or at a constant row, so the caller must keep
// the table alive while using it.
const HostFormatSet& LookUpHostFormats(const HostFormatTable& table,
                                       const TextureCache::TextureKey& key) {
  const HostFormatSet& set = table[key.format];
  // Rows without stored blocks take any size, including rows that the device pass has already
  // switched to decompression.
  if (!set.format_unsigned.block_compressed && !set.format_signed.block_compressed) {
    return set;
  }
  const TextureFormatInfo& info = TextureFormatInfo::Get(key.format);
  // Both dimensions must be whole multiples. With 4x4 blocks, 128x64 keeps the stored blocks, but
  // 130x64 leaves a remainder of 2 in width and goes on to the decompressing row.
  if ((key.GetWidth() % info.block_width) == 0 && (key.GetHeight() % info.block_height) == 0) {
    return set;
  }
  const HostFormatSet* decompressing = GetDecompressingHostFormatSet(key.GetFormat());
  // The table's own row is the answer when no decompressing row exists, so the function returns a
  // valid reference for any format it can index.
  return decompressing ? *decompressing : set;
}

}  // namespace qov::graphics::vulkan
