// Keys, fetch-constant validation, bindings, lookup and loading of the texture cache, with guest
// threads writing into loaded textures.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/cvar.h"
#include "graphics/texture_layout.h"
#include "texture_cache_fixture.h"

namespace qov::graphics::test {
namespace {

using TextureKey = TextureCache::TextureKey;
using Texture = TextureCache::Texture;

// The key's bit layout against words assembled by hand, and its hash against XXH3 of those
// bytes with seed 0.
TEST(TextureKeyTest, LayoutAndHash) {
  TextureKey key;
  key.base_page = 0x1ABCD;
  key.dimension = 3;
  key.width_minus_1 = 0x1234;
  key.height_minus_1 = 0x0FED;
  key.tiled = 1;
  key.packed_mips = 0;
  key.mip_page = 0x15555;
  key.depth_or_array_size_minus_1 = 0x2A5;
  key.pitch = 0x1C3;
  key.mip_max_level = 0xB;
  key.format = 0x26;
  key.endianness = 2;
  key.signed_separate = 1;
  key.scaled_resolve = 1;
  key.is_valid = 1;
  const uint32_t words[4] = {
      0x1ABCDu | 3u << 17 | 0x1234u << 19,
      0x0FEDu | 1u << 13 | 0x15555u << 15,
      0x2A5u | 0x1C3u << 10 | 0xBu << 19 | 0x26u << 23 | 2u << 29 | 1u << 31,
      1u | 1u << 1,
  };
  EXPECT_EQ(std::memcmp(&key, words, 16), 0);
  EXPECT_EQ(key.GetHash(), XXH3_64bits_withSeed(words, 16, 0));

  TextureKey other = key;
  EXPECT_TRUE(other == key);
  other.signed_separate = 0;
  EXPECT_FALSE(other == key);
  EXPECT_TRUE(TextureKey() == TextureKey());
}

// Fetch constants the cache refuses or accepts, with the records it writes.
TEST(TextureFetchValidationTest, Table) {
  struct Case {
    const char* name;
    FetchWords fetch;
    bool valid;
    std::vector<std::string> records;  // In order.
  };
  FetchWords type0;
  type0.type = 0;
  type0.base = 0x100000;
  FetchWords type0_no_base = type0;
  type0_no_base.base = 0;
  type0_no_base.mips = 0x200000;
  type0_no_base.max_level = 3;
  FetchWords type0_narrow_pitch = type0;
  type0_narrow_pitch.width = 65;
  type0_narrow_pitch.pitch = 64;
  FetchWords type1 = type0;
  type1.type = 1;
  FetchWords type3 = type0;
  type3.type = 3;
  FetchWords wide1d;
  wide1d.dimension = TextureDimension::k1D;
  wide1d.tiled = false;
  wide1d.width = 8192;
  wide1d.base = 0x100000;
  FetchWords too_wide1d = wide1d;
  too_wide1d.width = 8193;
  FetchWords tiled1d = wide1d;
  tiled1d.tiled = true;
  FetchWords packed1d = too_wide1d;
  packed1d.tiled = true;
  packed1d.packed_mips = true;
  FetchWords no_address;

  const std::string invalid_type = "has \"invalid\" type! This is incorrect behavior";
  const std::string accepted = "has \"invalid\" type, but is self-consistent";
  const std::string completely = "is completely invalid!";
  const Case cases[] = {
      {"type 0 self-consistent", type0, true, {accepted}},
      {"type 0 accepted again: no second record", type0, true, {}},
      {"type 0 without a base address", type0_no_base, false, {invalid_type}},
      {"type 0 with a pitch below the width", type0_narrow_pitch, false, {invalid_type}},
      {"type 1", type1, false, {completely}},
      {"type 3", type3, false, {completely}},
      {"1D of 8192", wide1d, true, {}},
      {"1D of 8193", too_wide1d, false, {"1D texture is too wide (8193)"}},
      {"1D tiled", tiled1d, false, {"1D texture has tiling enabled"}},
      {"1D packed, after the other records",
       packed1d,
       false,
       {"1D texture is too wide (8193)", "1D texture has tiling enabled",
        "1D texture has packed mips enabled"}},
      {"no address", no_address, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qov::test::LogCapture capture(spdlog::level::debug);
    TextureKey key;
    key.is_valid = 1;
    uint8_t signs = 0xFF;
    TextureCache::BindingInfoFromFetchConstant(c.fetch.Build(), key, &signs);
    EXPECT_EQ(key.is_valid != 0, c.valid);
    if (!c.valid) {
      EXPECT_TRUE(key == TextureKey());
      EXPECT_EQ(signs, 0);
    }
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), c.records.size());
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(c.records[i]), std::string::npos) << lines[i];
  }
}

