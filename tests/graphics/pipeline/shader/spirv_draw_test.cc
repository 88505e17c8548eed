// The offscreen draws of the shader harness with its fixed stages only: what a draw clears and
// covers reads back at the right pixels and samples, in both colour formats and at 1 and 4
// samples, so that the translated stages' tests can trust the read-back.
#include <gtest/gtest.h>

#include <array>
#include <bit>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/spirv_draw.h"

namespace qov::graphics {
namespace {

using test::Bits;

class SpirvDrawHarnessTest : public test::SpirvDrawTest {
 protected:
  // Vertex i of the fixed guest-vertex stage at (x, y) in NDC, interpolator 0 `color`.
  void SetVertex(uint32_t i, float x, float y, std::array<float, 4> color, float z = 0.5f) {
    const uint32_t address = kFixedVertexAddress + 80 * i;
    const std::array<float, 4> position = {x, y, z, 1.0f};
    for (uint32_t c = 0; c < 4; ++c) {
      SetGuestWord(address + 4 * c, Bits(position[c]));
      SetGuestWord(address + 16 + 4 * c, Bits(color[c]));
    }
  }
};

TEST_F(SpirvDrawHarnessTest, CoverageAndColourReadBack) {
  ASSERT_TRUE(PrepareGuestMemory());
  // The left half of the target, as a strip.
  const std::array<float, 4> color = {0.25f, 0.5f, 0.75f, 1.0f};
  SetVertex(0, -1.0f, -1.0f, color);
  SetVertex(1, -1.0f, 1.0f, color);
  SetVertex(2, 0.0f, -1.0f, color);
  SetVertex(3, 0.0f, 1.0f, color);
  DrawStages stages;
  stages.vertex = FixedModule(FixedStage::kGuestVertices);
  stages.fragment = FixedModule(FixedStage::kFragmentInterpolators);
  ASSERT_TRUE(stages.vertex && stages.fragment);
  struct Case {
    uint32_t samples;
    ColorFormat format;
    float tolerance;
  };
  for (const Case& c :
       {Case{1, ColorFormat::kUnorm8, 1.0f / 255}, Case{4, ColorFormat::kUnorm8, 1.0f / 255},
        Case{1, ColorFormat::kFloat16, 0.0f}, Case{4, ColorFormat::kFloat16, 0.0f}}) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, format " << int(c.format));
    DrawInputs inputs;
    inputs.draw.depth_test = true;
    inputs.draw.depth_write = true;
    DrawTarget target;
    target.samples = c.samples;
    target.color_format = c.format;
    target.color_count = 4;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t s = 0; s < c.samples; ++s) {
      for (uint32_t x : {0u, 3u}) {
        const std::array<float, 4> covered = Color(x, 5, s);
        for (uint32_t i = 0; i < 4; ++i) {
          EXPECT_NEAR(covered[i], color[i], c.tolerance);
        }
        EXPECT_EQ(Depth(x, 5, s), 0.5f);
      }
      EXPECT_EQ(Color(4, 5, s), (std::array<float, 4>{}));
      EXPECT_EQ(Depth(7, 0, s), 1.0f);
    }
  }
}

// A sample mask of 0x6 leaves samples 0 and 3 as cleared: the read-back sees each sample, where
// a resolve would show the same average for 0x9.
TEST_F(SpirvDrawHarnessTest, SamplesReadBackOneByOne) {
  ASSERT_TRUE(PrepareGuestMemory());
  const std::array<float, 4> white = {1.0f, 1.0f, 1.0f, 1.0f};
  SetVertex(0, -1.0f, -1.0f, white);
  SetVertex(1, -1.0f, 3.0f, white);
  SetVertex(2, 3.0f, -1.0f, white);
  DrawStages stages;
  stages.vertex = FixedModule(FixedStage::kGuestVertices);
  stages.fragment = FixedModule(FixedStage::kFragmentInterpolators);
  for (uint32_t mask : {0x6u, 0x9u}) {
    DrawInputs inputs;
    inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    inputs.draw.vertex_count = 3;
    inputs.draw.sample_mask = mask;
    DrawTarget target;
    target.samples = 4;
    target.depth = false;
    target.color_count = 4;
    ASSERT_TRUE(Draw(stages, inputs, target));
    for (uint32_t s = 0; s < 4; ++s) {
      EXPECT_EQ(Color(2, 2, s)[0], (mask >> s) & 1 ? 1.0f : 0.0f)
          << "mask " << mask << " sample " << s;
    }
  }
}

}  // namespace
}  // namespace qov::graphics
