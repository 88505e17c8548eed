#pragma once

// The Vulkan back end of the texture cache: how each guest format lives on this device (the host
// format table), the images of the textures in memory of its own allocator, the views that
// translated shaders sample, the null views of unbound slots on devices without null
// descriptors, and the samplers within the device's limits.
//
// Lifecycle: constructed and Initialize'd by the command processor, which then calls
// BeginSubmission and BeginFrame as it opens submissions and frames, EndFrame at the end of each
// frame and CompletedSubmissionUpdated as submissions complete. Everything runs on the GPU command
// thread; the cache takes no locks (its allocator is externally synchronised).

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/cvar.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/register_file.h"
#include "graphics/shared_memory.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_scaled_resolve_buffer.h"
#include "graphics/vulkan/vulkan_texture_cache_samplers.h"
#include "graphics/vulkan/vulkan_texture_formats.h"
#include "graphics/xenos.h"
#include "ui/vulkan/vulkan_memory_allocator.h"

// Category "GPU"; read by samplers as they are created.
QOV_DECLARE_BOOL(non_seamless_cube_map);

namespace qov::graphics::vulkan {

class VulkanTextureCache final : public TextureCache {
 public:
  // Bits of the per-format report of what a frame wanted and the device could not give.
  static constexpr uint8_t kUnsupportedResource = 1u << 0;
  static constexpr uint8_t kUnsupportedUnsigned = 1u << 1;
  static constexpr uint8_t kUnsupportedSigned = 1u << 2;

  // `guest_shader_pipeline_stages`: the stages that sample textures, the destination of every
  // barrier to shader use. Nothing Vulkan is created here.
  VulkanTextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
                     uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y,
                     VulkanCommandProcessorServices& command_processor,
                     VkPipelineStageFlags guest_shader_pipeline_stages);
  // Tolerates a partly initialised cache. Textures are released before the allocator goes.
  ~VulkanTextureCache() override;

  // Once, after construction: the allocator, the host format table, the null images (without
  // null descriptors) and the sampler limits. False (logged) fails the command processor's
  // set-up; what was made is left for the destructor.
  bool Initialize();

  // The first one after Initialize also clears the null images.
  void BeginSubmission(uint64_t new_submission_index) override;
  // Also starts the frame's unsupported-format report afresh.
  void BeginFrame() override;
  // Logs the formats the frame wanted and could not have, once each, and forgets them; true when
  // anything was logged.
  bool EndFrame();

  // The row of the host format table a texture of `key` uses (a decompressing one for blocks
  // of a size that is not a whole number of them).
  const HostFormatSet& LookUpHostFormats(const TextureKey& key) const {
    return vulkan::LookUpHostFormats(host_formats_, key);
  }
  const HostFormatTable& host_formats() const { return host_formats_; }

  // Records that a frame needed what `format` lacks (kUnsupported* bits).
  void MarkFormatUnsupported(xenos::TextureFormat format, uint8_t flags) {
    unsupported_format_flags_[uint32_t(format)] |= flags;
  }
  uint8_t unsupported_format_flags(xenos::TextureFormat format) const {
    return unsupported_format_flags_[uint32_t(format)];
  }

  VulkanCommandProcessorServices& command_processor() const { return command_processor_; }
  VkPipelineStageFlags guest_shader_pipeline_stages() const {
    return guest_shader_pipeline_stages_;
  }
  ui::vulkan::VulkanMemoryAllocator* memory_allocator() const { return memory_allocator_.get(); }

  // The null views of unbound or mismatched slots: zero in every component where the device can
  // swizzle views. Null when the device has null descriptors (none is needed then).
  VkImageView null_image_view_2d_array() const { return null_image_view_2d_array_; }
  VkImageView null_image_view_cube() const { return null_image_view_cube_; }
  VkImageView null_image_view_3d() const { return null_image_view_3d_; }
  VkImage null_image_2d_array_cube() const { return null_image_2d_array_cube_; }
  VkImage null_image_3d() const { return null_image_3d_; }
  // Whether the null images hold their zeros (always, when there are none).
  bool null_images_cleared() const { return null_images_cleared_; }

  // How many samplers the cache may hold: the device's limit less a margin for everyone else.
  uint32_t sampler_limit() const { return sampler_cache_->sampler_limit(); }
  // 0 without anisotropic filtering, else 1 + log2 of the largest anisotropy (1 to 5).
  uint32_t anisotropy_limit() const { return sampler_cache_->anisotropy_limit(); }

  // Textures, views, bindings and samplers.
  // How a texture is used last; each value has its own stages, access and layout.
  enum class Usage : uint32_t { kUndefined, kCopyDestination, kShaderSample, kSwapSample };
  struct UsageMasks {
    VkPipelineStageFlags stages;
    VkAccessFlags access;
    VkImageLayout layout;
  };
  UsageMasks UsageMasksOfTexture(Usage usage) const;

