#include "system/memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/fault_probe.h"
#include "common/log_capture.h"
#include "core/freeze_logger.h"
#include "log_levels.h"
#include "system/memory_diagnostics.h"
#include "system/memory_recovery.h"
#include "system/mmio_handler.h"

namespace qov::memory {
namespace {

using test::LogCapture;

constexpr uint32_t kRw = kGuestProtectRead | kGuestProtectWrite;

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<Memory>();
    ASSERT_TRUE(memory_->Initialize());
  }
  void TearDown() override { memory_.reset(); }

  uint8_t& Byte(uint32_t guest) { return *memory_->GuestToHost(guest); }

  // The heaps the guest allocates in, by name; the image heaps (whose views alias) when asked.
  struct NamedHeap {
    const char* name;
    BaseHeap* heap;
  };
  std::vector<NamedHeap> GuestHeaps(bool with_image) {
    std::vector<NamedHeap> heaps = {{"v00000000", memory_->v00000000()},
                                    {"v40000000", memory_->v40000000()}};
    if (with_image)
      heaps.push_back({"v80000000", memory_->v80000000()});
    heaps.insert(heaps.end(), {{"vA0000000", memory_->vA0000000()},
                               {"vC0000000", memory_->vC0000000()},
                               {"vE0000000", memory_->vE0000000()}});
    return heaps;
  }

  std::unique_ptr<Memory> memory_;
};

std::string ReadWholeFile(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
  return text;
}

TEST_F(MemoryTest, ProcMapsShowsTheNineViewsOfOneNamedMapping) {
  const uint64_t base = reinterpret_cast<uint64_t>(memory_->virtual_membase());
  EXPECT_EQ(base & (base - 1), 0u) << "host base is a power of two";
  EXPECT_GE(base, uint64_t{1} << 32);
  EXPECT_EQ(memory_->physical_membase(), memory_->virtual_membase() + 0x100000000ull);
  const std::string name = memory_->file_name().string();
  EXPECT_EQ(name.rfind("ombrel_memory_", 0), 0u);

  std::vector<std::pair<uint64_t, uint64_t>> spans;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) == std::string::npos) continue;
    uint64_t start = 0, end = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lx-%lx", &start, &end), 2) << line;
    spans.emplace_back(start, end);
  }
  ASSERT_FALSE(spans.empty());
  const std::pair<uint64_t, uint64_t> views[] = {
      {0x0'0000'0000, 0x0'4000'0000}, {0x0'4000'0000, 0x0'7F00'0000},
      {0x0'7F00'0000, 0x0'8000'0000}, {0x0'8000'0000, 0x0'9000'0000},
      {0x0'9000'0000, 0x0'A000'0000}, {0x0'A000'0000, 0x0'C000'0000},
      {0x0'C000'0000, 0x0'E000'0000}, {0x0'E000'0000, 0x1'0000'0000},
      {0x1'0000'0000, 0x1'2000'0000}};
  for (auto [first, end] : views) {
    // Adjacent views may show as one line; walk the lines that cover the view from its start.
    uint64_t at = base + first;
    bool progressed = true;
    while (at < base + end && progressed) {
      progressed = false;
      for (auto [s, e] : spans) {
        if (s <= at && at < e) {
          at = e;
          progressed = true;
        }
      }
    }
    EXPECT_GE(at, base + end) << std::hex << "view " << first << " not covered";
  }
}

TEST_F(MemoryTest, ViewsAliasAndTheFixedWordReadsBigEndian) {
  Byte(0xA0002000) = 0x5C;
  EXPECT_EQ(Byte(0xC0002000), 0x5C);
  EXPECT_EQ(Byte(0xE0001000), 0x5C);  // guest 0xE0001000 is host +0x1000: physical 0x2000
  EXPECT_EQ(*memory_->PhysicalToHost(0x2000), 0x5C);
  EXPECT_EQ(memory_->GuestToHost(0xE0001000), memory_->virtual_membase() + 0xE0002000);
  Byte(0x80001000) = 0x77;
  EXPECT_EQ(Byte(0x90001000), 0x77);
  const uint8_t* word = memory_->GuestToHost(0x8000001C);
  EXPECT_EQ((uint32_t{word[0]} << 24) | (word[1] << 16) | (word[2] << 8) | word[3], 0x2A6E3F38u);
  // The first 16 MiB of physical memory also show at 0x7F000000.
  EXPECT_EQ(*memory_->GuestToHost(0x7F002000), 0x5C);
}

