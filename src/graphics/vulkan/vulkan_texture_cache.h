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

#include "core/cvar.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/register_file.h"
#include "graphics/shared_memory.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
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
  uint32_t sampler_limit() const { return sampler_limit_; }
  // 0 without anisotropic filtering, else 1 + log2 of the largest anisotropy (1 to 5).
  uint32_t anisotropy_limit() const { return anisotropy_limit_; }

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

 protected:
  std::unique_ptr<Texture> CreateTexture(const TextureKey& key) override;
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override;

 private:
  bool InitializeNullImages();

  VulkanCommandProcessorServices& command_processor_;
  VkPipelineStageFlags guest_shader_pipeline_stages_;

  std::unique_ptr<ui::vulkan::VulkanMemoryAllocator> memory_allocator_;

  HostFormatTable host_formats_ = {};

  // The texture load pipelines, one per load shader, at 1x and at the draw resolution scale.
  VkPipelineLayout load_pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline load_pipelines_[kTexLoadCount] = {};
  VkPipeline load_pipelines_scaled_[kTexLoadCount] = {};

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

  uint32_t sampler_limit_ = 0;
  uint32_t anisotropy_limit_ = 0;
};

}  // namespace qov::graphics::vulkan
