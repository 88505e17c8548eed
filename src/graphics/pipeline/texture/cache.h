#pragma once

// The back-end-independent half of the GPU texture cache.
//
// Before every draw the command processor hands the cache the mask of texture fetch constants the
// draw's shaders use. The cache turns each of the 32 fetch constants into a binding (a validated,
// normalised key, a host swizzle and the per-component signs), finds or creates the host texture
// of each key, makes the guest memory behind outdated textures resident in the shared memory and
// has the back end load it. It owns the textures (a hash map by key and a least-recently-used
// list), evicts them under memory limits at the end of GPU submissions, and, when drawing at a
// resolution scale, tracks which guest memory holds resolution-scaled resolve output.
//
// Threads: everything runs on the GPU command thread, except the write watches of the textures
// and the global watch of the scaled-resolve state, which run on whichever thread changed guest
// memory with the global critical region held. They share with the command thread only the
// textures' outdated state (bools and watch handles under the region, an atomic flag word), the
// cache's `texture_became_outdated` flag and the scaled-resolve state (under the region).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "graphics/register_file.h"
#include "graphics/shared_memory.h"
#include "graphics/texture_layout.h"
#include "graphics/xenos.h"
#include "qov/ppc/critical_region.h"

// Settings of the texture cache (category "GPU").
QOV_DECLARE_INT32(texture_cache_memory_limit_render_to_texture);
QOV_DECLARE_INT32(texture_cache_memory_limit_soft);
QOV_DECLARE_INT32(texture_cache_memory_limit_hard);
QOV_DECLARE_INT32(texture_cache_memory_limit_soft_lifetime);
// Read by the host back end.
QOV_DECLARE_BOOL(gpu_3d_to_2d_texture);
QOV_DECLARE_INT32(anisotropic_override);
// Read through TextureCache::GetDrawResolutionScaleSetting.
QOV_DECLARE_INT32(draw_resolution_scale_x);
QOV_DECLARE_INT32(draw_resolution_scale_y);
QOV_DECLARE_INT32(resolution_scale);

namespace qov::graphics {

class TextureCache {
 public:
  // The largest draw resolution scale on each axis.
  static constexpr uint32_t kMaxDrawResolutionScaleAlongAxis = 7;
  // The host swizzle of a binding without a texture: all four components constant 0.
  static constexpr uint32_t kHostSwizzleAllZero = 0x924;
  // A host format's swizzle that keeps every component in place.
  static constexpr uint32_t kHostSwizzleRGBA = 0x688;
  static constexpr uint32_t kFetchConstantCount = 32;
  static constexpr uint32_t kFetchConstantFirstRegister = 0x4800;
  static constexpr uint32_t kFetchConstantWords = 6;

  // What identifies a host texture: 16 bytes of bit fields, equal exactly when all 16 bytes are.
  // The unused bits are always 0, so the signed, the scaled and the plain version of one guest
  // texture are three keys. An all-zero key names no texture.
  struct TextureKey {
    // Word 0.
    uint32_t base_page : 17;  // Base level address / 4096; 0 = no base level.
    uint32_t dimension : 2;   // xenos::TextureDimension.
    uint32_t width_minus_1 : 13;
    // Word 1.
    uint32_t height_minus_1 : 13;
    uint32_t tiled : 1;
    uint32_t packed_mips : 1;
    uint32_t mip_page : 17;  // Mip level 1 address / 4096; 0 = no mips.
    // Word 2.
    uint32_t depth_or_array_size_minus_1 : 10;
    uint32_t pitch : 9;  // Row pitch of the base level in units of 32 texels.
    uint32_t mip_max_level : 4;
    uint32_t format : 6;  // xenos::TextureFormat, normalised (see NormalizeFormat).
    uint32_t endianness : 2;
    uint32_t signed_separate : 1;  // The separate signed version of a texture.
    // Word 3.
    uint32_t scaled_resolve : 1;  // Read at the draw resolution scale from scaled resolves.
    uint32_t is_valid : 1;
    uint32_t reserved : 30;

    TextureKey() { MakeInvalid(); }
    void MakeInvalid() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

    bool operator==(const TextureKey& other) const {
      return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
    // XXH3-64 of the 16 bytes, seed 0.
    uint64_t GetHash() const;
    struct Hasher {
      size_t operator()(const TextureKey& key) const { return size_t(key.GetHash()); }
    };

    uint32_t GetWidth() const { return width_minus_1 + 1; }
    uint32_t GetHeight() const { return height_minus_1 + 1; }
    uint32_t GetDepthOrArraySize() const { return depth_or_array_size_minus_1 + 1; }
    xenos::TextureDimension GetDimension() const {
      return static_cast<xenos::TextureDimension>(dimension);
    }
    xenos::TextureFormat GetFormat() const { return static_cast<xenos::TextureFormat>(format); }
    uint32_t GetBaseAddress() const { return uint32_t(base_page) << 12; }
    uint32_t GetMipAddress() const { return uint32_t(mip_page) << 12; }
    texture_layout::GuestLayout GetGuestLayout() const;

    // One trace record on the "gpu" logger, formatting nothing while trace is off.
    void LogAction(const char* action) const;
  };
  static_assert(sizeof(TextureKey) == 16);

