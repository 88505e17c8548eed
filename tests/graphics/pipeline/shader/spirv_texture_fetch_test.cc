// Translated texture fetch on lavapipe: one memory-export compute translation that reads its
// coordinates with a vertex fetch, samples a 2D texture, a 3D texture (stacked or real, chosen by
// the fetch constant), a cube and a mipmapped 2D texture with a register LOD, takes the filter
// weights, and exports every result. The cases vary through the coordinates of each invocation
// and through the fetch constants and system constants of each run, so all runs share one
// pipeline. The system constants' signs and swizzles come from the texture cache's functions, so
// the cache's side and the translator's side of that interface are checked together.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/string_buffer.h"
#include "graphics/pipeline/shader/spirv_shader.h"
#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/spirv_textures.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/texture_layout.h"
#include "graphics/xenos.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

namespace uasm = tools::ucode_asm;
using test::Bits;
using Floats4 = std::array<float, 4>;

// The textures: fetch constants and sizes.
constexpr uint32_t kTexture2D = 0, kTexture3D = 1, kTextureCube = 2, kTextureMips = 3;
constexpr uint32_t kSize = 4;
// Coordinates: four vectors per invocation at kCoordinateBase, through vertex fetch constant 95
// (words 190-191, past the texture fetch constants used).
constexpr uint32_t kCoordinateBase = 0x10000, kCoordinateFetch = 95;
// Exports: kExportElements per invocation at kExportBase, stream c1; c0 scales the index.
constexpr uint32_t kExportBase = 0x20000, kExportElements = 5;
constexpr float kTexelBias = 3.0f / 2048.0f;

uasm::AluInstr Move(uint32_t dest, uasm::AluSource source, bool is_export) {
  return test::VectorAlu(2, dest, source, source, 0xF, is_export);
}

uasm::TextureFetchInstr Fetch(uint32_t opcode, uint32_t fetch_constant, uint32_t dimension,
                              uint32_t src, const char* src_swizzle, uint32_t dest) {
  uasm::TextureFetchInstr fetch;
  fetch.opcode = opcode;
  fetch.const_index = fetch_constant;
  fetch.dimension = dimension;
  fetch.src = src;
  fetch.src_swizzle = uasm::TextureSourceSwizzle(src_swizzle);
  fetch.dest = dest;
  fetch.mag_filter = fetch.min_filter = fetch.mip_filter = 0;
  fetch.aniso_filter = 0;
  return fetch;
}

// r1 = (u, v, 3D z, LOD), r7 = the cube's (x, y, face); r2 2D, r3 3D, r4 cube, r5 weights, r6 the
// mipmapped texture at the register LOD plus an instruction bias of 1.
// Vector n of the invocation's four coordinate vectors into `dest`.
uasm::VertexFetchInstr CoordinateFetch(uint32_t n, uint32_t dest) {
  uasm::VertexFetchInstr coordinates;
  coordinates.SetFetchConstant(kCoordinateFetch);
  coordinates.dest = dest;
  coordinates.format = 38;  // 32_32_32_32_FLOAT
  coordinates.stride = 16;
  coordinates.offset = 4 * int32_t(n);
  return coordinates;
}

// Exports r2 to r(1 + kExportElements), then the position.
void ExportResults(uasm::Assembler& a) {
  a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  uasm::ExecBlock& exports = a.Exec();
  uasm::AluInstr address =
      test::VectorAlu(11, uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0), 0xF, true);
  address.src[2] = uasm::Const(1);
  exports.Alu(address);
  for (uint32_t i = 0; i < kExportElements; ++i) {
    exports.Alu(Move(uasm::kExportData0 + i, uasm::Reg(2 + i), true));
  }
  a.Alloc(uasm::Assembler::AllocKind::kPosition);
  a.Exec(true).Alu(Move(uasm::kExportPosition, uasm::Reg(0), true));
}

std::vector<uint32_t> SamplingProgram() {
  uasm::Assembler a;
  uasm::ExecBlock& fetches = a.Exec();
  fetches.VertexFetch(CoordinateFetch(0, 1));
  fetches.VertexFetch(CoordinateFetch(1, 7));
  fetches.TextureFetch(Fetch(1, kTexture2D, 1, 1, "xy", 2));
  uasm::TextureFetchInstr volume = Fetch(1, kTexture3D, 2, 1, "xyz", 3);
  volume.vol_mag_filter = volume.vol_min_filter = 1;
  fetches.TextureFetch(volume);
  fetches.TextureFetch(Fetch(1, kTextureCube, 3, 7, "xyz", 4));
  uasm::TextureFetchInstr weights = Fetch(19, kTexture2D, 1, 1, "xy", 5);
  weights.dest_swizzle = uasm::FetchDestSwizzle("xy__");
  fetches.TextureFetch(weights);
  uasm::ExecBlock& lod = a.Exec();
  lod.TextureFetch(Fetch(24, kTextureMips, 1, 1, "w", 0));
  uasm::TextureFetchInstr mips = Fetch(1, kTextureMips, 1, 1, "xy", 6);
  mips.use_register_lod = true;
  mips.lod_bias_sixteenths = 16;
  lod.TextureFetch(mips);
  ExportResults(a);
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

// Texels: R in the low byte.
uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}
// The 2D texture: every byte differs from texel to texel; alpha 0x80 (the most negative signed
// code) in column 0.
uint32_t Texel2D(uint32_t x, uint32_t y) {
  const uint32_t r = 16 * (4 * y + x) + 8;
  return Rgba(r, 255 - r, 85 * x, x ? 0x40 + y : 0x80);
}
// The 3D texture: one colour per slice, red from 0 to 255.
uint32_t Slice3D(uint32_t z) {
  return Rgba(85 * z, 255 - 85 * z, 0x40, 0xFF);
}
uint32_t CubeFace(uint32_t face) {
  return Rgba(40 * face + 5, face, 200, 255 - face);
}
uint32_t MipLevel(uint32_t level) {
  return Rgba(100 * level + 20, 7, 9, 11);
}

