#pragma once

// The Vulkan render target cache: the generic EDRAM model made drawable. One of two paths is
// chosen once, by Initialize, and never changes afterwards:
// - host render targets: every guest render target is a Vulkan image in a host format chosen so
//   that copies between render targets (ownership transfers) stay bit-exact, drawn through render
//   passes and framebuffers (or dynamic rendering); before a resolve reads EDRAM the render
//   targets covering it are dumped into the EDRAM buffer in the guest's tiled layout;
// - pixel shader interlock: translated pixel shaders read and write the EDRAM buffer directly
//   under fragment shader interlock; there are no render target images.
// Both paths own one device-local storage buffer standing for the whole EDRAM (the EDRAM buffer)
// and the prebuilt compute pipelines that copy its contents to guest memory.
//
// The path only ever falls back from host render targets to interlock, when the device cannot
// keep host render targets exact (16-bit formats, linear gamma storage, bit-exact transfers).
//
// Threads: everything runs on the GPU command thread; the cache takes no locks. Its device
// objects are recorded into the command processor's stream, never submitted by the cache.

#include <vulkan/vulkan_core.h>
#include <xxhash.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/cvar.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_render_target_cache_dump_shader.h"
#include "graphics/vulkan/vulkan_render_target_cache_transfer_shader.h"
#include "graphics/xenos.h"
#include "ui/vulkan/single_layout_descriptor_set_pool.h"
#include "ui/vulkan/vulkan_upload_buffer_pool.h"

// Category "GPU/Vulkan". "fsi" (exactly, case-sensitive) asks for the interlock path where the
// device has it; any other text gives host render targets. Read once, by Initialize.
QOV_DECLARE_STRING(render_target_path_vulkan);
// Category "GPU/Vulkan", changeable at run time: the per-draw update may return at once for a
// draw whose inputs equal the previous draw's.
QOV_DECLARE_BOOL(vulkan_rt_update_fast_path);

namespace qov::graphics {
class TextureCache;
class TraceWriter;
}  // namespace qov::graphics
namespace qov::graphics::vulkan {
class ScaledResolveBuffer;
class VulkanSharedMemory;
}  // namespace qov::graphics::vulkan

namespace qov::graphics::vulkan {

// Hashers of the cache's keyed maps: trivially copyable keys hashed over their bytes in memory
// order, compared with memcmp (operator== of the key).
struct Fnv1aKeyHash {
  static constexpr uint64_t Hash(const void* data, size_t size) {
    uint64_t hash = 0xCBF29CE484222325;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
      hash = (hash ^ bytes[i]) * 0x100000001B3;
    }
    return hash;
  }
  template <typename Key>
  size_t operator()(const Key& key) const {
    static_assert(std::is_trivially_copyable_v<Key>);
    return size_t(Hash(&key, sizeof(key)));
  }
};
struct Xxh3KeyHash {
  template <typename Key>
  size_t operator()(const Key& key) const {
    static_assert(std::is_trivially_copyable_v<Key>);
    return size_t(XXH3_64bits(&key, sizeof(key)));
  }
};

class VulkanRenderTargetCache final : public RenderTargetCache {
 public:
  // The Vulkan objects of one host render target (host render target path only).
  class VulkanRenderTarget final : public RenderTarget {
   public:
    // Takes ownership of every handle; `descriptor_set_index` comes from the cache's one-image
    // pool (colour) or two-image pool (depth), which the destructor gives it back to.
    VulkanRenderTarget(RenderTargetKey key, VulkanRenderTargetCache& owner, VkImage image,
                       VkDeviceMemory memory, VkImageView view_main, VkImageView view_depth_stencil,
                       VkImageView view_stencil, VkImageView view_transfer,
                       size_t descriptor_set_index);
    ~VulkanRenderTarget() override;

    VkImage image() const { return image_; }
    // Colour: the host format, colour aspect. Depth: the depth aspect only.
    VkImageView view_main() const { return view_main_; }
    // Depth only: both aspects, for framebuffers.
    VkImageView view_depth_stencil() const { return view_depth_stencil_; }
    VkImageView view_stencil() const { return view_stencil_; }
    // Colour only: the ownership transfer format when it differs from the host format, else null.
    VkImageView view_transfer() const { return view_transfer_; }
    // The view in the format ownership transfers draw and sample: the transfer view when there is
    // one, else the main view.
    VkImageView view_color_transfer() const {
      return view_transfer_ != VK_NULL_HANDLE ? view_transfer_ : view_main_;
    }
    size_t descriptor_set_index() const { return descriptor_set_index_; }
    VkDescriptorSet GetDescriptorSet() const;

