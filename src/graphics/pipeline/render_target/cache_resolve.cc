// The resolve side of the render target cache: the render targets and transfers of a resolve
// clear, the owners of a resolved area, and compute dispatch sizes of EDRAM rectangles.

#include <algorithm>

#include "core/logging.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/util/draw.h"

namespace qov::graphics {

// Turns the resolve's surface info into a pixel rectangle, that rectangle into tile spans for
// depth and colour, and then claims the spans. Each false return comes before the first output is
// written. On true, at least one render target pointer is non-null, and a half that isn't cleared
// gets null and an empty transfer list.
bool RenderTargetCache::PrepareHostRenderTargetsResolveClear(
    const draw_util::ResolveInfo& resolve_info, Transfer::Rectangle& clear_rectangle_out,
    RenderTarget*& depth_render_target_out, std::vector<Transfer>& depth_transfers_out,
    RenderTarget*& color_render_target_out, std::vector<Transfer>& color_transfers_out) {
  const uint32_t tile_count = xenos::GetEdramTileCount();
  const bool depth_clear = resolve_info.depth_clear_enable();
  const bool color_clear = resolve_info.color_clear_enable() && !resolve_info.IsCopyingDepth();
  uint32_t edram_info;
  uint32_t offset_tiles;
  if (depth_clear) {
    edram_info = resolve_info.depth_edram_info;
    // The mask wraps the difference around the EDRAM ring, which relies on a power-of-two tile
    // count. With 2048 tiles, a surface base of 5 and a resolve base of 2045 are 8 tiles apart.
    offset_tiles = (draw_util::EdramInfoBaseTiles(edram_info) - resolve_info.depth_base_tile) &
                   (tile_count - 1);
  } else if (color_clear) {
    edram_info = resolve_info.color_edram_info;
    offset_tiles = (draw_util::EdramInfoBaseTiles(edram_info) - resolve_info.color_base_tile) &
                   (tile_count - 1);
  } else {
    return false;
  }
  uint32_t pitch = draw_util::EdramInfoPitchTiles(edram_info);
  const xenos::MsaaSamples msaa = draw_util::EdramInfoMsaa(edram_info);
  if (msaa != xenos::MsaaSamples::k1X && msaa != xenos::MsaaSamples::k2X &&
      msaa != xenos::MsaaSamples::k4X) {
    return false;
  }
  const bool color_64bpp = draw_util::EdramInfoIs64bpp(resolve_info.color_edram_info);
  // A 64bpp colour surface takes two tiles where a 32bpp one takes one, so both values are halved
  // here and the colour span is doubled again further down. With a depth clear they come from the
  // depth info and need no halving.
  if (!depth_clear && color_64bpp) {
    // Measured in 32bpp tiles.
    pitch >>= 1;
    offset_tiles >>= 1;
  }
  // Pitch is a divisor below, and halving can turn a 64bpp pitch of 1 into 0.
  if (pitch == 0) {
    return false;
  }
  const uint32_t horizontal_samples = msaa == xenos::MsaaSamples::k4X ? 2 : 1;
  const uint32_t vertical_samples = msaa == xenos::MsaaSamples::k1X ? 1 : 2;
  const uint32_t max_pitch = (8192 * horizontal_samples + 79) / 80;
  if (pitch > max_pitch) {
    QOV_LOG_ERROR(kLogGpu,
                  "Surface pitch in 80-sample groups {} at {}x MSAA larger than the maximum "
                  "texture width {} specified by the guest in a resolve",
                  pitch, 1u << static_cast<uint32_t>(msaa), 8192);
    return false;
  }
  // A tile holds 80x16 samples, so it covers 80x16 pixels at 1x, 80x8 at 2x and 40x8 at 4x.
  const uint32_t tile_width = 80 >> uint32_t{msaa == xenos::MsaaSamples::k4X};
  const uint32_t tile_height = 16 >> uint32_t{msaa != xenos::MsaaSamples::k1X};
  const uint32_t row_width = tile_width * pitch;
  if (row_width * draw_resolution_scale_x_ > MaxRenderTargetWidth()) {
    QOV_LOG_ERROR(kLogGpu,
                  "Surface pitch aligned to EDRAM tiles and resolution-scaled {} larger than the "
                  "maximum host render target width {} in a resolve",
                  row_width * draw_resolution_scale_x_, MaxRenderTargetWidth());
    return false;
  }
  const uint32_t height = ComputeRenderTargetHeight(pitch, msaa);

  Transfer::Rectangle rectangle;
  // The tile offset becomes a column and a row before the 8-pixel offsets are added: with a pitch
  // of 10 at 1x, offset 23 lands at x 240, y 32. Clamping to the surface edge keeps the
  // subtractions below from going under zero.
  rectangle.x =
      std::min((offset_tiles % pitch) * tile_width + resolve_info.x_offset_div_8() * 8, row_width);
  rectangle.y =
      std::min((offset_tiles / pitch) * tile_height + resolve_info.y_offset_div_8() * 8, height);
  rectangle.width = std::min(row_width - rectangle.x, resolve_info.width_div_8() * 8);
  rectangle.height = std::min(height - rectangle.y, resolve_info.height_div_8 * 8);
  if (rectangle.width == 0 || rectangle.height == 0) {
    return false;
  }

  // First tile touched and, in end, one past the last, in 32bpp tiles from the base. With pitch 10
  // at 1x, a 160x16 rectangle at (240, 32) gives 23 and 25. Over several rows the span also takes
  // in tiles beside the rectangle.
  const uint32_t start =
      pitch * (rectangle.y * vertical_samples / 16) + rectangle.x * horizontal_samples / 80;
  const uint32_t end = pitch * ((rectangle.y + rectangle.height - 1) * vertical_samples / 16) +
                       (rectangle.x + rectangle.width - 1) * horizontal_samples / 80 + 1;
  uint32_t depth_start = 0;
  uint32_t depth_length = 0;
  if (depth_clear) {
    depth_start = std::min(start, tile_count);
    depth_length = std::min(end, tile_count) - depth_start;
  }
  uint32_t color_start = 0;
  uint32_t color_length = 0;
  if (color_clear) {
    const uint32_t shift = uint32_t{color_64bpp};
    color_start = std::min(start << shift, tile_count);
    color_length = std::min(end << shift, tile_count) - color_start;
  }
  if (depth_length != 0 && color_length != 0) {
    // The two areas must not overlap on the ring.
    const uint32_t depth_abs = (resolve_info.depth_base_tile + depth_start) & (tile_count - 1);
    const uint32_t color_abs = (resolve_info.color_base_tile + color_start) & (tile_count - 1);
    // Each span is cut at the ring distance to the other's start. With 2048 tiles, depth at 100
    // and colour at 300 leave at most 200 tiles for depth and 1848 for colour. Equal starts reduce
    // both lengths to 0, and the call returns false.
    depth_length = std::min(depth_length, (color_abs - depth_abs) & (tile_count - 1));
    color_length = std::min(color_length, (depth_abs - color_abs) & (tile_count - 1));
  }

  RenderTargetKey depth_key;
  RenderTarget* depth_render_target = nullptr;
  if (depth_length != 0) {
    depth_key =
        RenderTargetKey::Make(resolve_info.depth_base_tile, pitch, msaa, true,
                              draw_util::EdramInfoFormat(resolve_info.depth_edram_info) & 1);
    depth_render_target = GetOrCreateRenderTarget(depth_key);
    // A render target that can't be obtained cancels its own half; the other may still go ahead.
    if (depth_render_target == nullptr) {
      depth_length = 0;
    }
  }
  RenderTargetKey color_key;
  RenderTarget* color_render_target = nullptr;
  if (color_length != 0) {
    color_key = RenderTargetKey::Make(
        resolve_info.color_base_tile, pitch, msaa, false,
        NormalizeHostColorFormat(draw_util::EdramInfoFormat(resolve_info.color_edram_info)));
    color_render_target = GetOrCreateRenderTarget(color_key);
    if (color_render_target == nullptr) {
      color_length = 0;
    }
  }
  if (depth_length == 0 && color_length == 0) {
    return false;
  }

  clear_rectangle_out = rectangle;
  depth_render_target_out = depth_length != 0 ? depth_render_target : nullptr;
  depth_transfers_out.clear();
  if (depth_length != 0) {
    ChangeOwnership(depth_key, depth_start, depth_length, &depth_transfers_out, &rectangle);
  }
  color_render_target_out = color_length != 0 ? color_render_target : nullptr;
  color_transfers_out.clear();
  if (color_length != 0) {
    ChangeOwnership(color_key, color_start, color_length, &color_transfers_out, &rectangle);
  }
  return true;
}

// Reports the owners of the area's tiles as runs in rows and columns from its base. The scan takes
// one pass, or two when the area crosses the end of the ring.
void RenderTargetCache::GetResolveSourceRanges(uint32_t base_tiles, uint32_t row_length_tiles,
                                               uint32_t row_count, uint32_t pitch_tiles,
                                               std::vector<ResolveSourceRun>& out) const {
  out.clear();
  // This also covers a zero pitch: the row length becomes 0 and the call returns before the scan
  // divides by the pitch.
  row_length_tiles = std::min(row_length_tiles, pitch_tiles);
  if (row_length_tiles == 0 || row_count == 0) {
    return;
  }
  const uint32_t tile_count = xenos::GetEdramTileCount();
  base_tiles &= tile_count - 1;
  const uint64_t end =
      uint64_t{base_tiles} + uint64_t{row_count - 1} * pitch_tiles + row_length_tiles;
  ScanResolveSources(base_tiles, static_cast<uint32_t>(std::min<uint64_t>(end, tile_count)), 0,
                     base_tiles, row_length_tiles, pitch_tiles, out);
  // With 2048 tiles, an end of 2100 leaves tiles 0 to 51 for the second pass. It goes no further
  // than the base, so an area longer than the ring doesn't report a tile twice.
  if (end > tile_count) {
    const uint32_t wrapped_end =
        end - tile_count >= tile_count
            ? base_tiles
            : std::min(base_tiles, static_cast<uint32_t>(end - tile_count));
    ScanResolveSources(0, wrapped_end, tile_count, base_tiles, row_length_tiles, pitch_tiles, out);
  }
}

// Walks the ownership ranges that meet [a, b) and joins neighbours with the same owner. The wrap
// offset keeps positions rising past the end of the ring: with 2048 tiles and base 2000, tile 5 of
// the second pass is offset 53.
void RenderTargetCache::ScanResolveSources(uint32_t a, uint32_t b, uint32_t wrap_offset,
                                           uint32_t base_tiles, uint32_t row_length_tiles,
                                           uint32_t pitch_tiles,
                                           std::vector<ResolveSourceRun>& out) const {
  auto r = FindRangeAt(a);
  while (r != tile_owners_.end() && std::max(r->first, a) < b) {
    const RenderTargetKey owner = r->second.owner;
    const uint32_t run_start = std::max(r->first, a);
    auto last = r;
    auto next = std::next(r);
    while (next != tile_owners_.end() && next->first < b && next->second.owner == owner) {
      last = next;
      ++next;
    }
    if (owner.key != 0) {
      const uint32_t offset_start = run_start + wrap_offset - base_tiles;
      const uint32_t offset_end = std::min(b, last->second.end_tiles) + wrap_offset - base_tiles;
      uint32_t row_first = offset_start / pitch_tiles;
      const uint32_t row_end = (offset_end + pitch_tiles - 1) / pitch_tiles;
      uint32_t column = offset_start - row_first * pitch_tiles;
      bool emit = true;
      // The range begins in the gap between two rows, so the run moves to the next row if the
      // range reaches it. With pitch 10 and row length 6, offsets 8 to 12 give row 1, columns 0 to
      // 2, while offsets 8 to 9 give nothing.
      if (column >= row_length_tiles) {
        ++row_first;
        column = 0;
        emit = row_first < row_end;
      }
      if (emit) {
        auto it = render_targets_.find(owner.key);
        if (it != render_targets_.end() && it->second != nullptr) {
          out.push_back({it->second, row_first, row_end - row_first, column,
                         std::min(row_length_tiles, offset_end - (row_end - 1) * pitch_tiles)});
        }
      }
    }
    r = next;
  }
}

// Splits each run into a partial first row, full rows and a partial last row, as needed. With
// pitch 10 and row length 6, 4 rows from row 2, starting at column 3 and ending before 4, become 3
// tiles at 23, 2 rows of 6 at 30 and 4 tiles at 50.
void RenderTargetCache::GetResolveSourceRectangles(
    uint32_t base_tiles, uint32_t row_length_tiles, uint32_t row_count, uint32_t pitch_tiles,
    std::vector<ResolveSourceRun>& runs_out,
    std::vector<ResolveSourceRectangle>& rectangles_out) const {
  GetResolveSourceRanges(base_tiles, row_length_tiles, row_count, pitch_tiles, runs_out);
  rectangles_out.clear();
  // The same clamp as in the range scan, so comparing a run's last column with the row length
  // tells full rows from partial ones.
  row_length_tiles = std::min(row_length_tiles, pitch_tiles);
  for (uint32_t run_index = 0; run_index < runs_out.size(); ++run_index) {
    const ResolveSourceRun& run = runs_out[run_index];
    if (run.row_count == 0) {
      continue;
    }
    const bool first_partial = run.first_row_column_start != 0;
    if (run.row_count == 1 || first_partial) {
      rectangles_out.push_back({run_index,
                                {run.row_first * pitch_tiles + run.first_row_column_start,
                                 (run.row_count == 1 ? run.last_row_column_end : row_length_tiles) -
                                     run.first_row_column_start,
                                 1}});
      if (run.row_count == 1) {
        continue;
      }
    }
    const bool last_partial = run.last_row_column_end != row_length_tiles;
    const uint32_t middle_rows = run.row_count - uint32_t{first_partial} - uint32_t{last_partial};
    if (middle_rows != 0) {
      rectangles_out.push_back({run_index,
                                {pitch_tiles * (run.row_first + uint32_t{first_partial}),
                                 row_length_tiles, middle_rows}});
    }
    if (last_partial) {
      rectangles_out.push_back(
          {run_index,
           {pitch_tiles * (run.row_first + run.row_count - 1), run.last_row_column_end, 1}});
    }
  }
}

void RenderTargetCache::GetEdramRectangleDispatchInfo(const Transfer::Rectangle& rectangle,
                                                      xenos::MsaaSamples msaa,
                                                      uint32_t& packed_rectangle_out,
                                                      uint32_t& groups_x_out,
                                                      uint32_t& groups_y_out) const {
  const uint32_t horizontal_samples = msaa == xenos::MsaaSamples::k4X ? 2 : 1;
  const uint32_t vertical_samples = msaa == xenos::MsaaSamples::k1X ? 1 : 2;
  // Three 10-bit fields in units of 8 unscaled pixels. Storing the width minus one lets 8192 fit
  // as 1023 and requires a width of at least 8; 1280 is stored as 159.
  packed_rectangle_out = ((rectangle.x / 8) & 0x3FF) | ((rectangle.y / 8) & 0x3FF) << 10 |
                         ((rectangle.width / 8 - 1) & 0x3FF) << 20;
  // A group covers 64 by 8 scaled samples. At 4x without scaling, 1280x720 takes 40 by 180 groups.
  groups_x_out = (rectangle.width * draw_resolution_scale_x_ * horizontal_samples + 63) / 64;
  groups_y_out = rectangle.height * draw_resolution_scale_y_ * vertical_samples / 8;
}

}  // namespace qov::graphics
