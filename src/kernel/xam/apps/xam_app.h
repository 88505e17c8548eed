#pragma once

// System app 0xFE: the system app. It serves the content-aggregate enumeration that a title
// drives through app messages (over the enumerator the content exports made) and acknowledges
// three other messages. It keeps no state.

#include "system/xam/app_manager.h"

namespace qov::kernel::xam::apps {

class XamApp final : public system::xam::App {
 public:
  static constexpr uint32_t kAppId = 0xFE;

  explicit XamApp(system::KernelState* kernel_state);

  uint32_t DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                               uint32_t buffer_length) override;

 private:
  // Message 0x0002000E; record (32 bytes): +0 user index, +8 address of the enumeration request
  // (whose +4 holds the enumerator's handle), +12 address of the item buffer, +16 its size, +24
  // address of the item-count word (0: none); +4, +20 and +28 are only logged.
  uint32_t EnumerateContentAggregate(uint32_t buffer_ptr);
};

}  // namespace qov::kernel::xam::apps
