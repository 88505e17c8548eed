// Ownership transfers and resolve clears of the render target cache on lavapipe (host render
// targets): the clear values in each attachment format, clears dumped back to the guest's words,
// and what a call records for host depth stores and rectangles cut out by the clear.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/xenos.h"
#include "system/memory.h"

namespace qov::graphics::vulkan {
namespace {

using CF = xenos::ColorRenderTargetFormat;
using DF = xenos::DepthRenderTargetFormat;
using Transfer = RenderTargetCache::Transfer;
using Use = VulkanRenderTargetCache::EdramBufferUse;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::CapabilityMasks;

constexpr uint32_t kPitch = 4;

RenderTargetKey ColorKey(CF format, xenos::MsaaSamples msaa = xenos::MsaaSamples::k1X,
                         uint32_t base = 0) {
  return RenderTargetKey::Make(base, kPitch, msaa, false, uint32_t(format));
}
RenderTargetKey DepthKey(DF format, uint32_t base = 0) {
  return RenderTargetKey::Make(base, kPitch, xenos::MsaaSamples::k1X, true, uint32_t(format));
}

class RenderTargetCacheTransferTest : public testing::GpuHarness {
 protected:
  RenderTargetCacheTransferTest() : GpuHarness(Options{.synchronization_validation = true}) {}

  void SetUp() override {
    GpuHarness::SetUp();
    OnGpuThread([&] {
      cache_ = std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), trace_writer(),
                                                         1, 1, command_processor());
      command_processor().AddHooks({nullptr, nullptr, nullptr,
                                    [this] {
                                      if (cache_) {
                                        cache_->EndSubmission();
                                      }
                                    },
                                    [this] {
                                      if (cache_) {
                                        cache_->OnSubmissionCompleted();
                                      }
                                    }});
      ASSERT_TRUE(cache_->Initialize(1));
    });
    ASSERT_EQ(cache_->GetPath(), RenderTargetCache::Path::kHostRenderTargets);
  }
  void TearDown() override {
    OnGpuThread([&] {
      command_processor().AwaitAllSubmissionsCompleted();
      cache_.reset();
    });
    GpuHarness::TearDown();
  }

  VulkanRenderTargetCache::VulkanRenderTarget* Claim(RenderTargetKey key, uint32_t tiles) {
    auto* render_target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(
        cache_->GetOrCreateRenderTarget(key));
    EXPECT_NE(render_target, nullptr);
    cache_->ChangeOwnership(key, 0, tiles, nullptr);
    return render_target;
  }

  // Clears the first row of tiles of a new render target of `key` over its whole width with
  // `value`, dumps that row and returns the EDRAM words of its tiles.
  std::vector<uint32_t> ClearAndDump(RenderTargetKey key, uint64_t value) {
    std::vector<uint32_t> words;
    OnGpuThread([&] {
      RenderTargetCache::RenderTarget* render_target = Claim(key, kPitch);
      ASSERT_NE(render_target, nullptr);
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      const std::vector<Transfer> none;
      const uint32_t samples_y = key.msaa() != xenos::MsaaSamples::k1X ? 2 : 1;
      const Transfer::Rectangle rectangle = {0, 0, key.width(), 16 / samples_y};
      cache_->DrawTransfersAndClears(1, &render_target, &none, &value, &rectangle);
      EXPECT_EQ(command_processor().FindRecorded(RecordedCommand::ClearAttachments).size(), 1u);
      ASSERT_TRUE(cache_->DumpToEdramBuffer(key.base_tiles(), kPitch, 1, kPitch));
      cache_->SwitchEdramBufferUse(Use::kTransferRead);
      const std::vector<uint8_t> bytes = command_processor().ReadBuffer(
          cache_->edram_buffer(), key.base_tiles() * 5120, kPitch * 5120);
      words.resize(bytes.size() / 4);
      std::memcpy(words.data(), bytes.data(), bytes.size());
    });
    return words;
  }

  std::unique_ptr<VulkanRenderTargetCache> cache_;
};