TEST_F(MemoryTest, TranslationsAndHeapLookups) {
  struct HeapCase {
    uint32_t address;
    BaseHeap* heap;
  };
  for (const HeapCase& c : {HeapCase{0x7F000000, nullptr}, HeapCase{0x7FC80000, nullptr},
                            HeapCase{0x7FFFFFFF, nullptr}, HeapCase{0xFFCFFFFF, memory_->vE0000000()},
                            HeapCase{0xFFD00000, nullptr}, HeapCase{0xFFFFFFFF, nullptr},
                            HeapCase{0x3FFFFFFF, memory_->v00000000()},
                            HeapCase{0x7EFFFFFF, memory_->v40000000()},
                            HeapCase{0x9FFFFFFF, memory_->v90000000()}}) {
    EXPECT_EQ(memory_->HeapForAddress(c.address), c.heap) << std::hex << c.address;
  }
  EXPECT_EQ(memory_->ToPhysicalAddress(0xE0000000), 0x1000u);
  EXPECT_EQ(memory_->ToPhysicalAddress(0xA0001234), 0x1234u);
  EXPECT_EQ(memory_->ToPhysicalAddress(0xC0000000), 0u);
  EXPECT_EQ(memory_->ToPhysicalAddress(0x82000000), 0xFFFFFFFFu);
  EXPECT_EQ(memory_->vC0000000()->ToPhysicalAddress(0xC1000000), 0x01000000u);
  uint8_t* base = memory_->virtual_membase();
  EXPECT_EQ(memory_->GuestAddressFromHost(base + 0xE0001000), 0xE0000000u);
  EXPECT_EQ(memory_->GuestAddressFromHost(base + 0x12345678), 0x12345678u);
  EXPECT_EQ(memory_->HeapForAllocation(true, 0x1000), memory_->vE0000000());
  EXPECT_EQ(memory_->HeapForAllocation(true, 0x10000), memory_->vA0000000());
  EXPECT_EQ(memory_->HeapForAllocation(true, 0x1000000), memory_->vC0000000());
  EXPECT_EQ(memory_->HeapForAllocation(false, 0x1000), memory_->v00000000());
  EXPECT_EQ(memory_->HeapForAllocation(false, 0x10000), memory_->v40000000());
}

