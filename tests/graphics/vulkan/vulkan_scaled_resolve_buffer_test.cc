// The resolution-scaled resolve buffer: its sparse page logic on the fake sparse device (page
// sizes, binds read back from the test command processor, runs across bitmap words, failed
// allocations), the mapping of guest ranges at its edges, the barriers of the pending-write
// state, and on lavapipe under the validation layer the fully backed 1 GiB buffer of scale 2 x 1
// and the refusal of 3 x 3 against the device's buffer limit.

#include "graphics/vulkan/vulkan_scaled_resolve_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "common/log_capture.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "ui/vulkan/support/fake_memory.h"

namespace qov::graphics::vulkan {
namespace {

using testing::GpuHarness;
using testing::TestCommandProcessor;
using ui::vulkan::testing::FakeMemory;
using ui::vulkan::testing::FakeSparseDevice;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr const char* kCreateFailure = "Failed to create a scaled resolve buffer with";
constexpr const char* kAllocationFailure =
    "Failed to allocate sparse memory for the scaled resolve buffer";

// A scaled resolve buffer on the fake sparse device, with buffers aligned to `alignment`.
struct SparseRig {
  explicit SparseRig(uint32_t scale_x, uint32_t scale_y, VkDeviceSize alignment = 0x10000) {
    if (!fake.device) {
      return;
    }
    memory = std::make_unique<FakeMemory>(*fake.device, 0x1000);
    memory->alignment = alignment;
    command_processor = std::make_unique<TestCommandProcessor>(*fake.device);
    buffer = std::make_unique<ScaledResolveBuffer>(*command_processor, scale_x, scale_y);
  }
  ~SparseRig() {
    buffer.reset();
    command_processor.reset();
  }
  const std::vector<TestCommandProcessor::SparseBinds>& binds() const {
    return command_processor->sparse_binds();
  }

