// The sample title's threads: the main thread starts two workers through the kernel's thread
// exports; they keep values in TLS slots, count under a kernel spin lock, and one of them sleeps
// alertably until the main thread's APC has run. Flags the threads pass to each other are read and
// written under the same spin lock.

#include "sample_title.h"

namespace sample {

// The threads' shared block: the spin lock, the counter and the flags (kThreadBlock).
//   +0 lock  +4 counter  +8 worker 1 done  +12 worker 2 done  +16 go (main -> worker 2)
//   +20 the APC's sum  +28 worker 1's TLS value  +32 worker 2's TLS value

PPC_FUNC(sub_82251000) {
  // std r31,-16(r1); std r30,-24(r1); std r29,-32(r1)
  PPCStoreU64(base, ctx.r1.u32 - 16, ctx.r31.u64);
  PPCStoreU64(base, ctx.r1.u32 - 24, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 - 32, ctx.r29.u64);
  // mflr r12; stw r12,-8(r1); stwu r1,-160(r1)
  PushFrame(ctx, base, 160);
  // li r31,0  (the failed checks)
  ctx.r31.s64 = 0;
  // lis r30,-32256; ori r30,r30,0x0800  (the shared block)
  ctx.r30.u64 = kThreadBlock;
  // li r11,0; li r10,9; mtctr r10
  ctx.r11.s64 = 0;
  ctx.r10.s64 = 9;
  ctx.ctr.u64 = ctx.r10.u64;
  // mr r9,r30
  ctx.r9.u64 = ctx.r30.u64;
loc_82251030:
  // stw r11,0(r9); addi r9,r9,4; bdnz 0x82251030
  PPCStoreU32(base, ctx.r9.u32, ctx.r11.u32);
  ctx.r9.s64 = ctx.r9.s64 + 4;
  ctx.ctr.u64 = ctx.ctr.u64 - 1;
  if (ctx.ctr.u32 != 0)
    goto loc_82251030;

  // Worker 1, created suspended (flag 0x1): handle at 80(r1).
  // addi r3,r1,80; li r4,0; li r5,0; li r6,0
  ctx.r3.s64 = ctx.r1.s64 + 80;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  // lis r7,-32218; ori r7,r7,0x0200; li r8,1; li r9,1
  ctx.r7.u64 = kThreadWorker;
  ctx.r8.s64 = 1;
  ctx.r9.s64 = 1;
  // bl __imp__ExCreateThread
  ctx.lr.u64 = 0x82251064;
  __imp__ExCreateThread(ctx, base);
  // cmpwi cr6,r3,0; bne cr6,0x82251190
  Compare<int32_t>(ctx.cr6, ctx.r3.s32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251190;

  // Worker 2 on processor 2 (flag 0x04000000), its thread block returned (flag 0x80) at 84(r1).
  // addi r3,r1,84; lis r4,1; li r5,0; li r6,0
  ctx.r3.s64 = ctx.r1.s64 + 84;
  ctx.r4.s64 = 0x10000;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  // lis r7,-32218; ori r7,r7,0x0200; li r8,2; lis r9,0x0400; ori r9,r9,0x0080
  ctx.r7.u64 = kThreadWorker;
  ctx.r8.s64 = 2;
  ctx.r9.u64 = 0x04000080;
  // bl __imp__ExCreateThread
  ctx.lr.u64 = 0x82251094;
  __imp__ExCreateThread(ctx, base);
  // cmpwi cr6,r3,0; bne cr6,0x82251190
  Compare<int32_t>(ctx.cr6, ctx.r3.s32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251190;

  // lwz r3,80(r1); li r4,0; bl __imp__NtResumeThread
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + 80);
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x822510A8;
  __imp__NtResumeThread(ctx, base);
  // Worker 1 sleeps alertably until this APC ran: routine kThreadApc, context 0xA0000000,
  // arguments 0x0C00 and 1.
  // lwz r3,80(r1); lis r4,-32218; ori r4,r4,0x0400; lis r5,-24576; li r6,3072; li r7,1
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + 80);
  ctx.r4.u64 = kThreadApc;
  ctx.r5.u64 = 0xA0000000;
  ctx.r6.s64 = 0x0C00;
  ctx.r7.s64 = 1;
  // bl __imp__NtQueueApcThread
  ctx.lr.u64 = 0x822510C4;
  __imp__NtQueueApcThread(ctx, base);

  // li r11,-1; stw r11,88(r1); li r11,-10000; stw r11,92(r1)  (1 ms, relative)
  ctx.r11.s64 = -1;
  PPCStoreU32(base, ctx.r1.u32 + 88, ctx.r11.u32);
  ctx.r11.s64 = -10000;
  PPCStoreU32(base, ctx.r1.u32 + 92, ctx.r11.u32);
loc_822510D4:
  // li r3,1; li r4,0; addi r5,r1,88; bl __imp__KeDelayExecutionThread  (not alertable)
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + 88;
  ctx.lr.u64 = 0x822510E4;
  __imp__KeDelayExecutionThread(ctx, base);
  // addi r3,r30,8; bl 0x82251300  (worker 1 done, read under the lock)
  ctx.r3.s64 = ctx.r30.s64 + 8;
  ctx.lr.u64 = 0x822510EC;
  sub_82251300(ctx, base);
  // mr r29,r3
  ctx.r29.u64 = ctx.r3.u64;
  // addi r3,r30,12; bl 0x82251300  (worker 2 done)
  ctx.r3.s64 = ctx.r30.s64 + 12;
  ctx.lr.u64 = 0x822510F8;
  sub_82251300(ctx, base);
  // and r11,r29,r3; cmpwi cr6,r11,0; beq cr6,0x822510D4
  ctx.r11.u64 = ctx.r29.u64 & ctx.r3.u64;
  Compare<int32_t>(ctx.cr6, ctx.r11.s32, 0, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_822510D4;

  // Worker 2 has done its work and waits for the go flag, so its thread block is still there.
  // lwz r11,84(r1); lbz r29,191(r11)  (its processor)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 84);
  ctx.r29.u64 = PPCLoadU8(base, ctx.r11.u32 + 191);
  // addi r3,r30,16; li r4,1; bl 0x82251340  (go)
  ctx.r3.s64 = ctx.r30.s64 + 16;
  ctx.r4.s64 = 1;
  ctx.lr.u64 = 0x82251118;
  sub_82251340(ctx, base);

  // lis r3,0x636F; ori r3,r3,0x756E; lis r4,0x7465; ori r4,r4,0x7220  "counter "
  ctx.r3.u64 = 0x636F756E;
  ctx.r4.u64 = 0x74657220;
  // lwz r5,4(r30); bl 0x822513A0
  ctx.r5.u64 = PPCLoadU32(base, ctx.r30.u32 + 4);
  ctx.lr.u64 = 0x82251130;
  sub_822513A0(ctx, base);
  // cmplwi cr6,r3,200000; beq cr6,+8; ori r31,r31,0x400
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 200000, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x400;
  // "tls1 is ", then the value worker 1 read back from its slot
  ctx.r3.u64 = 0x746C7331;
  ctx.r4.u64 = 0x20697320;
  ctx.r5.u64 = PPCLoadU32(base, ctx.r30.u32 + 28);
  ctx.lr.u64 = 0x82251148;
  sub_822513A0(ctx, base);
  // cmplw cr6,r3,0x715A0001
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 0x715A0001, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x800;
  // "tls2 is "
  ctx.r3.u64 = 0x746C7332;
  ctx.r4.u64 = 0x20697320;
  ctx.r5.u64 = PPCLoadU32(base, ctx.r30.u32 + 32);
  ctx.lr.u64 = 0x82251160;
  sub_822513A0(ctx, base);
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 0x715A0002, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x800;
  // "apc ran " with the sum of its context and arguments
  ctx.r3.u64 = 0x61706320;
  ctx.r4.u64 = 0x72616E20;
  ctx.r5.u64 = PPCLoadU32(base, ctx.r30.u32 + 20);
  ctx.lr.u64 = 0x82251178;
  sub_822513A0(ctx, base);
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 0xA0000C01, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x1000;
  // "cpu2 is " with the processor read from worker 2's thread block
  ctx.r3.u64 = 0x63707532;
  ctx.r4.u64 = 0x20697320;
  ctx.r5.u64 = ctx.r29.u64;
  ctx.lr.u64 = 0x8225118C;
  sub_822513A0(ctx, base);
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 2, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x2000;
  // b 0x82251194
  goto loc_82251194;
loc_82251190:
  // ori r31,r31,0x200  (a worker could not be created)
  ctx.r31.u64 = ctx.r31.u64 | 0x200;
loc_82251194:
  // bl 0x82252000  (the synchronisation objects and waits); or r31,r31,r3
  ctx.lr.u64 = 0x82251198;
  sub_82252000(ctx, base);
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // addi r1,r1,160; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 160);
  // ld r31,-16(r1); ld r30,-24(r1); ld r29,-32(r1); blr
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 - 16);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 - 24);
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 - 32);
  return;
}

