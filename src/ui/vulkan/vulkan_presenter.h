#pragma once

// The presenter on Vulkan: three guest output images behind the base's mailbox, filled by the
// producer's refresher; a swap chain on the window's X11 surface, into which each paint draws the
// newest guest output (letterboxed by the base's paint flow) and then the UI drawers, and which it
// presents; and a capture of the newest guest output into CPU memory.
//
// Objects that do not depend on a surface (layouts, effect shaders, paint submissions, the
// painting descriptor sets) are made once by InitializeSurfaceIndependent, which the provider
// calls right after construction. Everything tied to a surface (the VkSurfaceKHR, the swap chain
// with its images, views and framebuffers) is made when the base connects painting to a surface
// and released when it unlinks it; the swap chain's render pass lives until its format changes.
//
// GPU lifetimes follow three submission trackers: guest output refreshes (producer thread), paints
// (whichever thread paints) and UI submissions (the paints that ran UI drawers; the drawers tag
// their resources with the UI submission index of the draw context and release them once the UI
// tracker has completed it). A paint waits on the GPU only for the paint three paints back, for a
// painting cache entry replaced while all three are in use, or for an effect pipeline replaced
// after a swap-chain format change.
//
// Threads: see presenter.h. WriteGuestOutputImage runs on the producer thread, the surface slots
// and the UI setup command buffers on the UI thread, PaintAndPresentImpl on the UI thread or the
// producer under the paint-mode mutex, CaptureGuestOutput on any thread. Every queue submission
// and present holds that queue's lock of the device.

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ui/presenter.h"
#include "ui/vulkan/submission_tracker.h"
#include "ui/vulkan/ui_samplers.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_instance.h"

namespace qov::ui::vulkan {

class VulkanPresenter final : public Presenter {
 public:
  // The format of the guest output images (10 bits per colour channel).
  static constexpr VkFormat kGuestOutputFormat = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
  static constexpr size_t kGuestOutputImageCount = 3;
  static constexpr size_t kPaintSubmissionCount = 3;

  // One guest output image with a dedicated device-local allocation: colour-attachment,
  // storage, sampled and transfer-source usage (no transfer destination: refreshers draw or
  // store into it), optimal tiling, and a view of the whole image.
  class GuestOutputImage {
   public:
    // Null after an error record ("VulkanPresenter: Failed to create a guest output image" or
    // "... image view").
    static std::unique_ptr<GuestOutputImage> Create(const VulkanDevice& device, uint32_t width,
                                                    uint32_t height);
    GuestOutputImage(const GuestOutputImage&) = delete;
    GuestOutputImage& operator=(const GuestOutputImage&) = delete;
    // Destroys the view, the image and the memory; the GPU must be done with them.
    ~GuestOutputImage();

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    VkImage image() const { return image_; }
    VkImageView view() const { return view_; }

   private:
    GuestOutputImage(const VulkanDevice& device, uint32_t width, uint32_t height)
        : device_(&device), width_(width), height_(height) {}

    const VulkanDevice* device_;
    uint32_t width_;
    uint32_t height_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
  };

  // What a refresher gets: the image to fill, with the slot's version (a new value means a new
  // image object) and whether the image already holds an earlier refresh's content. An image
  // that was never written is in the undefined layout; a refresher leaves the image in
  // shader-read-only-optimal layout, ready for fragment shaders, and submits its work to the
  // graphics-compute queue (queue 0, under the device's queue lock) before it returns.
  class VulkanGuestOutputRefreshContext final : public GuestOutputRefreshContext {
   public:
    VulkanGuestOutputRefreshContext(bool& eight_bit_channels, VkImage image, VkImageView view,
                                    uint64_t image_version, bool image_written)
        : GuestOutputRefreshContext(eight_bit_channels),
          image_(image),
          view_(view),
          image_version_(image_version),
          image_written_(image_written) {}

    VkImage image() const { return image_; }
    VkImageView view() const { return view_; }
    uint64_t image_version() const { return image_version_; }
    bool image_written() const { return image_written_; }

   private:
    VkImage image_;
    VkImageView view_;
    uint64_t image_version_;
    bool image_written_;
  };

  // What UI drawers draw with during a UI paint: the paint's command buffer, recording inside
  // the swap-chain render pass (subpass 0); the UI submission index of this paint, to tag
  // resources the GPU will use; the newest completed UI submission, polled at the start of UI
  // drawing; the render pass and its colour format, which identifies it for pipeline caches.
  class VulkanUIDrawContext final : public UIDrawContext {
   public:
    VulkanUIDrawContext(Presenter& presenter, uint32_t render_target_width,
                        uint32_t render_target_height, VkCommandBuffer command_buffer,
                        uint64_t submission_index_current, uint64_t submission_index_completed,
                        VkRenderPass render_pass, VkFormat render_pass_format)
        : UIDrawContext(presenter, render_target_width, render_target_height),
          command_buffer_(command_buffer),
          submission_index_current_(submission_index_current),
          submission_index_completed_(submission_index_completed),
          render_pass_(render_pass),
          render_pass_format_(render_pass_format) {}

