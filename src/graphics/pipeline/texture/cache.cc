/*
 * Turns guest texture fetch constants into host textures and keeps those textures in step with
 * guest memory. RequestTextures is the per-draw path: it decodes the slots that are out of sync
 * into keys, finds or creates a texture for a changed key, makes the guest ranges resident and
 * loads the outdated parts. A load arms memory watches, and a watch that fires flags its part and
 * makes the next RequestTextures start from reset bindings. Textures live in a hash map by key
 * and, when usage is tracked, in a list from least to most recently used, which
 * CompletedSubmissionUpdated evicts from the head. With draw resolution scaling on, page bits and
 * sorted range lists, guarded by the global critical region, record which guest memory holds
 * scaled data.
 */
#include "graphics/pipeline/texture/cache.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>

#include "core/clock.h"
#include "core/logging.h"
#include "graphics/flags.h"
#include "graphics/texture_format.h"

// Not a limit by itself: CompletedSubmissionUpdated adds a multiple of it to both the soft and the
// hard limit when draws are scaled.
QOV_DEFINE_INT32(texture_cache_memory_limit_render_to_texture, 24,
                 "Texture cache memory limit for render-to-texture (MB)", "GPU");
QOV_CVAR_RANGE(texture_cache_memory_limit_render_to_texture, 1, 256);
QOV_CVAR_LIFECYCLE(texture_cache_memory_limit_render_to_texture,
                   qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_INT32(texture_cache_memory_limit_soft, 384, "Soft texture cache memory limit (MB)",
                 "GPU");
QOV_CVAR_RANGE(texture_cache_memory_limit_soft, 64, 4096);
QOV_CVAR_LIFECYCLE(texture_cache_memory_limit_soft, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_INT32(texture_cache_memory_limit_hard, 768, "Hard texture cache memory limit (MB)",
                 "GPU");
QOV_CVAR_RANGE(texture_cache_memory_limit_hard, 128, 8192);
QOV_CVAR_LIFECYCLE(texture_cache_memory_limit_hard, qov::cvar::FlagLifecycle::kRequiresRestart);
// Read on every CompletedSubmissionUpdated call, so a new value takes effect at the next one.
QOV_DEFINE_INT32(texture_cache_memory_limit_soft_lifetime, 30,
                 "Soft texture cache memory limit lifetime (seconds)", "GPU");
QOV_CVAR_RANGE(texture_cache_memory_limit_soft_lifetime, 1, 3600);
QOV_CVAR_LIFECYCLE(texture_cache_memory_limit_soft_lifetime, qov::cvar::FlagLifecycle::kLive);
QOV_DEFINE_BOOL(gpu_3d_to_2d_texture, true,
                "Sample problematic 3D textures through 2D-compatible wrappers", "GPU");
QOV_CVAR_LIFECYCLE(gpu_3d_to_2d_texture, qov::cvar::FlagLifecycle::kLive);
QOV_DEFINE_INT32(anisotropic_override, 3,
                 "Forces anisotropic filtering for eligible textures.\n"
                 "Higher values keep textures sharper at oblique angles, but increase texture "
                 "sampling cost.\n"
                 " -1 = No override\n"
                 "  0 = Disable anisotropic filtering\n"
                 "  1 = Force 1x anisotropic filtering\n"
                 "  2 = Force 2x anisotropic filtering\n"
                 "  3 = Force 4x anisotropic filtering\n"
                 "  4 = Force 8x anisotropic filtering\n"
                 "  5 = Force 16x anisotropic filtering",
                 "GPU");
QOV_CVAR_RANGE(anisotropic_override, -1, 5);
QOV_CVAR_LIFECYCLE(anisotropic_override, qov::cvar::FlagLifecycle::kLive);
QOV_DEFINE_INT32(draw_resolution_scale_x, 1, "Draw resolution scale X (1 = no scaling)", "GPU");
QOV_CVAR_RANGE(draw_resolution_scale_x, 1, 8);
QOV_CVAR_LIFECYCLE(draw_resolution_scale_x, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_INT32(draw_resolution_scale_y, 1, "Draw resolution scale Y (1 = no scaling)", "GPU");
QOV_CVAR_RANGE(draw_resolution_scale_y, 1, 8);
QOV_CVAR_LIFECYCLE(draw_resolution_scale_y, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_INT32(resolution_scale, 1,
                 "Draw resolution scale for both X and Y axes (same as setting "
                 "draw_resolution_scale_x and draw_resolution_scale_y)",
                 "GPU");
QOV_CVAR_RANGE(resolution_scale, 1, 8);
QOV_CVAR_LIFECYCLE(resolution_scale, qov::cvar::FlagLifecycle::kRequiresRestart);

namespace qov::graphics {

namespace {

using xenos::TextureDimension;
using xenos::TextureFormat;

// Guest physical memory: 512 MiB of 4 KiB pages.
constexpr uint32_t kGuestMemorySize = SharedMemory::kBufferSize;
constexpr uint32_t kPageSizeLog2 = 12;
constexpr uint32_t kBlockPagesLog2 = 5;  // A scaled-resolve word covers 32 pages (128 KiB).
// 512 MiB >> 17 gives 4096 words, with one bit for each 4 KiB page.
constexpr uint32_t kScaledResolveWordCount = kGuestMemorySize >> (kPageSizeLog2 + kBlockPagesLog2);
// The size a part reports when its layout cannot lie inside guest memory.
constexpr uint32_t kOversizedPart = 0xFFFFFFFF;

const char* DimensionName(uint32_t dimension) {
  static const char* const kNames[] = {"1D", "2D", "3D", "cube"};
  // The mask keeps the index within the four names for whatever value is passed.
  return kNames[dimension & 3];
}

// Works for multiples that are not powers of two, such as block widths or block sizes; 33 rounded
// to 32 gives 64. The multiple must not be zero, and a value near 2^32 would wrap.
uint32_t RoundUpTo(uint32_t value, uint32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// At least the bytes a level record spans over all its slices and layers, computed without the
// 32-bit wrap of the layout arithmetic (a fetch constant may describe a texture of many GiB).
uint64_t LevelBytesUpperBound(const texture_layout::GuestLayout::Level& level, uint32_t layers,
                              uint32_t slices) {
  // Widening the first factor makes the whole chain of products run in 64 bits.
  return uint64_t(level.row_pitch_bytes) * level.z_slice_stride_block_rows * slices * layers + 4096;
}

}  // namespace

// ---- Keys ----

uint64_t TextureCache::TextureKey::GetHash() const {
  // The hash covers the raw bytes of the object, so two equal keys hash alike only if every bit
  // matches, unused and padding bits included. Keep that in mind when adding fields.
  return XXH3_64bits(this, sizeof(*this));
}

texture_layout::GuestLayout TextureCache::TextureKey::GetGuestLayout() const {
  // A key without a mip address has no mip levels, whatever its level count says.
  return texture_layout::ComputeGuestLayout(
      GetDimension(), pitch, GetWidth(), GetHeight(), GetDepthOrArraySize(), tiled != 0,
      GetFormat(), packed_mips != 0, base_page != 0, mip_page != 0 ? mip_max_level : 0);
}

// Levels are numbered from zero, so a maximum level of 0 is printed as one mip level. The pitch is
// stored in units of 32 texels and multiplied back here.
void TextureCache::TextureKey::LogAction(const char* action) const {
  QOV_LOG_TRACE(kLogGpu,
                "{} {} {}{}x{}x{} {} {} texture with {} {}packed mip level{}, base at 0x{:08X} "
                "(pitch {}), mips at 0x{:08X}",
                action, tiled ? "tiled" : "linear", scaled_resolve ? "scaled " : "", GetWidth(),
                GetHeight(), GetDepthOrArraySize(), DimensionName(dimension),
                TextureFormatInfo::Get(format).name, mip_max_level + 1, packed_mips ? "" : "un",
                mip_max_level != 0 ? "s" : "", GetBaseAddress(), pitch * 32, GetMipAddress());
}

// Maps format variants onto one representative, so that fetches of the same memory through, for
// example, k_DXT1 and k_DXT1_AS_16_16_16_16 produce equal keys and share one texture. A format not
// listed passes through unchanged.
TextureFormat TextureCache::NormalizeFormat(TextureFormat format) {
  switch (format) {
    case TextureFormat::k_16_EXPAND:
      return TextureFormat::k_16_FLOAT;
    case TextureFormat::k_16_16_EXPAND:
      return TextureFormat::k_16_16_FLOAT;
    case TextureFormat::k_16_16_16_16_EXPAND:
      return TextureFormat::k_16_16_16_16_FLOAT;
    case TextureFormat::k_8_8_8_8_AS_16_16_16_16:
    case TextureFormat::k_8_8_8_8_GAMMA_EDRAM:
      return TextureFormat::k_8_8_8_8;
    case TextureFormat::k_DXT1_AS_16_16_16_16:
      return TextureFormat::k_DXT1;
    case TextureFormat::k_DXT2_3_AS_16_16_16_16:
      return TextureFormat::k_DXT2_3;
    case TextureFormat::k_DXT4_5_AS_16_16_16_16:
      return TextureFormat::k_DXT4_5;
    case TextureFormat::k_2_10_10_10_AS_16_16_16_16:
      return TextureFormat::k_2_10_10_10;
    case TextureFormat::k_10_11_11_AS_16_16_16_16:
      return TextureFormat::k_10_11_11;
    case TextureFormat::k_11_11_10_AS_16_16_16_16:
      return TextureFormat::k_11_11_10;
    default:
      return format;
  }
}

// ---- Fetch constants and swizzles ----

void TextureCache::BindingInfoFromFetchConstant(const xenos::TextureFetch& fetch,
                                                TextureKey& key_out, uint8_t* swizzled_signs_out) {
  // Invalidating the outputs first lets each early return below simply leave: the caller then sees
  // an invalid key and zero signs.
  key_out.MakeInvalid();
  if (swizzled_signs_out != nullptr)
    *swizzled_signs_out = 0;

  const uint32_t* w = fetch.words;
  // Type 2 is taken as it is, type 0 must pass a plausibility test, and the other types are
  // refused.
  switch (fetch.type()) {
    case 2:
      break;
    case 0: {
      // With this flag set, type 0 is decoded without the consistency test below.
      if (cvars::gpu_allow_invalid_fetch_constants)
        break;
      const TextureDimension dimension = fetch.dimension();
      // Word 2 starts with the width minus one, in a field whose size depends on the dimension: 24
      // bits for 1D, 11 bits for 3D and 13 bits for the rest.
      uint32_t width_mask = 0x1FFF;
      if (dimension == TextureDimension::k1D)
        width_mask = 0xFFFFFF;
      else if (dimension == TextureDimension::k3D)
        width_mask = 0x7FF;
      const uint32_t width = (w[2] & width_mask) + 1;
      const uint32_t block_width = TextureFormatInfo::Get(fetch.format()).block_width;
      // A row must hold whole blocks. With 4-texel blocks, a width of 30 becomes 32 and fits a
      // pitch of 1 (32 texels), while a width of 33 becomes 36 and needs a pitch of 2.
      const uint32_t width_in_blocks_rounded =
          (width + block_width - 1) / block_width * block_width;
      if (w[1] < 0x1000 || fetch.pitch() * 32 < width_in_blocks_rounded) {
        QOV_LOG_WARN(kLogGpu,
                     "Texture fetch constant ({:08X} {:08X} {:08X} {:08X} {:08X} {:08X}) has "
                     "\"invalid\" type! This is incorrect behavior, but you can try bypassing "
                     "this by launching Ombrel with --gpu_allow_invalid_fetch_constants=true.",
                     w[0], w[1], w[2], w[3], w[4], w[5]);
        return;
      }
      // The exchange lets one caller in the whole process write this message, even when several
      // threads get here together. Relaxed order is enough because no other data is published
      // through the flag.
      static std::atomic<bool> accepted_logged{false};
      if (!accepted_logged.exchange(true, std::memory_order_relaxed)) {
        QOV_LOG_DEBUG(kLogGpu,
                      "Texture fetch constant ({:08X} {:08X} {:08X} {:08X} {:08X} {:08X}) has "
                      "\"invalid\" type, but is self-consistent - accepting it as a texture.",
                      w[0], w[1], w[2], w[3], w[4], w[5]);
      }
      break;
    }
    default:
      QOV_LOG_WARN(kLogGpu,
                   "Texture fetch constant ({:08X} {:08X} {:08X} {:08X} {:08X} {:08X}) is "
                   "completely invalid!",
                   w[0], w[1], w[2], w[3], w[4], w[5]);
      return;
  }

  uint32_t width_minus_1, height_minus_1, depth_or_array_size_minus_1;
  uint32_t base_page, mip_page, mip_max_level;
  texture_layout::GetSubresourcesFromFetch(fetch, &width_minus_1, &height_minus_1,
                                           &depth_or_array_size_minus_1, &base_page, &mip_page,
                                           nullptr, &mip_max_level);
  // With neither a base nor a mip page there is no data to load, so the key stays invalid.
  if (base_page == 0 && mip_page == 0)
    return;

  // The limit compares the width minus one: a width of 8192 is stored as 8191 and passes, 8193 is
  // refused. The `ignore` flag delays the return so that a constant that is both too wide and
  // tiled gets a message for each problem.
  if (fetch.dimension() == TextureDimension::k1D) {
    bool ignore = false;
    if (width_minus_1 >= 8192) {
      QOV_LOG_ERROR(kLogGpu,
                    "1D texture is too wide ({}) - ignoring! Report the game to Ombrel developers",
                    width_minus_1 + 1);
      ignore = true;
    }
    if (fetch.tiled()) {
      QOV_LOG_ERROR(kLogGpu,
                    "1D texture has tiling enabled in the fetch constant, but this appears to be "
                    "completely wrong - ignoring! Report the game to Ombrel developers");
      ignore = true;
    }
    if (fetch.packed_mips()) {
      QOV_LOG_ERROR(kLogGpu,
                    "1D texture has packed mips enabled in the fetch constant, but this appears "
                    "to be completely wrong - ignoring! Report the game to Ombrel developers");
      return;
    }
    if (ignore)
      return;
  }

  key_out.base_page = base_page;
  key_out.mip_page = mip_page;
  key_out.dimension = static_cast<uint32_t>(fetch.dimension());
  key_out.width_minus_1 = width_minus_1;
  key_out.height_minus_1 = height_minus_1;
  key_out.depth_or_array_size_minus_1 = depth_or_array_size_minus_1;
  key_out.tiled = fetch.tiled();
  key_out.packed_mips = fetch.packed_mips();
  key_out.pitch = fetch.pitch();
  key_out.mip_max_level = mip_max_level;
  // Normalized before it goes into the key, because map lookups and the change test in
  // RequestTextures compare keys as a whole.
  key_out.format = static_cast<uint32_t>(NormalizeFormat(fetch.format()));
  key_out.endianness = static_cast<uint32_t>(fetch.endianness());
  key_out.is_valid = 1;

  // The signs stay outside the key, so RequestTextures has to compare them separately to notice
  // that they changed.
  if (swizzled_signs_out != nullptr)
    *swizzled_signs_out = texture_layout::GetSwizzledSigns(fetch);
}

// Composes two swizzles of four 3-bit selectors each: the guest picks a component, and the host
// format swizzle says where that component really is. With a host format swizzle of 0, where each
// component reads component 0, the guest identity 0x688 becomes 0x000.
uint32_t TextureCache::GuestToHostSwizzle(uint32_t guest_swizzle, uint32_t host_format_swizzle) {
  uint32_t result = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    // Constant selectors bypass the format swizzle. Clearing bit 1 reduces them to two codes: 6
    // becomes 4 and 7 becomes 5.
    const uint32_t s = (guest_swizzle >> (3 * c)) & 7;
    // Selectors 4-7 are constants: 4 and 6 give 0, 5 and 7 give 1.
    const uint32_t host = s >= 4 ? (s & ~2u) : (host_format_swizzle >> (3 * s)) & 7;
    result |= host << (3 * c);
  }
  return result;
}

// ---- The cache ----

TextureCache::TextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
                           uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y)
    : register_file_(register_file),
      shared_memory_(shared_memory),
      draw_resolution_scale_x_(draw_resolution_scale_x),
      draw_resolution_scale_y_(draw_resolution_scale_y) {
  // The page words start zeroed and exist only when scaling is on, so code that touches them must
  // first check IsDrawResolutionScaled, as the public range methods do.
  if (IsDrawResolutionScaled()) {
    scaled_resolve_pages_ = std::make_unique<uint32_t[]>(kScaledResolveWordCount);
    scaled_resolve_global_watch_ =
        shared_memory_.RegisterGlobalWatch(ScaledResolveGlobalWatchCallback, this);
  }
}

TextureCache::~TextureCache() {
  // Releasing a texture runs its destructor, which uses the usage list, the memory total and
  // shared_memory_, so it happens while this object is still whole. Passing true keeps
  // ResetTextureBindings from calling RefreshTextureBindings during destruction.
  ReleaseAllTextures(true);
  if (scaled_resolve_global_watch_ != nullptr)
    shared_memory_.UnregisterGlobalWatch(scaled_resolve_global_watch_);
}

void TextureCache::ClearCache() {
  ReleaseAllTextures(false);
}

// The time is sampled once per submission and then shared by the textures used in it. MarkUsed and
// the eviction loop compare this index and time, so the index is expected to grow.
void TextureCache::BeginSubmission(uint64_t new_submission_index) {
  current_submission_index_ = new_submission_index;
  current_submission_time_ = Clock::QueryHostUptimeMillis();
}

void TextureCache::BeginFrame() {
  // Dropping the bindings makes the next request treat their keys as changed. That looks the
  // textures up again, which retries a creation or load that failed earlier and decides anew
  // whether a texture is scaled.
  ResetTextureBindings(false);
}

// With this default a texture keyed as scaled cannot load, since LoadTextureDataForRequest stops
// when the commit reports false.
bool TextureCache::CommitScaledResolveMemory(uint32_t, uint32_t, uint32_t) {
  return false;
}

// With this default one texture serves both signed and unsigned reads, and RequestTextures leaves
// texture_signed null.
bool TextureCache::NeedsSeparateSignedTexture(const TextureKey&) const {
  return false;
}

// With this default FindOrCreateTextureSlow does not set scaled_resolve on a key, so textures are
// created unscaled.
bool TextureCache::SupportsScaledResolve(const TextureKey&) const {
  return false;
}

void TextureCache::RefreshTextureBindings(uint32_t) {}

// Both indices are inclusive, and whatever lies past the last fetch constant is ignored.
void TextureCache::TextureFetchConstantsWritten(uint32_t first_index, uint32_t last_index) {
  for (uint32_t i = first_index; i <= last_index && i < kFetchConstantCount; ++i)
    TextureFetchConstantWritten(i);
}

void TextureCache::ResetTextureBindings(bool from_destructor) {
  uint32_t reset = 0;
  for (uint32_t i = 0; i < kFetchConstantCount; ++i) {
    TextureBinding& binding = texture_bindings_[i];
    // A slot that decoded to an invalid key keeps its in-sync bit, so a bad constant is not
    // decoded and logged again just because the other bindings were reset.
    if (!binding.key.is_valid)
      continue;
    binding.Reset();
    reset |= uint32_t{1} << i;
  }
  texture_bindings_in_sync_ &= ~reset;
  // Bits in the mask stand for slots. The hook is told only when some binding really went away.
  if (reset != 0 && !from_destructor)
    RefreshTextureBindings(reset);
}

void TextureCache::ReleaseAllTextures(bool from_destructor) {
  // Bindings hold plain pointers into textures_, so they must be dropped before the map is
  // emptied.
  ResetTextureBindings(from_destructor);
  textures_.clear();
}

void TextureCache::RequestTextures(uint32_t used_texture_mask) {
  // A plain load first: an in-sync draw costs one read, not a locked exchange.
  if (texture_became_outdated_.load(std::memory_order_relaxed) &&
      texture_became_outdated_.exchange(false, std::memory_order_acq_rel)) [[unlikely]] {
    // A slot in sync is not looked at again, so a texture whose memory changed would stay stale.
    // Resetting the bindings sends each used one through lookup and load once more. A watch that
    // fires after the exchange sets the flag again, and the next call handles it.
    ResetTextureBindings(false);
  }
  uint32_t remaining = used_texture_mask & ~texture_bindings_in_sync_;
  if (remaining == 0) [[likely]]
    return;

  uint32_t changed = 0;
  // These vectors are members that are cleared rather than rebuilt, so their capacity carries over
  // between draws.
  load_requests_.clear();
  load_ranges_.clear();
  // Several slots may share a key and thus a texture. The scan of the requests already queued
  // keeps such a texture from being loaded twice in one draw; a null texture, from a failed
  // creation, is skipped.
  auto request_load = [this](Texture* texture) {
    if (texture == nullptr)
      return;
    for (const TextureLoadRequest& request : load_requests_) {
      if (request.texture == texture)
        return;
    }
    TextureLoadRequest request;
    Range ranges[2];
    uint32_t range_count = 0;
    if (PrepareTextureLoad(*texture, request, ranges, range_count)) {
      load_requests_.push_back(request);
      load_ranges_.insert(load_ranges_.end(), ranges, ranges + range_count);
    }
  };

  while (remaining != 0) {
    const uint32_t i = uint32_t(std::countr_zero(remaining));
    // Clears the lowest set bit, the one just taken: for 0b10100 the slot is 2 and 0b10000
    // remains.
    remaining &= remaining - 1;
    const uint32_t bit = uint32_t{1} << i;
    TextureBinding& binding = texture_bindings_[i];
    // The old key and signs are copied first because the decoding below writes straight into the
    // binding.
    const TextureKey old_key = binding.key;
    const uint8_t old_signs = binding.swizzled_signs;
    xenos::TextureFetch fetch;
    const uint32_t first_register = kFetchConstantFirstRegister + kFetchConstantWords * i;
    for (uint32_t word = 0; word < kFetchConstantWords; ++word)
      fetch.words[word] = register_file_.Get(first_register + word);
    BindingInfoFromFetchConstant(fetch, binding.key, &binding.swizzled_signs);
    // Set for invalid constants too, so that a bad one is not decoded again for each draw.
    texture_bindings_in_sync_ |= bit;

    if (!binding.key.is_valid) {
      if (old_key.is_valid)
        changed |= bit;
      binding.Reset();
      continue;
    }

    const uint32_t old_swizzle = binding.host_swizzle;
    // Bits 1 to 12 of word 3 hold the four guest selectors. The host part depends on the format in
    // the key, so the swizzle is computed after decoding.
    binding.host_swizzle =
        GuestToHostSwizzle((fetch.words[3] >> 1) & 0xFFF, HostFormatSwizzle(binding.key));

    auto any_signed = [](uint8_t signs) {
      // Some component has sign code 1.
      for (uint32_t c = 0; c < 4; ++c) {
        if (((signs >> (2 * c)) & 3) == 1)
          return true;
      }
      return false;
    };
    // 0x55 is sign code 1 in all four 2-bit fields. Any other value leaves at least one component
    // that needs the unsigned view: 0x54, with code 0 in the first component, needs both views.
    auto any_unsigned = [](uint8_t signs) { return signs != 0x55; };
    const uint8_t signs = binding.swizzled_signs;
    const bool key_changed = !(binding.key == old_key);
    // The signs are compared by which views they call for, not by their raw codes.
    if (key_changed || any_signed(signs) != any_signed(old_signs) ||
        any_unsigned(signs) != any_unsigned(old_signs) || binding.host_swizzle != old_swizzle) {
      changed |= bit;
    }

    Texture* load_unsigned = nullptr;
    Texture* load_signed = nullptr;
    // Here the signed and unsigned views are separate textures, and each is looked up only when
    // the key changed or the view was not needed before. Otherwise the pointer already in the
    // binding is kept. A view no longer needed is set to null.
    if (NeedsSeparateSignedTexture(binding.key)) {
      if (!any_unsigned(signs)) {
        binding.texture = nullptr;
      } else if (key_changed || !any_unsigned(old_signs)) {
        binding.texture = FindOrCreateTexture(binding.key);
        load_unsigned = binding.texture;
      }
      if (any_signed(signs)) {
        if (key_changed || !any_signed(old_signs)) {
          TextureKey signed_key = binding.key;
          // This bit is the sole difference between the two keys, and it gives the signed texture
          // its own entry in the map.
          signed_key.signed_separate = 1;
          binding.texture_signed = FindOrCreateTexture(signed_key);
          load_signed = binding.texture_signed;
        }
      } else {
        binding.texture_signed = nullptr;
      }
    } else {
      if (key_changed) {
        binding.texture = FindOrCreateTexture(binding.key);
        load_unsigned = binding.texture;
      }
      binding.texture_signed = nullptr;
    }
    request_load(load_unsigned);
    request_load(load_signed);
  }

  if (!load_ranges_.empty()) {
    // Residency is requested once for the ranges of the whole draw, before any loading, since
    // LoadTextureDataForRequest expects its data to be resident already.
    if (shared_memory_.MakeRangesResident(load_ranges_.data(), uint32_t(load_ranges_.size()))) {
      for (const TextureLoadRequest& request : load_requests_)
        LoadTextureDataForRequest(request);
    } else {
      // Some range could not be made resident: retry texture by texture, so one bad texture
      // does not keep the others of the draw from loading.
      for (const TextureLoadRequest& old_request : load_requests_) {
        TextureLoadRequest request;
        Range ranges[2];
        uint32_t range_count = 0;
        // The outdated state is read afresh for the retry instead of reusing the stored request.
        if (!PrepareTextureLoad(*old_request.texture, request, ranges, range_count))
          continue;
        if (shared_memory_.MakeRangesResident(ranges, range_count))
          LoadTextureDataForRequest(request);
      }
    }
  }

  // Comes last, so the hook sees bindings whose textures were already looked up and, where
  // possible, loaded.
  if (changed != 0)
    RefreshTextureBindings(changed);
}

// Takes the key by value because it may rewrite it, by setting or dropping scaled_resolve or by
// moving down to the first mip level. The map then stores the rewritten key, which can differ from
// the one in the binding. Returns null if no size fits the host or creation fails.
TextureCache::Texture* TextureCache::FindOrCreateTextureSlow(TextureKey key) {
  if (IsDrawResolutionScaled() && key.tiled && SupportsScaledResolve(key)) {
    const texture_layout::GuestLayout layout = key.GetGuestLayout();
    // A part without a page counts as empty. One part overlapping scaled pages is enough to make
    // the whole texture scaled.
    const uint32_t base_size = key.base_page != 0 ? layout.base.level_data_extent_bytes : 0;
    const uint32_t mips_size = key.mip_page != 0 ? layout.mips_total_extent_bytes : 0;
    if ((base_size != 0 && IsRangeScaledResolved(key.GetBaseAddress(), base_size)) ||
        (mips_size != 0 && IsRangeScaledResolved(key.GetMipAddress(), mips_size))) {
      key.scaled_resolve = 1;
    }
  }

  if (IsDrawResolutionScaled()) {
    // The scaled flag is part of the key: look up once it is decided.
    if (auto found = textures_.find(key); found != textures_.end())
      return found->second.get();
  }

  const TextureDimension dimension = key.GetDimension();
  const uint32_t max_width_height = MaxHostWidthHeight(dimension);
  const uint32_t max_depth_or_array_size = MaxHostDepthOrArraySize(dimension);
  // Tries the largest form first and gives things up in order. A texture 8192 wide at scale 2
  // would need 16384 texels; with a host limit of 8192 it loses its scale and then fits. If it is
  // too large even unscaled, its first mip level takes its place. That step clears mip_page, so a
  // further failure returns null and the loop ends.
  for (;;) {
    const uint32_t scale_x = key.scaled_resolve ? draw_resolution_scale_x_ : 1;
    const uint32_t scale_y = key.scaled_resolve ? draw_resolution_scale_y_ : 1;
    // The products are taken in 64 bits so that a large width times the scale cannot wrap and seem
    // to fit. Depth and layers are not scaled.
    const bool width_height_fit = uint64_t(key.GetWidth()) * scale_x <= max_width_height &&
                                  uint64_t(key.GetHeight()) * scale_y <= max_width_height;
    const bool depth_fits = key.GetDepthOrArraySize() <= max_depth_or_array_size;
    if (width_height_fit && depth_fits)
      break;
    if (key.scaled_resolve) {
      key.scaled_resolve = 0;
      continue;
    }
    // Serve the texture by its first mip level where it has one.
    if ((width_height_fit && dimension != TextureDimension::k3D) || key.mip_page == 0 ||
        key.mip_max_level == 0) {
      return nullptr;
    }
    const uint32_t width = key.GetWidth();
    const uint32_t height = key.GetHeight();
    const uint32_t depth = key.GetDepthOrArraySize();
    // Each axis halves, rounding down, and stops at 1: 5 becomes 2, and 1 stays 1.
    const uint32_t new_width = width == 1 ? 1 : width / 2;
    const uint32_t new_height = height == 1 ? 1 : height / 2;
    const uint32_t new_depth =
        dimension == TextureDimension::k3D ? (depth == 1 ? 1 : depth / 2) : depth;
    if (new_width == width && new_height == height && new_depth == depth)
      return nullptr;
    // The pitch of the guest's level 1: the power-of-two size of the base, halved.
    const TextureFormatInfo& info = TextureFormatInfo::Get(key.format);
    // For a width of 100 this is 128 / 2 = 64 texels, already a multiple of 32. In a linear
    // texture with one byte per texel, the 256-byte row alignment below then raises it to 256
    // texels.
    uint32_t pitch = width == 1 ? 1 : std::bit_ceil(width) / 2;
    pitch = RoundUpTo(RoundUpTo(pitch, info.block_width), 32);
    if (!key.tiled) {
      const uint32_t bytes_per_block = info.bytes_per_block();
      if (bytes_per_block != 0) {
        const uint32_t row_bytes = RoundUpTo(pitch / info.block_width * bytes_per_block, 256);
        pitch = row_bytes / bytes_per_block * info.block_width;
      }
    }
    // A pitch up to this bound is at most 511 once divided by 32 for the key.
    if (pitch > 16383)
      return nullptr;
    pitch = std::max(pitch, 32u);
    // The key now describes a plain texture with a single level that starts where the mip chain
    // did. The page must be copied before mip_page is cleared below.
    key.base_page = key.mip_page;
    key.width_minus_1 = new_width - 1;
    key.height_minus_1 = new_height - 1;
    key.depth_or_array_size_minus_1 = new_depth - 1;
    key.pitch = pitch / 32;
    key.mip_max_level = 0;
    key.mip_page = 0;
    key.packed_mips = 0;
  }

  // Looks up with the final key, since a rewritten key may match a texture that already exists.
  if (auto found = textures_.find(key); found != textures_.end())
    return found->second.get();

  std::unique_ptr<Texture> created = CreateTexture(key);
  if (created == nullptr) {
    key.LogAction("Failed to create");
    return nullptr;
  }
  Texture* texture = created.get();
  // The raw pointer stays valid when the map grows or rehashes, because only the owning unique_ptr
  // moves, not the texture. A failed creation leaves no entry, so a later lookup tries again.
  textures_.emplace(key, std::move(created));
  texture->LogAction("Created");
  return texture;
}

// ---- Textures ----

TextureCache::Texture::Texture(TextureCache& texture_cache, const TextureKey& key, bool track_usage)
    : texture_cache_(texture_cache),
      key_(key),
      guest_layout_(key.GetGuestLayout()),
      last_usage_submission_index_(texture_cache.current_submission_index_),
      last_usage_time_(texture_cache.current_submission_time_),
      track_usage_(track_usage) {
  const bool is_3d = key.GetDimension() == TextureDimension::k3D;
  const uint32_t layers = guest_layout_.array_size;
  // 3D storage is counted in groups of four slices, so a depth of 5 counts as 8.
  const uint32_t slices = is_3d ? RoundUpTo(key.GetDepthOrArraySize(), 4) : 1;
  if (key.base_page != 0) {
    base_size_ = guest_layout_.base.level_data_extent_bytes;
    // The end is computed in 64 bits. A part that runs past guest memory is recorded as oversized,
    // so that no size wrapped to 32 bits passes for a small, plausible one.
    if (uint64_t(key.GetBaseAddress()) + LevelBytesUpperBound(guest_layout_.base, layers, slices) >
        kGuestMemorySize) {
      base_size_ = kOversizedPart;
    }
  }
  if (key.mip_page != 0) {
    mips_size_ = guest_layout_.mips_total_extent_bytes;
    // The mip levels sum to at most twice their largest one (level 1, or the tail record 0).
    const auto& largest =
        guest_layout_.packed_level == 0 ? guest_layout_.mips[0] : guest_layout_.mips[1];
    if (mips_size_ != 0 &&
        uint64_t(key.GetMipAddress()) + 2 * LevelBytesUpperBound(largest, layers, slices) >
            kGuestMemorySize) {
      mips_size_ = kOversizedPart;
    }
  }

  // A new texture joins at the tail as the most recently used one, which keeps the head the
  // eviction candidate.
  if (track_usage_) {
    used_previous_ = texture_cache_.texture_used_last_;
    if (used_previous_ != nullptr)
      used_previous_->used_next_ = this;
    else
      texture_cache_.texture_used_first_ = this;
    texture_cache_.texture_used_last_ = this;
  }

  // An empty part is never marked outdated, so it is neither loaded nor watched. The state is kept
  // twice: the booleans belong to the critical region, while the atomic bits let
  // PrepareTextureLoad skip an up-to-date texture without the lock.
  base_outdated_ = base_size_ != 0;
  mips_outdated_ = mips_size_ != 0;
  outdated_flags_.store((base_outdated_ ? kOutdatedBase : 0) | (mips_outdated_ ? kOutdatedMips : 0),
                        std::memory_order_relaxed);
}

// The watches go first because they carry this object's address as their context and must not fire
// once it is gone.
TextureCache::Texture::~Texture() {
  {
    // A guest thread firing a watch clears its handle and frees the record under the region;
    // reading the handles without it could unwatch a record already freed and reused.
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    SharedMemory& shared_memory = texture_cache_.shared_memory_;
    if (mip_watch_ != nullptr) {
      shared_memory.UnwatchMemoryRange(mip_watch_);
      mip_watch_ = nullptr;
    }
    if (base_watch_ != nullptr) {
      shared_memory.UnwatchMemoryRange(base_watch_);
      base_watch_ = nullptr;
    }
  }
  if (track_usage_) {
    if (used_previous_ != nullptr)
      used_previous_->used_next_ = used_next_;
    else
      texture_cache_.texture_used_first_ = used_next_;
    if (used_next_ != nullptr)
      used_next_->used_previous_ = used_previous_;
    else
      texture_cache_.texture_used_last_ = used_previous_;
  }
  // Gives back exactly what SetHostMemoryUsage last recorded.
  texture_cache_.textures_total_host_memory_usage_ -= host_memory_usage_;
}

// The total is adjusted from the old figure to the new one, so the old one may be overwritten only
// after the call.
void TextureCache::Texture::SetHostMemoryUsage(uint64_t new_usage) {
  texture_cache_.UpdateTexturesTotalHostMemoryUsage(new_usage, host_memory_usage_);
  host_memory_usage_ = new_usage;
}

// Moves the texture to the tail at most once per submission. The resulting order lets eviction
// stop at the first texture that is too recent, as those behind it are no older.
void TextureCache::Texture::MarkUsed() {
  if (!track_usage_ || last_usage_submission_index_ >= texture_cache_.current_submission_index_) {
    return;
  }
  last_usage_submission_index_ = texture_cache_.current_submission_index_;
  last_usage_time_ = texture_cache_.current_submission_time_;
  if (texture_cache_.texture_used_last_ == this)
    return;
  // Unlink (this is not the last one, so it has a next one).
  if (used_previous_ != nullptr)
    used_previous_->used_next_ = used_next_;
  else
    texture_cache_.texture_used_first_ = used_next_;
  used_next_->used_previous_ = used_previous_;
  // Append.
  used_previous_ = texture_cache_.texture_used_last_;
  used_next_ = nullptr;
  // The list cannot be empty here: another texture was last, so used_previous_ is not null.
  used_previous_->used_next_ = this;
  texture_cache_.texture_used_last_ = this;
}

void TextureCache::Texture::LogAction(const char* action) const {
  QOV_LOG_TRACE(kLogGpu,
                "{} {} {}{}x{}x{} {} {} texture with {} {}packed mip level{}, base at 0x{:08X} "
                "(pitch {}, size 0x{:08X}), mips at 0x{:08X} (size 0x{:08X})",
                action, key_.tiled ? "tiled" : "linear", key_.scaled_resolve ? "scaled " : "",
                key_.GetWidth(), key_.GetHeight(), key_.GetDepthOrArraySize(),
                DimensionName(key_.dimension), TextureFormatInfo::Get(key_.format).name,
                key_.mip_max_level + 1, key_.packed_mips ? "" : "un",
                key_.mip_max_level != 0 ? "s" : "", key_.GetBaseAddress(), key_.pitch * 32,
                base_size_, key_.GetMipAddress(), mips_size_);
}

// Runs with the critical region already held, as the lock parameter shows, and so does not take
// it.
void TextureCache::Texture::OnWatchTriggered(GlobalCriticalRegion::Lock&, void* context, void*,
                                             uint64_t argument, bool) {
  // Any write, by the CPU or the GPU, makes the part outdated. The fired watch is gone.
  Texture& texture = *static_cast<Texture*>(context);
  // The argument is the one given when the watch was armed: 0 for the base, 1 for the mips.
  if (argument == 0) {
    texture.base_outdated_ = true;
    texture.base_watch_ = nullptr;
    texture.outdated_flags_.fetch_or(kOutdatedBase, std::memory_order_acq_rel);
  } else {
    texture.mips_outdated_ = true;
    texture.mip_watch_ = nullptr;
    texture.outdated_flags_.fetch_or(kOutdatedMips, std::memory_order_acq_rel);
  }
  // Set after the bits of the texture and with release order, so a thread whose exchange in
  // RequestTextures sees this flag also sees which part is outdated.
  texture.texture_cache_.texture_became_outdated_.store(true, std::memory_order_release);
}

// ---- Loading ----

bool TextureCache::PrepareTextureLoad(Texture& texture, TextureLoadRequest& request_out,
                                      Range ranges_out[2], uint32_t& range_count_out) {
  // Reports what has to be loaded without loading it: at most two ranges, the base before the
  // mips. When it returns false, request_out is left unset.
  range_count_out = 0;
  // Taken without the lock, so a texture that is up to date costs one atomic read.
  const uint32_t flags = texture.outdated_flags_.load(std::memory_order_acquire);
  if (flags == 0) [[likely]]
    return false;
  bool load_base, load_mips;
  {
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    // A part is loaded only if both records of its state call it outdated.
    load_base = texture.base_outdated_ && (flags & Texture::kOutdatedBase);
    load_mips = texture.mips_outdated_ && (flags & Texture::kOutdatedMips);
  }
  if (!load_base && !load_mips)
    return false;
  request_out = {&texture, load_base, load_mips};
  // Rounded to 16 bytes without wrapping: a part too large for guest memory stays too large.
  auto rounded = [](uint32_t size) {
    // A size of 100 becomes 112. The oversized marker 0xFFFFFFFF rounds to 2^32 and is capped back
    // to 0xFFFFFFFF; in 32 bits it would have wrapped to 0 and looked like an empty range.
    return uint32_t(std::min<uint64_t>((uint64_t(size) + 15) & ~uint64_t(15), 0xFFFFFFFF));
  };
  if (load_base)
    ranges_out[range_count_out++] = {texture.key_.GetBaseAddress(), rounded(texture.base_size_)};
  if (load_mips)
    ranges_out[range_count_out++] = {texture.key_.GetMipAddress(), rounded(texture.mips_size_)};
  return true;
}

// Expects the ranges of the request to be resident already. On failure it returns before the
// outdated flags are touched, so the texture remains due for loading. An empty request counts as
// success.
bool TextureCache::LoadTextureDataForRequest(const TextureLoadRequest& request) {
  if (request.texture == nullptr || (!request.load_base && !request.load_mips))
    return true;
  Texture& texture = *request.texture;
  const TextureKey& key = texture.key_;
  if (key.scaled_resolve) {
    // Scaled data lives in memory of its own, which has to be committed for each part before the
    // load can read it.
    if (request.load_base &&
        !CommitScaledResolveMemory(key.GetBaseAddress(), texture.base_size_, 4)) {
      return false;
    }
    if (request.load_mips &&
        !CommitScaledResolveMemory(key.GetMipAddress(), texture.mips_size_, 4)) {
      return false;
    }
  }
  if (!LoadTextureDataFromResidentMemoryImpl(texture, request.load_base, request.load_mips))
    return false;
  {
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    // An outdated part has no watch: it was either never loaded or its watch has fired and is
    // gone. Arming one here therefore replaces no live watch. The booleans, the handle and the
    // atomic bit change under the region because OnWatchTriggered changes them there too.
    if (texture.base_outdated_) {
      texture.base_outdated_ = false;
      texture.base_watch_ =
          shared_memory_.WatchMemoryRange(key.GetBaseAddress(), texture.base_size_,
                                          Texture::OnWatchTriggered, &texture, nullptr, 0);
      texture.outdated_flags_.fetch_and(~Texture::kOutdatedBase, std::memory_order_acq_rel);
    }
    if (texture.mips_outdated_) {
      texture.mips_outdated_ = false;
      texture.mip_watch_ = shared_memory_.WatchMemoryRange(
          key.GetMipAddress(), texture.mips_size_, Texture::OnWatchTriggered, &texture, nullptr, 1);
      texture.outdated_flags_.fetch_and(~Texture::kOutdatedMips, std::memory_order_acq_rel);
    }
  }
  texture.LogAction("Loaded");
  return true;
}

// Loads one texture on its own, through the same steps that RequestTextures batches. It also
// returns true when nothing was outdated.
bool TextureCache::LoadTextureData(Texture& texture) {
  TextureLoadRequest request;
  Range ranges[2];
  uint32_t range_count = 0;
  if (!PrepareTextureLoad(texture, request, ranges, range_count))
    return true;
  if (!shared_memory_.MakeRangesResident(ranges, range_count))
    return false;
  return LoadTextureDataForRequest(request);
}

// ---- Eviction ----

void TextureCache::CompletedSubmissionUpdated(uint64_t completed_submission_index) {
  const uint64_t now = Clock::QueryHostUptimeMillis();
  if (texture_used_first_ == nullptr)
    return;
  // Scaled surfaces take more memory, so both limits grow with the number of extra copies of each
  // pixel. At 2x2 and the default settings this is (4 - 1) * 24 = 72 MB, which makes the limits
  // 456 and 840 MB. Without scaling it is 0.
  const uint32_t extra = (draw_resolution_scale_x_ * draw_resolution_scale_y_ - 1) *
                         uint32_t(cvars::texture_cache_memory_limit_render_to_texture);
  const uint32_t hard = uint32_t(cvars::texture_cache_memory_limit_hard) + extra;
  const uint32_t soft = uint32_t(cvars::texture_cache_memory_limit_soft) + extra;
  const uint64_t lifetime =
      uint64_t(uint32_t(cvars::texture_cache_memory_limit_soft_lifetime)) * 1000;
  bool bindings_reset = false;
  for (;;) {
    // Rounds up to whole megabytes, so one byte above 384 MB counts as 385 and exceeds a soft
    // limit of 384.
    const uint64_t usage = (textures_total_host_memory_usage_ + 0xFFFFF) >> 20;
    if (usage <= soft && usage <= hard)
      break;
    Texture* texture = texture_used_first_;
    // The GPU may still be reading this texture. Those after it in the list were used no earlier,
    // so the loop ends instead of searching on.
    if (texture == nullptr || texture->last_usage_submission_index_ > completed_submission_index)
      break;
    // Between the two limits only idle textures go. With a lifetime of 30 seconds, one last used
    // at 10000 ms stays until 40000 ms. Above the hard limit age no longer matters.
    if (usage <= hard && texture->last_usage_time_ + lifetime > now)
      break;
    // Done at most once, and only when something will be evicted, so that a call that frees
    // nothing leaves the bindings alone.
    if (!bindings_reset) {
      // No binding may keep a pointer to a texture about to go.
      ResetTextureBindings(false);
      bindings_reset = true;
    }
    // Erasing runs the destructor, which unlinks the head and lowers the memory total. That is how
    // the loop moves on to the next texture and how the usage falls.
    textures_.erase(texture->key_);
  }
}

// ---- Resolution scaling ----

bool TextureCache::GetDrawResolutionScaleSetting(uint32_t* x_out, uint32_t* y_out) {
  int32_t x = cvars::draw_resolution_scale_x;
  int32_t y = cvars::draw_resolution_scale_y;
  // The common setting fills in only the axes that were not set themselves: with resolution_scale
  // at 3 and only the x scale set, to 2, the result is 2 by 3.
  if (cvar::IsModified("resolution_scale")) {
    if (!cvar::IsModified("draw_resolution_scale_x"))
      x = cvars::resolution_scale;
    if (!cvar::IsModified("draw_resolution_scale_y"))
      y = cvars::resolution_scale;
  }
  // Zero and negative values become 1 before the conversion to unsigned, which would otherwise
  // turn them into huge scales.
  const uint32_t ux = x < 2 ? 1 : uint32_t(x);
  const uint32_t uy = y < 2 ? 1 : uint32_t(y);
  *x_out = std::min(ux, kMaxDrawResolutionScaleAlongAxis);
  *y_out = std::min(uy, kMaxDrawResolutionScaleAlongAxis);
  // Tests the values before clamping, so false tells the caller that a scale was reduced; the
  // outputs are usable either way.
  return ux <= kMaxDrawResolutionScaleAlongAxis && uy <= kMaxDrawResolutionScaleAlongAxis;
}

namespace {

// The bits of the pages of [first_page, last_page] that lie in 32-page block `block`.
uint32_t BlockPageBits(uint32_t block, uint32_t first_page, uint32_t last_page) {
  // The block must lie within the interval. For pages 30 to 33, block 0 gives 0xC0000000 (pages 30
  // and 31) and block 1 gives 0x3 (pages 32 and 33). The shift counts stay between 0 and 31.
  const uint32_t low = block == first_page >> kBlockPagesLog2 ? first_page & 31 : 0;
  const uint32_t high = block == last_page >> kBlockPagesLog2 ? last_page & 31 : 31;
  return (~uint32_t{0} >> (31 - high)) & (~uint32_t{0} << low);
}

// Calls visit(block, bits) for each block of the page interval whose summary bit is set (so a
// scan reads one summary word per 8 MiB of unmarked memory), until visit returns true.
template <typename Visit>
bool VisitMarkedBlocks(const uint64_t* summary_words, uint32_t first_page, uint32_t last_page,
                       Visit visit) {
  const uint32_t first_block = first_page >> kBlockPagesLog2;
  const uint32_t last_block = last_page >> kBlockPagesLog2;
  for (uint32_t word = first_block >> 6; word <= last_block >> 6; ++word) {
    // Works on a copy of the word, so the visitor may clear summary bits, as
    // ClearScaledResolvePagesLocked does, without upsetting the walk.
    uint64_t summary = summary_words[word];
    while (summary != 0) {
      const uint32_t block = (word << 6) + uint32_t(std::countr_zero(summary));
      summary &= summary - 1;
      // The first and last summary words may also hold blocks outside the interval, which have to
      // be skipped.
      if (block >= first_block && block <= last_block &&
          visit(block, BlockPageBits(block, first_page, last_page))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Like the other methods ending in Locked, it needs the critical region held by the caller. A
// summary bit must be set whenever its block has a marked page, because VisitMarkedBlocks passes
// over blocks without one.
void TextureCache::SetScaledResolvePagesLocked(uint32_t first_page, uint32_t last_page) {
  for (uint32_t block = first_page >> kBlockPagesLog2; block <= last_page >> kBlockPagesLog2;
       ++block) {
    scaled_resolve_pages_[block] |= BlockPageBits(block, first_page, last_page);
    scaled_resolve_pages_l2_[block >> 6] |= uint64_t{1} << (block & 63);
  }
}

void TextureCache::ClearScaledResolvePagesLocked(uint32_t first_page, uint32_t last_page) {
  VisitMarkedBlocks(scaled_resolve_pages_l2_, first_page, last_page,
                    [this](uint32_t block, uint32_t bits) {
                      scaled_resolve_pages_[block] &= ~bits;
                      // The summary bit goes only with the last page of the block; other pages of
                      // it may lie outside the cleared interval.
                      if (scaled_resolve_pages_[block] == 0)
                        scaled_resolve_pages_l2_[block >> 6] &= ~(uint64_t{1} << (block & 63));
                      return false;
                    });
}

// Ends at the first block with a marked page in the interval.
bool TextureCache::AnyScaledResolvePageLocked(uint32_t first_page, uint32_t last_page) const {
  return VisitMarkedBlocks(
      scaled_resolve_pages_l2_, first_page, last_page,
      [this](uint32_t block, uint32_t bits) { return (scaled_resolve_pages_[block] & bits) != 0; });
}

namespace {

// Keeps the parts of each range outside [first, last]; `make` builds a range of the same kind.
template <typename T, typename Start, typename Length, typename Make>
void RemoveFromRanges(std::vector<T>& ranges, uint32_t first, uint32_t last, Start start_of,
                      Length length_of, Make make) {
  // For a range at 0x1000 of length 0x3000, removing 0x2000 to 0x2FFF leaves 0x1000 and 0x3000,
  // each 0x1000 long. The order is kept. Ranges must not be empty, or start + length - 1 would
  // fall before the start. As the ranges do not overlap, at most one can be split in two, hence
  // the one extra slot reserved.
  std::vector<T> kept;
  kept.reserve(ranges.size() + 1);
  for (const T& range : ranges) {
    const uint32_t start = start_of(range);
    const uint32_t range_last = start + length_of(range) - 1;
    if (range_last < first || start > last) {
      kept.push_back(range);
      continue;
    }
    if (start < first)
      kept.push_back(make(range, start, first - start));
    if (range_last > last)
      kept.push_back(make(range, last + 1, range_last - last));
  }
  ranges.swap(kept);
}

}  // namespace

void TextureCache::RemoveScaledResolveRange(uint32_t first, uint32_t last) {
  RemoveFromRanges(
      scaled_resolve_ranges_, first, last, [](const ScaledResolveRange& r) { return r.start; },
      [](const ScaledResolveRange& r) { return r.length; },
      [](const ScaledResolveRange& r, uint32_t start, uint32_t length) {
        // Both pieces of a split range keep the element size of the whole.
        return ScaledResolveRange{start, length, r.element_size_log2};
      });
}

void TextureCache::RemoveUnscaledWrittenRange(uint32_t first, uint32_t last) {
  RemoveFromRanges(
      unscaled_written_ranges_, first, last, [](const Range& r) { return r.first; },
      [](const Range& r) { return r.second; },
      [](const Range&, uint32_t start, uint32_t length) {
        return Range{start, length};
      });
}

// Records a GPU write that may hold scaled data. Without scaling it only reports the write to
// shared memory; otherwise the new range replaces whatever the scaled and unscaled lists held for
// those bytes.
void TextureCache::MarkRangeResolved(uint32_t start, uint32_t length, uint32_t element_size_log2,
                                     bool written_scaled) {
  if (length == 0)
    return;
  // The memory size is a power of two, so the mask wraps the address: 0x20001000 becomes 0x1000.
  // The length is then cut at the end of memory instead of wrapping around.
  start &= kGuestMemorySize - 1;
  length = std::min(length, kGuestMemorySize - start);
  if (!IsDrawResolutionScaled()) {
    shared_memory_.MarkRangeWrittenByGpu(start, length);
    return;
  }
  // Elements of 16 bytes or more are recorded as unscaled whatever written_scaled says.
  if (element_size_log2 >= 4 || !written_scaled) {
    MarkRangeWrittenUnscaled(start, length);
    return;
  }
  // Held over the write notice and the bookkeeping, so a thread that takes the region does not
  // find the write announced while the scaled state is still the old one.
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  shared_memory_.MarkRangeWrittenByGpu(start, length);
  const uint32_t last = start + length - 1;
  // The bits are only as fine as a page, while the range list below keeps exact bytes.
  SetScaledResolvePagesLocked(start >> kPageSizeLog2, last >> kPageSizeLog2);
  RemoveUnscaledWrittenRange(start, last);

  // Rebuilds the sorted list around the new range. With 0x0000 to 0x3FFF at size 2 and a new
  // 0x1000 to 0x1FFF at size 3, the result is 0x0000 to 0x0FFF at 2, the new range at 3, and
  // 0x2000 to 0x3FFF at 2.
  std::vector<ScaledResolveRange> ranges;
  ranges.reserve(scaled_resolve_ranges_.size() + 2);
  const uint64_t end = uint64_t(start) + length;
  bool inserted = false;
  // Called wherever the sorted position may have been reached; the flag makes just the first call
  // insert.
  auto insert_new = [&] {
    if (!inserted) {
      ranges.push_back({start, length, element_size_log2});
      inserted = true;
    }
  };
  for (const ScaledResolveRange& range : scaled_resolve_ranges_) {
    const uint64_t range_end = uint64_t(range.start) + range.length;
    if (range_end <= start || range.start >= end) {
      if (range.start >= start)
        insert_new();
      ranges.push_back(range);
      continue;
    }
    if (range.start < start)
      ranges.push_back({range.start, start - range.start, range.element_size_log2});
    if (range_end > end) {
      // Inserted before the remainder on the right, or the list would lose its order.
      insert_new();
      ranges.push_back({uint32_t(end), uint32_t(range_end - end), range.element_size_log2});
    }
  }
  // Covers an empty list and a new range that lies behind or replaces the last ones.
  insert_new();
  scaled_resolve_ranges_.clear();
  for (const ScaledResolveRange& range : ranges) {
    if (!scaled_resolve_ranges_.empty()) {
      ScaledResolveRange& previous = scaled_resolve_ranges_.back();
      // Neighbours that touch are joined only if their element size matches, because a range
      // carries a single size.
      if (previous.start + previous.length == range.start &&
          previous.element_size_log2 == range.element_size_log2) {
        previous.length += range.length;
        continue;
      }
    }
    scaled_resolve_ranges_.push_back(range);
  }
}

// Records that a range now holds ordinary, unscaled data written by the GPU. Unlike
// MarkRangeResolved, it ignores a start beyond guest memory instead of wrapping it.
void TextureCache::MarkRangeWrittenUnscaled(uint32_t start, uint32_t length) {
  if (!IsDrawResolutionScaled()) {
    shared_memory_.MarkRangeWrittenByGpu(start, length);
    return;
  }
  if (start >= kGuestMemorySize || length == 0)
    return;
  length = std::min(length, kGuestMemorySize - start);
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  shared_memory_.MarkRangeWrittenByGpu(start, length);
  // When the whole memory is written, both lists and both bit levels can be reset directly instead
  // of being edited piece by piece.
  if (start == 0 && length == kGuestMemorySize) {
    scaled_resolve_ranges_.clear();
    unscaled_written_ranges_.assign(1, Range{0, kGuestMemorySize});
    std::fill_n(scaled_resolve_pages_.get(), kScaledResolveWordCount, 0u);
    std::fill(std::begin(scaled_resolve_pages_l2_), std::end(scaled_resolve_pages_l2_), 0);
    return;
  }
  const uint32_t last = start + length - 1;
  const uint32_t first_page = start >> kPageSizeLog2;
  const uint32_t last_page = last >> kPageSizeLog2;
  // The scaled ranges are trimmed before the page bits are rebuilt from them. If 0x1000 to 0x17FF
  // is written inside a scaled range 0x1000 to 0x1FFF, the range shrinks to 0x1800 to 0x1FFF, page
  // 1 is cleared and then marked again for the rest. In the other order the overwritten bytes
  // would mark their pages once more.
  RemoveScaledResolveRange(start, last);
  RemoveUnscaledWrittenRange(start, last);
  ClearScaledResolvePagesLocked(first_page, last_page);
  // A page rewritten only in part stays marked while a scaled range still covers the rest.
  const uint64_t pages_start = uint64_t(first_page) << kPageSizeLog2;
  const uint64_t pages_end = uint64_t(last_page + 1) << kPageSizeLog2;
  for (const ScaledResolveRange& range : scaled_resolve_ranges_) {
    const uint64_t range_end = uint64_t(range.start) + range.length;
    if (range_end <= pages_start || range.start >= pages_end)
      continue;
    const uint32_t range_first_page = range.start >> kPageSizeLog2;
    const uint32_t range_last_page = uint32_t((range_end - 1) >> kPageSizeLog2);
    // Limited to the pages just cleared; the bits outside them did not change.
    SetScaledResolvePagesLocked(std::max(range_first_page, first_page),
                                std::min(range_last_page, last_page));
  }

  // Overlaps were removed above, so placing the range before the first one that starts at or after
  // it keeps the list sorted and disjoint.
  auto position = std::find_if(unscaled_written_ranges_.begin(), unscaled_written_ranges_.end(),
                               [start](const Range& r) { return r.first >= start; });
  unscaled_written_ranges_.insert(position, Range{start, length});
  std::vector<Range> merged;
  merged.reserve(unscaled_written_ranges_.size());
  for (const Range& range : unscaled_written_ranges_) {
    // Ranges that touch become one: 0x1000 of length 0x1000 and 0x2000 of length 0x800 make 0x1000
    // of length 0x1800.
    if (!merged.empty() && merged.back().first + merged.back().second == range.first) {
      merged.back().second += range.second;
      continue;
    }
    merged.push_back(range);
  }
  unscaled_written_ranges_.swap(merged);
}

// A CPU write makes the bytes neither scaled nor GPU-written, so the range leaves both lists. The
// critical region is already held by the caller, and both addresses are inclusive.
void TextureCache::ScaledResolveGlobalWatchCallback(GlobalCriticalRegion::Lock&, void* context,
                                                    uint32_t first, uint32_t last,
                                                    bool invalidated_by_gpu) {
  // GPU writes keep the state through MarkRangeResolved and MarkRangeWrittenUnscaled.
  if (invalidated_by_gpu)
    return;
  TextureCache& cache = *static_cast<TextureCache*>(context);
  cache.ClearScaledResolvePagesLocked(first >> kPageSizeLog2, last >> kPageSizeLog2);
  cache.RemoveScaledResolveRange(first, last);
  cache.RemoveUnscaledWrittenRange(first, last);
}

// Answers by page, so the result can be true for a range that merely shares a page with scaled
// data. CollectScaledResolveRanges gives the exact bytes.
bool TextureCache::IsRangeScaledResolved(uint32_t start, uint32_t length) {
  if (!IsDrawResolutionScaled())
    return false;
  // A start past the end of memory is pulled back to the end, which makes the length 0 and the
  // answer false.
  start = std::min(start, kGuestMemorySize);
  length = std::min(length, kGuestMemorySize - start);
  if (length == 0)
    return false;
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  return AnyScaledResolvePageLocked(start >> kPageSizeLog2, (start + length - 1) >> kPageSizeLog2);
}

namespace {

// Copies the parts of the stored ranges that lie inside the query. For a stored 0x1000 of length
// 0x3000 and a query at 0x2000 of length 0x1000, it appends 0x2000 of length 0x1000. The start
// must lie inside guest memory, or the subtraction below wraps; both callers check that.
template <typename T, typename Start, typename Length, typename Make>
void CollectRanges(const std::vector<T>& ranges, uint32_t start, uint32_t length,
                   std::vector<T>& out, Start start_of, Length length_of, Make make) {
  const uint64_t end = uint64_t(start) + std::min(length, kGuestMemorySize - start);
  for (const T& range : ranges) {
    const uint64_t range_start = start_of(range);
    const uint64_t range_end = range_start + length_of(range);
    if (range_end <= start)
      continue;
    // The list is sorted, so no later range can reach back into the query.
    if (range_start >= end)
      break;
    const uint64_t clipped_start = std::max<uint64_t>(range_start, start);
    const uint64_t clipped_end = std::min(range_end, end);
    out.push_back(make(range, uint32_t(clipped_start), uint32_t(clipped_end - clipped_start)));
  }
}

}  // namespace

void TextureCache::CollectScaledResolveRanges(uint32_t start, uint32_t length,
                                              std::vector<ScaledResolveRange>& out) {
  // Cleared before the checks, so an early return leaves an empty result instead of an old one.
  out.clear();
  if (start >= kGuestMemorySize || length == 0 || !IsDrawResolutionScaled())
    return;
  // The result is a copy made under the region, so the caller can use it after the lock is
  // released, though it may by then be out of date.
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  CollectRanges(
      scaled_resolve_ranges_, start, length, out,
      [](const ScaledResolveRange& r) { return r.start; },
      [](const ScaledResolveRange& r) { return r.length; },
      [](const ScaledResolveRange& r, uint32_t s, uint32_t l) {
        return ScaledResolveRange{s, l, r.element_size_log2};
      });
}

void TextureCache::CollectUnscaledWrittenRanges(uint32_t start, uint32_t length,
                                                std::vector<Range>& out) {
  out.clear();
  if (start >= kGuestMemorySize || length == 0 || !IsDrawResolutionScaled())
    return;
  // unscaled_written_ranges_ is also changed by watch callbacks, so reading it needs the region as
  // well.
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  CollectRanges(
      unscaled_written_ranges_, start, length, out, [](const Range& r) { return r.first; },
      [](const Range& r) { return r.second; },
      [](const Range&, uint32_t s, uint32_t l) {
        return Range{s, l};
      });
}

}  // namespace qov::graphics