// A worker: r3 is its number (1 or 2).
PPC_FUNC(sub_822511C0) {
  // std r31,-16(r1); std r30,-24(r1); std r29,-32(r1); std r28,-40(r1)
  PPCStoreU64(base, ctx.r1.u32 - 16, ctx.r31.u64);
  PPCStoreU64(base, ctx.r1.u32 - 24, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 - 32, ctx.r29.u64);
  PPCStoreU64(base, ctx.r1.u32 - 40, ctx.r28.u64);
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PushFrame(ctx, base, 128);
  // mr r31,r3; lis r30,-32256; ori r30,r30,0x0800
  ctx.r31.u64 = ctx.r3.u64;
  ctx.r30.u64 = kThreadBlock;
  // bl __imp__KeTlsAlloc; mr r29,r3
  ctx.lr.u64 = 0x822511EC;
  __imp__KeTlsAlloc(ctx, base);
  ctx.r29.u64 = ctx.r3.u64;
  // cmpwi cr6,r29,-1; beq cr6,0x8225121C
  Compare<int32_t>(ctx.cr6, ctx.r29.s32, -1, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_8225121C;
  // lis r4,0x715A; or r4,r4,r31; mr r3,r29; bl __imp__KeTlsSetValue
  ctx.r4.u64 = 0x715A0000 | ctx.r31.u64;
  ctx.r3.u64 = ctx.r29.u64;
  ctx.lr.u64 = 0x82251204;
  __imp__KeTlsSetValue(ctx, base);
  // mr r3,r29; bl __imp__KeTlsGetValue
  ctx.r3.u64 = ctx.r29.u64;
  ctx.lr.u64 = 0x8225120C;
  __imp__KeTlsGetValue(ctx, base);
  // rlwinm r11,r31,2,0,29; add r11,r11,r30; stw r3,24(r11)  (the value read back)
  ctx.r11.u64 = (ctx.r31.u32 << 2) + ctx.r30.u64;
  PPCStoreU32(base, ctx.r11.u32 + 24, ctx.r3.u32);
loc_8225121C:
  // lis r28,1; ori r28,r28,0x86A0  (100,000 rounds)
  ctx.r28.u64 = 100000;
loc_82251224:
  // mr r3,r30; bl __imp__KfAcquireSpinLock
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x8225122C;
  __imp__KfAcquireSpinLock(ctx, base);
  // lwz r11,4(r30); addi r11,r11,1; stw r11,4(r30)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r30.u32 + 4);
  ctx.r11.s64 = ctx.r11.s64 + 1;
  PPCStoreU32(base, ctx.r30.u32 + 4, ctx.r11.u32);
  // mr r4,r3; mr r3,r30; bl __imp__KfReleaseSpinLock
  ctx.r4.u64 = ctx.r3.u64;
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x82251244;
  __imp__KfReleaseSpinLock(ctx, base);
  // addic. r28,r28,-1; bne 0x82251224
  ctx.r28.s64 = ctx.r28.s64 - 1;
  if (ctx.r28.u32 != 0)
    goto loc_82251224;

  // li r11,-1; stw r11,80(r1); li r11,-10000; stw r11,84(r1)  (1 ms, relative)
  ctx.r11.s64 = -1;
  PPCStoreU32(base, ctx.r1.u32 + 80, ctx.r11.u32);
  ctx.r11.s64 = -10000;
  PPCStoreU32(base, ctx.r1.u32 + 84, ctx.r11.u32);
  // cmpwi cr6,r31,1; bne cr6,0x82251298
  Compare<int32_t>(ctx.cr6, ctx.r31.s32, 1, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251298;
loc_82251264:
  // Worker 1: alertable sleeps until the main thread's APC has run here (it may have run before
  // the first one, when the thread started or as the sleep began).
  // lwz r11,20(r30); cmpwi cr6,r11,0; bne cr6,0x82251284
  ctx.r11.u64 = PPCLoadU32(base, ctx.r30.u32 + 20);
  Compare<int32_t>(ctx.cr6, ctx.r11.s32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251284;
  // li r3,1; li r4,1; addi r5,r1,80; bl __imp__KeDelayExecutionThread
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 1;
  ctx.r5.s64 = ctx.r1.s64 + 80;
  ctx.lr.u64 = 0x8225127C;
  __imp__KeDelayExecutionThread(ctx, base);
  // b 0x82251264
  goto loc_82251264;
loc_82251284:
  // addi r3,r30,8; li r4,1; bl 0x82251340  (done, under the lock)
  ctx.r3.s64 = ctx.r30.s64 + 8;
  ctx.r4.s64 = 1;
  ctx.lr.u64 = 0x82251290;
  sub_82251340(ctx, base);
  // b 0x822512C0
  goto loc_822512C0;
loc_82251298:
  // Worker 2: done, then not-alertable sleeps until the main thread says go.
  // addi r3,r30,12; li r4,1; bl 0x82251340
  ctx.r3.s64 = ctx.r30.s64 + 12;
  ctx.r4.s64 = 1;
  ctx.lr.u64 = 0x822512A4;
  sub_82251340(ctx, base);
loc_822512A4:
  // addi r3,r30,16; bl 0x82251300; cmpwi cr6,r3,0; bne cr6,0x822512C0
  ctx.r3.s64 = ctx.r30.s64 + 16;
  ctx.lr.u64 = 0x822512AC;
  sub_82251300(ctx, base);
  Compare<int32_t>(ctx.cr6, ctx.r3.s32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_822512C0;
  // li r3,1; li r4,0; addi r5,r1,80; bl __imp__KeDelayExecutionThread; b 0x822512A4
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + 80;
  ctx.lr.u64 = 0x822512BC;
  __imp__KeDelayExecutionThread(ctx, base);
  goto loc_822512A4;
loc_822512C0:
  // cmpwi cr6,r29,-1; beq cr6,0x822512D4; mr r3,r29; bl __imp__KeTlsFree
  Compare<int32_t>(ctx.cr6, ctx.r29.s32, -1, ctx.xer);
  if (!ctx.cr6.eq) {
    ctx.r3.u64 = ctx.r29.u64;
    ctx.lr.u64 = 0x822512D4;
    __imp__KeTlsFree(ctx, base);
  }
  // li r3,0
  ctx.r3.s64 = 0;
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 128);
  // ld r31,-16(r1); ld r30,-24(r1); ld r29,-32(r1); ld r28,-40(r1); blr
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 - 16);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 - 24);
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 - 32);
  ctx.r28.u64 = PPCLoadU64(base, ctx.r1.u32 - 40);
  return;
}

