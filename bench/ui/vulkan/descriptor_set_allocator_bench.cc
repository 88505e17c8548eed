// LinkedTypeDescriptorSetAllocator::Allocate of a one-uniform-buffer set, amortised over its page
// creation and resets, against a bare vkAllocateDescriptorSets of one set from a large pool that
// is reset when full (the goal: within 1.5 times that). Both sides hold the same number of sets
// between resets.

#include <benchmark/benchmark.h>

#include "bench_device.h"
#include "ui/vulkan/linked_type_descriptor_set_allocator.h"

namespace qov::ui::vulkan::bench {
namespace {

constexpr uint32_t kSetsPerPage = 32768;
constexpr VkDescriptorPoolSize kUniformPage = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 163840};
constexpr VkDescriptorPoolSize kOneUniform = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};

VkDescriptorSetLayout CreateLayout(const VulkanDevice& device) {
  VkDescriptorSetLayoutBinding binding = {};
  binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
  VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = 1;
  info.pBindings = &binding;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  device.functions().vkCreateDescriptorSetLayout(device.device(), &info, nullptr, &layout);
  return layout;
}

void BM_BareAllocateDescriptorSets(benchmark::State& state) {
  const VulkanDevice* device = BenchDevice();
  if (!device) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const VulkanDevice::Functions& dfn = device->functions();
  VkDescriptorSetLayout layout = CreateLayout(*device);
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = kSetsPerPage;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &kUniformPage;
  VkDescriptorPool pool;
  dfn.vkCreateDescriptorPool(device->device(), &pool_info, nullptr, &pool);
  VkDescriptorSetAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate_info.descriptorPool = pool;
  allocate_info.descriptorSetCount = 1;
  allocate_info.pSetLayouts = &layout;
  uint32_t allocated = 0;
  for (auto _ : state) {
    if (allocated == kSetsPerPage) {
      dfn.vkResetDescriptorPool(device->device(), pool, 0);
      allocated = 0;
    }
    VkDescriptorSet set;
    benchmark::DoNotOptimize(dfn.vkAllocateDescriptorSets(device->device(), &allocate_info, &set));
    ++allocated;
  }
  dfn.vkDestroyDescriptorPool(device->device(), pool, nullptr);
  dfn.vkDestroyDescriptorSetLayout(device->device(), layout, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAllocateDescriptorSets);

void BM_LinkedTypeDescriptorSetAllocatorAllocate(benchmark::State& state) {
  const VulkanDevice* device = BenchDevice();
  if (!device) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  VkDescriptorSetLayout layout = CreateLayout(*device);
  {
    LinkedTypeDescriptorSetAllocator allocator(*device, &kUniformPage, 1, kSetsPerPage);
    uint32_t allocated = 0;
    for (auto _ : state) {
      // As an owner would once its submissions have finished, after as many sets as the bare
      // side holds between its resets: one page. (Every two pages, the allocator's side held
      // twice the sets the bare side did, and lavapipe's frees of the larger heap were most of
      // the difference.)
      if (allocated == kSetsPerPage) {
        allocator.Reset();
        allocated = 0;
      }
      benchmark::DoNotOptimize(allocator.Allocate(layout, &kOneUniform, 1));
      ++allocated;
    }
  }
  device->functions().vkDestroyDescriptorSetLayout(device->device(), layout, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkedTypeDescriptorSetAllocatorAllocate);

}  // namespace
}  // namespace qov::ui::vulkan::bench
