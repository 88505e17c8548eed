// The surface-independent half of the Vulkan presenter: its objects, the guest output images and
// their refresh, the capture, and the order of destruction. The swap chain and painting are in
// vulkan_presenter_paint.cc.

#include "ui/vulkan/vulkan_presenter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/logging.h"
#include "ui/surface.h"
#include "ui/vulkan/shaders/guest_output_bilinear_dither_frag.h"
#include "ui/vulkan/shaders/guest_output_bilinear_frag.h"
#include "ui/vulkan/shaders/guest_output_strip_vert.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan {

// ---------------------------------------------------------------------------------------------
// Guest output images.

std::unique_ptr<VulkanPresenter::GuestOutputImage> VulkanPresenter::GuestOutputImage::Create(
    const VulkanDevice& device, uint32_t width, uint32_t height) {
  // The constructor is private, so std::make_unique cannot reach it. Ownership starts before any
  // Vulkan call, so each early return below destroys whatever has been made so far through the
  // destructor.
  std::unique_ptr<GuestOutputImage> image(new GuestOutputImage(device, width, height));
  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = kGuestOutputFormat;
  image_info.extent = {width, height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Usage is fixed at creation, so it has to cover every later use: refreshers render or store
  // into the image, paints sample it, and CaptureGuestOutput copies from it.
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                     VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!util::CreateDedicatedAllocationImage(device, image_info, util::MemoryPurpose::kDeviceLocal,
                                            image->image_, image->memory_)) {
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to create a guest output image");
    return nullptr;
  }
  VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view_info.image = image->image_;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = kGuestOutputFormat;
  view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                          VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (device.functions().vkCreateImageView(device.device(), &view_info, nullptr, &image->view_) !=
      VK_SUCCESS) {
    // A failed call leaves no usable view, so the handle goes back to null before the destructor
    // runs on the early return.
    image->view_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to create a guest output image view");
    return nullptr;
  }
  return image;
}

// Goes in reverse order of creation, since the view refers to the image and the image is bound to
// the memory. Handles that were never made are still null, which the Vulkan destroy functions
// ignore, so a half-built image can be destroyed too.
VulkanPresenter::GuestOutputImage::~GuestOutputImage() {
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  util::DestroyAndNullHandle(dfn.vkDestroyImageView, vk_device, view_);
  util::DestroyAndNullHandle(dfn.vkDestroyImage, vk_device, image_);
  util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, memory_);
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction.

VulkanPresenter::VulkanPresenter(HostGpuLossCallback host_gpu_loss_callback,
                                 const VulkanDevice& device, const UISamplers& ui_samplers,
                                 std::unique_ptr<DisplayVBlankSourceProvider> displays)
    : Presenter(std::move(host_gpu_loss_callback), std::move(displays)),
      device_(device),
      ui_samplers_(ui_samplers),
      guest_output_refresh_submission_tracker_(device, [this] { ReportHostGpuLoss(); }),
      ui_submission_tracker_(device, [this] { ReportHostGpuLoss(); }),
      paint_context_(device, [this] { ReportHostGpuLoss(); }) {}

VulkanPresenter::PaintContext::PaintContext(const VulkanDevice& device,
                                            std::function<void()> fence_failure_callback)
    : device(device), submission_tracker(device, std::move(fence_failure_callback)) {}