// The clear values of the formats whose conversion does not depend on the device.
TEST_F(RenderTargetCacheTransferTest, ResolveClearValues) {
  struct Case {
    RenderTargetKey key;
    uint64_t value;
    float expected[4];  // depth and stencil in [0] and [1] for depth keys
  };
  const float third = 1.0f / 3.0f;
  const Case cases[] = {
      // 24-bit unorm depth rounds the top code up to exactly 1.
      {DepthKey(DF::kD24S8), 0xFFFFFF00, {1.0f, 0}},
      {DepthKey(DF::kD24S8), 0x00000000, {0.0f, 0}},
      {DepthKey(DF::kD24S8), 0xFFFFFFFF, {1.0f, 255}},
      {DepthKey(DF::kD24S8), 0x7FFFFF5A, {float(0x7FFFFF) / 16777216.0f, 0x5A}},
      {DepthKey(DF::kD24S8), 0x80000000, {float(0x800001) / 16777216.0f, 0}},
      // Float24 depth is held halved: 1.0 (exponent 15) clears to 0.5.
      {DepthKey(DF::kD24FS8), 0xF0000012, {0.5f, 0x12}},
      {DepthKey(DF::kD24FS8), 0x00000000, {0.0f, 0}},
      {ColorKey(CF::k_8_8_8_8), 0x80FF7F00, {0.0f, 127.0f / 255.0f, 1.0f, 128.0f / 255.0f}},
      {ColorKey(CF::k_2_10_10_10), 0xC00FFC00, {0.0f, 1.0f, 0.0f, 1.0f}},
      {ColorKey(CF::k_2_10_10_10), 0x400003FF, {1.0f, 0.0f, 0.0f, third}},
      // 7e3 1.0 is exponent 3, mantissa 0.
      {ColorKey(CF::k_2_10_10_10_FLOAT), 0x80000180, {1.0f, 0.0f, 0.0f, 2.0f / 3.0f}},
      // Raw bits, NaN and the 64-bit halves included.
      {ColorKey(CF::k_32_FLOAT), 0xFFFFFFFF7FC00001, {std::bit_cast<float>(0x7FC00001u), 0, 0, 0}},
      {ColorKey(CF::k_32_32_FLOAT),
       0x8000000000000001,
       {std::bit_cast<float>(1u), std::bit_cast<float>(0x80000000u), 0, 0}},
      // Formats without a clear of their own clear to zero.
      {ColorKey(CF(9)), 0xFFFFFFFFFFFFFFFF, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << VulkanRenderTargetCache::GetRenderTargetKeyFormatName(c.key) << " 0x"
                 << std::hex << c.value);
    const VkClearValue clear = cache_->ResolveClearValueOf(c.key, c.value);
    if (c.key.is_depth()) {
      EXPECT_EQ(std::bit_cast<uint32_t>(clear.depthStencil.depth),
                std::bit_cast<uint32_t>(c.expected[0]));
      EXPECT_EQ(clear.depthStencil.stencil, uint32_t(c.expected[1]));
    } else {
      for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(clear.color.uint32[i], std::bit_cast<uint32_t>(c.expected[i])) << i;
      }
    }
  }
}

// 16-bit components clear as raw fields through an integer transfer format, else as half floats
// or signed normalized values (-32768 clamped to -1).
TEST_F(RenderTargetCacheTransferTest, SixteenBitClearValuesFollowTheTransferFormat) {
  for (CF format : {CF::k_16_16, CF::k_16_16_FLOAT, CF::k_16_16_16_16, CF::k_16_16_16_16_FLOAT}) {
    for (xenos::MsaaSamples msaa : {xenos::MsaaSamples::k1X, xenos::MsaaSamples::k4X}) {
      const RenderTargetKey key = ColorKey(format, msaa);
      SCOPED_TRACE(::testing::Message()
                   << VulkanRenderTargetCache::GetRenderTargetKeyFormatName(key) << " "
                   << (1u << uint32_t(msaa)) << "x");
      bool is_integer = false;
      cache_->OwnershipTransferFormatOf(format, msaa, &is_integer);
      const bool four = format == CF::k_16_16_16_16 || format == CF::k_16_16_16_16_FLOAT;
      const bool is_float = format == CF::k_16_16_FLOAT || format == CF::k_16_16_16_16_FLOAT ||
                            (format == CF::k_16_16 && cache_->k_16_16_as_float()) ||
                            (format == CF::k_16_16_16_16 && cache_->k_16_16_16_16_as_float());
      const uint64_t value = 0x0000'3C00'8000'7FFF;
      const VkClearValue clear = cache_->ResolveClearValueOf(key, value);
      const uint32_t fields[4] = {0x7FFF, 0x8000, 0x3C00, 0};
      for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t field = i < (four ? 4u : 2u) ? fields[i] : 0;
        uint32_t expected;
        if (i >= (four ? 4u : 2u)) {
          expected = 0;
        } else if (is_integer) {
          expected = field;
        } else if (is_float) {
          // Exponent 31 is an ordinary exponent: 0x7FFF is 131008, no NaN.
          const float halves[4] = {131008.0f, -0.0f, 1.0f, 0.0f};
          expected = std::bit_cast<uint32_t>(halves[i]);
        } else {
          const float snorms[4] = {1.0f, -1.0f, float(0x3C00) / 32767.0f, 0.0f};
          expected = std::bit_cast<uint32_t>(snorms[i]);
        }
        EXPECT_EQ(clear.color.uint32[i], expected) << i;
      }
    }
  }
}

