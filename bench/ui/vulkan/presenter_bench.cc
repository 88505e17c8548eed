// The Vulkan presenter on a real window (run under an X server, for example
// scripts/private_display.sh; without a display the benchmarks are skipped), each beside the bare
// Vulkan work it is measured against in the same run:
// - paint and present of a 1280x720 guest output into a 1920x1080 swap chain, against a minimal
//   acquire, scaled copy (vkCmdBlitImage) and present of the same sizes on a second window; both
//   in immediate present mode, so that no display pacing enters the figures (goal: within 1.2
//   times the bare figure). Both take the extent their surface reports, and both report it
//   (counters width and height); a screen too small for 1920x1080 windows (xvfb-run's default
//   1280x1024) skips them with a message, since windows are clamped to the usable screen;
// - CaptureGuestOutput of 1280x720, against a bare image-to-buffer copy and a memcpy of the same
//   bytes into a buffer made once;
// - one paint with an immediate-drawer frame of a typical overlay (a window of text-like quads
//   from a font texture, a few clipped draws and lines), against the same paint without drawers.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "ui/immediate_drawer.h"
#include "ui/sdl_app_context.h"
#include "ui/sdl_window.h"
#include "ui/vulkan/guest_output_picture_writer.h"
#include "ui/vulkan/vulkan_presenter.h"
#include "ui/vulkan/vulkan_provider.h"
#include "ui/vulkan/vulkan_util.h"
#include "ui/vulkan/vulkan_xlib_surface.h"

// Assigned in PresenterSetup::Initialize, before the provider is made and the window is linked to
// the presenter.
QOV_DECLARE_BOOL(vulkan_allow_present_mode_immediate);

namespace qov::ui::vulkan::bench {
namespace {

// Both paint benchmarks scale this guest size to the window size, by 1.5 in each direction (1280
// to 1920, 720 to 1080), and both captures move 1280 * 720 * 4 = 3686400 bytes.
constexpr uint32_t kGuestWidth = 1280;
constexpr uint32_t kGuestHeight = 720;
constexpr uint32_t kWindowWidth = 1920;
constexpr uint32_t kWindowHeight = 1080;

// Opens a window whose client area is `width` by `height` pixels; null, with the reason in
// `why`, when it cannot be made or comes out of another size (a window is clamped to the usable
// screen).
std::unique_ptr<Window> OpenBenchWindow(SdlWindowedAppContext& context, const char* title,
                                        uint32_t width, uint32_t height, std::string& why) {
  std::unique_ptr<Window> window = Window::Create(context, title, width, height);
  if (!window || !window->Open()) {
    why = "no window could be opened";
    return nullptr;
  }
  // Events are processed before the size is compared, so that a resize made by the window system
  // after opening has a chance to arrive; without this the requested size could still be the one
  // reported.
  context.ProcessEvents(10);
  if (window->actual_physical_width() != width || window->actual_physical_height() != height) {
    why = "the screen is too small for a " + std::to_string(width) + "x" + std::to_string(height) +
          " window (it came out " + std::to_string(window->actual_physical_width()) + "x" +
          std::to_string(window->actual_physical_height()) +
          "); run under a larger screen, for example xvfb-run -s \"-screen 0 1920x1200x24\"";
    // The window is destroyed on return, so a caller gets either a window of the exact size or
    // none.
    return nullptr;
  }
  return window;
}

// The extent of both sides as counters, so that a run shows they painted the same size.
void ReportExtent(benchmark::State& state, VkExtent2D extent) {
  state.counters["width"] = double(extent.width);
  state.counters["height"] = double(extent.height);
}

// The window, the provider and its presenter with a published 1280x720 guest output, made on
// first use and kept for the process.
struct PresenterSetup {
  // Initialize fills these in order, and a failure part-way leaves the later ones null. A
  // benchmark may touch them only after Setup has returned non-null.
  SdlWindowedAppContext context;
  std::unique_ptr<VulkanProvider> provider;
  std::unique_ptr<VulkanPresenter> presenter;
  std::unique_ptr<Window> window;
  std::unique_ptr<Window> bare_window;
  // Why the benchmarks cannot run; empty when they can.
  std::string skip_reason;

