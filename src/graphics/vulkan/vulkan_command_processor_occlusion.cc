// Guest occlusion queries on host Vulkan occlusion queries: one query open at a time, its 64-bit
// result copied into a mapped read-back buffer at the query's end, scaled to guest samples and
// written into the guest's record. Every sequence outside that pattern turns host queries off for
// the rest of the run; the fake sample count answers from then on.

#include <cstring>

#include "core/logging.h"
#include "core/ring_buffer.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/occlusion_query_record.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/xenos.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace {

// The guest's record as the GPU addresses it.
uint32_t SampleCountRecordAddress(const RegisterFile& regs) {
  // The mask keeps the low 29 bits, which turns a mirrored address into a physical offset:
  // 0xA0001000 becomes 0x00001000.
  return regs.Get(reg::RB_SAMPLE_COUNT_ADDR) & 0x1FFFFFFF;
}

bool RecordInPhysicalView(uint32_t guest_address) {
  return xenos::InPhysicalView(guest_address, occlusion::kRecordSize);
}

}  // namespace

// Decides from the record in guest memory whether the event begins or ends a query, because the
// packet is handled the same way for both. An end marker means an end, its absence a begin. Only
// an end at the address of the open query reaches the host result; mismatched events drop host
// queries and get the fake count.
bool VulkanCommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(RingBuffer* reader, uint32_t packet,
                                                                uint32_t count) {
  // Tested before the packet is read, since the base class reads the same dword from the ring
  // buffer itself.
  if (!cvars::occlusion_query_enable || !occlusion_queries_usable_) {
    return CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(reader, packet, count);
  }
  const uint32_t initiator = reader->ReadBE32();
  WriteRegister(reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
  if (membase_ == nullptr) {
    DropGuestOcclusionQuery();
    return true;
  }

  const uint32_t address = SampleCountRecordAddress(register_file());
  if (!RecordInPhysicalView(address)) {
    // Neither a begin nor an end can be told from a record that is not there; an open query
    // could never be answered.
    QOV_LOG_ERROR(kLogGpu,
                  "PM4_EVENT_WRITE_ZPD: sample-count block at 0x{:08X} runs past the end of "
                  "physical memory",
                  address);
    if (occlusion_query_active_) {
      DropGuestOcclusionQuery();
    }
    return true;
  }

  if (occlusion::HasEndMarker(membase_ + address)) {
    // The address has to match as well, or the samples of one record would be written into
    // another. An end without an open query also arrives here when a submission's end has already
    // closed it.
    if (occlusion_query_active_ && occlusion_query_active_address_ == address) {
      if (!EndGuestOcclusionQuery(address)) {
        WriteFakeOcclusionSampleCount(address);
      }
    } else {
      DropGuestOcclusionQuery();
      WriteFakeOcclusionSampleCount(address);
    }
  } else if (!occlusion_query_active_ || occlusion_query_active_address_ == address) {
    if (!BeginGuestOcclusionQuery(address)) {
      WriteFakeOcclusionSampleCount(address);
    }
  } else {
    DropGuestOcclusionQuery();
    WriteFakeOcclusionSampleCount(address);
  }
  return true;
}

// Records a reset and a begin for the next query index and remembers the guest address for the
// matching end. A false return means that no query was opened and the caller has to answer with
// the fake count.
bool VulkanCommandProcessor::BeginGuestOcclusionQuery(uint32_t guest_address) {
  if (!cvars::occlusion_query_enable || !occlusion_queries_usable_ ||
      occlusion_query_pool_ == VK_NULL_HANDLE || occlusion_query_readback_mapping_ == nullptr) {
    return false;
  }
  if (occlusion_query_active_) {
    QOV_LOG_WARN(kLogGpu,
                 "VulkanCommandProcessor: Occlusion query begin issued while another query is "
                 "active");
    DropGuestOcclusionQuery();
    return false;
  }
  // The index is stepped on for each begin, so successive queries use different entries of the
  // pool and of the read-back buffer.
  const uint32_t index = occlusion::TakeQueryIndex(occlusion_query_next_index_);
  occlusion_query_next_index_ = index + 1;
  if (!BeginSubmission(true)) {
    return false;
  }
  // A query is reset outside a render pass, and the query then spans the draws' passes.
  EndRenderPass();
  auto* reset = recorded_command_buffer_.AppendCommand<recorded::ResetQueryPool>(
      RecordedCommand::ResetQueryPool);
  reset->query_pool = occlusion_query_pool_;
  reset->first_query = index;
  reset->query_count = 1;
  auto* begin =
      recorded_command_buffer_.AppendCommand<recorded::BeginQuery>(RecordedCommand::BeginQuery);
  begin->query_pool = occlusion_query_pool_;
  begin->query = index;
  begin->flags = 0;

  occlusion_query_active_ = true;
  occlusion_query_active_address_ = guest_address;
  occlusion_query_active_index_ = index;
  return true;
}

// Closes the open query, copies its result to the read-back buffer, submits and waits, then writes
// the count to the guest. The wait makes each query end a full GPU stall, but the guest finds its
// result when the packet is done.
bool VulkanCommandProcessor::EndGuestOcclusionQuery(uint32_t guest_address) {
  if (!cvars::occlusion_query_enable || !occlusion_queries_usable_ || !occlusion_query_active_ ||
      occlusion_query_pool_ == VK_NULL_HANDLE || occlusion_query_readback_mapping_ == nullptr) {
    return false;
  }
  const uint32_t index = occlusion_query_active_index_;
  // The index is saved and the state cleared before the submission ends. Otherwise
  // EndOcclusionQueryForSubmissionEnd would find the query active and record a second end for it.
  occlusion_query_active_ = false;
  occlusion_query_active_address_ = 0;
  occlusion_query_active_index_ = UINT32_MAX;
  if (!BeginSubmission(true)) {
    return false;
  }
  EndRenderPass();
  auto* end = recorded_command_buffer_.AppendCommand<recorded::EndQuery>(RecordedCommand::EndQuery);
  end->query_pool = occlusion_query_pool_;
  end->query = index;
  auto* copy = recorded_command_buffer_.AppendCommand<recorded::CopyQueryPoolResults>(
      RecordedCommand::CopyQueryPoolResults);
  copy->query_pool = occlusion_query_pool_;
  copy->first_query = index;
  copy->query_count = 1;
  copy->dst_buffer = occlusion_query_readback_buffer_;
  // Each query owns the 8-byte slot at its index, so query 3 is written at byte 24 and read back
  // from the same place below.
  copy->dst_offset = VkDeviceSize{index} * sizeof(uint64_t);
  copy->stride = sizeof(uint64_t);
  // The wait flag holds the copy until the result is available, so a partial or missing count is
  // never copied.
  copy->flags = VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT;
  if (!EndSubmission(false) || !AwaitAllSubmissionsCompleted()) {
    return false;
  }

  ui::vulkan::util::InvalidateMappedMemoryRange(
      device_, occlusion_query_readback_memory_, occlusion_query_readback_memory_type_, 0,
      occlusion_query_readback_memory_size_, occlusion::kReadbackBufferSize);
  uint64_t host_count;
  std::memcpy(&host_count, occlusion_query_readback_mapping_ + size_t{index} * sizeof(uint64_t),
              sizeof(host_count));
  WriteOcclusionQueryResult(guest_address, host_count);
  return true;
}

// Brings the host count back to guest samples and stores it. Scaling works on the 64-bit value and
// clamping comes last, so a large count is not cut before it is divided. The address is checked
// here again before the write.
void VulkanCommandProcessor::WriteOcclusionQueryResult(uint32_t guest_address,
                                                       uint64_t host_count) {
  uint64_t count = host_count;
  if (texture_cache_) {
    count = occlusion::ScaleSampleCount(count, draw_resolution_scale_x_, draw_resolution_scale_y_);
  }
  if (membase_ == nullptr || !RecordInPhysicalView(guest_address)) {
    return;
  }
  occlusion::WriteCount(membase_ + guest_address, occlusion::ClampSampleCount(count));
}

// Answers an event without the host. A record with an end marker gets the configured count, and
// one without it is zeroed as at a begin. A negative setting leaves the record untouched; the
// setting is returned in each case.
int32_t VulkanCommandProcessor::WriteFakeOcclusionSampleCount(uint32_t guest_address) {
  const int32_t fake_sample_count = cvars::query_occlusion_fake_sample_count;
  if (fake_sample_count < 0 || membase_ == nullptr || !RecordInPhysicalView(guest_address)) {
    return fake_sample_count;
  }
  uint8_t* record = membase_ + guest_address;
  if (occlusion::HasEndMarker(record)) {
    occlusion::WriteCount(record, uint32_t(fake_sample_count));
  } else {
    std::memset(record, 0, occlusion::kRecordSize);
  }
  return fake_sample_count;
}

// Gives up on host queries: the usable flag goes down and stays down until
// InitializeOcclusionQueryResources runs again. An open query is still ended, as Vulkan does not
// allow a command buffer to finish with one active. Its result is not read.
void VulkanCommandProcessor::DropGuestOcclusionQuery() {
  // The open query ends with the submission that began it, which is still open: every
  // submission's end closes the query first.
  const bool end_query = occlusion_query_active_ && occlusion_query_pool_ != VK_NULL_HANDLE;
  const uint32_t index = occlusion_query_active_index_;
  // Cleared ahead of the submission calls below for the same reason as in EndGuestOcclusionQuery:
  // the submission's end must not close this query again.
  occlusion_query_active_ = false;
  occlusion_query_active_address_ = 0;
  occlusion_query_active_index_ = UINT32_MAX;
  occlusion_query_next_index_ = 0;
  occlusion_queries_usable_ = false;
  if (end_query && BeginSubmission(true)) {
    EndRenderPass();
    auto* end =
        recorded_command_buffer_.AppendCommand<recorded::EndQuery>(RecordedCommand::EndQuery);
    end->query_pool = occlusion_query_pool_;
    end->query = index;
    EndSubmission(false);
  }
}

// Closes a query that is still open when its submission ends, without copying a result. The
// guest's later end event then finds no active query, so ExecutePacketType3_EVENT_WRITE_ZPD drops
// host queries and writes the fake count.
void VulkanCommandProcessor::EndOcclusionQueryForSubmissionEnd() {
  if (!occlusion_query_active_) {
    return;
  }
  // Begun outside a render pass, the query ends outside one too.
  EndRenderPass();
  if (occlusion_query_pool_ != VK_NULL_HANDLE) {
    auto* end =
        recorded_command_buffer_.AppendCommand<recorded::EndQuery>(RecordedCommand::EndQuery);
    end->query_pool = occlusion_query_pool_;
    end->query = occlusion_query_active_index_;
  }
  occlusion_query_active_ = false;
  occlusion_query_active_address_ = 0;
  occlusion_query_active_index_ = UINT32_MAX;
}

// Creates the query pool and a read-back buffer that stays mapped until shutdown. All handles are
// reset first, so the shutdown called on a partial failure sees only what this run created. A
// false return leaves the fake counts in use.
bool VulkanCommandProcessor::InitializeOcclusionQueryResources() {
  occlusion_query_active_ = false;
  occlusion_query_active_address_ = 0;
  occlusion_query_active_index_ = UINT32_MAX;
  occlusion_query_next_index_ = 0;
  occlusion_queries_usable_ = false;
  occlusion_query_pool_ = VK_NULL_HANDLE;
  occlusion_query_readback_buffer_ = VK_NULL_HANDLE;
  occlusion_query_readback_memory_ = VK_NULL_HANDLE;
  occlusion_query_readback_mapping_ = nullptr;
  occlusion_query_readback_memory_type_ = UINT32_MAX;
  occlusion_query_readback_memory_size_ = 0;

  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  VkDevice device = device_.device();
  VkQueryPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  pool_info.queryType = VK_QUERY_TYPE_OCCLUSION;
  pool_info.queryCount = occlusion::kQueryCount;
  if (dfn.vkCreateQueryPool(device, &pool_info, nullptr, &occlusion_query_pool_) != VK_SUCCESS) {
    occlusion_query_pool_ = VK_NULL_HANDLE;
    QOV_LOG_WARN(kLogGpu,
                 "VulkanCommandProcessor: Failed to create occlusion query pool, using fake "
                 "sample counts");
    return false;
  }

  uint32_t memory_type = UINT32_MAX;
  VkDeviceSize memory_size = 0;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device_, occlusion::kReadbackBufferSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, occlusion_query_readback_buffer_,
          occlusion_query_readback_memory_, &memory_type, &memory_size)) {
    occlusion_query_readback_buffer_ = VK_NULL_HANDLE;
    occlusion_query_readback_memory_ = VK_NULL_HANDLE;
    QOV_LOG_WARN(kLogGpu,
                 "VulkanCommandProcessor: Failed to create occlusion query readback buffer, "
                 "using fake sample counts");
    ShutdownOcclusionQueryResources();
    return false;
  }
  occlusion_query_readback_memory_type_ = memory_type;
  occlusion_query_readback_memory_size_ = memory_size;

  void* mapping = nullptr;
  if (dfn.vkMapMemory(device, occlusion_query_readback_memory_, 0, VK_WHOLE_SIZE, 0, &mapping) !=
          VK_SUCCESS ||
      mapping == nullptr) {
    QOV_LOG_WARN(kLogGpu,
                 "VulkanCommandProcessor: Failed to map occlusion query readback buffer, using "
                 "fake sample counts");
    ShutdownOcclusionQueryResources();
    return false;
  }
  occlusion_query_readback_mapping_ = static_cast<const uint8_t*>(mapping);
  // Raised last, once the pool, the buffer and the mapping all exist, since the packet handler
  // takes this flag as its permission to use them.
  occlusion_queries_usable_ = true;
  return true;
}