// Cleared render targets dump to the clear value's exact bits.
TEST_F(RenderTargetCacheTransferTest, ClearsDumpToTheClearValue) {
  struct Case {
    RenderTargetKey key;
    uint64_t value;
    uint32_t word;  // of every sample
  };
  const Case cases[] = {
      {DepthKey(DF::kD24S8), 0xFFFFFF00, 0xFFFFFF00},
      {DepthKey(DF::kD24S8), 0x00000000, 0x00000000},
      {DepthKey(DF::kD24S8), 0x123456A5, 0x123456A5},
      {ColorKey(CF::k_8_8_8_8), 0x80FF7F01, 0x80FF7F01},
      {ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k4X), 0x01020304, 0x01020304},
      {ColorKey(CF::k_32_FLOAT), 0x3F800001, 0x3F800001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << VulkanRenderTargetCache::GetRenderTargetKeyFormatName(c.key) << " 0x"
                 << std::hex << c.value);
    const std::vector<uint32_t> words = ClearAndDump(c.key, c.value);
    ASSERT_EQ(words.size(), kPitch * 1280u);
    size_t mismatches = 0;
    for (uint32_t word : words) {
      mismatches += word != c.word;
    }
    EXPECT_EQ(mismatches, 0u) << "first word 0x" << std::hex << words[0];
  }
}

// A 1x k_16_16 clear through its integer transfer format keeps a field of -32768, which a signed
// normalized write would turn into -32767.
TEST_F(RenderTargetCacheTransferTest, SixteenBitClearDumpsRawBits) {
  bool is_integer = false;
  cache_->OwnershipTransferFormatOf(CF::k_16_16, xenos::MsaaSamples::k1X, &is_integer);
  if (!is_integer) {
    GTEST_SKIP() << "no integer transfer format for 1x k_16_16 on this device";
  }
  const std::vector<uint32_t> words = ClearAndDump(ColorKey(CF::k_16_16), 0x80007FFF);
  ASSERT_FALSE(words.empty());
  size_t mismatches = 0;
  for (uint32_t word : words) {
    mismatches += word != 0x80007FFF;
  }
  EXPECT_EQ(mismatches, 0u) << "first word 0x" << std::hex << words[0];
}

