// EDRAM tile ownership: a randomised differential test of ChangeOwnership against a per-tile
// owner array (2048 tiles here, 4096 in a fresh process), the claims' edge cases, the transfer
// test, resets, the whole-EDRAM render target and the cache's lifecycle around ownership.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "graphics/flags.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/render_target/fake_render_target_cache.h"
#include "graphics/xenos.h"

namespace qov::graphics {
namespace {

using Rectangle = RenderTargetCache::Transfer::Rectangle;
using Transfer = RenderTargetCache::Transfer;
using xenos::MsaaSamples;

std::string Where(uint32_t claim, const std::string& what) {
  return "claim " + std::to_string(claim) + ": " + what;
}

// 10,000 random claims against a per-tile model of the three keys. Empty text when all held.
std::string RunOwnershipDifferential(bool with_cutout, uint32_t seed) {
  qov::testing::ChildChecks checks;
  test::CacheEnvironment environment;
  auto cache = environment.MakeCache();
  const uint32_t tile_count = xenos::GetEdramTileCount();
  std::mt19937 random(seed);

  // A pool of keys: colour 32bpp and 64bpp, both depth formats (only kD24FS8 tracks host depth
  // in the fake), several pitches and sample counts.
  std::vector<RenderTargetKey> pool;
  for (uint32_t i = 0; i < 14; ++i) {
    const uint32_t base = random() % 2048;
    const uint32_t pitch = 1 + random() % 40;
    const auto msaa = static_cast<MsaaSamples>(random() % 3);
    const bool depth = i % 3 == 0;
    const uint32_t format = depth ? (i / 3) & 1 : std::vector<uint32_t>{0, 5, 6, 7, 14, 15}[i % 6];
    pool.push_back(RenderTargetKey::Make(base, pitch, msaa, depth, format));
    cache->GetOrCreateRenderTarget(pool.back());
  }

  std::vector<uint32_t> owner(tile_count, 0), d24s8(tile_count, 0), d24fs8(tile_count, 0);
  std::vector<Transfer> transfers;
  for (uint32_t claim = 0; claim < 10000; ++claim) {
    const RenderTargetKey dest = pool[random() % pool.size()];
    const uint32_t offset = random() % (2 * tile_count);
    uint32_t length = random() % 4 == 0 ? random() % (tile_count + 1) : random() % 300;
    Rectangle cutout{uint32_t(random() % 1500), uint32_t(random() % 1500), uint32_t(random() % 800),
                     uint32_t(random() % 800)};
    const Rectangle* cutout_pointer = with_cutout ? &cutout : nullptr;
    const bool tracking = dest.is_depth() && dest.resource_format() == 1;

    // The model's claimed tiles in order: the tail of EDRAM, then from 0 after the wrap.
    const uint32_t start = (dest.base_tiles() + offset) & (tile_count - 1);
    std::vector<uint32_t> tiles;
    for (uint32_t i = 0; i < length && i < tile_count; ++i) {
      tiles.push_back((start + i) % tile_count);
    }
    const bool needs = std::any_of(tiles.begin(), tiles.end(), [&](uint32_t t) {
      return owner[t] != 0 && owner[t] != dest.key;
    });
    if (cache->OwnershipChangeNeedsTransfers(dest, offset, length) != needs) {
      checks.Check(false, Where(claim, "OwnershipChangeNeedsTransfers"));
    }

    transfers.clear();
    cache->ChangeOwnership(dest, offset, length, &transfers, cutout_pointer);

    // Every transferred tile was another non-zero key's, from the named source and host depth.
    std::vector<uint8_t> transferred(tile_count, 0);
    for (size_t i = 0; i < transfers.size(); ++i) {
      const Transfer& transfer = transfers[i];
      if (!(transfer.start_tiles < transfer.end_tiles && transfer.end_tiles <= tile_count)) {
        checks.Check(false, Where(claim, "transfer bounds"));
        continue;
      }
      if (i + 1 < transfers.size() && transfer.end_tiles == transfers[i + 1].start_tiles &&
          transfer.source == transfers[i + 1].source &&
          transfer.host_depth_source == transfers[i + 1].host_depth_source) {
        checks.Check(false, Where(claim, "adjacent transfers of one source not merged"));
      }
      for (uint32_t t = transfer.start_tiles; t < transfer.end_tiles; ++t) {
        transferred[t] = 1;
        const uint32_t host_depth = tracking ? (dest.resource_format() ? d24fs8[t] : d24s8[t]) : 0;
        const uint32_t expected_host_depth = host_depth == owner[t] ? 0 : host_depth;
        if (owner[t] == 0 || owner[t] == dest.key || transfer.source->key().key != owner[t] ||
            (transfer.host_depth_source ? transfer.host_depth_source->key().key : 0) !=
                expected_host_depth) {
          checks.Check(false, Where(claim, "transfer of tile " + std::to_string(t)));
          break;
        }
      }
    }
    // Every claimed tile of another key outside the cutout is transferred (with a cutout, a
    // tile partly outside it counts as outside).
    for (uint32_t t : tiles) {
      if (owner[t] == 0 || owner[t] == dest.key || transferred[t]) {
        continue;
      }
      const bool inside_cutout = cutout_pointer != nullptr &&
                                 RenderTargetCache::GetRangeRectangles(
                                     t, t + 1, dest.base_tiles(), dest.pitch_tiles(), dest.msaa(),
                                     dest.is_64bpp(), nullptr, cutout_pointer) == 0;
      if (!inside_cutout) {
        checks.Check(false, Where(claim, "tile " + std::to_string(t) + " not transferred"));
        break;
      }
    }

    for (uint32_t t : tiles) {
      if (owner[t] == dest.key) {
        continue;
      }
      owner[t] = dest.key;
      if (tracking) {
        (dest.resource_format() ? d24fs8 : d24s8)[t] = dest.key;
      }
    }

    // The map: sorted, covering [0, T), no equal neighbours, the model's keys on every tile.
    uint32_t expected_start = 0;
    const RenderTargetCache::EdramOwnershipRange* previous = nullptr;
    for (const auto& [range_start, range] : cache->tile_owners()) {
      if (range_start != expected_start || range.end_tiles <= range_start) {
        checks.Check(false, Where(claim, "ranges not contiguous"));
        break;
      }
      if (previous != nullptr && previous->SameKeys(range)) {
        checks.Check(false, Where(claim, "equal neighbours at " + std::to_string(range_start)));
      }
      for (uint32_t t = range_start; t < range.end_tiles && t < tile_count; ++t) {
        if (range.owner.key != owner[t] || range.host_depth_owner_d24s8.key != d24s8[t] ||
            range.host_depth_owner_d24fs8.key != d24fs8[t]) {
          checks.Check(false, Where(claim, "keys of tile " + std::to_string(t)));
          break;
        }
      }
      previous = &range;
      expected_start = range.end_tiles;
    }
    checks.Check(expected_start == tile_count, Where(claim, "map ends at T"));
    if (!checks.failures().empty()) {
      break;
    }
  }
  return checks.failures();
}

TEST(EdramOwnershipTest, RandomClaimsMatchAPerTileModel) {
  ASSERT_EQ(xenos::GetEdramTileCount(), 2048u);
  EXPECT_EQ(RunOwnershipDifferential(false, 1), "");
  EXPECT_EQ(RunOwnershipDifferential(true, 2), "");
}

TEST(EdramOwnershipTest, RandomClaimsMatchAPerTileModelWith4096Tiles) {
  qov::testing::ExpectInFreshProcess([] {
    cvars::edram_tiles = 4096;
    if (xenos::GetEdramTileCount() != 4096) {
      return std::string("tile count not 4096");
    }
    return RunOwnershipDifferential(false, 3) + RunOwnershipDifferential(true, 4);
  });
}

class OwnershipFixture : public ::testing::Test {
 protected:
  test::CacheEnvironment environment_;
  std::unique_ptr<test::FakeRenderTargetCache> cache_ = environment_.MakeCache();
  RenderTargetKey Color(uint32_t base, uint32_t pitch = 16, uint32_t format = 0) {
    const auto key = RenderTargetKey::Make(base, pitch, MsaaSamples::k1X, false, format);
    cache_->GetOrCreateRenderTarget(key);
    return key;
  }
  RenderTargetKey Depth(uint32_t base, uint32_t format, uint32_t pitch = 16) {
    const auto key = RenderTargetKey::Make(base, pitch, MsaaSamples::k1X, true, format);
    cache_->GetOrCreateRenderTarget(key);
    return key;
  }
  RenderTargetCache::RenderTarget* Target(RenderTargetKey key) {
    return cache_->render_targets().at(key.key);
  }
};

TEST_F(OwnershipFixture, ClaimsSplitMergeAndWrap) {
  const auto a = Color(0);
  const auto b = Color(500);
  std::vector<Transfer> transfers;
  cache_->ChangeOwnership(a, 0, 2048, &transfers);
  EXPECT_TRUE(transfers.empty());
  ASSERT_EQ(cache_->tile_owners().size(), 1u);
  // Inside a's range: three ranges and one transfer of the middle.
  cache_->ChangeOwnership(b, 0, 100, &transfers);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].start_tiles, 500u);
  EXPECT_EQ(transfers[0].end_tiles, 600u);
  EXPECT_EQ(transfers[0].source, Target(a));
  EXPECT_EQ(cache_->tile_owners().size(), 3u);
  // Already owned: nothing.
  transfers.clear();
  cache_->ChangeOwnership(b, 10, 50, &transfers);
  EXPECT_TRUE(transfers.empty());
  EXPECT_EQ(cache_->tile_owners().size(), 3u);
  // Across the last tile from 2000: the tail first, then from 0 up to the wrap's end.
  const auto c = Color(2000);
  cache_->ChangeOwnership(c, 0, 100, &transfers);
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].start_tiles, 2000u);
  EXPECT_EQ(transfers[0].end_tiles, 2048u);
  EXPECT_EQ(transfers[1].start_tiles, 0u);
  EXPECT_EQ(transfers[1].end_tiles, 52u);
  // Two adjacent ranges of one other owner give one transfer: a over [52, 500) and [600, 2000),
  // b between; c reclaims all of b and some of a on both sides... only b's own part is b.
  transfers.clear();
  cache_->ChangeOwnership(a, 0, 2048, &transfers);
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[0].source, Target(c));  // [0, 52)
  EXPECT_EQ(transfers[1].source, Target(b));  // [500, 600)
  EXPECT_EQ(transfers[2].source, Target(c));  // [2000, 2048)
  EXPECT_EQ(cache_->tile_owners().size(), 1u);
  // A cutout over everything: ownership changes, no transfer.
  transfers.clear();
  const Rectangle everything{0, 0, 1280, 4096};
  cache_->ChangeOwnership(b, 0, 200, &transfers, &everything);
  EXPECT_TRUE(transfers.empty());
  EXPECT_EQ(cache_->tile_owners().at(500).owner, b);
}

