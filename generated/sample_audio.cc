// The sample title's audio: a render callback for an audio client, and the report of the XMA
// decoder that the main function makes.

#include <bit>

#include "sample_title.h"

namespace sample {

// lfs / stfs: a single-precision value widened to and narrowed from a floating-point register.
inline double LoadSingle(uint8_t* base, uint32_t ea) {
  return static_cast<double>(std::bit_cast<float>(PPCLoadU32(base, ea)));
}
inline void StoreSingle(uint8_t* base, uint32_t ea, double value) {
  PPCStoreU32(base, ea, std::bit_cast<uint32_t>(static_cast<float>(value)));
}

PPC_FUNC(sub_82251C00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-112(r1)
  PushFrame(ctx, base, 112);
  // std r30,88(r1); std r31,96(r1)
  PPCStoreU64(base, ctx.r1.u32 + 88, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 96, ctx.r31.u64);
  // lwz r31,0(r3)  (the cell holds the address of the argument block)
  ctx.r31.u64 = PPCLoadU32(base, ctx.r3.u32);
  // lwz r30,4(r31)  (the frame)
  ctx.r30.u64 = PPCLoadU32(base, ctx.r31.u32 + 4);
  // lwz r11,8(r31); slwi r11,r11,8  (frames rendered x 256)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r31.u32 + 8);
  ctx.r11.u64 = (ctx.r11.u32 << 8) & 0xFFFFFFFF;
  // lfs f13,12(r31)  (the scale)
  ctx.f[13].f64 = LoadSingle(base, ctx.r31.u32 + 12);
  // li r10,0  (plane)
  ctx.r10.s64 = 0;
loc_82251C1C:
  // slwi r9,r10,2; addi r9,r9,16; lfsx f12,r31,r9  (the plane's base value)
  ctx.r9.u64 = (ctx.r10.u32 << 2) & 0xFFFFFFFF;
  ctx.r9.s64 = ctx.r9.s64 + 16;
  ctx.f[12].f64 = LoadSingle(base, ctx.r31.u32 + ctx.r9.u32);
  // slwi r8,r10,10; add r8,r8,r30  (the plane)
  ctx.r8.u64 = (ctx.r10.u32 << 10) & 0xFFFFFFFF;
  ctx.r8.u64 = ctx.r8.u64 + ctx.r30.u64;
  // li r7,0  (sample)
  ctx.r7.s64 = 0;
loc_82251C34:
  // add r6,r11,r7; clrlwi r6,r6,16  (the ramp wraps every 65,536 samples)
  ctx.r6.u64 = ctx.r11.u64 + ctx.r7.u64;
  ctx.r6.u64 = ctx.r6.u32 & 0xFFFF;
  // std r6,80(r1); lfd f0,80(r1); fcfid f0,f0
  PPCStoreU64(base, ctx.r1.u32 + 80, ctx.r6.u64);
  ctx.f[0].u64 = PPCLoadU64(base, ctx.r1.u32 + 80);
  ctx.f[0].f64 = static_cast<double>(static_cast<int64_t>(ctx.f[0].u64));
  // fmuls f0,f0,f13; fadds f0,f0,f12
  ctx.f[0].f64 = static_cast<double>(static_cast<float>(ctx.f[0].f64 * ctx.f[13].f64));
  ctx.f[0].f64 = static_cast<double>(static_cast<float>(ctx.f[0].f64 + ctx.f[12].f64));
  // slwi r5,r7,2; stfsx f0,r8,r5
  ctx.r5.u64 = (ctx.r7.u32 << 2) & 0xFFFFFFFF;
  StoreSingle(base, ctx.r8.u32 + ctx.r5.u32, ctx.f[0].f64);
  // addi r7,r7,1; cmpwi cr6,r7,256; blt cr6,0x82251C34
  ctx.r7.s64 = ctx.r7.s64 + 1;
  Compare<int32_t>(ctx.cr6, ctx.r7.s32, 256, ctx.xer);
  if (ctx.cr6.lt)
    goto loc_82251C34;
  // addi r10,r10,1; cmpwi cr6,r10,6; blt cr6,0x82251C1C
  ctx.r10.s64 = ctx.r10.s64 + 1;
  Compare<int32_t>(ctx.cr6, ctx.r10.s32, 6, ctx.xer);
  if (ctx.cr6.lt)
    goto loc_82251C1C;
  // lwz r3,0(r31); mr r4,r30; lwz r11,40(r31); mtctr r11; bctrl  (the submission)
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + 0);
  ctx.r4.u64 = ctx.r30.u64;
  ctx.r11.u64 = PPCLoadU32(base, ctx.r31.u32 + 40);
  ctx.ctr.u64 = ctx.r11.u64;
  ctx.lr.u64 = 0x82251C9C;
  CallIndirect(ctx, base, ctx.ctr.u32);
  // lwz r10,8(r31); addi r10,r10,1; stw r10,8(r31)
  ctx.r10.u64 = PPCLoadU32(base, ctx.r31.u32 + 8);
  ctx.r10.s64 = ctx.r10.s64 + 1;
  PPCStoreU32(base, ctx.r31.u32 + 8, ctx.r10.u32);
  // lwz r11,44(r31); cmpwi cr6,r11,0; beq cr6,0x82251CC0  (the block's frame notice, if any)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r31.u32 + 44);
  Compare<int32_t>(ctx.cr6, ctx.r11.s32, 0, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82251CC0;
  // mr r3,r31; mtctr r11; bctrl
  ctx.r3.u64 = ctx.r31.u64;
  ctx.ctr.u64 = ctx.r11.u64;
  ctx.lr.u64 = 0x82251CC0;
  CallIndirect(ctx, base, ctx.ctr.u32);
loc_82251CC0:
  // li r3,0
  ctx.r3.s64 = 0;
  // ld r30,88(r1); ld r31,96(r1)
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 88);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 96);
  // addi r1,r1,112; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 112);
  // blr
  return;
}

