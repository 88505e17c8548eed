// The recorded command stream's two hot paths, each beside the plain operation it stands in for,
// in the same run:
//   - appending typical records of 2 to 8 words (a timing marker, a draw, an index-buffer bind, a
//     viewport, a one-set descriptor bind, a one-region buffer copy, three vertex buffers) against
//     std::vector<uint64_t> appends of the same words (goal: within 1.5x);
//   - replaying 10,000 such records into a device table of functions that do nothing, against a
//     plain loop of as many indirect calls to as many different functions (goal: under 5 ns more
//     per record); and 10,000 draws against as many calls of one function.
// Compare the figures of one run as ratios (items are records).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "graphics/vulkan/gpu_timing.h"
#include "graphics/vulkan/recorded_command_buffer.h"

namespace {

using qov::graphics::vulkan::GpuTiming;
using qov::graphics::vulkan::RecordedCommand;
using qov::graphics::vulkan::RecordedCommandBuffer;
using qov::graphics::vulkan::RecordedCommandOwner;
namespace recorded = qov::graphics::vulkan::recorded;
using Functions = qov::ui::vulkan::VulkanDevice::Functions;

constexpr int kRecords = 10000;

template <typename T>
T Handle(uintptr_t value) {
  return reinterpret_cast<T>(value);
}

// Functions that do nothing, called through the table (never inlined: they are reached only
// through pointers).
void VKAPI_CALL NoDraw(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}
void VKAPI_CALL NoBindIndexBuffer(VkCommandBuffer, VkBuffer, VkDeviceSize, VkIndexType) {}
void VKAPI_CALL NoBindDescriptorSets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                     uint32_t, uint32_t, const VkDescriptorSet*, uint32_t,
                                     const uint32_t*) {}
void VKAPI_CALL NoCopyBuffer(VkCommandBuffer, VkBuffer, VkBuffer, uint32_t, const VkBufferCopy*) {}
void VKAPI_CALL NoSetViewport(VkCommandBuffer, uint32_t, uint32_t, const VkViewport*) {}
void VKAPI_CALL NoBindVertexBuffers(VkCommandBuffer, uint32_t, uint32_t, const VkBuffer*,
                                    const VkDeviceSize*) {}

class NoOpOwner final : public RecordedCommandOwner {
 public:
  NoOpOwner() {
    functions_.vkCmdDraw = NoDraw;
    functions_.vkCmdBindIndexBuffer = NoBindIndexBuffer;
    functions_.vkCmdBindDescriptorSets = NoBindDescriptorSets;
    functions_.vkCmdCopyBuffer = NoCopyBuffer;
    functions_.vkCmdSetViewport = NoSetViewport;
    functions_.vkCmdBindVertexBuffers = NoBindVertexBuffers;
  }
  const Functions& recorded_command_functions() const override { return functions_; }
  GpuTiming* gpu_timing() const override { return nullptr; }

 private:
  Functions functions_;
};

// Record `i` of the typical mix (2, 3, 4, 5, 6, 7 and 8 words), appended as a producer does.
inline void AppendTypical(RecordedCommandBuffer& stream, int i) {
  switch (i % 7) {
    case 0:
      stream.AppendCommand<recorded::GpuTimingMarker>(RecordedCommand::GpuTimingMarker)->bucket =
          uint32_t(i & 7);
      break;
    case 1: {
      auto* draw = stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw);
      draw->vertex_count = uint32_t(i);
      draw->instance_count = 1;
      break;
    }
    case 2: {
      auto* bind =
          stream.AppendCommand<recorded::BindIndexBuffer>(RecordedCommand::BindIndexBuffer);
      bind->buffer = Handle<VkBuffer>(0x100);
      bind->offset = uint64_t(i) * 4;
      bind->index_type = VK_INDEX_TYPE_UINT16;
      break;
    }
    case 3: {
      auto* viewport = stream.AppendCommand<recorded::SetViewport>(RecordedCommand::SetViewport,
                                                                   sizeof(VkViewport));
      viewport->viewport_count = 1;
      *reinterpret_cast<VkViewport*>(viewport + 1) = {0.0f, 0.0f, 1280.0f, 720.0f, 0.0f, 1.0f};
      break;
    }
    case 4: {
      auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
          RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet));
      bind->layout = Handle<VkPipelineLayout>(0x200);
      bind->first_set = 2;
      bind->set_count = 1;
      *reinterpret_cast<VkDescriptorSet*>(bind + 1) = Handle<VkDescriptorSet>(0x300 + i);
      break;
    }
    case 5: {
      auto* copy = stream.AppendCommand<recorded::CopyBuffer>(RecordedCommand::CopyBuffer,
                                                              sizeof(VkBufferCopy));
      copy->src_buffer = Handle<VkBuffer>(0x400);
      copy->dst_buffer = Handle<VkBuffer>(0x500);
      copy->region_count = 1;
      *reinterpret_cast<VkBufferCopy*>(copy + 1) = {uint64_t(i), 0, 256};
      break;
    }
    default: {
      auto* bind = stream.AppendCommand<recorded::BindVertexBuffers>(
          RecordedCommand::BindVertexBuffers, 3 * (sizeof(VkBuffer) + sizeof(VkDeviceSize)));
      bind->binding_count = 3;
      auto* buffers = reinterpret_cast<VkBuffer*>(bind + 1);
      auto* offsets = reinterpret_cast<VkDeviceSize*>(buffers + 3);
      for (int b = 0; b < 3; ++b) {
        buffers[b] = Handle<VkBuffer>(0x600 + b);
        offsets[b] = uint64_t(i) * 16;
      }
      break;
    }
  }
}