  // One host texture. The back end derives its texture class from it and creates it in
  // CreateTexture; the cache owns it from then on.
  class Texture {
   public:
    // `track_usage`: the texture joins the least-recently-used list and may be evicted (the
    // back end's CreateTexture); untracked ones are auxiliary textures the back end owns.
    Texture(TextureCache& texture_cache, const TextureKey& key, bool track_usage = true);
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    // Removes the watches (under the global critical region, since a guest thread may be firing
    // them), leaves the least-recently-used list and takes its host memory off the total.
    virtual ~Texture();

    TextureCache& texture_cache() const { return texture_cache_; }
    const TextureKey& key() const { return key_; }
    const texture_layout::GuestLayout& guest_layout() const { return guest_layout_; }
    // Bytes of guest memory the base level / all mip levels cover; 0 for a part the texture
    // lacks. A part whose layout would not fit in guest memory reports 0xFFFFFFFF, which the
    // shared memory never makes resident, so it is never loaded.
    uint32_t GetGuestBaseSize() const { return base_size_; }
    uint32_t GetGuestMipsSize() const { return mips_size_; }

    uint64_t GetHostMemoryUsage() const { return host_memory_usage_; }
    uint64_t last_usage_submission_index() const { return last_usage_submission_index_; }
    uint64_t last_usage_time() const { return last_usage_time_; }
    bool track_usage() const { return track_usage_; }
    Texture* used_previous() const { return used_previous_; }
    Texture* used_next() const { return used_next_; }

    // Bit 0 base outdated, bit 1 mips outdated; read without a lock.
    static constexpr uint32_t kOutdatedBase = 1;
    static constexpr uint32_t kOutdatedMips = 2;
    uint32_t GetOutdatedFlags() const { return outdated_flags_.load(std::memory_order_acquire); }

    // For a tracked texture, at most once per submission: records the submission and moves the
    // texture to the most-recently-used end.
    void MarkUsed();

    void LogAction(const char* action) const;

   protected:
    // The back end, after creating the host object: updates the cache's total and the texture.
    void SetHostMemoryUsage(uint64_t new_usage);

   private:
    friend class TextureCache;

    static void OnWatchTriggered(GlobalCriticalRegion::Lock& lock, void* context, void* data,
                                 uint64_t argument, bool invalidated_by_gpu);

    TextureCache& texture_cache_;
    TextureKey key_;
    texture_layout::GuestLayout guest_layout_;
    uint32_t base_size_ = 0;
    uint32_t mips_size_ = 0;
    uint64_t host_memory_usage_ = 0;
    uint64_t last_usage_submission_index_;
    uint64_t last_usage_time_;
    Texture* used_previous_ = nullptr;
    Texture* used_next_ = nullptr;
    bool track_usage_;
    // Under the global critical region.
    bool base_outdated_;
    bool mips_outdated_;
    SharedMemory::WatchHandle base_watch_ = nullptr;
    SharedMemory::WatchHandle mip_watch_ = nullptr;
    std::atomic<uint32_t> outdated_flags_;
  };

  struct TextureBinding {
    TextureKey key;
    // Four 3-bit selectors, red in bits 0-2 up to alpha in 9-11: 0-3 a host component, 4
    // constant 0, 5 constant 1.
    uint32_t host_swizzle;
    // The 2-bit sign code of each output component (1 = signed), red in bits 0-1; 0x55 is all
    // signed.
    uint8_t swizzled_signs;
    // The unsigned (or only) version and the separate signed version; not owned.
    Texture* texture;
    Texture* texture_signed;

    TextureBinding() { Reset(); }
    void Reset() {
      key.MakeInvalid();
      host_swizzle = kHostSwizzleAllZero;
      swizzled_signs = 0;
      texture = nullptr;
      texture_signed = nullptr;
    }
  };

  struct TextureLoadRequest {
    Texture* texture;
    bool load_base;
    bool load_mips;
  };

  struct ScaledResolveRange {
    uint32_t start;
    uint32_t length;
    uint32_t element_size_log2;  // 0 for 8 bits per element up to 3 for 64.
    bool operator==(const ScaledResolveRange&) const = default;
  };

