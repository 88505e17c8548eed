// The surface-dependent half of the Vulkan presenter: the swap chain on the window's surface,
// connecting and reconnecting to it, the UI setup command buffers, and painting and presenting.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "core/cvar.h"
#include "core/logging.h"
#include "ui/surface.h"
#include "ui/vulkan/vulkan_presenter.h"
#include "ui/vulkan/vulkan_util.h"
#include "ui/vulkan/vulkan_xlib_surface.h"

// Links the Vulkan presenter to a window and paints to it. Connecting builds surface, swap chain,
// render pass, image views and framebuffers in that order, since each step needs the ones before
// it. A paint then takes a submission slot, acquires a swap-chain image, records the newest guest
// frame and the UI into one render pass, submits and presents. Both halves share paint_context_,
// whose submission_tracker tells which paints the GPU has finished and so when slots, descriptor
// sets, pipelines and framebuffers may be reused or destroyed. UI setup commands have their own
// command buffers, timed by ui_submission_tracker_.
QOV_DEFINE_BOOL(present_render_pass_clear, true, "Clear render pass during presentation",
                "UI/Presenter");
// The three present mode switches are read when a swap chain is created, so a change has no effect
// on the current one and shows up at the next connect or reconnect.
QOV_DEFINE_BOOL(vulkan_allow_present_mode_immediate, true,
                "Allow immediate present mode (no vsync)", "UI/Presenter");
// Has a say only when immediate mode is switched off or the surface doesn't offer it, because
// ChoosePresentMode tries immediate first.
QOV_DEFINE_BOOL(vulkan_allow_present_mode_mailbox, true,
                "Allow mailbox present mode (triple buffering)", "UI/Presenter");
// The last of the three to be tried. With all three off, the choice is plain FIFO.
QOV_DEFINE_BOOL(vulkan_allow_present_mode_fifo_relaxed, true, "Allow FIFO relaxed present mode",
                "UI/Presenter");

namespace qov::ui::vulkan {

namespace {

// Used for the log alone. Plain FIFO shares the default branch with any mode not listed, which is
// enough because ChoosePresentMode returns one of these four.
const char* PresentModeName(VkPresentModeKHR mode) {
  switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
      return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR:
      return "mailbox";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
      return "fifo_relaxed";
    default:
      return "fifo";
  }
}

// The two-call form of the surface queries, repeated while the answer is incomplete.
template <typename T, typename Query>
VkResult QueryAll(std::vector<T>& values, Query query) {
  // The list can grow between the two calls. The second one then reports VK_INCOMPLETE with a
  // cut-off list, and the loop asks for the count again. On failure and on a count of zero the
  // vector ends up empty, so a caller that ignores the result can still use it.
  VkResult result;
  do {
    uint32_t count = 0;
    result = query(&count, nullptr);
    if (result != VK_SUCCESS) {
      values.clear();
      return result;
    }
    values.resize(count);
    if (!count) {
      return VK_SUCCESS;
    }
    result = query(&count, values.data());
    // The second call may write fewer values than were promised, and this drops the unwritten
    // tail: with 5 promised and 3 written, count comes back as 3 and the vector shrinks to 3. The
    // std::min keeps the vector from growing by entries that nobody filled in.
    values.resize(std::min(count, uint32_t(values.size())));
  } while (result == VK_INCOMPLETE);
  if (result != VK_SUCCESS) {
    values.clear();
  }
  return result;
}

// Shared by the render pass's load clear and by the explicit clears in PaintAndPresentImpl, so the
// area around the guest frame looks the same whichever way it is cleared.
constexpr VkClearColorValue kOpaqueBlack = {{0.0f, 0.0f, 0.0f, 1.0f}};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paint submissions.

VulkanPresenter::PaintContext::Submission::~Submission() {
  // Also runs on a submission whose Initialize stopped halfway, which is why Initialize sets
  // failed handles to null. The command buffer has no call of its own because destroying its pool
  // frees it. The GPU must be done with the semaphores and the pool by now, as Vulkan forbids
  // destroying them while they are in use.
  const VulkanDevice::Functions& dfn = device->functions();
  VkDevice vk_device = device->device();
  util::DestroyAndNullHandle(dfn.vkDestroyCommandPool, vk_device, command_pool);
  util::DestroyAndNullHandle(dfn.vkDestroySemaphore, vk_device, present_semaphore);
  util::DestroyAndNullHandle(dfn.vkDestroySemaphore, vk_device, image_acquisition_semaphore);
}

// Makes what one paint in flight needs for itself: a semaphore for the acquired image, one that
// the present waits on, and a pool with a single command buffer. On failure it returns at once and
// leaves what was already created to the destructor.
bool VulkanPresenter::PaintContext::Submission::Initialize() {
  const VulkanDevice::Functions& dfn = device->functions();
  VkDevice vk_device = device->device();
  VkSemaphoreCreateInfo semaphore_info = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  if (dfn.vkCreateSemaphore(vk_device, &semaphore_info, nullptr, &image_acquisition_semaphore) !=
      VK_SUCCESS) {
    image_acquisition_semaphore = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create a swapchain image acquisition semaphore");
    return false;
  }
  if (dfn.vkCreateSemaphore(vk_device, &semaphore_info, nullptr, &present_semaphore) !=
      VK_SUCCESS) {
    present_semaphore = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create a swapchain image presentation semaphore");
    return false;
  }
  VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // The pool isn't created with the flag for resetting single command buffers, so the buffer can
  // only be reset through vkResetCommandPool on the whole pool. That is why each submission has a
  // pool to itself: resetting a shared one would hit buffers of paints still running.
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = device->queue_family_graphics_compute();
  if (dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &command_pool) != VK_SUCCESS) {
    command_pool = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create a command pool for drawing to a "
                  "swapchain");
    return false;
  }
  VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer_info.commandPool = command_pool;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  if (dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, &command_buffer) != VK_SUCCESS) {
    command_buffer = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to allocate a command buffer for drawing to "
                  "a swapchain");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The swap chain.

