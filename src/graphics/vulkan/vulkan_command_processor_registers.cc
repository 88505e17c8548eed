// The Vulkan command processor's register-write hooks, which invalidate exactly the state a
// write affects, and its small overrides of the base's slots.
//
// The per-draw path keeps its constant buffers, texture bindings and vertex fetch ranges while
// the guest leaves the registers behind them alone; these hooks clear the matching validity bits
// on every write. They run for each register write of the command stream, so they cost a few
// comparisons and bit operations and never allocate.

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"
#include "core/logging.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_primitive_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"

namespace qov::graphics::vulkan {

namespace {

// Register ranges of the shader constants: float constants (four registers each, 256 per
// stage, vertex first), fetch constants (texture fetch constants of six registers, vertex fetch
// constants of two, overlapping them), then the bool and loop constants.
constexpr uint32_t kFloatConstantsFirst = 0x4000;
constexpr uint32_t kFloatConstantsLast = 0x47FF;
constexpr uint32_t kPixelFloatConstantsOffset = 0x400;
constexpr uint32_t kFetchConstantsFirst = 0x4800;
constexpr uint32_t kFetchConstantsLast = 0x48BF;
constexpr uint32_t kBoolLoopConstantsFirst = 0x4900;
constexpr uint32_t kBoolLoopConstantsLast = 0x4927;
constexpr uint32_t kVertexFetchConstantCount = 96;

// The base's side effects (scratch write-back, the coherency request, the gamma ramp ports, the
// content probe) are all on registers below the constants, which may then be stored directly.
static_assert(reg::SCRATCH_REG0 + 7 < kFloatConstantsFirst &&
              reg::COHER_STATUS_HOST < kFloatConstantsFirst &&
              reg::DC_LUT_30_COLOR < kFloatConstantsFirst &&
              reg::RB_COLOR_CLEAR_LO < kFloatConstantsFirst);
static_assert(kFloatConstantsFirst >= RegisterFile::kFirstCommandStreamOnlyRegister);
static_assert(kFetchConstantsLast + 1 == kFloatConstantsFirst + 35 * 64 &&
              kBoolLoopConstantsFirst == kFloatConstantsFirst + 36 * 64);

// Whether any bit from `first` to `last` (inclusive, both below 256) is set in `map`.
bool AnyBitInRange(const uint64_t map[4], uint32_t first, uint32_t last) {
  const uint32_t first_word = first >> 6;
  const uint32_t last_word = last >> 6;
  for (uint32_t word = first_word; word <= last_word; ++word) {
    uint64_t mask = ~uint64_t{0};
    if (word == first_word) {
      mask &= ~uint64_t{0} << (first & 63);
    }
    if (word == last_word) {
      mask &= ~uint64_t{0} >> (63 - (last & 63));
    }
    if (map[word] & mask) {
      return true;
    }
  }
  return false;
}

}  // namespace

void VulkanCommandProcessor::ClearCaches() {
  CommandProcessor::ClearCaches();
  ResetVertexFetchState();
  // The caches themselves are cleared at the next frame end that finds the GPU idle.
  clear_caches_pending_ = true;
}

void VulkanCommandProcessor::InvalidateGpuMemory() {
  if (shared_memory_) {
    shared_memory_->InvalidateAllPages();
  }
}

void VulkanCommandProcessor::InitializeShaderStorage(const std::filesystem::path& cache_root,
                                                     uint32_t title_id, bool blocking) {
  CommandProcessor::InitializeShaderStorage(cache_root, title_id, blocking);
  if (pipeline_cache_) {
    pipeline_cache_->InitializeShaderStorage(cache_root, title_id, blocking);
  }
}

void VulkanCommandProcessor::NotifyTraceMemoryWritten(uint32_t base_ptr, uint32_t length) {
  if (shared_memory_) {
    shared_memory_->OnPhysicalMemoryInvalidated(base_ptr, length, true);
  }
  if (primitive_processor_) {
    primitive_processor_->OnPhysicalMemoryInvalidated(base_ptr, length, true);
  }
}

void VulkanCommandProcessor::RestoreEdramSnapshot(const void* snapshot) {
  if (!render_target_cache_ || !BeginSubmission(true)) {
    return;
  }
  render_target_cache_->RestoreEdramSnapshot(snapshot);
}

void VulkanCommandProcessor::WriteRegister(uint32_t index, uint32_t value) {
  // The shader constants have no side effect in the base, which would only store them: they are
  // stored here directly, sparing its checks on the busiest registers of the stream. Everything
  // else, the unnamed registers between the fetch and the bool constants included, takes the
  // base's write. One unsigned comparison per range: indices below a range's start wrap above
  // its length.
  // In blocks of 64 registers from the first float constant: 0 to 31 the float constants, 32 to
  // 34 the fetch constants, 35 the unnamed ones, 36 the bool and loop constants.
  const uint32_t offset = index - kFloatConstantsFirst;
  if (offset > kBoolLoopConstantsLast - kFloatConstantsFirst ||
      (offset >> 6) == (kFetchConstantsLast + 1 - kFloatConstantsFirst) >> 6) {
    CommandProcessor::WriteRegister(index, value);
    return;
  }
  register_file().Set(index, value);
  // Each bit is only cleared when still set: after the first write of a kind it stays clear, the
  // test is predicted and nothing is stored.
  const uint32_t fetch_offset = offset - (kFetchConstantsFirst - kFloatConstantsFirst);
  if (fetch_offset <= kFetchConstantsLast - kFetchConstantsFirst) {
    if (constant_buffers_valid_ & kConstantBufferFetch) {
      constant_buffers_valid_ &= uint8_t(~kConstantBufferFetch);
    }
    const uint32_t vertex_fetch = fetch_offset >> 1;
    uint64_t& vertex_fetch_word = vertex_fetch_valid_[vertex_fetch >> 6];
    const uint64_t vertex_fetch_bit = uint64_t{1} << (vertex_fetch & 63);
    if (vertex_fetch_word & vertex_fetch_bit) {
      vertex_fetch_word &= ~vertex_fetch_bit;
    }
    if (texture_cache_) {
      texture_cache_->TextureFetchConstantWritten(fetch_offset / 6);
    }
    return;
  }
  // The float and the bool and loop constants without a branch between them, as the stream
  // interleaves them unpredictably: a float constant clears its stage's bit when the frame's
  // shader reads it, a bool or loop constant clears its bit always.
  const bool is_float = offset <= kFloatConstantsLast - kFloatConstantsFirst;
  const uint32_t constant = (offset >> 2) & 511;
  // Both stages' words are read and one is masked out, so that the stage needs no branch either.
  const bool is_pixel = constant >= 256;
  const uint64_t pixel_mask = uint64_t{0} - is_pixel;
  const uint32_t word = (constant >> 6) & 3;
  const uint64_t used = (float_constants_used_vertex_[word] & ~pixel_mask) |
                        (float_constants_used_pixel_[word] & pixel_mask);
  const uint32_t float_clear = uint32_t(is_float & frame_open_ & ((used >> (constant & 63)) & 1))
                               << (1 + uint32_t(is_pixel));
  const uint32_t clear = float_clear | uint32_t(index >= kBoolLoopConstantsFirst) << 3;
  if (constant_buffers_valid_ & clear) {
    constant_buffers_valid_ &= uint8_t(~clear);
  }
}

void VulkanCommandProcessor::WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base,
                                                      uint32_t num_registers) {
  if (num_registers == 0) {
    return;
  }
  // In 64 bits, so that no count can wrap the run's end back into one of the ranges below.
  const uint64_t last = uint64_t{start_index} + num_registers - 1;
  if (last > UINT32_MAX) [[unlikely]] {
    // Register by register, the indices would wrap past the last one and start again at 0.
    QOV_LOG_ERROR(kLogGpu,
                  "Register write of {} words from index 0x{:X} runs past the register index "
                  "space; dropped",
                  num_registers, start_index);
    return;
  }
  const auto copy_words = [&] {
    // The caller's words may be at any address; the swap picks its aligned variant itself.
    const std::span<uint32_t> words =
        register_file().CommandStreamOnlyWords(start_index, num_registers);
    memory::CopyAndSwap(words.data(), base, num_registers);
  };
  if (start_index >= kFloatConstantsFirst && last <= kFloatConstantsLast) {
    copy_words();
    if (!frame_open_) {
      return;
    }
    const uint32_t first_offset = start_index - kFloatConstantsFirst;
    const uint32_t last_offset = uint32_t(last) - kFloatConstantsFirst;
    if (first_offset < kPixelFloatConstantsOffset &&
        AnyBitInRange(float_constants_used_vertex_, first_offset >> 2,
                      std::min<uint32_t>(last_offset >> 2, 255))) {
      constant_buffers_valid_ &= uint8_t(~kConstantBufferFloatVertex);
    }
    if (last_offset >= kPixelFloatConstantsOffset &&
        AnyBitInRange(float_constants_used_pixel_,
                      std::max(first_offset, kPixelFloatConstantsOffset) / 4 - 256,
                      last_offset / 4 - 256)) {
      constant_buffers_valid_ &= uint8_t(~kConstantBufferFloatPixel);
    }
    return;
  }
  if (start_index >= kBoolLoopConstantsFirst && last <= kBoolLoopConstantsLast) {
    copy_words();
    constant_buffers_valid_ &= uint8_t(~kConstantBufferBoolLoop);
    return;
  }
  if (start_index >= kFetchConstantsFirst && last <= kFetchConstantsLast) {
    copy_words();
    constant_buffers_valid_ &= uint8_t(~kConstantBufferFetch);
    const uint32_t first_offset = start_index - kFetchConstantsFirst;
    const uint32_t last_offset = uint32_t(last) - kFetchConstantsFirst;
    if (texture_cache_) {
      texture_cache_->TextureFetchConstantsWritten(first_offset / 6, last_offset / 6);
    }
    InvalidateVertexFetchConstantRange(first_offset >> 1, last_offset >> 1);
    return;
  }
  // Runs crossing a range's boundary, and every other register: one by one, with the base's
  // bounds checks and side effects, each through WriteRegister.
  CommandProcessor::WriteRegistersFromMemory(start_index, base, num_registers);
}

