#pragma once

// The back-end-independent half of the render target cache: the model of the guest's embedded
// framebuffer (EDRAM), the render targets named by 32-bit keys, the record of which render target
// last wrote each EDRAM tile with the copies (transfers) that a change of owner implies, the
// per-draw choice of render targets, and the geometry of resolve clears and resolve sources.
//
// EDRAM is T tiles (xenos::GetEdramTileCount: 2048, or 4096) of 80 x 16 samples of 32 bits; a
// render target starts at a base tile and covers rows of `pitch_tiles` tiles from there, every
// absolute tile index taken modulo T. Render targets of different formats, pitches and sample
// counts are only different views of the same tiles: the ownership map says which view holds the
// current contents of each tile.
//
// Threads: everything runs on the GPU command thread; the cache takes no locks.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cvar.h"
#include "graphics/pipeline/shader/draw_extent_estimator.h"
#include "graphics/register_file.h"
#include "graphics/xenos.h"

QOV_DECLARE_BOOL(mrt_edram_used_range_clamp_to_min);
QOV_DECLARE_BOOL(execute_unclipped_draw_vs_on_cpu_for_psi_render_backend);
// Read by the host back end's draw constants and resolves.
QOV_DECLARE_BOOL(snorm16_render_target_full_range);
QOV_DECLARE_BOOL(direct_host_resolve);
QOV_DECLARE_BOOL(debug_rt_cache_ownership);

namespace qov::memory {
class Memory;
}

namespace qov::graphics {

class Shader;
class TraceWriter;

namespace draw_util {
struct ResolveInfo;
}

// The name of a render target: a plain 32-bit word whose equality is the render targets'
// identity. 0 names none (a real render target never has a pitch of 0).
//   bits 0-10 base tile, 11-18 pitch in tiles at 32bpp, 19-20 xenos::MsaaSamples, 21 depth,
//   22-25 format (colour: ColorRenderTargetFormat, depth: DepthRenderTargetFormat), 26-31 zero.
struct RenderTargetKey {
  uint32_t key = 0;

  static constexpr RenderTargetKey Make(uint32_t base_tiles, uint32_t pitch_tiles_32,
                                        xenos::MsaaSamples msaa, bool is_depth,
                                        uint32_t resource_format) {
    return {(base_tiles & 0x7FF) | (pitch_tiles_32 & 0xFF) << 11 |
            (static_cast<uint32_t>(msaa) & 3) << 19 | uint32_t{is_depth} << 21 |
            (resource_format & 0xF) << 22};
  }

  constexpr uint32_t base_tiles() const { return key & 0x7FF; }
  constexpr uint32_t pitch_tiles_32() const { return (key >> 11) & 0xFF; }
  constexpr xenos::MsaaSamples msaa() const {
    return static_cast<xenos::MsaaSamples>((key >> 19) & 3);
  }
  constexpr bool is_depth() const { return ((key >> 21) & 1) != 0; }
  constexpr uint32_t resource_format() const { return (key >> 22) & 0xF; }
  // k_16_16_16_16, k_16_16_16_16_FLOAT and k_32_32_FLOAT colour; never depth.
  constexpr bool is_64bpp() const {
    const uint32_t format = resource_format();
    return !is_depth() && ((format & 0xD) == 5 || format == 15);
  }
  // Tiles of one row at the key's own sample size.
  constexpr uint32_t pitch_tiles() const { return pitch_tiles_32() << uint32_t{is_64bpp()}; }
  // Unscaled pixels.
  constexpr uint32_t width() const {
    return pitch_tiles_32() * (80u >> uint32_t{msaa() == xenos::MsaaSamples::k4X});
  }

  constexpr bool operator==(const RenderTargetKey& other) const = default;
};

// "none" for key 0, else its fields: "key=0x... base_tiles=... pitch_tiles_32=... pitch_tiles=...
// msaa=... format=N(name) role=depth|color".
std::string DescribeRenderTargetKey(RenderTargetKey key);

class RenderTargetCache {
 public:
  enum class Path : uint32_t {
    kHostRenderTargets = 0,
    kPixelShaderInterlock = 1,
  };

  // Indices of the five render target slots of a draw.
  static constexpr uint32_t kDepthIndex = 0;
  static constexpr uint32_t kColorIndexBase = 1;
  static constexpr uint32_t kSlotCount = 5;