  // The host image of one texture key, with its views by signedness, swizzle and arrayness.
  class VulkanTexture final : public Texture {
   public:
    // Takes ownership of the image and its allocation.
    VulkanTexture(VulkanTextureCache& cache, const TextureKey& key, VkImage image,
                  ui::vulkan::VulkanMemoryAllocator::Allocation* allocation,
                  bool track_usage = true);
    ~VulkanTexture() override;

    VulkanTextureCache& vulkan_cache() const {
      return static_cast<VulkanTextureCache&>(texture_cache());
    }
    VkImage image() const { return image_; }
    Usage usage() const { return usage_; }
    // Records the new usage and returns the old one; the caller queues the barrier.
    Usage SetUsage(Usage new_usage) {
      const Usage old_usage = usage_;
      usage_ = new_usage;
      return old_usage;
    }
    bool is_3d_as_2d_wrapper() const { return is_3d_as_2d_wrapper_; }
    VulkanTexture* wrapper_3d_as_2d() const { return wrapper_3d_as_2d_.get(); }
    size_t view_count() const { return views_.size(); }

    // A view of the whole texture (only the first layer of a 1D or 2D texture when not
    // `is_array`), made on first request and kept; null (logged) on failure. Equal host formats
    // of the two signednesses share one view.
    VkImageView GetView(bool is_signed, uint32_t host_swizzle, bool is_array = true);
    // A 2D view of the first slice and level of a 3D texture, through a 2D image of its own loaded
    // when first made; null with gpu_3d_to_2d_texture off or on failure. The swizzle of the first
    // request per signedness stays.
    VkImageView GetOrCreate3DAs2DImageView(bool is_signed, uint32_t host_swizzle);

   private:
    VkImage image_;
    ui::vulkan::VulkanMemoryAllocator::Allocation* allocation_;
    Usage usage_ = Usage::kUndefined;
    std::unordered_map<uint32_t, VkImageView> views_;
    std::unique_ptr<VulkanTexture> wrapper_3d_as_2d_;
    VkImageView wrapper_views_[2] = {};
    bool is_3d_as_2d_wrapper_ = false;
  };

  // Queues the barrier from the texture's recorded usage to `new_usage` when they differ; true
  // when the usage changed.
  bool TransitionTextureUsage(VulkanTexture& texture, Usage new_usage);

  // The base's update of the bindings in the mask, then the 3D-as-2D views they may need, and
  // every bound texture marked used and moved to shader sampling.
  void RequestTextures(uint32_t used_texture_mask) override;
  // The view for a shader texture binding of `binding`'s fetch constant. `expected_dimension`:
  // 0 or 1 a 2D (or 1D) array, 2 3D, 3 cube. A texture of another dimension gives the null view
  // of the expected one (or null with null descriptors).
  VkImageView GetBindingImageView(uint32_t binding, uint32_t expected_dimension, bool is_signed);
  // The front buffer's view from texture fetch constant 0, loaded and moved to swap sampling;
  // null unless it is a 2D texture with a base level that can be loaded.
  VkImageView GetSwapTextureView(uint32_t& width_out, uint32_t& height_out,
                                 xenos::TextureFormat& format_out,
                                 uint32_t* unscaled_width_out = nullptr,
                                 uint32_t* unscaled_height_out = nullptr,
                                 bool* red_blue_swap_out = nullptr);
  // Usage that images made from now on have beyond their own (for tests that copy them back).
  void SetExtraImageUsageForTesting(VkImageUsageFlags usage) { extra_image_usage_ = usage; }
  // The views RefreshTextureBindings chose for a binding.
  VkImageView binding_view(uint32_t binding, bool is_signed) const {
    return is_signed ? binding_views_[binding].view_signed : binding_views_[binding].view_unsigned;
  }

  // Samplers (see VulkanSamplerCache).
  VulkanSamplerCache& sampler_cache() { return *sampler_cache_; }
  SamplerKey GetSamplerParametersCached(uint32_t binding_word) {
    return sampler_cache_->GetSamplerParametersCached(binding_word);
  }
  SamplerKey ComputeSamplerParameters(uint32_t binding_word) const {
    return sampler_cache_->ComputeSamplerParameters(binding_word);
  }
  VkSampler UseSampler(SamplerKey parameters, bool& overflow) {
    return sampler_cache_->UseSampler(parameters, overflow);
  }
  uint64_t SamplerOverflowWaitSubmission(uint32_t count) const {
    return sampler_cache_->SamplerOverflowWaitSubmission(count);
  }

