// The swap's device objects and its refresher on lavapipe under the validation layer, through the
// test command processor: creation in the direct and the staged ramp layout and with image-view
// swizzle masked off (the red/blue forms), the output of every gamma path against a CPU version of
// the ramp formulas, the refresher's rules as recorded in its stream, the ramp copies of frames in
// flight, and the FXAA source image's replacement while the GPU still reads it.

#include "graphics/vulkan/swap_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log_capture.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/recorded_stream_test.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/vulkan_presenter.h"

namespace qov::graphics::vulkan {
namespace {

using testing::RecordedStreamTest;
using testing::TestCommandProcessor;
using testing::TestImage;
using ui::vulkan::VulkanDevice;
using ui::vulkan::VulkanPresenter;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::DeviceFunctionHook;
using PostEffect = CommandProcessor::SwapPostEffect;
using TF = xenos::TextureFormat;

// Ramps that move every level: the table maps each channel differently, the PWL ramp has a
// different base and slope per channel. The PWL results are whole 10-bit steps (bases multiples
// of 64, deltas of 512, over the ramp's 65472 = 64 x 1023): a float between two steps may be
// rounded to either by the device.
struct Ramps {
  uint32_t table[256];
  uint32_t pwl[128 * 3];
};

Ramps MakeRamps(uint32_t seed) {
  Ramps ramps;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t red = (1023 - i * 4 + seed) & 1023;
    const uint32_t green = (i * 4 + 3 + seed * 5) & 1023;
    const uint32_t blue = (i * 37 + seed * 11) & 1023;
    ramps.table[i] = red << 20 | green << 10 | blue;
  }
  for (uint32_t segment = 0; segment < 128; ++segment) {
    for (uint32_t c = 0; c < 3; ++c) {
      const uint32_t base = (segment * 7 + c * 20 + seed * 3) % 1000 * 64;
      const uint32_t delta = (segment + c + seed) % 16 * 512;
      ramps.pwl[segment * 3 + c] = base | delta << 16;
    }
  }
  return ramps;
}

uint32_t ToUnorm10(float f) {
  return uint32_t(std::clamp(f, 0.0f, 1.0f) * 1023.0f + 0.5f);
}

// The output texel (A2B10G10R10, alpha 1) the gamma passes make of source channels (8-bit levels
// for the table, 10-bit for PWL), already in the order the lookups take them.
uint32_t ReferenceTexel(const Ramps& ramps, bool pwl, const uint32_t rgb[3]) {
  uint32_t out[3];
  if (pwl) {
    for (uint32_t c = 0; c < 3; ++c) {
      const uint32_t entry = ramps.pwl[(rgb[c] >> 3) * 3 + c];
      const float value = float(entry & 0xFFFF) + float((rgb[c] & 7) * (entry >> 16)) * 0.125f;
      out[c] = ToUnorm10(value * 1.52737048e-05f);
    }
  } else {
    out[0] = ramps.table[rgb[0]] >> 20 & 1023;
    out[1] = ramps.table[rgb[1]] >> 10 & 1023;
    out[2] = ramps.table[rgb[2]] & 1023;
  }
  return out[0] | out[1] << 10 | out[2] << 20 | 3u << 30;
}

// Synchronization validation checks the swap's barriers between its passes and around the
// output image.
class SwapResourcesTest : public RecordedStreamTest {
 protected:
  SwapResourcesTest() : RecordedStreamTest(Options::OffscreenSynchronized()) {}
  void SetUp() override {
    RecordedStreamTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    cp_ = std::make_unique<TestCommandProcessor>(device());
    ASSERT_TRUE(cp_->initialized());
  }
  void TearDown() override {
    if (swap_) {
      if (cp_) {
        cp_->AwaitAllSubmissionsCompleted();
      }
      swap_.reset();
    }
    cp_.reset();
    masks_.reset();
    RecordedStreamTest::TearDown();
  }

  // `hide_direct`: the staged layout; `mask_swizzle`: a device without image-view swizzle.
  void MakeSwap(bool hide_direct = false, bool mask_swizzle = false) {
    if (mask_swizzle) {
      masks_ = std::make_unique<CapabilityMasks>(device());
      masks_->DisableFeature(&VulkanDevice::Properties::imageViewFormatSwizzle);
    }
    swap_ = std::make_unique<SwapResources>(device());
    swap_->set_direct_layout_hidden_for_testing(hide_direct);
    ASSERT_TRUE(swap_->Initialize(cp_->GetTransientDescriptorSetLayout(
        VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferPairCompute)));
  }

