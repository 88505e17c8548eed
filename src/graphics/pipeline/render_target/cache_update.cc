// The per-draw choice of render targets: which are bound, how far down the draw reaches, their
// keys and EDRAM claims, the transfers before the draw and the set a host render pass may keep.

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/logging.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/register_names.h"

namespace qov::graphics {

namespace {

const char* ModeControlName(uint32_t mode) {
  switch (mode) {
    case 0:
      return "no-operation";
    case 4:
      return "color-depth";
    case 5:
      return "depth-only";
    case 6:
      return "copy";
    default:
      return "unknown";
  }
}

constexpr uint32_t kColorInfoRegisters[4] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO,
                                             reg::RB_COLOR2_INFO, reg::RB_COLOR3_INFO};

}  // namespace

// Picks the render targets of one draw and claims their EDRAM tiles. False means that the surface
// setup was rejected or a host render target couldn't be obtained; a draw with nothing bound still
// returns true.
bool RenderTargetCache::Update(bool rasterizes, uint32_t effective_depth_control,
                               uint32_t effective_color_mask, const Shader* vertex_shader) {
  const RegisterFile& regs = register_file_;
  const bool debug = cvars::debug_rt_cache_ownership;
  const Path path = GetPath();
  const bool host = path == Path::kHostRenderTargets;
  const uint32_t tile_count = xenos::GetEdramTileCount();

  if (debug) {
    ++debug_draw_index_;
    const uint32_t mode = regs.Get(reg::RB_MODECONTROL) & 7;
    QOV_LOG_INFO(kLogGpu, "RT_CACHE draw={} mode={}({}) rasterization_done={} color_mask=0x{:08X}",
                 debug_draw_index_, ModeControlName(mode), mode, rasterizes, effective_color_mask);
  }

  const uint32_t surface_info = regs.Get(reg::RB_SURFACE_INFO);
  const uint32_t msaa_value = (surface_info >> 16) & 3;
  // The field holds the sample count as a power of two, 0 for 1x up to 2 for 4x, which leaves 3
  // without a supported mode.
  if (msaa_value == 3) {
    QOV_LOG_ERROR(kLogGpu, "{}x MSAA requested by the guest, Xenos only supports up to 4x", 8);
    return false;
  }
  const auto msaa = static_cast<xenos::MsaaSamples>(msaa_value);
  const uint32_t pitch = surface_info & 0x3FFF;
  // A zero pitch isn't an error; it leaves every slot unbound.
  if (pitch == 0) {
    rasterizes = false;
  } else if (pitch > 8192) {
    QOV_LOG_ERROR(
        kLogGpu, "Surface pitch {} larger than the maximum texture width {} specified by the guest",
        pitch, 8192);
    return false;
  }
  const uint32_t horizontal_samples = msaa == xenos::MsaaSamples::k4X ? 2 : 1;
  const uint32_t vertical_samples = msaa == xenos::MsaaSamples::k1X ? 1 : 2;
  // In 80-sample groups, rounded up: a pitch of 1280 is 16 at 1x and 32 at 4x.
  const uint32_t pitch_tiles_32 = (pitch * horizontal_samples + 79) / 80;
  if (host) {
    const uint32_t width = (80u >> uint32_t{msaa == xenos::MsaaSamples::k4X}) * pitch_tiles_32 *
                           draw_resolution_scale_x_;
    if (width > MaxRenderTargetWidth()) {
      QOV_LOG_ERROR(kLogGpu,
                    "Surface pitch aligned to EDRAM tiles and resolution-scaled {} larger than "
                    "the maximum host render target width {}",
                    width, MaxRenderTargetWidth());
      return false;
    }
  }

  // Per slot: base tile, key format, bound, 64bpp.
  std::array<uint32_t, kSlotCount> bases{};
  std::array<uint32_t, kSlotCount> formats{};
  std::array<bool, kSlotCount> bound{};
  std::array<bool, kSlotCount> wide{};
  if (rasterizes) {
    if ((effective_depth_control & 3) != 0) {
      const uint32_t depth_info = regs.Get(reg::RB_DEPTH_INFO);
      bound[kDepthIndex] = true;
      bases[kDepthIndex] = depth_info & 0x7FF;
      // Off the host path the depth format stays out of the key, so a change of format alone
      // doesn't look like a new owner.
      formats[kDepthIndex] = host ? (depth_info >> 16) & 1 : 0;
    }
    for (uint32_t i = 0; i < 4; ++i) {
      // Four mask bits per colour target: a mask of 0x00F0 binds colour 1 and no other.
      if (((effective_color_mask >> (4 * i)) & 0xF) == 0) {
        continue;
      }
      const uint32_t info = regs.Get(kColorInfoRegisters[i]);
      const uint32_t guest_format = (info >> 16) & 0xF;
      const uint32_t slot = kColorIndexBase + i;
      bound[slot] = true;
      bases[slot] = info & 0x7FF;
      // True for formats 5, 7 and 15; the mask ignores bit 1, which folds 7 onto 5.
      wide[slot] = (guest_format & 0xD) == 5 || guest_format == 15;
      // Off the host path the key keeps just the size class: 5 for 64bpp, 0 for the rest.
      formats[slot] = host ? NormalizeHostColorFormat(guest_format) : (wide[slot] ? 5 : 0);
    }
    // At one base a colour render target wins over depth, and a lower colour index over a
    // higher one.
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t slot = kColorIndexBase + i;
      // An unbound slot is skipped, so a dropped target can't drop another. Afterwards no two
      // bound slots share a base, which keeps the distances between neighbours above zero.
      if (!bound[slot]) {
        continue;
      }
      if (bound[kDepthIndex] && bases[kDepthIndex] == bases[slot]) {
        bound[kDepthIndex] = false;
      }
      for (uint32_t j = slot + 1; j < kSlotCount; ++j) {
        if (bound[j] && bases[j] == bases[slot]) {
          bound[j] = false;
        }
      }
    }
  }

  if (host) {
    // This comes before the return for nothing bound, so the previous draw's transfers don't
    // remain for this one.
    for (auto& transfers : draw_transfers_) {
      transfers.clear();
    }
  }

  // (base, slot) of the bound render targets, sorted by base, then slot.
  std::array<std::pair<uint32_t, uint32_t>, kSlotCount> entries;
  uint32_t entry_count = 0;
  for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
    if (bound[slot]) {
      entries[entry_count++] = {bases[slot], slot};
    }
  }

  auto same_pitch_and_msaa = [&](const RenderTarget* render_target) {
    return render_target == nullptr || (render_target->key().pitch_tiles_32() == pitch_tiles_32 &&
                                        render_target->key().msaa() == msaa);
  };

  // With nothing bound, the kept set stays valid as long as its entries have this draw's pitch and
  // sample count. One mismatch empties it.
  if (entry_count == 0) {
    draw_render_targets_.fill(nullptr);
    if (kept_render_targets_valid_ &&
        !std::all_of(kept_render_targets_.begin(), kept_render_targets_.end(),
                     same_pitch_and_msaa)) {
      kept_render_targets_valid_ = false;
    }
    if (!kept_render_targets_valid_) {
      kept_render_targets_.fill(nullptr);
    }
    if (debug) {
      QOV_LOG_INFO(kLogGpu, "RT_CACHE draw={} bound role=depth none", debug_draw_index_);
      for (uint32_t i = 0; i < 4; ++i) {
        QOV_LOG_INFO(kLogGpu, "RT_CACHE draw={} bound role=color{} none", debug_draw_index_, i);
      }
    }
    return true;
  }

  const bool try_cpu = host || cvars::execute_unclipped_draw_vs_on_cpu_for_psi_render_backend;
  // Without an estimate this maximum stays, and the min below brings it down to the full render
  // target height.
  uint32_t estimated = std::numeric_limits<uint32_t>::max();
  if (draw_extent_estimate_) {
    estimated = draw_extent_estimate_(try_cpu, vertex_shader);
  } else if (vertex_shader != nullptr) {
    estimated = draw_extent_estimator_.EstimateMaxY(try_cpu, *vertex_shader);
  }
  const uint32_t usable_height =
      std::min(estimated, ComputeRenderTargetHeight(pitch_tiles_32, msaa));

  // At most five entries: an insertion sort.
  for (uint32_t i = 1; i < entry_count; ++i) {
    for (uint32_t j = i; j > 0 && entries[j] < entries[j - 1]; --j) {
      std::swap(entries[j], entries[j - 1]);
    }
  }

  // Distances count tiles as a 64bpp render target uses them: after a 32bpp one, double.
  uint32_t clamp = 2 * tile_count;
  // The smallest gap limits all targets to the same number of rows. With 2048 tiles, a 32bpp
  // target at 0 and a 64bpp one at 400 have distances of 800 and 1648, so the clamp is 800: up to
  // 800 tiles for the 64bpp target and 400 for the 32bpp one.
  if (entry_count >= 2 && cvars::mrt_edram_used_range_clamp_to_min) {
    for (uint32_t i = 0; i < entry_count; ++i) {
      const uint32_t next_base =
          i + 1 < entry_count ? entries[i + 1].first : tile_count + entries[0].first;
      const uint32_t distance = (next_base - entries[i].first)
                                << uint32_t{!wide[entries[i].second]};
      clamp = std::min(clamp, distance);
    }
  }
  // Whole tile rows, rounded up: 720 lines at 1x with a pitch of 16 make 45 rows or 720 tiles, and
  // 1440 for a 64bpp target.
  const uint32_t rows_tiles = (usable_height * vertical_samples + 15) / 16 * pitch_tiles_32;

  std::array<RenderTargetKey, kSlotCount> keys{};
  std::array<uint32_t, kSlotCount> lengths{};
  std::array<RenderTarget*, kSlotCount> render_targets{};
  for (uint32_t i = 0; i < entry_count; ++i) {
    const auto [base, slot] = entries[i];
    const RenderTargetKey key =
        RenderTargetKey::Make(base, pitch_tiles_32, msaa, slot == kDepthIndex, formats[slot]);
    keys[slot] = key;
    if (host) {
      // Every target is obtained before the first ownership change below, so a failure returns
      // with no claim made.
      render_targets[slot] = GetOrCreateRenderTarget(key);
      if (render_targets[slot] == nullptr) {
        return false;
      }
    }
    // The last target's neighbour is the first one, a full ring further on; a single target has
    // the whole ring.
    const uint32_t next_base =
        i + 1 < entry_count ? entries[i + 1].first : tile_count + entries[0].first;
    // The smallest of the draw's own rows, the common clamp and the room up to the next base. The
    // last limit keeps claims from overlapping even when the clamp is switched off.
    lengths[slot] = std::min({wide[slot] ? rows_tiles * 2 : rows_tiles,
                              wide[slot] ? clamp : clamp / 2, next_base - base});
  }

  if (debug) {
    QOV_LOG_INFO(kLogGpu, "RT_CACHE draw={} bound role=depth {}", debug_draw_index_,
                 DescribeRenderTargetKey(keys[kDepthIndex]));
    for (uint32_t i = 0; i < 4; ++i) {
      QOV_LOG_INFO(kLogGpu, "RT_CACHE draw={} bound role=color{} {}", debug_draw_index_, i,
                   DescribeRenderTargetKey(keys[kColorIndexBase + i]));
    }
  }

  // The check has to run before the claims below, which replace the owners it looks at. One
  // barrier serves all slots, hence the break.
  if (!host) {
    for (uint32_t i = 0; i < entry_count; ++i) {
      const uint32_t slot = entries[i].second;
      if (OwnershipChangeNeedsTransfers(keys[slot], 0, lengths[slot])) {
        RequestInterlockBarrier();
        break;
      }
    }
  }
  for (uint32_t i = 0; i < entry_count; ++i) {
    const uint32_t slot = entries[i].second;
    ChangeOwnership(keys[slot], 0, lengths[slot], host ? &draw_transfers_[slot] : nullptr);
  }
  if (!host) {
    return true;
  }

  draw_render_targets_ = render_targets;
  // The kept set survives if each bound target already sits in the same slot and each leftover
  // entry shares the pitch and sample count. After a draw with depth and colour 0, one with colour
  // 0 alone can thus keep both.
  if (kept_render_targets_valid_) {
    bool keep = true;
    for (uint32_t slot = 0; slot < kSlotCount && keep; ++slot) {
      if (render_targets[slot] != nullptr) {
        keep = kept_render_targets_[slot] == render_targets[slot];
      } else if (!same_pitch_and_msaa(kept_render_targets_[slot])) {
        keep = false;
      } else {
        // An entry kept from an earlier draw stays where it is.
        continue;
      }
    }
    for (uint32_t slot = 0; slot < kSlotCount && keep; ++slot) {
      for (uint32_t other = slot + 1; other < kSlotCount && keep; ++other) {
        if (kept_render_targets_[slot] != nullptr &&
            kept_render_targets_[slot] == kept_render_targets_[other]) {
          keep = false;
        }
      }
    }
    if (keep) {
      return true;
    }
  }
  // Replaced as a whole, not merged: targets that this draw doesn't bind are dropped.
  kept_render_targets_ = draw_render_targets_;
  kept_render_targets_valid_ = true;
  return true;
}

}  // namespace qov::graphics
