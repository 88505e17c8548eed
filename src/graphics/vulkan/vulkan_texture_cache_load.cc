// Texture data loading: the outdated levels of one texture go from guest memory (the shared
// memory's buffer, or the scaled resolve buffer for textures of resolution-scaled resolves)
// through the load shaders into one scratch buffer in the host layout, and one buffer-to-image
// copy puts every mip level into the image.
//
// Scratch layout: the storage levels one after another, each its array layers one after another,
// each layer depth x rows x row pitch bytes. Rows are padded to whole invocations, so no shader
// checks a row's end inside an invocation. The packed mip tail is one storage level, converted
// once; the copy cuts each of its mips out by the region's buffer offset.

#include <bit>
#include <cstring>

#include "core/logging.h"
#include "graphics/texture_format.h"
#include "graphics/texture_layout.h"
#include "graphics/vulkan/recorded_compute.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"

namespace qov::graphics::vulkan {

namespace {

// The GPU timing bucket of texture loads.
constexpr uint32_t kLoadTimingBucket = 7;

constexpr uint32_t kFlagTiled = 1u << 0;
constexpr uint32_t kFlag3D = 1u << 1;
constexpr uint32_t kFlagEndianShift = 2;
constexpr uint32_t kFlagScaleXShift = 4;
constexpr uint32_t kFlagScaleYShift = 7;

// Every load shader has a local size of 4 x 32: an invocation column covers 2^k blocks, so a
// group covers 2^(k + 2) blocks of 32 block rows.
uint32_t GroupCountX(uint32_t size_x, uint32_t blocks_per_invocation_log2) {
  const uint32_t shift = blocks_per_invocation_log2 + 2;
  return uint32_t((uint64_t{size_x} + (uint64_t{1} << shift) - 1) >> shift);
}

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Records one level's load: its constants, then a dispatch per array layer, each layer after the
// first moving the guest and host offsets by their layer strides (only those two words are pushed
// again). The barriers pending before each dispatch are flushed first.
void RecordLevelLoad(RecordedCommandBuffer& stream, VulkanCommandProcessorServices& processor,
                     VkPipelineLayout layout, TextureLoadConstants constants, uint32_t layers,
                     uint32_t guest_layer_stride, uint32_t host_layer_stride,
                     uint32_t blocks_per_invocation_log2) {
  RecordComputePushConstants(stream, layout, 0, &constants, sizeof(constants));
  for (uint32_t layer = 0; layer < layers; ++layer) {
    if (layer != 0) {
      constants.guest_offset += guest_layer_stride;
      constants.host_offset += host_layer_stride;
      RecordComputePushConstants(stream, layout, offsetof(TextureLoadConstants, guest_offset),
                                 &constants.guest_offset, sizeof(uint32_t));
      RecordComputePushConstants(stream, layout, offsetof(TextureLoadConstants, host_offset),
                                 &constants.host_offset, sizeof(uint32_t));
    }
    processor.FlushPendingBarriers();
    RecordDispatch(stream, GroupCountX(constants.size[0], blocks_per_invocation_log2),
                   (constants.size[1] + 31) >> 5, constants.size[2]);
  }
}

}  // namespace

bool VulkanTextureCache::LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                                               bool load_mips) {
  auto& vulkan_texture = static_cast<VulkanTexture&>(texture);
  const TextureKey& key = texture.key();
  const texture_layout::GuestLayout& layout = texture.guest_layout();
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();

  // The shader and pipeline of the texture's own interpretation.
  const HostFormatSet& set = LookUpHostFormats(key);
  const HostFormatEntry& entry =
      IsLoadedAsSigned(set, key) ? set.format_signed : set.format_unsigned;
  const TextureLoadShader shader = entry.load_shader;
  if (shader >= kTexLoadCount) {
    return false;
  }
  const bool scaled = key.scaled_resolve != 0;
  const VkPipeline* pipelines = scaled ? load_pipelines_scaled_ : load_pipelines_;
  const VkPipeline pipeline = pipelines[shader];
  if (pipeline == VK_NULL_HANDLE) {
    return false;
  }
  const TextureLoadShaderInfo& info = GetTextureLoadShaderInfo(shader);

  // RGBA16 unorm and snorm emulated as float: the 11:11:10 and 10:11:11 shaders write 16-bit
  // normalised values, which a second shader turns into halves in place.
  TextureLoadShader second_shader = kTexLoadCount;
  if (entry.format == VK_FORMAT_R16G16B16A16_SFLOAT) {
    switch (shader) {
      case kTexLoad11_11_10_RGBA16Unorm:
      case kTexLoad10_11_11_RGBA16Unorm:
        second_shader = kTexLoadRGBA16Unorm_Float;
        break;
      case kTexLoad11_11_10_RGBA16Snorm:
      case kTexLoad10_11_11_RGBA16Snorm:
        second_shader = kTexLoadRGBA16Snorm_Float;
        break;
      default:
        break;
    }
  }
  VkPipeline second_pipeline = VK_NULL_HANDLE;
  if (second_shader != kTexLoadCount) {
    second_pipeline = pipelines[second_shader];
    if (second_pipeline == VK_NULL_HANDLE) {
      return false;
    }
  }

  const TextureFormatInfo& format_info = TextureFormatInfo::Get(key.GetFormat());
  const uint32_t guest_bytes_per_block = format_info.bytes_per_block();
  const uint32_t block_width = format_info.block_width;
  const uint32_t block_height = format_info.block_height;
  if (guest_bytes_per_block == 0 || !std::has_single_bit(guest_bytes_per_block) ||
      block_width == 0 || block_height == 0) {
    return false;
  }

  // Levels to load, and the storage levels holding them: from the packed level P on, every level
  // lies in one tail. P = 0 packs the base into a tail of its own and the mips into another.
  const uint32_t first_level = load_base ? 0 : 1;
  const uint32_t last_level = load_mips ? key.mip_max_level : 0;
  if (first_level > last_level) {
    return true;
  }
  // Keys from fetch constants stop at level 13; a key made otherwise must not index past it.
  if (last_level >= texture_layout::kMaxLevelCount) {
    return false;
  }
  if ((first_level == 0 && key.base_page == 0) || (last_level >= 1 && key.mip_page == 0)) {
    return false;
  }
  const uint32_t packed_level = layout.packed_level;
  const uint32_t first_storage =
      packed_level == 0 ? first_level : std::min(first_level, packed_level);
  const uint32_t last_storage = std::min(last_level, packed_level == 0 ? 1u : packed_level);

  const bool is_3d = key.GetDimension() == xenos::TextureDimension::k3D;
  const uint32_t width = key.GetWidth();
  const uint32_t height = key.GetHeight();
  const uint32_t depth = is_3d ? key.GetDepthOrArraySize() : 1;
  const uint32_t layers = is_3d ? 1 : key.GetDepthOrArraySize();
  const uint32_t scale_x = scaled ? draw_resolution_scale_x() : 1;
  const uint32_t scale_y = scaled ? draw_resolution_scale_y() : 1;

  // Host units: blocks when the host format stores the guest's blocks, texels otherwise.
  const bool host_blocks = entry.block_compressed;
  const uint32_t host_block_width = host_blocks ? block_width : 1;
  const uint32_t host_block_height = host_blocks ? block_height : 1;
  const uint32_t host_unit_bytes =
      host_blocks ? info.host_bytes_per_block
                  : info.host_bytes_per_block / info.host_texels_per_block_unit;
  const uint32_t row_alignment = (host_blocks ? 1 : block_width) << info.blocks_per_invocation_log2;

  struct StorageLevel {
    const texture_layout::GuestLayout::Level* guest;
    uint32_t guest_offset;  // Unscaled, from the start of the source.
    uint32_t width;         // Texels, unscaled.
    uint32_t height;
    uint32_t depth;
    uint32_t row_length;  // Host units.
    uint32_t rows;
    uint32_t row_pitch;
    uint64_t layer_size;
    uint64_t scratch_offset;
  };
  StorageLevel storage_levels[texture_layout::kMaxLevelCount];
  uint64_t scratch_size = 0;
  for (uint32_t s = first_storage; s <= last_storage; ++s) {
    StorageLevel& level = storage_levels[s];
    const bool is_tail = packed_level == 0 || s == packed_level;
    if (s == 0) {
      level.guest = &layout.base;
      level.guest_offset = 0;
    } else {
      const uint32_t record = packed_level == 0 ? 0 : s;
      level.guest = &layout.mips[record];
      level.guest_offset = layout.mip_offsets_bytes[record];
    }
    if (is_tail) {
      level.width = level.guest->x_extent_blocks * block_width;
      level.height = level.guest->y_extent_blocks * block_height;
      level.depth = is_3d ? level.guest->z_extent : 1;
    } else {
      level.width = std::max(width >> s, 1u);
      level.height = std::max(height >> s, 1u);
      level.depth = is_3d ? std::max(depth >> s, 1u) : 1;
    }
    if (level.width == 0 || level.height == 0 || level.depth == 0) {
      return false;
    }
    const uint64_t scaled_width = uint64_t{level.width} * scale_x;
    const uint64_t scaled_height = uint64_t{level.height} * scale_y;
    const uint64_t row_length =
        AlignUp((scaled_width + host_block_width - 1) / host_block_width, row_alignment);
    const uint64_t rows = (scaled_height + host_block_height - 1) / host_block_height;
    const uint64_t row_pitch = row_length * host_unit_bytes;
    // Far beyond any image the device takes; keeps the 32-bit constants exact.
    if (row_pitch > UINT32_MAX || rows > UINT32_MAX) {
      return false;
    }
    level.row_length = uint32_t(row_length);
    level.rows = uint32_t(rows);
    level.row_pitch = uint32_t(row_pitch);
    level.layer_size = row_pitch * rows * level.depth;
    level.scratch_offset = scratch_size;
    scratch_size += level.layer_size * layers;
    if (scratch_size > kMaxLoadScratchSize) {
      return false;
    }
  }
  // The shaders address the destination in 32 bits, and the set binds all of it.
  if (scratch_size == 0 || scratch_size > device.properties().maxStorageBufferRange) {
    return false;
  }

  ScratchGpuBufferHandle scratch = command_processor_.AcquireScratchGpuBuffer(
      scratch_size, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);
  if (!scratch) {
    return false;
  }

  // The destination over the scratch buffer, and the sources within the shared memory's or the
  // scaled resolve buffer.
  auto& vulkan_shared_memory = static_cast<VulkanSharedMemory&>(shared_memory());
  const uint32_t element_bytes = info.source_element_bytes;
  const uint32_t element_bytes_log2 = uint32_t(std::countr_zero(element_bytes));
  VkDescriptorBufferInfo buffer_infos[3] = {};
  VkDescriptorSet sets[3] = {};  // Destination, base source, mip source.
  buffer_infos[0] = {scratch.buffer(), 0, scratch_size};
  for (uint32_t i = 0; i < 3; ++i) {
    if ((i == 1 && first_level != 0) || (i == 2 && last_level < 1)) {
      continue;
    }
    if (i != 0) {
      const uint32_t address = i == 1 ? key.GetBaseAddress() : key.GetMipAddress();
      const uint32_t size = i == 1 ? texture.GetGuestBaseSize() : texture.GetGuestMipsSize();
      if (size == 0) {
        return false;
      }
      if (scaled) {
        uint64_t scaled_start, scaled_length;
        if (!scaled_resolve_buffer_.MapToRange(address, size, element_bytes_log2, scaled_start,
                                               scaled_length) ||
            scaled_length == 0 || scaled_resolve_buffer_.buffer() == VK_NULL_HANDLE) {
          return false;
        }
        buffer_infos[i] = {scaled_resolve_buffer_.buffer(), scaled_start, scaled_length};
      } else {
        const uint64_t length = AlignUp(size, element_bytes);
        if (uint64_t{address} + length > SharedMemory::kBufferSize) {
          return false;
        }
        buffer_infos[i] = {vulkan_shared_memory.buffer(), address, length};
      }
      if (buffer_infos[i].range > device.properties().maxStorageBufferRange) {
        return false;
      }
    }
    sets[i] = command_processor_.AllocateTransientDescriptorSet(
        VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
    if (sets[i] == VK_NULL_HANDLE) {
      return false;
    }
  }
  VkWriteDescriptorSet writes[3];
  uint32_t write_count = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    if (sets[i] == VK_NULL_HANDLE) {
      continue;
    }
    VkWriteDescriptorSet& write = writes[write_count++];
    write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = sets[i];
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_infos[i];
  }
  device.functions().vkUpdateDescriptorSets(device.device(), write_count, writes, 0, nullptr);

  // The source made visible to compute shader reads.
  if (scaled) {
    scaled_resolve_buffer_.MakeWritesVisible();
  } else {
    vulkan_shared_memory.TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
  }

  RecordedCommandBuffer& stream = command_processor_.recorded_command_buffer();
  command_processor_.SetGpuTimingBucket(kLoadTimingBucket);
  command_processor_.BindComputePipeline(pipeline);
  RecordComputeDescriptorSets(stream, load_pipeline_layout_, 0, 1, &sets[0]);

  const uint32_t guest_pitch_divisor = key.tiled ? guest_bytes_per_block : 1;
  const uint32_t flags_3d = is_3d ? kFlag3D : 0;
  VkDescriptorSet bound_source = VK_NULL_HANDLE;
  for (uint32_t s = first_storage; s <= last_storage; ++s) {
    const StorageLevel& level = storage_levels[s];
    const VkDescriptorSet source = s == 0 ? sets[1] : sets[2];
    if (source != bound_source) {
      RecordComputeDescriptorSets(stream, load_pipeline_layout_, 1, 1, &source);
      bound_source = source;
    }
    TextureLoadConstants constants;
    constants.flags = (key.tiled ? kFlagTiled : 0) | flags_3d |
                      (uint32_t(key.endianness) << kFlagEndianShift) |
                      (scale_x << kFlagScaleXShift) | (scale_y << kFlagScaleYShift);
    constants.guest_offset = level.guest_offset * scale_x * scale_y;
    constants.guest_pitch = level.guest->row_pitch_bytes / guest_pitch_divisor;
    constants.guest_rows_per_slice = level.guest->z_slice_stride_block_rows;
    constants.size[0] = (level.width + block_width - 1) / block_width * scale_x;
    constants.size[1] = (level.height + block_height - 1) / block_height * scale_y;
    constants.size[2] = level.depth;
    constants.host_offset = uint32_t(level.scratch_offset);
    constants.host_pitch = level.row_pitch;
    constants.height = level.height;
    RecordLevelLoad(stream, command_processor_, load_pipeline_layout_, constants, layers,
                    level.guest->array_slice_stride_bytes * scale_x * scale_y,
                    uint32_t(level.layer_size), info.blocks_per_invocation_log2);
  }
  scratch.SetUsage(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT);

  if (second_shader != kTexLoadCount) {
    const bool is_signed = second_shader == kTexLoadRGBA16Snorm_Float;
    uint64_t& logged = two_pass_fallback_logged_[is_signed ? 1 : 0];
    const uint64_t format_bit = uint64_t{1} << (key.format & 63);
    if (!(logged & format_bit)) {
      logged |= format_bit;
      QOV_LOG_INFO(kLogGpu, "VulkanTextureCache: Using two-pass float fallback for format {} ({})",
                   format_info.name, is_signed ? "signed" : "unsigned");
    }
    const VkAccessFlags read_write = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    command_processor_.AddBufferBarrier(scratch.buffer(), 0, VK_WHOLE_SIZE, scratch.stage_mask(),
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, scratch.access_mask(),
                                        read_write);
    scratch.SetUsage(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, read_write);
    command_processor_.BindComputePipeline(second_pipeline);
    const VkDescriptorSet in_place[2] = {sets[0], sets[0]};
    RecordComputeDescriptorSets(stream, load_pipeline_layout_, 0, 2, in_place);
    const TextureLoadShaderInfo& second_info = GetTextureLoadShaderInfo(second_shader);
    for (uint32_t s = first_storage; s <= last_storage; ++s) {
      const StorageLevel& level = storage_levels[s];
      TextureLoadConstants constants;
      constants.flags = (1u << kFlagScaleXShift) | (1u << kFlagScaleYShift) | flags_3d;
      constants.guest_offset = uint32_t(level.scratch_offset);
      constants.host_offset = uint32_t(level.scratch_offset);
      constants.guest_pitch = level.row_length * second_info.host_bytes_per_block;
      constants.host_pitch = constants.guest_pitch;
      constants.guest_rows_per_slice = level.rows;
      constants.size[0] = (level.width + block_width - 1) / block_width * scale_x;
      constants.size[1] = (level.height + block_height - 1) / block_height * scale_y;
      constants.size[2] = level.depth;
      constants.height = level.height;
      RecordLevelLoad(stream, command_processor_, load_pipeline_layout_, constants, layers,
                      uint32_t(level.layer_size), uint32_t(level.layer_size),
                      second_info.blocks_per_invocation_log2);
    }
  }

  // Into the image.
  command_processor_.AddBufferBarrier(scratch.buffer(), 0, VK_WHOLE_SIZE, scratch.stage_mask(),
                                      VK_PIPELINE_STAGE_TRANSFER_BIT, scratch.access_mask(),
                                      VK_ACCESS_TRANSFER_READ_BIT);
  scratch.SetUsage(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  texture.MarkUsed();
  if (!TransitionTextureUsage(vulkan_texture, Usage::kCopyDestination)) {
    // Loaded again before anything else used it: this copy follows the last one's writes.
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                           VK_REMAINING_ARRAY_LAYERS};
    command_processor_.AddImageBarrier(
        vulkan_texture.image(), range, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, false);
  }
  command_processor_.FlushPendingBarriers();

  const uint32_t region_count = last_level - first_level + 1;
  auto* copy = stream.AppendCommand<recorded::CopyBufferToImage>(
      RecordedCommand::CopyBufferToImage, sizeof(VkBufferImageCopy) * region_count);
  copy->src_buffer = scratch.buffer();
  copy->dst_image = vulkan_texture.image();
  copy->dst_image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  copy->region_count = region_count;
  auto* regions = reinterpret_cast<VkBufferImageCopy*>(copy + 1);
  // Texels of a host unit in x and y, as the packed offsets count them in guest blocks.
  const uint32_t unit_block_width = host_blocks ? 1 : block_width;
  const uint32_t unit_block_height = host_blocks ? 1 : block_height;
  for (uint32_t mip = first_level; mip <= last_level; ++mip) {
    const uint32_t s = packed_level == 0 ? std::min(mip, 1u) : std::min(mip, packed_level);
    const StorageLevel& level = storage_levels[s];
    uint64_t offset = level.scratch_offset;
    if (mip >= packed_level) {
      uint32_t x, y, z;
      texture_layout::GetPackedMipOffset(width, height, depth, key.GetFormat(), mip, &x, &y, &z);
      offset +=
          (uint64_t{z} * level.rows + uint64_t{y} * scale_y * unit_block_height) * level.row_pitch +
          uint64_t{x} * scale_x * unit_block_width * host_unit_bytes;
    }
    VkBufferImageCopy& region = regions[mip - first_level];
    region.bufferOffset = offset;
    region.bufferRowLength = level.row_length * host_block_width;
    region.bufferImageHeight = level.rows * host_block_height;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 0, layers};
    region.imageOffset = {0, 0, 0};
    region.imageExtent = {std::max((width * scale_x) >> mip, 1u),
                          std::max((height * scale_y) >> mip, 1u), std::max(depth >> mip, 1u)};
  }
  // The scratch buffer's last use is this copy's read.
  scratch.Release();
  return true;
}

}  // namespace qov::graphics::vulkan