void VulkanCommandProcessor::OnGammaTableWritten() {
  gamma_ramp_table_upload_needed_ = UINT32_MAX;
}

void VulkanCommandProcessor::OnGammaPwlWritten() {
  gamma_ramp_pwl_upload_needed_ = UINT32_MAX;
}

void VulkanCommandProcessor::QueueSparseBufferBinds(VkBuffer buffer, uint32_t bind_count,
                                                    const VkSparseMemoryBind* binds,
                                                    VkPipelineStageFlags wait_stage_mask) {
  if (bind_count == 0) {
    return;
  }
  sparse_buffer_binds_.push_back({buffer, sparse_memory_binds_.size(), bind_count});
  sparse_memory_binds_.insert(sparse_memory_binds_.end(), binds, binds + bind_count);
  sparse_bind_wait_stage_mask_ |= wait_stage_mask;
}

void VulkanCommandProcessor::SetGpuTimingBucket(uint32_t bucket) {
  if (!gpu_timing_ || !gpu_timing_->enabled() || !submission_open_) {
    return;
  }
  recorded_command_buffer_
      .AppendCommand<recorded::GpuTimingMarker>(RecordedCommand::GpuTimingMarker)
      ->bucket = bucket;
}

void VulkanCommandProcessor::SetGpuTimingBucketForSize(uint32_t width) {
  SetGpuTimingBucket(DrawSizeBucket(width));
}

