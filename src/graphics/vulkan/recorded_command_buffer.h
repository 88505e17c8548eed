#pragma once

// The command processor's recorded Vulkan command stream. Every producer of GPU work (draws,
// copies, barriers, render passes, the caches, the swap, readbacks) appends compact records to
// one stream while a submission is open; when the submission ends the stream is replayed into a
// freshly begun Vulkan command buffer, on "GPU Commands" or on the asynchronous submission
// worker. Recording needs no Vulkan object and costs a bounds check and a few stores; the replay
// is one loop that calls the device function table.
//
// One record is one header word (the command id in the low half, the argument size in 8-byte
// words in the high half) followed by its arguments, zero-filled when appended. Arguments are in
// native byte order with 64-bit handles at 8-byte offsets; arrays of Vulkan structures are stored
// by value in their 64-bit layout, each following the previous one with its start aligned to 8
// bytes. The argument structures below give each command's fixed part; its arrays follow it.
//
// No lock: a stream is appended to and replayed by one thread at a time (the producers all run
// on "GPU Commands"; a stream handed to the worker is touched only by the worker until it comes
// back through the worker's free list).

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ui/vulkan/vulkan_device.h"

namespace qov::graphics::vulkan {

class GpuTiming;

// The record ids, each named after the Vulkan command it replays. Exactly these exist; a record
// with a higher id is skipped by its size.
enum class RecordedCommand : uint32_t {
  BeginRenderPass = 0,
  BeginQuery = 1,
  BindDescriptorSets = 2,
  BindIndexBuffer = 3,
  BindPipeline = 4,
  BindVertexBuffers = 5,
  ClearAttachments = 6,
  ClearColorImage = 7,
  CopyBuffer = 8,
  CopyBufferToImage = 9,
  CopyQueryPoolResults = 10,
  Dispatch = 11,
  Draw = 12,
  DrawIndexed = 13,
  EndQuery = 14,
  EndRenderPass = 15,
  BeginRendering = 16,
  EndRendering = 17,
  PipelineBarrier = 18,
  PushConstants = 19,
  ResetQueryPool = 20,
  SetBlendConstants = 21,
  SetDepthBias = 22,
  SetScissor = 23,
  SetStencilCompareMask = 24,
  SetStencilReference = 25,
  SetStencilWriteMask = 26,
  SetViewport = 27,
  // Switches the GPU-timing bucket; no Vulkan call of its own.
  GpuTimingMarker = 28,
};
inline constexpr uint32_t kRecordedCommandCount = 29;

// The fixed argument part of each command that has one, at the offsets the stream defines. A
// producer asks for sizeof(the structure) plus the bytes of its arrays (one buffer copy region:
// 24 + 24 = 48 bytes), fills the structure and writes the arrays after it.
namespace recorded {

static_assert(sizeof(void*) == 8 && sizeof(VkBuffer) == 8,
              "the stream layout is that of a 64-bit host");

// Then `clear_value_count` VkClearValue (16 bytes each).
struct BeginRenderPass {
  VkRenderPass render_pass;
  VkFramebuffer framebuffer;
  VkRect2D render_area;
  uint32_t clear_value_count;
  VkSubpassContents contents;
};
static_assert(sizeof(BeginRenderPass) == 40 && offsetof(BeginRenderPass, render_area) == 16 &&
              offsetof(BeginRenderPass, clear_value_count) == 32 &&
              offsetof(BeginRenderPass, contents) == 36);

struct BeginQuery {
  VkQueryPool query_pool;
  uint32_t query;
  VkQueryControlFlags flags;
};
static_assert(sizeof(BeginQuery) == 16 && offsetof(BeginQuery, flags) == 12);

// Then `set_count` VkDescriptorSet, then `dynamic_offset_count` uint32_t.
struct BindDescriptorSets {
  VkPipelineBindPoint bind_point;
  VkPipelineLayout layout;
  uint32_t first_set;
  uint32_t set_count;
  uint32_t dynamic_offset_count;
};
static_assert(sizeof(BindDescriptorSets) == 32 && offsetof(BindDescriptorSets, layout) == 8 &&
              offsetof(BindDescriptorSets, first_set) == 16 &&
              offsetof(BindDescriptorSets, dynamic_offset_count) == 24);

struct BindIndexBuffer {
  VkBuffer buffer;
  VkDeviceSize offset;
  VkIndexType index_type;
};
static_assert(sizeof(BindIndexBuffer) == 24 && offsetof(BindIndexBuffer, index_type) == 16);

struct BindPipeline {
  VkPipelineBindPoint bind_point;
  VkPipeline pipeline;
};
static_assert(sizeof(BindPipeline) == 16 && offsetof(BindPipeline, pipeline) == 8);

// Then `binding_count` VkBuffer, then `binding_count` VkDeviceSize offsets.
struct BindVertexBuffers {
  uint32_t first_binding;
  uint32_t binding_count;
};
static_assert(sizeof(BindVertexBuffers) == 8);

// Then `attachment_count` VkClearAttachment, then `rect_count` VkClearRect.
struct ClearAttachments {
  uint32_t attachment_count;
  uint32_t rect_count;
};
static_assert(sizeof(ClearAttachments) == 8 && sizeof(VkClearAttachment) == 24 &&
              sizeof(VkClearRect) == 24);

// Then `range_count` VkImageSubresourceRange (20 bytes each).
struct ClearColorImage {
  VkImage image;
  VkImageLayout image_layout;
  VkClearColorValue color;
  uint32_t range_count;
};
static_assert(sizeof(ClearColorImage) == 32 && offsetof(ClearColorImage, color) == 12 &&
              offsetof(ClearColorImage, range_count) == 28 &&
              sizeof(VkImageSubresourceRange) == 20);

// Then `region_count` VkBufferCopy (24 bytes each).
struct CopyBuffer {
  VkBuffer src_buffer;
  VkBuffer dst_buffer;
  uint32_t region_count;
};
static_assert(sizeof(CopyBuffer) == 24 && offsetof(CopyBuffer, region_count) == 16 &&
              sizeof(VkBufferCopy) == 24);

// Then `region_count` VkBufferImageCopy (56 bytes each).
struct CopyBufferToImage {
  VkBuffer src_buffer;
  VkImage dst_image;
  VkImageLayout dst_image_layout;
  uint32_t region_count;
};
static_assert(sizeof(CopyBufferToImage) == 24 && offsetof(CopyBufferToImage, region_count) == 20 &&
              sizeof(VkBufferImageCopy) == 56);

struct CopyQueryPoolResults {
  VkQueryPool query_pool;
  uint32_t first_query;
  uint32_t query_count;
  VkBuffer dst_buffer;
  VkDeviceSize dst_offset;
  VkDeviceSize stride;
  VkQueryResultFlags flags;
};
static_assert(sizeof(CopyQueryPoolResults) == 48 && offsetof(CopyQueryPoolResults, flags) == 40);

struct Dispatch {
  uint32_t group_count_x;
  uint32_t group_count_y;
  uint32_t group_count_z;
};
static_assert(sizeof(Dispatch) == 12);

struct Draw {
  uint32_t vertex_count;
  uint32_t instance_count;
  uint32_t first_vertex;
  uint32_t first_instance;
};
static_assert(sizeof(Draw) == 16);

struct DrawIndexed {
  uint32_t index_count;
  uint32_t instance_count;
  uint32_t first_index;
  int32_t vertex_offset;
  uint32_t first_instance;
};
static_assert(sizeof(DrawIndexed) == 20);

struct EndQuery {
  VkQueryPool query_pool;
  uint32_t query;
};
static_assert(sizeof(EndQuery) == 16);

// Then `color_attachment_count` VkRenderingAttachmentInfo (72 bytes each), then the depth
// attachment's when `has_depth`, then the stencil attachment's when `has_stencil`.
struct BeginRendering {
  VkRenderingFlags flags;
  VkRect2D render_area;
  uint32_t layer_count;
  uint32_t view_mask;
  uint32_t color_attachment_count;
  uint8_t has_depth;
  uint8_t has_stencil;
  uint8_t padding[6];
};
static_assert(sizeof(BeginRendering) == 40 && offsetof(BeginRendering, render_area) == 4 &&
              offsetof(BeginRendering, layer_count) == 20 &&
              offsetof(BeginRendering, color_attachment_count) == 28 &&
              offsetof(BeginRendering, has_depth) == 32 &&
              offsetof(BeginRendering, has_stencil) == 33 &&
              sizeof(VkRenderingAttachmentInfo) == 72);

// Then the VkMemoryBarrier, VkBufferMemoryBarrier and VkImageMemoryBarrier arrays in that order.
struct PipelineBarrier {
  VkPipelineStageFlags src_stage_mask;
  VkPipelineStageFlags dst_stage_mask;
  VkDependencyFlags dependency_flags;
  uint32_t memory_barrier_count;
  uint32_t buffer_memory_barrier_count;
  uint32_t image_memory_barrier_count;
};
static_assert(sizeof(PipelineBarrier) == 24 && sizeof(VkMemoryBarrier) == 24 &&
              sizeof(VkBufferMemoryBarrier) == 56 && sizeof(VkImageMemoryBarrier) == 72);

// Then `size` bytes of constants.
struct PushConstants {
  VkPipelineLayout layout;
  VkShaderStageFlags stage_flags;
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(PushConstants) == 24 && offsetof(PushConstants, size) == 16);

struct ResetQueryPool {
  VkQueryPool query_pool;
  uint32_t first_query;
  uint32_t query_count;
};
static_assert(sizeof(ResetQueryPool) == 16);

struct SetBlendConstants {
  float blend_constants[4];
};
static_assert(sizeof(SetBlendConstants) == 16);

struct SetDepthBias {
  float constant_factor;
  float clamp;
  float slope_factor;
};
static_assert(sizeof(SetDepthBias) == 12);

// Then `scissor_count` VkRect2D (16 bytes each).
struct SetScissor {
  uint32_t first_scissor;
  uint32_t scissor_count;
};
static_assert(sizeof(SetScissor) == 8 && sizeof(VkRect2D) == 16);

// The three stencil state commands share their layout.
struct SetStencilValue {
  VkStencilFaceFlags face_mask;
  uint32_t value;
};
static_assert(sizeof(SetStencilValue) == 8);

// Then `viewport_count` VkViewport (24 bytes each).
struct SetViewport {
  uint32_t first_viewport;
  uint32_t viewport_count;
};
static_assert(sizeof(SetViewport) == 8 && sizeof(VkViewport) == 24);

struct GpuTimingMarker {
  uint32_t bucket;
};
static_assert(sizeof(GpuTimingMarker) == 4);

// The start of an array that follows `offset` bytes of a record's arguments.
constexpr size_t AlignArrayOffset(size_t offset) {
  return (offset + 7) & ~size_t(7);
}

}  // namespace recorded

// What a stream reaches through its owner, the command processor: the device function table its
// replay calls, and the processor's GPU timing when it has one. A test owner may hand out any
// table (one that captures the calls needs no device).
class RecordedCommandOwner {
 public:
  virtual ~RecordedCommandOwner() = default;