    VkCommandBuffer command_buffer() const { return command_buffer_; }
    uint64_t submission_index_current() const { return submission_index_current_; }
    uint64_t submission_index_completed() const { return submission_index_completed_; }
    VkRenderPass render_pass() const { return render_pass_; }
    VkFormat render_pass_format() const { return render_pass_format_; }

   private:
    VkCommandBuffer command_buffer_;
    uint64_t submission_index_current_;
    uint64_t submission_index_completed_;
    VkRenderPass render_pass_;
    VkFormat render_pass_format_;
  };

  // The swap chain's parameters as CreateSwapchainForVulkanSurface chose them.
  struct SwapchainChoice {
    uint32_t present_queue_family = UINT32_MAX;
    VkSurfaceFormatKHR format = {VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    VkExtent2D extent = {0, 0};
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    // The present mode waits for the vertical blank by itself (FIFO or FIFO relaxed).
    bool presents_paced = false;
  };

  // `device` and `ui_samplers` must outlive the presenter. `displays` as for the base (null: the
  // SDL displays).
  VulkanPresenter(HostGpuLossCallback host_gpu_loss_callback, const VulkanDevice& device,
                  const UISamplers& ui_samplers,
                  std::unique_ptr<DisplayVBlankSourceProvider> displays = nullptr);
  // Detaches from the window (releasing the swap chain and the surface), waits for every
  // submission, then destroys the Vulkan objects.
  ~VulkanPresenter() override;

  // Makes the surface-independent objects and initialises the base. False after an error record
  // on the core logger; the presenter must then be destroyed.
  bool InitializeSurfaceIndependent();

  // Bit kWindowHandle when the instance has VK_KHR_surface and VK_KHR_xlib_surface, else 0.
  static uint64_t SurfaceTypeMaskForInstance(const VulkanInstance::Extensions& extensions);
  // 0 when the device cannot make swap chains, else SurfaceTypeMaskForInstance.
  uint64_t GetSupportedSurfaceTypes() const override;
  // Copies the newest guest output into `image_out` as RGBA8 (10-bit channels rounded to 8 bits,
  // alpha 255). Blocks until the copy has finished on the GPU. False (`image_out` untouched) when
  // there is no guest output or a step failed (logged).
  bool CaptureGuestOutput(RawImage& image_out) override;

  const VulkanDevice& device() const { return device_; }
  // The UI submissions (UI thread): drawers wait on it and compare its indices with their
  // resources'.
  SubmissionTracker& ui_submission_tracker() { return ui_submission_tracker_; }

  // For UI drawers during their Draw: a command buffer, recording, that is submitted before the
  // paint's command buffer in the same batch (for uploads the UI draws need). The same buffer for
  // the whole paint; null after an error record.
  VkCommandBuffer AcquireUISetupCommandBufferFromUIThread();

  // The swap chain's surface format among the formats a surface offers: B8G8R8A8_UNORM or
  // R8G8B8A8_UNORM, preferably in the sRGB-nonlinear colour space, else another format in that
  // space, else the first one; B8G8R8A8_UNORM when the list is empty or starts with an undefined
  // format.
  static VkSurfaceFormatKHR ChooseSurfaceFormat(const VkSurfaceFormatKHR* formats, uint32_t count);
  // Immediate, mailbox and FIFO relaxed in this order when allowed and offered, else FIFO.
  static VkPresentModeKHR ChoosePresentMode(const VkPresentModeKHR* modes, uint32_t count,
                                            bool allow_immediate, bool allow_mailbox,
                                            bool allow_fifo_relaxed);
  // A2B10G10R10 pixels to RGBA8: each channel c becomes trunc(c * (255 / 1023) + 0.5) in single
  // precision, alpha 255.
  static void ConvertGuestOutputPixels(const uint32_t* pixels, size_t pixel_count,
                                       uint8_t* rgba_out);

  // Observers of the surface link (UI thread) and the guest output slots (producer thread), for
  // diagnostics and the tests.
  VkSwapchainKHR swapchain() const { return paint_context_.swapchain; }
  const SwapchainChoice& swapchain_choice() const { return paint_context_.swapchain_choice; }
  VkFormat swapchain_render_pass_format() const { return paint_context_.render_pass_format; }
  // The version of slot `index`'s image (all ones while it has none) and its size.
  uint64_t guest_output_image_version(size_t index) const {
    return guest_output_images_[index].version;
  }
  std::pair<uint32_t, uint32_t> guest_output_image_size(size_t index) const;

 protected:
  SurfaceLinkResult ConnectOrReconnectPaintingToSurfaceFromUIThread(
      Surface& surface, uint32_t width, uint32_t height, bool was_connected,
      bool& presents_paced_out) override;
  void UnlinkSurfaceFromUIThread() override;
  bool WriteGuestOutputImage(size_t image_index, uint32_t source_width, uint32_t source_height,
                             const GuestOutputRefresher& refresher,
                             bool& eight_bit_channels_out) override;
  PaintOutcome PaintAndPresentImpl(bool with_ui_drawers) override;

