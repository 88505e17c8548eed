// The Vulkan command processor's pending barriers and its current render pass, read from the
// recorded stream: identical barriers merge, overlapping ones go into later pipeline barriers in
// their order, and the render pass ends only for a barrier or another pass. A copy, a compute
// write and a copy run on lavapipe under synchronization validation with the barriers their
// producers declare.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using testing::CommandProcessorHarness;
using ui::vulkan::VulkanDevice;

// The records of a stream in order, each with its argument words.
struct Record {
  // The low half of a record's leading word, cut out by the uint32_t cast when the stream is
  // walked.
  RecordedCommand command;
  // Points into the stream's own storage rather than at a copy, so a Record may be read only until
  // the stream is reset or appended to.
  const uint64_t* arguments;
};
// Each record is one leading word, with the command in its low 32 bits and the number of argument
// words in its high 32 bits, followed by those argument words. A leading word of
// 0x0000000300000005 is command 5 with three argument words, so the next record starts four words
// later. An empty stream gives an empty vector.
std::vector<Record> Records(const RecordedCommandBuffer& stream) {
  std::vector<Record> records;
  const uint64_t* words = stream.words();
  // The 1 counts the leading word itself. Without it the walk would land on the last argument word
  // and read it as a command.
  for (size_t i = 0; i < stream.size_words(); i += 1 + size_t(words[i] >> 32)) {
    records.push_back({RecordedCommand(uint32_t(words[i])), words + i + 1});
  }
  return records;
}
// Drops the arguments, so that a whole stream can be compared with an expected list of commands in
// a single assertion.
std::vector<RecordedCommand> Commands(const RecordedCommandBuffer& stream) {
  std::vector<RecordedCommand> commands;
  for (const Record& record : Records(stream)) {
    commands.push_back(record.command);
  }
  return commands;
}

// Handles that are never used on the device: the streams holding them are only read.
template <typename Handle>
Handle FakeHandle(uintptr_t value) {
  return reinterpret_cast<Handle>(value);
}

// Tests on this fixture record with made-up handles and never submit. Each of them calls
// ResetStream before it finishes, or between its cases, so that such handles do not stay in the
// stream.
class VulkanCommandProcessorBarrierTest : public CommandProcessorHarness {
 protected:
  void SetUp() override {
    CommandProcessorHarness::SetUp();
    // The setting is a global that outlives the test, so its value is kept here and put back in
    // TearDown. Otherwise a test that turns dynamic rendering off would change the path taken by
    // later tests in the same process.
    saved_dynamic_rendering_ = cvars::vulkan_dynamic_rendering;
  }
  void TearDown() override {
    cvars::vulkan_dynamic_rendering = saved_dynamic_rendering_;
    CommandProcessorHarness::TearDown();
  }
  // Forgets what a test recorded with fake handles.
  void ResetStream() {
    OnGpuThread([&] {
      processor().FlushPendingBarriers(true);
      processor().recorded_command_buffer().Reset();
    });
  }

  bool saved_dynamic_rendering_ = true;
};

constexpr VkPipelineStageFlags kTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkPipelineStageFlags kCompute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
constexpr VkPipelineStageFlags kFragment = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
constexpr VkAccessFlags kTransferWrite = VK_ACCESS_TRANSFER_WRITE_BIT;
constexpr VkAccessFlags kTransferRead = VK_ACCESS_TRANSFER_READ_BIT;
constexpr VkAccessFlags kShaderRead = VK_ACCESS_SHADER_READ_BIT;
constexpr VkAccessFlags kShaderWrite = VK_ACCESS_SHADER_WRITE_BIT;
constexpr VkImageLayout kGeneral = VK_IMAGE_LAYOUT_GENERAL;
constexpr VkImageLayout kShaderReadOnly = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kTransferDst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
constexpr VkImageAspectFlags kColor = VK_IMAGE_ASPECT_COLOR_BIT;
constexpr VkImageAspectFlags kDepth = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr VkImageAspectFlags kStencil = VK_IMAGE_ASPECT_STENCIL_BIT;

// One AddBufferBarrier (image false) or AddImageBarrier (image true) call.
struct BarrierCall {
  bool image;
  uintptr_t resource;
  // For an image both values are narrowed to 32 bits before use. VK_REMAINING_MIP_LEVELS is a
  // 32-bit value, so it survives the trip through 64 bits.
  uint64_t offset;  // buffers: offset, size; images: base mip and level count
  uint64_t size;
  VkPipelineStageFlags src_stage, dst_stage;
  VkAccessFlags src_access, dst_access;
  VkImageLayout old_layout = kGeneral, new_layout = kGeneral;
  // Passed through to the call. When true, a barrier whose two sides are the same in stages,
  // accesses and layouts is expected to be refused.
  bool skip_if_equal = true;
  // The return value expected from the Add call, false where the barrier is to be skipped.
  bool added = true;
  VkImageAspectFlags aspect = kColor;
  uint32_t base_layer = 0, layer_count = 1;
};
// One recorded pipeline barrier.
struct Batch {
  VkPipelineStageFlags src_stage, dst_stage;
  uint32_t buffer_barriers, image_barriers;
};
// The calls are made in order and flushed once, and the batches are what that single flush must
// record, in order. An empty batch list would mean that the flush must return false.
struct BarrierCase {
  const char* name;
  std::vector<BarrierCall> calls;
  std::vector<Batch> batches;
};

