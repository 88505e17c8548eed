// The GPU harness end to end: guest stores by translated code reach the shared memory's buffer on
// lavapipe through residency on "GPU Commands", and a later store to the same page is seen by
// the next residency request.

#include "graphics/vulkan/support/gpu_harness.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/vulkan/recorded_command_buffer.h"
#include "sample_title.h"
#include "system/memory.h"

namespace qov::graphics::vulkan {
namespace {

class GpuHarnessTest : public testing::GpuHarness {
 protected:
  GpuHarnessTest() : GpuHarness(Options{.synchronization_validation = true}) {}

  // Uploads the range on the GPU thread; answers the copy commands recorded for it.
  size_t MakeResident(uint32_t physical, uint32_t length) {
    size_t copies = 0;
    OnGpuThread([&] {
      command_processor().BeginSubmission(true);
      EXPECT_TRUE(shared_memory().MakeRangeResident(physical, length));
      copies = command_processor().CountRecorded(RecordedCommand::CopyBuffer);
      EXPECT_TRUE(command_processor().EndSubmission(false));
    });
    return copies;
  }
  static uint32_t Word(const std::vector<uint8_t>& bytes, size_t index) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + index * 4, 4);
    return __builtin_bswap32(word);  // guest words are big-endian
  }
};

TEST_F(GpuHarnessTest, GuestStoresReachTheGpuThroughResidency) {
  const uint32_t block = memory()->SystemHeapAlloc(0x10000, 0x1000, 2);
  ASSERT_NE(block, 0u);
  const uint32_t physical = memory()->ToPhysicalAddress(block);
  // Vertex data as a guest thread stores it: four positions' worth of words.
  const uint32_t vertices[] = {0x3F800000, 0xBF800000, 0x40000000, 0x00000000};
  for (uint32_t i = 0; i < 4; ++i) {
    ExecuteGuest(sample::kStoreWord, {block + 4 * i, vertices[i]});
  }
  EXPECT_EQ(MakeResident(physical, 16), 1u);
  std::vector<uint8_t> gpu = ReadSharedMemory(physical, 16);
  ASSERT_EQ(gpu.size(), 16u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Word(gpu, i), vertices[i]) << i;
  }

  // Resident and unchanged: nothing is uploaded. A later store to the page invalidates it, and
  // the next request uploads it again.
  EXPECT_EQ(MakeResident(physical, 16), 0u);
  ExecuteGuest(sample::kStoreWord, {block + 4, 0x12345678});
  EXPECT_EQ(MakeResident(physical, 16), 1u);
  gpu = ReadSharedMemory(physical, 16);
  ASSERT_EQ(gpu.size(), 16u);
  EXPECT_EQ(Word(gpu, 0), vertices[0]);
  EXPECT_EQ(Word(gpu, 1), 0x12345678u);
}

// The caches run on a thread of the program's name.
TEST_F(GpuHarnessTest, WorkRunsOnGpuCommands) {
  char name[32] = {};
  OnGpuThread([&] { pthread_getname_np(pthread_self(), name, sizeof(name)); });
  EXPECT_EQ(std::string(name), "GPU Commands");
}

}  // namespace
}  // namespace qov::graphics::vulkan