// Works in three stages: detach from the window, wait for the three trackers, then destroy the
// objects. Nothing the GPU may still be using can be destroyed before the waits. It also has to
// cope with an InitializeSurfaceIndependent that stopped halfway, which is why each failed
// creation there resets its handle to null.
VulkanPresenter::~VulkanPresenter() {
  // The base's link is released first (the swap chain and the surface through the unlink slot).
  SetWindowSurfaceFromUIThread(nullptr, nullptr);
  // Called regardless of what the base did above, so that no framebuffer is left referring to the
  // render pass destroyed below.
  paint_context_.ReleaseSwapchainAndSurface();
  ui_submission_tracker_.Shutdown();
  guest_output_refresh_submission_tracker_.Shutdown();
  // Whatever was painted without a swap chain of its own (nothing, normally) is awaited too.
  paint_context_.submission_tracker.Shutdown();

  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  util::DestroyAndNullHandle(dfn.vkDestroyRenderPass, vk_device, paint_context_.render_pass);
  // Destroying a pool frees the command buffers allocated from it, so the buffers themselves are
  // not freed one by one. The same holds for the descriptor sets and their pool below.
  for (PaintContext::UISetupCommandBuffer& setup : paint_context_.ui_setup_command_buffers) {
    dfn.vkDestroyCommandPool(vk_device, setup.command_pool, nullptr);
  }
  paint_context_.ui_setup_command_buffers.clear();
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorPool, vk_device,
                             paint_context_.guest_output_descriptor_pool);
  // Pipelines are made per effect when needed, so an entry may still be null here.
  for (VkPipeline& pipeline : paint_context_.guest_output_paint_pipelines) {
    util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline);
  }
  util::DestroyAndNullHandle(dfn.vkDestroyRenderPass, vk_device,
                             guest_output_intermediate_render_pass_);
  for (auto it = guest_output_fragment_shaders_.rbegin();
       it != guest_output_fragment_shaders_.rend(); ++it) {
    util::DestroyAndNullHandle(dfn.vkDestroyShaderModule, vk_device, *it);
  }
  util::DestroyAndNullHandle(dfn.vkDestroyShaderModule, vk_device, guest_output_vertex_shader_);
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, guest_output_pipeline_layout_);
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, vk_device,
                             guest_output_descriptor_set_layout_);
  // The rest of the paint context (cached image references, submissions), the trackers and the
  // guest output images go with the members, before the base.
  for (PaintContext::PaintingCacheEntry& entry : paint_context_.painting_cache) {
    // An entry may hold the last reference to an image that its slot has already replaced, in
    // which case this destroys the image. That is allowed only because the paint tracker was shut
    // down above.
    entry.image.reset();
  }
  for (std::unique_ptr<PaintContext::Submission>& submission : paint_context_.submissions) {
    submission.reset();
  }
}

