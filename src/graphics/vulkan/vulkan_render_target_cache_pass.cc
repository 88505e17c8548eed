// Render passes, framebuffers and the per-draw update of the Vulkan render target cache: the
// generic update chooses the render targets, this makes them drawable (render pass, framebuffer
// or dynamic-rendering attachments, attachment barriers) and skips all of it for a draw whose
// inputs equal the previous draw's.

#include <algorithm>
#include <array>
#include <utility>

#include "core/logging.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"

namespace qov::graphics::vulkan {

namespace {

// The registers an update reads, in snapshot order; the normalised depth control, colour mask
// and the rasterisation flag follow them.
constexpr std::array<uint32_t, 17> kUpdateInputRegisters = {
    reg::RB_SURFACE_INFO,         reg::RB_DEPTH_INFO,           reg::RB_COLOR_INFO,
    reg::RB_COLOR1_INFO,          reg::RB_COLOR2_INFO,          reg::RB_COLOR3_INFO,
    reg::RB_MODECONTROL,          reg::PA_SC_WINDOW_OFFSET,     reg::PA_SC_WINDOW_SCISSOR_TL,
    reg::PA_SC_WINDOW_SCISSOR_BR, reg::PA_SC_SCREEN_SCISSOR_BR, reg::PA_CL_CLIP_CNTL,
    reg::PA_CL_VTE_CNTL,          reg::PA_SU_SC_MODE_CNTL,      reg::PA_SU_VTX_CNTL,
    reg::PA_CL_VPORT_YOFFSET,     reg::PA_CL_VPORT_YSCALE};
// 17 registers and 3 arguments make 20 words. A register added to the list without enlarging the
// snapshot stops the build here instead of writing past the array.
static_assert(kUpdateInputRegisters.size() + 3 == VulkanRenderTargetCache::kUpdateSnapshotWords);

// Loads the input registers into `snapshot` and returns their differences from `previous` ORed
// together. Unrolled, so that each load has its register index as an immediate offset.
template <size_t... kIndices>
uint32_t LoadUpdateInputs(const RegisterFile& regs, uint32_t* snapshot, const uint32_t* previous,
                          std::index_sequence<kIndices...>) {
  // XOR leaves a bit set wherever two words differ and OR keeps it, so the result is 0 only when
  // every register equals its previous value.
  uint32_t difference = 0;
  (
      [&] {
        const uint32_t value = regs.Get(kUpdateInputRegisters[kIndices]);
        // The word is stored whether or not it differs, so the snapshot is complete when Update
        // later keeps it for the next draw.
        snapshot[kIndices] = value;
        difference |= value ^ previous[kIndices];
      }(),
      ...);
  return difference;
}

// PA_CL_CLIP_CNTL: the draw is not clipped, so its extent may come from running its vertex
// shader over guest memory, which the snapshot does not cover.
constexpr uint32_t kClipDisable = uint32_t(1) << 16;

// Depth and stencil may be tested before or after the fragment shader, and attachment loads and
// stores fall in these stages too, so a barrier has to name both.
constexpr VkPipelineStageFlags kDepthAttachmentStages =
    VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags kDepthAttachmentAccess =
    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
// The read bit is needed as well as the write bit: blending and the LOAD operation read the
// attachment.
constexpr VkAccessFlags kColorAttachmentAccess =
    VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;

}  // namespace

// Reuse happens at three levels: the entire update when the snapshot matches, then the last render
// pass, then the last framebuffer. A false result means that the base update failed or that no
// render pass or framebuffer could be obtained, so the draw has nothing to render into.
bool VulkanRenderTargetCache::Update(bool is_rasterization_done, uint32_t normalized_depth_control,
                                     uint32_t normalized_color_mask, const Shader* vertex_shader) {
  const RegisterFile& regs = register_file();
  const bool host = GetPath() == Path::kHostRenderTargets;

  // The shortcut returns before the transfers and barriers, so it is limited to host render
  // targets; an interlocked draw has to reach the EDRAM buffer calls below each time.
  const bool fast_path_allowed = cvars::vulkan_rt_update_fast_path && host &&
                                 !cvars::debug_rt_cache_ownership &&
                                 (regs.Get(reg::PA_CL_CLIP_CNTL) & kClipDisable) == 0;
  std::array<uint32_t, kUpdateSnapshotWords> snapshot;
  if (fast_path_allowed) {
    // The three arguments take words 17 to 19, right after the registers, and are compared
    // separately since LoadUpdateInputs covers the registers only.
    snapshot[kUpdateInputRegisters.size()] = normalized_depth_control;
    snapshot[kUpdateInputRegisters.size() + 1] = normalized_color_mask;
    snapshot[kUpdateInputRegisters.size() + 2] = uint32_t{is_rasterization_done};
    // Equality of all 80 bytes as the words' differences ORed together, each word compared as
    // it is loaded: reading the fresh snapshot back as vectors would stall on the stores.
    uint32_t difference =
        LoadUpdateInputs(regs, snapshot.data(), update_snapshot_.data(),
                         std::make_index_sequence<kUpdateInputRegisters.size()>());
    constexpr size_t kArguments = kUpdateInputRegisters.size();
    difference |= (normalized_depth_control ^ update_snapshot_[kArguments]) |
                  (normalized_color_mask ^ update_snapshot_[kArguments + 1]) |
                  (uint32_t{is_rasterization_done} ^ update_snapshot_[kArguments + 2]);
    // Equal inputs are not enough: the end of a submission or a cleared cache changes no register,
    // yet makes the last result unusable. Those events clear update_reusable_.
    if (update_reusable_ && difference == 0) [[likely]] {
      return true;
    }
  }
  // Cleared before the first step that can fail and set again only at the very end, so an early
  // return cannot leave a half-finished update to be reused. A draw that may not use the fast path
  // also leaves it cleared.
  update_reusable_ = false;

  if (!RenderTargetCache::Update(is_rasterization_done, normalized_depth_control,
                                 normalized_color_mask, vertex_shader)) {
    return false;
  }

  const uint32_t surface_info = regs.Get(reg::RB_SURFACE_INFO);
  // Bits 16 and 17 hold the guest sample count. The fourth value of the field is caught later,
  // when HostSampleCountOfRenderPass returns 0.
  const uint32_t msaa_samples = (surface_info >> 16) & 3;

  if (!host) {
    // Interlocked draws read and write the EDRAM buffer; compute writes (resolve clears) must be
    // visible to them first.
    SwitchEdramBufferUse(EdramBufferUse::kFragmentReadWrite);
    // The flush deals with writes made before this draw, and the note then records the draw's own
    // writes for whoever uses the buffer next, so the order matters.
    FlushEdramBufferWrites(EdramWriteState::kUnorderedWrites);
    NoteEdramBufferWrites(EdramWriteState::kInterlockWrites);
    // The key carries the sample count and no formats: one render pass and one framebuffer serve
    // every interlocked draw, whatever its render targets.
    last_update_render_pass_key_ = RenderPassKey{msaa_samples};
    last_update_render_pass_ = fsi_render_pass_;
    last_update_framebuffer_ = &fsi_framebuffer_;
    return true;
  }

  // The draw's render targets first receive the tiles they took from other render targets.
  DrawTransfersAndClears(kSlotCount, draw_render_targets(), &draw_transfers(0));

  // The attachments come from the kept list, not from the draw list that the transfers used.
  // GetRenderingAttachments reads the kept list too, so a render pass and dynamic rendering see
  // the same attachments.
  RenderTarget* const* render_targets = kept_render_targets();
  RenderPassKey render_pass_key{msaa_samples};
  if (const RenderTarget* depth = render_targets[kDepthIndex]) {
    render_pass_key.SetDepth(depth->key().resource_format());
  }
  for (uint32_t i = 0; i < 4; ++i) {
    if (const RenderTarget* color = render_targets[kColorIndexBase + i]) {
      render_pass_key.SetColor(i, color->key().resource_format());
    }
  }

  const Framebuffer* framebuffer = nullptr;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  // DestroyRenderPasses nulls the handle but leaves the key, so a matching key alone does not
  // prove that the pass still exists.
  if (render_pass_key == last_update_render_pass_key_ &&
      last_update_render_pass_ != VK_NULL_HANDLE) {
    render_pass = last_update_render_pass_;
    // Only a candidate: the framebuffer also depends on the pitch and on the render targets, which
    // are compared below. With a different pass it stays null and is looked up.
    framebuffer = last_update_framebuffer_;
  } else {
    render_pass = GetHostRenderTargetsRenderPass(render_pass_key);
    // The last_update_ members still describe the previous successful update here, because they
    // are written only once both objects are known.
    if (render_pass == VK_NULL_HANDLE) {
      return false;
    }
  }

  // The surface pitch in 32bpp tiles of 80 samples; 4x has two samples per pixel across.
  const uint32_t pitch_samples =
      (surface_info & 0x3FFF) * (msaa_samples == uint32_t(xenos::MsaaSamples::k4X) ? 2 : 1);
  // Rounds up to whole tiles: 1300 samples take 17 tiles, and 1280 pixels at 4x are 2560 samples,
  // or 32 tiles. A pitch of 0 stays 0, which GetFramebufferForRenderTargets handles.
  const uint32_t framebuffer_pitch_tiles = (pitch_samples + 79) / 80;
  // The pointer is also null after DestroyFramebuffers, even if the render pass is unchanged.
  // Comparing the slots' pointers avoids building a key and searching the map when only other
  // state has changed.
  if (framebuffer == nullptr || framebuffer_pitch_tiles != last_update_framebuffer_pitch_tiles_ ||
      !std::equal(render_targets, render_targets + kSlotCount,
                  last_update_render_targets_.begin())) {
    framebuffer =
        GetFramebufferForRenderTargets(render_pass_key, framebuffer_pitch_tiles, render_targets);
    if (framebuffer == nullptr) {
      return false;
    }
  }

  // These members are saved together so that pass, pitch, targets and framebuffer belong to the
  // same update.
  last_update_render_pass_key_ = render_pass_key;
  last_update_render_pass_ = render_pass;
  last_update_framebuffer_pitch_tiles_ = framebuffer_pitch_tiles;
  std::copy(render_targets, render_targets + kSlotCount, last_update_render_targets_.begin());
  last_update_framebuffer_ = framebuffer;

  // Runs even when the framebuffer is reused, since the transfers above or work between draws may
  // have left an image in another layout.
  for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
    auto* render_target = static_cast<VulkanRenderTarget*>(render_targets[slot]);
    if (render_target == nullptr) {
      continue;
    }
    const bool is_depth = slot == kDepthIndex;
    const VkPipelineStageFlags stages =
        is_depth ? kDepthAttachmentStages
                 : VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    const VkAccessFlags access = is_depth ? kDepthAttachmentAccess : kColorAttachmentAccess;
    const VkImageLayout layout = is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                          : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The depth images have combined formats, so both aspects change layout together. The range is
    // one mip level and one layer.
    const VkImageSubresourceRange range = {
        is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                 : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
        0, 1, 0, 1};
    // The source half of the barrier is the usage recorded on the render target. SetUsage must
    // come after it, or the old layout would be lost, and must not be left out, or the next
    // barrier would start from the wrong one.
    command_processor_.AddImageBarrier(
        render_target->image(), range, render_target->current_stage_mask(), stages,
        render_target->current_access_mask(), access, render_target->current_layout(), layout);
    render_target->SetUsage(stages, access, layout);
  }

