// The sample title's copy end to end: its frames' words run through the recording back end's
// interpreter, each copy-mode draw reaches the copy operation with read-back on the GPU thread,
// the render target cache resolves the copy's EDRAM rectangle into the shared memory's buffer and
// clears it, and the written range is read back into guest memory before the copy returns.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "graphics/pipeline/texture/cache.h"
#include "graphics/texture_layout.h"
#include "graphics/vulkan/support/gpu_backend_harness.h"
#include "graphics/vulkan/support/marking_texture_cache.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_resolve_readback.h"
#include "sample_title.h"
#include "system/memory.h"

namespace qov::graphics::vulkan {
namespace {

constexpr uint32_t kWordsOffset = 0xA000;
constexpr uint32_t kIndicesOffset = 0xB000;
constexpr uint32_t kVerticesOffset = 0xB100;
constexpr uint32_t kCopyWidth = 64, kCopyHeight = 32;
constexpr uint32_t kCopyBytes = kCopyWidth * kCopyHeight * 4;
constexpr uint32_t kEdramWord = 0x11223344;

using testing::MarkingTextureCache;

class CacheResolver final : public VulkanResolveReadback::Resolver {
 public:
  CacheResolver(VulkanRenderTargetCache& cache, const memory::Memory& memory,
                VulkanSharedMemory& shared_memory, TextureCache& texture_cache)
      : cache_(cache),
        memory_(memory),
        shared_memory_(shared_memory),
        texture_cache_(texture_cache) {}
  bool Resolve(uint32_t& written_address_out, uint32_t& written_length_out) override {
    return cache_.Resolve(memory_, shared_memory_, texture_cache_, written_address_out,
                          written_length_out);
  }

 private:
  VulkanRenderTargetCache& cache_;
  const memory::Memory& memory_;
  VulkanSharedMemory& shared_memory_;
  TextureCache& texture_cache_;
};

class SampleCopyTest : public testing::GpuBackendHarness {
 protected:
  SampleCopyTest() : GpuBackendHarness(Options{.synchronization_validation = true}) {}

  void TearDown() override {
    set_copy_handler(nullptr);
    OnGpuThread([&] {
      command_processor().AwaitAllSubmissionsCompleted();
      if (readback_) {
        readback_->Shutdown();
      }
      readback_.reset();
      resolver_.reset();
      cache_.reset();
      texture_cache_.reset();
    });
    GpuBackendHarness::TearDown();
  }

  // The cache on host render targets at scale 1 (lavapipe has no interlock) and the copy
  // operation over it.
  bool Initialize() {
    bool result = false;
    OnGpuThread([&] {
      cache_ = std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), trace_writer(),
                                                         1, 1, command_processor());
      texture_cache_ = std::make_unique<MarkingTextureCache>(register_file(), shared_memory());
      command_processor().AddHooks({nullptr, nullptr, nullptr,
                                    [this] {
                                      if (cache_) {
                                        cache_->EndSubmission();
                                      }
                                    },
                                    [this] {
                                      if (cache_) {
                                        cache_->OnSubmissionCompleted();
                                      }
                                    }});
      if (!cache_->Initialize(1)) {
        return;
      }
      cache_->InitializeOwnership();
      // EDRAM starts as kEdramWord everywhere, through the snapshot restore.
      std::vector<uint32_t> edram(xenos::GetEdramSizeBytes() / 4, kEdramWord);
      if (!command_processor().BeginSubmission(true)) {
        return;
      }
      cache_->RestoreEdramSnapshot(edram.data());
      if (!command_processor().EndSubmission(false) ||
          !command_processor().AwaitAllSubmissionsCompleted()) {
        return;
      }
      resolver_ =
          std::make_unique<CacheResolver>(*cache_, *memory(), shared_memory(), *texture_cache_);
      readback_ = std::make_unique<VulkanResolveReadback>(command_processor(), shared_memory(),
                                                          register_file(),
                                                          memory()->physical_membase(), *resolver_);
      result = true;
    });
    return result && cache_->GetPath() == RenderTargetCache::Path::kHostRenderTargets;
  }

  // The copy destination's pixel (x, y) as the 32-bit word in guest memory.
  uint32_t DestWord(uint32_t x, uint32_t y) const {
    uint32_t word;
    std::memcpy(&word,
                memory()->PhysicalToHost(
                    (sample::kFrameCopyDestination & 0x1FFFFFFF) +
                    texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), kCopyWidth, 2)),
                4);
    return word;
  }
  // How many destination pixels hold `word`.
  uint32_t CountDestWords(uint32_t word) const {
    uint32_t count = 0;
    for (uint32_t y = 0; y < kCopyHeight; ++y) {
      for (uint32_t x = 0; x < kCopyWidth; ++x) {
        count += DestWord(x, y) == word;
      }
    }
    return count;
  }

  std::unique_ptr<VulkanRenderTargetCache> cache_;
  std::unique_ptr<MarkingTextureCache> texture_cache_;
  std::unique_ptr<CacheResolver> resolver_;
  std::unique_ptr<VulkanResolveReadback> readback_;
};

// Two frames in read-back mode 3: the first frame's copy reads what EDRAM held before (a seeded
// word) and then clears the rectangle, so the second frame's copy delivers the clear colour to
// every pixel of the destination, byte-swapped 8-in-32 as the destination asks.
TEST_F(SampleCopyTest, SecondFrameCopiesTheFirstFramesClearColour) {
  ASSERT_TRUE(Initialize()) << "host render targets on lavapipe";
  uint32_t physical = 0;
  const uint32_t block = SetUpRing(physical);
  ASSERT_NE(block, 0u);
  std::memset(memory()->PhysicalToHost(sample::kFrameCopyDestination & 0x1FFFFFFF), 0xCD,
              kCopyBytes);
  std::vector<bool> results;
  set_copy_handler([&] {
    const bool result = readback_->IssueCopy(CommandProcessor::ReadbackResolveMode::kFull);
    results.push_back(result);
    return result;
  });

  const uint32_t words = block + kWordsOffset;
  const uint32_t draws = words + 4 * sample::kFrameTargetWords;
  const uint32_t copy = draws + 4 * sample::kFrameDrawWords;
  ASSERT_EQ(ExecuteGuest(sample::kFrameTargets, {words, copy, block + kVerticesOffset}),
            sample::kFrameTargetWords);
  ASSERT_EQ(ExecuteGuest(sample::kFrameDraws, {draws, block + kIndicesOffset}),
            sample::kFrameDrawWords);
  const uint32_t total =
      sample::kFrameTargetWords + sample::kFrameDrawWords + sample::kFrameCopyWords;
  const uint32_t clear_word = __builtin_bswap32(sample::kFrameCopyClearColor);

  ASSERT_EQ(ExecuteGuest(sample::kGpuSubmit, {block, 0, words, total, kRingWords}), total);
  ASSERT_TRUE(Eventually([&] { return copies() == 1; }));
  // The first copy delivered what EDRAM held before it to every pixel; its clear came after.
  EXPECT_EQ(CountDestWords(__builtin_bswap32(kEdramWord)), kCopyWidth * kCopyHeight);

  ASSERT_EQ(ExecuteGuest(sample::kGpuSubmit, {block, total, words, total, kRingWords}), 2 * total);
  ASSERT_TRUE(Eventually([&] { return copies() == 2; }));
  EXPECT_EQ(CountDestWords(clear_word), kCopyWidth * kCopyHeight);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(other_draws(), 8u);
}

}  // namespace
}  // namespace qov::graphics::vulkan