    // The last synchronisation state recorded for the image by whoever recorded a barrier on it.
    VkPipelineStageFlags current_stage_mask() const { return current_stage_mask_; }
    VkAccessFlags current_access_mask() const { return current_access_mask_; }
    VkImageLayout current_layout() const { return current_layout_; }
    void SetUsage(VkPipelineStageFlags stage_mask, VkAccessFlags access_mask,
                  VkImageLayout layout) {
      current_stage_mask_ = stage_mask;
      current_access_mask_ = access_mask;
      current_layout_ = layout;
    }

    // Scratch number given to render targets while a dump or transfer batch is sorted; -1
    // outside a batch.
    int64_t temporary_sort_index() const { return temporary_sort_index_; }
    void SetTemporarySortIndex(int64_t index) { temporary_sort_index_ = index; }

   private:
    VulkanRenderTargetCache& owner_;
    VkImage image_;
    VkDeviceMemory memory_;
    VkImageView view_main_;
    VkImageView view_depth_stencil_;
    VkImageView view_stencil_;
    VkImageView view_transfer_;
    size_t descriptor_set_index_;
    VkPipelineStageFlags current_stage_mask_ = 0;
    VkAccessFlags current_access_mask_ = 0;
    VkImageLayout current_layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
    int64_t temporary_sort_index_ = -1;
  };

  // A framebuffer of the host render target path, or the attachment-less one of the interlock
  // path, with the extent it was made with.
  using Framebuffer = vulkan::Framebuffer;

  // The use the EDRAM buffer is in; each stands for one pipeline stage and its accesses.
  enum class EdramBufferUse : uint32_t {
    kFragmentRead = 0,
    kFragmentReadWrite = 1,
    kComputeRead = 2,
    kComputeWrite = 3,
    kTransferRead = 4,
    kTransferWrite = 5,
  };
  // Writes to the EDRAM buffer that later accesses could still miss, in increasing need of a
  // barrier: none; by interlocked pixel shaders (ordered among interlocked draws only); by
  // anything else.
  enum class EdramWriteState : uint32_t {
    kNone = 0,
    kInterlockWrites = 1,
    kUnorderedWrites = 2,
  };

  // The descriptor sets of the pipeline layouts the ownership transfers use, one bit each in set
  // order, and their 32-bit push constant words, one bit each in word order.
  enum TransferSetBit : uint32_t {
    kHostDepthBufferSet = 1u << 0,
    kHostDepthTextureSet = 1u << 1,
    kDepthStencilTexturesSet = 1u << 2,
    kColorTextureSet = 1u << 3,
  };
  enum TransferPushWord : uint32_t {
    kHostDepthAddressWord = 1u << 0,
    kAddressWord = 1u << 1,
    kStencilMaskWord = 1u << 2,
  };
  struct TransferPipelineLayoutInfo {
    uint32_t set_mask;
    uint32_t push_word_mask;
  };
  static constexpr uint32_t kTransferPipelineLayoutCount = 8;
  static constexpr TransferPipelineLayoutInfo
      kTransferPipelineLayoutInfos[kTransferPipelineLayoutCount] = {
          {0b1000, 0b010}, {0b0100, 0b010}, {0b1000, 0b110}, {0b0100, 0b110},
          {0b1010, 0b011}, {0b1001, 0b011}, {0b0110, 0b011}, {0b0101, 0b011},
      };

  // The rows of the resolve copy shader table, in order.
  static constexpr uint32_t kResolveCopyPipelineCount = 9;
  static const char* const kResolveCopyPipelineNames[kResolveCopyPipelineCount];
  // The sample counts of the host depth store pipelines: 1, 2 and 4.
  static constexpr uint32_t kHostDepthStorePipelineCount = 3;

  // Stores the references and creates nothing on the device. The scales are at least 1.
  VulkanRenderTargetCache(const RegisterFile& register_file, const memory::Memory& memory,
                          TraceWriter& trace_writer, uint32_t draw_resolution_scale_x,
                          uint32_t draw_resolution_scale_y,
                          VulkanCommandProcessorServices& command_processor);
  // Shutdown(true), then the base releases what is left.
  ~VulkanRenderTargetCache() override;

