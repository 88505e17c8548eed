// The Vulkan command processor's register-write hooks: which validity bits a write or a bulk run
// clears, that bulk runs of the constant ranges land in the register file byte-swapped, and that
// runs leaving those ranges (or the index space) take the base's checked path or none at all.
// Most cases run on a processor without set-up, so without a texture cache, which the hooks must
// work without; the texture fetch constants' bits are checked on the set-up processor's cache.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "graphics/graphics_system.h"
#include "graphics/register_file.h"
#include "graphics/vulkan/support/command_processor_harness.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan {
namespace {

using HookState = VulkanCommandProcessor::RegisterHookState;

constexpr uint8_t kAllBuffersValid = 0x1F;
constexpr uint8_t kFloatVertex = 0x02;
constexpr uint8_t kFloatPixel = 0x04;
constexpr uint8_t kBoolLoop = 0x08;
constexpr uint8_t kFetch = 0x10;

// A graphics system that is never set up: it only lends the processor its register file.
class RegisterFileOnlyGraphicsSystem final : public GraphicsSystem {
 public:
  std::string name() const override { return "Registers"; }

 protected:
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override { return nullptr; }
};

class VulkanCommandProcessorRegistersTest : public ui::vulkan::testing::VulkanTest {
 protected:
  VulkanCommandProcessorRegistersTest()
      : VulkanTest(
            Options{.with_surface = false, .with_gpu_emulation = true, .with_swapchain = false}) {}

  void SetUp() override {
    VulkanTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    processor_ = std::make_unique<VulkanCommandProcessor>(&graphics_, nullptr, device());
  }
  void TearDown() override {
    processor_.reset();
    VulkanTest::TearDown();
  }

  // Every validity bit set and every constant used, in a frame open or not.
  void Arm(bool frame_open, uint64_t vertex_used = ~uint64_t{0},
           uint64_t pixel_used = ~uint64_t{0}) {
    HookState state;
    state.constant_buffers_valid = kAllBuffersValid;
    for (int i = 0; i < 4; ++i) {
      state.float_constants_used_vertex[i] = vertex_used;
      state.float_constants_used_pixel[i] = pixel_used;
    }
    state.vertex_fetch_valid[0] = ~uint64_t{0};
    state.vertex_fetch_valid[1] = 0xFFFFFFFFu;
    processor_->SetRegisterHookStateForTesting(state);
    processor_->SetFrameOpenForTesting(frame_open);
  }
  HookState State() const { return processor_->GetRegisterHookStateForTesting(); }
  // The 96 vertex-fetch bits as a string of '1' (valid) and '0', fetch constant 0 first.
  std::string VertexFetchBits() const {
    const HookState state = State();
    std::string bits;
    for (uint32_t k = 0; k < 96; ++k) {
      bits += (state.vertex_fetch_valid[k >> 6] >> (k & 63)) & 1 ? '1' : '0';
    }
    return bits;
  }
  static std::string AllValidExcept(std::initializer_list<uint32_t> cleared) {
    std::string bits(96, '1');
    for (uint32_t k : cleared) {
      bits[k] = '0';
    }
    return bits;
  }
  RegisterFile& registers() { return *graphics_.register_file(); }

