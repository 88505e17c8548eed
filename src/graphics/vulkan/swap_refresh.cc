// The swap's recorded work: the FXAA source image and the refresher that turns the guest's front
// buffer into the presenter's output image.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/logging.h"
#include "graphics/vulkan/swap_resources.h"
#include "graphics/vulkan/swap_shaders.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace util = ui::vulkan::util;

namespace {

// The GPU timing bucket of presentation.
constexpr uint32_t kGpuTimingBucketPresent = 10;

// Covers every mip level and layer of a color image, so the barriers below move whole images and
// never leave a part in another layout.
constexpr VkImageSubresourceRange kColorRange = {
    VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};

// Process-wide: each is reported once, whichever processor meets it.
std::atomic<bool> fxaa_pipelines_missing_logged{false};
std::atomic<bool> fxaa_image_failure_logged{false};
std::atomic<bool> compute_red_blue_missing_logged{false};
std::atomic<bool> graphics_red_blue_missing_logged{false};

// The exchange returns the old value, so exactly one caller sees false and gets true back, even
// when several threads race. Relaxed order is enough because the flag guards no other data.
bool FirstTime(std::atomic<bool>& logged) {
  return !logged.exchange(true, std::memory_order_relaxed);
}

}  // namespace

// Computes one dimension of the output by applying the shown part of the unscaled size to the
// scaled size, rounded to nearest. With scaled 2560, unscaled 1280 and frontbuffer 640 the result
// is 1280. A front buffer larger than the unscaled size counts as the unscaled size, which gives
// the full scaled size.
uint32_t SwapOutputSize(uint32_t scaled, uint32_t unscaled, uint32_t frontbuffer) {
  // An unknown front buffer size is taken as the whole unscaled size. It stays zero only when both
  // are zero, and then the scaled size is used as it is.
  if (frontbuffer == 0) {
    frontbuffer = unscaled;
  }
  uint32_t output;
  if (scaled == 0 || frontbuffer == 0) {
    output = scaled;
  } else if (unscaled == 0) {
    output = std::min(scaled, frontbuffer);
  } else {
    // 64-bit: the product of two guest sizes does not fit 32 bits.
    const uint64_t share =
        (uint64_t(scaled) * std::min(unscaled, frontbuffer) + unscaled / 2) / unscaled;
    // Half the divisor was added before dividing, so 3 * 1 / 2 becomes (3 + 1) / 2 = 2. The lower
    // bound keeps a tiny share visible: scaled 1, unscaled 1000, frontbuffer 1 divides to 0 and is
    // raised to 1.
    output = uint32_t(std::clamp<uint64_t>(share, 1, scaled));
  }
  // Zero gets here only with a zero scaled size. The front buffer size then stands in, so the
  // result is zero only when all three inputs are.
  if (output == 0) {
    output = scaled ? scaled : frontbuffer;
  }
  return output;
}

