// The game's functions that the game layer binds to host functions of its own, in the sample's
// translated form: the presentation-interval setter and getter, the start-of-cloth handshake with
// its event routines, the untile routine and the 36 start-up functions that the probe watches,
// with the start-up work that calls them (kStartupCalls).

#include "sample_title.h"

namespace sample {

namespace {

// The body of a start-up function that keeps state:
//   cmplwi cr6,r4,64; bge cr6,1f; rlwinm r11,r4,5,0,26; add r11,r11,r3; stw r5,0x860(r11)
//   1: li r3,0; blr
inline void StartupStateBody(PPCContext& ctx, uint8_t* base) {
  if (ctx.r4.u32 < 64)
    PPCStoreU32(base, ctx.r3.u32 + ctx.r4.u32 * 32 + 0x860, ctx.r5.u32);
  ctx.r3.s64 = 0;
}

// The body of the other start-up functions:  mr r3,r4; blr
inline void StartupPlainBody(PPCContext& ctx, uint8_t* /*base*/) {
  ctx.r3.u64 = ctx.r4.u64;
}

// Appends LR to kClothCallLog (at most 8 words), as the event routines' prologue does.
inline void LogClothCall(PPCContext& ctx, uint8_t* base) {
  const uint32_t count = PPCLoadU32(base, kClothCallLog);
  if (count < 8) {
    PPCStoreU32(base, kClothCallLog + 4 + count * 4, ctx.lr.u32);
    PPCStoreU32(base, kClothCallLog, count + 1);
  }
}

}  // namespace

// kPresentIntervalSetter:  stw r4,0x36B0(r3); blr
PPC_FUNC(sub_82CAE118) {
  PPCStoreU32(base, ctx.r3.u32 + kPresentIntervalOffset, ctx.r4.u32);
}

// kPresentIntervalGetter:  lwz r3,0x36B0(r3); blr
PPC_FUNC(sub_82CAE120) {
  ctx.r3.u64 = PPCLoadU32(base, ctx.r3.u32 + kPresentIntervalOffset);
}

// kClothHandshake: the game's order, the start event set before the end event is cleared.
PPC_FUNC(sub_8251E6D0) {
  PushFrame(ctx, base, 112);
  // lis r11,0x8376; lwz r31,0x3088(r11); cmplwi cr6,r31,0; beq cr6,done
  ctx.r31.u64 = PPCLoadU32(base, kClothObject);
  if (ctx.r31.u32 == 0)
    goto loc_8251E714;
  // lwz r3,0x68(r31); cmplwi cr6,r3,0; beq cr6,done
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + 0x68);
  if (ctx.r3.u32 == 0)
    goto loc_8251E714;
  // li r11,1; stw r11,0x64(r31)
  PPCStoreU32(base, ctx.r31.u32 + 0x64, 1);
  // bl 0x822622E0  (sets the start event)
  ctx.lr.u64 = 0x8251E708;
  sub_822622E0(ctx, base);
  // lwz r3,0x6C(r31); bl 0x82C929E0  (clears the end event)
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + 0x6C);
  ctx.lr.u64 = 0x8251E710;
  sub_82C929E0(ctx, base);
loc_8251E714:
  PopFrame(ctx, base, 112);
}

// kClothClearEvent:  NtClearEvent(r3)
PPC_FUNC(sub_82C929E0) {
  LogClothCall(ctx, base);
  PushFrame(ctx, base, 96);
  ctx.lr.u64 = 0x82C92A00;
  __imp__NtClearEvent(ctx, base);
  PopFrame(ctx, base, 96);
}

// kClothSetEvent:  NtSetEvent(r3, null)
PPC_FUNC(sub_822622E0) {
  LogClothCall(ctx, base);
  PushFrame(ctx, base, 96);
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x82262300;
  __imp__NtSetEvent(ctx, base);
  PopFrame(ctx, base, 96);
}