VkSurfaceFormatKHR VulkanPresenter::ChooseSurfaceFormat(const VkSurfaceFormatKHR* formats,
                                                        uint32_t count) {
  // An empty list, which is also what a failed query leaves, and a first entry of
  // VK_FORMAT_UNDEFINED, by which a surface says it has no preference, both get the usual 8-bit
  // BGRA in the sRGB-nonlinear space.
  if (!count || formats[0].format == VK_FORMAT_UNDEFINED) {
    return {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  }
  // One pass over the list keeps a candidate for each of three classes, and the ranking comes
  // afterwards, so the order of the surface's list matters only within a class. The pointers refer
  // into the caller's array.
  const VkSurfaceFormatKHR* bgra = nullptr;
  const VkSurfaceFormatKHR* rgba = nullptr;
  const VkSurfaceFormatKHR* other_srgb = nullptr;
  // Takes the pointer by reference so that one lambda serves both candidates. Once a candidate in
  // the sRGB-nonlinear space is kept, later entries no longer replace it.
  auto remember = [](const VkSurfaceFormatKHR*& kept, const VkSurfaceFormatKHR& format) {
    // The first entry, replaced by a later one in the sRGB-nonlinear space when it is not.
    if (!kept || (kept->colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR &&
                  format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)) {
      kept = &format;
    }
  };
  for (uint32_t i = 0; i < count; ++i) {
    const VkSurfaceFormatKHR& format = formats[i];
    if (format.format == VK_FORMAT_B8G8R8A8_UNORM) {
      remember(bgra, format);
    } else if (format.format == VK_FORMAT_R8G8B8A8_UNORM) {
      remember(rgba, format);
    } else if (!other_srgb && format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
      other_srgb = &format;
    }
  }
  // The colour space outranks the channel order. With BGRA in another space and RGBA in
  // sRGB-nonlinear, this test fails and the next one returns RGBA. With BGRA in another space and
  // no RGBA at all, BGRA is returned here.
  if (bgra && (bgra->colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR || !rgba)) {
    return *bgra;
  }
  if (rgba && rgba->colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
    return *rgba;
  }
  // From here on neither 8-bit candidate is in the sRGB-nonlinear space, so BGRA simply goes
  // before RGBA.
  if (bgra) {
    return *bgra;
  }
  if (rgba) {
    return *rgba;
  }
  if (other_srgb) {
    return *other_srgb;
  }
  // No 8-bit format and nothing in the sRGB-nonlinear space: whatever the surface lists first. The
  // check at the top guarantees that there is a first entry.
  return formats[0];
}

// Returns the first mode that is both allowed and offered, from the least waiting to the most:
// immediate, mailbox, relaxed FIFO, FIFO. With everything allowed and a surface that offers FIFO
// and mailbox, the result is mailbox.
VkPresentModeKHR VulkanPresenter::ChoosePresentMode(const VkPresentModeKHR* modes, uint32_t count,
                                                    bool allow_immediate, bool allow_mailbox,
                                                    bool allow_fifo_relaxed) {
  auto offered = [&](VkPresentModeKHR mode) {
    // With a count of zero the range is empty and nothing counts as offered, so an empty list from
    // a failed query leads to FIFO.
    return std::find(modes, modes + count, mode) != modes + count;
  };
  if (allow_immediate && offered(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
    return VK_PRESENT_MODE_IMMEDIATE_KHR;
  }
  if (allow_mailbox && offered(VK_PRESENT_MODE_MAILBOX_KHR)) {
    return VK_PRESENT_MODE_MAILBOX_KHR;
  }
  if (allow_fifo_relaxed && offered(VK_PRESENT_MODE_FIFO_RELAXED_KHR)) {
    return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
  }
  // Returned without looking for it in the list, because Vulkan requires every surface that can be
  // presented to to support FIFO.
  return VK_PRESENT_MODE_FIFO_KHR;
}

namespace {
// The last window size (width in the high half) warned about as beyond the device's image limit.
std::atomic<uint64_t> warned_size{0};
}  // namespace

// Queries the surface afresh, picks each setting of the swap chain and creates it. Returns null on
// failure, and choice_out is written only after success, so it keeps describing the earlier swap
// chain until then. The old swap chain is passed on to Vulkan but not destroyed here; that is left
// to the caller, whatever the outcome.
VkSwapchainKHR VulkanPresenter::PaintContext::CreateSwapchainForVulkanSurface(
    const VulkanDevice& device, VkSurfaceKHR surface, uint32_t width, uint32_t height,
    VkSwapchainKHR old_swapchain, SwapchainChoice& choice_out, bool& surface_unusable_out) {
  surface_unusable_out = false;
  const VulkanInstance::Functions& ifn = device.vulkan_instance()->functions();
  VkPhysicalDevice physical_device = device.physical_device();

  // Asked again for each swap chain, since the extents a surface accepts can follow the size of
  // its window.
  VkSurfaceCapabilitiesKHR capabilities;
  if (ifn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &capabilities) !=
      VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to get Vulkan surface capabilities");
    return VK_NULL_HANDLE;
  }

  const VulkanDevice::Properties& properties = device.properties();
  // Each swap-chain image becomes a framebuffer attachment as well, so the smaller of the image
  // limit and the framebuffer limit applies.
  const uint32_t max_width =
      std::min(properties.maxImageDimension2D, properties.maxFramebufferWidth);
  const uint32_t max_height =
      std::min(properties.maxImageDimension2D, properties.maxFramebufferHeight);
  VkExtent2D extent;
  // The device limit is applied first and the surface's range second, so the surface has the last
  // word. For a width of 5000, a device limit of 4096 and a surface that accepts exactly 5000, min
  // gives 4096 and clamp brings it back to 5000, which the check below then rejects. The inner
  // std::max keeps the upper bound from falling below the lower one, which std::clamp doesn't
  // allow.
  extent.width =
      std::clamp(std::min(width, max_width), capabilities.minImageExtent.width,
                 std::max(capabilities.minImageExtent.width, capabilities.maxImageExtent.width));
  extent.height =
      std::clamp(std::min(height, max_height), capabilities.minImageExtent.height,
                 std::max(capabilities.minImageExtent.height, capabilities.maxImageExtent.height));
  // A zero extent, as a minimized window can report, fails without a warning and leaves
  // warned_size as it was.
  if (!extent.width || extent.width > max_width || !extent.height || extent.height > max_height) {
    // A surface that insists on its own size beyond the device's largest image: nothing can be
    // painted to it. Said once for each such size, as every relink comes here again.
    if (extent.width > max_width || extent.height > max_height) {
      const uint64_t size = uint64_t(extent.width) << 32 | extent.height;
      // The exchange stores the new size and returns the previous one in a single step, so the
      // warning is printed when the size differs from the last one warned about, even if two
      // threads get here together.
      if (warned_size.exchange(size, std::memory_order_relaxed) != size) {
        QOV_LOG_WARN(kLogCore,
                     "VulkanPresenter: The window's {}x{} pixels exceed the device's largest "
                     "image of {}x{}; nothing is painted until the window is smaller",
                     extent.width, extent.height, max_width, max_height);
      }
    }
    return VK_NULL_HANDLE;
  }
  // A later window beyond the limit is said again, even of the same size.
  warned_size.store(0, std::memory_order_relaxed);

  // The graphics-compute family when it can present to this surface, else the first that can.
  const std::vector<VulkanDevice::QueueFamily>& families = device.queue_families();
  // The cheap checks come first: the index must be in range, and the family must have queues on
  // this device and be marked as a possible presenter. Only then is the driver asked about this
  // particular surface. A failed query counts as a no.
  auto can_present = [&](uint32_t family) {
    if (family >= families.size() || families[family].queues.empty() ||
        !families[family].potentially_supports_present) {
      return false;
    }
    VkBool32 supported = VK_FALSE;
    return ifn.vkGetPhysicalDeviceSurfaceSupportKHR(physical_device, family, surface, &supported) ==
               VK_SUCCESS &&
           supported;
  };
  uint32_t present_family = UINT32_MAX;
  // One family for both drawing and presenting lets the images stay exclusive to it, which the
  // sharing mode below depends on.
  if (can_present(device.queue_family_graphics_compute())) {
    present_family = device.queue_family_graphics_compute();
  } else {
    for (uint32_t family = 0; family < families.size(); ++family) {
      if (can_present(family)) {
        present_family = family;
        break;
      }
    }
  }
  // No family can present to this surface, so there is no queue a present could go to.
  if (present_family == UINT32_MAX) {
    return VK_NULL_HANDLE;
  }

  VkSurfaceTransformFlagBitsKHR transform;
  // Identity means that the presentation engine shows the image as it was drawn. The paint code
  // applies no rotation of its own, so a surface that offers neither this nor the inherited
  // transform is refused.
  if (capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) {
    transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  } else if (capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR) {
    transform = VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR;
  } else {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: The surface doesn't support identity or window-system-"
                  "controlled transform");
    return VK_NULL_HANDLE;
  }

  std::vector<VkSurfaceFormatKHR> formats;
  // The result is ignored on purpose of the fallback: a failed query leaves the list empty, and
  // ChooseSurfaceFormat has an answer for that. The present modes below work the same way.
  QueryAll(formats, [&](uint32_t* count, VkSurfaceFormatKHR* values) {
    return ifn.vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, count, values);
  });
  VkSurfaceFormatKHR format = ChooseSurfaceFormat(formats.data(), uint32_t(formats.size()));

  std::vector<VkPresentModeKHR> modes;
  QueryAll(modes, [&](uint32_t* count, VkPresentModeKHR* values) {
    return ifn.vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, count, values);
  });
  VkPresentModeKHR present_mode = ChoosePresentMode(
      modes.data(), uint32_t(modes.size()), cvars::vulkan_allow_present_mode_immediate,
      cvars::vulkan_allow_present_mode_mailbox, cvars::vulkan_allow_present_mode_fifo_relaxed);

  // Asks for three images unless the surface needs more: a minimum of 2 or 3 gives 3, and a
  // minimum of 5 gives 5. A maximum then caps it, so a surface that allows at most 2 gets 2. In
  // Vulkan a maxImageCount of zero means no limit, hence the test before the std::min.
  uint32_t image_count = capabilities.minImageCount < 4 ? 3 : capabilities.minImageCount;
  if (capabilities.maxImageCount) {
    image_count = std::min(image_count, capabilities.maxImageCount);
  }

  VkCompositeAlphaFlagBitsKHR composite_alpha;
  const VkCompositeAlphaFlagsKHR alpha_modes = capabilities.supportedCompositeAlpha;
  // Opaque is preferred because the alpha left in the image then has no effect on how the window
  // blends with the desktop.
  if (alpha_modes & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) {
    composite_alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  } else if (alpha_modes & VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR) {
    composite_alpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  } else if (alpha_modes) {
    // Isolates the lowest set bit, as exactly one mode must be passed. For modes 0b0110,
    // subtracting 1 gives 0b0101, and masking with its complement leaves 0b0010.
    composite_alpha = VkCompositeAlphaFlagBitsKHR(alpha_modes & ~(alpha_modes - 1));
  } else {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: The surface doesn't support any composite alpha mode");
    return VK_NULL_HANDLE;
  }

  QOV_LOG_INFO(kLogCore, "VulkanPresenter: swapchain present mode {} ({}x{}, {} images requested)",
               PresentModeName(present_mode), extent.width, extent.height, image_count);

  const uint32_t graphics_family = device.queue_family_graphics_compute();
  // The create info only points at this array, so it has to stay alive until vkCreateSwapchainKHR
  // has been called.
  const uint32_t sharing_families[2] = {graphics_family, present_family};
  VkSwapchainCreateInfoKHR swapchain_info = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  swapchain_info.surface = surface;
  swapchain_info.minImageCount = image_count;
  swapchain_info.imageFormat = format.format;
  swapchain_info.imageColorSpace = format.colorSpace;
  swapchain_info.imageExtent = extent;
  swapchain_info.imageArrayLayers = 1;
  swapchain_info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // With two different families the images are shared concurrently, which spares the paint from
  // handing ownership from the graphics family to the present family. Exclusive images would need
  // such a transfer for their contents to survive the change of family.
  if (present_family == graphics_family) {
    swapchain_info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  } else {
    swapchain_info.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
    swapchain_info.queueFamilyIndexCount = 2;
    swapchain_info.pQueueFamilyIndices = sharing_families;
  }
  swapchain_info.preTransform = transform;
  swapchain_info.compositeAlpha = composite_alpha;
  swapchain_info.presentMode = present_mode;
  // Lets the presentation engine skip pixels hidden behind other windows. That is fine here
  // because the images are colour attachments only and nothing reads them back.
  swapchain_info.clipped = VK_TRUE;
  // Vulkan retires the old swap chain through this call even when creation fails, so no more
  // images can be acquired from it afterwards and the caller must not go back to it.
  swapchain_info.oldSwapchain = old_swapchain;
  VkSwapchainKHR swapchain;
  if (device.functions().vkCreateSwapchainKHR(device.device(), &swapchain_info, nullptr,
                                              &swapchain) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to create a swapchain");
    return VK_NULL_HANDLE;
  }
  QOV_LOG_INFO(kLogCore,
               "VulkanPresenter: Created {}x{} swapchain with format {}, color space {}, "
               "presentation mode {}",
               extent.width, extent.height, uint32_t(format.format), uint32_t(format.colorSpace),
               uint32_t(present_mode));
  choice_out.present_queue_family = present_family;
  choice_out.format = format;
  choice_out.extent = extent;
  choice_out.present_mode = present_mode;
  // Both FIFO modes hold presents to the display's refresh, though the relaxed one may show a late
  // image at once. Immediate and mailbox don't slow the caller down this way, and the flag passes
  // that on to whoever schedules the paints.
  choice_out.presents_paced =
      present_mode == VK_PRESENT_MODE_FIFO_KHR || present_mode == VK_PRESENT_MODE_FIFO_RELAXED_KHR;
  return swapchain;
}

