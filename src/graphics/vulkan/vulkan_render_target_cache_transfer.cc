// Ownership transfers and resolve clears on host render targets: the copies of EDRAM tiles from
// their previous owners into the render targets that claim them, drawn as rectangles with the
// transfer pipelines, and the clears of resolves, recorded into the open submission.

#include <algorithm>
#include <bit>
#include <cstring>

#include "graphics/vulkan/vulkan_render_target_cache.h"

namespace qov::graphics::vulkan {

namespace {

// Depth and stencil may be accessed before or after the fragment shader runs, so a barrier has to
// cover both test stages.
constexpr VkPipelineStageFlags kDepthAttachmentStages =
    VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags kDepthAttachmentAccess =
    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags kColorAttachmentAccess =
    VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;

// The GPU timing bucket of ownership transfers and resolve clears.
constexpr uint32_t kTransferTimingBucket = 5;

// A 16-bit float's value: exponent 0 gives a signed zero, exponent 31 is an ordinary exponent.
float HalfFieldToFloat(uint32_t half) {
  const uint32_t sign = (half & 0x8000) << 16;
  const uint32_t exponent = (half >> 10) & 0x1F;
  if (exponent == 0) {
    // Exponent 0 also covers the denormals, whose mantissa is dropped: 0x0001 becomes 0 and 0x8001
    // becomes -0.
    return std::bit_cast<float>(sign);
  }
  // Moves the exponent from bias 15 to bias 127, a difference of 112, and widens the mantissa by
  // 13 bits. 0x3C00 has exponent 15, giving 127 and the value 1.0; 0x7C00 gives exponent 143 and
  // so 65536 instead of infinity.
  return std::bit_cast<float>(sign | (exponent + 112) << 23 | (half & 0x3FF) << 13);
}

// The clamp handles the one code beyond the range: 0x8000 is -32768, which divided by 32767 falls
// slightly below -1.
float Snorm16FieldToFloat(uint32_t field) {
  return std::max(-1.0f, float(int16_t(uint16_t(field))) / 32767.0f);
}

// A barrier on a combined depth / stencil image names both aspects, as their layouts change
// together. One mip level and one layer match how CreateRenderTarget makes the images.
VkImageSubresourceRange RangeOf(bool is_depth) {
  return {is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                   : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
          0, 1, 0, 1};
}

}  // namespace

// Converts raw guest bits to the clear value of the view the clear is recorded through, which for
// colour is the transfer view. The 32bpp formats use the low word and the 64bpp ones the whole
// value. The union member written has to suit that view's format, integer or float.
VkClearValue VulkanRenderTargetCache::ResolveClearValueOf(RenderTargetKey key,
                                                          uint64_t value) const {
  VkClearValue clear = {};
  const uint32_t low = uint32_t(value);
  if (key.is_depth()) {
    // Depth sits in the upper 24 bits and stencil in the low 8: 0x80000012 has depth code 0x800000
    // and stencil 0x12.
    const uint32_t depth_bits = (low >> 8) & 0xFFFFFF;
    if (xenos::DepthRenderTargetFormat(key.resource_format()) ==
        xenos::DepthRenderTargetFormat::kD24FS8) {
      // The host image holds floating-point depth at half the guest's value, so a guest depth of
      // 1.0 clears it to 0.5.
      clear.depthStencil.depth = xenos::Float20e4To32(depth_bits) * 0.5f;
    } else {
      // Rounded up from the top half, so that the largest code clears to exactly 1.
      clear.depthStencil.depth = float(depth_bits + (low >> 31)) * (1.0f / 16777216.0f);
    }
    clear.depthStencil.stencil = low & 0xFF;
    return clear;
  }
  const auto format = xenos::ColorRenderTargetFormat(key.resource_format());
  float* rgba = clear.color.float32;
  switch (format) {
    case xenos::ColorRenderTargetFormat::k_8_8_8_8:
    case xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
      for (uint32_t i = 0; i < 4; ++i) {
        // Red is in the lowest byte. For 0xFF000080 red is 128 / 255, about 0.502, green and blue
        // are 0 and alpha is 1.
        rgba[i] = float((low >> (8 * i)) & 0xFF) / 255.0f;
      }
      if (format == xenos::ColorRenderTargetFormat::k_8_8_8_8_GAMMA && gamma_stored_as_unorm16_) {
        // Three components are converted; alpha is not gamma encoded.
        for (uint32_t i = 0; i < 3; ++i) {
          rgba[i] = xenos::PwlGammaToLinear(rgba[i]);
        }
      }
      break;
    case xenos::ColorRenderTargetFormat::k_2_10_10_10:
    case xenos::ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      for (uint32_t i = 0; i < 3; ++i) {
        rgba[i] = float((low >> (10 * i)) & 0x3FF) / 1023.0f;
      }
      // The two bits left on top are alpha, with the codes 0 to 3 standing for 0, 1/3, 2/3 and 1.
      rgba[3] = float(low >> 30) / 3.0f;
      break;
    case xenos::ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case xenos::ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      for (uint32_t i = 0; i < 3; ++i) {
        rgba[i] = xenos::Float7e3To32((low >> (10 * i)) & 0x3FF);
      }
      rgba[3] = float(low >> 30) / 3.0f;
      break;
    case xenos::ColorRenderTargetFormat::k_16_16:
    case xenos::ColorRenderTargetFormat::k_16_16_FLOAT:
    case xenos::ColorRenderTargetFormat::k_16_16_16_16:
    case xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT: {
      const bool four = format == xenos::ColorRenderTargetFormat::k_16_16_16_16 ||
                        format == xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT;
      bool is_integer = false;
      // Asked with the target's own sample count, so that the answer is the one CreateRenderTarget
      // got when it chose the transfer view.
      OwnershipTransferFormatOf(format, key.msaa(), &is_integer);
      // Follows the float choices of HostColorFormatOf, including the two flags that turn the
      // fixed-point formats into half floats.
      const bool is_float =
          format == xenos::ColorRenderTargetFormat::k_16_16_FLOAT ||
          format == xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT ||
          (format == xenos::ColorRenderTargetFormat::k_16_16 && k_16_16_as_float_) ||
          (format == xenos::ColorRenderTargetFormat::k_16_16_16_16 && k_16_16_16_16_as_float_);
      for (uint32_t i = 0; i < (four ? 4u : 2u); ++i) {
        // The shift works on the full 64 bits: field 0 is bits 0 to 15 and field 3, present in the
        // four-component formats, is bits 48 to 63.
        const uint32_t field = uint32_t(value >> (16 * i)) & 0xFFFF;
        if (is_integer) {
          clear.color.uint32[i] = field;
        } else {
          rgba[i] = is_float ? HalfFieldToFloat(field) : Snorm16FieldToFloat(field);
        }
      }
      break;
    }
    case xenos::ColorRenderTargetFormat::k_32_FLOAT:
      // Written through the integer member whichever format the view has. The members share
      // storage, so a float view gets the same 32 bits, NaN patterns included, without a
      // conversion.
      clear.color.uint32[0] = low;
      break;
    case xenos::ColorRenderTargetFormat::k_32_32_FLOAT:
      clear.color.uint32[0] = low;
      clear.color.uint32[1] = uint32_t(value >> 32);
      break;
    default:
      break;
  }
  return clear;
}

// Takes one transfer list, and for a clear one clear value, per entry of render_targets; null
// targets are skipped. Host depth that would be overwritten is saved first, then barriers are
// batched, then each destination gets its transfers followed by its clear. The transfers leave out
// the clear rectangle, since the clear fills it. Destinations are handled in index order, and the
// barrier choices of step 2 depend on that order.
void VulkanRenderTargetCache::DrawTransfersAndClears(
    uint32_t render_target_count, RenderTarget* const* render_targets,
    const std::vector<Transfer>* transfers, const uint64_t* resolve_clear_values,
    const Transfer::Rectangle* resolve_clear_rectangle) {
  command_processor_.SetGpuTimingBucket(kTransferTimingBucket);
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const uint32_t scale_x = draw_resolution_scale_x();
  const uint32_t scale_y = draw_resolution_scale_y();
  const bool clearing = resolve_clear_values != nullptr && resolve_clear_rectangle != nullptr;
  // A rectangle without clear values must not act as a cutout, or the transfers would leave a hole
  // that no clear fills.
  if (!clearing) {
    resolve_clear_rectangle = nullptr;
  }
  VkRect2D clear_rect = {};
  if (clearing) {
    // The rectangle comes in unscaled pixels. At a 2x2 resolution scale, x 160 and width 80 become
    // 320 and 160 in the host image.
    clear_rect.offset.x = int32_t(resolve_clear_rectangle->x * scale_x);
    clear_rect.offset.y = int32_t(resolve_clear_rectangle->y * scale_y);
    clear_rect.extent.width = resolve_clear_rectangle->width * scale_x;
    clear_rect.extent.height = resolve_clear_rectangle->height * scale_y;
  }
  RecordedCommandBuffer& stream = command_processor_.recorded_command_buffer();
  auto rt = [&](uint32_t i) { return static_cast<VulkanRenderTarget*>(render_targets[i]); };
  // Takes the old usage from the target's tracked state and stores the new one right away, so the
  // next barrier starts from where this one leaves the image. A usage change that goes round
  // SetUsage would give a later barrier the wrong old layout.
  auto queue_barrier = [&](VulkanRenderTarget& target, VkPipelineStageFlags stages,
                           VkAccessFlags access, VkImageLayout layout) {
    command_processor_.AddImageBarrier(
        target.image(), RangeOf(target.key().is_depth()), target.current_stage_mask(), stages,
        target.current_access_mask(), access, target.current_layout(), layout);
    target.SetUsage(stages, access, layout);
  };
  auto attachment_barrier = [&](VulkanRenderTarget& target) {
    if (target.key().is_depth()) {
      queue_barrier(target, kDepthAttachmentStages, kDepthAttachmentAccess,
                    VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    } else {
      queue_barrier(target, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, kColorAttachmentAccess,
                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
  };
  // Makes the target readable by the transfer pixel shaders, in the layout its descriptor set was
  // written with.
  auto read_barrier = [&](VulkanRenderTarget& target) {
    queue_barrier(target, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  };
  // The value is stored in the command stream directly behind the command's fields, in the extra
  // bytes asked for in AppendCommand. The same holds for the descriptor set in bind_set.
  auto push = [&](VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                  uint32_t value) {
    auto* constants = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants,
                                                                    sizeof(uint32_t));
    constants->layout = layout;
    constants->stage_flags = stages;
    constants->offset = offset;
    constants->size = sizeof(uint32_t);
    std::memcpy(constants + 1, &value, sizeof(uint32_t));
  };
  auto bind_set = [&](VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set_index,
                      VkDescriptorSet set) {
    auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
        RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet));
    bind->bind_point = bind_point;
    bind->layout = layout;
    bind->first_set = set_index;
    bind->set_count = 1;
    bind->dynamic_offset_count = 0;
    std::memcpy(bind + 1, &set, sizeof(set));
  };

  // 1. A depth render target that keeps its own host depth over tiles it takes back stores that
  // host depth into the EDRAM buffer, where its transfers read it.
  bool host_depth_store_bound = false;
  for (uint32_t i = 0; i < render_target_count; ++i) {
    VulkanRenderTarget* dest = rt(i);
    if (dest == nullptr || !dest->key().is_depth()) {
      continue;
    }
    const RenderTargetKey key = dest->key();
    for (const Transfer& transfer : transfers[i]) {
      // Transfers that take host depth from another target sample that target's image directly.
      // Here the source is the destination itself, which cannot be sampled while it is the depth
      // attachment, so its depth goes through the buffer.
      if (transfer.host_depth_source != dest) {
        continue;
      }
      // One setup serves all the dispatches, because the outer loop stops after the first depth
      // target, so neither its descriptor set nor its pitch can change.
      if (!host_depth_store_bound) {
        // There are pipelines for 1x, 2x and 4x, indexed by the sample field; the clamp keeps the
        // value 3 within them.
        const uint32_t pipeline_index = std::min(uint32_t(key.msaa()), uint32_t{2});
        command_processor_.BindComputePipeline(host_depth_store_pipelines_[pipeline_index]);
        bind_set(VK_PIPELINE_BIND_POINT_COMPUTE, host_depth_store_pipeline_layout_, 0,
                 edram_storage_buffer_descriptor_set_);
        bind_set(VK_PIPELINE_BIND_POINT_COMPUTE, host_depth_store_pipeline_layout_, 1,
                 dest->GetDescriptorSet());
        // Packs the constants that stay the same for all rectangles: pitch in bits 0 to 9, scale x
        // in 10 to 12, scale y in 13 to 15 and the native 2x flag in bit 16. Pitch 16 at scale 2x2
        // with native 2x gives 16 + 2048 + 16384 + 65536 = 83984.
        push(host_depth_store_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 4,
             key.pitch_tiles() | (scale_x & 7) << 10 | ((scale_y << 13) & 0xFFFF) |
                 uint32_t{native_2x_attachments_} << 16);
        SwitchEdramBufferUse(EdramBufferUse::kComputeWrite);
        queue_barrier(*dest, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        host_depth_store_bound = true;
      }
      // GetRangeRectangles writes into this array without being told its size, so a range must not
      // split into more than 12 rectangles, even with the clear rectangle cut out.
      Transfer::Rectangle rectangles[12];
      const uint32_t count = GetRangeRectangles(transfer.start_tiles, transfer.end_tiles,
                                                key.base_tiles(), key.pitch_tiles(), key.msaa(),
                                                false, rectangles, resolve_clear_rectangle);
      for (uint32_t r = 0; r < count; ++r) {
        uint32_t packed, groups_x, groups_y;
        GetEdramRectangleDispatchInfo(rectangles[r], key.msaa(), packed, groups_x, groups_y);
        // Just the word at offset 0 changes from one rectangle to the next; the one at offset 4
        // stays from the setup.
        push(host_depth_store_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, packed);
        // The barriers queued by the setup have to be recorded ahead of the dispatch that reads
        // the depth image and writes the buffer.
        command_processor_.FlushPendingBarriers();
        auto* dispatch = stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch);
        dispatch->group_count_x = groups_x;
        dispatch->group_count_y = groups_y;
        dispatch->group_count_z = 1;
        // Records that the buffer now has writes of this kind outstanding, for later uses of it to
        // take into account.
        NoteEdramBufferWrites(EdramWriteState::kUnorderedWrites);
      }
    }
    // Only the first depth render target can keep host depth of its own.
    break;
  }

  // 2. Every barrier that does not conflict with a later one, queued as one batch.
  auto earlier_destination = [&](uint32_t before, const RenderTarget* target) {
    for (uint32_t j = 0; j < before; ++j) {
      if (render_targets[j] == target && !transfers[j].empty()) {
        return true;
      }
    }
    return false;
  };
  // Tells whether a destination before this one reads the target. Its contents are still needed
  // then, so it must not become an attachment yet.
  auto earlier_source = [&](uint32_t before, const RenderTarget* target) {
    for (uint32_t j = 0; j < before; ++j) {
      for (const Transfer& transfer : transfers[j]) {
        if (transfer.source == target || transfer.host_depth_source == target) {
          return true;
        }
      }
    }
    return false;
  };
  for (uint32_t i = 0; i < render_target_count; ++i) {
    VulkanRenderTarget* dest = rt(i);
    if (dest == nullptr || (transfers[i].empty() && !clearing)) {
      continue;
    }
    // Suppose targets 0 and 1 exchange tiles. For target 0 both barriers are queued here: 0 as
    // attachment, 1 for reading. For target 1 both are held back, since 1 is an earlier source and
    // 0 an earlier destination; step 3 queues them after target 0 has been drawn.
    if (!earlier_source(i, dest)) {
      attachment_barrier(*dest);
    }
    for (const Transfer& transfer : transfers[i]) {
      if (!earlier_destination(i, transfer.source)) {
        read_barrier(*static_cast<VulkanRenderTarget*>(transfer.source));
      }
      if (transfer.host_depth_source != nullptr && transfer.host_depth_source != dest &&
          !earlier_destination(i, transfer.host_depth_source)) {
        read_barrier(*static_cast<VulkanRenderTarget*>(transfer.host_depth_source));
      }
    }
  }
  // Queues the change from the compute writes of step 1 to fragment shader reads along with the
  // rest of the batch.
  if (host_depth_store_bound) {
    SwitchEdramBufferUse(EdramBufferUse::kFragmentRead);
  }

  // 3. The transfers, destination by destination. What is bound and pushed carries over from one
  // destination to the next within the call.
  const bool stencil_export = device.extensions().ext_shader_stencil_export;
  const bool sample_rate_shading = device.properties().sampleRateShading;
  // Starts out as nothing bound, because what was bound before this call is not known here. The
  // first group therefore sees a changed layout and binds and pushes everything it needs.
  VkPipelineLayout bound_layout = VK_NULL_HANDLE;
  VkDescriptorSet bound_sets[4] = {};
  bool host_depth_address_pushed = false, address_pushed = false;
  uint32_t pushed_host_depth_address = 0, pushed_address = 0;
  for (uint32_t i = 0; i < render_target_count; ++i) {
    VulkanRenderTarget* dest = rt(i);
    if (dest == nullptr || (transfers[i].empty() && !clearing)) {
      continue;
    }
    const RenderTargetKey dest_key = dest->key();
    const bool dest_is_depth = dest_key.is_depth();
    // Covers the destinations that step 2 held back, and one that has been read as a source in the
    // meantime.
    attachment_barrier(*dest);
    RenderPassKey render_pass_key{uint32_t(dest_key.msaa())};
    if (dest_is_depth) {
      render_pass_key.SetDepth(dest_key.resource_format());
    } else {
      render_pass_key.SetColor(0, dest_key.resource_format());
      // Selects the transfer formats for the render pass, so that it agrees with the view from
      // view_color_transfer() and with the integer values ResolveClearValueOf may give.
      render_pass_key.key |= RenderPassKey::kTransferFormatsBit;
    }
    const VkRenderPass render_pass = GetHostRenderTargetsRenderPass(render_pass_key);
    if (render_pass == VK_NULL_HANDLE) {
      // A destination without a render pass or framebuffer loses both its transfers and its clear;
      // the remaining ones are still processed.
      continue;
    }
    RenderTarget* framebuffer_targets[kSlotCount] = {};
    framebuffer_targets[dest_is_depth ? kDepthIndex : kColorIndexBase] = dest;
    const Framebuffer* framebuffer = GetFramebufferForRenderTargets(
        render_pass_key, dest_key.pitch_tiles_32(), framebuffer_targets);
    if (framebuffer == nullptr) {
      continue;
    }
    const VkImageView view =
        dest_is_depth ? dest->view_depth_stencil() : dest->view_color_transfer();

    if (!transfers[i].empty()) {
      // Where a shader cannot export stencil, a depth destination takes a second pass for it: pass
      // 0 draws depth and pass 1 builds stencil bit by bit.
      const uint32_t pass_count = dest_is_depth && !stencil_export ? 2 : 1;
      for (uint32_t pass = 0; pass < pass_count; ++pass) {
        const bool stencil_pass = pass != 0;
        transfer_entries_.clear();
        for (const Transfer& transfer : transfers[i]) {
          // Clears the indices left by the previous pass or destination, as the numbering below
          // takes a negative index to mean not yet seen.
          static_cast<VulkanRenderTarget*>(transfer.source)->SetTemporarySortIndex(-1);
          if (transfer.host_depth_source != nullptr) {
            static_cast<VulkanRenderTarget*>(transfer.host_depth_source)->SetTemporarySortIndex(-1);
          }
        }
        int64_t next_sort_index = 0;
        uint32_t stencil_rectangle_count = 0;
        for (const Transfer& transfer : transfers[i]) {
          auto* source = static_cast<VulkanRenderTarget*>(transfer.source);
          auto* host_depth_source = static_cast<VulkanRenderTarget*>(transfer.host_depth_source);
          if (stencil_pass) {
            // The stencil pass does not need host depth, and without it the entries fall into
            // fewer groups.
            host_depth_source = nullptr;
          }
          // Sources are numbered in order of first appearance, which keeps the sorted order the
          // same from run to run, unlike a comparison of pointers.
          if (host_depth_source != nullptr && host_depth_source->temporary_sort_index() < 0) {
            host_depth_source->SetTemporarySortIndex(next_sort_index++);
          }
          if (source->temporary_sort_index() < 0) {
            source->SetTemporarySortIndex(next_sort_index++);
          }
          const bool source_is_depth = source->key().is_depth();
          TransferKind kind;
          xenos::MsaaSamples host_depth_msaa = xenos::MsaaSamples::k1X;
          if (!dest_is_depth) {
            kind = source_is_depth ? TransferKind::kDepthIntoColor : TransferKind::kColorIntoColor;
          } else if (stencil_pass) {
            kind = source_is_depth ? TransferKind::kDepthIntoStencilBit
                                   : TransferKind::kColorIntoStencilBit;
          } else if (host_depth_source == nullptr) {
            // Without a host depth source the depth comes from the source's contents alone. The
            // kinds below add a second input, from the EDRAM buffer when the destination supplies
            // its own host depth and from another target's image otherwise.
            kind = source_is_depth ? TransferKind::kDepthIntoDepth : TransferKind::kColorIntoDepth;
          } else if (host_depth_source == dest) {
            kind = source_is_depth ? TransferKind::kDepthPlusStoredHostDepthIntoDepth
                                   : TransferKind::kColorPlusStoredHostDepthIntoDepth;
          } else {
            kind = source_is_depth ? TransferKind::kDepthPlusHostDepthIntoDepth
                                   : TransferKind::kColorPlusHostDepthIntoDepth;
            // The sample count of the second image is part of the shader key. It stays 1x for the
            // other kinds, so that they do not end up with needless key variants.
            host_depth_msaa = host_depth_source->key().msaa();
          }
          // The list entry is a copy whose host depth source may have been dropped for the stencil
          // pass; transfers[i] itself is not changed.
          Transfer entry_transfer = transfer;
          entry_transfer.host_depth_source = host_depth_source;
          transfer_entries_.push_back(
              {entry_transfer,
               TransferShaderKey::Make(kind, dest_key.msaa(), dest_key.resource_format(),
                                       source->key().msaa(), source->key().resource_format(),
                                       host_depth_msaa)});
          if (stencil_pass) {
            // Counts with a null output array. RecordStencilClear later repeats the call with the
            // same ranges and cutout, so the two results agree and its command gets the right
            // size.
            stencil_rectangle_count += GetRangeRectangles(
                transfer.start_tiles, transfer.end_tiles, dest_key.base_tiles(),
                dest_key.pitch_tiles(), dest_key.msaa(), false, nullptr, resolve_clear_rectangle);
          }
        }
        // Orders by shader key first, then by source, then by start tile. Transfers that can share
        // a pipeline and descriptor sets become neighbours, which the grouping below relies on to
        // merge them into one draw.
        std::sort(transfer_entries_.begin(), transfer_entries_.end(),
                  [](const TransferEntry& a, const TransferEntry& b) {
                    if (a.key.key != b.key.key) {
                      return a.key.key < b.key.key;
                    }
                    const int64_t index_a =
                        static_cast<VulkanRenderTarget*>(a.transfer.source)->temporary_sort_index();
                    const int64_t index_b =
                        static_cast<VulkanRenderTarget*>(b.transfer.source)->temporary_sort_index();
                    if (index_a != index_b) {
                      return index_a < index_b;
                    }
                    return a.transfer.start_tiles < b.transfer.start_tiles;
                  });
        for (const TransferEntry& entry : transfer_entries_) {
          // These barriers have to be queued before the render pass begins. They include the
          // sources that step 2 held back because an earlier destination was still to be drawn.
          read_barrier(*static_cast<VulkanRenderTarget*>(entry.transfer.source));
          if (TransferKindReadsStoredHostDepth(entry.key.mode())) {
            SwitchEdramBufferUse(EdramBufferUse::kFragmentRead);
          } else if (entry.transfer.host_depth_source != nullptr) {
            read_barrier(*static_cast<VulkanRenderTarget*>(entry.transfer.host_depth_source));
          }
        }

        command_processor_.BeginRenderTargetCachePass(render_pass, *framebuffer, view,
                                                      dest_is_depth);
        if (stencil_rectangle_count != 0) {
          // The stencil draws can just set bits, so the area they cover has to be zero first. This
          // must come before the draws and inside the same pass.
          RecordStencilClear(*dest, transfers[i], stencil_rectangle_count, resolve_clear_rectangle);
        }
        const ui::vulkan::VulkanDevice::Properties& limits = device.properties();
        VkViewport viewport = {};
        // Rounded up to a power of two so that the division in the scale factors below is exact
        // and rectangle edges land on pixel boundaries. A 1280x720 framebuffer gets a 2048x1024
        // viewport unless the device limit is lower.
        viewport.width = float(std::min(limits.maxViewportDimensions[0],
                                        std::bit_ceil(framebuffer->host_extent.width)));
        viewport.height = float(std::min(limits.maxViewportDimensions[1],
                                         std::bit_ceil(framebuffer->host_extent.height)));
        viewport.minDepth = 0.0f;
        viewport.maxDepth = 1.0f;
        command_processor_.SetViewport(viewport);
        // The viewport may be larger than the framebuffer, so the scissor holds the drawing to the
        // real extent.
        command_processor_.SetScissor({{0, 0}, framebuffer->host_extent});
        // Converts unscaled pixels to normalized device coordinates, with the resolution scale
        // included. For a viewport 2048 wide at scale 1 it is 2 / 2048, so x 1280 maps to 1.25 - 1
        // = 0.25, which the viewport turns back into pixel 1280.
        const float sx = 2.0f / viewport.width * float(scale_x);
        const float sy = 2.0f / viewport.height * float(scale_y);

        for (size_t first = 0; first < transfer_entries_.size();) {
          const TransferEntry& head = transfer_entries_[first];
          size_t end = first + 1;
          // Extends the group while the key and both sources stay the same. The sort does not
          // order by host depth source, so a change of it within one key and source starts another
          // group, which costs a draw but not correctness.
          while (end < transfer_entries_.size() && transfer_entries_[end].key == head.key &&
                 transfer_entries_[end].transfer.source == head.transfer.source &&
                 transfer_entries_[end].transfer.host_depth_source ==
                     head.transfer.host_depth_source) {
            ++end;
          }
          // The bound layout, sets and addresses go in by reference, so that each group updates
          // them for the next one.
          DrawTransferGroup(*dest, render_pass_key, first, end, sx, sy, stencil_pass,
                            sample_rate_shading, resolve_clear_rectangle, bound_layout, bound_sets,
                            host_depth_address_pushed, pushed_host_depth_address, address_pushed,
                            pushed_address);
          first = end;
        }
      }
    }

    // 4. The resolve clear over the scaled clear rectangle.
    if (clearing) {
      // Begins the pass here as well, because a destination without transfers has not entered one
      // yet.
      command_processor_.BeginRenderTargetCachePass(render_pass, *framebuffer, view, dest_is_depth);
      // The command is followed by one VkClearAttachment and then one VkClearRect, and the size
      // passed has to cover both.
      auto* clear = stream.AppendCommand<recorded::ClearAttachments>(
          RecordedCommand::ClearAttachments, sizeof(VkClearAttachment) + sizeof(VkClearRect));
      clear->attachment_count = 1;
      clear->rect_count = 1;
      auto* attachment = reinterpret_cast<VkClearAttachment*>(clear + 1);
      attachment->aspectMask =
          dest_is_depth
              ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
              : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT);
      attachment->colorAttachment = 0;
      // The target's own key decides the encoding, so targets of different formats can be cleared
      // by the same call.
      attachment->clearValue = ResolveClearValueOf(dest_key, resolve_clear_values[i]);
      auto* rect = reinterpret_cast<VkClearRect*>(attachment + 1);
      rect->rect = clear_rect;
      rect->baseArrayLayer = 0;
      rect->layerCount = 1;
    }
  }
}

// Clears stencil to 0 over the areas the transfers are about to draw, and nowhere else, so stencil
// in the other tiles and inside the cutout survives. It has to be recorded within a pass that has
// dest as its depth / stencil attachment. rectangle_count must be the sum of what
// GetRangeRectangles gives for these transfers and this cutout.
void VulkanRenderTargetCache::RecordStencilClear(const VulkanRenderTarget& dest,
                                                 const std::vector<Transfer>& transfers,
                                                 uint32_t rectangle_count,
                                                 const Transfer::Rectangle* cutout) {
  const RenderTargetKey key = dest.key();
  const uint32_t scale_x = draw_resolution_scale_x();
  const uint32_t scale_y = draw_resolution_scale_y();
  auto* clear =
      command_processor_.recorded_command_buffer().AppendCommand<recorded::ClearAttachments>(
          RecordedCommand::ClearAttachments,
          sizeof(VkClearAttachment) + sizeof(VkClearRect) * rectangle_count);
  clear->attachment_count = 1;
  clear->rect_count = rectangle_count;
  auto* attachment = reinterpret_cast<VkClearAttachment*>(clear + 1);
  attachment->aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
  attachment->colorAttachment = 0;
  // With the aspect mask limited to stencil the depth value here is ignored, so depth drawn by the
  // first pass is kept.
  attachment->clearValue.depthStencil = {0.0f, 0};
  auto* rects = reinterpret_cast<VkClearRect*>(attachment + 1);
  uint32_t written = 0;
  for (const Transfer& transfer : transfers) {
    Transfer::Rectangle rectangles[12];
    const uint32_t count =
        GetRangeRectangles(transfer.start_tiles, transfer.end_tiles, key.base_tiles(),
                           key.pitch_tiles(), key.msaa(), false, rectangles, cutout);
    // The second condition keeps the writes within the space that was appended for rectangle_count
    // entries.
    for (uint32_t r = 0; r < count && written < rectangle_count; ++r) {
      VkClearRect& rect = rects[written++];
      rect.rect.offset = {int32_t(rectangles[r].x * scale_x), int32_t(rectangles[r].y * scale_y)};
      rect.rect.extent = {rectangles[r].width * scale_x, rectangles[r].height * scale_y};
      rect.baseArrayLayer = 0;
      rect.layerCount = 1;
    }
  }
}

// Draws the entries from first up to but not including end, which share a key and sources, as one
// vertex range. The reference parameters describe what the command buffer has bound and pushed;
// they are read to skip repeated commands and must be updated along with each command recorded.
void VulkanRenderTargetCache::DrawTransferGroup(
    VulkanRenderTarget& dest, RenderPassKey render_pass_key, size_t first, size_t end, float sx,
    float sy, bool stencil_pass, bool sample_rate_shading, const Transfer::Rectangle* cutout,
    VkPipelineLayout& bound_layout, VkDescriptorSet (&bound_sets)[4],
    bool& host_depth_address_pushed, uint32_t& pushed_host_depth_address, bool& address_pushed,
    uint32_t& pushed_address) {
  RecordedCommandBuffer& stream = command_processor_.recorded_command_buffer();
  const RenderTargetKey dest_key = dest.key();
  // The tile width depends on this flag, so the counting call and the filling call below have to
  // pass the same value.
  const bool dest_64bpp = !dest_key.is_depth() && dest_key.is_64bpp();
  const TransferEntry& head = transfer_entries_[first];

  // Six vertices of two floats per rectangle, in normalized device coordinates.
  uint32_t rectangle_count = 0;
  // The total is needed first, because the vertex space is requested in one piece and cannot grow.
  for (size_t e = first; e < end; ++e) {
    rectangle_count +=
        GetRangeRectangles(transfer_entries_[e].transfer.start_tiles,
                           transfer_entries_[e].transfer.end_tiles, dest_key.base_tiles(),
                           dest_key.pitch_tiles(), dest_key.msaa(), dest_64bpp, nullptr, cutout);
  }
  // Returning here leaves the bound state as it was, which is still correct as nothing has been
  // recorded.
  if (rectangle_count == 0) {
    return;
  }
  VkBuffer vertex_buffer;
  VkDeviceSize vertex_offset;
  // A rectangle takes 6 vertices of 2 floats of 4 bytes, 48 bytes in total. When the pool has no
  // space the group is not drawn.
  auto* vertices = reinterpret_cast<float*>(transfer_vertex_buffer_pool_->Request(
      command_processor_.GetCurrentSubmission(), uint64_t{48} * rectangle_count, 4, vertex_buffer,
      vertex_offset));
  if (vertices == nullptr) {
    return;
  }
  for (size_t e = first; e < end; ++e) {
    Transfer::Rectangle rectangles[12];
    const uint32_t count =
        GetRangeRectangles(transfer_entries_[e].transfer.start_tiles,
                           transfer_entries_[e].transfer.end_tiles, dest_key.base_tiles(),
                           dest_key.pitch_tiles(), dest_key.msaa(), dest_64bpp, rectangles, cutout);
    for (uint32_t r = 0; r < count; ++r) {
      // With a viewport 2048 wide at scale 1, sx is 1 / 1024: a rectangle at x 80 that is 80 wide
      // runs from -0.921875 to -0.84375.
      const float x0 = float(rectangles[r].x) * sx - 1.0f;
      const float y0 = float(rectangles[r].y) * sy - 1.0f;
      const float x1 = x0 + float(rectangles[r].width) * sx;
      const float y1 = y0 + float(rectangles[r].height) * sy;
      // Two triangles that share the diagonal from (x0, y1) to (x1, y0), so the rectangle is
      // covered without a gap or a double hit.
      const float quad[12] = {x0, y0, x0, y1, x1, y0, x1, y0, x0, y1, x1, y1};
      std::memcpy(vertices, quad, sizeof(quad));
      vertices += 12;
    }
  }
  // The buffer handle and then the offset follow the command's fields. The offset points at this
  // group's vertices, which is why the draws can start at vertex 0.
  auto* bind_vertices = stream.AppendCommand<recorded::BindVertexBuffers>(
      RecordedCommand::BindVertexBuffers, sizeof(VkBuffer) + sizeof(VkDeviceSize));
  bind_vertices->first_binding = 0;
  bind_vertices->binding_count = 1;
  std::memcpy(bind_vertices + 1, &vertex_buffer, sizeof(vertex_buffer));
  std::memcpy(reinterpret_cast<uint8_t*>(bind_vertices + 1) + sizeof(VkBuffer), &vertex_offset,
              sizeof(vertex_offset));

  const std::array<VkPipeline, 4>* pipelines =
      GetTransferPipelines(TransferPipelineKey{render_pass_key, head.key});
  // Leaves before a layout, set or constant is recorded, so the tracked state still describes the
  // command buffer.
  if (pipelines == nullptr) {
    return;
  }
  const TransferKind mode = head.key.mode();
  const uint32_t layout_index = kTransferKindInfos[uint32_t(mode)].layout_index;
  const TransferPipelineLayoutInfo& layout_info = kTransferPipelineLayoutInfos[layout_index];
  const VkPipelineLayout layout = transfer_pipeline_layouts_[layout_index];
  command_processor_.BindNonCacheGraphicsPipeline((*pipelines)[0], false, false, stencil_pass);

  // Descriptor sets in the layout's order, each kind taking the next set number.
  auto* source = static_cast<VulkanRenderTarget*>(head.transfer.source);
  auto* host_depth_source = static_cast<VulkanRenderTarget*>(head.transfer.host_depth_source);
  // Compared before bound_layout is updated further down. After a change of layout the earlier
  // bindings and constants are not relied on, and everything the new layout uses is recorded
  // again.
  const bool layout_changed = layout != bound_layout;
  uint32_t set_index = 0;
  for (uint32_t bit = 0; bit < 4; ++bit) {
    // Bits the layout lacks take no set number. With a mask of 0b0101, bit 0 becomes set 0 and bit
    // 2 becomes set 1.
    if (!(layout_info.set_mask & (1u << bit))) {
      continue;
    }
    VkDescriptorSet set = VK_NULL_HANDLE;
    switch (1u << bit) {
      case kHostDepthBufferSet:
        set = edram_storage_buffer_descriptor_set_;
        break;
      case kHostDepthTextureSet:
        set = host_depth_source != nullptr ? host_depth_source->GetDescriptorSet() : VK_NULL_HANDLE;
        break;
      default:
        set = source->GetDescriptorSet();
        break;
    }
    // bound_sets is indexed by bit and not by set number. That works because a bit has the same
    // set number for as long as the layout stays the same.
    if (layout_changed || bound_sets[bit] != set) {
      auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
          RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet));
      bind->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
      bind->layout = layout;
      bind->first_set = set_index;
      bind->set_count = 1;
      bind->dynamic_offset_count = 0;
      std::memcpy(bind + 1, &set, sizeof(set));
      bound_sets[bit] = set;
    }
    ++set_index;
  }

  // Push constants: the used words, 4 bytes each from offset 0.
  auto push_word = [&](uint32_t word_bit, uint32_t value) {
    auto* constants = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants,
                                                                    sizeof(uint32_t));
    constants->layout = layout;
    constants->stage_flags = VK_SHADER_STAGE_FRAGMENT_BIT;
    // The offset is the number of used words below this one, times 4. With a mask of 0b110 the
    // word 0b100 has one used word below it and goes to offset 4, while 0b010 goes to offset 0.
    constants->offset = 4 * uint32_t(std::popcount(layout_info.push_word_mask & (word_bit - 1)));
    constants->size = sizeof(uint32_t);
    std::memcpy(constants + 1, &value, sizeof(uint32_t));
  };
  // Pitches in tiles of each render target's own size: 64bpp tiles are half as wide, so their
  // pitch is twice the 32bpp one.
  auto address_of = [&](const RenderTarget& from) {
    // The base difference is signed, as the source may start after the destination. A destination
    // at tile 64 and a source at tile 48 give 16: the destination's first tile is the source's
    // tile 16.
    return MakeTransferAddressWord(
        dest_key.pitch_tiles(), from.key().pitch_tiles(),
        int32_t(dest_key.base_tiles()) - int32_t(from.key().base_tiles()));
  };
  if (layout_info.push_word_mask & kHostDepthAddressWord) {
    // Without a separate host depth target the depth was stored from the destination itself, so
    // both pitches are the same and the base difference is 0.
    const RenderTarget& from = host_depth_source != nullptr ? *host_depth_source : dest;
    const uint32_t value = address_of(from);
    // A value equal to the last one pushed under the same layout is still in effect. The flag is
    // needed besides the value because 0 could be a real address word.
    if (layout_changed || !host_depth_address_pushed || value != pushed_host_depth_address) {
      push_word(kHostDepthAddressWord, value);
      host_depth_address_pushed = true;
      pushed_host_depth_address = value;
    }
  }
  if (layout_info.push_word_mask & kAddressWord) {
    const uint32_t value = address_of(*source);
    if (layout_changed || !address_pushed || value != pushed_address) {
      push_word(kAddressWord, value);
      address_pushed = true;
      pushed_address = value;
    }
  }
  // Set after the sets and constants, since both compare against the previous layout through
  // layout_changed.
  bound_layout = layout;

  const uint32_t vertex_count = 6 * rectangle_count;
  auto draw = [&]() {
    auto* draw_args = stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw);
    draw_args->vertex_count = vertex_count;
    draw_args->instance_count = 1;
    draw_args->first_vertex = 0;
    draw_args->first_instance = 0;
  };
  auto draw_once = [&]() {
    if (!stencil_pass) {
      draw();
      return;
    }
    // One draw per stencil bit, each writing only its bit where the source has it set.
    for (uint32_t bit = 0; bit < 8; ++bit) {
      // The shader gets the bit to test and the write mask limits the write to that same bit. For
      // a source stencil of 0x05, the draws for bits 0 and 2 write and the other six leave the
      // cleared zeros, which adds up to 0x05.
      push_word(kStencilMaskWord, 1u << bit);
      auto* mask =
          stream.AppendCommand<recorded::SetStencilValue>(RecordedCommand::SetStencilWriteMask);
      mask->face_mask = VK_STENCIL_FACE_FRONT_AND_BACK;
      mask->value = 1u << bit;
      draw();
    }
  };
  // Pipeline 0 is already bound. It covers all the samples when shading runs per sample, and the
  // first one otherwise.
  draw_once();
  // Without per-sample shading each further destination sample has a pipeline of its own.
  const uint32_t pipeline_count = sample_rate_shading ? 1 : GetTransferPipelineCount(head.key);
  for (uint32_t sample = 1; sample < pipeline_count; ++sample) {
    // A sample whose pipeline is missing is skipped, and the others are still drawn.
    if ((*pipelines)[sample] == VK_NULL_HANDLE) {
      continue;
    }
    // The vertices, sets and address constants recorded above stay in use, since the pipelines of
    // one key share a layout.
    command_processor_.BindNonCacheGraphicsPipeline((*pipelines)[sample], false, false,
                                                    stencil_pass);
    draw_once();
  }
}

}  // namespace qov::graphics::vulkan