  RegisterFileOnlyGraphicsSystem graphics_;
  std::unique_ptr<VulkanCommandProcessor> processor_;
};

// Big-endian guest words `first_value`, `first_value` + 1, ...
std::vector<uint32_t> GuestWords(uint32_t count, uint32_t first_value) {
  std::vector<uint32_t> words(count);
  for (uint32_t i = 0; i < count; ++i) {
    words[i] = __builtin_bswap32(first_value + i);
  }
  return words;
}

TEST_F(VulkanCommandProcessorRegistersTest, SingleWritesClearTheStateTheyAffect) {
  struct Case {
    const char* name;
    uint32_t index;
    bool frame_open;
    uint64_t vertex_used;
    uint64_t pixel_used;
    uint8_t valid_after;
    std::string fetch_after;
  };
  const std::string all = AllValidExcept({});
  const Case cases[] = {
      {"float constant with no frame open", 0x4000, false, ~0ull, ~0ull, kAllBuffersValid, all},
      {"vertex constant 0 used", 0x4000, true, 1, 0, kAllBuffersValid & ~kFloatVertex, all},
      {"vertex constant 0 unused", 0x4003, true, ~1ull, ~0ull, kAllBuffersValid, all},
      {"pixel constant 0 used", 0x4400, true, ~0ull, 1, kAllBuffersValid & ~kFloatPixel, all},
      {"pixel constant 0 unused", 0x4400, true, ~0ull, ~1ull, kAllBuffersValid, all},
      {"pixel constant 255", 0x47FF, true, 0, ~0ull, kAllBuffersValid & ~kFloatPixel, all},
      {"texture 0, vertex fetch 2", 0x4805, false, 0, 0, kAllBuffersValid & ~kFetch,
       AllValidExcept({2})},
      {"texture 1, vertex fetch 3", 0x4806, false, 0, 0, kAllBuffersValid & ~kFetch,
       AllValidExcept({3})},
      {"last vertex fetch", 0x48BF, false, 0, 0, kAllBuffersValid & ~kFetch, AllValidExcept({95})},
      {"bool constants", 0x4900, false, 0, 0, kAllBuffersValid & ~kBoolLoop, all},
      {"last loop constant", 0x4927, false, 0, 0, kAllBuffersValid & ~kBoolLoop, all},
      {"past the loop constants", 0x4928, true, ~0ull, ~0ull, kAllBuffersValid, all},
      {"below the float constants", 0x3FFF, true, ~0ull, ~0ull, kAllBuffersValid, all},
      {"between fetch and bool constants", 0x48C0, true, ~0ull, ~0ull, kAllBuffersValid, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.frame_open, c.vertex_used, c.pixel_used);
    processor_->WriteRegister(c.index, 0xFFFFFFFFu);
    EXPECT_EQ(registers().Get(c.index), 0xFFFFFFFFu);
    EXPECT_EQ(State().constant_buffers_valid, c.valid_after);
    EXPECT_EQ(VertexFetchBits(), c.fetch_after);
  }
}

// The constants are stored without the base's write, which would log a register it does not know:
// every one of them must be known.
TEST(VulkanCommandProcessorRegisters, ConstantRegistersAreKnown) {
  for (uint32_t index = 0x4000; index <= 0x4927; ++index) {
    if (index < 0x48C0 || index >= 0x4900) {
      ASSERT_TRUE(RegisterFile::IsKnownRegister(index)) << std::hex << index;
    }
  }
}

TEST_F(VulkanCommandProcessorRegistersTest, BulkRunsClearTheirRanges) {
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t count;
    bool frame_open;
    uint64_t vertex_used;
    uint64_t pixel_used;
    uint8_t valid_after;
    std::string fetch_after;
  };
  const std::string all = AllValidExcept({});
  std::string none(96, '0');
  const Case cases[] = {
      {"vertex constants, no frame open", 0x4000, 0x400, false, ~0ull, ~0ull, kAllBuffersValid,
       all},
      {"vertex constants, pixel ones used only", 0x4000, 0x400, true, 0, ~0ull, kAllBuffersValid,
       all},
      // Constants 252 to 255 are word 3's top bits; constant 0 of the pixel shader is bit 0.
      {"vertex constant 255 to pixel constant 0", 0x43FC, 8, true, 0x8000000000000000ull, 1,
       kAllBuffersValid & ~(kFloatVertex | kFloatPixel), all},
      {"vertex constant 255 to pixel constant 0, unused", 0x43FC, 8, true, 0x7FFFFFFFFFFFFFFFull,
       ~1ull, kAllBuffersValid, all},
      {"pixel constants", 0x4400, 0x400, true, ~0ull, 0x8000000000000000ull,
       kAllBuffersValid & ~kFloatPixel, all},
      {"all fetch constants", 0x4800, 0xC0, false, 0, 0, kAllBuffersValid & ~kFetch, none},
      {"vertex fetch 63 and 64", 0x487E, 4, false, 0, 0, kAllBuffersValid & ~kFetch,
       AllValidExcept({63, 64})},
      {"bool and loop constants", 0x4900, 0x28, false, 0, 0, kAllBuffersValid & ~kBoolLoop, all},
      // Crossing into the fetch constants: one by one, so the last float constant (pixel
      // constant 255) and vertex fetch 0 and 1 are each seen.
      {"float into fetch constants", 0x47FC, 8, true, 0, 0x8000000000000000ull,
       kAllBuffersValid & ~(kFloatPixel | kFetch), AllValidExcept({0, 1})},
      {"fetch past their end", 0x48BE, 4, false, 0, 0, kAllBuffersValid & ~kFetch,
       AllValidExcept({95})},
      {"below into the float constants", 0x3FFE, 4, true, 1, 0, kAllBuffersValid & ~kFloatVertex,
       all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.frame_open, c.vertex_used, c.pixel_used);
    const std::vector<uint32_t> words = GuestWords(c.count, 0xA0000000u + c.first);
    processor_->WriteRegistersFromMemory(c.first, words.data(), c.count);
    for (uint32_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(registers().Get(c.first + i), 0xA0000000u + c.first + i) << i;
    }
    EXPECT_EQ(State().constant_buffers_valid, c.valid_after);
    EXPECT_EQ(VertexFetchBits(), c.fetch_after);
  }
}