// kUntile: reads the resolved surface's first word (cmplwi cr6,r6,0; li r3,0; beq cr6,1f;
// lwz r3,0(r6); 1: blr).
PPC_FUNC(sub_82CFD800) {
  ctx.r3.u64 = ctx.r6.u32 == 0 ? 0 : PPCLoadU32(base, ctx.r6.u32);
}

PPC_FUNC(sub_827E18B0) {
  StartupStateBody(ctx, base);
}
PPC_FUNC(sub_827E18E0) {
  StartupStateBody(ctx, base);
}
PPC_FUNC(sub_827E1950) {
  StartupStateBody(ctx, base);
}
PPC_FUNC(sub_827E19F0) {
  StartupStateBody(ctx, base);
}
PPC_FUNC(sub_827E1A58) {
  StartupStateBody(ctx, base);
}
PPC_FUNC(sub_827E1AC0) {
  StartupStateBody(ctx, base);
}
PPC_FUNC(sub_827E1B30) {
  StartupStateBody(ctx, base);
}
PPC_FUNC(sub_827DEAB8) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E74D0) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E7F90) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_82804D78) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E0F28) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E0FA0) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E0FD8) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E1030) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E1210) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E12D0) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E1440) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E1588) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E15E0) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E16D8) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E16F0) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E1B80) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E1D20) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E1E20) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E2200) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E2310) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E2430) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E2610) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E27B0) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E29E0) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E5578) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E55E0) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E58B0) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_827E5988) {
  StartupPlainBody(ctx, base);
}
PPC_FUNC(sub_82804E98) {
  StartupPlainBody(ctx, base);
}

