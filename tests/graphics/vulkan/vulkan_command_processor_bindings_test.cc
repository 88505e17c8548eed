// The Vulkan command processor's draw bindings and memory-export read-back on lavapipe under the
// validation layer after a real set-up: constant uploads and descriptor writes only when stale,
// texture sets of a submission bound again from the reuse ring (a new one with the switch off),
// binds per contiguous run of sets, and exported ranges copied back into guest memory, clipped
// where guest physical memory ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fresh_process.h"
#include "graphics/command_processor.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/vulkan_shader.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "system/memory.h"

namespace qov::graphics::vulkan {
namespace {

using testing::CommandProcessorHarness;

// The sets (first, count) of every descriptor set bind in the stream.
std::vector<std::pair<uint32_t, uint32_t>> DescriptorSetBinds(const RecordedCommandBuffer& stream) {
  std::vector<std::pair<uint32_t, uint32_t>> binds;
  const uint64_t* words = stream.words();
  for (size_t i = 0; i < stream.size_words(); i += 1 + size_t(words[i] >> 32)) {
    if (RecordedCommand(uint32_t(words[i])) == RecordedCommand::BindDescriptorSets) {
      const auto* bind = reinterpret_cast<const recorded::BindDescriptorSets*>(words + i + 1);
      binds.emplace_back(bind->first_set, bind->set_count);
    }
  }
  return binds;
}

class VulkanCommandProcessorBindingsTest : public CommandProcessorHarness {
 protected:
  void SetUp() override {
    CommandProcessorHarness::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(SetUpContext());
    // Shaders without microcode: no float constants; the pixel shader samples one 2D texture
    // on fetch constant 0 through one sampler.
    vertex_shader_ =
        std::make_unique<VulkanShader>(device(), Shader::Type::kVertex, 1, nullptr, 0, false);
    pixel_shader_ =
        std::make_unique<VulkanShader>(device(), Shader::Type::kPixel, 2, nullptr, 0, false);
    plain_pixel_shader_ =
        std::make_unique<VulkanShader>(device(), Shader::Type::kPixel, 3, nullptr, 0, false);
    ASSERT_TRUE(pixel_shader_->PublishBindings({0x20}, {0}, 1));
    ASSERT_TRUE(plain_pixel_shader_->PublishBindings({}, {}, 0));
    ASSERT_TRUE(vertex_shader_->PublishBindings({}, {}, 0));
    VkSamplerCreateInfo sampler_info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    ASSERT_EQ(
        device().functions().vkCreateSampler(device().device(), &sampler_info, nullptr, &sampler_),
        VK_SUCCESS);
    OnGpuThread([&] {
      textured_layout_ = static_cast<const VulkanCommandProcessor::PipelineLayout*>(
          processor().GetPipelineLayout(1, 1, 0, 0));
      plain_layout_ = static_cast<const VulkanCommandProcessor::PipelineLayout*>(
          processor().GetPipelineLayout(0, 0, 0, 0));
    });
    ASSERT_NE(textured_layout_, nullptr);
    ASSERT_NE(plain_layout_, nullptr);
  }
  void TearDown() override {
    if (processor_set_up()) {
      TearDownContext();
    }
    if (sampler_ != VK_NULL_HANDLE) {
      device().functions().vkDestroySampler(device().device(), sampler_, nullptr);
    }
    CommandProcessorHarness::TearDown();
  }
  bool processor_set_up() const { return sampler_ != VK_NULL_HANDLE; }

  // One draw's bindings with the textured pixel shader (or the plain one).
  bool Draw(bool textured) {
    VulkanCommandProcessor& p = processor();
    p.SetCurrentGuestPipelineLayout(textured ? textured_layout_ : plain_layout_);
    p.current_samplers_vertex().clear();
    p.current_samplers_pixel().assign(textured ? 1 : 0, sampler_);
    return p.UpdateBindings(vertex_shader_.get(),
                            textured ? pixel_shader_.get() : plain_pixel_shader_.get(), false, 0,
                            0);
  }

  std::unique_ptr<VulkanShader> vertex_shader_;
  std::unique_ptr<VulkanShader> pixel_shader_;
  std::unique_ptr<VulkanShader> plain_pixel_shader_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  const VulkanCommandProcessor::PipelineLayout* textured_layout_ = nullptr;
  const VulkanCommandProcessor::PipelineLayout* plain_layout_ = nullptr;
};

TEST_F(VulkanCommandProcessorBindingsTest, StaleBuffersAndSetsOnlyAndBindsPerRun) {
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    ASSERT_TRUE(p.BeginSubmission(true));
    using Counts = VulkanCommandProcessor::BindingCounts;
    auto counts = [&] { return p.binding_counts_for_testing(); };

    // The first draw uploads all five buffers (the vertex shader without float constants gets a
    // buffer all the same), writes the constants set and the pixel texture set in one update, and
    // binds sets 0 and 1 in one run and set 3 in another (the vertex stage has no set 2).
    ASSERT_TRUE(Draw(true));
    Counts first = counts();
    EXPECT_EQ(first.constant_buffer_uploads, 5u);
    EXPECT_EQ(first.descriptor_set_updates, 1u);
    EXPECT_EQ(first.texture_sets_written, 1u);
    EXPECT_EQ(p.constant_buffers_valid_for_testing(), 0x1F);
    EXPECT_EQ(DescriptorSetBinds(p.recorded_command_buffer()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {3, 1}}));
    const VkDescriptorSet texture_set = p.current_descriptor_set_for_testing(3);
    ASSERT_NE(texture_set, VkDescriptorSet(VK_NULL_HANDLE));

