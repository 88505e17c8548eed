// The test command processor on lavapipe: barriers skipped only when both sides are equal,
// submissions and frames numbered as the caches expect, deferred destruction after completion,
// and transient descriptor sets and upload pages that a real compute dispatch uses, handed out
// again only after their submission completed, with submissions held in flight by the test.

#include "graphics/vulkan/support/test_command_processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "graphics/vulkan/support/recorded_stream_test.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan::testing {
namespace {

using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;

// Drives a real command processor through submissions and checks, from the test side, when things
// happen. The first test records hook events and counts buffer destructions around a frame that
// completes as soon as it ends. The later tests share one compute pipeline and a helper that
// uploads words, binds a transient set and records a dispatch, so that reuse of sets and pages
// shows up in the GPU's results. There, submissions are held first and released later, which opens
// a window in which nothing may yet have been recycled, run or destroyed.
class TestCommandProcessorTest : public ui::vulkan::testing::VulkanTest {
 protected:
  TestCommandProcessorTest() : VulkanTest(Options{false, true, false}) {}
};

TEST_F(TestCommandProcessorTest, BarriersSubmissionsFramesAndDeferredDestruction) {
  TestCommandProcessor cp(device());
  ASSERT_TRUE(cp.initialized());
  std::vector<std::string> events;
  cp.AddHooks({.begin_submission = [&] { events.push_back("begin submission"); },
               .begin_frame = [&] { events.push_back("begin frame"); },
               .end_frame = [&] { events.push_back("end frame"); },
               .end_submission = [&] { events.push_back("end submission"); },
               .completed_submission_updated = [&] { events.push_back("completed"); }});
  VkBuffer buffer;
  VkDeviceMemory memory;
  ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
      device(), 256, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      ui::vulkan::util::MemoryPurpose::kDeviceLocal, buffer, memory));

  // Numbering starts at 1 while the completed counters start at 0, so a completed value of 0 means
  // that nothing has finished yet.
  EXPECT_EQ(cp.GetCurrentSubmission(), 1u);
  EXPECT_EQ(cp.GetCurrentFrame(), 1u);
  ASSERT_TRUE(cp.BeginFrame());
  // Equal sides with the skip flag: nothing is needed. Unequal sides, or no flag: queued.
  EXPECT_FALSE(cp.AddBufferBarrier(buffer, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_QUEUE_FAMILY_IGNORED,
                                   VK_QUEUE_FAMILY_IGNORED, true));
  EXPECT_TRUE(cp.pending_buffer_barriers().empty());
  // The same equal sides as above without the skip flag: the barrier is queued, so a caller that
  // needs write-after-write ordering can still force it.
  EXPECT_TRUE(cp.AddBufferBarrier(buffer, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_QUEUE_FAMILY_IGNORED,
                                  VK_QUEUE_FAMILY_IGNORED, false));
  // Overlaps the whole-size barrier above in the first 128 bytes; two pending entries are expected
  // all the same. The differing destination side makes the skip flag irrelevant.
  EXPECT_TRUE(cp.AddBufferBarrier(buffer, 0, 128, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_INDEX_READ_BIT, VK_QUEUE_FAMILY_IGNORED,
                                  VK_QUEUE_FAMILY_IGNORED, true));
  EXPECT_EQ(cp.pending_buffer_barriers().size(), 2u);
  // Both go into one pipeline barrier, unmerged.
  EXPECT_TRUE(cp.FlushPendingBarriers());
  EXPECT_EQ(cp.CountRecorded(RecordedCommand::PipelineBarrier), 1u);
  // The first flush emptied the pending list, so a second one has nothing to record and reports
  // false.
  EXPECT_FALSE(cp.FlushPendingBarriers());

  // Destroyed only once the submission that may use it completed.
  int destroyed = 0;
  // Counts destructions of this one handle and forwards to the original function, so the buffer is
  // really destroyed and other buffers passing through don't disturb the count.
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyBuffer> hook(
      device(), [&](VkDevice vk_device, VkBuffer b, const VkAllocationCallbacks* callbacks) {
        destroyed += b == buffer;
        decltype(hook)::Original()(vk_device, b, callbacks);
      });
  // Submission 1 is still open here, so both handles must outlive this call; the count stays 0
  // until EndFrame submits and completes the work.
  cp.DestroyBufferAfterSubmission(buffer);
  cp.FreeMemoryAfterSubmission(memory);
  EXPECT_EQ(destroyed, 0);
  // Submissions are not held in this test, so by the time EndFrame returns submission 1 is
  // expected to be complete and the deferred destruction done, with no explicit wait.
  ASSERT_TRUE(cp.EndFrame());
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(cp.GetCompletedSubmission(), 1u);
  EXPECT_EQ(cp.GetCurrentSubmission(), 2u);
  EXPECT_EQ(cp.GetCompletedFrame(), 1u);
  EXPECT_EQ(cp.GetCurrentFrame(), 2u);
  EXPECT_FALSE(cp.frame_open());
  // The nesting matters: the submission opens before the frame and closes after it, and completion
  // is reported last.
  EXPECT_EQ(events, (std::vector<std::string>{"begin submission", "begin frame", "end frame",
                                              "end submission", "completed"}));

  // A submission outside a frame opens none.
  events.clear();
  // The argument false asks for a submission without a frame, so the two frame hooks must stay
  // silent between the submission ones.
  ASSERT_TRUE(cp.BeginSubmission(false));
  EXPECT_FALSE(cp.frame_open());
  ASSERT_TRUE(cp.EndSubmission(false));
  EXPECT_EQ(events, (std::vector<std::string>{"begin submission", "end submission", "completed"}));
  EXPECT_TRUE(cp.AwaitAllSubmissionsCompleted());
}