void VulkanCommandProcessor::ResetVertexFetchState() {
  vertex_fetch_valid_[0] = 0;
  vertex_fetch_valid_[1] = 0;
  std::memset(vertex_fetch_residency_.data(), 0xFF,
              vertex_fetch_residency_.size() * sizeof(VertexFetchResidency));
}

void VulkanCommandProcessor::InvalidateVertexFetchConstant(uint32_t index) {
  if (index < kVertexFetchConstantCount) {
    vertex_fetch_valid_[index >> 6] &= ~(uint64_t{1} << (index & 63));
  }
}

void VulkanCommandProcessor::InvalidateVertexFetchConstantRange(uint32_t a, uint32_t b) {
  const uint32_t first = std::min(a, b);
  const uint32_t last = std::min(std::max(a, b), kVertexFetchConstantCount - 1);
  if (first > last) {
    return;
  }
  // Bits first to last of the 128-bit pair of words.
  for (uint32_t word = first >> 6; word <= last >> 6; ++word) {
    const uint32_t low = std::max(first, word << 6) & 63;
    const uint32_t high = std::min(last, (word << 6) + 63) & 63;
    const uint64_t mask = (~uint64_t{0} << low) & (~uint64_t{0} >> (63 - high));
    vertex_fetch_valid_[word] &= ~mask;
  }
}