  using Range = SharedMemory::Range;

  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;
  // The back end's destructor runs first and releases its textures itself when their destruction
  // needs it (ReleaseAllTextures(true)); what is left goes here.
  virtual ~TextureCache();

  // Operations for the command processor.
  // Releases every texture.
  virtual void ClearCache();
  // Submissions up to `completed_submission_index` finished: evicts textures over the limits.
  virtual void CompletedSubmissionUpdated(uint64_t completed_submission_index);
  virtual void BeginSubmission(uint64_t new_submission_index);
  // Resets the valid bindings, so every frame re-reads the fetch constants that had a texture.
  virtual void BeginFrame();
  // Makes the scaled resolve buffer hold memory for the scaled image of a guest range; the base
  // has no such buffer.
  virtual bool CommitScaledResolveMemory(uint32_t start, uint32_t length,
                                         uint32_t length_alignment_log2);
  // Updates the bindings of the fetch constants in the mask that are not in sync, and loads the
  // outdated textures they name (the ranges of the whole draw made resident in one batch).
  virtual void RequestTextures(uint32_t used_texture_mask);

  // The command processor, on a write of register 0x4800 + 6 * i + j.
  void TextureFetchConstantWritten(uint32_t index) {
    texture_bindings_in_sync_ &= ~(uint32_t{1} << index);
  }
  void TextureFetchConstantsWritten(uint32_t first_index, uint32_t last_index);

  // The draw resolution scale the settings ask for, clamped to 1..7 on each axis; false when a
  // value had to be reduced (the caller warns).
  static bool GetDrawResolutionScaleSetting(uint32_t* x_out, uint32_t* y_out);
  uint32_t draw_resolution_scale_x() const { return draw_resolution_scale_x_; }
  uint32_t draw_resolution_scale_y() const { return draw_resolution_scale_y_; }
  bool IsDrawResolutionScaled() const {
    return draw_resolution_scale_x_ > 1 || draw_resolution_scale_y_ > 1;
  }

  // After a resolve wrote guest memory; `written_scaled`: it wrote the scaled resolve buffer.
  void MarkRangeResolved(uint32_t start, uint32_t length, uint32_t element_size_log2,
                         bool written_scaled);
  // After the GPU wrote guest memory at 1x (memory export, unscaled resolves).
  void MarkRangeWrittenUnscaled(uint32_t start, uint32_t length);
  // Whether any 4 KiB page of the range holds scaled resolve output.
  bool IsRangeScaledResolved(uint32_t start, uint32_t length);
  // The ranges that intersect [start, start + length), clipped to it, in address order; `out`
  // is cleared first.
  void CollectScaledResolveRanges(uint32_t start, uint32_t length,
                                  std::vector<ScaledResolveRange>& out);
  void CollectUnscaledWrittenRanges(uint32_t start, uint32_t length, std::vector<Range>& out);

  // Bit-field helpers of the fetch constant, for the back end and the tests.
  static xenos::TextureFormat NormalizeFormat(xenos::TextureFormat format);
  // Fills `key_out` (invalid when the constant holds no usable texture) and, when given, the
  // swizzled signs.
  static void BindingInfoFromFetchConstant(const xenos::TextureFetch& fetch, TextureKey& key_out,
                                           uint8_t* swizzled_signs_out);
  // Combines the fetch constant's 12-bit swizzle with the host format's own swizzle.
  static uint32_t GuestToHostSwizzle(uint32_t guest_swizzle, uint32_t host_format_swizzle);

  const TextureBinding& texture_binding(uint32_t index) const { return texture_bindings_[index]; }
  uint32_t texture_bindings_in_sync() const { return texture_bindings_in_sync_; }
  const RegisterFile& register_file() const { return register_file_; }
  SharedMemory& shared_memory() const { return shared_memory_; }
  uint64_t current_submission_index() const { return current_submission_index_; }
  uint64_t current_submission_time() const { return current_submission_time_; }
  uint64_t textures_total_host_memory_usage() const { return textures_total_host_memory_usage_; }
  Texture* texture_used_first() const { return texture_used_first_; }
  Texture* texture_used_last() const { return texture_used_last_; }
  size_t texture_count() const { return textures_.size(); }
  bool texture_became_outdated() const {
    return texture_became_outdated_.load(std::memory_order_acquire);
  }

 protected:
  TextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
               uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y);