  // Returns false on the first step that fails. Each step sets skip_reason itself except the last,
  // publishing the picture, whose reason is filled in by SetupOrReason.
  bool Initialize() {
    // The environment is tested first, so without DISPLAY the context is not even initialised.
    if (!std::getenv("DISPLAY") || !context.Initialize() || !context.has_video()) {
      skip_reason = "no X display";
      return false;
    }
    // The final 0 keeps a value already in the environment. The call has to come before the
    // provider is created, because the Vulkan loader reads the variable when it looks for drivers.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    cvars::vulkan_allow_present_mode_immediate = true;
    provider = VulkanProvider::Create(true, true);
    if (!provider) {
      skip_reason = "no Vulkan device";
      return false;
    }
    // The provider hands out the base type and the benchmarks need the Vulkan one, so ownership is
    // released and taken back through a cast. A null result stays null through both and is caught
    // by the check below.
    presenter.reset(static_cast<VulkanPresenter*>(provider->CreatePresenter().release()));
    if (!presenter) {
      skip_reason = "no presenter";
      return false;
    }
    window =
        OpenBenchWindow(context, "qov-presenter-bench", kWindowWidth, kWindowHeight, skip_reason);
    // The second window is tried only after the first has opened, so the reason for a first
    // failure is not overwritten.
    if (window) {
      bare_window = OpenBenchWindow(context, "qov-presenter-bench-bare", kWindowWidth,
                                    kWindowHeight, skip_reason);
    }
    if (!window || !bare_window) {
      return false;
    }
    // Only this window gets the presenter. The other is left without one, so that the bare
    // benchmark can create a swap chain of its own on it: a window can serve only one at a time.
    window->SetPresenter(presenter.get());
    // The link to the surface may need events to complete, so up to 100 rounds are processed,
    // stopping early once it is ready. Running out of rounds is not an error here; the present
    // mode check that follows decides.
    for (int i = 0;
         i < 100 && presenter->surface_link_state() != Presenter::SurfaceLinkState::kLinkReady;
         ++i) {
      context.ProcessEvents(10);
    }
    // Any other mode could pace the paints to the display, and the figures would then measure the
    // refresh rate rather than the work.
    if (presenter->swapchain_choice().present_mode != VK_PRESENT_MODE_IMMEDIATE_KHR) {
      skip_reason = "no immediate present mode";
      return false;
    }
    std::unique_ptr<GuestOutputPictureWriter> writer =
        GuestOutputPictureWriter::Create(provider->device());
    // Widened to size_t before the multiplication; 1280 * 720 gives 921600 pixels of four bytes.
    std::vector<uint32_t> picture(size_t(kGuestWidth) * kGuestHeight);
    for (size_t i = 0; i < picture.size(); ++i) {
      // Varied contents, with the top byte forced to 0xFF. For i = 1 the product 0x9E3779B1
      // shifted by 8 is 0x9E3779, giving 0xFF9E3779. For i = 2 the shifted product is 0x13C6EF3
      // and its excess high bit disappears in the OR, giving 0xFF3C6EF3.
      picture[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    }
    // Without a writer nothing is published. The lambda runs inside RefreshGuestOutput and
    // captures by reference, so picture and writer have to live until that call returns.
    return writer &&
           presenter->RefreshGuestOutput(
               kGuestWidth, kGuestHeight, kGuestWidth, kGuestHeight,
               [&](Presenter::GuestOutputRefreshContext& refresh) {
                 return writer->Write(
                     static_cast<VulkanPresenter::VulkanGuestOutputRefreshContext&>(refresh),
                     kGuestWidth, kGuestHeight, picture.data());
               });
  }
};

// Made once; skip_reason says why it cannot be used when it is not empty.
PresenterSetup& SetupOrReason() {
  // The function-local static runs the lambda once, so after a failure each benchmark skips with
  // the same reason instead of trying again. The object is never deleted, so no window or device
  // is torn down during process exit.
  static PresenterSetup* setup = [] {
    auto* made = new PresenterSetup;
    // An empty skip_reason means usable to Setup, so a failure that gave no reason must be given
    // one here.
    if (!made->Initialize() && made->skip_reason.empty()) {
      made->skip_reason = "the guest output could not be published";
    }
    return made;
  }();
  return *setup;
}

// The set-up, or null after skipping the benchmark with the reason.
PresenterSetup* Setup(benchmark::State& state) {
  PresenterSetup& setup = SetupOrReason();
  if (!setup.skip_reason.empty()) {
    state.SkipWithError(setup.skip_reason.c_str());
    return nullptr;
  }
  return &setup;
}

// Also the baseline for BM_PaintWithImmediateDrawerOverlay, which paints the same guest output
// with a drawer added.
void BM_PresenterPaintAndPresent(benchmark::State& state) {
  PresenterSetup* setup = Setup(state);
  if (!setup) {
    return;
  }
  // The presenter is shared and its count carries over from earlier runs, so only the difference
  // counts: starting at 10, a run of 500 iterations has to end at 510.
  uint64_t presents = setup->presenter->present_count();
  for (auto _ : state) {
    setup->presenter->PaintFromUIThread(true);
  }
  setup->context.ProcessEvents(0);
  // A paint that returns without presenting would be cheaper and flatter the figure, so one
  // missing present turns the whole run into an error.
  if (setup->presenter->present_count() - presents != uint64_t(state.iterations())) {
    state.SkipWithError("a paint did not present");
  }
  state.SetItemsProcessed(state.iterations());
  ReportExtent(state, setup->presenter->swapchain_choice().extent);
}
// Wall time includes the waits and the work the driver does on other threads, which the CPU time
// of the benchmark thread alone would leave out. The other benchmarks here use it for the same
// reason.
BENCHMARK(BM_PresenterPaintAndPresent)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bare form: a swap chain of three images on the second window, a 1280x720 source image, and
// per frame: wait for the frame three back, acquire, blit the source scaled to the whole image,
// submit, present.
void BM_BareBlitAndPresent(benchmark::State& state) {
  PresenterSetup* setup = Setup(state);
  if (!setup) {
    return;
  }
  const VulkanDevice& device = setup->provider->device();
  const VulkanInstance& instance = setup->provider->instance();
  const VulkanDevice::Functions& dfn = device.functions();
  const VulkanInstance::Functions& ifn = instance.functions();
  VkDevice vk_device = device.device();
  // Not in the system's table: no part of the system blits.
  auto cmd_blit_image =
      reinterpret_cast<PFN_vkCmdBlitImage>(ifn.vkGetDeviceProcAddr(vk_device, "vkCmdBlitImage"));

  WindowHandleSurface::XlibWindow xlib_window;
  // The cast gives null when the window has no presenter surface or one of another kind. A surface
  // is then made from the SDL window, and own_surface keeps it alive until the function returns.
  auto* surface = dynamic_cast<WindowHandleSurface*>(setup->bare_window->presenter_surface());
  std::unique_ptr<Surface> own_surface;
  if (!surface) {
    own_surface = std::make_unique<SdlVulkanSurface>(
        static_cast<SdlWindow&>(*setup->bare_window).sdl_window());
    surface = static_cast<WindowHandleSurface*>(own_surface.get());
  }
  VkSurfaceKHR vk_surface;
  // The Vulkan surface is created only once the Xlib handles are known, so when either step fails
  // there is nothing to destroy.
  if (!surface->GetXlibWindow(xlib_window) ||
      CreateXlibSurface(instance, xlib_window, vk_surface) != VK_SUCCESS) {
    state.SkipWithError("no surface");
    return;
  }
  // Starts as false, so a query that fails without writing it counts as no support. The family
  // asked about is the one whose queue later both submits and presents.
  VkBool32 supported = VK_FALSE;
  ifn.vkGetPhysicalDeviceSurfaceSupportKHR(
      device.physical_device(), device.queue_family_graphics_compute(), vk_surface, &supported);
  // The surface's own extent, as the presenter takes it: a swap chain of another size is invalid
  // on X11, where the surface's current extent is the window's.
  VkSurfaceCapabilitiesKHR capabilities = {};
  ifn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device.physical_device(), vk_surface,
                                                &capabilities);
  VkExtent2D extent = capabilities.currentExtent;
  // Vulkan reports this special value when the surface leaves its size to the swap chain; the
  // window size is then the one to use.
  if (extent.width == UINT32_MAX) {
    extent = {kWindowWidth, kWindowHeight};
  }
  VkSwapchainCreateInfoKHR swapchain_info = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  swapchain_info.surface = vk_surface;
  // A minimum only: the driver may create more, which is why the image count is queried afterwards
  // instead of assumed to be three.
  swapchain_info.minImageCount = 3;
  swapchain_info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
  swapchain_info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  swapchain_info.imageExtent = extent;
  swapchain_info.imageArrayLayers = 1;
  // The images are written by nothing but the blit, so transfer destination is the only usage
  // asked for; drawing into them would need another.
  swapchain_info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  swapchain_info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  swapchain_info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  swapchain_info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  swapchain_info.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
  swapchain_info.clipped = VK_TRUE;
  VkSwapchainKHR swapchain;
  // Without present support the swap chain is not attempted. On either failure the surface is the
  // only object made so far, so it alone is destroyed.
  if (!supported ||
      dfn.vkCreateSwapchainKHR(vk_device, &swapchain_info, nullptr, &swapchain) != VK_SUCCESS) {
    ifn.vkDestroySurfaceKHR(instance.instance(), vk_surface, nullptr);
    state.SkipWithError("no swap chain");
    return;
  }
  uint32_t image_count = 0;
  // The first call, with a null array, obtains the count; the second fills the vector sized from
  // it.
  dfn.vkGetSwapchainImagesKHR(vk_device, swapchain, &image_count, nullptr);
  std::vector<VkImage> images(image_count);
  dfn.vkGetSwapchainImagesKHR(vk_device, swapchain, &image_count, images.data());

