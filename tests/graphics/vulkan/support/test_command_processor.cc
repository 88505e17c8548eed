/*
 * Commands are recorded into a stream between BeginSubmission and EndSubmission, and EndSubmission
 * replays them into a Vulkan command buffer, submits it and normally waits for its fence. Whatever
 * the GPU may still use is tagged with a submission number: command buffers, transient sets,
 * upload pages, and objects queued for destruction. CheckSubmissionFenceAndDeviceLoss notices when
 * the completed number advances, tells the hooks, then recycles or destroys what is due. Barriers
 * gather separately and enter the stream at the next flush, which also ends an active render pass.
 * HoldSubmissions and ReleaseSubmissions put a host event in front of the replayed commands so
 * that a test can keep work in flight.
 */
#include "test_command_processor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "graphics/vulkan/vulkan_command_processor.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan::testing {

namespace {

// Transient set pages: storage buffers only, two per set at most.
constexpr uint32_t kTransientPageSets = 64;
// Sized for the worst case, 64 sets of two buffers each, or 128 descriptors, so a page runs out of
// sets no sooner than it must and never out of descriptors first.
constexpr uint32_t kTransientPageDescriptors = 2 * kTransientPageSets;

// Event entries, which the device's table leaves out.
template <typename Function>
Function DeviceFunction(const ui::vulkan::VulkanDevice& device, const char* name) {
  // The loader returns an untyped function pointer, or null for a name it does not know; the
  // caller must pass the PFN type that matches the name.
  return reinterpret_cast<Function>(
      device.vulkan_instance()->functions().vkGetDeviceProcAddr(device.device(), name));
}

}  // namespace

