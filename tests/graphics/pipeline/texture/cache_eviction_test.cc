// Eviction of the texture cache under its memory limits, with an injected clock, and the
// bookkeeping of resolution-scaled resolve output.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/cvar.h"
#include "texture_cache_fixture.h"

namespace qov::graphics::test {
namespace {

using TextureKey = TextureCache::TextureKey;
using Texture = TextureCache::Texture;
using ScaledRange = TextureCache::ScaledResolveRange;
using Range = TextureCache::Range;

// Drives the texture cache by hand and checks which textures, bindings and scaled resolve ranges
// remain afterwards. Time comes from a global that the fixture installs as the host clock, so a
// texture's age is set by storing a number before it is created. Eviction tests then report a
// submission as completed and walk the usage list, while the resolve tests mark ranges and read
// them back through the collecting and page query calls. The last test leaves the fixture aside
// and checks how the scale settings combine, putting the global flags back after each case.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Global because the clock takes a plain function pointer, which cannot capture a test's state.
// The value carries over from one test to the next, so a test that depends on time stores its own
// first.
std::atomic<uint64_t> g_now_ms{0};
uint64_t NowMs() {
  return g_now_ms.load();
}

class TextureCacheEvictionTest : public TextureCacheTest {
 protected:
  void SetUp() override {
    TextureCacheTest::SetUp();
    Clock::SetHostSourcesForTesting(&NowMs, 1000, nullptr);
  }
  // The fixture is torn down while the injected clock is still installed, and the sources are
  // cleared only afterwards, so NowMs does not stay in place for later tests.
  void TearDown() override {
    TextureCacheTest::TearDown();
    Clock::SetHostSourcesForTesting(nullptr, 0, nullptr);
  }

