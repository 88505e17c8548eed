// The upload buffer pool: its page arithmetic on lavapipe (whose only memory type is host-cached,
// so every page here also shows that a cached type is taken when no other is host-visible), a
// round trip of 200 submissions through the GPU, and the flushed ranges of non-coherent memory
// on the fake device.

#include "ui/vulkan/vulkan_upload_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/log_capture.h"
#include "support/device_function_hook.h"
#include "support/fake_memory.h"
#include "support/vulkan_test_fixture.h"
#include "ui/vulkan/submission_tracker.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan {
namespace {

using qov::test::LogCapture;
using testing::DeviceFunctionHook;
using testing::FakeMemory;
using testing::FakeNonCoherentDevice;
using Functions = VulkanDevice::Functions;

// The 64-bit operand keeps products such as 3 * kMiB in 64-bit arithmetic.
constexpr uint64_t kMiB = uint64_t(1) << 20;

// Adds nothing to the base fixture, which supplies device(); it gives the table test and the round
// trip a common suite.
class UploadBufferPoolTest : public testing::VulkanTest {};

// One call on the pool together with its expected result. The helpers below fill the fields by
// position, so reordering the fields means changing the helpers as well.
struct Step {
  enum Op { kRequest, kPartial, kReclaim, kRestart };
  Op op;
  // For kReclaim this is the completed submission index rather than the one being recorded.
  uint64_t submission = 0;
  uint64_t size = 0;
  uint64_t alignment = 1;
  // The page that serves the request, numbered by first appearance; -1: refused.
  int page = -1;
  uint64_t offset = 0;
  // RequestPartial: the amount obtained.
  uint64_t obtained = 0;
};

// The offset defaults to 0, so a row that leaves it out still checks that the region starts at the
// beginning of its page.
Step Request(uint64_t submission, uint64_t size, uint64_t alignment, int page,
             uint64_t offset = 0) {
  return {Step::kRequest, submission, size, alignment, page, offset};
}
// Both the offset and the obtained size are spelled out, since a partial request may return less
// than was asked, or more after rounding up to the alignment.
Step Partial(uint64_t submission, uint64_t size, uint64_t alignment, int page, uint64_t offset,
             uint64_t obtained) {
  return {Step::kPartial, submission, size, alignment, page, offset, obtained};
}
Step Reclaim(uint64_t completed) {
  return {Step::kReclaim, completed};
}
Step Restart() {
  return {Step::kRestart};
}

// A sequence of calls on a fresh pool, with the page size and buffer count expected once all steps
// have run.
struct ArithmeticCase {
  const char* name;
  // What the constructor is given; page_size below is what the pool must report. A request for
  // 1000 ends as 1024, while 1088 stays as it is.
  uint64_t requested_page_size;
  std::vector<Step> steps;
  uint64_t page_size;
  // Counts the vkCreateBuffer calls, so a buffer made before its memory is refused counts as well,
  // which is why the case with no memory type expects 1.
  int buffers_created;
  // The memory requirements allow no memory type at all.
  bool no_host_visible = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ArithmeticCase& c, std::ostream* os) {
  *os << c.name;
}

// In the retirement case, page 0 holds 1 MiB for submission 1, and the next 1.5 MiB do not fit, so
// page 1 opens. Its remaining 0.5 MiB cannot take 1 MiB, so page 2 opens. Reclaim(1) frees page 0,
// which then serves 1.5 MiB at offset 0, leaving three buffers in total. In the sharing case, 100
// bytes aligned to 256 occupy the full 256, so the third request, with alignment 0, starts at 512.
const ArithmeticCase kArithmeticCases[] = {
    {"OversizeRefusedExactPageTakesAFreshPage",
     2 * kMiB,
     {Request(1, 100, 1, 0), Request(1, 2 * kMiB + 1, 1, -1), Request(1, 2 * kMiB, 1, 1, 0)},
     2 * kMiB,
     2},
    {"AlignedRequestsShareAPage",
     2 * kMiB,
     {Request(1, 100, 256, 0, 0), Request(1, 100, 256, 0, 256), Request(1, 1, 0, 0, 512)},
     2 * kMiB,
     1},
    {"RetiredPageReturnsAtItsLastSubmission",
     2 * kMiB,
     {Request(1, kMiB, 1, 0), Request(2, kMiB + kMiB / 2, 1, 1),  // page 0 retired at 1
      Reclaim(0),                                                 // not yet
      Request(3, kMiB, 1, 2),                                     // page 1 retired at 2
      Reclaim(1),                                                 // page 0 back
      Request(3, kMiB + kMiB / 2, 1, 0, 0)},
     2 * kMiB,
     3},
    {"PartialTakesTheRestThenAFreshPage",
     2 * kMiB,
     {Request(1, kMiB + kMiB / 2, 256, 0), Partial(1, 3 * kMiB, 256, 0, kMiB + kMiB / 2, kMiB / 2),
      Partial(1, 2 * kMiB + kMiB / 2, 256, 1, 0, 2 * kMiB),
      Partial(1, kMiB / 2, 256, 2, 0, kMiB / 2)},
     2 * kMiB,
     3},
    {"PartialRoomRoundedDownToTheAlignment",
     4096,
     {Request(1, 1000, 1, 0), Partial(1, 8192, 1024, 0, 1024, 3072),
      Partial(1, 100, 1024, 1, 0, 1024)},
     4096,
     2},
    // A page that is not a multiple of the alignment gives pieces of what aligned fits, and an
    // alignment larger than the page gives nothing (never an empty piece).
    {"PartialPiecesOfAPageNotAMultipleOfTheAlignment",
     1088,
     {Partial(1, 5000, 256, 0, 0, 1024), Partial(1, 5000, 256, 1, 0, 1024),
      Partial(1, 100, 2048, -1, 0, 0), Request(1, 100, 2048, -1)},
     1088,
     2},
    {"RequestedPageSizeRoundedUpToTheAtom",
     1000,
     {Request(1, 1024, 1, 0, 0), Request(1, 1025, 1, -1)},
     1024,
     1},
    {"RestartWithNothingSubmittedKeepsTheOrder",
     2 * kMiB,
     {Request(1, kMiB + kMiB / 2, 1, 0), Request(1, kMiB + kMiB / 2, 1, 1),
      Request(1, kMiB + kMiB / 2, 1, 2), Reclaim(1),  // writable: 2 (current), 0, 1
      Restart(), Request(1, kMiB, 1, 0), Request(1, kMiB + kMiB / 2, 1, 1),
      Request(1, kMiB + kMiB / 2, 1, 3)},
     2 * kMiB,
     4},
    {"RestartMakesSubmittedPagesWritableAtZero",
     2 * kMiB,
     {Request(5, kMiB + kMiB / 2, 1, 0), Request(6, kMiB + kMiB / 2, 1, 1),
      Request(7, kMiB + kMiB / 2, 1, 2), Restart(), Reclaim(0), Request(1, kMiB, 1, 0),
      Request(1, kMiB + kMiB / 2, 1, 1)},
     2 * kMiB,
     3},
    {"NoHostVisibleTypeRefusedOnceAndNeverRetried",
     2 * kMiB,
     {Request(1, 100, 1, -1), Request(1, 100, 1, -1), Partial(1, 100, 1, -1, 0, 0)},
     2 * kMiB,
     1,
     true},
};

// Combines the device fixture with the table parameter, so each row runs as its own test on its
// own pool.
class UploadBufferPoolArithmetic : public UploadBufferPoolTest,
                                   public ::testing::WithParamInterface<ArithmeticCase> {};

// Replays the steps and compares which page, offset and size come back. Pages are known only by
// their VkBuffer, so the test numbers them as they first appear. For the 4096-byte case, 1000 used
// bytes push a 1024-aligned piece to offset 1024, which leaves 3072 bytes to obtain; the next
// request for 100 opens page 1 and obtains 1024.
TEST_P(UploadBufferPoolArithmetic, Steps) {
  const ArithmeticCase& c = GetParam();
  int buffers_created = 0;
  // Both hooks are declared before the pool, so they are destroyed after it and cover its whole
  // lifetime. The lambda forwards to the original function, so real buffers are still made.
  DeviceFunctionHook<&Functions::vkCreateBuffer> create(
      device(),
      [&](VkDevice d, const VkBufferCreateInfo* i, const VkAllocationCallbacks* a, VkBuffer* b) {
        ++buffers_created;
        return decltype(create)::Original()(d, i, a, b);
      });
  DeviceFunctionHook<&Functions::vkGetBufferMemoryRequirements> requirements(
      device(), [&](VkDevice d, VkBuffer b, VkMemoryRequirements* r) {
        // The original must fill the structure first, or it would overwrite the cleared type mask.
        decltype(requirements)::Original()(d, b, r);
        if (c.no_host_visible) {
          r->memoryTypeBits = 0;
        }
      });
  LogCapture log;
  VulkanUploadBufferPool pool(device(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, c.requested_page_size);
  std::vector<VkBuffer> pages;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i);
    VkBuffer buffer = VK_NULL_HANDLE;
    // All-ones starting values cannot be mistaken for a valid result, so an output left unwritten
    // fails the comparison.
    VkDeviceSize offset = ~VkDeviceSize(0), obtained = ~VkDeviceSize(0);
    uint8_t* pointer = nullptr;
    switch (step.op) {
      case Step::kRequest:
        pointer = pool.Request(step.submission, step.size, step.alignment, buffer, offset);
        break;
      case Step::kPartial:
        pointer = pool.RequestPartial(step.submission, step.size, step.alignment, buffer, offset,
                                      obtained);
        break;
      case Step::kReclaim:
        pool.Reclaim(step.submission);
        // Moves on to the next step, since this operation returns no buffer to check.
        continue;
      case Step::kRestart:
        pool.RestartSubmissionNumbering();
        continue;
    }
    // A refusal is recognised by the null pointer, and no page number is assigned for it.
    if (step.page < 0) {
      EXPECT_EQ(pointer, nullptr);
      continue;
    }
    ASSERT_NE(pointer, nullptr);
    auto found = std::find(pages.begin(), pages.end(), buffer);
    // For an unseen buffer this equals the current size, which is the number it receives when
    // appended. With two pages known, a third buffer becomes page 2, and the first one is still
    // found as 0.
    const int page = int(found - pages.begin());
    if (found == pages.end()) {
      pages.push_back(buffer);
    }
    EXPECT_EQ(page, step.page);
    EXPECT_EQ(offset, step.offset);
    if (step.op == Step::kPartial) {
      EXPECT_EQ(obtained, step.obtained);
    }
    // The region is writable memory of the page.
    pointer[0] = 0x5A;
    // The last byte of a partial piece follows from the obtained size, as 100 bytes asked at
    // alignment 1024 give 1024. Served sizes in the table are at least 1, so the index does not
    // wrap.
    pointer[(step.op == Step::kPartial ? obtained : step.size) - 1] = 0xA5;
  }
  EXPECT_EQ(pool.page_size(), c.page_size);
  EXPECT_EQ(buffers_created, c.buffers_created);
  // 2097152 is 2 * kMiB, the page size of the case without memory types. Three calls there must
  // log the message once, and the other cases not at all.
  EXPECT_EQ(log.Count("No host-visible memory types can store an Vulkan upload buffer with "
                      "2097152 bytes"),
            c.no_host_visible ? 1u : 0u);
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, UploadBufferPoolArithmetic, ::testing::ValuesIn(kArithmeticCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 200 submissions upload random data through the pool, in requests and in pieces across page
// ends, which the GPU copies into a readback buffer: every byte arrives, and reclaiming by the
// tracker's completed index keeps the number of pages bounded.
TEST_F(UploadBufferPoolTest, GpuCopiesEveryUploadedByteAcrossPagesAndSubmissions) {
  const Functions& dfn = device().functions();
  VkDevice vk_device = device().device();
  constexpr uint64_t kPageSize = 64 * 1024;
  constexpr int kSubmissions = 200;
  constexpr int kSlots = 3;  // submissions in flight at most
  constexpr VkDeviceSize kSlotSize = 256 * 1024;
  constexpr uint32_t kMaxRequests = 6, kMaxRequestSize = 20000, kMaxPartialSize = 120000;
  // At most 6 * 20000 + 120000 = 240000 bytes go into a slot of 262144, so one submission cannot
  // run into the next slot of the readback buffer.
  static_assert(kMaxRequests * kMaxRequestSize + kMaxPartialSize <= kSlotSize);
  // Each submission spans at most this many pages; kSlots + 1 submissions own pages at a time.
  constexpr int kPagesPerSubmission =
      int((kMaxRequests * kMaxRequestSize + kMaxPartialSize) / kPageSize) + 2;

  int pages_created = 0;
  DeviceFunctionHook<&Functions::vkCreateBuffer> create(
      device(),
      [&](VkDevice d, const VkBufferCreateInfo* i, const VkAllocationCallbacks* a, VkBuffer* b) {
        // The readback buffer has a different usage and is not counted, which leaves the pages of
        // the pool.
        pages_created += (i->usage == VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        return decltype(create)::Original()(d, i, a, b);
      });

  VkBuffer readback;
  VkDeviceMemory readback_memory;
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      device(), kSlotSize * kSlots, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
      util::MemoryPurpose::kReadback, readback, readback_memory));
  void* readback_mapping;
  // Mapped once and kept mapped, so verify can read a slot as soon as its submission has
  // completed.
  ASSERT_EQ(dfn.vkMapMemory(vk_device, readback_memory, 0, VK_WHOLE_SIZE, 0, &readback_mapping),
            VK_SUCCESS);
  VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Each command buffer is begun again when its slot comes round, and the implicit reset in
  // vkBeginCommandBuffer requires this flag.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = device().queue_family_graphics_compute();
  VkCommandPool command_pool;
  ASSERT_EQ(dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &command_pool), VK_SUCCESS);
  VkCommandBuffer command_buffers[kSlots];
  VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer_info.commandPool = command_pool;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = kSlots;
  ASSERT_EQ(dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, command_buffers), VK_SUCCESS);

  // A fixed seed makes sizes, alignments and data the same in every run.
  std::mt19937 random(38);
  std::vector<uint8_t> expected[kSlots];
  int mismatched_submissions = 0;
  // Has to run after the submission has completed and before its slot is reused, because the
  // expected bytes are kept per slot. It counts mismatches instead of failing at once, so the
  // result is one number at the end.
  auto verify = [&](int submission) {
    const std::vector<uint8_t>& bytes = expected[submission % kSlots];
    const uint8_t* actual =
        static_cast<const uint8_t*>(readback_mapping) + (submission % kSlots) * kSlotSize;
    if (std::memcmp(actual, bytes.data(), bytes.size())) {
      ++mismatched_submissions;
    }
  };
  {
    // Declared before the pool and therefore destroyed after it; both are gone before the readback
    // buffer is destroyed.
    SubmissionTracker tracker(device());
    VulkanUploadBufferPool pool(device(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kPageSize);
    for (int s = 1; s <= kSubmissions; ++s) {
      // The loop uses s directly as the submission index, so the tracker has to start at 1 and
      // advance by one per round.
      ASSERT_EQ(tracker.GetCurrentSubmission(), uint64_t(s));
      const int slot = s % kSlots;
      if (s > kSlots) {
        // Submission s - 3 used the same slot, so its copy must finish and be checked before the
        // command buffer and expected bytes are overwritten. Round 4, for example, waits for
        // submission 1, and both use slot 1.
        ASSERT_TRUE(tracker.WaitForSubmission(s - kSlots));
        verify(s - kSlots);
      }
      // Comes after the wait, so at least the pages of submission s - 3 can be handed out again in
      // this round.
      pool.Reclaim(tracker.UpdateCompletedSubmission());
      VkCommandBuffer command_buffer = command_buffers[slot];
      VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      ASSERT_EQ(dfn.vkBeginCommandBuffer(command_buffer, &begin_info), VK_SUCCESS);
      std::vector<uint8_t>& bytes = expected[slot];
      bytes.clear();
      auto upload = [&](uint8_t* target, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size) {
        for (VkDeviceSize i = 0; i < size; ++i) {
          target[i] = uint8_t(random());
        }
        // The destination is the base of the slot plus the bytes recorded so far, so the region
        // must be built before the insert below extends the vector. Pieces therefore lie back to
        // back in the readback buffer, whatever their offsets in the pool.
        VkBufferCopy region = {offset, slot * kSlotSize + bytes.size(), size};
        dfn.vkCmdCopyBuffer(command_buffer, buffer, readback, 1, &region);
        // Copies the bytes now, while the GPU reads them after the submit. If a later request
        // overlapped this region, the GPU would copy the newer data and the comparison would fail.
        bytes.insert(bytes.end(), target, target + size);
      };
      const uint32_t requests = 1 + random() % kMaxRequests;
      for (uint32_t r = 0; r < requests; ++r) {
        const VkDeviceSize size = 1 + random() % kMaxRequestSize;
        // Powers of two from 1 to 256.
        const VkDeviceSize alignment = VkDeviceSize(1) << (random() % 9);
        VkBuffer buffer;
        VkDeviceSize offset;
        uint8_t* pointer = pool.Request(s, size, alignment, buffer, offset);
        ASSERT_NE(pointer, nullptr);
        ASSERT_EQ(offset % alignment, 0u);
        upload(pointer, buffer, offset, size);
      }
      // Draws 1 to 120000 bytes, up to nearly two pages, so a piece often has to continue on
      // another page.
      for (VkDeviceSize left = 1 + random() % kMaxPartialSize; left;) {
        VkBuffer buffer;
        VkDeviceSize offset, obtained;
        uint8_t* pointer = pool.RequestPartial(s, left, 4, buffer, offset, obtained);
        ASSERT_NE(pointer, nullptr);
        // An empty piece would leave the remaining count unchanged and the loop would not end.
        ASSERT_GT(obtained, 0u);
        // Rounding to the alignment of 4 can give more than is left, such as 8 bytes for 5.
        // Without the clamp, the unsigned subtraction below would wrap.
        obtained = std::min(obtained, left);
        upload(pointer, buffer, offset, obtained);
        left -= obtained;
      }
      // Follows the last write and precedes the submit, because writes to non-coherent memory must
      // be flushed before the GPU reads them.
      pool.FlushWrites();
      ASSERT_EQ(dfn.vkEndCommandBuffer(command_buffer), VK_SUCCESS);
      SubmissionTracker::FenceTicket ticket = tracker.AcquireFence();
      ASSERT_NE(ticket.fence(), VK_NULL_HANDLE);
      VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &command_buffer;
      // Declared after the ticket, so at the end of the round the queue lock is released first and
      // the ticket is destroyed next.
      VulkanDevice::LockedQueue queue =
          device().AcquireQueue(device().queue_family_graphics_compute(), 0);
      ASSERT_EQ(device().QueueSubmit(queue.queue(), 1, &submit, ticket.fence()), VK_SUCCESS);
    }
    ASSERT_TRUE(tracker.WaitForSubmission(kSubmissions));
    // The loop has verified submissions up to 197, so 198 to 200 remain.
    for (int s = kSubmissions - kSlots + 1; s <= kSubmissions; ++s) {
      verify(s);
    }
  }
  EXPECT_EQ(mismatched_submissions, 0);
  // Integer division gives 240000 / 65536 = 3, plus 2 is 5 pages per submission, so the limit is 4
  // * 5 = 20 pages for all 200 submissions.
  EXPECT_LE(pages_created, (kSlots + 1) * kPagesPerSubmission);
  // Also frees the command buffers allocated from it; the wait above has ensured that none is
  // still executing.
  dfn.vkDestroyCommandPool(vk_device, command_pool, nullptr);
  dfn.vkDestroyBuffer(vk_device, readback, nullptr);
  // Freeing the memory also ends its mapping, so no separate unmap is needed.
  dfn.vkFreeMemory(vk_device, readback_memory, nullptr);
}

