#pragma once

// Free functions every Vulkan user of the system shares: names and logging of failed VkResult
// values (with a one-time device-fault report), memory heap and budget logs, memory-type choice
// by purpose, buffers and images that own a dedicated allocation, flushing of written ranges of
// non-coherent mapped memory (and invalidation of ranges to read), shader modules, compute and 2D
// graphics pipelines, single-binding descriptor set layouts and single-attachment render passes,
// and handle
// destruction. Everything may be called from any thread; the counters and once-flags behind the
// diagnostics are process-wide and atomic. Diagnostics go to the "gpu" logger.

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>

#include "core/fixed_point.h"
#include "ui/vulkan/vulkan_device.h"

namespace qov::ui::vulkan::util {

// Results newer than the packaged Vulkan headers (or spelled there with a suffix), under their
// current names.
inline constexpr VkResult kIncompatibleShaderBinaryExt = static_cast<VkResult>(1000482000);
inline constexpr VkResult kPipelineBinaryMissingKhr = static_cast<VkResult>(1000483000);
inline constexpr VkResult kErrorNotEnoughSpaceKhr = static_cast<VkResult>(-1000483000);
inline constexpr VkResult kErrorInvalidVideoStdParametersKhr = static_cast<VkResult>(-1000299000);
inline constexpr VkResult kErrorPresentTimingQueueFullExt = static_cast<VkResult>(-1000208000);
inline constexpr VkResult kErrorNotPermitted = VK_ERROR_NOT_PERMITTED_KHR;

// The enumerator name as the Vulkan headers spell it ("VK_ERROR_DEVICE_LOST"), or
// "VK_RESULT_UNRECOGNIZED".
const char* ResultName(VkResult result);

// Logs that `operation` (the Vulkan function and the purpose in parentheses, for example
// "vkQueueSubmit (UI submission fence)"; null gives "unknown operation") returned `result`, at
// error level with a memory budget dump. Rate-limited for each operation name: its calls 1 to 8
// write, then only calls 16, 32, 64... VK_SUBOPTIMAL_KHR, a success code, is written at debug
// level only and counts against no budget. The first VK_ERROR_DEVICE_LOST of the process also
// writes the
// device's fault report (VK_EXT_device_fault), even when the record itself is rate-limited.
// `device` may be null.
void LogVkResultFailure(const VulkanDevice* device, const char* operation, VkResult result);

// Info records describing the device's memory heaps (with budget and usage when
// VK_EXT_memory_budget is enabled) and memory types, headed by `reason` (null: "unspecified").
// Nothing for a null device.
void LogVulkanMemoryBudget(const VulkanDevice* device, const char* reason);

// Only on the first call in the process: a header, the process's memory lines from
// /proc/self/status and the memory budget with the reason "allocation failure".
void LogMemoryBudgetOnce(const VulkanDevice* device);

// What a memory allocation is for: the type is chosen among the allowed ones to suit it.
enum class MemoryPurpose : uint32_t {
  kDeviceLocal = 0,
  // Host-visible, preferably not cached (written by the CPU, read once by the GPU).
  kUpload = 1,
  // Host-visible, preferably cached (written by the GPU, read by the CPU).
  kReadback = 2,
};

// The memory type index for a resource whose requirements allow `allowed_types`: the lowest
// preferred type for the purpose, else the lowest allowed (host-visible for upload and
// readback), else -1 (also for an invalid purpose).
int32_t ChooseMemoryType(const VulkanDevice& device, uint32_t allowed_types, MemoryPurpose purpose);

// A buffer (exclusive sharing) with a memory allocation of its own, bound at offset 0, with
// dedicated-allocation information when the device has it. On failure nothing stays created,
// both handles are null and nothing is logged (callers report what they were making).
bool CreateDedicatedAllocationBuffer(const VulkanDevice& device, VkDeviceSize size,
                                     VkBufferUsageFlags usage, MemoryPurpose purpose,
                                     VkBuffer& buffer_out, VkDeviceMemory& memory_out,
                                     uint32_t* memory_type_out = nullptr,
                                     VkDeviceSize* memory_size_out = nullptr);
// The same for an image made from `create_info` as given. Each failing step writes a
// rate-limited "VulkanAllocDiag" error record and the one-time memory dump.
bool CreateDedicatedAllocationImage(const VulkanDevice& device,
                                    const VkImageCreateInfo& create_info, MemoryPurpose purpose,
                                    VkImage& image_out, VkDeviceMemory& memory_out,
                                    uint32_t* memory_type_out = nullptr,
                                    VkDeviceSize* memory_size_out = nullptr);

// Makes `length` bytes (or VK_WHOLE_SIZE: everything) from `offset` of mapped memory visible to
// the device, widened to whole non-coherent atoms and clamped to the allocation's size. Nothing
// for a host-coherent memory type or a length of 0.
void FlushMappedMemoryRange(const VulkanDevice& device, VkDeviceMemory memory, uint32_t memory_type,
                            VkDeviceSize offset, VkDeviceSize allocation_size,
                            VkDeviceSize length = VK_WHOLE_SIZE);
// The reverse for memory the device wrote: makes the range of mapped memory, widened and clamped
// the same way, visible to the host before it is read. Nothing for a host-coherent type.
void InvalidateMappedMemoryRange(const VulkanDevice& device, VkDeviceMemory memory,
                                 uint32_t memory_type, VkDeviceSize offset,
                                 VkDeviceSize allocation_size, VkDeviceSize length = VK_WHOLE_SIZE);

// A compute pipeline from SPIR-V (`code_size` in bytes) through a temporary shader module, or
// from an existing module. Null on failure.
VkPipeline CreateComputePipeline(const VulkanDevice& device, VkPipelineLayout layout,
                                 const uint32_t* code, size_t code_size,
                                 const VkSpecializationInfo* specialization_info = nullptr,
                                 const char* entry_point = "main");
VkPipeline CreateComputePipeline(const VulkanDevice& device, VkPipelineLayout layout,
                                 VkShaderModule shader_module,
                                 const VkSpecializationInfo* specialization_info = nullptr,
                                 const char* entry_point = "main");

// A descriptor set layout with one binding (number 0) of one descriptor of `type`, seen by
// `stages`, with an immutable sampler when `immutable_sampler` is not null. Null on failure
// (nothing is logged: callers report what they were making).
VkDescriptorSetLayout CreateSingleBindingDescriptorSetLayout(
    const VulkanDevice& device, VkDescriptorType type, VkShaderStageFlags stages,
    const VkSampler* immutable_sampler = nullptr);

// What follows a single-attachment render pass, which sets its final layout and the
// dependencies on the work around it.
enum class SingleAttachmentUse : uint32_t {
  // An image that fragment shaders sample before the pass is drawn and after it: waits for the
  // earlier reads, ends in VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL and makes the colour writes
  // visible to later fragment shader reads.
  kSampled = 0,
  // A swapchain image presented after the pass (by-region dependencies on the presentation
  // engine's reads): ends in VK_IMAGE_LAYOUT_PRESENT_SRC_KHR.
  kPresented = 1,
};

// A render pass of one subpass drawing one single-sampled colour attachment of `format`, whose
// earlier contents are discarded (VK_IMAGE_LAYOUT_UNDEFINED) and either cleared or left
// undefined by `load_op`, and stored. Null on failure (nothing is logged).
VkRenderPass CreateSingleAttachmentRenderPass(const VulkanDevice& device, VkFormat format,
                                              VkAttachmentLoadOp load_op, SingleAttachmentUse use);

// The fixed state of the system's 2D graphics pipelines (the presenter's, the overlay's, the
// picture writer's): one viewport and one scissor, both dynamic; fill, no culling, line width 1;
// one sample; one colour attachment with all four channels written, blending off unless the
// caller sets `blend_attachment`. Apply points a pipeline's create info at it, so the object must
// outlive the vkCreateGraphicsPipelines call; it cannot be copied.
struct GraphicsPipeline2DState {
  GraphicsPipeline2DState();
  GraphicsPipeline2DState(const GraphicsPipeline2DState&) = delete;
  GraphicsPipeline2DState& operator=(const GraphicsPipeline2DState&) = delete;
  void Apply(VkGraphicsPipelineCreateInfo& pipeline_info) const;

