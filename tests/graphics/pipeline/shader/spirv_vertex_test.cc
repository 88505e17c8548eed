// The vertex-side stages drawn on lavapipe: the guest position export completed into host clip
// space by the viewport flags and the NDC transform, user clip planes as clip and as cull
// distances, the guest's vertex kill, points expanded to squares with their sprite coordinates,
// rectangles completed from three guest vertices, and the guest vertex index that r0 receives from
// the host index, the guest's index buffer or the line loop's closing vertex.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/spirv_draw.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

namespace uasm = tools::ucode_asm;
using Flags = QovSystemConstants::SystemFlag;
using VKey = VertexShaderModification;
using test::Bits;

// Guest vertex v takes its position from float constant 10 + v and its interpolator 0 from
// constant 20 + v (read through a0, which r0.x sets), and, when `point_size_kill_mask` has bits
// (bit 0 the point size, bit 2 the kill flag), that export from constant 30 + v.
constexpr uint32_t kPositionConstant = 10;
constexpr uint32_t kColorConstant = 20;
constexpr uint32_t kPointSizeKillConstant = 30;

std::vector<uint32_t> ConstantVertexProgram(uint32_t point_size_kill_mask = 0) {
  auto indexed_move = [](uint32_t dest, uint32_t constant, uint32_t mask) {
    uasm::AluInstr instr =
        test::VectorAlu(2, dest, uasm::Const(constant), uasm::Const(constant), mask, true);
    instr.index_by_a0 = instr.const_0_indexed = instr.const_1_indexed = true;
    return instr;
  };
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  auto& exec = a.Exec(true);
  // maxa r1, r0.xxxx, r0: a0 = the guest vertex index from the next instruction on.
  exec.Alu(test::VectorAlu(29, 1, uasm::Reg(0, "xxxx"), uasm::Reg(0), 0xF, false))
      .Alu(indexed_move(uasm::kExportPosition, kPositionConstant, 0xF))
      .Alu(indexed_move(0, kColorConstant, 0xF));
  if (point_size_kill_mask) {
    exec.Alu(indexed_move(uasm::kExportPointSize, kPointSizeKillConstant, point_size_kill_mask));
  }
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

std::array<uint32_t, 4> Constant(std::array<float, 4> value) {
  return {Bits(value[0]), Bits(value[1]), Bits(value[2]), Bits(value[3])};
}

// The centre of pixel p of the 8-pixel target in NDC.
float PixelNdc(uint32_t p) {
  return (float(p) + 0.5f) / 4.0f - 1.0f;
}

constexpr uint32_t kIdentityFlags =
    Flags::kSysFlagXYDividedByW | Flags::kSysFlagZDividedByW | Flags::kSysFlagWNotReciprocal;

class SpirvVertexStageTest : public test::SpirvDrawTest {
 protected:
  // Inputs with the viewport state that passes the guest position through (XY and Z divided by
  // W, W as it is, NDC scale 1 and offset 0) and no line loop.
  static DrawInputs IdentityInputs() {
    DrawInputs inputs;
    QovSystemConstants& system = inputs.system_constants;
    system.flags = kIdentityFlags;
    for (float& scale : system.ndc_scale) {
      scale = 1.0f;
    }
    system.line_loop_closing_index = 0xFFFFFFFF;
    inputs.draw.depth_test = true;
    inputs.draw.depth_write = true;
    return inputs;
  }
  // Guest vertex v's position (and colour, which defaults to opaque white).
  static void SetVertex(DrawInputs& inputs, uint32_t v, std::array<float, 4> position,
                        std::array<float, 4> color = {1.0f, 1.0f, 1.0f, 1.0f}) {
    inputs.float_constants[kPositionConstant + v] = Constant(position);
    inputs.float_constants[kColorConstant + v] = Constant(color);
  }
  // The full target as a strip of guest vertices 0-3.
  static void SetFullQuad(DrawInputs& inputs, float z = 0.5f) {
    SetVertex(inputs, 0, {-1, -1, z, 1});
    SetVertex(inputs, 1, {-1, 1, z, 1});
    SetVertex(inputs, 2, {1, -1, z, 1});
    SetVertex(inputs, 3, {1, 1, z, 1});
  }

  // Translates the program for the key (with the shader's register count and the type) and draws
  // it with the fixed fragment stage.
  bool DrawProgram(const std::vector<uint32_t>& microcode, VKey key, HostVertexShaderType type,
                   const DrawInputs& inputs, std::optional<FixedStage> fragment,
                   DrawTarget target = {},
                   const SpirvShaderTranslator::Features* features = nullptr) {
    shader_ = test::AnalyzedShader(Shader::Type::kVertex, microcode);
    SpirvShaderTranslator translator(features ? *features : device_features());
    key.Set(VKey::kIndexableRegisterCount, shader_->register_static_address_bound())
        .Set(VKey::kHostVertexShaderType, uint32_t(type));
    VkShaderModule module = TranslateToModule(translator, *shader_, key.value);
    if (!module) {
      return false;
    }
    return Draw(
        TranslatedVertexStages(*shader_, module, IsHostVertexShaderTypeDomain(type), fragment),
        inputs, target);
  }

  bool Covered(uint32_t x, uint32_t y) { return Color(x, y)[3] > 0.5f; }
  // The covered pixels of a row, as a string of '#' and '.'.
  std::string Row(uint32_t y) {
    std::string row;
    for (uint32_t x = 0; x < 8; ++x) {
      row += Covered(x, y) ? '#' : '.';
    }
    return row;
  }

  std::unique_ptr<Shader> shader_;
};

// A square of guest xy +-0.5 at z 0.25 and w 0.5 covers 2, 4 or 8 pixels of a row and lands at
// depth z / 2, z or 2 z as the flags say: W is the reciprocal unless WNotReciprocal, and XY and Z
// are multiplied by it only when the guest divided them by W already. The NDC offset is scaled by
// W too, so it moves the square by exactly the offset.
TEST_F(SpirvVertexStageTest, PositionFlagsAndNdcTransform) {
  constexpr uint32_t kXY = Flags::kSysFlagXYDividedByW, kZ = Flags::kSysFlagZDividedByW,
                     kW = Flags::kSysFlagWNotReciprocal;
  struct Case {
    uint32_t flags;
    std::array<float, 3> scale;
    std::array<float, 3> offset;
    const char* row;
    float depth;
  };
  const Case cases[] = {
      {0, {1, 1, 1}, {0, 0, 0}, "...##...", 0.125f},
      {kXY, {1, 1, 1}, {0, 0, 0}, "..####..", 0.125f},
      {kZ, {1, 1, 1}, {0, 0, 0}, "...##...", 0.25f},
      {kW, {1, 1, 1}, {0, 0, 0}, "########", 0.5f},
      {kXY | kZ, {1, 1, 1}, {0, 0, 0}, "..####..", 0.25f},
      {kXY | kW, {1, 1, 1}, {0, 0, 0}, "..####..", 0.5f},
      {kZ | kW, {1, 1, 1}, {0, 0, 0}, "########", 0.25f},
      {kXY | kZ | kW, {1, 1, 1}, {0, 0, 0}, "..####..", 0.25f},
      {kXY | kZ | kW, {0.5f, 0.5f, 0.5f}, {0.5f, 0, 0.25f}, ".....##.", 0.375f},
      // W 2 from the reciprocal: the offset still moves the square by 0.5.
      {0, {1, 1, 1}, {0.5f, 0, 0}, ".....##.", 0.125f},
  };
  const std::vector<uint32_t> microcode = ConstantVertexProgram();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "flags " << std::hex << c.flags << " offset x " << c.offset[0]);
    DrawInputs inputs = IdentityInputs();
    inputs.system_constants.flags = c.flags;
    for (uint32_t i = 0; i < 3; ++i) {
      inputs.system_constants.ndc_scale[i] = c.scale[i];
      inputs.system_constants.ndc_offset[i] = c.offset[i];
    }
    SetVertex(inputs, 0, {-0.5f, -0.5f, 0.25f, 0.5f});
    SetVertex(inputs, 1, {-0.5f, 0.5f, 0.25f, 0.5f});
    SetVertex(inputs, 2, {0.5f, -0.5f, 0.25f, 0.5f});
    SetVertex(inputs, 3, {0.5f, 0.5f, 0.25f, 0.5f});
    ASSERT_TRUE(DrawProgram(microcode, VKey().Set(VKey::kInterpolatorMask, 1),
                            HostVertexShaderType::Vertex, inputs,
                            FixedStage::kFragmentInterpolator));
    EXPECT_EQ(Row(4), c.row);
    const uint32_t first = uint32_t(std::string(c.row).find('#'));
    EXPECT_EQ(Depth(first, 4), c.depth);
  }
}