TEST(TextureFetchValidationTest, KeyFieldsAndFormatNormalisation) {
  FetchWords fetch;
  fetch.format = TextureFormat::k_8_8_8_8_GAMMA_EDRAM;
  fetch.width = 100;
  fetch.height = 50;
  fetch.base = 0x123000;
  fetch.mips = 0x456000;
  fetch.max_level = 15;
  fetch.pitch = 128;
  TextureKey key;
  TextureCache::BindingInfoFromFetchConstant(fetch.Build(), key, nullptr);
  ASSERT_TRUE(key.is_valid);
  EXPECT_EQ(key.format, uint32_t(TextureFormat::k_8_8_8_8));
  EXPECT_EQ(key.base_page, 0x123u);
  EXPECT_EQ(key.mip_page, 0x456u);
  EXPECT_EQ(key.GetWidth(), 100u);
  EXPECT_EQ(key.GetHeight(), 50u);
  EXPECT_EQ(key.pitch, 4u);
  EXPECT_EQ(key.mip_max_level, 6u);  // log2(100), the fetch's 15 clamped to the size.
  EXPECT_EQ(key.tiled, 1u);

  const std::pair<TextureFormat, TextureFormat> normalised[] = {
      {TextureFormat::k_16_EXPAND, TextureFormat::k_16_FLOAT},
      {TextureFormat::k_16_16_16_16_EXPAND, TextureFormat::k_16_16_16_16_FLOAT},
      {TextureFormat::k_DXT4_5_AS_16_16_16_16, TextureFormat::k_DXT4_5},
      {TextureFormat::k_11_11_10_AS_16_16_16_16, TextureFormat::k_11_11_10},
      {TextureFormat::k_8_8_8_8_AS_16_16_16_16, TextureFormat::k_8_8_8_8},
      {TextureFormat::k_DXT1, TextureFormat::k_DXT1},
  };
  for (const auto& [from, to] : normalised)
    EXPECT_EQ(TextureCache::NormalizeFormat(from), to) << uint32_t(from);
}

TEST(TextureSwizzleTest, GuestToHost) {
  // Host format swizzle BGRA: red takes host component 2, blue host component 0.
  const uint32_t bgra = 2 | 1 << 3 | 0 << 6 | 3 << 9;
  struct Case {
    uint32_t guest;
    uint32_t host_format;
    uint32_t expected;
  };
  const Case cases[] = {
      {TextureCache::kHostSwizzleRGBA, TextureCache::kHostSwizzleRGBA,
       TextureCache::kHostSwizzleRGBA},
      {TextureCache::kHostSwizzleRGBA, bgra, bgra},
      // Constants: 6 gives 0 (4), 7 gives 1 (5), whatever the host format.
      {6 | 7 << 3 | 4 << 6 | 5 << 9, bgra, 4 | 5 << 3 | 4 << 6 | 5 << 9},
      // Alpha from red through BGRA: host component 2.
      {0 | 0 << 3 | 0 << 6 | 0 << 9, bgra, 2 | 2 << 3 | 2 << 6 | 2 << 9},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TextureCache::GuestToHostSwizzle(c.guest, c.host_format), c.expected) << c.guest;
}