// Each early return leaves initialized_ false and the allocator and upload pool null, which the
// methods that hand out sets, uploads and reclaimed pages check for.
TestCommandProcessor::TestCommandProcessor(const ui::vulkan::VulkanDevice& device)
    : device_(device), stream_(*this), tracker_(device) {
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  // One command buffer is made up front so that a device that cannot provide any is noticed here,
  // then it goes to the free list for the first submission.
  CommandBuffer command_buffer;
  if (!AcquireCommandBuffer(command_buffer)) {
    return;
  }
  writable_command_buffers_.push_back(command_buffer);
  for (size_t i = 0; i < kTransientLayoutCount; ++i) {
    // Layout i uses the first i + 1 entries: index 0 has binding 0 alone, index 1 has bindings 0
    // and 1. The array holds two, so the enumeration of layouts must not grow past two without
    // enlarging it.
    VkDescriptorSetLayoutBinding bindings[2];
    for (uint32_t b = 0; b < 2; ++b) {
      bindings[b] = {b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo layout_info = {
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout_info.bindingCount = uint32_t(i + 1);
    layout_info.pBindings = bindings;
    if (dfn.vkCreateDescriptorSetLayout(device.device(), &layout_info, nullptr,
                                        &transient_set_layouts_[i]) != VK_SUCCESS) {
      // The output handle is not meaningful after a failure, and the destructor destroys every
      // handle that is not null.
      transient_set_layouts_[i] = VK_NULL_HANDLE;
      return;
    }
  }
  const VkDescriptorPoolSize page_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                          kTransientPageDescriptors};
  transient_set_allocator_ = std::make_unique<ui::vulkan::LinkedTypeDescriptorSetAllocator>(
      device, &page_size, 1, kTransientPageSets);
  upload_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
      device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                  VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                  VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
  initialized_ = true;
}

TestCommandProcessor::~TestCommandProcessor() {
  // Held submissions wait for the event on the GPU, so without this the wait on the next line
  // would not end.
  ReleaseSubmissions();
  AwaitAllSubmissionsCompleted();
  tracker_.Shutdown();
  // Nothing is in flight now; what an open submission recorded was never submitted.
  transient_set_allocator_.reset();
  upload_pool_.reset();
  // Passing true ignores the submission numbers, since entries tagged with a submission that was
  // never made would otherwise stay queued.
  RunDeferredDestruction(true);
  const VkDevice vk_device = device_.device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  for (VkDescriptorSetLayout layout : transient_set_layouts_) {
    if (layout != VK_NULL_HANDLE) {
      dfn.vkDestroyDescriptorSetLayout(vk_device, layout, nullptr);
    }
  }
  if (hold_event_ != VK_NULL_HANDLE) {
    DeviceFunction<PFN_vkDestroyEvent>(device_, "vkDestroyEvent")(vk_device, hold_event_, nullptr);
  }
  // Buffers still listed as submitted join the free ones so that one loop destroys every pool;
  // destroying a pool also frees the command buffer allocated from it.
  for (const SubmittedCommandBuffer& submitted : submitted_command_buffers_) {
    writable_command_buffers_.push_back(submitted.command_buffer);
  }
  for (const CommandBuffer& command_buffer : writable_command_buffers_) {
    dfn.vkDestroyCommandPool(vk_device, command_buffer.pool, nullptr);
  }
}

// Takes a free buffer if there is one and otherwise creates a pool with a single buffer in it. One
// pool per buffer lets EndSubmission reset the whole pool without touching a buffer that is still
// in flight. The caller owns the result until it puts it in one of the two lists.
bool TestCommandProcessor::AcquireCommandBuffer(CommandBuffer& command_buffer) {
  if (!writable_command_buffers_.empty()) {
    command_buffer = writable_command_buffers_.back();
    writable_command_buffers_.pop_back();
    return true;
  }
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = device_.queue_family_graphics_compute();
  VkCommandPool pool;
  if (dfn.vkCreateCommandPool(device_.device(), &pool_info, nullptr, &pool) != VK_SUCCESS) {
    return false;
  }
  VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer_info.commandPool = pool;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  VkCommandBuffer buffer;
  if (dfn.vkAllocateCommandBuffers(device_.device(), &buffer_info, &buffer) != VK_SUCCESS) {
    // Neither list knows the pool yet, so it has to be destroyed here or nothing would do it.
    dfn.vkDestroyCommandPool(device_.device(), pool, nullptr);
    return false;
  }
  command_buffer = {pool, buffer};
  return true;
}

uint64_t TestCommandProcessor::GetCurrentSubmission() const {
  // The number the open submission will carry, or the next one if none is open. With 3 completed
  // and 2 in flight, submissions 4 and 5 are pending and this gives 6.
  return GetCompletedSubmission() + GetSubmissionsInFlight() + 1;
}

uint64_t TestCommandProcessor::GetCompletedSubmission() const {
  return tracker_.GetCompletedSubmission();
}

uint64_t TestCommandProcessor::GetSubmissionsInFlight() const {
  return tracker_.fences_in_flight();
}

bool TestCommandProcessor::BeginSubmission(bool is_guest_command) {
  // Calling this again while a submission is open changes nothing here, so callers can ask for a
  // submission whenever they need one.
  if (!submission_open_) {
    submission_open_ = true;
    stream_.Reset();
    // A fresh command buffer inherits no bound pipeline, viewport, scissor or render pass, so the
    // remembered state is dropped; keeping it would make the first bind look like a repeat and be
    // skipped. Pending barriers are not dropped and go into this submission.
    render_pass_active_ = false;
    current_render_pass_ = VK_NULL_HANDLE;
    current_framebuffer_ = nullptr;
    current_compute_pipeline_ = VK_NULL_HANDLE;
    current_graphics_pipeline_ = VK_NULL_HANDLE;
    viewport_dirty_ = true;
    scissor_dirty_ = true;
    for (const Hooks& hooks : hooks_) {
      if (hooks.begin_submission) {
        hooks.begin_submission();
      }
    }
  }
  // The frame opens after the submission, so begin_frame hooks can already record into the stream.
  // A frame may span several submissions, because only a swap closes it.
  if (is_guest_command && !frame_open_) {
    frame_open_ = true;
    for (const Hooks& hooks : hooks_) {
      if (hooks.begin_frame) {
        hooks.begin_frame();
      }
    }
  }
  return true;
}

bool TestCommandProcessor::EndSubmission(bool is_swap) {
  // A swap with no open frame closes just the submission. A frame can also end with no submission
  // open, in which case only the frame steps below run.
  const bool ends_frame = is_swap && frame_open_;
  if (ends_frame) {
    for (const Hooks& hooks : hooks_) {
      if (hooks.end_frame) {
        hooks.end_frame();
      }
    }
  }
  bool result = true;
  // Requires a processor that reported initialized(), since the upload pool is used directly
  // below.
  if (submission_open_) {
    // The flush ends the pass only if barriers are pending, so the pass is then ended explicitly.
    // The end_submission hooks therefore record outside any render pass.
    FlushPendingBarriers();
    EndRenderPass();
    for (const Hooks& hooks : hooks_) {
      if (hooks.end_submission) {
        hooks.end_submission();
      }
    }
    const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
    // Read before a fence is acquired, because the fence counts as in flight and would move the
    // current number on by one.
    const uint64_t submission = GetCurrentSubmission();
    // Upload data written by the CPU must be flushed before the queue submit for the GPU to see
    // it.
    upload_pool_->FlushWrites();
    CommandBuffer command_buffer;
    VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    result = AcquireCommandBuffer(command_buffer);
    if (result) {
      // The pool was created without the flag for resetting single buffers, so a reused buffer can
      // only be made recordable again through its pool.
      result = dfn.vkResetCommandPool(device_.device(), command_buffer.pool, 0) == VK_SUCCESS &&
               dfn.vkBeginCommandBuffer(command_buffer.buffer, &begin_info) == VK_SUCCESS;
      if (result && holding_) {
        // Recorded ahead of the replayed commands so that none of them starts before the host sets
        // the event. It passes no memory barriers and only delays execution.
        cmd_wait_events_(command_buffer.buffer, 1, &hold_event_, VK_PIPELINE_STAGE_HOST_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0, nullptr, 0, nullptr);
      }
      if (result) {
        stream_.Replay(command_buffer.buffer, current_frame_, submission);
        result = dfn.vkEndCommandBuffer(command_buffer.buffer) == VK_SUCCESS;
      }
      if (result) {
        ui::vulkan::SubmissionTracker::FenceTicket ticket = tracker_.AcquireFence();
        result = ticket.fence() != VK_NULL_HANDLE;
        if (result) {
          VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
          submit.commandBufferCount = 1;
          submit.pCommandBuffers = &command_buffer.buffer;
          ui::vulkan::VulkanDevice::LockedQueue queue =
              device_.AcquireQueue(device_.queue_family_graphics_compute(), 0);
          if (device_.QueueSubmit(queue.queue(), 1, &submit, ticket.fence()) != VK_SUCCESS) {
            // The fence was never submitted and nothing will signal it, so the ticket is given up
            // rather than left for a later wait.
            ticket.Abandon();
            result = false;
          }
        }
      }
      if (result) {
        submitted_command_buffers_.push_back({submission, command_buffer});
      } else {
        // A buffer left half recorded by a failure can be reused, because its pool is reset before
        // the next recording.
        writable_command_buffers_.push_back(command_buffer);
      }
    }
    // The stream is emptied and the submission closed even after a failure: the recorded commands
    // are lost, not retried.
    stream_.Reset();
    submission_open_ = false;
  }
  if (ends_frame) {
    frame_open_ = false;
    // The frame completes with its last submission.
    closed_frames_.push_back({current_frame_, GetCurrentSubmission() - 1});
    ++current_frame_;
  }
  // Runs after the frame was added to closed_frames_, so awaiting its last submission here also
  // completes the frame. Passing 0 only polls, which is what held submissions need.
  if (result) {
    // Held submissions stay in flight; the others are awaited.
    CheckSubmissionFenceAndDeviceLoss(holding_ ? 0 : GetCurrentSubmission() - 1);
  }
  return result;
}

bool TestCommandProcessor::AwaitAllSubmissionsCompleted() {
  const uint64_t last = tracker_.GetCurrentSubmission() - 1;
  // A last number of 0 means that nothing was submitted yet, so there is nothing to wait for and
  // that counts as success.
  const bool result = last == 0 || tracker_.WaitForSubmission(last);
  CheckSubmissionFenceAndDeviceLoss(0);
  return result && tracker_.fences_in_flight() == 0;
}

void TestCommandProcessor::CheckSubmissionFenceAndDeviceLoss(uint64_t await_submission) {
  // Only a number already handed to the queue can be awaited. With the tracker's current
  // submission at 5, asking for 4 waits, while 0 or 5 just polls the fences.
  if (await_submission != 0 && await_submission < tracker_.GetCurrentSubmission()) {
    tracker_.WaitForSubmission(await_submission);
  } else {
    tracker_.UpdateCompletedSubmission();
  }
  const uint64_t completed = tracker_.GetCompletedSubmission();
  // Frames are queued in closing order, so the loop can stop at the first unfinished one. If
  // frames 1 and 2 closed with submissions 3 and 5 and 4 has completed, completed_frame_ becomes
  // 1.
  while (!closed_frames_.empty() && closed_frames_.front().last_submission <= completed) {
    completed_frame_ = closed_frames_.front().frame;
    closed_frames_.pop_front();
  }
  // The tracker also retires what finished when it hands out a fence: what the hooks last saw
  // is the reference.
  if (completed == reported_completed_submission_) {
    return;
  }
  // Stored before the hooks run, so a hook that calls back into this method with no further
  // progress returns early instead of notifying everyone again.
  reported_completed_submission_ = completed;
  for (const Hooks& hooks : hooks_) {
    if (hooks.completed_submission_updated) {
      hooks.completed_submission_updated();
    }
  }
  ReclaimCompleted();
  RunDeferredDestruction(false);
}

void TestCommandProcessor::ReclaimCompleted() {
  const uint64_t completed = GetCompletedSubmission();
  // Entries are added in submission order, so checking the front is enough and the first entry
  // still in flight ends the loop.
  while (!submitted_command_buffers_.empty() &&
         submitted_command_buffers_.front().submission <= completed) {
    writable_command_buffers_.push_back(submitted_command_buffers_.front().command_buffer);
    submitted_command_buffers_.pop_front();
  }
  while (!transient_sets_in_use_.empty() &&
         transient_sets_in_use_.front().submission <= completed) {
    // This is a reference into the queue, so the entry may be popped only after its set and layout
    // have been used.
    const TransientSet& used = transient_sets_in_use_.front();
    transient_sets_free_[size_t(used.layout)].push_back(used.set);
    transient_sets_in_use_.pop_front();
  }
  // Null when the constructor returned early.
  if (upload_pool_) {
    upload_pool_->Reclaim(completed);
  }
}

// Reuses a set from the layout's free list before asking the allocator for a new one. A reused set
// still holds its earlier descriptors, so the caller has to write all its bindings. Returns null
// for an index outside the layouts, without an allocator, or when allocation fails.
VkDescriptorSet TestCommandProcessor::AllocateTransientDescriptorSet(
    TransientDescriptorSetLayout layout) {
  const size_t index = size_t(layout);
  if (index >= kTransientLayoutCount || !transient_set_allocator_) {
    return VK_NULL_HANDLE;
  }
  std::vector<VkDescriptorSet>& free_sets = transient_sets_free_[index];
  VkDescriptorSet set;
  if (!free_sets.empty()) {
    set = free_sets.back();
    free_sets.pop_back();
  } else {
    // One storage buffer per binding.
    const VkDescriptorPoolSize counts = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, uint32_t(index + 1)};
    set = transient_set_allocator_->Allocate(transient_set_layouts_[index], &counts, 1);
    if (set == VK_NULL_HANDLE) {
      return VK_NULL_HANDLE;
    }
  }
  // Tagged with the current submission so that the set cannot be handed out again until the GPU
  // has finished with it.
  transient_sets_in_use_.push_back({GetCurrentSubmission(), layout, set});
  return set;
}

uint8_t* TestCommandProcessor::RequestUpload(uint64_t size, uint64_t alignment,
                                             VkBuffer& buffer_out, VkDeviceSize& offset_out) {
  if (!upload_pool_) {
    return nullptr;
  }
  return upload_pool_->Request(GetCurrentSubmission(), size, alignment, buffer_out, offset_out);
}

bool TestCommandProcessor::HoldSubmissions() {
  if (holding_) {
    return true;
  }
  const VkDevice vk_device = device_.device();
  // The event is created on the first hold and reused afterwards. A new event starts unsignalled,
  // so only the reuse path has to reset it.
  if (hold_event_ == VK_NULL_HANDLE) {
    cmd_wait_events_ = DeviceFunction<PFN_vkCmdWaitEvents>(device_, "vkCmdWaitEvents");
    VkEventCreateInfo event_info = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    if (!cmd_wait_events_ || DeviceFunction<PFN_vkCreateEvent>(device_, "vkCreateEvent")(
                                 vk_device, &event_info, nullptr, &hold_event_) != VK_SUCCESS) {
      hold_event_ = VK_NULL_HANDLE;
      ADD_FAILURE() << "no event to hold submissions with";
      return false;
    }
  } else {
    // Submissions released before may still be about to wait for the event.
    AwaitAllSubmissionsCompleted();
    DeviceFunction<PFN_vkResetEvent>(device_, "vkResetEvent")(vk_device, hold_event_);
  }
  holding_ = true;
  return true;
}

// Setting the event lets the waiting submissions proceed but does not wait for them; a later check
// or await picks up their completion. The event stays set until the next hold resets it.
void TestCommandProcessor::ReleaseSubmissions() {
  if (!holding_) {
    return;
  }
  holding_ = false;
  DeviceFunction<PFN_vkSetEvent>(device_, "vkSetEvent")(device_.device(), hold_event_);
}

bool TestCommandProcessor::AddBufferBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                                            VkPipelineStageFlags src_stage_mask,
                                            VkPipelineStageFlags dst_stage_mask,
                                            VkAccessFlags src_access_mask,
                                            VkAccessFlags dst_access_mask,
                                            uint32_t src_queue_family, uint32_t dst_queue_family,
                                            bool skip_if_equal) {
  // Returns false when nothing was queued. Equal stages and accesses do not always mean that no
  // barrier is needed: two writes in a row still need one, and the caller asks for it by passing
  // skip_if_equal as false.
  if (skip_if_equal && src_stage_mask == dst_stage_mask && src_access_mask == dst_access_mask &&
      src_queue_family == dst_queue_family) {
    return false;
  }
  VkBufferMemoryBarrier barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  barrier.srcAccessMask = src_access_mask;
  barrier.dstAccessMask = dst_access_mask;
  barrier.srcQueueFamilyIndex = src_queue_family;
  barrier.dstQueueFamilyIndex = dst_queue_family;
  barrier.buffer = buffer;
  barrier.offset = offset;
  barrier.size = size;
  pending_buffer_barriers_.push_back(barrier);
  // The flush issues one barrier command, so stage masks are merged over all pending barriers.
  // Transfer to compute plus compute to host becomes transfer and compute to compute and host:
  // wider than either alone, but covering both.
  pending_src_stages_ |= src_stage_mask;
  pending_dst_stages_ |= dst_stage_mask;
  return true;
}