// What one call records: a depth render target taking back tiles whose host depth it keeps
// stores that host depth first (one dispatch per rectangle) and leaves the EDRAM buffer for
// fragment reads; a transfer wholly inside the clear rectangle uploads no rectangle, one outside
// it does; every destination is cleared exactly once.
TEST_F(RenderTargetCacheTransferTest, HostDepthStoresAndClearCutouts) {
  OnGpuThread([&] {
    const RenderTargetKey source_key = ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k1X, 0);
    auto* source = Claim(source_key, 2 * kPitch);
    const RenderTargetKey dest_key = DepthKey(DF::kD24S8, 0);
    auto* dest = static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(
        cache_->GetOrCreateRenderTarget(dest_key));
    ASSERT_TRUE(source && dest);
    ASSERT_TRUE(command_processor().BeginSubmission(true));

    struct Case {
      Transfer transfer;
      size_t dispatches;
      size_t vertex_binds;
    };
    // Tile 0 is inside the clear rectangle (the first tile's 80 x 16 pixels), tiles 4-7 (the
    // second row) outside it.
    const Transfer::Rectangle clear = {0, 0, 80, 16};
    const Case cases[] = {
        {{0, 1, source, dest}, 0, 0},
        {{0, 1, source, nullptr}, 0, 0},
        {{kPitch, 2 * kPitch, source, dest}, 1, 1},
        {{kPitch, 2 * kPitch, source, nullptr}, 0, 1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "tiles " << c.transfer.start_tiles << "-" << c.transfer.end_tiles
                   << (c.transfer.host_depth_source ? " own host depth" : ""));
      const size_t dispatches = command_processor().FindRecorded(RecordedCommand::Dispatch).size();
      const size_t vertex_binds =
          command_processor().FindRecorded(RecordedCommand::BindVertexBuffers).size();
      const size_t clears =
          command_processor().FindRecorded(RecordedCommand::ClearAttachments).size();
      const std::vector<Transfer> transfers = {c.transfer};
      RenderTargetCache::RenderTarget* targets[] = {dest};
      const uint64_t value = 0xFFFFFF00;
      cache_->DrawTransfersAndClears(1, targets, &transfers, &value, &clear);
      EXPECT_EQ(command_processor().FindRecorded(RecordedCommand::Dispatch).size() - dispatches,
                c.dispatches);
      // Without stencil export a second pass writes the stencil bits, after a stencil clear.
      const bool stencil_pass = !device().extensions().ext_shader_stencil_export;
      EXPECT_EQ(command_processor().FindRecorded(RecordedCommand::BindVertexBuffers).size() -
                    vertex_binds,
                c.vertex_binds * (stencil_pass ? 2 : 1));
      EXPECT_EQ(command_processor().FindRecorded(RecordedCommand::ClearAttachments).size() - clears,
                1u + (stencil_pass && c.vertex_binds ? 1u : 0u));
      if (c.dispatches) {
        EXPECT_EQ(cache_->edram_buffer_use(), Use::kFragmentRead);
      }
    }
    EXPECT_TRUE(command_processor().EndSubmission(false));
  });
}