struct Invocation {
  Floats4 coordinates;  // u, v, normalized 3D z, register LOD
  Floats4 cube;         // x, y in [1, 2], face
  // What they select.
  uint32_t texel_x, texel_y, cube_face;
};
// Stacked layers z * 4 + bias: 2.5 (layer 2 alone but for the bias), 3.0 (layers 2 and 3 half and
// half), 0.5 (layer 0) and 3.5 (layer 3 and the clamped layer past it). Cube faces 5.7 (clamped to
// 5), 0.2, 3 and 2.4.
const Invocation kInvocations[] = {
    {{1.5f / kSize, 2.5f / kSize, 0.625f, 0.0f}, {1.5f, 1.5f, 5.7f, 0.0f}, 1, 2, 5},
    {{3.5f / kSize, 0.5f / kSize, 0.75f, 1.0f}, {1.25f, 1.75f, 0.2f, 0.0f}, 3, 0, 0},
    {{0.5f / kSize, 3.5f / kSize, 0.125f, -1.0f}, {1.75f, 1.25f, 3.0f, 0.0f}, 0, 3, 3},
    {{0.5f, 0.5f, 0.875f, 0.0f}, {1.5f, 1.5f, 2.4f, 0.0f}, 2, 2, 2},
};

// What the host views give for a byte: unsigned and signed.
float Unorm(uint32_t byte) {
  return float(byte & 0xFF) / 255.0f;
}
float Snorm(uint32_t byte) {
  return std::max(-1.0f, float(int8_t(byte & 0xFF)) / 127.0f);
}
Floats4 Unorm4(uint32_t texel) {
  return {Unorm(texel), Unorm(texel >> 8), Unorm(texel >> 16), Unorm(texel >> 24)};
}
Floats4 Snorm4(uint32_t texel) {
  return {Snorm(texel), Snorm(texel >> 8), Snorm(texel >> 16), Snorm(texel >> 24)};
}

// One texture's guest state in a run: the source signs (word 0), swizzle (word 3) and exponent.
struct GuestTexture {
  uint32_t signs = 0;        // four 2-bit codes
  uint32_t swizzle = 0x688;  // four 3-bit selectors
  int32_t exponent = 0;
  int32_t lod_bias_32nds = 0;
  bool real_3d = false;
  // The volume filters of word 4, for fetches that take them from the constant.
  bool volume_linear = false;
};

// The result of a fetch from its unsigned and signed samples, as the guest defines it.
Floats4 Convert(const GuestTexture& texture, const Floats4& unsigned_sample,
                const Floats4& signed_sample) {
  xenos::TextureFetch fetch{};
  fetch.words[0] = texture.signs << 2;
  fetch.words[3] = texture.swizzle << 1;
  const uint8_t signs = texture_layout::GetSwizzledSigns(fetch);
  Floats4 result;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t selector = (texture.swizzle >> (3 * i)) & 7;
    const uint32_t sign = (signs >> (2 * i)) & 3;
    float value = selector & 4 ? float(selector & 1)
                               : (sign == 1 ? signed_sample : unsigned_sample)[selector];
    if (sign == 2) {
      value = value * 2.0f - 1.0f;
    } else if (sign == 3) {
      value = xenos::PwlGammaToLinear(value);
    }
    result[i] = std::ldexp(value, texture.exponent);
  }
  return result;
}

Floats4 Lerp(const Floats4& a, const Floats4& b, float t) {
  Floats4 result;
  for (uint32_t i = 0; i < 4; ++i) {
    result[i] = a[i] + (b[i] - a[i]) * t;
  }
  return result;
}