// The same words pushed one by one.
inline void PushTypical(std::vector<uint64_t>& words, int i) {
  auto header = [&](RecordedCommand command, uint64_t argument_words) {
    words.push_back(uint64_t(command) | (argument_words << 32));
  };
  switch (i % 7) {
    case 0:
      header(RecordedCommand::GpuTimingMarker, 1);
      words.push_back(uint64_t(i & 7));
      break;
    case 1:
      header(RecordedCommand::Draw, 2);
      words.push_back(uint64_t(uint32_t(i)) | (uint64_t(1) << 32));
      words.push_back(0);
      break;
    case 2:
      header(RecordedCommand::BindIndexBuffer, 3);
      words.push_back(0x100);
      words.push_back(uint64_t(i) * 4);
      words.push_back(VK_INDEX_TYPE_UINT16);
      break;
    case 3: {
      header(RecordedCommand::SetViewport, 4);
      words.push_back(uint64_t(1) << 32);
      const float viewport[6] = {0.0f, 0.0f, 1280.0f, 720.0f, 0.0f, 1.0f};
      uint64_t packed[3];
      std::memcpy(packed, viewport, sizeof(packed));
      words.insert(words.end(), packed, packed + 3);
      break;
    }
    case 4:
      header(RecordedCommand::BindDescriptorSets, 5);
      words.push_back(0);
      words.push_back(0x200);
      words.push_back(2 | (uint64_t(1) << 32));
      words.push_back(0);
      words.push_back(0x300 + uint64_t(i));
      break;
    case 5:
      header(RecordedCommand::CopyBuffer, 6);
      words.push_back(0x400);
      words.push_back(0x500);
      words.push_back(1);
      words.push_back(uint64_t(i));
      words.push_back(0);
      words.push_back(256);
      break;
    default:
      header(RecordedCommand::BindVertexBuffers, 7);
      words.push_back(uint64_t(3) << 32);
      for (int b = 0; b < 3; ++b) {
        words.push_back(0x600 + uint64_t(b));
      }
      for (int b = 0; b < 3; ++b) {
        words.push_back(uint64_t(i) * 16);
      }
      break;
  }
}

void BM_AppendCommand(benchmark::State& state) {
  NoOpOwner owner;
  RecordedCommandBuffer stream(owner);
  for (auto _ : state) {
    stream.Reset();
    for (int i = 0; i < kRecords; ++i) {
      AppendTypical(stream, i);
    }
    benchmark::DoNotOptimize(stream.words());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_AppendCommand);

void BM_VectorAppendOfTheSameWords(benchmark::State& state) {
  std::vector<uint64_t> words;
  words.reserve(RecordedCommandBuffer::kDefaultReserveBytes / 8);
  for (auto _ : state) {
    words.clear();
    for (int i = 0; i < kRecords; ++i) {
      PushTypical(words, i);
    }
    benchmark::DoNotOptimize(words.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_VectorAppendOfTheSameWords);

void BM_Replay(benchmark::State& state) {
  NoOpOwner owner;
  RecordedCommandBuffer stream(owner);
  for (int i = 0; i < kRecords; ++i) {
    // Markers go to the owner's (absent) GPU timing; the rest to the table.
    AppendTypical(stream, i);
  }
  const VkCommandBuffer command_buffer = Handle<VkCommandBuffer>(0xcb);
  for (auto _ : state) {
    stream.Replay(command_buffer, 0, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Replay);

// Draws alone: every replayed call goes to the same function, as in the plain loop below.
void BM_ReplayOfDraws(benchmark::State& state) {
  NoOpOwner owner;
  RecordedCommandBuffer stream(owner);
  for (int i = 0; i < kRecords; ++i) {
    auto* draw = stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw);
    draw->vertex_count = uint32_t(i);
    draw->instance_count = 1;
  }
  const VkCommandBuffer command_buffer = Handle<VkCommandBuffer>(0xcb);
  for (auto _ : state) {
    stream.Replay(command_buffer, 0, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReplayOfDraws);

// The bare cost the replay adds to: as many indirect calls, with their arguments read from an
// array, through pointers the compiler cannot see through; first all to one function (against
// the draws), then to seven functions in the order of the typical mix (against BM_Replay: a
// different target per record is most of what a replay of mixed records costs).
using Call = void(VKAPI_PTR*)(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t);
void VKAPI_CALL No1(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}
void VKAPI_CALL No2(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}
void VKAPI_CALL No3(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}
void VKAPI_CALL No4(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}
void VKAPI_CALL No5(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}
void VKAPI_CALL No6(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}

void PlainIndirectCalls(benchmark::State& state, const std::vector<Call>& kinds) {
  std::vector<Call> calls(kRecords);
  std::vector<uint32_t> arguments(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    calls[i] = kinds[i % kinds.size()];
    arguments[i] = uint32_t(i);
  }
  benchmark::DoNotOptimize(calls.data());
  const VkCommandBuffer command_buffer = Handle<VkCommandBuffer>(0xcb);
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      calls[i](command_buffer, arguments[i], 1, 0, 0);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_PlainIndirectCalls(benchmark::State& state) {
  PlainIndirectCalls(state, {NoDraw});
}
BENCHMARK(BM_PlainIndirectCalls);

void BM_PlainIndirectCallsOfTheMix(benchmark::State& state) {
  PlainIndirectCalls(state, {No1, NoDraw, No2, No3, No4, No5, No6});
}
BENCHMARK(BM_PlainIndirectCallsOfTheMix);

}  // namespace