// Transfer round trips: a snapshot restored into the whole-EDRAM 32-bit render target, claimed by
// a destination through ChangeOwnership, transferred, dumped and read back; the EDRAM words are
// the snapshot's wherever the pair is bit-exact. Patterns are limited where a host format cannot
// hold every word (no NaN or denormal floats, depth codes a float depth buffer holds exactly).
TEST_F(RenderTargetCacheTransferTest, TransferRoundTrips) {
  struct Case {
    const char* name;
    RenderTargetKey key;
    uint32_t claimed_tiles;
    // The pattern's words are (random & and_mask) | or_mask.
    uint32_t and_mask;
    uint32_t or_mask;
    // Transferred through these render targets in order first; the destination then takes the
    // tiles from the last.
    std::vector<RenderTargetKey> via = {};
    // Paths of devices without these, on a cache made with them masked off.
    bool without_sample_rate_shading = false;
    bool without_stencil_export = false;
    // Draws the destination's transfers record at least.
    size_t min_draws = 1;
    // The destination's transfers take host depth from a render target other than their source
    // and the destination itself.
    bool host_depth_from_another = false;
  };
  const RenderTargetKey float24_4x =
      RenderTargetKey::Make(8, kPitch, xenos::MsaaSamples::k4X, true, uint32_t(DF::kD24FS8));
  const std::vector<RenderTargetKey> direct,
      via_4x = {ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k4X, 8)},
      via_depth = {DepthKey(DF::kD24S8, 8)},
      via_64bpp = {ColorKey(CF::k_32_32_FLOAT, xenos::MsaaSamples::k1X, 8)},
      via_float24_and_colour = {float24_4x, ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k1X, 8)},
      via_float24_and_unorm24 = {float24_4x, DepthKey(DF::kD24S8, 8)};
  const Case cases[] = {
      {"32bpp colour", ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k1X, 8), 16, ~0u, 0},
      {"64bpp colour", ColorKey(CF::k_32_32_FLOAT, xenos::MsaaSamples::k1X, 8), 16, ~0u, 0},
      {"1x to 4x", ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k4X, 8), 16, ~0u, 0},
      {"1x to emulated 2x", ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k2X, 8), 16, ~0u, 0},
      {"colour to depth", DepthKey(DF::kD24S8, 8), 16, 0x1FFFFFFF, 0},
      {"4x and back", ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k1X, 8), 16, ~0u, 0, via_4x},
      {"depth to colour", ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k1X, 8), 16, 0x1FFFFFFF, 0,
       via_depth},
      {"64bpp into 32bpp across bases", ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k1X, 12), 8,
       ~0u, 0, via_64bpp},
      // One pipeline per sample with its sample mask: four draws, and two for emulated 2x.
      {"4x without sampleRateShading", ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k4X, 8), 16, ~0u,
       0, direct, true, false, 4},
      {"emulated 2x without sampleRateShading", ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k2X, 8),
       16, ~0u, 0, direct, true, false, 2},
      // Stencil written bit by bit: the depth pass, then eight draws of the stencil pass.
      {"stencil bits without stencil export", DepthKey(DF::kD24S8, 8), 16, 0x1FFFFFFF, 0, direct,
       false, true, 9},
      // The float24 depth of a 4x render target is still the host depth of the tiles when a
      // colour or a 24-bit unorm depth render target took them in between: the 1x float24
      // destination compares that source's word with the other render target's host depth
      // (float24 conversion is off, so the host depth is the one a draw would have left).
      {"colour to depth with another render target's host depth", DepthKey(DF::kD24FS8, 8), 16,
       0x1FFFFFFF, 0, via_float24_and_colour, false, false, 1, true},
      {"depth to depth with another render target's host depth", DepthKey(DF::kD24FS8, 8), 16,
       0x1FFFFFFF, 0, via_float24_and_unorm24, false, false, 1, true},
  };
  auto remake_cache = [&] {
    OnGpuThread([&] {
      command_processor().AwaitAllSubmissionsCompleted();
      cache_ = std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), trace_writer(),
                                                         1, 1, command_processor());
      ASSERT_TRUE(cache_->Initialize(1));
    });
  };
  auto& extensions = const_cast<VulkanDevice::Extensions&>(device().extensions());
  const bool stencil_export = extensions.ext_shader_stencil_export;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CapabilityMasks> masks;
    if (c.without_sample_rate_shading || c.without_stencil_export) {
      masks = std::make_unique<CapabilityMasks>(device());
      if (c.without_sample_rate_shading) {
        masks->DisableFeature(&VulkanDevice::Properties::sampleRateShading);
      }
      extensions.ext_shader_stencil_export = stencil_export && !c.without_stencil_export;
      remake_cache();
    }
    const std::vector<uint8_t> snapshot = [&] {
      std::mt19937 random(uint32_t(c.key.key));
      std::vector<uint8_t> bytes(xenos::GetEdramSizeBytes());
      for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = (uint32_t(random()) & c.and_mask) | c.or_mask;
        std::memcpy(&bytes[i], &word, 4);
      }
      return bytes;
    }();
    std::vector<uint32_t> words;
    OnGpuThread([&] {
      cache_->ClearCache();
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      cache_->RestoreEdramSnapshot(snapshot.data());
      auto* dest = cache_->GetOrCreateRenderTarget(c.key);
      ASSERT_NE(dest, nullptr);
      std::vector<Transfer> transfers;
      for (const RenderTargetKey& via_key : c.via) {
        auto* via = cache_->GetOrCreateRenderTarget(via_key);
        ASSERT_NE(via, nullptr);
        cache_->ChangeOwnership(via_key, 0, 16, &transfers);
        ASSERT_FALSE(transfers.empty());
        cache_->DrawTransfersAndClears(1, &via, &transfers);
        transfers.clear();
      }
      cache_->ChangeOwnership(c.key, 0, c.claimed_tiles, &transfers);
      ASSERT_FALSE(transfers.empty());
      for (const Transfer& transfer : transfers) {
        if (c.host_depth_from_another) {
          EXPECT_NE(transfer.host_depth_source, nullptr);
          EXPECT_NE(transfer.host_depth_source, transfer.source);
          EXPECT_NE(transfer.host_depth_source, dest);
        }
      }
      const size_t draws = command_processor().FindRecorded(RecordedCommand::Draw).size();
      cache_->DrawTransfersAndClears(1, &dest, &transfers);
      EXPECT_GE(command_processor().FindRecorded(RecordedCommand::Draw).size() - draws,
                c.min_draws);
      ASSERT_TRUE(
          cache_->DumpToEdramBuffer(c.key.base_tiles(), c.claimed_tiles, 1, c.claimed_tiles));
      cache_->SwitchEdramBufferUse(Use::kTransferRead);
      const std::vector<uint8_t> bytes = command_processor().ReadBuffer(
          cache_->edram_buffer(), c.key.base_tiles() * 5120, c.claimed_tiles * 5120);
      words.resize(bytes.size() / 4);
      std::memcpy(words.data(), bytes.data(), bytes.size());
    });
    ASSERT_EQ(words.size(), size_t{c.claimed_tiles} * 1280);
    size_t mismatches = 0;
    size_t first = words.size();
    for (size_t i = 0; i < words.size(); ++i) {
      uint32_t expected;
      std::memcpy(&expected, &snapshot[c.key.base_tiles() * 5120 + i * 4], 4);
      if (words[i] != expected) {
        first = std::min(first, i);
        ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0u) << "first at word " << first;
    if (masks) {
      masks.reset();
      extensions.ext_shader_stencil_export = stencil_export;
      remake_cache();
    }
  }
}

