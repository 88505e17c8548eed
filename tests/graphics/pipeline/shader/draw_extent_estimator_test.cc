// The draw extent estimator: the scissor and viewport bounds, the settings, and the CPU path over
// the vertices of unclipped draws (indices from memory, resets, kills, bounds and the budget).

#include "graphics/pipeline/shader/draw_extent_estimator.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>

#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "graphics/pipeline/shader/interpreter_fixture.h"
#include "graphics/trace_format.h"
#include "graphics/trace_writer.h"

QOV_DECLARE_BOOL(execute_unclipped_draw_vs_on_cpu);
QOV_DECLARE_BOOL(execute_unclipped_draw_vs_on_cpu_with_scissor);

namespace qov::graphics::test {
namespace {

using namespace qov::tools::ucode_asm;

constexpr uint32_t kPointList = 1, kTriangleList = 4;
constexpr uint32_t kAutoIndex = 2 << 6, kImmediate = 1 << 6, kIndex32 = 1 << 11;

// Exports position y from `y` (component x) and w = c0.x, and optionally vertex kill = c1.x.
std::vector<uint32_t> PositionProgram(AluSource y, bool kill = false) {
  Assembler a;
  ExecBlock& e = a.Exec(true);
  e.Alu(ExportOf(62, y.is_register ? Reg(y.index, "xxxx") : Const(y.index, "xxxx"), 0b0010));
  e.Alu(ExportOf(62, Const(0, "xxxx"), 0b1000));
  if (kill) {
    e.Alu(ExportOf(63, Const(1, "xxxx"), 0b0100));
  }
  return Words(a);
}

class DrawExtentEstimatorTest : public GuestGpuFixture {
 protected:
  void SetUp() override {
    GuestGpuFixture::SetUp();
    saved_cpu_ = cvars::execute_unclipped_draw_vs_on_cpu;
    saved_scissor_ = cvars::execute_unclipped_draw_vs_on_cpu_with_scissor;
    cvars::execute_unclipped_draw_vs_on_cpu = true;
    cvars::execute_unclipped_draw_vs_on_cpu_with_scissor = false;
    trace_writer_ = std::make_unique<TraceWriter>(memory_->physical_membase(), false);
    estimator_ = std::make_unique<DrawExtentEstimator>(*regs_, *memory_, trace_writer_.get());
    SetConstant(0, 1.0f);  // w
    // Unclipped, scissors of 8192, pixel centres at integers, Y scale and offset enabled.
    regs_->Set(reg::PA_CL_CLIP_CNTL, 1 << 16);
    SetScissorBottom(8192);
    regs_->Set(reg::PA_SU_VTX_CNTL, 1);
    SetViewport(1.0f, 0.0f);
    regs_->Set(reg::VGT_MAX_VTX_INDX, 0xFFFFFF);
  }
  void TearDown() override {
    cvars::execute_unclipped_draw_vs_on_cpu = saved_cpu_;
    cvars::execute_unclipped_draw_vs_on_cpu_with_scissor = saved_scissor_;
  }

  void SetScissorBottom(uint32_t bottom, uint32_t right = 8192) {
    regs_->Set(reg::PA_SC_SCREEN_SCISSOR_BR, (bottom << 16) | right);
    regs_->Set(reg::PA_SC_WINDOW_SCISSOR_BR, (bottom << 16) | right);
  }
  void SetViewport(float scale, float offset) {
    regs_->Set(reg::PA_CL_VTE_CNTL, 0b1100);
    regs_->SetFloat(reg::PA_CL_VPORT_YSCALE, scale);
    regs_->SetFloat(reg::PA_CL_VPORT_YOFFSET, offset);
  }
  void SetDraw(uint32_t primitive, uint32_t flags, uint32_t count) {
    regs_->Set(reg::VGT_DRAW_INITIATOR, primitive | flags | (count << 16));
  }
  // 16-bit indices as the guest stores them (big-endian, swapped by endian mode 1).
  void SetIndices16(uint32_t physical, const std::vector<uint16_t>& indices, uint32_t count) {
    for (size_t i = 0; i < indices.size(); ++i) {
      const uint16_t v = __builtin_bswap16(indices[i]);
      std::memcpy(memory_->physical_membase() + physical + 2 * i, &v, 2);
    }
    regs_->Set(reg::VGT_DMA_BASE, physical);
    regs_->Set(reg::VGT_DMA_SIZE, count | (1u << 30));
  }
  uint32_t Estimate(const std::vector<uint32_t>& words, bool try_vertices = true) {
    shader_ = AnalyzedShader(Shader::Type::kVertex, words);
    return estimator_->EstimateMaxY(try_vertices, *shader_);
  }
  // r0.x after the last run: the estimator writes each vertex number there before running.
  float& LastVertex() { return estimator_->shader_interpreter().temp_registers()[0][0]; }