using TransientLayout = VulkanCommandProcessorServices::TransientDescriptorSetLayout;

// Each invocation adds its index to word i of binding 0 and stores it in binding 1.
constexpr const char* kAddIndexShader = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer Source { uint source[]; };
layout(set = 0, binding = 1) writeonly buffer Destination { uint destination[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  destination[i] = source[i] + i;
}
)";
// Equal to the shader's local_size_x, so a dispatch of 1 x 1 x 1 groups covers exactly all the
// words. Change both together.
constexpr uint32_t kWords = 64;

// A compute pipeline on the processor's two-storage-buffer transient layout, and dispatches of it
// recorded into the processor's stream.
class TransientSetTest : public RecordedStreamTest {
 protected:
  // Must run before RecordAddIndex, which binds layout_ and pipeline_. The assertions here return
  // from this method alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as
  // well.
  void MakePipeline(TestCommandProcessor& cp) {
    // The set layout comes from the processor and is not destroyed here; sets allocated later for
    // the same enumerator are compatible with the pipeline layout built from it.
    const VkDescriptorSetLayout set_layout =
        cp.GetTransientDescriptorSetLayout(TransientLayout::kStorageBufferPairCompute);
    ASSERT_NE(set_layout, VK_NULL_HANDLE);
    ASSERT_NE(cp.GetTransientDescriptorSetLayout(TransientLayout::kStorageBufferCompute),
              VK_NULL_HANDLE);
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    ASSERT_EQ(dfn().vkCreatePipelineLayout(vk_device(), &layout_info, nullptr, &layout_),
              VK_SUCCESS);
    // Runs at fixture teardown, after the test body and its local processor are gone, so the
    // layout and pipeline outlive any recorded or held work that refers to them.
    DestroyAtTearDown([this] { dfn().vkDestroyPipelineLayout(vk_device(), layout_, nullptr); });
    VkComputePipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = CompileShaderModule(VK_SHADER_STAGE_COMPUTE_BIT, kAddIndexShader);
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = layout_;
    ASSERT_NE(pipeline_info.stage.module, VK_NULL_HANDLE);
    ASSERT_EQ(dfn().vkCreateComputePipelines(vk_device(), VK_NULL_HANDLE, 1, &pipeline_info,
                                             nullptr, &pipeline_),
              VK_SUCCESS);
    DestroyAtTearDown([this] { dfn().vkDestroyPipeline(vk_device(), pipeline_, nullptr); });
  }

