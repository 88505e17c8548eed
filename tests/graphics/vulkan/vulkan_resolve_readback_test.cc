// The copy operation's read-back of resolved ranges on lavapipe under the validation layer (with
// synchronization validation): a fake resolve fills the written range of the shared memory
// buffer with a known byte, and the guest memory behind it shows what each read-back mode
// delivered and when. Also the read-back cache's eviction with copies still in flight, the
// refused ranges past guest physical memory, the range switch and the census's copy phase.

#include "graphics/vulkan/vulkan_resolve_readback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "core/rate_census.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "system/memory.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan {
namespace {

using testing::TestCommandProcessor;
using Mode = VulkanResolveReadback::ReadbackResolveMode;
using BufferUsage = VulkanSharedMemory::BufferUsage;

constexpr VkPipelineStageFlags kGuestStages =
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;

// Writes `fill` over the next range given to it, at the physical address the render target cache
// would write, through an upload copied into the shared memory buffer.
class FakeResolver final : public VulkanResolveReadback::Resolver {
 public:
  FakeResolver(TestCommandProcessor& cp, VulkanSharedMemory& shared) : cp_(cp), shared_(shared) {}

  void Next(uint32_t address, uint32_t length, uint8_t fill, bool result = true) {
    address_ = address;
    length_ = length;
    fill_ = fill;
    result_ = result;
  }

  bool Resolve(uint32_t& written_address_out, uint32_t& written_length_out) override {
    ++calls;
    written_address_out = address_;
    written_length_out = length_;
    const uint32_t physical = address_ & 0x1FFFFFFF;
    if (length_ != 0 && uint64_t(physical) + length_ <= 0x20000000) {
      VkBuffer upload_buffer;
      VkDeviceSize upload_offset;
      uint8_t* upload = cp_.RequestUpload(length_, 256, upload_buffer, upload_offset);
      EXPECT_NE(upload, nullptr);
      if (upload) {
        std::memset(upload, fill_, length_);
        shared_.TransitionUsage(BufferUsage::kTransferWrite, physical, length_);
        cp_.FlushPendingBarriers();
        *cp_.recorded_command_buffer().AppendCopyBuffer(upload_buffer, shared_.buffer(), 1) = {
            upload_offset, physical, length_};
      }
    }
    return result_;
  }

  uint32_t calls = 0;

 private:
  TestCommandProcessor& cp_;
  VulkanSharedMemory& shared_;
  uint32_t address_ = 0;
  uint32_t length_ = 0;
  uint8_t fill_ = 0;
  bool result_ = true;
};

class VulkanResolveReadbackTest : public ui::vulkan::testing::VulkanTest {
 protected:
  VulkanResolveReadbackTest() : VulkanTest(Options::OffscreenSynchronized()) {}

  void SetUp() override {
    VulkanTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(memory_.Initialize());
    trace_writer_ = std::make_unique<TraceWriter>(memory_.physical_membase(), false);
    cp_ = std::make_unique<TestCommandProcessor>(device());
    ASSERT_TRUE(cp_->initialized());
    shared_ = std::make_unique<VulkanSharedMemory>(*cp_, memory_, *trace_writer_, kGuestStages);
    VulkanSharedMemory* shared = shared_.get();
    cp_->AddHooks(
        {.end_submission = [shared] { shared->EndSubmission(); },
         .completed_submission_updated = [shared] { shared->CompletedSubmissionUpdated(); }});
    ASSERT_TRUE(shared_->Initialize());
    resolver_ = std::make_unique<FakeResolver>(*cp_, *shared_);
    readback_ = std::make_unique<VulkanResolveReadback>(*cp_, *shared_, registers_,
                                                        memory_.physical_membase(), *resolver_);
  }
  void TearDown() override {
    if (cp_) {
      cp_->ReleaseSubmissions();
      cp_->EndSubmission(false);
      cp_->AwaitAllSubmissionsCompleted();
    }
    readback_.reset();
    resolver_.reset();
    shared_.reset();
    cp_.reset();
    VulkanTest::TearDown();
  }

