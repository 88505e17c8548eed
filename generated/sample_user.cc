// The sample title's user checks: who is signed in, the profile's XUID and name, two default
// settings, a counter the title keeps in a title setting (one higher in every run), the
// achievements of its own data block in batches of five, and the sign-in dialog's notifications.

#include "sample_title.h"

namespace sample {

// The frame of kUserChecks (offsets from r1):
//   +84 the ninth argument word of the profile read  +96 XUID (8 bytes)  +104 name (16 bytes)
//   +120 enumerator handle  +124 its buffer size  +128 item count  +132 listener handle
//   +136 notification id  +140 parameter  +144 notifications taken  +160 the report line
//   +256 the enumeration buffer (5 x 500 bytes)
namespace {
constexpr uint32_t kFrameSize = 3072;
constexpr uint32_t kNinthArgument = 84;
constexpr uint32_t kXuid = 96;
constexpr uint32_t kName = 104;
constexpr uint32_t kHandle = 120;
constexpr uint32_t kBufferSize = 124;
constexpr uint32_t kItemCount = 128;
constexpr uint32_t kListener = 132;
constexpr uint32_t kId = 136;
constexpr uint32_t kParam = 140;
constexpr uint32_t kTaken = 144;
constexpr uint32_t kLine = 160;
constexpr uint32_t kItems = 256;
constexpr uint32_t kSavedR31 = 3056;

// The image data block kUserData: +0x00 setting ids, +0x10 the size word, +0x20 the write record
// (40 bytes), +0x50 the counter, +0x100 the read buffer (8 + 40 + 1000 bytes).
constexpr uint32_t kIds = kUserData;
constexpr uint32_t kSizeWord = kUserData + 0x10;
constexpr uint32_t kWriteRecord = kUserData + 0x20;
constexpr uint32_t kCounter = kUserData + 0x50;
constexpr uint32_t kReadBuffer = kUserData + 0x100;

constexpr uint32_t kFailed = 0x200000;

// XamUserReadProfileSettings(0, 0, 0, 0, count, kIds, kSizeWord, kReadBuffer, 0) with the size
// word set to `size`.
void ReadSettings(PPCContext& ctx, uint8_t* base, uint32_t count, uint32_t size,
                  uint32_t return_address) {
  PPCStoreU32(base, kSizeWord, size);
  PPCStoreU32(base, ctx.r1.u32 + kNinthArgument, 0);
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.u64 = count;
  ctx.r8.u64 = kIds;
  ctx.r9.u64 = kSizeWord;
  ctx.r10.u64 = kReadBuffer;
  ctx.lr.u64 = return_address;
  __imp__XamUserReadProfileSettings(ctx, base);
}

// "sample: ach " and the low bytes of the big-endian UTF-16 text at `text`, through
// OutputDebugStringA.
void ReportLabel(PPCContext& ctx, uint8_t* base, uint32_t text, uint32_t return_address) {
  const uint32_t line = ctx.r1.u32 + kLine;
  PPCStoreU32(base, line, 0x73616D70);      // "samp"
  PPCStoreU32(base, line + 4, 0x6C653A20);  // "le: "
  PPCStoreU32(base, line + 8, 0x61636820);  // "ach "
  uint32_t at = line + 12;
  for (uint32_t i = 0; text != 0 && i < 64; ++i) {
    const uint16_t unit = PPCLoadU16(base, text + i * 2);
    if (unit == 0)
      break;
    PPCStoreU8(base, at++, static_cast<uint8_t>(unit));
  }
  PPCStoreU8(base, at, 0);
  ctx.r3.u64 = line;
  ctx.lr.u64 = return_address;
  __imp__OutputDebugStringA(ctx, base);
}
}  // namespace

PPC_FUNC(sub_82257000) {
  // mflr r12; stw r12,-8(r1); stwu r1,-3072(r1); std r31,3056(r1); li r31,0
  PushFrame(ctx, base, kFrameSize);
  PPCStoreU64(base, ctx.r1.u32 + kSavedR31, ctx.r31.u64);
  ctx.r31.s64 = 0;

  // Who is signed in: XamUserGetSigninState(0), XamUserGetXUID(0, 1, r1+96),
  // XamUserGetName(0, r1+104, 16).
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82257030;
  __imp__XamUserGetSigninState(ctx, base);
  CallReportValue(ctx, base, 0x7369676E, 0x696E2020, ctx.r3.u64, 0x82257040);  // "signin  "
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 1;
  ctx.r5.s64 = ctx.r1.s64 + kXuid;
  ctx.lr.u64 = 0x82257050;
  __imp__XamUserGetXUID(ctx, base);
  CallReportValue(ctx, base, 0x78756964, 0x20202020, ctx.r3.u32, 0x82257060);  // "xuid    "
  CallReportValue(ctx, base, 0x78756964, 0x68692020, PPCLoadU32(base, ctx.r1.u32 + kXuid),
                  0x82257070);  // "xuidhi  "
  CallReportValue(ctx, base, 0x78756964, 0x6C6F2020, PPCLoadU32(base, ctx.r1.u32 + kXuid + 4),
                  0x82257080);  // "xuidlo  "
  ctx.r3.s64 = 0;
  ctx.r4.s64 = ctx.r1.s64 + kName;
  ctx.r5.s64 = 16;
  ctx.lr.u64 = 0x82257090;
  __imp__XamUserGetName(ctx, base);
  CallReportValue(ctx, base, 0x6E616D65, 0x20202020, PPCLoadU32(base, ctx.r1.u32 + kName),
                  0x822570A0);  // "name    ": the name's first four bytes

  // Two default settings: 0x10040003 and 0x10040006 (88 bytes: header and two records).
  PPCStoreU32(base, kIds, 0x10040003);
  PPCStoreU32(base, kIds + 4, 0x10040006);
  ReadSettings(ctx, base, 2, 88, 0x822570C0);
  CallReportValue(ctx, base, 0x70726F66, 0x72642020, ctx.r3.u64, 0x822570D0);  // "profrd  "
  if (ctx.r3.u32 != 0)
    ctx.r31.u64 = ctx.r31.u64 | kFailed;
  CallReportValue(ctx, base, 0x73657430, 0x30303320, PPCLoadU32(base, kReadBuffer + 40),
                  0x822570E0);  // "set0003 "
  CallReportValue(ctx, base, 0x73657430, 0x30303620, PPCLoadU32(base, kReadBuffer + 80),
                  0x822570F0);  // "set0006 "

  // The run counter in title setting 0x63E83FFF (a byte string with a 1000-byte reserve): read
  // it, add one, write it back.
  PPCStoreU32(base, kIds, 0x63E83FFF);
  ReadSettings(ctx, base, 1, 1048, 0x82257110);
  CallReportValue(ctx, base, 0x63747272, 0x65616420, ctx.r3.u64, 0x82257120);  // "ctrread "
  uint32_t counter = 0;
  // A stored value: source 2 (title setting) and at least four payload bytes.
  if (ctx.r3.u32 == 0 && PPCLoadU32(base, kReadBuffer + 8) == 2 &&
      PPCLoadU32(base, kReadBuffer + 40) >= 4) {
    counter = PPCLoadU32(base, PPCLoadU32(base, kReadBuffer + 44));
  }
  PPCStoreU32(base, kCounter, counter + 1);
  for (uint32_t i = 0; i < 40; i += 4)
    PPCStoreU32(base, kWriteRecord + i, 0);
  PPCStoreU32(base, kWriteRecord + 16, 0x63E83FFF);
  PPCStoreU8(base, kWriteRecord + 24, 6);
  PPCStoreU32(base, kWriteRecord + 32, 4);
  PPCStoreU32(base, kWriteRecord + 36, kCounter);
  // XamUserWriteProfileSettings(0, 0, 1, kWriteRecord, 0)
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 1;
  ctx.r6.u64 = kWriteRecord;
  ctx.r7.s64 = 0;
  ctx.lr.u64 = 0x82257180;
  __imp__XamUserWriteProfileSettings(ctx, base);
  CallReportValue(ctx, base, 0x63747277, 0x72202020, ctx.r3.u64, 0x82257190);  // "ctrwr   "
  if (ctx.r3.u32 != 0)
    ctx.r31.u64 = ctx.r31.u64 | kFailed;
  CallReportValue(ctx, base, 0x636F756E, 0x74657220, PPCLoadU32(base, kCounter),
                  0x822571A0);  // "counter "

  // The achievements with their labels, five a batch:
  // XamUserCreateAchievementEnumerator(0, 0, 0, 1, 0, 5, r1+124, r1+120)
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 1;
  ctx.r7.s64 = 0;
  ctx.r8.s64 = 5;
  ctx.r9.s64 = ctx.r1.s64 + kBufferSize;
  ctx.r10.s64 = ctx.r1.s64 + kHandle;
  ctx.lr.u64 = 0x822571D0;
  __imp__XamUserCreateAchievementEnumerator(ctx, base);
  CallReportValue(ctx, base, 0x61636865, 0x6E756D20, ctx.r3.u64, 0x822571E0);  // "achenum "
  if (ctx.r3.u32 != 0) {
    ctx.r31.u64 = ctx.r31.u64 | kFailed;
    goto loc_signin_ui;
  }
  CallReportValue(ctx, base, 0x61636873, 0x697A6520, PPCLoadU32(base, ctx.r1.u32 + kBufferSize),
                  0x822571F0);  // "achsize "
loc_next_batch:
  // XamEnumerate(handle, 0, r1+256, size, r1+128, 0)
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kHandle);
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + kItems;
  ctx.r6.u64 = PPCLoadU32(base, ctx.r1.u32 + kBufferSize);
  ctx.r7.s64 = ctx.r1.s64 + kItemCount;
  ctx.r8.s64 = 0;
  ctx.lr.u64 = 0x82257220;
  __imp__XamEnumerate(ctx, base);
  if (ctx.r3.u32 != 0) {
    CallReportValue(ctx, base, 0x61636865, 0x6E642020, ctx.r3.u64, 0x82257230);  // "achend  "
    goto loc_close_enumerator;
  }
  CallReportValue(ctx, base, 0x61636862, 0x61742020, PPCLoadU32(base, ctx.r1.u32 + kItemCount),
                  0x82257240);  // "achbat  "
  for (uint32_t i = 0; i < PPCLoadU32(base, ctx.r1.u32 + kItemCount) && i < 5; ++i) {
    // The record's label address (+4), its text in the area after the batch's records.
    ReportLabel(ctx, base, PPCLoadU32(base, ctx.r1.u32 + kItems + i * 36 + 4), 0x82257260);
  }
  goto loc_next_batch;
loc_close_enumerator:
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kHandle);
  ctx.lr.u64 = 0x82257280;
  __imp__CloseHandle(ctx, base);