  // Uploads kWords words from `first` on through the processor's pool, and records the dispatch
  // that writes them plus their indices into `destination`, which the host then reads. Returns
  // the transient set, null (after a failure) when something was refused.
  VkDescriptorSet RecordAddIndex(TestCommandProcessor& cp, uint32_t first,
                                 const TestBuffer& destination, VkBuffer* upload_page = nullptr) {
    // Takes 256 bytes (64 words of 4) aligned to 256. The page use tests below count on this size
    // when they fill a page exactly.
    VkBuffer upload_buffer;
    VkDeviceSize upload_offset;
    uint8_t* upload = cp.RequestUpload(kWords * 4, 256, upload_buffer, upload_offset);
    const VkDescriptorSet set =
        cp.AllocateTransientDescriptorSet(TransientLayout::kStorageBufferPairCompute);
    // ADD_FAILURE with a return, because the fatal ASSERT macros can't be used in a function that
    // returns a value.
    if (!upload || set == VK_NULL_HANDLE) {
      ADD_FAILURE() << "no upload space or no transient set";
      return VK_NULL_HANDLE;
    }
    if (upload_page) {
      *upload_page = upload_buffer;
    }
    // With first = 1000, word 3 is uploaded as 1003 and the shader adds 3, giving 1006, which is
    // first + 2 * 3.
    for (uint32_t i = 0; i < kWords; ++i) {
      const uint32_t word = first + i;
      std::memcpy(upload + 4 * i, &word, 4);
    }
    const VkDescriptorBufferInfo buffers[2] = {{upload_buffer, upload_offset, kWords * 4},
                                               {destination.buffer, 0, kWords * 4}};
    // The write starts at binding 0 with two descriptors; Vulkan carries the second over to
    // binding 1, as both bindings have the same type and stage. So buffers[0] is the source and
    // buffers[1] the destination.
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.descriptorCount = 2;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = buffers;
    // The update takes effect at once on the host, not in command order, so a set that a pending
    // submission still uses must never be handed out here.
    dfn().vkUpdateDescriptorSets(vk_device(), 1, &write, 0, nullptr);
    RecordedCommandBuffer& stream = cp.recorded_command_buffer();
    auto* bind = stream.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
    bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    bind->pipeline = pipeline_;
    // The extra size reserves room right behind the command's arguments for the one set handle,
    // which is written at sets + 1 below.
    auto* sets = stream.AppendCommand<recorded::BindDescriptorSets>(
        RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet));
    sets->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    sets->layout = layout_;
    sets->set_count = 1;
    *reinterpret_cast<VkDescriptorSet*>(sets + 1) = set;
    *stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch) = {1, 1, 1};
    // Makes the shader's writes visible to the host reads in the tests. It is queued after the
    // dispatch and not flushed here.
    cp.AddBufferBarrier(destination.buffer, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                        VK_ACCESS_HOST_READ_BIT, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                        true);
    return set;
  }

  // Samples words 0, 21, 42 and 63, so the first and last are covered. For first = 1000, word 63
  // must be 1126.
  static void ExpectAddedIndices(const TestBuffer& destination, uint32_t first, const char* what) {
    for (uint32_t i = 0; i < kWords; i += 21) {
      EXPECT_EQ(destination.data<uint32_t>()[i], first + 2 * i) << what << " word " << i;
    }
  }

  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

