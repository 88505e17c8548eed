// The sample title's app messages and notifications: it creates a system-area listener and drains
// what the system queued at start, asks the online service app for its logon id once directly and
// once through an overlapped request with an event and a completion routine of its own, waits,
// lets the routine run at an alertable sleep and reads the request's result back.

#include "sample_title.h"

namespace sample {

// The frame of kMessageChecks (offsets from r1):
//   +96 listener handle  +100 notification id  +104 parameter  +108 notifications taken
//   +112 message record (the logon id word)  +120 event handle  +124 result length
//   +128 X_OVERLAPPED (28 bytes), followed by what the completion routine leaves: +156 its
//   result, +160 its length, +164 its call count  +168 the sleep's interval (8 bytes)
namespace {
constexpr uint32_t kListener = 96;
constexpr uint32_t kId = 100;
constexpr uint32_t kParam = 104;
constexpr uint32_t kTaken = 108;
constexpr uint32_t kRecord = 112;
constexpr uint32_t kEvent = 120;
constexpr uint32_t kLength = 124;
constexpr uint32_t kOverlapped = 128;
constexpr uint32_t kRoutineResult = 156;
constexpr uint32_t kRoutineCalls = 164;
constexpr uint32_t kInterval = 168;
}  // namespace

PPC_FUNC(sub_82255800) {
  // mflr r12; stw r12,-8(r1); stwu r1,-256(r1); std r31,240(r1)
  PushFrame(ctx, base, 256);
  PPCStoreU64(base, ctx.r1.u32 + 240, ctx.r31.u64);
  // li r31,0  (the failed checks)
  ctx.r31.s64 = 0;

  // li r3,1; li r4,0; bl __imp__XamNotifyCreateListener; stw r3,96(r1)  (area 0, version 0)
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x82255824;
  __imp__XamNotifyCreateListener(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + kListener, ctx.r3.u32);
  PPCStoreU32(base, ctx.r1.u32 + kTaken, 0);
loc_82255830:
  // lwz r3,96(r1); li r4,0; addi r5,r1,100; addi r6,r1,104; bl __imp__XNotifyGetNext
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kListener);
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + kId;
  ctx.r6.s64 = ctx.r1.s64 + kParam;
  ctx.lr.u64 = 0x82255844;
  __imp__XNotifyGetNext(ctx, base);
  // cmpwi cr6,r3,0; beq cr6,0x82255890
  if (ctx.r3.u32 == 0)
    goto loc_82255890;
  // "notify  " with the id in the upper half and the parameter in the lower
  CallReportValue(
      ctx, base, 0x6E6F7469, 0x66792020,
      (PPCLoadU32(base, ctx.r1.u32 + kId) << 16) | (PPCLoadU32(base, ctx.r1.u32 + kParam) & 0xFFFF),
      0x82255870);
  // lwz r11,108(r1); addi r11,r11,1; stw r11,108(r1); b 0x82255830
  PPCStoreU32(base, ctx.r1.u32 + kTaken, PPCLoadU32(base, ctx.r1.u32 + kTaken) + 1);
  goto loc_82255830;
loc_82255890:
  // "drained " with the count; eight are queued for the first such listener
  CallReportValue(ctx, base, 0x64726169, 0x6E656420, PPCLoadU32(base, ctx.r1.u32 + kTaken),
                  0x822558A0);
  if (ctx.r3.u32 != 8)
    ctx.r31.u64 = ctx.r31.u64 | 0x20000;

  // The logon id, asked directly: XMsgInProcessCall(0xFC, 0x00058004, r1+112, 4)
  PPCStoreU32(base, ctx.r1.u32 + kRecord, 0);
  ctx.r3.s64 = 0xFC;
  ctx.r4.s64 = 0x00058004;
  ctx.r5.s64 = ctx.r1.s64 + kRecord;
  ctx.r6.s64 = 4;
  ctx.lr.u64 = 0x822558C4;
  __imp__XMsgInProcessCall(ctx, base);
  CallReportValue(ctx, base, 0x6D736773, 0x796E6320, ctx.r3.u64, 0x822558D4);  // "msgsync "
  CallReportValue(ctx, base, 0x6C6F676F, 0x6E696420, PPCLoadU32(base, ctx.r1.u32 + kRecord),
                  0x822558E4);  // "logonid "
  if (PPCLoadU32(base, ctx.r1.u32 + kRecord) != 1)
    ctx.r31.u64 = ctx.r31.u64 | 0x20000;

