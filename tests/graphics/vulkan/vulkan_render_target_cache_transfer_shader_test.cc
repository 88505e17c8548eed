// Ownership transfer shaders and pipelines: the in-tile sample addressing on the CPU (the
// guest's EDRAM layout walked forwards from a destination sample and backwards into the source),
// every generated module through the SPIR-V validator, and the pipelines lavapipe creates for
// them under the validation layer, with the per-sample masks and specialization values the
// device is given when it cannot shade every sample.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_render_target_cache_transfer_shader.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"

namespace qov::graphics::vulkan {
namespace {

using CF = xenos::ColorRenderTargetFormat;
using DF = xenos::DepthRenderTargetFormat;
using Msaa = xenos::MsaaSamples;

TransferSampleLayout Color(Msaa msaa, bool is_64bpp = false, bool native_2x = false) {
  return {msaa, is_64bpp, false, native_2x};
}
TransferSampleLayout Depth(Msaa msaa, bool native_2x = false) {
  return {msaa, false, true, native_2x};
}

TEST(TransferAddressingTest, EverySampleOfATileHasOneWordAndBack) {
  const TransferSampleLayout layouts[] = {
      Color(Msaa::k1X),       Color(Msaa::k1X, true),        Color(Msaa::k2X, false, true),
      Color(Msaa::k2X),       Color(Msaa::k2X, true, false), Color(Msaa::k4X),
      Color(Msaa::k4X, true),
  };
  for (const uint32_t scale : {1u, 3u}) {
    for (const TransferSampleLayout& layout : layouts) {
      SCOPED_TRACE(::testing::Message()
                   << "msaa " << uint32_t(layout.msaa) << " 64bpp " << layout.is_64bpp
                   << " native 2x " << layout.native_2x << " scale " << scale);
      const uint32_t width = TransferTileWidthPixels(layout, scale);
      const uint32_t height = TransferTileHeightPixels(layout, scale);
      std::vector<uint32_t> host_samples = {0};
      if (layout.msaa == Msaa::k2X) {
        host_samples = layout.native_2x ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{0, 3};
      } else if (layout.msaa == Msaa::k4X) {
        host_samples = {0, 1, 2, 3};
      }
      const uint32_t words = layout.is_64bpp ? 2 : 1;
      ASSERT_EQ(width * height * host_samples.size() * words, 80 * 16 * scale * scale);
      std::set<std::pair<uint32_t, uint32_t>> seen;
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          for (uint32_t s : host_samples) {
            for (uint32_t w = 0; w < words; ++w) {
              const TileWordLocation location = SampleToTileWord(layout, x, y, s, w);
              ASSERT_LT(location.column, 80 * scale);
              ASSERT_LT(location.row, 16 * scale);
              ASSERT_TRUE(seen.emplace(location.column, location.row).second);
              const TileSampleLocation back =
                  TileWordToSample(layout, location.column, location.row);
              ASSERT_EQ(std::tie(back.pixel_x, back.pixel_y, back.host_sample, back.word),
                        std::tie(x, y, s, w));
            }
          }
        }
      }
    }
  }
}

