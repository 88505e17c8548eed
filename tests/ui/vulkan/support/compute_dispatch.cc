// One compute dispatch over host-visible storage buffers, read back after the queue is idle: the
// scaffolding of the tests that run a prebuilt compute shader on data they built and compare.

#include "vulkan_test_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan::testing {

// Runs a compute shader once with one storage buffer per descriptor set and leaves the results in
// the caller's vectors. Each distinct vector is uploaded to a buffer of its own, every set is
// pointed at the buffer of its vector, and the dispatch is recorded, submitted and waited for
// before the buffers are copied back over the same vectors. The vectors therefore serve as both
// input and output, and their sizes fix the buffer sizes. Setup failures are fatal assertions that
// return early from this function only, so a caller has to check for them before trusting the
// data.
void VulkanTest::DispatchOnStorageBuffers(const uint32_t* code, size_t code_size,
                                          const void* constants, uint32_t constant_size,
                                          uint32_t groups_x, uint32_t groups_y, uint32_t groups_z,
                                          const std::vector<std::vector<uint8_t>*>& sets) {
  const VulkanDevice::Functions& dfn = device().functions();
  const VkDevice vk_device = device().device();
  const uint32_t set_count = uint32_t(sets.size());

  // One buffer for each distinct vector, in the order they first appear.
  struct Buffer {
    // Borrowed from the caller, and used again for the copy back at the end.
    std::vector<uint8_t>* bytes;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
  };
  std::vector<Buffer> buffers;
  std::vector<uint32_t> set_buffers(set_count);
  for (uint32_t i = 0; i < set_count; ++i) {
    // Compares addresses, not contents: two vectors with equal bytes get separate buffers, while
    // one vector passed twice is shared.
    auto it = std::find_if(buffers.begin(), buffers.end(),
                           [&](const Buffer& b) { return b.bytes == sets[i]; });
    // If nothing was found, this is the current size, which is the index push_back will give the
    // new entry. For sets {&a, &b, &a} the result is {0, 1, 0} with two buffers. It is computed
    // first because push_back can invalidate the iterator.
    set_buffers[i] = uint32_t(it - buffers.begin());
    if (it != buffers.end()) {
      continue;
    }
    Buffer b{sets[i]};
    ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
        device(), b.bytes->size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
        util::MemoryPurpose::kReadback, b.buffer, b.memory));
    // Stored after the allocation, since the copy in the vector has to carry the created handles.
    buffers.push_back(b);
    void* mapping;
    ASSERT_EQ(dfn.vkMapMemory(vk_device, b.memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
    std::memcpy(mapping, b.bytes->data(), b.bytes->size());
    dfn.vkUnmapMemory(vk_device, b.memory);
  }

  VkDescriptorSetLayout set_layout = util::CreateSingleBindingDescriptorSetLayout(
      device(), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT);
  ASSERT_NE(set_layout, VK_NULL_HANDLE);
  // The same layout handle repeated, so the shader sees one buffer in each of the sets 0 to
  // set_count - 1.
  const std::vector<VkDescriptorSetLayout> set_layouts(set_count, set_layout);
  // Vulkan requires the size to be a non-zero multiple of 4, so the caller can't pass an empty
  // constant block.
  const VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, constant_size};
  VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = set_count;
  layout_info.pSetLayouts = set_layouts.data();
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push_range;
  VkPipelineLayout layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &layout), VK_SUCCESS);
  VkPipeline pipeline = util::CreateComputePipeline(device(), layout, code, code_size);
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  // Exactly enough for this call: each set holds a single storage buffer descriptor, so three sets
  // need three descriptors.
  const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, set_count};
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = set_count;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  VkDescriptorPool pool;
  ASSERT_EQ(dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool), VK_SUCCESS);
  VkDescriptorSetAllocateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = set_count;
  set_info.pSetLayouts = set_layouts.data();
  std::vector<VkDescriptorSet> descriptor_sets(set_count);
  ASSERT_EQ(dfn.vkAllocateDescriptorSets(vk_device, &set_info, descriptor_sets.data()), VK_SUCCESS);
  for (uint32_t i = 0; i < set_count; ++i) {
    // Sets that share a vector get the same VkBuffer, so the shader reaches the same bytes through
    // either of them.
    const VkDescriptorBufferInfo buffer_info = {buffers[set_buffers[i]].buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = descriptor_sets[i];
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_info;
    // Done before the sets are bound below, because updating a bound set would invalidate the
    // command buffer being recorded.
    dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);
  }

  VkCommandBuffer commands = BeginOneTimeCommands();
  dfn.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  dfn.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, set_count,
                              descriptor_sets.data(), 0, nullptr);
  dfn.vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, constant_size,
                         constants);
  dfn.vkCmdDispatch(commands, groups_x, groups_y, groups_z);
  // Waiting for the queue to finish doesn't by itself make shader writes visible to the host; this
  // dependency does.
  VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  dfn.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  SubmitAndWait(commands);

  // Goes over distinct buffers, so a shared vector is read back and freed once. By reference, as
  // the destroy helper nulls the handles in the entry.
  for (Buffer& b : buffers) {
    void* mapping;
    ASSERT_EQ(dfn.vkMapMemory(vk_device, b.memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
    // If the memory isn't host-coherent, the CPU could read stale cached bytes without this, so it
    // comes before the memcpy. The whole-size range avoids having to align its end to the device's
    // atom size.
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = b.memory;
    range.size = VK_WHOLE_SIZE;
    dfn.vkInvalidateMappedMemoryRanges(vk_device, 1, &range);
    std::memcpy(b.bytes->data(), mapping, b.bytes->size());
    dfn.vkUnmapMemory(vk_device, b.memory);
    util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, b.buffer);
    util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, b.memory);
  }
  util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline);
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, layout);
  // Frees the descriptor sets along with the pool, so they aren't released one by one.
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorPool, vk_device, pool);
  // Destroyed once, although set_layouts lists the handle set_count times.
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, vk_device, set_layout);
}

}  // namespace qov::ui::vulkan::testing
