// The sample title's XMA routine: it programs one decoder context by hand, kicks it through the
// register window and reads back what the decoder wrote.

#include "sample_title.h"

namespace sample {

PPC_FUNC(sub_82250A00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-96(r1)
  PushFrame(ctx, base, 96);
  // mr r31,r3  (the parameter block)
  ctx.r31.u64 = ctx.r3.u64;
  // lwz r11,0(r31)  (the context's record)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r31.u32 + 0);

  // Word 0: packet count of buffer 0, both valid bits, the ring's size in blocks.
  // lwz r10,8(r31); lwz r9,24(r31)
  ctx.r10.u64 = PPCLoadU32(base, ctx.r31.u32 + 8);
  ctx.r9.u64 = PPCLoadU32(base, ctx.r31.u32 + 24);
  // rlwinm r9,r9,22,5,9  (blocks << 22)
  ctx.r9.u64 = (ctx.r9.u32 << 22) & 0x07C00000;
  // or r10,r10,r9
  ctx.r10.u64 = ctx.r10.u64 | ctx.r9.u64;
  // oris r10,r10,0x30  (input_buffer_0_valid, input_buffer_1_valid)
  ctx.r10.u64 = ctx.r10.u64 | 0x00300000;
  // stw r10,0(r11)
  PPCStoreU32(base, ctx.r11.u32 + 0, ctx.r10.u32);

  // Word 1: packet count of buffer 1, eight subframes per copy, 48 kHz stereo, ring valid.
  // lwz r10,16(r31)
  ctx.r10.u64 = PPCLoadU32(base, ctx.r31.u32 + 16);
  // oris r10,r10,0xB880
  ctx.r10.u64 = ctx.r10.u64 | 0xB8800000;
  // stw r10,4(r11)
  PPCStoreU32(base, ctx.r11.u32 + 4, ctx.r10.u32);

  // Word 2: read from bit 32 of buffer 0; words 3 and 4: no loop, buffer 0 current.
  // li r10,32; stw r10,8(r11)
  ctx.r10.s64 = 32;
  PPCStoreU32(base, ctx.r11.u32 + 8, ctx.r10.u32);
  // li r10,0; stw r10,12(r11); stw r10,16(r11)
  ctx.r10.s64 = 0;
  PPCStoreU32(base, ctx.r11.u32 + 12, ctx.r10.u32);
  PPCStoreU32(base, ctx.r11.u32 + 16, ctx.r10.u32);

  // Words 5 to 7: the two input buffers and the ring; word 9: the ring's read offset.
  // lwz r10,4(r31); stw r10,20(r11)
  ctx.r10.u64 = PPCLoadU32(base, ctx.r31.u32 + 4);
  PPCStoreU32(base, ctx.r11.u32 + 20, ctx.r10.u32);
  // lwz r10,12(r31); stw r10,24(r11)
  ctx.r10.u64 = PPCLoadU32(base, ctx.r31.u32 + 12);
  PPCStoreU32(base, ctx.r11.u32 + 24, ctx.r10.u32);
  // lwz r10,20(r31); stw r10,28(r11)
  ctx.r10.u64 = PPCLoadU32(base, ctx.r31.u32 + 20);
  PPCStoreU32(base, ctx.r11.u32 + 28, ctx.r10.u32);
  // li r10,0; stw r10,36(r11)
  ctx.r10.s64 = 0;
  PPCStoreU32(base, ctx.r11.u32 + 36, ctx.r10.u32);

  // The kick: a store to the context's kick register, which returns once it was decoded.
  // lwz r9,28(r31); lwz r10,32(r31); stw r10,0(r9)
  ctx.r9.u64 = PPCLoadU32(base, ctx.r31.u32 + 28);
  ctx.r10.u64 = PPCLoadU32(base, ctx.r31.u32 + 32);
  PPCStoreU32(base, ctx.r9.u32, ctx.r10.u32);

  // r3: the decoder's write offset in the ring (word 0, bits 27-31); r4: the ring's first word.
  // lwz r10,0(r11); rlwinm r3,r10,5,27,31
  ctx.r10.u64 = PPCLoadU32(base, ctx.r11.u32 + 0);
  ctx.r3.u64 = ctx.r10.u32 >> 27;
  // lwz r9,36(r31); lwz r4,0(r9)
  ctx.r9.u64 = PPCLoadU32(base, ctx.r31.u32 + 36);
  ctx.r4.u64 = PPCLoadU32(base, ctx.r9.u32);
  // addi r1,r1,96; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 96);
  // blr
  return;
}

}  // namespace sample