TEST_F(MemoryTest, StartUpReservationsAndWindowExclusion) {
  // The 0x340000-byte reservation of the 64 KiB window lands right below physical 0x1FFF0000.
  RegionInfo info{};
  ASSERT_TRUE(memory_->physical_heap()->QueryRegionInfo(0x1FCB0000, &info));
  EXPECT_EQ(info.allocation_base, 0x1FCB0000u);
  EXPECT_EQ(info.allocation_size, 0x340000u);
  ASSERT_TRUE(memory_->vA0000000()->QueryRegionInfo(0xBFCB0000, &info));
  EXPECT_EQ(info.state, kPageStateReserved);
  ASSERT_TRUE(memory_->v80000000()->QueryRegionInfo(0x80000000, &info));
  EXPECT_EQ(info.state, kPageStateCommitted);
  EXPECT_EQ(info.allocation_size, 0x40000u);

  // The first 4 KiB allocation in the 0xE0000000 window takes the highest free physical page.
  uint32_t e = 0;
  ASSERT_TRUE(memory_->vE0000000()->Alloc(0x1000, 0, 3, kRw, false, &e));
  EXPECT_EQ(e, 0xFFCAE000u);
  EXPECT_EQ(memory_->ToPhysicalAddress(e), 0x1FCAF000u);

  // A 64 KiB page of the 0xA0000000 window is taken for the other windows too.
  uint32_t a = 0;
  ASSERT_TRUE(memory_->vA0000000()->Alloc(0x10000, 0x10000, 3, kRw, false, &a));
  EXPECT_EQ(a, 0xBFC90000u);  // 0x1FCA0000-0x1FCAFFFF holds the 4 KiB page above
  {
    ResetAllocFailureStateForTesting();  // the message is logged in full for 32 failures only
    LogCapture log;
    const uint32_t same_in_e = memory_->vE0000000()->FromPhysicalAddress(0x1FC90000);
    EXPECT_FALSE(memory_->vE0000000()->AllocFixed(same_in_e, 0x10000, 0, 1, kRw));
    EXPECT_TRUE(log.Has("PhysicalHeap::Alloc unable to alloc physical memory in parent heap"));
    ASSERT_TRUE(memory_->vE0000000()->QueryRegionInfo(same_in_e, &info));
    EXPECT_EQ(info.state, kPageStateFree);
  }
  uint32_t released = 0;
  ASSERT_TRUE(memory_->vA0000000()->Release(a, &released));
  EXPECT_EQ(released, 0x10000u);
  ASSERT_TRUE(memory_->physical_heap()->QueryRegionInfo(0x1FC90000, &info));
  EXPECT_EQ(info.state, kPageStateFree);
  LogCapture log;
  EXPECT_FALSE(memory_->vA0000000()->Release(a));
  EXPECT_TRUE(log.Has("PhysicalHeap::Release failed due to parent heap failure"));

  // A size that does not fit in 32 bits once aligned is refused, not wrapped.
  EXPECT_FALSE(memory_->vA0000000()->Alloc(0xFFFFF001, 0, 3, kRw, false, &a));
}

TEST_F(MemoryTest, SystemHeapAllocationsAreZeroedAndInTheirRanges) {
  uint32_t a = memory_->SystemHeapAlloc(100, 32, 1);
  ASSERT_NE(a, 0u);
  EXPECT_GE(a, 0x30000000u);
  EXPECT_LE(a, 0x3FFFFFFFu);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(Byte(a + i), 0) << i;
  ASSERT_TRUE(memory_->Fill(a, 100, 0xEE));
  memory_->SystemHeapFree(a);
  uint32_t b = memory_->SystemHeapAlloc(100, 32, 1);
  EXPECT_EQ(b, a);
  EXPECT_EQ(Byte(b + 99), 0);
  memory_->SystemHeapFree(0);
  uint32_t p = memory_->SystemHeapAlloc(0x2000, 0x1000, 2);
  EXPECT_EQ(memory_->HeapForAddress(p), memory_->vE0000000());
}

// Every view is host-writable whatever the heaps say, so a store through a stale pointer into a
// free page lands there. A commit of a page that was not committed gives zeros all the same, in
// every heap but the aliasing image heaps; a commit over committed pages keeps their bytes.
TEST_F(MemoryTest, CommittedPagesComeBackZeroedWhateverWasStoredWhileFree) {
  for (const NamedHeap& c : GuestHeaps(false)) {
    SCOPED_TRACE(c.name);
    BaseHeap* heap = c.heap;
    const uint32_t page = heap->page_size();
    uint32_t a = 0;
    ASSERT_TRUE(heap->Alloc(2 * page, 0, kGuestAllocReserveCommit, kRw, false, &a));
    Byte(a) = 0x11;
    Byte(a + page) = 0x22;
    ASSERT_TRUE(heap->Release(a));
    Byte(a + 8) = 0x33;  // into free memory
    // A fixed allocation of the same pages, read-only this time: no store could clear them.
    ASSERT_TRUE(heap->AllocFixed(a, 2 * page, 0, kGuestAllocReserveCommit, kGuestProtectRead));
    EXPECT_EQ(Byte(a), 0);
    EXPECT_EQ(Byte(a + 8), 0);
    EXPECT_EQ(Byte(a + page), 0);
    ASSERT_TRUE(heap->Protect(a, 2 * page, kRw));
    // A decommitted page is not committed either; a commit over a committed one keeps its bytes.
    Byte(a) = 0x44;
    Byte(a + page) = 0x55;
    ASSERT_TRUE(heap->Decommit(a + page, page));
    ASSERT_TRUE(heap->AllocFixed(a, 2 * page, 0, kGuestAllocCommit, kRw));
    EXPECT_EQ(Byte(a), 0x44);
    EXPECT_EQ(Byte(a + page), 0);
    ASSERT_TRUE(heap->Release(a));
    // One read-write page (small commits are zeroed by stores, larger ones by the host): zeros
    // in every view of it, here also the host-only physical view.
    uint32_t b = 0;
    ASSERT_TRUE(heap->Alloc(page, 0, kGuestAllocReserveCommit, kRw, false, &b));
    Byte(b + page - 1) = 0x66;
    ASSERT_TRUE(heap->Release(b));
    Byte(b + 16) = 0x77;
    ASSERT_TRUE(heap->Alloc(page, 0, kGuestAllocReserveCommit, kRw, false, &b));
    EXPECT_EQ(Byte(b + 16), 0);
    EXPECT_EQ(Byte(b + page - 1), 0);
    if (heap->heap_type() == HeapType::kGuestPhysical)
      EXPECT_EQ(*memory_->PhysicalToHost(memory_->ToPhysicalAddress(b) + 16), 0);
    ASSERT_TRUE(heap->Release(b));
  }
}

