// The Vulkan command processor's register-write hooks, each beside the plain operation it stands
// in for, in the same run and on the same register file:
//   - WriteRegister of scattered float-constant, fetch-constant and bool/loop registers in an open
//     frame with every constant in use, against a loop that stores each value and tests and
//     clears one validity bit (goal: within 2x, a few ns per register), in random and in
//     ascending order, and against the same loop behind a call that is not inlined, as the slot
//     is;
//   - WriteRegistersFromMemory of 4 KiB of float constants (1,024 registers from 0x4000, the
//     source off the 32-byte grid as guest packets are), against CopyAndSwap32Unaligned of the
//     same words into the same registers (goal: within 1.2x).
// Compare the figures of one run as ratios (items are registers).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_device.h"
#include "core/byte_order.h"
#include "graphics/graphics_system.h"
#include "graphics/register_file.h"
#include "graphics/vulkan/vulkan_command_processor.h"

namespace {

using qov::graphics::CommandProcessor;
using qov::graphics::GraphicsSystem;
using qov::graphics::RegisterFile;
using qov::graphics::vulkan::VulkanCommandProcessor;

constexpr uint32_t kScatteredWrites = 4096;
constexpr uint32_t kBulkWords = 1024;

// Never set up: it only lends the processor its register file.
class RegisterFileOnlyGraphicsSystem final : public GraphicsSystem {
 public:
  std::string name() const override { return "Registers"; }

 protected:
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override { return nullptr; }
};

struct Rig {
  RegisterFileOnlyGraphicsSystem graphics;
  std::unique_ptr<VulkanCommandProcessor> processor;

  // Made once and kept for the process, as the device is; null without a device.
  static Rig* Get() {
    static Rig* rig = []() -> Rig* {
      const qov::ui::vulkan::VulkanDevice* device = qov::ui::vulkan::bench::BenchDevice();
      if (device == nullptr) {
        return nullptr;
      }
      auto* made = new Rig;
      made->processor = std::make_unique<VulkanCommandProcessor>(&made->graphics, nullptr, *device);
      return made;
    }();
    return rig;
  }
  // Every buffer valid, every constant used, a frame open: as in a frame, the first writes of a
  // kind clear its bits and the later ones find them clear.
  void Arm() {
    VulkanCommandProcessor::RegisterHookState state;
    state.constant_buffers_valid = 0x1F;
    for (int i = 0; i < 4; ++i) {
      state.float_constants_used_vertex[i] = ~uint64_t{0};
      state.float_constants_used_pixel[i] = ~uint64_t{0};
    }
    state.vertex_fetch_valid[0] = state.vertex_fetch_valid[1] = ~uint64_t{0};
    processor->SetRegisterHookStateForTesting(state);
    processor->SetFrameOpenForTesting(true);
  }
};

// Indices spread over the float constants (two thirds), the fetch constants and the bool and loop
// constants, in a fixed random order (argument 0: the kinds interleave unpredictably) or in
// ascending order (argument 1: the same indices as a stream's ascending packets give them).
const std::vector<uint32_t>& ScatteredIndices(bool sorted) {
  static const std::vector<uint32_t> random_order = [] {
    std::mt19937 random(87);
    std::vector<uint32_t> out(kScatteredWrites);
    for (uint32_t& index : out) {
      const uint32_t pick = random() % 12;
      if (pick < 8) {
        index = 0x4000 + random() % 0x800;
      } else if (pick < 11) {
        index = 0x4800 + random() % 0xC0;
      } else {
        index = 0x4900 + random() % 0x28;
      }
    }
    return out;
  }();
  static const std::vector<uint32_t> ascending = [] {
    std::vector<uint32_t> out = random_order;
    std::sort(out.begin(), out.end());
    return out;
  }();
  return sorted ? ascending : random_order;
}

void BM_WriteRegisterScattered(benchmark::State& state) {
  Rig* rig = Rig::Get();
  if (rig == nullptr) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const std::vector<uint32_t>& indices = ScatteredIndices(state.range(0) != 0);
  uint32_t value = 0;
  for (auto _ : state) {
    rig->Arm();
    for (uint32_t index : indices) {
      rig->processor->WriteRegister(index, ++value);
    }
  }
  benchmark::DoNotOptimize(rig->processor->GetRegisterHookStateForTesting());
  state.SetItemsProcessed(int64_t(state.iterations()) * kScatteredWrites);
}
BENCHMARK(BM_WriteRegisterScattered)->Arg(0)->Arg(1);

// The floor: the relaxed store of the register file and one used-bit test with a clear.
void BM_PlainStoreAndBitTest(benchmark::State& state) {
  Rig* rig = Rig::Get();
  if (rig == nullptr) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  RegisterFile& registers = *rig->graphics.register_file();
  const std::vector<uint32_t>& indices = ScatteredIndices(state.range(0) != 0);
  uint64_t used[16];
  uint64_t valid[16];
  uint32_t value = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      used[i] = ~uint64_t{0};
      valid[i] = ~uint64_t{0};
    }
    for (uint32_t index : indices) {
      registers.Set(index, ++value);
      const uint32_t bit = (index - 0x4000) >> 2;
      if ((used[(bit >> 6) & 15] >> (bit & 63)) & 1) {
        valid[(bit >> 6) & 15] &= ~(uint64_t{1} << (bit & 63));
      }
    }
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kScatteredWrites);
}
BENCHMARK(BM_PlainStoreAndBitTest)->Arg(0)->Arg(1);

