/*
 * Supplies the Vulkan buffers behind the common primitive processor: a device-local built-in index
 * buffer, filled once through a temporary upload buffer, and a per-frame pool for converted
 * indices. The built-in data is written at initialization, copied by the first BeginSubmission
 * after that, and its upload buffer is freed once that submission has completed. Converted indices
 * are written straight into mapped pool memory, flushed at the end of the submission and addressed
 * by handles that last until the end of the frame.
 */
#include "graphics/vulkan/vulkan_primitive_processor.h"

#include "core/logging.h"
#include "ui/vulkan/vulkan_util.h"

// The three switches below are read in Initialize only, so a change has no effect on a processor
// that is already set up.
QOV_DEFINE_BOOL(vulkan_force_expand_point_sprites_in_vs, false,
                "Force Vulkan point sprite expansion in the vertex shader, even when geometry "
                "shaders are available",
                "GPU/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_force_expand_point_sprites_in_vs, qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_BOOL(vulkan_force_expand_rectangle_lists_in_vs, false,
                "Force Vulkan rectangle list expansion in the vertex shader, even when geometry "
                "shaders are available",
                "GPU/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_force_expand_rectangle_lists_in_vs, qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_BOOL(vulkan_force_convert_quad_lists_to_triangle_lists, false,
                "Force Vulkan quad list conversion to triangle lists in primitive processing, even "
                "when geometry shaders are available",
                "GPU/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_force_convert_quad_lists_to_triangle_lists,
                   qov::cvar::FlagLifecycle::kInitOnly);

namespace qov::graphics::vulkan {

using ui::vulkan::util::DestroyAndNullHandle;

VulkanPrimitiveProcessor::VulkanPrimitiveProcessor(
    const RegisterFile& register_file, memory::Memory& memory, TraceWriter& trace_writer,
    SharedMemory& shared_memory, VulkanCommandProcessorServices& command_processor)
    : PrimitiveProcessor(register_file, memory, trace_writer, shared_memory),
      command_processor_(command_processor) {}

VulkanPrimitiveProcessor::~VulkanPrimitiveProcessor() {
  // The command processor must still be alive here, because destroying the buffers goes through
  // its device.
  Shutdown(true);
}

bool VulkanPrimitiveProcessor::Initialize() {
  const ui::vulkan::VulkanDevice::Properties& properties =
      command_processor_.GetVulkanDevice().properties();
  const bool geometry_shader = properties.geometryShader;
  // Each of the last three arguments is true only if the device has geometry shaders and the
  // matching switch does not force the other way. Without geometry shaders the switches make no
  // difference.
  const bool result =
      InitializeCommon(properties.fullDrawIndexUint32, false, false,
                       geometry_shader && !cvars::vulkan_force_convert_quad_lists_to_triangle_lists,
                       geometry_shader && !cvars::vulkan_force_expand_point_sprites_in_vs,
                       geometry_shader && !cvars::vulkan_force_expand_rectangle_lists_in_vs);
  if (!result) {
    Shutdown();
    return false;
  }
  // Created last, so a null pool means that initialization has not succeeded or that Shutdown has
  // run. The pool methods below test for that.
  index_upload_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
      command_processor_.GetVulkanDevice(), VK_BUFFER_USAGE_INDEX_BUFFER_BIT, kIndexPoolPageSize);
  return true;
}

// May run more than once, for example after a failed Initialize and again from the destructor: the
// handles are nulled when destroyed. The caller must make sure that the GPU no longer uses the
// buffers.
void VulkanPrimitiveProcessor::Shutdown(bool from_destructor) {
  converted_buffers_.clear();
  index_upload_pool_.reset();
  DestroyBuiltinIndexBufferUpload();
  DestroyBuiltinIndexBuffer();
  builtin_index_buffer_size_ = 0;
  builtin_index_buffer_upload_submission_ = UINT64_MAX;
  if (!from_destructor) {
    ShutdownCommon();
  }
}

void VulkanPrimitiveProcessor::DestroyBuiltinIndexBuffer() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  DestroyAndNullHandle(device.functions().vkDestroyBuffer, device.device(), builtin_index_buffer_);
  DestroyAndNullHandle(device.functions().vkFreeMemory, device.device(),
                       builtin_index_buffer_memory_);
}

void VulkanPrimitiveProcessor::DestroyBuiltinIndexBufferUpload() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  DestroyAndNullHandle(device.functions().vkDestroyBuffer, device.device(),
                       builtin_index_buffer_upload_);
  DestroyAndNullHandle(device.functions().vkFreeMemory, device.device(),
                       builtin_index_buffer_upload_memory_);
}

