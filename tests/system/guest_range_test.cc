// The guest range checks that exports apply to a guest pointer with a guest length.

#include "system/guest_range.h"

#include <gtest/gtest.h>

#include <thread>

#include "kernel_harness.h"
#include "system/base_heap.h"
#include "system/memory.h"

namespace qov::test {
namespace {

class GuestRangeTest : public KernelHarness {};

TEST_F(GuestRangeTest, ReadableAndWritableByTheHeapsPageTable) {
  memory::BaseHeap* heap = memory()->HeapForAllocation(false, 0x1000);
  uint32_t block = 0;
  ASSERT_TRUE(heap->Alloc(0x3000, 0x1000, memory::kGuestAllocReserveCommit,
                          memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &block));
  // The last page becomes read-only.
  ASSERT_TRUE(heap->Protect(block + 0x2000, 0x1000, memory::kGuestProtectRead));
  uint32_t reserved = 0;
  ASSERT_TRUE(heap->Alloc(0x1000, 0x1000, memory::kGuestAllocReserve,
                          memory::kGuestProtectRead | memory::kGuestProtectWrite, false,
                          &reserved));

  struct Case {
    const char* what;
    uint32_t address;
    uint64_t length;
    bool readable, writable;
  };
  const Case cases[] = {
      {"read-write pages", block, 0x2000, true, true},
      {"one byte", block + 0x1FFF, 1, true, true},
      {"into the read-only page", block + 0x1FFC, 8, true, false},
      {"read-only page", block + 0x2000, 0x1000, true, false},
      {"past the block", block + 0x2FFC, 8, false, false},
      {"reserved only", reserved, 4, false, false},
      {"length 0", block, 0, false, false},
      {"guest null", 0, 4, false, false},
      {"wraps past 4 GiB", 0xFFFFFFF0u, 0x20, false, false},
      {"between heaps", 0x7F000000u, 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.length <= 0xFFFFFFFFu) {
      EXPECT_EQ(runtime::IsGuestRangeReadable(c.address, static_cast<uint32_t>(c.length)),
                c.readable);
    }
    EXPECT_EQ(runtime::IsGuestRangeWritable(c.address, c.length), c.writable);
  }
  // A length beyond 32 bits, whose low half alone would fit.
  EXPECT_FALSE(runtime::IsGuestRangeWritable(block, 0x100000004ull));

  // A host thread without a guest thread state knows no address space.
  bool writable_elsewhere = true;
  std::thread([&] { writable_elsewhere = runtime::IsGuestRangeWritable(block, 4); }).join();
  EXPECT_FALSE(writable_elsewhere);
}

}  // namespace
}  // namespace qov::test
