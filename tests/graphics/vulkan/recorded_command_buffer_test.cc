// The recorded command stream without a device: each record replayed into a function table that
// writes down the calls it receives, and the stream's storage rules (whole words, growth, reset,
// the hand-over exchange).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphics/vulkan/gpu_timing.h"
#include "graphics/vulkan/recorded_command_buffer.h"
#include "graphics/vulkan/support/recorded_stream_test.h"

namespace qov::graphics::vulkan {
namespace {

using testing::TestStreamOwner;

// The calls the capturing table received, one text each.
std::vector<std::string> captured;

// Turns a handle into hex text by way of its pointer value. A null handle or a null pNext comes
// out as 0x0, which is what the next=0x0 parts of the expected calls stand for.
template <typename Handle>
std::string H(Handle handle) {
  return fmt::format("{:#x}", reinterpret_cast<uintptr_t>(handle));
}

// Formats a counted array as the calls pass it, with the element text left to the callable. A null
// pointer gives null whatever the count is, while a valid pointer with count 0 gives [], so an
// expected text can tell a missing array from an empty one.
template <typename T, typename Format>
std::string List(const T* items, uint32_t count, Format format) {
  // This check comes before the loop so that a null array is not read even if its count is not
  // zero.
  if (items == nullptr) {
    return "null";
  }
  std::string text = "[";
  for (uint32_t i = 0; i < count; ++i) {
    // Items are parted by semicolons because the item texts use commas and slashes themselves. The
    // callable has to return a std::string, since adding two plain character pointers would not
    // compile.
    text += (i ? ";" : "") + format(items[i]);
  }
  return text + "]";
}

// Writes offset then extent as x,y,WxH. The offset is signed, so {{-1, 2}, {300, 400}} becomes
// -1,2,300x400.
std::string Rect(const VkRect2D& rect) {
  return fmt::format("{},{},{}x{}", rect.offset.x, rect.offset.y, rect.extent.width,
                     rect.extent.height);
}

// Reads the float member of the clear colour union. fmt prints the shortest form of a float, so
// 1.0f appears as 1 and the colour {0.5, 0.25, 1, 0} as 0.5,0.25,1,0.
std::string Color(const VkClearColorValue& color) {
  return fmt::format("{},{},{},{}", color.float32[0], color.float32[1], color.float32[2],
                     color.float32[3]);
}

// Writes structure type, view, layout, load op, store op, resolve view and the first clear
// component, in that order. The last one serves depth attachments too, because the depth value
// lies at the start of the same union as the first colour float.
std::string Attachment(const VkRenderingAttachmentInfo& a) {
  return fmt::format("{}/{}/{}/{}/{}/{}/{}", int(a.sType), H(a.imageView), int(a.imageLayout),
                     int(a.loadOp), int(a.storeOp), H(a.resolveImageView),
                     a.clearValue.color.float32[0]);
}

// Every recorded command's device function, writing down its arguments.
ui::vulkan::VulkanDevice::Functions CapturingFunctions() {
  // The entries are plain function pointers, so the lambdas assigned below can't capture anything,
  // and that is why the received calls go into a variable at namespace scope. Each lambda formats
  // its arguments during the call, so no pointer handed over by the replay is kept beyond it.
  ui::vulkan::VulkanDevice::Functions f;
  f.vkCmdBeginRenderPass = [](VkCommandBuffer cb, const VkRenderPassBeginInfo* info,
                              VkSubpassContents contents) {
    // The structure type and the next pointer are written as well, because producers do not record
    // them: the replay has to fill in the VkRenderPassBeginInfo itself, and the rows expect
    // sType=43 and next=0x0.
    captured.push_back(fmt::format(
        "BeginRenderPass {} sType={} next={} rp={} fb={} area={} clears={} {} contents={}", H(cb),
        int(info->sType), H(info->pNext), H(info->renderPass), H(info->framebuffer),
        Rect(info->renderArea), info->clearValueCount,
        List(info->pClearValues, info->clearValueCount,
             [](const VkClearValue& v) { return Color(v.color); }),
        int(contents)));
  };
  f.vkCmdBeginQuery = [](VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                         VkQueryControlFlags flags) {
    captured.push_back(
        fmt::format("BeginQuery {} pool={} query={} flags={}", H(cb), H(pool), query, flags));
  };
  // The set count and the dynamic offset count each belong to their own array, so the two are
  // listed apart. A record without dynamic offsets is expected to arrive with a null pointer,
  // shown as dynamic=null.
  f.vkCmdBindDescriptorSets = [](VkCommandBuffer cb, VkPipelineBindPoint point,
                                 VkPipelineLayout layout, uint32_t first, uint32_t count,
                                 const VkDescriptorSet* sets, uint32_t dynamic_count,
                                 const uint32_t* dynamic) {
    captured.push_back(fmt::format(
        "BindDescriptorSets {} point={} layout={} first={} sets={} dynamic={}", H(cb), int(point),
        H(layout), first, List(sets, count, [](VkDescriptorSet s) { return H(s); }),
        List(dynamic, dynamic_count, [](uint32_t o) { return std::to_string(o); })));
  };
  f.vkCmdBindIndexBuffer = [](VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                              VkIndexType type) {
    captured.push_back(fmt::format("BindIndexBuffer {} buffer={} offset={} type={}", H(cb),
                                   H(buffer), offset, int(type)));
  };
  f.vkCmdBindPipeline = [](VkCommandBuffer cb, VkPipelineBindPoint point, VkPipeline pipeline) {
    captured.push_back(
        fmt::format("BindPipeline {} point={} pipeline={}", H(cb), int(point), H(pipeline)));
  };
  f.vkCmdBindVertexBuffers = [](VkCommandBuffer cb, uint32_t first, uint32_t count,
                                const VkBuffer* buffers, const VkDeviceSize* offsets) {
    // One count covers both arrays: buffer i goes with offset i, and both lists have the same
    // length in the text.
    captured.push_back(
        fmt::format("BindVertexBuffers {} first={} buffers={} offsets={}", H(cb), first,
                    List(buffers, count, [](VkBuffer b) { return H(b); }),
                    List(offsets, count, [](VkDeviceSize o) { return std::to_string(o); })));
  };
  f.vkCmdClearAttachments = [](VkCommandBuffer cb, uint32_t count,
                               const VkClearAttachment* attachments, uint32_t rect_count,
                               const VkClearRect* rects) {
    captured.push_back(
        fmt::format("ClearAttachments {} attachments={} rects={}", H(cb),
                    List(attachments, count,
                         [](const VkClearAttachment& a) {
                           // The clear value is read as a colour here, which fits the colour
                           // aspect that the row for this command uses.
                           return fmt::format("{}/{}/{}", a.aspectMask, a.colorAttachment,
                                              Color(a.clearValue.color));
                         }),
                    List(rects, rect_count, [](const VkClearRect& r) {
                      return fmt::format("{}/{}/{}", Rect(r.rect), r.baseArrayLayer, r.layerCount);
                    })));
  };
  f.vkCmdClearColorImage = [](VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                              const VkClearColorValue* color, uint32_t count,
                              const VkImageSubresourceRange* ranges) {
    // The colour arrives by pointer and is dereferenced without a check, so the replay must pass a
    // valid one even when the range list is empty.
    captured.push_back(fmt::format(
        "ClearColorImage {} image={} layout={} color={} ranges={}", H(cb), H(image), int(layout),
        Color(*color), List(ranges, count, [](const VkImageSubresourceRange& r) {
          return fmt::format("{}/{}/{}/{}/{}", r.aspectMask, r.baseMipLevel, r.levelCount,
                             r.baseArrayLayer, r.layerCount);
        })));
  };
  f.vkCmdCopyBuffer = [](VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count,
                         const VkBufferCopy* regions) {
    captured.push_back(fmt::format("CopyBuffer {} src={} dst={} regions={}", H(cb), H(src), H(dst),
                                   List(regions, count, [](const VkBufferCopy& r) {
                                     return fmt::format("{}/{}/{}", r.srcOffset, r.dstOffset,
                                                        r.size);
                                   })));
  };
  f.vkCmdCopyBufferToImage = [](VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout layout,
                                uint32_t count, const VkBufferImageCopy* regions) {
    captured.push_back(fmt::format(
        "CopyBufferToImage {} src={} dst={} layout={} regions={}", H(cb), H(src), H(dst),
        int(layout), List(regions, count, [](const VkBufferImageCopy& r) {
          // The order is buffer offset, row length and image height, then aspect, mip level, base
          // layer and layer count, then the offset as x,y,z and the extent as WxHxD. The first
          // region of the row for id 9 reads 256/64/32/1/1/2/3/4,5,6/7x8x9.
          return fmt::format("{}/{}/{}/{}/{}/{}/{}/{},{},{}/{}x{}x{}", r.bufferOffset,
                             r.bufferRowLength, r.bufferImageHeight, r.imageSubresource.aspectMask,
                             r.imageSubresource.mipLevel, r.imageSubresource.baseArrayLayer,
                             r.imageSubresource.layerCount, r.imageOffset.x, r.imageOffset.y,
                             r.imageOffset.z, r.imageExtent.width, r.imageExtent.height,
                             r.imageExtent.depth);
        })));
  };
  f.vkCmdCopyQueryPoolResults = [](VkCommandBuffer cb, VkQueryPool pool, uint32_t first,
                                   uint32_t count, VkBuffer dst, VkDeviceSize offset,
                                   VkDeviceSize stride, VkQueryResultFlags flags) {
    captured.push_back(
        fmt::format("CopyQueryPoolResults {} pool={} first={} count={} dst={} offset={} "
                    "stride={} flags={}",
                    H(cb), H(pool), first, count, H(dst), offset, stride, flags));
  };
  f.vkCmdDispatch = [](VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) {
    captured.push_back(fmt::format("Dispatch {} {},{},{}", H(cb), x, y, z));
  };
  f.vkCmdDraw = [](VkCommandBuffer cb, uint32_t vertices, uint32_t instances, uint32_t first,
                   uint32_t first_instance) {
    captured.push_back(
        fmt::format("Draw {} {},{},{},{}", H(cb), vertices, instances, first, first_instance));
  };
  // The vertex offset is the one signed argument among the counts. It must keep its sign through
  // the stream, which the row for id 13 checks with -5.
  f.vkCmdDrawIndexed = [](VkCommandBuffer cb, uint32_t indices, uint32_t instances, uint32_t first,
                          int32_t vertex_offset, uint32_t first_instance) {
    captured.push_back(fmt::format("DrawIndexed {} {},{},{},{},{}", H(cb), indices, instances,
                                   first, vertex_offset, first_instance));
  };
  f.vkCmdEndQuery = [](VkCommandBuffer cb, VkQueryPool pool, uint32_t query) {
    captured.push_back(fmt::format("EndQuery {} pool={} query={}", H(cb), H(pool), query));
  };
  f.vkCmdEndRenderPass = [](VkCommandBuffer cb) {
    captured.push_back(fmt::format("EndRenderPass {}", H(cb)));
  };
  f.vkCmdBeginRendering = [](VkCommandBuffer cb, const VkRenderingInfo* info) {
    // Depth and stencil are optional single pointers rather than counted arrays, so they need
    // their own null check instead of List. The literal turns into a std::string because the other
    // branch already is one.
    auto one = [](const VkRenderingAttachmentInfo* a) { return a ? Attachment(*a) : "null"; };
    captured.push_back(fmt::format(
        "BeginRendering {} sType={} next={} flags={} area={} layers={} views={} colors={} "
        "depth={} stencil={}",
        H(cb), int(info->sType), H(info->pNext), info->flags, Rect(info->renderArea),
        info->layerCount, info->viewMask,
        List(info->pColorAttachments, info->colorAttachmentCount,
             [](const VkRenderingAttachmentInfo& a) { return Attachment(a); }),
        one(info->pDepthAttachment), one(info->pStencilAttachment)));
  };
  f.vkCmdEndRendering = [](VkCommandBuffer cb) {
    captured.push_back(fmt::format("EndRendering {}", H(cb)));
  };
  f.vkCmdPipelineBarrier = [](VkCommandBuffer cb, VkPipelineStageFlags src,
                              VkPipelineStageFlags dst, VkDependencyFlags dependency,
                              uint32_t memory_count, const VkMemoryBarrier* memory,
                              uint32_t buffer_count, const VkBufferMemoryBarrier* buffers,
                              uint32_t image_count, const VkImageMemoryBarrier* images) {
    // Stage and access masks are written in hex as source->destination. An image barrier shows its
    // image, the layout change and the aspect mask, so {0x182, undefined to transfer destination,
    // colour} becomes 0x182/0->7/1.
    captured.push_back(
        fmt::format("PipelineBarrier {} {:#x}->{:#x} dependency={} memory={} buffers={} images={}",
                    H(cb), src, dst, dependency,
                    List(memory, memory_count,
                         [](const VkMemoryBarrier& b) {
                           return fmt::format("{:#x}->{:#x}", b.srcAccessMask, b.dstAccessMask);
                         }),
                    List(buffers, buffer_count,
                         [](const VkBufferMemoryBarrier& b) {
                           return fmt::format("{}/{}/{}/{:#x}->{:#x}", H(b.buffer), b.offset,
                                              b.size, b.srcAccessMask, b.dstAccessMask);
                         }),
                    List(images, image_count, [](const VkImageMemoryBarrier& b) {
                      return fmt::format("{}/{}->{}/{}", H(b.image), int(b.oldLayout),
                                         int(b.newLayout), b.subresourceRange.aspectMask);
                    })));
  };
  f.vkCmdPushConstants = [](VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages,
                            uint32_t offset, uint32_t size, const void* values) {
    const auto* bytes = static_cast<const uint8_t*>(values);
    std::string hex;
    // Reads exactly as many bytes as the call's size says and writes two hex digits for each, so
    // 28 bytes give 56 digits. A wrong size or a shifted start of the constants therefore shows up
    // directly in the text.
    for (uint32_t i = 0; i < size; ++i) {
      hex += fmt::format("{:02x}", bytes[i]);
    }
    captured.push_back(fmt::format("PushConstants {} layout={} stages={:#x} offset={} size={} {}",
                                   H(cb), H(layout), stages, offset, size, hex));
  };
  f.vkCmdResetQueryPool = [](VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count) {
    captured.push_back(
        fmt::format("ResetQueryPool {} pool={} first={} count={}", H(cb), H(pool), first, count));
  };
  f.vkCmdSetBlendConstants = [](VkCommandBuffer cb, const float constants[4]) {
    captured.push_back(fmt::format("SetBlendConstants {} {},{},{},{}", H(cb), constants[0],
                                   constants[1], constants[2], constants[3]));
  };
  f.vkCmdSetDepthBias = [](VkCommandBuffer cb, float constant, float clamp, float slope) {
    captured.push_back(fmt::format("SetDepthBias {} {},{},{}", H(cb), constant, clamp, slope));
  };
  f.vkCmdSetScissor = [](VkCommandBuffer cb, uint32_t first, uint32_t count,
                         const VkRect2D* rects) {
    captured.push_back(fmt::format("SetScissor {} first={} {}", H(cb), first,
                                   List(rects, count, [](const VkRect2D& r) { return Rect(r); })));
  };
  // The three stencil calls have the same signature, and their rows share one argument struct.
  // Only the command id decides which function the replay calls, so the name at the start of the
  // text is what tells them apart.
  f.vkCmdSetStencilCompareMask = [](VkCommandBuffer cb, VkStencilFaceFlags face, uint32_t value) {
    captured.push_back(fmt::format("SetStencilCompareMask {} {} {:#x}", H(cb), face, value));
  };
  f.vkCmdSetStencilReference = [](VkCommandBuffer cb, VkStencilFaceFlags face, uint32_t value) {
    captured.push_back(fmt::format("SetStencilReference {} {} {:#x}", H(cb), face, value));
  };
  f.vkCmdSetStencilWriteMask = [](VkCommandBuffer cb, VkStencilFaceFlags face, uint32_t value) {
    captured.push_back(fmt::format("SetStencilWriteMask {} {} {:#x}", H(cb), face, value));
  };
  f.vkCmdSetViewport = [](VkCommandBuffer cb, uint32_t first, uint32_t count,
                          const VkViewport* viewports) {
    captured.push_back(fmt::format("SetViewport {} first={} {}", H(cb), first,
                                   List(viewports, count, [](const VkViewport& v) {
                                     // Position and size are written first and the depth range
                                     // last as min-max, so a full range ends in 0-1.
                                     return fmt::format("{},{},{}x{},{}-{}", v.x, v.y, v.width,
                                                        v.height, v.minDepth, v.maxDepth);
                                   })));
  };
  return f;
}

// The test owner whose GPU-timing hooks write down what they receive.
class CapturingOwner : public TestStreamOwner {
 public:
  CapturingOwner() : TestStreamOwner(functions_) {}