  // Back-end operations.
  // Whether the key's format needs another host texture for signed components.
  virtual bool NeedsSeparateSignedTexture(const TextureKey& key) const;
  // Whether a texture of the key can be sampled from resolution-scaled resolve output.
  virtual bool SupportsScaledResolve(const TextureKey& key) const;
  // The host format's own swizzle, in the form of a binding's host swizzle.
  virtual uint32_t HostFormatSwizzle(const TextureKey& key) const = 0;
  // The host's limits, the same at every call (a key once fitted is looked up without them).
  virtual uint32_t MaxHostWidthHeight(xenos::TextureDimension dimension) const = 0;
  virtual uint32_t MaxHostDepthOrArraySize(xenos::TextureDimension dimension) const = 0;
  // The host texture object of a key, holding no data yet; null on failure.
  virtual std::unique_ptr<Texture> CreateTexture(const TextureKey& key) = 0;
  // Loads the named parts from guest memory that is resident in the shared memory (or from the
  // scaled resolve buffer for a scaled texture).
  virtual bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                                     bool load_mips) = 0;
  // The bindings in the mask were reset or changed.
  virtual void RefreshTextureBindings(uint32_t binding_mask);

  // The texture of a key (which may be changed to its scaled version or to its first mip level
  // to fit the host); null when none can be made. Only keys that fit the host are ever stored,
  // and the host's limits do not change, so without resolution scaling a key found as it stands
  // needs no fitting: a hit costs the hash and the find alone.
  Texture* FindOrCreateTexture(const TextureKey& key) {
    if (!IsDrawResolutionScaled()) [[likely]] {
      if (auto found = textures_.find(key); found != textures_.end()) [[likely]]
        return found->second.get();
    }
    return FindOrCreateTextureSlow(key);
  }
  // Loads whatever of the texture is outdated; false when residency or the back end failed.
  bool LoadTextureData(Texture& texture);
  // The two halves of a load: what is outdated and which ranges must be resident (false when
  // nothing is), then the load from resident memory with the re-arming of the watches.
  bool PrepareTextureLoad(Texture& texture, TextureLoadRequest& request_out, Range ranges_out[2],
                          uint32_t& range_count_out);
  bool LoadTextureDataForRequest(const TextureLoadRequest& request);
  // total += new - old.
  void UpdateTexturesTotalHostMemoryUsage(uint64_t new_size, uint64_t old_size) {
    textures_total_host_memory_usage_ += new_size - old_size;
  }
  // Resets every valid binding; tells the back end unless from a destructor.
  void ResetTextureBindings(bool from_destructor = false);
  void ReleaseAllTextures(bool from_destructor);

 private:
  // FindOrCreateTexture past the unscaled hit: the scaled version, the host limits, creation.
  Texture* FindOrCreateTextureSlow(TextureKey key);

  static void ScaledResolveGlobalWatchCallback(GlobalCriticalRegion::Lock& lock, void* context,
                                               uint32_t first, uint32_t last,
                                               bool invalidated_by_gpu);
  // Page bits [first_page, last_page] of the scaled-resolve bitmap, with the region held.
  void SetScaledResolvePagesLocked(uint32_t first_page, uint32_t last_page);
  void ClearScaledResolvePagesLocked(uint32_t first_page, uint32_t last_page);
  bool AnyScaledResolvePageLocked(uint32_t first_page, uint32_t last_page) const;
  // Removes bytes [first, last] from the lists, keeping the parts of ranges outside them.
  void RemoveScaledResolveRange(uint32_t first, uint32_t last);
  void RemoveUnscaledWrittenRange(uint32_t first, uint32_t last);

  const RegisterFile& register_file_;
  SharedMemory& shared_memory_;
  uint32_t draw_resolution_scale_x_;
  uint32_t draw_resolution_scale_y_;
  // One bit per 4 KiB page holding scaled resolve output (4,096 words of 128 KiB each), and one
  // bit per non-zero word of it. Only when resolution-scaled; under the region.
  std::unique_ptr<uint32_t[]> scaled_resolve_pages_;
  uint64_t scaled_resolve_pages_l2_[64] = {};
  std::vector<ScaledResolveRange> scaled_resolve_ranges_;
  std::vector<Range> unscaled_written_ranges_;
  SharedMemory::GlobalWatchHandle scaled_resolve_global_watch_ = nullptr;

  uint64_t current_submission_index_ = 0;
  uint64_t current_submission_time_ = 0;

  std::unordered_map<TextureKey, std::unique_ptr<Texture>, TextureKey::Hasher> textures_;
  uint64_t textures_total_host_memory_usage_ = 0;
  Texture* texture_used_first_ = nullptr;
  Texture* texture_used_last_ = nullptr;
  std::atomic<bool> texture_became_outdated_{false};

  TextureBinding texture_bindings_[kFetchConstantCount];
  uint32_t texture_bindings_in_sync_ = 0;

  // Per-draw lists of RequestTextures, kept to allocate nothing on the steady path.
  std::vector<TextureLoadRequest> load_requests_;
  std::vector<Range> load_ranges_;
};

}  // namespace qov::graphics