  VkImageCreateInfo source_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  source_info.imageType = VK_IMAGE_TYPE_2D;
  source_info.format = VulkanPresenter::kGuestOutputFormat;
  source_info.extent = {kGuestWidth, kGuestHeight, 1};
  source_info.mipLevels = 1;
  source_info.arrayLayers = 1;
  source_info.samples = VK_SAMPLE_COUNT_1_BIT;
  source_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Destination usage is for the clear that gives the image its contents, source usage for the
  // blit of each frame.
  source_info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VkImage source;
  VkDeviceMemory source_memory;
  util::CreateDedicatedAllocationImage(device, source_info, util::MemoryPurpose::kDeviceLocal,
                                       source, source_memory);

  // Each slot has its own pool, command buffer, fence and two semaphores, so one frame can be
  // recorded while up to two earlier ones are still executing. Resetting a pool affects only its
  // own slot.
  constexpr uint32_t kFrames = 3;
  VkCommandPool pools[kFrames];
  VkCommandBuffer buffers[kFrames];
  VkFence fences[kFrames];
  VkSemaphore acquired[kFrames];
  VkSemaphore drawn[kFrames];
  for (uint32_t i = 0; i < kFrames; ++i) {
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool_info.queueFamilyIndex = device.queue_family_graphics_compute();
    dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &pools[i]);
    VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    buffer_info.commandPool = pools[i];
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, &buffers[i]);
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signalled because the loop waits before it submits: the first wait on a slot with no
    // earlier frame would otherwise never end.
    fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    dfn.vkCreateFence(vk_device, &fence_info, nullptr, &fences[i]);
    VkSemaphoreCreateInfo semaphore_info = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    dfn.vkCreateSemaphore(vk_device, &semaphore_info, nullptr, &acquired[i]);
    dfn.vkCreateSemaphore(vk_device, &semaphore_info, nullptr, &drawn[i]);
  }

