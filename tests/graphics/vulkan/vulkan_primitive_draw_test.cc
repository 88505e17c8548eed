// Guest draws through the Vulkan primitive processor on lavapipe, checked by their pixels: triangle
// fans, line loops, quad lists converted to triangle lists and rectangle lists expanded in the
// vertex shader, auto-indexed and from 16- and 32-bit guest indices in each byte order, with
// primitive reset, drawn with the processor's built-in or converted indices (or the guest's own
// in the shared memory) as the index buffer. A translated vertex shader places guest vertex v at
// float constant 10 + v; two modules and one pipeline per case, the cases varying only data.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/register_names.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_primitive_processor.h"
#include "graphics/xenos.h"
#include "system/memory.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::vulkan {
namespace {

namespace uasm = tools::ucode_asm;
using graphics::test::Bits;
using testing::GpuDraws;
using xenos::PrimitiveType;

constexpr uint32_t kPositionConstant = 10;
constexpr uint32_t kColorConstant = 40;
// Guest indices name vertices from 4 on, so that a draw that ignored them would take vertices
// 0-3, which stay degenerate. An index the shader swapped wrongly, or a reset index drawn as a
// vertex, clamps to the last vertex, 15, which lies at (0.25, -0.5), where no shape reaches: a
// primitive that takes it covers pixels that the shapes leave clear.
constexpr uint32_t kFirstIndexedVertex = 4;
constexpr uint32_t kMaxVertex = 15;

// The centre of pixel p of the 8-pixel target in NDC.
constexpr float PixelNdc(uint32_t p) {
  return (float(p) + 0.5f) / 4.0f - 1.0f;
}

// A guest word or halfword value as the index data holds it in a byte order (the swap undoes
// itself).
uint32_t GuestOrder(uint32_t value, bool is_32bit, uint32_t swap) {
  if (!is_32bit) {
    return swap == 1 ? __builtin_bswap16(uint16_t(value)) : value;
  }
  switch (swap) {
    case 1:
      return ((value & 0x00FF00FF) << 8) | ((value >> 8) & 0x00FF00FF);
    case 2:
      return __builtin_bswap32(value);
    case 3:
      return (value << 16) | (value >> 16);
    default:
      return value;
  }
}

// Guest vertex v: its position from constant 10 + v, interpolator 0 from 40 + v (through a0,
// which r0.x sets).
std::vector<uint32_t> ConstantVertexProgram() {
  auto indexed_move = [](uint32_t dest, uint32_t constant) {
    uasm::AluInstr instr =
        graphics::test::VectorAlu(2, dest, uasm::Const(constant), uasm::Const(constant), 0xF, true);
    instr.index_by_a0 = instr.const_0_indexed = instr.const_1_indexed = true;
    return instr;
  };
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true)
      .Alu(graphics::test::VectorAlu(29, 1, uasm::Reg(0, "xxxx"), uasm::Reg(0), 0xF, false))
      .Alu(indexed_move(uasm::kExportPosition, kPositionConstant))
      .Alu(indexed_move(0, kColorConstant));
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

class VulkanPrimitiveDrawTest : public testing::GpuHarness {
 protected:
  // The layer also checks the order, within each submission, of the copies and barriers that
  // the processor and the shared memory record.
  VulkanPrimitiveDrawTest() : GpuHarness(Options{.synchronization_validation = true}) {}

  void SetUp() override {
    GpuHarness::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // Quad lists become triangle lists and rectangles are expanded by the vertex shader, as on
    // a device without geometry shaders.
    cvars::vulkan_force_convert_quad_lists_to_triangle_lists = true;
    cvars::vulkan_force_expand_rectangle_lists_in_vs = true;
    bool initialized = false;
    OnGpuThread([&] {
      processor_ = std::make_unique<VulkanPrimitiveProcessor>(
          register_file(), *memory(), trace_writer(), shared_memory(), command_processor());
      initialized = processor_->Initialize();
    });
    cvars::vulkan_force_convert_quad_lists_to_triangle_lists = false;
    cvars::vulkan_force_expand_rectangle_lists_in_vs = false;
    ASSERT_TRUE(initialized);
    VulkanPrimitiveProcessor* processor = processor_.get();
    command_processor().AddHooks(
        {.begin_submission = [processor] { processor->BeginSubmission(); },
         .begin_frame = [processor] { processor->BeginFrame(); },
         .end_frame = [processor] { processor->EndFrame(); },
         .end_submission = [processor] { processor->EndSubmission(); },
         .completed_submission_updated = [processor] { processor->CompletedSubmissionUpdated(); }});
  }
  void TearDown() override {
    if (processor_) {
      OnGpuThread([this] {
        command_processor().AwaitAllSubmissionsCompleted();
        command_processor().ClearHooks();
        processor_.reset();
      });
    }
    GpuHarness::TearDown();
  }

