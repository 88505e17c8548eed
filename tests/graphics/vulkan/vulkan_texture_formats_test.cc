// The host texture format table on lavapipe under the validation layer: the table lavapipe gets,
// the tables of devices lacking BC1-BC3, BC4/BC5 or 16-bit normalised formats (masked format
// features), the information lines and the one start-up failure, and the lookup that decompresses
// blocks of sizes that are not whole blocks.

#include "graphics/vulkan/vulkan_texture_formats.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "graphics/texture_format.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan {
namespace {

using ui::vulkan::testing::CapabilityMasks;
using xenos::TextureFormat;

// A format that loses both bits can no longer be sampled at all, so the adjustment has to find
// another format or drop the side. Tests that hide just the linear bit name it directly, since
// that leaves the format usable with point sampling.
constexpr VkFormatFeatureFlags kSampledLinear =
    VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;

// Gives table rows a readable format name. A format outside the map prints as its decimal enum
// value, so an unexpected choice still yields a distinct row that can be looked up, not an empty
// one.
std::string FormatName(VkFormat format) {
  static const std::map<VkFormat, const char*> kNames = {
      {VK_FORMAT_UNDEFINED, "-"},
      {VK_FORMAT_R8_UNORM, "R8_UNORM"},
      {VK_FORMAT_R8_SNORM, "R8_SNORM"},
      {VK_FORMAT_R8G8_UNORM, "R8G8_UNORM"},
      {VK_FORMAT_R8G8_SNORM, "R8G8_SNORM"},
      {VK_FORMAT_R8G8B8A8_UNORM, "R8G8B8A8_UNORM"},
      {VK_FORMAT_R8G8B8A8_SNORM, "R8G8B8A8_SNORM"},
      {VK_FORMAT_A1R5G5B5_UNORM_PACK16, "A1R5G5B5_UNORM_PACK16"},
      {VK_FORMAT_R5G6B5_UNORM_PACK16, "R5G6B5_UNORM_PACK16"},
      {VK_FORMAT_B4G4R4A4_UNORM_PACK16, "B4G4R4A4_UNORM_PACK16"},
      {VK_FORMAT_A2B10G10R10_UNORM_PACK32, "A2B10G10R10_UNORM_PACK32"},
      {VK_FORMAT_G8B8G8R8_422_UNORM, "G8B8G8R8_422_UNORM"},
      {VK_FORMAT_B8G8R8G8_422_UNORM, "B8G8R8G8_422_UNORM"},
      {VK_FORMAT_R16_UNORM, "R16_UNORM"},
      {VK_FORMAT_R16_SNORM, "R16_SNORM"},
      {VK_FORMAT_R16_SFLOAT, "R16_SFLOAT"},
      {VK_FORMAT_R16G16_UNORM, "R16G16_UNORM"},
      {VK_FORMAT_R16G16_SNORM, "R16G16_SNORM"},
      {VK_FORMAT_R16G16_SFLOAT, "R16G16_SFLOAT"},
      {VK_FORMAT_R16G16B16A16_UNORM, "R16G16B16A16_UNORM"},
      {VK_FORMAT_R16G16B16A16_SNORM, "R16G16B16A16_SNORM"},
      {VK_FORMAT_R16G16B16A16_SFLOAT, "R16G16B16A16_SFLOAT"},
      {VK_FORMAT_R32_SFLOAT, "R32_SFLOAT"},
      {VK_FORMAT_R32G32_SFLOAT, "R32G32_SFLOAT"},
      {VK_FORMAT_R32G32B32A32_SFLOAT, "R32G32B32A32_SFLOAT"},
      {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, "BC1_RGBA_UNORM_BLOCK"},
      {VK_FORMAT_BC2_UNORM_BLOCK, "BC2_UNORM_BLOCK"},
      {VK_FORMAT_BC3_UNORM_BLOCK, "BC3_UNORM_BLOCK"},
      {VK_FORMAT_BC4_UNORM_BLOCK, "BC4_UNORM_BLOCK"},
      {VK_FORMAT_BC5_UNORM_BLOCK, "BC5_UNORM_BLOCK"},
  };
  auto it = kNames.find(format);
  // Both branches convert to std::string here, so the map's literal is copied into the result.
  return it != kNames.end() ? it->second : std::to_string(uint32_t(format));
}

// Decodes four 3-bit selectors, the lowest bits first: 0 to 3 pick R, G, B, A, 4 and 5 the
// constants 0 and 1, and 6 or 7 print as a question mark. For example 0x488 (1160) gives 0, then
// 145 & 7 = 1, then 18 & 7 = 2, then 2, which reads RGBB.
std::string SwizzleText(uint32_t swizzle) {
  std::string text;
  for (uint32_t i = 0; i < 4; ++i) {
    // The mask keeps the index within 0 to 7, which matches the eight characters of the literal,
    // so no swizzle value can read past it.
    text += "RGBA01??"[(swizzle >> (3 * i)) & 7];
  }
  return text;
}

// Describes one side of a pair. It prints "none" just when both the format and the shader are
// absent; a half-filled entry shows up as "no shader" or with "-" for its format, so it cannot
// pass for an empty side in a comparison.
std::string EntryText(const HostFormatEntry& entry) {
  if (entry.format == VK_FORMAT_UNDEFINED && entry.load_shader == kTexLoadCount) {
    return "none";
  }
  // A null name is replaced before the concatenation, because std::string must not be built from a
  // null pointer.
  const char* shader = GetTextureLoadShaderName(entry.load_shader);
  std::string text = std::string(shader ? shader : "no shader") + " " + FormatName(entry.format);
  if (entry.block_compressed) {
    text += " block";
  }
  // Only the lack of linear filtering is marked, which keeps ordinary rows short. Empty sides have
  // already returned as "none", so their flags never reach the text.
  if (!entry.linear_filterable) {
    text += " point";
  }
  return text;
}

// One line per row: "24 k_16: <unsigned> / <signed> RRRR shared".
std::string RowText(uint32_t index, const HostFormatSet& set) {
  // The swizzle and the sharing flag belong to the set, not to a side, so they come once at the
  // end. "shared" can follow two different formats, as in row 2, where R8_UNORM and R8_SNORM are
  // both loaded by kTexLoad8bpb.
  return std::to_string(index) + " " + TextureFormatInfo::Get(index).name + ": " +
         EntryText(set.format_unsigned) + " / " + EntryText(set.format_signed) + " " +
         SwizzleText(set.swizzle) + (set.signed_shares_image ? " shared" : "");
}

// Element i is the row of guest format i. The masked tests rely on this when they overwrite
// expected rows by index, and comparing the whole vector also catches changes in rows a test did
// not mean to touch.
std::vector<std::string> TableText(const HostFormatTable& table) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < xenos::kTextureFormatCount; ++i) {
    lines.push_back(RowText(i, table[i]));
  }
  return lines;
}