  // Commits guest physical pages (through the 0xA0000000 window, 64 KiB at a time) and returns
  // their host view; null when they cannot be committed.
  uint8_t* CommitGuest(uint32_t physical, uint32_t length) {
    memory::PhysicalHeap* window = memory_.vA0000000();
    const uint32_t guest = window->FromPhysicalAddress(physical);
    for (uint32_t offset = 0; offset < length; offset += 0x10000) {
      if (!window->AllocFixed(guest + offset, 0x10000, 0, memory::kGuestAllocReserveCommit,
                              memory::kGuestProtectRead | memory::kGuestProtectWrite)) {
        ADD_FAILURE() << "guest pages at " << std::hex << physical + offset;
        return nullptr;
      }
    }
    return memory_.GuestToHost(guest);
  }

  // One copy of `length` bytes at `address` that the resolve fills with `fill`.
  bool Copy(Mode mode, uint32_t address, uint32_t length, uint8_t fill, bool result = true) {
    resolver_->Next(address, length, fill, result);
    return readback_->IssueCopy(mode);
  }

  // Whether all `length` bytes at `host` equal `value`.
  static bool AllEqual(const uint8_t* host, uint32_t length, uint8_t value) {
    for (uint32_t i = 0; i < length; ++i) {
      if (host[i] != value) {
        return false;
      }
    }
    return true;
  }

