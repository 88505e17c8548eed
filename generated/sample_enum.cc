// The sample title's background tasks and enumerations: two tasks that signal events of the
// title's own, the music player's song enumerator read at once and through an overlapped request,
// and the rows of the content enumerators.

#include "sample_title.h"

namespace sample {

namespace {

// The frame of kEnumTaskChecks (offsets from r1):
//   +96 task events (2 words)  +104 task blocks (2 x {index, event})  +120 task handles (2)
//   +128 song enumerator  +132 item count  +136 X_OVERLAPPED (28)  +164 its event
//   +168 the overlapped result's length  +176 one song row (820)
constexpr uint32_t kTaskEvents = 96;
constexpr uint32_t kTaskBlocks = 104;
constexpr uint32_t kTaskHandles = 120;
constexpr uint32_t kSongs = 128;
constexpr uint32_t kItemCount = 132;
constexpr uint32_t kOverlapped = 136;
constexpr uint32_t kSongEvent = 164;
constexpr uint32_t kResultLength = 168;
constexpr uint32_t kSongRow = 176;
constexpr uint32_t kSongRowSize = 820;
// The failed-checks bit of these checks.
constexpr uint32_t kFailed = 0x40000;

// NtCreateEvent(r1 + offset, 0, 0, 0): a manual-reset event, not set.
void CreateEvent(PPCContext& ctx, uint8_t* base, uint32_t offset, uint32_t return_address) {
  ctx.r3.s64 = ctx.r1.s64 + offset;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = return_address;
  __imp__NtCreateEvent(ctx, base);
}

// NtWaitForSingleObjectEx(handle, 1, 0, 0): without a time-out.
void Wait(PPCContext& ctx, uint8_t* base, uint32_t handle, uint32_t return_address) {
  ctx.r3.u64 = handle;
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = return_address;
  __imp__NtWaitForSingleObjectEx(ctx, base);
}

void Close(PPCContext& ctx, uint8_t* base, uint32_t handle, uint32_t return_address) {
  ctx.r3.u64 = handle;
  ctx.lr.u64 = return_address;
  __imp__CloseHandle(ctx, base);
}

// XamEnumerate(handle, 0, r1 + 176, 820, r1 + 132, overlapped).
void EnumerateSongs(PPCContext& ctx, uint8_t* base, uint32_t overlapped, uint32_t return_address) {
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kSongs);
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + kSongRow;
  ctx.r6.s64 = kSongRowSize;
  ctx.r7.s64 = ctx.r1.s64 + kItemCount;
  ctx.r8.u64 = overlapped;
  ctx.lr.u64 = return_address;
  __imp__XamEnumerate(ctx, base);
}

}  // namespace