// The fault handler repairs host protection that went stale, never protection the guest asked
// for: a page it made read-only refuses stores through whichever heap holds it (as on the
// console), still reads, and takes stores again once it is made writable.
TEST_F(MemoryTest, ReadOnlyProtectRefusesStores) {
  for (const NamedHeap& c : GuestHeaps(true)) {
    SCOPED_TRACE(c.name);
    BaseHeap* heap = c.heap;
    const uint32_t page = heap->page_size();
    uint32_t a = 0;
    ASSERT_TRUE(heap->Alloc(page, 0, kGuestAllocReserveCommit, kRw, false, &a));
    ASSERT_TRUE(heap->Protect(a, page, kGuestProtectRead));
    LogCapture log;
    EXPECT_FALSE(test::ProbeWrite(memory_->GuestToHost(a)));
    EXPECT_FALSE(test::ProbeWrite(memory_->GuestToHost(a + page - 1)));
    EXPECT_TRUE(test::ProbeRead(memory_->GuestToHost(a)));
    EXPECT_EQ(log.Count("Recovered stale"), 0);
    ASSERT_TRUE(heap->Protect(a, page, kRw));
    EXPECT_TRUE(test::ProbeWrite(memory_->GuestToHost(a)));
    ASSERT_TRUE(heap->Release(a));
  }
}

TEST_F(MemoryTest, FillAndCopyRefuseRangesThatLeaveOneHostBlock) {
  EXPECT_TRUE(memory_->Fill(0xA0000000, 0x100, 1));
  EXPECT_TRUE(memory_->Copy(0xA0001000, 0xA0000000, 0x100));
  EXPECT_EQ(Byte(0xA00010FF), 1);
  EXPECT_FALSE(memory_->Fill(0xDFFFF000, 0x2000, 1));
  EXPECT_FALSE(memory_->Zero(0xFFFFF000, 0x1001));
  EXPECT_FALSE(memory_->Copy(0xA0000000, 0xFFFFFF00, 0x200));
  EXPECT_FALSE(memory_->Copy(0xDFFFFF00, 0xA0000000, 0x200));
  EXPECT_TRUE(memory_->Zero(0xE0000000, 0x1000));
  EXPECT_EQ(Byte(0xDFFFF000 + 0x10), 0);  // untouched by the refused fill
  // The 0xE0000000 window's host bytes end 0x1000 above its guest end, where the `physical` view
  // begins (at physical 0): a range across 0xFFD00000 is refused, however it ends.
  *memory_->PhysicalToHost(0) = 0x11;
  EXPECT_FALSE(memory_->Fill(0xFFCFF000, 0x301000, 0xAB));
  EXPECT_FALSE(memory_->Fill(0xFFCFFF00, 0x200, 0xAB));
  EXPECT_FALSE(memory_->Copy(0xFFCFFF00, 0xA0000000, 0x200));
  EXPECT_FALSE(memory_->Copy(0xA0000000, 0xFFCFFF00, 0x200));
  EXPECT_EQ(*memory_->PhysicalToHost(0), 0x11);
  EXPECT_TRUE(memory_->Fill(0xFFCFF000, 0x1000, 0xAB));
  EXPECT_TRUE(memory_->Fill(0xFFD00000, 0x300000, 0xCD));
  EXPECT_EQ(*memory_->PhysicalToHost(0), 0x11);
}

