#pragma once

// System app 0xFE: the system app. It answers no message yet.

#include "system/xam/app_manager.h"

namespace qov::kernel::xam::apps {

class XamApp final : public system::xam::App {
 public:
  static constexpr uint32_t kAppId = 0xFE;

  explicit XamApp(system::KernelState* kernel_state);
};

}  // namespace qov::kernel::xam::apps