// kStartupCalls
PPC_FUNC(sub_82257E00) {
  PushFrame(ctx, base, 128);
  // stw r30,120(r1)
  PPCStoreU32(base, ctx.r1.u32 + 120, ctx.r30.u32);
  // The objects (a run of li / stw in the game's form).
  PPCStoreU32(base, kStartupObject + 0x40, kStartupSequence);
  PPCStoreU32(base, kStartupObject + 0x78, 0x78);
  PPCStoreU32(base, kStartupObject + 0x7C, 0x7C);
  PPCStoreU32(base, kStartupObject + 0x80, kStartupObject80);
  PPCStoreU32(base, kStartupObject + 0x84, kStartupObject84);
  for (uint32_t offset = 0x860; offset <= 0x874; offset += 4)
    PPCStoreU32(base, kStartupObject + offset, offset);
  PPCStoreU32(base, kStartupObject80 + 0x3C, 0x3C);
  PPCStoreU32(base, kStartupObject84 + 0x590, 0x590);
  PPCStoreU32(base, kStartupVtable + 0x24, 0x24);
  PPCStoreU32(base, kStartupVtable + 0x30, 0x30);
  for (uint32_t k = 1; k < 64; ++k)
    PPCStoreU32(base, kStartupSequence + k * 4, 0x5E000000 + k);
  PPCStoreU32(base, kStartupSequence, kStartupVtable);
  // The presentation interval: 2, 2, then 1.
  ctx.r3.u64 = kStartupObjects;
  ctx.r4.s64 = 2;
  ctx.lr.u64 = 0x82257E40;
  sub_82CAE118(ctx, base);
  ctx.r3.u64 = kStartupObjects;
  ctx.r4.s64 = 2;
  ctx.lr.u64 = 0x82257E4C;
  sub_82CAE118(ctx, base);
  ctx.r3.u64 = kStartupObjects;
  ctx.r4.s64 = 1;
  ctx.lr.u64 = 0x82257E58;
  sub_82CAE118(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 3;
  ctx.r5.s64 = 0;
  ctx.lr.u64 = 0x82257E64;
  sub_827E18B0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 3;
  ctx.r5.s64 = 1;
  ctx.lr.u64 = 0x82257E74;
  sub_827E18E0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 3;
  ctx.r5.s64 = 2;
  ctx.lr.u64 = 0x82257E84;
  sub_827E1950(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 3;
  ctx.r5.s64 = 3;
  ctx.lr.u64 = 0x82257E94;
  sub_827E19F0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 3;
  ctx.r5.s64 = 4;
  ctx.lr.u64 = 0x82257EA4;
  sub_827E1A58(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 3;
  ctx.r5.s64 = 5;
  ctx.lr.u64 = 0x82257EB4;
  sub_827E1AC0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 3;
  ctx.r5.s64 = 6;
  ctx.lr.u64 = 0x82257EC4;
  sub_827E1B30(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x82257ED4;
  sub_827DEAB8(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 1;
  ctx.lr.u64 = 0x82257EE0;
  sub_827E74D0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 2;
  ctx.lr.u64 = 0x82257EEC;
  sub_827E7F90(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 3;
  ctx.lr.u64 = 0x82257EF8;
  sub_82804D78(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 4;
  ctx.lr.u64 = 0x82257F04;
  sub_827E0F28(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 5;
  ctx.lr.u64 = 0x82257F10;
  sub_827E0FA0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 6;
  ctx.lr.u64 = 0x82257F1C;
  sub_827E0FD8(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 7;
  ctx.lr.u64 = 0x82257F28;
  sub_827E1030(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 8;
  ctx.lr.u64 = 0x82257F34;
  sub_827E1210(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 9;
  ctx.lr.u64 = 0x82257F40;
  sub_827E12D0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 10;
  ctx.lr.u64 = 0x82257F4C;
  sub_827E1440(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 11;
  ctx.lr.u64 = 0x82257F58;
  sub_827E1588(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 12;
  ctx.lr.u64 = 0x82257F64;
  sub_827E15E0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 13;
  ctx.lr.u64 = 0x82257F70;
  sub_827E16D8(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 14;
  ctx.lr.u64 = 0x82257F7C;
  sub_827E16F0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 15;
  ctx.lr.u64 = 0x82257F88;
  sub_827E1B80(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 16;
  ctx.lr.u64 = 0x82257F94;
  sub_827E1D20(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 17;
  ctx.lr.u64 = 0x82257FA0;
  sub_827E1E20(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 18;
  ctx.lr.u64 = 0x82257FAC;
  sub_827E2200(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 19;
  ctx.lr.u64 = 0x82257FB8;
  sub_827E2310(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 20;
  ctx.lr.u64 = 0x82257FC4;
  sub_827E2430(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 21;
  ctx.lr.u64 = 0x82257FD0;
  sub_827E2610(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 22;
  ctx.lr.u64 = 0x82257FDC;
  sub_827E27B0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 23;
  ctx.lr.u64 = 0x82257FE8;
  sub_827E29E0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 24;
  ctx.lr.u64 = 0x82257FF4;
  sub_827E5578(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 25;
  ctx.lr.u64 = 0x82258000;
  sub_827E55E0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 26;
  ctx.lr.u64 = 0x8225800C;
  sub_827E58B0(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 27;
  ctx.lr.u64 = 0x82258018;
  sub_827E5988(ctx, base);
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 28;
  ctx.lr.u64 = 0x82258024;
  sub_82804E98(ctx, base);
  // li r30,240; 1: li r3 / li r4 (unchanged); bl kStartupLoopFunction; addic. r30,r30,-1; bne 1b
  ctx.r30.s64 = kStartupLoopCount;
loc_82258030:
  ctx.r3.u64 = kStartupObject;
  ctx.r4.s64 = 5;
  ctx.lr.u64 = 0x8225803C;
  sub_827E0F28(ctx, base);
  ctx.r30.s64 = ctx.r30.s64 - 1;
  if (ctx.r30.s64 != 0)
    goto loc_82258030;
  // lwz r30,120(r1)
  ctx.r30.u64 = PPCLoadU32(base, ctx.r1.u32 + 120);
  PopFrame(ctx, base, 128);
}

}  // namespace sample
