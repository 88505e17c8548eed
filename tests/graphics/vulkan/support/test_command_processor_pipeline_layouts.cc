// The test command processor's guest pipeline layouts, which the pipeline cache creates its
// pipelines with.

#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "test_command_processor.h"

namespace qov::graphics::vulkan::testing {

namespace {

// Builds one set layout from a binding list and returns VK_NULL_HANDLE on failure, so callers test
// the handle instead of a result code. An empty list is valid and gives a real layout with no
// bindings, which keeps the set numbers fixed when a stage uses no textures or samplers.
VkDescriptorSetLayout CreateSetLayout(const ui::vulkan::VulkanDevice& device,
                                      const std::vector<VkDescriptorSetLayoutBinding>& bindings) {
  VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = uint32_t(bindings.size());
  info.pBindings = bindings.empty() ? nullptr : bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (device.functions().vkCreateDescriptorSetLayout(device.device(), &info, nullptr, &layout) !=
      VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return layout;
}

}  // namespace

TestCommandProcessor::GuestPipelineLayouts::~GuestPipelineLayouts() {
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();
  // The per-entry handles need no null checks: GetPipelineLayout stores an entry only after its
  // pipeline layout and both of its texture set layouts were created.
  for (auto& [key, layout] : layouts) {
    dfn.vkDestroyPipelineLayout(vk_device, layout->layout, nullptr);
    for (VkDescriptorSetLayout set_layout : layout->texture_set_layouts) {
      dfn.vkDestroyDescriptorSetLayout(vk_device, set_layout, nullptr);
    }
  }
  // These two are shared by every entry and are created on demand, so they are still null if no
  // layout was ever requested.
  for (VkDescriptorSetLayout set_layout : {shared_memory_set_layout, constants_set_layout}) {
    if (set_layout) {
      dfn.vkDestroyDescriptorSetLayout(vk_device, set_layout, nullptr);
    }
  }
}

// Returns the cached layout for these four counts, building it on first request, or null on
// failure. The returned pointer is owned by the cache and stays valid as more entries are added,
// because the map holds each layout through a unique_ptr.
const VulkanPipelineCache::PipelineLayoutProvider* TestCommandProcessor::GetPipelineLayout(
    uint32_t texture_count_pixel, uint32_t sampler_count_pixel, uint32_t texture_count_vertex,
    uint32_t sampler_count_vertex) {
  // ORing the counts tests them all at once: a bit above the low eight in any of them makes the
  // result exceed 0xFF. Each count must fit in a byte for the key below to be unique.
  if ((texture_count_pixel | sampler_count_pixel | texture_count_vertex | sampler_count_vertex) >
      0xFF) {
    return nullptr;
  }
  // One byte per count. For example, 2 pixel textures, 1 pixel sampler, 3 vertex textures and no
  // vertex samplers give 0x00030102.
  const uint32_t key = texture_count_pixel | sampler_count_pixel << 8 | texture_count_vertex << 16 |
                       sampler_count_vertex << 24;
  GuestPipelineLayouts& layouts = guest_pipeline_layouts_;
  auto found = layouts.layouts.find(key);
  if (found != layouts.layouts.end()) {
    return found->second.get();
  }
  const VkShaderStageFlags stages = VK_SHADER_STAGE_ALL_GRAPHICS;
  if (!layouts.shared_memory_set_layout) {
    // The descriptor count comes from a translator built with this device's features, so the
    // binding's array size follows what the translator reports for the device.
    const uint32_t shared_memory_count =
        SpirvShaderTranslator(SpirvShaderTranslator::Features(device_))
            .GetSharedMemoryStorageBufferCount();
    layouts.shared_memory_set_layout = CreateSetLayout(
        device_, {{SpirvShaderTranslator::kBindingSharedMemory, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                   shared_memory_count, stages, nullptr},
                  {SpirvShaderTranslator::kBindingEdram, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                   VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}});
    std::vector<VkDescriptorSetLayoutBinding> constants;
    for (uint32_t binding = 0; binding < SpirvShaderTranslator::kConstantBufferCount; ++binding) {
      constants.push_back({binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr});
    }
    layouts.constants_set_layout = CreateSetLayout(device_, constants);
    if (!layouts.shared_memory_set_layout || !layouts.constants_set_layout) {
      return nullptr;
    }
  }
  auto layout = std::make_unique<GuestPipelineLayout>();
  // Vertex comes first because the row index is also the index in texture_set_layouts: row 0
  // becomes set 2 and row 1 becomes set 3 of the pipeline layout.
  const uint32_t counts[2][2] = {{texture_count_vertex, sampler_count_vertex},
                                 {texture_count_pixel, sampler_count_pixel}};
  for (uint32_t i = 0; i < 2; ++i) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // The pixel set is visible to the fragment stage only, the vertex set to all graphics stages.
    const VkShaderStageFlags texture_stages =
        i ? VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT) : stages;
    for (uint32_t t = 0; t < counts[i][0]; ++t) {
      bindings.push_back({t, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, texture_stages, nullptr});
    }
    for (uint32_t s = 0; s < counts[i][1]; ++s) {
      // Samplers are numbered on from the textures of the same set: with 3 textures and 2
      // samplers, the textures take bindings 0 to 2 and the samplers 3 and 4.
      bindings.push_back(
          {counts[i][0] + s, VK_DESCRIPTOR_TYPE_SAMPLER, 1, texture_stages, nullptr});
    }
    layout->texture_set_layouts[i] = CreateSetLayout(device_, bindings);
  }
  if (layout->texture_set_layouts[0] && layout->texture_set_layouts[1]) {
    const VkDescriptorSetLayout set_layouts[4] = {
        layouts.shared_memory_set_layout, layouts.constants_set_layout,
        layout->texture_set_layouts[0], layout->texture_set_layouts[1]};
    VkPipelineLayoutCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 4;
    info.pSetLayouts = set_layouts;
    device_.functions().vkCreatePipelineLayout(device_.device(), &info, nullptr, &layout->layout);
  }
  // A failed set layout and a failed pipeline layout both end here. Whichever texture set layout
  // was made is destroyed by hand, and nothing is cached, so a later call with the same counts
  // tries again.
  if (!layout->layout) {
    for (VkDescriptorSetLayout set_layout : layout->texture_set_layouts) {
      if (set_layout) {
        device_.functions().vkDestroyDescriptorSetLayout(device_.device(), set_layout, nullptr);
      }
    }
    return nullptr;
  }
  // The raw pointer is taken before the move below empties the unique_ptr.
  const GuestPipelineLayout* result = layout.get();
  layouts.layouts.emplace(key, std::move(layout));
  return result;
}

}  // namespace qov::graphics::vulkan::testing
