// The decoding of a resolve (an EDRAM rectangle copied to guest memory) and the choice of the
// compute shader that performs it.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/fixed_point.h"
#include "core/logging.h"
#include "graphics/index_kernels.h"
#include "graphics/register_names.h"
#include "graphics/texture_format.h"
#include "graphics/texture_layout.h"
#include "graphics/trace_writer.h"
#include "graphics/util/draw.h"
#include "system/memory.h"

namespace qov::graphics::draw_util {

// GetCopyShader indexes this table with the enum, so the rows must stay in its order. The last two
// numbers are the group size as powers of two: 6 and 3 mean 64 by 8 pixels. The Y value is 3 in
// every row, and GetCopyShader counts groups of 8 rows without reading it, so another value there
// would need a change in that method.
const ResolveCopyShaderInfo kResolveCopyShaderInfo[size_t(ResolveCopyShader::kCount)] = {
    {"Resolve Copy Fast 32bpp 1x/2xMSAA", 0, 4, 4, 2, 6, 3},
    {"Resolve Copy Fast 32bpp 4xMSAA", 0, 4, 4, 2, 6, 3},
    {"Resolve Copy Fast 64bpp 1x/2xMSAA", 0, 4, 4, 3, 5, 3},
    {"Resolve Copy Fast 64bpp 4xMSAA", 0, 3, 4, 3, 5, 3},
    {"Resolve Copy Full 8bpp", 1, 2, 3, 0, 6, 3},
    {"Resolve Copy Full 16bpp", 1, 2, 3, 1, 5, 3},
    {"Resolve Copy Full 32bpp", 1, 2, 4, 2, 5, 3},
    {"Resolve Copy Full 64bpp", 1, 2, 4, 3, 5, 3},
    {"Resolve Copy Full 128bpp", 1, 2, 4, 4, 4, 3},
};

namespace {

constexpr uint32_t kColorInfoRegisters[4] = {reg::RB_COLOR_INFO, reg::RB_COLOR1_INFO,
                                             reg::RB_COLOR2_INFO, reg::RB_COLOR3_INFO};
// 2047 * 8, a multiple of 8, so a clamped height still divides evenly into height_div_8.
constexpr uint32_t kMaxResolveHeight = 16376;

// The left shift moves bit 14 to the sign bit and the arithmetic shift back copies it down: 0x7FFF
// gives -1 and 0x4000 gives -16384.
int32_t Signed15(uint32_t value) {
  return static_cast<int32_t>(value << 17) >> 17;
}

struct Box {
  int32_t x0, y0, x1, y1;
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
  std::string Text() const { return fmt::format("({},{}..{},{})", x0, y0, x1, y1); }
};

// Sample selects that the surface's sample count cannot give are replaced.
uint32_t ClampResolveSampleSelect(uint32_t select, xenos::MsaaSamples msaa, bool depth) {
  // Depth always ends with a select of 0 to 3, which lets GetCopyShader take a fast shader for
  // depth without testing the select. At 4x a depth select of 5 becomes 2, while 4, 6 and 7 become
  // 0; a colour select of 7 becomes 6. The result fits the three bits it gets in dest_coordinates.
  switch (msaa) {
    case xenos::MsaaSamples::k1X:
      return 0;
    case xenos::MsaaSamples::k2X:
      if (select == 2)
        return 0;
      if (select == 3)
        return 1;
      if (select <= 1)
        return select;
      return depth ? 0 : 4;
    default:
      if (!depth)
        return std::min(select, 6u);
      if (select <= 3)
        return select;
      return select == 5 ? 2 : 0;
  }
}

std::atomic<uint64_t> pitch_overflow_count{0};

// Empty resolves already logged: at most 32 signatures, under their own lock.
std::mutex empty_resolve_mutex;
// The caller must hold empty_resolve_mutex for as long as it uses the reference.
std::vector<std::array<uint32_t, 80>>& EmptyResolveSignatures() {
  static std::vector<std::array<uint32_t, 80>> signatures;
  return signatures;
}

}  // namespace

// Narrows the rectangle box by box (vertices, window offset, scissors, 8-pixel alignment, surface
// pitch, height), then derives the destination address and range and the EDRAM position from the
// last box. GetCopyShader and ResolveTileSpan unpack the fields packed here. On false, coordinates
// and height_div_8 are 0 and the fields after rb_copy_control otherwise keep what the caller
// passed.
bool GetResolveInfo(const RegisterFile& regs, const memory::Memory& memory,
                    TraceWriter& trace_writer, uint32_t scale_x, uint32_t scale_y,
                    bool host_rg16_range_reduced, bool host_rgba16_range_reduced,
                    ResolveInfo& info) {
  info.coordinates = 0;
  info.height_div_8 = 0;
  const uint32_t copy_control = regs.Get(reg::RB_COPY_CONTROL);
  info.rb_copy_control = copy_control;
  const uint32_t copy_command = (copy_control >> 20) & 3;
  if (copy_command == 2 || copy_command == 3) {
    QOV_LOG_ERROR(kLogGpu,
                  "Unsupported resolve copy command {}. Report the game to Ombrel developers",
                  copy_command);
    return false;
  }

  const uint32_t fetch0 = regs.Get(reg::SHADER_CONSTANT_FETCH_00_0);
  const uint32_t fetch1 = regs.Get(reg::SHADER_CONSTANT_FETCH_00_0 + 1);
  // Type 3 in the low bits marks a vertex fetch constant, and the size must be 6 dwords: three
  // vertices of two floats, 24 bytes.
  if ((fetch0 & 3) != 3 || ((fetch1 >> 2) & 0xFFFFFF) != 6) {
    QOV_LOG_ERROR(kLogGpu, "Unsupported resolve vertex buffer format");
    return false;
  }
  const uint32_t vertex_address = fetch0 & 0x1FFFFFFC;
  // The loop below copies all 24 bytes from host memory, so the whole range has to fit, not just
  // its start.
  if (!xenos::InPhysicalView(vertex_address, 24)) {
    QOV_LOG_ERROR(kLogGpu,
                  "Dropping a resolve whose vertices at 0x{:08X} run past the end of guest "
                  "physical memory",
                  vertex_address);
    return false;
  }
  trace_writer.WriteMemoryRead(vertex_address, 24);
  float vertices[6];
  {
    const uint8_t* source = memory.PhysicalToHost(vertex_address);
    for (uint32_t i = 0; i < 6; ++i) {
      uint32_t word;
      std::memcpy(&word, source + 4 * i, 4);
      vertices[i] = std::bit_cast<float>(index::SwapWord(word, fetch1 & 3));
    }
  }

  const uint32_t vtx_cntl = regs.Get(reg::PA_SU_VTX_CNTL);
  const float half_pixel = (vtx_cntl & 1) ? 0.0f : 0.5f;
  int32_t fixed[6];
  for (uint32_t i = 0; i < 6; ++i) {
    // Adding 127 of 256 before the shift rounds to nearest with exact halves going down: 10.5 is
    // 2688, and (2688 + 127) >> 8 is 10. A pixel whose centre lies on the left edge is therefore
    // in, and one whose centre lies on the right edge is out. With the half pixel added, a vertex
    // at 1280 becomes 1280.5 and still gives 1280.
    fixed[i] = (FloatToFixed16p8(vertices[i] + half_pixel) + 127) >> 8;
  }
  const Box vertex_box{
      std::min({fixed[0], fixed[2], fixed[4]}), std::min({fixed[1], fixed[3], fixed[5]}),
      std::max({fixed[0], fixed[2], fixed[4]}), std::max({fixed[1], fixed[3], fixed[5]})};

  const uint32_t mode_control = regs.Get(reg::PA_SU_SC_MODE_CNTL);
  const uint32_t window_offset = regs.Get(reg::PA_SC_WINDOW_OFFSET);
  const int32_t offset_x = Signed15(window_offset & 0x7FFF);
  const int32_t offset_y = Signed15((window_offset >> 16) & 0x7FFF);
  const bool offset_enabled = (mode_control & (1u << 16)) != 0;
  Box offset_box = vertex_box;
  if (offset_enabled) {
    offset_box = {vertex_box.x0 + offset_x, vertex_box.y0 + offset_y, vertex_box.x1 + offset_x,
                  vertex_box.y1 + offset_y};
  }

  const uint32_t window_tl = regs.Get(reg::PA_SC_WINDOW_SCISSOR_TL);
  const uint32_t window_br = regs.Get(reg::PA_SC_WINDOW_SCISSOR_BR);
  const uint32_t screen_tl = regs.Get(reg::PA_SC_SCREEN_SCISSOR_TL);
  const uint32_t screen_br = regs.Get(reg::PA_SC_SCREEN_SCISSOR_BR);
  // A separate switch from offset_enabled: bit 16 of PA_SU_SC_MODE_CNTL moves the vertices, while
  // bit 31 here stops the offset for the window scissor. The screen scissor is not moved in either
  // case.
  const bool scissor_offset = !(window_tl & (1u << 31));
  const int32_t scissor_offset_x = scissor_offset ? offset_x : 0;
  const int32_t scissor_offset_y = scissor_offset ? offset_y : 0;
  const int32_t lo_x = std::max({static_cast<int32_t>(window_tl & 0x3FFF) + scissor_offset_x, 0,
                                 Signed15(screen_tl & 0x7FFF)});
  const int32_t lo_y =
      std::max({static_cast<int32_t>((window_tl >> 16) & 0x3FFF) + scissor_offset_y, 0,
                Signed15((screen_tl >> 16) & 0x7FFF)});
  // Raising the upper bound to the lower one meets the precondition of std::clamp, which is
  // undefined for lo > hi, and turns an inverted scissor into a zero-size one.
  const int32_t hi_x =
      std::max(lo_x, std::min(static_cast<int32_t>(window_br & 0x3FFF) + scissor_offset_x,
                              Signed15(screen_br & 0x7FFF)));
  const int32_t hi_y =
      std::max(lo_y, std::min(static_cast<int32_t>((window_br >> 16) & 0x3FFF) + scissor_offset_y,
                              Signed15((screen_br >> 16) & 0x7FFF)));
  const Box scissored_box{
      std::clamp(offset_box.x0, lo_x, hi_x), std::clamp(offset_box.y0, lo_y, hi_y),
      std::clamp(offset_box.x1, lo_x, hi_x), std::clamp(offset_box.y1, lo_y, hi_y)};
  // Grows the box outward to multiples of 8, the unit of the packed fields: 3 to 1277 becomes 0 to
  // 1280. The lower scissor bound of 0 means no coordinate is negative here.
  const Box aligned_box{scissored_box.x0 & 0x7FFFFFF8, scissored_box.y0 & 0x7FFFFFF8,
                        (scissored_box.x1 + 7) & 0x7FFFFFF8, (scissored_box.y1 + 7) & 0x7FFFFFF8};

  const uint32_t surface_info = regs.Get(reg::RB_SURFACE_INFO);
  const uint32_t msaa_value = (surface_info >> 16) & 3;
  if (msaa_value == 3) {
    QOV_LOG_ERROR(kLogGpu,
                  "{}x MSAA requested by the guest in a resolve, Xenos only supports up to 4x", 8);
    return false;
  }
  const auto msaa = static_cast<xenos::MsaaSamples>(msaa_value);
  const uint32_t surface_pitch = surface_info & 0x3FFF;
  // Rounding the pitch down keeps the clamped right edge a multiple of 8: a pitch of 1284 gives
  // 1280. The left edge is limited as well, so a box wholly past the pitch ends with width 0 and
  // takes the empty path.
  const int32_t p = static_cast<int32_t>(surface_pitch & ~uint32_t{7});
  Box pitch_box = aligned_box;
  const bool pitch_overflow = aligned_box.x1 > p;
  if (pitch_overflow) {
    pitch_box.x0 = std::min(pitch_box.x0, p);
    pitch_box.x1 = p;
  }
  Box final_box = pitch_box;
  // Rows 0 to 16383 are 0 to 16384 after alignment and are cut to 16376 here, losing the last 8
  // rows.
  const bool height_clamped =
      final_box.y1 - final_box.y0 >= static_cast<int32_t>(kMaxResolveHeight) + 1;
  if (height_clamped) {
    final_box.y1 = final_box.y0 + static_cast<int32_t>(kMaxResolveHeight);
  }

  const uint32_t dest_base_register = regs.Get(reg::RB_COPY_DEST_BASE);
  const uint32_t dest_pitch_register = regs.Get(reg::RB_COPY_DEST_PITCH);
  const uint32_t dest_info_register = regs.Get(reg::RB_COPY_DEST_INFO);

  if (final_box.Empty()) {
    const char* stage;
    // The first four tests look for the stage that turned a non-empty box into an empty one; the
    // later ones name the earliest box that was already empty. The order of the chain therefore
    // matters.
    if (!offset_box.Empty() && scissored_box.Empty()) {
      stage = "scissor clamp";
    } else if (!scissored_box.Empty() && aligned_box.Empty()) {
      stage = "resolve alignment";
    } else if (!aligned_box.Empty() && pitch_box.x0 >= pitch_box.x1) {
      stage = "surface-pitch clamp";
    } else if (final_box.x0 < final_box.x1 && final_box.y0 < pitch_box.y1 &&
               final_box.y0 >= final_box.y1) {
      stage = "height clamp";
    } else if (vertex_box.Empty()) {
      stage = "degenerate vertex coverage";
    } else if (offset_box.Empty()) {
      stage = "window-offset stage";
    } else if (scissored_box.Empty()) {
      stage = "scissor bounds (already empty at scissor input)";
    } else if (aligned_box.Empty()) {
      stage = "resolve-aligned bounds";
    } else if (pitch_box.x0 < pitch_box.x1) {
      stage = "other clamp or bounds stage (see coordinates)";
    } else {
      stage = "surface-pitch-clamped bounds";
    }
    // 42 words get filled: 6 vertex values, 12 registers and 6 boxes of 4. The rest stay 0, so
    // whole arrays can be compared. Vertices go in as bits, so a NaN equals itself and a repeat is
    // recognised.
    std::array<uint32_t, 80> signature{};
    size_t n = 0;
    for (float v : vertices)
      signature[n++] = std::bit_cast<uint32_t>(v);
    for (uint32_t value : {vtx_cntl, window_offset, mode_control, window_tl, window_br, screen_tl,
                           screen_br, surface_info, copy_control, dest_base_register,
                           dest_pitch_register, dest_info_register}) {
      signature[n++] = value;
    }
    for (const Box& box :
         {vertex_box, offset_box, scissored_box, aligned_box, pitch_box, final_box}) {
      for (int32_t v : {box.x0, box.y0, box.x1, box.y1})
        signature[n++] = static_cast<uint32_t>(v);
    }
    bool log = false;
    {
      std::lock_guard lock(empty_resolve_mutex);
      auto& signatures = EmptyResolveSignatures();
      // Past 32 signatures new ones are neither stored nor logged, which bounds both the table and
      // the log. The lock is released before the message is formatted.
      if (signatures.size() < 32 &&
          std::find(signatures.begin(), signatures.end(), signature) == signatures.end()) {
        signatures.push_back(signature);
        log = true;
      }
    }
    if (log) {
      QOV_LOG_WARN(
          kLogGpu,
          "Empty resolve is a zero-pixel no-op; region became empty at {}. "
          "guest_vertices=[{:.9g},{:.9g},{:.9g},{:.9g},{:.9g},{:.9g}] pix_center={} "
          "(PA_SU_VTX_CNTL={:08X}) window_offset=({}, {}) enabled={} (PA_SC_WINDOW_OFFSET={:08X}, "
          "PA_SU_SC_MODE_CNTL={:08X}) scissor=offset({}, {}) extent({}, {}) "
          "PA_SC_WINDOW_SCISSOR_TL/BR={:08X}/{:08X} PA_SC_SCREEN_SCISSOR_TL/BR={:08X}/{:08X} "
          "surface_pitch={} msaa={} (RB_SURFACE_INFO={:08X}) copy_command={} color_clear={} "
          "depth_clear={} (RB_COPY_CONTROL={:08X}) RB_COPY_DEST_BASE={:08X} "
          "RB_COPY_DEST_PITCH={:08X} (pitch={} height={}) RB_COPY_DEST_INFO={:08X}; bounds "
          "vertices={} window_offset:{}->{} scissor:{}->{} alignment:{}->{} "
          "surface_pitch:{}->{} height_limit:{}->{}",
          stage, vertices[0], vertices[1], vertices[2], vertices[3], vertices[4], vertices[5],
          vtx_cntl & 1, vtx_cntl, offset_x, offset_y, offset_enabled, window_offset, mode_control,
          lo_x, lo_y, hi_x - lo_x, hi_y - lo_y, window_tl, window_br, screen_tl, screen_br,
          surface_pitch, msaa_value, surface_info, copy_command, (copy_control >> 8) & 1,
          (copy_control >> 9) & 1, copy_control, dest_base_register, dest_pitch_register,
          dest_pitch_register & 0x3FFF, (dest_pitch_register >> 16) & 0x3FFF, dest_info_register,
          vertex_box.Text(), vertex_box.Text(), offset_box.Text(), offset_box.Text(),
          scissored_box.Text(), scissored_box.Text(), aligned_box.Text(), aligned_box.Text(),
          pitch_box.Text(), pitch_box.Text(), final_box.Text());
    }
    info.coordinates &= ~(uint32_t{0x7FF} << 5);
    info.height_div_8 = 0;
    // The clear bits in rb_copy_control are readable after this return, but the EDRAM and
    // destination fields were not set, so callers must test the size before using them.
    return true;
  }

  if (pitch_overflow) {
    // Logs the first 16 occurrences and then each 4096th. Relaxed order is enough, as the counter
    // guards no other data.
    const uint64_t occurrence = pitch_overflow_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (occurrence <= 16 || occurrence % 4096 == 0) {
      QOV_LOG_ERROR(kLogGpu,
                    "Resolve region {} <= x < {} is outside the surface pitch {} (occurrence {})",
                    aligned_box.x0, aligned_box.x1, p, occurrence);
    }
  }
  if (height_clamped) {
    QOV_LOG_ERROR(kLogGpu, "Resolve region {} <= y < {} is taller than {}", final_box.y0,
                  pitch_box.y1, kMaxResolveHeight);
  }

  const uint32_t x0 = static_cast<uint32_t>(final_box.x0);
  const uint32_t y0 = static_cast<uint32_t>(final_box.y0);
  const uint32_t x1 = static_cast<uint32_t>(final_box.x1);
  const uint32_t y1 = static_cast<uint32_t>(final_box.y1);
  info.height_div_8 = (y1 - y0) / 8;
  // The scales are capped at 7 to stay in their 3 bits, and the low 5 bits are added further down.
  // A width of 1280 at scale 2 by 2 gives 160 << 5 | 2 << 16 | 2 << 19 = 0x121400.
  info.coordinates = (((x1 - x0) / 8) & 0x7FF) << 5 | (std::min(scale_x, 7u) << 16) |
                     (std::min(scale_y, 7u) << 19);

  const bool is_depth = (copy_control & (1u << 2)) != 0;
  const uint32_t sample_select = (copy_control >> 4) & 7;
  const uint32_t effective_select = ClampResolveSampleSelect(sample_select, msaa, is_depth);
  if (effective_select != sample_select) {
    QOV_LOG_WARN(kLogGpu,
                 "Incorrect resolve sample selected for {}-sample {}: {}, treating like {}",
                 1u << msaa_value, is_depth ? "depth" : "color", sample_select, effective_select);
  }

  const uint32_t depth_info = regs.Get(reg::RB_DEPTH_INFO);
  uint32_t dest_format;
  if (is_depth) {
    dest_format = ((depth_info >> 16) & 1) ? uint32_t(xenos::TextureFormat::k_24_8_FLOAT)
                                           : uint32_t(xenos::TextureFormat::k_24_8);
  } else {
    dest_format = (dest_info_register >> 7) & 0x3F;
    uint32_t replacement = dest_format;
    if (dest_format == uint32_t(xenos::TextureFormat::k_8_A) ||
        dest_format == uint32_t(xenos::TextureFormat::k_8_B)) {
      replacement = uint32_t(xenos::TextureFormat::k_8);
    } else if (dest_format == uint32_t(xenos::TextureFormat::k_8_8_8_8_A)) {
      replacement = uint32_t(xenos::TextureFormat::k_8_8_8_8);
    }
    if (replacement != dest_format) {
      QOV_LOG_WARN(kLogGpu,
                   "Resolving to format {}, which is untested - treating like {}. Report the "
                   "game to Ombrel developers!",
                   TextureFormatInfo::Get(dest_format).name,
                   TextureFormatInfo::Get(replacement).name);
      dest_format = replacement;
    }
  }

  const uint32_t dest_pitch = dest_pitch_register & 0x3FFF;
  const uint32_t dest_height = (dest_pitch_register >> 16) & 0x3FFF;
  info.dest_coordinates =
      ((dest_pitch + 31) / 32) | ((dest_height + 31) / 32) << 10 | effective_select << 28;
  const TextureFormatInfo& dest_format_info = TextureFormatInfo::Get(dest_format);
  if (is_depth || dest_format_info.kind == TextureFormatKind::kUncompressed) {
    // The log2 of the bytes per pixel, 2 for 32 bits. The max keeps 0 from reaching countr_zero,
    // which would return 32.
    const uint32_t b =
        static_cast<uint32_t>(std::countr_zero(std::max(dest_format_info.bits_per_pixel / 8, 1u)));
    const bool is_3d = (dest_info_register & (1u << 3)) != 0;
    // In 2D the block is 128 by 128 pixels at 1 byte, 64 by 64 at 2 bytes and 32 by 32 from 4
    // bytes up; in 3D it is 64 by 32 at 1 byte and 32 by 32 above. At most 128 / 8 = 16 steps fit
    // in a block, so an offset needs 4 bits. With x0 = 72 at 1 byte in 2D, the offset is 9 and
    // dest_base is taken at X 0.
    const uint32_t block_x = 1u << (7 - std::min(b + uint32_t{is_3d}, 2u));
    const uint32_t block_y = is_3d ? 32 : 1u << (7 - std::min(b, 2u));
    info.dest_coordinates |=
        std::min((x0 % block_x) / 8, 15u) << 20 | std::min((y0 % block_y) / 8, 15u) << 24;
    const int32_t ax = static_cast<int32_t>(x0 & ~(block_x - 1));
    const int32_t ay = static_cast<int32_t>(y0 & ~(block_y - 1));
    const int32_t rx = static_cast<int32_t>(x0 & ~31u);
    const int32_t ry = static_cast<int32_t>(y0 & ~31u);
    uint32_t range_end;
    if (is_3d) {
      const uint32_t slice = (dest_info_register >> 4) & 7;
      info.dest_base = dest_base_register +
                       texture_layout::GetTiledOffset3D(ax, ay, 0, dest_pitch, dest_height, b);
      info.dest_range_start =
          dest_base_register +
          texture_layout::GetTiledOffset3D(rx, ry, slice & 3, dest_pitch, dest_height, b);
      range_end =
          dest_base_register + texture_layout::GetTiledAddressUpperBound3D(
                                   static_cast<int32_t>(x1), static_cast<int32_t>(y1),
                                   static_cast<int32_t>(slice + 1), dest_pitch, dest_height, b);
    } else {
      info.dest_base = dest_base_register + texture_layout::GetTiledOffset2D(ax, ay, dest_pitch, b);
      info.dest_range_start =
          dest_base_register + texture_layout::GetTiledOffset2D(rx, ry, dest_pitch, b);
      range_end = dest_base_register +
                  texture_layout::GetTiledAddressUpperBound2D(
                      static_cast<int32_t>(x1), static_cast<int32_t>(y1), dest_pitch, b);
    }
    info.dest_range_length =
        range_end >= info.dest_range_start ? range_end - info.dest_range_start : 0;
  } else {
    QOV_LOG_ERROR(kLogGpu, "Tried to resolve to format {}, which is not a ColorFormat",
                  dest_format_info.name);
    info.dest_base = dest_base_register;
    info.dest_range_start = dest_base_register;
    info.dest_range_length = 0;
  }

  // Where the rectangle lies in EDRAM. The first tile is reduced modulo the tile count, and its
  // twelfth bit travels in bit 30 of the info words, so that with 4096 tiles a resolve reaches
  // the upper half of EDRAM that render targets extend into.
  const uint32_t tile_count = xenos::GetEdramTileCount();
  // EDRAM is addressed in samples: 4x has two per pixel across, and 2x and 4x have two down. A
  // tile is 80 by 16 samples. At 4x a pitch of 1280 gives (2560 + 79) / 80 = 32 tiles, and the
  // corner (160, 32) becomes sample (320, 64), tile 4 * 32 + 4 = 132. The mask below acts as a
  // modulo because the tile count is a power of two.
  const uint32_t horizontal = msaa == xenos::MsaaSamples::k4X ? 2 : 1;
  const uint32_t vertical = msaa == xenos::MsaaSamples::k1X ? 1 : 2;
  const uint32_t xs = x0 * horizontal;
  const uint32_t ys = y0 * vertical;
  const uint32_t pitch_tiles = (surface_pitch * horizontal + 79) / 80;
  const uint32_t tile_offset = ((ys / 16) * pitch_tiles + xs / 80) & (tile_count - 1);
  // The shift turns samples back into 8-pixel units, which are 16 samples wide at 4x. At 1x the
  // remainder is at most 72, giving 9. The Y offset can be 1 at 1x alone: with more samples ys is
  // a multiple of 16.
  info.coordinates |= ((xs % 80) >> (msaa == xenos::MsaaSamples::k4X ? 4 : 3)) & 0xF;
  info.coordinates |= (((ys % 16) >> (msaa == xenos::MsaaSamples::k1X ? 3 : 4)) & 1) << 4;
  // Tile 2053 (0x805) puts 5 in bits 13 to 23 and 1 in bit 30; EdramInfoBaseTiles joins them
  // again.
  auto first_tile_bits = [](uint32_t tile) {
    return (tile & 0x7FF) << 13 | ((tile >> 11) & 1) << kEdramInfoBaseHighBit;
  };
  // The last two tests are the ones ComputeHostViewport uses for its half-pixel shift, so the fill
  // is asked for only where that shift applies and a scale is above 1. The two conditions must
  // change together.
  const bool fill_half_pixel = (scale_x >= 2 || scale_y >= 2) &&
                               cvars::resolve_resolution_scale_fill_half_pixel_offset &&
                               cvars::half_pixel_offset && !(vtx_cntl & 1);
  const uint32_t fill_bit = uint32_t{fill_half_pixel} << 29;

  // A colour copy can clear depth as well, so bit 9 also fills in the depth position.
  if (is_depth || (copy_control & (1u << 9))) {
    info.depth_base_tile = depth_info & 0x7FF;
    info.depth_edram_info =
        (pitch_tiles & 0x1FF) | msaa_value << 10 | 1u << 12 |
        first_tile_bits((tile_offset + info.depth_base_tile) & (tile_count - 1)) |
        ((depth_info >> 16) & 1) << 24 | fill_bit;
  } else {
    info.depth_base_tile = 0;
    info.depth_edram_info = 0;
  }

  uint32_t dest_info = (dest_info_register & ~(uint32_t{0x3F} << 7)) | dest_format << 7;
  uint32_t color_format = 0;
  if (!is_depth) {
    const uint32_t color_info = regs.Get(kColorInfoRegisters[copy_control & 3]);
    color_format = (color_info >> 16) & 0xF;
    // Formats 5, 7 and 15 take 64 bits per pixel and so twice the tiles. Pitch and offset are
    // doubled, but the base is not, as it already counts tiles; the sum is reduced again because
    // it can pass the tile count.
    const uint32_t wide = ((color_format & 0xD) == 5 || color_format == 15) ? 1 : 0;
    info.color_base_tile = color_info & 0x7FF;
    info.color_edram_info =
        ((pitch_tiles << wide) & 0x3FF) | msaa_value << 10 |
        first_tile_bits(((tile_offset << wide) + info.color_base_tile) & (tile_count - 1)) |
        color_format << 24 | wide << 28 | fill_bit;
    const int32_t bias = static_cast<int32_t>(dest_info_register << 10) >> 26;
    if ((color_format == uint32_t(xenos::ColorRenderTargetFormat::k_16_16) &&
         host_rg16_range_reduced) ||
        (color_format == uint32_t(xenos::ColorRenderTargetFormat::k_16_16_16_16) &&
         host_rgba16_range_reduced)) {
      // A range-reduced host target holds 1/32 of the guest value, and adding 5 to the exponent
      // bias multiplies by 2^5 = 32. The signed 6-bit field ends at 31, so a bias of 28 becomes
      // 31, while -1 becomes 4.
      const int32_t new_bias = std::min(bias + 5, 31);
      dest_info = (dest_info & ~(uint32_t{0x3F} << 16)) | (static_cast<uint32_t>(new_bias) & 0x3F)
                                                              << 16;
    }
  } else {
    info.color_base_tile = 0;
    info.color_edram_info = 0;
    dest_info &= ~(1u << 24);
  }
  info.dest_info = dest_info;
  info.depth_clear = regs.Get(reg::RB_DEPTH_CLEAR);
  info.color_clear = regs.Get(reg::RB_COLOR_CLEAR);
  info.color_clear_lo = regs.Get(reg::RB_COLOR_CLEAR_LO);

  QOV_LOG_TRACE(kLogGpu,
                "Resolve: {},{} <= x,y < {},{}, {} -> {} at 0x{:08X} (potentially modified memory "
                "range 0x{:08X} to 0x{:08X})",
                x0, y0, x1, y1,
                is_depth ? xenos::GetDepthRenderTargetFormatName((depth_info >> 16) & 1)
                         : xenos::GetColorRenderTargetFormatName(color_format),
                dest_format_info.name, dest_base_register, info.dest_range_start,
                info.dest_range_start + info.dest_range_length);
  return true;
}

// Needs the fields of a GetResolveInfo call that returned true with a nonzero size. The group
// counts use the scales passed here while the shader gets those packed in coordinates, so both
// calls must be given the same scales.
ResolveCopyShader ResolveInfo::GetCopyShader(uint32_t scale_x, uint32_t scale_y,
                                             ResolveCopyConstants& constants,
                                             uint32_t& group_count_x,
                                             uint32_t& group_count_y) const {
  const bool is_depth = IsCopyingDepth();
  const uint32_t edram_info = is_depth ? depth_edram_info : color_edram_info;
  ResolveCopyShader shader = ResolveCopyShader::kNone;
  bool fast = is_depth;
  const uint32_t dest_format = (dest_info >> 7) & 0x3F;
  // A colour copy can move the bits unchanged when there is no exponent bias, the select is below
  // 4 and the two formats form one of the pairs below. A pair not listed falls through to a full
  // conversion.
  if (!is_depth && ((dest_info >> 16) & 0x3F) == 0 && ((dest_coordinates >> 28) & 7) < 4) {
    using C = xenos::ColorRenderTargetFormat;
    using T = xenos::TextureFormat;
    auto to = [dest_format](std::initializer_list<T> formats) {
      return std::any_of(formats.begin(), formats.end(),
                         [dest_format](T f) { return uint32_t(f) == dest_format; });
    };
    switch (static_cast<C>(EdramInfoFormat(color_edram_info))) {
      case C::k_8_8_8_8:
      case C::k_8_8_8_8_GAMMA:
        fast = to({T::k_8_8_8_8, T::k_8_8_8_8_A, T::k_8_8_8_8_AS_16_16_16_16});
        break;
      case C::k_2_10_10_10:
      case C::k_2_10_10_10_AS_10_10_10_10:
        fast = to({T::k_2_10_10_10, T::k_2_10_10_10_AS_16_16_16_16});
        break;
      case C::k_16_16_FLOAT:
        fast = to({T::k_16_16_FLOAT});
        break;
      case C::k_16_16_16_16_FLOAT:
        fast = to({T::k_16_16_16_16_FLOAT});
        break;
      case C::k_32_FLOAT:
        fast = to({T::k_32_FLOAT});
        break;
      case C::k_32_32_FLOAT:
        fast = to({T::k_32_32_FLOAT});
        break;
      default:
        break;
    }
  }
  if (fast) {
    // Relies on the order of the first four enum values: 64bpp adds 2 and 4x adds 1, so a 64bpp
    // colour copy at 4x gives 3, kFast64bpp4xMSAA. Depth never adds the 2.
    shader = static_cast<ResolveCopyShader>(
        2 * uint32_t{!is_depth && EdramInfoIs64bpp(color_edram_info)} +
        uint32_t{EdramInfoMsaa(edram_info) == xenos::MsaaSamples::k4X});
  } else {
    switch (TextureFormatInfo::Get(dest_format).bits_per_pixel) {
      case 8:
        shader = ResolveCopyShader::kFull8bpp;
        break;
      case 16:
        shader = ResolveCopyShader::kFull16bpp;
        break;
      case 32:
        shader = ResolveCopyShader::kFull32bpp;
        break;
      case 64:
        shader = ResolveCopyShader::kFull64bpp;
        break;
      case 128:
        shader = ResolveCopyShader::kFull128bpp;
        break;
      default:
        break;
    }
  }
  constants = {edram_info, coordinates, dest_info, dest_coordinates, dest_base};
  if (shader == ResolveCopyShader::kNone) {
    QOV_LOG_ERROR(kLogGpu, "No resolve copy compute shader for the provided configuration");
    group_count_x = 0;
    group_count_y = 0;
    return shader;
  }
  const uint32_t w = kResolveCopyShaderInfo[uint32_t(shader)].group_size_x_log2;
  const uint32_t width = width_div_8() * 8;
  // Groups round up over the scaled width: 1288 pixels at scale 1 with 64 per group need 21. Each
  // group covers 8 rows, so a height of 720 at scale 2 needs 90 * 2 = 180.
  group_count_x = (width * scale_x + (1u << w) - 1) >> w;
  group_count_y = scale_y * (height_div_8 & 0x1FFFFFFF);
  return shader;
}

void ResolveTileSpan(uint32_t edram_info, uint32_t coordinates, uint32_t height_div_8,
                     uint32_t& first_tile, uint32_t& width_tiles, uint32_t& rows) {
  // A unit of 8 pixels is 8 samples wide, or 16 at 4x, and 64bpp doubles that again. Down, it is 8
  // samples at 1x and 16 otherwise.
  const uint32_t x_shift = ((edram_info & (1u << 11)) ? 4 : 3) + ((edram_info >> 28) & 1);
  const uint32_t y_shift = (edram_info & (3u << 10)) ? 4 : 3;
  const uint32_t x_offset = coordinates & 0xF;
  const uint32_t y_offset = (coordinates >> 4) & 1;
  const uint32_t width_div_8 = (coordinates >> 5) & 0x7FF;
  // At 64bpp the stored X offset can pass a whole tile: an offset of 9 at 1x is 9 << 4 = 144, so
  // one column is skipped. With a width of 2 units, (176 + 79) / 80 - 1 leaves 2 tiles.
  const uint32_t skipped_columns = (x_offset << x_shift) / 80;
  const uint32_t skipped_rows = (y_offset << y_shift) / 16;
  first_tile = EdramInfoBaseTiles(edram_info) + EdramInfoPitchTiles(edram_info) * skipped_rows +
               skipped_columns;
  width_tiles = (((x_offset + width_div_8) << x_shift) + 79) / 80 - skipped_columns;
  rows = (((height_div_8 + y_offset) << y_shift) + 15) / 16 - skipped_rows;
}

}  // namespace qov::graphics::draw_util