  // Chooses the path and creates the objects it needs; called once. `shared_memory_binding_count`
  // is the number of storage buffers the shared memory is bound as (1, 2 or 4): the interlock
  // path needs one more beside them. False (logged) after Shutdown(false) when the device cannot
  // run either path or an object cannot be made.
  bool Initialize(uint32_t shared_memory_binding_count);
  // Destroys, in order, everything that exists, leaving every handle null; safe after a partial
  // Initialize and a second time. Not from the destructor, it also deletes every render target.
  void Shutdown(bool from_destructor = false);

  // The queries of the base.
  Path GetPath() const override { return path_; }
  bool IsGammaRenderTargetFormatDistinct() const override { return gamma_stored_as_unorm16_; }
  // Scaled pixels: the device's largest 2D image and framebuffer.
  uint32_t MaxRenderTargetWidth() const override;
  uint32_t MaxRenderTargetHeight() const override;
  // D24S8 is stored as 32-bit float depth where D24S8 attachments are missing; 20e4 depth is
  // stored as host float depth unless pixel shaders convert it.
  bool HostDepthDiffersFromGuest(xenos::DepthRenderTargetFormat format) const override;

  VulkanCommandProcessorServices& command_processor() const { return command_processor_; }

  // Capabilities settled by Initialize.
  bool d24_unorm_supported() const { return d24_unorm_supported_; }
  bool gamma_stored_as_unorm16() const { return gamma_stored_as_unorm16_; }
  bool float24_round() const { return float24_round_; }
  bool float24_convert_in_pixel_shader() const { return float24_convert_in_pixel_shader_; }
  // Guest 2x MSAA is real 2-sample on the host (else it takes 4 host samples).
  bool native_2x_attachments() const { return native_2x_attachments_; }
  bool native_2x_without_attachments() const { return native_2x_without_attachments_; }
  bool uint16_copy_formats_ok() const { return uint16_copy_formats_ok_; }
  bool uint32_copy_formats_ok() const { return uint32_copy_formats_ok_; }
  bool k_16_16_as_float() const { return k_16_16_as_float_; }
  bool k_16_16_16_16_as_float() const { return k_16_16_16_16_as_float_; }

  // The host sample count of a guest MSAA mode: 1, 4, and for 2x 2 with native 2x attachments,
  // else 4.
  VkSampleCountFlagBits HostSampleCountOf(xenos::MsaaSamples msaa) const;
  // VK_FORMAT_UNDEFINED for a guest format that is no render target format.
  VkFormat HostColorFormatOf(xenos::ColorRenderTargetFormat format) const;
  VkFormat HostDepthFormatOf(xenos::DepthRenderTargetFormat format) const;
  // The format ownership transfers draw and sample a colour render target in, at a guest sample
  // count: an integer format of the same bits where the device can use it as a colour attachment
  // and sample it at the host sample count, else the host format. `is_integer_out` (optional) is
  // whether an integer format was chosen.
  VkFormat OwnershipTransferFormatOf(xenos::ColorRenderTargetFormat format, xenos::MsaaSamples msaa,
                                     bool* is_integer_out = nullptr) const;
  // The guest format's name of a key: "kD24S8" for a depth key of format 0, "k_8_8_8_8" for a
  // colour key of format 0.
  static const char* GetRenderTargetKeyFormatName(RenderTargetKey key);

