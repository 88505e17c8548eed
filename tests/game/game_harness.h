#pragma once

// The guest test harness for the game layer's tests. The harness adopts the test's own thread as
// a guest thread, which names it; once the harness has released it, the name is taken back, so
// that later tests of this program that read the calling thread's name (the crash report's
// "thread=unknown") find it unnamed as a fresh process would.

#include "core/threading.h"
#include "kernel_harness.h"

namespace qov::game {

class GameHarness : public test::KernelHarness {
 protected:
  void TearDown() override {
    KernelHarness::TearDown();
    thread::SetCurrentThreadName("");
  }
};

}  // namespace qov::game