  FakeSparseDevice fake;
  std::unique_ptr<FakeMemory> memory;
  std::unique_ptr<TestCommandProcessor> command_processor;
  std::unique_ptr<ScaledResolveBuffer> buffer;
};

// At most 1024 pages of at least 4 MiB and at least the alignment; the bitmap holds a power of
// two of pages; nothing is committed or bound at creation.
TEST(ScaledResolveBufferSparseTest, PageSizes) {
  struct Case {
    uint32_t scale_x, scale_y;
    VkDeviceSize alignment;
    uint64_t size_mib;
    int32_t page_size_log2;
    size_t words;
  };
  const Case cases[] = {
      {2, 1, 0, 1024, 22, 4},                  // 256 pages
      {2, 2, 0x10000, 2048, 22, 8},            // 512 pages of 4 MiB
      {3, 3, 0x10000, 4608, 23, 16},           // 576 pages of 8 MiB in 1024 bits
      {7, 7, 0, 25088, 25, 16},                // 784 pages of 32 MiB
      {2, 2, 1u << 24, 2048, 24, 2},           // the alignment wins
      {1, 2, uint64_t{1} << 31, 1024, 30, 1},  // never a page above the buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.scale_x << "x" << c.scale_y << " align " << c.alignment);
    SparseRig rig(c.scale_x, c.scale_y, c.alignment);
    ASSERT_NE(rig.buffer, nullptr);
    ASSERT_TRUE(rig.buffer->Initialize());
    EXPECT_TRUE(rig.buffer->is_sparse());
    EXPECT_EQ(rig.buffer->size(), c.size_mib * kMiB);
    EXPECT_EQ(rig.buffer->page_size_log2(), c.page_size_log2);
    EXPECT_EQ(rig.buffer->committed_page_word_count(), c.words);
    EXPECT_EQ(rig.buffer->allocation_count(), 0u);
    EXPECT_TRUE(rig.binds().empty());
    EXPECT_EQ(rig.memory->live_allocations(), 0u);
  }
}

TEST(ScaledResolveBufferSparseTest, CommitBindsOnlyNewPageRuns) {
  SparseRig rig(2, 2);
  ASSERT_NE(rig.buffer, nullptr);
  ASSERT_TRUE(rig.buffer->Initialize());
  ASSERT_EQ(rig.buffer->page_size_log2(), 22);
  constexpr uint64_t kPage = 4 * kMiB;
  // Guest bytes per page at 2 x 2.
  constexpr uint32_t kGuestPage = uint32_t(kPage / 4);

  // The end of guest page 10 and the start of 11: one run of two pages.
  ASSERT_TRUE(rig.buffer->Commit(10 * kGuestPage + kGuestPage - 0x100, 0x200, 4));
  ASSERT_EQ(rig.binds().size(), 1u);
  const TestCommandProcessor::SparseBinds& first = rig.binds()[0];
  EXPECT_EQ(first.buffer, rig.buffer->buffer());
  ASSERT_EQ(first.binds.size(), 1u);
  EXPECT_EQ(first.binds[0].resourceOffset, 10 * kPage);
  EXPECT_EQ(first.binds[0].size, 2 * kPage);
  EXPECT_EQ(first.binds[0].memoryOffset, 0u);
  EXPECT_NE(first.binds[0].memory, VK_NULL_HANDLE);
  EXPECT_EQ(first.wait_stage_mask, VkPipelineStageFlags(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                                                        VK_PIPELINE_STAGE_TRANSFER_BIT));

  // Committed pages bind nothing new.
  ASSERT_TRUE(rig.buffer->Commit(10 * kGuestPage, 2 * kGuestPage, 4));
  EXPECT_EQ(rig.binds().size(), 1u);
  // A committed and an uncommitted page: only the second.
  ASSERT_TRUE(rig.buffer->Commit(11 * kGuestPage + 0x1000, kGuestPage, 4));
  ASSERT_EQ(rig.binds().size(), 2u);
  EXPECT_EQ(rig.binds()[1].binds[0].resourceOffset, 12 * kPage);
  EXPECT_EQ(rig.binds()[1].binds[0].size, kPage);

  // A range with holes between committed pages binds each hole on its own.
  ASSERT_TRUE(rig.buffer->Commit(8 * kGuestPage, 8 * kGuestPage, 4));
  ASSERT_EQ(rig.binds().size(), 4u);
  EXPECT_EQ(rig.binds()[2].binds[0].resourceOffset, 8 * kPage);
  EXPECT_EQ(rig.binds()[2].binds[0].size, 2 * kPage);
  EXPECT_EQ(rig.binds()[3].binds[0].resourceOffset, 13 * kPage);
  EXPECT_EQ(rig.binds()[3].binds[0].size, 3 * kPage);
  EXPECT_EQ(rig.buffer->allocation_count(), 4u);
  EXPECT_EQ(rig.memory->live_allocations(), 4u);

  // An empty range commits nothing and succeeds.
  EXPECT_TRUE(rig.buffer->Commit(0x1FFFFFFF, 0, 4));
  EXPECT_EQ(rig.binds().size(), 4u);

  rig.buffer->Destroy();
  EXPECT_EQ(rig.memory->live_allocations(), 0u);
  EXPECT_EQ(rig.memory->live_buffers(), 0u);
  EXPECT_EQ(rig.buffer->size(), 0u);
}

// A run from page 60 to page 200 spans four bitmap words: one bind, and every page of the run,
// also those of the whole words between its first and last word, is committed.
TEST(ScaledResolveBufferSparseTest, RunAcrossBitmapWordsMarksEveryPage) {
  SparseRig rig(2, 2);
  ASSERT_NE(rig.buffer, nullptr);
  ASSERT_TRUE(rig.buffer->Initialize());
  constexpr uint64_t kPage = 4 * kMiB;
  ASSERT_TRUE(rig.buffer->EnsureAllocated(60 * kPage + 1, 140 * kPage - 2));
  ASSERT_EQ(rig.binds().size(), 1u);
  EXPECT_EQ(rig.binds()[0].binds[0].resourceOffset, 60 * kPage);
  EXPECT_EQ(rig.binds()[0].binds[0].size, 140 * kPage);
  for (uint32_t page = 0; page < 512; ++page) {
    EXPECT_EQ(rig.buffer->IsPageCommitted(page), page >= 60 && page < 200) << page;
  }
  // The last page of the buffer, and nothing outside it.
  ASSERT_TRUE(rig.buffer->EnsureAllocated(rig.buffer->size() - 1, 1));
  EXPECT_TRUE(rig.buffer->IsPageCommitted(511));
  EXPECT_FALSE(rig.buffer->EnsureAllocated(rig.buffer->size() - 1, 2));
  EXPECT_FALSE(rig.buffer->EnsureAllocated(UINT64_MAX, 1));
  EXPECT_FALSE(rig.buffer->EnsureAllocated(1, UINT64_MAX));
  EXPECT_EQ(rig.binds().size(), 2u);
}

// A failed allocation fails the commitment with its error; pages committed before stay, and a
// later commitment binds only what is still missing.
TEST(ScaledResolveBufferSparseTest, FailedAllocationKeepsCommittedPages) {
  SparseRig rig(2, 2);
  ASSERT_NE(rig.buffer, nullptr);
  ASSERT_TRUE(rig.buffer->Initialize());
  constexpr uint64_t kPage = 4 * kMiB;
  ASSERT_TRUE(rig.buffer->EnsureAllocated(2 * kPage, kPage));
  qov::test::LogCapture log;
  rig.memory->fail_allocations = true;
  EXPECT_FALSE(rig.buffer->EnsureAllocated(0, 4 * kPage));
  EXPECT_EQ(log.Count(kAllocationFailure), 1u);
  EXPECT_TRUE(rig.buffer->IsPageCommitted(2));
  EXPECT_FALSE(rig.buffer->IsPageCommitted(0));
  rig.memory->fail_allocations = false;
  ASSERT_TRUE(rig.buffer->EnsureAllocated(0, 4 * kPage));
  ASSERT_EQ(rig.binds().size(), 3u);
  EXPECT_EQ(rig.binds()[1].binds[0].resourceOffset, 0u);
  EXPECT_EQ(rig.binds()[1].binds[0].size, 2 * kPage);
  EXPECT_EQ(rig.binds()[2].binds[0].resourceOffset, 3 * kPage);
  EXPECT_EQ(rig.binds()[2].binds[0].size, kPage);
}

TEST(ScaledResolveBufferSparseTest, MapToRangeEdges) {
  {
    SparseRig rig(2, 1);
    ASSERT_NE(rig.buffer, nullptr);
    ASSERT_TRUE(rig.buffer->Initialize());
    struct Case {
      uint32_t start, length, alignment_log2;
      bool result;
      uint64_t scaled_start, scaled_length;
    };
    const Case cases[] = {
        {0x20000000, 0, 0, true, 0, 0},  // empty at the end of guest memory
        {0xFFFFFFFF, 0, 0, true, 0, 0},  // empty anywhere
        {0x1FFFFFFF, 2, 0, false},       // past the end of guest memory
        {0x1FFFFFFF, 1, 0, true, 0x3FFFFFFE, 2},
        {0x1FFFFFFF, 1, 4, false},  // the alignment takes it past the buffer
        {0x20000000, 1, 0, false},
        {0xFFFFFFFF, 1, 0, false},
        {0, 0xFFFFFFFF, 0, false},
        {0, 0x20000000, 0, true, 0, 0x40000000},
        {0x100, 0x11, 5, true, 0x200, 0x40},
        {0x100, 0x10, 63, false},  // an alignment no buffer holds
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << std::hex << c.start << " " << c.length << " " << c.alignment_log2);
      uint64_t scaled_start = 7, scaled_length = 7;
      ASSERT_EQ(
          rig.buffer->MapToRange(c.start, c.length, c.alignment_log2, scaled_start, scaled_length),
          c.result);
      if (c.result) {
        EXPECT_EQ(scaled_start, c.scaled_start);
        EXPECT_EQ(scaled_length, c.scaled_length);
      }
    }
  }

