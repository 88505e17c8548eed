// The sample title's primitive draws end to end: its guest function writes them into a block of
// guest memory, the title's submit function puts them in the ring, the command processor's worker
// executes them, and the recording back end's draw hook runs the primitive processor with its CPU
// back end on the worker, as a real back end's draw does.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "cpu_primitive_processor.h"
#include "cpu_shared_memory.h"
#include "graphics/graphics_system.h"
#include "kernel_harness.h"
#include "recording_graphics_system.h"
#include "sample_ring_harness.h"
#include "sample_title.h"
#include "system/memory.h"

namespace qov::graphics {
namespace {

using recording::DrawRecord;

using PrimitiveProcessorSampleTest = test::SampleRingHarness;

TEST_F(PrimitiveProcessorSampleTest, SampleDrawsThroughTheRing) {
  auto* cp = graphics_->recorder();
  ASSERT_NE(cp, nullptr);
  uint32_t physical = 0;
  const uint32_t block = SetUpRing(physical);
  ASSERT_NE(block, 0u);

  // The Vulkan back end's usual capabilities: fans, loops and quads converted.
  test::CpuSharedMemory shared(*memory());
  test::CpuPrimitiveProcessor processor(cp->register_file(), *memory(), cp->trace_writer(), shared);
  ASSERT_TRUE(processor.Initialize({.triangle_fans = false,
                                    .line_loops = false,
                                    .quad_lists = false,
                                    .rectangle_lists = false}));
  std::mutex mutex;
  std::vector<PrimitiveProcessingResult> results;
  std::vector<std::vector<uint32_t>> converted;
  cp->set_on_draw([&](const DrawRecord&) {
    PrimitiveProcessingResult result;
    const bool processed = processor.Process(result);
    std::lock_guard lock(mutex);
    results.push_back(result);
    converted.push_back(
        result.index_source == IndexSource::kConverted
            ? processor.Indices(result.host_index_buffer_handle, result.host_draw_count)
            : std::vector<uint32_t>{});
    return processed;
  });

  const uint32_t words = block + kWordsOffset;
  ASSERT_EQ(ExecuteGuest(sample::kFrameDraws, {words, block + kIndicesOffset}),
            sample::kFrameDrawWords);
  const uint32_t index = static_cast<uint32_t>(
      ExecuteGuest(sample::kGpuSubmit, {block, 0, words, sample::kFrameDrawWords, kRingWords}));
  ASSERT_EQ(index, sample::kFrameDrawWords);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return results.size() == 4;
  }));

  const auto draws = cp->draws();
  ASSERT_EQ(draws.size(), 4u);
  std::lock_guard lock(mutex);
  // The fan from the built-in list section.
  EXPECT_EQ(results[0].guest_primitive_type, 5u);
  EXPECT_EQ(results[0].host_primitive_type, 4u);
  EXPECT_EQ(results[0].index_source, IndexSource::kBuiltinAuto);
  EXPECT_EQ(results[0].host_draw_count, 12u);
  EXPECT_EQ(results[0].host_index_buffer_handle, processor.builtin_fan_offset());
  // The loop as a non-indexed strip closed by the vertex shader.
  EXPECT_EQ(results[1].host_primitive_type, 3u);
  EXPECT_EQ(results[1].index_source, IndexSource::kNone);
  EXPECT_EQ(results[1].host_draw_count, 5u);
  EXPECT_EQ(results[1].line_loop_closing_index, 4u);
  // The strip with its reset index 0x1234 replaced by the host's restart value, in the guest's
  // byte order (8-in-16, swapped by the vertex shader).
  EXPECT_EQ(draws[2].index_buffer.guest_base, physical + kIndicesOffset);
  EXPECT_EQ(results[2].index_source, IndexSource::kConverted);
  EXPECT_TRUE(results[2].host_primitive_reset);
  EXPECT_EQ(results[2].host_index_format, 0u);
  EXPECT_EQ(results[2].shader_index_endian, 1u);
  EXPECT_EQ(converted[2],
            (std::vector<uint32_t>{0, 0x0100, 0x0200, 0xFFFF, 0x0300, 0x0400, 0x0500}));
  // The 32-bit list straight from guest memory, swapped 8-in-32 by the vertex shader.
  EXPECT_EQ(results[3].index_source, IndexSource::kGuest);
  EXPECT_EQ(results[3].host_index_format, 1u);
  EXPECT_EQ(results[3].shader_index_endian, 2u);
  EXPECT_EQ(results[3].guest_index_base,
            physical + kIndicesOffset + sample::kFrameListIndicesOffset);
  EXPECT_EQ(results[3].host_draw_count, 6u);
  EXPECT_FALSE(results[3].host_primitive_reset);
  cp->set_on_draw(nullptr);
}

}  // namespace
}  // namespace qov::graphics
