#pragma once

// System app 0xFB: the game-interface app (user context and properties, achievements, sessions).
// It acknowledges its messages and logs their arguments; the user-context query fails with the
// value cleared. It keeps no state.

#include "system/xam/app_manager.h"

namespace qov::kernel::xam::apps {

class XgiApp final : public system::xam::App {
 public:
  static constexpr uint32_t kAppId = 0xFB;

  explicit XgiApp(system::KernelState* kernel_state);

  uint32_t DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                               uint32_t buffer_length) override;
};

}  // namespace qov::kernel::xam::apps