  // The base of the back end's render target objects; holds only its key.
  class RenderTarget {
   public:
    explicit RenderTarget(RenderTargetKey key) : key_(key) {}
    virtual ~RenderTarget() = default;
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;
    RenderTargetKey key() const { return key_; }

   private:
    const RenderTargetKey key_;
  };

  // One copy that a change of tile owner needs before the new owner is used.
  struct Transfer {
    // Unscaled pixels of one render target, origin at its base tile.
    struct Rectangle {
      uint32_t x = 0;
      uint32_t y = 0;
      uint32_t width = 0;
      uint32_t height = 0;

      // This rectangle minus `cutout` (null: nothing cut): 0 to 4 pieces, written to `out` (room
      // for 4; may be null to count only) in the order above, left, right, below.
      uint32_t Subtract(const Rectangle* cutout, Rectangle* out) const;
      bool operator==(const Rectangle& other) const = default;
    };

    // Absolute tiles [start_tiles, end_tiles), end_tiles <= T.
    uint32_t start_tiles = 0;
    uint32_t end_tiles = 0;
    RenderTarget* source = nullptr;
    // The depth render target whose host depth buffer still holds this range at host precision,
    // when it is not `source`.
    RenderTarget* host_depth_source = nullptr;
  };

  // A value of the ownership map, keyed by its first tile.
  struct EdramOwnershipRange {
    uint32_t end_tiles = 0;
    RenderTargetKey owner;
    RenderTargetKey host_depth_owner_d24s8;
    RenderTargetKey host_depth_owner_d24fs8;

    bool SameKeys(const EdramOwnershipRange& other) const {
      return owner == other.owner && host_depth_owner_d24s8 == other.host_depth_owner_d24s8 &&
             host_depth_owner_d24fs8 == other.host_depth_owner_d24fs8;
    }
  };

  // One run of tiles of a resolved area owned by one render target. Rows are counted from the
  // area's base; rows between the first and the last are covered from column 0 to the area's row
  // length.
  struct ResolveSourceRun {
    RenderTarget* render_target = nullptr;
    uint32_t row_first = 0;
    uint32_t row_count = 0;
    uint32_t first_row_column_start = 0;
    uint32_t last_row_column_end = 0;
  };
  // A block of whole rows of equal width, offset in tiles from the area's base.
  struct ResolveSourceSpan {
    uint32_t start_offset_tiles = 0;
    uint32_t tiles_per_row = 0;
    uint32_t row_count = 0;
    bool operator==(const ResolveSourceSpan& other) const = default;
  };
  struct ResolveSourceRectangle {
    uint32_t run_index = 0;
    ResolveSourceSpan span;
  };

  // The exclusive bound of the pixel rows the current draw can reach: (whether the vertex shader
  // may run on the CPU, the draw's vertex shader). The cache's own draw extent estimator answers
  // unless one of these is installed in its place.
  using DrawExtentEstimate =
      std::function<uint32_t(bool try_to_estimate_from_vertices, const Shader* vertex_shader)>;

  // `memory` and `trace_writer` are what the draw extent estimator reads; the scales are 1 to 7.
  RenderTargetCache(const RegisterFile& register_file, const memory::Memory& memory,
                    TraceWriter& trace_writer, uint32_t draw_resolution_scale_x,
                    uint32_t draw_resolution_scale_y);
  virtual ~RenderTargetCache();
  RenderTargetCache(const RenderTargetCache&) = delete;
  RenderTargetCache& operator=(const RenderTargetCache&) = delete;

  // Installs a draw extent estimate that Update uses in place of the draw extent estimator (a
  // draw without a vertex shader is taken to reach the whole height of its render targets).
  void SetDrawExtentEstimate(DrawExtentEstimate estimate) {
    draw_extent_estimate_ = std::move(estimate);
  }

  virtual Path GetPath() const = 0;
  // Deletes every render target that owns no EDRAM (as owner or host depth owner) and forgets
  // failed creations; invalidates the accumulated set.
  virtual void ClearCache();
  virtual void BeginFrame();
  // Chooses, creates and claims the draw's render targets (see the source for the rules).
  // `effective_depth_control` and `effective_color_mask` are draw_util's normalised values.
  // False: the draw cannot be emulated (logged); ownership and the last update stay as they were.
  virtual bool Update(bool rasterizes, uint32_t effective_depth_control,
                      uint32_t effective_color_mask, const Shader* vertex_shader);