// The expected ranges are the written bytes widened to multiples of 64 at both ends, since Vulkan
// requires flushed ranges to respect the non-coherent atom.
TEST(UploadBufferPoolFake, FlushesOnlyWhatWasWrittenInWholeAtoms) {
  FakeNonCoherentDevice fake;
  ASSERT_NE(fake.device, nullptr);
  FakeMemory memory(*fake.device, 256);
  {
    VulkanUploadBufferPool pool(*fake.device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 4096);
    VkBuffer buffer;
    VkDeviceSize offset;
    // Returns the ranges recorded since the last call and clears them, so each check sees just the
    // flushes of the steps before it.
    auto flushed = [&] {
      std::vector<std::pair<VkDeviceSize, VkDeviceSize>> ranges;
      for (const VkMappedMemoryRange& range : fake.fake.flushed_ranges) {
        ranges.emplace_back(range.offset, range.size);
      }
      fake.fake.flushed_ranges.clear();
      return ranges;
    };
    using Ranges = std::vector<std::pair<VkDeviceSize, VkDeviceSize>>;
    ASSERT_NE(pool.Request(1, 100, 1, buffer, offset), nullptr);
    pool.FlushWrites();
    // Bytes 0 to 99 reach into the second atom, so 128 bytes are flushed.
    EXPECT_EQ(flushed(), (Ranges{{0, 128}}));
    ASSERT_NE(pool.Request(1, 10, 1, buffer, offset), nullptr);
    pool.FlushWrites();
    EXPECT_EQ(flushed(), (Ranges{{64, 64}}));  // bytes 100 to 109
    pool.FlushWrites();
    EXPECT_EQ(flushed(), Ranges{});  // nothing new
    const VkBuffer first_page = buffer;
    ASSERT_NE(pool.Request(1, 50, 1, buffer, offset), nullptr);
    // Retiring the page flushes its unflushed bytes 110 to 159 once.
    ASSERT_NE(pool.Request(1, 4000, 1, buffer, offset), nullptr);
    // The page is filled up to 160, and 160 + 4000 = 4160 exceeds 4096, so a new page is needed.
    EXPECT_NE(buffer, first_page);
    // Bytes 110 to 159 lie in the atoms from 64 up to 192, which gives offset 64 and size 128.
    EXPECT_EQ(flushed(), (Ranges{{64, 128}}));
    pool.FlushWrites();
    // 4000 rounds up to 63 atoms, or 4032 bytes, on the new page. The retired page does not appear
    // again.
    EXPECT_EQ(flushed(), (Ranges{{0, 4032}}));
    EXPECT_EQ(memory.buffers_created, 2);
  }
  // The pool's scope has ended, so its buffers and memory must have been released.
  EXPECT_EQ(memory.live_buffers(), 0u);
  EXPECT_EQ(memory.live_allocations(), 0u);
}