  // The generic cache's questions to the host, open to the draw path as well.
  // Both interpretations have a host format and they do not share one image.
  bool NeedsSeparateSignedTexture(const TextureKey& key) const override;
  // Only at a draw resolution scale above 1, for a format whose own load shader has a
  // resolution-scaled pipeline.
  bool SupportsScaledResolve(const TextureKey& key) const override;
  uint32_t HostFormatSwizzle(const TextureKey& key) const override;
  // The device's image limits for the dimension (a cube has 6 layers); 0 for none.
  uint32_t MaxHostWidthHeight(xenos::TextureDimension dimension) const override;
  uint32_t MaxHostDepthOrArraySize(xenos::TextureDimension dimension) const override;

  // Resolution-scaled resolve buffer: where resolves write at a draw resolution scale above 1 and
  // scaled textures load from (no buffer at 1 x 1).
  ScaledResolveBuffer& scaled_resolve_buffer() { return scaled_resolve_buffer_; }
  VkPipelineLayout load_pipeline_layout() const { return load_pipeline_layout_; }
  bool CommitScaledResolveMemory(uint32_t start, uint32_t length,
                                 uint32_t length_alignment_log2) override {
    return scaled_resolve_buffer_.Commit(start, length, length_alignment_log2);
  }

 protected:
  std::unique_ptr<Texture> CreateTexture(const TextureKey& key) override;
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override;
  // Textures, views, bindings and samplers: the two views of each changed binding.
  void RefreshTextureBindings(uint32_t binding_mask) override;

 private:
  bool InitializeNullImages();
  // The pipelines of every load shader the host format table can choose (and their scaled
  // variants when scaled); false (logged) on failure.
  bool CreateLoadPipelines();

  VulkanCommandProcessorServices& command_processor_;
  VkPipelineStageFlags guest_shader_pipeline_stages_;

  std::unique_ptr<ui::vulkan::VulkanMemoryAllocator> memory_allocator_;

  HostFormatTable host_formats_ = {};

  ScaledResolveBuffer scaled_resolve_buffer_{command_processor_, draw_resolution_scale_x(),
                                             draw_resolution_scale_y()};

  // The texture load pipelines, one per load shader, at 1x and at the draw resolution scale. The
  // load constants are pushed: a 40-byte block.
  static constexpr uint32_t kTextureLoadConstantsSize = 40;
  VkPipelineLayout load_pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline load_pipelines_[kTexLoadCount] = {};
  VkPipeline load_pipelines_scaled_[kTexLoadCount] = {};

  // Texture data loading. A load whose converted data would take more than this is refused: no
  // texture the device can hold needs it, and a key of absurd sizes never allocates that much.
  static constexpr uint64_t kMaxLoadScratchSize = uint64_t{1} << 30;
  // Formats whose two-pass float fallback was noted, unsigned and signed, one bit per format.
  uint64_t two_pass_fallback_logged_[2] = {};

  // One allocation holds both null images when a memory type suits both; the second is then
  // empty.
  VkDeviceMemory null_images_memory_[2] = {};
  VkImage null_image_2d_array_cube_ = VK_NULL_HANDLE;
  VkImage null_image_3d_ = VK_NULL_HANDLE;
  VkImageView null_image_view_2d_array_ = VK_NULL_HANDLE;
  VkImageView null_image_view_cube_ = VK_NULL_HANDLE;
  VkImageView null_image_view_3d_ = VK_NULL_HANDLE;
  bool null_images_cleared_ = false;

  uint8_t unsupported_format_flags_[xenos::kTextureFormatCount] = {};

  // Textures, views, bindings and samplers.
  // Usage added to every texture image, such as transfer source for tests reading images back.
  VkImageUsageFlags extra_image_usage_ = 0;
  // The image and memory of a texture key (CreateTexture, 3D-as-2D wrappers); false on failure.
  bool CreateTextureImage(const TextureKey& key, bool as_2d_slice, VkImage& image_out,
                          ui::vulkan::VulkanMemoryAllocator::Allocation*& allocation_out);

  struct BindingViews {
    VkImageView view_unsigned = VK_NULL_HANDLE;
    VkImageView view_signed = VK_NULL_HANDLE;
  };
  BindingViews binding_views_[kFetchConstantCount];

  class SamplerFilterability final : public SamplerFormatFilterability {
   public:
    explicit SamplerFilterability(const VulkanTextureCache& cache) : cache_(cache) {}
    bool IsLinearFilterable(const TextureKey& key, bool is_signed) const override {
      const HostFormatSet& set = cache_.LookUpHostFormats(key);
      return (is_signed ? set.format_signed : set.format_unsigned).linear_filterable;
    }

   private:
    const VulkanTextureCache& cache_;
  };
  SamplerFilterability sampler_filterability_{*this};
  std::unique_ptr<VulkanSamplerCache> sampler_cache_ = std::make_unique<VulkanSamplerCache>(
      command_processor_, register_file(), sampler_filterability_);
};

}  // namespace qov::graphics::vulkan
