// Resolves: the copy of an EDRAM rectangle into guest memory by the prebuilt resolve copy shaders
// (at a draw resolution scale above 1 into the texture cache's scaled resolve buffer instead), the
// direct attempt on host render targets that checks their pipelines before dumping them, and the
// clears that may follow the copy (the prebuilt clear shaders on the interlock path, transfers and
// clears of the host render targets on the host path).

#include <algorithm>
#include <cstring>

#include "core/logging.h"
#include "graphics/flags.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/recorded_compute.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_scaled_resolve_buffer.h"
#include "graphics/vulkan/vulkan_shared_memory.h"

namespace qov::graphics::vulkan {

namespace {

// The GPU timing bucket of resolves.
constexpr uint32_t kResolveTimingBucket = 4;

}  // namespace

// Returns true only once DumpToEdramBuffer has succeeded, so the source is then in the EDRAM
// buffer and Resolve goes straight on to its normal copy dispatch. Each check comes before that
// call, so an early false return leaves no dump half done. On false, Resolve works out the tile
// span again and makes the dump itself.
bool VulkanRenderTargetCache::TryDirectResolve(const draw_util::ResolveInfo& info,
                                               uint32_t copy_shader_index, bool scaled) {
  if (direct_resolve_pipeline_layouts_[0] == VK_NULL_HANDLE ||
      direct_resolve_pipeline_layouts_[1] == VK_NULL_HANDLE) {
    return false;
  }
  // Depth copies take their tile base, pitch and sample count from the depth word, others from the
  // color word. Resolve makes the same choice, and the two must agree or the dump would cover a
  // different area than the copy reads.
  const uint32_t source_word =
      info.IsCopyingDepth() ? info.depth_edram_info : info.color_edram_info;
  uint32_t first_tile = 0, tiles_per_row = 0, rows = 0;
  draw_util::ResolveTileSpan(source_word, info.coordinates, info.height_div_8, first_tile,
                             tiles_per_row, rows);
  const uint32_t pitch = draw_util::EdramInfoPitchTiles(source_word);
  // The same area as the dump would read, with its limits.
  const uint32_t tile_count = xenos::GetEdramTileCount();
  // The caps apply to this query only. DumpToEdramBuffer at the end is given the uncapped rows and
  // pitch.
  GetResolveSourceRectangles(first_tile, tiles_per_row, std::min(rows, tile_count),
                             std::min(pitch, tile_count), dump_runs_, dump_spans_);
  // With no spans there are no source pipelines to check, so the decision goes back to the caller.
  if (dump_spans_.empty()) {
    return false;
  }
  for (const ResolveSourceRun& run : dump_runs_) {
    const RenderTargetKey key = run.render_target->key();
    const DumpShaderKey dump_key =
        DumpShaderKey::Make(key.msaa(), key.resource_format(), key.is_depth());
    // One run without a dump pipeline rejects the whole area, since the copy shader reads the
    // rectangle as one piece.
    if (GetDumpPipeline(dump_key) == VK_NULL_HANDLE) {
      return false;
    }
    const DirectResolvePipelineKey pipeline_key =
        DirectResolvePipelineKey::Make(dump_key, copy_shader_index, scaled);
    auto found = direct_resolve_pipelines_.find(pipeline_key);
    // The first use of a key stores the plain resolve copy pipeline for this shader. Null is
    // stored as well, for an index past kResolveCopyPipelineCount or a pipeline that is missing,
    // so later resolves with that key fail on the lookup alone.
    if (found == direct_resolve_pipelines_.end()) {
      const VkPipeline pipeline = copy_shader_index < kResolveCopyPipelineCount
                                      ? resolve_copy_pipelines_[copy_shader_index]
                                      : VK_NULL_HANDLE;
      found = direct_resolve_pipelines_.emplace(pipeline_key, pipeline).first;
    }
    if (found->second == VK_NULL_HANDLE) {
      return false;
    }
  }
  return DumpToEdramBuffer(first_tile, tiles_per_row, rows, pitch);
}

// The written range is reported only when a copy dispatch was recorded, and stays at zero for
// failures, empty areas and resolves that only clear. A false result does not mean nothing was
// recorded: several copy failures only set the result and still let the clears run, while failed
// dumps and failed scaled mappings return at once. Commands go into the command processor's
// stream, so the guest range is not yet filled on return.
bool VulkanRenderTargetCache::Resolve(const memory::Memory& memory,
                                      VulkanSharedMemory& shared_memory,
                                      TextureCache& texture_cache, uint32_t& written_address_out,
                                      uint32_t& written_length_out,
                                      ScaledResolveBuffer* scaled_resolve_buffer) {
  // The resolve reads and may clear EDRAM behind the per-draw update's back: the next draw must
  // look at its render targets again.
  update_reusable_ = false;
  // Zeroed before the first early return, so the caller never sees a stale range.
  written_address_out = 0;
  written_length_out = 0;
  const uint32_t scale_x = draw_resolution_scale_x();
  const uint32_t scale_y = draw_resolution_scale_y();
  // Scaling on one axis is enough: 2x1 takes the scaled path just as 2x2 does.
  const bool edram_scaled = scale_x > 1 || scale_y > 1;
  const bool host = GetPath() == Path::kHostRenderTargets;

  // Host render targets of the 16-bit normalised formats hold -1 to 1 unless they are stored in
  // full range or as floats; the interlock path stores the guest's own bits.
  draw_util::ResolveInfo info;
  if (!draw_util::GetResolveInfo(
          register_file(), memory, trace_writer(), scale_x, scale_y,
          host && !cvars::snorm16_render_target_full_range && !k_16_16_as_float_,
          host && !cvars::snorm16_render_target_full_range && !k_16_16_16_16_as_float_, info)) {
    return false;
  }
  // An empty rectangle counts as success, with neither copy nor clear.
  if (info.width_div_8() == 0 || info.height_div_8 == 0) {
    return true;
  }

  RecordedCommandBuffer& stream = command_processor_.recorded_command_buffer();
  command_processor_.SetGpuTimingBucket(kResolveTimingBucket);
  bool result = true;

  // A zero destination length means there is nothing to copy, but the clears further down still
  // apply.
  if (info.dest_range_length != 0) {
    draw_util::ResolveCopyConstants constants;
    uint32_t group_count_x = 0, group_count_y = 0;
    const draw_util::ResolveCopyShader shader =
        info.GetCopyShader(scale_x, scale_y, constants, group_count_x, group_count_y);
    // No copy shader fits this resolve. It is reported as failed, yet the requested clears are
    // still carried out.
    if (shader == draw_util::ResolveCopyShader::kNone) {
      result = false;
    } else {
      const uint32_t source_word =
          info.IsCopyingDepth() ? info.depth_edram_info : info.color_edram_info;
      // A successful TryDirectResolve has already dumped the source, so this block runs only when
      // the direct attempt is disabled or declined. The interlock path skips it because its EDRAM
      // buffer already holds the guest's bits.
      if (host &&
          !(cvars::direct_host_resolve && TryDirectResolve(info, uint32_t(shader), edram_scaled))) {
        uint32_t first_tile = 0, tiles_per_row = 0, rows = 0;
        draw_util::ResolveTileSpan(source_word, info.coordinates, info.height_div_8, first_tile,
                                   tiles_per_row, rows);
        if (!DumpToEdramBuffer(first_tile, tiles_per_row, rows,
                               draw_util::EdramInfoPitchTiles(source_word))) {
          QOV_LOG_ERROR(kLogGpu,
                        "VulkanRenderTargetCache: Failed to dump host render targets for resolve");
          // Leaving here also skips the clears, so contents that could not be dumped are not wiped
          // afterwards.
          return false;
        }
      }
      const draw_util::ResolveCopyShaderInfo& shader_info =
          draw_util::kResolveCopyShaderInfo[size_t(shader)];
      // From the aligned destination origin to the end of the written range.
      const uint32_t length_from_base =
          info.dest_range_start + info.dest_range_length - info.dest_base;
      // Scaled: where the bound range and the written range lie in the scaled resolve buffer.
      uint64_t scaled_base = 0, scaled_base_length = 0;
      uint64_t scaled_written = 0, scaled_written_length = 0;
      bool dest_ok;
      if (edram_scaled) {
        // Two ranges are mapped because the binding starts at the aligned origin while the barrier
        // covers only what is written. With dest_base 0x1000, dest_range_start 0x1100 and
        // dest_range_length 0x200, length_from_base is 0x300: the first call maps 0x300 bytes from
        // 0x1000, the second 0x200 bytes from 0x1100.
        if (scaled_resolve_buffer == nullptr ||
            !scaled_resolve_buffer->MapToRange(info.dest_base, length_from_base,
                                               shader_info.dest_bpe_log2, scaled_base,
                                               scaled_base_length) ||
            !scaled_resolve_buffer->MapToRange(info.dest_range_start, info.dest_range_length,
                                               shader_info.dest_bpe_log2, scaled_written,
                                               scaled_written_length)) {
          QOV_LOG_ERROR(kLogGpu,
                        "VulkanRenderTargetCache: Failed to map scaled resolve destination range "
                        "(base={:08X}, length={:08X})",
                        info.dest_base, length_from_base);
          return false;
        }
        // The scaled shaders take no destination base: the bound range must start at the
        // aligned origin itself.
        const VkDeviceSize alignment = std::max<VkDeviceSize>(
            command_processor_.GetVulkanDevice().properties().minStorageBufferOffsetAlignment, 1);
        // Vulkan offset alignments are powers of two, so the mask keeps the remainder: with an
        // alignment of 64, offset 0x140 passes and 0x150 does not. A misaligned base fails before
        // Commit is called.
        dest_ok = (scaled_base & (alignment - 1)) == 0 &&
                  scaled_resolve_buffer->Commit(info.dest_base, length_from_base,
                                                shader_info.dest_bpe_log2);
      } else {
        // Only the written range has to be resident, even though the binding below begins at or
        // before it.
        dest_ok = shared_memory.MakeRangeResident(info.dest_range_start, info.dest_range_length);
      }
      VkDescriptorSet dest_set = VK_NULL_HANDLE;
      if (dest_ok) {
        dest_set = command_processor_.AllocateTransientDescriptorSet(
            VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
      }
      // From here on failures only set the result, so control still reaches the clears.
      if (!dest_ok) {
        QOV_LOG_ERROR(kLogGpu,
                      "VulkanRenderTargetCache: Failed to obtain the resolve destination memory "
                      "region");
        result = false;
      } else if (dest_set == VK_NULL_HANDLE) {
        result = false;
      } else {
        const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
        VkDescriptorBufferInfo buffer_info;
        uint32_t bound_offset = 0;
        if (edram_scaled) {
          // bound_offset stays 0 in this case, which makes the later subtraction from dest_base a
          // no-op.
          buffer_info = {scaled_resolve_buffer->buffer(), scaled_base, scaled_base_length};
        } else {
          // The bound range starts at the storage buffer offset alignment at or below the base;
          // the shader adds what lies between.
          const VkDeviceSize alignment =
              std::max<VkDeviceSize>(device.properties().minStorageBufferOffsetAlignment, 1);
          // With an alignment of 256, a dest_base of 0x12340 gives a bound offset of 0x12300. The
          // shader is then pushed a dest_base of 0x40, and for a length_from_base of 0x300 the
          // bound range is 0x340 bytes long.
          bound_offset = uint32_t(info.dest_base & ~(alignment - 1));
          buffer_info = {shared_memory.buffer(), bound_offset,
                         VkDeviceSize(info.dest_base - bound_offset) + length_from_base};
        }
        VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = dest_set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &buffer_info;
        // The update happens immediately, not in the recorded stream, so the set must be filled
        // before the bind below is executed. The call consumes buffer_info before it returns,
        // which is why a local is enough.
        device.functions().vkUpdateDescriptorSets(device.device(), 1, &write, 0, nullptr);

        command_processor_.SetGpuTimingBucket(kResolveTimingBucket);
        if (edram_scaled) {
          scaled_resolve_buffer->UseForWriting(scaled_written, scaled_written_length);
        } else {
          shared_memory.TransitionUsage(VulkanSharedMemory::BufferUsage::kComputeReadWrite,
                                        info.dest_range_start, info.dest_range_length);
        }
        // The source and destination transitions must both be requested before
        // FlushPendingBarriers, which has to precede the dispatch. Otherwise the shader could read
        // EDRAM contents that are still being written.
        SwitchEdramBufferUse(EdramBufferUse::kComputeRead);
        command_processor_.BindComputePipeline(resolve_copy_pipelines_[size_t(shader)]);
        // The array order gives the set numbers: set 0 is the EDRAM source, set 1 the destination.
        const VkDescriptorSet sets[] = {edram_storage_buffer_descriptor_set_, dest_set};
        RecordComputeDescriptorSets(stream, resolve_copy_pipeline_layout_, 0, 2, sets);
        // Scaled, the destination base is the bound range's start and is not pushed.
        constants.dest_base -= bound_offset;
        // Scaled resolves push just the first 16 bytes, so dest_base must stay behind the first
        // four words of ResolveCopyConstants.
        RecordComputePushConstants(stream, resolve_copy_pipeline_layout_, 0, &constants,
                                   edram_scaled ? sizeof(uint32_t) * 4 : sizeof(constants));
        command_processor_.FlushPendingBarriers();
        RecordDispatch(stream, group_count_x, group_count_y, 1);

        // The texture cache is given guest addresses in both modes. The last argument tells it
        // whether the data is in the scaled buffer.
        texture_cache.MarkRangeResolved(info.dest_range_start, info.dest_range_length,
                                        shader_info.dest_bpp_log2, edram_scaled);
        written_address_out = info.dest_range_start;
        written_length_out = info.dest_range_length;
        // A scaled resolve leaves guest memory unwritten, so there would be nothing there to read
        // back.
        if (!edram_scaled && cvars::gpu_content_probe) {
          command_processor_.ScheduleContentProbeReadback(info);
        }
      }
    }
  }

  // Depth may be cleared after either kind of copy, but a color clear is dropped when depth was
  // the source. A color copy with both enabled clears both.
  const bool clear_depth = info.depth_clear_enable();
  const bool clear_color = info.color_clear_enable() && !info.IsCopyingDepth();
  if (clear_depth || clear_color) {
    if (GetPath() == Path::kPixelShaderInterlock) {
      command_processor_.SetGpuTimingBucket(kResolveTimingBucket);
      SwitchEdramBufferUse(EdramBufferUse::kComputeWrite);
      FlushEdramBufferWrites(EdramWriteState::kInterlockWrites);
      RecordComputeDescriptorSets(stream, resolve_clear_pipeline_layout_, 0, 1,
                                  &edram_storage_buffer_descriptor_set_);
      const uint32_t source_word =
          info.IsCopyingDepth() ? info.depth_edram_info : info.color_edram_info;
      const xenos::MsaaSamples msaa = draw_util::EdramInfoMsaa(source_word);
      // Four samples double the width and the result rounds up to whole groups. At scale 1, a
      // width_div_8 of 80 with 4x MSAA gives (160 + 7) / 8 = 20 groups, and a width_div_8 of 9
      // without MSAA gives 2.
      const uint32_t groups_x =
          ((info.width_div_8() << (msaa >= xenos::MsaaSamples::k4X ? 1 : 0)) * scale_x + 7) / 8;
      // Height doubles from 2x MSAA on and needs no rounding: a height_div_8 of 90 gives 180
      // groups at 2x or 4x.
      const uint32_t groups_y =
          (info.height_div_8 << (msaa >= xenos::MsaaSamples::k2X ? 1 : 0)) * scale_y;
      if (clear_depth) {
        // The depth value fills both value words, and depth shares pipeline 0 with the color
        // formats that are not 64bpp.
        const uint32_t words[4] = {info.depth_clear, info.depth_clear, info.depth_edram_info,
                                   info.coordinates};
        command_processor_.BindComputePipeline(resolve_clear_pipelines_[0]);
        RecordComputePushConstants(stream, resolve_clear_pipeline_layout_, 0, words, sizeof(words));
        command_processor_.FlushPendingBarriers();
        RecordDispatch(stream, groups_x, groups_y, 1);
      }
      if (clear_color) {
        const uint32_t words[4] = {info.color_clear, info.color_clear_lo, info.color_edram_info,
                                   info.coordinates};
        const bool is_64bpp = draw_util::EdramInfoIs64bpp(info.color_edram_info);
        // Push constants survive the pipeline change because both clear pipelines use
        // resolve_clear_pipeline_layout_. That is what lets the color clear push 12 bytes instead
        // of 16 after a depth clear.
        command_processor_.BindComputePipeline(resolve_clear_pipelines_[is_64bpp ? 1 : 0]);
        // After the depth clear the coordinates word is already in place.
        RecordComputePushConstants(stream, resolve_clear_pipeline_layout_, 0, words,
                                   clear_depth ? sizeof(uint32_t) * 3 : sizeof(words));
        command_processor_.FlushPendingBarriers();
        RecordDispatch(stream, groups_x, groups_y, 1);
      }
      // One note after both dispatches covers whichever of them ran, so that later users of the
      // EDRAM buffer can order themselves after these writes.
      NoteEdramBufferWrites(EdramWriteState::kUnorderedWrites);
    } else if (host) {
      Transfer::Rectangle clear_rectangle;
      RenderTarget* render_targets[2] = {};
      // Slot 0 is depth and slot 1 color in the targets, transfers and clear values alike. A false
      // return records no clear and leaves the result unchanged.
      if (PrepareHostRenderTargetsResolveClear(info, clear_rectangle, render_targets[0],
                                               resolve_clear_transfers_[0], render_targets[1],
                                               resolve_clear_transfers_[1])) {
        // The low word of the color value is color_clear, the high word color_clear_lo: 0x11111111
        // and 0x22222222 combine to 0x2222222211111111.
        const uint64_t clear_values[2] = {
            info.depth_clear, uint64_t{info.color_clear} | uint64_t{info.color_clear_lo} << 32};
        DrawTransfersAndClears(2, render_targets, resolve_clear_transfers_, clear_values,
                               &clear_rectangle);
      }
    } else {
      result = false;
    }
    // Counts resolves that asked for a clear, including those where no clear was drawn.
    if (cvars::gpu_content_probe && resolve_clear_counter_ != nullptr) {
      ++*resolve_clear_counter_;
    }
  }
  return result;
}

}  // namespace qov::graphics::vulkan
