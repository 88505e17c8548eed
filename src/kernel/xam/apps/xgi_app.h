#pragma once

// System app 0xFB: the game-interface app (achievements, sessions, statistics). It answers no
// message yet.

#include "system/xam/app_manager.h"

namespace qov::kernel::xam::apps {

class XgiApp final : public system::xam::App {
 public:
  static constexpr uint32_t kAppId = 0xFB;

  explicit XgiApp(system::KernelState* kernel_state);
};

}  // namespace qov::kernel::xam::apps