// Builds the objects in dependency order: the set layout before the pipeline layout and the
// descriptor sets that use it, and the base last. A failure returns at once and leaves the earlier
// objects in their members for the destructor to release.
bool VulkanPresenter::InitializeSurfaceIndependent() {
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();

  VkSampler linear_clamp = ui_samplers_.GetSampler(UISamplers::kLinearClampToEdge);
  VkDescriptorSetLayoutBinding bindings[2] = {};
  bindings[0].binding = 0;
  bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  bindings[0].descriptorCount = 1;
  bindings[0].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  bindings[1].binding = 1;
  bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  bindings[1].descriptorCount = 1;
  bindings[1].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  // An immutable sampler becomes part of the layout, so only the image at binding 0 has to be
  // written into a set. The pointer is read during the create call, so a local is enough, but the
  // sampler itself must live as long as the layout is used.
  bindings[1].pImmutableSamplers = &linear_clamp;
  VkDescriptorSetLayoutCreateInfo set_layout_info = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_layout_info.bindingCount = 2;
  set_layout_info.pBindings = bindings;
  if (dfn.vkCreateDescriptorSetLayout(vk_device, &set_layout_info, nullptr,
                                      &guest_output_descriptor_set_layout_) != VK_SUCCESS) {
    guest_output_descriptor_set_layout_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create the guest output image descriptor set layout");
    return false;
  }

  // Vertex: the rectangle's offset and size; fragment: its pixel offset and 1 / size.
  VkPushConstantRange push_constants[2] = {
      {VK_SHADER_STAGE_VERTEX_BIT, 0, 16},
      {VK_SHADER_STAGE_FRAGMENT_BIT, 16, 16},
  };
  VkPipelineLayoutCreateInfo pipeline_layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipeline_layout_info.setLayoutCount = 1;
  pipeline_layout_info.pSetLayouts = &guest_output_descriptor_set_layout_;
  // The ranges are adjacent and do not overlap: bytes 0 to 15 for the vertex stage and 16 to 31
  // for the fragment stage. Together they make the 32 bytes named in the error text. The shaders'
  // push constant blocks must use the same offsets.
  pipeline_layout_info.pushConstantRangeCount = 2;
  pipeline_layout_info.pPushConstantRanges = push_constants;
  if (dfn.vkCreatePipelineLayout(vk_device, &pipeline_layout_info, nullptr,
                                 &guest_output_pipeline_layout_) != VK_SUCCESS) {
    guest_output_pipeline_layout_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create a guest output presentation pipeline layout "
                  "with {} bytes of push constants",
                  32);
    return false;
  }

  // The size is in bytes, not in 32-bit words. The sizeof expressions below give that only while
  // the shader symbols are arrays, not pointers.
  auto create_module = [&](const uint32_t* code, size_t size, VkShaderModule& module_out) {
    module_out = util::CreateShaderModule(device_, code, size);
    return module_out != VK_NULL_HANDLE;
  };
  if (!create_module(shaders::guest_output_strip_vert, sizeof(shaders::guest_output_strip_vert),
                     guest_output_vertex_shader_)) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create the guest output presentation vertex shader "
                  "module");
    return false;
  }
  struct FragmentCode {
    const uint32_t* code;
    size_t size;
  };
  // The position in this table is the effect index, and each module is stored under the same index
  // in guest_output_fragment_shaders_. Entry 0 is the plain bilinear shader and entry 1 the
  // dithering one, so a new effect needs an entry here and a larger kEffectCount.
  const FragmentCode fragment_code[kEffectCount] = {
      {shaders::guest_output_bilinear_frag, sizeof(shaders::guest_output_bilinear_frag)},
      {shaders::guest_output_bilinear_dither_frag,
       sizeof(shaders::guest_output_bilinear_dither_frag)},
  };
  for (size_t effect = 0; effect < kEffectCount; ++effect) {
    if (!create_module(fragment_code[effect].code, fragment_code[effect].size,
                       guest_output_fragment_shaders_[effect])) {
      QOV_LOG_ERROR(kLogCore,
                    "VulkanPresenter: Failed to create the guest output painting shader module for "
                    "effect {}",
                    effect);
      return false;
    }
  }

  // For paint flows with an intermediate pass; this system's flows draw in one pass.
  guest_output_intermediate_render_pass_ = util::CreateSingleAttachmentRenderPass(
      device_, kGuestOutputFormat, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
      util::SingleAttachmentUse::kSampled);
  if (guest_output_intermediate_render_pass_ == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create the guest output intermediate image render "
                  "pass");
    return false;
  }

  for (std::unique_ptr<PaintContext::Submission>& submission : paint_context_.submissions) {
    submission = std::make_unique<PaintContext::Submission>(device_);
    // No message is logged here because Initialize has already logged its own error.
    if (!submission->Initialize()) {
      return false;
    }
  }

  // Sized for exactly one set per guest output image, each with one sampled image and one sampler.
  // With three images that is 3 sets and 3 descriptors of each type. The immutable sampler still
  // counts against the pool, and there is no room for further sets.
  VkDescriptorPoolSize pool_sizes[2] = {
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, uint32_t(kGuestOutputImageCount)},
      {VK_DESCRIPTOR_TYPE_SAMPLER, uint32_t(kGuestOutputImageCount)},
  };
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = uint32_t(kGuestOutputImageCount);
  pool_info.poolSizeCount = 2;
  pool_info.pPoolSizes = pool_sizes;
  if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr,
                                 &paint_context_.guest_output_descriptor_pool) != VK_SUCCESS) {
    paint_context_.guest_output_descriptor_pool = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create the guest output painting descriptor pool");
    return false;
  }
  std::array<VkDescriptorSetLayout, kGuestOutputImageCount> set_layouts;
  // The allocation reads one layout per set, so the same layout is repeated for all of them.
  set_layouts.fill(guest_output_descriptor_set_layout_);
  VkDescriptorSetAllocateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  set_info.descriptorPool = paint_context_.guest_output_descriptor_pool;
  set_info.descriptorSetCount = uint32_t(kGuestOutputImageCount);
  set_info.pSetLayouts = set_layouts.data();
  if (dfn.vkAllocateDescriptorSets(
          vk_device, &set_info, paint_context_.guest_output_descriptor_sets.data()) != VK_SUCCESS) {
    paint_context_.guest_output_descriptor_sets.fill(VK_NULL_HANDLE);
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to allocate the guest output painting descriptor sets");
    return false;
  }

  // The base comes last, so that it is initialised only once all the objects above exist.
  return InitializeBase();
}

// Both extensions are required, as VK_KHR_xlib_surface only adds a way to create the surface
// objects that VK_KHR_surface defines. Being static, it can be asked before any presenter exists.
uint64_t VulkanPresenter::SurfaceTypeMaskForInstance(const VulkanInstance::Extensions& extensions) {
  return (extensions.khr_surface && extensions.khr_xlib_surface) ? Surface::kTypeFlagWindowHandle
                                                                 : 0;
}

uint64_t VulkanPresenter::GetSupportedSurfaceTypes() const {
  if (!device_.extensions().khr_swapchain) {
    return 0;
  }
  return SurfaceTypeMaskForInstance(device_.vulkan_instance()->extensions());
}