// Two fetch constants naming one texture: one texture, one load, both bindings on it; its base
// holds the guest's texels.
TEST_F(TextureCacheTest, TwoBindingsLoadOneTextureOnce) {
  uint32_t physical = 0;
  const uint32_t guest = AllocPhysical(0x10000, &physical);
  FetchWords fetch;
  fetch.base = physical;
  fetch.tiled = false;
  fetch.width = 32;
  fetch.height = 4;
  for (uint32_t i = 0; i < 32 * 4; ++i)
    StoreBE32(guest + 4 * i, 0x01000000 + i);
  SetFetch(0, fetch);
  SetFetch(3, fetch);
  cache_->RequestTextures(0b1001);

  CpuTextureCache::CpuTexture* texture = cache_->binding_texture(0);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(cache_->binding_texture(3), texture);
  EXPECT_EQ(cache_->textures_created, 1u);
  EXPECT_EQ(cache_->load_calls, 1u);
  EXPECT_EQ(texture->base_loads, 1u);
  EXPECT_EQ(texture->GetOutdatedFlags(), 0u);
  ASSERT_EQ(texture->base.size(), 32u * 4 * 4);
  EXPECT_EQ(std::memcmp(texture->base.data(), Host(guest), texture->base.size()), 0);
  EXPECT_EQ(cache_->texture_bindings_in_sync(), 0b1001u);
  EXPECT_EQ(cache_->refreshed_masks, (std::vector<uint32_t>{0b1001}));

  // In sync: nothing more happens.
  cache_->RequestTextures(0b1001);
  EXPECT_EQ(cache_->load_calls, 1u);
  EXPECT_EQ(cache_->refreshed_masks.size(), 1u);

  // A frame resets the valid bindings; the next draw rebinds the same texture, loads nothing.
  cache_->BeginFrame();
  EXPECT_EQ(cache_->texture_bindings_in_sync(), 0u);
  EXPECT_EQ(cache_->binding_texture(0), nullptr);
  cache_->RequestTextures(0b1001);
  EXPECT_EQ(cache_->binding_texture(0), texture);
  EXPECT_EQ(cache_->load_calls, 1u);
}

// A tiled 2D base comes through the detiler: texel (x, y) sits at the tiled offset.
TEST_F(TextureCacheTest, TiledBaseIsDetiled) {
  uint32_t physical = 0;
  const uint32_t guest = AllocPhysical(0x10000, &physical);
  FetchWords fetch;
  fetch.base = physical;
  fetch.width = 64;
  fetch.height = 64;
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const uint32_t texel = y * 64 + x;
      std::memcpy(Host(guest + texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), 64, 2)),
                  &texel, 4);
    }
  }
  SetFetch(0, fetch);
  cache_->RequestTextures(1);
  CpuTextureCache::CpuTexture* texture = cache_->binding_texture(0);
  ASSERT_NE(texture, nullptr);
  ASSERT_EQ(texture->base.size(), 64u * 64 * 4);
  for (uint32_t i : {0u, 1u, 63u, 64u, 65u, 64u * 33 + 17, 64u * 64 - 1}) {
    uint32_t texel;
    std::memcpy(&texel, texture->base.data() + 4 * i, 4);
    EXPECT_EQ(texel, i);
  }
}

// k_8_8_8_8_GAMMA_EDRAM and k_8_8_8_8 with otherwise equal words are one texture.
TEST_F(TextureCacheTest, NormalisedFormatsShareOneTexture) {
  uint32_t physical = 0;
  AllocPhysical(0x10000, &physical);
  FetchWords fetch;
  fetch.base = physical;
  SetFetch(0, fetch);
  fetch.format = TextureFormat::k_8_8_8_8_GAMMA_EDRAM;
  SetFetch(1, fetch);
  cache_->RequestTextures(0b11);
  ASSERT_NE(cache_->binding_texture(0), nullptr);
  EXPECT_EQ(cache_->binding_texture(1), cache_->binding_texture(0));
  EXPECT_EQ(cache_->texture_count(), 1u);
}

// A format with a separate signed texture: all signed uses the signed version only; a change to
// mixed signs creates the unsigned version and keeps the signed one.
TEST_F(TextureCacheTest, SeparateSignedVersions) {
  uint32_t physical = 0;
  AllocPhysical(0x10000, &physical);
  cache_->needs_separate_signed = [](const TextureKey&) { return true; };
  FetchWords fetch;
  fetch.base = physical;
  fetch.signs = 0x55;  // All four signed.
  SetFetch(0, fetch);
  cache_->RequestTextures(1);
  EXPECT_EQ(cache_->binding_texture(0), nullptr);
  CpuTextureCache::CpuTexture* signed_texture = cache_->binding_texture_signed(0);
  ASSERT_NE(signed_texture, nullptr);
  EXPECT_EQ(signed_texture->key().signed_separate, 1u);
  EXPECT_EQ(signed_texture->base_loads, 1u);
  EXPECT_EQ(cache_->texture_binding(0).swizzled_signs, 0x55);

  fetch.signs = 0x01;  // X signed, the rest unsigned.
  SetFetch(0, fetch);
  cache_->RequestTextures(1);
  CpuTextureCache::CpuTexture* unsigned_texture = cache_->binding_texture(0);
  ASSERT_NE(unsigned_texture, nullptr);
  EXPECT_EQ(unsigned_texture->key().signed_separate, 0u);
  EXPECT_EQ(unsigned_texture->base_loads, 1u);
  EXPECT_EQ(cache_->binding_texture_signed(0), signed_texture);
  EXPECT_EQ(signed_texture->base_loads, 1u);
  EXPECT_EQ(cache_->textures_created, 2u);
  EXPECT_EQ(cache_->refreshed_masks, (std::vector<uint32_t>{1, 1}));
}