    // An identical draw uploads, writes and binds nothing: its texture set is the ring's.
    ASSERT_TRUE(Draw(true));
    EXPECT_EQ(counts().constant_buffer_uploads, 5u);
    EXPECT_EQ(counts().descriptor_set_updates, 1u);
    EXPECT_EQ(counts().texture_sets_reused, 1u);
    EXPECT_EQ(p.current_descriptor_set_for_testing(3), texture_set);
    EXPECT_EQ(DescriptorSetBinds(p.recorded_command_buffer()).size(), 2u);

    // A fetch constant write: only that buffer is uploaded again, the constants set rewritten and
    // bound alone, the texture set still reused.
    p.WriteRegister(0x4800, 0x12345678);
    ASSERT_TRUE(Draw(true));
    EXPECT_EQ(counts().constant_buffer_uploads, 6u);
    EXPECT_EQ(counts().descriptor_set_updates, 2u);
    EXPECT_EQ(counts().texture_sets_reused, 2u);
    EXPECT_EQ(DescriptorSetBinds(p.recorded_command_buffer()).back(),
              (std::pair<uint32_t, uint32_t>{1, 1}));

    // A draw without textures or samplers needs sets 0 and 1 only, which a layout that keeps
    // them compatible leaves bound.
    const size_t binds_before = DescriptorSetBinds(p.recorded_command_buffer()).size();
    ASSERT_TRUE(Draw(false));
    EXPECT_EQ(DescriptorSetBinds(p.recorded_command_buffer()).size(), binds_before);
    EXPECT_EQ(counts().texture_sets_written, 1u);
    ASSERT_TRUE(p.EndSubmission(false));

    // A new submission binds again and may not reuse the last submission's set.
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(Draw(true));
    EXPECT_EQ(counts().texture_sets_written, 2u);
    EXPECT_EQ(DescriptorSetBinds(p.recorded_command_buffer()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {3, 1}}));
    ASSERT_TRUE(p.EndSubmission(false));
    ASSERT_TRUE(p.AwaitAllSubmissionsCompleted());
  });
}

TEST_F(VulkanCommandProcessorBindingsTest, RemappedDrawUploadsVertexConstantsAroundIt) {
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    ASSERT_TRUE(p.BeginSubmission(true));
    auto uploads = [&] { return p.binding_counts_for_testing().constant_buffer_uploads; };
    ASSERT_TRUE(Draw(true));
    const uint64_t base = uploads();
    // The remapped draw gets a vertex buffer of its own with the replacement, the next one the
    // plain constants again, and only then is the buffer current.
    p.SetCurrentGuestPipelineLayout(textured_layout_);
    ASSERT_TRUE(
        p.UpdateBindings(vertex_shader_.get(), pixel_shader_.get(), true, 0x3A800000, 0x3B000000));
    EXPECT_EQ(uploads(), base + 1);
    ASSERT_TRUE(Draw(true));
    EXPECT_EQ(uploads(), base + 2);
    ASSERT_TRUE(Draw(true));
    EXPECT_EQ(uploads(), base + 2);
    ASSERT_TRUE(p.EndSubmission(false) && p.AwaitAllSubmissionsCompleted());
  });
}

TEST_F(VulkanCommandProcessorBindingsTest, SetsComeBackAfterTheirFrameAndNotAfterACacheClear) {
  OnGpuThread([&] {
    VulkanCommandProcessor& p = processor();
    // Frames whose sets return to the free lists once complete, then a clear of the descriptor
    // caches (with nothing in flight), which destroys the pools those sets came from: the next
    // draw must write sets from the new pools, which the validation layer checks.
    for (int frame = 0; frame < 5; ++frame) {
      ASSERT_TRUE(p.BeginSubmission(true));
      ASSERT_TRUE(Draw(true));
      ASSERT_TRUE(p.EndSubmission(true));
      ASSERT_TRUE(p.AwaitAllSubmissionsCompleted());
    }
    p.ClearDescriptorCaches();
    ASSERT_TRUE(p.BeginSubmission(true));
    ASSERT_TRUE(Draw(true));
    ASSERT_TRUE(Draw(true));
    ASSERT_TRUE(p.EndSubmission(true));
    ASSERT_TRUE(p.AwaitAllSubmissionsCompleted());
    EXPECT_EQ(p.binding_counts_for_testing().texture_sets_written, 6u);
    EXPECT_EQ(p.binding_counts_for_testing().texture_sets_reused, 1u);
  });
}