TEST_F(OwnershipFixture, HostDepthSourcesFollowTheTrackedFormat) {
  // kD24FS8 tracks host depth in the fake; kD24S8 does not.
  const auto first = Depth(0, 1);
  const auto second = Depth(0, 1, 20);
  const auto color = Color(0);
  std::vector<Transfer> transfers;
  cache_->ChangeOwnership(first, 0, 100, &transfers);
  cache_->ChangeOwnership(color, 0, 100, &transfers);
  transfers.clear();
  // The colour owner holds the guest's depth; the first depth buffer still has it at host
  // precision.
  cache_->ChangeOwnership(second, 0, 100, &transfers);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].source, Target(color));
  EXPECT_EQ(transfers[0].host_depth_source, Target(first));
  EXPECT_EQ(cache_->tile_owners().at(0).host_depth_owner_d24fs8, second);
  // Back to the first: the range's owner is its host depth owner, so no separate source.
  transfers.clear();
  cache_->ChangeOwnership(first, 0, 100, &transfers);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].source, Target(second));
  EXPECT_EQ(transfers[0].host_depth_source, nullptr);
  // Without tracking the host depth keys stay untouched.
  const auto untracked = Depth(0, 0);
  cache_->ChangeOwnership(untracked, 0, 100, &transfers);
  EXPECT_EQ(cache_->tile_owners().at(0).host_depth_owner_d24s8.key, 0u);
  EXPECT_EQ(cache_->tile_owners().at(0).host_depth_owner_d24fs8, first);
}