  // Writes the frame and submission numbers that were given to Replay, so a test can see that they
  // reach the hook unchanged. The method can be const because the text goes to the shared list and
  // not into the object.
  void GpuTimingOnReplayBegin(VkCommandBuffer cb, uint64_t frame,
                              uint64_t submission) const override {
    captured.push_back(
        fmt::format("ReplayBegin {} frame={} submission={}", H(cb), frame, submission));
  }
  // A marker goes into the same list as the device calls, which makes its place between them part
  // of the comparison. ReplayCalls strips the begin and end hooks but leaves this text in.
  void GpuTimingOnBucketMarker(VkCommandBuffer cb, uint32_t bucket) const override {
    captured.push_back(fmt::format("GpuTimingMarker {} bucket={}", H(cb), bucket));
  }
  // This has to be the last text of a replay; ReplayCalls checks that before it takes it off.
  void GpuTimingOnReplayEnd(VkCommandBuffer cb) const override {
    captured.push_back(fmt::format("ReplayEnd {}", H(cb)));
  }

 private:
  ui::vulkan::VulkanDevice::Functions functions_ = CapturingFunctions();
};

// Makes a fake handle out of a small number. The capturing table only prints handles and does not
// follow them, so Handle<VkBuffer>(0x40) goes through a stream and comes back as the text 0x40.
// Giving each handle of a row its own number makes mixed-up arguments visible.
template <typename T>
T Handle(uintptr_t value) {
  return reinterpret_cast<T>(value);
}

// The command buffer the tests replay into. It is the 0xcb that follows the command name in the
// expected texts.
const VkCommandBuffer kCommandBuffer = Handle<VkCommandBuffer>(0xcb);

// The calls a replay of `stream` makes, without the owner's begin and end hooks.
std::vector<std::string> ReplayCalls(const RecordedCommandBuffer& stream, uint64_t frame = 7,
                                     uint64_t submission = 9) {
  // The list is shared by all tests and replays, so texts from an earlier replay have to go before
  // this one starts.
  captured.clear();
  stream.Replay(kCommandBuffer, frame, submission);
  // Works on a copy, so the full list with both hook texts stays in the shared variable, where a
  // test can still look at it after this returns.
  std::vector<std::string> calls = captured;
  // The fatal ASSERT macros need a function that returns void, so this is a non-fatal check
  // followed by an ordinary condition.
  EXPECT_GE(calls.size(), 2u);
  // With fewer than two texts, front and back would be the same element or not exist at all, and
  // removing both would run past an empty vector. In that case the list is returned as it is and
  // the check above has already failed the test.
  if (calls.size() >= 2) {
    EXPECT_EQ(calls.front(),
              fmt::format("ReplayBegin 0xcb frame={} submission={}", frame, submission));
    EXPECT_EQ(calls.back(), "ReplayEnd 0xcb");
    // Both hook texts are known to be there at this point. What is left are the calls made from
    // the records alone.
    calls.erase(calls.begin());
    calls.pop_back();
  }
  return calls;
}

// Builds an attachment that clears and stores, which Attachment shows as load op 1 and store op 0.
// The brace initialiser zeroes the other members, so the resolve view prints as 0x0. The clear
// value is put in the first colour float, which is also where a depth clear value is read from.
VkRenderingAttachmentInfo AttachmentInfo(uintptr_t view, VkImageLayout layout, float clear) {
  VkRenderingAttachmentInfo info = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  info.imageView = Handle<VkImageView>(view);
  info.imageLayout = layout;
  info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  info.clearValue.color.float32[0] = clear;
  return info;
}

// One row per command id (and the empty-array forms): how a producer records it, and the call
// the replay makes from it.
struct ReplayRow {
  // Starts with the numeric command id, followed by the variant if an id has more than one row. It
  // is only used as the trace text of a failure.
  const char* name;
  // Appends exactly one record to the given stream. Anything it passes by pointer lives only until
  // it returns, and the replay runs after that.
  std::function<void(RecordedCommandBuffer&)> record;
  // The exact text that the capturing table, or the marker hook, must write for this record. The
  // comparison is on the whole string, so a change to a format above also needs a change here.
  std::string call;
};

// The rows go through ids 0 to 28 in order. Most follow one pattern: append a record with room for
// its trailing arrays, fill in the fixed struct, then write the arrays right behind it at a + 1.
// The appended arguments start out as zero, so a row sets only the fields that matter to it. A
// later append may grow the storage, so the returned pointer is used only before the next one.
std::vector<ReplayRow> ReplayRows() {
  return {
      {"0 BeginRenderPass",
       [](RecordedCommandBuffer& s) {
         // The second argument is the number of bytes wanted in addition to the fixed struct, here
         // room for two clear values.
         auto* a = s.AppendCommand<recorded::BeginRenderPass>(RecordedCommand::BeginRenderPass,
                                                              2 * sizeof(VkClearValue));
         a->render_pass = Handle<VkRenderPass>(0x10);
         a->framebuffer = Handle<VkFramebuffer>(0x11);
         a->render_area = {{-1, 2}, {300, 400}};
         // The replay takes the array length from this count, so it has to match the number of
         // elements reserved above.
         a->clear_value_count = 2;
         a->contents = VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS;
         auto* clears = reinterpret_cast<VkClearValue*>(a + 1);
         clears[0].color = {{0.5f, 0.25f, 1.0f, 0.0f}};
         clears[1].color = {{1.0f, 2.0f, 3.0f, 4.0f}};
       },
       "BeginRenderPass 0xcb sType=43 next=0x0 rp=0x10 fb=0x11 area=-1,2,300x400 clears=2 "
       "[0.5,0.25,1,0;1,2,3,4] contents=1"},
      {"0 BeginRenderPass without clear values",
       [](RecordedCommandBuffer& s) {
         // No extra bytes are reserved and the count is left at its zero fill. The replay must
         // then pass a null pointer instead of an address behind the record, which is why the text
         // says clears=0 null.
         auto* a = s.AppendCommand<recorded::BeginRenderPass>(RecordedCommand::BeginRenderPass);
         a->render_pass = Handle<VkRenderPass>(0x10);
         a->framebuffer = Handle<VkFramebuffer>(0x11);
         a->render_area = {{0, 0}, {8, 8}};
       },
       "BeginRenderPass 0xcb sType=43 next=0x0 rp=0x10 fb=0x11 area=0,0,8x8 clears=0 null "
       "contents=0"},
      {"1 BeginQuery",
       [](RecordedCommandBuffer& s) {
         auto* a = s.AppendCommand<recorded::BeginQuery>(RecordedCommand::BeginQuery);
         a->query_pool = Handle<VkQueryPool>(0x20);
         a->query = 5;
         a->flags = VK_QUERY_CONTROL_PRECISE_BIT;
       },
       "BeginQuery 0xcb pool=0x20 query=5 flags=1"},
      {"2 BindDescriptorSets",
       [](RecordedCommandBuffer& s) {
         // Two arrays of different element types follow the struct: two 8-byte set handles and
         // three 4-byte offsets, 28 bytes in all.
         auto* a = s.AppendCommand<recorded::BindDescriptorSets>(
             RecordedCommand::BindDescriptorSets, 2 * sizeof(VkDescriptorSet) + 3 * 4);
         a->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
         a->layout = Handle<VkPipelineLayout>(0x30);
         a->first_set = 1;
         a->set_count = 2;
         a->dynamic_offset_count = 3;
         auto* sets = reinterpret_cast<VkDescriptorSet*>(a + 1);
         sets[0] = Handle<VkDescriptorSet>(0x31);
         sets[1] = Handle<VkDescriptorSet>(0x32);
         // The offsets begin directly after the last set handle. The handles come first, so their
         // 8-byte alignment holds without any padding between the arrays.
         auto* offsets = reinterpret_cast<uint32_t*>(sets + 2);
         offsets[0] = 16;
         offsets[1] = 256;
         // The largest 32-bit value shows that an offset stays unsigned on its way through, as it
         // has to print as 4294967295.
         offsets[2] = 0xFFFFFFFF;
       },
       "BindDescriptorSets 0xcb point=1 layout=0x30 first=1 sets=[0x31;0x32] "
       "dynamic=[16;256;4294967295]"},
      {"2 BindDescriptorSets of one set, no dynamic offsets (40 bytes)",
       [](RecordedCommandBuffer& s) {
         // This form of AppendCommand takes the size of all arguments, fixed part included, and
         // returns an untyped pointer, hence the cast. The form with a template argument adds the
         // struct's size by itself.
         auto* a = static_cast<recorded::BindDescriptorSets*>(
             s.AppendCommand(RecordedCommand::BindDescriptorSets, 40));
         a->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
         a->layout = Handle<VkPipelineLayout>(0x30);
         // The first set and the dynamic offset count are left at zero, which is where first=0 and
         // dynamic=null in the expected text come from.
         a->set_count = 1;
         *reinterpret_cast<VkDescriptorSet*>(a + 1) = Handle<VkDescriptorSet>(0x33);
       },
       "BindDescriptorSets 0xcb point=0 layout=0x30 first=0 sets=[0x33] dynamic=null"},
      {"3 BindIndexBuffer",
       [](RecordedCommandBuffer& s) {
         auto* a = s.AppendCommand<recorded::BindIndexBuffer>(RecordedCommand::BindIndexBuffer);
         a->buffer = Handle<VkBuffer>(0x40);
         // The value needs more than 32 bits. If a step cut it down to 32, the text would show
         // 591751049 instead of 4886718345.
         a->offset = 0x123456789;
         a->index_type = VK_INDEX_TYPE_UINT32;
       },
       "BindIndexBuffer 0xcb buffer=0x40 offset=4886718345 type=1"},
      {"4 BindPipeline",
       [](RecordedCommandBuffer& s) {
         auto* a = s.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
         a->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
         a->pipeline = Handle<VkPipeline>(0x50);
       },
       "BindPipeline 0xcb point=1 pipeline=0x50"},
      {"5 BindVertexBuffers",
       [](RecordedCommandBuffer& s) {
         // Each binding needs one buffer handle and one offset, so two bindings take 2 * (8 + 8) =
         // 32 bytes behind the struct.
         auto* a = s.AppendCommand<recorded::BindVertexBuffers>(
             RecordedCommand::BindVertexBuffers, 2 * (sizeof(VkBuffer) + sizeof(VkDeviceSize)));
         a->first_binding = 3;
         a->binding_count = 2;
         auto* buffers = reinterpret_cast<VkBuffer*>(a + 1);
         buffers[0] = Handle<VkBuffer>(0x60);
         buffers[1] = Handle<VkBuffer>(0x61);
         // All buffers come first and then all offsets, not pairs of the two, because
         // vkCmdBindVertexBuffers takes two separate arrays and the replay can then point straight
         // into the record.
         auto* offsets = reinterpret_cast<VkDeviceSize*>(buffers + 2);
         offsets[0] = 64;
         offsets[1] = 0x100000000;
       },
       "BindVertexBuffers 0xcb first=3 buffers=[0x60;0x61] offsets=[64;4294967296]"},
      {"6 ClearAttachments",
       [](RecordedCommandBuffer& s) {
         // Room for one attachment and two rectangles, each with a count of its own in the struct.
         auto* a = s.AppendCommand<recorded::ClearAttachments>(
             RecordedCommand::ClearAttachments,
             sizeof(VkClearAttachment) + sizeof(VkClearRect) * 2);
         a->attachment_count = 1;
         a->rect_count = 2;
         auto* attachment = reinterpret_cast<VkClearAttachment*>(a + 1);
         attachment->aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
         attachment->colorAttachment = 2;
         attachment->clearValue.color = {{0.0f, 1.0f, 0.0f, 1.0f}};
         // Where the rectangles start depends on how many attachments come before them. With one
         // attachment that is attachment + 1; the replay has to work out the same place from the
         // attachment count.
         auto* rects = reinterpret_cast<VkClearRect*>(attachment + 1);
         rects[0] = {{{0, 0}, {16, 16}}, 0, 1};
         rects[1] = {{{16, 8}, {4, 2}}, 1, 2};
       },
       "ClearAttachments 0xcb attachments=[1/2/0,1,0,1] rects=[0,0,16x16/0/1;16,8,4x2/1/2]"},
      {"7 ClearColorImage",
       [](RecordedCommandBuffer& s) {
         auto* a = s.AppendCommand<recorded::ClearColorImage>(RecordedCommand::ClearColorImage,
                                                              2 * sizeof(VkImageSubresourceRange));
         a->image = Handle<VkImage>(0x70);
         a->image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
         // The clear colour is part of the fixed struct, and only the subresource ranges follow
         // behind it.
         a->color = {{0.25f, 0.5f, 0.75f, 1.0f}};
         a->range_count = 2;
         auto* ranges = reinterpret_cast<VkImageSubresourceRange*>(a + 1);
         ranges[0] = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
         // The four numbers after the aspect all differ, so two swapped fields would change the
         // text 1/2/3/4/5.
         ranges[1] = {VK_IMAGE_ASPECT_COLOR_BIT, 2, 3, 4, 5};
       },
       "ClearColorImage 0xcb image=0x70 layout=7 color=0.25,0.5,0.75,1 "
       "ranges=[1/0/1/0/1;1/2/3/4/5]"},
      {"8 CopyBuffer of one region (48 bytes)",
       [](RecordedCommandBuffer& s) {
         // The 48 bytes hold the fixed part with two buffer handles and a count, followed by one
         // VkBufferCopy, which has three 8-byte members and so takes 24 bytes. The destination
         // offset written below is beyond 32 bits to show that it isn't cut.
         auto* a =
             static_cast<recorded::CopyBuffer*>(s.AppendCommand(RecordedCommand::CopyBuffer, 48));
         a->src_buffer = Handle<VkBuffer>(0x80);
         a->dst_buffer = Handle<VkBuffer>(0x81);
         a->region_count = 1;
         *reinterpret_cast<VkBufferCopy*>(a + 1) = {8, 0x200000000, 12};
       },
       "CopyBuffer 0xcb src=0x80 dst=0x81 regions=[8/8589934592/12]"},
      {"9 CopyBufferToImage",
       [](RecordedCommandBuffer& s) {
         auto* a = s.AppendCommand<recorded::CopyBufferToImage>(RecordedCommand::CopyBufferToImage,
                                                                2 * sizeof(VkBufferImageCopy));
         a->src_buffer = Handle<VkBuffer>(0x90);
         a->dst_image = Handle<VkImage>(0x91);
         a->dst_image_layout = VK_IMAGE_LAYOUT_GENERAL;
         a->region_count = 2;
         auto* regions = reinterpret_cast<VkBufferImageCopy*>(a + 1);
         // Nearly every field has a value of its own, which ties each position in the text to one
         // member of the region.
         regions[0] = {256, 64, 32, {VK_IMAGE_ASPECT_COLOR_BIT, 1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
         // The negative x offset checks that the image offset stays signed. The zero row length
         // and image height must arrive as zeros and not be replaced by the extent.
         regions[1] = {0, 0, 0, {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1}, {-1, 0, 0}, {1, 1, 1}};
       },
       "CopyBufferToImage 0xcb src=0x90 dst=0x91 layout=1 "
       "regions=[256/64/32/1/1/2/3/4,5,6/7x8x9;0/0/0/2/0/0/1/-1,0,0/1x1x1]"},
      {"10 CopyQueryPoolResults",
       [](RecordedCommandBuffer& s) {
         auto* a =
             s.AppendCommand<recorded::CopyQueryPoolResults>(RecordedCommand::CopyQueryPoolResults);
         a->query_pool = Handle<VkQueryPool>(0xa0);
         a->first_query = 3;
         a->query_count = 4;
         a->dst_buffer = Handle<VkBuffer>(0xa1);
         // Another value beyond 32 bits: 0x300000000 is 12884901888 in the expected text.
         a->dst_offset = 0x300000000;
         a->stride = 16;
         // The two flags are 1 and 2, so the combined value prints as 3.
         a->flags = VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT;
       },
       "CopyQueryPoolResults 0xcb pool=0xa0 first=3 count=4 dst=0xa1 offset=12884901888 "
       "stride=16 flags=3"},
      {"11 Dispatch",
       [](RecordedCommandBuffer& s) {
         *s.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch) = {4, 5, 0xFFFFFFFF};
       },
       "Dispatch 0xcb 4,5,4294967295"},
      {"12 Draw",
       [](RecordedCommandBuffer& s) {
         *s.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {3, 2, 1, 7};
       },
       "Draw 0xcb 3,2,1,7"},
      {"13 DrawIndexed",
       [](RecordedCommandBuffer& s) {
         *s.AppendCommand<recorded::DrawIndexed>(RecordedCommand::DrawIndexed) = {6, 1, 12, -5, 2};
       },
       "DrawIndexed 0xcb 6,1,12,-5,2"},
      {"14 EndQuery",
       [](RecordedCommandBuffer& s) {
         auto* a = s.AppendCommand<recorded::EndQuery>(RecordedCommand::EndQuery);
         a->query_pool = Handle<VkQueryPool>(0xe0);
         a->query = 9;
       },
       "EndQuery 0xcb pool=0xe0 query=9"},
      {"15 EndRenderPass",
       [](RecordedCommandBuffer& s) { s.AppendCommand(RecordedCommand::EndRenderPass, 0); },
       "EndRenderPass 0xcb"},
      {"16 BeginRendering",
       [](RecordedCommandBuffer& s) {
         // The attachments are locals of this lambda and are gone by the time the stream is
         // replayed. The expected text can only come out right if AppendBeginRendering copies what
         // the pointers refer to, and not just the pointers.
         const VkRenderingAttachmentInfo colors[] = {
             AttachmentInfo(0x161, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0.5f),
             AttachmentInfo(0x162, VK_IMAGE_LAYOUT_GENERAL, 1.0f)};
         const VkRenderingAttachmentInfo depth =
             AttachmentInfo(0x163, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, 0.25f);
         const VkRenderingAttachmentInfo stencil =
             AttachmentInfo(0x164, VK_IMAGE_LAYOUT_STENCIL_ATTACHMENT_OPTIMAL, 0.0f);
         // The initialiser sets the structure type and zeroes the rest, so the attachment pointers
         // are null until they are assigned below.
         VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
         info.flags = VK_RENDERING_SUSPENDING_BIT;
         info.renderArea = {{1, 2}, {640, 360}};
         info.layerCount = 1;
         info.viewMask = 0;
         info.colorAttachmentCount = 2;
         info.pColorAttachments = colors;
         info.pDepthAttachment = &depth;
         info.pStencilAttachment = &stencil;
         s.AppendBeginRendering(info);
       },
       "BeginRendering 0xcb sType=1000044000 next=0x0 flags=2 area=1,2,640x360 layers=1 views=0 "
       "colors=[1000044001/0x161/2/1/0/0x0/0.5;1000044001/0x162/1/1/0/0x0/1] "
       "depth=1000044001/0x163/1000241000/1/0/0x0/0.25 "
       "stencil=1000044001/0x164/1000241002/1/0/0x0/0"},
      {"16 BeginRendering without depth and stencil",
       [](RecordedCommandBuffer& s) {
         // A single attachment is enough to pass as an array of one. The depth and stencil
         // pointers stay null, and the replay has to give them back as null rather than as
         // addresses inside the record.
         const VkRenderingAttachmentInfo color =
             AttachmentInfo(0x161, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0.5f);
         VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
         info.renderArea = {{0, 0}, {4, 4}};
         info.layerCount = 2;
         info.viewMask = 3;
         info.colorAttachmentCount = 1;
         info.pColorAttachments = &color;
         s.AppendBeginRendering(info);
       },
       "BeginRendering 0xcb sType=1000044000 next=0x0 flags=0 area=0,0,4x4 layers=2 views=3 "
       "colors=[1000044001/0x161/2/1/0/0x0/0.5] depth=null stencil=null"},
      {"16 BeginRendering with a depth attachment alone",
       [](RecordedCommandBuffer& s) {
         // The opposite case to the row before: no colour attachments, so count and pointer stay
         // zero and the text reads colors=null. The depth attachment must still be found when
         // nothing is stored ahead of it.
         const VkRenderingAttachmentInfo depth =
             AttachmentInfo(0x163, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, 1.0f);
         VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
         info.renderArea = {{0, 0}, {4, 4}};
         info.layerCount = 1;
         info.pDepthAttachment = &depth;
         s.AppendBeginRendering(info);
       },
       "BeginRendering 0xcb sType=1000044000 next=0x0 flags=0 area=0,0,4x4 layers=1 views=0 "
       "colors=null depth=1000044001/0x163/1000241000/1/0/0x0/1 stencil=null"},
      {"17 EndRendering",
       [](RecordedCommandBuffer& s) { s.AppendCommand(RecordedCommand::EndRendering, 0); },
       "EndRendering 0xcb"},
      {"18 PipelineBarrier",
       [](RecordedCommandBuffer& s) {
         // This row uses all three barrier kinds at once, with one, two and one elements, so that
         // each array's start depends on the lengths of the arrays before it.
         VkMemoryBarrier memory = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
         memory.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
         memory.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
         VkBufferMemoryBarrier buffers[2] = {{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER},
                                             {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER}};
         buffers[0].buffer = Handle<VkBuffer>(0x180);
         buffers[0].offset = 16;
         // VK_WHOLE_SIZE is a 64-bit value with all bits set and has to pass through untouched,
         // printed as 18446744073709551615.
         buffers[0].size = VK_WHOLE_SIZE;
         buffers[0].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
         buffers[0].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
         // The offset and both access masks of the second barrier stay zero from the initialiser,
         // which gives 0x181/0/4/0x0->0x0 and shows that nothing leaks over from the first one.
         buffers[1].buffer = Handle<VkBuffer>(0x181);
         buffers[1].size = 4;
         VkImageMemoryBarrier image = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
         image.image = Handle<VkImage>(0x182);
         image.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
         image.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
         image.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
         // As with BeginRendering, the barriers are locals, so the append has to copy all three
         // arrays into the record.
         s.AppendPipelineBarrier(VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_DEPENDENCY_BY_REGION_BIT,
                                 1, &memory, 2, buffers, 1, &image);
       },
       "PipelineBarrier 0xcb 0x1000->0x800 dependency=1 memory=[0x40->0x2000] "
       "buffers=[0x180/16/18446744073709551615/0x1000->0x20;0x181/0/4/0x0->0x0] "
       "images=[0x182/0->7/1]"},
      {"18 PipelineBarrier without barriers",
       [](RecordedCommandBuffer& s) {
         // A barrier made only of stage masks is still a record and still a call. All three arrays
         // must come back as null.
         s.AppendPipelineBarrier(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 0,
                                 nullptr);
       },
       "PipelineBarrier 0xcb 0x10000->0x10000 dependency=0 memory=null buffers=null images=null"},
      {"18 PipelineBarrier of images only",
       [](RecordedCommandBuffer& s) {
         // With no memory or buffer barriers, the image array is the first thing behind the fixed
         // part, and the two empty arrays ahead of it must still replay as null.
         VkImageMemoryBarrier image = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
         image.image = Handle<VkImage>(0x183);
         image.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
         image.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
         image.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
         s.AppendPipelineBarrier(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                 VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                                 1, &image);
       },
       "PipelineBarrier 0xcb 0x1->0x80 dependency=0 memory=null buffers=null "
       "images=[0x183/1->5/2]"},
      {"19 PushConstants of 28 bytes",
       [](RecordedCommandBuffer& s) {
         // 28 bytes is not a multiple of the 8-byte word, so the record ends in padding. The
         // replay must pass on the recorded size of 28 and not the size rounded up to whole words.
         auto* a = s.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants, 28);
         a->layout = Handle<VkPipelineLayout>(0x190);
         a->stage_flags = VK_SHADER_STAGE_COMPUTE_BIT;
         a->offset = 4;
         a->size = 28;
         auto* bytes = reinterpret_cast<uint8_t*>(a + 1);
         for (int i = 0; i < 28; ++i) {
           // The bytes run from 01 to 1c without a zero among them, so zero padding read by
           // mistake would stand out from the constants.
           bytes[i] = uint8_t(i + 1);
         }
       },
       "PushConstants 0xcb layout=0x190 stages=0x20 offset=4 size=28 "
       "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c"},
      {"20 ResetQueryPool",
       [](RecordedCommandBuffer& s) {
         auto* a = s.AppendCommand<recorded::ResetQueryPool>(RecordedCommand::ResetQueryPool);
         a->query_pool = Handle<VkQueryPool>(0x200);
         a->first_query = 2;
         // The count does not fit in 16 bits, so a narrower field in the record would lose it.
         a->query_count = 65536;
       },
       "ResetQueryPool 0xcb pool=0x200 first=2 count=65536"},
      {"21 SetBlendConstants",
       [](RecordedCommandBuffer& s) {
         *s.AppendCommand<recorded::SetBlendConstants>(RecordedCommand::SetBlendConstants) = {
             {0.125f, -1.0f, 2.5f, 1.0f}};
       },
       "SetBlendConstants 0xcb 0.125,-1,2.5,1"},
      {"22 SetDepthBias",
       [](RecordedCommandBuffer& s) {
         *s.AppendCommand<recorded::SetDepthBias>(RecordedCommand::SetDepthBias) = {1.5f, -0.25f,
                                                                                    4.0f};
       },
       "SetDepthBias 0xcb 1.5,-0.25,4"},
      {"23 SetScissor",
       [](RecordedCommandBuffer& s) {
         auto* a = s.AppendCommand<recorded::SetScissor>(RecordedCommand::SetScissor,
                                                         2 * sizeof(VkRect2D));
         // A first index other than zero shows that it is passed on separately; it does not shift
         // where the rectangles are read from.
         a->first_scissor = 1;
         a->scissor_count = 2;
         auto* rects = reinterpret_cast<VkRect2D*>(a + 1);
         rects[0] = {{0, 0}, {1280, 720}};
         rects[1] = {{-8, 16}, {32, 64}};
       },
       "SetScissor 0xcb first=1 [0,0,1280x720;-8,16,32x64]"},
      {"24 SetStencilCompareMask",
       [](RecordedCommandBuffer& s) {
         *s.AppendCommand<recorded::SetStencilValue>(RecordedCommand::SetStencilCompareMask) = {
             VK_STENCIL_FACE_FRONT_BIT, 0xF0};
       },
       "SetStencilCompareMask 0xcb 1 0xf0"},
      {"25 SetStencilReference",
       [](RecordedCommandBuffer& s) {
         *s.AppendCommand<recorded::SetStencilValue>(RecordedCommand::SetStencilReference) = {
             VK_STENCIL_FACE_BACK_BIT, 0x7F};
       },
       "SetStencilReference 0xcb 2 0x7f"},
      {"26 SetStencilWriteMask",
       [](RecordedCommandBuffer& s) {
         *s.AppendCommand<recorded::SetStencilValue>(RecordedCommand::SetStencilWriteMask) = {
             VK_STENCIL_FACE_FRONT_AND_BACK, 0xFFFFFFFF};
       },
       "SetStencilWriteMask 0xcb 3 0xffffffff"},
      {"27 SetViewport",
       [](RecordedCommandBuffer& s) {
         // The viewport array has a single element, which is still written behind the struct and
         // announced by its count.
         auto* a = s.AppendCommand<recorded::SetViewport>(RecordedCommand::SetViewport,
                                                          sizeof(VkViewport));
         a->first_viewport = 0;
         a->viewport_count = 1;
         *reinterpret_cast<VkViewport*>(a + 1) = {0.5f, -2.0f, 1280.0f, 720.0f, 0.0f, 1.0f};
       },
       "SetViewport 0xcb first=0 [0.5,-2,1280x720,0-1]"},
      {"28 GpuTimingMarker (4 bytes)",
       [](RecordedCommandBuffer& s) {
         // The argument is a single 32-bit bucket number, so the record is one header word and one
         // argument word. The text comes from the owner's marker hook rather than from a device
         // function.
         static_cast<recorded::GpuTimingMarker*>(
             s.AppendCommand(RecordedCommand::GpuTimingMarker, 4))
             ->bucket = uint32_t(GpuTimingBucket::kTextureLoad);
       },
       "GpuTimingMarker 0xcb bucket=7"},
  };
}

// Checks each row on its own and then that no command id was left out. Adding a command raises the
// count that the last loop runs to, so the test fails until ReplayRows has a row for the new id.
TEST(RecordedCommandBuffer, EachRecordReplaysAsItsVulkanCall) {
  CapturingOwner owner;
  std::vector<uint32_t> ids_seen;
  for (const ReplayRow& row : ReplayRows()) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh stream, which puts the header of its record at word 0.
    RecordedCommandBuffer stream(owner, 4096);
    row.record(stream);
    // Fatal, because the next line reads word 0, which an empty stream does not have.
    ASSERT_GE(stream.size_words(), 1u);
    // The low half of a header word is the command id and the high half is the argument size in
    // words. The cast keeps the low half.
    ids_seen.push_back(uint32_t(stream.words()[0]));
    // The comparison is with a list of one, so a record that makes a second call fails just like
    // one that makes none.
    EXPECT_EQ(ReplayCalls(stream), std::vector<std::string>{row.call});
  }
  // Every id of the stream has its row.
  for (uint32_t id = 0; id < kRecordedCommandCount; ++id) {
    // Some ids have several rows, so the search asks only whether an id turned up at all. The id
    // is added to the failure text because the row trace has ended by now.
    EXPECT_NE(std::find(ids_seen.begin(), ids_seen.end(), id), ids_seen.end()) << id;
  }
}

// The rows in one stream replay in their order, each record starting where the last one ended.
TEST(RecordedCommandBuffer, RecordsReplayInOrderFromOneStream) {
  CapturingOwner owner;
  // 64 bytes are 8 words, far less than all the rows need together, so the stream has to grow
  // while it is filled and carry the earlier records along.
  RecordedCommandBuffer stream(owner, 64);
  std::vector<std::string> expected;
  for (const ReplayRow& row : ReplayRows()) {
    row.record(stream);
    expected.push_back(row.call);
  }
  // Replays with other numbers than the defaults, which ReplayCalls compares against the text of
  // the begin hook.
  EXPECT_EQ(ReplayCalls(stream, 3, 4), expected);
}

// Pins the storage format word by word. The three records start at words 0, 8 and 10, and the
// stream ends after 13 words.
TEST(RecordedCommandBuffer, RecordLayoutIsHeaderThenWholeArgumentWords) {
  CapturingOwner owner;
  RecordedCommandBuffer stream(owner, 4096);
  // 24 bytes of fixed part and 28 of constants: 52 bytes in 7 words.
  auto* push = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants, 28);
  // The pointer is used before the next append. The layout, stages, offset and constants stay
  // zero, since only the sizes matter here.
  push->size = 28;
  auto* marker = static_cast<recorded::GpuTimingMarker*>(
      stream.AppendCommand(RecordedCommand::GpuTimingMarker, 4));
  marker->bucket = 3;
  *stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {1, 1, 0, 0};
  // Each bracket is one record, its header word plus its argument words: 52 bytes round up to 7
  // words, 4 bytes to 1, and the 16 bytes of a draw make exactly 2.
  ASSERT_EQ(stream.size_words(), (1u + 7u) + (1u + 1u) + (1u + 2u));
  const uint64_t* words = stream.words();
  // Id 19 in the low half and 7 argument words in the high half. The header word itself isn't
  // counted in that size, so the next record starts 1 + 7 words further on.
  EXPECT_EQ(words[0], uint64_t(19) | (uint64_t(7) << 32));
  EXPECT_EQ(words[8], uint64_t(28) | (uint64_t(1) << 32));
  EXPECT_EQ(words[10], uint64_t(12) | (uint64_t(2) << 32));
  // The padding after the 28 bytes of constants and after the marker's 4 bytes stays zero.
  EXPECT_EQ(words[7] >> 32, 0u);
  // The bucket takes the low four bytes of word 9 and the upper four are padding. In the same way,
  // the constants end in the middle of word 7.
  EXPECT_EQ(words[9] >> 32, 0u);
  const std::vector<std::string> calls = ReplayCalls(stream);
  ASSERT_EQ(calls.size(), 3u);
  // The marker and the draw come out right only if the replay steps over the padded constants to
  // the start of the next header.
  EXPECT_EQ(calls[1], "GpuTimingMarker 0xcb bucket=3");
  EXPECT_EQ(calls[2], "Draw 0xcb 1,1,0,0");
}