PPC_FUNC(sub_82255C00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-1024(r1); std r31,992(r1)
  PushFrame(ctx, base, 1024);
  PPCStoreU64(base, ctx.r1.u32 + 992, ctx.r31.u64);
  // li r31,0  (the failed checks)
  ctx.r31.s64 = 0;

  // Two tasks, each given {index, event}; each reports itself and sets its event.
  CreateEvent(ctx, base, kTaskEvents, 0x82255C24);
  CreateEvent(ctx, base, kTaskEvents + 4, 0x82255C38);
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t block = ctx.r1.u32 + kTaskBlocks + 8 * i;
    PPCStoreU32(base, block, i + 1);
    PPCStoreU32(base, block + 4, PPCLoadU32(base, ctx.r1.u32 + kTaskEvents + 4 * i));
    // lis r3,kTaskBody; addi r4,r1,104 + 8i; li r5,0; addi r6,r1,120 + 4i; bl
    // __imp__XamTaskSchedule
    ctx.r3.u64 = kTaskBody;
    ctx.r4.u64 = block;
    ctx.r5.s64 = 0;
    ctx.r6.s64 = ctx.r1.s64 + kTaskHandles + 4 * i;
    ctx.lr.u64 = 0x82255C70 + 0x20 * i;
    __imp__XamTaskSchedule(ctx, base);
    CallReportValue(ctx, base, 0x7461736B, 0x73636820, ctx.r3.u64,
                    0x82255C80 + 0x20 * i);  // "tasksch "
    if (ctx.r3.u32 != 0)
      ctx.r31.u64 = ctx.r31.u64 | kFailed;
  }
  CallReportValue(ctx, base, 0x7461736B, 0x68646C20, PPCLoadU32(base, ctx.r1.u32 + kTaskHandles),
                  0x82255CC4);  // "taskhdl "
  for (uint32_t i = 0; i < 2; ++i) {
    Wait(ctx, base, PPCLoadU32(base, ctx.r1.u32 + kTaskEvents + 4 * i), 0x82255CD8 + 0x10 * i);
    if (ctx.r3.u32 != 0)
      ctx.r31.u64 = ctx.r31.u64 | kFailed;
  }
  // The placeholder task handle closes nothing.
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kTaskHandles);
  ctx.lr.u64 = 0x82255D00;
  __imp__XamTaskCloseHandle(ctx, base);
  CallReportValue(ctx, base, 0x7461736B, 0x73206F6B, ctx.r31.u64, 0x82255D14);  // "tasks ok"

  // The music player's song enumerator: one row per enumerate call.
  // li r3,0; li r4,0xFA; li r5,0; li r6,0; li r7,0; li r8,1; li r9,0; addi r10,r1,128
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0xFA;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 0;
  ctx.r8.s64 = 1;
  ctx.r9.s64 = 0;
  ctx.r10.s64 = ctx.r1.s64 + kSongs;
  ctx.lr.u64 = 0x82255D40;
  __imp__XamCreateEnumeratorHandle(ctx, base);
  CallReportValue(ctx, base, 0x736F6E67, 0x656E756D, ctx.r3.u64, 0x82255D54);  // "songenum"
  if (ctx.r3.u32 != 0) {
    ctx.r31.u64 = ctx.r31.u64 | kFailed;
    goto loc_done;
  }
  // At once: without custom songs the list is used up (18); with songs the first row (0).
  EnumerateSongs(ctx, base, 0, 0x82255D70);
  CallReportValue(ctx, base, 0x736F6E67, 0x73796E63, ctx.r3.u64, 0x82255D84);  // "songsync"
  if (ctx.r3.u32 != 18 && ctx.r3.u32 != 0)
    ctx.r31.u64 = ctx.r31.u64 | kFailed;
  // With an overlapped record that names an event: pending (997) now, completed later.
  CreateEvent(ctx, base, kSongEvent, 0x82255D98);
  for (uint32_t i = 0; i < 28; i += 4)
    PPCStoreU32(base, ctx.r1.u32 + kOverlapped + i, 0);
  PPCStoreU32(base, ctx.r1.u32 + kOverlapped + 12, PPCLoadU32(base, ctx.r1.u32 + kSongEvent));
  EnumerateSongs(ctx, base, ctx.r1.u32 + kOverlapped, 0x82255DC0);
  CallReportValue(ctx, base, 0x736F6E67, 0x6F766C20, ctx.r3.u64, 0x82255DD4);  // "songovl "
  if (ctx.r3.u32 != 997) {
    ctx.r31.u64 = ctx.r31.u64 | kFailed;
  } else {
    // XamGetOverlappedResult(record, &length, 1): waits on the record's event until the
    // completion on "Kernel Dispatch"; its answer is the record's result.
    ctx.r3.s64 = ctx.r1.s64 + kOverlapped;
    ctx.r4.s64 = ctx.r1.s64 + kResultLength;
    ctx.r5.s64 = 1;
    ctx.lr.u64 = 0x82255DE8;
    __imp__XamGetOverlappedResult(ctx, base);
    CallReportValue(ctx, base, 0x736F6E67, 0x72657320, ctx.r3.u64, 0x82255DFC);  // "songres "
    // 18 at the end of the list, 0 with a second song's row.
    if ((ctx.r3.u32 != 18 && ctx.r3.u32 != 0) ||
        PPCLoadU32(base, ctx.r1.u32 + kOverlapped) != ctx.r3.u32)
      ctx.r31.u64 = ctx.r31.u64 | kFailed;
  }
  Close(ctx, base, PPCLoadU32(base, ctx.r1.u32 + kSongEvent), 0x82255E04);
  Close(ctx, base, PPCLoadU32(base, ctx.r1.u32 + kSongs), 0x82255E0C);

