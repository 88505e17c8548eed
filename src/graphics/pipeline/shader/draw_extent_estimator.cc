/*
 * Bounds the rows a draw can reach by starting from a scissor limit and narrowing it, with
 * register arithmetic when clipping is on and by interpreting the vertex shader when it is off.
 * EstimateMaxY computes the scissor bound and picks the path; EstimateVertexMaxY redoes index
 * fetch, viewport transform and point expansion for one vertex after another. The interpreter
 * hands exported values to a PositionYExportSink on the stack, which is cleared before a vertex
 * runs and detached after the loop. Registers are read at call time, so they must already describe
 * the draw.
 */
#include "graphics/pipeline/shader/draw_extent_estimator.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/cvar.h"
#include "core/fixed_point.h"
#include "core/logging.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/xenos.h"
#include "system/memory.h"

QOV_DEFINE_BOOL(execute_unclipped_draw_vs_on_cpu, true,
                "Execute unclipped draw vertex shader on CPU", "GPU");
QOV_DEFINE_BOOL(execute_unclipped_draw_vs_on_cpu_with_scissor, false,
                "Execute unclipped draw VS on CPU with scissor", "GPU");

namespace qov::graphics {

namespace {

// Reads the low 15 bits as two's complement: the left shift drops bit 15 and up, and the signed
// right shift copies bit 14 downwards. 0x7FFF gives -1 and 0x4000 gives -16384, so callers need
// not mask off neighbouring fields.
inline int32_t SignExtend15(uint32_t value) {
  return static_cast<int32_t>(value << 17) >> 17;
}

}  // namespace

// Stores just the components whose mask bit is set and raises a flag for each, so a shader may
// build its position over several exports, with the later write winning. Position X and Z are
// dropped.
void DrawExtentEstimator::PositionYExportSink::Export(uint32_t export_number, const float* values,
                                                      uint32_t mask) {
  if (export_number == ucode::kExportPosition) {
    if (mask & 0b0010) {
      position_y = values[1];
      position_y_written = true;
    }
    if (mask & 0b1000) {
      position_w = values[3];
      position_w_written = true;
    }
  } else if (export_number == ucode::kExportPointSizeEdgeKill) {
    if (mask & 0b0001) {
      point_size = values[0];
      point_size_written = true;
    }
    if (mask & 0b0100) {
      vertex_kill = std::bit_cast<uint32_t>(values[2]);
      vertex_kill_written = true;
    }
  }
}

// The register file and memory are held by reference and the trace writer by pointer, here and in
// the calls that build the interpreter, so they must outlive this object.
DrawExtentEstimator::DrawExtentEstimator(const RegisterFile& register_file,
                                         const memory::Memory& memory, TraceWriter* trace_writer)
    : register_file_(register_file),
      memory_(memory),
      trace_writer_(trace_writer),
      shader_interpreter_(register_file, memory, trace_writer) {}

uint32_t DrawExtentEstimator::EstimateMaxY(bool try_to_estimate_vertex_max_y,
                                           const Shader& vertex_shader) {
  const RegisterFile& regs = register_file_;
  const uint32_t window_offset = regs.Get(reg::PA_SC_WINDOW_OFFSET);
  const bool window_offset_disabled = regs.Get(reg::PA_SC_WINDOW_SCISSOR_TL) >> 31;
  const int32_t window_x = window_offset_disabled ? 0 : SignExtend15(window_offset);
  const int32_t window_y = window_offset_disabled ? 0 : SignExtend15(window_offset >> 16);
  const uint32_t screen_br = regs.Get(reg::PA_SC_SCREEN_SCISSOR_BR);
  const uint32_t window_br = regs.Get(reg::PA_SC_WINDOW_SCISSOR_BR);
  // The window offset moves the window scissor but not the screen scissor. With a screen bottom of
  // 720, a window bottom of 736 and an offset of -32, the result is min(720, 704) = 704.
  const int32_t scissor_bottom = std::min(
      SignExtend15(screen_br >> 16), static_cast<int32_t>((window_br >> 16) & 0x3FFF) + window_y);
  const uint32_t bound = static_cast<uint32_t>(std::max(scissor_bottom, 0));

  const uint32_t vte = regs.Get(reg::PA_CL_VTE_CNTL);
  if (!((regs.Get(reg::PA_CL_CLIP_CNTL) >> 16) & 1)) {
    float y = 0.0f;
    if ((regs.Get(reg::PA_SU_SC_MODE_CNTL) >> 16) & 1) {
      y += static_cast<float>(SignExtend15(window_offset >> 16));
    }
    if (!(regs.Get(reg::PA_SU_VTX_CNTL) & 1)) {
      y += 0.5f;
    }
    if ((vte >> 3) & 1) {
      y += regs.GetFloat(reg::PA_CL_VPORT_YOFFSET);
    }
    // Clipped Y lies within -1 to 1, so the lowest row is offset plus the magnitude of the scale,
    // whichever way the viewport is flipped. Offset 360 with scale -360 reaches 720.
    y += ((vte >> 2) & 1) ? std::fabs(regs.GetFloat(reg::PA_CL_VPORT_YSCALE)) : 1.0f;
    // A NaN viewport tells nothing: the scissor bounds the draw.
    if (std::isnan(y)) {
      return bound;
    }
    // The clamp must come before the cast, because converting a negative or too large float to an
    // unsigned integer is undefined. The bound is at most 16383, which a float holds exactly.
    return static_cast<uint32_t>(std::min(std::max(y, 0.0f), static_cast<float>(bound)));
  }

  if (!try_to_estimate_vertex_max_y || !cvar::LoadLive(cvars::execute_unclipped_draw_vs_on_cpu)) {
    return bound;
  }
  // Without this setting the shader is run only when the scissor does not already give a bound
  // under 8192 both down and across; a tighter scissor is taken as the answer.
  if (!cvar::LoadLive(cvars::execute_unclipped_draw_vs_on_cpu_with_scissor)) {
    const int32_t scissor_right =
        std::min(SignExtend15(screen_br), static_cast<int32_t>(window_br & 0x3FFF) + window_x);
    if (static_cast<uint32_t>(scissor_bottom) < 8192 ||
        static_cast<uint32_t>(scissor_right) < 8192) {
      return bound;
    }
  }
  // kCannotEstimate passes through the same minimum, so a failed estimate still cannot exceed the
  // scissor.
  return std::min(EstimateVertexMaxY(vertex_shader), bound);
}

uint32_t DrawExtentEstimator::EstimateVertexMaxY(const Shader& vertex_shader) {
  const RegisterFile& regs = register_file_;
  const uint32_t initiator = regs.Get(reg::VGT_DRAW_INITIATOR);
  const uint32_t index_count = initiator >> 16;
  if (!index_count) {
    return 0;
  }
  if ((initiator >> 6) & 1) {
    return kCannotEstimate;
  }
  // Without its analysis nothing says what the shader reads or where its program ends.
  if (!vertex_shader.is_ucode_analyzed()) {
    return kCannotEstimate;
  }
  const uint32_t primitive_type = initiator & 0x3F;
  const uint32_t major_mode = (initiator >> 8) & 3;
  if (major_mode == 0 && primitive_type < 16) {
    if (vertex_shader.uses_texture_fetch_instruction_results()) {
      return kCannotEstimate;
    }
  } else if ((regs.Get(reg::VGT_OUTPUT_PATH_CNTL) & 3) == 1 ||
             vertex_shader.uses_texture_fetch_instruction_results()) {
    return kCannotEstimate;
  }

  // Indices from memory: the part of the buffer inside physical memory is read; an element past
  // the end of physical memory gives no index.
  const bool indices_from_memory = !((initiator >> 7) & 1);
  const bool index_32bit = (initiator >> 11) & 1;
  const uint32_t index_size = index_32bit ? 4 : 2;
  uint32_t buffer_count = 0;
  uint32_t readable_count = 0;
  uint32_t index_endian = 0;
  const uint8_t* indices = nullptr;
  if (indices_from_memory) {
    const uint32_t dma_size = regs.Get(reg::VGT_DMA_SIZE);
    buffer_count = dma_size & 0xFFFFFF;
    index_endian = dma_size >> 30;
    // A 16-bit index is widened to 32 bits before the swap below, so endian modes 2 and 3 are
    // first replaced by 1 and 0 for it.
    if (!index_32bit) {
      index_endian = index_endian == 2 ? 1 : (index_endian == 3 ? 0 : index_endian);
    }
    // Wraps the base into physical memory and aligns it down to a whole index, so the division
    // below counts complete elements. A 32-bit base 2 bytes before the end moves to 4 bytes before
    // it and leaves one readable index.
    const uint32_t physical =
        (regs.Get(reg::VGT_DMA_BASE) & (xenos::kPhysicalMemorySize - 1)) & ~(index_size - 1);
    readable_count = std::min<uint32_t>(std::min(index_count, buffer_count),
                                        (xenos::kPhysicalMemorySize - physical) / index_size);
    if (trace_writer_) {
      trace_writer_->WriteMemoryRead(physical, readable_count * index_size);
    }
    indices = memory_.physical_membase() + physical;
  }

  const uint32_t vte = regs.Get(reg::PA_CL_VTE_CNTL);
  const float scale = ((vte >> 2) & 1) ? regs.GetFloat(reg::PA_CL_VPORT_YSCALE) : 1.0f;
  const float offset = ((vte >> 3) & 1) ? regs.GetFloat(reg::PA_CL_VPORT_YOFFSET) : 0.0f;
  const bool w_divided = (vte >> 8) & 1;
  const bool points = primitive_type == 1;
  const uint32_t point_minmax = regs.Get(reg::PA_SU_POINT_MINMAX);
  // The limits are scaled to full sizes, which are halved when applied, while the default is
  // scaled straight to a half size. A raw 16 is 2.0 as a limit and 1.0 as the default, and both
  // move Y by 1.0.
  const float point_min = static_cast<float>(point_minmax & 0xFFFF) * 0.125f;
  const float point_max = static_cast<float>(point_minmax >> 16) * 0.125f;
  const float point_default =
      static_cast<float>(regs.Get(reg::PA_SU_POINT_SIZE) & 0xFFFF) * 0.0625f;
  const uint32_t mode_cntl = regs.Get(reg::PA_SU_SC_MODE_CNTL);
  const bool primitive_reset = (mode_cntl >> 21) & 1;
  const uint32_t reset_index = regs.Get(reg::VGT_MULTI_PRIM_IB_RESET_INDX) & 0xFFFFFF;
  const uint32_t index_offset = regs.Get(reg::VGT_INDX_OFFSET) & 0xFFFFFF;
  const uint32_t min_index = regs.Get(reg::VGT_MIN_VTX_INDX) & 0xFFFFFF;
  const uint32_t max_index = regs.Get(reg::VGT_MAX_VTX_INDX) & 0xFFFFFF;

  const std::vector<uint32_t>& ucode = vertex_shader.ucode_data();
  shader_interpreter_.SetShader(vertex_shader.type(), ucode.data(), ucode.size(),
                                vertex_shader.cf_slot_count());
  PositionYExportSink sink;
  // The sink is a local, so the interpreter must let go of it before this function returns. That
  // is why the loop leaves with break and not return.
  shader_interpreter_.SetExportSink(&sink);
  float max_y = -FLT_MAX;
  bool budget_ran_out = false;
  uint64_t draw_steps = 0;
  for (uint32_t i = 0; i < index_count; ++i) {
    uint32_t index = i;
    if (indices_from_memory) {
      // Elements past the buffer's declared size act as index 0, while those inside it but beyond
      // physical memory are skipped. With 6 indices and a buffer of 4, elements 4 and 5 both run
      // vertex 0 before offset and clamping.
      if (i < buffer_count) {
        if (i >= readable_count) {
          continue;
        }
        uint32_t value;
        if (index_32bit) {
          std::memcpy(&value, indices + size_t{i} * 4, 4);
        } else {
          uint16_t value16;
          std::memcpy(&value16, indices + size_t{i} * 2, 2);
          value = value16;
        }
        index = ShaderInterpreter::SwapGuestDword(value, index_endian) & 0xFFFFFF;
      } else {
        index = 0;
      }
      if (primitive_reset && index == reset_index) {
        continue;
      }
    }
    // The sum wraps at 24 bits before the clamp: index 0xFFFFFF with offset 2 becomes 1, and is
    // then raised to min_index if that is higher.
    const uint32_t vertex =
        std::min(std::max((index + index_offset) & 0xFFFFFF, min_index), max_index);
    sink.ClearFlags();
    shader_interpreter_.temp_registers()[0][0] = static_cast<float>(vertex);
    const bool ended = shader_interpreter_.Execute();
    draw_steps += shader_interpreter_.last_step_count();
    // The draw total is checked after a vertex has finished, so it can pass kDrawStepBudget by at
    // most that one vertex's steps.
    if (!ended || draw_steps > kDrawStepBudget) {
      budget_ran_out = true;
      break;
    }
    // Masking off the sign bit makes both 0.0 and -0.0 mean that the vertex is kept; other bit
    // patterns kill it.
    if (sink.vertex_kill_written && (sink.vertex_kill & 0x7FFFFFFF)) {
      continue;
    }
    if (!sink.position_y_written) {
      continue;
    }
    float y = sink.position_y;
    if (!w_divided) {
      if (!sink.position_w_written) {
        continue;
      }
      y /= sink.position_w;
    }
    y = offset + y * scale;
    if (points) {
      if (sink.point_size_written) {
        // The clamp compares the bit patterns as signed integers.
        const int32_t size_bits = std::bit_cast<int32_t>(sink.point_size);
        // Non-negative floats sort the same way as their bit patterns. A negative size, -0.0
        // included, is a negative integer and rises to point_min, and a NaN with a clear sign bit
        // falls to point_max.
        const int32_t clamped = std::min(std::max(size_bits, std::bit_cast<int32_t>(point_min)),
                                         std::bit_cast<int32_t>(point_max));
        y += 0.5f * std::bit_cast<float>(clamped);
      } else {
        y += point_default;
      }
    }
    // A NaN compares false here, so such a vertex leaves the maximum as it was.
    if (y > max_y) {
      max_y = y;
    }
  }
  shader_interpreter_.SetExportSink(nullptr);
  if (budget_ran_out) {
    if (budget_logged_shaders_.insert(vertex_shader.ucode_data_hash()).second) {
      QOV_LOG_WARN(kLogGpu,
                   "DrawExtentEstimator: Vertex shader {:016X} ran out of its CPU steps ({} per "
                   "vertex, {} per draw); the extent of such unclipped draws is not estimated",
                   vertex_shader.ucode_data_hash(), ShaderInterpreter::kStepBudget,
                   kDrawStepBudget);
    }
    return kCannotEstimate;
  }

  int32_t fixed = FloatToFixed16p8(max_y);
  if (!(regs.Get(reg::PA_SU_VTX_CNTL) & 1)) {
    fixed += 128;
  }
  if ((mode_cntl >> 16) & 1) {
    fixed += SignExtend15(regs.Get(reg::PA_SC_WINDOW_OFFSET) >> 16) * 256;
  }
  fixed = std::max(fixed, 0);
  if ((regs.Get(reg::RB_SURFACE_INFO) >> 16) & 3) {
    fixed += 128;
  }
  // Rounds 24.8 fixed point so that a row counts once the value passes its middle: 100.5 is 25728
  // and gives 100, while 25729 gives 101. The extra 128 above turns this into a ceiling, where
  // 25601 already gives 101.
  return static_cast<uint32_t>(fixed + 127) >> 8;
}

}  // namespace qov::graphics