// A copy between two views that show the same bytes must do what memmove does on one buffer.
TEST_F(MemoryTest, CopyBetweenAliasesMatchesMemmoveOnOneBuffer) {
  struct AliasCopy {
    const char* name;
    uint32_t dest, src, size;
  };
  const AliasCopy copies[] = {
      {"C above A, large", 0xC0000010, 0xA0000000, 0x10000},
      {"C below A, large", 0xC0000000, 0xA0000010, 0x10000},
      {"A above C, small", 0xA0000003, 0xC0000000, 0x20},
      {"A below C, small", 0xA0000000, 0xC0000003, 0x20},
      {"E above C, large", 0xE0000000, 0xC0000010, 0x8000},  // 0xE0000000 is physical 0x1000
      {"90 above 80, large", 0x90001010, 0x80001000, 0x10000},
      {"80 above 90, small", 0x80001007, 0x90001000, 0x40},
      {"80 below 90, large", 0x80001000, 0x90001100, 0x10000},
      {"same bytes", 0xC0000000, 0xA0000000, 0x1000},
  };
  for (const AliasCopy& c : copies) {
    SCOPED_TRACE(c.name);
    const bool image = c.dest >= 0x80000000 && c.dest < 0xA0000000;
    uint8_t* bytes = image ? memory_->GuestToHost(0x80000000) : memory_->PhysicalToHost(0);
    const uint32_t span = 0x20000;
    for (uint32_t i = 0; i < span; ++i)
      bytes[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> want(bytes, bytes + span);
    auto offset = [&](uint32_t guest) {
      return image ? (guest & 0x0FFFFFFF) : memory_->ToPhysicalAddress(guest);
    };
    std::memmove(want.data() + offset(c.dest), want.data() + offset(c.src), c.size);
    ASSERT_TRUE(memory_->Copy(c.dest, c.src, c.size));
    size_t wrong = 0;
    for (uint32_t i = 0; i < span; ++i)
      wrong += bytes[i] != want[i];
    EXPECT_EQ(wrong, 0u);
  }
}

PhysicalRange CountCalls(void* context, uint32_t start, uint32_t length, bool) {
  ++*static_cast<int*>(context);
  return {start, length};
}

TEST_F(MemoryTest, CopyStoresThroughTheDestinationSoItsWatchesFire) {
  int calls = 0;
  PhysicalWriteCallbackEntry* entry = memory_->RegisterPhysicalWriteCallback(CountCalls, &calls);
  ASSERT_TRUE(
      memory_->vA0000000()->AllocFixed(0xA1000000, 0x10000, 0, kGuestAllocReserveCommit, kRw));
  memory_->WatchPhysicalRange(0x1000000, 0x10000, true, false);
  // From the other alias of the same physical pages, overlapping.
  ASSERT_TRUE(memory_->Copy(0xA1000100, 0xC1000000, 0x1000));
  EXPECT_EQ(calls, 2) << "the two host pages written";
  memory_->UnregisterPhysicalWriteCallback(entry);
}

// With a heap's lock held by a thread that does not let go, a freeze report still completes, and
// says which heap it could not read.
TEST_F(MemoryTest, FreezeReportDoesNotWaitForAStuckHeap) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard lock(memory_->v40000000()->mutex());
    held = true;
    while (!release.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held.load())
    std::this_thread::yield();
  std::FILE* file = std::tmpfile();
  const auto start = std::chrono::steady_clock::now();
  diagnostics::freeze_logger::WriteGuestState(file, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  release = true;
  holder.join();
  const std::string text = ReadWholeFile(file);
  std::fclose(file);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_NE(text.find("heap v40000000 guest          40000000-6FFFFFFF (heap busy)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("heap v40000000 stacks/system  70000000-7EFFFFFF (heap busy)"),
            std::string::npos);
  EXPECT_NE(text.find("heap v00000000 guest          00000000-2FFFFFFF free="), std::string::npos);
  EXPECT_NE(text.find("regions of heap 00000000-1FFFFFFF"), std::string::npos);
}

// The `physical` view lies beyond the guest's 32 bits and serves devices and the GPU: whatever
// a window does to a page's protection, the page stays writable there, and the window itself
// still refuses the write.
TEST_F(MemoryTest, PhysicalViewStaysWritableWhateverTheWindowsProtect) {
  struct Window {
    const char* name;
    PhysicalHeap* heap;
  };
  const Window windows[] = {
      {"A", memory_->vA0000000()}, {"C", memory_->vC0000000()}, {"E", memory_->vE0000000()}};
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    PhysicalHeap* heap = w.heap;
    const uint32_t page = heap->page_size();
    uint32_t a = 0;
    // A read-only Protect of a read-write page.
    ASSERT_TRUE(heap->Alloc(page, 0, kGuestAllocReserveCommit, kRw, false, &a));
    ASSERT_TRUE(heap->Protect(a, page, kGuestProtectRead));
    EXPECT_TRUE(test::ProbeWrite(memory_->PhysicalToHost(heap->ToPhysicalAddress(a))));
    EXPECT_FALSE(test::ProbeWrite(memory_->GuestToHost(a)));
    size_t run = 0;
    PageAccess access{};
    ASSERT_TRUE(QueryProtect(memory_->GuestToHost(a), run, access));
    EXPECT_EQ(access, PageAccess::kReadOnly);
    uint32_t old_protect = 0;
    ASSERT_TRUE(heap->Protect(a, page, kRw, &old_protect));
    EXPECT_EQ(old_protect, kGuestProtectRead) << "the old protection comes from the tables";
    // A read-only commit.
    uint32_t b = 0;
    ASSERT_TRUE(heap->Alloc(page, 0, kGuestAllocReserveCommit, kGuestProtectRead, false, &b));
    EXPECT_TRUE(test::ProbeWrite(memory_->PhysicalToHost(heap->ToPhysicalAddress(b))));
    EXPECT_FALSE(test::ProbeWrite(memory_->GuestToHost(b)));
    // A release with protect_on_release.
    const uint32_t b_physical = heap->ToPhysicalAddress(b);
    cvars::protect_on_release = true;
    const bool released = heap->Release(b);
    cvars::protect_on_release = false;
    ASSERT_TRUE(released);
    EXPECT_TRUE(test::ProbeWrite(memory_->PhysicalToHost(b_physical)));
    ASSERT_TRUE(heap->Release(a));
  }
}

TEST_F(MemoryTest, SecondMemoryCannotInstallItsHandler) {
  runtime::MMIOHandler* installed = runtime::MMIOHandler::global_handler_;
  ASSERT_NE(installed, nullptr);
  LogCapture log;
  {
    Memory second;
    EXPECT_FALSE(second.Initialize());
  }
  EXPECT_TRUE(log.Has("Unable to install MMIO handlers"));
  EXPECT_EQ(runtime::MMIOHandler::global_handler_, installed);
  EXPECT_EQ(Memory::active(), memory_.get());
}

TEST_F(MemoryTest, ReportFileListsHeapsAndPhysicalRegionsBySize) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  memory_->DumpHeapSummary(file, nullptr);
  std::string text = ReadWholeFile(file);
  std::fclose(file);
  EXPECT_NE(text.find("heap v00000000 guest          00000000-2FFFFFFF free="), std::string::npos)
      << text;
  EXPECT_NE(text.find("heap physical (512 MB)        00000000-1FFFFFFF"), std::string::npos);
  EXPECT_NE(text.find("regions of heap 00000000-1FFFFFFF (page 0x1000):\n"), std::string::npos);
  EXPECT_NE(text.find("  00000000     16384 KB\n"), std::string::npos);
  EXPECT_NE(text.find("  1FCB0000      3328 KB\n"), std::string::npos);
  EXPECT_NE(text.find("  1FFF0000        64 KB\n"), std::string::npos);
  EXPECT_NE(text.find("  size <64KB   regions=0 total=0.0 MB\n"), std::string::npos);
  EXPECT_NE(text.find("  size <1MB    regions=1 total=0.1 MB\n"), std::string::npos);
  EXPECT_NE(text.find("  size <4MB    regions=1 total=3.2 MB\n"), std::string::npos);
  EXPECT_NE(text.find("  size >=16MB  regions=1 total=16.0 MB\n"), std::string::npos);

  // The freeze report's guest-state section is the same summary.
  file = std::tmpfile();
  diagnostics::freeze_logger::WriteGuestState(file, 0);
  EXPECT_NE(ReadWholeFile(file).find("heap v90000000 xex"), std::string::npos);
  std::fclose(file);
}

