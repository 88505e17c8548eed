// The primitive processor's set-up, its built-in index buffer and the per-draw decision. The
// converted-index cache is in primitive_processor_cache.cc.

#include "graphics/primitive_processor.h"

#include <algorithm>
#include <cstring>

#include "core/logging.h"
#include "graphics/primitive_processor_cache.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/shared_memory.h"
#include "graphics/trace_writer.h"
#include "graphics/xenos.h"

// The three force options are read in InitializeCommon only, so a change takes effect at the next
// initialization, not at the next draw.
QOV_DEFINE_BOOL(force_convert_line_loops_to_strips, false, "Force convert line loops to strips",
                "GPU");
QOV_DEFINE_BOOL(force_convert_quad_lists_to_triangle_lists, false,
                "Force convert quad lists to triangle lists", "GPU");
QOV_DEFINE_BOOL(force_convert_triangle_fans_to_lists, false, "Force convert triangle fans to lists",
                "GPU");
QOV_DEFINE_INT32(primitive_processor_cache_min_indices, 0,
                 "Minimum indices for primitive processor cache", "GPU");
QOV_CVAR_RANGE(primitive_processor_cache_min_indices, 0, 1000000);

namespace qov::graphics {

namespace {

using xenos::PrimitiveType;

// Being constexpr, this lets the enum's values serve as case labels against the raw type number
// taken from the register.
constexpr uint32_t P(PrimitiveType type) {
  return static_cast<uint32_t>(type);
}

// The 24-bit reset index brought into the guest's byte order of the index data.
uint32_t ResetIndexInGuestOrder(uint32_t value, uint32_t swap_mode) {
  // Swapping the one reset value lets the scans compare raw guest data without swapping each
  // index. 0x1234 becomes 0x3412 in mode 1 (8-in-16) and 0x34120000 in mode 2 (8-in-32).
  return index::SwapWord(value & 0xFFFFFF, swap_mode);
}

// The 24-bit mask of 32-bit indices in the guest's byte order.
constexpr uint32_t kIndexMasks[4] = {0x00FFFFFF, 0xFF00FFFF, 0xFFFFFF00, 0xFFFF00FF};

// The swap mode of the index data (VGT_DMA_SIZE bits 30-31). The 32-bit modes make no sense for
// 16-bit indices: 8-in-32 becomes 8-in-16 and 16-in-32 none.
uint32_t GuestSwapMode(bool is_32bit, uint32_t swap_mode) {
  // Callers pass the top two bits of a 32-bit register, so the mode is 0 to 3. After this
  // function, 16-bit data has mode 0 or 1 only, which later steps rely on when they widen indices.
  if (is_32bit || swap_mode < 2)
    return swap_mode;
  QOV_LOG_WARN(kLogGpu,
               "Primitive processor: 32-bit endian swap mode {} is used for 16-bit indices. This "
               "shouldn't normally be happening, but report the game to Ombrel developers for "
               "investigation of the intended behavior (ignore or actually swap across adjacent "
               "indices)! Currently disabling the swap for 16-and-32 and replacing 8-in-32 with "
               "8-in-16.",
               swap_mode);
  return swap_mode == 2 ? 1 : 0;
}

}  // namespace

// The index kernels are picked once here and then used by every scan and conversion.
PrimitiveProcessor::PrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory,
                                       TraceWriter& trace_writer, SharedMemory& shared_memory)
    : register_file_(register_file),
      memory_(memory),
      trace_writer_(trace_writer),
      shared_memory_(shared_memory),
      kernels_(index::FastKernels()) {
  std::fill(std::begin(cache_bucket_heads_), std::end(cache_bucket_heads_), UINT64_MAX);
}