  // One colour mip level and one array layer, both starting at 0. It suits the source and the swap
  // chain images alike.
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The source once into transfer-source layout, with some contents.
  {
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // Borrows slot 0 for the one-off set-up. Its fence is waited for and reset so that this
    // submission can signal it again, and frame 0, which uses the same slot, then waits for the
    // set-up before resetting the pool.
    dfn.vkWaitForFences(vk_device, 1, &fences[0], VK_TRUE, UINT64_MAX);
    dfn.vkResetFences(vk_device, 1, &fences[0]);
    dfn.vkBeginCommandBuffer(buffers[0], &begin);
    VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // Undefined as the old layout lets the driver discard the contents, which is fine for a new
    // image that is about to be cleared entirely.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = source;
    barrier.subresourceRange = range;
    dfn.vkCmdPipelineBarrier(buffers[0], VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
    VkClearColorValue grey = {{0.5f, 0.25f, 0.75f, 1.0f}};
    dfn.vkCmdClearColorImage(buffers[0], source, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1,
                             &range);
    // The same structure now orders the clear before later transfer reads. The image stays in the
    // transfer-source layout from here on, so the loop needs no barrier for it. Frames in slots 1
    // and 2 do not wait for this fence, but the barrier also covers commands submitted later to
    // the same queue.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    dfn.vkCmdPipelineBarrier(buffers[0], VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
    dfn.vkEndCommandBuffer(buffers[0]);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &buffers[0];
    // The queue object goes out of scope with this block, so it is no longer held when the loop
    // acquires the queue again.
    VulkanDevice::LockedQueue queue =
        device.AcquireQueue(device.queue_family_graphics_compute(), 0);
    device.QueueSubmit(queue.queue(), 1, &submit, fences[0]);
  }

  // Suboptimal is a success: the image was acquired or presented.
  auto succeeded = [](VkResult result) {
    return result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR;
  };
  uint64_t frame = 0;
  uint64_t failures = 0;
  for (auto _ : state) {
    // Frames 0, 1, 2, 3 use slots 0, 1, 2, 0, so the wait below is for the frame three back and
    // limits how far the processor runs ahead.
    const uint32_t f = uint32_t(frame++ % kFrames);
    dfn.vkWaitForFences(vk_device, 1, &fences[f], VK_TRUE, UINT64_MAX);
    uint32_t image_index;
    if (!succeeded(dfn.vkAcquireNextImageKHR(vk_device, swapchain, UINT64_MAX, acquired[f],
                                             VK_NULL_HANDLE, &image_index))) {
      // The fence has not been reset yet, so after a failed acquisition it is still signalled and
      // the next wait on this slot returns. Resetting it before the acquisition would leave that
      // wait without a submission to end it.
      ++failures;
      continue;
    }
    dfn.vkResetFences(vk_device, 1, &fences[f]);
    dfn.vkResetCommandPool(vk_device, pools[f], 0);
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    dfn.vkBeginCommandBuffer(buffers[f], &begin);
    VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // The blit overwrites the whole image, so whatever an earlier frame left there may be
    // discarded.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = images[image_index];
    barrier.subresourceRange = range;
    // The source stage is transfer to match wait_stage of the submission: the layout change then
    // follows the semaphore wait. With top of pipe here it could start before the image has been
    // acquired.
    dfn.vkCmdPipelineBarrier(buffers[f], VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
    // Value-initialised, so offset 0 of both sides is the origin and only the far corners need
    // setting. A blit is used because a plain image copy cannot scale.
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {int32_t(kGuestWidth), int32_t(kGuestHeight), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[1] = {int32_t(extent.width), int32_t(extent.height), 1};
    cmd_blit_image(buffers[f], source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, images[image_index],
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // No destination access is needed, since the semaphore that the present waits on makes the
    // writes visible to the presentation engine.
    barrier.dstAccessMask = 0;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    dfn.vkCmdPipelineBarrier(buffers[f], VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
    dfn.vkEndCommandBuffer(buffers[f]);
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired[f];
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &buffers[f];
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &drawn[f];
    // Held until the end of the iteration, so the submission and the present on this queue are not
    // separated by another holder.
    VulkanDevice::LockedQueue queue =
        device.AcquireQueue(device.queue_family_graphics_compute(), 0);
    device.QueueSubmit(queue.queue(), 1, &submit, fences[f]);
    VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &drawn[f];
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain;
    present.pImageIndices = &image_index;
    // Adds one for a failed present. Failures are counted and reported after the loop, so that the
    // clean-up below runs in either case.
    failures += !succeeded(dfn.vkQueuePresentKHR(queue.queue(), &present));
  }
  // Nothing may be destroyed while the queue still uses it. Slots that never ran still have their
  // fences signalled from creation, so the wait also ends after fewer than three frames.
  dfn.vkWaitForFences(vk_device, kFrames, fences, VK_TRUE, UINT64_MAX);
  if (failures) {
    state.SkipWithError("an acquisition or a present failed");
  }
  state.SetItemsProcessed(state.iterations());
  ReportExtent(state, extent);
  for (uint32_t i = 0; i < kFrames; ++i) {
    dfn.vkDestroySemaphore(vk_device, drawn[i], nullptr);
    dfn.vkDestroySemaphore(vk_device, acquired[i], nullptr);
    dfn.vkDestroyFence(vk_device, fences[i], nullptr);
    dfn.vkDestroyCommandPool(vk_device, pools[i], nullptr);
  }
  dfn.vkDestroyImage(vk_device, source, nullptr);
  dfn.vkFreeMemory(vk_device, source_memory, nullptr);
  // Vulkan requires the swap chain to be destroyed before the surface it was made for.
  dfn.vkDestroySwapchainKHR(vk_device, swapchain, nullptr);
  ifn.vkDestroySurfaceKHR(instance.instance(), vk_surface, nullptr);
}
BENCHMARK(BM_BareBlitAndPresent)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Measures the whole call, including whatever it sets up for itself, while the bare form below
// makes its objects before the timed loop.
void BM_PresenterCaptureGuestOutput(benchmark::State& state) {
  PresenterSetup* setup = Setup(state);
  if (!setup) {
    return;
  }
  // Kept across iterations, so storage it already holds can be used again instead of being
  // allocated for each capture.
  RawImage image;
  for (auto _ : state) {
    if (!setup->presenter->CaptureGuestOutput(image)) {
      state.SkipWithError("capture failed");
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
    benchmark::DoNotOptimize(image.data.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kGuestWidth) * kGuestHeight * 4);
}
BENCHMARK(BM_PresenterCaptureGuestOutput)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bare form of a capture: an image of the same size and format copied into a readback buffer
// made once, waited for, and the bytes copied out.
void BM_BareImageToBufferCopy(benchmark::State& state) {
  PresenterSetup* setup = Setup(state);
  if (!setup) {
    return;
  }
  const VulkanDevice& device = setup->provider->device();
  const VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();
  // Four bytes per pixel without row padding: 1280 * 720 * 4 = 3686400. The readback buffer, the
  // output vector and the reported bytes all use this size.
  const VkDeviceSize size = VkDeviceSize(kGuestWidth) * kGuestHeight * 4;
  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VulkanPresenter::kGuestOutputFormat;
  image_info.extent = {kGuestWidth, kGuestHeight, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  VkImage image;
  VkDeviceMemory image_memory;
  VkBuffer buffer;
  VkDeviceMemory buffer_memory;
  util::CreateDedicatedAllocationImage(device, image_info, util::MemoryPurpose::kDeviceLocal, image,
                                       image_memory);
  util::CreateDedicatedAllocationBuffer(device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                        util::MemoryPurpose::kReadback, buffer, buffer_memory);
  void* mapping;
  // Mapped once for the whole run, so mapping does not count towards the copy.
  dfn.vkMapMemory(vk_device, buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapping);
  VkCommandPool pool;
  VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.queueFamilyIndex = device.queue_family_graphics_compute();
  dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &pool);
  VkCommandBuffer commands;
  VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer_info.commandPool = pool;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, &commands);
  VkFence fence;
  // Not signalled at creation, unlike the fences of the blit benchmark, because this loop submits
  // before it waits.
  VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  dfn.vkCreateFence(vk_device, &fence_info, nullptr, &fence);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  bool first = true;
  for (auto _ : state) {
    dfn.vkResetCommandPool(vk_device, pool, 0);
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    dfn.vkBeginCommandBuffer(commands, &begin);
    VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // Only the first iteration starts from an undefined layout; later ones find the image as the
    // previous one left it. The image is never given contents, which does not matter as the bytes
    // are not examined.
    barrier.oldLayout = first ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    first = false;
    dfn.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
    // Zero row length and image height mean that the buffer is tightly packed to the image extent,
    // so the copy fills exactly the size computed above.
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kGuestWidth, kGuestHeight, 1};
    dfn.vkCmdCopyImageToBuffer(commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                               &region);
    // The fence shows that the copy has finished but does not by itself make its writes visible to
    // the processor; this barrier to the host stage does, before the memcpy reads the mapping.
    VkBufferMemoryBarrier buffer_barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    buffer_barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    buffer_barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    buffer_barrier.srcQueueFamilyIndex = buffer_barrier.dstQueueFamilyIndex =
        VK_QUEUE_FAMILY_IGNORED;
    buffer_barrier.buffer = buffer;
    buffer_barrier.size = VK_WHOLE_SIZE;
    dfn.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                             0, 0, nullptr, 1, &buffer_barrier, 0, nullptr);
    dfn.vkEndCommandBuffer(commands);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    {
      // The inner block gives the queue up before the wait, so it is not held while the copy runs.
      VulkanDevice::LockedQueue queue =
          device.AcquireQueue(device.queue_family_graphics_compute(), 0);
      device.QueueSubmit(queue.queue(), 1, &submit, fence);
    }
    // Waiting in each iteration leaves nothing in flight, so the next one can reset the pool, the
    // mapping is ready to read, and the clean-up after the loop needs no wait of its own.
    dfn.vkWaitForFences(vk_device, 1, &fence, VK_TRUE, UINT64_MAX);
    dfn.vkResetFences(vk_device, 1, &fence);
    std::memcpy(out.data(), mapping, out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(size));
  dfn.vkDestroyFence(vk_device, fence, nullptr);
  dfn.vkDestroyCommandPool(vk_device, pool, nullptr);
  dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
  // Freeing the memory also ends its mapping, so no explicit unmap is needed.
  dfn.vkFreeMemory(vk_device, buffer_memory, nullptr);
  dfn.vkDestroyImage(vk_device, image, nullptr);
  dfn.vkFreeMemory(vk_device, image_memory, nullptr);
}
BENCHMARK(BM_BareImageToBufferCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A typical overlay: a window of 40 lines of 60 text-like glyph quads from a 512x64 font
// texture, clipped to the window, a title bar, a frame of lines and a few clipped rectangles.
class OverlayDrawer final : public UIDrawer {
 public:
  // Builds all geometry once, so that Draw only hands over finished arrays. The order of the index
  // list matters: text first, then shapes, with the line vertices last and not indexed.
  explicit OverlayDrawer(ImmediateDrawer& drawer) : drawer_(drawer) {
    std::vector<uint32_t> font(512 * 64);
    for (size_t i = 0; i < font.size(); ++i) {
      // 7919 leaves 2 when divided by 3, so the remainder is zero exactly when i is a multiple of
      // 3: texels 0, 3 and 6 get a zero top byte and the others are opaque. The colour bits are
      // white in both cases, so filtering blends only the top byte.
      font[i] = (i * 7919u) % 3 ? 0xFFFFFFFFu : 0x00FFFFFFu;
    }
    font_ = drawer.CreateTexture(512, 64, ImmediateTextureFilter::kLinear, false,
                                 reinterpret_cast<const uint8_t*>(font.data()));
    for (uint32_t line = 0; line < 40; ++line) {
      for (uint32_t glyph = 0; glyph < 60; ++glyph) {
        // The last glyph of the last line spans x 582 to 589 and y 676 to 689, so the text stays
        // inside the scissor of 100 to 600 by 124 to 700 and no glyph is cut.
        float x = 110.0f + glyph * 8.0f;
        float y = 130.0f + line * 14.0f;
        // Each glyph takes a cell 1/64 of the texture wide, 8 texels of 512, over its full height.
        // With 60 glyphs the remainder never wraps: the last cell starts at 59/64.
        float u = (glyph % 64) / 64.0f;
        AddQuad(x, y, x + 7, y + 13, u, 0, u + 1 / 64.0f, 1, 0xFFE0E0E0u);
      }
    }
    // 2400 glyphs of 6 indices make 14400, which is both the count of the text draw and the offset
    // at which the shapes begin.
    text_indices_ = uint32_t(indices_.size());
    AddQuad(100, 100, 600, 124, 0, 0, 0, 0, 0xFF804020u);  // title bar
    AddQuad(100, 124, 600, 700, 0, 0, 0, 0, 0xC0202020u);  // window background
    for (int i = 0; i < 6; ++i) {
      AddQuad(620, 100 + i * 40.0f, 900, 130 + i * 40.0f, 0, 0, 0, 0, 0xFF3060C0u);
    }
    // Eight quads, the title bar, the background and six rectangles, make 48 indices.
    shape_indices_ = uint32_t(indices_.size()) - text_indices_;
    // A line list takes its points in pairs, so each corner appears twice: eight points for four
    // separate edges.
    const float frame[8][2] = {{100, 100}, {600, 100}, {600, 100}, {600, 700},
                               {600, 700}, {100, 700}, {100, 700}, {100, 100}};
    // 2408 quads of 4 vertices put the line points at 9632, behind all the indexed vertices.
    line_base_ = uint32_t(vertices_.size());
    for (const auto& point : frame) {
      vertices_.push_back({point[0], point[1], 0, 0, 0xFFFFFFFFu});
    }
  }

  // Two batches are used because the lines have no indices. Begin is given a 1280 by 720 space,
  // which holds the whole overlay: its furthest edges are at x 900 and y 700.
  void Draw(UIDrawContext& context) override {
    drawer_.Begin(context, 1280, 720);
    drawer_.BeginDrawBatch(
        {vertices_.data(), uint32_t(vertices_.size()), indices_.data(), uint32_t(indices_.size())});
    UIDrawCommand draw;
    // The shapes are drawn first although their indices come last, so that the text ends up on top
    // of the window background.
    draw.count = shape_indices_;
    draw.index_offset = text_indices_;
    drawer_.Draw(draw);
    // The same command is reused, so the texture and the scissor must be set only after the shapes
    // have been drawn, or they would apply to those as well.
    draw.count = text_indices_;
    draw.index_offset = 0;
    draw.texture = font_.get();
    draw.scissor = true;
    draw.scissor_left = 100;
    draw.scissor_top = 124;
    draw.scissor_right = 600;
    draw.scissor_bottom = 700;
    drawer_.Draw(draw);
    drawer_.EndDrawBatch();
    // The vertex pointer is moved to the line points, so the batch starts at its own vertex 0 and
    // needs no offset.
    drawer_.BeginDrawBatch({vertices_.data() + line_base_, 8, nullptr, 0});
    UIDrawCommand lines;
    lines.primitive = UIPrimitive::kLineList;
    lines.count = 8;
    drawer_.Draw(lines);
    drawer_.EndDrawBatch();
    drawer_.End();
  }

 private:
  void AddQuad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
               uint32_t color) {
    // Taken before the four vertices are added, so it names the first of them. The second quad has
    // base 4 and indices 4, 5, 6, 4, 6, 7. Indices are 16 bits wide, which allows 16384 quads; the
    // 2408 used here stay well below that.
    uint16_t base = uint16_t(vertices_.size());
    vertices_.push_back({x0, y0, u0, v0, color});
    vertices_.push_back({x1, y0, u1, v0, color});
    vertices_.push_back({x1, y1, u1, v1, color});
    vertices_.push_back({x0, y1, u0, v1, color});
    for (uint16_t index : {0, 1, 2, 0, 2, 3}) {
      indices_.push_back(uint16_t(base + index));
    }
  }

  // A reference, so the immediate drawer has to outlive this object, along with the font texture
  // made from it.
  ImmediateDrawer& drawer_;
  std::unique_ptr<ImmediateTexture> font_;
  std::vector<UIVertex> vertices_;
  std::vector<uint16_t> indices_;
  uint32_t text_indices_ = 0;
  uint32_t shape_indices_ = 0;
  uint32_t line_base_ = 0;
};

void BM_PaintWithImmediateDrawerOverlay(benchmark::State& state) {
  PresenterSetup* setup = Setup(state);
  if (!setup) {
    return;
  }
  // Made before the timed loop, as are the font texture and the geometry, so only painting is
  // measured.
  std::unique_ptr<ImmediateDrawer> drawer = setup->provider->CreateImmediateDrawer();
  drawer->SetPresenter(setup->presenter.get());
  {
    OverlayDrawer overlay(*drawer);
    setup->presenter->AddUIDrawerFromUIThread(&overlay, 0);
    for (auto _ : state) {
      setup->presenter->PaintFromUIThread(true);
    }
    // The presenter was given a pointer to the overlay, so it is removed before the block destroys
    // the object. The block in turn ends before drawer.reset(), so the font texture goes before
    // the drawer that made it.
    setup->presenter->RemoveUIDrawerFromUIThread(&overlay);
  }
  drawer.reset();
  setup->context.ProcessEvents(0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PaintWithImmediateDrawerOverlay)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qov::ui::vulkan::bench
