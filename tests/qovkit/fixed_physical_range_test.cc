// The start-up allocation of a title's fixed physical range: committed read-write through the
// 0xA0000000 window (and so seen through the physical view the GPU reads), refused outside the
// window, over pages already taken, and for an empty range.

#include <gtest/gtest.h>

#include <cstdint>

#include "kernel_harness.h"
#include "qovkit/pending_systems.h"
#include "system/base_heap.h"
#include "system/memory.h"

namespace qov {
namespace {

class FixedPhysicalRangeTest : public test::KernelHarness {};

TEST_F(FixedPhysicalRangeTest, CommitsTheRangeOnceAndRefusesWhatIsNotInTheWindow) {
  constexpr uint32_t kBase = 0xA4000000, kSize = 0x00410000;
  ASSERT_TRUE(kernel::AllocateFixedPhysicalRange(memory(), kBase, kSize));
  EXPECT_TRUE(log().Has("Fixed physical range at A4000000, 4259840 bytes"));
  // The last word is writable and lands in physical memory.
  StoreBE32(kBase + kSize - 4, 0x12345678);
  const uint8_t* physical = memory()->PhysicalToHost(0x04000000 + kSize - 4);
  EXPECT_EQ(physical[0], 0x12);
  EXPECT_EQ(physical[3], 0x78);

  EXPECT_FALSE(kernel::AllocateFixedPhysicalRange(memory(), kBase + 0x10000, 0x10000));
  EXPECT_TRUE(log().Has("Fixed physical range at A4010000 (65536 bytes) is already in use"));
  struct Case {
    uint32_t base, size;
  };
  for (const Case& c : {Case{0x84000000, 0x10000}, Case{0xBFFF0000, 0x20000},
                        Case{0xC0000000, 0x10000}, Case{0xA8000000, 0}}) {
    EXPECT_FALSE(kernel::AllocateFixedPhysicalRange(memory(), c.base, c.size))
        << std::hex << c.base;
  }
  EXPECT_EQ(log().Count("is not inside the 0xA0000000 window"), 4u);
}

}  // namespace
}  // namespace qov