// r3 <- the word at guest r3, read under the shared block's spin lock.
PPC_FUNC(sub_82251300) {
  // std r31,-16(r1); mflr r12; stw r12,-8(r1); stwu r1,-96(r1)
  PPCStoreU64(base, ctx.r1.u32 - 16, ctx.r31.u64);
  PushFrame(ctx, base, 96);
  // mr r31,r3; lis r3,-32256; ori r3,r3,0x0800; bl __imp__KfAcquireSpinLock
  ctx.r31.u64 = ctx.r3.u64;
  ctx.r3.u64 = kThreadBlock;
  ctx.lr.u64 = 0x8225131C;
  __imp__KfAcquireSpinLock(ctx, base);
  // mr r4,r3; lwz r31,0(r31)
  ctx.r4.u64 = ctx.r3.u64;
  ctx.r31.u64 = PPCLoadU32(base, ctx.r31.u32);
  // lis r3,-32256; ori r3,r3,0x0800; bl __imp__KfReleaseSpinLock
  ctx.r3.u64 = kThreadBlock;
  ctx.lr.u64 = 0x82251330;
  __imp__KfReleaseSpinLock(ctx, base);
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // addi r1,r1,96; lwz r12,-8(r1); mtlr r12; ld r31,-16(r1); blr
  PopFrame(ctx, base, 96);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 - 16);
  return;
}

