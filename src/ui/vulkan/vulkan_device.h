#pragma once

// The one logical Vulkan device of the system. Every GPU subsystem reads its capabilities here
// (version, identity, limits, the enabled features and extensions, the memory-type masks) and
// calls Vulkan device functions only through `functions()`, passing `device()`. A device is
// complete when CreateIfSupported returns it and never changes afterwards, except for the queue
// locks; it is read from any thread without locking.
//
// Capability flags are decided once at creation: before an optional feature, extension or an
// optional entry of the function table is used, check the matching `properties()` feature,
// `extensions()` flag or `properties().api_version`. A feature boolean that is true was enabled
// on the VkDevice (except the six portability-subset booleans, which are true on every device
// that is not a portability-subset device).

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ui/vulkan/vulkan_instance.h"

namespace qov::ui::vulkan {

namespace testing {
class CapabilityMasks;
}

// The device function table, in its fixed order: the first group holds Vulkan 1.0 functions,
// always present; the groups after them are present only under their condition.
#define QOV_VULKAN_DEVICE_FUNCTIONS_1_0(F) \
  F(vkAllocateCommandBuffers)              \
  F(vkAllocateDescriptorSets)              \
  F(vkAllocateMemory)                      \
  F(vkBeginCommandBuffer)                  \
  F(vkBindBufferMemory)                    \
  F(vkBindImageMemory)                     \
  F(vkCmdBeginRenderPass)                  \
  F(vkCmdBindDescriptorSets)               \
  F(vkCmdBindIndexBuffer)                  \
  F(vkCmdBindPipeline)                     \
  F(vkCmdBindVertexBuffers)                \
  F(vkCmdClearAttachments)                 \
  F(vkCmdClearColorImage)                  \
  F(vkCmdCopyBuffer)                       \
  F(vkCmdCopyBufferToImage)                \
  F(vkCmdCopyImageToBuffer)                \
  F(vkCmdCopyQueryPoolResults)             \
  F(vkCmdDispatch)                         \
  F(vkCmdDraw)                             \
  F(vkCmdDrawIndexed)                      \
  F(vkCmdEndRenderPass)                    \
  F(vkCmdFillBuffer)                       \
  F(vkCmdBeginQuery)                       \
  F(vkCmdEndQuery)                         \
  F(vkCmdPipelineBarrier)                  \
  F(vkCmdPushConstants)                    \
  F(vkCmdResetQueryPool)                   \
  F(vkCmdSetBlendConstants)                \
  F(vkCmdSetDepthBias)                     \
  F(vkCmdSetScissor)                       \
  F(vkCmdSetStencilCompareMask)            \
  F(vkCmdSetStencilReference)              \
  F(vkCmdSetStencilWriteMask)              \
  F(vkCmdSetViewport)                      \
  F(vkCreateBuffer)                        \
  F(vkCreateBufferView)                    \
  F(vkCreateCommandPool)                   \
  F(vkCreateComputePipelines)              \
  F(vkCreateDescriptorPool)                \
  F(vkCreateDescriptorSetLayout)           \
  F(vkCreateFence)                         \
  F(vkCreateFramebuffer)                   \
  F(vkCreateGraphicsPipelines)             \
  F(vkCreateImage)                         \
  F(vkCreateImageView)                     \
  F(vkCreatePipelineLayout)                \
  F(vkCreateQueryPool)                     \
  F(vkCreateRenderPass)                    \
  F(vkCreateSampler)                       \
  F(vkCreateSemaphore)                     \
  F(vkCreateShaderModule)                  \
  F(vkDestroyBuffer)                       \
  F(vkDestroyBufferView)                   \
  F(vkDestroyCommandPool)                  \
  F(vkDestroyDescriptorPool)               \
  F(vkDestroyDescriptorSetLayout)          \
  F(vkDestroyFence)                        \
  F(vkDestroyFramebuffer)                  \
  F(vkDestroyImage)                        \
  F(vkDestroyImageView)                    \
  F(vkDestroyPipeline)                     \
  F(vkDestroyPipelineLayout)               \
  F(vkDestroyQueryPool)                    \
  F(vkDestroyRenderPass)                   \
  F(vkDestroySampler)                      \
  F(vkDestroySemaphore)                    \
  F(vkDestroyShaderModule)                 \
  F(vkEndCommandBuffer)                    \
  F(vkFlushMappedMemoryRanges)             \
  F(vkFreeMemory)                          \
  F(vkGetBufferMemoryRequirements)         \
  F(vkGetDeviceQueue)                      \
  F(vkGetFenceStatus)                      \
  F(vkGetImageMemoryRequirements)          \
  F(vkInvalidateMappedMemoryRanges)        \
  F(vkMapMemory)                           \
  F(vkResetCommandPool)                    \
  F(vkResetDescriptorPool)                 \
  F(vkResetFences)                         \
  F(vkQueueBindSparse)                     \
  F(vkQueueSubmit)                         \
  F(vkUnmapMemory)                         \
  F(vkUpdateDescriptorSets)                \
  F(vkWaitForFences)
// VK_KHR_swapchain.
#define QOV_VULKAN_DEVICE_FUNCTIONS_SWAPCHAIN(F) \
  F(vkAcquireNextImageKHR)                       \
  F(vkCreateSwapchainKHR)                        \
  F(vkDestroySwapchainKHR)                       \
  F(vkGetSwapchainImagesKHR)                     \
  F(vkQueuePresentKHR)
// Vulkan 1.1, or the "KHR" forms of VK_KHR_get_memory_requirements2.
#define QOV_VULKAN_DEVICE_FUNCTIONS_MEMORY_REQUIREMENTS2(F) \
  F(vkGetBufferMemoryRequirements2)                         \
  F(vkGetImageMemoryRequirements2)
// Vulkan 1.1, or the "KHR" forms of VK_KHR_bind_memory2.
#define QOV_VULKAN_DEVICE_FUNCTIONS_BIND_MEMORY2(F) \
  F(vkBindBufferMemory2)                            \
  F(vkBindImageMemory2)
// Vulkan 1.3, or the "KHR" forms of VK_KHR_maintenance4.
#define QOV_VULKAN_DEVICE_FUNCTIONS_MAINTENANCE4(F) \
  F(vkGetDeviceBufferMemoryRequirements)            \
  F(vkGetDeviceImageMemoryRequirements)
// Vulkan 1.3, or the "KHR" forms of VK_KHR_dynamic_rendering.
#define QOV_VULKAN_DEVICE_FUNCTIONS_DYNAMIC_RENDERING(F) \
  F(vkCmdBeginRendering)                                 \
  F(vkCmdEndRendering)

#define QOV_VULKAN_DEVICE_FUNCTIONS(F)                \
  QOV_VULKAN_DEVICE_FUNCTIONS_1_0(F)                  \
  QOV_VULKAN_DEVICE_FUNCTIONS_SWAPCHAIN(F)            \
  QOV_VULKAN_DEVICE_FUNCTIONS_MEMORY_REQUIREMENTS2(F) \
  QOV_VULKAN_DEVICE_FUNCTIONS_BIND_MEMORY2(F)         \
  QOV_VULKAN_DEVICE_FUNCTIONS_MAINTENANCE4(F)         \
  QOV_VULKAN_DEVICE_FUNCTIONS_DYNAMIC_RENDERING(F)

class VulkanDevice {
 public:
  // What the physical device offers and what was enabled. The limit defaults are the values the
  // Vulkan specification guarantees at least.
  struct Properties {
    // Limited to 1.0 (with the device's patch number) when the instance is below 1.1.
    uint32_t api_version = VK_API_VERSION_1_0;
    uint32_t driver_version = 0;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    char device_name[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE] = {};