  // Objects made by Initialize.
  VkDescriptorSetLayout descriptor_set_layout_storage_buffer() const {
    return descriptor_set_layout_storage_buffer_;
  }
  VkDescriptorSetLayout descriptor_set_layout_sampled_image() const {
    return descriptor_set_layout_sampled_image_;
  }
  VkDescriptorSetLayout descriptor_set_layout_sampled_image_x2() const {
    return descriptor_set_layout_sampled_image_x2_;
  }
  VkBuffer edram_buffer() const { return edram_buffer_; }
  VkDeviceSize edram_buffer_size() const { return edram_buffer_size_; }
  VkDescriptorSet edram_storage_buffer_descriptor_set() const {
    return edram_storage_buffer_descriptor_set_;
  }
  VkPipelineLayout resolve_copy_pipeline_layout() const { return resolve_copy_pipeline_layout_; }
  VkPipeline resolve_copy_pipeline(uint32_t index) const { return resolve_copy_pipelines_[index]; }
  VkPipelineLayout resolve_clear_pipeline_layout() const { return resolve_clear_pipeline_layout_; }
  // Interlock path only: the EDRAM buffer clear of 32bpp or of 64bpp samples.
  VkPipeline resolve_clear_pipeline(bool is_64bpp) const {
    return resolve_clear_pipelines_[is_64bpp ? 1 : 0];
  }
  VkRenderPass fsi_render_pass() const { return fsi_render_pass_; }
  const Framebuffer& fsi_framebuffer() const { return fsi_framebuffer_; }
  VkPipelineLayout host_depth_store_pipeline_layout() const {
    return host_depth_store_pipeline_layout_;
  }
  // Index 0, 1, 2: 1, 2, 4 samples.
  VkPipeline host_depth_store_pipeline(uint32_t index) const {
    return host_depth_store_pipelines_[index];
  }
  VkShaderModule transfer_vertex_shader() const { return transfer_vertex_shader_; }
  VkPipelineLayout transfer_pipeline_layout(uint32_t index) const {
    return transfer_pipeline_layouts_[index];
  }
  ui::vulkan::VulkanUploadBufferPool* transfer_vertex_buffer_pool() const {
    return transfer_vertex_buffer_pool_.get();
  }
  VkPipelineLayout dump_pipeline_layout_color() const { return dump_pipeline_layout_color_; }
  VkPipelineLayout dump_pipeline_layout_depth() const { return dump_pipeline_layout_depth_; }
  // Index 0: one sampled image; 1: two sampled images. Null when it could not be made (the
  // direct resolve is then not attempted).
  VkPipelineLayout direct_resolve_pipeline_layout(uint32_t index) const {
    return direct_resolve_pipeline_layouts_[index];
  }

  // The prebuilt-pipeline step of resolve copies and clears: outside 4096-tile EDRAM the module
  // as it is; in 4096-tile EDRAM a copy whose single EDRAM wrap constant is doubled, the name
  // being remembered for the set-up's summary. Null (logged) for a module of a size that is not
  // a multiple of 4, one without exactly one wrap constant, or a failed pipeline creation.
  VkPipeline CreatePrebuiltEdramPipeline(VkPipelineLayout layout, const uint32_t* code,
                                         size_t code_size, bool scaled, const char* name);
  // Names the pipeline for debuggers when the instance has debug utils.
  void SetPipelineDebugName(VkPipeline pipeline, const char* name) const;

  // Render passes, framebuffers and the per-draw update.
  // The render pass of a key, made on first use; null for a key whose creation failed (logged
  // once, then remembered) or whose sample field is 3 (not remembered).
  VkRenderPass GetHostRenderTargetsRenderPass(RenderPassKey key);
  // The framebuffer of a render pass key's render targets (depth, colours 0-3; null where
  // absent) at a pitch in tiles at 32bpp (0: 8192 x 8192 pixels, for passes without
  // attachments), made on first use; null when it cannot be made (silent, tried again next time).
  const Framebuffer* GetFramebufferForRenderTargets(RenderPassKey render_pass_key,
                                                    uint32_t pitch_tiles,
                                                    RenderTarget* const* render_targets);
  // The attachments of the last update's render targets for dynamic rendering: colours up to the
  // highest present one (absent ones without a view), and true when the depth and stencil
  // attachments were filled in (the same depth-stencil view).
  bool GetRenderingAttachments(VkRenderingAttachmentInfo (&color_attachments)[4],
                               uint32_t& color_attachment_count,
                               VkRenderingAttachmentInfo& depth_attachment,
                               VkRenderingAttachmentInfo& stencil_attachment) const;
  // The last update's choice, which the command processor begins and pipelines are made for.
  RenderPassKey last_update_render_pass_key() const { return last_update_render_pass_key_; }
  VkRenderPass last_update_render_pass() const { return last_update_render_pass_; }
  const Framebuffer* last_update_framebuffer() const { return last_update_framebuffer_; }