TEST_F(MemoryTest, HeapStatisticsCountReservedPages) {
  BaseHeap* heaps[] = {memory_->vE0000000(), memory_->vA0000000(), memory_->vC0000000()};
  uint32_t unreserved = 0, reserved = 0, units = 0, bytes = 0;
  Memory::AccumulateHeapStats(heaps, 3, &unreserved, &reserved, &units, &bytes);
  // vA: 0x340000 bytes in 52 pages of 64 KiB; vC: one 16 MiB page; vE: none.
  EXPECT_EQ(reserved, 52u + 1u);
  EXPECT_EQ(bytes, 0x340000u + 0x1000000u);
  EXPECT_EQ(units, bytes / 4096);
  EXPECT_EQ(unreserved + reserved, 0x1FD00u + 0x2000u + 0x20u);
}

TEST(MemoryLifetime, FreezeProviderWithoutMemoryAndDestroyDuringSummaryThread) {
  LogCapture log;
  cvars::log_heap_summary_seconds = 1;
  auto memory = std::make_unique<Memory>();
  ASSERT_TRUE(memory->Initialize());
  cvars::log_heap_summary_seconds = 0;
  // Wait (loosely) for the first periodic summary, then destroy while the thread runs.
  for (int i = 0; i < 100 && log.Count("[heap-summary] periodic") < 7; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(log.Count("[heap-summary] periodic v00000000 guest: 00000000-2FFFFFFF"), 1);
  memory.reset();
  EXPECT_EQ(Memory::active(), nullptr);

  std::FILE* file = std::tmpfile();
  diagnostics::freeze_logger::WriteGuestState(file, 0);
  EXPECT_EQ(ReadWholeFile(file), "(no memory)\n");
  std::fclose(file);
}

// Holds the first thread that logs a line containing "[heap-summary] periodic" until released.
class HoldingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void WaitUntilHolding() {
    std::unique_lock lock(state_mutex_);
    state_changed_.wait(lock, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard lock(state_mutex_);
    released_ = true;
    state_changed_.notify_all();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find("[heap-summary] periodic") ==
        std::string_view::npos) {
      return;
    }
    std::unique_lock lock(state_mutex_);
    holding_ = true;
    state_changed_.notify_all();
    state_changed_.wait(lock, [&] { return released_; });
  }
  void flush_() override {}

 private:
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool holding_ = false;
  bool released_ = false;
};