// A replay must step over an id it does not know by using the size in the header, without looking
// at the arguments.
TEST(RecordedCommandBuffer, UnknownIdIsSkippedBySize) {
  CapturingOwner owner;
  RecordedCommandBuffer stream(owner, 4096);
  // A record of id 40 whose arguments look like another record's header.
  auto* unknown = static_cast<uint64_t*>(stream.AppendCommand(RecordedCommand(40), 20));
  // This is the header a draw record would have, id 12 with two argument words. The 20 bytes make
  // three words, so the real draw begins at word 4. A replay that moved on by only the header word
  // would take this one for a command and report an extra draw.
  unknown[0] = uint64_t(12) | (uint64_t(2) << 32);
  unknown[1] = 0xFFFFFFFFFFFFFFFF;
  *stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {3, 1, 0, 0};
  EXPECT_EQ(ReplayCalls(stream), std::vector<std::string>{"Draw 0xcb 3,1,0,0"});
}

// Zero reserved bytes give zero capacity, and a replay of such a stream must neither fail nor
// leave out the begin and end hooks.
TEST(RecordedCommandBuffer, EmptyStreamStillRunsTheReplayHooks) {
  CapturingOwner owner;
  RecordedCommandBuffer stream(owner, 0);
  EXPECT_EQ(stream.capacity_words(), 0u);
  EXPECT_TRUE(ReplayCalls(stream, 1, 2).empty());
  // ReplayCalls trims only its own copy, so the shared list still holds the two hook texts.
  EXPECT_EQ(captured.size(), 2u);
}

