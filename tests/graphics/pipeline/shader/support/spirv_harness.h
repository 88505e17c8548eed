#pragma once

// The harness of the shader suites on lavapipe: the device under the validation layer (no surface,
// no swap chain), the descriptor set layouts of sets 0-3 that translated shaders expect, and
// modules and pipelines of translated words. Every module is validated in process first, with
// the device's target environment and the scalar block layout rule. Each distinct pipeline costs
// an LLVM compilation: tests make few.

#include <array>
#include <cstdint>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::test {

class SpirvGpuTest : public ui::vulkan::testing::VulkanTest {
 protected:
  SpirvGpuTest() : VulkanTest(Options{false, true, false}) {}

  // Also checks that the device has scalar block layout, which the system constants need.
  void SetUp() override;
  void TearDown() override;

  SpirvShaderTranslator::Features device_features() const {
    return SpirvShaderTranslator::Features(device());
  }
  spv_target_env target_environment() const;

  // Validates the words (a failure names the validator's messages) and makes a module of them;
  // null on either failure. The fixture destroys its modules.
  VkShaderModule CreateValidatedModule(const std::vector<uint8_t>& binary);
  // A pipeline of the shared layout: compute, or vertex and fragment into a pass of four colour
  // targets (not written) and a depth buffer. True when the driver made it; the pipeline is destroyed at once.
  bool CreateComputePipeline(VkShaderModule compute);
  bool CreateGraphicsPipeline(VkShaderModule vertex, VkShaderModule fragment);

  VkPipelineLayout pipeline_layout() const { return pipeline_layout_; }
  const std::array<VkDescriptorSetLayout, 4>& set_layouts() const { return set_layouts_; }

 private:
  std::array<VkDescriptorSetLayout, 4> set_layouts_{};
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  std::vector<VkShaderModule> modules_;
  bool device_ready_ = false;
};

}  // namespace qov::graphics::test
