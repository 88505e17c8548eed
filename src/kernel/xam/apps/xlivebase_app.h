#pragma once

// System app 0xFC: the online service app. It answers no message yet.

#include "system/xam/app_manager.h"

namespace qov::kernel::xam::apps {

class XLiveBaseApp final : public system::xam::App {
 public:
  static constexpr uint32_t kAppId = 0xFC;

  explicit XLiveBaseApp(system::KernelState* kernel_state);
};

}  // namespace qov::kernel::xam::apps