// Where destination pixel (x, y), host sample s, word w reads its source: the cases that tell a
// wrong order of samples, words or tile halves apart.
TEST(TransferAddressingTest, SourceTexelsOfDestinationSamples) {
  struct Case {
    const char* name;
    TransferSampleLayout dest, source;
    uint32_t scale_x;
    uint32_t x, y, s, w;
    TransferSourceTexel expected;
  };
  const uint32_t same = MakeTransferAddressWord(2, 2, 0);
  const Case cases[] = {
      // 1 to 4 samples: sample s of pixel (dx, dy) is pixel (2dx + (s & 1), 2dy + (s >> 1)).
      {"1x to 4x", Color(Msaa::k4X), Color(Msaa::k1X), 1, 3, 5, 0, 0, {6, 10, 0, 0}},
      {"1x to 4x sample 3", Color(Msaa::k4X), Color(Msaa::k1X), 1, 3, 5, 3, 0, {7, 11, 0, 0}},
      {"1x to 4x second tile",
       Color(Msaa::k4X),
       Color(Msaa::k1X),
       1,
       41,
       9,
       2,
       0,
       {82, 16 + 3, 0, 0}},
      // 4 to 1: pixel (dx, dy) is pixel (dx >> 1, dy >> 1), sample (dx & 1) | (dy & 1) << 1.
      {"4x to 1x", Color(Msaa::k1X), Color(Msaa::k4X), 1, 7, 6, 0, 0, {3, 3, 1, 0}},
      {"4x to 1x odd row", Color(Msaa::k1X), Color(Msaa::k4X), 1, 6, 7, 0, 0, {3, 3, 2, 0}},
      // 2 to 1: row dy >> 1, sample (dy & 1) ^ 1 on a real 2-sample image, 3 (dy & 1) on the
      // 4-sample one holding guest 2x.
      {"native 2x to 1x",
       Color(Msaa::k1X),
       Color(Msaa::k2X, false, true),
       1,
       4,
       5,
       0,
       0,
       {4, 2, 0, 0}},
      {"native 2x to 1x even row",
       Color(Msaa::k1X),
       Color(Msaa::k2X, false, true),
       1,
       4,
       4,
       0,
       0,
       {4, 2, 1, 0}},
      {"emulated 2x to 1x", Color(Msaa::k1X), Color(Msaa::k2X), 1, 4, 5, 0, 0, {4, 2, 3, 0}},
      {"1x to emulated 2x sample 3",
       Color(Msaa::k2X),
       Color(Msaa::k1X),
       1,
       4,
       2,
       3,
       0,
       {4, 5, 0, 0}},
      // k_32_FLOAT into k_32_32_FLOAT: the two words of pixel dx are pixels 2dx and 2dx + 1.
      {"32 to 64bpp word 0",
       Color(Msaa::k1X, true),
       Color(Msaa::k1X),
       1,
       5,
       0,
       0,
       0,
       {10, 0, 0, 0}},
      {"32 to 64bpp word 1",
       Color(Msaa::k1X, true),
       Color(Msaa::k1X),
       1,
       5,
       0,
       0,
       1,
       {11, 0, 0, 0}},
      // k_16_16_16_16 into k_16_16: pixel dx is word dx & 1 of pixel dx >> 1.
      {"64 to 32bpp even", Color(Msaa::k1X), Color(Msaa::k1X, true), 1, 6, 1, 0, 0, {3, 1, 0, 0}},
      {"64 to 32bpp odd", Color(Msaa::k1X), Color(Msaa::k1X, true), 1, 7, 1, 0, 0, {3, 1, 0, 1}},
      // Colour and depth hold their tiles' halves exchanged.
      {"colour to depth column 0",
       Depth(Msaa::k1X),
       Color(Msaa::k1X),
       1,
       0,
       0,
       0,
       0,
       {40, 0, 0, 0}},
      {"colour to depth column 40",
       Depth(Msaa::k1X),
       Color(Msaa::k1X),
       1,
       40,
       0,
       0,
       0,
       {0, 0, 0, 0}},
      {"depth to colour scaled",
       Color(Msaa::k1X),
       Depth(Msaa::k1X),
       2,
       79,
       0,
       0,
       0,
       {159, 0, 0, 0}},
      {"depth to depth keeps halves",
       Depth(Msaa::k1X),
       Depth(Msaa::k1X),
       1,
       1,
       0,
       0,
       0,
       {1, 0, 0, 0}},
      {"depth 4x to colour 1x", Color(Msaa::k1X), Depth(Msaa::k4X), 1, 1, 1, 0, 0, {20, 0, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferSourceTexel texel =
        TransferSourceTexelOf(c.dest, c.source, same, c.x, c.y, c.s, c.w, c.scale_x, 1, 2048);
    EXPECT_EQ(std::tie(texel.x, texel.y, texel.host_sample, texel.word),
              std::tie(c.expected.x, c.expected.y, c.expected.host_sample, c.expected.word));
  }
}

TEST(TransferAddressingTest, TileDifferencesWrapAroundEdram) {
  // The destination at tile 5 and the source at 2045 (3 tiles before the end): the
  // destination's tile 3 is EDRAM tile 8, the source's tile 11 after the wrap.
  const uint32_t address = MakeTransferAddressWord(1, 1, 5 - 2045);
  TransferSourceTexel texel = TransferSourceTexelOf(Color(Msaa::k1X), Color(Msaa::k1X), address, 0,
                                                    3 * 16, 0, 0, 1, 1, 2048);
  EXPECT_EQ(texel.y, 11u * 16);
  // The same pair of bases 4096 tiles apart: in 4096-tile EDRAM the difference no longer wraps
  // at 2048.
  texel = TransferSourceTexelOf(Color(Msaa::k1X), Color(Msaa::k1X),
                                MakeTransferAddressWord(1, 1, -2040), 0, 3 * 16, 0, 0, 1, 1, 4096);
  EXPECT_EQ(texel.y, ((3u - 2040) & 4095) * 16);
  // Words of every bit clear or set stay within a 1023-tile pitch and the tile count.
  for (const uint32_t word : {0u, 0xFFFFFFFFu}) {
    texel = TransferSourceTexelOf(Color(Msaa::k4X), Color(Msaa::k1X, true), word, 39, 7, 3, 0, 1, 1,
                                  2048);
    EXPECT_LT(texel.x, 1023u * 40);
    EXPECT_LT(texel.y, 2048u * 16);
  }
}

// Every key with a valid mode, formats and sample counts builds a valid module, on a device with
// every capability and on one without any.
TEST(TransferShaderTest, EveryModuleIsValid) {
  TransferShaderOptions capable;
  capable.sample_rate_shading = true;
  capable.stencil_export = true;
  capable.source_is_integer = true;
  capable.dest_is_integer = true;
  TransferShaderOptions bare;
  bare.draw_resolution_scale_x = 2;
  bare.draw_resolution_scale_y = 3;
  bare.edram_tile_count = 4096;
  bare.native_2x_msaa = true;
  bare.k_16_16_as_float = true;
  bare.gamma_as_linear = true;
  bare.float24_round = true;
  std::vector<uint32_t> color_formats;
  for (uint32_t format = 0; format < 16; ++format) {
    if (edram::IsColorFormatValid(format)) {
      color_formats.push_back(format);
    }
  }
  const std::vector<uint32_t> depth_formats = {0, 1};
  size_t built = 0;
  for (uint32_t mode = 0; mode < kTransferKindCount; ++mode) {
    const TransferKindInfo& info = kTransferKindInfos[mode];
    const auto& sources = info.source_is_depth ? depth_formats : color_formats;
    const auto& dests = info.target == TransferTarget::kColor ? color_formats : depth_formats;
    const bool host_depth_texture = TransferKindReadsHostDepthTexture(TransferKind(mode));
    for (uint32_t source : sources) {
      for (uint32_t dest : dests) {
        for (uint32_t msaa = 0; msaa < 9; ++msaa) {
          const Msaa dest_msaa = Msaa(msaa % 3), source_msaa = Msaa(msaa / 3);
          const Msaa host_msaa = host_depth_texture ? Msaa((msaa + source) % 3) : Msaa::k1X;
          const TransferShaderKey key = TransferShaderKey::Make(TransferKind(mode), dest_msaa, dest,
                                                                source_msaa, source, host_msaa);
          for (const TransferShaderOptions* options : {&capable, &bare}) {
            TransferShaderOptions variant = *options;
            // Integer views exist for the 16- and 32-bit formats only.
            auto integer = [](uint32_t format) {
              return format == uint32_t(CF::k_16_16) || format == uint32_t(CF::k_16_16_FLOAT) ||
                     format == uint32_t(CF::k_16_16_16_16) ||
                     format == uint32_t(CF::k_16_16_16_16_FLOAT) ||
                     format == uint32_t(CF::k_32_FLOAT) || format == uint32_t(CF::k_32_32_FLOAT);
            };
            variant.source_is_integer &= !info.source_is_depth && integer(source);
            variant.dest_is_integer &= info.target == TransferTarget::kColor && integer(dest);
            const std::vector<uint32_t> module = BuildTransferShader(key, variant);
            ASSERT_FALSE(module.empty()) << fmt::format("0x{:08X}", key.key);
            std::string messages;
            ASSERT_TRUE(test::ValidateSpirv(module, SPV_ENV_VULKAN_1_0, false, &messages))
                << fmt::format("0x{:08X}", key.key) << " " << messages << "\n"
                << test::DisassembleSpirv(module);
            ++built;
          }
        }
      }
    }
  }
  EXPECT_GT(built, 2000u);
}

TEST(TransferShaderTest, KeysThatNameNothingBuildNothing) {
  const TransferShaderKey keys[] = {
      // Mode 10, and a bit above the mode.
      {uint32_t(10) << 16},
      {uint32_t(1) << 20 | uint32_t(TransferKind::kColorIntoColor) << 16},
      // Colour format 13 (none), depth format 2 (none), sample count 3.
      TransferShaderKey::Make(TransferKind::kColorIntoColor, Msaa::k1X, 13, Msaa::k1X, 0),
      TransferShaderKey::Make(TransferKind::kDepthIntoDepth, Msaa::k1X, 2, Msaa::k1X, 0),
      TransferShaderKey::Make(TransferKind::kColorIntoColor, Msaa(3), 0, Msaa::k1X, 0),
      {0xFFFFFFFF},
  };
  for (const TransferShaderKey& key : keys) {
    EXPECT_TRUE(BuildTransferShader(key, {}).empty()) << fmt::format("0x{:08X}", key.key);
  }
}

// What a module declares decides what its pipelines must provide: the names, set numbers and
// bindings of the layouts, the per-sample constant and the exported stencil.
TEST(TransferShaderTest, ResourcesFollowTheLayouts) {
  struct Row {
    TransferShaderKey key;
    bool stencil_export, sample_rate_shading;
    std::vector<std::tuple<const char*, uint32_t, uint32_t>> resources;
    std::vector<const char*> absent;
  };
  const Row rows[] = {
      {TransferShaderKey::Make(TransferKind::kDepthPlusStoredHostDepthIntoDepth, Msaa::k4X, 1,
                               Msaa::k1X, 0),
       true,
       false,
       {{"qov_transfer_host_depth_buffer", 0, 0},
        {"qov_transfer_depth", 1, 0},
        {"qov_transfer_stencil", 1, 1}},
       {"gl_SampleID", "qov_transfer_host_depth"}},
      {TransferShaderKey::Make(TransferKind::kColorPlusHostDepthIntoDepth, Msaa::k1X, 0, Msaa::k2X,
                               0, Msaa::k4X),
       false,
       true,
       {{"qov_transfer_host_depth", 0, 0}, {"qov_transfer_color", 1, 0}},
       {"gl_FragStencilRefARB", "qov_transfer_sample_id", "gl_SampleID"}},
      {TransferShaderKey::Make(TransferKind::kDepthIntoStencilBit, Msaa::k4X, 0, Msaa::k4X, 0),
       false,
       true,
       {{"qov_transfer_stencil", 0, 1}},
       {"qov_transfer_depth", "gl_FragDepth", "qov_transfer_sample_id"}},
      {TransferShaderKey::Make(TransferKind::kDepthIntoDepth, Msaa::k1X, 0, Msaa::k1X, 1),
       false,
       false,
       {{"qov_transfer_depth", 0, 0}},
       {"qov_transfer_stencil", "gl_FragStencilRefARB"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("0x{:08X}", row.key.key));
    TransferShaderOptions options;
    options.stencil_export = row.stencil_export;
    options.sample_rate_shading = row.sample_rate_shading;
    const std::vector<uint32_t> words = BuildTransferShader(row.key, options);
    ASSERT_FALSE(words.empty());
    const test::SpirvModule module(words);
    for (const auto& [name, set, binding] : row.resources) {
      const uint32_t id = module.IdNamed(name);
      ASSERT_NE(id, 0u) << name;
      uint32_t found_set = 99, found_binding = 99;
      EXPECT_TRUE(module.Binding(id, &found_set, &found_binding)) << name;
      EXPECT_EQ(std::tie(found_set, found_binding), std::tie(set, binding)) << name;
    }
    for (const char* name : row.absent) {
      EXPECT_EQ(module.IdNamed(name), 0u) << name;
    }
  }
  // Per-sample pipelines specialize constant 0; one that shades every sample reads the sample.
  TransferShaderOptions options;
  const TransferShaderKey key =
      TransferShaderKey::Make(TransferKind::kColorIntoColor, Msaa::k4X, 0, Msaa::k1X, 0);
  const test::SpirvModule per_sample(BuildTransferShader(key, options));
  EXPECT_NE(per_sample.IdNamed("qov_transfer_sample_id"), 0u);
  EXPECT_EQ(per_sample.Count(spv::OpSpecConstant), 1u);
  options.sample_rate_shading = true;
  const test::SpirvModule shaded(BuildTransferShader(key, options));
  EXPECT_NE(shaded.IdNamed("gl_SampleID"), 0u);
  EXPECT_EQ(shaded.Count(spv::OpSpecConstant), 0u);
}

}  // namespace
}  // namespace qov::graphics::vulkan
