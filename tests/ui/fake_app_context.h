#pragma once

// A context without a platform loop: wake-ups and quits are only counted, so tests drive the
// batches themselves.

#include <atomic>
#include <functional>

#include "ui/windowed_app_context.h"

namespace qov::ui::test {

class FakeAppContext final : public WindowedAppContext {
 public:
  ~FakeAppContext() override { StopWakeUps(); }

  std::atomic<int> wakes{0};
  int quit_posts = 0;
  // Runs inside WakeUIThread on the queuing thread (to stand for a post that keeps failing).
  std::function<void(FakeAppContext&)> on_wake;

  bool stopped() const { return wake_ups_stopped(); }

 protected:
  void WakeUIThread() override {
    wakes.fetch_add(1);
    if (on_wake) {
      on_wake(*this);
    }
  }
  void QuitMessageLoop() override { ++quit_posts; }
};

}  // namespace qov::ui::test
