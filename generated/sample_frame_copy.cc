// The sample title's render targets and copy of each frame: before the frame's draws, the
// surface, colour and depth render targets, the EDRAM mode, masks, depth control and scissors;
// after them a copy (a rectangle-list draw in EDRAM mode 6) of a 64x32 block of colour render
// target 0 to a buffer of its own in the fixed physical range, never the front buffer, with its
// three vertices in that range as well. The copy also clears its own 64x32 EDRAM rectangle to
// kFrameCopyClearColor once it has read it, so the next frame's copy sees the clear colour
// wherever that frame's draws leave the block alone.

#include <bit>

#include "sample_title.h"

namespace sample {

namespace {
// stw of one big-endian word at r3 + 4 * r6; addi r6,r6,1
void PutWord(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t value) {
  PPCStoreU32(base, address + (ctx.r6.u32 << 2), value);
  ctx.r6.u64 = ctx.r6.u32 + 1;
}
// A type-0 packet header writing `count` registers from `first`.
constexpr uint32_t Type0(uint32_t first, uint32_t count) {
  return (count - 1) << 16 | first;
}
}  // namespace

PPC_FUNC(sub_82256F00) {
  const uint32_t targets = ctx.r3.u32;
  const uint32_t copy = ctx.r4.u32;
  const uint32_t vertices = ctx.r5.u32;
  // li r6,0
  ctx.r6.s64 = 0;
  // RB_SURFACE_INFO (1280 pixels, 1x), RB_COLOR_INFO (k_8_8_8_8 at tile 0), RB_DEPTH_INFO
  // (kD24S8 at tile kFrameDepthBaseTiles).
  PutWord(ctx, base, targets, Type0(0x2000, 3));
  PutWord(ctx, base, targets, kFrameSurfaceInfo);
  PutWord(ctx, base, targets, kFrameColorInfo);
  PutWord(ctx, base, targets, kFrameDepthBaseTiles);
  // PA_SC_SCREEN_SCISSOR_TL/BR: 0,0 to 1280,720.
  PutWord(ctx, base, targets, Type0(0x200E, 2));
  PutWord(ctx, base, targets, 0);
  PutWord(ctx, base, targets, 1280 | 720u << 16);
  // PA_SC_WINDOW_SCISSOR_TL/BR: the same, without the window offset.
  PutWord(ctx, base, targets, Type0(0x2081, 2));
  PutWord(ctx, base, targets, 0x80000000);
  PutWord(ctx, base, targets, 1280 | 720u << 16);
  // RB_COLOR_MASK: all of colour 0.
  PutWord(ctx, base, targets, Type0(0x2104, 1));
  PutWord(ctx, base, targets, 0xF);
  // RB_DEPTHCONTROL: depth test and write, less-equal.
  PutWord(ctx, base, targets, Type0(0x2200, 1));
  PutWord(ctx, base, targets, 0x36);
  // RB_MODECONTROL: colour and depth.
  PutWord(ctx, base, targets, Type0(0x2208, 1));
  PutWord(ctx, base, targets, 4);
  const uint32_t target_words = ctx.r6.u32;

  // The copy's vertices (0, 0), (64, 0), (0, 32) as big-endian floats.
  const float corners[6] = {0.0f, 0.0f, 64.0f, 0.0f, 0.0f, 32.0f};
  for (uint32_t i = 0; i < 6; ++i) {
    PPCStoreU32(base, vertices + 4 * i, std::bit_cast<uint32_t>(corners[i]));
  }
  ctx.r6.s64 = 0;
  // RB_MODECONTROL: copy.
  PutWord(ctx, base, copy, Type0(0x2208, 1));
  PutWord(ctx, base, copy, 6);
  // RB_COPY_CONTROL (colour 0, then clear the colour), RB_COPY_DEST_BASE, RB_COPY_DEST_PITCH
  // (64 x 32), RB_COPY_DEST_INFO (k_8_8_8_8, 8-in-32).
  PutWord(ctx, base, copy, Type0(0x2318, 4));
  PutWord(ctx, base, copy, 1u << 8);
  PutWord(ctx, base, copy, kFrameCopyDestination & 0x1FFFFFFF);
  PutWord(ctx, base, copy, 64 | 32u << 16);
  PutWord(ctx, base, copy, 6u << 7 | 2);
  // RB_COLOR_CLEAR: the colour the clear writes (a 32bpp target takes this word alone).
  PutWord(ctx, base, copy, Type0(0x231E, 1));
  PutWord(ctx, base, copy, kFrameCopyClearColor);
  // The vertex fetch constant 0 (0x4800): the three vertices (6 words, 8-in-32).
  PutWord(ctx, base, copy, Type0(0x4800, 2));
  PutWord(ctx, base, copy, (vertices & 0x1FFFFFFF) | 3);
  PutWord(ctx, base, copy, 6u << 2 | 2);
  // PM4_DRAW_INDX, auto-indexed rectangle list of 3.
  PutWord(ctx, base, copy, 0xC0012200);
  PutWord(ctx, base, copy, 0);
  PutWord(ctx, base, copy, 0x00030088);
  // r3 <- the render-target words, r4 <- the copy words.
  ctx.r3.u64 = target_words;
  ctx.r4.u64 = ctx.r6.u64;
}

}  // namespace sample