bool TestCommandProcessor::FlushPendingBarriers() {
  // Returning before EndRenderPass matters: with nothing pending, an active pass stays open.
  if (pending_buffer_barriers_.empty() && pending_image_barriers_.empty()) {
    return false;
  }
  // The gathered barriers are not limited to what a render pass instance permits inside it, so the
  // pass is closed first.
  EndRenderPass();
  // Stage masks of zero are not valid for this command without the synchronization2 feature, so an
  // empty source becomes the top of the pipe and an empty destination the bottom.
  stream_.AppendPipelineBarrier(
      pending_src_stages_ ? pending_src_stages_
                          : VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
      pending_dst_stages_ ? pending_dst_stages_
                          : VkPipelineStageFlags{VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
      0, 0, nullptr, uint32_t(pending_buffer_barriers_.size()), pending_buffer_barriers_.data(),
      uint32_t(pending_image_barriers_.size()), pending_image_barriers_.data());
  pending_buffer_barriers_.clear();
  pending_image_barriers_.clear();
  pending_src_stages_ = 0;
  pending_dst_stages_ = 0;
  return true;
}

void TestCommandProcessor::EndRenderPass() {
  // Counted before the check, so calls with no active pass count too. An EndSubmission with
  // barriers pending adds two: one from the flush and one of its own.
  ++render_pass_ends_;
  if (!render_pass_active_) {
    return;
  }
  // A null render pass while one is active marks dynamic rendering, which needs the other end
  // command.
  if (current_render_pass_ != VK_NULL_HANDLE) {
    stream_.AppendCommand(RecordedCommand::EndRenderPass, 0);
  } else {
    stream_.AppendCommand(RecordedCommand::EndRendering, 0);
  }
  render_pass_active_ = false;
  current_render_pass_ = VK_NULL_HANDLE;
  current_framebuffer_ = nullptr;
}

bool TestCommandProcessor::AddImageBarrier(VkImage image, const VkImageSubresourceRange& range,
                                           VkPipelineStageFlags src_stage_mask,
                                           VkPipelineStageFlags dst_stage_mask,
                                           VkAccessFlags src_access_mask,
                                           VkAccessFlags dst_access_mask, VkImageLayout old_layout,
                                           VkImageLayout new_layout, uint32_t src_queue_family,
                                           uint32_t dst_queue_family, bool skip_if_equal) {
  // Unlike buffers, images also compare layouts, so a layout transition is queued even when stages
  // and accesses match.
  if (skip_if_equal && src_stage_mask == dst_stage_mask && src_access_mask == dst_access_mask &&
      old_layout == new_layout && src_queue_family == dst_queue_family) {
    return false;
  }
  VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = src_access_mask;
  barrier.dstAccessMask = dst_access_mask;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = src_queue_family;
  barrier.dstQueueFamilyIndex = dst_queue_family;
  barrier.image = image;
  barrier.subresourceRange = range;
  pending_image_barriers_.push_back(barrier);
  pending_src_stages_ |= src_stage_mask;
  pending_dst_stages_ |= dst_stage_mask;
  return true;
}

void TestCommandProcessor::BeginRenderTargetCachePass(VkRenderPass render_pass,
                                                      const Framebuffer& framebuffer,
                                                      VkImageView view, bool is_depth) {
  // This comes before the check for reuse because a flush with pending barriers ends the pass, and
  // a new one must then begin.
  FlushPendingBarriers();
  const bool dynamic_rendering =
      cvars::vulkan_dynamic_rendering && device_.properties().dynamicRendering;
  // Continues the open pass when the target is the same. The framebuffer is compared by address,
  // so the object must stay in place while its pass is open.
  if (render_pass_active_ && current_framebuffer_ == &framebuffer &&
      current_render_pass_ == (dynamic_rendering ? VK_NULL_HANDLE : render_pass)) {
    return;
  }
  // Checked here so that render_pass_ends_ does not grow when there is no pass to end.
  if (render_pass_active_) {
    EndRenderPass();
  }
  const VkRect2D area = {{0, 0}, framebuffer.host_extent};
  if (dynamic_rendering) {
    VkRenderingAttachmentInfo attachment = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = view;
    attachment.imageLayout = is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                      : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Loading and storing keep what earlier passes drew, since a pass may be ended by a barrier
    // and begun again on the same target.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = area;
    info.layerCount = 1;
    if (is_depth) {
      // Depth and stencil share one view and one layout, so the same attachment serves both.
      info.pDepthAttachment = &attachment;
      info.pStencilAttachment = &attachment;
    } else {
      info.colorAttachmentCount = 1;
      info.pColorAttachments = &attachment;
    }
    stream_.AppendBeginRendering(info);
    current_render_pass_ = VK_NULL_HANDLE;
  } else {
    auto* begin =
        stream_.AppendCommand<recorded::BeginRenderPass>(RecordedCommand::BeginRenderPass);
    begin->render_pass = render_pass;
    begin->framebuffer = framebuffer.framebuffer;
    begin->render_area = area;
    begin->contents = VK_SUBPASS_CONTENTS_INLINE;
    current_render_pass_ = render_pass;
  }
  current_framebuffer_ = &framebuffer;
  render_pass_active_ = true;
}

void TestCommandProcessor::QueueSparseBufferBinds(VkBuffer buffer, uint32_t bind_count,
                                                  const VkSparseMemoryBind* binds,
                                                  VkPipelineStageFlags wait_stage_mask) {
  // The binds are copied into the entry, so the caller's array need not outlive the call.
  sparse_binds_.push_back({buffer, {binds, binds + bind_count}, wait_stage_mask});
}

// Null handles are ignored. Others are tagged with the current submission, because the open stream
// may refer to them. With 5 completed, 2 in flight and none open, the tag is 8, so the handle
// outlives both pending submissions.
template <typename Handle>
void TestCommandProcessor::Defer(std::deque<Deferred<Handle>>& queue, Handle handle) {
  if (handle == VK_NULL_HANDLE) {
    return;
  }
  queue.push_back({GetCurrentSubmission(), handle});
  if (!submission_open_ && GetSubmissionsInFlight() == 0) {
    // Nothing can still use it: the current submission has not started.
    queue.back().submission = GetCompletedSubmission();
    // With 7 completed and nothing open or in flight, the tag drops from 8 to 7, which makes the
    // entry due in this very call.
    RunDeferredDestruction(false);
  }
}

void TestCommandProcessor::DestroyBufferAfterSubmission(VkBuffer buffer) {
  Defer(deferred_buffers_, buffer);
}
void TestCommandProcessor::FreeMemoryAfterSubmission(VkDeviceMemory memory) {
  Defer(deferred_memory_, memory);
}
void TestCommandProcessor::DestroyImageAfterSubmission(VkImage image) {
  Defer(deferred_images_, image);
}
void TestCommandProcessor::DestroyImageViewAfterSubmission(VkImageView image_view) {
  Defer(deferred_image_views_, image_view);
}
void TestCommandProcessor::DestroyFramebufferAfterSubmission(VkFramebuffer framebuffer) {
  Defer(deferred_framebuffers_, framebuffer);
}

void TestCommandProcessor::RunDeferredDestruction(bool all) {
  const uint64_t completed = GetCompletedSubmission();
  const VkDevice vk_device = device_.device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  // Each queue is drained from the front and stops at the first entry that is not due, so a later
  // entry waits for those ahead of it.
  auto run = [&](auto& queue, auto destroy) {
    while (!queue.empty() && (all || queue.front().submission <= completed)) {
      destroy(vk_device, queue.front().handle, nullptr);
      queue.pop_front();
    }
  };
  // Users go before what they use: framebuffers before their views, views before images, and
  // buffers and images before the memory bound to them.
  run(deferred_framebuffers_, dfn.vkDestroyFramebuffer);
  run(deferred_image_views_, dfn.vkDestroyImageView);
  run(deferred_buffers_, dfn.vkDestroyBuffer);
  run(deferred_images_, dfn.vkDestroyImage);
  run(deferred_memory_, dfn.vkFreeMemory);
}

std::vector<uint8_t> TestCommandProcessor::ReadBuffer(VkBuffer buffer, VkDeviceSize offset,
                                                      uint32_t length) {
  VkBuffer readback;
  VkDeviceMemory readback_memory;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device_, length, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory)) {
    ADD_FAILURE() << "no read-back buffer of " << length << " bytes";
    return {};
  }
  if (holding_) {
    ADD_FAILURE() << "a read-back while submissions are held would never complete";
    return {};
  }
  // If a submission is already open, the copy joins it and closes it; otherwise one is opened just
  // for the copy. Neither call opens or closes a frame.
  BeginSubmission(false);
  FlushPendingBarriers();
  *stream_.AppendCopyBuffer(buffer, readback, 1) = {offset, 0, length};
  // Queued after the copy and flushed by EndSubmission, this makes the transfer write available to
  // the host read. A finished fence alone does not do that.
  AddBufferBarrier(readback, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_ACCESS_HOST_READ_BIT, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                   false);
  std::vector<uint8_t> bytes;
  void* mapping = nullptr;
  if (!EndSubmission(false)) {
    ADD_FAILURE() << "the read-back submission failed";
  } else if (device_.functions().vkMapMemory(device_.device(), readback_memory, 0, VK_WHOLE_SIZE, 0,
                                             &mapping) != VK_SUCCESS) {
    ADD_FAILURE() << "the read-back memory cannot be mapped";
  } else {
    bytes.assign(static_cast<const uint8_t*>(mapping),
                 static_cast<const uint8_t*>(mapping) + length);
  }
  // Awaited already: destroyed at once.
  DestroyBufferAfterSubmission(readback);
  // Freeing the memory also unmaps it, so no separate unmap is needed; the bytes were copied out
  // above.
  FreeMemoryAfterSubmission(readback_memory);
  return bytes;
}