// Two user planes over the full target, the second x >= 0 (or x >= 2, nowhere): as clip
// distances they cut the quad per pixel, as cull distances they drop only a primitive that lies
// wholly outside one plane.
TEST_F(SpirvVertexStageTest, UserClipPlanesAsClipAndCullDistances) {
  struct Case {
    bool cull;
    float second_plane_w;
    const char* row;
  };
  const Case cases[] = {
      {false, 0.0f, "....####"},
      {true, 0.0f, "########"},
      {false, -2.0f, "........"},
      {true, -2.0f, "........"},
  };
  const std::vector<uint32_t> microcode = ConstantVertexProgram();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.cull ? "cull" : "clip") << " w " << c.second_plane_w);
    DrawInputs inputs = IdentityInputs();
    SetFullQuad(inputs);
    const float planes[2][4] = {{0, 0, 0, 1}, {1, 0, 0, c.second_plane_w}};
    std::memcpy(inputs.system_constants.user_clip_planes, planes, sizeof(planes));
    ASSERT_TRUE(DrawProgram(microcode,
                            VKey()
                                .Set(VKey::kInterpolatorMask, 1)
                                .Set(VKey::kUserClipPlaneCount, 2)
                                .Set(VKey::kUserClipPlaneCull, c.cull),
                            HostVertexShaderType::Vertex, inputs,
                            FixedStage::kFragmentInterpolator));
    EXPECT_EQ(Row(4), c.row);
  }
}

