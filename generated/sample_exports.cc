// The sample title's calls of system-library exports that have no behaviour of their own: the
// title id query from four call sites, and a copy of the title's background-download status
// query, which calls two stubs directly.

#include "sample_title.h"

namespace sample {

// Four call sites of XNetLogonGetTitleID, each with the title id as selector.
PPC_FUNC(sub_82250700) {
  // mflr r12; stw r12,-8(r1); stwu r1,-112(r1)
  PushFrame(ctx, base, 112);
  // std r31,96(r1); std r30,104(r1)
  PPCStoreU64(base, ctx.r1.u32 + 96, ctx.r31.u64);
  PPCStoreU64(base, ctx.r1.u32 + 104, ctx.r30.u64);
  // li r31,0
  ctx.r31.s64 = 0;
  // lis r30,0x6E1F; ori r30,r30,0x0C37
  ctx.r30.u64 = 0x6E1F0C37;
  // mr r3,r30; bl __imp__XNetLogonGetTitleID
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x82250728;
  __imp__XNetLogonGetTitleID(ctx, base);
  // cmplw cr6,r3,r30; beq cr6,0x82250734; ori r31,r31,8
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, ctx.r30.u32, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 8;
  // mr r3,r30; bl __imp__XNetLogonGetTitleID
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x8225073C;
  __imp__XNetLogonGetTitleID(ctx, base);
  // cmplw cr6,r3,r30; beq cr6,0x82250748; ori r31,r31,8
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, ctx.r30.u32, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 8;
  // mr r3,r30; bl __imp__XNetLogonGetTitleID
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x82250750;
  __imp__XNetLogonGetTitleID(ctx, base);
  // cmplw cr6,r3,r30; beq cr6,0x8225075C; ori r31,r31,8
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, ctx.r30.u32, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 8;
  // mr r3,r30; bl __imp__XNetLogonGetTitleID
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x82250764;
  __imp__XNetLogonGetTitleID(ctx, base);
  // cmplw cr6,r3,r30; beq cr6,0x82250770; ori r31,r31,8
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, ctx.r30.u32, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 8;
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // ld r30,104(r1); ld r31,96(r1)
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 104);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 96);
  // addi r1,r1,112; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 112);
  // blr
  return;
}

// The title's background-download status query, as translated.
PPC_FUNC(sub_822507A0) {
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PushFrame(ctx, base, 128);
  // std r31,112(r1)
  PPCStoreU64(base, ctx.r1.u32 + 112, ctx.r31.u64);
  // mr r31,r5  (where the answer goes)
  ctx.r31.u64 = ctx.r5.u64;
  // li r11,0; stw r11,80(r1); stw r11,84(r1); stw r11,88(r1)
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r1.u32 + 80, ctx.r11.u32);
  PPCStoreU32(base, ctx.r1.u32 + 84, ctx.r11.u32);
  PPCStoreU32(base, ctx.r1.u32 + 88, ctx.r11.u32);
  // addi r9,r1,88; addi r8,r1,84; addi r7,r1,80
  ctx.r9.s64 = ctx.r1.s64 + 88;
  ctx.r8.s64 = ctx.r1.s64 + 84;
  ctx.r7.s64 = ctx.r1.s64 + 80;
  // li r6,0; li r5,1  (r3 and r4 as the caller passed them)
  ctx.r6.s64 = 0;
  ctx.r5.s64 = 1;
  // bl __imp__XamBackgroundDownloadItemGetStatus
  ctx.lr.u64 = 0x822507DC;
  __imp__XamBackgroundDownloadItemGetStatus(ctx, base);
  // lwz r11,80(r1); lwz r10,84(r1); or. r11,r11,r10
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 80);
  ctx.r10.u64 = PPCLoadU32(base, ctx.r1.u32 + 84);
  ctx.r11.u64 = ctx.r11.u64 | ctx.r10.u64;
  Compare<int64_t>(ctx.cr0, ctx.r11.s64, 0, ctx.xer);
  // beq 0x822507FC
  if (ctx.cr0.eq)
    goto loc_822507FC;
  // addi r5,r1,88; lwz r4,84(r1); lwz r3,80(r1); bl
  // __imp__XamBackgroundDownloadItemGetHistoryStatus
  ctx.r5.s64 = ctx.r1.s64 + 88;
  ctx.r4.u64 = PPCLoadU32(base, ctx.r1.u32 + 84);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + 80);
  ctx.lr.u64 = 0x822507FC;
  __imp__XamBackgroundDownloadItemGetHistoryStatus(ctx, base);