// Decides which guest primitives the host can't draw as they are, then lays out and fills one
// built-in index buffer for those that static indices can serve. Line loops need no room in it,
// since an auto-indexed loop is drawn as a non-indexed strip. Must run before Process, which reads
// these flags and offsets.
bool PrimitiveProcessor::InitializeCommon(bool full_32bit_indices, bool triangle_fans_supported,
                                          bool line_loops_supported, bool quad_lists_supported,
                                          bool point_sprites_supported_without_vs_expansion,
                                          bool rectangle_lists_supported_without_vs_expansion) {
  full_32bit_indices_ = full_32bit_indices;
  convert_triangle_fans_ = !triangle_fans_supported || cvars::force_convert_triangle_fans_to_lists;
  convert_line_loops_ = !line_loops_supported || cvars::force_convert_line_loops_to_strips;
  convert_quad_lists_ = !quad_lists_supported || cvars::force_convert_quad_lists_to_triangle_lists;
  expand_point_sprites_ = !point_sprites_supported_without_vs_expansion;
  expand_rectangle_lists_ = !rectangle_lists_supported_without_vs_expansion;

  uint64_t size = 0;
  uint32_t expansion_primitives = 0;
  // Points and rectangles share one pattern of four corners per primitive. Only the length
  // differs: a draw has at most 65535 vertices, which makes up to 65535 points but only 21845
  // rectangles.
  if (expand_point_sprites_ || expand_rectangle_lists_) {
    expansion_primitives =
        expand_point_sprites_ ? kExpansionPrimitivesAll : kExpansionPrimitivesRectangles;
    builtin_expansion_offset_ = 0;
    // Each primitive takes four indices, with one restart between neighbours and none at the end,
    // hence 5 * N - 1. Two primitives need 9 indices, or 36 bytes. The 32-bit part comes first so
    // that the 16-bit parts after it are aligned without padding.
    size += (uint64_t{5} * expansion_primitives - 1) * 4;
  }
  if (convert_triangle_fans_) {
    builtin_fan_offset_ = size;
    size += uint64_t{kBuiltinFanIndexCount} * 2;
  }
  if (convert_quad_lists_) {
    builtin_quad_offset_ = size;
    size += uint64_t{kBuiltinQuadIndexCount} * 2;
  }
  // The host draws everything natively or without indices, so no buffer is created and the offsets
  // are not set here.
  if (size == 0) {
    return true;
  }
  // Writes each part at the offset recorded above and must stay in step with the sizes added
  // there, because it does no bounds check of its own.
  auto filler = [this, expansion_primitives](void* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Offset 0 is a real position, so an absent part is told by kNoOffset and not by zero.
    if (builtin_expansion_offset_ != kNoOffset) {
      auto* out = reinterpret_cast<uint32_t*>(bytes + builtin_expansion_offset_);
      for (uint32_t i = 0; i < 4; ++i) {
        *out++ = i;
      }
      // Primitive 1 adds 0xFFFFFFFF, 4, 5, 6, 7. An index thus carries the primitive in index / 4
      // and the corner in index % 4.
      for (uint32_t i = 1; i < expansion_primitives; ++i) {
        *out++ = 0xFFFFFFFF;
        for (uint32_t j = 0; j < 4; ++j) {
          *out++ = 4 * i + j;
        }
      }
    }
    if (builtin_fan_offset_ != kNoOffset) {
      auto* out = reinterpret_cast<uint16_t*>(bytes + builtin_fan_offset_);
      // Triangle k is k + 1, k + 2, 0: first 1, 2, 0, then 2, 3, 0. Putting the fan's centre last
      // only rotates the triangle, so its winding is kept. The pattern doesn't depend on the
      // vertex count, so a shorter fan draws a prefix of it.
      for (uint32_t k = 0; k < kBuiltinFanIndexCount / 3; ++k) {
        *out++ = static_cast<uint16_t>(k + 1);
        *out++ = static_cast<uint16_t>(k + 2);
        *out++ = 0;
      }
    }
    if (builtin_quad_offset_ != kNoOffset) {
      auto* out = reinterpret_cast<uint16_t*>(bytes + builtin_quad_offset_);
      // Splits each quad along the diagonal from its first to its third vertex. Quad 1 gives 4, 5,
      // 6 and 4, 6, 7.
      for (uint32_t q = 0; q < kBuiltinQuadIndexCount / 6; ++q) {
        const auto b = static_cast<uint16_t>(4 * q);
        const uint16_t triangles[6] = {
            b, static_cast<uint16_t>(b + 1), static_cast<uint16_t>(b + 2),
            b, static_cast<uint16_t>(b + 2), static_cast<uint16_t>(b + 3)};
        std::memcpy(out, triangles, sizeof(triangles));
        out += 6;
      }
    }
  };
  // On failure the common state is torn down here, before the caller sees false.
  if (!InitializeBuiltinIndexBuffer(size, filler)) {
    ShutdownCommon();
    return false;
  }
  return true;
}

