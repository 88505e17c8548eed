#pragma once

// The rate census's command-processor phase around one operation (a draw, a copy, a swap, a
// submission's end, a wait for the submission worker): entered only when the census counted on
// entry, and left on every way out.

#include <cstdint>

#include "core/rate_census.h"

namespace qov::graphics::vulkan {

class CommandProcessorPhaseScope {
 public:
  explicit CommandProcessorPhaseScope(uint32_t phase)
      : entered_(diagnostics::rate_census::IsEnabled()) {
    if (entered_) {
      diagnostics::rate_census::EnterCommandProcessorPhase(
          phase, diagnostics::rate_census::NowNanoseconds());
    }
  }
  ~CommandProcessorPhaseScope() {
    if (entered_) {
      diagnostics::rate_census::ExitCommandProcessorPhase(
          diagnostics::rate_census::NowNanoseconds());
    }
  }
  CommandProcessorPhaseScope(const CommandProcessorPhaseScope&) = delete;
  CommandProcessorPhaseScope& operator=(const CommandProcessorPhaseScope&) = delete;

 private:
  bool entered_;
};

}  // namespace qov::graphics::vulkan
