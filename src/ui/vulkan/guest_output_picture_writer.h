#pragma once

// Writes a picture held in CPU memory into a guest output image of the Vulkan presenter, for a
// refresher that has no GPU-made frame to show (the interim swap before the GPU back end draws,
// tools, the tests). A guest output image has no transfer-destination usage, so the picture is
// drawn: a fragment shader reads each pixel from a host-visible storage buffer inside a render
// pass on the image, which leaves the image in shader-read-only layout as a refresher must.
//
// One writer per producer thread; Write waits for its own submission, so nothing of a write is
// in flight when it returns.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>

#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_presenter.h"

namespace qov::ui::vulkan {

class GuestOutputPictureWriter {
 public:
  // Null after an error record on the core logger.
  static std::unique_ptr<GuestOutputPictureWriter> Create(const VulkanDevice& device);
  GuestOutputPictureWriter(const GuestOutputPictureWriter&) = delete;
  GuestOutputPictureWriter& operator=(const GuestOutputPictureWriter&) = delete;
  ~GuestOutputPictureWriter();

  // Draws `width` x `height` RGBA8 pixels (red in the lowest byte, rows tightly packed) into the
  // refresh context's image, which must have that size, submits the work to the graphics-compute
  // queue and waits for it. False after an error record; the image's contents are then undefined.
  bool Write(const VulkanPresenter::VulkanGuestOutputRefreshContext& context, uint32_t width,
             uint32_t height, const uint32_t* pixels);

 private:
  explicit GuestOutputPictureWriter(const VulkanDevice& device) : device_(device) {}
  bool Initialize();
  // A host-visible storage buffer of at least `size` bytes, mapped.
  bool EnsureBuffer(VkDeviceSize size);

  const VulkanDevice& device_;
  VkDescriptorSetLayout descriptor_set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkDescriptorSet descriptor_set_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;

  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory buffer_memory_ = VK_NULL_HANDLE;
  uint32_t buffer_memory_type_ = 0;
  VkDeviceSize buffer_size_ = 0;
  VkDeviceSize buffer_memory_size_ = 0;
  void* buffer_mapping_ = nullptr;
};

}  // namespace qov::ui::vulkan
