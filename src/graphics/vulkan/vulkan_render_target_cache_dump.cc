// The EDRAM buffer's uses and pending writes, and the dumps of host render targets into it.

#include <algorithm>

#include "core/logging.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

// Tracks how the EDRAM buffer is being used and which shader writes to it are still pending, and
// copies host render targets into it with compute dispatches. Two members carry that state between
// calls: the current use, which supplies the source half of the next barrier, and the write state,
// which NoteEdramBufferWrites raises and a flush or an added barrier clears. DumpToEdramBuffer
// ties it together: it switches the buffer to compute writes, moves the source images to a
// readable layout, records dispatches grouped by pipeline and source, and notes the writes.
// Pipelines are built on first need and kept by key until DestroyDumpPipelines.
void VulkanRenderTargetCache::EdramBufferUseMasks(EdramBufferUse use,
                                                  VkPipelineStageFlags& stage_mask_out,
                                                  VkAccessFlags& access_mask_out) {
  switch (use) {
    case EdramBufferUse::kFragmentReadWrite:
      stage_mask_out = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
      access_mask_out = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      return;
    case EdramBufferUse::kComputeRead:
      stage_mask_out = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
      access_mask_out = VK_ACCESS_SHADER_READ_BIT;
      return;
    case EdramBufferUse::kComputeWrite:
      stage_mask_out = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
      access_mask_out = VK_ACCESS_SHADER_WRITE_BIT;
      return;
    case EdramBufferUse::kTransferRead:
      stage_mask_out = VK_PIPELINE_STAGE_TRANSFER_BIT;
      access_mask_out = VK_ACCESS_TRANSFER_READ_BIT;
      return;
    case EdramBufferUse::kTransferWrite:
      stage_mask_out = VK_PIPELINE_STAGE_TRANSFER_BIT;
      access_mask_out = VK_ACCESS_TRANSFER_WRITE_BIT;
      return;
    // Shares the assignments after the switch, so both outputs are set on every path, even for a
    // value outside the enumeration.
    case EdramBufferUse::kFragmentRead:
      break;
  }
  stage_mask_out = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  access_mask_out = VK_ACCESS_SHADER_READ_BIT;
}

// The old use must still be in edram_buffer_use_ when the source masks are looked up, so the
// member is updated last. Asking for the current use returns at once and adds no barrier, which
// leaves the pending write state as it was.
void VulkanRenderTargetCache::SwitchEdramBufferUse(EdramBufferUse new_use) {
  if (new_use == edram_buffer_use_) {
    return;
  }
  VkPipelineStageFlags src_stage_mask, dst_stage_mask;
  VkAccessFlags src_access_mask, dst_access_mask;
  EdramBufferUseMasks(edram_buffer_use_, src_stage_mask, src_access_mask);
  EdramBufferUseMasks(new_use, dst_stage_mask, dst_access_mask);
  // The write state is cleared only if the call reports true. On false the use still changes, but
  // earlier writes keep counting as pending.
  if (command_processor_.AddBufferBarrier(edram_buffer_, 0, VK_WHOLE_SIZE, src_stage_mask,
                                          dst_stage_mask, src_access_mask, dst_access_mask)) {
    edram_write_state_ = EdramWriteState::kNone;
  }
  edram_buffer_use_ = new_use;
}

// Judges the writes by the buffer's current use, so SwitchEdramBufferUse has to come first. Taking
// the maximum means a later, weaker note cannot lower what is already pending. Uses other than the
// two handled here leave the state alone.
void VulkanRenderTargetCache::NoteEdramBufferWrites(EdramWriteState write_state) {
  switch (edram_buffer_use_) {
    case EdramBufferUse::kComputeWrite:
      // Whatever the caller says, compute writes are ordered with nothing that follows.
      edram_write_state_ = std::max(edram_write_state_, EdramWriteState::kUnorderedWrites);
      break;
    case EdramBufferUse::kFragmentReadWrite:
      edram_write_state_ = std::max(edram_write_state_, write_state);
      break;
    default:
      break;
  }
}

