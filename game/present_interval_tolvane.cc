#include "game/present_interval_tolvane.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/logging.h"

namespace qov::game {

namespace {

// The field of the game's presentation object that holds the interval.
constexpr uint32_t kIntervalOffset = 0x36B0;

// The request logged last; no request is 0xFFFFFFFF at first.
std::atomic<uint32_t> g_last_logged_request{0xFFFFFFFF};

bool IsExactlyOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

bool IsKeep30Requested() {
  static const bool keep = IsExactlyOne("TOLVANE_KEEP_30") || IsExactlyOne("BRENMOOR_KEEP_30");
  return keep;
}

}  // namespace qov::game

extern "C" void PresentIntervalOverride(PPCContext& ctx, uint8_t* base) {
  const uint32_t requested = ctx.r4.u32;
  uint32_t chosen = requested;
  if (requested >= 2 && !qov::game::IsKeep30Requested()) {
    chosen = 1;
  }
  if (qov::game::g_last_logged_request.exchange(requested, std::memory_order_relaxed) !=
      requested) {
    QOV_LOG_INFO(qov::kLogCore, "[tolvane-interval] game requested {} -> set {}", requested,
                 chosen);
  }
  PPCStoreU32(base, ctx.r3.u32 + qov::game::kIntervalOffset, chosen);
}