  // Nothing is scaled at 1 x 1: no mapping, no commitment. (One fake device at a time.)
  SparseRig unscaled(1, 1);
  ASSERT_NE(unscaled.buffer, nullptr);
  uint64_t scaled_start, scaled_length;
  EXPECT_FALSE(unscaled.buffer->MapToRange(0, 0, 0, scaled_start, scaled_length));
  EXPECT_FALSE(unscaled.buffer->Commit(0, 0, 0));
}

// The first write after reads waits for them over the whole buffer, later writes wait for the
// previous write's range, and one read barrier makes everything visible.
TEST(ScaledResolveBufferSparseTest, PendingWriteBarriers) {
  SparseRig rig(2, 2);
  ASSERT_NE(rig.buffer, nullptr);
  // Nothing without a buffer.
  rig.buffer->UseForWriting(0, 16);
  rig.buffer->MakeWritesVisible();
  const std::vector<VkBufferMemoryBarrier>& barriers =
      rig.command_processor->pending_buffer_barriers();
  EXPECT_TRUE(barriers.empty());

  ASSERT_TRUE(rig.buffer->Initialize());
  const VkBuffer buffer = rig.buffer->buffer();
  rig.buffer->MakeWritesVisible();  // no write pending
  EXPECT_TRUE(barriers.empty());
  rig.buffer->UseForWriting(0x1000, 0x100);
  ASSERT_EQ(barriers.size(), 1u);
  EXPECT_EQ(barriers[0].buffer, buffer);
  EXPECT_EQ(barriers[0].offset, 0u);
  EXPECT_EQ(barriers[0].size, VK_WHOLE_SIZE);
  EXPECT_EQ(barriers[0].srcAccessMask, VkAccessFlags(VK_ACCESS_SHADER_READ_BIT));
  EXPECT_EQ(barriers[0].dstAccessMask,
            VkAccessFlags(VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT));
  // Clamped to the buffer: the pending range starting at its end is empty.
  rig.buffer->UseForWriting(UINT64_MAX, UINT64_MAX);
  ASSERT_EQ(barriers.size(), 2u);
  EXPECT_EQ(barriers[1].offset, 0x1000u);
  EXPECT_EQ(barriers[1].size, 0x100u);
  EXPECT_EQ(barriers[1].srcAccessMask, barriers[1].dstAccessMask);
  EXPECT_EQ(rig.buffer->pending_write_start(), rig.buffer->size());
  EXPECT_EQ(rig.buffer->pending_write_length(), 0u);
  // After an empty write there is no range to wait for.
  rig.buffer->UseForWriting(0, 0x10);
  EXPECT_EQ(barriers.size(), 2u);
  rig.buffer->MakeWritesVisible();
  ASSERT_EQ(barriers.size(), 3u);
  EXPECT_EQ(barriers[2].size, VK_WHOLE_SIZE);
  EXPECT_EQ(barriers[2].dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_READ_BIT));
  EXPECT_FALSE(rig.buffer->write_pending());
  rig.buffer->MakeWritesVisible();
  EXPECT_EQ(barriers.size(), 3u);
}