 private:
  static constexpr size_t kEffectCount = 2;
  static constexpr uint64_t kNoImageVersion = UINT64_MAX;
  static constexpr size_t kNoUISetupCommandBuffer = SIZE_MAX;

  struct GuestOutputImageSlot {
    std::shared_ptr<GuestOutputImage> image;
    uint64_t version = kNoImageVersion;
    uint64_t last_refresh_submission = 0;
    bool written = false;
  };

  struct PaintContext {
    // One of the rotating paint submissions: its semaphores and its command buffer.
    struct Submission {
      explicit Submission(const VulkanDevice& device) : device(&device) {}
      Submission(const Submission&) = delete;
      Submission& operator=(const Submission&) = delete;
      ~Submission();
      // False after an error record.
      bool Initialize();

      const VulkanDevice* device;
      VkSemaphore image_acquisition_semaphore = VK_NULL_HANDLE;
      VkSemaphore present_semaphore = VK_NULL_HANDLE;
      VkCommandPool command_pool = VK_NULL_HANDLE;
      VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    };

    struct PaintingCacheEntry {
      uint64_t last_paint_submission = 0;
      std::shared_ptr<GuestOutputImage> image;
    };

    struct UISetupCommandBuffer {
      VkCommandPool command_pool;
      VkCommandBuffer command_buffer;
      uint64_t last_usage_submission;
    };

    struct SwapchainFramebuffer {
      VkImageView image_view;
      VkFramebuffer framebuffer;
    };

    PaintContext(const VulkanDevice& device, std::function<void()> fence_failure_callback);

    // Waits for the last paint (when a swap chain exists), destroys the framebuffers, views and
    // the swap chain, and then the Vulkan surface.
    void ReleaseSwapchainAndSurface();
    void DestroySwapchainFramebuffers();
    // The swap chain for the surface at the given size, with `old_swapchain` handed over; null
    // after an error record (or when the size cannot be used). `surface_unusable_out` is always
    // false here.
    static VkSwapchainKHR CreateSwapchainForVulkanSurface(
        const VulkanDevice& device, VkSurfaceKHR surface, uint32_t width, uint32_t height,
        VkSwapchainKHR old_swapchain, SwapchainChoice& choice_out, bool& surface_unusable_out);

    const VulkanDevice& device;

    std::array<std::unique_ptr<Submission>, kPaintSubmissionCount> submissions;
    SubmissionTracker submission_tracker;

    std::array<VkPipeline, kEffectCount> guest_output_paint_pipelines{};
    std::array<VkFormat, kEffectCount> guest_output_paint_pipeline_formats{};

    VkDescriptorPool guest_output_descriptor_pool = VK_NULL_HANDLE;
    std::array<VkDescriptorSet, kGuestOutputImageCount> guest_output_descriptor_sets{};
    std::array<PaintingCacheEntry, kGuestOutputImageCount> painting_cache;
    uint64_t guest_output_paint_pipeline_last_submission = 0;

    std::vector<UISetupCommandBuffer> ui_setup_command_buffers;
    size_t ui_setup_command_buffer_current = kNoUISetupCommandBuffer;

    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkFormat render_pass_format = VK_FORMAT_UNDEFINED;
    bool render_pass_clear = false;

    VkSurfaceKHR vulkan_surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    SwapchainChoice swapchain_choice;
    std::vector<VkImage> swapchain_images;
    std::vector<SwapchainFramebuffer> swapchain_framebuffers;
  };

  // The guest output image slot's image as a shared reference for a consumer (under the
  // consumer lock of TakeNewestGuestOutput).
  std::shared_ptr<GuestOutputImage> TakeNewestGuestOutputImage(GuestFramePaintOptions* options,
                                                               GuestFrameInfo* info);
  // The effect's pipeline for the swap-chain render pass; null after an error record.
  VkPipeline CreateGuestOutputPaintPipeline(GuestFrameEffect effect, VkRenderPass render_pass);
  // Step 3 of connecting: the render pass for the swap chain's format; false after an error
  // record.
  bool EnsureSwapchainRenderPass();

  const VulkanDevice& device_;
  const UISamplers& ui_samplers_;

  VkDescriptorSetLayout guest_output_descriptor_set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout guest_output_pipeline_layout_ = VK_NULL_HANDLE;
  VkShaderModule guest_output_vertex_shader_ = VK_NULL_HANDLE;
  std::array<VkShaderModule, kEffectCount> guest_output_fragment_shaders_{};
  VkRenderPass guest_output_intermediate_render_pass_ = VK_NULL_HANDLE;

  // Producer thread only.
  uint64_t guest_output_image_next_version_ = 0;
  std::array<GuestOutputImageSlot, kGuestOutputImageCount> guest_output_images_;

  SubmissionTracker guest_output_refresh_submission_tracker_;
  SubmissionTracker ui_submission_tracker_;

  PaintContext paint_context_;
};

}  // namespace qov::ui::vulkan