    // Limits, named as in VkPhysicalDeviceLimits.
    uint32_t maxImageDimension2D = 4096;
    uint32_t maxImageDimension3D = 256;
    uint32_t maxImageDimensionCube = 4096;
    uint32_t maxImageArrayLayers = 256;
    uint32_t maxStorageBufferRange = uint32_t(1) << 27;
    uint32_t maxSamplerAllocationCount = 4000;
    uint32_t maxPerStageDescriptorSamplers = 16;
    uint32_t maxPerStageDescriptorStorageBuffers = 4;
    uint32_t maxPerStageDescriptorSampledImages = 16;
    uint32_t maxPerStageResources = 128;
    uint32_t maxVertexOutputComponents = 64;
    uint32_t maxTessellationEvaluationOutputComponents = 64;
    uint32_t maxGeometryInputComponents = 64;
    uint32_t maxGeometryOutputComponents = 64;
    uint32_t maxFragmentInputComponents = 64;
    uint32_t maxFragmentCombinedOutputResources = 4;
    float maxSamplerAnisotropy = 1.0f;
    uint32_t maxViewportDimensions[2] = {4096, 4096};
    VkDeviceSize minUniformBufferOffsetAlignment = 256;
    VkDeviceSize minStorageBufferOffsetAlignment = 256;
    uint32_t maxFramebufferWidth = 4096;
    uint32_t maxFramebufferHeight = 4096;
    VkSampleCountFlags framebufferColorSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags framebufferDepthSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags framebufferStencilSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags framebufferNoAttachmentsSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags sampledImageColorSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags sampledImageIntegerSampleCounts = VK_SAMPLE_COUNT_1_BIT;
    // Vulkan 1.2 (VkPhysicalDeviceVulkan12Properties): the sample counts of colour attachments
    // with an integer format; 1 sample only where the device does not report it.
    VkSampleCountFlags framebufferIntegerColorSampleCounts = VK_SAMPLE_COUNT_1_BIT;
    VkSampleCountFlags sampledImageDepthSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    VkSampleCountFlags sampledImageStencilSampleCounts =
        VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    bool standardSampleLocations = false;
    // Vulkan 1.3 (VkPhysicalDeviceVulkan13Properties): the largest buffer that can be created; 0
    // where the device does not report it (then only creation itself tells).
    VkDeviceSize maxBufferSize = 0;
    VkDeviceSize optimalBufferCopyOffsetAlignment = 1;
    VkDeviceSize optimalBufferCopyRowPitchAlignment = 1;
    VkDeviceSize nonCoherentAtomSize = 256;