  // A sampled source image in shader-read layout: 8-bit RGBA for the table, A2B10G10R10 for PWL.
  TestImage MakeSource(bool pwl, uint32_t width, uint32_t height,
                       const std::vector<uint32_t>& texels) {
    TestImage image =
        CreateImage(pwl ? VK_FORMAT_A2B10G10R10_UNORM_PACK32 : VK_FORMAT_R8G8B8A8_UNORM, width,
                    height, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    testing::TestBuffer staging =
        CreateBuffer(texels.size() * sizeof(uint32_t), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    std::memcpy(staging.mapped, texels.data(), texels.size() * sizeof(uint32_t));
    EXPECT_TRUE(RunCommands([&](VkCommandBuffer command_buffer) {
      VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = image.image;
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      dfn().vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &barrier);
      VkBufferImageCopy region = {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {width, height, 1};
      dfn().vkCmdCopyBufferToImage(command_buffer, staging.buffer, image.image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      dfn().vkCmdPipelineBarrier(
          command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
          nullptr, 0, nullptr, 1, &barrier);
    }));
    return image;
  }

  // A guest output image as the presenter makes them.
  TestImage MakeOutput(uint32_t width, uint32_t height) {
    return CreateImage(VulkanPresenter::kGuestOutputFormat, width, height,
                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                           VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  }

  struct Swap {
    bool refreshed = false;
    bool eight_bit = false;
  };
  Swap RunSwap(const TestImage& output, uint64_t version, bool written,
               const SwapResources::SwapSource& source) {
    Swap swap;
    VulkanPresenter::VulkanGuestOutputRefreshContext context(swap.eight_bit, output.image,
                                                             output.view, version, written);
    swap.refreshed = swap_->Refresh(*cp_, context, source);
    return swap;
  }

  SwapResources::SwapSource Source(const TestImage& image, TF format, const Ramps& ramps,
                                   PostEffect effect = PostEffect::kNone, bool red_blue = false) {
    SwapResources::SwapSource source;
    source.width = image.width;
    source.height = image.height;
    source.format = format;
    source.view = image.view;
    source.post_effect = effect;
    source.swap_red_blue = red_blue;
    source.gamma_table = ramps.table;
    source.gamma_pwl = ramps.pwl;
    return source;
  }

  // The output image (left in shader-read layout by the swap) as texels.
  std::vector<uint32_t> ReadOutput(const TestImage& output) {
    EXPECT_TRUE(RunCommands([&](VkCommandBuffer command_buffer) {
      VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = output.image;
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      dfn().vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &barrier);
    }));
    std::vector<uint8_t> bytes = ReadImage(output, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 4);
    std::vector<uint32_t> texels(bytes.size() / 4);
    std::memcpy(texels.data(), bytes.data(), texels.size() * 4);
    return texels;
  }

  // Counts records of the swap's submission as it ends.
  void CountAtSubmissionEnd(RecordedCommand command, std::vector<size_t>& counts) {
    cp_->AddHooks({.end_submission = [this, command, &counts] {
      counts.push_back(cp_->CountRecorded(command));
    }});
  }

  std::unique_ptr<TestCommandProcessor> cp_;
  std::unique_ptr<CapabilityMasks> masks_;
  std::unique_ptr<SwapResources> swap_;
};

TEST_F(SwapResourcesTest, CreatesEveryLayoutAndReleasesAll) {
  struct Case {
    bool hide_direct;
    bool mask_swizzle;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "staged " << c.hide_direct << " no swizzle " << c.mask_swizzle);
    MakeSwap(c.hide_direct, c.mask_swizzle);
    if (HasFatalFailure()) {
      return;
    }
    const SwapResources& swap = *swap_;
    // Lavapipe's one memory type is device-local and host-visible: the direct layout unless hidden.
    EXPECT_EQ(swap.direct_layout(), !c.hide_direct);
    const uint32_t pairs = c.hide_direct ? 1 : 3;
    EXPECT_EQ(swap.ramp_view_pair_count(), pairs);
    EXPECT_NE(swap.ramp_mapped(), nullptr);
    // Three copies either way: the ramp buffer itself or the upload buffer.
    EXPECT_GE(swap.ramp_mapped_allocation_size(), 7680u);
    EXPECT_EQ(swap.ramp_upload_buffer() != VK_NULL_HANDLE, c.hide_direct);
    for (uint32_t i = 0; i < SwapResources::kSetCount; ++i) {
      const bool made = i >= SwapResources::kSetSourceBase || i < 2 * pairs;
      EXPECT_EQ(swap.set(i) != VK_NULL_HANDLE, made) << i;
    }
    for (uint32_t pair = 0; pair < 3; ++pair) {
      EXPECT_EQ(swap.ramp_table_view(pair) != VK_NULL_HANDLE, pair < pairs);
      EXPECT_EQ(swap.ramp_pwl_view(pair) != VK_NULL_HANDLE, pair < pairs);
    }
    EXPECT_EQ(swap.table_marker(), SwapResources::kRampDirty);
    EXPECT_EQ(swap.pwl_marker(), SwapResources::kRampDirty);
    for (bool pwl : {false, true}) {
      EXPECT_NE(swap.gamma_pipeline(pwl, false), VK_NULL_HANDLE);
      EXPECT_EQ(swap.gamma_pipeline(pwl, true) != VK_NULL_HANDLE, c.mask_swizzle);
      for (bool luma : {false, true}) {
        EXPECT_NE(swap.gamma_compute_pipeline(pwl, luma, false), VK_NULL_HANDLE);
        EXPECT_EQ(swap.gamma_compute_pipeline(pwl, luma, true) != VK_NULL_HANDLE, c.mask_swizzle);
      }
    }
    EXPECT_NE(swap.fxaa_pipeline(false), VK_NULL_HANDLE);
    EXPECT_NE(swap.fxaa_pipeline(true), VK_NULL_HANDLE);
    EXPECT_NE(swap.resolve_downscale_layout(), VK_NULL_HANDLE);
    EXPECT_NE(swap.resolve_downscale_pipeline(), VK_NULL_HANDLE);

    swap_->Shutdown();
    EXPECT_EQ(swap.ramp_buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(swap.descriptor_pool(), VK_NULL_HANDLE);
    EXPECT_EQ(swap.gamma_render_pass(), VK_NULL_HANDLE);
    EXPECT_EQ(swap.gamma_pipeline(false, false), VK_NULL_HANDLE);
    EXPECT_EQ(swap.fxaa_pipeline(true), VK_NULL_HANDLE);
    EXPECT_EQ(swap.resolve_downscale_pipeline(), VK_NULL_HANDLE);
    // A second shutdown (the destructor's) finds nothing.
    swap_->Shutdown();
    swap_.reset();
    masks_.reset();
  }
}

// Every gamma path over the same front buffer against the CPU formulas, exactly: the compute
// pipelines, the graphics pipelines (compute ones gone) and, without view swizzle, the red/blue
// forms of both; table and PWL, the direct and the staged ramp layout.
TEST_F(SwapResourcesTest, GammaPathsMatchTheRampFormulas) {
  constexpr uint32_t kWidth = 19, kHeight = 9;
  struct Case {
    bool pwl;
    bool graphics;
    bool red_blue;
    bool staged;
  };
  const Case cases[] = {
      {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
      {true, true, false, false},   {false, false, true, false}, {true, false, true, false},
      {false, true, true, false},   {true, true, true, false},   {false, false, false, true},
      {true, true, false, true},
  };
  const Ramps ramps = MakeRamps(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pwl " << c.pwl << " graphics " << c.graphics
                                      << " red/blue " << c.red_blue << " staged " << c.staged);
    MakeSwap(c.staged, c.red_blue);
    if (HasFatalFailure()) {
      return;
    }
    if (c.graphics) {
      for (bool red_blue : {false, true}) {
        for (bool luma : {false, true}) {
          swap_->DestroyPipelineForTesting(
              swap_->gamma_compute_pipeline_slot(c.pwl, luma, red_blue));
        }
      }
    }
    // Channel values from the extremes through the middle; for PWL 1023 (segment 127, 7/8).
    std::vector<uint32_t> texels(kWidth * kHeight);
    std::vector<uint32_t> expected(texels.size());
    for (uint32_t i = 0; i < texels.size(); ++i) {
      uint32_t rgb[3];
      const uint32_t max = c.pwl ? 1023 : 255;
      rgb[0] = i == 0 ? max : (i * 53) % (max + 1);
      rgb[1] = i == 0 ? 0 : (i * 97 + 5) % (max + 1);
      rgb[2] = i == 0 ? max : (i * 31 + 200) % (max + 1);
      texels[i] = c.pwl ? (rgb[0] | rgb[1] << 10 | rgb[2] << 20 | 3u << 30)
                        : (rgb[0] | rgb[1] << 8 | rgb[2] << 16 | 0xFFu << 24);
      if (c.red_blue) {
        std::swap(rgb[0], rgb[2]);
      }
      expected[i] = ReferenceTexel(ramps, c.pwl, rgb);
    }
    const TestImage source = MakeSource(c.pwl, kWidth, kHeight, texels);
    const TestImage output = MakeOutput(kWidth, kHeight);
    const Swap swap =
        RunSwap(output, 1, false,
                Source(source, c.pwl ? TF::k_2_10_10_10_AS_16_16_16_16 : TF::k_8_8_8_8, ramps,
                       PostEffect::kNone, c.red_blue));
    EXPECT_TRUE(swap.refreshed);
    EXPECT_EQ(swap.eight_bit, !c.pwl);
    ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
    const std::vector<uint32_t> got = ReadOutput(output);
    ASSERT_EQ(got.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != expected[i] && mismatches++ < 4) {
        ADD_FAILURE() << "texel " << i << std::hex << ": 0x" << got[i] << " != 0x" << expected[i];
      }
    }
    EXPECT_EQ(mismatches, 0u);
    swap_.reset();
    masks_.reset();
  }
}

// The image barriers recorded in the open stream for `image`, in order.
std::vector<VkImageMemoryBarrier> RecordedImageBarriers(const TestCommandProcessor& cp,
                                                        VkImage image) {
  std::vector<VkImageMemoryBarrier> found;
  for (const void* record : cp.FindRecorded(RecordedCommand::PipelineBarrier)) {
    const auto* args = static_cast<const recorded::PipelineBarrier*>(record);
    const auto* barriers = reinterpret_cast<const VkImageMemoryBarrier*>(
        reinterpret_cast<const uint8_t*>(args + 1) +
        sizeof(VkMemoryBarrier) * args->memory_barrier_count +
        sizeof(VkBufferMemoryBarrier) * args->buffer_memory_barrier_count);
    for (uint32_t i = 0; i < args->image_memory_barrier_count; ++i) {
      if (barriers[i].image == image) {
        found.push_back(barriers[i]);
      }
    }
  }
  return found;
}

// What one swap records, one table row a swap: the 8-bit report, the dispatches (an odd size
// rounds its groups up), the FXAA pass and its pipeline, and the output's first barrier, from
// nothing for an image never written.
TEST_F(SwapResourcesTest, EachSwapRecordsWhatItsSourceAsks) {
  MakeSwap();
  ASSERT_FALSE(HasFatalFailure());
  constexpr uint32_t kWidth = 1281, kHeight = 721;
  const TestImage source =
      MakeSource(false, kWidth, kHeight, std::vector<uint32_t>(kWidth * kHeight, 0xFF336699u));
  const TestImage output = MakeOutput(kWidth, kHeight);
  const Ramps ramps = MakeRamps(2);
  struct Recorded {
    std::vector<recorded::Dispatch> dispatches;
    std::vector<VkPipeline> pipelines;
    std::vector<VkImageMemoryBarrier> output_barriers;
  } recorded;
  cp_->AddHooks({.end_submission = [&] {
    recorded = {};
    for (const void* record : cp_->FindRecorded(RecordedCommand::Dispatch)) {
      recorded.dispatches.push_back(*static_cast<const recorded::Dispatch*>(record));
    }
    for (const void* record : cp_->FindRecorded(RecordedCommand::BindPipeline)) {
      recorded.pipelines.push_back(static_cast<const recorded::BindPipeline*>(record)->pipeline);
    }
    recorded.output_barriers = RecordedImageBarriers(*cp_, output.image);
  }});
  struct Case {
    TF format;
    PostEffect effect;
    bool written;
    bool eight_bit;
  };
  const Case cases[] = {
      {TF::k_8_8_8_8, PostEffect::kNone, false, true},
      {TF::k_8_8_8_8, PostEffect::kNone, true, true},
      {TF::k_2_10_10_10, PostEffect::kNone, true, false},
      {TF::k_8_8_8_8, PostEffect::kFxaa, true, false},
      {TF::k_2_10_10_10_AS_16_16_16_16, PostEffect::kFxaaExtreme, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << uint32_t(c.format) << " effect "
                                      << uint32_t(c.effect) << " written " << c.written);
    const Swap swap = RunSwap(output, 1, c.written, Source(source, c.format, ramps, c.effect));
    EXPECT_TRUE(swap.refreshed);
    EXPECT_EQ(swap.eight_bit, c.eight_bit);
    const bool fxaa = c.effect != PostEffect::kNone;
    ASSERT_EQ(recorded.dispatches.size(), fxaa ? 2u : 1u);
    for (const recorded::Dispatch& dispatch : recorded.dispatches) {
      EXPECT_EQ(dispatch.group_count_x, 81u);
      EXPECT_EQ(dispatch.group_count_y, 91u);
      EXPECT_EQ(dispatch.group_count_z, 1u);
    }
    const bool pwl = c.format != TF::k_8_8_8_8;
    ASSERT_FALSE(recorded.pipelines.empty());
    EXPECT_EQ(recorded.pipelines[0], swap_->gamma_compute_pipeline(pwl, fxaa, false));
    if (fxaa) {
      ASSERT_EQ(recorded.pipelines.size(), 2u);
      EXPECT_EQ(recorded.pipelines[1], swap_->fxaa_pipeline(c.effect == PostEffect::kFxaaExtreme));
      EXPECT_EQ(swap_->fxaa_source_width(), kWidth);
    }
    ASSERT_EQ(recorded.output_barriers.size(), 2u);
    const VkImageMemoryBarrier& first = recorded.output_barriers.front();
    EXPECT_EQ(first.srcAccessMask, c.written ? VkAccessFlags(VK_ACCESS_SHADER_READ_BIT) : 0u);
    EXPECT_EQ(first.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(first.newLayout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(recorded.output_barriers.back().newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
}

// A ramp is uploaded on the first swap after the guest wrote it and only then: in the staged
// layout as one recorded copy into the device ramp, in the direct layout into a copy of its own,
// a different one on the next frame when the ramp changed again.
TEST_F(SwapResourcesTest, RampsUploadOnceAfterEachGuestWrite) {
  for (bool staged : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "staged " << staged);
    MakeSwap(staged);
    ASSERT_FALSE(HasFatalFailure());
    const TestImage source = MakeSource(false, 16, 8, std::vector<uint32_t>(128, 0xFF804020u));
    const TestImage output = MakeOutput(16, 8);
    std::vector<size_t> copies;
    cp_->ClearHooks();
    CountAtSubmissionEnd(RecordedCommand::CopyBuffer, copies);
    const Ramps first = MakeRamps(3), second = MakeRamps(4);
    RunSwap(output, 1, false, Source(source, TF::k_8_8_8_8, first));
    const uint32_t first_marker = swap_->table_marker();
    RunSwap(output, 1, true, Source(source, TF::k_8_8_8_8, first));
    EXPECT_EQ(swap_->table_marker(), first_marker);
    swap_->MarkTableDirty();
    RunSwap(output, 1, true, Source(source, TF::k_8_8_8_8, second));
    // The first PWL swap uploads the PWL ramp; the table stays where it is.
    RunSwap(output, 1, true, Source(source, TF::k_2_10_10_10, second));
    EXPECT_NE(swap_->pwl_marker(), SwapResources::kRampDirty);
    if (staged) {
      EXPECT_EQ(copies, (std::vector<size_t>{1, 0, 1, 1}));
      EXPECT_EQ(swap_->table_marker(), 0u);
    } else {
      EXPECT_EQ(copies, (std::vector<size_t>{0, 0, 0, 0}));
      EXPECT_NE(swap_->table_marker(), first_marker);
      EXPECT_EQ(
          std::memcmp(swap_->ramp_mapped() + SwapResources::kRampCopySize * swap_->table_marker(),
                      second.table, 1024),
          0);
      EXPECT_EQ(std::memcmp(swap_->ramp_mapped() + SwapResources::kRampCopySize * first_marker,
                            first.table, 1024),
                0);
    }
    // Each swap showed its own ramp.
    ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
    cp_->ClearHooks();
    swap_.reset();
  }
}

// Frames in flight keep the ramp copy they read: a ramp written on the frame whose slot names
// the copy that the two frames before it read goes into another copy, and every frame shows its
// own ramp once they complete.
TEST_F(SwapResourcesTest, RampCopyReadInFlightIsNotOverwritten) {
  MakeSwap();
  ASSERT_FALSE(HasFatalFailure());
  constexpr uint32_t kWidth = 16, kHeight = 8;
  std::vector<uint32_t> texels(kWidth * kHeight);
  for (uint32_t i = 0; i < texels.size(); ++i) {
    texels[i] = (i * 2) | (i * 2 + 1) << 8 | (255 - i) << 16 | 0xFFu << 24;
  }
  const TestImage source = MakeSource(false, kWidth, kHeight, texels);
  const Ramps old_ramp = MakeRamps(5), new_ramp = MakeRamps(6);
  std::vector<TestImage> outputs;
  for (uint32_t i = 0; i < 4; ++i) {
    outputs.push_back(MakeOutput(kWidth, kHeight));
  }
  // Frame 1 uploads into its slot's copy and completes; frames 2 and 3 read that copy and stay
  // in flight.
  RunSwap(outputs[0], 1, false, Source(source, TF::k_8_8_8_8, old_ramp));
  const uint32_t old_copy = swap_->table_marker();
  ASSERT_EQ(old_copy, 1u);
  ASSERT_TRUE(cp_->HoldSubmissions());
  RunSwap(outputs[1], 2, false, Source(source, TF::k_8_8_8_8, old_ramp));
  RunSwap(outputs[2], 3, false, Source(source, TF::k_8_8_8_8, old_ramp));
  EXPECT_GT(swap_->ramp_copy_last_use(old_copy, false), cp_->GetCompletedSubmission());
  // Frame 4 has frame 1's slot: the new ramp goes elsewhere.
  ASSERT_EQ(cp_->GetCurrentFrame() % 3, old_copy);
  swap_->MarkTableDirty();
  RunSwap(outputs[3], 4, false, Source(source, TF::k_8_8_8_8, new_ramp));
  EXPECT_NE(swap_->table_marker(), old_copy);
  EXPECT_EQ(std::memcmp(swap_->ramp_mapped() + SwapResources::kRampCopySize * old_copy,
                        old_ramp.table, 1024),
            0);
  cp_->ReleaseSubmissions();
  ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
  for (uint32_t frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(::testing::Message() << "frame " << frame + 1);
    const Ramps& ramp = frame < 3 ? old_ramp : new_ramp;
    const std::vector<uint32_t> got = ReadOutput(outputs[frame]);
    ASSERT_EQ(got.size(), texels.size());
    for (uint32_t i = 0; i < texels.size(); ++i) {
      const uint32_t rgb[3] = {texels[i] & 0xFF, texels[i] >> 8 & 0xFF, texels[i] >> 16 & 0xFF};
      ASSERT_EQ(got[i], ReferenceTexel(ramp, false, rgb)) << "texel " << i;
    }
  }
}

// The test command processor with completion under the test's control: submissions run and
// complete on the GPU as usual, but none after `completed` counts as completed until the swap
// awaits it, which is recorded.
class InjectedCompletion final : public VulkanCommandProcessorServices {
 public:
  explicit InjectedCompletion(TestCommandProcessor& cp) : cp_(cp) {}
  uint64_t completed = 0;
  std::vector<uint64_t> awaited;

  const VulkanDevice& GetVulkanDevice() const override { return cp_.GetVulkanDevice(); }
  RecordedCommandBuffer& recorded_command_buffer() override {
    return cp_.recorded_command_buffer();
  }
  bool BeginSubmission(bool is_guest_command) override {
    return cp_.BeginSubmission(is_guest_command);
  }
  bool EndSubmission(bool is_swap) override { return cp_.EndSubmission(is_swap); }
  uint64_t GetCurrentSubmission() const override { return cp_.GetCurrentSubmission(); }
  uint64_t GetCompletedSubmission() const override {
    return std::min(completed, cp_.GetCompletedSubmission());
  }
  uint64_t GetSubmissionsInFlight() const override { return cp_.GetSubmissionsInFlight(); }
  uint64_t GetCurrentFrame() const override { return cp_.GetCurrentFrame(); }
  uint64_t GetCompletedFrame() const override { return cp_.GetCompletedFrame(); }
  bool AwaitAllSubmissionsCompleted() override { return cp_.AwaitAllSubmissionsCompleted(); }
  void CheckSubmissionFenceAndDeviceLoss(uint64_t await_submission) override {
    awaited.push_back(await_submission);
    cp_.CheckSubmissionFenceAndDeviceLoss(await_submission);
    completed = std::max(completed, await_submission);
  }
  bool AddBufferBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                        VkPipelineStageFlags src_stage_mask, VkPipelineStageFlags dst_stage_mask,
                        VkAccessFlags src_access_mask, VkAccessFlags dst_access_mask,
                        uint32_t src_queue_family, uint32_t dst_queue_family,
                        bool skip_if_equal) override {
    return cp_.AddBufferBarrier(buffer, offset, size, src_stage_mask, dst_stage_mask,
                                src_access_mask, dst_access_mask, src_queue_family,
                                dst_queue_family, skip_if_equal);
  }
  bool FlushPendingBarriers() override { return cp_.FlushPendingBarriers(); }
  void EndRenderPass() override { cp_.EndRenderPass(); }
  void QueueSparseBufferBinds(VkBuffer buffer, uint32_t bind_count, const VkSparseMemoryBind* binds,
                              VkPipelineStageFlags wait_stage_mask) override {
    cp_.QueueSparseBufferBinds(buffer, bind_count, binds, wait_stage_mask);
  }
  void SetGpuTimingBucket(uint32_t bucket) override { cp_.SetGpuTimingBucket(bucket); }
  void DestroyBufferAfterSubmission(VkBuffer buffer) override {
    cp_.DestroyBufferAfterSubmission(buffer);
  }
  void FreeMemoryAfterSubmission(VkDeviceMemory memory) override {
    cp_.FreeMemoryAfterSubmission(memory);
  }
  void DestroyImageAfterSubmission(VkImage image) override {
    cp_.DestroyImageAfterSubmission(image);
  }
  void DestroyImageViewAfterSubmission(VkImageView image_view) override {
    cp_.DestroyImageViewAfterSubmission(image_view);
  }
  void DestroyFramebufferAfterSubmission(VkFramebuffer framebuffer) override {
    cp_.DestroyFramebufferAfterSubmission(framebuffer);
  }
  VkDescriptorSetLayout GetTransientDescriptorSetLayout(
      TransientDescriptorSetLayout layout) const override {
    return cp_.GetTransientDescriptorSetLayout(layout);
  }
  VkDescriptorSet AllocateTransientDescriptorSet(TransientDescriptorSetLayout layout) override {
    return cp_.AllocateTransientDescriptorSet(layout);
  }
  bool AddImageBarrier(VkImage image, const VkImageSubresourceRange& range,
                       VkPipelineStageFlags src_stage_mask, VkPipelineStageFlags dst_stage_mask,
                       VkAccessFlags src_access_mask, VkAccessFlags dst_access_mask,
                       VkImageLayout old_layout, VkImageLayout new_layout,
                       uint32_t src_queue_family, uint32_t dst_queue_family,
                       bool skip_if_equal) override {
    return cp_.AddImageBarrier(image, range, src_stage_mask, dst_stage_mask, src_access_mask,
                               dst_access_mask, old_layout, new_layout, src_queue_family,
                               dst_queue_family, skip_if_equal);
  }
  void BeginRenderTargetCachePass(VkRenderPass render_pass, const Framebuffer& framebuffer,
                                  VkImageView view, bool is_depth) override {
    cp_.BeginRenderTargetCachePass(render_pass, framebuffer, view, is_depth);
  }
  void BindComputePipeline(VkPipeline pipeline) override { cp_.BindComputePipeline(pipeline); }
  void BindNonCacheGraphicsPipeline(VkPipeline pipeline, bool has_dynamic_depth_bias,
                                    bool has_dynamic_blend_constants,
                                    bool has_dynamic_stencil) override {
    cp_.BindNonCacheGraphicsPipeline(pipeline, has_dynamic_depth_bias, has_dynamic_blend_constants,
                                     has_dynamic_stencil);
  }
  void SetViewport(const VkViewport& viewport) override { cp_.SetViewport(viewport); }
  void SetScissor(const VkRect2D& scissor) override { cp_.SetScissor(scissor); }

 private:
  TestCommandProcessor& cp_;
};

// Which ramp copy a changed ramp goes into while others are still read, by injected completion:
// the frame slot's copy when its readers completed, else a copy no uncompleted submission reads,
// else the slot's copy after awaiting its last reader. The staged layout's upload copies likewise
// wait for the copy that read them. Each frame shows its own ramp.
TEST_F(SwapResourcesTest, ChangedRampWaitsOnlyWhenEveryCopyIsRead) {
  for (bool staged : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "staged " << staged);
    MakeSwap(staged);
    ASSERT_FALSE(HasFatalFailure());
    InjectedCompletion services(*cp_);
    const TestImage source = MakeSource(false, 8, 8, std::vector<uint32_t>(64, 0xFF2040C0u));
    const uint32_t rgb[3] = {0xC0, 0x40, 0x20};
    std::vector<TestImage> outputs;
    std::vector<Ramps> ramps;
    std::vector<uint32_t> copies;
    std::vector<size_t> waits;
    std::vector<uint64_t> submissions;
    // Frames 1 to 6 (slots 1, 2, 0, 1, 2, 0), the ramp changed before all but frames 2 and 6;
    // nothing counts as completed unless awaited.
    for (uint32_t frame = 0; frame < 6; ++frame) {
      outputs.push_back(MakeOutput(8, 8));
      const bool dirty = frame != 1 && frame != 5;
      ramps.push_back(dirty ? MakeRamps(20 + frame) : ramps.back());
      if (dirty) {
        swap_->MarkTableDirty();
      }
      const size_t awaited_before = services.awaited.size();
      submissions.push_back(cp_->GetCurrentSubmission());
      bool eight_bit = false;
      VulkanPresenter::VulkanGuestOutputRefreshContext context(
          eight_bit, outputs.back().image, outputs.back().view, frame + 1, false);
      ASSERT_TRUE(swap_->Refresh(services, context, Source(source, TF::k_8_8_8_8, ramps.back())));
      copies.push_back(swap_->table_marker());
      waits.push_back(services.awaited.size() - awaited_before);
    }
    if (staged) {
      // One device copy. Frames 1, 3 and 4 upload through their slots' upload copies; frame 4
      // reuses slot 1's, which frame 1 copied from, and awaits it; frame 5's slot was never
      // used (frame 2's ramp was clean).
      EXPECT_EQ(copies, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(waits, (std::vector<size_t>{0, 0, 0, 1, 0, 0}));
      EXPECT_EQ(services.awaited, (std::vector<uint64_t>{submissions[0]}));
    } else {
      // Frame 1: slot 1. Frame 2 reads copy 1. Frame 3 (slot 0): free. Frame 4 (slot 1): copy 1
      // is read by frames 1 and 2, copy 2 never: copy 2. Frame 5 (slot 2): copy 2 read by frame
      // 4, copy 0 by frame 3, copy 1 by frame 2: all in flight, so slot 2's copy after its last
      // reader, frame 4. Frame 6 reads it.
      EXPECT_EQ(copies, (std::vector<uint32_t>{1, 1, 0, 2, 2, 2}));
      EXPECT_EQ(waits, (std::vector<size_t>{0, 0, 0, 0, 1, 0}));
      EXPECT_EQ(services.awaited, (std::vector<uint64_t>{submissions[3]}));
    }
    ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
    for (uint32_t frame = 0; frame < 6; ++frame) {
      const std::vector<uint32_t> got = ReadOutput(outputs[frame]);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0], ReferenceTexel(ramps[frame], false, rgb)) << "frame " << frame + 1;
    }
    swap_.reset();
  }
}

// The graphics path's framebuffers: one per output image version, reused while the version is
// the same; a new version takes the highest-numbered free entry, then the one used longest ago.
TEST_F(SwapResourcesTest, FramebufferCacheKeepsOneEntryPerOutputImage) {
  MakeSwap();
  ASSERT_FALSE(HasFatalFailure());
  for (bool pwl : {false, true}) {
    for (bool luma : {false, true}) {
      swap_->DestroyPipelineForTesting(swap_->gamma_compute_pipeline_slot(pwl, luma, false));
    }
  }
  const TestImage source = MakeSource(false, 8, 8, std::vector<uint32_t>(64, 0xFF000000u));
  std::vector<TestImage> outputs;
  for (uint32_t i = 0; i < 4; ++i) {
    outputs.push_back(MakeOutput(8, 8));
  }
  const Ramps ramps = MakeRamps(7);
  auto versions = [&] {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < SwapResources::kFramebufferCount; ++i) {
      out.push_back(swap_->framebuffer(i).framebuffer ? swap_->framebuffer(i).version : 0);
    }
    return out;
  };
  EXPECT_TRUE(RunSwap(outputs[0], 11, false, Source(source, TF::k_8_8_8_8, ramps)).refreshed);
  EXPECT_EQ(versions(), (std::vector<uint64_t>{0, 0, 11}));
  const VkFramebuffer first = swap_->framebuffer(2).framebuffer;
  RunSwap(outputs[0], 11, true, Source(source, TF::k_8_8_8_8, ramps));
  EXPECT_EQ(swap_->framebuffer(2).framebuffer, first);
  RunSwap(outputs[1], 12, false, Source(source, TF::k_8_8_8_8, ramps));
  RunSwap(outputs[2], 13, false, Source(source, TF::k_8_8_8_8, ramps));
  EXPECT_EQ(versions(), (std::vector<uint64_t>{13, 12, 11}));
  // All in use: version 11's entry was used longest ago.
  RunSwap(outputs[3], 14, false, Source(source, TF::k_8_8_8_8, ramps));
  EXPECT_EQ(versions(), (std::vector<uint64_t>{13, 12, 14}));
  ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
  swap_->DestroyFramebuffers(*cp_);
  EXPECT_EQ(versions(), (std::vector<uint64_t>{0, 0, 0}));
}

// The FXAA source image: kept at the same size, untouched by a zero size, and replaced while the
// GPU still reads the old one without destroying it under the GPU (the validation layer would
// report that).
TEST_F(SwapResourcesTest, FxaaSourceImageIsReplacedAfterItsLastUse) {
  MakeSwap();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(swap_->EnsureFxaaSourceImage(*cp_, 16, 8));
  const VkImage first = swap_->fxaa_source_image();
  EXPECT_TRUE(swap_->EnsureFxaaSourceImage(*cp_, 16, 8));
  EXPECT_EQ(swap_->fxaa_source_image(), first);
  EXPECT_FALSE(swap_->EnsureFxaaSourceImage(*cp_, 0, 8));
  EXPECT_FALSE(swap_->EnsureFxaaSourceImage(*cp_, 16, 0));
  EXPECT_EQ(swap_->fxaa_source_image(), first);

  const TestImage source = MakeSource(false, 16, 8, std::vector<uint32_t>(128, 0xFF00FF00u));
  const TestImage output = MakeOutput(16, 8);
  const Ramps ramps = MakeRamps(8);
  ASSERT_TRUE(cp_->HoldSubmissions());
  EXPECT_TRUE(
      RunSwap(output, 1, false, Source(source, TF::k_8_8_8_8, ramps, PostEffect::kFxaa)).refreshed);
  EXPECT_EQ(swap_->fxaa_source_image(), first);
  ASSERT_TRUE(swap_->EnsureFxaaSourceImage(*cp_, 32, 16));
  EXPECT_EQ(swap_->fxaa_source_width(), 32u);
  EXPECT_EQ(swap_->fxaa_source_height(), 16u);
  cp_->ReleaseSubmissions();
  ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
}

// FXAA asked for on a device without view swizzle whose luma red/blue pipelines are missing:
// one warning naming the red/blue fallback, then gamma alone on every swap.
TEST_F(SwapResourcesTest, FxaaWithoutRedBlueLumaPipelinesWarnsOnceAndShowsGammaOnly) {
  MakeSwap(false, true);
  ASSERT_FALSE(HasFatalFailure());
  for (bool pwl : {false, true}) {
    swap_->DestroyPipelineForTesting(swap_->gamma_compute_pipeline_slot(pwl, true, true));
  }
  const TestImage source = MakeSource(false, 16, 8, std::vector<uint32_t>(128, 0xFF102030u));
  const TestImage output = MakeOutput(16, 8);
  const Ramps ramps = MakeRamps(9);
  test::LogCapture log;
  for (uint32_t i = 0; i < 2; ++i) {
    const Swap swap =
        RunSwap(output, 1, i != 0, Source(source, TF::k_8_8_8_8, ramps, PostEffect::kFxaa, true));
    EXPECT_TRUE(swap.refreshed);
    EXPECT_TRUE(swap.eight_bit);
  }
  EXPECT_EQ(log.Count("FXAA compute pipelines (including RB-swap fallback) are unavailable"), 1u);
  EXPECT_EQ(swap_->fxaa_source_image(), VK_NULL_HANDLE);
  ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
  const std::vector<uint32_t> got = ReadOutput(output);
  // Red and blue exchanged by the red/blue compute form: source (0x30, 0x20, 0x10) as stored.
  const uint32_t rgb[3] = {0x10, 0x20, 0x30};
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], ReferenceTexel(ramps, false, rgb));
}