// Gives 0 by 0 for a slot without an image. The index is not checked and must be below
// kGuestOutputImageCount.
std::pair<uint32_t, uint32_t> VulkanPresenter::guest_output_image_size(size_t index) const {
  const std::shared_ptr<GuestOutputImage>& image = guest_output_images_[index].image;
  return image ? std::make_pair(image->width(), image->height()) : std::make_pair(0u, 0u);
}

// ---------------------------------------------------------------------------------------------
// Refresh.

bool VulkanPresenter::WriteGuestOutputImage(size_t image_index, uint32_t source_width,
                                            uint32_t source_height,
                                            const GuestOutputRefresher& refresher,
                                            bool& eight_bit_channels_out) {
  // The image is both a texture and a colour attachment, so the smaller of the two limits applies
  // to each dimension. With an image limit of 16384 and a framebuffer limit of 8192, a source
  // 10000 wide is refused. This happens before the slot is touched, so its old image stays.
  const VulkanDevice::Properties& properties = device_.properties();
  if (source_width > std::min(properties.maxImageDimension2D, properties.maxFramebufferWidth) ||
      source_height > std::min(properties.maxImageDimension2D, properties.maxFramebufferHeight)) {
    return false;
  }
  GuestOutputImageSlot& slot = guest_output_images_[image_index];
  // An image of the same size is reused and keeps its version; only a change of width or height
  // replaces it.
  if (slot.image &&
      (slot.image->width() != source_width || slot.image->height() != source_height)) {
    // The refreshes that wrote the old image are done before it is let go; painters that still
    // hold it keep it alive until their paints are done.
    guest_output_refresh_submission_tracker_.WaitForSubmission(slot.last_refresh_submission);
    slot.image.reset();
  }
  if (!slot.image) {
    std::unique_ptr<GuestOutputImage> image =
        GuestOutputImage::Create(device_, source_width, source_height);
    if (!image) {
      return false;
    }
    slot.image = std::move(image);
    // The counter is shared by the slots, so a version identifies one image object across all of
    // them. If slots 0, 1 and 2 are first filled in that order, they get versions 0, 1 and 2, and
    // a later resize of slot 1 gives it 3.
    slot.version = guest_output_image_next_version_++;
    slot.last_refresh_submission = 0;
    // The new image is in the undefined layout, and this flag is how the refresher learns that it
    // has no earlier content to keep or to transition from.
    slot.written = false;
  }

  // Cleared first because the context passes this variable on to the refresher, which may leave it
  // alone.
  eight_bit_channels_out = false;
  VulkanGuestOutputRefreshContext context(eight_bit_channels_out, slot.image->image(),
                                          slot.image->view(), slot.version, slot.written);
  // An empty refresher counts as a failed refresh. The fence below is still submitted, since a
  // refresher that returns false may have queued work on the image before giving up.
  bool refreshed = refresher && refresher(context);
  if (refreshed) {
    // Set on success and not cleared by a later failure, as the image still holds content from an
    // earlier refresh.
    slot.written = true;
  }

  // An empty submission with the fence: it signals once everything the refresher submitted
  // before it has finished, whatever the refresher's answer.
  slot.last_refresh_submission = guest_output_refresh_submission_tracker_.GetCurrentSubmission();
  bool submitted = false;
  {
    SubmissionTracker::FenceTicket ticket = guest_output_refresh_submission_tracker_.AcquireFence();
    // Without a fence nothing is submitted and the refresh is reported as failed, even if the
    // refresher succeeded.
    if (ticket.fence()) {
      // This must be the queue the refresher submitted to, because a fence covers earlier work of
      // its own queue only. The lock is held until the end of the block, or until the explicit
      // unlock on failure.
      VulkanDevice::LockedQueue queue =
          device_.AcquireQueue(device_.queue_family_graphics_compute(), 0);
      VkResult result = device_.QueueSubmit(queue.queue(), 0, nullptr, ticket.fence());
      if (result == VK_SUCCESS) {
        submitted = true;
      } else {
        util::LogVkResultFailure(&device_, "vkQueueSubmit (guest output refresh fence)", result);
        ticket.MarkSignalFailed();
        // The queue is unlocked before the loss is reported, so that the callback does not run
        // while this thread holds the queue lock.
        queue.Unlock();
        ReportHostGpuLoss();
      }
    }
  }
  return refreshed && submitted;
}

// ---------------------------------------------------------------------------------------------
// Capture.