  // Saved only now that transfers, framebuffer and barriers are done: a later draw with equal
  // inputs skips all of them and relies on their results.
  if (fast_path_allowed) {
    update_snapshot_ = snapshot;
    update_reusable_ = true;
  }
  return true;
}

// Turns the guest's sample count into the host's; 2x becomes 4 where the device cannot do it
// natively. A result of 0 marks a value that is no sample count.
uint32_t VulkanRenderTargetCache::HostSampleCountOfRenderPass(RenderPassKey key) const {
  switch (xenos::MsaaSamples(key.msaa_samples())) {
    case xenos::MsaaSamples::k1X:
      return 1;
    case xenos::MsaaSamples::k2X: {
      // Vulkan reports the sample counts for rendering without attachments separately from those
      // for attachments, so support for 2x may differ between the two.
      const bool native =
          key.has_attachments() ? native_2x_attachments_ : native_2x_without_attachments_;
      return native ? 2 : 4;
    }
    case xenos::MsaaSamples::k4X:
      return 4;
    default:
      return 0;
  }
}

// Creates a render pass on first use and keeps it by key. The order of attachments set here, depth
// first and then the present colours, is the one in which GetFramebufferForRenderTargets lists its
// views.
VkRenderPass VulkanRenderTargetCache::GetHostRenderTargetsRenderPass(RenderPassKey key) {
  // The stored handle may be VK_NULL_HANDLE: a failed creation is remembered, so later draws with
  // the key fail at once without repeating the attempt and its log message.
  if (auto it = render_passes_.find(key); it != render_passes_.end()) {
    return it->second;
  }
  const uint32_t samples = HostSampleCountOfRenderPass(key);
  if (samples == 0) {
    return VK_NULL_HANDLE;
  }
  // The Vulkan bits for 1, 2 and 4 samples have those same values, so the count converts directly.
  const auto sample_bit = VkSampleCountFlagBits(samples);

  std::array<VkAttachmentDescription, 5> attachments;
  uint32_t attachment_count = 0;
  bool render_pass_invalid = false;
  if (key.has_depth()) {
    VkAttachmentDescription& depth = attachments[attachment_count++];
    depth.flags = 0;
    // Without D24 support, unorm guest depth is held in the 32-bit float format as well.
    depth.format = (key.depth_is_float24() || !d24_unorm_supported_) ? VK_FORMAT_D32_SFLOAT_S8_UINT
                                                                     : VK_FORMAT_D24_UNORM_S8_UINT;
    depth.samples = sample_bit;
    // Loading and storing carry the contents from one pass to the next, including what the
    // ownership transfers drew before this pass began.
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    depth.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Both layouts equal the one set by the barriers in Update, so the pass itself makes no
    // transition and the recorded usage stays true after it.
    depth.initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    depth.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  }
  const uint32_t color_count = key.color_attachment_count();
  std::array<VkAttachmentReference, 4> color_references;
  for (uint32_t i = 0; i < color_count; ++i) {
    VkAttachmentReference& reference = color_references[i];
    // An absent colour keeps its place among the references, since shader output i writes to
    // reference i, but gets no description. With depth and colours 0 and 2, the references are 1,
    // unused and 2.
    if (!key.has_color(i)) {
      reference = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED};
      continue;
    }
    // Takes the index before the increment below, so it names the description about to be filled.
    reference = {attachment_count, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const auto format = xenos::ColorRenderTargetFormat(key.color_format(i));
    VkAttachmentDescription& color = attachments[attachment_count++];
    color.flags = 0;
    // The framebuffer chooses between the transfer view and the main view by the same flag. Both
    // places must agree, because Vulkan requires a view's format to equal its attachment's.
    color.format = key.uses_transfer_formats()
                       ? OwnershipTransferFormatOf(format, xenos::MsaaSamples(key.msaa_samples()))
                       : HostColorFormatOf(format);
    if (color.format == VK_FORMAT_UNDEFINED) {
      // A guest format that is no render target format: no valid pass exists for the key.
      render_pass_invalid = true;
    }
    color.samples = sample_bit;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    color.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  }

  // Index 0 holds because depth, when present, is described before the colours; without depth the
  // subpass does not point here.
  const VkAttachmentReference depth_reference = {0,
                                                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = color_count;
  subpass.pColorAttachments = color_count ? color_references.data() : nullptr;
  subpass.pDepthStencilAttachment = key.has_depth() ? &depth_reference : nullptr;

  VkPipelineStageFlags stages = 0;
  VkAccessFlags access = 0;
  if (key.has_depth()) {
    stages |= kDepthAttachmentStages;
    access |= kDepthAttachmentAccess;
  }
  if (color_count) {
    stages |= VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    access |= kColorAttachmentAccess;
  }
  // The same stages and accesses stand on both sides, so attachment writes of one pass are visible
  // to the next even when no barrier is recorded between them, as after a reused update.
  const VkSubpassDependency dependencies[2] = {
      {VK_SUBPASS_EXTERNAL, 0, stages, stages, access, access, VK_DEPENDENCY_BY_REGION_BIT},
      {0, VK_SUBPASS_EXTERNAL, stages, stages, access, access, VK_DEPENDENCY_BY_REGION_BIT},
  };

  VkRenderPassCreateInfo create_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  create_info.attachmentCount = attachment_count;
  create_info.pAttachments = attachment_count ? attachments.data() : nullptr;
  create_info.subpassCount = 1;
  create_info.pSubpasses = &subpass;
  // Without attachments the stage masks would be 0, which these dependencies may not have, so none
  // are passed.
  if (attachment_count) {
    create_info.dependencyCount = 2;
    create_info.pDependencies = dependencies;
  }

  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  VkRenderPass render_pass;
  // The test for an invalid key comes first, so an undefined format does not reach Vulkan.
  if (render_pass_invalid ||
      device.functions().vkCreateRenderPass(device.device(), &create_info, nullptr, &render_pass) !=
          VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "VulkanRenderTargetCache: Failed to create a render pass");
    render_pass = VK_NULL_HANDLE;
  }
  render_passes_.emplace(key, render_pass);
  return render_pass;
}

