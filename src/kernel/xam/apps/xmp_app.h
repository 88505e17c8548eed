#pragma once

// System app 0xFA: the music player (the user's own music in place of the game's). It answers no
// message yet.

#include "system/xam/app_manager.h"

namespace qov::kernel::xam::apps {

class XmpApp final : public system::xam::App {
 public:
  static constexpr uint32_t kAppId = 0xFA;

  explicit XmpApp(system::KernelState* kernel_state);

  // Every message fails (logged as unimplemented).
  uint32_t DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                               uint32_t buffer_length) override;
};

}  // namespace qov::kernel::xam::apps