std::shared_ptr<VulkanPresenter::GuestOutputImage> VulkanPresenter::TakeNewestGuestOutputImage(
    GuestFramePaintOptions* options, GuestFrameInfo* info) {
  // A negative index means there is no guest output yet. The lock returned by the base is held
  // until this function returns, so the slot's shared pointer is copied under it. After that the
  // reference alone keeps the image alive, even if the producer replaces the slot's image.
  int32_t index = -1;
  std::unique_lock<std::mutex> lock = TakeNewestGuestOutput(options, info, index);
  if (index < 0) {
    return nullptr;
  }
  return guest_output_images_[size_t(index)].image;
}

// Red is in bits 0 to 9, green in 10 to 19 and blue in 20 to 29; the two alpha bits are dropped.
// Adding 0.5 before the truncating cast rounds to nearest: 512 gives 127.62 + 0.5 and so 128, 2
// gives 0.998 and so 0, and 1023 gives 255. The output needs 4 bytes per pixel.
void VulkanPresenter::ConvertGuestOutputPixels(const uint32_t* pixels, size_t pixel_count,
                                               uint8_t* rgba_out) {
  // 255 / 1023 in single precision.
  constexpr float kScale = 0.24926686f;
  for (size_t i = 0; i < pixel_count; ++i) {
    uint32_t pixel = pixels[i];
    rgba_out[0] = uint8_t(float(pixel & 1023) * kScale + 0.5f);
    rgba_out[1] = uint8_t(float((pixel >> 10) & 1023) * kScale + 0.5f);
    rgba_out[2] = uint8_t(float((pixel >> 20) & 1023) * kScale + 0.5f);
    rgba_out[3] = 255;
    rgba_out += 4;
  }
}