constexpr uint64_t kWhole = VK_WHOLE_SIZE;
constexpr uint32_t kAllLevels = VK_REMAINING_MIP_LEVELS;

// Each case queues its calls, flushes once and compares the recorded pipeline barriers with the
// expected batches. Only stages and counts are checked here, while the fields of the single
// barriers are covered by RecordedBarriersKeepTheirFields.
TEST_F(VulkanCommandProcessorBarrierTest, BarriersMergeSplitAndFlushInOrder) {
  // Ranges are half open: [0, 128) and [128, 256) share a batch, but [0, 256) and [128, 384) do
  // not. In the 2^64 case, 0xFFFFFFFFFFFFFF00 + 0x200 would wrap to 0x100, and the range would
  // then seem not to reach 0xFFFFFFFFFFFFFFF0. It is expected to run to the end instead, so the
  // second barrier opens a new batch. The third, at [0, 0x100), joins that newest batch, because
  // barriers are not moved back into an earlier one.
  const std::vector<BarrierCase> cases = {
      {"identical barriers merge with the union of their stages",
       {{false, 1, 0, 256, kTransfer, kCompute, kTransferWrite, kShaderRead},
        {false, 1, 0, 256, kTransfer, kFragment, kTransferWrite, kShaderRead}},
       {{kTransfer, kCompute | kFragment, 1, 0}}},
      {"an overlapping range with other accesses starts a second batch",
       {{false, 1, 0, 256, kTransfer, kCompute, kTransferWrite, kShaderRead},
        {false, 1, 128, 256, kCompute, kTransfer, kShaderWrite, kTransferRead}},
       {{kTransfer, kCompute, 1, 0}, {kCompute, kTransfer, 1, 0}}},
      {"disjoint and adjacent ranges and other buffers share one batch",
       {{false, 1, 0, 128, kTransfer, kCompute, kTransferWrite, kShaderRead},
        {false, 1, 128, 128, kCompute, kTransfer, kShaderWrite, kTransferRead},
        {false, 2, 0, kWhole, kCompute, kTransfer, kShaderWrite, kTransferRead}},
       {{kTransfer | kCompute, kCompute | kTransfer, 3, 0}}},
      {"the whole size reaches any later offset",
       {{false, 1, 0, kWhole, kTransfer, kCompute, kTransferWrite, kShaderRead},
        {false, 1, 0xFFFFFFFF, 4, kCompute, kTransfer, kShaderWrite, kTransferRead}},
       {{kTransfer, kCompute, 1, 0}, {kCompute, kTransfer, 1, 0}}},
      {"a range whose end passes 2^64 reaches the end instead of wrapping",
       {{false, 1, 0xFFFFFFFFFFFFFF00, 0x200, kTransfer, kCompute, kTransferWrite, kShaderRead},
        {false, 1, 0xFFFFFFFFFFFFFFF0, 4, kCompute, kTransfer, kShaderWrite, kTransferRead},
        {false, 1, 0, 0x100, kCompute, kTransfer, kShaderWrite, kTransferRead}},
       {{kTransfer, kCompute, 1, 0}, {kCompute, kTransfer, 2, 0}}},
      {"the same barrier after a different one on the range is recorded again after it",
       {{false, 1, 0, 64, kTransfer, kCompute, kTransferWrite, kShaderRead},
        {false, 1, 0, 64, kCompute, kTransfer, kShaderRead, kTransferWrite},
        {false, 1, 0, 64, kTransfer, kCompute, kTransferWrite, kShaderRead}},
       {{kTransfer, kCompute, 1, 0}, {kCompute, kTransfer, 1, 0}, {kTransfer, kCompute, 1, 0}}},
      {"equal sides are skipped unless asked for",
       {{false, 1, 0, 64, kCompute, kCompute, kShaderRead, kShaderRead, kGeneral, kGeneral, true,
         false},
        {false, 1, 0, 64, kCompute, kCompute, kShaderRead, kShaderRead, kGeneral, kGeneral, false}},
       {{kCompute, kCompute, 1, 0}}},
      {"zero stages become top and bottom of pipe",
       {{false, 1, 0, 64, 0, 0, kShaderWrite, kShaderRead}},
       {{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 1, 0}}},
      {"a layout-only transition with equal stages and accesses is kept",
       {{true, 7, 0, 1, kFragment, kFragment, kShaderRead, kShaderRead, kGeneral, kShaderReadOnly},
        {true, 8, 0, 1, kFragment, kFragment, kShaderRead, kShaderRead, kShaderReadOnly,
         kShaderReadOnly, true, false}},
       {{kFragment, kFragment, 0, 1}}},
      {"depth and stencil aspects and disjoint mips and layers of one image share a batch",
       {{true, 7, 0, 1, kTransfer, kFragment, kTransferWrite, kShaderRead, kTransferDst,
         kShaderReadOnly, true, true, kDepth},
        {true, 7, 0, 1, kTransfer, kFragment, kTransferWrite, kShaderRead, kTransferDst,
         kShaderReadOnly, true, true, kStencil},
        {true, 7, 1, 2, kTransfer, kFragment, kTransferWrite, kShaderRead, kTransferDst,
         kShaderReadOnly, true, true, kDepth},
        {true, 7, 0, 1, kTransfer, kFragment, kTransferWrite, kShaderRead, kTransferDst,
         kShaderReadOnly, true, true, kDepth, 1, 5}},
       {{kTransfer, kFragment, 0, 4}}},
      {"all remaining mips overlap a later mip, in another layout",
       {{true, 7, 0, kAllLevels, kTransfer, kFragment, kTransferWrite, kShaderRead, kTransferDst,
         kShaderReadOnly},
        {true, 7, 9, 1, kFragment, kTransfer, kShaderRead, kTransferWrite, kShaderReadOnly,
         kTransferDst}},
       {{kTransfer, kFragment, 0, 1}, {kFragment, kTransfer, 0, 1}}},
      {"buffer and image barriers split independently, each batch with its own share",
       {{false, 1, 0, 64, kTransfer, kCompute, kTransferWrite, kShaderRead},
        {true, 7, 0, 1, kTransfer, kFragment, kTransferWrite, kShaderRead, kTransferDst,
         kShaderReadOnly},
        {true, 7, 0, 1, kFragment, kTransfer, kShaderRead, kTransferWrite, kShaderReadOnly,
         kTransferDst},
        {false, 1, 32, 64, kCompute, kTransfer, kShaderWrite, kTransferRead},
        {false, 2, 0, 64, kCompute, kTransfer, kShaderWrite, kTransferRead}},
       {{kTransfer, kCompute | kFragment, 1, 1}, {kFragment | kCompute, kTransfer, 2, 1}}},
  };
  for (const BarrierCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the lambda because the comparison runs on the test's own thread after
    // OnGpuThread returns. The argument pointers stay usable there because the stream is not reset
    // until the end of the iteration.
    std::vector<Record> records;
    OnGpuThread([&] {
      VulkanCommandProcessor& cp = processor();
      for (const BarrierCall& call : c.calls) {
        bool added;
        if (call.image) {
          // The order is that of VkImageSubresourceRange: aspect, base mip, mip count, base layer,
          // layer count. The call's offset and size serve as the two mip values.
          const VkImageSubresourceRange range = {call.aspect, uint32_t(call.offset),
                                                 uint32_t(call.size), call.base_layer,
                                                 call.layer_count};
          added = cp.AddImageBarrier(FakeHandle<VkImage>(call.resource), range, call.src_stage,
                                     call.dst_stage, call.src_access, call.dst_access,
                                     call.old_layout, call.new_layout, VK_QUEUE_FAMILY_IGNORED,
                                     VK_QUEUE_FAMILY_IGNORED, call.skip_if_equal);
        } else {
          added = cp.AddBufferBarrier(FakeHandle<VkBuffer>(call.resource), call.offset, call.size,
                                      call.src_stage, call.dst_stage, call.src_access,
                                      call.dst_access, VK_QUEUE_FAMILY_IGNORED,
                                      VK_QUEUE_FAMILY_IGNORED, call.skip_if_equal);
        }
        // A merged barrier still counts as added, so both calls of the merging case return true
        // although one barrier is recorded.
        EXPECT_EQ(added, call.added);
      }
      // The return value tells whether anything was recorded. The argument false means that a
      // render pass would not be ended merely because of the flush.
      EXPECT_EQ(cp.FlushPendingBarriers(false), !c.batches.empty());
      // A flush must leave both queues empty, or the next case would begin with barriers of this
      // one.
      EXPECT_EQ(cp.pending_buffer_barrier_count(), 0u);
      EXPECT_EQ(cp.pending_image_barrier_count(), 0u);
      records = Records(cp.recorded_command_buffer());
    });
    // A wrong count is reported without stopping, and the loop below covers the shorter of the two
    // lists, so the batches that do exist are still compared.
    EXPECT_EQ(records.size(), c.batches.size());
    for (size_t i = 0; i < std::min(records.size(), c.batches.size()); ++i) {
      // Adds the batch index to the case name in a failure message.
      SCOPED_TRACE(i);
      ASSERT_EQ(records[i].command, RecordedCommand::PipelineBarrier);
      const auto* barrier =
          reinterpret_cast<const recorded::PipelineBarrier*>(records[i].arguments);
      EXPECT_EQ(barrier->src_stage_mask, c.batches[i].src_stage);
      EXPECT_EQ(barrier->dst_stage_mask, c.batches[i].dst_stage);
      EXPECT_EQ(barrier->dependency_flags, 0u);
      EXPECT_EQ(barrier->memory_barrier_count, 0u);
      EXPECT_EQ(barrier->buffer_memory_barrier_count, c.batches[i].buffer_barriers);
      EXPECT_EQ(barrier->image_memory_barrier_count, c.batches[i].image_barriers);
    }
    ResetStream();
  }
}