// Turns the index buffer registers into a physical address and a byte size. It runs before any
// code touches the data, since GuestIndices itself checks nothing.
bool PrimitiveProcessor::LocateGuestIndices(bool is_32bit, uint32_t n, uint32_t& base,
                                            uint32_t& byte_size) const {
  const uint32_t element_size = is_32bit ? 4 : 2;
  // A guest physical address is the low 29 bits of the GPU address; a buffer whose end passes
  // the end of physical memory is refused.
  base = (register_file_.Get(reg::VGT_DMA_BASE) & 0x1FFFFFFF) & ~(element_size - 1);
  // The count comes from a 16-bit field, so this is at most 262140 and can't overflow.
  byte_size = n * element_size;
  if (!xenos::InPhysicalView(base, byte_size)) {
    QOV_LOG_ERROR(kLogGpu,
                  "Primitive processor: Index buffer at 0x{:08X}, 0x{:X} bytes required, is out of "
                  "the physical memory bounds",
                  base, byte_size);
    return false;
  }
  return true;
}

// Expects a base that LocateGuestIndices has accepted for the whole range to be read. The data
// behind the pointer is still in guest byte order.
const uint8_t* PrimitiveProcessor::GuestIndices(uint32_t base) const {
  return memory_.PhysicalToHost(base);
}