// Records a one-time copy of the newest image into a readback buffer, submits it, waits for it,
// and converts the mapped pixels on the CPU. It uses a command pool and a tracker of its own, so
// it shares no recording state with the paints and can run on another thread.
bool VulkanPresenter::CaptureGuestOutput(RawImage& image_out) {
  std::shared_ptr<GuestOutputImage> image = TakeNewestGuestOutputImage(nullptr, nullptr);
  if (!image) {
    return false;
  }
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  const uint32_t width = image->width();
  const uint32_t height = image->height();
  // The cast comes first so that the whole product is computed in 64 bits: 32768 by 32768 pixels
  // of 4 bytes is 2^32, which would wrap to 0 in 32 bits.
  const VkDeviceSize size = VkDeviceSize(width) * height * 4;

  VkBuffer buffer;
  VkDeviceMemory memory;
  uint32_t memory_type = 0;
  VkDeviceSize memory_size = 0;
  // The memory type and the allocated size are kept for the invalidation before the pixels are
  // read.
  if (!util::CreateDedicatedAllocationBuffer(device_, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                             util::MemoryPurpose::kReadback, buffer, memory,
                                             &memory_type, &memory_size)) {
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to create the guest output capture buffer");
    return false;
  }
  // The buffer and its memory are raw handles without an owner, so every exit from here on has to
  // call this once.
  auto free_buffer = [&] {
    dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
    dfn.vkFreeMemory(vk_device, memory, nullptr);
  };

  bool copied = false;
  {
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool_info.queueFamilyIndex = device_.queue_family_graphics_compute();
    VkCommandPool command_pool;
    if (dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &command_pool) != VK_SUCCESS) {
      QOV_LOG_ERROR(kLogCore,
                    "VulkanPresenter: Failed to create the guest output capturing command pool");
      free_buffer();
      return false;
    }
    // The pool (with its buffer) and the temporary tracker go before the buffer does.
    SubmissionTracker tracker(device_, [this] { ReportHostGpuLoss(); });
    // The steps run in a lambda called on the spot, so that each failure can simply return false
    // and still pass through the shutdown of the tracker and the destruction of the pool below.
    copied = [&] {
      VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      buffer_info.commandPool = command_pool;
      buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      buffer_info.commandBufferCount = 1;
      VkCommandBuffer command_buffer;
      if (dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, &command_buffer) != VK_SUCCESS) {
        QOV_LOG_ERROR(
            kLogCore,
            "VulkanPresenter: Failed to allocate the guest output capturing command buffer");
        return false;
      }
      VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      if (dfn.vkBeginCommandBuffer(command_buffer, &begin_info) != VK_SUCCESS) {
        QOV_LOG_ERROR(
            kLogCore,
            "VulkanPresenter: Failed to begin recording the guest output capturing command buffer");
        return false;
      }
      VkImageMemoryBarrier image_barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      image_barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
      image_barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      // Relies on the refresher's duty to leave the image in the shader-read-only layout. The old
      // layout must match the real one, or the contents are not guaranteed to survive the
      // transition.
      image_barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      image_barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      image_barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      image_barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      image_barrier.image = image->image();
      image_barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                               &image_barrier);
      // The zeroed row length and image height mean tightly packed rows, so the buffer holds width
      // * 4 bytes per row with no padding. The conversion below reads it as one continuous run of
      // pixels.
      VkBufferImageCopy region = {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {width, height, 1};
      dfn.vkCmdCopyImageToBuffer(command_buffer, image->image(),
                                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
      VkBufferMemoryBarrier buffer_barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
      buffer_barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      buffer_barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      buffer_barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      buffer_barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      buffer_barrier.buffer = buffer;
      buffer_barrier.size = VK_WHOLE_SIZE;
      // The same barrier is turned round to put the image back into the shader-read-only layout,
      // which paints and later captures expect. The buffer barrier goes into the same call and
      // makes the copied bytes available to host reads.
      std::swap(image_barrier.srcAccessMask, image_barrier.dstAccessMask);
      std::swap(image_barrier.oldLayout, image_barrier.newLayout);
      dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                               0, 0, nullptr, 1, &buffer_barrier, 1, &image_barrier);
      if (dfn.vkEndCommandBuffer(command_buffer) != VK_SUCCESS) {
        QOV_LOG_ERROR(
            kLogCore,
            "VulkanPresenter: Failed to end recording the guest output capturing command buffer");
        return false;
      }
      {
        // The ticket and the queue lock live only in this block. They are released, the lock
        // first, before the wait below, so other threads can submit while this one blocks.
        SubmissionTracker::FenceTicket ticket = tracker.AcquireFence();
        if (!ticket.fence()) {
          QOV_LOG_ERROR(kLogCore,
                        "VulkanPresenter: Failed to acquire a fence for guest output capturing");
          return false;
        }
        VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &command_buffer;
        VulkanDevice::LockedQueue queue =
            device_.AcquireQueue(device_.queue_family_graphics_compute(), 0);
        VkResult result = device_.QueueSubmit(queue.queue(), 1, &submit, ticket.fence());
        if (result != VK_SUCCESS) {
          util::LogVkResultFailure(&device_, "vkQueueSubmit (guest output capture)", result);
          // Nothing was queued, so the fence will not be signalled and the ticket is given up. As
          // in WriteGuestOutputImage, the queue is unlocked before the loss is reported.
          ticket.Abandon();
          queue.Unlock();
          ReportHostGpuLoss();
          QOV_LOG_ERROR(kLogCore,
                        "VulkanPresenter: Failed to submit the guest output capturing command "
                        "buffer");
          return false;
        }
      }
      // The current index has already moved past the submission just made, so that one is the
      // current index minus 1.
      if (!tracker.WaitForSubmission(tracker.GetCurrentSubmission() - 1)) {
        QOV_LOG_ERROR(kLogCore,
                      "VulkanPresenter: Failed to await the guest output capturing fence");
        return false;
      }
      return true;
    }();
    // Comes before the pool is destroyed, on success and failure alike, because a command buffer
    // must not be pending when its pool goes.
    tracker.Shutdown();
    dfn.vkDestroyCommandPool(vk_device, command_pool, nullptr);
  }
  // The image reference may go now: the copy is done (or was never submitted).
  image.reset();
  if (!copied) {
    free_buffer();
    return false;
  }

  void* mapping;
  if (dfn.vkMapMemory(vk_device, memory, 0, VK_WHOLE_SIZE, 0, &mapping) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to map the guest output capture memory");
    free_buffer();
    return false;
  }
  // Readback memory is preferably host-cached, which need not be host-coherent: what the device
  // wrote must be made visible to the host before it is read.
  util::InvalidateMappedMemoryRange(device_, memory, memory_type, 0, memory_size);
  // The result is written only from here on, after the last step that can return false, so a
  // failed capture leaves the caller's image as it was.
  image_out.width = width;
  image_out.height = height;
  image_out.stride = size_t(width) * 4;
  image_out.data.resize(size_t(size));
  // Source and result both use 4 bytes per pixel, so the buffer size computed for the copy also
  // fits the converted data.
  ConvertGuestOutputPixels(static_cast<const uint32_t*>(mapping), size_t(width) * height,
                           image_out.data.data());
  free_buffer();  // freeing the memory unmaps it
  return true;
}

}  // namespace qov::ui::vulkan
