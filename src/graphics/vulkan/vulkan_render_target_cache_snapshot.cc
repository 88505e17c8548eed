// EDRAM snapshots for traces: the download of the whole EDRAM when a trace starts and the restore
// of a recorded snapshot in playback. Snapshots are always unscaled, in the guest's layout: tile
// after tile, each 16 rows of 80 samples of 32 bits.

#include <algorithm>
#include <cstring>

#include "core/logging.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace {

constexpr uint32_t kTileWidthSamples = 80;
constexpr uint32_t kTileHeightSamples = 16;
constexpr uint32_t kTileRowBytes = kTileWidthSamples * 4;
// 80 samples of 4 bytes make a row of 320 bytes, and 16 such rows make a tile of 5120 bytes.
constexpr uint32_t kTileBytes = kTileRowBytes * kTileHeightSamples;

}  // namespace

// First half of a snapshot download: it records the copy into a host-readable buffer and returns
// without waiting. InitializeTraceCompleteDownloads reads that buffer, and must not be called
// until the submission holding the copy has finished on the device. After a false return no
// download memory is kept, so the second half does nothing.
bool VulkanRenderTargetCache::InitializeTraceSubmitDownloads() {
  update_reusable_ = false;
  // Drops a download that was never completed, since creating the new buffer overwrites both
  // handles. It comes before the scale check so that a refused snapshot leaves no older one
  // behind.
  ReleaseEdramSnapshotDownload();
  if (draw_resolution_scale_x() > 1 || draw_resolution_scale_y() > 1) {
    return false;
  }
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const uint32_t size = xenos::GetEdramSizeBytes();
  uint32_t memory_type = 0;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, edram_snapshot_download_buffer_,
          edram_snapshot_download_memory_, &memory_type, &edram_snapshot_download_memory_size_)) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create an EDRAM snapshot download buffer");
    edram_snapshot_download_memory_size_ = 0;
    return false;
  }
  edram_snapshot_download_memory_type_ = int32_t(memory_type);
  if (GetPath() == Path::kHostRenderTargets) {
    const uint32_t tile_count = xenos::GetEdramTileCount();
    // Asks for all of EDRAM as a single row: start at tile 0, tile_count tiles wide, one row, with
    // a pitch of the same width. The interlock path needs no dump, as it works in the EDRAM buffer
    // directly.
    if (!DumpToEdramBuffer(0, tile_count, 1, tile_count)) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to dump host render targets for trace");
      // Without this release the second half would find memory and write out a buffer that was
      // never filled.
      ReleaseEdramSnapshotDownload();
      return false;
    }
  }
  // The transition has to be flushed ahead of the copy, or the copy could read EDRAM before the
  // dump or earlier draws have finished writing it.
  SwitchEdramBufferUse(EdramBufferUse::kTransferRead);
  command_processor_.FlushPendingBarriers();
  *command_processor_.recorded_command_buffer().AppendCopyBuffer(
      edram_buffer_, edram_snapshot_download_buffer_, 1) = {0, 0, size};
  // Makes the copied bytes available to host reads. The invalidation in
  // InitializeTraceCompleteDownloads does not replace this barrier; memory that is not coherent
  // needs both.
  command_processor_.AddBufferBarrier(edram_snapshot_download_buffer_, 0, VK_WHOLE_SIZE,
                                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                                      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, false);
  return true;
}

