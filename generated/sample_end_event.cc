// The sample title's end event: a guest thread that waits, through the kernel's exports, on the
// named event "sample.end" for as long as the title runs. The main function starts it before its
// frames and sets the event once they are done, so anything that looks at the title's threads in
// between (a freeze report, an exit snapshot) sees a guest thread in a named-event wait.

#include "sample_title.h"

namespace sample {

namespace {

// The block kEndEventBlock in the image's data, big-endian words:
constexpr uint32_t kEvent = 0;        // the event's handle
constexpr uint32_t kThread = 4;       // the waiter's handle
constexpr uint32_t kName = 8;         // "sample.end"
constexpr uint32_t kAnsi = 24;        // X_ANSI_STRING
constexpr uint32_t kAttributes = 32;  // X_OBJECT_ATTRIBUTES (12 bytes)
constexpr uint32_t kDone = 44;        // set by the waiter once it has reported
constexpr uint32_t kDelay = 48;       // 1 ms, relative (be64)

}  // namespace

// kEndEventStart: creates the event (manual reset, not signalled) and the waiter.
PPC_FUNC(sub_82255000) {
  PushFrame(ctx, base, 96);
  // The name, its counted string and the attributes that carry it.
  PPCStoreU32(base, kEndEventBlock + kEvent, 0);
  PPCStoreU32(base, kEndEventBlock + kThread, 0);
  PPCStoreU32(base, kEndEventBlock + kName, 0x73616D70);      // "samp"
  PPCStoreU32(base, kEndEventBlock + kName + 4, 0x6C652E65);  // "le.e"
  PPCStoreU16(base, kEndEventBlock + kName + 8, 0x6E64);      // "nd"
  PPCStoreU8(base, kEndEventBlock + kName + 10, 0);
  PPCStoreU32(base, kEndEventBlock + kAnsi, 0x000A000A);  // length and maximum 10
  PPCStoreU32(base, kEndEventBlock + kAnsi + 4, kEndEventBlock + kName);
  PPCStoreU32(base, kEndEventBlock + kAttributes, 0);
  PPCStoreU32(base, kEndEventBlock + kAttributes + 4, kEndEventBlock + kAnsi);
  PPCStoreU32(base, kEndEventBlock + kAttributes + 8, 0);
  PPCStoreU32(base, kEndEventBlock + kDone, 0);
  // NtCreateEvent(&event, attributes, 0 (manual reset), 0 (not signalled))
  ctx.r3.u64 = kEndEventBlock + kEvent;
  ctx.r4.u64 = kEndEventBlock + kAttributes;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82255060;
  __imp__NtCreateEvent(ctx, base);
  // cmpwi cr6,r3,0; bne cr6,done  (no event, no waiter)
  if (ctx.r3.s32 != 0)
    goto loc_82255090;
  // ExCreateThread(&thread, 0, 0, 0, kEndEventWaiter, the event's handle, 0)
  ctx.r3.u64 = kEndEventBlock + kThread;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.u64 = kEndEventWaiter;
  ctx.r8.u64 = PPCLoadU32(base, kEndEventBlock + kEvent);
  ctx.r9.s64 = 0;
  ctx.lr.u64 = 0x8225508C;
  __imp__ExCreateThread(ctx, base);
loc_82255090:
  PopFrame(ctx, base, 96);
  return;
}

// kEndEventWaiter: waits on the event at r3 without a time-out, reports its end and sets the
// block's done word.
PPC_FUNC(sub_82255100) {
  PushFrame(ctx, base, 96);
  // li r4,1; li r5,0; li r6,0; bl __imp__NtWaitForSingleObjectEx  (not alertable, no time-out)
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82255118;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  // Reports "sample: end wait <the wait's answer>".
  ctx.r5.u64 = ctx.r3.u32;
  ctx.r3.u64 = 0x656E6477;  // "endw"
  ctx.r4.u64 = 0x61697420;  // "ait "
  ctx.lr.u64 = 0x82255130;
  sub_822513A0(ctx, base);
  // li r11,1; 1: lwarx r10,kDone; stwcx. r11,kDone; bne- 1b  (the main thread polls the word;
  // the thread's own handle goes with it when it returns)
  do {
    ctx.r10.u64 = PPCLoadReserved32(base, kEndEventBlock + kDone);
  } while (!PPCStoreConditional32(base, kEndEventBlock + kDone, ctx.r10.u32, 1));
  ctx.r3.s64 = 0;
  PopFrame(ctx, base, 96);
  return;
}

// kEndEventRelease: sets the event, waits until the waiter has reported and closes the event.
// The waiter's handle is not closed: it goes with the thread when the thread returns.
PPC_FUNC(sub_82255180) {
  PushFrame(ctx, base, 96);
  // lwz r3,kEvent; cmpwi cr6,r3,0; beq cr6,done
  ctx.r3.u64 = PPCLoadU32(base, kEndEventBlock + kEvent);
  if (ctx.r3.u32 == 0)
    goto loc_82255200;
  // NtSetEvent(event, 0)
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x822551A0;
  __imp__NtSetEvent(ctx, base);
  PPCStoreU32(base, kEndEventBlock + kDelay, 0xFFFFFFFF);
  PPCStoreU32(base, kEndEventBlock + kDelay + 4, static_cast<uint32_t>(-10000));
loc_822551A8:
  // lwz r11,kThread; cmpwi cr6,r11,0; beq: no waiter was made
  if (PPCLoadU32(base, kEndEventBlock + kThread) == 0)
    goto loc_822551E0;
  // lwarx r11,kDone; cmpwi cr6,r11,0; bne: the waiter has reported
  if (PPCLoadReserved32(base, kEndEventBlock + kDone) != 0)
    goto loc_822551E0;
  // li r3,1; li r4,0; addi r5,kDelay; bl __imp__KeDelayExecutionThread; b loop
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.u64 = kEndEventBlock + kDelay;
  ctx.lr.u64 = 0x822551D4;
  __imp__KeDelayExecutionThread(ctx, base);
  goto loc_822551A8;
loc_822551E0:
  PPCStoreU32(base, kEndEventBlock + kThread, 0);
  ctx.r3.u64 = PPCLoadU32(base, kEndEventBlock + kEvent);
  ctx.lr.u64 = 0x822551EC;
  __imp__CloseHandle(ctx, base);
  PPCStoreU32(base, kEndEventBlock + kEvent, 0);
loc_82255200:
  PopFrame(ctx, base, 96);
  return;
}

}  // namespace sample