// An owner without GPU timing: the default hooks forward nothing, and a marker is not a call.
TEST(RecordedCommandBuffer, MarkerWithoutGpuTimingDoesNothing) {
  // The table is a local declared before the owner, so it is still there for as long as the owner
  // and the stream are used.
  const ui::vulkan::VulkanDevice::Functions functions = CapturingFunctions();
  TestStreamOwner owner(functions);
  RecordedCommandBuffer stream(owner, 4096);
  // The typed form is enough here, as the bucket is the only argument. The dispatch after it shows
  // that the replay moves on past the marker.
  stream.AppendCommand<recorded::GpuTimingMarker>(RecordedCommand::GpuTimingMarker)->bucket = 4;
  *stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch) = {1, 2, 3};
  // Replays directly and not through ReplayCalls, because that helper expects the two hook texts,
  // which this owner does not write.
  captured.clear();
  stream.Replay(kCommandBuffer, 0, 0);
  EXPECT_EQ(captured, std::vector<std::string>{"Dispatch 0xcb 1,2,3"});
  // A GPU timing object that was never initialised ignores the hooks as well.
  GpuTiming timing;
  owner.set_gpu_timing(&timing);
  // The first replay left its dispatch in the list, and without this the comparison below would
  // see it twice.
  captured.clear();
  stream.Replay(kCommandBuffer, 0, 0);
  EXPECT_EQ(captured, std::vector<std::string>{"Dispatch 0xcb 1,2,3"});
}

