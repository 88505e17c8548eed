// The sample title's primitive draws of each frame: an auto-indexed triangle fan and line loop, an
// indexed triangle strip with the primitive reset index 0x1234 and a 32-bit index buffer read with
// the 8-in-32 swap. Their index data lies in the fixed physical range (kFrameIndices).

#include "sample_title.h"

namespace sample {

namespace {
// stw of one big-endian word at r3 + 4 * r5; addi r5,r5,1
void PutWord(PPCContext& ctx, uint8_t* base, uint32_t value) {
  PPCStoreU32(base, ctx.r3.u32 + (ctx.r5.u32 << 2), value);
  ctx.r5.u64 = ctx.r5.u32 + 1;
}
}  // namespace

PPC_FUNC(sub_82256E00) {
  // The index data at r4 (guest) and its physical address.
  const uint32_t strip = ctx.r4.u32;
  const uint32_t list = ctx.r4.u32 + kFrameListIndicesOffset;
  const uint32_t physical = ctx.r4.u32 & 0x1FFFFFFF;
  // The strip: big-endian 16-bit 0, 1, 2, 0x1234 (the reset), 3, 4, 5 (sth).
  const uint16_t strip_indices[7] = {0, 1, 2, 0x1234, 3, 4, 5};
  for (uint32_t i = 0; i < 7; ++i) {
    PPCStoreU16(base, strip + 2 * i, strip_indices[i]);
  }
  // The list: big-endian 32-bit 0, 1, 2, 2, 1, 3 (stw).
  const uint32_t list_indices[6] = {0, 1, 2, 2, 1, 3};
  for (uint32_t i = 0; i < 6; ++i) {
    PPCStoreU32(base, list + 4 * i, list_indices[i]);
  }
  // li r5,0  (the words written)
  ctx.r5.s64 = 0;
  // PM4_DRAW_INDX, auto-indexed triangle fan of 6 vertices.
  PutWord(ctx, base, 0xC0012200);
  PutWord(ctx, base, 0);
  PutWord(ctx, base, 0x00060085);
  // PM4_DRAW_INDX, auto-indexed line loop of 4 vertices.
  PutWord(ctx, base, 0xC0012200);
  PutWord(ctx, base, 0);
  PutWord(ctx, base, 0x0004008C);
  // PA_SU_SC_MODE_CNTL: primitive reset on; VGT_MULTI_PRIM_IB_RESET_INDX = 0x1234.
  PutWord(ctx, base, 0x00002205);
  PutWord(ctx, base, 0x00200000);
  PutWord(ctx, base, 0x00002103);
  PutWord(ctx, base, 0x00001234);
  // PM4_DRAW_INDX, triangle strip of 7 16-bit indices from DMA, 8-in-16.
  PutWord(ctx, base, 0xC0032200);
  PutWord(ctx, base, 0);
  PutWord(ctx, base, 0x00070006);
  PutWord(ctx, base, physical);
  PutWord(ctx, base, 0x40000007);
  // PM4_DRAW_INDX, triangle list of 6 32-bit indices from DMA, 8-in-32.
  PutWord(ctx, base, 0xC0032200);
  PutWord(ctx, base, 0);
  PutWord(ctx, base, 0x00060804);
  PutWord(ctx, base, physical + kFrameListIndicesOffset);
  PutWord(ctx, base, 0x80000006);
  // mr r3,r5; blr
  ctx.r3.u64 = ctx.r5.u64;
}

}  // namespace sample