  // Makes the draw's render targets drawable after the generic update: on the host path their
  // render pass, framebuffer and attachment barriers; on the interlock path the EDRAM buffer in
  // fragment read-write use. A draw whose inputs equal the previous one's, with nothing between
  // that changed the cache, returns at once (host path, clipped draws). False: skip the draw.
  bool Update(bool is_rasterization_done, uint32_t normalized_depth_control,
              uint32_t normalized_color_mask, const Shader* vertex_shader) override;
  // Also destroys every framebuffer and render pass: only while the GPU is idle (the command
  // processor clears its caches at a frame end that finds it so).
  void ClearCache() override;
  // The command processor's submission hooks: the next update runs in full; the upload pools
  // flush their writes, and reclaim the pages of completed submissions.
  void EndSubmission();
  void OnSubmissionCompleted();

  // The update's snapshot of its inputs: 17 registers, the depth control, the colour mask and the
  // rasterisation flag.
  static constexpr size_t kUpdateSnapshotWords = 20;

  // EDRAM buffer use and dumps.
  // The pipeline stage and accesses a use stands for; a value outside the enumeration counts as
  // kFragmentRead.
  static void EdramBufferUseMasks(EdramBufferUse use, VkPipelineStageFlags& stage_mask_out,
                                  VkAccessFlags& access_mask_out);
  EdramBufferUse edram_buffer_use() const { return edram_buffer_use_; }
  EdramWriteState edram_write_state() const { return edram_write_state_; }
  // Puts the EDRAM buffer into `new_use`, queuing a barrier on the whole buffer from the current
  // use; the barrier makes every earlier write visible. Nothing for the current use.
  void SwitchEdramBufferUse(EdramBufferUse new_use);
  // Notes writes by the current use: compute writes always need a barrier before anything else
  // reads them (kUnorderedWrites); interlocked fragment writes are noted as given; other uses do
  // not write.
  void NoteEdramBufferWrites(EdramWriteState write_state);
  // Interlock path: when the writes noted since the last commit are at least `commit_state`,
  // queues a barrier of the current use on itself (never skipped) and forgets the ownership
  // ranges, which no later draw can then miss.
  void FlushEdramBufferWrites(EdramWriteState commit_state);
  // Host render target path: copies the host render targets that own the tiles of an area into
  // the EDRAM buffer in the guest's layout, leaving the buffer in compute-write use (untouched
  // when no render target owns any of it). The area is `rows` rows of `row_length_used` tiles,
  // `pitch` tiles apart, from tile `base`. One pipeline bind per kind of render target and one
  // descriptor set bind per render target. False when a dump pipeline is missing (the tiles
  // of that render target keep the buffer's previous contents).
  bool DumpToEdramBuffer(uint32_t base, uint32_t row_length_used, uint32_t rows, uint32_t pitch);
  // The dump pipeline of a key, made on first request. Null (logged once) when it cannot be made;
  // a failed key is not tried again.
  VkPipeline GetDumpPipeline(DumpShaderKey key);

  // Ownership transfer shaders and pipelines.
  // What the transfer shaders of this cache are generated with.
  TransferShaderOptions GetTransferShaderOptions(TransferShaderKey key) const;
  // The fragment shader of a key, made on first request; null (logged once) when it cannot be
  // made, and then on every later request without another attempt.
  VkShaderModule GetTransferShader(TransferShaderKey key);
  // How many of a key's pipelines are valid: one where the device shades per sample or the
  // destination has one sample, else one per destination sample (2 or 4).
  uint32_t GetTransferPipelineCount(TransferShaderKey key) const;
  // The host sample that per-sample pipeline `index` of a destination with `dest_msaa` shades.
  uint32_t GetTransferPipelineHostSample(xenos::MsaaSamples dest_msaa, uint32_t index) const;
  // The pipelines that run a key's shader in the render pass of `render_pass_key` (its render
  // pass, or dynamic rendering with its formats), made on first request: entries beyond
  // GetTransferPipelineCount are null. Null when the render pass, the shader or a pipeline could
  // not be made (logged for pipelines), and then on every later request without another attempt.
  const std::array<VkPipeline, 4>* GetTransferPipelines(TransferPipelineKey key);