    // Enabled features, named as the Vulkan feature members.
    bool robustBufferAccess = false;
    bool fullDrawIndexUint32 = false;
    bool independentBlend = false;
    bool geometryShader = false;
    bool tessellationShader = false;
    bool sampleRateShading = false;
    bool depthClamp = false;
    bool fillModeNonSolid = false;
    bool samplerAnisotropy = false;
    bool occlusionQueryPrecise = false;
    bool vertexPipelineStoresAndAtomics = false;
    bool fragmentStoresAndAtomics = false;
    bool shaderClipDistance = false;
    bool shaderCullDistance = false;
    bool sparseBinding = false;
    bool sparseResidencyBuffer = false;
    bool samplerMirrorClampToEdge = false;
    bool uniformBufferStandardLayout = false;
    bool scalarBlockLayout = false;
    // Portability subset: true on a device that is not a portability-subset device.
    bool constantAlphaColorBlendFactors = false;
    bool imageViewFormatReinterpretation = false;
    bool imageViewFormatSwizzle = false;
    bool pointPolygons = false;
    bool separateStencilMaskRef = false;
    bool shaderSampleRateInterpolationFunctions = false;

    // VkDriverId; 0 when the driver reported no driver properties.
    uint32_t driver_id = 0;

    // Float controls (false when unavailable), then features of optional extensions.
    bool shaderSignedZeroInfNanPreserveFloat32 = false;
    bool shaderDenormFlushToZeroFloat32 = false;
    bool shaderRoundingModeRTEFloat32 = false;
    bool fragmentShaderSampleInterlock = false;
    bool fragmentShaderPixelInterlock = false;
    bool shaderDemoteToHelperInvocation = false;
    bool dynamicRendering = false;
    bool nonSeamlessCubeMap = false;
    bool customBorderColors = false;
    bool customBorderColorWithoutFormat = false;
    uint32_t maxCustomBorderColorSamplers = 0;
    bool nullDescriptor = false;
    bool deviceFault = false;
  };

  // Optional device extensions: true when enabled, or part of the device's core version.
  struct Extensions {
    bool khr_swapchain = false;
    bool khr_dedicated_allocation = false;
    bool ext_shader_stencil_export = false;
    bool khr_get_memory_requirements2 = false;
    bool khr_image_format_list = false;
    bool khr_sampler_ycbcr_conversion = false;
    bool khr_bind_memory2 = false;
    bool khr_spirv_1_4 = false;
    bool ext_memory_budget = false;
    bool ext_custom_border_color = false;
    bool ext_robustness2 = false;
    bool khr_maintenance4 = false;
    bool khr_dynamic_rendering = false;
    bool ext_device_fault = false;
  };

  // The device function table (null entries were not looked up; see the groups above). The
  // "KHR" forms of the optional groups are stored under the core names.
  struct Functions {
#define QOV_VULKAN_DEVICE_FUNCTION_MEMBER(name) PFN_##name name = nullptr;
    QOV_VULKAN_DEVICE_FUNCTIONS(QOV_VULKAN_DEVICE_FUNCTION_MEMBER)
#undef QOV_VULKAN_DEVICE_FUNCTION_MEMBER
  };

  // One queue and the lock that every submission, sparse bind and present on it holds (Vulkan
  // requires external synchronisation per queue). Slots never move.
  struct QueueSlot {
    std::recursive_mutex mutex;
    VkQueue queue = VK_NULL_HANDLE;
  };
  struct QueueFamily {
    // The family may present to a window surface; a per-surface check is still needed.
    bool potentially_supports_present = false;
    // The queues created in the family (zero or one).
    std::vector<std::unique_ptr<QueueSlot>> queues;
  };

