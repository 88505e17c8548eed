/*
 * Stores Vulkan commands as a flat array of 64-bit words and later turns that array back into
 * calls on a real command buffer. The two append functions here claim one record, fill its fixed
 * part and copy their arrays behind it; Replay walks the records in append order and hands the
 * device pointers straight into the stream. Both sides must therefore agree on every offset, so a
 * change to what an append writes needs the matching change in its Replay case. The owner supplies
 * the function table and the timing hooks, which the replay calls around the walk and at marker
 * records.
 */
#include "graphics/vulkan/recorded_command_buffer.h"

#include <algorithm>

#include "graphics/vulkan/gpu_timing.h"

namespace qov::graphics::vulkan {

// The three hooks ask gpu_timing() anew on each call and do nothing when it returns null, so
// Replay can call them without a check of its own.
void RecordedCommandOwner::GpuTimingOnReplayBegin(VkCommandBuffer command_buffer, uint64_t frame,
                                                  uint64_t submission) const {
  if (GpuTiming* timing = gpu_timing()) {
    timing->BeginReplay(command_buffer, frame, submission);
  }
}

void RecordedCommandOwner::GpuTimingOnBucketMarker(VkCommandBuffer command_buffer,
                                                   uint32_t bucket) const {
  if (GpuTiming* timing = gpu_timing()) {
    timing->Mark(command_buffer, bucket);
  }
}

void RecordedCommandOwner::GpuTimingOnReplayEnd(VkCommandBuffer command_buffer) const {
  if (GpuTiming* timing = gpu_timing()) {
    timing->EndReplay(command_buffer);
  }
}

// The owner is kept by reference and must outlive this buffer. The division rounds down, so 20
// bytes reserve 2 words, and fewer than 8 bytes reserve nothing: words_ then stays null with a
// capacity of 0, and the first append goes through Grow. The default of 0x100000 bytes gives
// 131072 words.
RecordedCommandBuffer::RecordedCommandBuffer(const RecordedCommandOwner& owner,
                                             size_t reserve_bytes)
    : owner_(owner) {
  const size_t reserve_words = reserve_bytes / sizeof(uint64_t);
  if (reserve_words) {
    words_.reset(new uint64_t[reserve_words]);
    capacity_ = reserve_words;
  }
}

// Moves the stream to a larger array. size_ stays as it is, because AppendCommand sets it once the
// new record is written. Argument pointers from earlier appends dangle afterwards, since the old
// array is freed.
void RecordedCommandBuffer::Grow(size_t needed_words) {
  // Growing by half keeps the total copying proportional to the stream length over many appends.
  // From 100 words, a need of 101 gives 150, while a need of 400 gives 400. From a capacity of 0
  // or 1, half adds nothing and needed_words decides.
  const size_t new_capacity = std::max(capacity_ + capacity_ / 2, needed_words);
  // Uninitialised on purpose: every word is written by the append that claims it.
  std::unique_ptr<uint64_t[]> new_words(new uint64_t[new_capacity]);
  // Only the recorded words are copied, not the spare capacity. An empty stream may have a null
  // words_, which must not reach memcpy.
  if (size_) {
    std::memcpy(new_words.get(), words_.get(), size_ * sizeof(uint64_t));
  }
  // The old array is released here, after its words were copied. If the allocation above throws,
  // the stream is still intact.
  words_ = std::move(new_words);
  capacity_ = new_capacity;
}

// Swaps three members in constant time and copies no records. All three must move together, as
// size_ and capacity_ describe the array in words_. Argument pointers obtained before the exchange
// now point into the other buffer's stream.
void RecordedCommandBuffer::ExchangeWords(RecordedCommandBuffer& other) {
  std::swap(words_, other.words_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

// Sizes all three arrays first and claims the whole record with one append, so `args` stays valid
// until the function ends. One memory and one image barrier need 24 + 24 + 72 = 120 bytes, or 15
// argument words, with the image barrier at offset 48. The structures are copied shallowly: a
// pNext inside a barrier is stored as an address, and what it points at must live until the
// replay.
void RecordedCommandBuffer::AppendPipelineBarrier(
    VkPipelineStageFlags src_stage_mask, VkPipelineStageFlags dst_stage_mask,
    VkDependencyFlags dependency_flags, uint32_t memory_barrier_count,
    const VkMemoryBarrier* memory_barriers, uint32_t buffer_memory_barrier_count,
    const VkBufferMemoryBarrier* buffer_memory_barriers, uint32_t image_memory_barrier_count,
    const VkImageMemoryBarrier* image_memory_barriers) {
  const size_t memory_bytes = sizeof(VkMemoryBarrier) * memory_barrier_count;
  const size_t buffer_bytes = sizeof(VkBufferMemoryBarrier) * buffer_memory_barrier_count;
  const size_t image_bytes = sizeof(VkImageMemoryBarrier) * image_memory_barrier_count;
  auto* args = AppendCommand<recorded::PipelineBarrier>(RecordedCommand::PipelineBarrier,
                                                        memory_bytes + buffer_bytes + image_bytes);
  args->src_stage_mask = src_stage_mask;
  args->dst_stage_mask = dst_stage_mask;
  args->dependency_flags = dependency_flags;
  args->memory_barrier_count = memory_barrier_count;
  args->buffer_memory_barrier_count = buffer_memory_barrier_count;
  args->image_memory_barrier_count = image_memory_barrier_count;
  // Every barrier structure is a multiple of 8 bytes long, so the arrays follow each other
  // without padding.
  uint8_t* out = reinterpret_cast<uint8_t*>(args + 1);
  // A count of 0 skips the copy, which lets the caller pass null for that array, and leaves `out`
  // in place so the next array closes the gap.
  if (memory_bytes) {
    std::memcpy(out, memory_barriers, memory_bytes);
    out += memory_bytes;
  }
  if (buffer_bytes) {
    std::memcpy(out, buffer_memory_barriers, buffer_bytes);
    out += buffer_bytes;
  }
  if (image_bytes) {
    std::memcpy(out, image_memory_barriers, image_bytes);
  }
}

// Packs the colour attachments, then depth, then stencil into one array without gaps. Two colours
// plus depth take 40 + 3 * 72 = 256 argument bytes, with depth at offset 40 + 144 = 184. The
// attachment infos keep their own pNext values as addresses, so anything chained there must live
// until the replay.
void RecordedCommandBuffer::AppendBeginRendering(const VkRenderingInfo& info) {
  const bool has_depth = info.pDepthAttachment != nullptr;
  const bool has_stencil = info.pStencilAttachment != nullptr;
  const size_t attachment_count =
      size_t(info.colorAttachmentCount) + size_t(has_depth) + size_t(has_stencil);
  auto* args = AppendCommand<recorded::BeginRendering>(
      RecordedCommand::BeginRendering, sizeof(VkRenderingAttachmentInfo) * attachment_count);
  args->flags = info.flags;
  args->render_area = info.renderArea;
  args->layer_count = info.layerCount;
  args->view_mask = info.viewMask;
  args->color_attachment_count = info.colorAttachmentCount;
  // The replay can't tell from the array alone whether an entry after the colours is depth or
  // stencil, so these two flags decide it.
  args->has_depth = has_depth;
  args->has_stencil = has_stencil;
  auto* out = reinterpret_cast<VkRenderingAttachmentInfo*>(args + 1);
  if (info.colorAttachmentCount) {
    std::memcpy(out, info.pColorAttachments,
                sizeof(VkRenderingAttachmentInfo) * info.colorAttachmentCount);
    out += info.colorAttachmentCount;
  }
  // Depth must come before stencil, because Replay reads them back in this order. Without depth,
  // stencil takes the slot right after the colours.
  if (has_depth) {
    *out++ = *info.pDepthAttachment;
  }
  if (has_stencil) {
    *out = *info.pStencilAttachment;
  }
}

namespace {

// The array of `T` at byte `offset` of an argument area (null when `count` is 0, as the replayed
// calls want for empty arrays).
template <typename T>
const T* ArrayAt(const uint8_t* args, size_t offset, uint32_t count) {
  // Rounds the offset up to 8, the alignment at which arrays start; 12 would become 16. The
  // offsets that Replay passes are already multiples of 8 and come through unchanged.
  return count ? reinterpret_cast<const T*>(args + recorded::AlignArrayOffset(offset)) : nullptr;
}

}  // namespace

// Reads the stream without changing it, so the same records can be replayed again until Reset or
// an exchange. Nothing may be appended during the walk, since growth would free the words being
// read.
void RecordedCommandBuffer::Replay(VkCommandBuffer command_buffer, uint64_t frame,
                                   uint64_t submission) const {
  const ui::vulkan::VulkanDevice::Functions& dfn = owner_.recorded_command_functions();
  owner_.GpuTimingOnReplayBegin(command_buffer, frame, submission);
  // An unused stream may have null words and a size of 0; both pointers are then equal and the
  // loop doesn't run.
  const uint64_t* word = words_.get();
  const uint64_t* const end = word + size_;
  while (word < end) {
    // Splits the header into id and length. A copy with one region has 48 argument bytes, so its
    // header is 0x0000000600000008: id 8 and 6 words, with the next header 7 words on.
    const uint32_t command = uint32_t(*word);
    const size_t argument_words = size_t(*word >> 32);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(word + 1);
    // Advances before the switch, so each case can simply break and an unknown id is passed over
    // by the same step. The arguments stay reachable through `a`.
    word += 1 + argument_words;
    switch (RecordedCommand(command)) {
      case RecordedCommand::BeginRenderPass: {
        auto& args = *reinterpret_cast<const recorded::BeginRenderPass*>(a);
        // Naming only sType sets the remaining members to zero, so pNext is null. Vulkan reads the
        // structure and its arrays during the call, which allows `info` to live on the stack and
        // the arrays to stay in the stream.
        VkRenderPassBeginInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        info.renderPass = args.render_pass;
        info.framebuffer = args.framebuffer;
        info.renderArea = args.render_area;
        info.clearValueCount = args.clear_value_count;
        info.pClearValues = ArrayAt<VkClearValue>(a, sizeof(args), args.clear_value_count);
        dfn.vkCmdBeginRenderPass(command_buffer, &info, args.contents);
        break;
      }
      case RecordedCommand::BeginQuery: {
        auto& args = *reinterpret_cast<const recorded::BeginQuery*>(a);
        dfn.vkCmdBeginQuery(command_buffer, args.query_pool, args.query, args.flags);
        break;
      }
      case RecordedCommand::BindDescriptorSets: {
        auto& args = *reinterpret_cast<const recorded::BindDescriptorSets*>(a);
        // The dynamic offsets start behind the set handles: with 2 sets they begin at 32 + 16 =
        // 48.
        const size_t sets_bytes = sizeof(VkDescriptorSet) * args.set_count;
        dfn.vkCmdBindDescriptorSets(
            command_buffer, args.bind_point, args.layout, args.first_set, args.set_count,
            ArrayAt<VkDescriptorSet>(a, sizeof(args), args.set_count), args.dynamic_offset_count,
            ArrayAt<uint32_t>(a, sizeof(args) + sets_bytes, args.dynamic_offset_count));
        break;
      }
      case RecordedCommand::BindIndexBuffer: {
        auto& args = *reinterpret_cast<const recorded::BindIndexBuffer*>(a);
        dfn.vkCmdBindIndexBuffer(command_buffer, args.buffer, args.offset, args.index_type);
        break;
      }
      case RecordedCommand::BindPipeline: {
        auto& args = *reinterpret_cast<const recorded::BindPipeline*>(a);
        dfn.vkCmdBindPipeline(command_buffer, args.bind_point, args.pipeline);
        break;
      }
      case RecordedCommand::BindVertexBuffers: {
        auto& args = *reinterpret_cast<const recorded::BindVertexBuffers*>(a);
        // Handles and offsets are two separate arrays of binding_count entries. With 3 bindings
        // the handles start at 8 and the offsets at 8 + 24 = 32.
        const size_t buffers_bytes = sizeof(VkBuffer) * args.binding_count;
        dfn.vkCmdBindVertexBuffers(
            command_buffer, args.first_binding, args.binding_count,
            ArrayAt<VkBuffer>(a, sizeof(args), args.binding_count),
            ArrayAt<VkDeviceSize>(a, sizeof(args) + buffers_bytes, args.binding_count));
        break;
      }
      case RecordedCommand::ClearAttachments: {
        auto& args = *reinterpret_cast<const recorded::ClearAttachments*>(a);
        // The rectangles follow the attachments, so 2 attachments put them at 8 + 48 = 56.
        const size_t attachments_bytes = sizeof(VkClearAttachment) * args.attachment_count;
        dfn.vkCmdClearAttachments(
            command_buffer, args.attachment_count,
            ArrayAt<VkClearAttachment>(a, sizeof(args), args.attachment_count), args.rect_count,
            ArrayAt<VkClearRect>(a, sizeof(args) + attachments_bytes, args.rect_count));
        break;
      }
      case RecordedCommand::ClearColorImage: {
        auto& args = *reinterpret_cast<const recorded::ClearColorImage*>(a);
        dfn.vkCmdClearColorImage(
            command_buffer, args.image, args.image_layout, &args.color, args.range_count,
            ArrayAt<VkImageSubresourceRange>(a, sizeof(args), args.range_count));
        break;
      }
      case RecordedCommand::CopyBuffer: {
        auto& args = *reinterpret_cast<const recorded::CopyBuffer*>(a);
        dfn.vkCmdCopyBuffer(command_buffer, args.src_buffer, args.dst_buffer, args.region_count,
                            ArrayAt<VkBufferCopy>(a, sizeof(args), args.region_count));
        break;
      }
      case RecordedCommand::CopyBufferToImage: {
        auto& args = *reinterpret_cast<const recorded::CopyBufferToImage*>(a);
        dfn.vkCmdCopyBufferToImage(command_buffer, args.src_buffer, args.dst_image,
                                   args.dst_image_layout, args.region_count,
                                   ArrayAt<VkBufferImageCopy>(a, sizeof(args), args.region_count));
        break;
      }
      case RecordedCommand::CopyQueryPoolResults: {
        auto& args = *reinterpret_cast<const recorded::CopyQueryPoolResults*>(a);
        dfn.vkCmdCopyQueryPoolResults(command_buffer, args.query_pool, args.first_query,
                                      args.query_count, args.dst_buffer, args.dst_offset,
                                      args.stride, args.flags);
        break;
      }
      case RecordedCommand::Dispatch: {
        auto& args = *reinterpret_cast<const recorded::Dispatch*>(a);
        dfn.vkCmdDispatch(command_buffer, args.group_count_x, args.group_count_y,
                          args.group_count_z);
        break;
      }
      case RecordedCommand::Draw: {
        auto& args = *reinterpret_cast<const recorded::Draw*>(a);
        dfn.vkCmdDraw(command_buffer, args.vertex_count, args.instance_count, args.first_vertex,
                      args.first_instance);
        break;
      }
      case RecordedCommand::DrawIndexed: {
        auto& args = *reinterpret_cast<const recorded::DrawIndexed*>(a);
        dfn.vkCmdDrawIndexed(command_buffer, args.index_count, args.instance_count,
                             args.first_index, args.vertex_offset, args.first_instance);
        break;
      }
      case RecordedCommand::EndQuery: {
        auto& args = *reinterpret_cast<const recorded::EndQuery*>(a);
        dfn.vkCmdEndQuery(command_buffer, args.query_pool, args.query);
        break;
      }
      case RecordedCommand::EndRenderPass:
        // This command has no arguments, so a lone header word is enough and `a` is not read.
        dfn.vkCmdEndRenderPass(command_buffer);
        break;
      case RecordedCommand::BeginRendering: {
        auto& args = *reinterpret_cast<const recorded::BeginRendering*>(a);
        // The fixed part is 40 bytes, already a multiple of 8, so the array starts right behind
        // it. The pointer is formed even when no attachment was recorded and is then not read.
        const auto* attachments =
            reinterpret_cast<const VkRenderingAttachmentInfo*>(a + sizeof(args));
        VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
        info.flags = args.flags;
        info.renderArea = args.render_area;
        info.layerCount = args.layer_count;
        info.viewMask = args.view_mask;
        info.colorAttachmentCount = args.color_attachment_count;
        info.pColorAttachments = args.color_attachment_count ? attachments : nullptr;
        // Steps over the colours to the first optional entry, undoing the packing of
        // AppendBeginRendering. With 2 colours that is offset 184.
        const VkRenderingAttachmentInfo* next = attachments + args.color_attachment_count;
        // An attachment whose flag is 0 keeps the null pointer from the initialiser, which tells
        // Vulkan there is none. Depth advances `next` so that stencil finds the entry after it.
        if (args.has_depth) {
          info.pDepthAttachment = next++;
        }
        if (args.has_stencil) {
          info.pStencilAttachment = next;
        }
        dfn.vkCmdBeginRendering(command_buffer, &info);
        break;
      }
      case RecordedCommand::EndRendering:
        dfn.vkCmdEndRendering(command_buffer);
        break;
      case RecordedCommand::PipelineBarrier: {
        auto& args = *reinterpret_cast<const recorded::PipelineBarrier*>(a);
        // Repeats the packing of AppendPipelineBarrier. With 2 memory barriers and 1 buffer
        // barrier, the buffer array starts at 24 + 48 = 72 and the image array at 72 + 56 = 128.
        const size_t buffers_offset =
            sizeof(args) + sizeof(VkMemoryBarrier) * args.memory_barrier_count;
        const size_t images_offset =
            buffers_offset + sizeof(VkBufferMemoryBarrier) * args.buffer_memory_barrier_count;
        dfn.vkCmdPipelineBarrier(
            command_buffer, args.src_stage_mask, args.dst_stage_mask, args.dependency_flags,
            args.memory_barrier_count,
            ArrayAt<VkMemoryBarrier>(a, sizeof(args), args.memory_barrier_count),
            args.buffer_memory_barrier_count,
            ArrayAt<VkBufferMemoryBarrier>(a, buffers_offset, args.buffer_memory_barrier_count),
            args.image_memory_barrier_count,
            ArrayAt<VkImageMemoryBarrier>(a, images_offset, args.image_memory_barrier_count));
        break;
      }
      case RecordedCommand::PushConstants: {
        auto& args = *reinterpret_cast<const recorded::PushConstants*>(a);
        // The constants are raw bytes directly behind the fixed part, and args.size gives their
        // exact length. With 12 bytes the argument area is padded from 36 to 40, but only the 12
        // are passed on.
        dfn.vkCmdPushConstants(command_buffer, args.layout, args.stage_flags, args.offset,
                               args.size, a + sizeof(args));
        break;
      }
      case RecordedCommand::ResetQueryPool: {
        auto& args = *reinterpret_cast<const recorded::ResetQueryPool*>(a);
        dfn.vkCmdResetQueryPool(command_buffer, args.query_pool, args.first_query,
                                args.query_count);
        break;
      }
      case RecordedCommand::SetBlendConstants: {
        auto& args = *reinterpret_cast<const recorded::SetBlendConstants*>(a);
        dfn.vkCmdSetBlendConstants(command_buffer, args.blend_constants);
        break;
      }
      case RecordedCommand::SetDepthBias: {
        auto& args = *reinterpret_cast<const recorded::SetDepthBias*>(a);
        dfn.vkCmdSetDepthBias(command_buffer, args.constant_factor, args.clamp, args.slope_factor);
        break;
      }
      case RecordedCommand::SetScissor: {
        auto& args = *reinterpret_cast<const recorded::SetScissor*>(a);
        dfn.vkCmdSetScissor(command_buffer, args.first_scissor, args.scissor_count,
                            ArrayAt<VkRect2D>(a, sizeof(args), args.scissor_count));
        break;
      }
      case RecordedCommand::SetStencilCompareMask: {
        // The stencil commands read the same structure and differ only in the function called, so
        // the record id alone tells them apart.
        auto& args = *reinterpret_cast<const recorded::SetStencilValue*>(a);
        dfn.vkCmdSetStencilCompareMask(command_buffer, args.face_mask, args.value);
        break;
      }
      case RecordedCommand::SetStencilReference: {
        auto& args = *reinterpret_cast<const recorded::SetStencilValue*>(a);
        dfn.vkCmdSetStencilReference(command_buffer, args.face_mask, args.value);
        break;
      }
      case RecordedCommand::SetStencilWriteMask: {
        auto& args = *reinterpret_cast<const recorded::SetStencilValue*>(a);
        dfn.vkCmdSetStencilWriteMask(command_buffer, args.face_mask, args.value);
        break;
      }
      case RecordedCommand::SetViewport: {
        auto& args = *reinterpret_cast<const recorded::SetViewport*>(a);
        dfn.vkCmdSetViewport(command_buffer, args.first_viewport, args.viewport_count,
                             ArrayAt<VkViewport>(a, sizeof(args), args.viewport_count));
        break;
      }
      case RecordedCommand::GpuTimingMarker: {
        auto& args = *reinterpret_cast<const recorded::GpuTimingMarker*>(a);
        // Goes through the owner's hook instead of the function table. The marker takes its place
        // in the stream order, so it lands between the commands recorded before and after it.
        owner_.GpuTimingOnBucketMarker(command_buffer, args.bucket);
        break;
      }
      default:
        // An id this stream does not know: skipped by its size.
        break;
    }
  }
  // Runs for an empty stream too, so each begin hook is paired with an end hook on the same
  // command buffer.
  owner_.GpuTimingOnReplayEnd(command_buffer);
}

}  // namespace qov::graphics::vulkan