// Framebuffers go before the views they were made from. The images are only forgotten, not
// destroyed, because they belong to the swap chain. Paints that used the framebuffers must have
// finished, and both callers wait for the last one before coming here.
void VulkanPresenter::PaintContext::DestroySwapchainFramebuffers() {
  const VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();
  for (SwapchainFramebuffer& framebuffer : swapchain_framebuffers) {
    util::DestroyAndNullHandle(dfn.vkDestroyFramebuffer, vk_device, framebuffer.framebuffer);
    util::DestroyAndNullHandle(dfn.vkDestroyImageView, vk_device, framebuffer.image_view);
  }
  swapchain_framebuffers.clear();
  swapchain_images.clear();
}

// Takes the link apart in reverse order of building and works from any partly built state, so the
// connect code calls it on most of its failures. The render pass, the pipelines and the UI command
// buffers are kept for the next connection.
void VulkanPresenter::PaintContext::ReleaseSwapchainAndSurface() {
  const VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();
  if (swapchain) {
    // The current submission is the one the next paint will use, so the one before it is the last
    // that was handed out. Waiting for it covers the earlier ones as well.
    submission_tracker.WaitForSubmission(submission_tracker.GetCurrentSubmission() - 1);
    // The last paint's present was queued after its fence: an empty submission with a fence on
    // the present queue, awaited, covers it too, so that nothing still waits on a paint's
    // semaphores when they are reused or destroyed.
    if (swapchain_choice.present_queue_family != UINT32_MAX) {
      {
        // The inner block ends before the wait that follows, so the queue lock isn't held while
        // waiting and the ticket is committed by then. GetCurrentSubmission() - 1 therefore means
        // this empty submission.
        SubmissionTracker::FenceTicket ticket = submission_tracker.AcquireFence();
        if (ticket.fence()) {
          VulkanDevice::LockedQueue queue =
              device.AcquireQueue(swapchain_choice.present_queue_family, 0);
          VkResult result = device.QueueSubmit(queue.queue(), 0, nullptr, ticket.fence());
          if (result != VK_SUCCESS) {
            util::LogVkResultFailure(&device, "vkQueueSubmit (present queue fence)", result);
            // Nothing will signal the fence after a failed submit, so the ticket is given back and
            // the wait below falls on the last real paint instead.
            ticket.Abandon();
          }
        }
      }
      submission_tracker.WaitForSubmission(submission_tracker.GetCurrentSubmission() - 1);
    }
    DestroySwapchainFramebuffers();
    dfn.vkDestroySwapchainKHR(vk_device, swapchain, nullptr);
    swapchain = VK_NULL_HANDLE;
    swapchain_choice.extent = {0, 0};
  }
  // UINT32_MAX stands for no family, and the fence submission above is skipped when it finds this
  // value.
  swapchain_choice.present_queue_family = UINT32_MAX;
  // The surface comes last because Vulkan requires the swap chains made for it to be gone before
  // it is destroyed.
  if (vulkan_surface) {
    device.vulkan_instance()->functions().vkDestroySurfaceKHR(device.vulkan_instance()->instance(),
                                                              vulkan_surface, nullptr);
    vulkan_surface = VK_NULL_HANDLE;
  }
}