  // Outlives every replay of the owner's streams.
  virtual const ui::vulkan::VulkanDevice::Functions& recorded_command_functions() const = 0;
  // Null when the owner has no GPU timing object.
  virtual GpuTiming* gpu_timing() const = 0;

  // The replay's hooks into GPU timing, before the first record, at each timing marker and after
  // the last record: each forwards to gpu_timing() and does nothing without it.
  virtual void GpuTimingOnReplayBegin(VkCommandBuffer command_buffer, uint64_t frame,
                                      uint64_t submission) const;
  virtual void GpuTimingOnBucketMarker(VkCommandBuffer command_buffer, uint32_t bucket) const;
  virtual void GpuTimingOnReplayEnd(VkCommandBuffer command_buffer) const;
};

class RecordedCommandBuffer {
 public:
  // Every stream of the system reserves this much up front, so that growth is rare.
  static constexpr size_t kDefaultReserveBytes = 0x100000;

  // Reserves `reserve_bytes` / 8 words (nothing when that is 0).
  explicit RecordedCommandBuffer(const RecordedCommandOwner& owner,
                                 size_t reserve_bytes = kDefaultReserveBytes);
  RecordedCommandBuffer(const RecordedCommandBuffer&) = delete;
  RecordedCommandBuffer& operator=(const RecordedCommandBuffer&) = delete;