// lavapipe as it is: everything filterable, no 4:2:2 formats (decompressed to RGBA8).
const std::vector<std::string> kLavapipeTable = {
    "0 k_1_REVERSE: none / none RRRR",
    "1 k_1: none / none RRRR",
    "2 k_8: kTexLoad8bpb R8_UNORM / kTexLoad8bpb R8_SNORM RRRR shared",
    "3 k_1_5_5_5: kTexLoad1555_A1R5G5B5 A1R5G5B5_UNORM_PACK16 / none RGBA",
    "4 k_5_6_5: kTexLoad565_R5G6B5 R5G6B5_UNORM_PACK16 / none RGBB",
    "5 k_6_5_5: kTexLoad655_R5G6B5 R5G6B5_UNORM_PACK16 / none RBGG",
    "6 k_8_8_8_8: kTexLoad32bpb R8G8B8A8_UNORM / kTexLoad32bpb R8G8B8A8_SNORM RGBA shared",
    "7 k_2_10_10_10: kTexLoad32bpb A2B10G10R10_UNORM_PACK32 / none RGBA",
    "8 k_8_A: kTexLoad8bpb R8_UNORM / kTexLoad8bpb R8_SNORM RRRR shared",
    "9 k_8_B: none / none RRRR",
    "10 k_8_8: kTexLoad16bpb R8G8_UNORM / kTexLoad16bpb R8G8_SNORM RGGG shared",
    "11 k_Cr_Y1_Cb_Y0_REP: kTexLoadCrY1CbY0_RGBA8 R8G8B8A8_UNORM / none RGBB",
    "12 k_Y1_Cr_Y0_Cb_REP: kTexLoadY1CrY0Cb_RGBA8 R8G8B8A8_UNORM / none RGBB",
    "13 k_16_16_EDRAM: none / none RGGG",
    "14 k_8_8_8_8_A: none / none RGBA",
    "15 k_4_4_4_4: kTexLoad4444_B4G4R4A4 B4G4R4A4_UNORM_PACK16 / none RGBA",
    "16 k_10_11_11: kTexLoad10_11_11_RGBA16Unorm R16G16B16A16_UNORM / kTexLoad10_11_11_RGBA16Snorm "
    "R16G16B16A16_SNORM RGBB",
    "17 k_11_11_10: kTexLoad11_11_10_RGBA16Unorm R16G16B16A16_UNORM / kTexLoad11_11_10_RGBA16Snorm "
    "R16G16B16A16_SNORM RGBB",
    "18 k_DXT1: kTexLoad64bpb BC1_RGBA_UNORM_BLOCK block / none RGBA",
    "19 k_DXT2_3: kTexLoad128bpb BC2_UNORM_BLOCK block / none RGBA",
    "20 k_DXT4_5: kTexLoad128bpb BC3_UNORM_BLOCK block / none RGBA",
    "21 k_16_16_16_16_EDRAM: none / none RGBA",
    "22 k_24_8: kTexLoadDepthUnorm24_Float32 R32_SFLOAT / kTexLoadDepthUnorm24_Float32 R32_SFLOAT "
    "RRRR shared",
    "23 k_24_8_FLOAT: kTexLoadDepthFloat24_Float32 R32_SFLOAT / kTexLoadDepthFloat24_Float32 "
    "R32_SFLOAT RRRR shared",
    "24 k_16: kTexLoad16bpb R16_UNORM / kTexLoad16bpb R16_SNORM RRRR shared",
    "25 k_16_16: kTexLoad32bpb R16G16_UNORM / kTexLoad32bpb R16G16_SNORM RGGG shared",
    "26 k_16_16_16_16: kTexLoad64bpb R16G16B16A16_UNORM / kTexLoad64bpb R16G16B16A16_SNORM RGBA "
    "shared",
    "27 k_16_EXPAND: kTexLoad16bpb R16_SFLOAT / kTexLoad16bpb R16_SFLOAT RRRR shared",
    "28 k_16_16_EXPAND: kTexLoad32bpb R16G16_SFLOAT / kTexLoad32bpb R16G16_SFLOAT RGGG shared",
    "29 k_16_16_16_16_EXPAND: kTexLoad64bpb R16G16B16A16_SFLOAT / kTexLoad64bpb "
    "R16G16B16A16_SFLOAT RGBA shared",
    "30 k_16_FLOAT: kTexLoad16bpb R16_SFLOAT / kTexLoad16bpb R16_SFLOAT RRRR shared",
    "31 k_16_16_FLOAT: kTexLoad32bpb R16G16_SFLOAT / kTexLoad32bpb R16G16_SFLOAT RGGG shared",
    "32 k_16_16_16_16_FLOAT: kTexLoad64bpb R16G16B16A16_SFLOAT / kTexLoad64bpb R16G16B16A16_SFLOAT "
    "RGBA shared",
    "33 k_32: none / none RRRR",
    "34 k_32_32: none / none RGGG",
    "35 k_32_32_32_32: none / none RGBA",
    "36 k_32_FLOAT: kTexLoad32bpb R32_SFLOAT / kTexLoad32bpb R32_SFLOAT RRRR shared",
    "37 k_32_32_FLOAT: kTexLoad64bpb R32G32_SFLOAT / kTexLoad64bpb R32G32_SFLOAT RGGG shared",
    "38 k_32_32_32_32_FLOAT: kTexLoad128bpb R32G32B32A32_SFLOAT / kTexLoad128bpb "
    "R32G32B32A32_SFLOAT RGBA shared",
    "39 k_32_AS_8: none / none RRRR",
    "40 k_32_AS_8_8: none / none RGGG",
    "41 k_16_MPEG: none / none RRRR",
    "42 k_16_16_MPEG: none / none RGGG",
    "43 k_8_INTERLACED: none / none RRRR",
    "44 k_32_AS_8_INTERLACED: none / none RRRR",
    "45 k_32_AS_8_8_INTERLACED: none / none RGGG",
    "46 k_16_INTERLACED: none / none RRRR",
    "47 k_16_MPEG_INTERLACED: none / none RRRR",
    "48 k_16_16_MPEG_INTERLACED: none / none RGGG",
    "49 k_DXN: kTexLoad128bpb BC5_UNORM_BLOCK block / none RGGG",
    "50 k_8_8_8_8_AS_16_16_16_16: kTexLoad32bpb R8G8B8A8_UNORM / kTexLoad32bpb R8G8B8A8_SNORM RGBA "
    "shared",
    "51 k_DXT1_AS_16_16_16_16: kTexLoad64bpb BC1_RGBA_UNORM_BLOCK block / none RGBA",
    "52 k_DXT2_3_AS_16_16_16_16: kTexLoad128bpb BC2_UNORM_BLOCK block / none RGBA",
    "53 k_DXT4_5_AS_16_16_16_16: kTexLoad128bpb BC3_UNORM_BLOCK block / none RGBA",
    "54 k_2_10_10_10_AS_16_16_16_16: kTexLoad32bpb A2B10G10R10_UNORM_PACK32 / none RGBA",
    "55 k_10_11_11_AS_16_16_16_16: kTexLoad10_11_11_RGBA16Unorm R16G16B16A16_UNORM / "
    "kTexLoad10_11_11_RGBA16Snorm R16G16B16A16_SNORM RGBB",
    "56 k_11_11_10_AS_16_16_16_16: kTexLoad11_11_10_RGBA16Unorm R16G16B16A16_UNORM / "
    "kTexLoad11_11_10_RGBA16Snorm R16G16B16A16_SNORM RGBB",
    "57 k_32_32_32_FLOAT: none / none RGBB",
    "58 k_DXT3A: kTexLoadDXT3A_R8 R8_UNORM / none RRRR",
    "59 k_DXT5A: kTexLoad64bpb BC4_UNORM_BLOCK block / none RRRR",
    "60 k_CTX1: kTexLoadCTX1_RG8 R8G8_UNORM / none RGGG",
    "61 k_DXT3A_AS_1_1_1_1: kTexLoadDXT3AAs1111_B4G4R4A4 B4G4R4A4_UNORM_PACK16 / none RGBA",
    "62 k_8_8_8_8_GAMMA_EDRAM: none / none RGBA",
    "63 k_2_10_10_10_FLOAT_EDRAM: none / none RGBA",
};

