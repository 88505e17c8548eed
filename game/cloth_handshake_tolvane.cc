#include "game/cloth_handshake_tolvane.h"

#include <atomic>

#include "core/logging.h"

// The game's event routines, translated (C linkage in a build with the bindings). Weak: a
// translation without them (a test folder) still links, and the handshake then calls nothing.
extern "C" void sub_82C929E0(PPCContext& ctx, uint8_t* base) __attribute__((weak));
extern "C" void sub_822622E0(PPCContext& ctx, uint8_t* base) __attribute__((weak));

namespace qov::game {
namespace {
std::atomic<bool> g_cloth_logged{false};
}  // namespace
}  // namespace qov::game

extern "C" void ClothHandshakeOverride(PPCContext& ctx, uint8_t* base) {
  using namespace qov::game;
  const uint32_t object = PPCLoadU32(base, kClothObjectPointer);
  if (object == 0) {
    return;
  }
  if (PPCLoadU32(base, object + kClothStartEventOffset) == 0) {
    return;
  }
  PPCStoreU32(base, object + kClothFlagOffset, 1);

  ctx.r3.u64 = PPCLoadU32(base, object + kClothEndEventOffset);
  ctx.lr.u64 = kClothClearReturn;
  if (sub_82C929E0 != nullptr) {
    sub_82C929E0(ctx, base);
  }
  ctx.r3.u64 = PPCLoadU32(base, object + kClothStartEventOffset);
  ctx.lr.u64 = kClothSetReturn;
  if (sub_822622E0 != nullptr) {
    sub_822622E0(ctx, base);
  }

  if (!g_cloth_logged.exchange(true)) {
    QOV_LOG_INFO(qov::kLogCore,
                 "[tolvane-cloth] handshake reorder active: ClearEvent(EndCloth) before "
                 "SetEvent(StartCloth)");
  }
}
