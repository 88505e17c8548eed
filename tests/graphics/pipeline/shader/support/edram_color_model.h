#pragma once

// A CPU model of the EDRAM's colour samples for the interlock suites, written from the formats'
// and the blender's definitions rather than from the shader code: a sample's dwords to a colour
// and back for each render target format word, the blend equations with their factors and
// clamps, and the write of one sample with its keep masks. The arithmetic rounds every product
// and sum on its own (the file is compiled without contraction), as the generated code does.

#include <array>
#include <cstdint>

namespace qov::graphics::test {

using EdramColor = std::array<float, 4>;
using EdramColorDwords = std::array<uint32_t, 2>;

// The format word (the guest colour format with the 64bpp and fixed-point flags) of a guest
// colour format, from the table of formats; the unnamed formats carry no flags.
uint32_t EdramColorFormatWord(uint32_t color_format);

// The colour of a sample's low and high dwords (the high one unused by 32bpp formats).
EdramColor EdramUnpackColor(uint32_t format_word, uint32_t low, uint32_t high);
// The dwords of a colour; the high one is 0 for the other 32bpp formats, the bits of green for
// one float and for any word without a format (it is not stored for 32bpp formats).
EdramColorDwords EdramPackColor(uint32_t format_word, const EdramColor& color);

// A render target's blending inputs: its blend state word (0x00010001 for no blending), its
// clamp (lowest colour, lowest alpha, highest colour, highest alpha) and the blend constant.
struct EdramBlendState {
  uint32_t blend_control = 0x00010001;
  EdramColor clamp{};
  EdramColor constant{};
};

// The blended colour of a sample before packing: source and constant clamped where the format
// is fixed-point, the stored colour unpacked, both equations applied, the result unclamped.
EdramColor EdramBlendColor(uint32_t format_word, const EdramBlendState& state,
                           const EdramColor& source, uint32_t low, uint32_t high);

// The sample's dwords after a colour write: blended when the state word asks for it, packed,
// and the bits of `keep` taken from the old dwords; the high dword stays as it was for 32bpp
// formats. A write whose keep masks are both all ones leaves the sample as it was.
EdramColorDwords EdramWriteColorSample(uint32_t format_word, const EdramBlendState& state,
                                       const EdramColorDwords& keep, const EdramColor& source,
                                       const EdramColorDwords& old);

}  // namespace qov::graphics::test
