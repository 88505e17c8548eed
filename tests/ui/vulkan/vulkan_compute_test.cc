// A shader compiled at build time, run through the utilities on lavapipe: pipeline creation,
// queue acquisition and submission, dedicated allocations and readback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "common/fresh_process.h"
#include "support/vulkan_test_fixture.h"
#include "tests/ui/vulkan/shaders/fill_pattern_comp.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan {
namespace {

using util::DestroyAndNullHandle;
using util::MemoryPurpose;

// Keeps the fixture's default options, so these tests run without synchronization validation.
class VulkanComputeOnLavapipe : public testing::VulkanTest {};

// Fills a 256-word buffer with a compute shader and compares it with the same formula worked out
// on the CPU. Every object is made by hand here, so each must also be destroyed before TearDown,
// or the validation layer reports it.
TEST_F(VulkanComputeOnLavapipe, BuildTimeShaderOutputReadsBackExactly) {
  const VulkanDevice::Functions& dfn = device().functions();
  VkDevice vk_device = device().device();
  constexpr uint32_t kWords = 256;
  constexpr uint32_t kSeed = 0x1234567;

  VkBuffer buffer;
  VkDeviceMemory memory;
  uint32_t memory_type = UINT32_MAX;
  VkDeviceSize memory_size = 0;
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      device(), kWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, MemoryPurpose::kReadback, buffer,
      memory, &memory_type, &memory_size));
  // Bit n of the mask stands for memory type n, so type 2 tests 0x4. Without a host-visible type
  // the mapping further down would be invalid.
  EXPECT_NE(device().memory_types_host_visible() & (1u << memory_type), 0u);
  // The driver's size and alignment requirements may round the allocation up beyond the 1024 bytes
  // asked for.
  EXPECT_GE(memory_size, kWords * 4);

  VkDescriptorSetLayout set_layout = util::CreateSingleBindingDescriptorSetLayout(
      device(), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT);
  ASSERT_NE(set_layout, VK_NULL_HANDLE);
  // Four bytes at offset 0 hold the one 32-bit seed; the vkCmdPushConstants call must use the same
  // stage, offset and size.
  VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
  VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push_range;
  VkPipelineLayout layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &layout), VK_SUCCESS);
  // sizeof gives the code size in bytes only because the shader is visible as an array; a pointer
  // would yield its own size.
  VkPipeline pipeline = util::CreateComputePipeline(
      device(), layout, qov::shaders::fill_pattern_comp, sizeof(qov::shaders::fill_pattern_comp));
  ASSERT_NE(pipeline, VK_NULL_HANDLE);

  // Room for exactly one set with one storage buffer. The set is released with the pool, not on
  // its own.
  VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  VkDescriptorPool pool;
  ASSERT_EQ(dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool), VK_SUCCESS);
  VkDescriptorSetAllocateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &set_layout;
  VkDescriptorSet set;
  ASSERT_EQ(dfn.vkAllocateDescriptorSets(vk_device, &set_info, &set), VK_SUCCESS);
  VkDescriptorBufferInfo buffer_info = {buffer, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  // dstBinding and dstArrayElement stay zero from the initializer, which addresses the first
  // element of binding 0.
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &buffer_info;
  dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);

  VkCommandBuffer commands = BeginOneTimeCommands();
  dfn.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  dfn.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                              nullptr);
  dfn.vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &kSeed);
  // 256 / 64 makes 4 groups, so each group has to fill 64 words for the whole buffer to be
  // covered.
  dfn.vkCmdDispatch(commands, kWords / 64, 1, 1);
  // The fence only tells that the work has finished. This barrier makes the shader's writes
  // visible to host reads, and is needed even for coherent memory.
  VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  dfn.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  // A fatal assertion inside SubmitAndWait leaves only that method. The wrapper stops the test as
  // well, before it reads a buffer that may not have been written.
  ASSERT_NO_FATAL_FAILURE(SubmitAndWait(commands));

  void* mapping = nullptr;
  ASSERT_EQ(dfn.vkMapMemory(vk_device, memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  // On a non-coherent type the CPU may still see stale cache contents, so the range is invalidated
  // after mapping and before the comparison. Offset 0 with VK_WHOLE_SIZE meets the alignment rules
  // for such ranges.
  if (!(device().memory_types_host_coherent() & (1u << memory_type))) {
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = memory;
    range.size = VK_WHOLE_SIZE;
    dfn.vkInvalidateMappedMemoryRanges(vk_device, 1, &range);
  }
  std::vector<uint32_t> expected(kWords);
  for (uint32_t i = 0; i < kWords; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, as it does in the shader's 32-bit words. For i = 0
    // the value is the seed 0x1234567; shifted right by 13 it is 0x91A, and the XOR gives
    // 0x1234C7D.
    uint32_t value = i * 2654435761u + kSeed;
    expected[i] = value ^ (value >> 13);
  }
  EXPECT_EQ(std::memcmp(mapping, expected.data(), kWords * 4), 0);
  dfn.vkUnmapMemory(vk_device, memory);

  // The result tells whether there was a handle to destroy: true the first time, false once the
  // variable has been nulled. That makes a repeated call harmless.
  EXPECT_TRUE(DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline));
  EXPECT_EQ(pipeline, VK_NULL_HANDLE);
  EXPECT_FALSE(DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline));
  DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, layout);
  DestroyAndNullHandle(dfn.vkDestroyDescriptorPool, vk_device, pool);
  DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, vk_device, set_layout);
  // The buffer goes before the memory bound to it.
  DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, buffer);
  DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, memory);
}

