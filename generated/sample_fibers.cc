// The sample title's fibers: a worker thread makes itself a fiber and creates two more, which hand
// control back and forth 1,000 times; each keeps values in non-volatile registers and on its own
// stack across every switch and checks them when it is resumed. The title's fiber routines are
// called through the function table, whose rows bind them to the runtime's replacements.

#include "sample_title.h"

namespace sample {

// The worker's block, on its own stack (16-byte aligned; a fiber's parameter is its address plus
// the fiber's number, 1 or 2):
//   +0 the main fiber  +4 fiber 1  +8 fiber 2  +12 the switch count  +16 failures

// kFibers: starts the worker (its start context is the result cell at 80(r1)), waits for the
// result and reports it.
PPC_FUNC(sub_82253800) {
  // std r31,-16(r1); mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PPCStoreU64(base, ctx.r1.u32 - 16, ctx.r31.u64);
  PushFrame(ctx, base, 128);
  // li r11,0; stw r11,80(r1)  (the result cell: 0 until the worker is done)
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r1.u32 + 80, ctx.r11.u32);
  // addi r3,r1,84; li r4,0; li r5,0; li r6,0  (handle at 84(r1))
  ctx.r3.s64 = ctx.r1.s64 + 84;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  // lis r7,-32219; ori r7,r7,0x3900; addi r8,r1,80; li r9,0
  ctx.r7.u64 = kFiberWorker;
  ctx.r8.s64 = ctx.r1.s64 + 80;
  ctx.r9.s64 = 0;
  // bl __imp__ExCreateThread
  ctx.lr.u64 = 0x82253840;
  __imp__ExCreateThread(ctx, base);
  // li r31,0x4000; cmpwi cr6,r3,0; bne cr6,0x822538B0  (no worker: failed)
  ctx.r31.s64 = 0x4000;
  Compare<int32_t>(ctx.cr6, ctx.r3.s32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_822538B0;
  // li r11,-1; stw r11,88(r1); li r11,-10000; stw r11,92(r1)  (1 ms, relative)
  ctx.r11.s64 = -1;
  PPCStoreU32(base, ctx.r1.u32 + 88, ctx.r11.u32);
  ctx.r11.s64 = -10000;
  PPCStoreU32(base, ctx.r1.u32 + 92, ctx.r11.u32);
loc_82253860:
  // li r3,1; li r4,0; addi r5,r1,88; bl __imp__KeDelayExecutionThread
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + 88;
  ctx.lr.u64 = 0x82253870;
  __imp__KeDelayExecutionThread(ctx, base);
  // addi r3,r1,80; bl 0x82251300  (the result, read under the lock)
  ctx.r3.s64 = ctx.r1.s64 + 80;
  ctx.lr.u64 = 0x82253878;
  sub_82251300(ctx, base);
  // cmpwi cr6,r3,0; beq cr6,0x82253860
  Compare<int32_t>(ctx.cr6, ctx.r3.s32, 0, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82253860;
  // mr r5,r3; "fibers: "; bl 0x822513A0
  ctx.r5.u64 = ctx.r3.u64;
  ctx.r3.u64 = 0x66696265;
  ctx.r4.u64 = 0x72733A20;
  ctx.lr.u64 = 0x82253894;
  sub_822513A0(ctx, base);
  // li r31,0; cmplwi cr6,r3,1000; beq cr6,+8; li r31,0x4000
  ctx.r31.s64 = 0;
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 1000, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.s64 = 0x4000;
loc_822538B0:
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12; ld r31,-16(r1); blr
  PopFrame(ctx, base, 128);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 - 16);
  return;
}

// kFiberWorker (r3 = the result cell): the fibers' block at 96(r1).
PPC_FUNC(sub_82253900) {
  // std r31,-16(r1); std r30,-24(r1); mflr r12; stw r12,-8(r1); stwu r1,-160(r1)
  PPCStoreU64(base, ctx.r1.u32 - 16, ctx.r31.u64);
  PPCStoreU64(base, ctx.r1.u32 - 24, ctx.r30.u64);
  PushFrame(ctx, base, 160);
  // mr r30,r3; addi r31,r1,96
  ctx.r30.u64 = ctx.r3.u64;
  ctx.r31.s64 = ctx.r1.s64 + 96;
  // li r11,0; stw r11,12(r31); stw r11,16(r31)
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r31.u32 + 12, ctx.r11.u32);
  PPCStoreU32(base, ctx.r31.u32 + 16, ctx.r11.u32);
  // li r3,0; bl ConvertThreadToFiber; stw r3,0(r31)
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82253930;
  CallIndirect(ctx, base, kGuestConvertThreadToFiber);
  PPCStoreU32(base, ctx.r31.u32 + 0, ctx.r3.u32);
  // li r3,0x4000; lis r4,-32219; ori r4,r4,0x3A00; addi r5,r31,1; bl CreateFiber; stw r3,4(r31)
  ctx.r3.s64 = 0x4000;
  ctx.r4.u64 = kFiberBody;
  ctx.r5.s64 = ctx.r31.s64 + 1;
  ctx.lr.u64 = 0x82253948;
  CallIndirect(ctx, base, kGuestCreateFiber);
  PPCStoreU32(base, ctx.r31.u32 + 4, ctx.r3.u32);
  // li r3,0; lis r4,-32219; ori r4,r4,0x3A00; addi r5,r31,2; bl CreateFiber; stw r3,8(r31)
  ctx.r3.s64 = 0;
  ctx.r4.u64 = kFiberBody;
  ctx.r5.s64 = ctx.r31.s64 + 2;
  ctx.lr.u64 = 0x82253960;
  CallIndirect(ctx, base, kGuestCreateFiber);
  PPCStoreU32(base, ctx.r31.u32 + 8, ctx.r3.u32);
  // lwz r3,4(r31); bl SwitchToFiber  (returns once the fibers are done)
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + 4);
  ctx.lr.u64 = 0x8225396C;
  CallIndirect(ctx, base, kGuestSwitchToFiber);
  // The main fiber's r30 and r31 came back; the fibers are idle.
  // lwz r3,4(r31); bl DeleteFiber; lwz r3,8(r31); bl DeleteFiber; bl ConvertFiberToThread
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + 4);
  ctx.lr.u64 = 0x82253978;
  CallIndirect(ctx, base, kGuestDeleteFiber);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + 8);
  ctx.lr.u64 = 0x82253984;
  CallIndirect(ctx, base, kGuestDeleteFiber);
  ctx.lr.u64 = 0x82253988;
  CallIndirect(ctx, base, kGuestConvertFiberToThread);
  // lwz r4,12(r31); lwz r11,16(r31); cmpwi cr6,r11,0; beq cr6,+8; oris r4,r4,0x8000
  ctx.r4.u64 = PPCLoadU32(base, ctx.r31.u32 + 12);
  ctx.r11.u64 = PPCLoadU32(base, ctx.r31.u32 + 16);
  Compare<int32_t>(ctx.cr6, ctx.r11.s32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r4.u64 = ctx.r4.u64 | 0x80000000;
  // mr r3,r30; bl 0x82251340  (the result, written under the lock)
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x822539A8;
  sub_82251340(ctx, base);
  // li r3,0; addi r1,r1,160; lwz r12,-8(r1); mtlr r12; ld r31,-16(r1); ld r30,-24(r1); blr
  ctx.r3.s64 = 0;
  PopFrame(ctx, base, 160);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 - 16);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 - 24);
  return;
}

