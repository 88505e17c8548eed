/*
 * Holds a compile-time table of guest texture formats and the lookup that reads it. A format
 * number is itself the row index, so a lookup is one masked array access with no search and no
 * failure path. A check during compilation keeps numbers and positions in step, and both Get
 * overloads in the header end at this table. Callers receive a reference to constant static data,
 * which stays valid for the whole program and can be read from several threads without a lock.
 */
#include "graphics/texture_format.h"

namespace qov::graphics {
namespace {

using F = xenos::TextureFormat;
using K = TextureFormatKind;

// Row n describes format n.
constexpr TextureFormatInfo kFormats[xenos::kTextureFormatCount] = {
    {F::k_1_REVERSE, "k_1_REVERSE", K::kSpecial, 1, 1, 1},
    {F::k_1, "k_1", K::kSpecial, 1, 1, 1},
    {F::k_8, "k_8", K::kUncompressed, 1, 1, 8},
    {F::k_1_5_5_5, "k_1_5_5_5", K::kUncompressed, 1, 1, 16},
    {F::k_5_6_5, "k_5_6_5", K::kUncompressed, 1, 1, 16},
    {F::k_6_5_5, "k_6_5_5", K::kUncompressed, 1, 1, 16},
    {F::k_8_8_8_8, "k_8_8_8_8", K::kUncompressed, 1, 1, 32},
    {F::k_2_10_10_10, "k_2_10_10_10", K::kUncompressed, 1, 1, 32},
    {F::k_8_A, "k_8_A", K::kUncompressed, 1, 1, 8},
    {F::k_8_B, "k_8_B", K::kUncompressed, 1, 1, 8},
    {F::k_8_8, "k_8_8", K::kUncompressed, 1, 1, 16},
    {F::k_Cr_Y1_Cb_Y0_REP, "k_Cr_Y1_Cb_Y0_REP", K::kCompressed, 2, 1, 16},
    {F::k_Y1_Cr_Y0_Cb_REP, "k_Y1_Cr_Y0_Cb_REP", K::kCompressed, 2, 1, 16},
    {F::k_16_16_EDRAM, "k_16_16_EDRAM", K::kSpecial, 1, 1, 32},
    {F::k_8_8_8_8_A, "k_8_8_8_8_A", K::kUncompressed, 1, 1, 32},
    {F::k_4_4_4_4, "k_4_4_4_4", K::kUncompressed, 1, 1, 16},
    {F::k_10_11_11, "k_10_11_11", K::kUncompressed, 1, 1, 32},
    {F::k_11_11_10, "k_11_11_10", K::kUncompressed, 1, 1, 32},
    {F::k_DXT1, "k_DXT1", K::kCompressed, 4, 4, 4},
    {F::k_DXT2_3, "k_DXT2_3", K::kCompressed, 4, 4, 8},
    {F::k_DXT4_5, "k_DXT4_5", K::kCompressed, 4, 4, 8},
    {F::k_16_16_16_16_EDRAM, "k_16_16_16_16_EDRAM", K::kSpecial, 1, 1, 64},
    {F::k_24_8, "k_24_8", K::kSpecial, 1, 1, 32},
    {F::k_24_8_FLOAT, "k_24_8_FLOAT", K::kSpecial, 1, 1, 32},
    {F::k_16, "k_16", K::kUncompressed, 1, 1, 16},
    {F::k_16_16, "k_16_16", K::kUncompressed, 1, 1, 32},
    {F::k_16_16_16_16, "k_16_16_16_16", K::kUncompressed, 1, 1, 64},
    {F::k_16_EXPAND, "k_16_EXPAND", K::kSpecial, 1, 1, 16},
    {F::k_16_16_EXPAND, "k_16_16_EXPAND", K::kSpecial, 1, 1, 32},
    {F::k_16_16_16_16_EXPAND, "k_16_16_16_16_EXPAND", K::kSpecial, 1, 1, 64},
    {F::k_16_FLOAT, "k_16_FLOAT", K::kUncompressed, 1, 1, 16},
    {F::k_16_16_FLOAT, "k_16_16_FLOAT", K::kUncompressed, 1, 1, 32},
    {F::k_16_16_16_16_FLOAT, "k_16_16_16_16_FLOAT", K::kUncompressed, 1, 1, 64},
    {F::k_32, "k_32", K::kSpecial, 1, 1, 32},
    {F::k_32_32, "k_32_32", K::kSpecial, 1, 1, 64},
    {F::k_32_32_32_32, "k_32_32_32_32", K::kSpecial, 1, 1, 128},
    {F::k_32_FLOAT, "k_32_FLOAT", K::kUncompressed, 1, 1, 32},
    {F::k_32_32_FLOAT, "k_32_32_FLOAT", K::kUncompressed, 1, 1, 64},
    {F::k_32_32_32_32_FLOAT, "k_32_32_32_32_FLOAT", K::kUncompressed, 1, 1, 128},
    {F::k_32_AS_8, "k_32_AS_8", K::kCompressed, 4, 1, 8},
    {F::k_32_AS_8_8, "k_32_AS_8_8", K::kCompressed, 2, 1, 16},
    {F::k_16_MPEG, "k_16_MPEG", K::kSpecial, 1, 1, 16},
    {F::k_16_16_MPEG, "k_16_16_MPEG", K::kSpecial, 1, 1, 32},
    {F::k_8_INTERLACED, "k_8_INTERLACED", K::kSpecial, 1, 1, 8},
    {F::k_32_AS_8_INTERLACED, "k_32_AS_8_INTERLACED", K::kCompressed, 4, 1, 8},
    {F::k_32_AS_8_8_INTERLACED, "k_32_AS_8_8_INTERLACED", K::kCompressed, 1, 1, 16},
    {F::k_16_INTERLACED, "k_16_INTERLACED", K::kSpecial, 1, 1, 16},
    {F::k_16_MPEG_INTERLACED, "k_16_MPEG_INTERLACED", K::kSpecial, 1, 1, 16},
    {F::k_16_16_MPEG_INTERLACED, "k_16_16_MPEG_INTERLACED", K::kSpecial, 1, 1, 32},
    {F::k_DXN, "k_DXN", K::kCompressed, 4, 4, 8},
    {F::k_8_8_8_8_AS_16_16_16_16, "k_8_8_8_8_AS_16_16_16_16", K::kUncompressed, 1, 1, 32},
    {F::k_DXT1_AS_16_16_16_16, "k_DXT1_AS_16_16_16_16", K::kCompressed, 4, 4, 4},
    {F::k_DXT2_3_AS_16_16_16_16, "k_DXT2_3_AS_16_16_16_16", K::kCompressed, 4, 4, 8},
    {F::k_DXT4_5_AS_16_16_16_16, "k_DXT4_5_AS_16_16_16_16", K::kCompressed, 4, 4, 8},
    {F::k_2_10_10_10_AS_16_16_16_16, "k_2_10_10_10_AS_16_16_16_16", K::kUncompressed, 1, 1, 32},
    {F::k_10_11_11_AS_16_16_16_16, "k_10_11_11_AS_16_16_16_16", K::kUncompressed, 1, 1, 32},
    {F::k_11_11_10_AS_16_16_16_16, "k_11_11_10_AS_16_16_16_16", K::kUncompressed, 1, 1, 32},
    {F::k_32_32_32_FLOAT, "k_32_32_32_FLOAT", K::kSpecial, 1, 1, 96},
    {F::k_DXT3A, "k_DXT3A", K::kCompressed, 4, 4, 4},
    {F::k_DXT5A, "k_DXT5A", K::kCompressed, 4, 4, 4},
    {F::k_CTX1, "k_CTX1", K::kCompressed, 4, 4, 4},
    {F::k_DXT3A_AS_1_1_1_1, "k_DXT3A_AS_1_1_1_1", K::kCompressed, 4, 4, 4},
    {F::k_8_8_8_8_GAMMA_EDRAM, "k_8_8_8_8_GAMMA_EDRAM", K::kSpecial, 1, 1, 32},
    {F::k_2_10_10_10_FLOAT_EDRAM, "k_2_10_10_10_FLOAT_EDRAM", K::kSpecial, 1, 1, 32},
};

// Compares the format stored in each row with the row's index, which is the property Get relies on
// when it indexes directly. It also catches rows left out at the end: the array length is fixed,
// so missing rows are filled with zeros, and their format 0 differs from their index.
constexpr bool RowsInFormatOrder() {
  for (uint32_t i = 0; i < xenos::kTextureFormatCount; ++i) {
    // If rows 18 and 19 were swapped, row 18 would hold format 19 and the scan would stop at i =
    // 18. The other columns take no part, so an edited block size or bit count has to be checked
    // by hand.
    if (static_cast<uint32_t>(kFormats[i].format) != i) {
      return false;
    }
  }
  return true;
}
// Turns a misplaced row into a build failure, so Get needs no check at run time.
static_assert(RowsInFormatOrder());

}  // namespace

const TextureFormatInfo& TextureFormatInfo::Get(uint32_t format) {
  // The mask works as a modulo because the count is 64, a power of two; with another count it
  // would skip rows. For example, 82 has 18 in its low six bits and reads the k_DXT1 row, just as
  // 18 does.
  return kFormats[format & (xenos::kTextureFormatCount - 1)];
}

}  // namespace qov::graphics