// Makes fxaa_image_ exist at exactly this size and returns whether it does. An image of the same
// size is kept with its tracked layout and last access, while another size replaces it. On failure
// no image is left and the stored size is zero, so the next call tries again.
bool SwapResources::EnsureFxaaSourceImage(VulkanCommandProcessorServices& services, uint32_t width,
                                          uint32_t height) {
  if (width == 0 || height == 0) {
    return false;
  }
  if (fxaa_image_ != VK_NULL_HANDLE && fxaa_width_ == width && fxaa_height_ == height) {
    return true;
  }
  if (fxaa_image_ != VK_NULL_HANDLE) {
    if (fxaa_last_submission_ > services.GetCompletedSubmission()) {
      // The GPU may still read it: gone once the submissions up to now have completed.
      services.DestroyImageViewAfterSubmission(fxaa_view_);
      services.DestroyImageAfterSubmission(fxaa_image_);
      services.FreeMemoryAfterSubmission(fxaa_memory_);
      // The deferred destruction now owns these handles. Clearing them leaves
      // DestroyFxaaSourceImage below nothing to destroy at once, only the stored size to reset.
      fxaa_view_ = VK_NULL_HANDLE;
      fxaa_image_ = VK_NULL_HANDLE;
      fxaa_memory_ = VK_NULL_HANDLE;
    }
    DestroyFxaaSourceImage();
  }
  // The tracked state belongs to the old image. A new one starts in the undefined layout with no
  // earlier access, and a zero stage tells RecordCompute that there is nothing to wait for.
  fxaa_last_submission_ = 0;
  fxaa_last_stage_ = 0;
  fxaa_last_access_ = 0;
  fxaa_layout_state_ = VK_IMAGE_LAYOUT_UNDEFINED;

  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
  image_info.extent = {width, height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The gamma pass writes the image as storage and the FXAA pass then samples it, so both usages
  // are needed.
  image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!util::CreateDedicatedAllocationImage(device_, image_info, util::MemoryPurpose::kDeviceLocal,
                                            fxaa_image_, fxaa_memory_)) {
    QOV_LOG_ERROR(kLogGpu, "Failed to create the FXAA source image");
    return false;
  }
  VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view_info.image = fxaa_image_;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = image_info.format;
  view_info.subresourceRange = kColorRange;
  if (device_.functions().vkCreateImageView(device_.device(), &view_info, nullptr, &fxaa_view_) !=
      VK_SUCCESS) {
    // The handle is not meaningful after a failed creation, so it is cleared before
    // DestroyFxaaSourceImage looks at it. That call also releases the image and memory made above.
    fxaa_view_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogGpu, "Failed to create the FXAA source image view");
    DestroyFxaaSourceImage();
    return false;
  }
  fxaa_width_ = width;
  fxaa_height_ = height;
  return true;
}

// Empties the whole framebuffer cache, so the next RecordGraphics has to create a new one.
// Framebuffers that an uncompleted submission uses are handed over for later destruction, the
// others are destroyed at once.
void SwapResources::DestroyFramebuffers(VulkanCommandProcessorServices& services) {
  for (Framebuffer& entry : framebuffers_) {
    if (entry.framebuffer != VK_NULL_HANDLE) {
      if (entry.last_submission > services.GetCompletedSubmission()) {
        services.DestroyFramebufferAfterSubmission(entry.framebuffer);
      } else {
        device_.functions().vkDestroyFramebuffer(device_.device(), entry.framebuffer, nullptr);
      }
    }
    entry = {};
  }
}