// Decides how one guest draw is issued on the host, in three stages: choose the host primitive and
// vertex shader type, settle the vertex count, then find or build the indices. On false the draw
// can't be issued, and the result may be only partly filled in.
bool PrimitiveProcessor::Process(PrimitiveProcessingResult& result) {
  const uint32_t initiator = register_file_.Get(reg::VGT_DRAW_INITIATOR);
  const uint32_t p = initiator & 0x3F;
  const uint32_t source_select = (initiator >> 6) & 3;
  const uint32_t major_mode = (initiator >> 8) & 3;
  const uint32_t tessellation_mode = register_file_.Get(reg::VGT_HOS_CNTL) & 3;
  // Primitive types from 16 up count as explicit even when the major mode field is 0. The output
  // path register matters only for explicit draws; for others its value is ignored.
  const bool explicit_major = major_mode != 0 || p >= 16;
  const bool tessellated =
      explicit_major && (register_file_.Get(reg::VGT_OUTPUT_PATH_CNTL) & 3) == 1;

  uint32_t host_type = p;
  HostVertexShaderType vs_type = HostVertexShaderType::Vertex;
  // A tessellated draw keeps host_type equal to the guest type, so the later steps never convert
  // its primitives. Triangle and quad lists are accepted in modes 0 and 1 only.
  if (tessellated) {
    bool supported = true;
    switch (p) {
      case P(PrimitiveType::kTriangleList):
        supported = tessellation_mode <= 1;
        vs_type = HostVertexShaderType::TriangleDomainControlPointIndexed;
        break;
      case P(PrimitiveType::kQuadList):
        supported = tessellation_mode <= 1;
        vs_type = HostVertexShaderType::QuadDomainControlPointIndexed;
        break;
      case P(PrimitiveType::kTrianglePatch):
        vs_type = HostVertexShaderType::TriangleDomainPatchIndexed;
        break;
      case P(PrimitiveType::kQuadPatch):
        vs_type = HostVertexShaderType::QuadDomainPatchIndexed;
        break;
      default:
        supported = false;
        break;
    }
    if (!supported) {
      QOV_LOG_ERROR(kLogGpu,
                    "Primitive processor: Unsupported tessellation mode {} for primitive type {}. "
                    "Report the game to Ombrel developers!",
                    tessellation_mode, p);
      return false;
    }
  } else {
    switch (p) {
      // Changing host_type away from p is what later requests a conversion. Points and rectangles
      // also change the shader type, because the shader has to build the corners, and so they take
      // the expansion branch below.
      case P(PrimitiveType::kPointList):
        if (expand_point_sprites_) {
          host_type = P(PrimitiveType::kTriangleStrip);
          vs_type = HostVertexShaderType::PointListAsTriangleStrip;
        }
        break;
      case P(PrimitiveType::kLineList):
      case P(PrimitiveType::kLineStrip):
      case P(PrimitiveType::kTriangleList):
      case P(PrimitiveType::kTriangleStrip):
        break;
      case P(PrimitiveType::kTriangleFan):
        if (convert_triangle_fans_)
          host_type = P(PrimitiveType::kTriangleList);
        break;
      case P(PrimitiveType::kRectangleList):
        if (expand_rectangle_lists_) {
          host_type = P(PrimitiveType::kTriangleStrip);
          vs_type = HostVertexShaderType::RectangleListAsTriangleStrip;
        }
        break;
      case P(PrimitiveType::kLineLoop):
        if (convert_line_loops_)
          host_type = P(PrimitiveType::kLineStrip);
        break;
      case P(PrimitiveType::kQuadList):
        if (convert_quad_lists_)
          host_type = P(PrimitiveType::kTriangleList);
        break;
      default:
        QOV_LOG_ERROR(kLogGpu,
                      "Primitive processor: Unsupported primitive type {}. Report the game to "
                      "Ombrel developers!",
                      p);
        return false;
    }
  }

  uint32_t n = initiator >> 16;
  // Only draws that fetch indices are limited by the buffer. The limit comes before any byte size
  // is computed, so a draw of 100 indices from a buffer of 60 locates and reads just 60. The top
  // two bits of the register are the swap mode and are masked off.
  if (source_select == 0) {
    const uint32_t dma_size = register_file_.Get(reg::VGT_DMA_SIZE) & 0xFFFFFF;
    if (n > dma_size) {
      QOV_LOG_WARN(kLogGpu,
                   "Primitive processor: {} vertices attempted to be drawn with an index buffer "
                   "only containing {}. Should be fetching zero indices instead of overflowing "
                   "ones, but this is a rare situation, so not handled yet. Report the game to "
                   "Ombrel developers!",
                   n, dma_size);
      n = dma_size;
    }
  }

  // Gives the result defaults for a plain draw without indices. The helpers below read the
  // primitive types and the tessellation mode from it and overwrite only what differs, so this has
  // to come first.
  result.guest_primitive_type = p;
  result.host_primitive_type = host_type;
  result.host_vertex_shader_type = vs_type;
  result.tessellation_mode = tessellation_mode;
  result.guest_index_count = n;
  result.host_draw_count = n;
  result.line_loop_closing_index = 0;
  result.index_source = IndexSource::kNone;
  result.guest_index_base = 0;
  result.host_index_format = 0;
  result.shader_index_endian = 0;
  result.host_primitive_reset = false;
  result.host_index_buffer_handle = kNoOffset;
  uint32_t guest_byte_size = 0;

  if (vs_type == HostVertexShaderType::PointListAsTriangleStrip ||
      vs_type == HostVertexShaderType::RectangleListAsTriangleStrip) {
    // Vertices that don't fill a rectangle are dropped: 7 vertices make 2 rectangles and 9 host
    // indices, while 3 points make 14.
    const uint32_t primitives =
        vs_type == HostVertexShaderType::PointListAsTriangleStrip ? n : n / 3;
    // Without the zero case, 5 * 0 - 1 would wrap to 0xFFFFFFFF indices.
    result.host_draw_count = primitives != 0 ? 5 * primitives - 1 : 0;
    result.host_index_format = 1;
    result.host_primitive_reset = true;
    result.host_index_buffer_handle = builtin_expansion_offset_;
    if (source_select == 2) {
      result.index_source = IndexSource::kBuiltinAuto;
    } else if (source_select == 0) {
      // The host index buffer holds only primitive and corner numbers here. The guest's own
      // indices are passed on by address and byte order, for the shader to fetch, and are never
      // read on the CPU.
      result.index_source = IndexSource::kBuiltinIndirect;
      const uint32_t initiator_32bit = (initiator >> 11) & 1;
      result.shader_index_endian =
          GuestSwapMode(initiator_32bit, register_file_.Get(reg::VGT_DMA_SIZE) >> 30);
      if (!LocateGuestIndices(initiator_32bit, n, result.guest_index_base, guest_byte_size))
        return false;
    } else {
      QOV_LOG_ERROR(kLogGpu,
                    "Primitive processor: Unsupported vertex index source {}. Report the game to "
                    "Ombrel developers!",
                    source_select);
      return false;
    }
  } else if (source_select == 2) {
    if (!ProcessAutoIndexed(result, n, tessellated))
      return false;
  } else if (source_select == 0) {
    if (!ProcessGuestIndices(result, n, tessellated, guest_byte_size))
      return false;
  } else {
    QOV_LOG_ERROR(kLogGpu,
                  "Primitive processor: Unsupported vertex index source {}. Report the game to "
                  "Ombrel developers!",
                  source_select);
    return false;
  }

  // These are the two sources where the GPU reads guest memory directly. Converted indices were
  // already read on the CPU, and the built-in ones don't come from the guest, so neither needs the
  // range resident.
  if (result.index_source == IndexSource::kGuest ||
      result.index_source == IndexSource::kBuiltinIndirect) {
    if (!shared_memory_.MakeRangeResident(result.guest_index_base, guest_byte_size)) {
      QOV_LOG_ERROR(kLogGpu,
                    "PrimitiveProcessor: Failed to request index buffer 0x{:08X}, 0x{:X} bytes "
                    "needed, in the shared memory",
                    result.guest_index_base, guest_byte_size);
      return false;
    }
  }
  return true;
}

