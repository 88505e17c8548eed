// The sample title's translated functions. Each guest instruction becomes the statement below its
// comment; guest state is reached only through ctx, base and the runtime routines.

#include "sample_title.h"

namespace sample {

PPC_FUNC(sub_82250000) {
  // add r3,r3,r4
  ctx.r3.u64 = ctx.r3.u64 + ctx.r4.u64;
  // blr
  return;
}

PPC_FUNC(sub_82250010) {
  // mflr r12; stw r12,-8(r1); stwu r1,-96(r1)
  PushFrame(ctx, base, 96);
  // mtctr r3
  ctx.ctr.u64 = ctx.r3.u64;
  // mr r3,r4
  ctx.r3.u64 = ctx.r4.u64;
  // mr r4,r5
  ctx.r4.u64 = ctx.r5.u64;
  // bctrl
  ctx.lr.u64 = 0x8225002C;
  CallIndirect(ctx, base, ctx.ctr.u32);
  // addi r3,r3,1
  ctx.r3.s64 = ctx.r3.s64 + 1;
  // addi r1,r1,96; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 96);
  // blr
  return;
}

PPC_FUNC(sub_82250050) {
  // addi r3,r3,100
  ctx.r3.s64 = ctx.r3.s64 + 100;
  // b 0x82250000
  sub_82250000(ctx, base);
  return;
}

PPC_FUNC(sub_82250068) {
  // mtmsrd r13,1
  EnterCritical(ctx, ctx.r13.u64);
  // blr
  return;
}

PPC_FUNC(sub_82250070) {
  // mtmsrd r12,1
  LeaveCritical(ctx, ctx.r12.u64);
  // blr
  return;
}

PPC_FUNC(sub_82250078) {
  // mfmsr r3
  ctx.r3.u64 = ReadMsr();
  // blr
  return;
}

PPC_FUNC(sub_82250080) {
  // twi 31,r0,20
  ppc_trap(ctx, base, 20);
  // blr
  return;
}

PPC_FUNC(sub_82250090) {
  // mflr r12; stw r12,-8(r1); stwu r1,-112(r1)
  PushFrame(ctx, base, 112);
  // mtctr r3
  ctx.ctr.u64 = ctx.r3.u64;
  // addi r3,r1,16
  ctx.r3.s64 = ctx.r1.s64 + 16;
  // bl setjmp
  PPC_GUEST_SETJMP(ctx);
  // cmpwi r3,0
  ctx.cr0.lt = ctx.r3.s32 < 0;
  ctx.cr0.gt = ctx.r3.s32 > 0;
  ctx.cr0.eq = ctx.r3.s32 == 0;
  ctx.cr0.so = ctx.xer.so;
  // bne 0x822500C4
  if (!ctx.cr0.eq) goto loc_822500C4;
  // addi r3,r1,16
  ctx.r3.s64 = ctx.r1.s64 + 16;
  // bl 0x82250100
  ctx.lr.u64 = 0x822500B8;
  sub_82250100(ctx, base);
  // li r3,-1
  ctx.r3.s64 = -1;
  // b 0x822500D0
  goto loc_822500D0;
loc_822500C4:
  // mflr r0
  ctx.r0.u64 = ctx.lr.u64;
  // bctrl
  ctx.lr.u64 = 0x822500CC;
  CallIndirect(ctx, base, ctx.ctr.u32);
loc_822500D0:
  // addi r1,r1,112; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 112);
  // blr
  return;
}

PPC_FUNC(sub_82250100) {
  // mflr r12; stw r12,-8(r1); stwu r1,-96(r1)
  PushFrame(ctx, base, 96);
  // mr r31,r3
  ctx.r31.u64 = ctx.r3.u64;
  // li r14,-1
  ctx.r14.s64 = -1;
  // li r20,7
  ctx.r20.s64 = 7;
  // cmpwi cr6,r20,7
  ctx.cr6.lt = ctx.r20.s32 < 7;
  ctx.cr6.gt = ctx.r20.s32 > 7;
  ctx.cr6.eq = ctx.r20.s32 == 7;
  ctx.cr6.so = ctx.xer.so;
  // fadd f1,f1,f1
  ctx.f[1].f64 = ctx.f[1].f64 + ctx.f[1].f64;
  // mtctr r14
  ctx.ctr.u64 = ctx.r14.u64;
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // bl 0x82250140
  ctx.lr.u64 = 0x82250134;
  sub_82250140(ctx, base);
  // addi r1,r1,96; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 96);
  // blr
  return;
}

PPC_FUNC(sub_82250140) {
  // mflr r12; stw r12,-8(r1); stwu r1,-96(r1)
  PushFrame(ctx, base, 96);
  // vxor v0,v0,v0
  ctx.v[0] = PPCVRegister{};
  // addic r5,r5,-1
  ctx.xer.ca = ctx.r5.u32 != 0;
  ctx.r5.s64 = ctx.r5.s64 + -1;
  // lwarx r6,0,r1
  const uint32_t ea = ctx.r1.u32;
  ctx.reserve = 0;
  std::memcpy(&ctx.reserve, PPCGuestToHost(base, ea), 4);
  ctx.r6.u64 = __builtin_bswap32(static_cast<uint32_t>(ctx.reserve));
  // li r4,1
  ctx.r4.s64 = 1;
  // bl longjmp
  ctx.lr.u64 = 0x82250168;
  GuestLongjmp(ctx.r3.u32, ctx.r4.s32);
}

PPC_FUNC(sub_82250180) {
  // mtmsrd r13,1
  EnterCritical(ctx, ctx.r13.u64);
  // mtmsrd r13,1
  EnterCritical(ctx, ctx.r13.u64);
  // mtmsrd r12,1
  LeaveCritical(ctx, ctx.r12.u64);
  // mtmsrd r12,1
  LeaveCritical(ctx, ctx.r12.u64);
  // mfmsr r3
  ctx.r3.u64 = ReadMsr();
  // blr
  return;
}

PPC_FUNC(sub_822501D0) {
  // add r3,r3,r4 ... add r3,r3,r10
  ctx.r3.u64 = ctx.r3.u64 + ctx.r4.u64;
  ctx.r3.u64 = ctx.r3.u64 + ctx.r5.u64;
  ctx.r3.u64 = ctx.r3.u64 + ctx.r6.u64;
  ctx.r3.u64 = ctx.r3.u64 + ctx.r7.u64;
  ctx.r3.u64 = ctx.r3.u64 + ctx.r8.u64;
  ctx.r3.u64 = ctx.r3.u64 + ctx.r9.u64;
  ctx.r3.u64 = ctx.r3.u64 + ctx.r10.u64;
  // lwz r11,84(r1)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 84);
  // mulli r11,r11,3
  ctx.r11.s64 = ctx.r11.s64 * 3;
  // add r3,r3,r11
  ctx.r3.u64 = ctx.r3.u64 + ctx.r11.u64;
  // lwz r11,92(r1)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 92);
  // mulli r11,r11,5
  ctx.r11.s64 = ctx.r11.s64 * 5;
  // add r3,r3,r11
  ctx.r3.u64 = ctx.r3.u64 + ctx.r11.u64;
  // blr
  return;
}

PPC_FUNC(sub_82250420) {
  // li r10,8; mtctr r10
  ctx.r10.s64 = 8;
  ctx.ctr.u64 = ctx.r10.u64;
loc_82250428:
  // rlwinm r11,r4,4,28,31  (the top nibble)
  ctx.r11.u64 = (ctx.r4.u32 >> 28) & 0xF;
  // cmplwi cr6,r11,10
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 10, ctx.xer);
  // blt cr6,0x82250438; addi r11,r11,7
  if (!ctx.cr6.lt)
    ctx.r11.s64 = ctx.r11.s64 + 7;
  // addi r11,r11,48; stb r11,0(r3); addi r3,r3,1
  ctx.r11.s64 = ctx.r11.s64 + 48;
  PPCStoreU8(base, ctx.r3.u32, ctx.r11.u8);
  ctx.r3.s64 = ctx.r3.s64 + 1;
  // rotlwi r4,r4,4
  ctx.r4.u64 = (ctx.r4.u32 << 4) | (ctx.r4.u32 >> 28);
  // bdnz 0x82250428
  ctx.ctr.u64 = ctx.ctr.u64 - 1;
  if (ctx.ctr.u32 != 0)
    goto loc_82250428;
  // li r11,0; stb r11,0(r3)
  ctx.r11.s64 = 0;
  PPCStoreU8(base, ctx.r3.u32, ctx.r11.u8);
  // blr
  return;
}

PPC_FUNC(sub_82250600) {
  // stw r4,0(r3)
  PPCStoreU32(base, ctx.r3.u32, ctx.r4.u32);
  // blr
  return;
}

}  // namespace sample
