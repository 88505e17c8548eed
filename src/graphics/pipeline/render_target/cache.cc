/*
 * Tracks which host render target holds the current contents of each EDRAM tile, and creates,
 * finds and deletes those targets by key. tile_owners_ maps the first tile of a range to its end
 * and owner keys; once initialized, its ranges cover the tiles without gaps. ChangeOwnership hands
 * a claim to ClaimRange, which splits and merges ranges and lists the transfers that bring the old
 * contents to the new owner. GetRangeRectangles turns a tile range into pixel rectangles, minus a
 * cutout. Ownership must be initialized before the first claim, because a claim on an empty map
 * records nothing.
 */
#include "graphics/pipeline/render_target/cache.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/logging.h"
#include "graphics/register_names.h"

QOV_DEFINE_BOOL(mrt_edram_used_range_clamp_to_min, true, "Clamp MRT EDRAM used range to minimum",
                "GPU");
QOV_DEFINE_BOOL(execute_unclipped_draw_vs_on_cpu_for_psi_render_backend, true,
                "Execute unclipped draw VS on CPU for PSI render backend", "GPU");
QOV_DEFINE_BOOL(snorm16_render_target_full_range, true, "Use full range for SNORM16 render targets",
                "GPU");
QOV_DEFINE_BOOL(direct_host_resolve, true,
                "Resolve from host render targets directly to shared memory when possible", "GPU");
// Checked through DebugOwnership on each ownership change. When set, every non-empty claim and
// each newly added transfer is logged with the index of the draw.
QOV_DEFINE_BOOL(debug_rt_cache_ownership, false,
                "Log render-target cache ownership and EDRAM transfers", "GPU");

