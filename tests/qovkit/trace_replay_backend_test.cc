// The replay back end over a real graphics system: a trace that the command processor recorded
// from its ring is opened, its first frame played on "GPU Commands" (the swap reaches the back
// end again) and the capture written as the replay's image.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "core/filesystem.h"
#include "graphics/graphics_system.h"
#include "graphics/recording_graphics_system.h"
#include "graphics/trace_format.h"
#include "graphics/xenos.h"
#include "kernel_harness.h"
#include "qovkit/trace_replay.h"
#include "system/memory.h"

namespace qov {
namespace {

using graphics::recording::RecordingGraphicsSystem;

constexpr uint32_t kRingWords = 1024;

class TraceReplayBackendTest : public test::KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.tool_mode = false;
    auto graphics = std::make_unique<RecordingGraphicsSystem>();
    graphics_ = graphics.get();
    setup.graphics_system = std::move(graphics);
  }

  // Runs `words` through the ring while a stream trace records them; the trace's path.
  std::filesystem::path Record(const std::vector<uint32_t>& words) {
    auto* cp = graphics_->recorder();
    const uint32_t block = memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
    EXPECT_NE(block, 0u);
    const uint32_t ring = memory()->ToPhysicalAddress(block);
    EXPECT_EQ(cp->InitializeRingBuffer(ring, 9), kRingWords * 4);
    cp->EnableReadPointerWriteBack(ring + 0x8000, 6);
    cp->BeginTracing(folder_.path());
    for (size_t i = 0; i < words.size(); ++i) {
      StoreBE32(block + static_cast<uint32_t>(i) * 4, words[i]);
    }
    const uint32_t write_index = static_cast<uint32_t>(words.size());
    graphics_->WriteRegister(graphics::GraphicsSystem::kRegisterWindowBase + 0x714, write_index);
    EXPECT_TRUE(Eventually([&] { return LoadBE32(block + 0x8000) == write_index; }));
    cp->StopTracing();
    EXPECT_TRUE(Eventually([&] { return log().Has("TraceWriter: Closed trace file"); }));
    return folder_ / "00000000_stream.xtr";
  }

  RecordingGraphicsSystem* graphics_ = nullptr;
  test::TempFolder folder_{"qov-replay"};
};

constexpr uint32_t kSwap =
    0xC0030000u | (static_cast<uint32_t>(graphics::xenos::PM4Type3Opcode::PM4_QOV_SWAP) << 8);

TEST_F(TraceReplayBackendTest, ReplaysTheRecordedFrameAndWritesTheCapture) {
  const std::filesystem::path trace = Record({kSwap, 0x53574150, 0x1000, 64, 32});
  ASSERT_EQ(graphics_->recorder()->swaps().size(), 1u);
  int captures = 0;
  GraphicsTraceReplayBackend backend(graphics_, [&](ReplayImage& image) {
    ++captures;
    image.width = 1;
    image.height = 1;
    image.stride = 4;
    image.data = {1, 2, 3, 4};
    return true;
  });
  const std::string trace_text = filesystem::PathToUtf8(trace);
  ASSERT_TRUE(RunTraceReplay(&backend, trace_text, "", 3));
  EXPECT_TRUE(
      log().Has("Replaying trace " + trace_text + " (2 frames)"));  // the batch end after the swap
  EXPECT_TRUE(log().Has("Replay repeat: 2 frames in "));
  EXPECT_EQ(captures, 1);
  // The recorded swap, then the first play up to its swap and the two repeats.
  const auto swaps = graphics_->recorder()->swaps();
  ASSERT_EQ(swaps.size(), 4u);
  for (const auto& swap : swaps) {
    EXPECT_EQ(swap.frontbuffer_ptr, 0x1000u);
    EXPECT_EQ(swap.width, 64u);
    EXPECT_EQ(swap.height, 32u);
  }
  EXPECT_EQ(test::ReadWholeFile(trace_text + ".ppm"), std::string("P6\n1 1\n255\n\1\2\3", 14));
}

// A trace whose only frame has no draw or swap plays whole, and the replay ends; a trace that
// cannot be opened, and one of another version, fail with the open error.
TEST_F(TraceReplayBackendTest, FramesWithoutCommandsAndUnopenableTraces) {
  const std::filesystem::path trace = Record({0x00002100u, 7});
  GraphicsTraceReplayBackend backend(graphics_, [](ReplayImage&) { return false; });
  graphics_->recorder()->register_file().Set(0x2100, 0);
  EXPECT_FALSE(RunTraceReplay(&backend, filesystem::PathToUtf8(trace), "", 1));
  EXPECT_TRUE(log().Has("Replay: CaptureGuestOutput failed"));
  EXPECT_EQ(graphics_->recorder()->ReadRegisterValue(0x2100), 7u);

  const std::string missing = filesystem::PathToUtf8(folder_ / "missing.xtr");
  EXPECT_FALSE(RunTraceReplay(&backend, missing, "", 1));
  EXPECT_TRUE(log().Has("Replay: could not open trace " + missing));
  const std::string old = filesystem::PathToUtf8(folder_.Write("old.xtr", std::string(48, '\0')));
  EXPECT_FALSE(RunTraceReplay(&backend, old, "", 1));
  EXPECT_TRUE(log().Has("Replay: could not open trace " + old));
}

}  // namespace
}  // namespace qov