  // EDRAM snapshots for traces: the whole EDRAM in the guest's layout at 1x, tile after tile.
  // Records the copy of the EDRAM into a read-back buffer; true when the caller must submit, wait
  // and then call InitializeTraceCompleteDownloads. A download left from an earlier call is
  // released first. False (nothing recorded) when the draw resolution is scaled or a step fails.
  bool InitializeTraceSubmitDownloads();
  // After the submission completed: writes the downloaded bytes as the trace's EDRAM snapshot and
  // releases the download. Nothing without a download.
  void InitializeTraceCompleteDownloads();
  // Records the upload of `snapshot` (exactly GetEdramSizeBytes bytes) into the EDRAM: into the
  // EDRAM buffer on the interlock path, into a 32-bit render target owning all of EDRAM on the host
  // path. Nothing when the draw resolution is scaled or a step fails (logged).
  void RestoreEdramSnapshot(const void* snapshot);
  // The download buffer between the two download calls, else null.
  VkBuffer edram_snapshot_download_buffer() const { return edram_snapshot_download_buffer_; }

  // Ownership transfers and resolve clears on host render targets.
  // Records, for `render_target_count` render targets (null entries skipped; a depth render target
  // comes first), their ownership transfers `transfers[i]`, then, when both `resolve_clear_values`
  // and `resolve_clear_rectangle` (unscaled pixels) are given, the clear of every render target
  // with its value. A destination without its render pass or framebuffer and a group of transfers
  // without its pipelines or vertex memory are skipped (their tiles keep their contents).
  void DrawTransfersAndClears(uint32_t render_target_count, RenderTarget* const* render_targets,
                              const std::vector<Transfer>* transfers,
                              const uint64_t* resolve_clear_values = nullptr,
                              const Transfer::Rectangle* resolve_clear_rectangle = nullptr);
  // The clear value of a resolve clear of `value` (the guest's 64-bit clear value) for a render
  // target: in the attachment format its clears write (raw bits for integer transfer formats).
  VkClearValue ResolveClearValueOf(RenderTargetKey key, uint64_t value) const;

  // Resolves.
  // Copies the rectangle of the guest's resolve registers from EDRAM into guest memory in the
  // guest's tiled layout, tells `texture_cache` which range was written, then clears EDRAM when
  // the copy control asks for it. Everything is recorded into the open submission; the written
  // range reaches the CPU only through the command processor's read-back. The outputs are the
  // written range, 0 and 0 when no copy was recorded. False when any part failed: an undecodable
  // resolve, a failed dump or scaled mapping (returned at once, nothing cleared), no copy shader,
  // no destination memory or no descriptor set (the clear still runs).
  // At a draw resolution scale above 1 the copy goes into `scaled_resolve_buffer` (the texture
  // cache's); without one a scaled resolve fails as an unmappable destination.
  bool Resolve(const memory::Memory& memory, VulkanSharedMemory& shared_memory,
               TextureCache& texture_cache, uint32_t& written_address_out,
               uint32_t& written_length_out, ScaledResolveBuffer* scaled_resolve_buffer = nullptr);
  // With `gpu_content_probe` on, every resolve that clears adds one here (null: not counted).
  void SetResolveClearCounter(uint32_t* counter) { resolve_clear_counter_ = counter; }
  // The entries of the direct-resolve pipeline cache: one per kind of render target a direct
  // resolve has read with a copy shader at a scale.
  size_t direct_resolve_pipeline_count() const { return direct_resolve_pipelines_.size(); }

 protected:
  // Null (logged, nothing left behind) when the format has no host format or an object cannot
  // be made.
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override;
  // EDRAM buffer use and dumps: commits every pending interlocked write.
  void RequestInterlockBarrier() override;

 private:
  // The descriptor set pools render targets take their sets from, one sampled image (colour) or
  // two (depth and stencil).
  ui::vulkan::SingleLayoutDescriptorSetPool& descriptor_set_pool_for(bool is_depth) const {
    return is_depth ? *descriptor_set_pool_sampled_image_x2_ : *descriptor_set_pool_sampled_image_;
  }
  // Whether ownership transfers can draw and sample integer colour images at this count.
  bool IntegerColorUsableAt(VkSampleCountFlagBits samples) const;
  // Steps of Initialize that create objects; false (logged) on failure.
  bool InitializeHostRenderTargetObjects();
  bool InitializeInterlockObjects(bool edram_scaled);
  // Objects of other units, destroyed in Shutdown's order: the dump pipelines; the framebuffers
  // and the render passes (after clearing the last ones used).
  void DestroyDumpPipelines();
  void DestroyFramebuffers();
  void DestroyRenderPasses();
  // Resets the per-draw memory of the last render pass and framebuffer.
  void ResetLastRenderPass();