  // Builds a key for a 64x64 texture whose base page encodes its index: index 3 gives page 0x400,
  // and (0x400 - 0x100) / 0x100 gives 3 back. Limits relies on that inverse in two places, so both
  // must change with this formula. Pages are 4 KiB, so bases lie 1 MiB apart and the 16 KiB
  // textures never overlap. The pitch counts units of 32 texels, so 2 means 64.
  static TextureKey KeyOf(uint32_t index) {
    TextureKey key;
    key.base_page = 0x100 + index * 0x100;
    key.dimension = uint32_t(TextureDimension::k2D);
    key.width_minus_1 = 63;
    key.height_minus_1 = 63;
    key.pitch = 2;
    key.format = uint32_t(TextureFormat::k_8_8_8_8);
    key.is_valid = 1;
    return key;
  }
};

// Each case fills the cache oldest first: a texture of `size` bytes created in submission
// `submission` at host time `time` (ms), then one CompletedSubmissionUpdated at `now` with
// `completed`, and lists the textures left (by index).
TEST_F(TextureCacheEvictionTest, Limits) {
  struct Made {
    uint64_t size;
    uint64_t submission;
    uint64_t time;
  };
  struct Case {
    const char* name;
    uint32_t scale;
    std::vector<Made> textures;
    uint64_t now;
    uint64_t completed;
    // Indices in usage order, least recently used first, because the comparison below is on the
    // whole vector.
    std::vector<uint32_t> left;
  };
  // Eviction walks from the oldest texture and stops at the first it may not take. In "hard, then
  // soft", 800 MiB exceeds 768, so texture 0 goes; at 600 MiB texture 1 is 40 s old and goes too;
  // at 400 MiB texture 2 is only 5 s old, so the walk ends although usage is still above 384. In
  // the first case 500 MiB drops to 400 and then 300, where the limit itself ends it.
  const Case cases[] = {
      // 500 MiB: only textures at least 30 s old go, down to 384 MiB.
      {"soft: old ones go, the exactly 30 s old one too",
       1,
       {{100 * kMiB, 1, 0},
        {100 * kMiB, 2, 20000},
        {100 * kMiB, 3, 25000},
        {100 * kMiB, 4, 40000},
        {100 * kMiB, 5, 45000}},
       50000,
       5,
       {2, 3, 4}},
      {"soft: stops at the first too young",
       1,
       {{250 * kMiB, 1, 40000}, {250 * kMiB, 2, 0}},
       50000,
       2,
       {0, 1}},
      {"soft: stops at the first not completed",
       1,
       {{250 * kMiB, 3, 0}, {250 * kMiB, 1, 0}},
       50000,
       2,
       {0, 1}},
      // 800 MiB: any completed texture goes down to 768, old ones on down to 384.
      {"hard, then soft",
       1,
       {{200 * kMiB, 1, 0}, {200 * kMiB, 2, 10000}, {200 * kMiB, 3, 45000}, {200 * kMiB, 4, 46000}},
       50000,
       4,
       {2, 3}},
      {"hard: young ones go too",
       1,
       {{300 * kMiB, 1, 49000}, {300 * kMiB, 2, 49500}, {300 * kMiB, 3, 49900}},
       50000,
       3,
       {1, 2}},
      {"hard: never one not completed",
       1,
       {{500 * kMiB, 2, 0}, {500 * kMiB, 1, 0}},
       50000,
       1,
       {0, 1}},
      // 2x2 adds 3 * 24 MiB: soft 456, hard 840.
      {"2x2: 830 MiB of young textures stays",
       2,
       {{200 * kMiB, 1, 49000},
        {200 * kMiB, 2, 49000},
        {200 * kMiB, 3, 49000},
        {200 * kMiB, 4, 49000},
        {30 * kMiB, 5, 49000}},
       50000,
       5,
       {0, 1, 2, 3, 4}},
      {"2x2: old ones go down to 456 MiB",
       2,
       {{100 * kMiB, 1, 0},
        {100 * kMiB, 2, 0},
        {100 * kMiB, 3, 0},
        {100 * kMiB, 4, 0},
        {100 * kMiB, 5, 0}},
       50000,
       5,
       {1, 2, 3, 4}},
      // Usage counts whole MiB, rounded up.
      {"384 MiB and a byte count as 385", 1, {{384 * kMiB + 1, 1, 0}}, 50000, 1, {}},
      {"384 MiB stay", 1, {{384 * kMiB, 1, 0}}, 50000, 1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache per case, since the scale is fixed at construction and the limits grow with
    // it.
    auto cache = std::make_unique<CpuTextureCache>(*registers_, *shared_, c.scale, c.scale);
    std::vector<uint64_t> sizes;
    for (const Made& made : c.textures)
      sizes.push_back(made.size);
    // Replaces the real size with the one from the table, found through the base page, so a 64x64
    // key can count as hundreds of MiB.
    cache->host_size = [&sizes](const TextureKey& key) {
      return sizes[(key.base_page - 0x100) / 0x100];
    };
    for (uint32_t i = 0; i < c.textures.size(); ++i) {
      // Clock and submission are set before the creation, because creation stamps the texture with
      // both and eviction later judges it by those stamps.
      g_now_ms = c.textures[i].time;
      cache->BeginSubmission(c.textures[i].submission);
      ASSERT_NE(cache->FindOrCreateTexture(KeyOf(i)), nullptr);
    }
    g_now_ms = c.now;
    // This call does the evicting, so the clock must already stand at the case's present time.
    cache->CompletedSubmissionUpdated(c.completed);
    std::vector<uint32_t> left;
    uint64_t total = 0;
    for (Texture* t = cache->texture_used_first(); t != nullptr; t = t->used_next()) {
      left.push_back((t->key().base_page - 0x100) / 0x100);
      total += sizes[left.back()];
    }
    EXPECT_EQ(left, c.left);
    // The total is kept in exact bytes; rounding up to whole MiB matters only when it is compared
    // with a limit.
    EXPECT_EQ(cache->textures_total_host_memory_usage(), total);
    EXPECT_EQ(cache->texture_count(), c.left.size());
  }
}

// Eviction resets the bindings before destroying anything, so none points at a gone texture.
TEST_F(TextureCacheEvictionTest, EvictionResetsBindings) {
  uint32_t physical = 0;
  AllocPhysical(0x10000, &physical);
  // 800 MiB is above the hard limit of 768, so the texture goes even though its age is zero.
  cache_->host_size = [](const TextureKey&) { return 800 * kMiB; };
  FetchWords fetch;
  fetch.base = physical;
  SetFetch(0, fetch);
  g_now_ms = 0;
  cache_->BeginSubmission(1);
  cache_->RequestTextures(1);
  ASSERT_NE(cache_->binding_texture(0), nullptr);
  // Drops the record of the initial binding, so that the single mask expected below, bit 0, can
  // only come from the reset done by the eviction.
  cache_->refreshed_masks.clear();
  cache_->CompletedSubmissionUpdated(1);
  EXPECT_EQ(cache_->texture_count(), 0u);
  EXPECT_EQ(cache_->binding_texture(0), nullptr);
  EXPECT_EQ(cache_->refreshed_masks, (std::vector<uint32_t>{1}));
  EXPECT_EQ(cache_->texture_bindings_in_sync(), 0u);
  EXPECT_EQ(cache_->textures_total_host_memory_usage(), 0u);
}

// Several uses in one submission move a texture once.
TEST_F(TextureCacheEvictionTest, MarkUsedMovesOncePerSubmission) {
  cache_->BeginSubmission(1);
  Texture* a = cache_->FindOrCreateTexture(KeyOf(0));
  Texture* b = cache_->FindOrCreateTexture(KeyOf(1));
  Texture* c = cache_->FindOrCreateTexture(KeyOf(2));
  auto order = [this] {
    std::vector<Texture*> textures;
    for (Texture* t = cache_->texture_used_first(); t != nullptr; t = t->used_next())
      textures.push_back(t);
    return textures;
  };
  EXPECT_EQ(order(), (std::vector<Texture*>{a, b, c}));
  a->MarkUsed();  // Same submission as its creation: stays.
  EXPECT_EQ(order(), (std::vector<Texture*>{a, b, c}));
  g_now_ms = 777;
  cache_->BeginSubmission(2);
  // The first call moves a to the end, giving b, c, a, and the next moves b, giving c, a, b. The
  // second call on a finds it already used in submission 2 and leaves it; were it moved again, the
  // order would be c, b, a.
  a->MarkUsed();
  b->MarkUsed();
  a->MarkUsed();
  EXPECT_EQ(order(), (std::vector<Texture*>{c, a, b}));
  EXPECT_EQ(a->last_usage_submission_index(), 2u);
  EXPECT_EQ(a->last_usage_time(), 777u);
  EXPECT_EQ(cache_->texture_used_last(), b);
}

// Resolution-scaled resolve bookkeeping at 2x2: each case acts on a fresh cache and lists the
// scaled ranges, the unscaled GPU-written ranges and pages that must or must not be marked.
TEST_F(TextureCacheEvictionTest, ScaledResolveRanges) {
  // In the resolve calls the third argument is the log2 of the element size in bytes, so 1 is
  // 16-bit, 2 is 32-bit and 4 is 128-bit. The last argument tells whether the output was written
  // at the scaled resolution.
  struct Case {
    const char* name;
    std::function<void(CpuTextureCache&, CpuSharedMemory&)> act;
    std::vector<ScaledRange> scaled;
    std::vector<Range> unscaled;
    std::vector<std::pair<uint32_t, bool>> pages;  // Page address, marked.
  };
  const Case cases[] = {
      {"a start in the 0xA0000000 view",
       [](CpuTextureCache& c, CpuSharedMemory&) {
         c.MarkRangeResolved(0xA0001000, 0x1000, 2, true);
       },
       {{0x1000, 0x1000, 2}},
       {},
       {{0x1000, true}, {0x0000, false}, {0x2000, false}}},
      {"a range past 512 MiB is clipped",
       [](CpuTextureCache& c, CpuSharedMemory&) {
         // The range would end at 0x20002000; cut at 0x20000000, only 0x1000 bytes remain.
         c.MarkRangeResolved(0x1FFFF000, 0x3000, 2, true);
       },
       {{0x1FFFF000, 0x1000, 2}},
       {},
       {{0x1FFFF000, true}}},
      {"128-bit elements are unscaled GPU writes",
       [](CpuTextureCache& c, CpuSharedMemory&) { c.MarkRangeResolved(0x10000, 0x1000, 4, true); },
       {},
       {{0x10000, 0x1000}},
       {{0x10000, false}}},
      {"1x resolve output is unscaled",
       [](CpuTextureCache& c, CpuSharedMemory&) { c.MarkRangeResolved(0x10000, 0x1000, 2, false); },
       {},
       {{0x10000, 0x1000}},
       {{0x10000, false}}},
      {"adjacent 32-bit resolves merge",
       [](CpuTextureCache& c, CpuSharedMemory&) {
         // The higher range is added first, so the second call has to merge with the neighbour
         // after it.
         c.MarkRangeResolved(0x11000, 0x1000, 2, true);
         c.MarkRangeResolved(0x10000, 0x1000, 2, true);
       },
       {{0x10000, 0x2000, 2}},
       {},
       {{0x10000, true}, {0x11000, true}}},
      {"32-bit beside 16-bit stay apart",
       [](CpuTextureCache& c, CpuSharedMemory&) {
         c.MarkRangeResolved(0x10000, 0x1000, 2, true);
         c.MarkRangeResolved(0x11000, 0x1000, 1, true);
       },
       {{0x10000, 0x1000, 2}, {0x11000, 0x1000, 1}},
       {},
       {}},
      {"a resolve over the middle of another replaces that part",
       [](CpuTextureCache& c, CpuSharedMemory&) {
         // The first range ends at 0x14000. Cutting out 0x11000 to 0x12000 leaves 0x1000 bytes
         // before the new range and 0x2000 after it, both with their old element size.
         c.MarkRangeResolved(0x10000, 0x4000, 2, true);
         c.MarkRangeResolved(0x11000, 0x1000, 3, true);
       },
       {{0x10000, 0x1000, 2}, {0x11000, 0x1000, 3}, {0x12000, 0x2000, 2}},
       {},
       {}},
      {"a scaled resolve takes memory back from the unscaled list",
       [](CpuTextureCache& c, CpuSharedMemory&) {
         c.MarkRangeWrittenUnscaled(0x10000, 0x3000);
         c.MarkRangeResolved(0x11000, 0x1000, 2, true);
       },
       {{0x11000, 0x1000, 2}},
       {{0x10000, 0x1000}, {0x12000, 0x1000}},
       {{0x11000, true}}},
      {"a CPU write of one byte splits a range around its page",
       [](CpuTextureCache& c, CpuSharedMemory& s) {
         c.MarkRangeResolved(0x10000, 0x4000, 2, true);
         // The write is reported to the shared memory, not to the cache, so this also covers the
         // notification between them. The byte lies in page 0x11000, and that whole page loses its
         // scaled data.
         s.OnPhysicalMemoryInvalidated(0x11800, 1, true);
       },
       {{0x10000, 0x1000, 2}, {0x12000, 0x2000, 2}},
       {},
       {{0x10000, true}, {0x11000, false}, {0x12000, true}}},
      {"a 1x write inside a page keeps the page while a scaled range covers the rest",
       [](CpuTextureCache& c, CpuSharedMemory&) {
         // The write covers 0x10400 to 0x10C00, leaving 0x400 bytes before it and 0x12000 -
         // 0x10C00 = 0x1400 after it. Both remainders reach into page 0x10000, so its mark must
         // stay.
         c.MarkRangeResolved(0x10000, 0x2000, 2, true);
         c.MarkRangeWrittenUnscaled(0x10400, 0x800);
       },
       {{0x10000, 0x400, 2}, {0x10C00, 0x1400, 2}},
       {{0x10400, 0x800}},
       {{0x10000, true}, {0x11000, true}}},
      {"a 1x write of a whole page clears it",
       [](CpuTextureCache& c, CpuSharedMemory&) {
         c.MarkRangeResolved(0x10000, 0x2000, 2, true);
         // The two writes touch at 0x12000 and join into one unscaled range of 0x2000 bytes,
         // though only the first of them displaces scaled data.
         c.MarkRangeWrittenUnscaled(0x11000, 0x1000);
         c.MarkRangeWrittenUnscaled(0x12000, 0x1000);
       },
       {{0x10000, 0x1000, 2}},
       {{0x11000, 0x2000}},
       {{0x10000, true}, {0x11000, false}}},
      {"the whole memory written at 1x",
       [](CpuTextureCache& c, CpuSharedMemory&) {
         c.MarkRangeResolved(0x10000, 0x2000, 2, true);
         c.MarkRangeResolved(0x1000000, 0x100000, 1, true);
         c.MarkRangeWrittenUnscaled(0, 0x20000000);
       },
       {},
       {{0, 0x20000000}},
       {{0x10000, false}, {0x1000000, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuTextureCache cache(*registers_, *shared_, 2, 2);
    c.act(cache, *shared_);
    std::vector<ScaledRange> scaled;
    std::vector<Range> unscaled;
    cache.CollectScaledResolveRanges(0, 0x20000000, scaled);
    cache.CollectUnscaledWrittenRanges(0, 0x20000000, unscaled);
    EXPECT_EQ(scaled, c.scaled);
    EXPECT_EQ(unscaled, c.unscaled);
    for (const auto& [page, marked] : c.pages)
      EXPECT_EQ(cache.IsRangeScaledResolved(page, 0x1000), marked) << std::hex << page;
    // Wide queries see any marked page, through the summary of 8 MiB words.
    bool any = false;
    // The query over all memory is expected to match the listed pages, so a case that lists pages
    // and leaves some marked must list at least one marked page. Cases without pages skip the
    // check.
    for (const auto& [page, marked] : c.pages)
      any |= marked;
    if (!c.pages.empty()) {
      EXPECT_EQ(cache.IsRangeScaledResolved(0, 0x20000000), any);
    }
  }
}

// The collections clip to the range asked for; without scaling there is nothing to collect and
// resolves only mark the shared memory.
TEST_F(TextureCacheEvictionTest, CollectionsClipAndUnscaledCacheKeepsNoState) {
  // Scaling along one axis alone is enough for the cache to track scaled ranges.
  CpuTextureCache scaled_cache(*registers_, *shared_, 2, 1);
  scaled_cache.MarkRangeResolved(0x10000, 0x2000, 2, true);
  scaled_cache.MarkRangeResolved(0x13000, 0x1000, 2, true);
  std::vector<ScaledRange> scaled;
  // The query covers 0x10800 to 0x13800. The first range loses its first 0x800 bytes and keeps
  // 0x1800, while the second keeps only its first 0x800.
  scaled_cache.CollectScaledResolveRanges(0x10800, 0x3000, scaled);
  EXPECT_EQ(scaled, (std::vector<ScaledRange>{{0x10800, 0x1800, 2}, {0x13000, 0x800, 2}}));
  // The query starts just past the end of memory. The vector still holds two ranges from the call
  // before, so this also checks that the output is replaced, not appended to.
  scaled_cache.CollectScaledResolveRanges(0x20000000, 0x1000, scaled);
  EXPECT_TRUE(scaled.empty());

  cache_->MarkRangeResolved(0x10000, 0x1000, 2, true);
  EXPECT_FALSE(cache_->IsRangeScaledResolved(0x10000, 0x1000));
  cache_->CollectScaledResolveRanges(0, 0x20000000, scaled);
  EXPECT_TRUE(scaled.empty());
  // The shared memory took it as GPU-written: it is resident without an upload.
  shared_->TakeUploads();
  EXPECT_TRUE(shared_->MakeRangeResident(0x10000, 0x1000));
  EXPECT_TRUE(shared_->uploads.empty());
}

// A tiled texture over scaled resolve output is created as the scaled version (committing the
// scaled memory before its load), and falls back to the unscaled one when the scaled size does
// not fit the host.
TEST_F(TextureCacheEvictionTest, ScaledTextures) {
  uint32_t physical = 0;
  AllocPhysical(0x10000, &physical);
  CpuTextureCache cache(*registers_, *shared_, 2, 2);
  cache.supports_scaled_resolve = true;
  TextureKey key = KeyOf(0);
  key.base_page = physical >> 12;
  key.tiled = 1;
  // Marks only 0x1000 of the texture's 0x4000 bytes: a partial overlap with scaled output is
  // enough to choose the scaled version.
  cache.MarkRangeResolved(key.GetBaseAddress(), 0x1000, 2, true);
  Texture* texture = cache.FindOrCreateTexture(key);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->key().scaled_resolve, 1u);
  EXPECT_TRUE(cache.LoadTextureData(*texture));
  EXPECT_EQ(cache.committed_scaled, (std::vector<std::pair<uint32_t, uint32_t>>{
                                        {key.GetBaseAddress(), texture->GetGuestBaseSize()}}));

  cache.commit_scaled_succeeds = false;
  TextureKey other = key;
  // A different width makes a new key, so the lookup cannot return the texture already loaded
  // above. The failed commit must then fail the load and leave the base outdated.
  other.width_minus_1 = 31;
  Texture* uncommitted = cache.FindOrCreateTexture(other);
  ASSERT_NE(uncommitted, nullptr);
  EXPECT_FALSE(cache.LoadTextureData(*uncommitted));
  EXPECT_EQ(uncommitted->GetOutdatedFlags(), Texture::kOutdatedBase);

  cache.max_width_height = 100;  // 64 fits, 128 does not.
  TextureKey third = key;
  // Again a new key, now 64x32. Doubled it would be 128x64, whose width exceeds the limit of 100,
  // while the unscaled size fits.
  third.height_minus_1 = 31;
  Texture* unscaled = cache.FindOrCreateTexture(third);
  ASSERT_NE(unscaled, nullptr);
  EXPECT_EQ(unscaled->key().scaled_resolve, 0u);
}

TEST(DrawResolutionScaleSettingTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    uint32_t x, y;
    bool result;
  };
  // An axis setting left at 1 takes the value of resolution_scale, while another value overrides
  // it for that axis: 3 with y 2 gives 3x2. Values above 7 are reduced to 7 and make the result
  // false, yet the outputs are still filled in.
  const Case cases[] = {
      {"defaults", {}, 1, 1, true},
      {"resolution_scale 3 and y 2",
       {{"resolution_scale", "3"}, {"draw_resolution_scale_y", "2"}},
       3,
       2,
       true},
      {"x 8 is reduced", {{"draw_resolution_scale_x", "8"}}, 7, 1, false},
      {"resolution_scale 8 for both", {{"resolution_scale", "8"}}, 7, 7, false},
      {"x 5 without resolution_scale", {{"draw_resolution_scale_x", "5"}}, 5, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.settings)
      ASSERT_TRUE(cvar::SetFlagByName(name, value));
    // Zero is not an expected result in the table, so an output left unwritten shows up as a
    // failure.
    uint32_t x = 0, y = 0;
    EXPECT_EQ(TextureCache::GetDrawResolutionScaleSetting(&x, &y), c.result);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    // The flags are global, so they go back to 1 before the next case, which lists only the
    // settings it changes.
    for (const char* name :
         {"resolution_scale", "draw_resolution_scale_x", "draw_resolution_scale_y"})
      ASSERT_TRUE(cvar::SetFlagByName(name, "1"));
  }
}

}  // namespace
}  // namespace qov::graphics::test