// Follows the capacity through both kinds of growth, by half and to the exact need, and checks
// that argument memory starts as zero even where old data was.
TEST(RecordedCommandBuffer, AppendsZeroFillAndGrowByHalf) {
  CapturingOwner owner;
  // 65 bytes reserve 8 words.
  RecordedCommandBuffer stream(owner, 65);
  // The reserve is given in bytes and rounded down to whole words: 65 / 8 = 8.
  ASSERT_EQ(stream.capacity_words(), 8u);
  // Dirty the storage, then reuse it: the new record's arguments are zero.
  std::memset(stream.AppendCommand(RecordedCommand(60), 56), 0xAB, 56);
  // The record just written took one header and seven argument words, so all 8 words have been
  // used. Reset leaves those bytes in place, which means that any zeros seen afterwards come from
  // the append.
  stream.Reset();
  // 13 bytes take two words. Both must be zero, including the three bytes past the requested size.
  auto* args = static_cast<const uint64_t*>(stream.AppendCommand(RecordedCommand::Draw, 13));
  EXPECT_EQ(args[0], 0u);
  EXPECT_EQ(args[1], 0u);
  stream.AppendCommand(RecordedCommand::Draw, 16);  // 6 words now
  // 9 needed: 8 + 4.
  stream.AppendCommand(RecordedCommand::Draw, 16);
  // The stream held 6 of 8 words and a draw needs 3 more. Half of the old capacity is added, which
  // is enough for the 9 words.
  EXPECT_EQ(stream.capacity_words(), 12u);
  // 9 + 41 needed, more than 12 + 6: exactly what is needed.
  stream.AppendCommand(RecordedCommand::PushConstants, 320);
  // 320 bytes are 40 words, and the header makes 41 on top of the 9 already there.
  EXPECT_EQ(stream.size_words(), 50u);
  EXPECT_EQ(stream.capacity_words(), 50u);
  // The records before the growth came along.
  const std::vector<std::string> calls = ReplayCalls(stream);
  // Three draws and one push of constants. The first draw was written before either growth, so its
  // text shows that the old words were copied.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "Draw 0xcb 0,0,0,0");
}

