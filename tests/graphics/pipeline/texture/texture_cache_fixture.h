#pragma once

// The texture cache's tests: a CPU shared memory over the harness's guest memory, a register file
// for the fetch constants and the CPU back end, with fetch-constant builders.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "cpu_shared_memory.h"
#include "cpu_texture_cache.h"
#include "graphics/register_file.h"
#include "graphics/xenos.h"
#include "kernel_harness.h"
#include "sample_title.h"
#include "system/memory.h"

namespace qov::graphics::test {

using xenos::TextureDimension;
using xenos::TextureFormat;

inline constexpr uint32_t kPage = 0x1000;

// A texture fetch constant of type 2 with an RGBA swizzle, unsigned components, no endian swap.
// `pitch` is in texels; 0 rounds the width up to 32.
struct FetchWords {
  TextureDimension dimension = TextureDimension::k2D;
  TextureFormat format = TextureFormat::k_8_8_8_8;
  uint32_t width = 64;
  uint32_t height = 64;
  uint32_t depth = 1;
  uint32_t base = 0;
  uint32_t mips = 0;
  uint32_t max_level = 0;
  bool tiled = true;
  bool packed_mips = false;
  uint32_t pitch = 0;
  uint32_t type = 2;
  // Word 0 bits 2-9: the sign code of X, Y, Z, W.
  uint32_t signs = 0;
  uint32_t swizzle = TextureCache::kHostSwizzleRGBA;

  xenos::TextureFetch Build() const {
    xenos::TextureFetch fetch{};
    const uint32_t pitch_texels = pitch != 0 ? pitch : (width + 31) / 32 * 32;
    fetch.words[0] =
        type | (signs << 2) | ((pitch_texels / 32) & 0x1FF) << 22 | (tiled ? 0x80000000u : 0u);
    fetch.words[1] = static_cast<uint32_t>(format) | (base & 0xFFFFF000u);
    switch (dimension) {
      case TextureDimension::k1D:
        fetch.words[2] = (width - 1) & 0xFFFFFF;
        break;
      case TextureDimension::k3D:
        fetch.words[2] = ((width - 1) & 0x7FF) | ((height - 1) & 0x7FF) << 11 | (depth - 1) << 22;
        break;
      default:
        fetch.words[2] = ((width - 1) & 0x1FFF) | ((height - 1) & 0x1FFF) << 13;
        break;
    }
    fetch.words[3] = (swizzle & 0xFFF) << 1;
    fetch.words[4] = (max_level & 0xF) << 6;
    fetch.words[5] = static_cast<uint32_t>(dimension) << 9 | (packed_mips ? 1u << 11 : 0u) |
                     (mips & 0xFFFFF000u);
    return fetch;
  }
};

class TextureCacheTest : public qov::test::KernelHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure())
      return;
    shared_ = std::make_unique<CpuSharedMemory>(*memory());
    registers_ = std::make_unique<RegisterFile>();
    cache_ = std::make_unique<CpuTextureCache>(*registers_, *shared_);
  }
  void TearDown() override {
    cache_.reset();
    registers_.reset();
    shared_.reset();
    KernelHarness::TearDown();
  }

  // Read-write physical memory from the 0xA0000000 window; its guest address, and its physical
  // address in `physical`.
  uint32_t AllocPhysical(uint32_t size, uint32_t* physical) {
    const uint32_t address = test::AllocPhysical(*memory(), size, physical);
    EXPECT_NE(address, 0u);
    return address;
  }

  // Writes fetch constant `index` as the command processor does: the words, then the in-sync bit.
  void SetFetch(uint32_t index, const xenos::TextureFetch& fetch) {
    for (uint32_t word = 0; word < 6; ++word)
      registers_->Set(TextureCache::kFetchConstantFirstRegister + 6 * index + word,
                      fetch.words[word]);
    cache_->TextureFetchConstantWritten(index);
  }
  void SetFetch(uint32_t index, const FetchWords& fetch) { SetFetch(index, fetch.Build()); }

  // The sample title's store-word function on a guest thread.
  bool StoreWordOnGuestThread(uint32_t guest_address, uint32_t value) {
    return RunOnGuestThread(
        [base = memory()->virtual_membase(), guest_address, value](PPCContext& ctx) {
          ctx.r3.u64 = guest_address;
          ctx.r4.u64 = value;
          sample::sub_82250600(ctx, base);
        });
  }

  std::unique_ptr<CpuSharedMemory> shared_;
  std::unique_ptr<RegisterFile> registers_;
  std::unique_ptr<CpuTextureCache> cache_;
};

}  // namespace qov::graphics::test