  // addi r3,r1,120; li r4,0; li r5,0; li r6,0; bl __imp__NtCreateEvent  (manual reset, unset)
  ctx.r3.s64 = ctx.r1.s64 + kEvent;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82255900;
  __imp__NtCreateEvent(ctx, base);
  // The record: zero but for the event (+12) and the completion routine (+16); then the
  // routine's own words.
  for (uint32_t i = 0; i < 40; i += 4)
    PPCStoreU32(base, ctx.r1.u32 + kOverlapped + i, 0);
  PPCStoreU32(base, ctx.r1.u32 + kOverlapped + 12, PPCLoadU32(base, ctx.r1.u32 + kEvent));
  PPCStoreU32(base, ctx.r1.u32 + kOverlapped + 16, kMessageCompletion);
  PPCStoreU32(base, ctx.r1.u32 + kRecord, 0);
  // XMsgStartIORequest(0xFC, 0x00058004, r1+128, r1+112, 4): 997, the record already complete
  ctx.r3.s64 = 0xFC;
  ctx.r4.s64 = 0x00058004;
  ctx.r5.s64 = ctx.r1.s64 + kOverlapped;
  ctx.r6.s64 = ctx.r1.s64 + kRecord;
  ctx.r7.s64 = 4;
  ctx.lr.u64 = 0x82255940;
  __imp__XMsgStartIORequest(ctx, base);
  CallReportValue(ctx, base, 0x6D736769, 0x6F202020, ctx.r3.u64, 0x82255950);  // "msgio   "
  if (ctx.r3.u32 != 997)
    ctx.r31.u64 = ctx.r31.u64 | 0x20000;

  // lwz r3,120(r1); li r4,1; li r5,0; li r6,0; bl __imp__NtWaitForSingleObjectEx
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kEvent);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82255968;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  CallReportValue(ctx, base, 0x6D736777, 0x61697420, ctx.r3.u64, 0x82255978);  // "msgwait "
  // The event is set and the wait did not run the queued routine; an alertable sleep of 1 ms
  // runs it first: li r3,1; li r4,1; addi r5,r1,168; bl __imp__KeDelayExecutionThread
  PPCStoreU64(base, ctx.r1.u32 + kInterval, static_cast<uint64_t>(-10000));
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 1;
  ctx.r5.s64 = ctx.r1.s64 + kInterval;
  ctx.lr.u64 = 0x82255994;
  __imp__KeDelayExecutionThread(ctx, base);
  CallReportValue(ctx, base, 0x6D736761, 0x70632020, ctx.r3.u64, 0x822559A4);  // "msgapc  "
  if (PPCLoadU32(base, ctx.r1.u32 + kRoutineCalls) != 1 ||
      PPCLoadU32(base, ctx.r1.u32 + kRoutineResult) != 0)
    ctx.r31.u64 = ctx.r31.u64 | 0x20000;

  // XamGetOverlappedResult(r1+128, r1+124, 0)
  ctx.r3.s64 = ctx.r1.s64 + kOverlapped;
  ctx.r4.s64 = ctx.r1.s64 + kLength;
  ctx.r5.s64 = 0;
  ctx.lr.u64 = 0x822559C0;
  __imp__XamGetOverlappedResult(ctx, base);
  CallReportValue(ctx, base, 0x6D736772, 0x65732020, ctx.r3.u64, 0x822559D0);  // "msgres  "
  if (ctx.r3.u32 != 0 || PPCLoadU32(base, ctx.r1.u32 + kRecord) != 1)
    ctx.r31.u64 = ctx.r31.u64 | 0x20000;

  // mr r3,r31; ld r31,240(r1); addi r1,r1,256; lwz r12,-8(r1); mtlr r12; blr
  ctx.r3.u64 = ctx.r31.u64;
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 240);
  PopFrame(ctx, base, 256);
}

// The completion routine (r3 result, r4 length, r5 the record): keeps the result and length
// after the record, counts its calls there and reports "msgcall " with the result.
PPC_FUNC(sub_82255A00) {
  PushFrame(ctx, base, 128);
  // stw r3,28(r5); stw r4,32(r5); lwz r11,36(r5); addi r11,r11,1; stw r11,36(r5)
  PPCStoreU32(base, ctx.r5.u32 + 28, ctx.r3.u32);
  PPCStoreU32(base, ctx.r5.u32 + 32, ctx.r4.u32);
  PPCStoreU32(base, ctx.r5.u32 + 36, PPCLoadU32(base, ctx.r5.u32 + 36) + 1);
  CallReportValue(ctx, base, 0x6D736763, 0x616C6C20, ctx.r3.u64, 0x82255A2C);  // "msgcall "
  PopFrame(ctx, base, 128);
}

}  // namespace sample
