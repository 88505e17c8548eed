// Translated modules on lavapipe under the validation layer: what the device's own features give
// passes the validator with the device's environment, becomes shader modules, and builds a few
// pipelines (each one an LLVM compilation, so only a handful).
#include <gtest/gtest.h>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/spirv_harness.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"

namespace qov::graphics::test {
namespace {

using VKey = VertexShaderModification;
using PKey = PixelShaderModification;

class SpirvTranslatorGpuTest : public SpirvGpuTest {
 protected:
  // The translation of a corpus program's words as a shader of `type`.
  std::vector<uint8_t> TranslateProgram(const char* name, Shader::Type type, uint64_t key) {
    auto shader = AnalyzedShader(type, CorpusProgramNamed(name).words);
    SpirvShaderTranslator translator(device_features());
    Shader::Translation* translation = shader->GetOrCreateTranslation(key);
    EXPECT_TRUE(translator.TranslateAnalyzedShader(*translation)) << name;
    return translation->translated_binary();
  }
};

TEST_F(SpirvTranslatorGpuTest, DeviceFeaturesAreWhatLavapipeOffers) {
  const SpirvShaderTranslator::Features features = device_features();
  // Vulkan 1.3 and a 128 MiB storage buffer range: SPIR-V 1.5 and four shared-memory ranges.
  EXPECT_EQ(features.spirv_version, 0x10500u);
  EXPECT_EQ(SpirvShaderTranslator(features).GetSharedMemoryStorageBufferCount(), 4u);
  EXPECT_EQ(features.fragment_stores_and_atomics, device().properties().fragmentStoresAndAtomics);
  EXPECT_FALSE(features.fragment_shader_sample_interlock);
}

TEST_F(SpirvTranslatorGpuTest, ControlFlowProgramsMakeModulesAndPipelines) {
  // Modules of every control-flow shape for the vertex, pixel and compute stages.
  for (const char* name : {"exec_alu", "call_return", "nested_loops", "predicated_exec", "jumps",
                           "cond_jumps_with_execs", "exece_then_more", "exece_before_loop_end",
                           "allocs_vertex", "memexport_branches"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(CreateValidatedModule(TranslateProgram(name, Shader::Type::kVertex, 0)),
              VK_NULL_HANDLE);
    EXPECT_NE(CreateValidatedModule(TranslateProgram(name, Shader::Type::kPixel, 0)),
              VK_NULL_HANDLE);
  }
  // Three pipelines: loops in both graphics stages, jumps in a compute memory-export shader, and
  // the depth-only pixel shader.
  VkShaderModule vertex = CreateValidatedModule(TranslateProgram(
      "nested_loops", Shader::Type::kVertex,
      VKey().Set(VKey::kInterpolatorMask, 0b101).Set(VKey::kUserClipPlaneCount, 2).value));
  VkShaderModule pixel =
      CreateValidatedModule(TranslateProgram("cond_jumps_with_execs", Shader::Type::kPixel,
                                             PKey().Set(PKey::kInterpolatorMask, 0b101).value));
  ASSERT_NE(vertex, VK_NULL_HANDLE);
  ASSERT_NE(pixel, VK_NULL_HANDLE);
  EXPECT_TRUE(CreateGraphicsPipeline(vertex, pixel));
  VkShaderModule compute = CreateValidatedModule(TranslateProgram(
      "memexport_branches", Shader::Type::kVertex,
      VKey()
          .Set(VKey::kHostVertexShaderType, uint32_t(HostVertexShaderType::MemExportCompute))
          .value));
  ASSERT_NE(compute, VK_NULL_HANDLE);
  EXPECT_TRUE(CreateComputePipeline(compute));
  SpirvShaderTranslator translator(device_features());
  VkShaderModule depth_only = CreateValidatedModule(translator.TranslateEmptyPixelShader(2, false));
  ASSERT_NE(depth_only, VK_NULL_HANDLE);
  VkShaderModule plain_vertex =
      CreateValidatedModule(TranslateProgram("exec_alu", Shader::Type::kVertex, 0));
  EXPECT_TRUE(CreateGraphicsPipeline(plain_vertex, depth_only));
}

}  // namespace
}  // namespace qov::graphics::test