// Supplies the device the tests query. Each test fills its own HostFormatTable, so no table
// carries over from one test to the next.
class HostFormatsTest : public ui::vulkan::testing::VulkanTest {
 protected:
  HostFormatsTest() : VulkanTest(Options{false, true, false}) {}
};

TEST_F(HostFormatsTest, LavapipeTableAndItsInformationLines) {
  // The capture has to exist before the adjustment runs, and at info level, because the fallback
  // lines checked below are logged as info.
  qov::test::LogCapture log(spdlog::level::info);
  HostFormatTable table;
  ASSERT_TRUE(AdjustHostFormatsToDevice(device(), table));
  // A difference in any row fails here, including rows that are expected to stay "none".
  EXPECT_EQ(TableText(table), kLavapipeTable);
  // Only the two 4:2:2 rows differ from the preferred formats.
  EXPECT_EQ(log.Count("VulkanTextureCache: Format "), 2u);
  // Format numbers in the messages are VkFormat values: 37 is R8G8B8A8_UNORM, the format shown in
  // rows 11 and 12, while 1000156000 and 1000156001 are the two 4:2:2 formats. With the count of
  // two above, these checks account for every line with that prefix.
  EXPECT_TRUE(log.Has(
      "[info] [gpu] VulkanTextureCache: Format k_Cr_Y1_Cb_Y0_REP (unsigned) is supported via a "
      "fallback format (using the Vulkan format 37 instead of the preferred 1000156000)"));
  EXPECT_TRUE(log.Has(
      "VulkanTextureCache: Format k_Y1_Cr_Y0_Cb_REP (unsigned) is supported via a fallback format "
      "(using the Vulkan format 37 instead of the preferred 1000156001)"));
  // The float fallback warning concerns the packed 10_11_11 and 11_11_10 formats, which keep their
  // 16-bit normalised formats here.
  EXPECT_FALSE(log.Has("float fallback"));
}