// The kill flag of vertex 0 (the corner of the first triangle of the strip that covers pixel
// (0, 0)): without the AND rule a killed vertex takes down every triangle that uses it; with it a
// triangle goes only when all its vertices are killed. Every value but a zero kills.
TEST_F(SpirvVertexStageTest, VertexKillWithAndWithoutTheAndRule) {
  const uint32_t kDenormal = 1, kNaN = 0x7FC00000, kMinusZero = 0x80000000;
  struct Case {
    const char* name;
    std::array<uint32_t, 4> kill;  // per guest vertex, as bits
    bool kill_and;
    uint32_t cull_planes;
    bool first_drawn;   // pixel (0, 0)
    bool second_drawn;  // pixel (7, 7)
  };
  const uint32_t k1 = Bits(1.0f);
  const Case cases[] = {
      {"vertex 0 killed", {k1, 0, 0, 0}, false, 0, false, true},
      {"vertex 0 killed by a denormal", {kDenormal, 0, 0, 0}, false, 0, false, true},
      {"vertex 0 killed by NaN", {kNaN, 0, 0, 0}, false, 0, false, true},
      {"-0.0 does not kill", {kMinusZero, 0, 0, 0}, false, 0, true, true},
      {"vertex 0 killed, AND rule", {k1, 0, 0, 0}, true, 0, true, true},
      {"every vertex killed, AND rule", {k1, k1, k1, k1}, true, 0, false, false},
      // The flag's cull distance comes after the two planes' (which keep everything).
      {"every vertex killed, AND rule after two cull planes",
       {k1, k1, k1, k1},
       true,
       2,
       false,
       false},
      {"none killed, AND rule after two cull planes", {0, 0, 0, 0}, true, 2, true, true},
  };
  const std::vector<uint32_t> microcode = ConstantVertexProgram(0b0100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawInputs inputs = IdentityInputs();
    SetFullQuad(inputs);
    for (uint32_t v = 0; v < 4; ++v) {
      inputs.float_constants[kPointSizeKillConstant + v] = {0, 0, c.kill[v], 0};
    }
    const float planes[2][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}};
    std::memcpy(inputs.system_constants.user_clip_planes, planes, sizeof(planes));
    ASSERT_TRUE(DrawProgram(microcode,
                            VKey()
                                .Set(VKey::kInterpolatorMask, 1)
                                .Set(VKey::kVertexKillAnd, c.kill_and)
                                .Set(VKey::kUserClipPlaneCount, c.cull_planes)
                                .Set(VKey::kUserClipPlaneCull, 1),
                            HostVertexShaderType::Vertex, inputs,
                            FixedStage::kFragmentInterpolator));
    EXPECT_EQ(Covered(0, 0), c.first_drawn);
    EXPECT_EQ(Covered(7, 7), c.second_drawn);
  }
}