// After a reset, a stream is filled again without a new allocation, even if it had grown well
// beyond its first reserve.
TEST(RecordedCommandBuffer, ResetKeepsTheStorage) {
  CapturingOwner owner;
  RecordedCommandBuffer stream(owner, 256);
  // A draw takes three words, so 100 of them need 300, against the 32 words that 256 bytes
  // reserve. That forces several growths.
  for (int i = 0; i < 100; ++i) {
    stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw)->vertex_count = 3;
  }
  const size_t capacity = stream.capacity_words();
  // Taken after the last growth, since growing can move the words and would make an earlier
  // pointer useless for the comparison below.
  const uint64_t* storage = stream.words();
  ASSERT_GT(capacity, 256u / 8);
  stream.Reset();
  EXPECT_TRUE(stream.empty());
  EXPECT_EQ(stream.capacity_words(), capacity);
  stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw)->vertex_count = 6;
  // The same address after the new append shows that the old block is in use again and was not
  // replaced by another of the same size.
  EXPECT_EQ(stream.words(), storage);
  EXPECT_EQ(stream.capacity_words(), capacity);
  // Only the new draw is replayed. The hundred old ones still lie in the storage behind it, but
  // they are past the size that the reset set back.
  EXPECT_EQ(ReplayCalls(stream), std::vector<std::string>{"Draw 0xcb 6,0,0,0"});
}