// Finds or creates the framebuffer for a pass, pitch and set of render targets. The result points
// into framebuffers_ and is usable until DestroyFramebuffers empties the map; null means that the
// pass or the framebuffer could not be created.
const Framebuffer* VulkanRenderTargetCache::GetFramebufferForRenderTargets(
    RenderPassKey render_pass_key, uint32_t pitch_tiles, RenderTarget* const* render_targets) {
  // An empty slot and a render target at tile 0 both give 0 here. They remain distinct because the
  // render pass key, part of the framebuffer key, tells which slots are present.
  uint32_t bases[kSlotCount] = {};
  for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
    if (render_targets[slot] != nullptr) {
      bases[slot] = render_targets[slot]->key().base_tiles();
    }
  }
  const FramebufferKey key = FramebufferKey::Make(render_pass_key, pitch_tiles, bases);
  if (auto it = framebuffers_.find(key); it != framebuffers_.end()) {
    return &it->second;
  }

  const VkRenderPass render_pass = GetHostRenderTargetsRenderPass(render_pass_key);
  if (render_pass == VK_NULL_HANDLE) {
    return nullptr;
  }

  // The views must follow the order of the render pass's descriptions, depth first and then the
  // present colours without gaps.
  std::array<VkImageView, kSlotCount> attachments;
  uint32_t attachment_count = 0;
  if (render_pass_key.has_depth() && render_targets[kDepthIndex] != nullptr) {
    attachments[attachment_count++] =
        static_cast<const VulkanRenderTarget*>(render_targets[kDepthIndex])->view_depth_stencil();
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const auto* color = static_cast<const VulkanRenderTarget*>(render_targets[kColorIndexBase + i]);
    if (!render_pass_key.has_color(i) || color == nullptr) {
      continue;
    }
    attachments[attachment_count++] =
        render_pass_key.uses_transfer_formats() ? color->view_color_transfer() : color->view_main();
  }

  const auto msaa = xenos::MsaaSamples(render_pass_key.msaa_samples());
  // This size stands when the pitch is 0, where no width can be derived; the device limits are
  // applied to it below.
  uint32_t width = 8192;
  uint32_t height = 8192;
  if (pitch_tiles != 0) {
    // Goes from samples back to pixels: at 4x a tile is 40 pixels wide, so 32 tiles give 1280
    // pixels, the reverse of the calculation in Update.
    width = pitch_tiles * (80u >> uint32_t{msaa == xenos::MsaaSamples::k4X});
    height = ComputeRenderTargetHeight(pitch_tiles, msaa);
  }
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Properties& properties = device.properties();
  // The draw resolution scale is applied before the limits: a width of 1280 at scale 2 becomes
  // 2560, or the device's maximum if that is smaller.
  const VkExtent2D extent = {
      std::min(width * draw_resolution_scale_x(), properties.maxFramebufferWidth),
      std::min(height * draw_resolution_scale_y(), properties.maxFramebufferHeight)};

  VkFramebufferCreateInfo create_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  create_info.renderPass = render_pass;
  create_info.attachmentCount = attachment_count;
  create_info.pAttachments = attachment_count ? attachments.data() : nullptr;
  create_info.width = extent.width;
  create_info.height = extent.height;
  create_info.layers = 1;
  VkFramebuffer framebuffer;
  if (device.functions().vkCreateFramebuffer(device.device(), &create_info, nullptr,
                                             &framebuffer) != VK_SUCCESS) {
    // Not remembered: the next draw with these render targets tries again.
    return nullptr;
  }
  return &framebuffers_.emplace(key, Framebuffer{framebuffer, extent}).first->second;
}