  bool saved_cpu_ = true;
  bool saved_scissor_ = false;
  std::unique_ptr<TraceWriter> trace_writer_;
  std::unique_ptr<DrawExtentEstimator> estimator_;
  std::unique_ptr<Shader> shader_;
};

TEST_F(DrawExtentEstimatorTest, ClippedDrawsUseTheViewport) {
  regs_->Set(reg::PA_CL_CLIP_CNTL, 0);
  regs_->Set(reg::PA_SU_VTX_CNTL, 0);  // half-pixel offset
  SetViewport(-360.0f, 360.0f);
  const std::vector<uint32_t> program = PositionProgram(Const(0));
  EXPECT_EQ(Estimate(program), 720u);  // 0.5 + 360 + 360
  SetScissorBottom(480);
  EXPECT_EQ(Estimate(program), 480u);
  // The window offset moves the viewport when it applies to vertices; a disabled offset leaves
  // the scissor alone.
  SetScissorBottom(8192);
  regs_->Set(reg::PA_SC_WINDOW_OFFSET, 100u << 16);
  regs_->Set(reg::PA_SU_SC_MODE_CNTL, 1 << 16);
  EXPECT_EQ(Estimate(program), 820u);
  regs_->Set(reg::PA_SC_WINDOW_OFFSET, 0x7F00u << 16);  // -256
  EXPECT_EQ(Estimate(program), 464u);
  regs_->SetFloat(reg::PA_CL_VPORT_YOFFSET, std::bit_cast<float>(0x7FC00000u));
  EXPECT_EQ(Estimate(program), 8192u - 256);  // a NaN viewport: the scissor bound
}

TEST_F(DrawExtentEstimatorTest, SettingsAndScissorsKeepTheCpuPathOff) {
  SetDraw(kTriangleList, kAutoIndex, 3);
  SetConstant(2, 100.0f);
  const std::vector<uint32_t> program = PositionProgram(Const(2));
  EXPECT_EQ(Estimate(program), 100u);

  struct Case {
    const char* name;
    bool cpu, with_scissor, try_vertices;
    uint32_t bottom, right;
    uint32_t expected;
    bool runs;
  } cases[] = {
      {"setting off", false, false, true, 8192, 8192, 8192, false},
      {"caller refuses", true, false, false, 8192, 8192, 8192, false},
      {"window scissor 720", true, false, true, 720, 8192, 720, false},
      {"narrow scissor", true, false, true, 8192, 1280, 8192, false},
      {"with scissor", true, true, true, 720, 1280, 100, true},
  };
  for (const Case& c : cases) {
    cvars::execute_unclipped_draw_vs_on_cpu = c.cpu;
    cvars::execute_unclipped_draw_vs_on_cpu_with_scissor = c.with_scissor;
    SetScissorBottom(c.bottom, c.right);
    LastVertex() = -1.0f;
    EXPECT_EQ(Estimate(program, c.try_vertices), c.expected) << c.name;
    EXPECT_EQ(LastVertex() != -1.0f, c.runs) << c.name;
  }
}

TEST(DrawExtentEstimatorSettingsTest, RegisteredAsRunTimeGpuSettings) {
  struct Case {
    const char* name;
    const char* description;
    const char* default_value;
  } cases[] = {
      {"execute_unclipped_draw_vs_on_cpu", "Execute unclipped draw vertex shader on CPU", "true"},
      {"execute_unclipped_draw_vs_on_cpu_with_scissor",
       "Execute unclipped draw VS on CPU with scissor", "false"},
  };
  for (const Case& c : cases) {
    cvar::FlagInfo* flag = cvar::FindFlag(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->category, "GPU");
    EXPECT_EQ(flag->description, c.description);
    EXPECT_EQ(flag->lifecycle, cvar::FlagLifecycle::kLive);
    EXPECT_EQ(flag->default_value, c.default_value);
    const std::string saved = cvar::GetFlagByName(c.name);
    for (const char* text : {"1", "true", "yes"}) {
      ASSERT_TRUE(cvar::SetFlagByName(c.name, text));
      EXPECT_EQ(cvar::GetFlagByName(c.name), "true") << text;
    }
    ASSERT_TRUE(cvar::SetFlagByName(c.name, "on"));
    EXPECT_EQ(cvar::GetFlagByName(c.name), "false");
    cvar::SetFlagByName(c.name, saved);
  }
}

TEST_F(DrawExtentEstimatorTest, VertexPathBounds) {
  regs_->Set(reg::PA_SU_VTX_CNTL, 0);
  SetViewport(100.0f, 100.0f);
  SetConstant(2, 0.5f);
  SetDraw(kTriangleList, kAutoIndex, 3);
  EXPECT_EQ(Estimate(PositionProgram(Const(2))), 150u);  // (150 * 256 + 128 + 127) >> 8

  // Multisampling adds half a pixel; the window offset moves the result when it applies.
  regs_->Set(reg::RB_SURFACE_INFO, 1 << 16);
  EXPECT_EQ(Estimate(PositionProgram(Const(2))), 151u);
  regs_->Set(reg::RB_SURFACE_INFO, 0);
  regs_->Set(reg::PA_SU_SC_MODE_CNTL, 1 << 16);
  regs_->Set(reg::PA_SC_WINDOW_OFFSET, 10u << 16);
  EXPECT_EQ(Estimate(PositionProgram(Const(2))), 160u);
  regs_->Set(reg::PA_SU_SC_MODE_CNTL, 0);

  // Without a position, or without w while w is not yet divided, no vertex counts.
  Assembler no_position;
  no_position.Exec(true).Alu(ExportOf(0, Const(2)));
  EXPECT_EQ(Estimate(Words(no_position)), 0u);
  Assembler no_w;
  no_w.Exec(true).Alu(ExportOf(62, Const(2, "xxxx"), 0b0010));
  EXPECT_EQ(Estimate(Words(no_w)), 0u);
  regs_->Set(reg::PA_CL_VTE_CNTL, 0b1100 | (1 << 8));
  EXPECT_EQ(Estimate(Words(no_w)), 150u);
}

TEST_F(DrawExtentEstimatorTest, DrawsItCannotEstimate) {
  SetConstant(2, 100.0f);
  // Immediate indices.
  SetDraw(kTriangleList, kImmediate, 3);
  shader_ = AnalyzedShader(Shader::Type::kVertex, PositionProgram(Const(2)));
  EXPECT_EQ(estimator_->EstimateVertexMaxY(*shader_), DrawExtentEstimator::kCannotEstimate);
  EXPECT_EQ(Estimate(PositionProgram(Const(2))), 8192u);
  // A shader that uses texture fetch results.
  SetDraw(kTriangleList, kAutoIndex, 3);
  Assembler a;
  TextureFetchInstr t;
  t.dest = 2;
  a.Exec(true)
      .TextureFetch(t)
      .Alu(ExportOf(62, Reg(2, "xxxx"), 0b0010))
      .Alu(ExportOf(62, Const(0, "xxxx"), 0b1000));
  shader_ = AnalyzedShader(Shader::Type::kVertex, Words(a));
  ASSERT_TRUE(shader_->uses_texture_fetch_instruction_results());
  EXPECT_EQ(estimator_->EstimateVertexMaxY(*shader_), DrawExtentEstimator::kCannotEstimate);
  // A tessellated output path with an explicit major mode.
  SetDraw(kTriangleList, kAutoIndex | (1 << 8), 3);
  regs_->Set(reg::VGT_OUTPUT_PATH_CNTL, 1);
  shader_ = AnalyzedShader(Shader::Type::kVertex, PositionProgram(Const(2)));
  EXPECT_EQ(estimator_->EstimateVertexMaxY(*shader_), DrawExtentEstimator::kCannotEstimate);
  // A shader that was never analysed tells nothing about its program.
  regs_->Set(reg::VGT_OUTPUT_PATH_CNTL, 0);
  const std::vector<uint32_t> words = PositionProgram(Const(2));
  Shader raw(Shader::Type::kVertex, 1, words.data(), words.size(), false);
  EXPECT_EQ(estimator_->EstimateVertexMaxY(raw), DrawExtentEstimator::kCannotEstimate);
  // An index count of 0 gives 0.
  SetDraw(kTriangleList, kAutoIndex, 0);
  EXPECT_EQ(estimator_->EstimateVertexMaxY(*shader_), 0u);
}

TEST_F(DrawExtentEstimatorTest, IndicesFromMemory) {
  // The position is the vertex number (scale 1) or 100 minus it (scale -1, offset 100).
  const std::vector<uint32_t> program = PositionProgram(Reg(0));
  struct Case {
    const char* name;
    std::vector<uint16_t> indices;
    uint32_t buffer_count, draw_count;
    bool reset;
    float scale, offset;
    uint32_t index_offset, min_index, max_index;
    uint32_t expected;
    uint32_t reset_index = 500;
  } cases[] = {
      {"plain", {7, 30, 9}, 3, 3, false, 1, 0, 0, 0, 0xFFFFFF, 30},
      {"reset skipped", {7, 500, 9}, 3, 3, true, 1, 0, 0, 0, 0xFFFFFF, 9},
      {"reset off", {7, 500, 9}, 3, 3, false, 1, 0, 0, 0, 0xFFFFFF, 500},
      {"past the count reads 0", {7, 9}, 2, 3, false, -1, 100, 0, 0, 0xFFFFFF, 100},
      {"past the count reads a reset 0", {7, 9}, 2, 3, true, -1, 100, 0, 0, 0xFFFFFF, 93, 0},
      {"offset and clamp", {7, 30, 9}, 3, 3, false, 1, 0, 1000, 0, 1020, 1020},
      {"clamped up", {7, 30, 9}, 3, 3, false, -1, 3000, 0, 2000, 0xFFFFFF, 1000},
  };
  for (const Case& c : cases) {
    SetIndices16(0x30000, c.indices, c.buffer_count);
    SetDraw(kTriangleList, 0, c.draw_count);
    regs_->Set(reg::PA_SU_SC_MODE_CNTL, c.reset ? 1 << 21 : 0);
    regs_->Set(reg::VGT_MULTI_PRIM_IB_RESET_INDX, c.reset_index);
    regs_->Set(reg::VGT_INDX_OFFSET, c.index_offset);
    regs_->Set(reg::VGT_MIN_VTX_INDX, c.min_index);
    regs_->Set(reg::VGT_MAX_VTX_INDX, c.max_index);
    SetViewport(c.scale, c.offset);
    shader_ = AnalyzedShader(Shader::Type::kVertex, program);
    EXPECT_EQ(estimator_->EstimateVertexMaxY(*shader_), c.expected) << c.name;
  }
  // 32-bit indices with all four bytes swapped.
  const uint32_t index = __builtin_bswap32(42);
  std::memcpy(memory_->physical_membase() + 0x40000, &index, 4);
  regs_->Set(reg::VGT_DMA_BASE, 0x40000 | 3);  // the low bits are cleared
  regs_->Set(reg::VGT_DMA_SIZE, 1 | (2u << 30));
  regs_->Set(reg::VGT_INDX_OFFSET, 0);
  regs_->Set(reg::VGT_MIN_VTX_INDX, 0);
  regs_->Set(reg::VGT_MAX_VTX_INDX, 0xFFFFFF);
  SetViewport(1, 0);
  SetDraw(kTriangleList, kIndex32, 1);
  EXPECT_EQ(estimator_->EstimateVertexMaxY(*shader_), 42u);
}

TEST_F(DrawExtentEstimatorTest, VertexKillAndPoints) {
  SetDraw(kTriangleList, kAutoIndex, 3);
  SetConstant(2, 100.0f);
  const std::vector<uint32_t> program = PositionProgram(Const(2), true);
  SetConstant(1, -0.0f);
  EXPECT_EQ(Estimate(program), 100u);  // a kill of -0.0 keeps the vertex
  SetConstant(1, 1.0f);
  EXPECT_EQ(Estimate(program), 0u);  // 1.0 kills every vertex

  // Points reach half their size further: the exported size clamped to the limits, or the
  // register's size without an export.
  SetDraw(kPointList, kAutoIndex, 1);
  regs_->Set(reg::PA_SU_POINT_MINMAX, (8u * 8) | ((16u * 8) << 16));  // sizes 8 to 16
  regs_->Set(reg::PA_SU_POINT_SIZE, 5u * 16);                         // 5 pixels
  EXPECT_EQ(Estimate(PositionProgram(Const(2))), 105u);
  Assembler a;
  SetConstant(3, 40.0f);
  a.Exec(true)
      .Alu(ExportOf(62, Const(2, "xxxx"), 0b0010))
      .Alu(ExportOf(62, Const(0, "xxxx"), 0b1000))
      .Alu(ExportOf(63, Const(3, "xxxx"), 0b0001));
  EXPECT_EQ(Estimate(Words(a)), 108u);  // 40 clamped to 16
}

TEST_F(DrawExtentEstimatorTest, IndexBufferAtTheEndOfPhysicalMemory) {
  qov::test::TempFolder folder;
  ASSERT_TRUE(trace_writer_->Open(folder.path() / "indices.xtr", 0));
  const std::vector<uint32_t> program = PositionProgram(Reg(0));
  shader_ = AnalyzedShader(Shader::Type::kVertex, program);
  // Two 16-bit indices fit before the end; the other six of the buffer give no index. The base
  // above the physical range names the same memory at its low 29 bits.
  SetIndices16(0x1FFFFFFC, {5, 6}, 8);
  regs_->Set(reg::VGT_DMA_BASE, 0xBFFFFFFD);
  SetDraw(kTriangleList, 0, 8);
  EXPECT_EQ(estimator_->EstimateVertexMaxY(*shader_), 6u);
  // One 32-bit index fits.
  const uint32_t index = __builtin_bswap32(77);
  std::memcpy(memory_->physical_membase() + 0x1FFFFFFC, &index, 4);
  regs_->Set(reg::VGT_DMA_BASE, 0xFFFFFFFF);
  regs_->Set(reg::VGT_DMA_SIZE, 0xFFFFFF | (2u << 30));
  SetDraw(kTriangleList, kIndex32, 0xFFFF);
  EXPECT_EQ(estimator_->EstimateVertexMaxY(*shader_), 77u);
  trace_writer_->Close();
  EXPECT_EQ(MemoryReads(folder.path() / "indices.xtr"),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0x1FFFFFFC, 4}, {0x1FFFFFFC, 4}}));
}

