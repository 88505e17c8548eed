// The UI c0 remap's per-draw decision and its draw log.

#include "core/logging.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/command_processor_switches.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_draw_state.h"

namespace qov::graphics::vulkan {

namespace {

// Fetch constant 0's type, and for a 2D texture its size and base address.
struct FetchConstant0 {
  // For types other than 2 the other three fields are zero.
  uint32_t type;
  uint32_t width;
  uint32_t height;
  uint32_t base;
};

FetchConstant0 ReadFetchConstant0(const RegisterFile& regs) {
  const uint32_t dword_0 = regs.Get(reg::SHADER_CONSTANT_FETCH_00_0);
  FetchConstant0 fetch = {dword_0 & 3, 0, 0, 0};
  if (fetch.type == 2) {
    const uint32_t dword_2 = regs.Get(reg::SHADER_CONSTANT_FETCH_00_2);
    // Sizes are stored less one, 13 bits each: 0x4FF gives a width of 1280 and 0x2CF a height of
    // 720.
    fetch.width = (dword_2 & 0x1FFF) + 1;
    fetch.height = ((dword_2 >> 13) & 0x1FFF) + 1;
    fetch.base = regs.Get(reg::SHADER_CONSTANT_FETCH_00_1) & 0xFFFFF000;
  }
  return fetch;
}

}  // namespace

// `matched` says that the draw fits the configuration, `remapped` that its c0 is to be replaced. A
// draw can match and still not be remapped.
UiC0RemapDecision DecideUiC0Remap(const UiC0RemapConfig& config, const RegisterFile& regs,
                                  uint64_t vertex_shader_hash, bool reads_c0) {
  UiC0RemapDecision decision;
  if (!reads_c0 || !config.active) {
    return decision;
  }
  // The constants are compared as raw register bits, so a value that is merely close does not
  // match.
  if (regs.Get(reg::SHADER_CONSTANT_000_X) != config.source_c0_x ||
      regs.Get(reg::SHADER_CONSTANT_000_Y) != config.source_c0_y ||
      !config.HasShaderHash(vertex_shader_hash)) {
    return decision;
  }
  decision.matched = true;
  decision.replacement_c0_x = config.replacement_c0_x;
  decision.replacement_c0_y = config.replacement_c0_y;
  // A draw that samples a texture of exactly the source size composites that texture (rendered
  // at the source size) and keeps its own placement.
  const FetchConstant0 fetch = ReadFetchConstant0(regs);
  // With a source of 640 x 360, a draw sampling a 640 x 360 texture keeps its placement. A source
  // of 1280 x 720 fails the size condition, so each matched draw is remapped.
  const bool samples_source_sized_texture =
      config.source_width > 0 && config.source_height > 0 &&
      (config.source_width < 1280 || config.source_height < 720) && fetch.type == 2 &&
      fetch.width == config.source_width && fetch.height == config.source_height;
  decision.remapped = !samples_source_sized_texture;
  return decision;
}

// Returns true only for a combination not seen before. Once the table is full nothing more is
// accepted, which also bounds the number of log lines.
bool UiC0LogCombinations::Insert(const Combination& combination) {
  if (count_ >= kCapacity) {
    return false;
  }
  for (uint32_t i = 0; i < count_; ++i) {
    if (combinations_[i] == combination) {
      return false;
    }
  }
  combinations_[count_++] = combination;
  return true;
}

bool LogUiC0RemapDraw(const RegisterFile& regs, uint64_t vertex_shader_hash,
                      const UiC0RemapDecision& decision, UiC0LogCombinations& combinations) {
  if (!decision.matched) {
    return false;
  }
  const FetchConstant0 fetch = ReadFetchConstant0(regs);
  // The base address and the c0 values are logged but are not part of the key, so a draw differing
  // only in those is not logged again.
  if (!combinations.Insert(
          {vertex_shader_hash, fetch.width, fetch.height, fetch.type, decision.remapped})) {
    return false;
  }
  QOV_LOG_INFO(kLogGpu,
               "[brenmoor-ui-c0-log] vs={:016X} fetch0_type={} tex={}x{} base={:08X} "
               "c0=({:08X},{:08X}) viewport_scissor_from_regs remapped={}",
               vertex_shader_hash, fetch.type, fetch.width, fetch.height, fetch.base,
               regs.Get(reg::SHADER_CONSTANT_000_X), regs.Get(reg::SHADER_CONSTANT_000_Y),
               decision.remapped);
  return true;
}

UiC0RemapDecision VulkanCommandProcessor::DecideUiC0RemapForDraw(uint64_t vertex_shader_hash,
                                                                 bool reads_c0) {
  // Leaves before the configuration is fetched, as most of the work is pointless for a shader that
  // does not read c0.
  if (!reads_c0) {
    return {};
  }
  const UiC0RemapDecision decision =
      DecideUiC0Remap(GetUiC0RemapConfig(), register_file(), vertex_shader_hash, reads_c0);
  // Logging comes after the decision and does not alter it.
  if (decision.matched && IsUiC0LogEnabled()) {
    LogUiC0RemapDraw(register_file(), vertex_shader_hash, decision, ui_c0_log_combinations_);
  }
  return decision;
}

}  // namespace qov::graphics::vulkan
