/*
 * Checks the host memory calls against real pages: a call changes the address space, then
 * QueryProtect reports the recorded access and ProbeRead or ProbeWrite touches the page to see
 * what the host allows. Anonymous regions go through reserve, commit, protect, decommit and
 * release, in that order. File views are mapped twice over the same bytes to show that contents
 * are shared while access belongs to one view. Refusals are tested beside the successful calls.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "../common/fault_probe.h"
#include "core/memory.h"

namespace qov::memory {
namespace {

using test::ProbeRead;
using test::ProbeWrite;

// Sizes and offsets in these tests are built from this constant and not from PageSize(), so they
// rely on a host whose pages are 4 KiB.
constexpr size_t kPage = 4096;

TEST(HostMemory, GranularityIs64KiBAndPageSizeIsTheHosts) {
  EXPECT_EQ(PageSize(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(AllocationGranularity(), 0x10000u);
}

TEST(HostMemory, ReserveCommitProtectAndQueryAgreeWithTheHost) {
  uint8_t* base = static_cast<uint8_t*>(
      AllocFixed(nullptr, 16 * kPage, AllocationType::kReserve, PageAccess::kReadWrite));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % AllocationGranularity(), 0u);
  size_t length = 0;
  PageAccess access = PageAccess::kReadWrite;
  // The run is measured from the queried page to the end of the reservation: 16 pages less the one
  // skipped gives 15. Both outputs start at other values, so a call that left them untouched would
  // fail the checks.
  ASSERT_TRUE(QueryProtect(base + kPage, length, access));
  EXPECT_EQ(access, PageAccess::kNoAccess);
  EXPECT_EQ(length, 15 * kPage);
  EXPECT_FALSE(ProbeRead(base));

  // Committing inside a reservation returns the address asked for and opens pages 4 to 7 alone;
  // page 8 stays unreachable.
  ASSERT_EQ(AllocFixed(base + 4 * kPage, 4 * kPage, AllocationType::kCommit,
                       PageAccess::kReadWrite),
            base + 4 * kPage);
  EXPECT_TRUE(ProbeWrite(base + 4 * kPage));
  EXPECT_FALSE(ProbeRead(base + 8 * kPage));

  PageAccess old = PageAccess::kNoAccess;
  ASSERT_TRUE(Protect(base + 5 * kPage, kPage, PageAccess::kReadOnly, &old));
  EXPECT_EQ(old, PageAccess::kReadWrite);
  EXPECT_TRUE(ProbeRead(base + 5 * kPage));
  EXPECT_FALSE(ProbeWrite(base + 5 * kPage));

  // Runs: [4] rw, [5] ro, [6,7] rw, then no access to the end.
  ASSERT_TRUE(QueryProtect(base + 4 * kPage + 17, length, access));
  EXPECT_EQ(access, PageAccess::kReadWrite);
  // The query address lies 17 bytes into page 4, yet the length is a whole page: the address is
  // rounded down to its page first, and the run ends where page 5 becomes read-only.
  EXPECT_EQ(length, kPage);
  ASSERT_TRUE(QueryProtect(base + 5 * kPage, length, access));
  EXPECT_EQ(access, PageAccess::kReadOnly);
  EXPECT_EQ(length, kPage);
  ASSERT_TRUE(QueryProtect(base + 6 * kPage, length, access));
  EXPECT_EQ(access, PageAccess::kReadWrite);
  EXPECT_EQ(length, 2 * kPage);
  // Restoring read-write merges the runs again.
  ASSERT_TRUE(Protect(base + 5 * kPage, kPage, PageAccess::kReadWrite));
  ASSERT_TRUE(QueryProtect(base + 4 * kPage, length, access));
  EXPECT_EQ(length, 4 * kPage);

  // Decommit drops the contents; a later commit reads zeros.
  base[6 * kPage] = 0x5A;
  ASSERT_TRUE(DeallocFixed(base + 6 * kPage, kPage, DeallocationType::kDecommit));
  EXPECT_FALSE(ProbeRead(base + 6 * kPage));
  ASSERT_NE(AllocFixed(base + 6 * kPage, kPage, AllocationType::kCommit, PageAccess::kReadWrite),
            nullptr);
  EXPECT_EQ(base[6 * kPage], 0);

  // Release takes the whole reservation whatever size is given.
  ASSERT_TRUE(DeallocFixed(base, 1, DeallocationType::kRelease));
  // Page 4 lies outside the single byte named in the release, so a failed query here shows that
  // more than that byte's page went. The second release then finds no region to free.
  EXPECT_FALSE(QueryProtect(base + 4 * kPage, length, access));
  EXPECT_FALSE(DeallocFixed(base, 0, DeallocationType::kRelease));
}

TEST(HostMemory, MeaninglessAccessValuesGiveNoAccess) {
  // These values do not make the allocation fail. The memory is reserved and committed, but with
  // no access, so a caller must not take a non-null pointer as proof that the page can be read.
  for (uint32_t value : {2u, 4u, 6u, 9u}) {
    SCOPED_TRACE(value);
    uint8_t* p = static_cast<uint8_t*>(AllocFixed(nullptr, kPage, AllocationType::kReserveCommit,
                                                  static_cast<PageAccess>(value)));
    ASSERT_NE(p, nullptr);
    size_t length = 0;
    PageAccess access = PageAccess::kReadWrite;
    ASSERT_TRUE(QueryProtect(p, length, access));
    EXPECT_EQ(access, PageAccess::kNoAccess);
    EXPECT_FALSE(ProbeRead(p));
    EXPECT_TRUE(DeallocFixed(p, 0, DeallocationType::kRelease));
  }
}

TEST(HostMemory, RequestsOutsideOurRegionsAndBadTypesFail) {
  EXPECT_EQ(AllocFixed(nullptr, kPage, static_cast<AllocationType>(4), PageAccess::kReadWrite),
            nullptr);
  EXPECT_EQ(AllocFixed(nullptr, 0, AllocationType::kReserve, PageAccess::kReadWrite), nullptr);
  int on_stack = 0;
  // A commit needs an address inside a region made by these calls. Stack memory is mapped by the
  // host but belongs to no such region.
  EXPECT_EQ(AllocFixed(&on_stack, kPage, AllocationType::kCommit, PageAccess::kReadWrite),
            nullptr);
  EXPECT_FALSE(Protect(&on_stack, 4, PageAccess::kReadOnly));
  uint8_t* p = static_cast<uint8_t*>(
      AllocFixed(nullptr, 2 * kPage, AllocationType::kReserveCommit, PageAccess::kReadWrite));
  ASSERT_NE(p, nullptr);
  // A reservation over pages already mapped is refused (nothing is replaced).
  EXPECT_EQ(AllocFixed(p, kPage, AllocationType::kReserve, PageAccess::kReadWrite), nullptr);
  // A protection change may not leave its region.
  EXPECT_FALSE(Protect(p + kPage, 2 * kPage, PageAccess::kReadOnly));
  EXPECT_TRUE(DeallocFixed(p, 0, DeallocationType::kRelease));
}

TEST(HostMemory, FileViewsAliasAndCheckTheirArguments) {
  FileMappingHandle mapping =
      CreateFileMappingHandle("qov_alias_test", 0x40000, PageAccess::kReadWrite, false);
  ASSERT_NE(mapping, kFileMappingHandleInvalid);
  uint8_t* a = static_cast<uint8_t*>(MapFileView(mapping, nullptr, 0x20000, PageAccess::kReadWrite, 0));
  // The views overlap in the file: a covers 0 to 0x1FFFF and b covers 0x10000 to 0x2FFFF, so b[n]
  // is a[0x10000 + n]. That is why b[0x1234] shows up at a[0x11234].
  uint8_t* b =
      static_cast<uint8_t*>(MapFileView(mapping, nullptr, 0x20000, PageAccess::kReadWrite, 0x10000));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a[0x10000 + 5] = 0x42;
  EXPECT_EQ(b[5], 0x42);
  b[0x1234] = 0x17;
  EXPECT_EQ(a[0x11234], 0x17);

  // A commit through one view changes nothing for the other: both show the same pages.
  ASSERT_NE(AllocFixed(a + 0x10000, kPage, AllocationType::kCommit, PageAccess::kNoAccess), nullptr);
  EXPECT_FALSE(ProbeRead(a + 0x10000));
  EXPECT_TRUE(ProbeWrite(b));

  EXPECT_EQ(MapFileView(mapping, nullptr, 0x10000, static_cast<PageAccess>(2), 0), nullptr);
  // Page alignment is not enough for a file offset: 0x1000 is refused where 0x10000 was accepted
  // above.
  EXPECT_EQ(MapFileView(mapping, nullptr, 0x10000, PageAccess::kReadWrite, 0x1000), nullptr);
  // A view never replaces what is mapped at its address.
  EXPECT_EQ(MapFileView(mapping, b, 0x10000, PageAccess::kReadWrite, 0), nullptr);
  EXPECT_EQ(b[5], 0x42);
  // View pages are neither released nor decommitted except by unmapping.
  EXPECT_FALSE(DeallocFixed(a, 0, DeallocationType::kRelease));
  EXPECT_FALSE(DeallocFixed(a, kPage, DeallocationType::kDecommit));

  // A view at a chosen address.
  ASSERT_TRUE(UnmapFileView(b, 0));
  // The address of b is free again after the unmap, and file offset 0x10000 is the one b had, so
  // c[5] finds the 0x42 written earlier. The view is read-only although the mapping allows
  // writing.
  uint8_t* c = static_cast<uint8_t*>(MapFileView(mapping, b, 0x10000, PageAccess::kReadOnly, 0x10000));
  ASSERT_EQ(c, b);
  EXPECT_EQ(c[5], 0x42);
  EXPECT_FALSE(ProbeWrite(c));
  EXPECT_TRUE(UnmapFileView(a, 0));
  EXPECT_TRUE(UnmapFileView(c, 0));
  EXPECT_FALSE(UnmapFileView(c, 0));
  CloseFileMappingHandle(mapping);
}

// Zeroing reaches the bytes, not one view: every view of them reads zeros, whatever its access
// (here one view protected to no access), and the neighbouring pages keep theirs. The handle may
// be closed first: the view keeps what it needs. Anonymous pages are zeroed as well.
TEST(HostMemory, ZeroedPagesReadZeroInEveryView) {
  FileMappingHandle mapping =
      CreateFileMappingHandle("qov_zero_test", 0x20000, PageAccess::kReadWrite, false);
  ASSERT_NE(mapping, kFileMappingHandleInvalid);
  auto* a =
      static_cast<uint8_t*>(MapFileView(mapping, nullptr, 0x20000, PageAccess::kReadWrite, 0));
  auto* b = static_cast<uint8_t*>(
      MapFileView(mapping, nullptr, 0x10000, PageAccess::kReadWrite, 0x10000));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  CloseFileMappingHandle(mapping);
  std::memset(a, 0x5A, 0x20000);
  ASSERT_TRUE(Protect(b + kPage, 2 * kPage, PageAccess::kNoAccess));
  // The two pages are bytes 0x11000 to 0x12FFF of a. The four reads below take the first and last
  // byte inside that range and the nearest byte on either side, so a range that is off by one page
  // is noticed.
  ASSERT_TRUE(ZeroPages(b + kPage, 2 * kPage));
  EXPECT_EQ(a[0x10000 + kPage], 0);
  EXPECT_EQ(a[0x10000 + 3 * kPage - 1], 0);
  EXPECT_EQ(a[0x10000 + kPage - 1], 0x5A);
  EXPECT_EQ(a[0x10000 + 3 * kPage], 0x5A);
  EXPECT_FALSE(ProbeRead(b + kPage)) << "the protection stays";
  EXPECT_FALSE(ZeroPages(a + 1, kPage)) << "whole pages only";
  EXPECT_TRUE(UnmapFileView(a, 0));
  EXPECT_TRUE(UnmapFileView(b, 0));

  auto* anonymous = static_cast<uint8_t*>(
      AllocFixed(nullptr, 4 * kPage, AllocationType::kReserveCommit, PageAccess::kReadWrite));
  ASSERT_NE(anonymous, nullptr);
  std::memset(anonymous, 0x77, 4 * kPage);
  ASSERT_TRUE(ZeroPages(anonymous + kPage, kPage));
  EXPECT_EQ(anonymous[kPage], 0);
  EXPECT_EQ(anonymous[0], 0x77);
  EXPECT_TRUE(DeallocFixed(anonymous, 0, DeallocationType::kRelease));
  int on_stack = 0;
  // The address is rounded down to a page start so that misalignment cannot be the reason for the
  // refusal.
  void* stack_page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&on_stack) & ~(kPage - 1));
  EXPECT_FALSE(ZeroPages(stack_page, kPage)) << "not a region of ours";
}

TEST(HostMemory, MappingLimitIsReadFromTheKernel) {
  EXPECT_GT(HostMappingLimit(), 0u);
}

}  // namespace
}  // namespace qov::memory