TEST_F(DrawExtentEstimatorTest, EndlessShaderCostsOneBudgetPerDraw) {
  Assembler a;
  Label top = a.NewLabel();
  a.Bind(top);
  a.Exec().Alu(ExportOf(62, Reg(0, "xxxx"), 0b0010));
  a.Jump(top);
  shader_ = AnalyzedShader(Shader::Type::kVertex, Words(a), 0xBAD);
  SetDraw(kTriangleList, kAutoIndex, 0xFFFF);
  qov::test::LogCapture log;
  for (int draw = 0; draw < 2; ++draw) {
    LastVertex() = -1.0f;
    EXPECT_EQ(estimator_->EstimateMaxY(true, *shader_), 8192u);
    EXPECT_EQ(LastVertex(), 0.0f);  // only the first vertex ran
  }
  EXPECT_EQ(log.Count("Vertex shader 0000000000000BAD ran out of its"), 1u);
}

TEST_F(DrawExtentEstimatorTest, LongShaderOverManyVerticesStopsAtTheDrawBudget) {
  // Each vertex ends well inside its own budget (255 iterations of seven instructions), but
  // 65,535 of them would take far more than a draw may.
  regs_->Set(reg::SHADER_CONSTANT_LOOP_00, 255);
  Assembler a;
  Label body = a.NewLabel(), skip = a.NewLabel();
  a.LoopStart(0, skip);
  a.Bind(body);
  ExecBlock& e = a.Exec();
  for (int i = 0; i < 7; ++i)
    e.Alu(ExportOf(62, Reg(0, "xxxx"), 0b0010));
  a.LoopEnd(0, body);
  a.Bind(skip);
  a.Exec(true).Alu(ExportOf(62, Const(0, "xxxx"), 0b1000));
  shader_ = AnalyzedShader(Shader::Type::kVertex, Words(a), 0x10C);
  SetDraw(kTriangleList, kAutoIndex, 0xFFFF);
  qov::test::LogCapture log;
  EXPECT_EQ(estimator_->EstimateMaxY(true, *shader_), 8192u);
  EXPECT_GT(LastVertex(), 1000.0f);
  EXPECT_LT(LastVertex(), 65534.0f);
  EXPECT_EQ(log.Count("Vertex shader 000000000000010C ran out of its"), 1u);
  // A short draw of the same shader is estimated.
  SetDraw(kTriangleList, kAutoIndex, 100);
  EXPECT_EQ(estimator_->EstimateMaxY(true, *shader_), 99u);
}

}  // namespace
}  // namespace qov::graphics::test