// Creates both buffers and lets the filler write the indices into the mapped upload buffer. No GPU
// copy is recorded here; BeginSubmission does that. On failure, whatever was created before is
// destroyed again.
bool VulkanPrimitiveProcessor::InitializeBuiltinIndexBuffer(
    uint64_t size_bytes, const std::function<void(void*)>& filler) {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  builtin_index_buffer_size_ = size_bytes;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device, size_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
          ui::vulkan::util::MemoryPurpose::kDeviceLocal, builtin_index_buffer_,
          builtin_index_buffer_memory_)) {
    QOV_LOG_ERROR(kLogGpu,
                  "Vulkan primitive processor: Failed to create the built-in index buffer GPU "
                  "resource with {} bytes",
                  size_bytes);
    return false;
  }
  // The flush below needs the memory type and the real allocation size, which can be larger than
  // size_bytes.
  uint32_t upload_memory_type;
  VkDeviceSize upload_memory_size;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device, size_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
          ui::vulkan::util::MemoryPurpose::kUpload, builtin_index_buffer_upload_,
          builtin_index_buffer_upload_memory_, &upload_memory_type, &upload_memory_size)) {
    QOV_LOG_ERROR(kLogGpu,
                  "Vulkan primitive processor: Failed to create the built-in index buffer upload "
                  "resource with {} bytes",
                  size_bytes);
    DestroyBuiltinIndexBuffer();
    return false;
  }
  void* mapping;
  if (device.functions().vkMapMemory(device.device(), builtin_index_buffer_upload_memory_, 0,
                                     VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "Vulkan primitive processor: Failed to map the built-in index buffer upload "
                  "resource with {} bytes",
                  size_bytes);
    DestroyBuiltinIndexBufferUpload();
    DestroyBuiltinIndexBuffer();
    return false;
  }
  filler(mapping);
  // Memory that is not host-coherent needs this flush for the GPU to see the filler's writes, and
  // it must happen while the memory is still mapped.
  ui::vulkan::util::FlushMappedMemoryRange(device, builtin_index_buffer_upload_memory_,
                                           upload_memory_type, 0, upload_memory_size);
  device.functions().vkUnmapMemory(device.device(), builtin_index_buffer_upload_memory_);
  // UINT64_MAX means that the copy has not been recorded yet.
  builtin_index_buffer_upload_submission_ = UINT64_MAX;
  return true;
}

void VulkanPrimitiveProcessor::BeginSubmission() {
  // Passes only while an upload buffer exists whose copy is unrecorded, so the copy is recorded
  // once however many submissions begin.
  if (builtin_index_buffer_upload_ == VK_NULL_HANDLE ||
      builtin_index_buffer_upload_submission_ != UINT64_MAX) {
    return;
  }
  // Vulkan does not allow buffer copies inside a render pass.
  command_processor_.EndRenderPass();
  *command_processor_.recorded_command_buffer().AppendCopyBuffer(
      builtin_index_buffer_upload_, builtin_index_buffer_, 1) = {0, 0, builtin_index_buffer_size_};
  // Makes the copied indices visible to index fetching, so that draws recorded after this point
  // can use the buffer.
  command_processor_.AddBufferBarrier(
      builtin_index_buffer_, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_INDEX_READ_BIT,
      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, true);
  // Remembered so that the upload buffer outlives the GPU's read from it.
  builtin_index_buffer_upload_submission_ = command_processor_.GetCurrentSubmission();
}

void VulkanPrimitiveProcessor::CompletedSubmissionUpdated() {
  // If the copy went into submission 7, the upload buffer is freed once the completed submission
  // is 7 or later. The UINT64_MAX test keeps a buffer whose copy is still to be recorded.
  if (builtin_index_buffer_upload_ != VK_NULL_HANDLE &&
      builtin_index_buffer_upload_submission_ != UINT64_MAX &&
      command_processor_.GetCompletedSubmission() >= builtin_index_buffer_upload_submission_) {
    DestroyBuiltinIndexBufferUpload();
  }
}

void VulkanPrimitiveProcessor::ClearIndexPool() {
  if (index_upload_pool_) {
    index_upload_pool_->ClearCache();
  }
}

void VulkanPrimitiveProcessor::BeginFrame() {
  if (index_upload_pool_) {
    // Requests are tagged with the current frame, so pages can be reused once the GPU has
    // completed the frame they were used in.
    index_upload_pool_->Reclaim(command_processor_.GetCompletedFrame());
  }
}

void VulkanPrimitiveProcessor::EndSubmission() {
  if (index_upload_pool_) {
    // The indices were written through mapped memory, so the flush has to come before the GPU gets
    // the submission that reads them.
    index_upload_pool_->FlushWrites();
  }
}

void VulkanPrimitiveProcessor::EndFrame() {
  PrimitiveProcessor::EndFrame();
  // Handles are positions in this list, so none of them may be used after the frame in which it
  // was given out.
  converted_buffers_.clear();
}

// Returns the address to write the indices to, or null if the pool is absent or cannot serve the
// request; handle is set only on success.
void* VulkanPrimitiveProcessor::AllocateConvertedIndices(bool is_32bit, uint32_t index_count,
                                                         bool match_guest_alignment,
                                                         uint32_t guest_address, uint64_t& handle) {
  if (!index_upload_pool_) {
    return nullptr;
  }
  const uint64_t element = is_32bit ? 4 : 2;
  // The 16 spare bytes leave room for the shift below, which is at most 15.
  const uint64_t size = uint64_t{index_count} * element + (match_guest_alignment ? 16 : 0);
  VkBuffer buffer;
  VkDeviceSize offset;
  uint8_t* mapping = index_upload_pool_->Request(command_processor_.GetCurrentFrame(), size,
                                                 element, buffer, offset);
  if (mapping == nullptr) {
    return nullptr;
  }
  if (match_guest_alignment) {
    // Gives the host address the same low four bits as the guest address, so both reach 16-byte
    // boundaries at the same index. With a guest address ending in 4 and a mapping ending in 8,
    // the shift is (4 - 8) & 15 = 12, and 8 + 12 = 20 ends in 4 again.
    const uint32_t shift = (guest_address - uint32_t(reinterpret_cast<uintptr_t>(mapping))) & 15;
    mapping += shift;
    // The buffer offset moves along with the pointer, or the GPU would start reading before the
    // first index.
    offset += shift;
  }
  handle = converted_buffers_.size();
  converted_buffers_.emplace_back(buffer, offset);
  return mapping;
}

}  // namespace qov::graphics::vulkan