// Walks the stream record by record. A header word holds the command in its low 32 bits and the
// count of argument words in its high 32 bits: a count of 3 at word 10 puts the arguments at 11 to
// 13 and the next header at 14. The pointers lead into the stream itself, so read them before
// recording more or ending the submission.
std::vector<const void*> TestCommandProcessor::FindRecorded(RecordedCommand command) const {
  std::vector<const void*> found;
  const uint64_t* words = stream_.words();
  for (size_t i = 0; i < stream_.size_words();) {
    const uint64_t header = words[i];
    if (uint32_t(header) == uint32_t(command)) {
      found.push_back(words + i + 1);
    }
    i += 1 + size_t(header >> 32);
  }
  return found;
}

size_t TestCommandProcessor::CountRecorded(RecordedCommand command) const {
  return FindRecorded(command).size();
}

// Render target cache: compute pipeline binds.
void TestCommandProcessor::BindComputePipeline(VkPipeline pipeline) {
  // BeginSubmission clears the remembered pipeline, so the first bind of a submission is recorded
  // even if the previous one ended with the same pipeline.
  if (pipeline == current_compute_pipeline_) {
    return;
  }
  auto* bind = stream_.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
  bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
  bind->pipeline = pipeline;
  current_compute_pipeline_ = pipeline;
}