void VulkanRenderTargetCache::FlushEdramBufferWrites(EdramWriteState commit_state) {
  // Relies on the declaration order of EdramWriteState: a pending state below the one the caller
  // names is left pending, with no barrier and no reset of the ownership ranges.
  if (edram_write_state_ < commit_state) {
    return;
  }
  VkPipelineStageFlags stage_mask = 0;
  VkAccessFlags access_mask = 0;
  switch (edram_buffer_use_) {
    case EdramBufferUse::kFragmentReadWrite:
      stage_mask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
      access_mask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      break;
    case EdramBufferUse::kComputeWrite:
      stage_mask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
      access_mask = VK_ACCESS_SHADER_WRITE_BIT;
      break;
    default:
      // Reads only: nothing written since the barrier into this use.
      break;
  }
  if (stage_mask) {
    // Source and destination masks are the same because the use does not change; the barrier
    // orders earlier shader accesses before later ones of the same kind.
    command_processor_.AddBufferBarrier(edram_buffer_, 0, VK_WHOLE_SIZE, stage_mask, stage_mask,
                                        access_mask, access_mask, VK_QUEUE_FAMILY_IGNORED,
                                        VK_QUEUE_FAMILY_IGNORED, false);
  }
  edram_write_state_ = EdramWriteState::kNone;
  ResetOwnershipRanges();
}

void VulkanRenderTargetCache::RequestInterlockBarrier() {
  FlushEdramBufferWrites(EdramWriteState::kInterlockWrites);
}

// Returns the cached pipeline for the key or builds it. VK_NULL_HANDLE is a valid cached answer
// meaning that creation failed, so callers must check for it.
VkPipeline VulkanRenderTargetCache::GetDumpPipeline(DumpShaderKey key) {
  auto found = dump_pipelines_.find(key);
  if (found != dump_pipelines_.end()) {
    return found->second;
  }
  const auto format = static_cast<xenos::ColorRenderTargetFormat>(key.resource_format());
  DumpShaderOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.edram_tile_count = xenos::GetEdramTileCount();
  options.native_2x_msaa = native_2x_attachments_;
  options.float24_round = float24_round_;
  options.color.gamma_as_linear = gamma_stored_as_unorm16_;
  if (!key.is_depth()) {
    // Called for its output argument; the returned format is not used.
    OwnershipTransferFormatOf(format, key.msaa(), &options.source_is_integer);
    // The two fixed-point 16-bit formats count as float only when the matching member flag says
    // that the host stores them that way; otherwise their components are packed as signed
    // normalized values.
    const bool float16 =
        format == xenos::ColorRenderTargetFormat::k_16_16_FLOAT ||
        format == xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT ||
        (format == xenos::ColorRenderTargetFormat::k_16_16 && k_16_16_as_float_) ||
        (format == xenos::ColorRenderTargetFormat::k_16_16_16_16 && k_16_16_16_16_as_float_);
    options.color.component_16 =
        float16 ? edram::Component16::kFloat16 : edram::Component16::kSnorm16;
  }
  const std::vector<uint32_t> code = BuildDumpShader(key, options);
  VkPipeline pipeline = VK_NULL_HANDLE;
  // Empty code is treated as a failed build: no pipeline is created from it, and it reaches the
  // same error path as a failed creation.
  if (!code.empty()) {
    pipeline = ui::vulkan::util::CreateComputePipeline(
        command_processor_.GetVulkanDevice(),
        key.is_depth() ? dump_pipeline_layout_depth_ : dump_pipeline_layout_color_, code.data(),
        code.size() * sizeof(uint32_t));
  }
  if (pipeline == VK_NULL_HANDLE) {
    // The MSAA value is a base-2 logarithm here: 2 is printed as 4 samples.
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create a render target dumping pipeline "
                  "for {}-sample render targets with format {}",
                  1u << uint32_t(key.msaa()),
                  key.is_depth() ? xenos::GetDepthRenderTargetFormatName(key.resource_format())
                                 : xenos::GetColorRenderTargetFormatName(key.resource_format()));
  }
  // Failures are stored too, so a key that cannot be built is logged once and not compiled again
  // for every dump.
  dump_pipelines_.emplace(key, pipeline);
  return pipeline;
}

// Vulkan requires that no submitted work still uses these pipelines. Clearing the map keeps
// GetDumpPipeline from handing out destroyed handles, and also forgets failures, so those keys are
// tried again.
void VulkanRenderTargetCache::DestroyDumpPipelines() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  for (auto& [key, pipeline] : dump_pipelines_) {
    if (pipeline != VK_NULL_HANDLE) {
      device.functions().vkDestroyPipeline(device.device(), pipeline, nullptr);
    }
  }
  dump_pipelines_.clear();
}