  // A held queue: owns the slot's lock until destroyed or unlocked. Move-only.
  class LockedQueue {
   public:
    LockedQueue(std::unique_lock<std::recursive_mutex> lock, VkQueue queue)
        : lock_(std::move(lock)), queue_(queue) {}
    LockedQueue(LockedQueue&&) = default;
    LockedQueue& operator=(LockedQueue&&) = default;
    VkQueue queue() const { return queue_; }
    bool owns_lock() const { return lock_.owns_lock(); }
    void Unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::recursive_mutex> lock_;
    VkQueue queue_;
  };

  // Checks whether the physical device can serve the system and creates the logical device.
  // `with_gpu_emulation`: the device will run the emulated GPU, so the emulation features are
  // required and its extensions and features requested. `with_swapchain`: it must be able to
  // present. Writes the start-up report (device, extensions, driver, limits, enabled features)
  // and the memory budget on the core and gpu loggers. Null when the device is unsuitable or
  // creation failed, with the reason logged once; nothing of a failed attempt survives, so
  // another physical device may be tried. `instance` must outlive the device.
  static std::unique_ptr<VulkanDevice> CreateIfSupported(const VulkanInstance* instance,
                                                         VkPhysicalDevice physical_device,
                                                         bool with_gpu_emulation,
                                                         bool with_swapchain);

  VulkanDevice(const VulkanDevice&) = delete;
  VulkanDevice& operator=(const VulkanDevice&) = delete;
  // Destroys the VkDevice. Every object made from it must be gone and no LockedQueue held.
  ~VulkanDevice();

  const VulkanInstance* vulkan_instance() const {
    return vulkan_instance_;
  }
  VkPhysicalDevice physical_device() const {
    return physical_device_;
  }
  const Properties& properties() const {
    return properties_;
  }
  const Extensions& extensions() const {
    return extensions_;
  }
  VkDevice device() const {
    return device_;
  }
  const Functions& functions() const {
    return functions_;
  }
  // Indexed by queue family index, one entry per family of the physical device.
  const std::vector<QueueFamily>& queue_families() const {
    return queue_families_;
  }
  // The family for graphics and compute work; it always has a queue.
  uint32_t queue_family_graphics_compute() const {
    return queue_family_graphics_compute_;
  }
  // The family for sparse binding (the graphics-compute one when a family offers all three), or
  // UINT32_MAX when there is none.
  uint32_t queue_family_sparse_binding() const {
    return queue_family_sparse_binding_;
  }
  // Bit i is set when memory type i has the property (not filtered by heap).
  uint32_t memory_types_device_local() const {
    return memory_types_device_local_;
  }
  uint32_t memory_types_host_visible() const {
    return memory_types_host_visible_;
  }
  uint32_t memory_types_host_coherent() const {
    return memory_types_host_coherent_;
  }
  uint32_t memory_types_host_cached() const {
    return memory_types_host_cached_;
  }

  // Locks queue `queue_index` of family `family_index` (which must exist) and hands it out. The
  // lock is recursive: a thread that holds the queue may acquire it again.
  LockedQueue AcquireQueue(uint32_t family_index, uint32_t queue_index) const;
  // vkQueueSubmit; the caller holds the queue (AcquireQueue) and logs a failure through
  // util::LogVkResultFailure with an operation name naming the submission.
  VkResult QueueSubmit(VkQueue queue, uint32_t submit_count, const VkSubmitInfo* submits,
                       VkFence fence) const;

 private:
  friend class VulkanDeviceBuilder;
  // Tests turn capabilities off on a real device, to run the paths of devices that lack them.
  friend class testing::CapabilityMasks;

  VulkanDevice(const VulkanInstance* instance, VkPhysicalDevice physical_device)
      : vulkan_instance_(instance), physical_device_(physical_device) {}
  // The filling steps after vkCreateDevice, in this order. False when an entry that was looked
  // up came back null.
  bool LoadFunctions();
  void FetchQueues();
  void ComputeMemoryTypeMasks();

  const VulkanInstance* vulkan_instance_;
  VkPhysicalDevice physical_device_;
  Properties properties_;
  Extensions extensions_;
  VkDevice device_ = VK_NULL_HANDLE;
  Functions functions_;
  std::vector<QueueFamily> queue_families_;
  uint32_t queue_family_graphics_compute_ = UINT32_MAX;
  uint32_t queue_family_sparse_binding_ = UINT32_MAX;
  uint32_t memory_types_device_local_ = 0;
  uint32_t memory_types_host_visible_ = 0;
  uint32_t memory_types_host_coherent_ = 0;
  uint32_t memory_types_host_cached_ = 0;
};

}  // namespace qov::ui::vulkan