  // Called once by the back end's initialisation: the single range [0, T) owned by nobody.
  void InitializeOwnership();
  // The render target of `key`, created when new. A failed creation is remembered: the key gives
  // null at once, without another attempt or log line, until ClearCache.
  RenderTarget* GetOrCreateRenderTarget(RenderTargetKey key);
  // Unscaled height of every render target of this pitch: all of EDRAM that the pitch reaches,
  // within the host's maximum height. 0 for a pitch of 0.
  uint32_t ComputeRenderTargetHeight(uint32_t pitch_tiles_32, xenos::MsaaSamples msaa) const;
  // Releases everything, ownership map included (InitializeOwnership must run again).
  void DeleteAllRenderTargets();

  // Makes `dest` the owner of `length_tiles` tiles starting `base_offset_tiles` after its base
  // (wrapping at T), appending to `transfers_out` (not cleared; may be null) the copies from the
  // previous owners, merged per contiguous source. Parts inside `resolve_clear_cutout` (pixels of
  // `dest`, about to be cleared) need no copy. Logarithmic plus the ranges covered.
  void ChangeOwnership(RenderTargetKey dest, uint32_t base_offset_tiles, uint32_t length_tiles,
                       std::vector<Transfer>* transfers_out,
                       const Transfer::Rectangle* resolve_clear_cutout = nullptr);
  // Whether that claim would find a tile owned by another non-zero key.
  bool OwnershipChangeNeedsTransfers(RenderTargetKey dest, uint32_t base_offset_tiles,
                                     uint32_t length_tiles) const;
  // Back to the single range [0, T) owned by nobody.
  void ResetOwnershipRanges();
  // A 1280-pixel-wide colour render target spanning all of EDRAM, made the owner of all of it;
  // null when the host cannot make it.
  RenderTarget* PrepareHostRenderTargetForWholeEdram(xenos::ColorRenderTargetFormat format);

  // The render targets that a resolve clear writes, the clear rectangle (in their pixels) and
  // the transfers that must precede the clear. False: nothing to clear, nothing written.
  bool PrepareHostRenderTargetsResolveClear(const draw_util::ResolveInfo& resolve_info,
                                            Transfer::Rectangle& clear_rectangle_out,
                                            RenderTarget*& depth_render_target_out,
                                            std::vector<Transfer>& depth_transfers_out,
                                            RenderTarget*& color_render_target_out,
                                            std::vector<Transfer>& color_transfers_out);
  // The owners of an area of `row_count` rows of `row_length_tiles` tiles every `pitch_tiles`
  // from `base_tiles`, in EDRAM order (`out` is cleared first).
  void GetResolveSourceRanges(uint32_t base_tiles, uint32_t row_length_tiles, uint32_t row_count,
                              uint32_t pitch_tiles, std::vector<ResolveSourceRun>& out) const;
  // The same runs and, for each run in order, its blocks of whole rows.
  void GetResolveSourceRectangles(uint32_t base_tiles, uint32_t row_length_tiles,
                                  uint32_t row_count, uint32_t pitch_tiles,
                                  std::vector<ResolveSourceRun>& runs_out,
                                  std::vector<ResolveSourceRectangle>& rectangles_out) const;
  // Compute dispatch of a rectangle (unscaled pixels, x, y and width multiples of 8): the packed
  // rectangle and the group counts of 64 samples x 8 sample rows.
  void GetEdramRectangleDispatchInfo(const Transfer::Rectangle& rectangle, xenos::MsaaSamples msaa,
                                     uint32_t& packed_rectangle_out, uint32_t& groups_x_out,
                                     uint32_t& groups_y_out) const;