// Second half of the download: it writes the snapshot to the trace and gives up the buffer,
// whether or not mapping worked. It does not wait for the device itself.
void VulkanRenderTargetCache::InitializeTraceCompleteDownloads() {
  update_reusable_ = false;
  // Null when the first half failed or did not run, or when the snapshot was already taken.
  if (edram_snapshot_download_memory_ == VK_NULL_HANDLE) {
    return;
  }
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  void* mapping;
  if (dfn.vkMapMemory(device.device(), edram_snapshot_download_memory_, 0, VK_WHOLE_SIZE, 0,
                      &mapping) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to map the EDRAM snapshot download buffer");
  } else {
    // The device wrote the memory: a type that is not host-coherent must be invalidated before
    // the host reads it, or the snapshot could hold stale bytes.
    ui::vulkan::util::InvalidateMappedMemoryRange(
        device, edram_snapshot_download_memory_, uint32_t(edram_snapshot_download_memory_type_), 0,
        edram_snapshot_download_memory_size_, xenos::GetEdramSizeBytes());
    // The mapping is valid only until vkUnmapMemory, so the trace writer must be finished with the
    // pointer when it returns.
    trace_writer().WriteEdramSnapshot(mapping);
    dfn.vkUnmapMemory(device.device(), edram_snapshot_download_memory_);
  }
  ReleaseEdramSnapshotDownload();
}