  memory::Memory memory_;
  RegisterFile registers_;
  std::unique_ptr<TraceWriter> trace_writer_;
  std::unique_ptr<TestCommandProcessor> cp_;
  std::unique_ptr<VulkanSharedMemory> shared_;
  std::unique_ptr<FakeResolver> resolver_;
  std::unique_ptr<VulkanResolveReadback> readback_;
};

TEST(VulkanResolveReadbackSizeTest, RoundsToCoarseSteps) {
  struct Case {
    uint32_t length;
    uint64_t size;
  };
  for (const Case& c :
       {Case{1, 0x40000}, Case{0x40000, 0x40000}, Case{0x40001, 0x80000}, Case{0xFFFFF, 0x100000},
        Case{0x100000, 0x100000}, Case{0x180000, 0x200000}, Case{0x3FFFFF, 0x400000},
        Case{0x400000, 0x1000000}, Case{0x500000, 0x1000000}, Case{0x1000001, 0x2000000},
        Case{0xFFFFFFFF, 0x100000000}}) {
    EXPECT_EQ(VulkanResolveReadback::RoundReadbackBufferSize(c.length), c.size)
        << std::hex << c.length;
  }
}

// Per mode, what guest memory holds after each of three resolves of one range (0x11, 0x22, 0x33)
// when the guest overwrote it with 0xEE before each. "Fast" hands over the previous resolve's
// data once its copy completed: the first resolve has none and waits; the second one's copy is
// still in the open submission when the third comes, so the third waits too.
TEST_F(VulkanResolveReadbackTest, ModesDeliverTheirResolves) {
  constexpr uint32_t kAddress = 0x04100000;
  constexpr uint32_t kLength = 0x3000;
  uint8_t* guest = CommitGuest(kAddress, 0x10000);
  ASSERT_NE(guest, nullptr);
  struct Case {
    Mode mode;
    uint8_t expected[3];
  };
  for (const Case& c :
       {Case{Mode::kNone, {0xEE, 0xEE, 0xEE}}, Case{Mode::kFast, {0x11, 0x11, 0x33}},
        Case{Mode::kSome, {0x11, 0xEE, 0xEE}}, Case{Mode::kFull, {0x11, 0x22, 0x33}}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    readback_->Shutdown();
    const uint8_t fills[3] = {0x11, 0x22, 0x33};
    for (int i = 0; i < 3; ++i) {
      std::memset(guest, 0xEE, kLength);
      ASSERT_TRUE(Copy(c.mode, kAddress, kLength, fills[i]));
      EXPECT_TRUE(AllEqual(guest, kLength, c.expected[i]))
          << "resolve " << i << ": " << std::hex << int(guest[0]);
      EXPECT_EQ(guest[kLength], 0) << "past the range";
    }
  }
  // A fourth "fast" resolve finds the third's copy completed and delivers it without waiting.
  std::memset(guest, 0xEE, kLength);
  ASSERT_TRUE(Copy(Mode::kFast, kAddress, kLength, 0x44));
  EXPECT_TRUE(AllEqual(guest, kLength, 0x33));
  EXPECT_TRUE(cp_->submission_open()) << "the fast path does not submit";
}

// Both sides of the read-back use the masked physical address, and a range ending past guest
// physical memory is not read back (the resolve's result stands).
TEST_F(VulkanResolveReadbackTest, MasksAddressesAndRefusesRangesPastPhysicalMemory) {
  uint8_t* guest = CommitGuest(0x04300000, 0x10000);
  ASSERT_NE(guest, nullptr);
  ASSERT_TRUE(Copy(Mode::kFull, 0xA4300000, 0x800, 0x5A));
  EXPECT_TRUE(AllEqual(guest, 0x800, 0x5A));

  struct Case {
    uint32_t address;
    uint32_t length;
  };
  for (const Case& c :
       {Case{0x1FFFF000, 0x1001}, Case{0xFFFFF000, 0x2000}, Case{0x00000000, 0xFFFFFFFF}}) {
    EXPECT_TRUE(Copy(Mode::kFull, c.address, c.length, 0x77)) << std::hex << c.address;
    EXPECT_FALSE(readback_->HasCacheEntry(c.address, c.length)) << std::hex << c.address;
  }
}

// Eviction at frame start: beyond 256 entries the least recently used go, and entries unused
// for 60 frames go, but never while one of their copies is still on the GPU.
TEST_F(VulkanResolveReadbackTest, EvictionKeepsEntriesWithCopiesInFlight) {
  constexpr uint32_t kEntries = 300;
  constexpr uint32_t kInFlight = 10;
  constexpr uint32_t kLength = 0x100;
  ASSERT_NE(CommitGuest(0x04400000, kEntries * 0x1000), nullptr);
  auto address_of = [](uint32_t i) { return 0x04400000 + i * 0x1000; };
  for (uint32_t i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(Copy(Mode::kFull, address_of(i), kLength, uint8_t(i)));
  }
  // The lowest-keyed entries get a second copy that stays in flight.
  for (uint32_t i = 0; i < kInFlight; ++i) {
    ASSERT_TRUE(Copy(Mode::kSome, address_of(i), kLength, 0xAB));
  }
  ASSERT_TRUE(cp_->HoldSubmissions());
  ASSERT_TRUE(cp_->EndSubmission(false));
  ASSERT_EQ(readback_->cache_entry_count(), kEntries);

  readback_->EvictReadbackBuffers();
  EXPECT_EQ(readback_->cache_entry_count(), VulkanResolveReadback::kMaxCacheEntries);
  for (uint32_t i = 0; i < kInFlight; ++i) {
    EXPECT_TRUE(readback_->HasCacheEntry(address_of(i), kLength)) << i;
  }

  // 61 frames later every entry is stale; those in flight stay.
  for (int frame = 0; frame < 61; ++frame) {
    ASSERT_TRUE(cp_->BeginSubmission(true));
    ASSERT_TRUE(cp_->EndSubmission(true));
  }
  readback_->EvictReadbackBuffers();
  EXPECT_EQ(readback_->cache_entry_count(), kInFlight);

  cp_->ReleaseSubmissions();
  ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
  readback_->EvictReadbackBuffers();
  EXPECT_EQ(readback_->cache_entry_count(), 0u);
}

// The copy phase is entered once and left by every copy while the census counts, also by a
// copy whose resolve failed and one that waits for the GPU.
TEST_F(VulkanResolveReadbackTest, EachCopyEntersTheCopyPhaseOnce) {
  namespace census = diagnostics::rate_census;
  ASSERT_NE(CommitGuest(0x04500000, 0x10000), nullptr);
  census::testing::SetEnabled(true);
  auto& fields = census::detail::Fields();
  const uint64_t entries_before = fields.phase_entries[census::kPhaseCopy].load();
  const uint32_t depth_before = fields.phase_depth;
  EXPECT_TRUE(Copy(Mode::kNone, 0x04500000, 0x100, 1));
  EXPECT_TRUE(Copy(Mode::kFull, 0x04500000, 0x100, 2));
  EXPECT_FALSE(Copy(Mode::kFull, 0x04500000, 0x100, 3, /*result=*/false));
  EXPECT_FALSE(Copy(Mode::kNone, 0x04500000, 0x100, 3, /*result=*/false));
  census::testing::SetEnabled(false);
  EXPECT_EQ(fields.phase_entries[census::kPhaseCopy].load() - entries_before, 4u);
  EXPECT_EQ(fields.phase_depth, depth_before);
  // Off, nothing is entered.
  EXPECT_TRUE(Copy(Mode::kNone, 0x04500000, 0x100, 4));
  EXPECT_EQ(fields.phase_entries[census::kPhaseCopy].load() - entries_before, 4u);
}

// At a draw resolution scale above 1 the resolved data lives in the scaled resolve buffer, which
// the read-back does not read yet: nothing reaches guest memory and no buffer is made.
TEST_F(VulkanResolveReadbackTest, ScaledResolvesAreNotReadBack) {
  uint8_t* guest = CommitGuest(0x04700000, 0x10000);
  ASSERT_NE(guest, nullptr);
  readback_->SetDrawResolutionScale(2, 1);
  for (Mode mode : {Mode::kFast, Mode::kSome, Mode::kFull}) {
    EXPECT_TRUE(Copy(mode, 0x04700000, 0x1000, 0x99));
  }
  EXPECT_TRUE(AllEqual(guest, 0x1000, 0));
  EXPECT_EQ(readback_->cache_entry_count(), 0u);
}

// Tearing the read-back down while its copies are still on the GPU hands the buffers to the
// processor's deferred destruction (the validation layer reports a buffer destroyed in use).
TEST_F(VulkanResolveReadbackTest, TeardownWithCopiesInFlight) {
  uint8_t* guest = CommitGuest(0x04800000, 0x10000);
  ASSERT_NE(guest, nullptr);
  ASSERT_TRUE(Copy(Mode::kFull, 0x04800000, 0x2000, 0x12));
  ASSERT_TRUE(Copy(Mode::kSome, 0x04800000, 0x2000, 0x34));
  ASSERT_TRUE(cp_->HoldSubmissions());
  ASSERT_TRUE(cp_->EndSubmission(false));
  ASSERT_EQ(cp_->GetSubmissionsInFlight(), 1u);
  readback_.reset();
  cp_->ReleaseSubmissions();
  ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
  EXPECT_TRUE(AllEqual(guest, 0x2000, 0x12));
}

// BRENMOOR_READBACK_RANGE, read once per process: only resolves overlapping the range are read
// back, also after the variable changed.
TEST_F(VulkanResolveReadbackTest, RangeSwitchFiltersReadbacks) {
  qov::testing::ExpectInFreshProcess([this]() -> std::string {
    qov::testing::ChildChecks checks;
    setenv("BRENMOOR_READBACK_RANGE", "1F000000-1F800000", 1);
    uint8_t* low = CommitGuest(0x04600000, 0x10000);
    uint8_t* below = CommitGuest(0x1EFF0000, 0x10000);
    uint8_t* inside = CommitGuest(0x1F000000, 0x10000);
    uint8_t* last = CommitGuest(0x1F7F0000, 0x10000);
    uint8_t* past = CommitGuest(0x1F800000, 0x10000);
    if (!low || !below || !inside || !last || !past) {
      return "guest pages cannot be committed";
    }
    checks.Check(Copy(Mode::kFull, 0x04600000, 0x1000, 0x11), "outside: result");
    checks.Check(AllEqual(low, 0x1000, 0), "outside: not read back");
    checks.Check(Copy(Mode::kFull, 0x1EFFF000, 0x1000, 0x22), "ends at the start: result");
    checks.Check(AllEqual(below + 0xF000, 0x1000, 0), "ends at the start: not read back");
    checks.Check(Copy(Mode::kFull, 0x1EFFF000, 0x1001, 0x23), "one byte in");
    checks.Check(AllEqual(below + 0xF000, 0x1000, 0x23), "one byte in: read back");
    checks.Check(Copy(Mode::kFull, 0x1F000000, 0x1000, 0x33), "inside");
    checks.Check(AllEqual(inside, 0x1000, 0x33), "inside: read back");
    checks.Check(Copy(Mode::kFull, 0x1F7FF000, 0x1000, 0x44), "last page");
    checks.Check(AllEqual(last + 0xF000, 0x1000, 0x44), "last page: read back");
    checks.Check(Copy(Mode::kFull, 0x1F800000, 0x1000, 0x55), "at the end");
    checks.Check(AllEqual(past, 0x1000, 0), "at the end: not read back");
    setenv("BRENMOOR_READBACK_RANGE", "0", 1);
    checks.Check(Copy(Mode::kFull, 0x04600000, 0x1000, 0x66), "after the change");
    checks.Check(AllEqual(low, 0x1000, 0), "after the change: still filtered");
    cp_->AwaitAllSubmissionsCompleted();
    return checks.failures();
  });
}

// BRENMOOR_RESOLVE_LOG's line names the frame, the written range and the copy registers, for
// non-empty resolves only; BRENMOOR_READWATCH_MIN arms the read watch from that length on, which
// here only says once that it is unsupported.
TEST_F(VulkanResolveReadbackTest, ResolveLogAndReadWatch) {
  qov::testing::ExpectInFreshProcess([this]() -> std::string {
    qov::testing::ChildChecks checks;
    setenv("BRENMOOR_RESOLVE_LOG", "1", 1);
    setenv("BRENMOOR_READWATCH_MIN", "4096", 1);
    registers_.Set(reg::RB_COPY_DEST_BASE, 0x04900000);
    // Format 6 (bits 7-12), array (bit 3); pitch 1280 and height 720; source select 3.
    registers_.Set(reg::RB_COPY_DEST_INFO, (6u << 7) | (1u << 3) | 0xFFFFE007u);
    registers_.Set(reg::RB_COPY_DEST_PITCH, 1280u | (720u << 16) | 0xC000C000u);
    registers_.Set(reg::RB_COPY_CONTROL, 0xFFFFFFF3u);
    test::LogCapture capture;
    checks.Check(Copy(Mode::kNone, 0x04900000, 0, 0), "empty");
    checks.Check(!capture.Has("[resolve]"), "no line for an empty resolve");
    checks.Check(Copy(Mode::kNone, 0x04900000, 0xFFF, 0), "small");
    checks.Check(Copy(Mode::kNone, 0x04900000, 0x1000, 0), "at the minimum");
    checks.Check(Copy(Mode::kNone, 0x04900000, 0x2000, 0), "above the minimum");
    const uint64_t frame = cp_->GetCurrentFrame();
    checks.Check(capture.Count("[resolve] frame=" + std::to_string(frame) +
                               " dest=04900000 len=4096 base=04900000 fmt=6 pitch=1280 "
                               "height=720 array=1 src_select=3") == 1,
                 "the line of the 4096-byte resolve");
    checks.Check(capture.Count("[resolve]") == 3, "a line per non-empty resolve");
    checks.Check(capture.Count("[readwatch] diagnostic is unsupported") == 1,
                 "the read watch, once");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
