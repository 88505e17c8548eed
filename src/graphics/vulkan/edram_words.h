#pragma once

// The guest's EDRAM words of render target samples and the host values they correspond to: every
// sample of a guest render target is one 32-bit word in EDRAM (two for k_16_16_16_16,
// k_16_16_16_16_FLOAT and k_32_32_FLOAT), while a host render target holds the same sample as
// normalized, float, integer or depth values. The shaders that move samples between host render
// targets and the EDRAM buffer (dumps, ownership transfers) convert through these words.
//
// Two implementations of one arithmetic: plain CPU functions, which are the reference that tests
// compare generated code with, and emitters of the same steps into SPIR-V. Both truncate toward
// zero wherever a float becomes an integer, and neither lets a multiply and an add fuse.
//
// Host components are passed as 32-bit words: a float's bits for float and normalized host
// formats, the value itself for integer (ownership transfer) formats.

#include <array>
#include <cstdint>

#include "graphics/pipeline/shader/spirv_builder.h"
#include "graphics/xenos.h"

namespace qov::graphics::vulkan::edram {

// How the host holds one component of a 16-bit colour format.
enum class Component16 : uint32_t {
  // The raw 16-bit field, through an integer (UINT) view.
  kInteger,
  // A half float (the FLOAT formats, and the others where signed normalized formats are missing).
  kFloat16,
  // Signed normalized, -1 to 1 for the field values -32767 to 32767 (-32768 too gives -1).
  kSnorm16,
};

// What decides a format's word besides the format itself.
struct ColorWordOptions {
  // The host representation of k_16_16, k_16_16_FLOAT, k_16_16_16_16 and k_16_16_16_16_FLOAT
  // components (the caller picks it for the format at hand).
  Component16 component_16 = Component16::kSnorm16;
  // k_8_8_8_8_GAMMA is held linearly on the host (16-bit unsigned normalized): its red, green and
  // blue pass the gamma curve (xenos::LinearToPwlGamma) on their way into the word and its
  // inverse on the way out.
  bool gamma_as_linear = false;
};

// Whether the format has 64-bit samples.
constexpr bool IsColorFormat64bpp(xenos::ColorRenderTargetFormat format) {
  return format == xenos::ColorRenderTargetFormat::k_16_16_16_16 ||
         format == xenos::ColorRenderTargetFormat::k_16_16_16_16_FLOAT ||
         format == xenos::ColorRenderTargetFormat::k_32_32_FLOAT;
}
// Whether the value names a colour render target format (8, 9, 11, 13 and above 15 do not).
bool IsColorFormatValid(uint32_t format);

// CPU reference.

// unsigned(x * scale + 0.5), for the unsigned normalized scales 255, 1023 and 3; x is taken to be
// in [0, 1] (the host's normalized values are).
uint32_t UnormToCode(float x, float scale);
// The low 16 bits of a half float of `x`, rounded to nearest even.
uint32_t Float32ToFloat16Field(float x);
float Float16FieldToFloat32(uint32_t field);
// The 16-bit field of a signed normalized value: round-to-even of the clamped value x 32767.
uint32_t SnormToField16(float x);
// The value of a 16-bit signed normalized field (the low 16 bits of `field`), clamped to -1.
float Field16ToSnorm(uint32_t field);

// The word (and for 64bpp formats the second word) of a sample from its host components; an
// invalid format gives 0.
std::array<uint32_t, 2> ColorToWords(xenos::ColorRenderTargetFormat format,
                                     const std::array<uint32_t, 4>& components,
                                     const ColorWordOptions& options);
// The host components of a sample from its word(s); components a format lacks are 0.
std::array<uint32_t, 4> ColorFromWords(xenos::ColorRenderTargetFormat format,
                                       const std::array<uint32_t, 2>& words,
                                       const ColorWordOptions& options);

// 24-bit depth values (the depth word is stencil + (value << 8)).
// kD24S8: round-to-even of depth x 0xFFFFFF, and back as (g + (g >> 23)) x 2^-24, which makes
// 0xFFFFFF exactly 1.
uint32_t UnormDepthToD24(float depth);
float D24ToUnormDepth(uint32_t g);
// kD24FS8: the host keeps half the guest's 20e4 value (its range is 0 to just below 2), so the
// code of twice the host depth, truncated or rounded to nearest even.
uint32_t HostDepthTo20e4(float host_depth, bool round_to_nearest_even);
float Float20e4ToHostDepth(uint32_t g);
constexpr uint32_t DepthWord(uint32_t g, uint32_t stencil) {
  return (stencil & 0xFF) | (g & 0xFFFFFF) << 8;
}

// The 10-bit 7e3 code of a float: NaN and values from -0 down give 0, values above 31.875 every
// bit, others the nearest code (ties to even). Its inverse is xenos::Float7e3To32.
uint32_t Float32To7e3(float x);

// SPIR-V emitters, at the builder's build point (in an open block); `glsl` is the builder's
// import of GLSL.std.450. Components are 32-bit scalars, floats for float and normalized host
// formats and unsigned integers for integer ones (a float given as its bits is accepted where
// the format reads bits). The results are 32-bit unsigned integer scalars.
std::array<spv::Id, 2> EmitColorToWords(SpirvBuilder& b, spv::Id glsl,
                                        xenos::ColorRenderTargetFormat format,
                                        const std::array<spv::Id, 4>& components,
                                        const ColorWordOptions& options);
// The 24-bit value of a host depth (a float) in the guest depth format.
spv::Id EmitDepthTo24(SpirvBuilder& b, spv::Id glsl, xenos::DepthRenderTargetFormat format,
                      spv::Id host_depth, bool round_to_nearest_even);
// stencil (its low 8 bits) + (g << 8).
spv::Id EmitDepthWord(SpirvBuilder& b, spv::Id g, spv::Id stencil);

}  // namespace qov::graphics::vulkan::edram