TEST_F(OwnershipFixture, NeedsTransfersResetAndWholeEdram) {
  const auto a = Color(0);
  const auto b = Color(100);
  EXPECT_FALSE(cache_->OwnershipChangeNeedsTransfers(a, 0, 2048));
  cache_->ChangeOwnership(a, 0, 50, nullptr);
  EXPECT_FALSE(cache_->OwnershipChangeNeedsTransfers(a, 0, 2048));
  EXPECT_FALSE(cache_->OwnershipChangeNeedsTransfers(b, 0, 100));
  // One tile of another key is enough; also after the wrap (tiles 0-49 from base 100 + 1948).
  EXPECT_TRUE(cache_->OwnershipChangeNeedsTransfers(b, 1997, 2));
  EXPECT_TRUE(cache_->OwnershipChangeNeedsTransfers(b, 1900, 200));
  EXPECT_FALSE(cache_->OwnershipChangeNeedsTransfers(b, 0, 0));
  cache_->ResetOwnershipRanges();
  ASSERT_EQ(cache_->tile_owners().size(), 1u);
  EXPECT_EQ(cache_->tile_owners().at(0).owner.key, 0u);

  auto* whole =
      cache_->PrepareHostRenderTargetForWholeEdram(xenos::ColorRenderTargetFormat::k_32_FLOAT);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->key(), RenderTargetKey::Make(0, 16, MsaaSamples::k1X, false, 14));
  ASSERT_EQ(cache_->tile_owners().size(), 1u);
  EXPECT_EQ(cache_->tile_owners().at(0).owner, whole->key());
  // A host that cannot make 1280 x 2048 pixels (times the scale).
  test::FakeRenderTargetCache::Limits small;
  small.max_height = 4095;
  small.scale_y = 2;
  auto limited = environment_.MakeCache(small);
  EXPECT_EQ(
      limited->PrepareHostRenderTargetForWholeEdram(xenos::ColorRenderTargetFormat::k_32_FLOAT),
      nullptr);
}

