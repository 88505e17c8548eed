// The Vulkan command processor's pending barriers, merged and batched until work that depends
// on them is recorded, and its one current render pass.
//
// Barriers of one batch go into one pipeline barrier, whose barriers Vulkan does not order among
// themselves. Two barriers on overlapping parts of a resource must therefore be in different
// batches, in the order they were added; an identical barrier on the same range (a second user
// needing the same dependency) only widens the batch's stages. Only the current batch is
// searched: a new barrier is ordered after every closed batch anyway, so overlapping one of
// those needs no split, and an identical one there is no substitute for a dependency that must
// come after whatever the batches since then changed.

#include <algorithm>
#include <limits>
#include <vector>

#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"

namespace qov::graphics::vulkan {

namespace {

// The end of [offset, offset + size) with VK_WHOLE_SIZE (or a sum past the 64-bit range)
// reaching the end of the resource.
constexpr uint64_t RangeEnd(uint64_t offset, uint64_t size) {
  if (size == VK_WHOLE_SIZE || size > std::numeric_limits<uint64_t>::max() - offset) {
    return std::numeric_limits<uint64_t>::max();
  }
  return offset + size;
}

constexpr bool RangesOverlap(uint64_t a_offset, uint64_t a_end, uint64_t b_offset, uint64_t b_end) {
  return a_offset < b_end && b_offset < a_end;
}

// Mip level or array layer counts: VK_REMAINING_MIP_LEVELS and VK_REMAINING_ARRAY_LAYERS (both
// ~0) reach the last one.
constexpr uint64_t SubresourceEnd(uint32_t base, uint32_t count) {
  return count == VK_REMAINING_MIP_LEVELS ? std::numeric_limits<uint64_t>::max()
                                          : uint64_t(base) + count;
}

bool SubresourceRangesOverlap(const VkImageSubresourceRange& a, const VkImageSubresourceRange& b) {
  return (a.aspectMask & b.aspectMask) != 0 &&
         RangesOverlap(a.baseMipLevel, SubresourceEnd(a.baseMipLevel, a.levelCount), b.baseMipLevel,
                       SubresourceEnd(b.baseMipLevel, b.levelCount)) &&
         RangesOverlap(a.baseArrayLayer, SubresourceEnd(a.baseArrayLayer, a.layerCount),
                       b.baseArrayLayer, SubresourceEnd(b.baseArrayLayer, b.layerCount));
}

bool SubresourceRangesEqual(const VkImageSubresourceRange& a, const VkImageSubresourceRange& b) {
  return a.aspectMask == b.aspectMask && a.baseMipLevel == b.baseMipLevel &&
         a.levelCount == b.levelCount && a.baseArrayLayer == b.baseArrayLayer &&
         a.layerCount == b.layerCount;
}

// How a new barrier relates to the current batch's barriers of its kind.
enum class BatchMatch {
  kNone,      // Nothing in the batch overlaps it: it joins the batch.
  kSame,      // An identical barrier on the same range is there: only the stages widen.
  kConflict,  // It overlaps a different barrier: it must start a new batch.
};

// Looks through the barriers from `first` (the current batch's start) for the first one that
// `overlaps` the new barrier, and whether that one `is_same` as the new one.
template <typename Barrier, typename Overlaps, typename IsSame>
BatchMatch MatchInBatch(const std::vector<Barrier>& pending, size_t first, Overlaps overlaps,
                        IsSame is_same) {
  for (size_t i = first; i < pending.size(); ++i) {
    if (overlaps(pending[i])) {
      return is_same(pending[i]) ? BatchMatch::kSame : BatchMatch::kConflict;
    }
  }
  return BatchMatch::kNone;
}

}  // namespace

bool VulkanCommandProcessor::AddBufferBarrier(
    VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size, VkPipelineStageFlags src_stage_mask,
    VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
    VkAccessFlags dst_access_mask, uint32_t src_queue_family, uint32_t dst_queue_family,
    bool skip_if_equal) {
  if (skip_if_equal && src_stage_mask == dst_stage_mask && src_access_mask == dst_access_mask &&
      src_queue_family == dst_queue_family) {
    return false;
  }
  const uint64_t end = RangeEnd(offset, size);
  const BatchMatch match = MatchInBatch(
      pending_buffer_barriers_, current_barrier_batch_.first_buffer_barrier,
      [&](const VkBufferMemoryBarrier& pending) {
        return pending.buffer == buffer &&
               RangesOverlap(pending.offset, RangeEnd(pending.offset, pending.size), offset, end);
      },
      [&](const VkBufferMemoryBarrier& pending) {
        return pending.offset == offset && pending.size == size &&
               pending.srcAccessMask == src_access_mask &&
               pending.dstAccessMask == dst_access_mask &&
               pending.srcQueueFamilyIndex == src_queue_family &&
               pending.dstQueueFamilyIndex == dst_queue_family;
      });
  if (match == BatchMatch::kConflict) {
    CloseBarrierBatch();
  }
  current_barrier_batch_.src_stage_mask |= src_stage_mask;
  current_barrier_batch_.dst_stage_mask |= dst_stage_mask;
  if (match == BatchMatch::kSame) {
    return true;
  }
  VkBufferMemoryBarrier& barrier = pending_buffer_barriers_.emplace_back();
  barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  barrier.pNext = nullptr;
  barrier.srcAccessMask = src_access_mask;
  barrier.dstAccessMask = dst_access_mask;
  barrier.srcQueueFamilyIndex = src_queue_family;
  barrier.dstQueueFamilyIndex = dst_queue_family;
  barrier.buffer = buffer;
  barrier.offset = offset;
  barrier.size = size;
  return true;
}

bool VulkanCommandProcessor::AddImageBarrier(
    VkImage image, const VkImageSubresourceRange& range, VkPipelineStageFlags src_stage_mask,
    VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
    VkAccessFlags dst_access_mask, VkImageLayout old_layout, VkImageLayout new_layout,
    uint32_t src_queue_family, uint32_t dst_queue_family, bool skip_if_equal) {
  if (skip_if_equal && src_stage_mask == dst_stage_mask && src_access_mask == dst_access_mask &&
      old_layout == new_layout && src_queue_family == dst_queue_family) {
    return false;
  }
  const BatchMatch match = MatchInBatch(
      pending_image_barriers_, current_barrier_batch_.first_image_barrier,
      [&](const VkImageMemoryBarrier& pending) {
        return pending.image == image && SubresourceRangesOverlap(pending.subresourceRange, range);
      },
      [&](const VkImageMemoryBarrier& pending) {
        return SubresourceRangesEqual(pending.subresourceRange, range) &&
               pending.srcAccessMask == src_access_mask &&
               pending.dstAccessMask == dst_access_mask && pending.oldLayout == old_layout &&
               pending.newLayout == new_layout && pending.srcQueueFamilyIndex == src_queue_family &&
               pending.dstQueueFamilyIndex == dst_queue_family;
      });
  if (match == BatchMatch::kConflict) {
    CloseBarrierBatch();
  }
  current_barrier_batch_.src_stage_mask |= src_stage_mask;
  current_barrier_batch_.dst_stage_mask |= dst_stage_mask;
  if (match == BatchMatch::kSame) {
    return true;
  }
  VkImageMemoryBarrier& barrier = pending_image_barriers_.emplace_back();
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.pNext = nullptr;
  barrier.srcAccessMask = src_access_mask;
  barrier.dstAccessMask = dst_access_mask;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = src_queue_family;
  barrier.dstQueueFamilyIndex = dst_queue_family;
  barrier.image = image;
  barrier.subresourceRange = range;
  return true;
}

void VulkanCommandProcessor::CloseBarrierBatch() {
  const BarrierBatch& batch = current_barrier_batch_;
  if (batch.src_stage_mask == 0 && batch.dst_stage_mask == 0 &&
      batch.first_buffer_barrier == pending_buffer_barriers_.size() &&
      batch.first_image_barrier == pending_image_barriers_.size()) {
    return;
  }
  closed_barrier_batches_.push_back(batch);
  current_barrier_batch_ = {0, 0, pending_buffer_barriers_.size(), pending_image_barriers_.size()};
}

bool VulkanCommandProcessor::FlushPendingBarriers(bool end_render_pass) {
  CloseBarrierBatch();
  if (closed_barrier_batches_.empty()) {
    if (end_render_pass) {
      EndRenderPass();
    }
    return false;
  }
  // A pipeline barrier may not be recorded inside a render pass.
  EndRenderPass();
  for (size_t i = 0; i < closed_barrier_batches_.size(); ++i) {
    const BarrierBatch& batch = closed_barrier_batches_[i];
    const bool last = i + 1 == closed_barrier_batches_.size();
    const size_t buffer_end = last ? pending_buffer_barriers_.size()
                                   : closed_barrier_batches_[i + 1].first_buffer_barrier;
    const size_t image_end =
        last ? pending_image_barriers_.size() : closed_barrier_batches_[i + 1].first_image_barrier;
    const uint32_t buffer_count = uint32_t(buffer_end - batch.first_buffer_barrier);
    const uint32_t image_count = uint32_t(image_end - batch.first_image_barrier);
    recorded_command_buffer_.AppendPipelineBarrier(
        batch.src_stage_mask ? batch.src_stage_mask
                             : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
        batch.dst_stage_mask ? batch.dst_stage_mask
                             : VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT),
        0, 0, nullptr, buffer_count,
        buffer_count ? pending_buffer_barriers_.data() + batch.first_buffer_barrier : nullptr,
        image_count,
        image_count ? pending_image_barriers_.data() + batch.first_image_barrier : nullptr);
  }
  pending_buffer_barriers_.clear();
  pending_image_barriers_.clear();
  closed_barrier_batches_.clear();
  current_barrier_batch_ = {};
  return true;
}

