#pragma once

// How far down the current draw can reach, in pixel rows, for the render-target cache to size the
// EDRAM it claims. The answer comes from the scissor and, with clipping on, the viewport; with
// clipping off (where the viewport says nothing) it can come from running the draw's vertex shader
// on the CPU over every vertex of the draw and taking the lowest position.
//
// GPU thread only, no locking. Reads the register file and guest physical memory only; the index
// buffer is read inside the 512 MiB of physical memory and nothing outside it.

#include <cstdint>
#include <unordered_set>

#include "graphics/pipeline/shader/shader_interpreter.h"

namespace qov::memory {
class Memory;
}

namespace qov::graphics {

class RegisterFile;
class Shader;
class TraceWriter;

class DrawExtentEstimator {
 public:
  // The CPU path's answer when it cannot estimate the draw.
  static constexpr uint32_t kCannotEstimate = 8192;
  // Interpreter steps one draw may take over all its vertices (real draws take far fewer); a draw
  // that needs more is not estimated, so no draw stalls the GPU thread for long.
  static constexpr uint64_t kDrawStepBudget = uint64_t{1} << 24;

  // Keeps the position Y, position W, point size and vertex kill exports of one vertex. Lives on
  // the stack for one estimation.
  class PositionYExportSink : public ShaderInterpreter::ExportSink {
   public:
    void Export(uint32_t export_number, const float* values, uint32_t mask) override;

    void ClearFlags() {
      position_y_written = false;
      position_w_written = false;
      point_size_written = false;
      vertex_kill_written = false;
    }

    float position_y = 0.0f;
    bool position_y_written = false;
    float position_w = 0.0f;
    bool position_w_written = false;
    float point_size = 0.0f;
    bool point_size_written = false;
    uint32_t vertex_kill = 0;
    bool vertex_kill_written = false;
  };

  // `trace_writer` may be null; the memory reads of the CPU path are recorded through it.
  DrawExtentEstimator(const RegisterFile& register_file, const memory::Memory& memory,
                      TraceWriter* trace_writer);
  DrawExtentEstimator(const DrawExtentEstimator&) = delete;
  DrawExtentEstimator& operator=(const DrawExtentEstimator&) = delete;

  // An exclusive bound of the pixel rows the current draw can touch: the scissor bound, with
  // clipping on also the viewport's bottom, and with clipping off (when the caller allows it with
  // `try_to_estimate_vertex_max_y` and the settings do) the lowest vertex as the CPU runs
  // `vertex_shader`. Never fails.
  uint32_t EstimateMaxY(bool try_to_estimate_vertex_max_y, const Shader& vertex_shader);

  // The CPU path alone: the bottom bound of the draw's vertices in pixels, 0 when the draw has no
  // indices, kCannotEstimate when it cannot tell (immediate indices, texture fetch results, a
  // shader not analysed, or a shader that runs out of its step budget for one vertex or of
  // kDrawStepBudget for the draw, either of which ends the vertex loop at once; logged once per
  // shader). Allocates nothing.
  uint32_t EstimateVertexMaxY(const Shader& vertex_shader);

  ShaderInterpreter& shader_interpreter() { return shader_interpreter_; }

 private:
  const RegisterFile& register_file_;
  const memory::Memory& memory_;
  TraceWriter* trace_writer_;
  ShaderInterpreter shader_interpreter_;
  // Hashes of the shaders whose budget overrun was logged (one line per shader).
  std::unordered_set<uint64_t> budget_logged_shaders_;
};

}  // namespace qov::graphics