// Render target cache: graphics pipelines and their dynamic state.
void TestCommandProcessor::BindNonCacheGraphicsPipeline(VkPipeline pipeline,
                                                        bool has_dynamic_depth_bias,
                                                        bool has_dynamic_blend_constants,
                                                        bool has_dynamic_stencil) {
  // Counted before the check for repeats: binding one pipeline twice without dynamic stencil
  // counts two but records a single bind.
  if (!has_dynamic_depth_bias || !has_dynamic_blend_constants || !has_dynamic_stencil) {
    ++non_cache_dynamic_state_resets_;
  }
  if (pipeline == current_graphics_pipeline_) {
    return;
  }
  auto* bind = stream_.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
  bind->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
  bind->pipeline = pipeline;
  current_graphics_pipeline_ = pipeline;
}

void TestCommandProcessor::SetViewport(const VkViewport& viewport) {
  // Compared as floats: a NaN never equals the current value and is recorded each time.
  if (!viewport_dirty_) {
    viewport_dirty_ = viewport.x != current_viewport_.x || viewport.y != current_viewport_.y ||
                      viewport.width != current_viewport_.width ||
                      viewport.height != current_viewport_.height ||
                      viewport.minDepth != current_viewport_.minDepth ||
                      viewport.maxDepth != current_viewport_.maxDepth;
  }
  if (!viewport_dirty_) {
    return;
  }
  current_viewport_ = viewport;
  // The extra size reserves room for one viewport right behind the fixed arguments, where the copy
  // to set + 1 puts it.
  auto* set = stream_.AppendCommand<recorded::SetViewport>(RecordedCommand::SetViewport,
                                                           sizeof(VkViewport));
  set->first_viewport = 0;
  set->viewport_count = 1;
  std::memcpy(set + 1, &viewport, sizeof(viewport));
  viewport_dirty_ = false;
}

void TestCommandProcessor::SetScissor(const VkRect2D& scissor) {
  // Works like the viewport, with integer fields: after a submission opens, the first scissor is
  // recorded, and later ones only if an offset or extent differs.
  if (!scissor_dirty_) {
    scissor_dirty_ = scissor.offset.x != current_scissor_.offset.x ||
                     scissor.offset.y != current_scissor_.offset.y ||
                     scissor.extent.width != current_scissor_.extent.width ||
                     scissor.extent.height != current_scissor_.extent.height;
  }
  if (!scissor_dirty_) {
    return;
  }
  current_scissor_ = scissor;
  auto* set =
      stream_.AppendCommand<recorded::SetScissor>(RecordedCommand::SetScissor, sizeof(VkRect2D));
  set->first_scissor = 0;
  set->scissor_count = 1;
  // The rectangle follows the fixed arguments in the space reserved by the extra size, matching a
  // scissor_count of 1.
  std::memcpy(set + 1, &scissor, sizeof(scissor));
  scissor_dirty_ = false;
}

}  // namespace qov::graphics::vulkan::testing