void VulkanCommandProcessor::EndRenderPass() {
  if (!render_pass_active_) {
    return;
  }
  recorded_command_buffer_.AppendCommand(current_render_pass_ != VK_NULL_HANDLE
                                             ? RecordedCommand::EndRenderPass
                                             : RecordedCommand::EndRendering,
                                         0);
  render_pass_active_ = false;
  current_render_pass_ = VK_NULL_HANDLE;
  current_framebuffer_ = nullptr;
  current_rendering_view_ = VK_NULL_HANDLE;
}

bool VulkanCommandProcessor::UseDynamicRendering() const {
  return cvars::vulkan_dynamic_rendering && device_.properties().dynamicRendering;
}

bool VulkanCommandProcessor::SwitchRenderPass(VkRenderPass render_pass,
                                              const Framebuffer& framebuffer,
                                              VkImageView rendering_view, bool rendering_is_depth) {
  FlushPendingBarriers(false);
  const bool dynamic_rendering = UseDynamicRendering();
  if (dynamic_rendering) {
    // With dynamic rendering the attachments are not in a render pass object: the framebuffer
    // record and, for the render target cache's passes, their one view tell them apart.
    if (render_pass_active_ && current_render_pass_ == VK_NULL_HANDLE &&
        current_framebuffer_ == &framebuffer && current_rendering_view_ == rendering_view &&
        current_rendering_is_depth_ == rendering_is_depth) {
      return false;
    }
    EndRenderPass();
    current_render_pass_ = VK_NULL_HANDLE;
    current_rendering_view_ = rendering_view;
    current_rendering_is_depth_ = rendering_is_depth;
  } else {
    if (render_pass_active_ && current_render_pass_ == render_pass &&
        current_framebuffer_ == &framebuffer) {
      return false;
    }
    EndRenderPass();
    current_render_pass_ = render_pass;
    auto* begin = recorded_command_buffer_.AppendCommand<recorded::BeginRenderPass>(
        RecordedCommand::BeginRenderPass);
    begin->render_pass = render_pass;
    begin->framebuffer = framebuffer.framebuffer;
    begin->render_area = {{0, 0}, framebuffer.host_extent};
    begin->clear_value_count = 0;
    begin->contents = VK_SUBPASS_CONTENTS_INLINE;
  }
  current_framebuffer_ = &framebuffer;
  render_pass_active_ = true;
  return dynamic_rendering;
}