// A point at the centre drawn as four host vertices: its square of the constant diameter or of
// the exported size, which the size bounds clamp and which a negative size leaves to the
// constant, and the sprite coordinates from (0, 0) at the top left corner to (1, 1).
TEST_F(SpirvVertexStageTest, PointsExpandToSquaresWithSpriteCoordinates) {
  const float kMinusZero = -0.0f;
  struct Case {
    const char* name;
    bool exports_size;
    float size;
    float min, max;
    std::array<float, 2> constant;
    const char* rows[3];  // rows 2, 3 and 4
  };
  const Case cases[] = {
      {"the constant diameter per axis",
       false,
       0,
       0,
       100,
       {4, 2},
       {"........", "..####..", "..####.."}},
      {"an exported size", true, 2, kMinusZero, 100, {4, 4}, {"........", "...##...", "...##..."}},
      {"a negative exported size keeps the constant",
       true,
       -1,
       kMinusZero,
       100,
       {4, 4},
       {"..####..", "..####..", "..####.."}},
      {"an exported size clamped to the maximum",
       true,
       16,
       kMinusZero,
       2,
       {4, 4},
       {"........", "...##...", "...##..."}},
      // The bounds compare bit patterns as signed integers: a NaN of positive pattern is above
      // every bound.
      {"an exported NaN clamped to the maximum",
       true,
       std::numeric_limits<float>::quiet_NaN(),
       kMinusZero,
       2,
       {4, 4},
       {"........", "...##...", "...##..."}},
      {"an exported size clamped to the minimum",
       true,
       0.5f,
       4,
       100,
       {8, 8},
       {"..####..", "..####..", "..####.."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawInputs inputs = IdentityInputs();
    SetVertex(inputs, 0, {0, 0, 0.5f, 1});
    inputs.float_constants[kPointSizeKillConstant] = Constant({c.size, 0, 0, 0});
    QovSystemConstants& system = inputs.system_constants;
    system.point_constant_diameter[0] = c.constant[0];
    system.point_constant_diameter[1] = c.constant[1];
    // A diameter of d pixels is d / 8 of NDC as a radius on the 8-pixel target.
    system.point_screen_diameter_to_ndc_radius[0] = 0.125f;
    system.point_screen_diameter_to_ndc_radius[1] = 0.125f;
    system.point_vertex_diameter_min = c.min;
    system.point_vertex_diameter_max = c.max;
    DrawTarget target;
    target.color_count = 2;
    target.color_format = ColorFormat::kFloat16;
    ASSERT_TRUE(
        DrawProgram(ConstantVertexProgram(c.exports_size ? 0b0001 : 0),
                    VKey().Set(VKey::kInterpolatorMask, 1).Set(VKey::kOutputPointParameters, 1),
                    HostVertexShaderType::PointListAsTriangleStrip, inputs,
                    FixedStage::kFragmentPointCoordinates, target));
    for (uint32_t row = 0; row < 3; ++row) {
      EXPECT_EQ(Row(2 + row), c.rows[row]) << "row " << 2 + row;
    }
  }
  // The last square spans pixels 2-5 on both axes: the coordinates at the pixel centres.
  for (auto [x, y] : {std::pair{2u, 2u}, std::pair{5u, 2u}, std::pair{2u, 5u}, std::pair{4u, 3u}}) {
    EXPECT_EQ(Color(x, y, 0, 1), (std::array<float, 4>{(float(x) - 1.5f) / 4.0f,
                                                       (float(y) - 1.5f) / 4.0f, 0.0f, 1.0f}))
        << x << ", " << y;
  }
}

// Rectangles from three guest vertices each: the right angle at the vertex opposite the longest
// edge, ties going to the later vertex, the host corners taking it, the next vertex, the one
// after, then the parallelogram's fourth corner, for the position and the interpolators alike.
TEST_F(SpirvVertexStageTest, RectanglesCompleteTheirFourthCorner) {
  struct Case {
    const char* name;
    std::array<std::array<float, 2>, 3> positions;
    std::array<std::array<float, 4>, 3> colors;
    const char* rows[3];  // rows 1, 3 and 5
  };
  const std::array<float, 4> kWhite = {1, 1, 1, 1};
  const Case cases[] = {
      // P, Q, R with the right angle at Q: the corners Q, R, P and R + P - Q, with the colours
      // completed the same way (red along x, green along y).
      {"the right angle at vertex 1",
       {{{-0.5f, 0.5f}, {-0.5f, -0.5f}, {0.5f, -0.5f}}},
       {{{0, 1, 0, 1}, {0, 0, 0, 1}, {1, 0, 0, 1}}},
       {"........", "..####..", "..####.."}},
      // Longest edges opposite vertices 0 and 1 tie: the right angle is at 1, and the fourth
      // corner (-1, 0.5) is on the left.
      {"a tie of edges 0 and 1",
       {{{-0.5f, -0.5f}, {0.5f, -0.5f}, {0, 0.5f}}},
       {kWhite, kWhite, kWhite},
       {"........", ".####...", "####...."}},
      // Edges 1 and 2 tie: the right angle is at 2, and the fourth corner is on the left again.
      {"a tie of edges 1 and 2",
       {{{0, 0.5f}, {-0.5f, -0.5f}, {0.5f, -0.5f}}},
       {kWhite, kWhite, kWhite},
       {"........", ".####...", "####...."}},
  };
  const std::vector<uint32_t> microcode = ConstantVertexProgram();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawInputs inputs = IdentityInputs();
    for (uint32_t v = 0; v < 3; ++v) {
      SetVertex(inputs, v, {c.positions[v][0], c.positions[v][1], 0.5f, 1}, c.colors[v]);
    }
    DrawTarget target;
    target.color_format = ColorFormat::kFloat16;
    ASSERT_TRUE(DrawProgram(microcode, VKey().Set(VKey::kInterpolatorMask, 1),
                            HostVertexShaderType::RectangleListAsTriangleStrip, inputs,
                            FixedStage::kFragmentInterpolator, target));
    EXPECT_EQ(Row(1), c.rows[0]);
    EXPECT_EQ(Row(3), c.rows[1]);
    EXPECT_EQ(Row(5), c.rows[2]);
    if (c.colors[0] == kWhite) {
      continue;
    }
    // Colours completed like the corners are affine over the square: red x + 0.5, green
    // y + 0.5.
    for (uint32_t y = 2; y < 6; ++y) {
      for (uint32_t x = 2; x < 6; ++x) {
        const std::array<float, 4> color = Color(x, y);
        EXPECT_NEAR(color[0], PixelNdc(x) + 0.5f, 1e-3f) << x << ", " << y;
        EXPECT_NEAR(color[1], PixelNdc(y) + 0.5f, 1e-3f) << x << ", " << y;
      }
    }
  }
}

// The guest vertex index of a plain vertex shader: a line loop's closing host vertex is guest
// vertex 0 again (position 0 of an index buffer that the shader reads), and host indices given
// in the guest's byte order are swapped, masked to 24 bits and clamped.
TEST_F(SpirvVertexStageTest, GuestVertexIndexOfHostVertices) {
  constexpr uint32_t kIndexBuffer = 0x1000;
  const std::vector<uint32_t> microcode = ConstantVertexProgram();
  // Guest vertices 5-8 are the full quad; 9 lies off the target.
  auto quad_from_5 = [](DrawInputs& inputs) {
    SetVertex(inputs, 5, {-1, -1, 0.5f, 1});
    SetVertex(inputs, 6, {-1, 1, 0.5f, 1});
    SetVertex(inputs, 7, {1, -1, 0.5f, 1});
    SetVertex(inputs, 8, {1, 1, 0.5f, 1});
    SetVertex(inputs, 9, {5, 5, 0.5f, 1});
  };
  // 32-bit indices read by the shader, on a device without full 32-bit host indices.
  SpirvShaderTranslator::Features features = device_features();
  features.full_draw_index_uint32 = false;
  for (uint32_t closing : {0xFFFFFFFFu, 3u}) {
    SCOPED_TRACE(testing::Message() << "closing index " << closing);
    ASSERT_TRUE(PrepareGuestMemory());
    for (uint32_t i = 0; i < 4; ++i) {
      SetGuestWord(kIndexBuffer + 4 * i, 5 + i);
    }
    DrawInputs inputs = IdentityInputs();
    quad_from_5(inputs);
    inputs.system_constants.flags |= Flags::kSysFlagGuestIndexLoad32;
    inputs.system_constants.vertex_index_load_address = kIndexBuffer;
    inputs.system_constants.line_loop_closing_index = closing;
    ASSERT_TRUE(DrawProgram(microcode, VKey().Set(VKey::kInterpolatorMask, 1),
                            HostVertexShaderType::Vertex, inputs, FixedStage::kFragmentInterpolator,
                            {}, &features));
    EXPECT_TRUE(Covered(0, 0));
    // Host vertex 3 closing the loop is guest vertex 5 again: the second triangle repeats the
    // first.
    EXPECT_EQ(Covered(7, 7), closing != 3);
  }
  // Big-endian host indices: 0x01000005 is 5 once masked, and 9 is clamped to the maximum 8.
  {
    DrawInputs inputs = IdentityInputs();
    quad_from_5(inputs);
    inputs.system_constants.vertex_index_endian = 2;
    inputs.system_constants.vertex_index_max = 8;
    for (uint32_t index : {0x01000005u, 6u, 7u, 9u}) {
      inputs.draw.host_indices.push_back(__builtin_bswap32(index));
    }
    ASSERT_TRUE(DrawProgram(microcode, VKey().Set(VKey::kInterpolatorMask, 1),
                            HostVertexShaderType::Vertex, inputs,
                            FixedStage::kFragmentInterpolator));
    EXPECT_TRUE(Covered(0, 0));
    EXPECT_TRUE(Covered(7, 7));
  }
}

// Two points from 16-bit guest indices whose buffer starts at an address with bit 1 set: the
// first index is the upper half of its word, swapped after it is taken out.
TEST_F(SpirvVertexStageTest, PointIndicesFromAnUnalignedSixteenBitBuffer) {
  ASSERT_TRUE(PrepareGuestMemory());
  // Halves in guest order (bytes swapped in 16 bits): 1 at 0x1000, 2 at 0x1002, 3 at 0x1004.
  SetGuestWord(0x1000, (uint32_t{__builtin_bswap16(2)} << 16) | __builtin_bswap16(1));
  SetGuestWord(0x1004, __builtin_bswap16(3));
  DrawInputs inputs = IdentityInputs();
  SetVertex(inputs, 1, {0, 0, 0.5f, 1});
  SetVertex(inputs, 2, {-0.5f, -0.5f, 0.5f, 1});
  SetVertex(inputs, 3, {0.5f, 0.5f, 0.5f, 1});
  QovSystemConstants& system = inputs.system_constants;
  system.flags |= Flags::kSysFlagGuestIndexLoad;
  system.vertex_index_load_address = 0x1002;
  system.vertex_index_endian = 1;
  system.point_constant_diameter[0] = system.point_constant_diameter[1] = 2;
  system.point_screen_diameter_to_ndc_radius[0] = 0.125f;
  system.point_screen_diameter_to_ndc_radius[1] = 0.125f;
  inputs.draw.host_indices = {0, 1, 2, 3, 0xFFFFFFFF, 4, 5, 6, 7};
  inputs.draw.primitive_restart = true;
  ASSERT_TRUE(DrawProgram(ConstantVertexProgram(), VKey().Set(VKey::kInterpolatorMask, 1),
                          HostVertexShaderType::PointListAsTriangleStrip, inputs,
                          FixedStage::kFragmentInterpolator));
  for (uint32_t y = 0; y < 8; ++y) {
    SCOPED_TRACE(testing::Message() << "row " << y);
    const char* expected = y == 1 || y == 2   ? ".##....."
                           : y == 5 || y == 6 ? ".....##."
                                              : "........";
    EXPECT_EQ(Row(y), expected);
  }
}

// A domain shader over one patch of the fixed control stage (control point indices 10-13, the
// edge u = 0 split in two, which also gives the patch one inner vertex): each tessellator vertex
// exports r0 and r1 to the elements that r0 selects, so the edge's midpoint tells the coordinate
// components apart.
TEST_F(SpirvVertexStageTest, DomainShadersSeedR0AndR1) {
  constexpr uint32_t kStreamWord = 0x40000;
  constexpr uint32_t kFormat32x4Float = 38;
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 2);
  uasm::AluInstr address =
      test::VectorAlu(11, uasm::kExportAddress, uasm::Reg(2, "xxxx"), uasm::Const(0), 0xF, true);
  address.src[2] = uasm::Const(1);
  a.Exec()
      .Alu(test::VectorAlu(16, 2, uasm::Reg(0), uasm::Const(3), 0xF, false))  // r2 = dp3(r0, w)
      .Alu(address)
      .Alu(test::VectorAlu(2, uasm::kExportData0, uasm::Reg(0), uasm::Reg(0), 0xF, true))
      .Alu(test::VectorAlu(2, uasm::kExportData0 + 1, uasm::Reg(1), uasm::Reg(1), 0xF, true));
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true).Alu(
      test::VectorAlu(2, uasm::kExportPosition, uasm::Reg(0), uasm::Reg(0), 0xF, true));
  std::string error;
  const std::vector<uint32_t> microcode = a.Words(&error);
  ASSERT_FALSE(microcode.empty()) << error;

  using Vector = std::array<float, 4>;
  struct Case {
    HostVertexShaderType type;
    std::array<float, 3> weights;
    std::map<uint32_t, Vector> expected;  // element: value
  };
  const Vector r1_points = {10, 11, 12, 0}, r1_patch = {10, 0, 0, 0};
  const Vector r1_quad_points = {11, 12, 13, 0}, zero = {0, 0, 0, 0};
  // The triangles' inner vertex, the centre, lands at element 17 (its r0 in thirds, which the
  // tessellator gives inexactly, is compared with a tolerance) and its r1 at 18.
  const Case cases[] = {
      // r0 = (w, v, u) of the barycentric (u, v, w): the midpoint of u = 0 is (0.5, 0.5, 0).
      {HostVertexShaderType::TriangleDomainControlPointIndexed,
       {4, 12, 36},
       {{4, {1, 0, 0, 0}},
        {5, r1_points},
        {12, {0, 1, 0, 0}},
        {13, r1_points},
        {36, {0, 0, 1, 0}},
        {37, r1_points},
        {8, {0.5f, 0.5f, 0, 0}},
        {9, r1_points},
        {18, r1_points}}},
      {HostVertexShaderType::TriangleDomainPatchIndexed,
       {4, 12, 36},
       {{4, {1, 0, 0, 0}},
        {5, r1_patch},
        {12, {0, 1, 0, 0}},
        {13, r1_patch},
        {36, {0, 0, 1, 0}},
        {37, r1_patch},
        {8, {0.5f, 0.5f, 0, 0}},
        {9, r1_patch},
        {18, r1_patch}}},
      // r0 = (u, v, first point): the midpoint of u = 0 is (0, 0.5).
      {HostVertexShaderType::QuadDomainControlPointIndexed,
       {4, 12, 0},
       {{0, {0, 0, 10, 0}},
        {1, r1_quad_points},
        {4, {1, 0, 10, 0}},
        {5, r1_quad_points},
        {12, {0, 1, 10, 0}},
        {13, r1_quad_points},
        {16, {1, 1, 10, 0}},
        {17, r1_quad_points},
        {6, {0, 0.5f, 10, 0}},
        {7, r1_quad_points},
        {8, {0.5f, 0.5f, 10, 0}},
        {9, r1_quad_points}}},
      // The line domains leave r0 and r1 as 0: every vertex exports zeros to elements 0 and 1.
      {HostVertexShaderType::LineDomainControlPointIndexed, {4, 12, 36}, {{0, zero}, {1, zero}}},
      {HostVertexShaderType::LineDomainPatchIndexed, {4, 12, 36}, {{0, zero}, {1, zero}}},
      // r0 = (first point, u, v), r1 left 0.
      {HostVertexShaderType::QuadDomainPatchIndexed,
       {0, 4, 12},
       {{0, {10, 0, 0, 0}},
        {1, zero},
        {4, {10, 1, 0, 0}},
        {5, zero},
        {12, {10, 0, 1, 0}},
        {13, zero},
        {16, {10, 1, 1, 0}},
        {17, zero},
        {6, {10, 0, 0.5f, 0}},
        {7, zero},
        {8, {10, 0.5f, 0.5f, 0}},
        {9, zero}}},
  };
  constexpr uint32_t kElements = 64;
  constexpr uint32_t kUnwritten = 0xDEADBEEF;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type));
    ASSERT_TRUE(PrepareGuestMemory());
    for (uint32_t word = 0; word < kElements * 4; ++word) {
      SetGuestWord((kStreamWord + word) * 4, kUnwritten);
    }
    DrawInputs inputs;
    inputs.float_constants[0] = {0, Bits(1.0f), 0, 0};
    inputs.float_constants[1] = test::ExportStream(kStreamWord, 0, kFormat32x4Float, kElements);
    inputs.float_constants[3] = Constant({c.weights[0], c.weights[1], c.weights[2], 0});
    inputs.draw.vertex_count = 1;
    DrawTarget target;
    target.color_count = 0;
    target.depth = false;
    ASSERT_TRUE(DrawProgram(microcode, VKey(), c.type, inputs, std::nullopt, target));
    std::map<uint32_t, Vector> written;
    for (uint32_t element = 0; element < kElements; ++element) {
      const uint32_t address = (kStreamWord + element * 4) * 4;
      if (GuestWord(address) == kUnwritten) {
        continue;
      }
      Vector value;
      for (uint32_t i = 0; i < 4; ++i) {
        value[i] = std::bit_cast<float>(GuestWord(address + 4 * i));
      }
      written[element] = value;
    }
    const bool triangles = c.type == HostVertexShaderType::TriangleDomainControlPointIndexed ||
                           c.type == HostVertexShaderType::TriangleDomainPatchIndexed;
    if (triangles) {
      ASSERT_TRUE(written.count(17));
      for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(written[17][i], 1.0f / 3.0f, 1e-4f);
      }
      written.erase(17);
    }
    EXPECT_EQ(written, c.expected);
  }
}