// Makes the current ramp readable by the shaders and returns the index in sets_ of the descriptor
// set for it, copy * 2 + pwl. Copy 1 with the PWL ramp gives 3, the same numbering that Initialize
// uses when it writes the sets. The marker is either kRampDirty or the copy that holds the current
// ramp, and the table and PWL ramps are tracked apart.
uint32_t SwapResources::UploadRamp(VulkanCommandProcessorServices& services, bool pwl,
                                   uint32_t frame_slot, const SwapSource& source) {
  uint32_t& marker = pwl ? pwl_marker_ : table_marker_;
  const uint64_t submission = services.GetCurrentSubmission();
  if (marker != kRampDirty) {
    // Clean: read where it is. In the staged layout the upload copies are not read again.
    if (direct_layout()) {
      // Each new reader renews the last use, otherwise a later upload could take this copy for
      // free and overwrite it while this submission still reads it.
      ramp_copy_last_use_[marker][pwl] = submission;
    }
    return marker * 2 + uint32_t(pwl);
  }

  // A copy that no uncompleted submission reads: the frame slot's, else in the direct layout any
  // free one, else the slot's once its last reader has completed. Frames still in flight keep
  // showing the ramp they were recorded with.
  uint32_t copy = frame_slot;
  const uint64_t completed = services.GetCompletedSubmission();
  if (ramp_copy_last_use_[copy][pwl] > completed && direct_layout()) {
    // Starts at the copy after the frame slot's and wraps around, so each other copy is tried
    // once. When none is free, copy stays at the frame slot and the wait below applies.
    for (uint32_t i = 1; i < kRampCopyCount; ++i) {
      const uint32_t candidate = (frame_slot + i) % kRampCopyCount;
      if (ramp_copy_last_use_[candidate][pwl] <= completed) {
        copy = candidate;
        break;
      }
    }
  }
  // The wait has to come before the memcpy, which writes straight into memory that the GPU may be
  // reading. A copy found free above passes without waiting.
  if (ramp_copy_last_use_[copy][pwl] > services.GetCompletedSubmission()) {
    services.CheckSubmissionFenceAndDeviceLoss(ramp_copy_last_use_[copy][pwl]);
  }

  // Within a copy the table comes first and the PWL ramp follows it, so uploading one leaves the
  // other untouched.
  const VkDeviceSize part_offset = pwl ? kRampTableSize : 0;
  const VkDeviceSize size = pwl ? kRampPwlSize : kRampTableSize;
  const VkDeviceSize mapped_offset = kRampCopySize * copy + part_offset;
  std::memcpy(ramp_mapped_ + mapped_offset, pwl ? source.gamma_pwl : source.gamma_table,
              size_t(size));
  VkDeviceMemory mapped_memory = direct_layout() ? ramp_memory_ : ramp_upload_memory_;
  // Mapped memory need not be host-coherent, in which case the GPU sees the write only after a
  // flush. The memory object differs by layout, but the offset counts from the start of the
  // mapping in both.
  util::FlushMappedMemoryRange(device_, mapped_memory, ramp_mapped_memory_type_, mapped_offset,
                               ramp_mapped_size_, size);
  ramp_copy_last_use_[copy][pwl] = submission;
  if (direct_layout()) {
    marker = copy;
    return copy * 2 + uint32_t(pwl);
  }

  // Staged: into the one device copy, after the reads of earlier swaps and before this one's.
  constexpr VkPipelineStageFlags kReadStages =
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  // Holds the copy back until shaders of earlier swaps have finished reading this part. Without it
  // they could see a half-replaced ramp, as the staged layout has just one device copy.
  services.AddBufferBarrier(ramp_buffer_, part_offset, size, kReadStages,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_READ_BIT,
                            VK_ACCESS_TRANSFER_WRITE_BIT);
  // The barrier has to be in the stream before the copy command that depends on it.
  services.FlushPendingBarriers();
  VkBufferCopy* region =
      services.recorded_command_buffer().AppendCopyBuffer(ramp_upload_buffer_, ramp_buffer_, 1);
  region->srcOffset = mapped_offset;
  region->dstOffset = part_offset;
  region->size = size;
  services.AddBufferBarrier(ramp_buffer_, part_offset, size, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            kReadStages, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  // With a single device copy the marker is 0 whichever upload copy was used, and the returned set
  // index is 0 for the table or 1 for the PWL ramp.
  marker = 0;
  return uint32_t(pwl);
}

// Updates the set immediately on the CPU instead of recording it, so the set must not be in use by
// an uncompleted submission. That is why the callers pass sets chosen by frame slot. The sampler
// matters only for the combined image sampler type.
void SwapResources::WriteImageSet(VkDescriptorSet set, VkDescriptorType type, VkImageView view,
                                  VkImageLayout layout, VkSampler sampler) const {
  const VkDescriptorImageInfo image_info = {sampler, view, layout};
  VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = type;
  write.pImageInfo = &image_info;
  device_.functions().vkUpdateDescriptorSets(device_.device(), 1, &write, 0, nullptr);
}

// Binds from set 0 upwards, so the order of the list must match the set order of the pipeline
// layout. The handles go at an aligned offset behind the command struct, and AppendCommand is
// given the size of both together.
void SwapResources::RecordBindDescriptorSets(VulkanCommandProcessorServices& services,
                                             VkPipelineBindPoint bind_point,
                                             VkPipelineLayout layout,
                                             std::initializer_list<VkDescriptorSet> sets) {
  const size_t sets_offset = recorded::AlignArrayOffset(sizeof(recorded::BindDescriptorSets));
  auto* bind =
      static_cast<recorded::BindDescriptorSets*>(services.recorded_command_buffer().AppendCommand(
          RecordedCommand::BindDescriptorSets,
          sets_offset + sets.size() * sizeof(VkDescriptorSet)));
  bind->bind_point = bind_point;
  bind->layout = layout;
  bind->first_set = 0;
  bind->set_count = uint32_t(sets.size());
  bind->dynamic_offset_count = 0;
  std::memcpy(reinterpret_cast<uint8_t*>(bind) + sets_offset, sets.begin(),
              sets.size() * sizeof(VkDescriptorSet));
}

void SwapResources::RecordPushConstants(VulkanCommandProcessorServices& services,
                                        VkPipelineLayout layout, const void* data, uint32_t size) {
  auto* push =
      static_cast<recorded::PushConstants*>(services.recorded_command_buffer().AppendCommand(
          RecordedCommand::PushConstants, sizeof(recorded::PushConstants) + size));
  push->layout = layout;
  push->stage_flags = VK_SHADER_STAGE_COMPUTE_BIT;
  push->offset = 0;
  push->size = size;
  std::memcpy(push + 1, data, size);
}

// Takes a size in pixels and rounds up to whole groups of 16 by 8, so a partial block at the right
// or bottom edge is still covered. 1280 by 720 gives 80 by 90 groups, and a width of 1281 gives
// 81.
void SwapResources::RecordDispatch(VulkanCommandProcessorServices& services, uint32_t width,
                                   uint32_t height) {
  auto* dispatch = services.recorded_command_buffer().AppendCommand<recorded::Dispatch>(
      RecordedCommand::Dispatch);
  dispatch->group_count_x = (width + 15) / 16;
  dispatch->group_count_y = (height + 7) / 8;
  dispatch->group_count_z = 1;
}

// Records presentation through compute. Without FXAA the gamma dispatch writes the presenter's
// image directly; with it, gamma writes the FXAA source image and a second dispatch reads that and
// writes the presenter's image. The chosen pipelines must exist, which Refresh checks before
// coming here.
bool SwapResources::RecordCompute(
    VulkanCommandProcessorServices& services,
    ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext& context, const SwapSource& source,
    uint32_t frame_slot, uint32_t ramp_set, bool pwl, bool red_blue, bool fxaa) {
  const uint64_t submission = services.GetCurrentSubmission();
  const bool written = context.image_written();
  // The undefined old layout drops the previous content, which the dispatch replaces. If the image
  // was written before, the presenter's fragment shader reads must finish first; otherwise there
  // is nothing to wait for.
  services.AddImageBarrier(
      context.image(), kColorRange,
      written ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, written ? VK_ACCESS_SHADER_READ_BIT : 0,
      VK_ACCESS_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
  VkImageView destination = context.view();
  if (fxaa) {
    services.AddImageBarrier(
        fxaa_image_, kColorRange,
        fxaa_last_stage_ ? fxaa_last_stage_
                         : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, fxaa_last_access_, VK_ACCESS_SHADER_WRITE_BIT,
        fxaa_layout_state_, VK_IMAGE_LAYOUT_GENERAL);
    fxaa_last_stage_ = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    fxaa_last_access_ = VK_ACCESS_SHADER_WRITE_BIT;
    fxaa_layout_state_ = VK_IMAGE_LAYOUT_GENERAL;
    fxaa_last_submission_ = submission;
    destination = fxaa_view_;
  }
  // Both layout changes have to be recorded before the dispatch that writes the images.
  services.FlushPendingBarriers();
  const VkDescriptorSet destination_set = sets_[kSetDestinationBase + frame_slot];
  WriteImageSet(destination_set, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, destination,
                VK_IMAGE_LAYOUT_GENERAL);
  RecordBindDescriptorSets(services, VK_PIPELINE_BIND_POINT_COMPUTE, gamma_compute_layout_,
                           {sets_[ramp_set], sets_[kSetSourceBase + frame_slot], destination_set});
  const SwapGammaConstants gamma_constants = {{source.width, source.height}};
  RecordPushConstants(services, gamma_compute_layout_, &gamma_constants, sizeof(gamma_constants));
  // The middle index picks the variant with luma output when an FXAA pass follows.
  services.BindComputePipeline(gamma_compute_pipelines_[red_blue][fxaa][pwl]);
  RecordDispatch(services, source.width, source.height);

  if (fxaa) {
    // The FXAA dispatch samples what the gamma dispatch has just written. This makes those writes
    // visible and moves the image to the layout named in its descriptor.
    services.AddImageBarrier(fxaa_image_, kColorRange, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                             VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    services.FlushPendingBarriers();
    // The next swap starts its first barrier on this image from the values stored here, so they
    // must match the barrier just recorded.
    fxaa_last_stage_ = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    fxaa_last_access_ = VK_ACCESS_SHADER_READ_BIT;
    fxaa_layout_state_ = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    fxaa_last_submission_ = submission;
    const VkDescriptorSet fxaa_source_set = sets_[kSetFxaaSourceBase + frame_slot];
    const VkDescriptorSet fxaa_destination_set = sets_[kSetFxaaDestinationBase + frame_slot];
    WriteImageSet(fxaa_source_set, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, fxaa_view_,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, fxaa_sampler_);
    WriteImageSet(fxaa_destination_set, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, context.view(),
                  VK_IMAGE_LAYOUT_GENERAL);
    RecordBindDescriptorSets(services, VK_PIPELINE_BIND_POINT_COMPUTE, fxaa_layout_,
                             {fxaa_source_set, fxaa_destination_set});
    // The second pair is the size of one texel in normalized coordinates: a width of 1280 gives
    // 0.00078125.
    const SwapFxaaConstants fxaa_constants = {
        {source.width, source.height}, {1.0f / float(source.width), 1.0f / float(source.height)}};
    RecordPushConstants(services, fxaa_layout_, &fxaa_constants, sizeof(fxaa_constants));
    services.BindComputePipeline(
        fxaa_pipelines_[source.post_effect == CommandProcessor::SwapPostEffect::kFxaaExtreme]);
    RecordDispatch(services, source.width, source.height);
  }

  // Hands the finished image to the presenter's fragment shader in the layout for sampling,
  // whichever of the two dispatches wrote it.
  services.AddImageBarrier(context.image(), kColorRange, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                           VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  return true;
}

// Records presentation as a draw into the presenter's image, for when no compute pipeline fits.
// Framebuffers are cached by image version, so a refresh of a known version reuses its framebuffer
// and a new version takes over an entry. Returns false only if a framebuffer cannot be created,
// before any command is recorded here.
bool SwapResources::RecordGraphics(
    VulkanCommandProcessorServices& services,
    ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext& context, const SwapSource& source,
    uint32_t frame_slot, uint32_t ramp_set, bool pwl, bool red_blue) {
  const uint64_t completed = services.GetCompletedSubmission();
  Framebuffer* entry = nullptr;
  for (Framebuffer& candidate : framebuffers_) {
    if (candidate.framebuffer != VK_NULL_HANDLE && candidate.version == context.image_version()) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    // The highest-numbered unused entry, else the one used longest ago (the lower on a tie).
    for (uint32_t i = kFramebufferCount; i-- > 0;) {
      if (framebuffers_[i].framebuffer == VK_NULL_HANDLE || framebuffers_[i].last_submission == 0) {
        entry = &framebuffers_[i];
        break;
      }
    }
    if (entry == nullptr) {
      entry = &framebuffers_[0];
      for (Framebuffer& candidate : framebuffers_) {
        if (candidate.last_submission < entry->last_submission) {
          entry = &candidate;
        }
      }
    }
    if (entry->framebuffer != VK_NULL_HANDLE) {
      // A replaced framebuffer may still belong to a submission in flight, and destroying it at
      // once is allowed only after that has completed.
      if (entry->last_submission > completed) {
        services.DestroyFramebufferAfterSubmission(entry->framebuffer);
      } else {
        device_.functions().vkDestroyFramebuffer(device_.device(), entry->framebuffer, nullptr);
      }
      *entry = {};
    }
    const VkImageView attachment = context.view();
    VkFramebufferCreateInfo framebuffer_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer_info.renderPass = gamma_render_pass_;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &attachment;
    framebuffer_info.width = source.width;
    framebuffer_info.height = source.height;
    framebuffer_info.layers = 1;
    if (device_.functions().vkCreateFramebuffer(device_.device(), &framebuffer_info, nullptr,
                                                &entry->framebuffer) != VK_SUCCESS) {
      entry->framebuffer = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu, "Failed to create the Vulkan framebuffer for presentation");
      return false;
    }
    // The version is stored only after creation has succeeded. After a failure the entry is empty
    // and cannot be found by the lookup above.
    entry->version = context.image_version();
    entry->last_submission = 0;
  }
  // An image that was never written needs no barrier, as there are no reads to wait for and the
  // render pass itself starts from the undefined layout.
  if (context.image_written()) {
    services.AddImageBarrier(context.image(), kColorRange, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                             VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  }
  // Barriers have to be recorded before the render pass begins, because this pass declares no
  // self-dependency that would permit them inside.
  services.FlushPendingBarriers();
  // Marks the framebuffer as in use, which decides both the choice of entry to replace and whether
  // its destruction is deferred.
  entry->last_submission = services.GetCurrentSubmission();

  RecordedCommandBuffer& stream = services.recorded_command_buffer();
  auto* begin = stream.AppendCommand<recorded::BeginRenderPass>(RecordedCommand::BeginRenderPass);
  begin->render_pass = gamma_render_pass_;
  begin->framebuffer = entry->framebuffer;
  begin->render_area = {{0, 0}, {source.width, source.height}};
  // No clear values are needed, since the attachment's load operation is not a clear.
  begin->clear_value_count = 0;
  begin->contents = VK_SUBPASS_CONTENTS_INLINE;
  services.SetViewport({0.0f, 0.0f, float(source.width), float(source.height), 0.0f, 1.0f});
  services.SetScissor({{0, 0}, {source.width, source.height}});

  // Starts with the plain pipeline, which Initialize guarantees. If the red/blue form is missing,
  // the frame is still shown with this one, only without the swap.
  VkPipeline pipeline = gamma_pipelines_[0][pwl];
  if (red_blue) {
    if (gamma_pipelines_[1][pwl] != VK_NULL_HANDLE) {
      pipeline = gamma_pipelines_[1][pwl];
    } else if (FirstTime(graphics_red_blue_missing_logged)) {
      QOV_LOG_WARN(kLogGpu,
                   "Vulkan imageViewFormatSwizzle is unavailable and the swap source needs "
                   "red/blue swizzle, but the graphics fallback RB-swap shader pipeline is "
                   "unavailable");
    }
  }
  services.BindNonCacheGraphicsPipeline(pipeline, false, false, false);
  RecordBindDescriptorSets(services, VK_PIPELINE_BIND_POINT_GRAPHICS, gamma_layout_,
                           {sets_[ramp_set], sets_[kSetSourceBase + frame_slot]});
  // Three vertices and one instance, which the triangle list topology turns into a single
  // triangle. No vertex buffer is bound.
  auto* draw = stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw);
  *draw = {3, 1, 0, 0};
  stream.AppendCommand(RecordedCommand::EndRenderPass, 0);

  // The old layout is the final layout of the render pass. From here the presenter's fragment
  // shader can sample the result.
  services.AddImageBarrier(
      context.image(), kColorRange, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
      VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  return true;
}

// Records one swap: picks the pipelines, uploads the ramp if it changed, then records the compute
// or the graphics path. Missing optional pipelines lower the quality or change the path but do not
// stop the frame.
bool SwapResources::Refresh(VulkanCommandProcessorServices& services,
                            ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext& context,
                            const SwapSource& source) {
  if (!services.BeginSubmission(true)) {
    return false;
  }
  // The guest's last render pass ends before the swap's transfers, barriers and dispatches.
  services.EndRenderPass();
  // Three slots match the three sets that Initialize allocates for each kind of image, so frame 7
  // uses slot 1.
  const uint32_t frame_slot = uint32_t(services.GetCurrentFrame() % 3);
  // The two 2_10_10_10 formats are shown through the PWL ramp, all others through the 256-entry
  // table.
  const bool pwl = source.format == xenos::TextureFormat::k_2_10_10_10 ||
                   source.format == xenos::TextureFormat::k_2_10_10_10_AS_16_16_16_16;
  // The shaders have to swap the channels only where image views cannot do it. Initialize builds
  // the red/blue pipelines under the same condition, so index 1 is not used on other devices.
  const bool red_blue = source.swap_red_blue && !device_.properties().imageViewFormatSwizzle;

  bool fxaa = false;
  if (source.post_effect != CommandProcessor::SwapPostEffect::kNone) {
    // Both FXAA qualities must exist, even though a swap uses one, so RecordCompute can pick
    // either without a further check. The gamma pipeline with luma output is needed as well.
    if (gamma_compute_pipelines_[red_blue][1][pwl] != VK_NULL_HANDLE &&
        fxaa_pipelines_[0] != VK_NULL_HANDLE && fxaa_pipelines_[1] != VK_NULL_HANDLE) {
      fxaa = EnsureFxaaSourceImage(services, source.width, source.height);
      if (!fxaa && FirstTime(fxaa_image_failure_logged)) {
        QOV_LOG_WARN(kLogGpu,
                     "Failed to create the Vulkan FXAA source image, falling back to gamma-only "
                     "presentation");
      }
    } else if (FirstTime(fxaa_pipelines_missing_logged)) {
      if (red_blue) {
        QOV_LOG_WARN(kLogGpu,
                     "Vulkan FXAA swap effect requested but FXAA compute pipelines (including "
                     "RB-swap fallback) are unavailable, falling back to gamma only");
      } else {
        QOV_LOG_WARN(kLogGpu,
                     "Vulkan FXAA swap effect requested but FXAA compute pipelines are "
                     "unavailable, falling back to gamma only");
      }
    }
  }
  bool compute = fxaa;
  if (!fxaa) {
    // Also reached when FXAA was wanted but is unavailable, so the test is now on the gamma
    // pipeline without luma.
    compute = gamma_compute_pipelines_[red_blue][0][pwl] != VK_NULL_HANDLE;
    if (red_blue && !compute && FirstTime(compute_red_blue_missing_logged)) {
      QOV_LOG_WARN(kLogGpu,
                   "Vulkan imageViewFormatSwizzle is unavailable and the swap source needs "
                   "red/blue swizzle, but the compute fallback pipeline is unavailable; falling "
                   "back to graphics presentation path");
    }
  }

  services.SetGpuTimingBucket(kGpuTimingBucketPresent);
  // Eight-bit output is reported only for the table ramp without FXAA. The PWL ramp and the FXAA
  // pass both turn it off.
  context.SetEightBitChannels(!pwl && !fxaa);

  // This comes before either path because the staged layout may record a buffer copy, which is not
  // allowed inside the render pass that RecordGraphics begins.
  const uint32_t ramp_set = UploadRamp(services, pwl, frame_slot, source);
  WriteImageSet(sets_[kSetSourceBase + frame_slot], VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, source.view,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

  if (compute) {
    RecordCompute(services, context, source, frame_slot, ramp_set, pwl, red_blue, fxaa);
  } else if (!RecordGraphics(services, context, source, frame_slot, ramp_set, pwl, red_blue)) {
    return false;
  }
  services.EndSubmission(true);
  return true;
}

}  // namespace qov::graphics::vulkan
