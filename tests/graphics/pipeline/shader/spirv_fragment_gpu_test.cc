// The fragment stage on lavapipe: the variants of its interface and completion make modules and
// pipelines with the device's own features.
#include <gtest/gtest.h>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/fragment_programs.h"
#include "graphics/pipeline/shader/support/spirv_harness.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"

namespace qov::graphics::test {
namespace {

using tools::ucode_asm::Reg;
using PKey = PixelShaderModification;
using VKey = VertexShaderModification;
using Mode = PKey::DepthStencilMode;

// The helper below takes its features from the caller instead of reading the device's, so a
// variant can switch one off before translating.
class SpirvFragmentGpuTest : public SpirvGpuTest {
 protected:
  // The shader and its translation are local, so the binary is returned by value. A failed
  // translation is recorded without stopping the test; it is the caller's check of the module
  // handle that ends it. The one resolution scale serves both axes.
  std::vector<uint8_t> Translate(const std::vector<uint32_t>& ucode, Shader::Type type,
                                 uint64_t key, const SpirvShaderTranslator::Features& features,
                                 uint32_t resolution_scale = 1) {
    auto shader = AnalyzedShader(type, ucode);
    SpirvShaderTranslator translator(features, false, false, false, resolution_scale,
                                     resolution_scale);
    Shader::Translation* translation = shader->GetOrCreateTranslation(key);
    EXPECT_TRUE(translator.TranslateAnalyzedShader(*translation));
    return translation->translated_binary();
  }
};

TEST_F(SpirvFragmentGpuTest, VariantsMakePipelines) {
  // The vertex side writes interpolators 0 and 2, and the point coordinates for points.
  auto vertex_of = [&](bool points) {
    VKey key = VKey().Set(VKey::kInterpolatorMask, 0b101);
    if (points) {
      key.Set(VKey::kOutputPointParameters, 1)
          .Set(VKey::kHostVertexShaderType,
               uint32_t(HostVertexShaderType::PointListAsTriangleStrip));
    }
    return CreateValidatedModule(Translate(CorpusProgramNamed("exec_alu").words,
                                           Shader::Type::kVertex, key.value, device_features()));
  };
  // Both modules are built once, ahead of the loop, because each variant pairs its pixel shader
  // with one or the other.
  VkShaderModule vertex = vertex_of(false), point_vertex = vertex_of(true);
  ASSERT_NE(vertex, VK_NULL_HANDLE);
  ASSERT_NE(point_vertex, VK_NULL_HANDLE);
  // The mask must equal the vertex side's 0b101, or the pixel shader would read an interpolator
  // that nothing writes. Centroid 0b100 picks out interpolator 2 alone, so one input of each kind
  // is covered.
  const PKey base =
      PKey().Set(PKey::kInterpolatorMask, 0b101).Set(PKey::kInterpolatorsCentroid, 0b100);
  struct Variant {
    const char* what;
    PKey key;
    std::vector<tools::ucode_asm::AluInstr> body;
    // False takes demotion away from the variant; true leaves whatever the device reports.
    bool demote;
    bool memory_export;
  };
  const Variant variants[] = {
      {"all colour targets, gamma and alpha to coverage",
       base,
       {ExportOf(0, Reg(0)), ExportOf(1, Reg(0)), ExportOf(2, Reg(0)), ExportOf(3, Reg(0))},
       true,
       false},
      {"parameters, a kill without demotion and float24 depth per sample",
       PKey(base)
           .Set(PKey::kParamGenEnable, 1)
           .Set(PKey::kParamGenInterpolator, 0)
           .Set(PKey::kDepthStencilMode, uint32_t(Mode::kFloat24Truncating)),
       {VectorAlu(25, 0, Reg(0), Reg(0, "wwww"), 0, false), ExportOf(0, Reg(0))},
       false,
       false},
      {"point parameters and the guest's depth rounded",
       PKey(base)
           .Set(PKey::kParamGenEnable, 1)
           .Set(PKey::kParamGenInterpolator, 0)
           .Set(PKey::kParamGenPoint, 1)
           .Set(PKey::kDepthStencilMode, uint32_t(Mode::kFloat24Rounding)),
       {ExportOf(0, Reg(0)), ExportOf(tools::ucode_asm::kExportDepth, Reg(2), 0b0001)},
       true,
       false},
      {"memory export per sample at resolution scale 3",
       PKey(base).Set(PKey::kDepthStencilMode, uint32_t(Mode::kFloat24Truncating)),
       {MemoryExportAddress(),
        VectorAlu(2, tools::ucode_asm::kExportData0, Reg(0), Reg(0), 0xF, true),
        ExportOf(0, Reg(0))},
       true,
       true},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.what);
    SpirvShaderTranslator::Features features = device_features();
    // The AND can only remove the feature. On a device without demotion, a variant with true still
    // translates without it, so no module asks for a capability the device lacks.
    features.demote_to_helper_invocation &= variant.demote;
    // Scale 3 applies to every variant here, not just to the one that names it.
    VkShaderModule pixel =
        CreateValidatedModule(Translate(PixelProgram(variant.body, 4, variant.memory_export),
                                        Shader::Type::kPixel, variant.key.value, features, 3));
    // A missing module ends the whole test, since a pipeline can't be built from a null handle,
    // while a failed pipeline lets the later variants run.
    ASSERT_NE(pixel, VK_NULL_HANDLE);
    // The vertex module is chosen from the pixel key itself, so point coordinates are written
    // exactly when the pixel shader's key asks for them.
    EXPECT_TRUE(
        CreateGraphicsPipeline(variant.key.param_gen_point() ? point_vertex : vertex, pixel));
  }
}

}  // namespace
}  // namespace qov::graphics::test
