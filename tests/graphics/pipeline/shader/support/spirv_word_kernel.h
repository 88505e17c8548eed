#pragma once

// Compute kernels over words for the shader suites: a module that reads a few words per
// invocation from one storage buffer, runs code that a test emits with the program's builder, and
// writes a few result words per invocation to another, so that generated code such as the
// encoding emitters runs on lavapipe over a whole table of inputs in one dispatch.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "graphics/pipeline/shader/spirv_builder.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/spirv_harness.h"

namespace qov::graphics::test {

// One invocation's outputs from its input words (32-bit unsigned integers), emitted in the
// kernel's main function: each output is a 32-bit integer or float scalar, a float stored as its
// bits.
using WordKernelBody = std::function<std::vector<spv::Id>(
    SpirvBuilder& builder, spv::Id ext_inst_glsl_std_450, const std::vector<spv::Id>& inputs)>;

struct WordKernelLayout {
  uint32_t inputs_per_invocation = 1;
  uint32_t outputs_per_invocation = 1;
};

constexpr uint32_t kWordKernelGroupSize = 64;

// Builds the kernel into `builder`, which must be fresh (made for `features.spirv_version`):
// invocation i reads input words [i * in, (i + 1) * in) of set 0 binding 0 and writes its outputs
// to words [i * out, (i + 1) * out) of binding 1, in groups of kWordKernelGroupSize. The kernel
// declares the float controls that translations for `features` declare, so generated code runs
// under the same rules as in a translated shader. Returns the module's words as bytes.
std::vector<uint8_t> BuildWordKernel(SpirvBuilder& builder,
                                     const SpirvShaderTranslator::Features& features,
                                     const WordKernelLayout& layout, const WordKernelBody& body);
// The same with a builder of its own.
std::vector<uint8_t> BuildWordKernel(const SpirvShaderTranslator::Features& features,
                                     const WordKernelLayout& layout, const WordKernelBody& body);

class SpirvWordKernelTest : public SpirvGpuTest {
 protected:
  void TearDown() override;

  // Validates and runs a kernel over `inputs` (a whole number of invocations' words) in one
  // dispatch; the outputs of every invocation in order. The module's pipeline is made once.
  // False with a failure when it cannot run.
  bool RunWordKernel(const std::vector<uint8_t>& module, const WordKernelLayout& layout,
                     const std::vector<uint32_t>& inputs, std::vector<uint32_t>* outputs);

 private:
  bool PrepareLayout();

  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  std::map<std::vector<uint8_t>, VkPipeline> pipelines_;
};

}  // namespace qov::graphics::test