loc_822507FC:
  // lwz r11,88(r1); cmpwi cr6,r11,0; bne cr6,0x82250818
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 88);
  Compare<int32_t>(ctx.cr6, ctx.r11.s32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82250818;
  // li r11,1168; stw r11,0(r31); li r3,0; b 0x82250820
  ctx.r11.s64 = 1168;
  PPCStoreU32(base, ctx.r31.u32, ctx.r11.u32);
  ctx.r3.s64 = 0;
  goto loc_82250820;
loc_82250818:
  // stw r3,0(r31); mr r3,r11
  PPCStoreU32(base, ctx.r31.u32, ctx.r3.u32);
  ctx.r3.u64 = ctx.r11.u64;
loc_82250820:
  // ld r31,112(r1)
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 112);
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 128);
  // blr
  return;
}

// Two passes over the title id's call sites, then the download status query; reports the
// answer it found and returns the failed checks.
PPC_FUNC(sub_82250840) {
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PushFrame(ctx, base, 128);
  // std r31,112(r1); li r31,0
  PPCStoreU64(base, ctx.r1.u32 + 112, ctx.r31.u64);
  ctx.r31.s64 = 0;
  // bl 0x82250700; or r31,r31,r3  (first pass)
  ctx.lr.u64 = 0x82250858;
  sub_82250700(ctx, base);
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82250700; or r31,r31,r3  (second pass, through the same call sites)
  ctx.lr.u64 = 0x82250860;
  sub_82250700(ctx, base);
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // li r11,-1; stw r11,96(r1)  (the answer's word, preset)
  ctx.r11.s64 = -1;
  PPCStoreU32(base, ctx.r1.u32 + 96, ctx.r11.u32);
  // addi r5,r1,96; addi r4,r1,48; li r3,1; bl 0x822507A0
  ctx.r5.s64 = ctx.r1.s64 + 96;
  ctx.r4.s64 = ctx.r1.s64 + 48;
  ctx.r3.s64 = 1;
  ctx.lr.u64 = 0x8225087C;
  sub_822507A0(ctx, base);
  // cmpwi cr6,r3,0; beq cr6,0x82250888; ori r31,r31,16
  Compare<int32_t>(ctx.cr6, ctx.r3.s32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 16;
  // lwz r4,96(r1); cmplwi cr6,r4,1168; beq cr6,0x82250898; ori r31,r31,16
  ctx.r4.u64 = PPCLoadU32(base, ctx.r1.u32 + 96);
  Compare<uint32_t>(ctx.cr6, ctx.r4.u32, 1168, ctx.xer);
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 16;
  // "sample: download " at 16(r1): five stw of immediates
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x646F776E);  // "down"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x6C6F6164);  // "load"
  PPCStoreU32(base, ctx.r1.u32 + 32, 0x20000000);  // " "
  // addi r3,r1,33; bl 0x82250420
  ctx.r3.s64 = ctx.r1.s64 + 33;
  ctx.lr.u64 = 0x822508B4;
  sub_82250420(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x822508BC;
  __imp__OutputDebugStringA(ctx, base);
  // mr r3,r31; ld r31,112(r1)
  ctx.r3.u64 = ctx.r31.u64;
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 112);
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 128);
  // blr
  return;
}

}  // namespace sample