// A host limited to 2048: a 4096x4096 texture with mips is served by its first mip level, one
// without mips by nothing. The records of creation and of a failed creation.
TEST_F(TextureCacheTest, FirstMipLevelServesTooLargeTextures) {
  cache_->max_width_height = 2048;
  TextureKey key;
  key.base_page = 0x1000;
  key.mip_page = 0x5000;
  key.dimension = uint32_t(TextureDimension::k2D);
  key.width_minus_1 = 4095;
  key.height_minus_1 = 4095;
  key.tiled = 1;
  key.pitch = 4096 / 32;
  key.mip_max_level = 12;
  key.format = uint32_t(TextureFormat::k_8_8_8_8);
  key.is_valid = 1;
  qov::test::LogCapture capture(spdlog::level::trace);
  Texture* texture = cache_->FindOrCreateTexture(key);
  ASSERT_NE(texture, nullptr);
  const TextureKey& served = texture->key();
  EXPECT_EQ(served.GetWidth(), 2048u);
  EXPECT_EQ(served.GetHeight(), 2048u);
  EXPECT_EQ(served.base_page, 0x5000u);
  EXPECT_EQ(served.mip_page, 0u);
  EXPECT_EQ(served.mip_max_level, 0u);
  EXPECT_EQ(served.pitch, 2048u / 32);
  EXPECT_EQ(texture->GetGuestMipsSize(), 0u);
  EXPECT_EQ(capture.Count("Created tiled 2048x2048x1 2D k_8_8_8_8 texture with 1 unpacked mip "
                          "level, base at 0x05000000 (pitch 2048, size 0x01000000), mips at "
                          "0x00000000 (size 0x00000000)"),
            1u);
  // The same key finds it again.
  EXPECT_EQ(cache_->FindOrCreateTexture(key), texture);
  EXPECT_EQ(cache_->textures_created, 1u);

  TextureKey no_mips = key;
  no_mips.mip_page = 0;
  no_mips.mip_max_level = 0;
  EXPECT_EQ(cache_->FindOrCreateTexture(no_mips), nullptr);

  cache_->fail_create = true;
  TextureKey other = key;
  other.base_page = 0x2000;
  other.width_minus_1 = 127;
  other.height_minus_1 = 127;
  EXPECT_EQ(cache_->FindOrCreateTexture(other), nullptr);
  EXPECT_EQ(capture.Count("Failed to create tiled 128x128x1 2D k_8_8_8_8 texture with 13 "
                          "unpacked mip levels, base at 0x02000000 (pitch 4096), mips at "
                          "0x05000000"),
            1u);
}

