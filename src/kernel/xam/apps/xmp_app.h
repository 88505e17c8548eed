#pragma once

// System app 0xFA: the music player (the user's own music in place of the game's). It answers no
// message yet.

#include "system/xam/app_manager.h"

namespace qov::system {
class XStaticUntypedEnumerator;
}

namespace qov::kernel::xam::apps {

class XmpApp final : public system::xam::App {
 public:
  static constexpr uint32_t kAppId = 0xFA;
  // One custom song's enumeration row.
  static constexpr uint32_t kSongRowSize = 820;

  explicit XmpApp(system::KernelState* kernel_state);

  // Every message fails (logged as unimplemented).
  uint32_t DispatchMessageSync(uint32_t message, uint32_t buffer_ptr,
                               uint32_t buffer_length) override;

  // Appends one kSongRowSize row per custom song, in list order, to a song enumerator made for
  // the title. There is no custom-song list yet, so nothing is appended and the title's first
  // enumerate call finds the list used up.
  void EnumerateCustomSongs(system::XStaticUntypedEnumerator* enumerator);
};

}  // namespace qov::kernel::xam::apps
