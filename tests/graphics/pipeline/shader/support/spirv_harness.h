#pragma once

// The harness of the shader suites on lavapipe: the device under the validation layer (no surface,
// no swap chain), the descriptor set layouts of sets 0-3 that translated shaders expect, and
// modules and pipelines of translated words. Every module is validated in process first, with
// the device's target environment and the scalar block layout rule. Each distinct pipeline costs
// an LLVM compilation: tests make few.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/register_file.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::test {

class SpirvGpuTest : public ui::vulkan::testing::VulkanTest {
 protected:
  SpirvGpuTest() : VulkanTest(Options{false, true, false}) {}
  explicit SpirvGpuTest(bool synchronization_validation)
      : VulkanTest(Options{false, true, false, synchronization_validation}) {}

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
  // targets (not written) and a depth buffer. True when the driver made it; the pipeline is
  // destroyed at once.
  bool CreateComputePipeline(VkShaderModule compute);
  bool CreateGraphicsPipeline(VkShaderModule vertex, VkShaderModule fragment);

  // The compute runner: guest physical memory as four 128 MiB storage buffers, constant buffers
  // and a dispatch of a memory-export compute translation. Float constants are given by guest
  // number (raw bits) and packed as the shader reads them.
  struct ComputeInputs {
    ComputeInputs() {
      // An unindexed draw's: guest vertex indices clamp to the whole 24-bit range.
      system_constants.vertex_index_max = 0xFFFFFF;
    }
    std::map<uint32_t, std::array<uint32_t, 4>> float_constants;
    std::array<uint32_t, 8> bool_constants{};
    std::array<uint32_t, 32> loop_constants{};
    // Two words per vertex fetch constant, as the guest's registers hold them.
    std::array<uint32_t, 192> fetch_constants{};
    QovSystemConstants system_constants{};
    // The dispatch's size in each dimension.
    uint32_t invocations = 1;
    uint32_t invocations_y = 1;
    uint32_t invocations_z = 1;
    // The translation's shared-memory bindings: 4, or 2 of 256 MiB each, bound as the 128 MiB at
    // their start (guest bytes 0 and 256 MiB on), as the device's ranges end there.
    uint32_t shared_memory_bindings = 4;
    // Sets 2 and 3, the vertex and the pixel shader's textures and samplers, and their layouts;
    // none: the set stays empty.
    std::array<VkDescriptorSetLayout, 2> texture_set_layouts{};
    std::array<VkDescriptorSet, 2> texture_sets{};

    // Takes every shader constant from a register-file image, as the guest's registers hold
    // them: the 256 float constants from number `float_base` on (0 for a vertex shader, 256 for a
    // pixel shader), and the bool, loop and vertex fetch constants.
    void LoadConstants(const RegisterFile& registers, uint32_t float_base = 0);
  };
  // Creates the guest memory on first use and fills it with zero.
  bool PrepareGuestMemory();
  // Binds `buffer` in place of the harness's own guest memory: 512 MiB mirroring guest physical
  // memory (a shared memory's), as four ranges of 128 MiB at their offsets, which its owner fills
  // and orders before the runs. The harness's guest memory is then never made, so GuestWord and
  // SetGuestWord have nothing to reach.
  void UseGuestMemoryBuffer(VkBuffer buffer) { external_guest_buffer_ = buffer; }
  uint32_t GuestWord(uint32_t byte_address) const;
  void SetGuestWord(uint32_t byte_address, uint32_t value);
  // Runs the translation's module (its pipeline made once per distinct module); false with a
  // failure when it cannot run. A dispatch that does not finish within a generous limit is a hang:
  // the test reports it and ends the process, as a running dispatch cannot be abandoned.
  bool RunMemExportCompute(const Shader& shader, const std::vector<uint8_t>& binary,
                           const ComputeInputs& inputs);

  // Descriptor sets 0 and 1 of a run and the buffer behind set 1: guest memory as
  // `inputs.shared_memory_bindings` chooses, the system, bool, loop and fetch constants of `inputs`
  // and the float constants of each shader given, packed as it reads them (the vertex shader's from
  // `inputs.float_constants`, the pixel shader's from `pixel_float_constants`). Guest memory
  // written by the host is made visible to the device. Release frees what was made.
  struct GuestBindings {
    VkBuffer constant_buffer = VK_NULL_HANDLE;
    VkDeviceMemory constant_memory = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::array<VkDescriptorSet, 2> sets{};
  };
  bool BindGuestResources(const ComputeInputs& inputs, const Shader* vertex_shader,
                          const Shader* pixel_shader,
                          const std::map<uint32_t, std::array<uint32_t, 4>>& pixel_float_constants,
                          GuestBindings& bindings);
  void ReleaseGuestBindings(GuestBindings& bindings);
  // Ends and submits `commands`, waiting for them within a generous limit: a run that does not
  // finish is a hang, which the test reports before ending the process. Then guest memory is made
  // visible to the host.
  bool SubmitWithHangLimit(VkCommandBuffer commands, const char* what);

  VkPipelineLayout pipeline_layout() const { return pipeline_layout_; }
  // The shared layout with the inputs' texture set layouts (made once per pair), and the binding
  // of their sets; null with a failure when Vulkan refuses the layout.
  VkPipelineLayout PipelineLayoutWithTextures(const ComputeInputs& inputs);
  void BindTextureSets(VkCommandBuffer commands, VkPipelineBindPoint bind_point,
                       VkPipelineLayout layout, const ComputeInputs& inputs) const;
  const std::array<VkDescriptorSetLayout, 4>& set_layouts() const { return set_layouts_; }

 private:
  std::array<VkDescriptorSetLayout, 4> set_layouts_{};
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  std::vector<VkShaderModule> modules_;
  static constexpr uint32_t kGuestMemoryBuffers = 4;
  static constexpr VkDeviceSize kGuestMemoryBufferSize = VkDeviceSize{1} << 27;
  std::array<VkBuffer, kGuestMemoryBuffers> guest_buffers_{};
  std::array<VkDeviceMemory, kGuestMemoryBuffers> guest_memory_{};
  std::array<uint32_t*, kGuestMemoryBuffers> guest_mapping_{};
  std::array<uint32_t, kGuestMemoryBuffers> guest_memory_types_{};
  VkBuffer external_guest_buffer_ = VK_NULL_HANDLE;
  // One compute pipeline per distinct module.
  std::map<std::vector<uint8_t>, VkPipeline> compute_pipelines_;
  // The shared layout with a texture set's layout as set 2, by that layout.
  std::map<std::array<VkDescriptorSetLayout, 2>, VkPipelineLayout> texture_pipeline_layouts_;
  bool device_ready_ = false;
};

}  // namespace qov::graphics::test