// kFiberBody (r3 = the block's address + the fiber's number): counts a switch, leaves its marks in
// r28-r31, f31 and 16(r1), switches to the other fiber (to the main fiber from the 1,000th switch
// on) and, once resumed, checks the marks.
PPC_FUNC(sub_82253A00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-64(r1)
  PushFrame(ctx, base, 64);
  // clrlwi r30,r3,28; rlwinm r31,r3,0,0,27  (the number, the block)
  ctx.r30.u64 = ctx.r3.u32 & 0xF;
  ctx.r31.u64 = ctx.r3.u32 & 0xFFFFFFF0;
loc_82253A0C:
  // lwz r29,12(r31); addi r29,r29,1; stw r29,12(r31)
  ctx.r29.u64 = PPCLoadU32(base, ctx.r31.u32 + 12);
  ctx.r29.s64 = ctx.r29.s64 + 1;
  PPCStoreU32(base, ctx.r31.u32 + 12, ctx.r29.u32);
  // xori r28,r29,0x5A5A; stw r29,16(r1); lfd... (f31 <- the count as a double)
  ctx.r28.u64 = ctx.r29.u64 ^ 0x5A5A;
  PPCStoreU32(base, ctx.r1.u32 + 16, ctx.r29.u32);
  ctx.f[31].f64 = static_cast<double>(ctx.r29.u32);
  // cmplwi cr6,r29,1000; blt cr6,+12; lwz r3,0(r31); b +12; subfic r11,r30,3; slwi r11,r11,2;
  // lwzx r3,r31,r11  (the main fiber, else the other one)
  Compare<uint32_t>(ctx.cr6, ctx.r29.u32, 1000, ctx.xer);
  if (!ctx.cr6.lt) {
    ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + 0);
  } else {
    ctx.r11.u64 = (3 - ctx.r30.u32) << 2;
    ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + ctx.r11.u32);
  }
  // bl SwitchToFiber
  ctx.lr.u64 = 0x82253A54;
  CallIndirect(ctx, base, kGuestSwitchToFiber);
  // Resumed: r28 = r29 ^ 0x5A5A, 16(r1) = r29, f31 = r29, and r29 below the count.
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 16);
  ctx.r10.u64 = ctx.r29.u64 ^ 0x5A5A;
  if (ctx.r11.u32 != ctx.r29.u32 || ctx.r10.u64 != ctx.r28.u64 ||
      ctx.f[31].f64 != static_cast<double>(ctx.r29.u32) ||
      ctx.r29.u32 >= PPCLoadU32(base, ctx.r31.u32 + 12)) {
    // lwz r11,16(r31); addi r11,r11,1; stw r11,16(r31)
    ctx.r11.u64 = PPCLoadU32(base, ctx.r31.u32 + 16);
    ctx.r11.s64 = ctx.r11.s64 + 1;
    PPCStoreU32(base, ctx.r31.u32 + 16, ctx.r11.u32);
  }
  // b 0x82253A0C
  goto loc_82253A0C;
}

}  // namespace sample