// Each masked device's table is lavapipe's with the listed rows replaced.
struct MaskedCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // characters that GoogleTest accepts there.
  const char* name;
  // Formats that lose both bits of kSampledLinear before the table is built.
  std::vector<VkFormat> masked;
  // Full replacement rows keyed by guest format index. A row that changes but is not listed here
  // fails the test, so a mask that also affects an _AS_ variant needs that variant's row too. The
  // log check below is skipped when its text is null.
  std::map<uint32_t, std::string> rows;
  // A line the adjustment logs, beyond the information lines.
  const char* logged = nullptr;
};

class MaskedHostFormatsTest : public HostFormatsTest,
                              public ::testing::WithParamInterface<MaskedCase> {};

TEST_P(MaskedHostFormatsTest, Table) {
  const MaskedCase& test_case = GetParam();
  // The features are hidden before the adjustment is called, so that the table is chosen from the
  // reduced set.
  CapabilityMasks masks(device());
  for (VkFormat format : test_case.masked) {
    masks.HideFormatFeatures(format, kSampledLinear);
  }
  qov::test::LogCapture log(spdlog::level::info);
  HostFormatTable table;
  // A missing format in these cases must lead to a fallback or a dropped side, never to a failed
  // start-up. The assertion also stops the test before it compares a table that was not
  // successfully adjusted.
  ASSERT_TRUE(AdjustHostFormatsToDevice(device(), table));
  // Works on a copy, because kLavapipeTable is the common baseline of the other cases.
  std::vector<std::string> expected = kLavapipeTable;
  for (const auto& [index, row] : test_case.rows) {
    expected[index] = row;
  }
  EXPECT_EQ(TableText(table), expected);
  if (test_case.logged) {
    // Exactly one match is required, so a message repeated for the same format and side fails as
    // well.
    EXPECT_EQ(log.Count(test_case.logged), 1u) << test_case.logged;
  }
}