// Also serves the failure paths of InitializeOcclusionQueryResources, so it must cope with
// resources that were never created. Handles are nulled as they go, which makes a second call
// harmless.
void VulkanCommandProcessor::ShutdownOcclusionQueryResources() {
  // Nothing is recorded: the tear-down's wait has ended an open query with its submission, and
  // an end submitted now would still be in flight when the pool goes.
  occlusion_query_active_ = false;
  occlusion_query_active_address_ = 0;
  occlusion_query_active_index_ = UINT32_MAX;
  occlusion_query_next_index_ = 0;
  occlusion_queries_usable_ = false;
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  VkDevice device = device_.device();
  // Unmapped while the memory still exists, and only if the mapping succeeded, because
  // vkUnmapMemory requires mapped memory.
  if (occlusion_query_readback_mapping_ != nullptr) {
    dfn.vkUnmapMemory(device, occlusion_query_readback_memory_);
    occlusion_query_readback_mapping_ = nullptr;
  }
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyBuffer, device,
                                         occlusion_query_readback_buffer_);
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkFreeMemory, device,
                                         occlusion_query_readback_memory_);
  ui::vulkan::util::DestroyAndNullHandle(dfn.vkDestroyQueryPool, device, occlusion_query_pool_);
  occlusion_query_readback_memory_type_ = UINT32_MAX;
  occlusion_query_readback_memory_size_ = 0;
}

}  // namespace qov::graphics::vulkan