void VulkanCommandProcessor::BeginGuestRenderPass(VkRenderPass render_pass,
                                                  const Framebuffer& framebuffer) {
  if (!SwitchRenderPass(render_pass, framebuffer, VK_NULL_HANDLE, false)) {
    return;
  }
  VkRenderingAttachmentInfo color_attachments[4] = {};
  uint32_t color_attachment_count = 0;
  VkRenderingAttachmentInfo depth_attachment = {};
  VkRenderingAttachmentInfo stencil_attachment = {};
  bool has_depth = false;
  if (render_target_cache_) {
    has_depth = render_target_cache_->GetRenderingAttachments(
        color_attachments, color_attachment_count, depth_attachment, stencil_attachment);
  }
  VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, framebuffer.host_extent};
  info.layerCount = 1;
  info.colorAttachmentCount = color_attachment_count;
  info.pColorAttachments = color_attachment_count ? color_attachments : nullptr;
  info.pDepthAttachment = has_depth ? &depth_attachment : nullptr;
  info.pStencilAttachment = has_depth ? &stencil_attachment : nullptr;
  recorded_command_buffer_.AppendBeginRendering(info);
}

void VulkanCommandProcessor::BeginRenderTargetCachePass(VkRenderPass render_pass,
                                                        const Framebuffer& framebuffer,
                                                        VkImageView view, bool is_depth) {
  if (!SwitchRenderPass(render_pass, framebuffer, view, is_depth)) {
    return;
  }
  VkRenderingAttachmentInfo attachment = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  attachment.imageView = view;
  attachment.imageLayout = is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                    : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  attachment.resolveMode = VK_RESOLVE_MODE_NONE;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, framebuffer.host_extent};
  info.layerCount = 1;
  if (is_depth) {
    info.pDepthAttachment = &attachment;
    info.pStencilAttachment = &attachment;
  } else {
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &attachment;
  }
  recorded_command_buffer_.AppendBeginRendering(info);
}

void VulkanCommandProcessor::ResetRenderPassState() {
  render_pass_active_ = false;
  current_render_pass_ = VK_NULL_HANDLE;
  current_framebuffer_ = nullptr;
  current_rendering_view_ = VK_NULL_HANDLE;
  current_rendering_is_depth_ = false;
}

}  // namespace qov::graphics::vulkan