// Each guest vertex of a rectangle runs the whole program from its start with a clean state: a
// loop adds c5 twice to r2, which moves the position; an exec on the predicate, which the program
// sets only at its end, would add c6 if the predicate survived into the next vertex's pass; and
// each pass exports its own guest vertex index before the next one starts.
TEST_F(SpirvVertexStageTest, RectanglePassesStartTheProgramOver) {
  constexpr uint32_t kStreamWord = 0x40000, kFormat32Float = 36, kUnwritten = 0xDEADBEEF;
  uasm::Assembler a;
  uasm::Label body = a.NewLabel(), skip = a.NewLabel();
  a.PredExec(true).Alu(test::VectorAlu(0, 2, uasm::Reg(2), uasm::Const(6), 0xF, false));
  a.LoopStart(0, skip);
  a.Bind(body);
  a.Exec().Alu(test::VectorAlu(0, 2, uasm::Reg(2), uasm::Const(5), 0xF, false));
  a.LoopEnd(0, body);
  a.Bind(skip);
  uasm::AluInstr setp;  // setp_eq from c7.x = 0: the predicate becomes true
  setp.scalar_op = 27;
  setp.scalar_dest = 3;
  setp.scalar_mask = 0b0001;
  setp.src[2] = uasm::Const(7, "xxxx");
  uasm::AluInstr address =
      test::VectorAlu(11, uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0), 0xF, true);
  address.src[2] = uasm::Const(1);
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  a.Exec().Alu(setp).Alu(address).Alu(
      test::VectorAlu(2, uasm::kExportData0, uasm::Reg(0), uasm::Reg(0), 0xF, true));
  uasm::AluInstr position = test::VectorAlu(
      0, uasm::kExportPosition, uasm::Const(kPositionConstant), uasm::Reg(2), 0xF, true);
  position.index_by_a0 = position.const_0_indexed = true;
  uasm::AluInstr color =
      test::VectorAlu(2, 0, uasm::Const(kColorConstant), uasm::Const(kColorConstant), 0xF, true);
  color.index_by_a0 = color.const_0_indexed = color.const_1_indexed = true;
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true)
      .Alu(test::VectorAlu(29, 1, uasm::Reg(0, "xxxx"), uasm::Reg(0), 0xF, false))
      .Alu(position)
      .Alu(color);
  std::string error;
  const std::vector<uint32_t> microcode = a.Words(&error);
  ASSERT_FALSE(microcode.empty()) << error;

  ASSERT_TRUE(PrepareGuestMemory());
  for (uint32_t word = 0; word < 8; ++word) {
    SetGuestWord((kStreamWord + word) * 4, kUnwritten);
  }
  DrawInputs inputs = IdentityInputs();
  // The square of pixels 2-5 moved right by 0.5 (two pixels).
  SetVertex(inputs, 0, {-0.5f, 0.5f, 0.5f, 1});
  SetVertex(inputs, 1, {-0.5f, -0.5f, 0.5f, 1});
  SetVertex(inputs, 2, {0.5f, -0.5f, 0.5f, 1});
  inputs.float_constants[0] = {0, Bits(1.0f), 0, 0};  // eA.y: the element r0.x
  inputs.float_constants[1] = test::ExportStream(kStreamWord, 0, kFormat32Float, 8);
  inputs.float_constants[5] = Constant({0.25f, 0, 0, 0});
  inputs.float_constants[6] = Constant({-4.0f, 0, 0, 0});
  inputs.float_constants[7] = {0, 0, 0, 0};
  inputs.loop_constants[0] = 2 | (0 << 8) | (1 << 16);  // count 2
  ASSERT_TRUE(DrawProgram(microcode, VKey().Set(VKey::kInterpolatorMask, 1),
                          HostVertexShaderType::RectangleListAsTriangleStrip, inputs,
                          FixedStage::kFragmentInterpolator));
  for (uint32_t y = 0; y < 8; ++y) {
    EXPECT_EQ(Row(y), y >= 2 && y < 6 ? "....####" : "........") << "row " << y;
  }
  for (uint32_t v = 0; v < 4; ++v) {
    EXPECT_EQ(GuestWord((kStreamWord + v) * 4), v < 3 ? Bits(float(v)) : kUnwritten) << v;
  }
}