// Describes the last update's attachments for dynamic rendering, so it is meaningful only after a
// successful Update. It returns whether there is depth; if not, the depth and stencil outputs are
// left unwritten and must not be used.
bool VulkanRenderTargetCache::GetRenderingAttachments(
    VkRenderingAttachmentInfo (&color_attachments)[4], uint32_t& color_attachment_count,
    VkRenderingAttachmentInfo& depth_attachment,
    VkRenderingAttachmentInfo& stencil_attachment) const {
  const RenderPassKey key = last_update_render_pass_key_;
  RenderTarget* const* render_targets = kept_render_targets();
  auto attachment = [](VkImageView view, VkImageLayout layout) {
    VkRenderingAttachmentInfo info = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    info.imageView = view;
    info.imageLayout = layout;
    // Load and store as in the render passes, so contents survive in the same way whichever method
    // is used.
    info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    return info;
  };

  bool has_depth = false;
  if (key.has_depth() && render_targets[kDepthIndex] != nullptr) {
    depth_attachment = attachment(
        static_cast<const VulkanRenderTarget*>(render_targets[kDepthIndex])->view_depth_stencil(),
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    // Depth and stencil live in one combined image, so both attachments use the same view and
    // layout.
    stencil_attachment = depth_attachment;
    has_depth = true;
  }
  color_attachment_count = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    color_attachments[i] = {};
    const auto* color = static_cast<const VulkanRenderTarget*>(render_targets[kColorIndexBase + i]);
    if (!key.has_color(i) || color == nullptr) {
      // An absent attachment between present ones: no view, which Vulkan skips.
      color_attachments[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
      continue;
    }
    color_attachments[i] = attachment(color->view_main(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // The count is the highest present index plus one: colours 0 and 2 give 3, with entry 1
    // keeping a null view. Entries past the count are initialised too.
    color_attachment_count = i + 1;
  }
  return has_depth;
}

// Makes the next full update look up its pass and framebuffer again. It does not touch
// update_reusable_, so a caller that invalidates the objects clears that flag as well.
void VulkanRenderTargetCache::ResetLastRenderPass() {
  last_update_render_pass_key_ = RenderPassKey{};
  last_update_render_pass_ = VK_NULL_HANDLE;
  last_update_framebuffer_pitch_tiles_ = 0;
  // Clearing the pointers matters because a new render target could be allocated at a deleted
  // one's address and be mistaken for it.
  last_update_render_targets_.fill(nullptr);
  last_update_framebuffer_ = nullptr;
}

// The last framebuffer points into the map, so it is dropped before the map is emptied. Nothing
// here waits for the GPU: the caller must make sure that submitted work no longer uses the
// framebuffers.
void VulkanRenderTargetCache::DestroyFramebuffers() {
  last_update_framebuffer_ = nullptr;
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  for (auto& [key, framebuffer] : framebuffers_) {
    device.functions().vkDestroyFramebuffer(device.device(), framebuffer.framebuffer, nullptr);
  }
  framebuffers_.clear();
}

void VulkanRenderTargetCache::DestroyRenderPasses() {
  last_update_render_pass_ = VK_NULL_HANDLE;
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  for (auto& [key, render_pass] : render_passes_) {
    // Null entries are creation failures remembered by GetHostRenderTargetsRenderPass. Clearing
    // the map forgets them too, so those keys are tried again.
    if (render_pass != VK_NULL_HANDLE) {
      device.functions().vkDestroyRenderPass(device.device(), render_pass, nullptr);
    }
  }
  render_passes_.clear();
}

void VulkanRenderTargetCache::ClearCache() {
  // Otherwise a draw with unchanged registers would return early from Update and go on using the
  // objects destroyed below.
  update_reusable_ = false;
  DestroyFramebuffers();
  DestroyRenderPasses();
  // The base deletes render targets that own no EDRAM: none may be taken for the last ones.
  ResetLastRenderPass();
  RenderTargetCache::ClearCache();
}

// Turning reuse off makes the next draw run the full update with its barriers. The flushes make
// data written by the CPU available before the GPU reads it; each pool may be absent.
void VulkanRenderTargetCache::EndSubmission() {
  update_reusable_ = false;
  if (transfer_vertex_buffer_pool_) {
    transfer_vertex_buffer_pool_->FlushWrites();
  }
  if (edram_snapshot_restore_pool_) {
    edram_snapshot_restore_pool_->FlushWrites();
  }
}

// Pool memory used by submissions up to the completed one is given back for reuse here, as the GPU
// no longer reads it.
void VulkanRenderTargetCache::OnSubmissionCompleted() {
  update_reusable_ = false;
  if (transfer_vertex_buffer_pool_) {
    transfer_vertex_buffer_pool_->Reclaim(command_processor_.GetCompletedSubmission());
  }
  if (edram_snapshot_restore_pool_) {
    edram_snapshot_restore_pool_->Reclaim(command_processor_.GetCompletedSubmission());
  }
}

}  // namespace qov::graphics::vulkan