class SpirvTextureFetchTest : public test::SpirvTextureTest {
 protected:
  void SetUp() override {
    SpirvTextureTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    TestTexture texture_2d;
    texture_2d.width = texture_2d.height = kSize;
    for (uint32_t y = 0; y < kSize; ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        texture_2d.texels.push_back(Texel2D(x, y));
      }
    }
    SetTexture(kTexture2D, texture_2d);
    // The same slices as a stack of layers and as a volume.
    for (uint32_t dimension : {1u, 2u}) {
      TestTexture volume;
      volume.dimension = dimension;
      volume.width = volume.height = volume.depth = kSize;
      for (uint32_t z = 0; z < kSize; ++z) {
        volume.texels.insert(volume.texels.end(), kSize * kSize, Slice3D(z));
      }
      SetTexture(kTexture3D, volume);
    }
    TestTexture cube;
    cube.dimension = 3;
    cube.width = cube.height = 2;
    cube.depth = 6;
    for (uint32_t face = 0; face < 6; ++face) {
      cube.texels.insert(cube.texels.end(), 4, CubeFace(face));
    }
    SetTexture(kTextureCube, cube);
    TestTexture mips;
    mips.width = mips.height = kSize;
    mips.mip_levels = 3;
    for (uint32_t level = 0; level < 3; ++level) {
      mips.texels.insert(mips.texels.end(), (kSize >> level) * (kSize >> level), MipLevel(level));
    }
    SetTexture(kTextureMips, mips);
  }

  // Translates the program, at a draw resolution scale of `scale` on both axes.
  void Translate(std::vector<uint32_t> words, uint32_t scale = 1) {
    words_ = std::move(words);
    shader_ = std::make_unique<SpirvShader>(Shader::Type::kVertex, 0x7E7, words_.data(),
                                            words_.size(), false);
    StringBuffer disassembly;
    shader_->AnalyzeUcode(disassembly);
    // Swizzles are emulated: the translator may not rely on the views applying them.
    SpirvShaderTranslator::Features features = device_features();
    features.image_view_format_swizzle = false;
    SpirvShaderTranslator translator(features, false, false, false, scale, scale);
    translation_ = shader_->GetOrCreateTranslation(translator.GetDefaultVertexShaderModification(
        shader_->register_static_address_bound(),
        uint32_t(HostVertexShaderType::MemExportCompute)));
    ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation_));
  }

  // Runs the translation with the textures' guest state; the exported elements by invocation.
  // The fetch constants of the four textures and their signs and swizzles in the system
  // constants.
  static void SetTextureConstants(const std::array<GuestTexture, 4>& textures,
                                  ComputeInputs& inputs) {
    for (uint32_t k = 0; k < 4; ++k) {
      const GuestTexture& texture = textures[k];
      uint32_t* words = &inputs.fetch_constants[6 * k];
      words[0] = texture.signs << 2;
      words[2] = texture.real_3d ? (kSize - 1) | ((kSize - 1) << 11) | ((kSize - 1) << 22)
                                 : (kSize - 1) | ((kSize - 1) << 13) |
                                       ((k == kTexture3D ? kSize - 1 : 0) << 26);
      words[3] = (texture.swizzle << 1) | ((uint32_t(texture.exponent) & 0x3F) << 13);
      words[4] =
          ((uint32_t(texture.lod_bias_32nds) & 0x3FF) << 12) | (texture.volume_linear ? 0b11u : 0u);
      words[5] = (texture.real_3d ? 2u : 1u) << 9;
      xenos::TextureFetch fetch;
      std::copy_n(words, 6, fetch.words);
      inputs.system_constants.texture_swizzled_signs[k / 4] |=
          uint32_t(texture_layout::GetSwizzledSigns(fetch)) << (8 * (k % 4));
      inputs.system_constants.texture_swizzles[k / 2] |=
          TextureCache::GuestToHostSwizzle(fetch.swizzle(0) | (fetch.swizzle(1) << 3) |
                                               (fetch.swizzle(2) << 6) | (fetch.swizzle(3) << 9),
                                           TextureCache::kHostSwizzleRGBA)
          << (12 * (k % 2));
    }
  }

  // The coordinate vectors of each invocation (up to kVectors).
  static constexpr uint32_t kVectors = 4;
  std::vector<std::array<Floats4, kExportElements>> Run(
      const std::array<GuestTexture, 4>& textures,
      const std::vector<std::array<Floats4, kVectors>>& vectors,
      uint32_t textures_resolution_scaled = 0) {
    ComputeInputs inputs;
    const uint32_t count = uint32_t(vectors.size());
    inputs.invocations = count;
    inputs.system_constants.textures_resolution_scaled = textures_resolution_scaled;
    inputs.system_constants.compute_memexport_vertex_count = count;
    inputs.float_constants[0] = {0, Bits(float(kExportElements)), 0, 0};
    inputs.float_constants[1] = test::ExportStream(kExportBase >> 2, 0, 38, 256);
    // Gradients in texels from gradients in normalized units.
    const uint32_t size = Bits(float(kSize));
    inputs.float_constants[2] = {size, size, size, size};
    inputs.fetch_constants[2 * kCoordinateFetch] = kCoordinateBase | 3;
    inputs.fetch_constants[2 * kCoordinateFetch + 1] = 64u << 2;
    SetTextureConstants(textures, inputs);
    std::vector<std::array<Floats4, kExportElements>> results(count);
    if (!PrepareGuestMemory()) {
      ADD_FAILURE() << "no guest memory";
      return results;
    }
    for (uint32_t v = 0; v < count; ++v) {
      for (uint32_t n = 0; n < kVectors; ++n) {
        for (uint32_t i = 0; i < 4; ++i) {
          SetGuestWord(kCoordinateBase + 16 * (kVectors * v + n) + 4 * i, Bits(vectors[v][n][i]));
        }
      }
    }
    if (!BindTextures(*shader_, inputs) ||
        !RunMemExportCompute(*shader_, translation_->translated_binary(), inputs)) {
      ADD_FAILURE() << "the run failed";
      return results;
    }
    for (uint32_t v = 0; v < count; ++v) {
      for (uint32_t e = 0; e < kExportElements; ++e) {
        for (uint32_t i = 0; i < 4; ++i) {
          results[v][e][i] =
              std::bit_cast<float>(GuestWord(kExportBase + 16 * (kExportElements * v + e) + 4 * i));
        }
      }
    }
    return results;
  }

  std::vector<uint32_t> words_;
  std::unique_ptr<SpirvShader> shader_;
  Shader::Translation* translation_ = nullptr;
};