// The barriers of the stream in the order they were added, with their fields.
TEST_F(VulkanCommandProcessorBarrierTest, RecordedBarriersKeepTheirFields) {
  OnGpuThread([&] {
    VulkanCommandProcessor& cp = processor();
    // Both aspects, a nonzero base mip and layer and the two "remaining" counts are used so that a
    // range that was clamped, resolved or reordered on its way into the stream would show up.
    const VkImageSubresourceRange range = {kDepth | kStencil, 2, kAllLevels, 1,
                                           VK_REMAINING_ARRAY_LAYERS};
    cp.AddBufferBarrier(FakeHandle<VkBuffer>(1), 16, kWhole, kTransfer, kCompute, kTransferWrite,
                        kShaderRead);
    cp.AddImageBarrier(FakeHandle<VkImage>(7), range, kTransfer, kFragment, kTransferWrite,
                       kShaderRead, kTransferDst, kShaderReadOnly);
    // One buffer and one image barrier do not conflict with each other, so they come out as a
    // single record holding both arrays.
    cp.FlushPendingBarriers(false);
    const std::vector<Record> records = Records(cp.recorded_command_buffer());
    // An ASSERT inside the lambda returns from the lambda only, so the ResetStream after it still
    // runs when this fails.
    ASSERT_EQ(records.size(), 1u);
    const auto* barrier = reinterpret_cast<const recorded::PipelineBarrier*>(records[0].arguments);
    VkBufferMemoryBarrier buffer;
    // The barrier arrays lie directly behind the fixed arguments, buffers before images. With no
    // global memory barriers recorded, the first structure there is the buffer barrier. It is
    // copied out so that raw stream words are not accessed as a Vulkan structure.
    std::memcpy(&buffer, barrier + 1, sizeof(buffer));
    EXPECT_EQ(buffer.sType, VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    EXPECT_EQ(buffer.pNext, nullptr);
    EXPECT_EQ(buffer.srcAccessMask, kTransferWrite);
    EXPECT_EQ(buffer.dstAccessMask, kShaderRead);
    EXPECT_EQ(buffer.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(buffer.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(buffer.buffer, FakeHandle<VkBuffer>(1));
    EXPECT_EQ(buffer.offset, 16u);
    EXPECT_EQ(buffer.size, kWhole);
    VkImageMemoryBarrier image;
    // Skips exactly one buffer barrier, which is right only because one was added. With more of
    // them the image array would start further on.
    std::memcpy(&image, reinterpret_cast<const uint8_t*>(barrier + 1) + sizeof(buffer),
                sizeof(image));
    EXPECT_EQ(image.sType, VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    EXPECT_EQ(image.pNext, nullptr);
    EXPECT_EQ(image.oldLayout, kTransferDst);
    EXPECT_EQ(image.newLayout, kShaderReadOnly);
    EXPECT_EQ(image.image, FakeHandle<VkImage>(7));
    // The range is five 32-bit fields without padding, so comparing its bytes is the same as
    // comparing its fields.
    EXPECT_EQ(std::memcmp(&image.subresourceRange, &range, sizeof(range)), 0);
  });
  ResetStream();
}

// Render passes on the classic path: begun once for the same pass and framebuffer, ended for
// another one or for a barrier, kept by a flush with nothing pending unless it asks.
TEST_F(VulkanCommandProcessorBarrierTest, RenderPassBeginsOnceAndEndsForBarriers) {
  // Turns the classic path on even where the device supports dynamic rendering.
  cvars::vulkan_dynamic_rendering = false;
  const Framebuffer first = {FakeHandle<VkFramebuffer>(11), {64, 32}};
  // The extent equals that of the first framebuffer, so the handle alone must make the processor
  // treat it as a different one.
  const Framebuffer second = {FakeHandle<VkFramebuffer>(12), {64, 32}};
  const VkRenderPass pass = FakeHandle<VkRenderPass>(21);
  using C = RecordedCommand;
  OnGpuThread([&] {
    VulkanCommandProcessor& cp = processor();
    cp.BeginGuestRenderPass(pass, first);
    // Repeats the pass and framebuffer that are already active, so it must record nothing. The
    // single record counted below proves it.
    cp.BeginGuestRenderPass(pass, first);
    EXPECT_TRUE(cp.render_pass_active());
    const std::vector<Record> records = Records(cp.recorded_command_buffer());
    ASSERT_EQ(records.size(), 1u);
    const auto* begin = reinterpret_cast<const recorded::BeginRenderPass*>(records[0].arguments);
    EXPECT_EQ(begin->render_pass, pass);
    EXPECT_EQ(begin->framebuffer, first.framebuffer);
    EXPECT_EQ(begin->render_area.offset.x, 0);
    EXPECT_EQ(begin->render_area.offset.y, 0);
    EXPECT_EQ(begin->render_area.extent.width, 64u);
    EXPECT_EQ(begin->render_area.extent.height, 32u);
    EXPECT_EQ(begin->clear_value_count, 0u);
    EXPECT_EQ(begin->contents, VK_SUBPASS_CONTENTS_INLINE);

    // Nothing pending: the pass stays.
    EXPECT_FALSE(cp.FlushPendingBarriers(false));
    EXPECT_TRUE(cp.render_pass_active());
    // A draw, a barrier, the next draw's begin.
    cp.recorded_command_buffer().AppendCommand<recorded::Draw>(C::Draw);
    // Adding only queues the barrier. The active pass is not ended until something needs the
    // barrier to be in the stream, which here is the next begin.
    cp.AddBufferBarrier(FakeHandle<VkBuffer>(1), 0, 64, kTransfer, kFragment, kTransferWrite,
                        kShaderRead);
    EXPECT_TRUE(cp.render_pass_active());
    // The pass and framebuffer are unchanged, yet the pending barrier makes this call end the
    // pass, record the barrier and begin the pass again. Without that the second draw would come
    // ahead of the barrier it depends on.
    cp.BeginGuestRenderPass(pass, first);
    cp.recorded_command_buffer().AppendCommand<recorded::Draw>(C::Draw);
    // Another framebuffer ends the first; the render target cache's pass on the classic path
    // is the same kind of pass.
    cp.BeginRenderTargetCachePass(pass, second, FakeHandle<VkImageView>(31), false);
    // With nothing pending the result is false, but the argument true still ends the pass. The
    // return value therefore speaks of barriers, not of the render pass.
    EXPECT_FALSE(cp.FlushPendingBarriers(true));
    EXPECT_FALSE(cp.render_pass_active());
    // No pass is active any more, so this must record nothing. The expected list has one
    // EndRenderPass for each BeginRenderPass, and a second one at its end would fail the
    // comparison.
    cp.EndRenderPass();
    EXPECT_EQ(Commands(cp.recorded_command_buffer()),
              (std::vector<C>{C::BeginRenderPass, C::Draw, C::EndRenderPass, C::PipelineBarrier,
                              C::BeginRenderPass, C::Draw, C::EndRenderPass, C::BeginRenderPass,
                              C::EndRenderPass}));
  });
  ResetStream();
}

// Dynamic rendering by the setting and the device's feature: the render target cache's one
// attachment as colour or as depth and stencil; the guest pass without set-up has none.
TEST_F(VulkanCommandProcessorBarrierTest, DynamicRenderingFollowsTheSettingAndTheFeature) {
  // The first case expects the dynamic path, which a device without the feature could not take, so
  // the test stops here with a clear message instead.
  ASSERT_TRUE(device().properties().dynamicRendering) << "lavapipe offers dynamic rendering";
  struct Case {
    bool setting;
    bool feature_masked;
    bool dynamic;
  };
  const Framebuffer framebuffer = {FakeHandle<VkFramebuffer>(11), {128, 16}};
  const VkRenderPass pass = FakeHandle<VkRenderPass>(21);
  const VkImageView view = FakeHandle<VkImageView>(31);
  using C = RecordedCommand;
  // Dynamic rendering needs both the setting and the feature: it is used when both are present,
  // and the other two cases remove one of them each.
  for (const Case& c :
       {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "setting " << c.setting << " masked " << c.feature_masked);
    cvars::vulkan_dynamic_rendering = c.setting;
    // Declared inside the loop so that each case has its own masks. The feature is masked before
    // the GPU thread asks UseDynamicRendering.
    ui::vulkan::testing::CapabilityMasks masks(device());
    if (c.feature_masked) {
      masks.DisableFeature(&VulkanDevice::Properties::dynamicRendering);
    }
    OnGpuThread([&] {
      VulkanCommandProcessor& cp = processor();
      EXPECT_EQ(cp.UseDynamicRendering(), c.dynamic);
      cp.BeginRenderTargetCachePass(pass, framebuffer, view, false);
      // The same pass, framebuffer, view and depth flag as the call before, so neither path may
      // record anything for it.
      cp.BeginRenderTargetCachePass(pass, framebuffer, view, false);
      // The same framebuffer record with the view as depth is another pass when dynamic.
      cp.BeginRenderTargetCachePass(pass, framebuffer, view, true);
      cp.BeginGuestRenderPass(pass, framebuffer);
      cp.EndRenderPass();
      const std::vector<Record> records = Records(cp.recorded_command_buffer());
      // On the classic path all four begins name the same render pass and framebuffer, and neither
      // the view nor the depth flag tells them apart. One begin and the final end are therefore
      // all that is recorded.
      if (!c.dynamic) {
        EXPECT_EQ(Commands(cp.recorded_command_buffer()),
                  (std::vector<C>{C::BeginRenderPass, C::EndRenderPass}));
        // Leaves the lambda only, so the stream is still reset for the next case.
        return;
      }
      // Three different passes result: the view as colour, the view as depth and stencil, and the
      // guest pass without attachments. The begins are thus at indices 0, 2 and 4, with their ends
      // at 1, 3 and 5.
      ASSERT_EQ(Commands(cp.recorded_command_buffer()),
                (std::vector<C>{C::BeginRendering, C::EndRendering, C::BeginRendering,
                                C::EndRendering, C::BeginRendering, C::EndRendering}));
      // The attachment structures follow the fixed BeginRendering arguments as a packed array.
      // Index 0 is the first colour attachment if there is one. A pass with depth and stencil and
      // no colour has those two at indices 0 and 1.
      const auto attachment = [](const Record& record, size_t index) {
        VkRenderingAttachmentInfo info;
        std::memcpy(&info,
                    reinterpret_cast<const uint8_t*>(record.arguments) +
                        sizeof(recorded::BeginRendering) + index * sizeof(info),
                    sizeof(info));
        return info;
      };
      for (size_t i : {size_t(0), size_t(2)}) {
        const auto* begin = reinterpret_cast<const recorded::BeginRendering*>(records[i].arguments);
        const bool depth = i == 2;
        EXPECT_EQ(begin->flags, 0u);
        EXPECT_EQ(begin->render_area.extent.width, 128u);
        EXPECT_EQ(begin->render_area.extent.height, 16u);
        EXPECT_EQ(begin->layer_count, 1u);
        EXPECT_EQ(begin->view_mask, 0u);
        EXPECT_EQ(begin->color_attachment_count, depth ? 0u : 1u);
        EXPECT_EQ(begin->has_depth, depth);
        EXPECT_EQ(begin->has_stencil, depth);
        // The depth pass carries two entries, for depth and for stencil, and both must name the
        // same view and the combined depth and stencil layout.
        for (size_t a = 0; a < (depth ? 2u : 1u); ++a) {
          const VkRenderingAttachmentInfo info = attachment(records[i], a);
          EXPECT_EQ(info.imageView, view);
          EXPECT_EQ(info.imageLayout, depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                            : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
          EXPECT_EQ(info.resolveMode, VK_RESOLVE_MODE_NONE);
          // Load and store keep the attachment's contents across passes. A barrier can split one
          // logical pass into several, so clearing or discarding here would lose what was drawn
          // before the split.
          EXPECT_EQ(info.loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
          EXPECT_EQ(info.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
        }
      }
      const auto* guest = reinterpret_cast<const recorded::BeginRendering*>(records[4].arguments);
      EXPECT_EQ(guest->color_attachment_count, 0u);
      EXPECT_EQ(guest->has_depth, 0u);
    });
    ResetStream();
  }
}

// A copy into a buffer, a compute shader rewriting it and a copy out, each ordered only by the
// barriers added before it, submitted through the processor: synchronization validation stays
// silent and the result is the shader's.
class VulkanCommandProcessorBarrierChainTest : public CommandProcessorHarness {
 protected:
  // Synchronization validation is chosen when the harness is constructed, before SetUp runs, and
  // applies to each test of this fixture.
  VulkanCommandProcessorBarrierChainTest()
      : CommandProcessorHarness(Options{.synchronization_validation = true}) {}
};

TEST_F(VulkanCommandProcessorBarrierChainTest, CopyComputeCopyIsCleanUnderSyncValidation) {
  // These tests submit real work, so unlike the tests that only read the stream they need the
  // context set up.
  ASSERT_TRUE(SetUpContext());
  // Equals the shader's local_size_x, so one workgroup covers the buffer exactly: 64 invocations
  // for 64 words, or 256 bytes.
  constexpr uint32_t kWords = 64;
  constexpr VkDeviceSize kBytes = kWords * 4;
  std::vector<uint32_t> spirv;
  std::string error;
  // The shader reads and writes the same words in place, so it depends on the copy before it and
  // the second copy depends on it. Word 5 goes in as 5 and must come out as 11; an untouched copy
  // would give 5.
  ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_COMPUTE_BIT, R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Data { uint words[]; };
void main() { words[gl_GlobalInvocationID.x] = words[gl_GlobalInvocationID.x] * 2u + 1u; }
)",
                                 spirv, error))
      << error;

  const VulkanDevice::Functions& dfn = device().functions();
  const VkDevice vk_device = device().device();
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
  };
  Buffer source, data, readback;
  namespace util = ui::vulkan::util;
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      device(), kBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, util::MemoryPurpose::kUpload,
      source.buffer, source.memory));
  // The middle buffer is the target of the first copy, the shader's storage buffer and the source
  // of the second copy, hence its three usages.
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      device(), kBytes,
      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
      util::MemoryPurpose::kDeviceLocal, data.buffer, data.memory));
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      device(), kBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, util::MemoryPurpose::kReadback,
      readback.buffer, readback.memory));
  void* mapping = nullptr;
  ASSERT_EQ(dfn.vkMapMemory(vk_device, source.memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  for (uint32_t i = 0; i < kWords; ++i) {
    static_cast<uint32_t*>(mapping)[i] = i;
  }
  VkMappedMemoryRange mapped = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  mapped.memory = source.memory;
  mapped.size = VK_WHOLE_SIZE;
  // The upload memory may not be host coherent, so the writes are flushed before unmapping.
  // VK_WHOLE_SIZE avoids having to round the size to the device's atom size.
  dfn.vkFlushMappedMemoryRanges(vk_device, 1, &mapped);
  dfn.vkUnmapMemory(vk_device, source.memory);

  // The same layout kind is named again when the descriptor set is allocated, which makes that set
  // compatible with this pipeline layout. The layout comes from the processor, so the test does
  // not destroy it.
  const VkDescriptorSetLayout set_layout = processor().GetTransientDescriptorSetLayout(
      VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
  VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout),
            VK_SUCCESS);
  VkShaderModuleCreateInfo module_info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  module_info.codeSize = spirv.size() * 4;
  module_info.pCode = spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  ASSERT_EQ(dfn.vkCreateShaderModule(vk_device, &module_info, nullptr, &module), VK_SUCCESS);
  VkComputePipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = module;
  pipeline_info.stage.pName = "main";
  pipeline_info.layout = pipeline_layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  ASSERT_EQ(dfn.vkCreateComputePipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                         &pipeline),
            VK_SUCCESS);
  // Vulkan allows a shader module to be destroyed once the pipelines using it have been created.
  dfn.vkDestroyShaderModule(vk_device, module, nullptr);

  OnGpuThread([&] {
    VulkanCommandProcessor& cp = processor();
    ASSERT_TRUE(cp.BeginSubmission(false));
    RecordedCommandBuffer& stream = cp.recorded_command_buffer();
    // Puts whatever is already pending ahead of the copy. The host's writes to the source need no
    // barrier of their own, because queue submission makes earlier host writes visible to the
    // device.
    cp.FlushPendingBarriers();
    *stream.AppendCopyBuffer(source.buffer, data.buffer, 1) = {0, 0, kBytes};
    // Two users of the copy's result ask for the same dependency: one barrier.
    cp.AddBufferBarrier(data.buffer, 0, kBytes, kTransfer, kCompute, kTransferWrite,
                        kShaderRead | kShaderWrite);
    cp.AddBufferBarrier(data.buffer, 0, kBytes, kTransfer, kCompute, kTransferWrite,
                        kShaderRead | kShaderWrite);
    const VkDescriptorSet set = cp.AllocateTransientDescriptorSet(
        VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
    ASSERT_NE(set, VkDescriptorSet(VK_NULL_HANDLE));
    // The range covers the same bytes as the copy and the barriers, so no word used by the shader
    // is left outside the declared dependencies.
    const VkDescriptorBufferInfo buffer_info = {data.buffer, 0, kBytes};
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_info;
    dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);
    cp.BindComputePipeline(pipeline);
    // The second argument reserves room behind the fixed arguments for the array of sets, which is
    // filled by the memcpy below. It has to agree with set_count.
    auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
        RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet));
    bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    bind->layout = pipeline_layout;
    bind->first_set = 0;
    bind->set_count = 1;
    std::memcpy(bind + 1, &set, sizeof(set));
    // The flush comes directly before the dispatch. If it were recorded later, the shader could
    // read the words while the copy is still writing them.
    EXPECT_TRUE(cp.FlushPendingBarriers());
    *stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch) = {1, 1, 1};
    // Added after the dispatch and flushed before the copy out, so that the shader's writes are
    // available to the transfer's reads.
    cp.AddBufferBarrier(data.buffer, 0, kBytes, kCompute, kTransfer, kShaderWrite, kTransferRead);
    EXPECT_TRUE(cp.FlushPendingBarriers());
    *stream.AppendCopyBuffer(data.buffer, readback.buffer, 1) = {0, 0, kBytes};
    // Makes the copied words available to the host. The test does not flush this barrier itself
    // but leaves it pending when it ends the submission.
    cp.AddBufferBarrier(readback.buffer, 0, VK_WHOLE_SIZE, kTransfer, VK_PIPELINE_STAGE_HOST_BIT,
                        kTransferWrite, VK_ACCESS_HOST_READ_BIT);
    EXPECT_TRUE(cp.EndSubmission(false));
    // Waits for the device to finish, since the test next reads the readback memory and then
    // destroys the pipeline and buffers that the submission uses.
    EXPECT_TRUE(cp.AwaitAllSubmissionsCompleted());
  });

  ASSERT_EQ(dfn.vkMapMemory(vk_device, readback.memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  mapped.memory = readback.memory;
  // The counterpart of the earlier flush: on memory that is not host coherent the CPU could
  // otherwise read stale data. The structure is reused with only the memory changed.
  dfn.vkInvalidateMappedMemoryRanges(vk_device, 1, &mapped);
  for (uint32_t i = 0; i < kWords; ++i) {
    EXPECT_EQ(static_cast<const uint32_t*>(mapping)[i], i * 2 + 1) << i;
  }
  dfn.vkUnmapMemory(vk_device, readback.memory);
  dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
  dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
  for (const Buffer& buffer : {source, data, readback}) {
    dfn.vkDestroyBuffer(vk_device, buffer.buffer, nullptr);
    dfn.vkFreeMemory(vk_device, buffer.memory, nullptr);
  }
}

// Layout transitions of one image, the layout-only ones of two disjoint mips in one barrier:
// the layer tracks the layouts through the submission, so a dropped transition fails the clear
// that follows it.
TEST_F(VulkanCommandProcessorBarrierChainTest, ImageLayoutTransitionsAreCleanUnderValidation) {
  ASSERT_TRUE(SetUpContext());
  const VulkanDevice::Functions& dfn = device().functions();
  const VkDevice vk_device = device().device();
  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {16, 16, 1};
  // Two mips, so that the middle transition can be given as two barriers with disjoint ranges.
  image_info.mipLevels = 2;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The transfer usage is for the clears. The sampled usage is what permits the final transition
  // to the shader read-only layout, although no shader reads the image.
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationImage(
      device(), image_info, ui::vulkan::util::MemoryPurpose::kDeviceLocal, image, memory));

  OnGpuThread([&] {
    VulkanCommandProcessor& cp = processor();
    ASSERT_TRUE(cp.BeginSubmission(false));
    const VkImageSubresourceRange all = {kColor, 0, kAllLevels, 0, VK_REMAINING_ARRAY_LAYERS};
    // Flushes before appending, so the transition queued by the caller comes ahead of the clear
    // that relies on it. The layout passed in must be the one that transition ends in.
    auto clear = [&](VkImageLayout layout) {
      cp.FlushPendingBarriers();
      // Reserves space for one subresource range behind the fixed arguments, matching the
      // range_count of 1.
      auto* command = cp.recorded_command_buffer().AppendCommand<recorded::ClearColorImage>(
          RecordedCommand::ClearColorImage, sizeof(VkImageSubresourceRange));
      command->image = image;
      command->image_layout = layout;
      command->color.float32[0] = 1.0f;
      command->range_count = 1;
      std::memcpy(command + 1, &all, sizeof(all));
    };
    // Starting from the undefined layout discards the old contents, which is harmless because the
    // whole image is cleared next. There is nothing earlier to wait for, hence top of pipe and no
    // source access.
    EXPECT_TRUE(cp.AddImageBarrier(image, all, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, kTransfer, 0,
                                   kTransferWrite, VK_IMAGE_LAYOUT_UNDEFINED, kTransferDst));
    clear(kTransferDst);
    // Stages and accesses are equal on both sides and only the layout differs, so skipping equal
    // barriers must not drop these. They also order the first clear's writes before those of the
    // second clear.
    for (uint32_t mip : {0u, 1u}) {
      EXPECT_TRUE(cp.AddImageBarrier(image, {kColor, mip, 1, 0, 1}, kTransfer, kTransfer,
                                     kTransferWrite, kTransferWrite, kTransferDst, kGeneral));
    }
    clear(kGeneral);
    // No clear follows, so this transition is still pending when the submission is ended.
    cp.AddImageBarrier(image, all, kTransfer, kFragment, kTransferWrite, kShaderRead, kGeneral,
                       kShaderReadOnly);
    EXPECT_TRUE(cp.EndSubmission(false));
    EXPECT_TRUE(cp.AwaitAllSubmissionsCompleted());
  });
  dfn.vkDestroyImage(vk_device, image, nullptr);
  dfn.vkFreeMemory(vk_device, memory, nullptr);
}

}  // namespace
}  // namespace qov::graphics::vulkan