// Makes sure there is a render pass for the current swap chain's format, keeping the one it has
// when the format is unchanged. It reads the format from swapchain_choice, so it must run after
// the swap chain is created and before the framebuffers, which are made with this pass.
bool VulkanPresenter::EnsureSwapchainRenderPass() {
  PaintContext& context = paint_context_;
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  const VkFormat format = context.swapchain_choice.format.format;
  if (context.render_pass && context.render_pass_format != format) {
    // Every paint that used it is done: connecting waited for the last one.
    util::DestroyAndNullHandle(dfn.vkDestroyRenderPass, vk_device, context.render_pass);
  }
  if (context.render_pass) {
    return true;
  }
  // The setting is read once for each render pass and stored with it below. PaintAndPresentImpl
  // goes by the stored value, so its explicit clears match the pass in use even if the setting
  // changes meanwhile. Such a change takes effect when the pass is next rebuilt.
  const bool clear = cvars::present_render_pass_clear;
  context.render_pass = util::CreateSingleAttachmentRenderPass(
      device_, format, clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE,
      util::SingleAttachmentUse::kPresented);
  if (context.render_pass == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create the render pass for drawing to swapchain "
                  "images");
    return false;
  }
  context.render_pass_format = format;
  context.render_pass_clear = clear;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The surface link.