TEST(UploadBufferPoolFake, FirstPageGrowsToItsAllocation) {
  FakeNonCoherentDevice fake;
  ASSERT_NE(fake.device, nullptr);
  // Memory comes in 8 KiB steps: a 5000-byte page would waste the rest of its allocation.
  FakeMemory memory(*fake.device, 8192);
  {
    VulkanUploadBufferPool pool(*fake.device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 5000);
    // 5000 lies between 78 * 64 = 4992 and 79 * 64 = 5056 and is rounded up.
    EXPECT_EQ(pool.page_size(), 5056u);  // the atom
    VkBuffer buffer;
    VkDeviceSize offset;
    ASSERT_NE(pool.Request(1, 100, 1, buffer, offset), nullptr);
    // The growth happens with the first page, not in the constructor, so page_size() changes
    // between the two checks and must not be cached before the first request.
    EXPECT_EQ(pool.page_size(), 8192u);
    EXPECT_EQ(memory.buffers_created, 2);  // the first buffer, then one of the whole allocation
    EXPECT_EQ(memory.live_buffers(), 1u);
    // Later pages are made at the grown size straight away.
    ASSERT_NE(pool.Request(1, 8192, 1, buffer, offset), nullptr);
    // 8192 bytes fit the grown page exactly and would have exceeded the initial 5056.
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(memory.buffers_created, 3);
  }
  EXPECT_EQ(memory.live_buffers(), 0u);
  EXPECT_EQ(memory.live_allocations(), 0u);
}

}  // namespace
}  // namespace qov::ui::vulkan