  std::unique_ptr<VulkanPrimitiveProcessor> processor_;
};

// A shape of guest vertices (x, y in NDC) in the order the guest draws them, kReset between the
// primitives of a strip, fan or loop, and the pixels it covers on the 8 by 8 target ('#'
// covered, '.' not, '?' either).
constexpr float kReset = 1000.0f;
struct Shape {
  PrimitiveType primitive;
  std::vector<std::array<float, 2>> vertices;
  std::array<const char*, 8> rows;
};

TEST_F(VulkanPrimitiveDrawTest, ConvertedAndBuiltinIndicesDrawTheGuestPrimitives) {
  constexpr float a = PixelNdc(1), b = PixelNdc(3), c = PixelNdc(4), d = PixelNdc(6);
  // A fan around (-1, -1) over the left half; with a second fan after a reset, over columns 6-7.
  const Shape fan = {PrimitiveType::kTriangleFan,
                     {{-1, -1}, {0, -1}, {0, 1}, {-1, 1}},
                     {"####....", "####....", "####....", "####....", "####....", "####....",
                      "####....", "####...."}};
  const Shape fans = {
      PrimitiveType::kTriangleFan,
      {{-1, -1}, {0, -1}, {0, 1}, {-1, 1}, {kReset, 0}, {0.5f, -1}, {1, -1}, {1, 1}, {0.5f, 1}},
      {"####..##", "####..##", "####..##", "####..##", "####..##", "####..##", "####..##",
       "####..##"}};
  // A loop through pixel centres: the closing edge is column 1. Two loops after a reset, each
  // closed, nothing joining them. Whether a corner pixel is lit depends on the line rule at the
  // ends of the edges ('?').
  const Shape loop = {PrimitiveType::kLineLoop,
                      {{a, a}, {d, a}, {d, d}, {a, d}},
                      {"........", ".?####?.", ".#....#.", ".#....#.", ".#....#.", ".#....#.",
                       ".?####?.", "........"}};
  const Shape loops = {
      PrimitiveType::kLineLoop,
      {{a, a}, {b, a}, {b, b}, {a, b}, {kReset, 0}, {c, c}, {d, c}, {d, d}, {c, d}},
      {"........", ".?#?....", ".#.#....", ".?#?....", "....?#?.", "....#.#.", "....?#?.",
       "........"}};
  const std::array<const char*, 8> two_squares = {"####....", "####....", "####....", "####....",
                                                  "....####", "....####", "....####", "....####"};
  const Shape quads = {PrimitiveType::kQuadList,
                       {{-1, -1}, {0, -1}, {0, 0}, {-1, 0}, {0, 0}, {1, 0}, {1, 1}, {0, 1}},
                       two_squares};
  // Each rectangle's fourth corner completes the three given.
  const Shape rectangles = {PrimitiveType::kRectangleList,
                            {{-1, -1}, {0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}},
                            two_squares};
  // Two strips after a reset; joined, the strip would cover part of columns 4-5.
  const Shape strips = {
      PrimitiveType::kTriangleStrip,
      {{-1, -1}, {-1, 1}, {0, -1}, {0, 1}, {kReset, 0}, {0.5f, -1}, {0.5f, 1}, {1, -1}, {1, 1}},
      fans.rows};

  struct Case {
    const char* name;
    const Shape* shape;
    bool indexed;
    bool is_32bit;
    uint32_t swap;
    // The reset index of the register (24 bits), reset enabled when the shape has resets.
    uint32_t reset_index;
    IndexSource source;
  };
  const Case cases[] = {
      {"fan, auto-indexed", &fan, false, false, 0, 0, IndexSource::kBuiltinAuto},
      {"fan, 16-bit 8-in-16", &fan, true, false, 1, 0, IndexSource::kConverted},
      {"fan, 32-bit 8-in-32", &fan, true, true, 2, 0, IndexSource::kConverted},
      {"fans, 16-bit 8-in-16, reset 0xFFFF", &fans, true, false, 1, 0xFFFF,
       IndexSource::kConverted},
      {"fans, 32-bit 16-in-32, reset 0xFFFFFF", &fans, true, true, 3, 0xFFFFFF,
       IndexSource::kConverted},
      {"loop, auto-indexed", &loop, false, false, 0, 0, IndexSource::kNone},
      {"loop, 16-bit unswapped", &loop, true, false, 0, 0, IndexSource::kConverted},
      {"loop, 32-bit 8-in-16", &loop, true, true, 1, 0, IndexSource::kConverted},
      {"loops, 16-bit 8-in-16, reset 0x1234", &loops, true, false, 1, 0x1234,
       IndexSource::kConverted},
      {"loops, 32-bit 8-in-32, reset 0xFFFFFF", &loops, true, true, 2, 0xFFFFFF,
       IndexSource::kConverted},
      {"quads, auto-indexed", &quads, false, false, 0, 0, IndexSource::kBuiltinAuto},
      {"quads, 16-bit 8-in-16", &quads, true, false, 1, 0, IndexSource::kConverted},
      {"quads, 32-bit 8-in-32", &quads, true, true, 2, 0, IndexSource::kConverted},
      {"quads, 32-bit unswapped", &quads, true, true, 0, 0, IndexSource::kConverted},
      {"rectangles, auto-indexed", &rectangles, false, false, 0, 0, IndexSource::kBuiltinAuto},
      {"rectangles, 16-bit 8-in-16", &rectangles, true, false, 1, 0, IndexSource::kBuiltinIndirect},
      {"rectangles, 32-bit 16-in-32", &rectangles, true, true, 3, 0, IndexSource::kBuiltinIndirect},
      {"strips, 16-bit 8-in-16, reset 0xFFFF", &strips, true, false, 1, 0xFFFF,
       IndexSource::kGuest},
  };

  // The two translations: of the guest's vertices, and of rectangles expanded to strips.
  const std::vector<uint32_t> microcode = ConstantVertexProgram();
  auto shader = graphics::test::AnalyzedShader(Shader::Type::kVertex, microcode);
  SpirvShaderTranslator translator(draws().device_features());
  auto module_for = [&](HostVertexShaderType type) {
    VertexShaderModification key;
    key.Set(VertexShaderModification::kInterpolatorMask, 1)
        .Set(VertexShaderModification::kIndexableRegisterCount,
             shader->register_static_address_bound())
        .Set(VertexShaderModification::kHostVertexShaderType, uint32_t(type));
    return draws().TranslateToModule(translator, *shader, key.value);
  };
  const VkShaderModule vertex_module = module_for(HostVertexShaderType::Vertex);
  const VkShaderModule rectangle_module =
      module_for(HostVertexShaderType::RectangleListAsTriangleStrip);
  ASSERT_TRUE(vertex_module && rectangle_module);

  const uint32_t block = memory()->SystemHeapAlloc(0x20000, 0x1000, 2);
  ASSERT_NE(block, 0u);
  uint32_t page = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape& shape = *c.shape;
    GpuDraws::DrawInputs inputs;
    QovSystemConstants& system = inputs.system_constants;
    system.flags = QovSystemConstants::kSysFlagXYDividedByW |
                   QovSystemConstants::kSysFlagZDividedByW |
                   QovSystemConstants::kSysFlagWNotReciprocal;
    for (float& scale : system.ndc_scale) {
      scale = 1.0f;
    }
    system.vertex_index_max = kMaxVertex;
    for (uint32_t v = 0; v <= kMaxVertex; ++v) {
      inputs.float_constants[kPositionConstant + v] = {0, 0, 0, 0};
      inputs.float_constants[kColorConstant + v] = {Bits(1.0f), Bits(1.0f), Bits(1.0f), Bits(1.0f)};
    }
    inputs.float_constants[kPositionConstant + kMaxVertex] = {Bits(0.25f), Bits(-0.5f), Bits(0.5f),
                                                              Bits(1.0f)};

    // The vertices, and the guest's indices of them on a page of their own.
    const uint32_t first_vertex = c.indexed ? kFirstIndexedVertex : 0;
    const uint32_t reset_value = c.is_32bit ? c.reset_index : (c.reset_index & 0xFFFF);
    const uint32_t address = block + 0x1000 * page++;
    uint32_t count = 0;
    uint32_t vertex = first_vertex;
    for (const std::array<float, 2>& xy : shape.vertices) {
      uint32_t index = reset_value;
      if (xy[0] != kReset) {
        inputs.float_constants[kPositionConstant + vertex] = {Bits(xy[0]), Bits(xy[1]), Bits(0.5f),
                                                              Bits(1.0f)};
        index = vertex++;
      }
      const uint32_t stored = GuestOrder(index, c.is_32bit, c.swap);
      std::memcpy(Host(address + count * (c.is_32bit ? 4 : 2)), &stored, c.is_32bit ? 4 : 2);
      ++count;
    }
    const bool has_reset = vertex - first_vertex != count;
    ASSERT_TRUE(c.indexed || !has_reset);
    register_file().Set(reg::VGT_DRAW_INITIATOR, uint32_t(shape.primitive) |
                                                     (c.indexed ? 0u : 2u) << 6 |
                                                     uint32_t(c.is_32bit) << 11 | count << 16);
    register_file().Set(reg::VGT_DMA_BASE, memory()->ToPhysicalAddress(address));
    register_file().Set(reg::VGT_DMA_SIZE, count | c.swap << 30);
    register_file().Set(reg::PA_SU_SC_MODE_CNTL, has_reset ? 1u << 21 : 0u);
    register_file().Set(reg::VGT_MULTI_PRIM_IB_RESET_INDX, c.reset_index);

    bool drawn = false;
    OnGpuThread([&] {
      command_processor().BeginFrame();
      PrimitiveProcessingResult result;
      if (!processor_->Process(result)) {
        ADD_FAILURE() << "the draw was not processed";
        return;
      }
      EXPECT_EQ(result.index_source, c.source);
      GpuDraws::DrawState& draw = inputs.draw;
      switch (PrimitiveType(result.host_primitive_type)) {
        case PrimitiveType::kTriangleList:
          draw.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
          break;
        case PrimitiveType::kLineStrip:
          draw.topology = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
          break;
        case PrimitiveType::kTriangleStrip:
          draw.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
          break;
        default:
          ADD_FAILURE() << "host primitive type " << result.host_primitive_type;
          return;
      }
      draw.primitive_restart = result.host_primitive_reset;
      draw.vertex_count = result.host_draw_count;
      draw.index_count = result.host_draw_count;
      draw.index_type = result.host_index_format ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16;
      switch (result.index_source) {
        case IndexSource::kNone:
          break;
        case IndexSource::kGuest:
          draw.index_buffer = shared_memory().buffer();
          draw.index_offset = result.guest_index_base;
          break;
        case IndexSource::kConverted:
          std::tie(draw.index_buffer, draw.index_offset) =
              processor_->GetConvertedIndexBuffer(result.host_index_buffer_handle);
          break;
        case IndexSource::kBuiltinAuto:
        case IndexSource::kBuiltinIndirect:
          draw.index_buffer = processor_->builtin_index_buffer();
          draw.index_offset = result.host_index_buffer_handle;
          break;
      }
      // The system constants of the draw, as the command processor sets them from the result.
      system.vertex_index_endian = result.shader_index_endian;
      system.line_loop_closing_index = result.line_loop_closing_index;
      if (result.index_source == IndexSource::kBuiltinIndirect) {
        system.flags |= QovSystemConstants::kSysFlagGuestIndexLoad |
                        (c.is_32bit ? uint32_t(QovSystemConstants::kSysFlagGuestIndex32Bit) : 0u);
        system.vertex_index_load_address = result.guest_index_base;
      }
      // The copies (built-in indices, guest indices made resident) and the converted indices'
      // flush run with this submission; the draw follows in its own.
      shared_memory().TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
      if (!command_processor().EndSubmission(false)) {
        ADD_FAILURE() << "the submission failed";
        return;
      }
      const VkShaderModule module =
          result.host_vertex_shader_type == HostVertexShaderType::RectangleListAsTriangleStrip
              ? rectangle_module
              : vertex_module;
      GpuDraws::DrawTarget target;
      target.depth = false;
      drawn = draws().Draw(draws().TranslatedVertexStages(
                               *shader, module, false, GpuDraws::FixedStage::kFragmentInterpolator),
                           inputs, target);
      command_processor().BeginSubmission(true);
      EXPECT_TRUE(command_processor().EndFrame());
    });
    ASSERT_TRUE(drawn);
    std::string pixels, expected;
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const char want = shape.rows[y][x];
        const char covered = draws().Color(x, y)[3] > 0.5f ? '#' : '.';
        pixels += want == '?' ? '?' : covered;
        expected += want;
      }
      pixels += '\n';
      expected += '\n';
    }
    EXPECT_EQ(pixels, expected);
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