// Fetch constants are guest data: a 3D texture of 64 GiB (whose layout arithmetic wraps in 32
// bits) and one running past the end of guest memory are never made resident or read, and the
// other texture of the same draw still loads.
TEST_F(TextureCacheTest, TexturesOutsideGuestMemoryAreNotLoaded) {
  uint32_t physical = 0;
  AllocPhysical(0x10000, &physical);
  FetchWords good;
  good.base = physical;
  FetchWords huge;
  huge.dimension = TextureDimension::k3D;
  huge.format = TextureFormat::k_32_32_32_32_FLOAT;
  huge.width = 2048;
  huge.height = 2048;
  huge.depth = 1024;
  huge.base = 0x01000000;
  FetchWords past_end;
  past_end.width = 2048;
  past_end.height = 2048;
  past_end.base = 0x1FF00000;
  SetFetch(0, huge);
  SetFetch(1, good);
  SetFetch(2, past_end);
  cache_->RequestTextures(0b111);
  ASSERT_NE(cache_->binding_texture(0), nullptr);
  ASSERT_NE(cache_->binding_texture(1), nullptr);
  ASSERT_NE(cache_->binding_texture(2), nullptr);
  EXPECT_EQ(cache_->binding_texture(0)->GetGuestBaseSize(), 0xFFFFFFFFu);
  EXPECT_EQ(cache_->binding_texture(0)->base_loads, 0u);
  EXPECT_EQ(cache_->binding_texture(2)->base_loads, 0u);
  EXPECT_EQ(cache_->binding_texture(1)->base_loads, 1u);
  EXPECT_EQ(cache_->binding_texture(0)->GetOutdatedFlags(), Texture::kOutdatedBase);
  EXPECT_FALSE(cache_->LoadTextureData(*cache_->binding_texture(0)));
  EXPECT_FALSE(cache_->LoadTextureData(*cache_->binding_texture(2)));
  EXPECT_EQ(cache_->load_calls, 1u);
}