// A float24 depth render target taking back tiles whose host depth it still holds: its host depth
// is stored into the EDRAM buffer first, and the transfer from the colour render target that took
// the tiles in between compares against it; the guest's words survive the whole chain.
TEST_F(RenderTargetCacheTransferTest, DepthTakingBackItsOwnHostDepth) {
  const RenderTargetKey depth_key = DepthKey(DF::kD24FS8, 8);
  const RenderTargetKey color_key = ColorKey(CF::k_8_8_8_8, xenos::MsaaSamples::k1X, 8);
  constexpr uint32_t kTiles = 16;
  std::mt19937 random(24);
  std::vector<uint8_t> snapshot(xenos::GetEdramSizeBytes());
  for (size_t i = 0; i < snapshot.size(); i += 4) {
    // Float24 codes below 2 (a halved host depth below 1).
    const uint32_t word = uint32_t(random()) & 0x7FFFFFFF;
    std::memcpy(&snapshot[i], &word, 4);
  }
  std::vector<uint32_t> words;
  OnGpuThread([&] {
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    cache_->RestoreEdramSnapshot(snapshot.data());
    RenderTargetCache::RenderTarget* depth = cache_->GetOrCreateRenderTarget(depth_key);
    RenderTargetCache::RenderTarget* color = cache_->GetOrCreateRenderTarget(color_key);
    ASSERT_TRUE(depth && color);
    std::vector<Transfer> transfers;
    cache_->ChangeOwnership(depth_key, 0, kTiles, &transfers);
    cache_->DrawTransfersAndClears(1, &depth, &transfers);
    transfers.clear();
    cache_->ChangeOwnership(color_key, 0, kTiles, &transfers);
    cache_->DrawTransfersAndClears(1, &color, &transfers);
    transfers.clear();
    cache_->ChangeOwnership(depth_key, 0, kTiles, &transfers);
    ASSERT_FALSE(transfers.empty());
    for (const Transfer& transfer : transfers) {
      EXPECT_EQ(transfer.source, color);
      EXPECT_EQ(transfer.host_depth_source, depth) << "its own host depth";
    }
    const size_t dispatches = command_processor().FindRecorded(RecordedCommand::Dispatch).size();
    cache_->DrawTransfersAndClears(1, &depth, &transfers);
    EXPECT_GT(command_processor().FindRecorded(RecordedCommand::Dispatch).size(), dispatches)
        << "the host depth store";
    EXPECT_EQ(cache_->edram_buffer_use(), Use::kFragmentRead);
    ASSERT_TRUE(cache_->DumpToEdramBuffer(depth_key.base_tiles(), kTiles, 1, kTiles));
    cache_->SwitchEdramBufferUse(Use::kTransferRead);
    const std::vector<uint8_t> bytes = command_processor().ReadBuffer(
        cache_->edram_buffer(), depth_key.base_tiles() * 5120, kTiles * 5120);
    words.resize(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
  });
  ASSERT_EQ(words.size(), size_t{kTiles} * 1280);
  size_t mismatches = 0;
  size_t first = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    uint32_t expected;
    std::memcpy(&expected, &snapshot[depth_key.base_tiles() * 5120 + i * 4], 4);
    if (words[i] != expected) {
      first = std::min(first, i);
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first at word " << first << ": 0x" << std::hex
                            << (first < words.size() ? words[first] : 0);
}

}  // namespace
}  // namespace qov::graphics::vulkan
