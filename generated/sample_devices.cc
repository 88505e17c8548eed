// The sample title's questions about hardware the system does not have: the video mode and the
// video capabilities (the latter through an import thunk of its image, as titles reach most
// system-library exports), a voice object and the party's users. Each answer is reported through
// the system's debug output.

#include "sample_title.h"

namespace sample {

namespace {

// The frame of kDeviceChecks (offsets from r1):
//   +16 the report's text (up to 80 bytes)  +96 the video capabilities' answer
//   +112 the video mode record (48 bytes)  +160 the voice object's out word
//   +164 the party's user count  +168 the party's user list (16 bytes)
constexpr uint32_t kText = 16;
constexpr uint32_t kCapabilities = 96;
constexpr uint32_t kModeRecord = 112;
constexpr uint32_t kVoiceOut = 160;
constexpr uint32_t kPartyCount = 164;
constexpr uint32_t kPartyList = 168;
// The failed-checks bit of these checks.
constexpr uint32_t kFailed = 0x800000;

}  // namespace

PPC_FUNC(sub_82257400) {
  // mflr r12; stw r12,-8(r1); stwu r1,-256(r1); std r31,240(r1)
  PushFrame(ctx, base, 256);
  PPCStoreU64(base, ctx.r1.u32 + 240, ctx.r31.u64);
  // li r31,0  (the failed checks)
  ctx.r31.s64 = 0;

  // The mode record over other bytes: twelve words of 0xFFFFFFFF.
  for (uint32_t i = 0; i < 48; i += 4)
    PPCStoreU32(base, ctx.r1.u32 + kModeRecord + i, 0xFFFFFFFF);
  // addi r3,r1,112; bl __imp__XGetVideoMode  (no result: r3 keeps the record's address)
  ctx.r3.s64 = ctx.r1.s64 + kModeRecord;
  ctx.lr.u64 = 0x82257434;
  __imp__XGetVideoMode(ctx, base);
  if (ctx.r3.u32 != ctx.r1.u32 + kModeRecord)
    ctx.r31.u64 = ctx.r31.u64 | kFailed;
  // The reserved words come back zero.
  for (uint32_t i = 36; i < 48; i += 4) {
    if (PPCLoadU32(base, ctx.r1.u32 + kModeRecord + i) != 0)
      ctx.r31.u64 = ctx.r31.u64 | kFailed;
  }
  // "sample: xvmode" and the record's first six words: width, height, interlaced, widescreen,
  // high definition and the refresh rate's bits
  PPCStoreU32(base, ctx.r1.u32 + kText + 0, 0x73616D70);   // "samp"
  PPCStoreU32(base, ctx.r1.u32 + kText + 4, 0x6C653A20);   // "le: "
  PPCStoreU32(base, ctx.r1.u32 + kText + 8, 0x78766D6F);   // "xvmo"
  PPCStoreU32(base, ctx.r1.u32 + kText + 12, 0x64650000);  // "de"
  // addi r3,r1,30; addi r4,r1,112; li r5,6; bl 0x82252600
  ctx.r3.s64 = ctx.r1.s64 + kText + 14;
  ctx.r4.s64 = ctx.r1.s64 + kModeRecord;
  ctx.r5.s64 = 6;
  ctx.lr.u64 = 0x82257488;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + kText;
  ctx.lr.u64 = 0x82257490;
  __imp__OutputDebugStringA(ctx, base);

  // XGetVideoCapabilities through the image's import thunk:
  // lis r11,-32219; ori r11,r11,0x77F0; mtctr r11; bctrl  (r3 as the guest had it before)
  ctx.r3.u64 = 0xFFFFFFFF;  // what the guest had in r3: the answer replaces it
  ctx.r11.u64 = kVideoCapabilitiesThunk;
  ctx.ctr.u64 = ctx.r11.u64;
  ctx.lr.u64 = 0x822574A4;
  CallIndirect(ctx, base, ctx.ctr.u32);
  PPCStoreU32(base, ctx.r1.u32 + kCapabilities, ctx.r3.u32);
  CallReportValue(ctx, base, 0x78766361, 0x70732020, ctx.r3.u64, 0x822574B4);  // "xvcaps  "
  if (PPCLoadU32(base, ctx.r1.u32 + kCapabilities) != 0)
    ctx.r31.u64 = ctx.r31.u64 | kFailed;

  // XamVoiceCreate(0, 0, r1+160) over an out word of 0xFFFFFFFF: refused, the word zeroed
  PPCStoreU32(base, ctx.r1.u32 + kVoiceOut, 0xFFFFFFFF);
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + kVoiceOut;
  ctx.lr.u64 = 0x822574D0;
  __imp__XamVoiceCreate(ctx, base);
  CallReportValue(ctx, base, 0x766F6963, 0x65202020, ctx.r3.u64, 0x822574E0);  // "voice   "
  if (ctx.r3.u32 != 5)
    ctx.r31.u64 = ctx.r31.u64 | kFailed;
  CallReportValue(ctx, base, 0x766F626A, 0x65637420, PPCLoadU32(base, ctx.r1.u32 + kVoiceOut),
                  0x822574F0);  // "vobject "
  if (PPCLoadU32(base, ctx.r1.u32 + kVoiceOut) != 0)
    ctx.r31.u64 = ctx.r31.u64 | kFailed;

  // XamPartyGetUserList(r1+168, r1+164): no party; the count stays as the title set it
  PPCStoreU32(base, ctx.r1.u32 + kPartyCount, 0x4D);
  ctx.r3.s64 = ctx.r1.s64 + kPartyList;
  ctx.r4.s64 = ctx.r1.s64 + kPartyCount;
  ctx.lr.u64 = 0x82257510;
  __imp__XamPartyGetUserList(ctx, base);
  CallReportValue(ctx, base, 0x70617274, 0x79202020, ctx.r3.u64, 0x82257520);  // "party   "
  if (ctx.r3.u64 != 0x807D0003 || PPCLoadU32(base, ctx.r1.u32 + kPartyCount) != 0x4D)
    ctx.r31.u64 = ctx.r31.u64 | kFailed;

  // "sample: devices <failed checks>"
  CallReportValue(ctx, base, 0x64657669, 0x63657320, ctx.r31.u64, 0x82257540);  // "devices "

  // mr r3,r31; ld r31,240(r1); addi r1,r1,256; lwz r12,-8(r1); mtlr r12; blr
  ctx.r3.u64 = ctx.r31.u64;
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 240);
  PopFrame(ctx, base, 256);
}

}  // namespace sample