  VulkanCommandProcessorServices& command_processor_;
  TraceWriter& trace_writer_;

  Path path_ = Path::kHostRenderTargets;
  bool d24_unorm_supported_ = false;
  bool gamma_stored_as_unorm16_ = false;
  bool float24_round_ = false;
  bool float24_convert_in_pixel_shader_ = false;
  bool native_2x_attachments_ = false;
  bool native_2x_without_attachments_ = false;
  bool uint16_copy_formats_ok_ = true;
  bool uint32_copy_formats_ok_ = true;
  bool k_16_16_as_float_ = false;
  bool k_16_16_16_16_as_float_ = false;

  VkDescriptorSetLayout descriptor_set_layout_storage_buffer_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_set_layout_sampled_image_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_set_layout_sampled_image_x2_ = VK_NULL_HANDLE;
  std::unique_ptr<ui::vulkan::SingleLayoutDescriptorSetPool> descriptor_set_pool_sampled_image_;
  std::unique_ptr<ui::vulkan::SingleLayoutDescriptorSetPool> descriptor_set_pool_sampled_image_x2_;

  // The EDRAM buffer.
  VkBuffer edram_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory edram_buffer_memory_ = VK_NULL_HANDLE;
  VkDeviceSize edram_buffer_size_ = 0;
  EdramBufferUse edram_buffer_use_ = EdramBufferUse::kFragmentRead;
  EdramWriteState edram_write_state_ = EdramWriteState::kNone;
  VkDescriptorPool edram_storage_buffer_descriptor_pool_ = VK_NULL_HANDLE;
  VkDescriptorSet edram_storage_buffer_descriptor_set_ = VK_NULL_HANDLE;

  // Resolves.
  bool edram_4096_tiles_ = false;
  std::string patched_prebuilt_names_;
  VkPipelineLayout resolve_copy_pipeline_layout_ = VK_NULL_HANDLE;
  std::array<VkPipeline, kResolveCopyPipelineCount> resolve_copy_pipelines_{};
  std::array<VkPipelineLayout, 2> direct_resolve_pipeline_layouts_{};

  // Interlock path.
  VkPipelineLayout resolve_clear_pipeline_layout_ = VK_NULL_HANDLE;
  // 32bpp, 64bpp.
  std::array<VkPipeline, 2> resolve_clear_pipelines_{};
  VkRenderPass fsi_render_pass_ = VK_NULL_HANDLE;
  Framebuffer fsi_framebuffer_;

  // Host render target path.
  VkPipelineLayout host_depth_store_pipeline_layout_ = VK_NULL_HANDLE;
  std::array<VkPipeline, kHostDepthStorePipelineCount> host_depth_store_pipelines_{};
  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> transfer_vertex_buffer_pool_;
  VkShaderModule transfer_vertex_shader_ = VK_NULL_HANDLE;
  std::array<VkPipelineLayout, kTransferPipelineLayoutCount> transfer_pipeline_layouts_{};
  VkPipelineLayout dump_pipeline_layout_color_ = VK_NULL_HANDLE;
  VkPipelineLayout dump_pipeline_layout_depth_ = VK_NULL_HANDLE;

  // Render passes, framebuffers and the per-draw update.
  // The host sample count of a render pass key (0 for the invalid sample field).
  uint32_t HostSampleCountOfRenderPass(RenderPassKey key) const;
  std::unordered_map<RenderPassKey, VkRenderPass, Fnv1aKeyHash> render_passes_;
  // Node-based: the records keep their addresses until the framebuffers are destroyed.
  std::unordered_map<FramebufferKey, Framebuffer, Xxh3KeyHash> framebuffers_;
  RenderPassKey last_update_render_pass_key_;
  VkRenderPass last_update_render_pass_ = VK_NULL_HANDLE;
  uint32_t last_update_framebuffer_pitch_tiles_ = 0;
  std::array<RenderTarget*, kSlotCount> last_update_render_targets_{};
  const Framebuffer* last_update_framebuffer_ = nullptr;
  std::array<uint32_t, kUpdateSnapshotWords> update_snapshot_{};