// The summary thread uses the Memory only under the active-memory lock, so destroying the Memory
// waits for a summary in progress: here one held inside its first log line.
TEST(MemoryLifetime, DestructionWaitsForASummaryInProgress) {
  auto sink = std::make_shared<HoldingSink>();
  AddLogSink(sink);
  cvars::log_heap_summary_seconds = 1;
  auto memory = std::make_unique<Memory>();
  const bool initialized = memory->Initialize();
  cvars::log_heap_summary_seconds = 0;
  ASSERT_TRUE(initialized);
  sink->WaitUntilHolding();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    memory.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool destroyed_while_held = destroyed.load();
  sink->Release();
  destroyer.join();  // the sink stays attached, passive once released
  EXPECT_FALSE(destroyed_while_held);
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(Memory::active(), nullptr);
}

void TouchZeroPage() {
  Memory memory;
  if (!memory.Initialize()) return;
  volatile uint8_t* p = memory.GuestToHost(0x10);
  (void)*p;
}

#if defined(QOV_SANITIZER_ADDRESS) || defined(QOV_SANITIZER_THREAD)
TEST(MemoryDeathTest, ZeroPageFaultIsPassedOn) { EXPECT_DEATH(TouchZeroPage(), ""); }
#else
TEST(MemoryDeathTest, ZeroPageFaultIsPassedOn) {
  EXPECT_EXIT(TouchZeroPage(), ::testing::KilledBySignal(SIGSEGV), "");
}
#endif