// Returns true if there was nothing to dump or every run had a pipeline. False means either a
// refused area, with nothing recorded, or at least one skipped run, in which case the other runs
// have still been dumped.
bool VulkanRenderTargetCache::DumpToEdramBuffer(uint32_t base, uint32_t row_length_used,
                                                uint32_t rows, uint32_t pitch) {
  command_processor_.SetGpuTimingBucket(6);
  // Rows beyond the tile count and a row longer than EDRAM only repeat tiles. The shaders take an
  // area's pitch in 10 bits, which every guest pitch fits; an area of one row (a whole-EDRAM
  // snapshot) needs none, and one of several rows with a larger pitch is refused.
  const uint32_t tile_count = xenos::GetEdramTileCount();
  pitch = std::min(pitch, tile_count);
  rows = std::min(rows, tile_count);
  // Checked after clamping and before any barrier or use change. One row with a pitch of 4096
  // passes; two rows with a pitch of 1024 are refused.
  if (rows > 1 && pitch > 0x3FF) {
    return false;
  }
  // Spans name their run by its index in dump_runs_, so that vector must keep its order from here
  // on. Sorting is done on dump_sorted_runs_, which holds indices into it.
  GetResolveSourceRectangles(base, row_length_used, rows, pitch, dump_runs_, dump_spans_);
  if (dump_runs_.empty()) {
    return true;
  }

  // The sort index lives on the render target and may hold a value from an earlier dump. Setting
  // it to -1 marks the target as not yet seen in this one.
  for (const ResolveSourceRun& run : dump_runs_) {
    static_cast<VulkanRenderTarget*>(run.render_target)->SetTemporarySortIndex(-1);
  }
  SwitchEdramBufferUse(EdramBufferUse::kComputeWrite);
  dump_sorted_runs_.clear();
  int64_t next_sort_index = 0;
  for (uint32_t i = 0; i < dump_runs_.size(); ++i) {
    auto& render_target = *static_cast<VulkanRenderTarget*>(dump_runs_[i].render_target);
    const RenderTargetKey key = render_target.key();
    // Vulkan generally wants both aspects of a combined depth and stencil image in a layout
    // transition, even where only one is read.
    const VkImageSubresourceRange range = {
        key.is_depth() ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                       : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
        0, 1, 0, 1};
    // The barrier takes the target's current usage as its source, so SetUsage must follow it. A
    // target with several runs then gets its later barriers from the already updated state.
    command_processor_.AddImageBarrier(
        render_target.image(), range, render_target.current_stage_mask(),
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, render_target.current_access_mask(),
        VK_ACCESS_SHADER_READ_BIT, render_target.current_layout(),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    render_target.SetUsage(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Numbers targets in order of first appearance: runs on A, B, A give indices 0, 1, 0.
    if (render_target.temporary_sort_index() < 0) {
      render_target.SetTemporarySortIndex(next_sort_index++);
    }
    dump_sorted_runs_.push_back(
        {DumpShaderKey::Make(key.msaa(), key.resource_format(), key.is_depth()), i});
  }
  // Runs with one pipeline, then one render target, next to each other.
  std::sort(dump_sorted_runs_.begin(), dump_sorted_runs_.end(),
            [&](const SortedDumpRun& a, const SortedDumpRun& b) {
              // Sorting by first-seen index instead of by address keeps the order the same from
              // one execution to the next. Row and column settle ties within one target.
              if (a.key.key != b.key.key) {
                return a.key.key < b.key.key;
              }
              const ResolveSourceRun& run_a = dump_runs_[a.run_index];
              const ResolveSourceRun& run_b = dump_runs_[b.run_index];
              const int64_t index_a =
                  static_cast<VulkanRenderTarget*>(run_a.render_target)->temporary_sort_index();
              const int64_t index_b =
                  static_cast<VulkanRenderTarget*>(run_b.render_target)->temporary_sort_index();
              if (index_a != index_b) {
                return index_a < index_b;
              }
              if (run_a.row_first != run_b.row_first) {
                return run_a.row_first < run_b.row_first;
              }
              return run_a.first_row_column_start < run_b.first_row_column_start;
            });

  RecordedCommandBuffer& stream = command_processor_.recorded_command_buffer();
  const uint32_t scale_x = draw_resolution_scale_x();
  const uint32_t scale_y = draw_resolution_scale_y();
  // These locals mirror what this call has recorded, to skip repeated binds and pushes. They start
  // out unset because nothing is assumed about earlier contents of the stream. The pushed values
  // need separate flags, since 0 can be a real value.
  bool edram_set_bound = false;
  VkDescriptorSet bound_source_set = VK_NULL_HANDLE;
  VkPipelineLayout bound_layout = VK_NULL_HANDLE;
  bool pitches_pushed = false, offsets_pushed = false;
  uint32_t pushed_pitches = 0, pushed_offsets = 0;
  // The payload sits directly behind the command structure, in the extra bytes requested from
  // AppendCommand, hence the copy to constants + 1. bind_set does the same with the set handle.
  auto push = [&](VkPipelineLayout layout, uint32_t offset, uint32_t value) {
    auto* constants = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants,
                                                                    sizeof(uint32_t));
    constants->layout = layout;
    constants->stage_flags = VK_SHADER_STAGE_COMPUTE_BIT;
    constants->offset = offset;
    constants->size = sizeof(uint32_t);
    std::memcpy(constants + 1, &value, sizeof(uint32_t));
  };
  auto bind_set = [&](VkPipelineLayout layout, uint32_t set_index, VkDescriptorSet set) {
    auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
        RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet));
    bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    bind->layout = layout;
    bind->first_set = set_index;
    bind->set_count = 1;
    std::memcpy(bind + 1, &set, sizeof(set));
  };

  bool result = true;
  for (const SortedDumpRun& sorted : dump_sorted_runs_) {
    VkPipeline pipeline = GetDumpPipeline(sorted.key);
    // The run's tiles are left as they were in the buffer, and the remaining runs go ahead.
    if (pipeline == VK_NULL_HANDLE) {
      result = false;
      continue;
    }
    const ResolveSourceRun& run = dump_runs_[sorted.run_index];
    auto& render_target = *static_cast<VulkanRenderTarget*>(run.render_target);
    const RenderTargetKey key = render_target.key();
    const VkPipelineLayout layout =
        key.is_depth() ? dump_pipeline_layout_depth_ : dump_pipeline_layout_color_;
    command_processor_.BindComputePipeline(pipeline);
    // The two layouts share set 0 and the push constant range, so binds made through one stay
    // valid for the other; set 1 differs and is bound again when the layout changes.
    if (!edram_set_bound) {
      bind_set(layout, 0, edram_storage_buffer_descriptor_set_);
      edram_set_bound = true;
    }
    const VkDescriptorSet source_set = render_target.GetDescriptorSet();
    if (source_set != bound_source_set || layout != bound_layout) {
      bind_set(layout, 1, source_set);
      bound_source_set = source_set;
      bound_layout = layout;
    }
    // Source pitch above bit 10, destination pitch in the low 10 bits: 16 and 20 pack to 16 * 1024
    // + 20 = 16404. A single-row pitch above 1023 loses its high bits here.
    const uint32_t pitches = key.pitch_tiles() << 10 | (pitch & 0x3FF);
    if (!pitches_pushed || pitches != pushed_pitches) {
      push(layout, 0, pitches);
      pitches_pushed = true;
      pushed_pitches = pitches;
    }
    const uint32_t tile_width = (key.is_64bpp() ? 40 : 80) * scale_x;
    // Rounded down so that a full part stays within the group limit. With 40 columns per group and
    // 80-column tiles at scale 8, a tile is 640 wide and the limit is 4095 tiles, so a 4096-tile
    // row becomes parts of 4095 and 1.
    const uint32_t max_tiles_per_dispatch = 65535 * kDumpColumnsPerGroup / tile_width;
    for (const ResolveSourceRectangle& span : dump_spans_) {
      if (span.run_index != sorted.run_index) {
        continue;
      }
      // Every device takes 65535 groups in x. A whole-EDRAM row takes fewer at the scales the
      // settings allow (4096 tiles at scale 7: 57,344), but the cache is handed its scales as
      // they are, so a wider span is dumped in parts that start further along the row.
      for (uint32_t part = 0; part < span.span.tiles_per_row; part += max_tiles_per_dispatch) {
        const uint32_t part_tiles =
            std::min(span.span.tiles_per_row - part, max_tiles_per_dispatch);
        // The destination start wraps within 12 bits, so a sum of 4100 becomes tile 4. The mask
        // also keeps it out of the source base stored from bit 12 up.
        const uint32_t offsets =
            ((span.span.start_offset_tiles + part + base) & 0xFFF) | key.base_tiles() << 12;
        if (!offsets_pushed || offsets != pushed_offsets) {
          push(layout, 4, offsets);
          offsets_pushed = true;
          pushed_offsets = offsets;
        }
        // The buffer and image barriers above are only queued, and must enter the stream before
        // the dispatch that depends on them.
        command_processor_.FlushPendingBarriers();
        auto* dispatch = stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch);
        // Divides evenly, as tile widths are multiples of 40: three 80-column tiles at scale 1
        // take 240 / 40 = 6 groups.
        dispatch->group_count_x = tile_width * part_tiles / kDumpColumnsPerGroup;
        dispatch->group_count_y = scale_y * span.span.row_count;
        dispatch->group_count_z = 1;
      }
    }
    // Reached only by runs that had a pipeline, so a dump in which every run was skipped adds no
    // pending writes.
    NoteEdramBufferWrites(EdramWriteState::kUnorderedWrites);
  }
  return result;
}

}  // namespace qov::graphics::vulkan
