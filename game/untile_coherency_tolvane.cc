#include "game/untile_coherency_tolvane.h"

#include <atomic>
#include <cstdlib>

#include "core/logging.h"
#include "graphics/command_processor.h"
#include "graphics/graphics_system.h"
#include "system/kernel_state.h"
#include "system/runtime.h"

// The untile routine's translation under its second name (cmake/generated.cmake). Weak: a
// translation without it still links, and the replacement then only reads back.
extern "C" void sub_82CFD800_translated(PPCContext& ctx, uint8_t* base) __attribute__((weak));

namespace qov::game {

namespace {

std::atomic<uint32_t> g_untile_log_count{0};

bool IsUntileCoherencyOn() {
  static const bool on = [] {
    const char* value = std::getenv("TOLVANE_UNTILE_COHERENCY");
    return value == nullptr || value[0] != '0';
  }();
  return on;
}

uint64_t RoundUpTo32(uint32_t value) {
  return (static_cast<uint64_t>(value) + 31) & ~uint64_t{31};
}

graphics::CommandProcessor* CallerCommandProcessor() {
  Runtime* runtime = system::CallerRuntime();
  if (runtime == nullptr || runtime->graphics_system() == nullptr) {
    return nullptr;
  }
  return static_cast<graphics::GraphicsSystem*>(runtime->graphics_system())->command_processor();
}

}  // namespace

void MakeUntileSourceVisible(const PPCContext& ctx) {
  const uint32_t source = ctx.r6.u32;
  const uint32_t width = ctx.r7.u32;
  const uint32_t height = ctx.r8.u32;
  const uint32_t texel_pitch = ctx.r10.u32;
  // The product is checked, not wrapped: a wrapped size could land below the bound and ask for a
  // range that is not the surface's.
  uint64_t area = 0;
  uint64_t bytes = 0;
  const bool overflow = __builtin_mul_overflow(RoundUpTo32(width), RoundUpTo32(height), &area) ||
                        __builtin_mul_overflow(area, static_cast<uint64_t>(texel_pitch), &bytes);
  if (source == 0 || overflow || bytes == 0 || bytes > kUntileReadbackLimit) {
    return;
  }
  graphics::CommandProcessor* command_processor = CallerCommandProcessor();
  if (command_processor == nullptr) {
    return;
  }
  const bool readback = command_processor->MakeGpuWritesVisibleToCpu(
      source, static_cast<uint32_t>(bytes), kUntileReadbackTimeoutMs);
  if (g_untile_log_count.fetch_add(1, std::memory_order_relaxed) <= 15) {
    QOV_LOG_INFO(kLogCore,
                 "[tolvane-untile] source={:08X} {}x{} texel_pitch={} bytes={} readback={}", source,
                 width, height, texel_pitch, bytes, readback ? "yes" : "no");
  }
}

}  // namespace qov::game

extern "C" void UntileCoherencyOverride(PPCContext& ctx, uint8_t* base) {
  if (qov::game::IsUntileCoherencyOn()) {
    qov::game::MakeUntileSourceVisible(ctx);
  }
  if (sub_82CFD800_translated != nullptr) {
    sub_82CFD800_translated(ctx, base);
  }
}