  const RecordedCommandOwner& owner() const { return owner_; }

  // Appends a record with `argument_bytes` of arguments (padded to whole words, zero-filled) and
  // returns its argument area. The area is valid until the next append, which may move the
  // words: fill it at once. Grows the array by half its capacity (or to the needed length, when
  // that is more) when it is full; otherwise allocates nothing.
  void* AppendCommand(RecordedCommand command, size_t argument_bytes) {
    const size_t argument_words = (argument_bytes + 7) >> 3;
    const size_t new_size = size_ + 1 + argument_words;
    if (new_size > capacity_) [[unlikely]] {
      Grow(new_size);
    }
    uint64_t* record = words_.get() + size_;
    record[0] = uint64_t(command) | (uint64_t(argument_words) << 32);
    std::memset(record + 1, 0, argument_words * sizeof(uint64_t));
    size_ = new_size;
    return record + 1;
  }
  // The same with the fixed part of `Arguments` and `trailing_bytes` of arrays after it.
  template <typename Arguments>
  Arguments* AppendCommand(RecordedCommand command, size_t trailing_bytes = 0) {
    return static_cast<Arguments*>(AppendCommand(command, sizeof(Arguments) + trailing_bytes));
  }

  // A buffer copy record with room for `region_count` regions, which the caller fills at once
  // (the area is valid until the next append).
  VkBufferCopy* AppendCopyBuffer(VkBuffer src_buffer, VkBuffer dst_buffer, uint32_t region_count) {
    auto* copy = AppendCommand<recorded::CopyBuffer>(RecordedCommand::CopyBuffer,
                                                     size_t{region_count} * sizeof(VkBufferCopy));
    copy->src_buffer = src_buffer;
    copy->dst_buffer = dst_buffer;
    copy->region_count = region_count;
    return reinterpret_cast<VkBufferCopy*>(copy + 1);
  }