// Set-up failures: a required object fails set-up with its message, optional pipelines only warn
// (the graphics path then presents), a direct ramp buffer that cannot be made falls back to the
// staged layout without a word. Whatever was made before the failure goes at shutdown (the
// validation layer reports objects left at the device's end).
TEST_F(SwapResourcesTest, SetUpFailuresReportTheirObject) {
  const VkDescriptorSetLayout pair_layout = cp_->GetTransientDescriptorSetLayout(
      VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferPairCompute);
  {
    test::LogCapture log;
    DeviceFunctionHook<&VulkanDevice::Functions::vkCreateComputePipelines> hook(
        device(), [](auto...) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
    swap_ = std::make_unique<SwapResources>(device());
    ASSERT_TRUE(swap_->Initialize(pair_layout));
    for (const char* text :
         {"256-entry table gamma ramp application compute pipeline, keeping graphics fallback",
          "256-entry table gamma ramp application compute pipeline with luma output",
          "Failed to create the PWL gamma ramp application compute pipeline",
          "PWL gamma ramp application compute pipeline with luma output",
          "Failed to create the FXAA compute pipeline",
          "Failed to create the extreme-quality FXAA compute pipeline",
          "Failed to create Vulkan resolve-downscale readback pipeline"}) {
      EXPECT_TRUE(log.Has(text)) << text;
    }
    EXPECT_EQ(swap_->resolve_downscale_layout(), VK_NULL_HANDLE);
    EXPECT_EQ(swap_->fxaa_pipeline(false), VK_NULL_HANDLE);
  }
  {
    // Without compute pipelines the swap draws.
    const TestImage source = MakeSource(false, 4, 4, std::vector<uint32_t>(16, 0xFF7F3F1Fu));
    const TestImage output = MakeOutput(4, 4);
    const Ramps ramps = MakeRamps(10);
    EXPECT_TRUE(RunSwap(output, 1, false, Source(source, TF::k_8_8_8_8, ramps)).refreshed);
    EXPECT_NE(swap_->framebuffer(2).framebuffer, VK_NULL_HANDLE);
    ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
    const uint32_t rgb[3] = {0x1F, 0x3F, 0x7F};
    const std::vector<uint32_t> got = ReadOutput(output);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], ReferenceTexel(ramps, false, rgb));
    swap_.reset();
  }
  {
    // The direct buffer's creation fails: the staged layout, silently.
    test::LogCapture log;
    int calls = 0;
    DeviceFunctionHook<&VulkanDevice::Functions::vkCreateBuffer> hook(device(), [&](auto... args) {
      return ++calls == 1 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : decltype(hook)::Original()(args...);
    });
    swap_ = std::make_unique<SwapResources>(device());
    ASSERT_TRUE(swap_->Initialize(pair_layout));
    EXPECT_FALSE(swap_->direct_layout());
    EXPECT_EQ(log.Count("[error]"), 0u);
    swap_.reset();
  }
  struct Case {
    const char* message;
    std::function<void(std::function<void()>)> with_failure;
  };
  const Case cases[] = {
      {"Failed to map the gamma ramp upload buffer",
       [&](std::function<void()> run) {
         DeviceFunctionHook<&VulkanDevice::Functions::vkMapMemory> hook(
             device(), [](auto...) { return VK_ERROR_MEMORY_MAP_FAILED; });
         run();
       }},
      {"Failed to create the presentation descriptor pool",
       [&](std::function<void()> run) {
         DeviceFunctionHook<&VulkanDevice::Functions::vkCreateDescriptorPool> hook(
             device(), [](auto...) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
         run();
       }},
      {"Failed to create the gamma ramp application render pass",
       [&](std::function<void()> run) {
         DeviceFunctionHook<&VulkanDevice::Functions::vkCreateRenderPass> hook(
             device(), [](auto...) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
         run();
       }},
      {"Failed to create the gamma ramp application pipelines",
       [&](std::function<void()> run) {
         DeviceFunctionHook<&VulkanDevice::Functions::vkCreateGraphicsPipelines> hook(
             device(), [](auto...) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
         run();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test::LogCapture log;
    c.with_failure([&] {
      SwapResources swap(device());
      EXPECT_FALSE(swap.Initialize(pair_layout));
    });
    EXPECT_EQ(log.Count(c.message), 1u);
  }
}

// FXAA through the refresher: the luma gamma pass into the FXAA source image, then FXAA into
// the output; a flat picture has no edge, so both modes show exactly what gamma alone makes, in
// the direct and the staged layout, table and PWL.
TEST_F(SwapResourcesTest, FxaaOfAFlatPictureIsGammaAlone) {
  const Ramps ramps = MakeRamps(11);
  for (bool staged : {false, true}) {
    MakeSwap(staged);
    ASSERT_FALSE(HasFatalFailure());
    for (bool pwl : {false, true}) {
      for (PostEffect effect : {PostEffect::kFxaa, PostEffect::kFxaaExtreme}) {
        SCOPED_TRACE(::testing::Message()
                     << "staged " << staged << " pwl " << pwl << " effect " << uint32_t(effect));
        const uint32_t rgb[3] = {pwl ? 700u : 200u, pwl ? 90u : 17u, pwl ? 1023u : 255u};
        const uint32_t texel = pwl ? (rgb[0] | rgb[1] << 10 | rgb[2] << 20 | 3u << 30)
                                   : (rgb[0] | rgb[1] << 8 | rgb[2] << 16 | 0xFFu << 24);
        const TestImage source = MakeSource(pwl, 24, 10, std::vector<uint32_t>(240, texel));
        const TestImage output = MakeOutput(24, 10);
        const Swap swap =
            RunSwap(output, 1, false,
                    Source(source, pwl ? TF::k_2_10_10_10 : TF::k_8_8_8_8, ramps, effect));
        EXPECT_TRUE(swap.refreshed);
        EXPECT_FALSE(swap.eight_bit);
        EXPECT_EQ(swap_->fxaa_source_width(), 24u);
        ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
        const std::vector<uint32_t> got = ReadOutput(output);
        ASSERT_EQ(got.size(), 240u);
        const uint32_t expected = ReferenceTexel(ramps, pwl, rgb);
        EXPECT_EQ(std::count(got.begin(), got.end(), expected), 240) << std::hex << got[0];
      }
    }
    swap_.reset();
  }
}

// The swap's output size on one axis: {scaled, unscaled, packet} -> presented.
TEST(SwapOutputSizeTest, FollowsThePacketsShareOfTheSource) {
  struct Case {
    uint32_t scaled, unscaled, frontbuffer, expected;
  };
  const Case cases[] = {
      // A 2x scaled source of the packet's size presents scaled.
      {2560, 1280, 1280, 2560},
      {1440, 720, 720, 1440},
      // The packet covers 1280 of 1920 unscaled pixels: 2560 x 1280 / 1920, rounded.
      {2560, 1920, 1280, 1707},
      // No packet size: the unscaled size stands in.
      {2560, 1280, 0, 2560},
      // A packet larger than the source is clamped to it.
      {1280, 1280, 4096, 1280},
      // Unscaled size unknown: the smaller of the two.
      {2560, 0, 1280, 1280},
      // No source size: the packet's.
      {0, 0, 1280, 1280},
      {0, 1280, 0, 1280},
      // A tiny share still presents a pixel.
      {1, 4096, 1, 1},
      // Guest-sized extremes do not overflow.
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1},
      {0xFFFFFFFFu, 2, 1, 0x80000000u},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SwapOutputSize(c.scaled, c.unscaled, c.frontbuffer), c.expected)
        << c.scaled << " " << c.unscaled << " " << c.frontbuffer;
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