// Hiding BC1, for instance, turns row 18 from kTexLoad64bpb with a BC1 block format into
// kTexLoadDXT1_RGBA8 with R8G8B8A8_UNORM, and row 51 follows with a log line of its own. In
// NoRGBA16Unorm the signed side of the packed formats moves to float although R16G16B16A16_SNORM
// is still available, while row 26 keeps it. The numbers in the messages are VkFormat values: 133
// is BC1_RGBA_UNORM_BLOCK, 76 R16_SFLOAT, 71 R16_SNORM and 38 R8G8B8A8_SNORM.
INSTANTIATE_TEST_SUITE_P(
    Devices, MaskedHostFormatsTest,
    ::testing::Values(
        // Decompressed to RGBA8 and the _AS_16_16_16_16 rows copied from their base rows.
        MaskedCase{
            "NoBC1To3",
            {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC3_UNORM_BLOCK},
            {{18, "18 k_DXT1: kTexLoadDXT1_RGBA8 R8G8B8A8_UNORM / none RGBA"},
             {19, "19 k_DXT2_3: kTexLoadDXT2_3_RGBA8 R8G8B8A8_UNORM / none RGBA"},
             {20, "20 k_DXT4_5: kTexLoadDXT4_5_RGBA8 R8G8B8A8_UNORM / none RGBA"},
             {51, "51 k_DXT1_AS_16_16_16_16: kTexLoadDXT1_RGBA8 R8G8B8A8_UNORM / none RGBA"},
             {52, "52 k_DXT2_3_AS_16_16_16_16: kTexLoadDXT2_3_RGBA8 R8G8B8A8_UNORM / none RGBA"},
             {53,
              "53 k_DXT4_5_AS_16_16_16_16: kTexLoadDXT4_5_RGBA8 R8G8B8A8_UNORM / none "
              "RGBA"}},
            "VulkanTextureCache: Format k_DXT1_AS_16_16_16_16 (unsigned) is supported via "
            "a fallback format (using the Vulkan format 37 instead of the preferred 133)"},
        MaskedCase{"NoBC4And5",
                   {VK_FORMAT_BC4_UNORM_BLOCK, VK_FORMAT_BC5_UNORM_BLOCK},
                   {{49, "49 k_DXN: kTexLoadDXN_RG8 R8G8_UNORM / none RGGG"},
                    {59, "59 k_DXT5A: kTexLoadDXT5A_R8 R8_UNORM / none RRRR"}}},
        // The packed formats widen to float, each side through its own shader, so no row
        // shares; k_16_16_16_16 falls back on its unsigned side alone.
        MaskedCase{"NoRGBA16Unorm",
                   {VK_FORMAT_R16G16B16A16_UNORM},
                   {{16,
                     "16 k_10_11_11: kTexLoad10_11_11_RGBA16Unorm R16G16B16A16_SFLOAT / "
                     "kTexLoad10_11_11_RGBA16Snorm R16G16B16A16_SFLOAT RGBB"},
                    {17,
                     "17 k_11_11_10: kTexLoad11_11_10_RGBA16Unorm R16G16B16A16_SFLOAT / "
                     "kTexLoad11_11_10_RGBA16Snorm R16G16B16A16_SFLOAT RGBB"},
                    {26,
                     "26 k_16_16_16_16: kTexLoadRGBA16Unorm_Float R16G16B16A16_SFLOAT / "
                     "kTexLoad64bpb R16G16B16A16_SNORM RGBA"},
                    {55,
                     "55 k_10_11_11_AS_16_16_16_16: kTexLoad10_11_11_RGBA16Unorm "
                     "R16G16B16A16_SFLOAT / kTexLoad10_11_11_RGBA16Snorm R16G16B16A16_SFLOAT "
                     "RGBB"},
                    {56,
                     "56 k_11_11_10_AS_16_16_16_16: kTexLoad11_11_10_RGBA16Unorm "
                     "R16G16B16A16_SFLOAT / kTexLoad11_11_10_RGBA16Snorm R16G16B16A16_SFLOAT "
                     "RGBB"}},
                   "[warning] [gpu] VulkanTextureCache: Using RGBA16 float fallback for 10_11_11 "
                   "/ 11_11_10 textures"},
        // Both sides land in R16_SFLOAT through different conversions: one image cannot hold
        // both, so the pair is not shared.
        MaskedCase{"NoR16Norm",
                   {VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM},
                   {{24,
                     "24 k_16: kTexLoadR16Unorm_Float R16_SFLOAT / kTexLoadR16Snorm_Float "
                     "R16_SFLOAT RRRR"}},
                   "VulkanTextureCache: Format k_16 (signed) is supported via a fallback format "
                   "(using the Vulkan format 76 instead of the preferred 71)"},
        // A side that cannot be sampled at all is dropped and its interpretation reported.
        MaskedCase{"NoR8G8B8A8Snorm",
                   {VK_FORMAT_R8G8B8A8_SNORM},
                   {{6, "6 k_8_8_8_8: kTexLoad32bpb R8G8B8A8_UNORM / none RGBA"},
                    {50, "50 k_8_8_8_8_AS_16_16_16_16: kTexLoad32bpb R8G8B8A8_UNORM / none RGBA"}},
                   "VulkanTextureCache: Format k_8_8_8_8 (signed) is not supported by the device "
                   "(preferred Vulkan format is 38)"}),
    [](const ::testing::TestParamInfo<MaskedCase>& info) { return info.param.name; });