TEST_F(OwnershipFixture, FailedCreationIsRememberedAndClearCacheKeepsOwners) {
  const auto failing = RenderTargetKey::Make(7, 16, MsaaSamples::k2X, false, 0);
  cache_->failing_keys.insert(failing.key);
  qov::test::LogCapture capture;
  EXPECT_EQ(cache_->GetOrCreateRenderTarget(failing), nullptr);
  const uint32_t calls = cache_->create_calls;
  EXPECT_EQ(cache_->GetOrCreateRenderTarget(failing), nullptr);
  EXPECT_EQ(cache_->create_calls, calls);
  EXPECT_EQ(capture.Count("Failed to create a 1280x1024 2xMSAA color render target with guest "
                          "format 0 at EDRAM base 7"),
            1u);
  const auto owner = Color(0);
  const auto idle = Color(300);
  EXPECT_TRUE(
      capture.Has("Created a 1280x2048 1xMSAA color render target with guest format 0 at "
                  "EDRAM base 300"));
  const auto depth_owner = Depth(600, 1);
  const auto depth_reader = Color(600);
  cache_->ChangeOwnership(owner, 0, 100, nullptr);
  cache_->ChangeOwnership(depth_owner, 0, 10, nullptr);
  cache_->ChangeOwnership(depth_reader, 0, 10, nullptr);
  cache_->ClearCache();
  EXPECT_TRUE(cache_->render_targets().contains(owner.key));
  EXPECT_TRUE(cache_->render_targets().contains(depth_owner.key));  // host depth owner only
  EXPECT_TRUE(cache_->render_targets().contains(depth_reader.key));
  EXPECT_FALSE(cache_->render_targets().contains(idle.key));
  EXPECT_FALSE(cache_->render_targets().contains(failing.key));
  EXPECT_FALSE(cache_->kept_render_targets_valid());
  // The failed key is tried again after the clear.
  EXPECT_EQ(cache_->GetOrCreateRenderTarget(failing), nullptr);
  EXPECT_EQ(cache_->create_calls, calls + 1 + 3 + 1);
  cache_->DeleteAllRenderTargets();
  EXPECT_TRUE(cache_->render_targets().empty());
  EXPECT_TRUE(cache_->tile_owners().empty());
}

TEST_F(OwnershipFixture, DebugLinesNameClaimsAndTransfers) {
  cvars::debug_rt_cache_ownership = true;
  const auto a = Color(0);
  const auto b = Color(10);
  cache_->ChangeOwnership(a, 0, 20, nullptr);
  qov::test::LogCapture capture;
  std::vector<Transfer> transfers;
  cache_->ChangeOwnership(b, 0, 20, &transfers);
  EXPECT_TRUE(
      capture.Has("RT_CACHE draw=0 claim range=[10, 30) dest=" + DescribeRenderTargetKey(b)));
  EXPECT_TRUE(capture.Has("RT_CACHE draw=0 transfer source=" + DescribeRenderTargetKey(a) +
                          " -> dest=" + DescribeRenderTargetKey(b) +
                          " range=[10, 20) host_depth_source=none"));
  cvars::debug_rt_cache_ownership = false;
}

}  // namespace
}  // namespace qov::graphics