TEST_F(TransientSetTest, SetsPagesAndDeferredBuffersGoOnlyAfterTheirSubmissionCompleted) {
  TestCommandProcessor cp(device());
  ASSERT_TRUE(cp.initialized());
  ASSERT_NO_FATAL_FAILURE(MakePipeline(cp));
  const TestBuffer first = CreateBuffer(kWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  const TestBuffer second = CreateBuffer(kWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  const TestBuffer third = CreateBuffer(kWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  ASSERT_TRUE(first.mapped && second.mapped && third.mapped);
  // Zeros are distinct from every expected result, so a word still at 0 shows that its dispatch
  // has not run.
  for (const TestBuffer* buffer : {&first, &second, &third}) {
    std::memset(buffer->mapped, 0, kWords * 4);
  }
  // From here until ReleaseSubmissions, ended submissions count as in flight but neither run nor
  // complete.
  ASSERT_TRUE(cp.HoldSubmissions());

  // Frame 1, submission 1: two sets and a page that the dispatches fill up, one of them into a
  // buffer that is given up while the submission is held.
  VkBuffer doomed;
  VkDeviceMemory doomed_memory;
  ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
      device(), kWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
      ui::vulkan::util::MemoryPurpose::kDeviceLocal, doomed, doomed_memory));
  ASSERT_TRUE(cp.BeginFrame());
  VkBuffer page_1;
  const VkDescriptorSet set_1 = RecordAddIndex(cp, 1000, first, &page_1);
  ASSERT_NE(set_1, VK_NULL_HANDLE);
  // Only the buffer handle is filled in, which is all that RecordAddIndex reads; this device-local
  // buffer is never mapped or checked.
  const VkDescriptorSet set_doomed = RecordAddIndex(cp, 1500, TestBuffer{doomed});
  ASSERT_NE(set_doomed, VK_NULL_HANDLE);
  {
    VkBuffer buffer;
    VkDeviceSize offset;
    // Two uploads of 256 bytes came before, so the page size minus 512 takes exactly what is left.
    // The same buffer coming back proves that page 1 is now full.
    ASSERT_TRUE(cp.RequestUpload(ui::GraphicsUploadBufferPool::kDefaultPageSize - 512, 256, buffer,
                                 offset));
    EXPECT_EQ(buffer, page_1);
  }
  ASSERT_TRUE(cp.EndFrame());
  EXPECT_EQ(cp.GetSubmissionsInFlight(), 1u);
  EXPECT_EQ(cp.GetCompletedFrame(), 0u);
  int doomed_destroyed = 0;
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyBuffer> hook(
      device(), [&](VkDevice vk_device, VkBuffer buffer, const VkAllocationCallbacks* callbacks) {
        doomed_destroyed += buffer == doomed;
        decltype(hook)::Original()(vk_device, buffer, callbacks);
      });
  // Requested after the frame ended, with no submission open; the held submission 1 still writes
  // the buffer, so destruction has to wait for it.
  cp.DestroyBufferAfterSubmission(doomed);
  cp.FreeMemoryAfterSubmission(doomed_memory);

  // Submission 2 while 1 is held: neither its set nor its page may be reused.
  ASSERT_TRUE(cp.BeginSubmission(true));
  VkBuffer page_2;
  const VkDescriptorSet set_2 = RecordAddIndex(cp, 2000, second, &page_2);
  ASSERT_NE(set_2, VK_NULL_HANDLE);
  EXPECT_NE(set_2, set_1);
  EXPECT_NE(page_2, page_1);
  const VkDescriptorSet single =
      cp.AllocateTransientDescriptorSet(TransientLayout::kStorageBufferCompute);
  EXPECT_NE(single, VK_NULL_HANDLE);
  // Three pair sets (set_1, set_doomed, set_2) and the single-buffer one: sets of held and open
  // submissions both count as in use.
  EXPECT_EQ(cp.transient_sets_in_use(), 4u);
  ASSERT_TRUE(cp.EndSubmission(false));
  // Submission 0 precedes every real one, so this polls without waiting. Awaiting 1 or 2 here
  // would wait on work the test itself holds back.
  cp.CheckSubmissionFenceAndDeviceLoss(0);
  EXPECT_EQ(cp.GetCompletedSubmission(), 0u);
  EXPECT_EQ(first.data<uint32_t>()[1], 0u) << "a held submission ran";
  EXPECT_EQ(doomed_destroyed, 0);

  cp.ReleaseSubmissions();
  // Waits for submission 2, which also finishes 1; the sets, the doomed buffer and the counters
  // must all be caught up on return.
  cp.CheckSubmissionFenceAndDeviceLoss(2);
  EXPECT_EQ(cp.GetCompletedSubmission(), 2u);
  // Submission 2 was ended with false, which does not end its frame, so frame 1 remains the last
  // completed one.
  EXPECT_EQ(cp.GetCompletedFrame(), 1u);
  EXPECT_EQ(cp.transient_sets_in_use(), 0u);
  EXPECT_EQ(doomed_destroyed, 1);
  ExpectAddedIndices(first, 1000, "submission 1");
  ExpectAddedIndices(second, 2000, "submission 2");

  // Submission 3: the three pair sets come back, then a new one; the full page of submission 1
  // is writable again once page 2 cannot take a whole page.
  ASSERT_TRUE(cp.BeginSubmission(true));
  VkBuffer page_3;
  // Compared as sets, since the order in which returned handles come back is left open.
  const std::set<VkDescriptorSet> returned = {set_1, set_doomed, set_2};
  std::set<VkDescriptorSet> reused = {RecordAddIndex(cp, 3000, third, &page_3)};
  for (int i = 0; i < 2; ++i) {
    reused.insert(cp.AllocateTransientDescriptorSet(TransientLayout::kStorageBufferPairCompute));
  }
  // Equality also rules out handing one set out twice: a duplicate among the three allocations
  // would leave fewer than three members.
  EXPECT_EQ(reused, returned);
  // The returned pair sets are used up, so a fourth request has to yield a handle not seen before.
  const VkDescriptorSet fresh =
      cp.AllocateTransientDescriptorSet(TransientLayout::kStorageBufferPairCompute);
  EXPECT_TRUE(fresh != VK_NULL_HANDLE && !returned.count(fresh));
  // Sets are recycled by layout: the pair requests above must not have consumed the returned
  // single-buffer set.
  EXPECT_EQ(cp.AllocateTransientDescriptorSet(TransientLayout::kStorageBufferCompute), single);
  // Page 2 had given out only 256 bytes, so the next small upload continues in it.
  EXPECT_EQ(page_3, page_2);
  {
    VkBuffer buffer;
    VkDeviceSize offset;
    ASSERT_TRUE(
        cp.RequestUpload(ui::GraphicsUploadBufferPool::kDefaultPageSize, 256, buffer, offset));
    EXPECT_EQ(buffer, page_1);
    EXPECT_EQ(offset, 0u);
  }
  ASSERT_TRUE(cp.EndSubmission(false));
  EXPECT_EQ(cp.GetCompletedSubmission(), 3u);
  ExpectAddedIndices(third, 3000, "submission 3");
}

TEST_F(TransientSetTest, TeardownAwaitsHeldWorkBeforeDestroyingWhatItUses) {
  const TestBuffer destination = CreateBuffer(kWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  ASSERT_TRUE(destination.mapped);
  std::memset(destination.mapped, 0, kWords * 4);
  // When the transient sets' pools go, the dispatch that used them has written its words.
  int pools_destroyed = 0;
  // Declared outside the processor's scope so that it is still installed while the processor is
  // torn down. Its check runs inside the destroy call, at the moment when a too early destruction
  // would be visible.
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyDescriptorPool> hook(
      device(), [&](VkDevice vk_device, VkDescriptorPool pool, const VkAllocationCallbacks* a) {
        ++pools_destroyed;
        // The last word must be 7000 + 2 * 63 = 7126; it would still be 0 if the held dispatch had
        // not run.
        EXPECT_EQ(destination.data<uint32_t>()[kWords - 1], 7000u + 2 * (kWords - 1))
            << "a pool destroyed before its submission completed";
        decltype(hook)::Original()(vk_device, pool, a);
      });
  {
    // Held by pointer so that the destruction can be triggered at a chosen point, with checks
    // after it.
    auto cp = std::make_unique<TestCommandProcessor>(device());
    ASSERT_TRUE(cp->initialized());
    ASSERT_NO_FATAL_FAILURE(MakePipeline(*cp));
    ASSERT_TRUE(cp->HoldSubmissions());
    ASSERT_TRUE(cp->BeginFrame());
    ASSERT_NE(RecordAddIndex(*cp, 7000, destination), VK_NULL_HANDLE);
    ASSERT_TRUE(cp->EndSubmission(false));
    // A second submission left open with a set and an upload of its own: never submitted.
    ASSERT_TRUE(cp->BeginSubmission(true));
    // A separate destination, so that a wrongly submitted second dispatch would show as 8000 in
    // word 0 without touching the first result.
    const TestBuffer unused = CreateBuffer(kWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    ASSERT_TRUE(unused.mapped);
    std::memset(unused.mapped, 0, kWords * 4);
    ASSERT_NE(RecordAddIndex(*cp, 8000, unused), VK_NULL_HANDLE);
    // The open submission is not counted as in flight; only the ended, held one is.
    EXPECT_EQ(cp->GetSubmissionsInFlight(), 1u);
    EXPECT_EQ(destination.data<uint32_t>()[kWords - 1], 0u) << "the held submission ran";
    // Nothing released the hold, so the destructor itself has to let submission 1 run and await it
    // before destroying pools, and drop the open submission unsubmitted.
    cp.reset();
    EXPECT_EQ(unused.data<uint32_t>()[0], 0u) << "the open submission was submitted";
  }
  // Both pair sets are expected to come from one pool, destroyed once. This also proves that the
  // hook's check ran at all.
  EXPECT_EQ(pools_destroyed, 1);
  ExpectAddedIndices(destination, 7000, "held submission");
}

}  // namespace
}  // namespace qov::graphics::vulkan::testing