// Sampling support alone is enough to keep a format. Without linear filtering the entry keeps its
// shader, format and sharing, and only its filterable flag changes.
TEST_F(HostFormatsTest, LinearFilteringAloneNeverDropsASide) {
  CapabilityMasks masks(device());
  masks.HideFormatFeatures(VK_FORMAT_R32G32_SFLOAT,
                           VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  HostFormatTable table;
  ASSERT_TRUE(AdjustHostFormatsToDevice(device(), table));
  std::vector<std::string> expected = kLavapipeTable;
  // Both sides use R32G32_SFLOAT, so hiding one feature of one format marks both as "point".
  expected[37] =
      "37 k_32_32_FLOAT: kTexLoad64bpb R32G32_SFLOAT point / kTexLoad64bpb R32G32_SFLOAT point "
      "RGGG shared";
  EXPECT_EQ(TableText(table), expected);
}

// The packed 10_11_11 and 11_11_10 formats are stricter than the row in the previous test: their
// 16-bit host format must be linearly filterable. R16G16B16A16_UNORM is left untouched here, yet
// the adjustment fails, because the signed side has neither a filterable SNORM format nor a
// filterable float format to fall back on.
TEST_F(HostFormatsTest, StartUpFailsWithoutAnyFilterableRGBA16) {
  CapabilityMasks masks(device());
  masks.HideFormatFeatures(VK_FORMAT_R16G16B16A16_SNORM,
                           VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  masks.HideFormatFeatures(VK_FORMAT_R16G16B16A16_SFLOAT,
                           VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  qov::test::LogCapture log;
  HostFormatTable table;
  // The table is not read after this, since a false result makes no promise about its contents.
  EXPECT_FALSE(AdjustHostFormatsToDevice(device(), table));
  EXPECT_TRUE(
      log.Has("[error] [gpu] VulkanTextureCache: Neither normalized nor float16 RGBA16 formats are "
              "linearly filterable for 10_11_11/11_11_10 texture fallback"));
}

// Builds a key for a 2D texture. Sizes are stored minus one, so 8192 becomes 8191 and both must be
// at least 1: a zero would wrap around in the unsigned subtraction. The signed bit is not set
// here; a test that depends on it sets it on the returned key.
TextureCache::TextureKey Key(TextureFormat format, uint32_t width, uint32_t height) {
  TextureCache::TextureKey key;
  key.base_page = 1;
  key.dimension = uint32_t(xenos::TextureDimension::k2D);
  key.width_minus_1 = width - 1;
  key.height_minus_1 = height - 1;
  key.format = uint32_t(format);
  key.is_valid = 1;
  return key;
}

// BC blocks cover 4x4 texels, so the block format is kept only when both sizes are multiples of 4.
// 8x8 passes, 6x8 fails on the width (remainder 2) and 8x1 on the height. 8190 also leaves 2,
// whereas 8192 is exactly 2048 blocks.
TEST_F(HostFormatsTest, BlocksOfPartialSizesAreDecompressed) {
  HostFormatTable table;
  ASSERT_TRUE(AdjustHostFormatsToDevice(device(), table));
  // The expected shader and host format describe the unsigned side of the set that is found.
  struct LookUp {
    TextureFormat format;
    uint32_t width, height;
    TextureLoadShader shader;
    VkFormat host_format;
  };
  for (const LookUp& look_up : {
           LookUp{TextureFormat::k_DXT1, 8, 8, kTexLoad64bpb, VK_FORMAT_BC1_RGBA_UNORM_BLOCK},
           LookUp{TextureFormat::k_DXT1, 6, 8, kTexLoadDXT1_RGBA8, VK_FORMAT_R8G8B8A8_UNORM},
           LookUp{TextureFormat::k_DXT1, 8, 1, kTexLoadDXT1_RGBA8, VK_FORMAT_R8G8B8A8_UNORM},
           LookUp{TextureFormat::k_DXT4_5, 4, 4, kTexLoad128bpb, VK_FORMAT_BC3_UNORM_BLOCK},
           LookUp{TextureFormat::k_DXT2_3, 4, 2, kTexLoadDXT2_3_RGBA8, VK_FORMAT_R8G8B8A8_UNORM},
           LookUp{TextureFormat::k_DXN, 1, 1, kTexLoadDXN_RG8, VK_FORMAT_R8G8_UNORM},
           LookUp{TextureFormat::k_DXT5A, 8190, 4, kTexLoadDXT5A_R8, VK_FORMAT_R8_UNORM},
           LookUp{TextureFormat::k_DXT5A, 8192, 8192, kTexLoad64bpb, VK_FORMAT_BC4_UNORM_BLOCK},
           // Not stored as blocks: any size keeps the row.
           LookUp{TextureFormat::k_CTX1, 6, 6, kTexLoadCTX1_RG8, VK_FORMAT_R8G8_UNORM},
           LookUp{TextureFormat::k_8, 3, 5, kTexLoad8bpb, VK_FORMAT_R8_UNORM},
       }) {
    const HostFormatSet& set =
        LookUpHostFormats(table, Key(look_up.format, look_up.width, look_up.height));
    // Adds the row that was found to failure messages, since the checks below are the same for
    // every entry of the list.
    SCOPED_TRACE(RowText(uint32_t(look_up.format), set));
    EXPECT_EQ(set.format_unsigned.load_shader, look_up.shader);
    EXPECT_EQ(set.format_unsigned.format, look_up.host_format);
    // Works for this list because the two plain copy shaders occur in it only with BC formats. It
    // is not a general rule: row 26, k_16_16_16_16, uses kTexLoad64bpb without blocks, so a
    // look-up of that format would need a separate expectation.
    EXPECT_EQ(set.format_unsigned.block_compressed,
              look_up.shader == kTexLoad64bpb || look_up.shader == kTexLoad128bpb);
    // Reached for the 6x8 and 8x1 DXT1 look-ups. The decompressed set must be complete in itself:
    // an empty signed side, no sharing, and linear filtering available.
    if (look_up.shader == kTexLoadDXT1_RGBA8) {
      EXPECT_EQ(set.format_signed, HostFormatEntry{});
      EXPECT_FALSE(set.signed_shares_image);
      EXPECT_TRUE(set.format_unsigned.linear_filterable);
    }
  }
}

// Which side loads a texture: the key's signed bit for a pair of separate images, otherwise the
// unsigned side unless it has no shader.
TEST_F(HostFormatsTest, OwnInterpretation) {
  HostFormatTable table;
  ASSERT_TRUE(AdjustHostFormatsToDevice(device(), table));
  // No row of the lavapipe table has just a signed side, so one is built by hand, with its
  // unsigned side left as a default entry.
  HostFormatSet signed_only = {};
  signed_only.format_signed = {kTexLoad8bpb, VK_FORMAT_R8_SNORM, false, true};
  struct Case {
    // A reference is enough, as the table and signed_only both outlive the loop.
    const HostFormatSet& set;
    bool key_signed;
    bool loaded_as_signed;
  };
  // k_8 shares one image between its sides, so the signed bit changes nothing. k_10_11_11 has a
  // different shader for each side and thus separate images, and there the bit decides. k_DXT1 has
  // no signed side and stays unsigned even with the bit set, while signed_only loads as signed
  // even with the bit clear.
  for (const Case& c : {
           Case{table[uint32_t(TextureFormat::k_8)], false, false},
           Case{table[uint32_t(TextureFormat::k_8)], true, false},
           Case{table[uint32_t(TextureFormat::k_10_11_11)], false, false},
           Case{table[uint32_t(TextureFormat::k_10_11_11)], true, true},
           Case{table[uint32_t(TextureFormat::k_DXT1)], true, false},
           Case{signed_only, false, true},
       }) {
    // The key names k_8 whichever set is tested, so the result has to come from the set passed in
    // and the signed bit, not from the key's format.
    TextureCache::TextureKey key = Key(TextureFormat::k_8, 4, 4);
    key.signed_separate = c.key_signed;
    EXPECT_EQ(IsLoadedAsSigned(c.set, key), c.loaded_as_signed)
        << EntryText(c.set.format_unsigned) << " / " << EntryText(c.set.format_signed)
        << " signed key " << c.key_signed;
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