// Handles draws whose indices are simply 0 to n - 1. As no guest data is involved, a conversion
// needs only the matching built-in part and a new count, with no scan and no cache.
bool PrimitiveProcessor::ProcessAutoIndexed(PrimitiveProcessingResult& result, uint32_t n,
                                            bool tessellated) {
  if (tessellated && result.tessellation_mode == 2) {
    QOV_LOG_ERROR(kLogGpu,
                  "Primitive processor: Adaptive tessellation requires 32-bit floating-point edge "
                  "tessellation factors in the index buffer, but no index buffer is provided by "
                  "the guest.");
    return false;
  }
  const uint32_t p = result.guest_primitive_type;
  // The defaults from Process already describe a non-indexed draw of n vertices.
  if (result.host_primitive_type == p) {
    return true;
  }
  switch (p) {
    case P(PrimitiveType::kTriangleFan):
      result.host_draw_count = index::HostCount(index::ConvertedType::kTriangleFan, n);
      result.index_source = IndexSource::kBuiltinAuto;
      result.host_index_buffer_handle = builtin_fan_offset_;
      break;
    case P(PrimitiveType::kQuadList):
      result.host_draw_count = index::HostCount(index::ConvertedType::kQuadList, n);
      result.index_source = IndexSource::kBuiltinAuto;
      result.host_index_buffer_handle = builtin_quad_offset_;
      break;
    case P(PrimitiveType::kLineLoop):
      // A non-indexed strip of n + 1 vertices whose last one the vertex shader maps back to 0.
      result.host_draw_count = index::HostCount(index::ConvertedType::kLineLoop, n);
      // With n = 4 the strip has vertices 0 to 4 and the shader reads 4 as 0, closing the loop.
      // Below two vertices there is nothing to close, and 0 leaves vertex 0 as it is.
      result.line_loop_closing_index = n >= 2 ? n : 0;
      break;
    default:
      break;
  }
  return true;
}