  // A pipeline barrier record with the three arrays copied (each may be null when its count is
  // 0).
  void AppendPipelineBarrier(VkPipelineStageFlags src_stage_mask,
                             VkPipelineStageFlags dst_stage_mask,
                             VkDependencyFlags dependency_flags, uint32_t memory_barrier_count,
                             const VkMemoryBarrier* memory_barriers,
                             uint32_t buffer_memory_barrier_count,
                             const VkBufferMemoryBarrier* buffer_memory_barriers,
                             uint32_t image_memory_barrier_count,
                             const VkImageMemoryBarrier* image_memory_barriers);
  // A begin-rendering record holding `info`'s fields and its attachment infos (copied whole; a
  // depth or stencil attachment is recorded when its pointer is not null). `info`'s next chain
  // is not recorded.
  void AppendBeginRendering(const VkRenderingInfo& info);

  // Empties the stream; the capacity stays.
  void Reset() { size_ = 0; }
  // Exchanges the recorded words (and their capacities) with `other`; the owners stay. The
  // asynchronous hand-over: the recorded words travel with the submission while the current
  // stream goes on with the pooled buffer's storage.
  void ExchangeWords(RecordedCommandBuffer& other);

  // Replays every record into `command_buffer` (in the recording state) through the owner's
  // function table, with the owner's GPU-timing hooks before and after the walk (also for an
  // empty stream) and at each timing marker. `frame` and `submission` only go to GPU timing.
  // Begin- and end-rendering records need the table's dynamic-rendering entries: producers
  // record them only on a device that has them.
  void Replay(VkCommandBuffer command_buffer, uint64_t frame, uint64_t submission) const;

  bool empty() const { return size_ == 0; }
  // The recorded length and the capacity, in words.
  size_t size_words() const { return size_; }
  size_t capacity_words() const { return capacity_; }
  const uint64_t* words() const { return words_.get(); }

 private:
  void Grow(size_t needed_words);

  const RecordedCommandOwner& owner_;
  std::unique_ptr<uint64_t[]> words_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace qov::graphics::vulkan