loc_done:
  Close(ctx, base, PPCLoadU32(base, ctx.r1.u32 + kTaskEvents), 0x82255E14);
  Close(ctx, base, PPCLoadU32(base, ctx.r1.u32 + kTaskEvents + 4), 0x82255E1C);
  CallReportValue(ctx, base, 0x656E756D, 0x73206F6B, ctx.r31.u64, 0x82255E30);  // "enums ok"
  // mr r3,r31; ld r31,992(r1); addi r1,r1,1024; lwz r12,-8(r1); mtlr r12; blr
  ctx.r3.u64 = ctx.r31.u64;
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 992);
  PopFrame(ctx, base, 1024);
}

// A task (r3 = {index, event}): reports "sample: taskdone <index>", sets the event, r3 <- 0.
PPC_FUNC(sub_82255E80) {
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1); std r31,112(r1); mr r31,r3
  PushFrame(ctx, base, 128);
  PPCStoreU64(base, ctx.r1.u32 + 112, ctx.r31.u64);
  ctx.r31.u64 = ctx.r3.u64;
  CallReportValue(ctx, base, 0x7461736B, 0x646F6E65, PPCLoadU32(base, ctx.r31.u32),
                  0x82255EA8);  // "taskdone"
  // lwz r3,4(r31); li r4,0; bl __imp__NtSetEvent
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + 4);
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x82255EB4;
  __imp__NtSetEvent(ctx, base);
  // li r3,0; ld r31,112(r1); addi r1,r1,128; lwz r12,-8(r1); mtlr r12; blr
  ctx.r3.s64 = 0;
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 112);
  PopFrame(ctx, base, 128);
}

// Reads a content enumerator to its end (r3 = handle, r4 = row size, at most 328; r5 = a
// four-character tag): one "sample: <tag> <the row's file name>" per row, then closes the
// handle; r3 <- the number of rows.
PPC_FUNC(sub_82255F00) {
  // The frame: +96 the row, +432 the item count, +440 the line.
  // mflr r12; stw r12,-8(r1); stwu r1,-640(r1); std r28..r31,576..600(r1)
  PushFrame(ctx, base, 640);
  PPCStoreU64(base, ctx.r1.u32 + 576, ctx.r28.u64);
  PPCStoreU64(base, ctx.r1.u32 + 584, ctx.r29.u64);
  PPCStoreU64(base, ctx.r1.u32 + 592, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 600, ctx.r31.u64);
  ctx.r31.u64 = ctx.r3.u64;
  ctx.r30.u64 = ctx.r4.u64;
  ctx.r29.u64 = ctx.r5.u64;
  ctx.r28.s64 = 0;
loc_next:
  // XamEnumerate(r31, 0, r1 + 96, r30, r1 + 432, 0); cmpwi r3,0; bne done
  ctx.r3.u64 = ctx.r31.u64;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + 96;
  ctx.r6.u64 = ctx.r30.u64;
  ctx.r7.s64 = ctx.r1.s64 + 432;
  ctx.r8.s64 = 0;
  ctx.lr.u64 = 0x82255F50;
  __imp__XamEnumerate(ctx, base);
  if (ctx.r3.u32 != 0 || PPCLoadU32(base, ctx.r1.u32 + 432) == 0)
    goto loc_done;
  ctx.r28.s64 = ctx.r28.s64 + 1;
  // "sample: " <tag> " " then the file name (+264 of the row, at most 42 bytes) and a zero.
  PPCStoreU32(base, ctx.r1.u32 + 440, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 444, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 448, ctx.r29.u32);
  PPCStoreU8(base, ctx.r1.u32 + 452, 0x20);
  for (uint32_t i = 0; i < 42; ++i) {
    const uint8_t c = PPCLoadU8(base, ctx.r1.u32 + 96 + 264 + i);
    PPCStoreU8(base, ctx.r1.u32 + 453 + i, c);
    if (c == 0)
      break;
  }
  PPCStoreU8(base, ctx.r1.u32 + 453 + 42, 0);
  ctx.r3.s64 = ctx.r1.s64 + 440;
  ctx.lr.u64 = 0x82255FA0;
  __imp__OutputDebugStringA(ctx, base);
  goto loc_next;
loc_done:
  Close(ctx, base, ctx.r31.u32, 0x82255FB0);
  // mr r3,r28; ld r28..r31; addi r1,r1,640; lwz r12,-8(r1); mtlr r12; blr
  ctx.r3.u64 = ctx.r28.u64;
  ctx.r28.u64 = PPCLoadU64(base, ctx.r1.u32 + 576);
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 + 584);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 592);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 600);
  PopFrame(ctx, base, 640);
}

}  // namespace sample
