#pragma once

// The guest test harness over the recording graphics system (no vertical blanks), for tests that
// run the sample title's ring words through the command processor's worker: a 64 KiB physical
// block whose start is a 1,024-word ring, its read-pointer write-back at +0x8000, the words to
// submit at +0xA000 and their data from +0xB000. The draw hook is cleared at teardown.

#include <gtest/gtest.h>

#include <memory>

#include "cpu_shared_memory.h"
#include "kernel_harness.h"
#include "recording_graphics_system.h"

namespace qov::graphics::test {

class SampleRingHarness : public qov::test::KernelHarness {
 protected:
  static constexpr uint32_t kRingWords = 1024;
  static constexpr uint32_t kWriteBackOffset = 0x8000;
  static constexpr uint32_t kWordsOffset = 0xA000;
  static constexpr uint32_t kIndicesOffset = 0xB000;

  void PrepareSetup(RuntimeSetup& setup) override {
    setup.tool_mode = false;
    auto graphics = std::make_unique<recording::RecordingGraphicsSystem>();
    graphics->set_vblank_enabled(false);
    graphics_ = graphics.get();
    setup.graphics_system = std::move(graphics);
  }
  void TearDown() override {
    if (graphics_ != nullptr && graphics_->recorder() != nullptr)
      graphics_->recorder()->set_on_draw(nullptr);
    KernelHarness::TearDown();
  }
  // Waits for the worker's context, allocates the block and makes it the ring; the block's guest
  // address (0 after a failure), its physical address in `physical`.
  uint32_t SetUpRing(uint32_t& physical) {
    auto* cp = graphics_->recorder();
    if (cp == nullptr || !Eventually([&] { return cp->context_set_up.load(); })) {
      ADD_FAILURE() << "no recording command processor";
      return 0;
    }
    const uint32_t block = AllocPhysical(*memory(), 0x10000, &physical);
    if (block == 0 || cp->InitializeRingBuffer(physical, 9) != kRingWords * 4) {
      ADD_FAILURE() << "no ring";
      return 0;
    }
    cp->EnableReadPointerWriteBack(physical + kWriteBackOffset, 6);
    return block;
  }

  recording::RecordingGraphicsSystem* graphics_ = nullptr;
};

}  // namespace qov::graphics::test
