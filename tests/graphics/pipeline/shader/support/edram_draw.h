#pragma once

// Draws of interlock-path pixel shaders on a device without the interlock: the translation with
// the interlock stripped, behind the fixed guest-vertex stage, in a render pass without
// attachments at 1 or 4 samples, with the EDRAM buffer bound at set 0 binding 1, seeded from and
// read back into a CPU image. Without the interlock nothing orders two invocations of a pixel, so
// the draws' fragments must not overlap.

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "graphics/pipeline/shader/support/spirv_draw.h"

namespace qov::graphics::test {

class EdramDrawTest : public SpirvDrawTest {
 protected:
  struct EdramTarget {
    uint32_t width = 8;
    uint32_t height = 8;
    // Host samples: 1 or 4.
    uint32_t samples = 1;
    // The pipeline's sample mask.
    uint32_t sample_mask = 0xFFFFFFFF;
  };

  void SetUp() override;
  void TearDown() override;

  // The interlock-path translation of pixel shader `ucode` (kept for the test) for `key`, with
  // the interlock stripped unless `keep_interlock` (for a device that has it), as a module; null
  // with a failure.
  VkShaderModule InterlockPixelShader(const std::vector<uint32_t>& ucode, uint64_t key,
                                      bool native_2x = false, uint32_t scale_x = 1,
                                      uint32_t scale_y = 1, bool demote = true,
                                      bool keep_interlock = false);
  // The shader of the last InterlockPixelShader.
  const Shader* last_pixel_shader() const { return shaders_.back().get(); }

  // Vertex i at (x, y, z) in NDC with interpolator 0.
  void SetVertex(uint32_t i, float x, float y, float z, const std::array<float, 4>& i0 = {});
  // Triangle `t` (vertices 3t to 3t + 2) over host pixel columns [x0, x1) and rows [y0, y1) of a
  // `width` x `height` target, with half of the rectangle's pixel centres: the lower left half
  // when `lower`, counter-clockwise (front-facing) unless `back_facing`.
  void SetRectangleTriangles(uint32_t first_triangle, uint32_t width, uint32_t height, uint32_t x0,
                             uint32_t y0, uint32_t x1, uint32_t y1, float z, bool back_facing,
                             const std::array<float, 4>& i0 = {});

  // Draws `vertex_count` vertices as a triangle list with the fragment module into `edram` (its
  // size the buffer's), which is uploaded first and replaced by what the draw left. False with a
  // failure when the draw could not run.
  bool DrawIntoEdram(VkShaderModule fragment, const DrawInputs& inputs, const EdramTarget& target,
                     uint32_t vertex_count, std::vector<uint32_t>& edram);

 private:
  std::vector<std::unique_ptr<Shader>> shaders_;
  // One pipeline per module, sample count and mask; with its render pass.
  std::map<std::tuple<VkShaderModule, uint32_t, uint32_t>, std::pair<VkRenderPass, VkPipeline>>
      pipelines_;
  VkBuffer edram_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory edram_memory_ = VK_NULL_HANDLE;
  uint32_t edram_memory_type_ = 0;
  VkDeviceSize edram_allocation_size_ = 0;
  VkDeviceSize edram_size_ = 0;
};

// The system constants' depth/stencil fields of the tests.
struct DepthStencilFlags {
  // The depth function (bit 0 less, 1 equal, 2 greater).
  uint32_t depth_function = 7;
  bool depth_write = true;
  bool stencil = false;
  bool float24 = false;
  bool early_write = true;
};
uint32_t FsiFlags(const DepthStencilFlags& state, uint32_t msaa_samples_log2);
// Word 0 and 1 of a face's stencil state.
inline uint32_t StencilMasks(uint32_t reference, uint32_t read_mask, uint32_t write_mask) {
  return reference | (read_mask << 8) | (write_mask << 16);
}
inline uint32_t StencilOps(uint32_t function, uint32_t fail, uint32_t pass, uint32_t depth_fail) {
  return function | (fail << 3) | (pass << 6) | (depth_fail << 9);
}

}  // namespace qov::graphics::test