Presenter::SurfaceLinkResult VulkanPresenter::ConnectOrReconnectPaintingToSurfaceFromUIThread(
    Surface& surface, uint32_t width, uint32_t height, [[maybe_unused]] bool was_connected,
    bool& presents_paced_out) {
  // Tries the cheap way first, a new swap chain on the surface it already has, and falls back to a
  // new surface if that fails. Both ways then share the code for the render pass, images, views
  // and framebuffers. An unusable result means that the window is of a kind this presenter can't
  // serve, while most other failures ask for another try later.
  PaintContext& context = paint_context_;
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  const VulkanInstance& instance = *device_.vulkan_instance();
  bool surface_unusable = false;

  if (context.vulkan_surface) {
    // A new swap chain for the same surface, with the old one handed over.
    VkSwapchainKHR old_swapchain = context.swapchain;
    if (old_swapchain) {
      // The framebuffers refer to the old swap chain's images, and a paint in flight may still be
      // drawing through them.
      context.submission_tracker.WaitForSubmission(
          context.submission_tracker.GetCurrentSubmission() - 1);
      context.DestroySwapchainFramebuffers();
    }
    context.swapchain = PaintContext::CreateSwapchainForVulkanSurface(
        device_, context.vulkan_surface, width, height, old_swapchain, context.swapchain_choice,
        surface_unusable);
    // Destroyed whether or not a new one was made, since the handover has already retired it.
    if (old_swapchain) {
      dfn.vkDestroySwapchainKHR(vk_device, old_swapchain, nullptr);
    }
    // The surface itself may have gone bad, so it is dropped too. Control then runs on into the
    // block below, which makes a new surface within the same call.
    if (!context.swapchain) {
      context.ReleaseSwapchainAndSurface();
    }
  }

  if (!context.swapchain) {
    // The supported types form a bit mask with one bit for each surface type, so a type with the
    // value 2 is looked up as bit 0b100.
    if (!(GetSupportedSurfaceTypes() & (uint64_t(1) << uint32_t(surface.GetType())))) {
      QOV_LOG_ERROR(kLogCore,
                    "VulkanPresenter: Tried to create a Vulkan surface for an unsupported Ombrel "
                    "surface type");
      return SurfaceLinkResult::kLinkSurfaceUnusable;
    }
    // The cast gives a null pointer when the object is of another class, so the type index and the
    // actual class must both agree before the window is used.
    auto* window_surface = dynamic_cast<WindowHandleSurface*>(&surface);
    if (surface.GetType() != Surface::TypeIndex::kWindowHandle || !window_surface) {
      QOV_LOG_ERROR(kLogCore,
                    "VulkanPresenter: Tried to create a Vulkan surface for an unknown Ombrel "
                    "surface type");
      return SurfaceLinkResult::kLinkSurfaceUnusable;
    }
    WindowHandleSurface::XlibWindow xlib_window;
    if (!window_surface->GetXlibWindow(xlib_window)) {
      // Another video driver than X11: the instance can make no surface for it, now or later.
      QOV_LOG_ERROR(kLogCore, "VulkanPresenter: The window of the surface is not an X11 window");
      return SurfaceLinkResult::kLinkSurfaceUnusable;
    }
    if (CreateXlibSurface(instance, xlib_window, context.vulkan_surface) != VK_SUCCESS) {
      // Reset so that a later connect doesn't take the surface for an existing one and a release
      // doesn't try to destroy it.
      context.vulkan_surface = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to create a Vulkan surface");
      return SurfaceLinkResult::kLinkRetryLater;
    }
    // A fresh surface has no earlier swap chain to hand over, hence the null.
    context.swapchain = PaintContext::CreateSwapchainForVulkanSurface(
        device_, context.vulkan_surface, width, height, VK_NULL_HANDLE, context.swapchain_choice,
        surface_unusable);
    if (!context.swapchain) {
      context.ReleaseSwapchainAndSurface();
      // The surface has been released as well, so the next attempt starts from the window again.
      return SurfaceLinkResult::kLinkRetryLater;
    }
  }

  if (!EnsureSwapchainRenderPass()) {
    context.ReleaseSwapchainAndSurface();
    return SurfaceLinkResult::kLinkRetryLater;
  }

  // The driver may create more images than were asked for, so the real number comes from this
  // query. An empty list counts as a failure, because painting needs a framebuffer to draw to.
  VkResult images_result =
      QueryAll(context.swapchain_images, [&](uint32_t* count, VkImage* images) {
        return dfn.vkGetSwapchainImagesKHR(vk_device, context.swapchain, count, images);
      });
  if (images_result != VK_SUCCESS || context.swapchain_images.empty()) {
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to get swapchain images");
    context.ReleaseSwapchainAndSurface();
    return SurfaceLinkResult::kLinkRetryLater;
  }

  const VkExtent2D extent = context.swapchain_choice.extent;
  context.swapchain_framebuffers.reserve(context.swapchain_images.size());
  // The framebuffers are added in the order of the images, so the index that vkAcquireNextImageKHR
  // returns can be used directly to find the right one.
  for (VkImage image : context.swapchain_images) {
    PaintContext::SwapchainFramebuffer framebuffer = {};
    VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = context.swapchain_choice.format.format;
    view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                            VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &framebuffer.image_view) !=
        VK_SUCCESS) {
      QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to create a swapchain image view");
      // The failed entry isn't in the vector yet and has nothing to free, while the entries before
      // it are freed by the release.
      context.ReleaseSwapchainAndSurface();
      return SurfaceLinkResult::kLinkRetryLater;
    }
    VkFramebufferCreateInfo framebuffer_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer_info.renderPass = context.render_pass;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &framebuffer.image_view;
    framebuffer_info.width = extent.width;
    framebuffer_info.height = extent.height;
    framebuffer_info.layers = 1;
    if (dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer.framebuffer) !=
        VK_SUCCESS) {
      // This view isn't in swapchain_framebuffers yet, so the release below wouldn't find it and
      // it has to be destroyed here.
      dfn.vkDestroyImageView(vk_device, framebuffer.image_view, nullptr);
      QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to create a swapchain framebuffer");
      context.ReleaseSwapchainAndSurface();
      return SurfaceLinkResult::kLinkRetryLater;
    }
    context.swapchain_framebuffers.push_back(framebuffer);
  }

  // Set only on success. The caller's flag is left untouched on each of the failure paths above.
  presents_paced_out = context.swapchain_choice.presents_paced;
  return SurfaceLinkResult::kLinkOkRepaint;
}

void VulkanPresenter::UnlinkSurfaceFromUIThread() {
  paint_context_.ReleaseSwapchainAndSurface();
}

// ---------------------------------------------------------------------------------------------
// UI setup command buffers.

VkCommandBuffer VulkanPresenter::AcquireUISetupCommandBufferFromUIThread() {
  // Returns a command buffer that is already recording, for work such as uploads that can't be
  // recorded inside a render pass. Callers get the same buffer until a paint with UI drawers ends
  // and submits it, so they must not end it themselves. A null result leaves no current buffer,
  // and the next call tries again.
  PaintContext& context = paint_context_;
  if (context.ui_setup_command_buffer_current != kNoUISetupCommandBuffer) {
    return context.ui_setup_command_buffers[context.ui_setup_command_buffer_current].command_buffer;
  }
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  const uint64_t completed = ui_submission_tracker_.UpdateCompletedSubmission();
  const uint64_t current = ui_submission_tracker_.GetCurrentSubmission();
  for (size_t i = 0; i < context.ui_setup_command_buffers.size(); ++i) {
    PaintContext::UISetupCommandBuffer& setup = context.ui_setup_command_buffers[i];
    // The GPU may still be running this one. A value of zero, set when a paint gives up its
    // submission, passes this test and makes the buffer free at once.
    if (setup.last_usage_submission > completed) {
      continue;
    }
    if (dfn.vkResetCommandPool(vk_device, setup.command_pool, 0) != VK_SUCCESS) {
      QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to reset a UI setup command pool");
      return VK_NULL_HANDLE;
    }
    if (dfn.vkBeginCommandBuffer(setup.command_buffer, &begin_info) != VK_SUCCESS) {
      QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to begin UI setup command buffer recording");
      return VK_NULL_HANDLE;
    }
    // Marked with the UI submission that is still open. The buffer becomes free again when that
    // submission completes.
    setup.last_usage_submission = current;
    context.ui_setup_command_buffer_current = i;
    return setup.command_buffer;
  }

  // Each buffer in use is still pending, so the list grows by one. A pool for each buffer allows
  // it to be reset without touching the others.
  VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = device_.queue_family_graphics_compute();
  VkCommandPool command_pool;
  if (dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &command_pool) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to create a UI setup command pool");
    return VK_NULL_HANDLE;
  }
  VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer_info.commandPool = command_pool;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  VkCommandBuffer command_buffer;
  if (dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, &command_buffer) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to allocate a UI setup command buffer");
    // Nothing has been stored in the context yet, so the pool would be lost if it weren't
    // destroyed here.
    dfn.vkDestroyCommandPool(vk_device, command_pool, nullptr);
    return VK_NULL_HANDLE;
  }
  if (dfn.vkBeginCommandBuffer(command_buffer, &begin_info) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to begin UI setup command buffer recording");
    dfn.vkDestroyCommandPool(vk_device, command_pool, nullptr);
    return VK_NULL_HANDLE;
  }
  // The size before the push is the index of the new entry: with two entries in the list, the new
  // one gets index 2.
  context.ui_setup_command_buffer_current = context.ui_setup_command_buffers.size();
  context.ui_setup_command_buffers.push_back({command_pool, command_buffer, current});
  return command_buffer;
}

