// The guest range checks that exports apply to a guest pointer with a guest length.

#include "system/guest_range.h"

#include <gtest/gtest.h>

#include <thread>

#include "kernel_harness.h"
#include "system/base_heap.h"
#include "system/guest_record.h"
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

// Each thread keeps its last answer that granted access: a change of the page table (protect,
// decommit, release) is seen at once, and a writable part of a range that was answered read-only
// as a whole is still writable.
TEST_F(GuestRangeTest, AnswersFollowEveryChangeOfThePageTable) {
  memory::BaseHeap* heap = memory()->HeapForAllocation(false, 0x1000);
  uint32_t block = 0;
  ASSERT_TRUE(heap->Alloc(0x2000, 0x1000, memory::kGuestAllocReserveCommit,
                          memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &block));
  EXPECT_TRUE(runtime::IsGuestRangeWritable(block, 16));
  ASSERT_TRUE(heap->Protect(block, 0x1000, memory::kGuestProtectRead));
  EXPECT_FALSE(runtime::IsGuestRangeWritable(block, 16));
  EXPECT_TRUE(runtime::IsGuestRangeReadable(block, 16));
  // Read-only as a whole; its second page is writable.
  EXPECT_FALSE(runtime::IsGuestRangeWritable(block, 0x2000));
  EXPECT_TRUE(runtime::IsGuestRangeReadable(block, 0x2000));
  EXPECT_TRUE(runtime::IsGuestRangeWritable(block + 0x1000, 16));
  ASSERT_TRUE(heap->Decommit(block + 0x1000, 0x1000));
  EXPECT_FALSE(runtime::IsGuestRangeReadable(block + 0x1000, 16));
  ASSERT_TRUE(heap->Release(block));
  EXPECT_FALSE(runtime::IsGuestRangeReadable(block, 16));
}

// The checked record view: valid only over wholly readable (or writable) guest memory, and never
// reaching outside the record it checked.
TEST_F(GuestRangeTest, RecordViewsAreCheckedOnceAndStayInside) {
  memory::BaseHeap* heap = memory()->HeapForAllocation(false, 0x1000);
  uint32_t block = 0;
  ASSERT_TRUE(heap->Alloc(0x2000, 0x1000, memory::kGuestAllocReserveCommit,
                          memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &block));
  ASSERT_TRUE(heap->Protect(block + 0x1000, 0x1000, memory::kGuestProtectRead));
  using runtime::GuestRecord;
  constexpr auto kWrite = GuestRecord::Access::kWrite;
  struct Case {
    const char* what;
    uint32_t address, size;
    GuestRecord::Access access;
    bool valid;
  };
  for (const Case& c :
       {Case{"read", block, 16, GuestRecord::Access::kRead, true},
        Case{"write", block, 16, kWrite, true},
        Case{"write into a read-only page", block + 0xFF8, 16, kWrite, false},
        Case{"read a read-only page", block + 0x1000, 16, GuestRecord::Access::kRead, true},
        Case{"unmapped", 0x1000, 4, GuestRecord::Access::kRead, false},
        Case{"null", 0, 4, GuestRecord::Access::kRead, false},
        Case{"size 0", block, 0, GuestRecord::Access::kRead, false},
        Case{"wraps", 0xFFFFFFFC, 8, GuestRecord::Access::kRead, false}}) {
    SCOPED_TRACE(c.what);
    const GuestRecord record(memory(), c.address, c.size, c.access);
    EXPECT_EQ(static_cast<bool>(record), c.valid);
    EXPECT_EQ(record.data() != nullptr, c.valid);
  }
  StoreBE32(block, 0x11223344);
  StoreBE32(block + 8, 0x55667788);
  const GuestRecord read(memory(), block, 8);
  EXPECT_EQ(read.word(0), 0x11223344u);
  EXPECT_EQ(read.word(8), 0u) << "the word past the record is not read";
  EXPECT_EQ(read.word(6), 0u) << "nor one that straddles its end";
  EXPECT_FALSE(read.set_word(0, 1)) << "a view checked for reading writes nothing";
  const GuestRecord write(memory(), block, 8, kWrite);
  EXPECT_TRUE(write.set_word(4, 0xA5A5A5A5));
  EXPECT_FALSE(write.set_word(8, 0xDEAD));
  EXPECT_EQ(LoadBE32(block + 4), 0xA5A5A5A5u);
  EXPECT_EQ(LoadBE32(block + 8), 0x55667788u);
  EXPECT_FALSE(GuestRecord().set_word(0, 1));
  EXPECT_EQ(GuestRecord().word(0), 0u);
}

}  // namespace
}  // namespace qov::test
