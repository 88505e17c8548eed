#pragma once

// The Vulkan back end of the primitive processor: what the device draws natively (triangle fans
// and line loops never; quad lists, point sprites and rectangle lists with geometry shaders), the
// built-in index buffer in device-local memory, filled once through a staging copy recorded in
// the first submission, and per-frame space for converted indices from an upload pool. A
// converted handle is the allocation's position in the frame's list, valid until the frame ends.
//
// Threads: the GPU command thread only.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "core/cvar.h"
#include "graphics/primitive_processor.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "ui/vulkan/vulkan_upload_buffer_pool.h"

// Category "GPU/Vulkan"; read once by Initialize.
QOV_DECLARE_BOOL(vulkan_force_expand_point_sprites_in_vs);
QOV_DECLARE_BOOL(vulkan_force_expand_rectangle_lists_in_vs);
QOV_DECLARE_BOOL(vulkan_force_convert_quad_lists_to_triangle_lists);

namespace qov::graphics::vulkan {

class VulkanPrimitiveProcessor : public PrimitiveProcessor {
 public:
  // Sixteen of the largest converted draws: a 65535-vertex fan as 32-bit triangle indices.
  static constexpr uint64_t kIndexPoolPageSize = 16 * 65533 * 3 * 4;

  VulkanPrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory,
                           TraceWriter& trace_writer, SharedMemory& shared_memory,
                           VulkanCommandProcessorServices& command_processor);
  ~VulkanPrimitiveProcessor() override;

  bool Initialize();
  void Shutdown(bool from_destructor = false);

  // Hooks of the command processor.
  void BeginSubmission();
  void BeginFrame();
  void EndSubmission();
  void EndFrame();
  void CompletedSubmissionUpdated();
  // The whole-cache clears: every page of the converted-index pool goes (no submission may be in
  // flight).
  void ClearIndexPool();

  // The buffer and offset of converted indices of this frame.
  std::pair<VkBuffer, VkDeviceSize> GetConvertedIndexBuffer(uint64_t handle) const {
    return converted_buffers_[size_t(handle)];
  }
  VkBuffer builtin_index_buffer() const { return builtin_index_buffer_; }
  uint64_t builtin_index_buffer_size() const { return builtin_index_buffer_size_; }
  // Null once the staging copy completed on the GPU.
  VkBuffer builtin_index_buffer_upload() const { return builtin_index_buffer_upload_; }
  // The submission that copies the staging buffer, all ones until the copy is recorded.
  uint64_t builtin_index_buffer_upload_submission() const {
    return builtin_index_buffer_upload_submission_;
  }
  size_t converted_buffer_count() const { return converted_buffers_.size(); }

 protected:
  bool InitializeBuiltinIndexBuffer(uint64_t size_bytes,
                                    const std::function<void(void*)>& filler) override;
  void* AllocateConvertedIndices(bool is_32bit, uint32_t index_count, bool match_guest_alignment,
                                 uint32_t guest_address, uint64_t& handle) override;

 private:
  void DestroyBuiltinIndexBuffer();
  void DestroyBuiltinIndexBufferUpload();

  VulkanCommandProcessorServices& command_processor_;
  uint64_t builtin_index_buffer_size_ = 0;
  VkBuffer builtin_index_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory builtin_index_buffer_memory_ = VK_NULL_HANDLE;
  VkBuffer builtin_index_buffer_upload_ = VK_NULL_HANDLE;
  VkDeviceMemory builtin_index_buffer_upload_memory_ = VK_NULL_HANDLE;
  uint64_t builtin_index_buffer_upload_submission_ = UINT64_MAX;
  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> index_upload_pool_;
  std::deque<std::pair<VkBuffer, VkDeviceSize>> converted_buffers_;
};

}  // namespace qov::graphics::vulkan