// Works out the byte order, the reset index and the location of the guest's indices, then passes
// them to one of two paths: ConvertGuestPrimitives when the primitive type changes,
// RewriteGuestIndices when only the index values may have to.
bool PrimitiveProcessor::ProcessGuestIndices(PrimitiveProcessingResult& result, uint32_t n,
                                             bool tessellated, uint32_t& guest_byte_size) {
  const uint32_t initiator = register_file_.Get(reg::VGT_DRAW_INITIATOR);
  const bool is_32bit = (initiator >> 11) & 1;
  const uint32_t p = result.guest_primitive_type;

  const uint32_t swap_mode = GuestSwapMode(is_32bit, register_file_.Get(reg::VGT_DMA_SIZE) >> 30);

  bool reset = false;
  uint32_t reset_index = 0;
  // Adaptive mode takes floating-point factors from this buffer, so it is kept apart from the
  // reset test: no value in it is a restart.
  if (tessellated && result.tessellation_mode == 2) {
    if (!is_32bit) {
      QOV_LOG_ERROR(kLogGpu,
                    "Primitive processor: Adaptive tessellation requires 32-bit floating-point "
                    "edge tessellation factors in the index buffer, but 16-bit index buffer is "
                    "provided by the guest.");
      return false;
    }
  } else if ((register_file_.Get(reg::PA_SU_SC_MODE_CNTL) & (1u << 21)) != 0 && !tessellated &&
             (p == P(PrimitiveType::kLineStrip) || p == P(PrimitiveType::kTriangleFan) ||
              p == P(PrimitiveType::kTriangleStrip) || p == P(PrimitiveType::kLineLoop))) {
    reset_index =
        ResetIndexInGuestOrder(register_file_.Get(reg::VGT_MULTI_PRIM_IB_RESET_INDX), swap_mode);
    // A 16-bit index can't equal a reset value above 0xFFFF, so restart is then off and the scan
    // is skipped. A 32-bit one can match any 24-bit value once masked.
    reset = is_32bit || reset_index < 0x10000;
  }

  if (!LocateGuestIndices(is_32bit, n, result.guest_index_base, guest_byte_size))
    return false;
  const uint32_t mask = is_32bit ? kIndexMasks[swap_mode] : 0xFFFF;
  result.host_index_format = is_32bit ? 1 : 0;
  result.shader_index_endian = swap_mode;

  if (result.host_primitive_type != p) {
    return ConvertGuestPrimitives(result, n, is_32bit, swap_mode, reset, reset_index, mask);
  }
  return RewriteGuestIndices(result, n, is_32bit, swap_mode, reset, reset_index, mask);
}

}  // namespace qov::graphics

