// A GPU trace replayed by the real program: the trace player runs its frame on the Vulkan graphics
// system, the swap reaches the presenter, and its capture is written as the replay's picture.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graphics/trace_format.h"
#include "graphics/trace_writer.h"
#include "program_run.h"
#include "sample_picture_ppm.h"

namespace qov::testing {
namespace {

constexpr std::chrono::seconds kRunLimit{60};
constexpr uint32_t kWidth = 64, kHeight = 32;
constexpr uint32_t kPacketBase = 0x01000000;
constexpr uint32_t kFrontBuffer = 0x01100000;

std::vector<uint8_t> BigEndianWords(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<uint8_t>(word >> shift));
    }
  }
  return bytes;
}

// One frame as the command processor records it: fetch constant 0 written, then the swap packet,
// during which the front buffer (linear k_8_8_8_8, 8-in-32 endian) is read.
void WriteSwapTrace(const std::filesystem::path& path) {
  std::vector<uint32_t> texels;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      texels.push_back(sample::PictureTexel(x, y));
    }
  }
  const std::vector<uint8_t> front = BigEndianWords(texels);
  const uint32_t swizzle = 0 | (1 << 3) | (2 << 6) | (3 << 9);
  const std::vector<uint8_t> fetch_write =
      BigEndianWords({0x00054800, 2u | ((kWidth / 32) << 22), 6u | (2u << 6) | kFrontBuffer,
                      (kWidth - 1) | ((kHeight - 1) << 13), swizzle << 1, 0, 1u << 9});
  const std::vector<uint8_t> swap =
      BigEndianWords({0xC0036400, 0x53574150, kFrontBuffer, kWidth, kHeight});

  static const uint8_t kNoMemory = 0;
  graphics::TraceWriter writer(&kNoMemory);
  ASSERT_TRUE(writer.Open(path, 0x6E1F0C37));
  writer.WritePacketStart(kPacketBase, fetch_write);
  writer.WritePacketEnd();
  const uint32_t swap_base = kPacketBase + static_cast<uint32_t>(fetch_write.size());
  writer.WritePacketStart(swap_base, swap);
  writer.WriteMemoryRead(kFrontBuffer, static_cast<uint32_t>(front.size()), front.data());
  writer.WriteEvent(graphics::TraceEventType::Swap);
  writer.WritePacketEnd();
  writer.Close();
}

// The replayed swap shows the traced front buffer: the written picture equals it byte for byte,
// the repeat plays the frame nine times more, and the validation layer reports nothing.
TEST(ProgramReplayTest, ReplayWritesTheSwappedPicture) {
  test::TempFolder traces("qov-program-replay");
  const std::filesystem::path trace = traces.path() / "frame.xtr";
  WriteSwapTrace(trace);
  ASSERT_FALSE(HasFatalFailure());
  ProgramOptions options;
  options.args = {"--replay_trace=" + trace.string(), "--replay_trace_out={run}/frame.ppm",
                  "--replay_trace_repeat=10", "--vulkan_validation_enabled=true"};
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      out, {"Replaying trace " + trace.string() + " (", "Replay repeat: 9 frames in ",
            "Replay wrote: " + (run.folder() / "frame.ppm").string()}));
  EXPECT_EQ(ReadWholeFile(run.folder() / "frame.ppm"), PicturePpm(kWidth, kHeight));
  EXPECT_EQ(out.find("Vulkan Warning ("), std::string::npos) << out;
  EXPECT_EQ(out.find("Vulkan Error ("), std::string::npos) << out;
}

// Traces that hung the replay or wrote outside the command processor: the six words whose shader
// load ran the reader backwards for ever, and a gamma ramp of component 200 followed by a write to
// the PWL port at row 0x7F with every component enabled. Each replay ends by itself (no frame was
// swapped, so no picture: exit 1) with one clear line about the bad record.
TEST(ProgramReplayTest, HostileTracesEndWithOneErrorLine) {
  test::TempFolder traces("qov-program-replay");
  static const uint8_t kNoMemory = 0;
  struct Case {
    const char* name;
    void (*write)(graphics::TraceWriter& writer);
    const char* line;
  };
  const Case cases[] = {
      {"shader_load.xtr",
       [](graphics::TraceWriter& writer) {
         writer.WritePacketStart(kPacketBase, BigEndianWords({0x80000000, 0x80000000, 0x80000000,
                                                              0xC0002700, 0x80000000, 0x80000000}));
         writer.WritePacketEnd();
       },
       "PM4_IM_LOAD: Packet too small (1 data words, 2 needed); skipped"},
      {"gamma.xtr",
       [](graphics::TraceWriter& writer) {
         const std::vector<uint32_t> ramp(graphics::kTraceGammaRampBytes / 4, 0x40);
         writer.WriteGammaRamp(ramp.data(), ramp.data() + graphics::kTraceGammaTableBytes / 4, 200);
         const uint32_t lut[6] = {0x7F, 0, 0, 0, 0, 0xFFFFFFFF};
         writer.WriteRegisters(0x1922, lut, 6, false);
         writer.WritePacketStart(kPacketBase, BigEndianWords({0x1924, 0x12345678}));
         writer.WritePacketEnd();
       },
       "TracePlayer: gamma ramp with read/write component 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path trace = traces.path() / c.name;
    {
      graphics::TraceWriter writer(&kNoMemory, false);
      ASSERT_TRUE(writer.Open(trace, 0x6E1F0C37));
      c.write(writer);
    }
    ProgramOptions options;
    options.args = {"--replay_trace=" + trace.string(), "--replay_trace_out={run}/frame.ppm"};
    ProgramRun run(options);
    const std::optional<int> code = run.Wait(kRunLimit);
    const std::string out = run.Output();
    ASSERT_TRUE(code == 0 || code == 1) << out;
    size_t lines = 0;
    for (size_t at = out.find(c.line); at != std::string::npos; at = out.find(c.line, at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << out;
  }
}

}  // namespace
}  // namespace qov::testing