// The exchange swaps whole streams of words, with size and capacity, between two buffers of the
// same owner.
TEST(RecordedCommandBuffer, ExchangedStreamsReplayEachOthersRecords) {
  CapturingOwner owner;
  // The reserves differ on purpose, 128 words against 8, so that the capacities show which storage
  // each buffer holds after the exchange.
  RecordedCommandBuffer current(owner, 1024);
  RecordedCommandBuffer pooled(owner, 64);
  *current.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch) = {1, 1, 1};
  *current.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {3, 1, 0, 0};
  *pooled.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch) = {9, 9, 9};
  const uint64_t* current_storage = current.words();
  const uint64_t* pooled_storage = pooled.words();
  current.ExchangeWords(pooled);
  // Equal addresses mean that the storage blocks changed places and no words were copied.
  EXPECT_EQ(pooled.words(), current_storage);
  EXPECT_EQ(current.words(), pooled_storage);
  EXPECT_EQ(current.capacity_words(), 8u);
  EXPECT_EQ(pooled.capacity_words(), 128u);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its comma and see too many macro arguments.
  EXPECT_EQ(ReplayCalls(pooled),
            (std::vector<std::string>{"Dispatch 0xcb 1,1,1", "Draw 0xcb 3,1,0,0"}));
  EXPECT_EQ(ReplayCalls(current), std::vector<std::string>{"Dispatch 0xcb 9,9,9"});
  // The hand-over's usual shape: the job's stream is reset, the current one goes on empty.
  pooled.Reset();
  // Both buffers are emptied but keep the blocks they got in the exchange, so recording goes on in
  // the one that came from the pool.
  current.Reset();
  *current.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {4, 1, 0, 0};
  // Draws recorded into the current stream must not appear in the other one, as the two no longer
  // share anything but their owner.
  EXPECT_TRUE(ReplayCalls(pooled).empty());
  EXPECT_EQ(ReplayCalls(current), std::vector<std::string>{"Draw 0xcb 4,1,0,0"});
}

}  // namespace
}  // namespace qov::graphics::vulkan