TEST_F(VulkanCommandProcessorBindingsTest, ReuseSwitchOffWritesEveryTextureSet) {
  qov::testing::ExpectInFreshProcess([&] {
    setenv("BRENMOOR_DESC_REUSE", "0", 1);
    qov::testing::ChildChecks checks;
    OnGpuThread([&] {
      VulkanCommandProcessor& p = processor();
      checks.Check(p.BeginSubmission(true), "submission opened");
      checks.Check(Draw(true) && Draw(true), "both draws bound");
      checks.Check(p.binding_counts_for_testing().texture_sets_written == 2,
                   "two texture sets written");
      checks.Check(p.binding_counts_for_testing().texture_sets_reused == 0, "none reused");
      checks.Check(p.EndSubmission(false) && p.AwaitAllSubmissionsCompleted(), "submitted");
    });
    return checks.failures();
  });
}

class VulkanCommandProcessorMemexportTest : public CommandProcessorHarness {
 protected:
  void SetUp() override {
    CommandProcessorHarness::SetUp();
    if (!HasFatalFailure()) {
      ASSERT_TRUE(SetUpContext());
    }
  }
  uint8_t* Guest(uint32_t address) { return memory()->physical_membase() + address; }
};

TEST_F(VulkanCommandProcessorMemexportTest, ExportedRangesComeBackClippedToPhysicalMemory) {
  constexpr uint32_t kA = 0x100000;
  constexpr uint32_t kB = 0x180040;
  constexpr uint32_t kEnd = 0x1FFFFF00;
  for (uint32_t i = 0; i < 64; ++i) {
    Guest(kA)[i] = uint8_t(i + 1);
  }
  for (uint32_t i = 0; i < 128; ++i) {
    Guest(kB)[i] = uint8_t(0x80 + i);
  }
  std::memset(Guest(kEnd), 0x5A, 0x100);
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "full");
    const bool fast_before = cvars::readback_memexport_fast;
    cvars::readback_memexport_fast = fast;
    OnGpuThread([&] {
      VulkanCommandProcessor& p = processor();
      // The shared memory buffer gets the guest's data, which the guest then loses: only the
      // read-back brings it back.
      ASSERT_TRUE(p.BeginSubmission(true));
      ASSERT_TRUE(p.shared_memory()->MakeRangeResident(kA, 64));
      ASSERT_TRUE(p.shared_memory()->MakeRangeResident(kB, 128));
      ASSERT_TRUE(p.shared_memory()->MakeRangeResident(kEnd, 0x100));
      ASSERT_TRUE(p.EndSubmission(false) && p.AwaitAllSubmissionsCompleted());
      std::memset(Guest(kA), 0, 64);
      std::memset(Guest(kB), 0, 128);
      std::memset(Guest(kEnd), 0, 0x100);
      // Two ranges packed at 0 and 64, and one whose 0x1000 bytes run past 512 MiB.
      const draw_util::MemExportRange ranges[] = {
          {kA >> 2, 64}, {kB >> 2, 128}, {kEnd >> 2, 0x1000}};
      for (int execution = 0; execution < 2; ++execution) {
        ASSERT_TRUE(p.BeginSubmission(true));
        EXPECT_TRUE(p.IssueDraw_MemexportReadback(ranges));
        // The full way submits and waits every time; the fast way only when the other slot
        // holds nothing yet, and its second execution delivers the first one's data at once.
        EXPECT_EQ(p.submission_open(), fast && execution == 1) << execution;
        if (execution == 0) {
          EXPECT_EQ(Guest(kA)[0], 1);
          std::memset(Guest(kA), 0, 64);
          std::memset(Guest(kB), 0, 128);
          std::memset(Guest(kEnd), 0, 0x100);
        }
        if (p.submission_open()) {
          ASSERT_TRUE(p.EndSubmission(false));
        }
      }
      ASSERT_TRUE(p.AwaitAllSubmissionsCompleted());
      // An empty list and ranges of no length read nothing back.
      const draw_util::MemExportRange empty[] = {{0, 0}, {0xFFFFFFFF, 0}};
      EXPECT_TRUE(p.IssueDraw_MemexportReadback({}));
      EXPECT_TRUE(p.IssueDraw_MemexportReadback(empty));
    });
    cvars::readback_memexport_fast = fast_before;
    for (uint32_t i = 0; i < 64; ++i) {
      ASSERT_EQ(Guest(kA)[i], uint8_t(i + 1)) << i;
    }
    for (uint32_t i = 0; i < 128; ++i) {
      ASSERT_EQ(Guest(kB)[i], uint8_t(0x80 + i)) << i;
    }
    for (uint32_t i = 0; i < 0x100; ++i) {
      ASSERT_EQ(Guest(kEnd)[i], 0x5A) << i;
    }
    // The fast way keeps one double-buffered entry for the draw's (first range, total).
    EXPECT_EQ(processor().memexport_readback_cache().size(), fast ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