// Puts a recorded snapshot back into whatever holds EDRAM on the current path: the EDRAM buffer
// for interlock, otherwise a host render target spanning all of it. The snapshot must provide
// xenos::GetEdramSizeBytes() bytes. Failures are not returned to the caller, and at a draw scale
// above 1 the call does nothing.
void VulkanRenderTargetCache::RestoreEdramSnapshot(const void* snapshot) {
  update_reusable_ = false;
  if (draw_resolution_scale_x() > 1 || draw_resolution_scale_y() > 1) {
    return;
  }
  const uint32_t size = xenos::GetEdramSizeBytes();
  // Created on the first restore and kept for later ones until DestroyEdramSnapshotObjects.
  if (!edram_snapshot_restore_pool_) {
    edram_snapshot_restore_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
        command_processor_.GetVulkanDevice(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, size);
  }
  VkBuffer upload_buffer;
  VkDeviceSize upload_offset;
  // The request is tied to the current submission because the recorded copy reads this memory only
  // when that submission executes.
  uint8_t* upload = edram_snapshot_restore_pool_->Request(command_processor_.GetCurrentSubmission(),
                                                          size, 1, upload_buffer, upload_offset);
  if (upload == nullptr) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to get a buffer for restoring an EDRAM "
                  "snapshot");
    return;
  }
  RecordedCommandBuffer& stream = command_processor_.recorded_command_buffer();

  if (GetPath() == Path::kPixelShaderInterlock) {
    // The EDRAM buffer has the same tile order as the snapshot, so the bytes go across unchanged.
    std::memcpy(upload, snapshot, size);
    SwitchEdramBufferUse(EdramBufferUse::kTransferWrite);
    command_processor_.FlushPendingBarriers();
    *stream.AppendCopyBuffer(upload_buffer, edram_buffer_, 1) = {upload_offset, 0, size};
    return;
  }

  // A raw 32-bit render target owning all of EDRAM, filled as a linear image: the rows of the
  // tiles of one tile row of the render target lie next to each other in an image row.
  auto* render_target = static_cast<VulkanRenderTarget*>(
      PrepareHostRenderTargetForWholeEdram(xenos::ColorRenderTargetFormat::k_32_FLOAT));
  if (render_target == nullptr) {
    return;
  }
  const uint32_t pitch_tiles = render_target->key().pitch_tiles_32();
  // The division drops any remainder, so the pitch must divide the tile count for each tile to be
  // restored.
  const uint32_t tile_rows = xenos::GetEdramTileCount() / pitch_tiles;
  const auto* source = static_cast<const uint8_t*>(snapshot);
  const uint32_t image_row_bytes = pitch_tiles * kTileRowBytes;
  for (uint32_t tile_row = 0; tile_row < tile_rows; ++tile_row) {
    for (uint32_t tile = 0; tile < pitch_tiles; ++tile) {
      // With a pitch of 16 tiles an image row is 16 * 320 = 5120 bytes. Tile 2 of tile row 1 is
      // snapshot tile 18, read from byte 92160. It is written at 16 * 5120 + 2 * 320 = 82560, and
      // each further line of it moves 320 bytes in the source but 5120 in the upload.
      const uint8_t* tile_source = source + size_t(tile_row * pitch_tiles + tile) * kTileBytes;
      uint8_t* tile_dest = upload + size_t(tile_row * kTileHeightSamples) * image_row_bytes +
                           size_t(tile) * kTileRowBytes;
      for (uint32_t y = 0; y < kTileHeightSamples; ++y) {
        std::memcpy(tile_dest + size_t(y) * image_row_bytes, tile_source + y * kTileRowBytes,
                    kTileRowBytes);
      }
    }
  }
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The source half of the barrier comes from the state tracked in the render target, so SetUsage
  // may replace that state only after this call. Swapped, the barrier would name the transfer
  // layout as the old one and miss the earlier accesses.
  command_processor_.AddImageBarrier(
      render_target->image(), range, render_target->current_stage_mask(),
      VK_PIPELINE_STAGE_TRANSFER_BIT, render_target->current_access_mask(),
      VK_ACCESS_TRANSFER_WRITE_BIT, render_target->current_layout(),
      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  render_target->SetUsage(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  command_processor_.FlushPendingBarriers();
  // The extra size reserves room for one region directly behind the command, which is where copy +
  // 1 points. It has to match region_count.
  auto* copy = stream.AppendCommand<recorded::CopyBufferToImage>(RecordedCommand::CopyBufferToImage,
                                                                 sizeof(VkBufferImageCopy));
  copy->src_buffer = upload_buffer;
  copy->dst_image = render_target->image();
  copy->dst_image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  copy->region_count = 1;
  VkBufferImageCopy& region = *reinterpret_cast<VkBufferImageCopy*>(copy + 1);
  region = {};
  region.bufferOffset = upload_offset;
  // Vulkan counts this in texels, not bytes: 16 tiles give 1280 texels, which at 4 bytes each
  // equals the 5120-byte rows laid out above.
  region.bufferRowLength = pitch_tiles * kTileWidthSamples;
  region.bufferImageHeight = tile_rows * kTileHeightSamples;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {pitch_tiles * kTileWidthSamples, tile_rows * kTileHeightSamples, 1};
}

// Can be called at any time and repeatedly: destruction is deferred until the submission is done,
// and the handles are nulled at once, so a second call finds nothing to free.
void VulkanRenderTargetCache::ReleaseEdramSnapshotDownload() {
  // The buffer may still be the destination of a recorded or submitted copy.
  if (edram_snapshot_download_buffer_ != VK_NULL_HANDLE) {
    command_processor_.DestroyBufferAfterSubmission(edram_snapshot_download_buffer_);
    edram_snapshot_download_buffer_ = VK_NULL_HANDLE;
  }
  if (edram_snapshot_download_memory_ != VK_NULL_HANDLE) {
    command_processor_.FreeMemoryAfterSubmission(edram_snapshot_download_memory_);
    edram_snapshot_download_memory_ = VK_NULL_HANDLE;
  }
  // -1 marks that no memory type is known, which is why the member is signed.
  edram_snapshot_download_memory_type_ = -1;
  edram_snapshot_download_memory_size_ = 0;
}

// Destroys immediately, unlike ReleaseEdramSnapshotDownload, so the device must have finished
// every submission that uses the download buffer or the restore pool.
void VulkanRenderTargetCache::DestroyEdramSnapshotObjects() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  ui::vulkan::util::DestroyAndNullHandle(device.functions().vkDestroyBuffer, device.device(),
                                         edram_snapshot_download_buffer_);
  ui::vulkan::util::DestroyAndNullHandle(device.functions().vkFreeMemory, device.device(),
                                         edram_snapshot_download_memory_);
  edram_snapshot_download_memory_type_ = -1;
  edram_snapshot_download_memory_size_ = 0;
  edram_snapshot_restore_pool_.reset();
}

}  // namespace qov::graphics::vulkan