// A point of radius 0.5 at the centre against the plane x >= w: its centre's distance for every
// corner unless the mode asks the corners to be clipped themselves (modes 2 and 3 for clip
// distances, only 3 for cull distances).
TEST_F(SpirvVertexStageTest, PointCornersClippedByTheirOwnDistances) {
  struct Case {
    bool cull;
    uint32_t mode;
    float plane_w;
    const char* row;
  };
  const Case cases[] = {
      {false, 0, 0.0f, "..####.."}, {false, 2, 0.0f, "....##.."}, {false, 3, 0.0f, "....##.."},
      {true, 2, -0.4f, "........"}, {true, 3, -0.4f, "..####.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.cull ? "cull" : "clip") << " mode " << c.mode);
    DrawInputs inputs = IdentityInputs();
    SetVertex(inputs, 0, {0, 0, 0.5f, 1});
    QovSystemConstants& system = inputs.system_constants;
    system.point_constant_diameter[0] = system.point_constant_diameter[1] = 4;
    system.point_screen_diameter_to_ndc_radius[0] = 0.125f;
    system.point_screen_diameter_to_ndc_radius[1] = 0.125f;
    const float plane[4] = {1, 0, 0, c.plane_w};
    std::memcpy(system.user_clip_planes[0], plane, sizeof(plane));
    ASSERT_TRUE(DrawProgram(ConstantVertexProgram(),
                            VKey()
                                .Set(VKey::kInterpolatorMask, 1)
                                .Set(VKey::kUserClipPlaneCount, 1)
                                .Set(VKey::kUserClipPlaneCull, c.cull)
                                .Set(VKey::kPointUserClipMode, c.mode),
                            HostVertexShaderType::PointListAsTriangleStrip, inputs,
                            FixedStage::kFragmentInterpolator));
    EXPECT_EQ(Row(3), c.row);
  }
}

// The position completion and a rectangle's fourth corner compute exactly as written: in a
// translation whose guest program does no arithmetic of its own, every float addition,
// subtraction, multiplication and division carries NoContraction, so no fused multiply-add can
// change B - A + C or the NDC transform.
TEST(SpirvVertexStageModuleTest, CompletionArithmeticIsNotContracted) {
  auto shader = test::AnalyzedShader(Shader::Type::kVertex, ConstantVertexProgram(0b0001));
  for (HostVertexShaderType type :
       {HostVertexShaderType::Vertex, HostVertexShaderType::PointListAsTriangleStrip,
        HostVertexShaderType::RectangleListAsTriangleStrip}) {
    SCOPED_TRACE(testing::Message() << "type " << int(type));
    SpirvShaderTranslator translator{SpirvShaderTranslator::Features(true)};
    const uint64_t key =
        VKey()
            .Set(VKey::kInterpolatorMask, 0b11)
            .Set(VKey::kUserClipPlaneCount, 2)
            .Set(VKey::kPointUserClipMode, 2)
            .Set(VKey::kIndexableRegisterCount, shader->register_static_address_bound())
            .Set(VKey::kHostVertexShaderType, uint32_t(type))
            .value;
    Shader::Translation* translation = shader->GetOrCreateTranslation(key);
    ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));
    const std::vector<uint32_t> words = test::BytesToWords(translation->translated_binary());
    std::string messages;
    EXPECT_TRUE(test::ValidateSpirv(words, SPV_ENV_VULKAN_1_2, true, &messages)) << messages;
    const test::SpirvModule module(words);
    size_t arithmetic = 0;
    for (const test::SpirvInstruction& instruction : module.instructions()) {
      switch (instruction.opcode) {
        case spv::OpFAdd:
        case spv::OpFSub:
        case spv::OpFMul:
        case spv::OpFDiv:
        case spv::OpVectorTimesScalar:
        case spv::OpFNegate: {
          ++arithmetic;
          const std::vector<uint32_t> decorations = module.Decorations(instruction.operands[1]);
          EXPECT_NE(std::find(decorations.begin(), decorations.end(),
                              uint32_t(spv::DecorationNoContraction)),
                    decorations.end())
              << "opcode " << instruction.opcode << " %" << instruction.operands[1];
          break;
        }
        default:
          break;
      }
    }
    EXPECT_GT(arithmetic, 0u);
  }
}