// ---------------------------------------------------------------------------------------------
// Painting.

VkPipeline VulkanPresenter::CreateGuestOutputPaintPipeline(GuestFrameEffect effect,
                                                           VkRenderPass render_pass) {
  // The effect picks the fragment shader, while the vertex shader and the layout are common to all
  // effects. The triangle strip goes with the four-vertex draw in PaintAndPresentImpl, which makes
  // one rectangle of it.
  VkPipeline pipeline = util::CreateGraphicsPipeline2D(
      device_, guest_output_pipeline_layout_, render_pass, guest_output_vertex_shader_,
      guest_output_fragment_shaders_[size_t(effect)], VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  if (pipeline == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to create the guest output painting pipeline for "
                  "effect {}",
                  uint32_t(effect));
    // The caller keeps the null in its pipeline slot, so the next paint with this effect tries
    // again and the current one goes without the guest frame.
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

// Records and submits one frame and reports what became of it. Returning before a fence is
// acquired leaves the paint number as it was, so the next paint uses the same submission slot
// again. The outcome tells the caller whether the frame was shown, whether to reconnect the
// surface or whether the device counts as lost.
Presenter::PaintOutcome VulkanPresenter::PaintAndPresentImpl(bool with_ui_drawers) {
  PaintContext& context = paint_context_;
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  SubmissionTracker& tracker = context.submission_tracker;

  // At most three paints in flight; this one reuses the submission of the paint three back.
  const uint64_t paint_index = tracker.GetCurrentSubmission();
  // The first paints have nothing to wait for, and the test keeps the unsigned subtraction from
  // wrapping around. With three submissions, paint 7 waits for paint 4 and takes slot 1, the slot
  // that paint 4 used.
  if (paint_index > kPaintSubmissionCount) {
    tracker.WaitForSubmission(paint_index - kPaintSubmissionCount);
  }
  PaintContext::Submission& submission = *context.submissions[paint_index % kPaintSubmissionCount];
  // Allowed only because the wait above has ended the slot's previous paint; Vulkan forbids
  // resetting a pool with a buffer still pending.
  if (dfn.vkResetCommandPool(vk_device, submission.command_pool, 0) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to reset a command buffer for drawing to the swapchain");
    return PaintOutcome::kNotShown;
  }
  VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VkCommandBuffer command_buffer = submission.command_buffer;
  if (dfn.vkBeginCommandBuffer(command_buffer, &begin_info) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanPresenter: Failed to being recording the command buffer for drawing to "
                  "the swapchain");
    return PaintOutcome::kNotShown;
  }

  uint32_t image_index;
  // Waits without a time limit, so a timeout can't come back. Once it returns an image, the
  // semaphore is going to be signalled and a submission has to wait on it before this slot's
  // semaphore can be used again.
  VkResult acquire_result = dfn.vkAcquireNextImageKHR(vk_device, context.swapchain, UINT64_MAX,
                                                      submission.image_acquisition_semaphore,
                                                      VK_NULL_HANDLE, &image_index);
  bool suboptimal = false;
  if (acquire_result != VK_SUCCESS) {
    util::LogVkResultFailure(&device_, "vkAcquireNextImageKHR", acquire_result);
    switch (acquire_result) {
      case VK_ERROR_OUT_OF_DATE_KHR:
        // The command buffer stays recording; the next paint with this submission resets it.
        QOV_LOG_INFO(kLogCore,
                     "VulkanPresenter: Presentation to the swapchain image has been dropped as "
                     "the swapchain or the surface has become outdated");
        return PaintOutcome::kNotShownSurfaceStale;
      case VK_SUBOPTIMAL_KHR:
        // The image was acquired all the same, so the paint goes on and the fact is reported after
        // the present.
        suboptimal = true;
        break;
      case VK_ERROR_DEVICE_LOST:
        QOV_LOG_ERROR(kLogCore,
                      "VulkanPresenter: Failed to acquire the swapchain image as the device has "
                      "been lost");
        return PaintOutcome::kGpuLostHere;
      default:
        QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to acquire the swapchain image");
        return PaintOutcome::kGpuLostHere;
    }
  }

  const VkExtent2D extent = context.swapchain_choice.extent;
  VkRenderPassBeginInfo render_pass_begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  render_pass_begin.renderPass = context.render_pass;
  render_pass_begin.framebuffer = context.swapchain_framebuffers[image_index].framebuffer;
  render_pass_begin.renderArea = {{0, 0}, extent};
  VkClearValue clear_value;
  clear_value.color = kOpaqueBlack;
  bool clear_needed = false;
  if (context.render_pass_clear) {
    render_pass_begin.clearValueCount = 1;
    render_pass_begin.pClearValues = &clear_value;
  } else {
    // This render pass leaves the old contents undefined at its start, so each pixel has to be
    // covered later on, by the guest frame or by an explicit clear.
    clear_needed = true;
  }
  // May be called only while the render pass is open, as vkCmdClearAttachments works on the
  // attachments of the current one.
  auto clear_rects = [&](const VkClearRect* rects, uint32_t count) {
    VkClearAttachment attachment = {};
    attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    attachment.colorAttachment = 0;
    attachment.clearValue.color = kOpaqueBlack;
    dfn.vkCmdClearAttachments(command_buffer, 1, &attachment, count, rects);
  };

  GuestFramePaintOptions options;
  GuestFrameInfo frame_info;
  // Taken after the acquisition, which may block for a while, so a frame finished during that wait
  // can still make it into this paint. It is null when there is no guest frame to show.
  std::shared_ptr<GuestOutputImage> image = TakeNewestGuestOutputImage(&options, &frame_info);

  bool render_pass_begun = false;
  if (image) {
    PaintFlowResult flow =
        GetGuestOutputPaintFlow(frame_info, extent.width, extent.height, options);
    // A flow with any other number of passes draws no guest frame, and the render pass begun
    // further down leaves the window black behind the UI.
    if (flow.pass_count == 1) {
      // The painting cache entry of this image: the one that already refers to it, else the
      // first free one, else the least recently used after its paint is done.
      size_t entry_index = kGuestOutputImageCount;
      // Each cache entry goes with the descriptor set of the same index. Finding the image here
      // avoids rewriting its set, which Vulkan doesn't allow while a paint that uses the set is
      // pending. The entry's reference also keeps the image alive for the GPU.
      for (size_t i = 0; i < kGuestOutputImageCount; ++i) {
        if (context.painting_cache[i].image == image) {
          entry_index = i;
          break;
        }
      }
      if (entry_index == kGuestOutputImageCount) {
        for (size_t i = 0; i < kGuestOutputImageCount; ++i) {
          const PaintContext::PaintingCacheEntry& entry = context.painting_cache[i];
          // An entry without an image was released after its paints were done, and one with
          // submission zero was never drawn, so in both cases no pending paint uses the descriptor
          // set.
          if (!entry.image || !entry.last_paint_submission) {
            entry_index = i;
            break;
          }
        }
        if (entry_index == kGuestOutputImageCount) {
          entry_index = 0;
          // At this point each entry holds another image and has been painted. For last paints 8,
          // 6 and 7 this picks the second entry, and the wait is for paint 6, the one that ends
          // soonest.
          for (size_t i = 1; i < kGuestOutputImageCount; ++i) {
            if (context.painting_cache[i].last_paint_submission <
                context.painting_cache[entry_index].last_paint_submission) {
              entry_index = i;
            }
          }
          tracker.WaitForSubmission(context.painting_cache[entry_index].last_paint_submission);
        }
        // The entry takes its reference before the descriptor is written, so the view in the
        // descriptor set belongs to an image that is kept alive.
        context.painting_cache[entry_index].image = image;
        VkDescriptorImageInfo image_info = {};
        image_info.imageView = image->view();
        image_info.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = context.guest_output_descriptor_sets[entry_index];
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        write.pImageInfo = &image_info;
        dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);
      }
      PaintContext::PaintingCacheEntry& entry = context.painting_cache[entry_index];

      const GuestFrameEffect effect = flow.pass_effects[0];
      // References into the context's arrays, so the destroy and the create below update the
      // stored pipeline and format.
      VkPipeline& pipeline = context.guest_output_paint_pipelines[size_t(effect)];
      VkFormat& pipeline_format = context.guest_output_paint_pipeline_formats[size_t(effect)];
      // A pipeline works with any render pass compatible with the one it was made for, and for
      // this single attachment that comes down to the format. Pipelines thus outlive a reconnect
      // in the same format and are rebuilt on their first use after a change. The submission
      // waited for is shared by all effects, so it may be later than this pipeline's own last use.
      if (pipeline && pipeline_format != context.render_pass_format) {
        tracker.WaitForSubmission(context.guest_output_paint_pipeline_last_submission);
        util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline);
      }
      if (!pipeline) {
        pipeline = CreateGuestOutputPaintPipeline(effect, context.render_pass);
        pipeline_format = context.render_pass_format;
      }
      // Without a pipeline the render pass isn't begun here, and the paint goes on as if there
      // were no guest frame.
      if (pipeline) {
        // Recorded before the submission, under the number this paint will get. Later paints wait
        // for this number before they reuse the descriptor set or destroy the pipeline.
        entry.last_paint_submission = paint_index;
        context.guest_output_paint_pipeline_last_submission = paint_index;

        dfn.vkCmdBeginRenderPass(command_buffer, &render_pass_begin, VK_SUBPASS_CONTENTS_INLINE);
        render_pass_begun = true;
        VkViewport viewport = {0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
        dfn.vkCmdSetViewport(command_buffer, 0, 1, &viewport);
        VkRect2D scissor = {{0, 0}, extent};
        dfn.vkCmdSetScissor(command_buffer, 0, 1, &scissor);
        dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        dfn.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                    guest_output_pipeline_layout_, 0, 1,
                                    &context.guest_output_descriptor_sets[entry_index], 0, nullptr);
        const float output_width = float(flow.pass_sizes[0].first);
        const float output_height = float(flow.pass_sizes[0].second);
        // The rectangle's corner and size in clip space, where the window spans -1 to 1. In a
        // window 1000 pixels wide, an origin of 100 and a width of 800 give 100 * 2 / 1000 - 1 =
        // -0.8 and a size of 1.6, so the right edge lies at 0.8, which is pixel 900.
        const float vertex_constants[4] = {
            float(flow.origin_x) * 2.0f / float(extent.width) - 1.0f,
            float(flow.origin_y) * 2.0f / float(extent.height) - 1.0f,
            output_width * 2.0f / float(extent.width),
            output_height * 2.0f / float(extent.height),
        };
        dfn.vkCmdPushConstants(command_buffer, guest_output_pipeline_layout_,
                               VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(vertex_constants),
                               vertex_constants);
        struct FragmentConstants {
          int32_t output_offset[2];
          float output_size_inv[2];
        } fragment_constants = {{flow.origin_x, flow.origin_y},
                                {1.0f / output_width, 1.0f / output_height}};
        // The vertex constants are four floats and take bytes 0 to 15, so these start at 16 and
        // end at 31. A change in either struct's size has to be matched in the offset, the
        // pipeline layout and the shaders.
        static_assert(sizeof(FragmentConstants) == 16);
        dfn.vkCmdPushConstants(command_buffer, guest_output_pipeline_layout_,
                               VK_SHADER_STAGE_FRAGMENT_BIT, 16, sizeof(fragment_constants),
                               &fragment_constants);
        dfn.vkCmdDraw(command_buffer, 4, 1, 0, 0);
        // Only the bars around the frame still hold undefined pixels here. Clearing just those
        // avoids writing the covered part twice.
        if (clear_needed && flow.bar_count) {
          VkClearRect rects[PaintFlowResult::kMaxBars];
          for (size_t i = 0; i < flow.bar_count; ++i) {
            const PaintFlowResult::Rect& bar = flow.bars[i];
            rects[i] = {{{int32_t(bar.x), int32_t(bar.y)}, {bar.width, bar.height}}, 0, 1};
          }
          clear_rects(rects, uint32_t(flow.bar_count));
        }
        // The frame and its bars now cover the window, so nothing is left to clear.
        clear_needed = false;
      }
    }
  }

  // Entries of images no longer shown are let go once their paints are done.
  const uint64_t paint_completed = tracker.UpdateCompletedSubmission();
  for (PaintContext::PaintingCacheEntry& entry : context.painting_cache) {
    // The image just taken keeps its entry, since it is likely to be painted again. When no image
    // was taken, the comparison with null holds for each filled entry, and the cache empties as
    // its paints finish.
    if (entry.image && entry.image != image && entry.last_paint_submission <= paint_completed) {
      entry.image.reset();
    }
  }
  image.reset();

  // Reached without a render pass when there was no image, no single-pass flow or no pipeline.
  // Beginning it even so gives a black window and a pass for the UI drawers to draw in.
  if (!render_pass_begun) {
    dfn.vkCmdBeginRenderPass(command_buffer, &render_pass_begin, VK_SUBPASS_CONTENTS_INLINE);
    if (clear_needed) {
      VkClearRect rect = {{{0, 0}, extent}, 0, 1};
      clear_rects(&rect, 1);
    }
  }

  // The drawers record into the open render pass, on top of the guest frame. Whatever setup they
  // need goes to AcquireUISetupCommandBufferFromUIThread instead, and that buffer is picked up
  // after they have run.
  if (with_ui_drawers) {
    VulkanUIDrawContext ui_context(*this, extent.width, extent.height, command_buffer,
                                   ui_submission_tracker_.GetCurrentSubmission(),
                                   ui_submission_tracker_.UpdateCompletedSubmission(),
                                   context.render_pass, context.render_pass_format);
    RunUIDrawersFromUIThread(ui_context);
  }

  dfn.vkCmdEndRenderPass(command_buffer);
  VkCommandBuffer command_buffers[2];
  uint32_t command_buffer_count = 0;
  PaintContext::UISetupCommandBuffer* ui_setup = nullptr;
  bool recorded = true;
  // Looked up only after the drawers, because their first request may add to the vector and move
  // its entries, which would leave an earlier pointer dangling. A paint without drawers leaves an
  // open setup buffer alone for a later paint to submit.
  if (with_ui_drawers && context.ui_setup_command_buffer_current != kNoUISetupCommandBuffer) {
    ui_setup = &context.ui_setup_command_buffers[context.ui_setup_command_buffer_current];
    context.ui_setup_command_buffer_current = kNoUISetupCommandBuffer;
    VkResult result = dfn.vkEndCommandBuffer(ui_setup->command_buffer);
    if (result != VK_SUCCESS) {
      util::LogVkResultFailure(&device_, "vkEndCommandBuffer (UI setup command buffer)", result);
      recorded = false;
    }
    // Placed ahead of the paint's own buffer, since the drawing uses what the setup prepares.
    command_buffers[command_buffer_count++] = ui_setup->command_buffer;
  }
  VkResult end_result = dfn.vkEndCommandBuffer(command_buffer);
  if (end_result != VK_SUCCESS) {
    util::LogVkResultFailure(&device_, "vkEndCommandBuffer (present command buffer)", end_result);
    recorded = false;
  }
  command_buffers[command_buffer_count++] = command_buffer;

  {
    // Only the writing of colours waits for the acquired image. Setup copies and vertex work can
    // start before the presentation engine has let go of it.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &submission.image_acquisition_semaphore;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = command_buffer_count;
    submit.pCommandBuffers = command_buffers;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &submission.present_semaphore;
    // The tickets are declared before the queue lock further down, so they are destroyed after it:
    // the lock is released first and the submissions are committed after that.
    SubmissionTracker::FenceTicket paint_ticket = tracker.AcquireFence();
    std::optional<SubmissionTracker::FenceTicket> ui_ticket;
    if (with_ui_drawers) {
      ui_ticket.emplace(ui_submission_tracker_.AcquireFence());
    }
    // Run on the failures where the paint didn't reach the queue. No fence will be signalled, so
    // the tickets are abandoned, and the setup buffer is marked with zero so that it counts as
    // free instead of waiting for a submission that won't come.
    auto give_up = [&] {
      paint_ticket.Abandon();
      if (ui_ticket) {
        ui_ticket->Abandon();
      }
      if (ui_setup) {
        ui_setup->last_usage_submission = 0;
      }
    };
    if (!recorded) {
      // The image acquired cannot be presented without the semaphore being signalled; the paint
      // is lost, and so is the device's memory.
      give_up();
      QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to submit command buffers");
      return PaintOutcome::kGpuLostHere;
    }
    if (!paint_ticket.fence()) {
      give_up();
      QOV_LOG_ERROR(kLogCore,
                    "VulkanPresenter: Failed to acquire a fence for drawing to the "
                    "swapchain");
      return PaintOutcome::kGpuLostHere;
    }
    VulkanDevice::LockedQueue queue =
        device_.AcquireQueue(device_.queue_family_graphics_compute(), 0);
    VkResult result = device_.QueueSubmit(queue.queue(), 1, &submit, paint_ticket.fence());
    if (result != VK_SUCCESS) {
      util::LogVkResultFailure(&device_, "vkQueueSubmit (present command buffers)", result);
      QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to submit command buffers");
      give_up();
      return PaintOutcome::kGpuLostHere;
    }
    // A submit takes a single fence, and the first one already carries the paint's, so the UI
    // tracker gets its own through an empty submit. A fence signalled this way waits for
    // everything submitted to the queue before it.
    if (ui_ticket && ui_ticket->fence()) {
      // The UI submission's own fence, signalled after the paint it belongs to.
      result = device_.QueueSubmit(queue.queue(), 0, nullptr, ui_ticket->fence());
      if (result != VK_SUCCESS) {
        util::LogVkResultFailure(&device_, "vkQueueSubmit (UI submission fence)", result);
        // The paint itself has been submitted by now, so its ticket stands and the setup buffer
        // isn't marked as free; only the signal of the UI fence has failed.
        ui_ticket->MarkSignalFailed();
        return PaintOutcome::kGpuLostHere;
      }
    }
    // The tickets are committed here.
  }

  VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  // The present waits until the paint has finished drawing. It has no fence of its own, which is
  // why ReleaseSwapchainAndSurface sends one to the present queue afterwards.
  present.pWaitSemaphores = &submission.present_semaphore;
  present.swapchainCount = 1;
  present.pSwapchains = &context.swapchain;
  present.pImageIndices = &image_index;
  VkResult present_result;
  {
    // The queue lock for the submit was dropped at the end of the block above, which matters when
    // presenting goes through that same queue. This one is held for the present call only.
    VulkanDevice::LockedQueue queue =
        device_.AcquireQueue(context.swapchain_choice.present_queue_family, 0);
    present_result = dfn.vkQueuePresentKHR(queue.queue(), &present);
  }
  switch (present_result) {
    case VK_SUCCESS:
      CountPresent();
      // The image was shown, but an acquisition that reported a suboptimal swap chain still has to
      // reach the caller, as the present itself may come back with plain success.
      return suboptimal ? PaintOutcome::kShownSuboptimal : PaintOutcome::kShown;
    case VK_SUBOPTIMAL_KHR:
      util::LogVkResultFailure(&device_, "vkQueuePresentKHR", present_result);
      // Suboptimal still means that the image was queued for display, so it counts as a present,
      // unlike the failures below.
      CountPresent();
      return PaintOutcome::kShownSuboptimal;
    case VK_ERROR_OUT_OF_DATE_KHR:
      util::LogVkResultFailure(&device_, "vkQueuePresentKHR", present_result);
      QOV_LOG_INFO(kLogCore,
                   "VulkanPresenter: Presentation to the swapchain image has been dropped as the "
                   "swapchain or the surface has become outdated");
      return PaintOutcome::kNotShownSurfaceStale;
    case VK_ERROR_DEVICE_LOST:
      util::LogVkResultFailure(&device_, "vkQueuePresentKHR", present_result);
      QOV_LOG_ERROR(kLogCore,
                    "VulkanPresenter: Failed to present the swapchain image as the device has "
                    "been lost");
      return PaintOutcome::kGpuLostHere;
    default:
      util::LogVkResultFailure(&device_, "vkQueuePresentKHR", present_result);
      QOV_LOG_ERROR(kLogCore, "VulkanPresenter: Failed to present the swapchain image");
      return PaintOutcome::kGpuLostHere;
  }
}

}  // namespace qov::ui::vulkan