void ExpectNear(const Floats4& actual, const Floats4& expected, float tolerance,
                const std::string& what) {
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " component " << i;
  }
}

TEST_F(SpirvTextureFetchTest, SamplesSignsSwizzlesLayersFacesAndLods) {
  struct Case {
    const char* name;
    std::array<GuestTexture, 4> textures;
  };
  const Case runs[] = {
      {"unsigned, stacked", {}},
      // 2D all signed; the volume real with every component biased; the cube gamma.
      {"signed, biased, gamma, real 3D",
       {GuestTexture{0x55}, GuestTexture{0xAA, 0x688, 0, 0, true}, GuestTexture{0xFF},
        GuestTexture{}}},
      // Constants 1 and 0 and the sources swapped, times 2; the mipmapped texture one level finer.
      {"swizzle, exponent, LOD bias",
       {GuestTexture{0, 5 | (4 << 3) | (0 << 6) | (2 << 9), 1}, GuestTexture{}, GuestTexture{},
        GuestTexture{0, 0x688, 0, -32}}},
  };
  Translate(SamplingProgram());
  std::vector<std::array<Floats4, kVectors>> vectors;
  for (const Invocation& invocation : kInvocations) {
    vectors.push_back({invocation.coordinates, invocation.cube});
  }
  for (const Case& run : runs) {
    SCOPED_TRACE(run.name);
    const auto results = Run(run.textures, vectors);
    for (uint32_t v = 0; v < std::size(kInvocations); ++v) {
      const Invocation& invocation = kInvocations[v];
      const std::string at = "invocation " + std::to_string(v);
      const uint32_t texel = Texel2D(invocation.texel_x, invocation.texel_y);
      ExpectNear(results[v][0], Convert(run.textures[0], Unorm4(texel), Snorm4(texel)), 1e-6f,
                 at + " 2D");

      const float z = invocation.coordinates[2] * kSize;
      Floats4 unsigned_3d, signed_3d;
      if (run.textures[1].real_3d) {
        // Point filtering inside the volume.
        const uint32_t slice = uint32_t(z + kTexelBias / kSize * kSize);
        unsigned_3d = Unorm4(Slice3D(slice));
        signed_3d = Snorm4(Slice3D(slice));
      } else {
        // Linear between layers, the bias on the layer coordinate too.
        const float base = z + kTexelBias - 0.5f;
        const uint32_t layer = uint32_t(std::floor(base));
        const uint32_t next = std::min(layer + 1, kSize - 1);
        const float t = base - std::floor(base);
        unsigned_3d = Lerp(Unorm4(Slice3D(layer)), Unorm4(Slice3D(next)), t);
        signed_3d = Lerp(Snorm4(Slice3D(layer)), Snorm4(Slice3D(next)), t);
      }
      ExpectNear(results[v][1], Convert(run.textures[1], unsigned_3d, signed_3d), 1e-5f,
                 at + " 3D");

      const uint32_t face = CubeFace(invocation.cube_face);
      ExpectNear(results[v][2], Convert(run.textures[2], Unorm4(face), Snorm4(face)), 1e-5f,
                 at + " cube");

      // Fract(coordinate x size - 0.5 + bias): the bias shows in the weights.
      for (uint32_t i = 0; i < 2; ++i) {
        const float t = invocation.coordinates[i] * kSize - 0.5f + kTexelBias;
        EXPECT_NEAR(results[v][3][i], t - std::floor(t), 1e-6f) << at << " weight " << i;
      }

      const int32_t lod =
          int32_t(invocation.coordinates[3]) + 1 + run.textures[3].lod_bias_32nds / 32;
      const uint32_t level = uint32_t(std::clamp(lod, 0, 2));
      ExpectNear(results[v][4], Unorm4(MipLevel(level)), 1e-6f, at + " LOD " + std::to_string(lod));
    }
  }
}