  // EDRAM buffer use and dumps.
  // A run of a dump with the key of its pipeline.
  struct SortedDumpRun {
    DumpShaderKey key;
    uint32_t run_index;
  };
  std::unordered_map<DumpShaderKey, VkPipeline, Fnv1aKeyHash> dump_pipelines_;
  // Scratch of DumpToEdramBuffer, kept so that its storage is reused.
  std::vector<ResolveSourceRun> dump_runs_;
  std::vector<ResolveSourceRectangle> dump_spans_;
  std::vector<SortedDumpRun> dump_sorted_runs_;

  // Ownership transfer shaders and pipelines.
  void DestroyTransferPipelines();
  void DestroyTransferShaders();
  std::unordered_map<TransferShaderKey, VkShaderModule, Fnv1aKeyHash> transfer_shaders_;
  std::unordered_map<TransferPipelineKey, std::array<VkPipeline, 4>, Xxh3KeyHash>
      transfer_pipelines_;

  // EDRAM snapshots for traces.
  // Releases the download buffer once the GPU no longer uses it.
  void ReleaseEdramSnapshotDownload();
  // Destroys the download buffer and the restore pool at once (shutdown, the GPU idle).
  void DestroyEdramSnapshotObjects();
  VkBuffer edram_snapshot_download_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory edram_snapshot_download_memory_ = VK_NULL_HANDLE;
  // -1 without a download buffer.
  int32_t edram_snapshot_download_memory_type_ = -1;
  VkDeviceSize edram_snapshot_download_memory_size_ = 0;
  // Made on the first restore, with pages of the whole EDRAM.
  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> edram_snapshot_restore_pool_;

  // Ownership transfers and resolve clears on host render targets.
  // A transfer with the key of the shader that draws it.
  struct TransferEntry {
    Transfer transfer;
    TransferShaderKey key;
  };
  // The stencil clear of the stencil-bit pass over the rectangles of `transfers`.
  void RecordStencilClear(const VulkanRenderTarget& dest, const std::vector<Transfer>& transfers,
                          uint32_t rectangle_count, const Transfer::Rectangle* cutout);
  // Draws transfer_entries_[first, end), which share their key, source and host depth source;
  // the bound layout, sets and pushed words are the call's tracking.
  void DrawTransferGroup(VulkanRenderTarget& dest, RenderPassKey render_pass_key, size_t first,
                         size_t end, float sx, float sy, bool stencil_pass,
                         bool sample_rate_shading, const Transfer::Rectangle* cutout,
                         VkPipelineLayout& bound_layout, VkDescriptorSet (&bound_sets)[4],
                         bool& host_depth_address_pushed, uint32_t& pushed_host_depth_address,
                         bool& address_pushed, uint32_t& pushed_address);
  // Scratch of DrawTransfersAndClears, kept so that its storage is reused.
  std::vector<TransferEntry> transfer_entries_;

  // Resolves: the transfers before a host resolve clear (depth, colour), kept so that their
  // storage is reused, and the content probe's clear counter.
  std::vector<Transfer> resolve_clear_transfers_[2];
  uint32_t* resolve_clear_counter_ = nullptr;
  // The direct attempt on host render targets: true when every render target the resolve reads
  // has its dump pipeline and a copy pipeline for the copy shader, and their dump succeeded.
  // False (nothing dumped but what a failed dump left) sends the resolve to the ordinary dump.
  bool TryDirectResolve(const draw_util::ResolveInfo& info, uint32_t copy_shader_index,
                        bool scaled);
  // 9 bytes: the dump key, the copy shader index, the scaled flag.
  struct DirectResolvePipelineKey {
    std::array<uint8_t, 9> bytes{};
    static DirectResolvePipelineKey Make(DumpShaderKey dump_key, uint32_t shader, bool scaled) {
      DirectResolvePipelineKey key;
      std::memcpy(key.bytes.data(), &dump_key.key, 4);
      std::memcpy(key.bytes.data() + 4, &shader, 4);
      key.bytes[8] = uint8_t{scaled};
      return key;
    }
    bool operator==(const DirectResolvePipelineKey& other) const = default;
  };
  std::unordered_map<DirectResolvePipelineKey, VkPipeline, Fnv1aKeyHash> direct_resolve_pipelines_;
};

}  // namespace qov::graphics::vulkan