  VkPipelineViewportStateCreateInfo viewport;
  VkPipelineRasterizationStateCreateInfo rasterization;
  VkPipelineMultisampleStateCreateInfo multisample;
  VkPipelineColorBlendAttachmentState blend_attachment;
  VkPipelineColorBlendStateCreateInfo blend;
  VkDynamicState dynamic_states[2];
  VkPipelineDynamicStateCreateInfo dynamic;
};

// A shader module of SPIR-V `code` (`code_size` bytes). Null on failure (nothing is logged).
VkShaderModule CreateShaderModule(const VulkanDevice& device, const uint32_t* code,
                                  size_t code_size);

// A graphics pipeline of the 2D fixed state above, blending off, for subpass 0 of
// `render_pass`: `vertex_shader` and `fragment_shader` (entry points "main") drawing `topology`
// without vertex buffers (the vertex shader makes its positions). Null on failure (nothing is
// logged).
VkPipeline CreateGraphicsPipeline2D(const VulkanDevice& device, VkPipelineLayout layout,
                                    VkRenderPass render_pass, VkShaderModule vertex_shader,
                                    VkShaderModule fragment_shader, VkPrimitiveTopology topology);

// Destroys (or frees) `handle` through the device table entry `destroy` when it is not null,
// then nulls it: DestroyAndNullHandle(dfn.vkDestroyBuffer, device, buffer). True when something
// was destroyed.
template <typename Function, typename Handle>
bool DestroyAndNullHandle(Function destroy, VkDevice device, Handle& handle) {
  if (handle == VK_NULL_HANDLE) {
    return false;
  }
  destroy(device, handle, nullptr);
  handle = VK_NULL_HANDLE;
  return true;
}

}  // namespace qov::ui::vulkan::util
