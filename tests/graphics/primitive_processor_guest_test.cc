// The converted-index cache against guest threads: translated stores fault into guest memory's
// write watches, whose callback drops the cached conversions, while the test thread plays the GPU
// command thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu_primitive_processor.h"
#include "cpu_shared_memory.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "kernel_harness.h"
#include "sample_title.h"
#include "system/memory.h"
#include "system/xthread.h"

namespace qov::graphics {
namespace {

using test::CpuPrimitiveProcessor;
using test::CpuSharedMemory;

class PrimitiveProcessorGuestTest : public qov::test::KernelHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure())
      return;
    shared_ = std::make_unique<CpuSharedMemory>(*memory());
    trace_ = std::make_unique<TraceWriter>(memory()->physical_membase());
    processor_ = std::make_unique<CpuPrimitiveProcessor>(registers_, *memory(), *trace_, *shared_);
    ASSERT_TRUE(processor_->Initialize({.triangle_fans = false}));
    guest_ = test::AllocPhysical(*memory(), 0x40000, &physical_);
    ASSERT_NE(guest_, 0u);
  }
  void TearDown() override {
    processor_.reset();
    trace_.reset();
    shared_.reset();
    KernelHarness::TearDown();
  }

  // A 16-bit triangle fan of `count` indices at `offset` in the block.
  PrimitiveProcessingResult DrawFan(uint32_t offset, uint32_t count) {
    registers_.Set(reg::VGT_DRAW_INITIATOR, 5 | count << 16);
    registers_.Set(reg::VGT_DMA_BASE, physical_ + offset);
    registers_.Set(reg::VGT_DMA_SIZE, count);
    PrimitiveProcessingResult result;
    EXPECT_TRUE(processor_->Process(result));
    return result;
  }
  // The fan's list as the guest's indices at `offset` give it now.
  std::vector<uint32_t> ExpectedFan(uint32_t offset, uint32_t count) const {
    std::vector<uint16_t> indices(count);
    std::memcpy(indices.data(), memory()->PhysicalToHost(physical_ + offset), count * 2);
    std::vector<uint32_t> list;
    for (uint32_t k = 0; k + 2 < count; ++k) {
      list.insert(list.end(), {indices[k + 1], indices[k + 2], indices[0]});
    }
    return list;
  }
  // The sample title's store-word function on the calling guest thread.
  static void StoreWord(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t value) {
    ctx.r3.u64 = address;
    ctx.r4.u64 = value;
    sample::sub_82250600(ctx, base);
  }

  RegisterFile registers_;
  std::unique_ptr<CpuSharedMemory> shared_;
  std::unique_ptr<TraceWriter> trace_;
  std::unique_ptr<CpuPrimitiveProcessor> processor_;
  uint32_t guest_ = 0;
  uint32_t physical_ = 0;
};

// A guest thread's store into cached index data drops the entry: the next draw converts again,
// from the stored values.
TEST_F(PrimitiveProcessorGuestTest, GuestStoreIntoCachedIndicesConvertsAgain) {
  const uint16_t indices[6] = {0, 1, 2, 3, 4, 5};
  std::memcpy(memory()->PhysicalToHost(physical_ + 0x100), indices, sizeof(indices));
  DrawFan(0x100, 6);
  DrawFan(0x100, 6);
  ASSERT_EQ(processor_->allocations().size(), 1u);

  uint8_t* base = memory()->virtual_membase();
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext& ctx) {
    // Big-endian 0x00090008: the first two 16-bit indices become 0x0900 and 0x0800.
    StoreWord(ctx, base, guest_ + 0x100, 0x00090008);
  }));
  const PrimitiveProcessingResult r = DrawFan(0x100, 6);
  EXPECT_EQ(processor_->allocations().size(), 2u);
  EXPECT_EQ(processor_->Indices(r.host_index_buffer_handle, r.host_draw_count),
            ExpectedFan(0x100, 6));
  EXPECT_EQ(processor_->Indices(r.host_index_buffer_handle, 3),
            (std::vector<uint32_t>{0x0800, 2, 0x0900}));
  // Watched again: a second store is seen too.
  ASSERT_TRUE(
      RunOnGuestThread([&](PPCContext& ctx) { StoreWord(ctx, base, guest_ + 0x104, 0x00070006); }));
  DrawFan(0x100, 6);
  EXPECT_EQ(processor_->allocations().size(), 3u);
}

// Guest threads store at random into index data while the GPU thread converts and caches it,
// with frame ends in between. Once they are done, no draw may find indices converted from data
// that was overwritten afterwards.
TEST_F(PrimitiveProcessorGuestTest, ConcurrentStoresWhileConverting) {
  constexpr uint32_t kBuffers = 16;
  constexpr uint32_t kStride = 0x2000;  // two pages apart, all in one 256 KiB bucket
  constexpr uint32_t kCount = 1000;
  std::vector<uint16_t> indices(kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    indices[i] = static_cast<uint16_t>(i);
  }
  for (uint32_t b = 0; b < kBuffers; ++b) {
    std::memcpy(memory()->PhysicalToHost(physical_ + b * kStride), indices.data(), kCount * 2);
  }
  std::atomic<bool> stop{false};
  uint8_t* base = memory()->virtual_membase();
  std::vector<system::object_ref<system::XThread>> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.push_back(StartOnGuestThread([&, t](PPCContext& ctx) {
      uint32_t seed = 76 + t;
      for (uint32_t i = 0; i < 2000 && !stop.load(std::memory_order_relaxed); ++i) {
        seed = seed * 1103515245 + 12345;
        const uint32_t buffer = (seed >> 8) % kBuffers;
        const uint32_t word = (seed >> 16) % (kCount / 2);
        StoreWord(ctx, base, guest_ + buffer * kStride + word * 4, seed);
      }
    }));
    ASSERT_TRUE(threads.back());
  }
  for (uint32_t round = 0; round < 300; ++round) {
    DrawFan((round % kBuffers) * kStride, kCount);
    if (round % 50 == 49)
      processor_->FinishFrame();
  }
  stop = true;
  for (auto& thread : threads) {
    ASSERT_TRUE(WaitForExit(thread.get()));
  }
  for (uint32_t b = 0; b < kBuffers; ++b) {
    SCOPED_TRACE(b);
    const PrimitiveProcessingResult r = DrawFan(b * kStride, kCount);
    EXPECT_EQ(processor_->Indices(r.host_index_buffer_handle, r.host_draw_count),
              ExpectedFan(b * kStride, kCount));
  }
}

}  // namespace
}  // namespace qov::graphics