// A store of a guest thread into a loaded texture's base marks it outdated from that thread;
// the next draw resets the bindings, rebinds and reloads the base only, with the stored word.
// Then a store into the mips reloads only the mips.
TEST_F(TextureCacheTest, GuestStoreOutdatesOnlyThePartWritten) {
  uint32_t physical = 0;
  // The mips in another 64-page block: a store's invalidation may widen inside its block.
  const uint32_t guest = AllocPhysical(0x80000, &physical);
  FetchWords fetch;
  fetch.base = physical;
  fetch.mips = physical + 0x40000;
  fetch.width = 128;
  fetch.height = 128;
  fetch.max_level = 7;
  fetch.tiled = false;
  SetFetch(0, fetch);
  cache_->RequestTextures(1);
  CpuTextureCache::CpuTexture* texture = cache_->binding_texture(0);
  ASSERT_NE(texture, nullptr);
  ASSERT_NE(texture->GetGuestMipsSize(), 0u);
  EXPECT_EQ(texture->base_loads, 1u);
  EXPECT_EQ(texture->mip_loads, 1u);
  cache_->refreshed_masks.clear();

  ASSERT_TRUE(StoreWordOnGuestThread(guest + 0x200, 0x12345678));
  EXPECT_TRUE(cache_->texture_became_outdated());
  EXPECT_EQ(texture->GetOutdatedFlags(), Texture::kOutdatedBase);
  cache_->RequestTextures(1);
  EXPECT_FALSE(cache_->texture_became_outdated());
  EXPECT_EQ(cache_->binding_texture(0), texture);
  EXPECT_EQ(texture->base_loads, 2u);
  EXPECT_EQ(texture->mip_loads, 1u);
  EXPECT_EQ(texture->GetOutdatedFlags(), 0u);
  // The reset and the rebinding.
  EXPECT_EQ(cache_->refreshed_masks, (std::vector<uint32_t>{1, 1}));
  const uint8_t stored[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(std::memcmp(texture->base.data() + 0x200, stored, 4), 0);

  ASSERT_TRUE(StoreWordOnGuestThread(guest + 0x40010, 0x9ABCDEF0));
  EXPECT_EQ(texture->GetOutdatedFlags(), Texture::kOutdatedMips);
  cache_->RequestTextures(1);
  EXPECT_EQ(texture->base_loads, 2u);
  EXPECT_EQ(texture->mip_loads, 2u);

  // Watched again: another base store is seen.
  ASSERT_TRUE(StoreWordOnGuestThread(guest + 0x400, 1));
  EXPECT_EQ(texture->GetOutdatedFlags(), Texture::kOutdatedBase);
}

// A failed load leaves the texture outdated without a watch; it loads on the next rebuild of its
// binding.
TEST_F(TextureCacheTest, FailedLoadsAreRetried) {
  uint32_t physical = 0;
  AllocPhysical(0x10000, &physical);
  FetchWords fetch;
  fetch.base = physical;
  SetFetch(0, fetch);
  cache_->fail_load = true;
  cache_->RequestTextures(1);
  CpuTextureCache::CpuTexture* texture = cache_->binding_texture(0);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(cache_->load_calls, 1u);
  EXPECT_EQ(texture->base_loads, 0u);
  EXPECT_EQ(texture->GetOutdatedFlags(), Texture::kOutdatedBase);
  // The binding is in sync: the texture waits for the next rebuild of its binding.
  cache_->fail_load = false;
  cache_->RequestTextures(1);
  EXPECT_EQ(cache_->load_calls, 1u);

  cache_->fail_load = false;
  cache_->BeginFrame();
  cache_->RequestTextures(1);
  EXPECT_EQ(texture->base_loads, 1u);
  EXPECT_EQ(texture->GetOutdatedFlags(), 0u);
}

// Guest threads store into watched textures while the GPU side loads them (arming the watches)
// and releases them (removing them): a texture's destruction must not touch a watch that a
// guest thread fired and freed at the same moment.
struct ReleaseRace {
  static constexpr uint32_t kTextures = 8;
  static constexpr uint32_t kTextureBytes = 64 * 64 * 4;
  static constexpr uint32_t kWriters = 3;
  uint32_t guest = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> stores{0};
};
ReleaseRace* g_release_race = nullptr;

void ReleaseRaceWriter(PPCContext& ctx, uint8_t* base) {
  ReleaseRace& race = *g_release_race;
  const uint32_t index = ctx.r3.u32;
  std::minstd_rand random(index + 1);
  while (!race.stop.load(std::memory_order_relaxed)) {
    // Each writer has a word of its own in every 16 bytes.
    const uint32_t offset =
        (random() % (ReleaseRace::kTextures * ReleaseRace::kTextureBytes / 16)) * 16 + index * 4;
    ctx.r3.u64 = race.guest + offset;
    ctx.r4.u64 = random();
    sample::sub_82250600(ctx, base);
    race.stores.fetch_add(1, std::memory_order_relaxed);
  }
  ctx.r3.u64 = 0;
}

TEST_F(TextureCacheTest, GuestStoresRaceTextureRelease) {
  auto race = std::make_unique<ReleaseRace>();
  g_release_race = race.get();
  uint32_t physical = 0;
  race->guest = AllocPhysical(ReleaseRace::kTextures * ReleaseRace::kTextureBytes, &physical);
  for (uint32_t i = 0; i < ReleaseRace::kTextures; ++i) {
    FetchWords fetch;
    fetch.base = physical + i * ReleaseRace::kTextureBytes;
    SetFetch(i, fetch);
  }

  const uint32_t writer = BindFunction(&ReleaseRaceWriter);
  std::vector<system::object_ref<system::XThread>> threads;
  struct Stop {
    ReleaseRace* race;
    std::vector<system::object_ref<system::XThread>>* threads;
    ~Stop() {
      race->stop.store(true);
      for (auto& thread : *threads)
        EXPECT_TRUE(WaitForExit(thread.get()));
      threads->clear();
      g_release_race = nullptr;
    }
  } stop{race.get(), &threads};
  for (uint32_t i = 0; i < ReleaseRace::kWriters; ++i) {
    threads.push_back(CreateThread(writer, i));
    ASSERT_TRUE(threads.back());
  }
  ASSERT_TRUE(Eventually([&] { return race->stores.load() > 0; }));

  const uint64_t stores_before = race->stores.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int step = 0; step < 800 || (race->stores.load() < stores_before + 3000 &&
                                    std::chrono::steady_clock::now() < deadline);
       ++step) {
    cache_->RequestTextures(0xFF);
    if (step % 3 == 2)
      cache_->ClearCache();
    else
      cache_->BeginFrame();
  }
  race->stop.store(true);
  for (auto& thread : threads)
    EXPECT_TRUE(WaitForExit(thread.get()));
  threads.clear();
  EXPECT_GT(cache_->load_calls, 0u);

  // The watch lists survived: a texture loaded now is still told of a store.
  cache_->ClearCache();
  cache_->RequestTextures(1);
  CpuTextureCache::CpuTexture* texture = cache_->binding_texture(0);
  ASSERT_NE(texture, nullptr);
  ASSERT_EQ(texture->GetOutdatedFlags(), 0u);
  ASSERT_TRUE(StoreWordOnGuestThread(race->guest + 0x10, 5));
  EXPECT_EQ(texture->GetOutdatedFlags(), Texture::kOutdatedBase);
}

}  // namespace
}  // namespace qov::graphics::test