// Two 2D fetches alike but for their constants, 0 and 3 (a different byte of the signs' word and
// the upper half of the swizzles' word), into r2 and r3: one function samples both.
std::vector<uint32_t> SharedFetchProgram() {
  uasm::Assembler a;
  uasm::ExecBlock& fetches = a.Exec();
  fetches.VertexFetch(CoordinateFetch(0, 1));
  fetches.TextureFetch(Fetch(1, kTexture2D, 1, 1, "xy", 2));
  fetches.TextureFetch(Fetch(1, kTextureMips, 1, 1, "xy", 3));
  ExportResults(a);
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

TEST_F(SpirvTextureFetchTest, FetchesSharingAFunctionReadTheirOwnConstants) {
  Translate(SharedFetchProgram());
  const test::SpirvModule module(test::BytesToWords(translation_->translated_binary()));
  const uint32_t function = module.IdNamed("qov_tfetch_2d_0");
  ASSERT_NE(function, 0u);
  size_t calls = 0;
  for (const test::SpirvInstruction& instruction : module.instructions()) {
    calls += instruction.opcode == spv::OpFunctionCall && instruction.operands[2] == function;
  }
  ASSERT_EQ(calls, 2u) << "the two fetches no longer share their function";

  // Each texture's own signs, swizzle, exponent and LOD bias; the two swapped in the second run.
  const GuestTexture textures[2] = {GuestTexture{0xAA, 5 | (1 << 3) | (0 << 6) | (4 << 9), 1},
                                    GuestTexture{0x55, 2 | (3 << 3) | (1 << 6) | (0 << 9), -2, 32}};
  std::vector<std::array<Floats4, kVectors>> vectors;
  for (const Invocation& invocation : kInvocations) {
    vectors.push_back({invocation.coordinates});
  }
  for (uint32_t swap = 0; swap < 2; ++swap) {
    SCOPED_TRACE(swap ? "swapped" : "as declared");
    std::array<GuestTexture, 4> run{};
    run[kTexture2D] = textures[swap];
    run[kTextureMips] = textures[swap ^ 1];
    const auto results = Run(run, vectors);
    for (uint32_t v = 0; v < std::size(kInvocations); ++v) {
      const std::string at = "invocation " + std::to_string(v);
      const uint32_t texel = Texel2D(kInvocations[v].texel_x, kInvocations[v].texel_y);
      ExpectNear(results[v][0], Convert(run[kTexture2D], Unorm4(texel), Snorm4(texel)), 1e-5f,
                 at + " constant 0");
      // The LOD bias of the constant picks the mipmapped texture's level.
      const uint32_t level = run[kTextureMips].lod_bias_32nds / 32;
      ExpectNear(results[v][1],
                 Convert(run[kTextureMips], Unorm4(MipLevel(level)), Snorm4(MipLevel(level))),
                 1e-5f, at + " constant 3");
    }
  }
}

// r1 = normalized (u, v, z), r7 = the horizontal and r8 the vertical gradient, r9 = unnormalized
// (x, y): r2 the mipmapped texture at the LOD of the register gradients, r3 the 2D texture at
// unnormalized coordinates, r4 and r5 the filter weights at r1 and at r9, r6 the stacked 3D
// texture with the volume filter of its fetch constant; r4.zw (free, as 2D weights have two) the
// red and green of the mipmapped texture at r9 with the gradients in texels (times c2, the size),
// which unnormalized coordinates divide by the size.
std::vector<uint32_t> GradientProgram() {
  uasm::Assembler a;
  uasm::ExecBlock& fetches = a.Exec();
  fetches.VertexFetch(CoordinateFetch(0, 1));
  fetches.VertexFetch(CoordinateFetch(1, 7));
  fetches.VertexFetch(CoordinateFetch(2, 8));
  fetches.VertexFetch(CoordinateFetch(3, 9));
  fetches.TextureFetch(Fetch(25, kTextureMips, 1, 7, "xyz", 0));
  fetches.TextureFetch(Fetch(26, kTextureMips, 1, 8, "xyz", 0));
  uasm::ExecBlock& samples = a.Exec();
  uasm::TextureFetchInstr gradients = Fetch(1, kTextureMips, 1, 1, "xy", 2);
  gradients.use_register_gradients = true;
  samples.TextureFetch(gradients);
  uasm::TextureFetchInstr unnormalized = Fetch(1, kTexture2D, 1, 9, "xy", 3);
  unnormalized.unnormalized = true;
  samples.TextureFetch(unnormalized);
  samples.TextureFetch(Fetch(19, kTexture2D, 1, 1, "xy", 4));
  uasm::TextureFetchInstr weights = Fetch(19, kTexture2D, 1, 9, "xy", 5);
  weights.unnormalized = true;
  samples.TextureFetch(weights);
  // The stack's filter from the fetch constant.
  samples.TextureFetch(Fetch(1, kTexture3D, 2, 1, "xyz", 6));
  uasm::ExecBlock& texels = a.Exec();
  texels.Alu(test::VectorAlu(1, 10, uasm::Reg(7), uasm::Const(2), 0xF, false));
  texels.Alu(test::VectorAlu(1, 11, uasm::Reg(8), uasm::Const(2), 0xF, false));
  uasm::ExecBlock& unnormalized_gradients = a.Exec();
  unnormalized_gradients.TextureFetch(Fetch(25, kTextureMips, 1, 10, "xyz", 0));
  unnormalized_gradients.TextureFetch(Fetch(26, kTextureMips, 1, 11, "xyz", 0));
  uasm::TextureFetchInstr texel_gradients = Fetch(1, kTextureMips, 1, 9, "xy", 4);
  texel_gradients.dest_swizzle = uasm::FetchDestSwizzle("__xy");
  texel_gradients.unnormalized = true;
  texel_gradients.use_register_gradients = true;
  unnormalized_gradients.TextureFetch(texel_gradients);
  ExportResults(a);
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

TEST_F(SpirvTextureFetchTest, RegisterGradientsUnnormalizedCoordinatesScaleAndVolumeFilters) {
  // Twice the draw resolution: textures marked as scaled are twice as large on the host.
  constexpr uint32_t kScale = 2;
  Translate(GradientProgram(), kScale);
  struct Case {
    Floats4 normalized;
    Floats4 horizontal, vertical;
    Floats4 unnormalized;
    uint32_t level;  // of the gradients' LOD
    uint32_t texel_x, texel_y;
  };
  // Gradients of 2, 4, 1/4 and 1 texels per pixel: LOD 1, 2 (the last level), 0 (clamped) and 0.
  // In texels without the division by the size, the first and the last would give LOD 3 and 2.
  const Case cases[] = {
      {{0.3f, 0.55f, 0.75f, 0},
       {2.0f / kSize, 0, 0, 0},
       {0, 1.0f / kSize, 0, 0},
       {2.5f, 1.5f, 0, 0},
       1,
       2,
       1},
      {{0.1f, 0.9f, 0.3f, 0}, {0, 0, 0, 0}, {0, 4.0f / kSize, 0, 0}, {0.3f, 3.9f, 0, 0}, 2, 0, 3},
      {{0.8f, 0.2f, 0.55f, 0},
       {0.25f / kSize, 0, 0, 0},
       {0, 0.25f / kSize, 0, 0},
       {3.2f, 0.7f, 0, 0},
       0,
       3,
       0},
      {{0.6f, 0.35f, 0.4f, 0}, {1.0f / kSize, 0, 0, 0}, {0, 0, 0, 0}, {1.6f, 2.4f, 0, 0}, 0, 1, 2},
  };
  std::vector<std::array<Floats4, kVectors>> vectors;
  for (const Case& c : cases) {
    vectors.push_back({c.normalized, c.horizontal, c.vertical, c.unnormalized});
  }
  for (uint32_t scaled : {0u, 1u}) {
    SCOPED_TRACE(scaled ? "scaled, point volume filter" : "not scaled, linear volume filter");
    std::array<GuestTexture, 4> textures{};
    textures[kTexture3D].volume_linear = !scaled;
    const auto results = Run(textures, vectors, scaled << kTexture2D);
    const float scale = scaled ? float(kScale) : 1.0f;
    for (uint32_t v = 0; v < std::size(cases); ++v) {
      const Case& c = cases[v];
      const std::string at = "case " + std::to_string(v);
      ExpectNear(results[v][0], Unorm4(MipLevel(c.level)), 1e-6f, at + " gradients");
      for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(results[v][2][2 + i], Unorm4(MipLevel(c.level))[i], 1e-6f)
            << at << " gradients in texels, unnormalized, component " << i;
      }
      ExpectNear(results[v][1], Unorm4(Texel2D(c.texel_x, c.texel_y)), 1e-6f, at + " unnormalized");
      for (uint32_t i = 0; i < 2; ++i) {
        // A scaled texture's weights are those of its host texels.
        const float normalized = c.normalized[i] * kSize * scale - 0.5f + kTexelBias;
        EXPECT_NEAR(results[v][2][i], normalized - std::floor(normalized), 1e-5f)
            << at << " normalized weight " << i;
        const float unnormalized = c.unnormalized[i] * scale - 0.5f + kTexelBias;
        EXPECT_NEAR(results[v][3][i], unnormalized - std::floor(unnormalized), 1e-5f)
            << at << " unnormalized weight " << i;
      }
      // Layers z * 4 + bias: blended from the layer half a layer lower, or the one it lies in.
      const float layer = c.normalized[2] * kSize + kTexelBias;
      Floats4 volume;
      if (scaled) {
        volume = Unorm4(Slice3D(uint32_t(layer)));
      } else {
        const float base = layer - 0.5f;
        const uint32_t lower = uint32_t(std::floor(base));
        volume = Lerp(Unorm4(Slice3D(lower)), Unorm4(Slice3D(std::min(lower + 1, kSize - 1))),
                      base - std::floor(base));
      }
      ExpectNear(results[v][4], volume, 1e-5f, at + " volume filter");
    }
  }
}

// A pixel shader over a ramp of interpolator 0, (u, v) = (2 texels, 1 texel) of the mipmapped
// texture per pixel: r1 sampled at the hardware's LOD (1: level 1), r2.x that LOD, r3 the
// gradients (ddx u, ddy u, ddx v, ddy v), r4 a 1D fetch of u (the same level from the gradient of
// u alone), exported to targets 0-3.
std::vector<uint32_t> PixelLodProgram() {
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kInterpolators, 4);
  uasm::ExecBlock& block = a.Exec();
  block.TextureFetch(Fetch(1, kTextureMips, 1, 0, "xy", 1));
  uasm::TextureFetchInstr lod = Fetch(17, kTextureMips, 1, 0, "xy", 2);
  lod.dest_swizzle = uasm::FetchDestSwizzle("x000");
  block.TextureFetch(lod);
  block.TextureFetch(Fetch(18, kTextureMips, 1, 0, "xy", 3));
  block.TextureFetch(Fetch(1, kTextureMips, 0, 0, "x", 4));
  uasm::ExecBlock& exports = a.Exec(true);
  for (uint32_t i = 0; i < 4; ++i) {
    exports.Alu(test::VectorAlu(2, i, uasm::Reg(1 + i), uasm::Reg(1 + i), 0xF, true));
  }
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

// An interpolator at framebuffer position (x, y): origin + x dx + y dy.
struct Ramp {
  Floats4 origin, dx, dy;
};

class SpirvTexturePixelTest : public SpirvTextureFetchTest {
 protected:
  // Draws the pixel shader behind the fixed vertex stage over the 8x8 target, interpolators 0
  // and 1 on their ramps, into four 16-bit float colour targets.
  void DrawPixelShader(const std::vector<uint32_t>& words, const std::array<Ramp, 2>& ramps,
                       const std::array<GuestTexture, 4>& textures = {}) {
    AllowUnconsumedVertexOutputs();
    pixel_words_ = words;
    pixel_shader_ = std::make_unique<SpirvShader>(Shader::Type::kPixel, 0x7E8, pixel_words_.data(),
                                                  pixel_words_.size(), false);
    StringBuffer disassembly;
    pixel_shader_->AnalyzeUcode(disassembly);
    SpirvShaderTranslator translator(device_features());
    const uint64_t key =
        PixelShaderModification().Set(PixelShaderModification::kInterpolatorMask, 0b11).value;
    DrawStages stages;
    stages.vertex = FixedModule(FixedStage::kGuestVertices);
    stages.pixel_shader = pixel_shader_.get();
    stages.fragment = TranslateToModule(translator, *pixel_shader_, key);
    ASSERT_TRUE(stages.fragment);
    const Shader::Translation* translation = pixel_shader_->GetTranslation(key);
    ASSERT_TRUE(translation);
    EXPECT_TRUE(translation->errors().empty());

    // A triangle over the target; its corners at framebuffer (0, 0), (0, 16) and (16, 0).
    ASSERT_TRUE(PrepareGuestMemory());
    const std::array<std::array<float, 2>, 3> corners = {
        {{-1.0f, -1.0f}, {-1.0f, 3.0f}, {3.0f, -1.0f}}};
    for (uint32_t i = 0; i < 3; ++i) {
      const std::array<float, 4> position = {corners[i][0], corners[i][1], 0.5f, 1.0f};
      for (uint32_t c = 0; c < 4; ++c) {
        SetGuestWord(kFixedVertexAddress + 80 * i + 4 * c, Bits(position[c]));
        for (uint32_t r = 0; r < 2; ++r) {
          const Ramp& ramp = ramps[r];
          const float value = ramp.origin[c] + (i == 1 ? 16.0f * ramp.dy[c] : 0.0f) +
                              (i == 2 ? 16.0f * ramp.dx[c] : 0.0f);
          SetGuestWord(kFixedVertexAddress + 80 * i + 16 * (1 + r) + 4 * c, Bits(value));
        }
      }
    }
    DrawInputs inputs;
    inputs.draw.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    inputs.draw.vertex_count = 3;
    inputs.system_constants.flags = QovSystemConstants::kSysFlagAlphaPassIfLess |
                                    QovSystemConstants::kSysFlagAlphaPassIfEqual |
                                    QovSystemConstants::kSysFlagAlphaPassIfGreater;
    for (float& bias : inputs.system_constants.color_exp_bias) {
      bias = 1.0f;
    }
    SetTextureConstants(textures, inputs);
    ASSERT_TRUE(BindTextures(*pixel_shader_, inputs));
    DrawTarget target;
    target.color_format = ColorFormat::kFloat16;
    target.color_count = 4;
    target.depth = false;
    ASSERT_TRUE(Draw(stages, inputs, target));
  }

  std::vector<uint32_t> pixel_words_;
  std::unique_ptr<SpirvShader> pixel_shader_;
};

TEST_F(SpirvTexturePixelTest, HardwareLodAndGradients) {
  // (u, v) = (2 texels, 1 texel) of the mipmapped texture per pixel.
  constexpr float kDu = 2.0f / kSize, kDv = 1.0f / kSize;
  DrawPixelShader(PixelLodProgram(), {Ramp{{}, {kDu, 0, 0, 0}, {0, kDv, 0, 0}}, Ramp{}});
  if (HasFatalFailure()) {
    return;
  }
  for (uint32_t y = 0; y < 8; y += 3) {
    for (uint32_t x = 0; x < 8; x += 3) {
      const std::string at = std::to_string(x) + ", " + std::to_string(y);
      ExpectNear(Color(x, y, 0, 0), Unorm4(MipLevel(1)), 1e-3f, at + " sample");
      EXPECT_NEAR(Color(x, y, 0, 1)[0], 1.0f, 1.0f / 64) << at << " LOD";
      ExpectNear(Color(x, y, 0, 2), {kDu, 0.0f, 0.0f, kDv}, 1e-3f, at + " gradients");
      ExpectNear(Color(x, y, 0, 3), Unorm4(MipLevel(1)), 1e-3f, at + " 1D");
    }
  }
}

// r0 = cube coordinates, r1 = 3D coordinates: r2 the cube at the hardware's LOD, r3.x its LOD,
// r4 the 3D texture with the volume filter of its constant (stacked: chosen by the layers per
// pixel), r5.x the 3D texture's LOD; targets 0-3.
std::vector<uint32_t> PixelCubeAndVolumeProgram() {
  uasm::Assembler a;
  a.Alloc(uasm::Assembler::AllocKind::kInterpolators, 4);
  uasm::ExecBlock& block = a.Exec();
  block.TextureFetch(Fetch(1, kTextureCube, 3, 0, "xyz", 2));
  uasm::TextureFetchInstr cube_lod = Fetch(17, kTextureCube, 3, 0, "xyz", 3);
  cube_lod.dest_swizzle = uasm::FetchDestSwizzle("x000");
  block.TextureFetch(cube_lod);
  block.TextureFetch(Fetch(1, kTexture3D, 2, 1, "xyz", 4));
  uasm::TextureFetchInstr volume_lod = Fetch(17, kTexture3D, 2, 1, "xyz", 5);
  volume_lod.dest_swizzle = uasm::FetchDestSwizzle("x000");
  block.TextureFetch(volume_lod);
  uasm::ExecBlock& exports = a.Exec(true);
  for (uint32_t i = 0; i < 4; ++i) {
    exports.Alu(test::VectorAlu(2, i, uasm::Reg(2 + i), uasm::Reg(2 + i), 0xF, true));
  }
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

TEST_F(SpirvTexturePixelTest, CubeAndVolumeAtTheHardwareLod) {
  // Face 4 (+Z) of the 2x2 cube with s and t growing by 0.02 per pixel: 0.02 texels, LOD
  // log2(0.02).
  const Ramp cube{{1.3f, 1.4f, 4.2f, 0}, {0.01f, 0, 0, 0}, {0, 0.01f, 0, 0}};
  // The stack at layer 3 (less than a layer per pixel: magnified) and 2 texels per pixel across
  // (LOD 1). The volume 2 texels per pixel across and 4 slices per pixel down: its LOD (2) takes
  // the depth in, where a stack's would stay at 1.
  const Ramp stack{{0.1f, 0.2f, 0.75f, 0}, {2.0f / kSize, 0, 0, 0}, {0, 0, 0, 0}};
  const Ramp volume{{0.1f, 0.2f, 0.1f, 0}, {2.0f / kSize, 0, 0, 0}, {0, 0, 4.0f / kSize, 0}};
  struct Case {
    const char* name;
    GuestTexture texture;
    Ramp ramp;
    float lod;
  };
  const Case cases[] = {
      {"stack, point volume filter", GuestTexture{}, stack, 1.0f},
      {"stack, linear volume filter", GuestTexture{0, 0x688, 0, 0, false, true}, stack, 1.0f},
      {"real 3D", GuestTexture{0, 0x688, 0, 0, true}, volume, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<GuestTexture, 4> textures{};
    textures[kTexture3D] = c.texture;
    DrawPixelShader(PixelCubeAndVolumeProgram(), {cube, c.ramp}, textures);
    if (HasFatalFailure()) {
      return;
    }
    for (uint32_t y = 0; y < 8; y += 3) {
      // The stack at one layer coordinate, the volume at the slice of each row (point filters,
      // clamped to the last slice).
      Floats4 expected_volume;
      if (c.texture.real_3d) {
        const float z = (c.ramp.origin[2] + (float(y) + 0.5f) * c.ramp.dy[2]) * kSize + kTexelBias;
        expected_volume = Unorm4(Slice3D(std::min(uint32_t(z), kSize - 1)));
      } else {
        const float layer = c.ramp.origin[2] * kSize + kTexelBias;
        expected_volume = c.texture.volume_linear
                              ? Lerp(Unorm4(Slice3D(2)), Unorm4(Slice3D(3)), layer - 0.5f - 2.0f)
                              : Unorm4(Slice3D(3));
      }
      for (uint32_t x = 0; x < 8; x += 3) {
        const std::string at = std::to_string(x) + ", " + std::to_string(y);
        ExpectNear(Color(x, y, 0, 0), Unorm4(CubeFace(4)), 1e-3f, at + " cube");
        EXPECT_NEAR(Color(x, y, 0, 1)[0], std::log2(0.02f), 0.25f) << at << " cube LOD";
        ExpectNear(Color(x, y, 0, 2), expected_volume, 2e-3f, at + " volume");
        EXPECT_NEAR(Color(x, y, 0, 3)[0], c.lod, 1.0f / 64) << at << " volume LOD";
      }
    }
  }
}

}  // namespace
}  // namespace qov::graphics
