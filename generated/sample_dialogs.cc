// The sample title's system dialogs: it asks the player a yes/no question through the system
// message box with an overlapped record and waits on the record's event, then asks for a name
// through the on-screen keyboard synchronously, and reports both answers.

#include "sample_title.h"

namespace sample {

// The frame of kDialogChecks (offsets from r1): +84 the message box's ninth argument (its
// overlapped record); +96 event handle; +100 the box's result word; +104 the button array (two
// words); +112 X_OVERLAPPED (28 bytes); +144 the texts, UTF-16: title, question, the two labels,
// the keyboard's default text and title; +224 the keyboard's buffer (32 units); +288 a report
// line.
namespace {
constexpr uint32_t kStackRecord = 0x54;
constexpr uint32_t kEvent = 96;
constexpr uint32_t kButton = 100;
constexpr uint32_t kButtons = 104;
constexpr uint32_t kOverlapped = 112;
constexpr uint32_t kBoxTitle = 144;
constexpr uint32_t kBoxText = 160;
constexpr uint32_t kLabelYes = 184;
constexpr uint32_t kLabelNo = 192;
constexpr uint32_t kDefaultName = 200;
constexpr uint32_t kNameTitle = 208;
constexpr uint32_t kNameBuffer = 224;
constexpr uint32_t kNameUnits = 32;
constexpr uint32_t kLine = 288;

// Stores `text` as big-endian UTF-16 with its zero unit (sth of each unit).
void StoreWide(uint8_t* base, uint32_t address, const char* text) {
  for (; *text != '\0'; ++text, address += 2)
    PPCStoreU16(base, address, static_cast<uint8_t>(*text));
  PPCStoreU16(base, address, 0);
}
}  // namespace

PPC_FUNC(sub_82257C00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-384(r1); std r31,368(r1)
  PushFrame(ctx, base, 384);
  PPCStoreU64(base, ctx.r1.u32 + 368, ctx.r31.u64);
  // li r31,0  (the failed checks)
  ctx.r31.s64 = 0;

  StoreWide(base, ctx.r1.u32 + kBoxTitle, "Sample");
  StoreWide(base, ctx.r1.u32 + kBoxText, "Continue?");
  StoreWide(base, ctx.r1.u32 + kLabelYes, "Yes");
  StoreWide(base, ctx.r1.u32 + kLabelNo, "No");
  StoreWide(base, ctx.r1.u32 + kDefaultName, "qov");
  StoreWide(base, ctx.r1.u32 + kNameTitle, "Name");
  PPCStoreU32(base, ctx.r1.u32 + kButtons, ctx.r1.u32 + kLabelYes);
  PPCStoreU32(base, ctx.r1.u32 + kButtons + 4, ctx.r1.u32 + kLabelNo);

  // addi r3,r1,96; li r4,0; li r5,0; li r6,0; bl __imp__NtCreateEvent  (manual reset, unset)
  ctx.r3.s64 = ctx.r1.s64 + kEvent;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82257C50;
  __imp__NtCreateEvent(ctx, base);
  // The record: zero but for the event (+12).
  for (uint32_t i = 0; i < 28; i += 4)
    PPCStoreU32(base, ctx.r1.u32 + kOverlapped + i, 0);
  PPCStoreU32(base, ctx.r1.u32 + kOverlapped + 12, PPCLoadU32(base, ctx.r1.u32 + kEvent));
  PPCStoreU32(base, ctx.r1.u32 + kButton, 0xFFFFFFFF);

  // XamShowMessageBoxUI(0, title, text, 2, buttons, 0, 0, r1+100), the record at r1+0x54
  PPCStoreU32(base, ctx.r1.u32 + kStackRecord, ctx.r1.u32 + kOverlapped);
  ctx.r3.s64 = 0;
  ctx.r4.s64 = ctx.r1.s64 + kBoxTitle;
  ctx.r5.s64 = ctx.r1.s64 + kBoxText;
  ctx.r6.s64 = 2;
  ctx.r7.s64 = ctx.r1.s64 + kButtons;
  ctx.r8.s64 = 0;
  ctx.r9.s64 = 0;
  ctx.r10.s64 = ctx.r1.s64 + kButton;
  ctx.lr.u64 = 0x82257CA0;
  __imp__XamShowMessageBoxUI(ctx, base);
  CallReportValue(ctx, base, 0x6D736762, 0x6F782020, ctx.r3.u64, 0x82257CB0);  // "msgbox  "
  if (ctx.r3.u32 != 997)
    ctx.r31.u64 = ctx.r31.u64 | 0x80000;

  // lwz r3,96(r1); li r4,1; li r5,0; li r6,0; bl __imp__NtWaitForSingleObjectEx
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kEvent);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82257CC8;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  CallReportValue(ctx, base, 0x626F7877, 0x61697420, ctx.r3.u64, 0x82257CD8);  // "boxwait "
  CallReportValue(ctx, base, 0x626F7872, 0x65732020, PPCLoadU32(base, ctx.r1.u32 + kOverlapped),
                  0x82257CE8);  // "boxres  "
  CallReportValue(ctx, base, 0x62757474, 0x6F6E2020, PPCLoadU32(base, ctx.r1.u32 + kButton),
                  0x82257CF8);  // "button  "
  if (PPCLoadU32(base, ctx.r1.u32 + kOverlapped) != 0 || PPCLoadU32(base, ctx.r1.u32 + kButton) > 1)
    ctx.r31.u64 = ctx.r31.u64 | 0x80000;

  // XamShowKeyboardUI(0, 0, default, title, 0, buffer, 32, 0): synchronous
  for (uint32_t i = 0; i < kNameUnits * 2; i += 4)
    PPCStoreU32(base, ctx.r1.u32 + kNameBuffer + i, 0);
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + kDefaultName;
  ctx.r6.s64 = ctx.r1.s64 + kNameTitle;
  ctx.r7.s64 = 0;
  ctx.r8.s64 = ctx.r1.s64 + kNameBuffer;
  ctx.r9.s64 = kNameUnits;
  ctx.r10.s64 = 0;
  ctx.lr.u64 = 0x82257D40;
  __imp__XamShowKeyboardUI(ctx, base);
  CallReportValue(ctx, base, 0x6B657962, 0x64202020, ctx.r3.u64, 0x82257D50);  // "keybd   "
  if (ctx.r3.u32 != 0)
    ctx.r31.u64 = ctx.r31.u64 | 0x80000;

  // "sample: name <the buffer's text>" through kAppendWideText
  const char* prefix = "sample: name ";
  uint32_t at = ctx.r1.u32 + kLine;
  for (; *prefix != '\0'; ++prefix, ++at)
    PPCStoreU8(base, at, static_cast<uint8_t>(*prefix));
  PPCStoreU8(base, at, 0);
  ctx.r3.u64 = at;
  ctx.r4.s64 = ctx.r1.s64 + kNameBuffer;
  ctx.lr.u64 = 0x82257D80;
  sub_82254300(ctx, base);
  ctx.r3.s64 = ctx.r1.s64 + kLine;
  ctx.lr.u64 = 0x82257D88;
  __imp__OutputDebugStringA(ctx, base);

  // mr r3,r31; ld r31,368(r1); addi r1,r1,384; lwz r12,-8(r1); mtlr r12; blr
  ctx.r3.u64 = ctx.r31.u64;
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 368);
  PopFrame(ctx, base, 384);
}

}  // namespace sample
