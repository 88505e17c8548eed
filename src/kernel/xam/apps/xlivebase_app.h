#pragma once

// System app 0xFC: the online service app. It reports a fixed logon id and NAT type, answers the
// service-information request with its own code and refuses or acknowledges the rest. It keeps
// no state.

#include "system/xam/app_manager.h"

namespace qov::kernel::xam::apps {

class XLiveBaseApp final : public system::xam::App {
 public:
  static constexpr uint32_t kAppId = 0xFC;
  // The answer to the service-information request (0x00058007).
  static constexpr uint32_t kServiceInfoResult = 0x80151802;

  explicit XLiveBaseApp(system::KernelState* kernel_state);

  uint32_t DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                               uint32_t buffer_length) override;
};

}  // namespace qov::kernel::xam::apps