namespace qov::graphics {

namespace {

// Takes over the part of the result that depends on the index contents. The guest type, count and
// base stay as this draw set them.
void ApplyCached(PrimitiveProcessingResult& result,
                 const PrimitiveProcessor::CachedResult& cached) {
  result.host_draw_count = cached.host_draw_count;
  result.index_source = cached.index_source;
  result.host_index_format = cached.host_index_format;
  result.shader_index_endian = cached.shader_index_endian;
  result.host_primitive_reset = cached.host_primitive_reset;
  result.host_index_buffer_handle = cached.host_index_buffer_handle;
}

// Filled by position, so the order here has to match the members of CachedResult. ApplyCached must
// copy back the same six values.
PrimitiveProcessor::CachedResult CachedPart(const PrimitiveProcessingResult& result) {
  return {result.host_draw_count,     result.index_source,         result.host_index_format,
          result.shader_index_endian, result.host_primitive_reset, result.host_index_buffer_handle};
}

}  // namespace

// Builds a list or strip from guest fans, loops or quads on the CPU. The data is first cut into
// runs at the guest's restarts, then each run is converted by itself, so no primitive spans a
// restart.
bool PrimitiveProcessor::ConvertGuestPrimitives(PrimitiveProcessingResult& result, uint32_t n,
                                                bool is_32bit, uint32_t swap_mode, bool reset,
                                                uint32_t reset_index, uint32_t mask) {
  const uint32_t base = result.guest_index_base;
  const uint32_t byte_size = n * (is_32bit ? 4 : 2);
  const uint32_t p = result.guest_primitive_type;
  const auto type = static_cast<index::ConvertedType>(p);
  // Done before the cache lookup, so the trace records the read on a hit as well.
  trace_writer_.WriteMemoryRead(base, byte_size);
  // The key holds everything that affects the output besides the data itself, including the
  // primitive type: the same indices give different results as a fan and as a loop.
  CacheTransaction transaction(
      *this, CacheKey::Make(base, n, is_32bit, swap_mode, reset, reset_index, p, false));
  if (transaction.hit()) {
    ApplyCached(result, transaction.result());
    return true;
  }

  const uint8_t* source = GuestIndices(base);
  const auto* source16 = reinterpret_cast<const uint16_t*>(source);
  const auto* source32 = reinterpret_cast<const uint32_t*>(source);
  // A scratch list kept between draws to reuse its storage. Sharing it means that two draws can't
  // be processed at once.
  ranges_.clear();
  bool has_reset = false;
  bool all_ones_is_vertex = false;
  if (reset) {
    if (is_32bit) {
      // The mask drops the top byte of each index, placed according to the swap mode, because only
      // 24 bits take part in the comparison.
      has_reset = kernels_.find_masked32(source32, n, reset_index, mask);
    } else if (type == index::ConvertedType::kLineLoop && reset_index != 0xFFFF) {
      // Loops also need to know whether 0xFFFF is used as a vertex, since it would restart a
      // 16-bit host strip. If 0xFFFF is itself the reset index it can't be a vertex, and the plain
      // search is enough.
      const index::ResetUse16 use = kernels_.analyze16(source16, n, uint16_t(reset_index));
      has_reset = use.reset;
      all_ones_is_vertex = use.all_ones;
    } else {
      has_reset = kernels_.find16(source16, n, uint16_t(reset_index));
    }
  }
  uint32_t host_count = 0;
  if (has_reset) {
    host_count = is_32bit
                     ? index::Split32(kernels_, type, source32, n, reset_index, mask, ranges_)
                     : index::Split16(kernels_, type, source16, n, uint16_t(reset_index), ranges_);
  } else {
    host_count = index::HostCount(type, n);
    // Too few vertices for a primitive leave the list empty, so ConvertRuns gets no run.
    if (host_count != 0)
      ranges_.push_back({0, n, host_count});
  }
  // Triangle lists need nothing between runs; the line strips of a split loop are kept apart by
  // a host restart between them, and 16-bit data in which 0xFFFF is a vertex is widened so that
  // no vertex restarts.
  const bool separate = type == index::ConvertedType::kLineLoop && ranges_.size() > 1;
  index::Variant variant = index::Variant::k16;
  if (is_32bit) {
    // 32-bit data either keeps all its bits and the guest's byte order, or is masked and swapped
    // during conversion if the host can't take full 32-bit indices.
    variant = full_32bit_indices_ ? index::Variant::k32Full : index::MaskedVariant(swap_mode);
  } else if (separate && all_ones_is_vertex) {
    // Widening keeps the shader's swap mode. That mode is 0 or 1 here, and 1 swaps bytes within
    // each half, so 0x00003412 still reads as 0x1234.
    variant = index::Variant::k16To32;
  }
  if (separate) {
    // One restart goes between each two strips. Loops of 3 and 4 vertices become strips of 4 and 5
    // indices, 10 in all with the restart.
    host_count += static_cast<uint32_t>(ranges_.size()) - 1;
  }

  result.index_source = IndexSource::kConverted;
  result.host_primitive_reset = separate;
  result.host_draw_count = host_count;
  result.host_index_format = index::DestinationIs32Bit(variant) ? 1 : 0;
  // These variants have already swapped the data, so a second swap in the shader would undo it.
  if (variant >= index::Variant::k32Swap0 && variant <= index::Variant::k32Swap3) {
    result.shader_index_endian = 0;
  }
  void* dest = AllocateConvertedIndices(result.host_index_format != 0, host_count, false, base,
                                        result.host_index_buffer_handle);
  if (dest == nullptr)
    return false;
  index::ConvertRuns(kernels_, dest, source, type, variant, ranges_.data(),
                     static_cast<uint32_t>(ranges_.size()), separate);
  // Set only after the indices are written. A failed allocation returns earlier and leaves the
  // transaction without a result.
  transaction.SetResult(CachedPart(result));
  return true;
}

// Keeps the primitive type and uses the guest's buffer directly where possible. A copy is made
// only if a restart value differs from the host's or the tessellator needs prepared indices.
// 16-bit data whose reset index is 0xFFFF passes straight through, since that value is already the
// host's restart and reads the same in either byte order.
bool PrimitiveProcessor::RewriteGuestIndices(PrimitiveProcessingResult& result, uint32_t n,
                                             bool is_32bit, uint32_t swap_mode, bool reset,
                                             uint32_t reset_index, uint32_t mask) {
  const uint32_t base = result.guest_index_base;
  const uint32_t byte_size = n * (is_32bit ? 4 : 2);
  const uint8_t* source = GuestIndices(base);
  result.index_source = IndexSource::kGuest;
  result.host_primitive_reset = reset;
  result.host_draw_count = n;

  if (reset && !is_32bit && reset_index != 0xFFFF) {
    trace_writer_.WriteMemoryRead(base, byte_size);
    // Type 0 in the key stands for no primitive conversion, so strips, fans and loops over the
    // same data share one entry.
    CacheTransaction transaction(
        *this, CacheKey::Make(base, n, false, swap_mode, true, reset_index, 0, false));
    if (transaction.hit()) {
      ApplyCached(result, transaction.result());
      return true;
    }
    const auto* source16 = reinterpret_cast<const uint16_t*>(source);
    const index::ResetUse16 use = kernels_.analyze16(source16, n, uint16_t(reset_index));
    if (use.reset) {
      // 0xFFFF stays a vertex only in 32-bit indices. Matching the guest's alignment gains
      // nothing when the element size changes, and would misalign 32-bit indices.
      const bool widen = use.all_ones;
      result.index_source = IndexSource::kConverted;
      result.host_index_format = widen ? 1 : 0;
      void* dest =
          AllocateConvertedIndices(widen, n, !widen, base, result.host_index_buffer_handle);
      if (dest == nullptr)
        return false;
      if (widen) {
        // Both kernels turn the guest's reset index into the host's restart value for the chosen
        // width. The count stays n, as nothing is added or removed.
        kernels_.replace16_to32(static_cast<uint32_t*>(dest), source16, n, uint16_t(reset_index));
      } else {
        kernels_.replace16(static_cast<uint16_t*>(dest), source16, n, uint16_t(reset_index));
      }
    } else {
      // No guest restart happens: a host restart could only turn a 0xFFFF vertex into one.
      result.host_primitive_reset = false;
    }
    // The outcome is stored even when no copy was made, so that a repeated draw skips the scan as
    // well.
    transaction.SetResult(CachedPart(result));
    return true;
  }

  if (reset && is_32bit) {
    trace_writer_.WriteMemoryRead(base, byte_size);
    CacheTransaction transaction(
        *this, CacheKey::Make(base, n, true, swap_mode, true, reset_index, 0, false));
    if (transaction.hit()) {
      ApplyCached(result, transaction.result());
      return true;
    }
    const auto* source32 = reinterpret_cast<const uint32_t*>(source);
    if (kernels_.find_masked32(source32, n, reset_index, mask)) {
      result.index_source = IndexSource::kConverted;
      // A host without full 32-bit indices gets them swapped in the copy, and the shader's swap is
      // then turned off. Otherwise the copy stays in guest order and the shader goes on swapping.
      // If no restart is found, the swap mode also stays as it was, so callers have to read it
      // from the result.
      const bool swap = !full_32bit_indices_ && swap_mode != 0;
      void* dest = AllocateConvertedIndices(true, n, true, base, result.host_index_buffer_handle);
      if (dest == nullptr)
        return false;
      kernels_.replace32(static_cast<uint32_t*>(dest), source32, n, reset_index, mask,
                         swap ? swap_mode : 0);
      if (swap)
        result.shader_index_endian = 0;
    } else {
      // As for 16-bit data: without a guest restart, a host one can only break the strip.
      result.host_primitive_reset = false;
    }
    transaction.SetResult(CachedPart(result));
  }

  // Never follows the restart block in the same call: restart excludes tessellation, and the
  // strips, fans and loops that allow it use the plain vertex shader type.
  if (is_32bit && result.index_source == IndexSource::kGuest &&
      result.host_vertex_shader_type != HostVertexShaderType::Vertex && !full_32bit_indices_) {
    // The tessellator reads the indices itself: they must already be swapped and 24-bit.
    trace_writer_.WriteMemoryRead(base, byte_size);
    // The last argument sets this entry apart from others over the same data, whose indices are
    // not prepared for the tessellator.
    CacheTransaction transaction(*this,
                                 CacheKey::Make(base, n, true, swap_mode, false, 0, 0, true));
    if (transaction.hit()) {
      ApplyCached(result, transaction.result());
      return true;
    }
    void* dest = AllocateConvertedIndices(true, n, true, base, result.host_index_buffer_handle);
    if (dest == nullptr)
      return false;
    kernels_.premask32(static_cast<uint32_t*>(dest), reinterpret_cast<const uint32_t*>(source), n,
                       swap_mode);
    // Moving the source away from kGuest also tells Process that the guest range need not be
    // resident for this draw.
    result.index_source = IndexSource::kConverted;
    result.shader_index_endian = 0;
    transaction.SetResult(CachedPart(result));
  }
  return true;
}

}  // namespace qov::graphics
