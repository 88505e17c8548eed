// The 4096-tile patch of prebuilt EDRAM shaders: synthetic instruction streams for each refusal,
// and a module compiled from GLSL whose patched copy spirv-val still accepts.
#include "graphics/vulkan/edram_ring_patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/support/recorded_stream_test.h"

namespace qov::graphics::vulkan {
namespace {

constexpr uint32_t kRing = 0x280000, kDoubled = 0x500000;

// A header and the instructions given as whole words.
std::vector<uint32_t> Module(const std::vector<std::vector<uint32_t>>& instructions) {
  std::vector<uint32_t> words = {0x07230203, 0x00010000, 0, 100, 0};
  for (const std::vector<uint32_t>& instruction : instructions) {
    words.insert(words.end(), instruction.begin(), instruction.end());
  }
  return words;
}
// OpTypeInt %1 32 0; OpConstant %1 %id value.
const std::vector<uint32_t> kTypeUint = {0x00040015, 1, 32, 0};
std::vector<uint32_t> Constant(uint32_t id, uint32_t value) {
  return {0x0004002B, 1, id, value};
}

EdramRingPatchResult Patch(const std::vector<uint32_t>& words, std::vector<uint32_t>& out,
                           size_t size_bytes = SIZE_MAX) {
  return PatchEdramRingConstant(
      words.data(), size_bytes == SIZE_MAX ? words.size() * 4 : size_bytes, kRing, kDoubled, out);
}

TEST(EdramRingPatchTest, ExactlyOneRingConstantIsReplaced) {
  // A constant of the new value already present, and the ring value as an operand of another
  // instruction (OpName-sized, not a constant), are left alone.
  const std::vector<uint32_t> module = Module({kTypeUint,
                                               Constant(2, 4096),
                                               Constant(3, kRing),
                                               {0x00040005, 3, kRing, 0},
                                               Constant(4, kDoubled)});
  std::vector<uint32_t> patched;
  ASSERT_EQ(Patch(module, patched), EdramRingPatchResult::kPatched);
  std::vector<uint32_t> expected = module;
  expected[5 + 4 + 4 + 3] = kDoubled;
  EXPECT_EQ(patched, expected);
}

TEST(EdramRingPatchTest, RefusesWhatItCannotPatchSafely) {
  std::vector<uint32_t> patched;
  struct Case {
    std::vector<uint32_t> words;
    size_t size_bytes;
    EdramRingPatchResult result;
    const char* name;
  };
  std::vector<uint32_t> bad_magic = Module({kTypeUint, Constant(2, kRing)});
  bad_magic[0] = 0x03022307;
  // A 64-bit constant holding the value in its low word is not a 32-bit ring constant.
  const std::vector<uint32_t> wide = Module({{0x00040015, 1, 64, 0}, {0x0005002B, 1, 2, kRing, 0}});
  std::vector<uint32_t> runs_past = Module({kTypeUint, Constant(2, kRing)});
  runs_past[5 + 4] = 0x0005002B;
  const Case cases[] = {
      {Module({kTypeUint, Constant(2, 4096)}), SIZE_MAX, EdramRingPatchResult::kNotFound, "none"},
      {wide, SIZE_MAX, EdramRingPatchResult::kNotFound, "64-bit"},
      {Module({kTypeUint, Constant(2, kRing), Constant(3, kRing)}), SIZE_MAX,
       EdramRingPatchResult::kSeveral, "two"},
      {Module({kTypeUint, Constant(2, kRing)}), 4 * 13 - 2, EdramRingPatchResult::kInvalidSize,
       "size"},
      {bad_magic, SIZE_MAX, EdramRingPatchResult::kMalformed, "magic"},
      {Module({}), SIZE_MAX, EdramRingPatchResult::kMalformed, "header only"},
      {Module({kTypeUint, {0x0000002B}, Constant(2, kRing)}), SIZE_MAX,
       EdramRingPatchResult::kMalformed, "word count 0"},
      {runs_past, SIZE_MAX, EdramRingPatchResult::kMalformed, "past the end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Patch(c.words, patched, c.size_bytes), c.result) << c.name;
  }
}

TEST(EdramRingPatchTest, PatchedCompiledModuleStaysValid) {
  const char* source = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std430) buffer Edram { uint edram[]; };
void main() {
  uint index = gl_GlobalInvocationID.x * 80u + gl_GlobalInvocationID.y;
  edram[index % 2621440u] = index + 4096u;
}
)";
  std::vector<uint32_t> spirv;
  std::string error;
  ASSERT_TRUE(CompileGlslToSpirv(VK_SHADER_STAGE_COMPUTE_BIT, source, spirv, error)) << error;
  std::vector<uint32_t> patched;
  ASSERT_EQ(PatchEdramRingConstant(spirv.data(), spirv.size() * 4, kRing, kDoubled, patched),
            EdramRingPatchResult::kPatched);
  size_t changed = 0;
  for (size_t i = 0; i < spirv.size(); ++i) {
    if (spirv[i] != patched[i]) {
      ++changed;
      EXPECT_EQ(spirv[i], kRing);
      EXPECT_EQ(patched[i], kDoubled);
    }
  }
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(testing::ValidateSpirv(patched, "vulkan1.0"), "");
  // The patched module has no ring constant left to patch.
  std::vector<uint32_t> again;
  EXPECT_EQ(PatchEdramRingConstant(patched.data(), patched.size() * 4, kRing, kDoubled, again),
            EdramRingPatchResult::kNotFound);
}

}  // namespace
}  // namespace qov::graphics::vulkan
