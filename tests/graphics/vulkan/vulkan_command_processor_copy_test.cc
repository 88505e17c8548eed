// The Vulkan command processor's copy operation on lavapipe: a guest resolve through the render
// target cache into the shared memory buffer, and the frame's read-back mode deciding whether the
// written range reaches guest memory.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/cvar.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/vulkan_resolve_readback.h"
#include "system/memory.h"

QOV_DECLARE_STRING(readback_resolve);

namespace qov::graphics::vulkan {
namespace {

using testing::CommandProcessorHarness;

constexpr uint32_t kDestPitch = 128;
constexpr uint32_t kDestHeight = 32;
constexpr uint32_t kDestBytes = kDestPitch * kDestHeight * 4;
constexpr uint32_t kClearColor = 0x11223344;

class VulkanCommandProcessorCopyTest : public CommandProcessorHarness {
 protected:
  VulkanCommandProcessorCopyTest()
      : CommandProcessorHarness(Options{.synchronization_validation = true}) {}

  void TearDown() override {
    cvars::readback_resolve = saved_mode_;
    CommandProcessorHarness::TearDown();
  }

  // Guest memory for the rectangle's vertices and the destination, and the copy registers: a
  // 32bpp colour target 0 at EDRAM base 0, copied into a linear k_8_8_8_8 destination.
  void SetUpCopy() {
    const uint32_t block = memory()->SystemHeapAlloc(0x10000 + kDestBytes, 0x1000, 2);
    ASSERT_NE(block, 0u);
    vertices_ = memory()->ToPhysicalAddress(block);
    dest_ = vertices_ + 0x10000;
    std::memset(memory()->PhysicalToHost(dest_), 0xCD, kDestBytes);
    const float values[6] = {0, 0, float(kDestPitch), 0, 0, float(kDestHeight)};
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(values[i]));
      std::memcpy(memory()->PhysicalToHost(vertices_ + 4 * i), &word, 4);
    }
    OnGpuThread([&] {
      RegisterFile& regs = processor().register_file();
      regs.Set(reg::RB_SURFACE_INFO, 1280);
      regs.Set(reg::RB_COLOR_INFO, 0);
      regs.Set(reg::RB_COPY_DEST_BASE, dest_);
      regs.Set(reg::RB_COPY_DEST_PITCH, kDestPitch | kDestHeight << 16);
      regs.Set(reg::RB_COPY_DEST_INFO, 6u << 7);
      regs.Set(reg::PA_SC_WINDOW_SCISSOR_BR, 8192 | 8192u << 16);
      regs.Set(reg::PA_SC_SCREEN_SCISSOR_BR, 8192 | 8192u << 16);
      regs.Set(reg::PA_SU_VTX_CNTL, 1);
      regs.Set(reg::SHADER_CONSTANT_FETCH_00_0, vertices_ | 3);
      regs.Set(reg::SHADER_CONSTANT_FETCH_00_0 + 1, 6u << 2 | 2);
      regs.Set(reg::RB_COLOR_CLEAR, kClearColor);
      regs.Set(reg::RB_COLOR_CLEAR_LO, kClearColor);
    });
  }

  // One copy (with `clear`, EDRAM is cleared to the clear colour after it) in a frame of its own,
  // waited for.
  bool CopyOnce(bool clear) {
    bool result = false;
    OnGpuThread([&] {
      processor().register_file().Set(reg::RB_COPY_CONTROL, clear ? 1u << 8 : 0);
      if (!processor().BeginSubmission(true)) {
        return;
      }
      result = processor().IssueCopy();
      result = processor().EndSubmission(true) && result;
      result = processor().AwaitAllSubmissionsCompleted() && result;
    });
    return result;
  }

  uint32_t DestWord(uint32_t index) const {
    uint32_t word;
    std::memcpy(&word, memory()->PhysicalToHost(dest_ + 4 * index), 4);
    return word;
  }

  std::string saved_mode_ = cvars::readback_resolve.get();
  uint32_t vertices_ = 0;
  uint32_t dest_ = 0;
};

// The clear colour reaches guest memory only through a read-back: with "none" the guest's bytes
// stay as they were (the GPU wrote only its shared memory buffer), with "full" every destination
// word holds the cleared EDRAM, and the read-back keeps its buffer for the range until the
// tear-down releases it.
TEST_F(VulkanCommandProcessorCopyTest, ReadbackModeDecidesWhetherTheResolveReachesGuestMemory) {
  for (const char* mode : {"none", "full"}) {
    SCOPED_TRACE(mode);
    cvars::readback_resolve = std::string(mode);
    if (!processor().shared_memory()) {
      ASSERT_TRUE(SetUpContext());
    }
    SetUpCopy();
    // The first copy clears EDRAM; the second reads the clear colour back out.
    ASSERT_TRUE(CopyOnce(true));
    std::memset(memory()->PhysicalToHost(dest_), 0xCD, kDestBytes);
    ASSERT_TRUE(CopyOnce(false));
    const bool full = std::string(mode) == "full";
    uint32_t matching = 0;
    for (uint32_t i = 0; i < kDestPitch * kDestHeight; ++i) {
      matching += DestWord(i) == (full ? kClearColor : 0xCDCDCDCDu);
    }
    EXPECT_EQ(matching, kDestPitch * kDestHeight);
  }
}

// Without a set-up there is nothing to resolve with: the copy fails instead of touching a cache.
TEST_F(VulkanCommandProcessorCopyTest, CopyWithoutSetUpFails) {
  bool result = true;
  OnGpuThread([&] { result = processor().IssueCopy(); });
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace qov::graphics::vulkan