TEST_F(VulkanComputeOnLavapipe, InvalidPurposeFailsCleanly) {
  const VulkanDevice::Functions& dfn = device().functions();
  VkDevice vk_device = device().device();
  // 3 stands for a purpose the helpers must refuse; the same number reappears in the expected log
  // line.
  const MemoryPurpose kInvalid = static_cast<MemoryPurpose>(3);

  // Deliberately non-null, so the checks below prove that a failed call overwrites both outputs
  // instead of leaving them alone.
  VkBuffer buffer = reinterpret_cast<VkBuffer>(uintptr_t(1));
  VkDeviceMemory memory = reinterpret_cast<VkDeviceMemory>(uintptr_t(1));
  // Setup may already have written [gpu] records, so the test compares counts instead of expecting
  // none.
  size_t gpu_records = log().Count("[gpu]");
  EXPECT_FALSE(util::CreateDedicatedAllocationBuffer(
      device(), 1024, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kInvalid, buffer, memory));
  EXPECT_EQ(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(memory, VK_NULL_HANDLE);
  EXPECT_EQ(log().Count("[gpu]"), gpu_records);  // silently

  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {16, 16, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  VkImage image;
  EXPECT_FALSE(util::CreateDedicatedAllocationImage(device(), image_info, kInvalid, image, memory));
  EXPECT_EQ(image, VK_NULL_HANDLE);
  EXPECT_EQ(memory, VK_NULL_HANDLE);
  std::vector<std::string> lines = log().Lines();
  // regex_match needs the whole line to fit. The failure number is left open because the counter
  // belongs to the process and earlier tests may have advanced it; the type mask depends on the
  // driver.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return std::regex_match(line, std::regex(R"(\[error\] \[gpu\] VulkanAllocDiag: )"
                                             R"(ChooseMemoryType failed #\d+ )"
                                             R"(supported_types=0x[0-9A-F]+ purpose=3)"));
  }));

  // A valid purpose works on the same request; the layer reports anything left alive.
  ASSERT_TRUE(util::CreateDedicatedAllocationImage(device(), image_info,
                                                   MemoryPurpose::kDeviceLocal, image, memory));
  // Here the allocation succeeded, so both handles are real and have to be released, image first.
  DestroyAndNullHandle(dfn.vkDestroyImage, vk_device, image);
  DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, memory);
}

// The diagnostics' counters and the one-shot dump are process-wide: counted from a fresh start.
TEST_F(VulkanComputeOnLavapipe, ImageFailuresAreNumberedAndDumpTheProcessOnce) {
  qov::testing::ExpectInFreshProcess([this] {
    // Results are collected in this object and handed back as the lambda's return value, instead
    // of going through the EXPECT macros.
    qov::testing::ChildChecks checks;
    qov::test::LogCapture log;
    VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    image_info.extent = {16, 16, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image;
    VkDeviceMemory memory;
    // Two failures are the minimum that shows both behaviours: the record number rises from 1 to 2
    // while the dump appears once.
    for (int i = 0; i < 2; ++i) {
      util::CreateDedicatedAllocationImage(device(), image_info, static_cast<MemoryPurpose>(3),
                                           image, memory);
    }
    // The space after the number is part of the search, so "#1 " cannot match "#10".
    checks.Check(log.Has("VulkanAllocDiag: ChooseMemoryType failed #1 "), "first record");
    checks.Check(log.Has("VulkanAllocDiag: ChooseMemoryType failed #2 "), "second record");
    checks.Check(log.Count("VulkanAllocDiag: === first host image allocation failure: one-shot "
                           "dump ===") == 1,
                 "one dump");
    // VmRSS, Threads and Name are fields of Linux's process status file. The first two must be
    // logged and the third must not, which shows that the dump picks its lines.
    checks.Check(log.Has("[error] [gpu] VulkanAllocDiag: process VmRSS:"), "process status");
    checks.Check(log.Has("[error] [gpu] VulkanAllocDiag: process Threads:"), "thread count");
    checks.Check(!log.Has("VulkanAllocDiag: process Name:"), "other status lines left out");
    checks.Check(log.Count("VulkanMemoryBudget: reason='allocation failure'") == 1,
                 "one budget dump");
    return checks.failures();
  });
}

TEST_F(VulkanComputeOnLavapipe, QueueIsHeldByOneThreadAtATime) {
  const uint32_t family = device().queue_family_graphics_compute();
  std::atomic<bool> other_acquired{false};
  VulkanDevice::LockedQueue held = device().AcquireQueue(family, 0);
  // Recursive on the holding thread.
  { VulkanDevice::LockedQueue again = device().AcquireQueue(family, 0); }
  // This thread must block in AcquireQueue while `held` exists. The flag is set only after the
  // acquisition, so it tells whether the thread got through.
  std::thread other([&] {
    VulkanDevice::LockedQueue queue = device().AcquireQueue(family, 0);
    other_acquired = true;
  });
  // Gives a lock that failed to block time to show itself. A thread that starts late leaves the
  // flag false, so slow scheduling cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Also shows that the end of the nested acquisition above did not give up the outer hold.
  EXPECT_FALSE(other_acquired);
  // Has to come before join(): the other thread cannot finish while the queue is held here.
  held.Unlock();
  other.join();
  EXPECT_TRUE(other_acquired);

  // Turns: the count is plain memory, guarded only by the queue's lock.
  uint64_t count = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      // The lock lives until the end of each iteration, so the increment happens under it and the
      // two threads can alternate.
      VulkanDevice::LockedQueue queue = device().AcquireQueue(family, 0);
      ++count;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Two threads with 20000 rounds each. Without mutual exclusion, increments could be lost and the
  // total would fall short.
  EXPECT_EQ(count, 40000u);
}

}  // namespace
}  // namespace qov::ui::vulkan