void VulkanCommandProcessor::ClearDescriptorCaches() {
  // Tells the reuse rings' users that every set handed out before is gone.
  ++descriptor_generation_;
  ClearDescriptorReuseRings();
  for (std::vector<VkDescriptorSet>& free_sets : transient_descriptor_sets_free_) {
    free_sets.clear();
  }
  transient_descriptor_sets_in_use_.clear();
  texture_descriptor_allocator_.Reset();
  storage_buffer_descriptor_allocator_.Reset();
  uniform_buffer_descriptor_allocator_.Reset();
}

void VulkanCommandProcessor::ReleaseScratchGpuBuffer() {
  scratch_buffer_size_ = 0;
  scratch_buffer_last_stage_mask_ = 0;
  scratch_buffer_last_access_mask_ = 0;
  scratch_buffer_last_submission_ = 0;
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  if (scratch_buffer_ != VK_NULL_HANDLE) {
    dfn.vkDestroyBuffer(device_.device(), scratch_buffer_, nullptr);
    scratch_buffer_ = VK_NULL_HANDLE;
  }
  if (scratch_buffer_memory_ != VK_NULL_HANDLE) {
    dfn.vkFreeMemory(device_.device(), scratch_buffer_memory_, nullptr);
    scratch_buffer_memory_ = VK_NULL_HANDLE;
  }
}

VulkanCommandProcessor::RegisterHookState VulkanCommandProcessor::GetRegisterHookStateForTesting()
    const {
  RegisterHookState state;
  state.constant_buffers_valid = constant_buffers_valid_;
  std::memcpy(state.float_constants_used_vertex, float_constants_used_vertex_,
              sizeof(state.float_constants_used_vertex));
  std::memcpy(state.float_constants_used_pixel, float_constants_used_pixel_,
              sizeof(state.float_constants_used_pixel));
  std::memcpy(state.vertex_fetch_valid, vertex_fetch_valid_, sizeof(state.vertex_fetch_valid));
  return state;
}

void VulkanCommandProcessor::SetRegisterHookStateForTesting(const RegisterHookState& state) {
  constant_buffers_valid_ = state.constant_buffers_valid;
  std::memcpy(float_constants_used_vertex_, state.float_constants_used_vertex,
              sizeof(float_constants_used_vertex_));
  std::memcpy(float_constants_used_pixel_, state.float_constants_used_pixel,
              sizeof(float_constants_used_pixel_));
  std::memcpy(vertex_fetch_valid_, state.vertex_fetch_valid, sizeof(vertex_fetch_valid_));
}

}  // namespace qov::graphics::vulkan