// A guest program that writes no position still completes a defined one: the output position is
// stored before the completion first loads it.
TEST(SpirvVertexStageModuleTest, AnUnwrittenPositionIsStoredBeforeItIsRead) {
  uasm::Assembler a;
  a.Exec(true).Alu(test::VectorAlu(2, 0, uasm::Reg(0), uasm::Reg(0), 0xF, false));
  std::string error;
  const std::vector<uint32_t> microcode = a.Words(&error);
  ASSERT_FALSE(microcode.empty()) << error;
  auto shader = test::AnalyzedShader(Shader::Type::kVertex, microcode);
  SpirvShaderTranslator translator{SpirvShaderTranslator::Features(true)};
  const uint64_t key =
      VKey()
          .Set(VKey::kIndexableRegisterCount, shader->register_static_address_bound())
          .Set(VKey::kHostVertexShaderType, uint32_t(HostVertexShaderType::Vertex))
          .value;
  Shader::Translation* translation = shader->GetOrCreateTranslation(key);
  ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));
  const std::vector<uint32_t> words = test::BytesToWords(translation->translated_binary());
  std::string messages;
  EXPECT_TRUE(test::ValidateSpirv(words, SPV_ENV_VULKAN_1_2, true, &messages)) << messages;
  const test::SpirvModule module(words);
  // The position pointers: access chains to member 0 of the output block variable.
  std::vector<uint32_t> position_pointers;
  for (const test::SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode != spv::OpAccessChain || instruction.operands.size() < 4) {
      continue;
    }
    uint32_t member = 1;
    const uint32_t base = instruction.operands[2];
    if (module.StorageClassOf(base) == uint32_t(spv::StorageClassOutput) &&
        module.ConstantValue(instruction.operands[3], &member) && member == 0 &&
        module.Decorations(module.BlockTypeOfVariable(base)).size() &&
        module.Definition(base)->opcode == spv::OpVariable) {
      position_pointers.push_back(instruction.operands[1]);
    }
  }
  ASSERT_FALSE(position_pointers.empty());
  auto is_position = [&](uint32_t id) {
    return std::find(position_pointers.begin(), position_pointers.end(), id) !=
           position_pointers.end();
  };
  for (const test::SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == spv::OpStore && is_position(instruction.operands[0])) {
      return;
    }
    ASSERT_FALSE(instruction.opcode == spv::OpLoad && is_position(instruction.operands[2]))
        << "the position is read before anything is stored to it";
  }
  FAIL() << "no store to the position";
}

}  // namespace
}  // namespace qov::graphics