uint32_t ReadRegister(void*, void* context, uint32_t address) {
  return *static_cast<uint32_t*>(context) + (address & 0xFFFF);
}
void WriteRegister(void*, void* context, uint32_t address, uint32_t value) {
  *static_cast<uint32_t*>(context) = value;
}

TEST_F(MemoryTest, DeviceWindowsMatchByMaskAndTheHandlerIsUnique) {
  runtime::MMIOHandler* handler = runtime::MMIOHandler::global_handler_;
  ASSERT_EQ(handler, memory_->mmio_handler());
  uint32_t register_value = 0x1000;
  ASSERT_TRUE(memory_->AddVirtualMappedRange(0x7FC80000, 0xFFFF0000, 0xFFFF, &register_value,
                                             ReadRegister, WriteRegister));
  uint32_t value = 0xDEAD;
  EXPECT_TRUE(handler->CheckLoad(0x7FC8FFFF, &value));
  EXPECT_EQ(value, 0x1000u + 0xFFFF);
  value = 0xDEAD;
  EXPECT_FALSE(handler->CheckLoad(0x7FC90000, &value));
  EXPECT_EQ(value, 0xDEADu);
  EXPECT_TRUE(handler->CheckStore(0x7FC80010, 7));
  EXPECT_EQ(register_value, 7u);
  EXPECT_FALSE(handler->CheckStore(0x7FC90000, 9));
  // The window's host pages have no access, so only the handler reaches them.
  EXPECT_FALSE(test::ProbeRead(memory_->GuestToHost(0x7FC80000)));
  EXPECT_EQ(runtime::MMIOHandler::Install(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr),
            nullptr);
  EXPECT_EQ(runtime::MMIOHandler::global_handler_, handler);
}

TEST_F(MemoryTest, StaleVirtualProtectionIsRepairedOnce) {
  uint32_t a = 0;
  ASSERT_TRUE(memory_->v40000000()->Alloc(0x10000, 0, 3, kRw, false, &a));
  uint8_t* host = memory_->GuestToHost(a);
  // The host page went read-only behind the heap's back: the fault handler repairs it.
  const uint64_t recoveries = diagnostics::freeze_logger::GetMemoryRecoveryStats(0).count;
  ASSERT_TRUE(memory::Protect(host, 0x1000, PageAccess::kReadOnly));
  ResetRecoveryListsForTesting();
  LogCapture log;
  EXPECT_TRUE(test::ProbeWrite(host));
  // Logged the first time this host page is repaired; a second repair of it is silent.
  EXPECT_EQ(log.Count("Recovered stale guest-virtual page protection"), 1);
  ASSERT_TRUE(memory::Protect(host, 0x1000, PageAccess::kReadOnly));
  EXPECT_TRUE(test::ProbeWrite(host));
  EXPECT_EQ(log.Count("Recovered stale guest-virtual page protection"), 1);
  EXPECT_EQ(diagnostics::freeze_logger::GetMemoryRecoveryStats(0).count, recoveries + 2);
  EXPECT_EQ(diagnostics::freeze_logger::GetMemoryRecoveryStats(0).last_guest_address, a);
}

}  // namespace
}  // namespace qov::memory