PPC_FUNC(sub_82251D00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-176(r1)
  PushFrame(ctx, base, 176);
  // std r29,144(r1); std r30,152(r1); std r31,160(r1)
  PPCStoreU64(base, ctx.r1.u32 + 144, ctx.r29.u64);
  PPCStoreU64(base, ctx.r1.u32 + 152, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 160, ctx.r31.u64);
  // lis r11,0x7FEA; lwz r31,6144(r11)  (register 0x600: the context array's physical address)
  ctx.r11.u64 = 0x7FEA0000;
  ctx.r31.u64 = PPCLoadU32(base, ctx.r11.u32 + 0x1800);
  // stw r31,136(r1)  (kept across the routine, which uses r31 itself)
  PPCStoreU32(base, ctx.r1.u32 + 136, ctx.r31.u32);
  // addis r30,r31,-8192; addi r30,r30,-4096  (context 0's record in the 0xE0000000 window,
  // which shows physical memory from 0x1000 on)
  ctx.r30.u64 = (ctx.r31.u64 + 0xE0000000u - 0x1000u) & 0xFFFFFFFF;
  // The parameter block at 96(r1): the record, two input buffers of one packet inside the
  // array's unused records, a ring of 31 blocks after them, the kick register and no context to
  // kick (none is allocated to the title), the ring's guest address.
  // stw r30,96(r1)
  PPCStoreU32(base, ctx.r1.u32 + 96, ctx.r30.u32);
  // addi r10,r31,4096; stw r10,100(r1); li r10,1; stw r10,104(r1)
  PPCStoreU32(base, ctx.r1.u32 + 100, ctx.r31.u32 + 0x1000);
  PPCStoreU32(base, ctx.r1.u32 + 104, 1);
  // addi r10,r31,6144; stw r10,108(r1); li r10,1; stw r10,112(r1)
  PPCStoreU32(base, ctx.r1.u32 + 108, ctx.r31.u32 + 0x1800);
  PPCStoreU32(base, ctx.r1.u32 + 112, 1);
  // addi r10,r31,8192; stw r10,116(r1); li r10,31; stw r10,120(r1)
  PPCStoreU32(base, ctx.r1.u32 + 116, ctx.r31.u32 + 0x2000);
  PPCStoreU32(base, ctx.r1.u32 + 120, 31);
  // lis r10,0x7FEA; ori r10,r10,0x1940; stw r10,124(r1)  (register 0x650, the first kick)
  PPCStoreU32(base, ctx.r1.u32 + 124, 0x7FEA1940);
  // li r10,0; stw r10,128(r1)
  PPCStoreU32(base, ctx.r1.u32 + 128, 0);
  // addi r10,r30,8192; stw r10,132(r1)
  PPCStoreU32(base, ctx.r1.u32 + 132, ctx.r30.u32 + 0x2000);
  // addi r3,r1,96; bl 0x82250A00
  ctx.r3.s64 = ctx.r1.s64 + 96;
  ctx.lr.u64 = 0x82251D50;
  sub_82250A00(ctx, base);
  // mr r29,r3; lwz r31,136(r1)
  ctx.r29.u64 = ctx.r3.u64;
  ctx.r31.u64 = PPCLoadU32(base, ctx.r1.u32 + 136);
  // "sample: xma " at 16(r1)
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x786D6120);  // "xma "
  // addi r3,r1,28; mr r4,r31; bl 0x82250420
  ctx.r3.s64 = ctx.r1.s64 + 28;
  ctx.r4.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251D70;
  sub_82250420(ctx, base);
  // li r11,32; stb r11,36(r1)
  PPCStoreU8(base, ctx.r1.u32 + 36, 0x20);
  // addi r3,r1,37; mr r4,r29; bl 0x82250420
  ctx.r3.s64 = ctx.r1.s64 + 37;
  ctx.r4.u64 = ctx.r29.u64;
  ctx.lr.u64 = 0x82251D84;
  sub_82250420(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82251D8C;
  __imp__OutputDebugStringA(ctx, base);
  // ld r29,144(r1); ld r30,152(r1); ld r31,160(r1)
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 + 144);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 152);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 160);
  // addi r1,r1,176; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 176);
  // b 0x82251E00  (the title's own sound and XMA context)
  sub_82251E00(ctx, base);
  return;
}

}  // namespace sample