// The bulk copy takes guest words at any address: each of the four offsets into a 32-byte block
// of the source, and a destination off the 32-byte grid, give the same register values.
TEST_F(VulkanCommandProcessorRegistersTest, BulkCopyOfUnalignedWords) {
  alignas(32) uint32_t source[72];
  for (uint32_t i = 0; i < 72; ++i) {
    source[i] = __builtin_bswap32(0x3F800000u + i);
  }
  for (uint32_t offset : {0u, 1u, 3u, 7u}) {
    SCOPED_TRACE(offset);
    const uint32_t first = 0x4001 + offset;
    processor_->WriteRegistersFromMemory(first, source + offset, 64);
    for (uint32_t i = 0; i < 64; ++i) {
      ASSERT_EQ(registers().Get(first + i), 0x3F800000u + offset + i) << i;
    }
  }
}

// A count near 2^32 whose 32-bit last index would wrap back into a constant range must neither
// copy into the register file nor go on register by register from index 0.
TEST_F(VulkanCommandProcessorRegistersTest, RunsThatWrapTheIndexSpaceAreDropped) {
  // Nothing of the source is read: a region the process cannot touch makes sure of it.
  void* guard = mmap(nullptr, 0x10000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(guard, MAP_FAILED);
  struct Case {
    uint32_t first;
    uint32_t count;
  };
  const Case cases[] = {
      {0x4000, 0xFFFFFFFFu},         // 32-bit last 0x3FFE
      {0x4800, 0xFFFFFFFFu - 0x10},  // 32-bit last 0x47EE
      {0x4900, 0xFFFFB800u},         // 32-bit last 0x00FF
      {0xFFFFF000u, 0x5000},         // 32-bit last 0x3FFF
      {0xFFFFFFFFu, 2},
  };
  std::vector<uint32_t> before(RegisterFile::kRegisterCount);
  std::vector<uint32_t> after(RegisterFile::kRegisterCount);
  registers().CopyTo(std::span<uint32_t, RegisterFile::kRegisterCount>(before));
  Arm(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    processor_->WriteRegistersFromMemory(c.first, static_cast<const uint32_t*>(guard), c.count);
  }
  registers().CopyTo(std::span<uint32_t, RegisterFile::kRegisterCount>(after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(State().constant_buffers_valid, kAllBuffersValid);
  EXPECT_EQ(VertexFetchBits(), AllValidExcept({}));
  EXPECT_EQ(processor_->ReadRegisterValue(0xFFFFF000u), 0u);
  munmap(guard, 0x10000);
}

// A run that goes past the register file without wrapping is written one by one: the file's last
// words, then the rest as extended registers; the words up to index 0xFFFFFFFF are still written.
TEST_F(VulkanCommandProcessorRegistersTest, RunsPastTheFileTakeTheCheckedPath) {
  const std::vector<uint32_t> words = GuestWords(8, 0x100);
  processor_->WriteRegistersFromMemory(RegisterFile::kRegisterCount - 3, words.data(), 8);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(processor_->ReadRegisterValue(RegisterFile::kRegisterCount - 3 + i), 0x100u + i);
  }
  processor_->WriteRegistersFromMemory(0xFFFFFFFCu, words.data(), 4);
  EXPECT_EQ(processor_->ReadRegisterValue(0xFFFFFFFFu), 0x103u);
}

TEST_F(VulkanCommandProcessorRegistersTest, VertexFetchRangesAndReset) {
  struct Case {
    uint32_t a;
    uint32_t b;
    std::string after;
  };
  std::string low_two = AllValidExcept({0, 1});
  std::string from_90 = AllValidExcept({90, 91, 92, 93, 94, 95});
  const Case cases[] = {
      {1, 0, low_two},
      {0, 1, low_two},
      {200, 90, from_90},
      {96, 200, AllValidExcept({})},
      {0xFFFFFFFFu, 0xFFFFFFFFu, AllValidExcept({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b);
    Arm(false);
    processor_->InvalidateVertexFetchConstantRange(c.a, c.b);
    EXPECT_EQ(VertexFetchBits(), c.after);
  }
  Arm(false);
  processor_->InvalidateVertexFetchConstant(96);
  processor_->InvalidateVertexFetchConstant(0xFFFFFFFFu);
  EXPECT_EQ(VertexFetchBits(), AllValidExcept({}));
  processor_->InvalidateVertexFetchConstant(64);
  EXPECT_EQ(VertexFetchBits(), AllValidExcept({64}));
  // Clearing the caches forgets every vertex fetch range at once, and nothing else.
  processor_->ClearCaches();
  EXPECT_EQ(VertexFetchBits(), std::string(96, '0'));
  EXPECT_EQ(State().constant_buffers_valid, kAllBuffersValid);
}

class VulkanCommandProcessorSetUpHooksTest : public testing::CommandProcessorHarness {};

// The texture cache's bindings in sync for all 32 fetch constants (all zero, so no texture), then
// each write clears the bits of the constants it touches: a single register its constant r / 6, a
// bulk run each constant it overlaps, a run crossing from the float constants each constant one by
// one.
TEST_F(VulkanCommandProcessorSetUpHooksTest, WritesClearTheTextureBindingsTheyTouch) {
  ASSERT_TRUE(SetUpContext());
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t count;
    uint32_t in_sync_after;
  };
  const Case cases[] = {
      {"0x4805", 0x4805, 1, ~1u},
      {"0x4806", 0x4806, 1, ~2u},
      {"last register", 0x48BF, 1, ~0x80000000u},
      {"bulk of all fetch constants", 0x4800, 0xC0, 0},
      {"bulk of constants 1 and 2", 0x480B, 2, ~6u},
      {"float into fetch constants", 0x47FC, 8, ~1u},
      {"past the fetch constants", 0x48BE, 4, ~0x80000000u},
      {"float constants", 0x4000, 0x800, ~0u},
  };
  OnGpuThread([&] {
    TextureCache* textures = processor().texture_cache();
    ASSERT_NE(textures, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      textures->RequestTextures(~0u);
      ASSERT_EQ(textures->texture_bindings_in_sync(), ~0u);
      const std::vector<uint32_t> words(c.count, 0);
      if (c.count == 1) {
        processor().WriteRegister(c.first, 0);
      } else {
        processor().WriteRegistersFromMemory(c.first, words.data(), c.count);
      }
      EXPECT_EQ(textures->texture_bindings_in_sync(), c.in_sync_after);
    }
  });
}

// Trace playback hands over ranges read from a file: any start and length reach the shared memory
// and the primitive processor, which clip them, and the whole-memory invalidation follows; before
// set-up and after tear-down there is nothing to invalidate.
TEST_F(VulkanCommandProcessorSetUpHooksTest, TraceMemoryRangesFromAFile) {
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0, 0},          {0, 0xFFFFFFFFu},     {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x1FFFFFFF, 2}, {0x20000000, 0x1000}, {0x1000, 0x1000},
  };
  const auto invalidate_all = [&] {
    for (auto [start, length] : ranges) {
      processor().NotifyTraceMemoryWritten(start, length);
    }
    processor().InvalidateGpuMemory();
  };
  OnGpuThread(invalidate_all);
  ASSERT_TRUE(SetUpContext());
  OnGpuThread(invalidate_all);
  TearDownContext();
  OnGpuThread(invalidate_all);
}

}  // namespace
}  // namespace qov::graphics::vulkan