loc_signin_ui:
  // The sign-in dialog, heard through a listener of its own: XamNotifyCreateListener(1, 0),
  // XamShowSigninUI(0, 0), then every notification the listener holds.
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x822572A0;
  __imp__XamNotifyCreateListener(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + kListener, ctx.r3.u32);
  PPCStoreU32(base, ctx.r1.u32 + kTaken, 0);
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x822572B0;
  __imp__XamShowSigninUI(ctx, base);
  CallReportValue(ctx, base, 0x7369676E, 0x75692020, ctx.r3.u64, 0x822572C0);  // "signui  "
loc_next_notification:
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kListener);
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + kId;
  ctx.r6.s64 = ctx.r1.s64 + kParam;
  ctx.lr.u64 = 0x822572E0;
  __imp__XNotifyGetNext(ctx, base);
  if (ctx.r3.u32 != 0) {
    // "signote " with the id in the upper half and the parameter in the lower
    CallReportValue(ctx, base, 0x7369676E, 0x6F746520,
                    (PPCLoadU32(base, ctx.r1.u32 + kId) << 16) |
                        (PPCLoadU32(base, ctx.r1.u32 + kParam) & 0xFFFF),
                    0x82257300);
    PPCStoreU32(base, ctx.r1.u32 + kTaken, PPCLoadU32(base, ctx.r1.u32 + kTaken) + 1);
    goto loc_next_notification;
  }
  if (PPCLoadU32(base, ctx.r1.u32 + kTaken) < 2)
    ctx.r31.u64 = ctx.r31.u64 | kFailed;
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kListener);
  ctx.lr.u64 = 0x82257320;
  __imp__CloseHandle(ctx, base);

  CallReportValue(ctx, base, 0x75736572, 0x63686B20, ctx.r31.u64, 0x82257330);  // "userchk "
  // mr r3,r31; ld r31,3056(r1); addi r1,r1,3072; lwz r12,-8(r1); mtlr r12; blr
  ctx.r3.u64 = ctx.r31.u64;
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + kSavedR31);
  PopFrame(ctx, base, kFrameSize);
}

}  // namespace sample