// On lavapipe (no sparse binding, buffers below 4 GiB) under the validation layer.
class ScaledResolveBufferTest : public GpuHarness {};

// 2 x 1 gives a fully backed 1 GiB buffer, written and read through the barriers with the
// validation layer silent; commitments succeed without binds.
TEST_F(ScaledResolveBufferTest, FullyBackedAtTwoByOne) {
  OnGpuThread([&] {
    ScaledResolveBuffer buffer(command_processor(), 2, 1);
    ASSERT_TRUE(buffer.Initialize());
    EXPECT_FALSE(buffer.is_sparse());
    EXPECT_EQ(buffer.size(), 1024 * kMiB);
    EXPECT_EQ(buffer.page_size_log2(), -1);
    EXPECT_EQ(buffer.allocation_count(), 1u);
    EXPECT_GE(buffer.memory_type(), 0);
    EXPECT_TRUE(buffer.Commit(0x1000, 0x1000, 4));
    EXPECT_TRUE(command_processor().sparse_binds().empty());
    ASSERT_TRUE(command_processor().BeginSubmission(false));
    buffer.UseForWriting(0x2000, 0x2000);
    buffer.UseForWriting(0x8000, 0x100);
    buffer.MakeWritesVisible();
    EXPECT_TRUE(command_processor().FlushPendingBarriers());
    ASSERT_TRUE(command_processor().EndSubmission(false));
    ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
  });
}

// 3 x 3 (4.5 GiB) is above lavapipe's buffer limit: the texture cache's set-up fails with the
// error, before any Vulkan call sees the size.
TEST_F(ScaledResolveBufferTest, RefusedAboveTheDeviceBufferLimit) {
  const VkDeviceSize limit = device().properties().maxBufferSize;
  ASSERT_NE(limit, 0u);
  ASSERT_LT(limit, 9 * (uint64_t{1} << 29));
  OnGpuThread([&] {
    qov::test::LogCapture log;
    ScaledResolveBuffer buffer(command_processor(), 3, 3);
    EXPECT_FALSE(buffer.Initialize());
    EXPECT_EQ(log.Count(std::string(kCreateFailure) + " 4608 MB address space"), 1u);
    EXPECT_EQ(buffer.buffer(), VkBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(buffer.size(), 0u);

    VulkanTextureCache cache(register_file(), shared_memory(), 3, 3, command_processor(),
                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    EXPECT_FALSE(cache.Initialize());
    EXPECT_EQ(log.Count(kCreateFailure), 2u);
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