  // The rectangles (at most 3, each cut into at most 4 by the cutout, so 12) of render target
  // pixels covering absolute tiles [start, end) of a render target at `base_tiles` with
  // `pitch_tiles` tiles a row at its own size. `out` may be null (count only); so may the cutout.
  static uint32_t GetRangeRectangles(uint32_t start_tiles, uint32_t end_tiles, uint32_t base_tiles,
                                     uint32_t pitch_tiles, xenos::MsaaSamples msaa, bool is_64bpp,
                                     Transfer::Rectangle* out,
                                     const Transfer::Rectangle* cutout = nullptr);
  // The clamp ranges and the bits a blend must keep (per 32-bit half of the pixel) of a colour
  // format written with a 4-bit component mask on the interlock path.
  static void GetInterlockColorFormatInfo(xenos::ColorRenderTargetFormat format,
                                          uint32_t write_mask, float& clamp_rgb_low,
                                          float& clamp_alpha_low, float& clamp_rgb_high,
                                          float& clamp_alpha_high, uint32_t& keep_mask_low,
                                          uint32_t& keep_mask_high);

  // The key format of a guest colour format on the host path (gamma kept or folded, the two
  // "AS" formats folded into their bases).
  uint32_t NormalizeHostColorFormat(uint32_t guest_format) const;

  // What the back end reads after each update.
  RenderTarget* const* draw_render_targets() const { return draw_render_targets_.data(); }
  RenderTarget* const* kept_render_targets() const { return kept_render_targets_.data(); }
  bool kept_render_targets_valid() const { return kept_render_targets_valid_; }
  const std::vector<Transfer>& draw_transfers(uint32_t index) const {
    return draw_transfers_[index];
  }
  const std::map<uint32_t, EdramOwnershipRange>& tile_owners() const { return tile_owners_; }
  const std::unordered_map<uint32_t, RenderTarget*>& render_targets() const {
    return render_targets_;
  }
  uint64_t debug_draw_index() const { return debug_draw_index_; }
  bool update_reusable() const { return update_reusable_; }
  uint32_t draw_resolution_scale_x() const { return draw_resolution_scale_x_; }
  uint32_t draw_resolution_scale_y() const { return draw_resolution_scale_y_; }

 protected:
  virtual bool IsGammaRenderTargetFormatDistinct() const = 0;
  // Scaled pixels.
  virtual uint32_t MaxRenderTargetWidth() const = 0;
  virtual uint32_t MaxRenderTargetHeight() const = 0;
  // Null on failure.
  virtual RenderTarget* CreateRenderTarget(RenderTargetKey key) = 0;
  virtual bool HostDepthDiffersFromGuest(xenos::DepthRenderTargetFormat format) const = 0;
  // Makes all EDRAM buffer writes of earlier draws visible to the next draw (interlock path).
  virtual void RequestInterlockBarrier() {}

  const RegisterFile& register_file() const { return register_file_; }
  // What the draw extent estimator is built from.
  const memory::Memory& memory() const { return memory_; }
  TraceWriter& trace_writer() const { return trace_writer_; }

  bool update_reusable_ = false;

 private:
  using OwnerMap = std::map<uint32_t, EdramOwnershipRange>;

  // The ownership claim of absolute tiles [a, b).
  void ClaimRange(uint32_t a, uint32_t b, RenderTargetKey dest, bool host_depth_tracking,
                  bool debug, std::vector<Transfer>* transfers_out,
                  const Transfer::Rectangle* cutout);
  bool RangeNeedsTransfers(uint32_t a, uint32_t b, RenderTargetKey dest) const;
  // The range holding tile `a`, else the first range after it.
  OwnerMap::const_iterator FindRangeAt(uint32_t a) const;
  void ScanResolveSources(uint32_t a, uint32_t b, uint32_t wrap_offset, uint32_t base_tiles,
                          uint32_t row_length_tiles, uint32_t pitch_tiles,
                          std::vector<ResolveSourceRun>& out) const;
  bool HostDepthTracking(RenderTargetKey key) const;

  const RegisterFile& register_file_;
  const memory::Memory& memory_;
  TraceWriter& trace_writer_;
  uint32_t draw_resolution_scale_x_;
  uint32_t draw_resolution_scale_y_;
  uint64_t debug_draw_index_ = 0;
  DrawExtentEstimate draw_extent_estimate_;
  DrawExtentEstimator draw_extent_estimator_;

  std::unordered_map<uint32_t, RenderTarget*> render_targets_;
  OwnerMap tile_owners_;
  std::array<RenderTarget*, kSlotCount> draw_render_targets_{};
  std::array<RenderTarget*, kSlotCount> kept_render_targets_{};
  bool kept_render_targets_valid_ = false;
  std::array<std::vector<Transfer>, kSlotCount> draw_transfers_;
};

}  // namespace qov::graphics