// The same store and bit test behind a call that is not inlined, as the slot is: the call's own
// share of the difference.
struct CalledStoreAndBitTest {
  RegisterFile* registers;
  uint64_t used[16];
  uint64_t valid[16];
  [[gnu::noinline]] void Write(uint32_t index, uint32_t value) {
    registers->Set(index, value);
    const uint32_t bit = (index - 0x4000) >> 2;
    if ((used[(bit >> 6) & 15] >> (bit & 63)) & 1) {
      valid[(bit >> 6) & 15] &= ~(uint64_t{1} << (bit & 63));
    }
  }
};

void BM_CalledStoreAndBitTest(benchmark::State& state) {
  Rig* rig = Rig::Get();
  if (rig == nullptr) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  CalledStoreAndBitTest plain{rig->graphics.register_file(), {}, {}};
  const std::vector<uint32_t>& indices = ScatteredIndices(state.range(0) != 0);
  uint32_t value = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      plain.used[i] = ~uint64_t{0};
      plain.valid[i] = ~uint64_t{0};
    }
    for (uint32_t index : indices) {
      plain.Write(index, ++value);
    }
    benchmark::DoNotOptimize(plain.valid);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kScatteredWrites);
}
BENCHMARK(BM_CalledStoreAndBitTest)->Arg(0)->Arg(1);

// Guest words at an address 4 bytes past the 32-byte grid.
const uint32_t* BulkSource() {
  static const std::vector<uint32_t> words = [] {
    std::vector<uint32_t> out(kBulkWords + 8);
    for (uint32_t i = 0; i < out.size(); ++i) {
      out[i] = __builtin_bswap32(0x3F800000u + i);
    }
    return out;
  }();
  const uintptr_t address = reinterpret_cast<uintptr_t>(words.data());
  return words.data() + ((32 - (address & 31)) & 31) / 4 + 1;
}

void BM_WriteRegistersFromMemoryFloat4K(benchmark::State& state) {
  Rig* rig = Rig::Get();
  if (rig == nullptr) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  rig->Arm();
  const uint32_t* source = BulkSource();
  for (auto _ : state) {
    rig->processor->WriteRegistersFromMemory(0x4000, source, kBulkWords);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBulkWords);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBulkWords * 4);
}
BENCHMARK(BM_WriteRegistersFromMemoryFloat4K);

void BM_CopyAndSwap32UnalignedFloat4K(benchmark::State& state) {
  Rig* rig = Rig::Get();
  if (rig == nullptr) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  uint32_t* registers =
      rig->graphics.register_file()->CommandStreamOnlyWords(0x4000, kBulkWords).data();
  const uint32_t* source = BulkSource();
  for (auto _ : state) {
    qov::memory::CopyAndSwap32Unaligned(registers, source, kBulkWords);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBulkWords);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBulkWords * 4);
}
BENCHMARK(BM_CopyAndSwap32UnalignedFloat4K);

}  // namespace