// Stores r4 at guest r3 under the shared block's spin lock.
PPC_FUNC(sub_82251340) {
  // std r31,-16(r1); std r30,-24(r1); mflr r12; stw r12,-8(r1); stwu r1,-96(r1)
  PPCStoreU64(base, ctx.r1.u32 - 16, ctx.r31.u64);
  PPCStoreU64(base, ctx.r1.u32 - 24, ctx.r30.u64);
  PushFrame(ctx, base, 96);
  // mr r31,r3; mr r30,r4; lis r3,-32256; ori r3,r3,0x0800; bl __imp__KfAcquireSpinLock
  ctx.r31.u64 = ctx.r3.u64;
  ctx.r30.u64 = ctx.r4.u64;
  ctx.r3.u64 = kThreadBlock;
  ctx.lr.u64 = 0x82251364;
  __imp__KfAcquireSpinLock(ctx, base);
  // stw r30,0(r31); mr r4,r3; lis r3,-32256; ori r3,r3,0x0800; bl __imp__KfReleaseSpinLock
  PPCStoreU32(base, ctx.r31.u32, ctx.r30.u32);
  ctx.r4.u64 = ctx.r3.u64;
  ctx.r3.u64 = kThreadBlock;
  ctx.lr.u64 = 0x82251378;
  __imp__KfReleaseSpinLock(ctx, base);
  // addi r1,r1,96; lwz r12,-8(r1); mtlr r12; ld r31,-16(r1); ld r30,-24(r1); blr
  PopFrame(ctx, base, 96);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 - 16);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 - 24);
  return;
}