namespace qov::graphics {

namespace {

// Relies on the enum values being the base-2 logarithm of the sample count.
uint32_t SampleCount(xenos::MsaaSamples msaa) {
  return 1u << static_cast<uint32_t>(msaa);
}
// 2X and 4X both put two sample rows in a pixel. Only 4X also doubles the columns, which TileWidth
// accounts for.
uint32_t VerticalSamples(xenos::MsaaSamples msaa) {
  return msaa == xenos::MsaaSamples::k1X ? 1 : 2;
}
// Pixels of one tile.
uint32_t TileWidth(xenos::MsaaSamples msaa, bool is_64bpp) {
  // The bools serve as shift counts: 4X halves the 80 pixels and a 64-bit format halves them
  // again, giving 80, 40 or 20.
  return (80u >> uint32_t{msaa == xenos::MsaaSamples::k4X}) >> uint32_t{is_64bpp};
}
uint32_t TileHeight(xenos::MsaaSamples msaa) {
  return 16u >> uint32_t{msaa != xenos::MsaaSamples::k1X};
}

// The end of the part of a claim [start, end) that wrapped past the last tile: never back beyond
// the start.
uint32_t WrappedEnd(uint32_t start, uint64_t end, uint32_t tile_count) {
  // Called only when end is past tile_count. With 2048 tiles, start 2000 and end 2100 this gives
  // 52. A claim longer than the whole EDRAM, such as start 100 and end 2200, would give 152 and is
  // cut to 100, so no tile is claimed twice.
  return end - tile_count >= tile_count ? start
                                        : std::min(start, static_cast<uint32_t>(end - tile_count));
}

bool DebugOwnership() {
  return cvars::debug_rt_cache_ownership;
}

}  // namespace

std::string DescribeRenderTargetKey(RenderTargetKey key) {
  // Key 0 marks a range without an owner, so its fields are not decoded.
  if (key.key == 0) {
    return "none";
  }
  const uint32_t format = key.resource_format();
  return fmt::format(
      "key=0x{:08X} base_tiles={} pitch_tiles_32={} pitch_tiles={} msaa={} format={}({}) role={}",
      key.key, key.base_tiles(), key.pitch_tiles_32(), key.pitch_tiles(), SampleCount(key.msaa()),
      format,
      key.is_depth() ? xenos::GetDepthRenderTargetFormatName(format)
                     : xenos::GetColorRenderTargetFormatName(format),
      key.is_depth() ? "depth" : "color");
}

// Cuts the rectangle into at most four pieces that do not overlap: above, left, right and below
// the cutout. Taking (20, 10) 30x20 out of (0, 0) 100x50 leaves (0, 0) 100x10, (0, 10) 20x20, (50,
// 10) 50x20 and (0, 30) 100x20. A cutout that covers everything leaves 0 pieces.
uint32_t RenderTargetCache::Transfer::Rectangle::Subtract(const Rectangle* cutout,
                                                          Rectangle* out) const {
  const uint32_t right = x + width;
  const uint32_t bottom = y + height;
  // Right and bottom edges are exclusive, so rectangles that only touch count as disjoint. In that
  // case, as for a null or empty cutout, the rectangle comes back whole.
  if (cutout == nullptr || cutout->width == 0 || cutout->height == 0 || cutout->x >= right ||
      cutout->x + cutout->width <= x || cutout->y >= bottom || cutout->y + cutout->height <= y) {
    if (out != nullptr) {
      out[0] = *this;
    }
    return 1;
  }
  const uint32_t cut_right = cutout->x + cutout->width;
  const uint32_t cut_bottom = cutout->y + cutout->height;
  // The band is the rows that both rectangles share. The side pieces are limited to it, since the
  // pieces above and below already take the full width.
  const uint32_t band_top = std::max(y, cutout->y);
  const uint32_t band_bottom = std::min(bottom, cut_bottom);
  uint32_t count = 0;
  auto emit = [&](uint32_t piece_x, uint32_t piece_y, uint32_t piece_width, uint32_t piece_height) {
    if (piece_width == 0 || piece_height == 0) {
      return;
    }
    // A null `out` only counts the pieces, which is how ClaimRange asks whether anything remains
    // to be copied.
    if (out != nullptr) {
      out[count] = {piece_x, piece_y, piece_width, piece_height};
    }
    ++count;
  };
  if (cutout->y > y) {
    emit(x, y, width, cutout->y - y);
  }
  if (cutout->x > x) {
    emit(x, band_top, cutout->x - x, band_bottom - band_top);
  }
  if (cut_right < right) {
    emit(cut_right, band_top, right - cut_right, band_bottom - band_top);
  }
  if (cut_bottom < bottom) {
    emit(x, cut_bottom, width, bottom - cut_bottom);
  }
  return count;
}

// A tile range read row by row makes at most three rectangles: a partial first row, whole middle
// rows and a partial last row. At 1X and 32 bits, offsets 5 to 27 with pitch 10 give (400, 0)
// 400x16, (0, 16) 800x16 and (0, 32) 560x16. The cutout may split each into four, so room for 12
// is enough. Coordinates are pixels without the draw resolution scale.
uint32_t RenderTargetCache::GetRangeRectangles(uint32_t start_tiles, uint32_t end_tiles,
                                               uint32_t base_tiles, uint32_t pitch_tiles,
                                               xenos::MsaaSamples msaa, bool is_64bpp,
                                               Transfer::Rectangle* out,
                                               const Transfer::Rectangle* cutout) {
  if (start_tiles >= end_tiles || pitch_tiles == 0) {
    return 0;
  }
  // A start below the base lies behind the wrap at the last tile, and moving it up keeps the
  // unsigned offsets from underflowing. With 2048 tiles and base 2000, tiles [0, 52) become [2048,
  // 2100), which are offsets 48 to 100.
  if (start_tiles < base_tiles) {
    const uint32_t tile_count = xenos::GetEdramTileCount();
    start_tiles += tile_count;
    end_tiles += tile_count;
  }
  const uint32_t offset_start = start_tiles - base_tiles;
  const uint32_t offset_end = end_tiles - base_tiles;
  const uint32_t row_first = offset_start / pitch_tiles;
  const uint32_t column_first = offset_start % pitch_tiles;
  // row_end is exclusive and rounded up. column_end below is the number of tiles used in the last
  // row, which equals the pitch when that row is full.
  const uint32_t row_end = (offset_end + pitch_tiles - 1) / pitch_tiles;
  const uint32_t rows = row_end - row_first;
  const uint32_t column_end = offset_end - (row_end - 1) * pitch_tiles;
  const uint32_t tile_width = TileWidth(msaa, is_64bpp);
  const uint32_t tile_height = TileHeight(msaa);
  const bool tail_partial = offset_end % pitch_tiles != 0;

  uint32_t count = 0;
  auto add = [&](const Transfer::Rectangle& rectangle) {
    count += rectangle.Subtract(cutout, out != nullptr ? out + count : nullptr);
  };
  // A range within one row is finished here, even when it fills the row. Returning also keeps
  // middle_rows from underflowing when a single row is partial at both ends and would be
  // subtracted twice.
  if (column_first != 0 || rows == 1) {
    add({column_first * tile_width, row_first * tile_height,
         ((rows == 1 ? column_end : pitch_tiles) - column_first) * tile_width, tile_height});
    if (rows == 1) {
      return count;
    }
  }
  const uint32_t middle_rows = rows - uint32_t{column_first != 0} - uint32_t{tail_partial};
  if (middle_rows != 0) {
    add({0, (row_first + uint32_t{column_first != 0}) * tile_height, pitch_tiles * tile_width,
         middle_rows * tile_height});
  }
  if (tail_partial) {
    add({0, (row_end - 1) * tile_height, column_end * tile_width, tile_height});
  }
  return count;
}

// A set keep bit marks a bit of the stored pixel that must survive the write; the high mask covers
// the second 32 bits of 64-bit formats. Write mask 0b0101 with k_8_8_8_8 gives a low mask of
// 0xFF00FF00 and a high mask of 0. When nothing is written both masks are all ones, for 32-bit
// formats too, so that case can be told from the masks alone.
void RenderTargetCache::GetInterlockColorFormatInfo(xenos::ColorRenderTargetFormat format,
                                                    uint32_t write_mask, float& clamp_rgb_low,
                                                    float& clamp_alpha_low, float& clamp_rgb_high,
                                                    float& clamp_alpha_high,
                                                    uint32_t& keep_mask_low,
                                                    uint32_t& keep_mask_high) {
  keep_mask_low = 0;
  keep_mask_high = 0;
  write_mask &= 0xF;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Sets the keep bits of component `component` when its write bit is clear.
  auto keep = [&](uint32_t component, uint32_t& mask, uint32_t bits) {
    if ((write_mask & (1u << component)) == 0) {
      mask |= bits;
    }
  };
  using F = xenos::ColorRenderTargetFormat;
  switch (format) {
    case F::k_8_8_8_8:
    case F::k_8_8_8_8_GAMMA:
      clamp_rgb_low = clamp_alpha_low = 0.0f;
      clamp_rgb_high = clamp_alpha_high = 1.0f;
      for (uint32_t i = 0; i < 4; ++i) {
        keep(i, keep_mask_low, 0xFFu << (8 * i));
      }
      break;
    case F::k_2_10_10_10:
    case F::k_2_10_10_10_AS_10_10_10_10:
    case F::k_2_10_10_10_FLOAT:
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16: {
      const bool is_float =
          format == F::k_2_10_10_10_FLOAT || format == F::k_2_10_10_10_FLOAT_AS_16_16_16_16;
      clamp_rgb_low = clamp_alpha_low = 0.0f;
      clamp_rgb_high = is_float ? 31.875f : 1.0f;
      clamp_alpha_high = 1.0f;
      for (uint32_t i = 0; i < 3; ++i) {
        keep(i, keep_mask_low, 0x3FFu << (10 * i));
      }
      keep(3, keep_mask_low, 0xC0000000u);
      break;
    }
    case F::k_16_16:
    case F::k_16_16_FLOAT:
    case F::k_16_16_16_16:
    case F::k_16_16_16_16_FLOAT: {
      const bool is_float = format == F::k_16_16_FLOAT || format == F::k_16_16_16_16_FLOAT;
      // 65504 is the largest finite value of a 16-bit half float.
      clamp_rgb_low = clamp_alpha_low = is_float ? -65504.0f : -32.0f;
      clamp_rgb_high = clamp_alpha_high = is_float ? 65504.0f : 32.0f;
      keep(0, keep_mask_low, 0xFFFF);
      keep(1, keep_mask_low, 0xFFFF0000u);
      // These formats store components 0 and 1 only. A write mask of 0xC therefore writes nothing,
      // which the final test for a zero write mask would not notice.
      if (format == F::k_16_16 || format == F::k_16_16_FLOAT) {
        if ((write_mask & 3) == 0) {
          keep_mask_low = keep_mask_high = 0xFFFFFFFFu;
        }
      } else {
        keep(2, keep_mask_high, 0xFFFF);
        keep(3, keep_mask_high, 0xFFFF0000u);
      }
      break;
    }
    case F::k_32_FLOAT:
      // Full 32-bit floats get no numeric range; NaN stands in for the bounds.
      clamp_rgb_low = clamp_alpha_low = clamp_rgb_high = clamp_alpha_high = nan;
      // Only component 0 is stored, so the other write bits do not matter here.
      if ((write_mask & 1) == 0) {
        keep_mask_low = keep_mask_high = 0xFFFFFFFFu;
      }
      break;
    case F::k_32_32_FLOAT:
      clamp_rgb_low = clamp_alpha_low = clamp_rgb_high = clamp_alpha_high = nan;
      keep(0, keep_mask_low, 0xFFFFFFFFu);
      keep(1, keep_mask_high, 0xFFFFFFFFu);
      break;
    default:
      // Formats without a name write nothing.
      keep_mask_low = keep_mask_high = 0xFFFFFFFFu;
      // The clamp outputs keep whatever the caller passed in, so they carry no meaning for such a
      // format.
      return;
  }
  // With a 32-bit format the cases above leave the high mask at 0 even if no component is written,
  // so it is completed here.
  if (write_mask == 0) {
    keep_mask_low = keep_mask_high = 0xFFFFFFFFu;
  }
}

// Scales of 0 are raised to 1, since ComputeRenderTargetHeight divides by the vertical one.
// Nothing here fills the ownership map; that is left to InitializeOwnership.
RenderTargetCache::RenderTargetCache(const RegisterFile& register_file,
                                     const memory::Memory& memory, TraceWriter& trace_writer,
                                     uint32_t draw_resolution_scale_x,
                                     uint32_t draw_resolution_scale_y)
    : register_file_(register_file),
      memory_(memory),
      trace_writer_(trace_writer),
      draw_resolution_scale_x_(std::max(draw_resolution_scale_x, 1u)),
      draw_resolution_scale_y_(std::max(draw_resolution_scale_y, 1u)),
      draw_extent_estimator_(register_file, memory, &trace_writer) {}

RenderTargetCache::~RenderTargetCache() {
  // The back end's objects are gone by now (its destructor ran first); the render targets are
  // deleted through their own virtual destructors.
  DeleteAllRenderTargets();
}

// Folds formats that share one host representation into a single number, so that switching between
// them leads to the same key and needs no transfer. Gamma keeps its own number only when the host
// format really is distinct.
uint32_t RenderTargetCache::NormalizeHostColorFormat(uint32_t guest_format) const {
  using F = xenos::ColorRenderTargetFormat;
  switch (static_cast<F>(guest_format & 0xF)) {
    case F::k_8_8_8_8_GAMMA:
      return IsGammaRenderTargetFormatDistinct() ? 1 : 0;
    case F::k_2_10_10_10_AS_10_10_10_10:
      return 2;
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return 3;
    default:
      return guest_format & 0xF;
  }
}

// Starts with one range over all tiles that belongs to nobody. ClaimRange only splits, relabels
// and merges existing ranges, so full coverage has to be set up here and then holds.
void RenderTargetCache::InitializeOwnership() {
  tile_owners_.clear();
  tile_owners_.emplace(0, EdramOwnershipRange{xenos::GetEdramTileCount(), {}, {}, {}});
}

RenderTargetCache::RenderTarget* RenderTargetCache::GetOrCreateRenderTarget(RenderTargetKey key) {
  auto it = render_targets_.find(key.key);
  if (it != render_targets_.end()) {
    return it->second;
  }
  RenderTarget* render_target = CreateRenderTarget(key);
  const uint32_t height = ComputeRenderTargetHeight(key.pitch_tiles_32(), key.msaa());
  if (render_target != nullptr) {
    QOV_LOG_INFO(kLogGpu,
                 "Created a {}x{} {}xMSAA {} render target with guest format {} at EDRAM base {}",
                 key.width(), height, SampleCount(key.msaa()), key.is_depth() ? "depth" : "color",
                 key.resource_format(), key.base_tiles());
  } else {
    QOV_LOG_ERROR(
        kLogGpu,
        "Failed to create a {}x{} {}xMSAA {} render target with guest format {} at EDRAM base {}",
        key.width(), height, SampleCount(key.msaa()), key.is_depth() ? "depth" : "color",
        key.resource_format(), key.base_tiles());
  }
  // The map owns the target. A failed creation is stored as null as well, so it is logged once and
  // not retried on each request until ClearCache drops the entry. Callers have to handle null.
  render_targets_.emplace(key.key, render_target);
  return render_target;
}

// Returns unscaled pixels: the tile rows that fit both the EDRAM and the host, times the pixel
// height of a tile. With 2048 tiles, pitch 16 and 2X there are 128 rows of 8 pixels, so 1024,
// unless the host limit is lower.
uint32_t RenderTargetCache::ComputeRenderTargetHeight(uint32_t pitch_tiles_32,
                                                      xenos::MsaaSamples msaa) const {
  if (pitch_tiles_32 == 0) {
    return 0;
  }
  const uint32_t tile_count = xenos::GetEdramTileCount();
  const uint32_t vertical_samples = VerticalSamples(msaa);
  const uint32_t rows_in_edram = (tile_count + pitch_tiles_32 - 1) / pitch_tiles_32;
  // This limit is in scaled pixels, so the scale is divided out again below. 64-bit arithmetic
  // keeps the products from overflowing.
  const uint64_t host_height =
      std::min<uint64_t>(MaxRenderTargetHeight(), uint64_t{8192} * draw_resolution_scale_y_);
  const uint64_t rows_on_host =
      host_height * vertical_samples / (uint64_t{16} * draw_resolution_scale_y_);
  return static_cast<uint32_t>(std::min<uint64_t>(rows_in_edram, rows_on_host) *
                               (16 / vertical_samples));
}

// Frees the targets that own no tile. Those still named in the ownership map stay, because the
// current contents of their tiles exist in them.
void RenderTargetCache::ClearCache() {
  update_reusable_ = false;
  kept_render_targets_valid_ = false;
  // The draw arrays and the transfers hold plain pointers to targets, so they are emptied before
  // anything is deleted.
  kept_render_targets_.fill(nullptr);
  draw_render_targets_.fill(nullptr);
  for (auto& transfers : draw_transfers_) {
    transfers.clear();
  }
  if (render_targets_.empty()) {
    return;
  }
  std::unordered_set<uint32_t> used;
  for (const auto& [start, range] : tile_owners_) {
    // A target can be needed only as the holder of host depth while another key owns the tiles, so
    // all three keys of a range count as use.
    for (RenderTargetKey key :
         {range.owner, range.host_depth_owner_d24s8, range.host_depth_owner_d24fs8}) {
      if (key.key != 0) {
        used.insert(key.key);
      }
    }
  }
  for (auto it = render_targets_.begin(); it != render_targets_.end();) {
    // Null entries are dropped even if a range names their key, which lets a failed creation be
    // tried again.
    if (it->second == nullptr || !used.contains(it->first)) {
      delete it->second;
      it = render_targets_.erase(it);
    } else {
      ++it;
    }
  }
}

// Invalidates what the previous draw left for reuse, so the first draw of a frame starts afresh.
// Targets and tile ownership carry over.
void RenderTargetCache::BeginFrame() {
  update_reusable_ = false;
  kept_render_targets_valid_ = false;
  if (DebugOwnership()) {
    debug_draw_index_ = 0;
  }
}

// Clears each holder of target pointers or keys before the targets go. The ownership map ends up
// empty, not unowned, so it must be set up again before the next claim.
void RenderTargetCache::DeleteAllRenderTargets() {
  update_reusable_ = false;
  draw_render_targets_.fill(nullptr);
  kept_render_targets_.fill(nullptr);
  kept_render_targets_valid_ = false;
  for (auto& transfers : draw_transfers_) {
    transfers.clear();
  }
  tile_owners_.clear();
  for (auto& [key, render_target] : render_targets_) {
    delete render_target;
  }
  render_targets_.clear();
}

// Only with host render targets, and only for a depth format the host stores differently, is it
// worth remembering which target holds the host's own depth values in addition to the owner.
bool RenderTargetCache::HostDepthTracking(RenderTargetKey key) const {
  return key.is_depth() && GetPath() == Path::kHostRenderTargets &&
         HostDepthDiffersFromGuest(
             static_cast<xenos::DepthRenderTargetFormat>(key.resource_format() & 1));
}

// Makes `dest` the owner of a tile run counted from its base and appends the copies this requires.
// A null transfers_out moves the ownership alone. ClaimRange may extend the last transfer already
// in the list without comparing destinations, so one list should serve one destination.
void RenderTargetCache::ChangeOwnership(RenderTargetKey dest, uint32_t base_offset_tiles,
                                        uint32_t length_tiles, std::vector<Transfer>* transfers_out,
                                        const Transfer::Rectangle* resolve_clear_cutout) {
  if (length_tiles == 0) {
    return;
  }
  const uint32_t tile_count = xenos::GetEdramTileCount();
  const bool tracking = HostDepthTracking(dest);
  const bool debug = DebugOwnership();
  const size_t first_new_transfer = transfers_out != nullptr ? transfers_out->size() : 0;
  // The AND wraps the start and needs a power-of-two tile count. With 2048 tiles, base 2000 and
  // length 100, the claims are [2000, 2048) and [0, 52).
  const uint32_t start = (dest.base_tiles() + base_offset_tiles) & (tile_count - 1);
  const uint64_t end = uint64_t{start} + length_tiles;
  ClaimRange(start, static_cast<uint32_t>(std::min<uint64_t>(end, tile_count)), dest, tracking,
             debug, transfers_out, resolve_clear_cutout);
  if (end > tile_count) {
    // The part after the wrap never reaches back to the start.
    ClaimRange(0, WrappedEnd(start, end, tile_count), dest, tracking, debug, transfers_out,
               resolve_clear_cutout);
  }
  if (transfers_out != nullptr && debug) {
    for (size_t i = first_new_transfer; i < transfers_out->size(); ++i) {
      const Transfer& transfer = (*transfers_out)[i];
      QOV_LOG_INFO(kLogGpu,
                   "RT_CACHE draw={} transfer source={} -> dest={} range=[{}, {}) "
                   "host_depth_source={}",
                   debug_draw_index_, DescribeRenderTargetKey(transfer.source->key()),
                   DescribeRenderTargetKey(dest), transfer.start_tiles, transfer.end_tiles,
                   transfer.host_depth_source != nullptr
                       ? DescribeRenderTargetKey(transfer.host_depth_source->key())
                       : std::string("none"));
    }
  }
}

// Handles a run [a, b) that does not wrap. If A owns [0, 2048) and B claims [100, 200), the map
// becomes A [0, 100), B [100, 200), A [200, 2048), with one transfer from A. When A claims the run
// back and the depth keys agree too, the three ranges merge into one again.
void RenderTargetCache::ClaimRange(uint32_t a, uint32_t b, RenderTargetKey dest,
                                   bool host_depth_tracking, bool debug,
                                   std::vector<Transfer>* transfers_out,
                                   const Transfer::Rectangle* cutout) {
  if (a >= b) {
    return;
  }
  if (debug) {
    QOV_LOG_INFO(kLogGpu, "RT_CACHE draw={} claim range=[{}, {}) dest={}", debug_draw_index_, a, b,
                 DescribeRenderTargetKey(dest));
  }
  const bool d24fs8 = (dest.resource_format() & 1) != 0;
  // Each depth format has its own slot. The lambda returns a reference because the slot is read
  // for the transfer and later overwritten.
  auto host_depth_slot = [d24fs8](EdramOwnershipRange& range) -> RenderTargetKey& {
    return d24fs8 ? range.host_depth_owner_d24fs8 : range.host_depth_owner_d24s8;
  };
  // lower_bound skips a range that begins before a but reaches into the claim. Such a range is
  // split at a so that the loop only meets ranges starting inside. One that already belongs to
  // dest needs no split.
  auto r = tile_owners_.lower_bound(a);
  if (r != tile_owners_.begin()) {
    auto previous = std::prev(r);
    if (previous->second.end_tiles > a && previous->second.owner != dest) {
      EdramOwnershipRange tail = previous->second;
      previous->second.end_tiles = a;
      r = tile_owners_.emplace_hint(r, a, tail);
    }
  }
  while (r != tile_owners_.end() && r->first < b) {
    EdramOwnershipRange& range = r->second;
    if (range.owner == dest) {
      ++r;
      continue;
    }
    // Splits off the part behind the claim, which keeps its old keys. Inserting into a std::map
    // leaves references valid, so `range` can still be used afterwards.
    if (range.end_tiles > b) {
      EdramOwnershipRange tail = range;
      range.end_tiles = b;
      tile_owners_.emplace_hint(std::next(r), b, tail);
    }
    // The transfer is worked out before the keys below are overwritten, as it depends on the old
    // owner and the old depth slot. Unowned tiles have nothing to copy.
    if (transfers_out != nullptr && range.owner.key != 0) {
      const uint32_t transfer_end = range.end_tiles;
      bool needed = true;
      // If the cutout covers every pixel of the range, the old contents are not needed and the
      // copy is skipped; the ownership still changes.
      if (cutout != nullptr) {
        needed = GetRangeRectangles(r->first, transfer_end, dest.base_tiles(), dest.pitch_tiles(),
                                    dest.msaa(), dest.is_64bpp(), nullptr, cutout) != 0;
      }
      if (needed) {
        RenderTargetKey host_depth_key;
        if (host_depth_tracking) {
          host_depth_key = host_depth_slot(range);
          // If the owner is also the last holder of host depth, the ordinary source already
          // provides it and no second source is named.
          if (host_depth_key == range.owner) {
            host_depth_key = {};
          }
        }
        Transfer* last = transfers_out->empty() ? nullptr : &transfers_out->back();
        // Extends the previous transfer when the tiles follow on directly and both sources agree,
        // so ranges that differ only in other keys do not turn into separate copies.
        if (last != nullptr && last->end_tiles == r->first && last->source->key() == range.owner &&
            (last->host_depth_source == nullptr
                 ? host_depth_key.key == 0
                 : host_depth_key.key != 0 && last->host_depth_source->key() == host_depth_key)) {
          last->end_tiles = transfer_end;
        } else {
          auto source_it = render_targets_.find(range.owner.key);
          RenderTarget* source = source_it != render_targets_.end() ? source_it->second : nullptr;
          RenderTarget* host_depth_source = nullptr;
          // An owner whose creation failed has no target to read from, so no transfer is recorded
          // and only the ownership moves.
          bool record = source != nullptr;
          if (record && host_depth_key.key != 0) {
            auto host_depth_it = render_targets_.find(host_depth_key.key);
            if (host_depth_it == render_targets_.end()) {
              record = false;
            } else {
              host_depth_source = host_depth_it->second;
            }
          }
          if (record) {
            transfers_out->push_back({r->first, transfer_end, source, host_depth_source});
          }
        }
      }
    }
    // Only the slot for the claimed depth format is updated. A colour claim leaves both slots as
    // they are, so a later depth claim can still find the last holder of host depth.
    range.owner = dest;
    if (host_depth_tracking) {
      host_depth_slot(range) = dest;
    }
    // Merging with both neighbours keeps equal ranges from piling up. `next` is fetched first
    // because r itself may be erased when it joins the previous range; after that, neither r nor
    // `range` may be used.
    auto next = std::next(r);
    if (next != tile_owners_.end() && next->second.SameKeys(range)) {
      range.end_tiles = next->second.end_tiles;
      next = tile_owners_.erase(next);
    }
    if (r != tile_owners_.begin()) {
      auto previous = std::prev(r);
      if (previous->second.SameKeys(range)) {
        previous->second.end_tiles = range.end_tiles;
        tile_owners_.erase(r);
      }
    }
    r = next;
  }
}

// Returns the range that contains tile a, or else the first one after it, or the end of the map.
// With ranges starting at 0 and 100, a = 50 finds the one at 0.
RenderTargetCache::OwnerMap::const_iterator RenderTargetCache::FindRangeAt(uint32_t a) const {
  auto r = tile_owners_.upper_bound(a);
  if (r != tile_owners_.begin()) {
    auto previous = std::prev(r);
    if (previous->second.end_tiles > a) {
      return previous;
    }
  }
  return r;
}

// Changes nothing, so partly covered ranges need no split. It may say yes where ClaimRange would
// record no transfer, since it looks at neither a cutout nor failed targets.
bool RenderTargetCache::RangeNeedsTransfers(uint32_t a, uint32_t b, RenderTargetKey dest) const {
  for (auto r = FindRangeAt(a); r != tile_owners_.end() && r->first < b; ++r) {
    if (r->second.owner.key != 0 && r->second.owner != dest) {
      return true;
    }
  }
  return false;
}

// Predicts the result of ChangeOwnership without making the change. Start, end and wrap must be
// computed as they are there, or the two would look at different tiles.
bool RenderTargetCache::OwnershipChangeNeedsTransfers(RenderTargetKey dest,
                                                      uint32_t base_offset_tiles,
                                                      uint32_t length_tiles) const {
  if (length_tiles == 0) {
    return false;
  }
  const uint32_t tile_count = xenos::GetEdramTileCount();
  const uint32_t start = (dest.base_tiles() + base_offset_tiles) & (tile_count - 1);
  const uint64_t end = uint64_t{start} + length_tiles;
  if (RangeNeedsTransfers(start, static_cast<uint32_t>(std::min<uint64_t>(end, tile_count)),
                          dest)) {
    return true;
  }
  return end > tile_count && RangeNeedsTransfers(0, WrappedEnd(start, end, tile_count), dest);
}

// Forgets the owners without copying anything; the targets themselves stay cached. If a single
// range already covers the EDRAM, its node is reused, which avoids an allocation.
void RenderTargetCache::ResetOwnershipRanges() {
  const EdramOwnershipRange nobody{xenos::GetEdramTileCount(), {}, {}, {}};
  if (tile_owners_.size() == 1 && tile_owners_.begin()->first == 0) {
    tile_owners_.begin()->second = nobody;
    return;
  }
  tile_owners_.clear();
  tile_owners_.emplace(0, nobody);
}

// Gives the whole EDRAM to one colour target at base 0 with a pitch of 16 tiles. No transfers are
// produced, so what the earlier owners held is given up. Returns null, with ownership unchanged,
// if the host cannot make such a target.
RenderTargetCache::RenderTarget* RenderTargetCache::PrepareHostRenderTargetForWholeEdram(
    xenos::ColorRenderTargetFormat format) {
  const uint32_t tile_count = xenos::GetEdramTileCount();
  // 16 tiles of 80 pixels make the width of 1280. Each row of 16 tiles is 16 pixels high, so the
  // height equals the tile count rounded down to whole rows: 2048 tiles need 2048 pixels, each
  // times the scale.
  if (MaxRenderTargetWidth() < 1280 * draw_resolution_scale_x_ ||
      MaxRenderTargetHeight() < (tile_count & ~uint32_t{15}) * draw_resolution_scale_y_) {
    return nullptr;
  }
  const RenderTargetKey key =
      RenderTargetKey::Make(0, 16, xenos::MsaaSamples::k1X, false,
                            NormalizeHostColorFormat(static_cast<uint32_t>(format)));
  RenderTarget* render_target = GetOrCreateRenderTarget(key);
  if (render_target == nullptr) {
    return nullptr;
  }
  // Done only after the target is known to exist, so a failure above does not lose the current
  // owners.
  tile_owners_.clear();
  tile_owners_.emplace(0, EdramOwnershipRange{tile_count, key, {}, {}});
  return render_target;
}

}  // namespace qov::graphics
