// A GPU trace replayed by the real program: the trace player runs its frame on the Vulkan graphics
// system, the swap reaches the presenter, and its capture is written as the replay's picture.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

}  // namespace
}  // namespace qov::testing