// The APC routine: stores context + argument 1 + argument 2 in the shared block (+20).
PPC_FUNC(sub_82251380) {
  // add r3,r3,r4; add r3,r3,r5
  ctx.r3.u64 = ctx.r3.u64 + ctx.r4.u64;
  ctx.r3.u64 = ctx.r3.u64 + ctx.r5.u64;
  // lis r11,-32256; ori r11,r11,0x0800; stw r3,20(r11)
  ctx.r11.u64 = kThreadBlock;
  PPCStoreU32(base, ctx.r11.u32 + 20, ctx.r3.u32);
  // blr
  return;
}

// Reports "sample: <the eight characters of r3 and r4><r5 in hexadecimal>" through
// OutputDebugStringA; r3 <- r5.
PPC_FUNC(sub_822513A0) {
  // std r31,-16(r1); mflr r12; stw r12,-8(r1); stwu r1,-96(r1)
  PPCStoreU64(base, ctx.r1.u32 - 16, ctx.r31.u64);
  PushFrame(ctx, base, 96);
  // mr r31,r5
  ctx.r31.u64 = ctx.r5.u64;
  // "sample: " at 16(r1), then the tag
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  // stw r3,24(r1); stw r4,28(r1)
  PPCStoreU32(base, ctx.r1.u32 + 24, ctx.r3.u32);
  PPCStoreU32(base, ctx.r1.u32 + 28, ctx.r4.u32);
  // addi r3,r1,32; mr r4,r31; bl 0x82250420
  ctx.r3.s64 = ctx.r1.s64 + 32;
  ctx.r4.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x822513DC;
  sub_82250420(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x822513E4;
  __imp__OutputDebugStringA(ctx, base);
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // addi r1,r1,96; lwz r12,-8(r1); mtlr r12; ld r31,-16(r1); blr
  PopFrame(ctx, base, 96);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 - 16);
  return;
}

}  // namespace sample
