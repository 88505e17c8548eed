// The sample title's synchronisation: three guest threads pass work through a named event, a
// semaphore and a mutant, guard a shared table with a read-write lock and queue work items on an
// interlocked list; the main thread waits for them with multi-waits and a signal-and-wait,
// signals a header-bound event and catches a timer routine in an alertable wait.

#include "sample_title.h"

namespace sample {

namespace {

// The shared block on kSyncThreads's stack (r30 = r1 + 128, 16-byte aligned), big-endian words:
constexpr uint32_t kGo = 0;             // the named "go" event (manual reset)
constexpr uint32_t kSemaphore = 4;      // released once by each of workers 1 and 2
constexpr uint32_t kMutant = 8;         // taken around the table update
constexpr uint32_t kDone1 = 12;         // auto-reset done events of workers 1 and 2 (adjacent:
constexpr uint32_t kDone2 = 16;         //   they are the wait-all's handle array)
constexpr uint32_t kRelease = 20;       // auto-reset event worker 3 parks on
constexpr uint32_t kLock = 24;          // X_ERWLOCK (56 bytes)
constexpr uint32_t kList = 80;          // X_SLIST_HEADER
constexpr uint32_t kTable = 88;         // the shared table's first word
constexpr uint32_t kHeaderEvent = 104;  // an X_KEVENT bound on first use
constexpr uint32_t kTimerSeen = 120;    // the timer routine's mark
constexpr uint32_t kItems = 128;        // four 8-byte list entries
constexpr uint32_t kName = 160;         // "sample.go"
constexpr uint32_t kAnsi = 176;         // X_ANSI_STRING
constexpr uint32_t kAttributes = 184;   // X_OBJECT_ATTRIBUTES
constexpr uint32_t kTimeout = 200;      // be64 due time
constexpr uint32_t kArray = 208;        // a wait-any's handles
constexpr uint32_t kWorkers = 224;      // the workers' handles (three words)
constexpr uint32_t kSecond = 236;       // the second create's handle
constexpr uint32_t kTimer = 240;
constexpr uint32_t kReaderSaw = 244;  // what worker 3 read under the shared lock
constexpr uint32_t kAfter = 248;      // an event made after worker 3 ended
constexpr uint32_t kBlockWords = 64;

}  // namespace

// kSyncThreads: r3 <- 0, or 0x4000 when a check failed (the bits are in its report).
PPC_FUNC(sub_82252000) {
  // std r31,-16(r1); std r30,-24(r1); std r29,-32(r1); mflr r12; stw r12,-8(r1); stwu r1,-416(r1)
  PPCStoreU64(base, ctx.r1.u32 - 16, ctx.r31.u64);
  PPCStoreU64(base, ctx.r1.u32 - 24, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 - 32, ctx.r29.u64);
  PushFrame(ctx, base, 416);
  // li r31,0; addi r30,r1,128
  ctx.r31.s64 = 0;
  ctx.r30.s64 = ctx.r1.s64 + 128;
  // li r11,0; li r10,64; mtctr r10; mr r9,r30
  ctx.r11.s64 = 0;
  ctx.ctr.u64 = kBlockWords;
  ctx.r9.u64 = ctx.r30.u64;
loc_82252024:
  // stw r11,0(r9); addi r9,r9,4; bdnz 0x82252024
  PPCStoreU32(base, ctx.r9.u32, ctx.r11.u32);
  ctx.r9.s64 = ctx.r9.s64 + 4;
  ctx.ctr.u64 = ctx.ctr.u64 - 1;
  if (ctx.ctr.u32 != 0)
    goto loc_82252024;

  // The name "sample.go" and the attributes that carry it.
  PPCStoreU32(base, ctx.r30.u32 + kName, 0x73616D70);      // "samp"
  PPCStoreU32(base, ctx.r30.u32 + kName + 4, 0x6C652E67);  // "le.g"
  PPCStoreU8(base, ctx.r30.u32 + kName + 8, 0x6F);         // "o"
  PPCStoreU32(base, ctx.r30.u32 + kAnsi, 0x00090009);      // length and maximum 9
  PPCStoreU32(base, ctx.r30.u32 + kAnsi + 4, ctx.r30.u32 + kName);
  PPCStoreU32(base, ctx.r30.u32 + kAttributes + 4, ctx.r30.u32 + kAnsi);

  // NtCreateEvent(&go, attributes, 0 (manual reset), 0), then again by the same name: 0x40000000
  // and the same handle.
  ctx.r3.s64 = ctx.r30.s64 + kGo;
  ctx.r4.s64 = ctx.r30.s64 + kAttributes;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82252070;
  __imp__NtCreateEvent(ctx, base);
  ctx.r29.u64 = ctx.r3.u64;
  ctx.r3.s64 = ctx.r30.s64 + kSecond;
  ctx.r4.s64 = ctx.r30.s64 + kAttributes;
  ctx.r5.s64 = 1;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82252088;
  __imp__NtCreateEvent(ctx, base);
  // first 0, second 0x40000000, handles equal; else ori r31,r31,1
  if (ctx.r29.u32 != 0 || ctx.r3.u32 != 0x40000000 ||
      PPCLoadU32(base, ctx.r30.u32 + kSecond) != PPCLoadU32(base, ctx.r30.u32 + kGo)) {
    ctx.r31.u64 = ctx.r31.u64 | 0x1;
  }
  // The second handle's reference goes again (CloseHandle).
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kSecond);
  ctx.lr.u64 = 0x822520A4;
  __imp__CloseHandle(ctx, base);

  // NtCreateSemaphore(&sem, 0, 0, 4); NtCreateMutant(&mutant, 0, 0); the done events (auto
  // reset) and the release event.
  ctx.r3.s64 = ctx.r30.s64 + kSemaphore;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 4;
  ctx.lr.u64 = 0x822520B8;
  __imp__NtCreateSemaphore(ctx, base);
  ctx.r3.s64 = ctx.r30.s64 + kMutant;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.lr.u64 = 0x822520C8;
  __imp__NtCreateMutant(ctx, base);
  ctx.r29.s64 = kDone1;
loc_822520CC:
  // addi r3,r30,r29; li r4,0; li r5,1; li r6,0; bl __imp__NtCreateEvent
  ctx.r3.s64 = ctx.r30.s64 + ctx.r29.s64;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 1;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x822520E0;
  __imp__NtCreateEvent(ctx, base);
  // addi r29,r29,4; cmpwi cr6,r29,24; blt cr6,0x822520CC
  ctx.r29.s64 = ctx.r29.s64 + 4;
  Compare<int32_t>(ctx.cr6, ctx.r29.s32, kRelease + 4, ctx.xer);
  if (ctx.cr6.lt)
    goto loc_822520CC;

  // ExInitializeReadWriteLock(lock)
  ctx.r3.s64 = ctx.r30.s64 + kLock;
  ctx.lr.u64 = 0x822520F8;
  __imp__ExInitializeReadWriteLock(ctx, base);

  // A header-bound event: KeInitializeEvent(header, 1, 0), KeSetEvent, KeWaitForSingleObject
  // without timeout answers 0; else ori r31,r31,2.
  ctx.r3.s64 = ctx.r30.s64 + kHeaderEvent;
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.lr.u64 = 0x8225210C;
  __imp__KeInitializeEvent(ctx, base);
  ctx.r3.s64 = ctx.r30.s64 + kHeaderEvent;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.lr.u64 = 0x8225211C;
  __imp__KeSetEvent(ctx, base);
  ctx.r3.s64 = ctx.r30.s64 + kHeaderEvent;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 0;
  ctx.lr.u64 = 0x82252134;
  __imp__KeWaitForSingleObject(ctx, base);
  if (ctx.r3.u32 != 0)
    ctx.r31.u64 = ctx.r31.u64 | 0x2;

  // The three workers: ExCreateThread(&threads[k], 0, 0, 0, kSyncWorker, r30 | k, 0).
  ctx.r29.s64 = 1;
loc_82252144:
  ctx.r3.s64 = ctx.r30.s64 + kWorkers + 4 * (ctx.r29.s64 - 1);
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.u64 = kSyncWorker;
  ctx.r8.u64 = ctx.r30.u64 | ctx.r29.u64;
  ctx.r9.s64 = 0;
  ctx.lr.u64 = 0x82252168;
  __imp__ExCreateThread(ctx, base);
  if (ctx.r3.u32 != 0)
    ctx.r31.u64 = ctx.r31.u64 | 0x100;
  ctx.r29.s64 = ctx.r29.s64 + 1;
  Compare<int32_t>(ctx.cr6, ctx.r29.s32, 4, ctx.xer);
  if (ctx.cr6.lt)
    goto loc_82252144;

  // NtSetEvent(go): workers 1 and 2 start their work.
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kGo);
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x8225218C;
  __imp__NtSetEvent(ctx, base);
  // NtWaitForMultipleObjectsEx(2, &done1, 0 (all), 1, 0, 0): both done; else ori r31,r31,4.
  ctx.r3.s64 = 2;
  ctx.r4.s64 = ctx.r30.s64 + kDone1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 1;
  ctx.r7.s64 = 0;
  ctx.r8.s64 = 0;
  ctx.lr.u64 = 0x822521A8;
  __imp__NtWaitForMultipleObjectsEx(ctx, base);
  if (ctx.r3.u32 != 0)
    ctx.r31.u64 = ctx.r31.u64 | 0x4;
  // Wait-any over {release (unset), semaphore}: the semaphore's index 1; else ori r31,r31,8.
  PPCStoreU32(base, ctx.r30.u32 + kArray, PPCLoadU32(base, ctx.r30.u32 + kRelease));
  PPCStoreU32(base, ctx.r30.u32 + kArray + 4, PPCLoadU32(base, ctx.r30.u32 + kSemaphore));
  ctx.r3.s64 = 2;
  ctx.r4.s64 = ctx.r30.s64 + kArray;
  ctx.r5.s64 = 1;
  ctx.r6.s64 = 1;
  ctx.r7.s64 = 0;
  ctx.r8.s64 = 0;
  ctx.lr.u64 = 0x822521D4;
  __imp__NtWaitForMultipleObjectsEx(ctx, base);
  if (ctx.r3.u32 != 1)
    ctx.r31.u64 = ctx.r31.u64 | 0x8;

  // A timer routine in an alertable wait: NtCreateTimer(&timer, 0, 1); NtSetTimerEx(timer, -10 ms,
  // kSyncTimerRoutine, 0, &mark, 0, 0); then an alertable wait on done 1 (consumed, so unset)
  // answers 0xC0 once the routine ran; else ori r31,r31,0x10.
  ctx.r3.s64 = ctx.r30.s64 + kTimer;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 1;
  ctx.lr.u64 = 0x822521F0;
  __imp__NtCreateTimer(ctx, base);
  PPCStoreU32(base, ctx.r30.u32 + kTimeout, 0xFFFFFFFF);
  PPCStoreU32(base, ctx.r30.u32 + kTimeout + 4, static_cast<uint32_t>(-100000));
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kTimer);
  ctx.r4.s64 = ctx.r30.s64 + kTimeout;
  ctx.r5.u64 = kSyncTimerRoutine;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = ctx.r30.s64 + kTimerSeen;
  ctx.r8.s64 = 0;
  ctx.r9.s64 = 0;
  ctx.lr.u64 = 0x82252224;
  __imp__NtSetTimerEx(ctx, base);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kDone1);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 1;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82252238;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  if (ctx.r3.u32 != 0xC0 || PPCLoadU32(base, ctx.r30.u32 + kTimerSeen) != 0x7713E000)
    ctx.r31.u64 = ctx.r31.u64 | 0x10;

  // The work items: four pops, then an empty list; else ori r31,r31,0x20.
  ctx.r29.s64 = 0;
loc_82252254:
  ctx.r3.s64 = ctx.r30.s64 + kList;
  ctx.lr.u64 = 0x8225225C;
  __imp__InterlockedPopEntrySList(ctx, base);
  if (ctx.r3.u32 != 0) {
    ctx.r29.s64 = ctx.r29.s64 + 1;
    goto loc_82252254;
  }
  if (ctx.r29.u32 != 4)
    ctx.r31.u64 = ctx.r31.u64 | 0x20;
  // The table under the shared lock: 1 + 2 from the workers; else ori r31,r31,0x40.
  ctx.r3.s64 = ctx.r30.s64 + kLock;
  ctx.lr.u64 = 0x82252278;
  __imp__ExAcquireReadWriteLockShared(ctx, base);
  ctx.r29.u64 = PPCLoadU32(base, ctx.r30.u32 + kTable);
  ctx.r3.s64 = ctx.r30.s64 + kLock;
  ctx.lr.u64 = 0x82252288;
  __imp__ExReleaseReadWriteLock(ctx, base);
  if (ctx.r29.u32 != 3)
    ctx.r31.u64 = ctx.r31.u64 | 0x40;

  // Worker 3 is parked on the release event: NtSignalAndWaitForSingleObjectEx(release, its thread
  // handle, 0, 0, 0) ends when it ends; it read the table; else ori r31,r31,0x80.
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kRelease);
  ctx.r4.u64 = PPCLoadU32(base, ctx.r30.u32 + kWorkers + 8);
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 0;
  ctx.lr.u64 = 0x822522B0;
  __imp__NtSignalAndWaitForSingleObjectEx(ctx, base);
  if (ctx.r3.u32 != 0 || PPCLoadU32(base, ctx.r30.u32 + kReaderSaw) != 3)
    ctx.r31.u64 = ctx.r31.u64 | 0x80;

  // Worker 3 has ended and its handle is still the title's: an event made now gets a handle of
  // its own; a poll of the thread's handle answers 0 (it ended), closing it leaves the event
  // usable. r29 gathers what failed: 1 the poll, 2 the close, 4 the set, 8 the event's poll.
  ctx.r29.s64 = 0;
  ctx.r3.s64 = ctx.r30.s64 + kAfter;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 1;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x822522B4;
  __imp__NtCreateEvent(ctx, base);
  PPCStoreU32(base, ctx.r30.u32 + kTimeout, 0);
  PPCStoreU32(base, ctx.r30.u32 + kTimeout + 4, 0);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kWorkers + 8);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = ctx.r30.s64 + kTimeout;
  ctx.lr.u64 = 0x822522B8;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  if (ctx.r3.u32 != 0)
    ctx.r29.u64 = ctx.r29.u64 | 0x1;
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kWorkers + 8);
  ctx.lr.u64 = 0x822522BC;
  __imp__CloseHandle(ctx, base);
  if (ctx.r3.u32 != 1)
    ctx.r29.u64 = ctx.r29.u64 | 0x2;
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kAfter);
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x822522C0;
  __imp__NtSetEvent(ctx, base);
  if (ctx.r3.u32 != 0)
    ctx.r29.u64 = ctx.r29.u64 | 0x4;
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kAfter);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = ctx.r30.s64 + kTimeout;
  ctx.lr.u64 = 0x822522C4;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  if (ctx.r3.u32 != 0)
    ctx.r29.u64 = ctx.r29.u64 | 0x8;
  ctx.r3.u64 = PPCLoadU32(base, ctx.r30.u32 + kAfter);
  ctx.lr.u64 = 0x822522C8;
  __imp__CloseHandle(ctx, base);
  // "join is " with those bits; any of them fails the synchronisation checks too (0x200).
  ctx.r3.u64 = 0x6A6F696E;
  ctx.r4.u64 = 0x20697320;
  ctx.r5.u64 = ctx.r29.u64;
  ctx.lr.u64 = 0x822522CC;
  sub_822513A0(ctx, base);
  if (ctx.r29.u32 != 0)
    ctx.r31.u64 = ctx.r31.u64 | 0x200;

  // "sync is " with the failed checks.
  ctx.r3.u64 = 0x73796E63;
  ctx.r4.u64 = 0x20697320;
  ctx.r5.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x822522D0;
  sub_822513A0(ctx, base);
  // r3 <- 0x4000 when any failed
  ctx.r3.u64 = ctx.r31.u32 != 0 ? 0x4000 : 0;
  PopFrame(ctx, base, 416);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 - 16);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 - 24);
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 - 32);
  return;
}

// kSyncWorker: r3 = the shared block | the worker's number (1 to 3).
PPC_FUNC(sub_82252200) {
  PPCStoreU64(base, ctx.r1.u32 - 16, ctx.r31.u64);
  PPCStoreU64(base, ctx.r1.u32 - 24, ctx.r30.u64);
  PushFrame(ctx, base, 96);
  // rlwinm r31,r3,0,0,27; clrlwi r30,r3,28
  ctx.r31.u64 = ctx.r3.u32 & ~15u;
  ctx.r30.u64 = ctx.r3.u32 & 15u;
  Compare<int32_t>(ctx.cr6, ctx.r30.s32, 3, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82252300;

  // Workers 1 and 2: wait for the named event, then take the mutant.
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + kGo);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82252230;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + kMutant);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82252244;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  // table[0] += the worker's number, under the exclusive lock.
  ctx.r3.s64 = ctx.r31.s64 + kLock;
  ctx.lr.u64 = 0x8225224C;
  __imp__ExAcquireReadWriteLockExclusive(ctx, base);
  PPCStoreU32(base, ctx.r31.u32 + kTable, PPCLoadU32(base, ctx.r31.u32 + kTable) + ctx.r30.u32);
  ctx.r3.s64 = ctx.r31.s64 + kLock;
  ctx.lr.u64 = 0x82252260;
  __imp__ExReleaseReadWriteLock(ctx, base);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + kMutant);
  ctx.lr.u64 = 0x82252268;
  __imp__NtReleaseMutant(ctx, base);
  // Two work items: entries 2 (n - 1) and 2 (n - 1) + 1.
  ctx.r3.s64 = ctx.r31.s64 + kList;
  ctx.r4.s64 = ctx.r31.s64 + kItems + 16 * (ctx.r30.s64 - 1);
  ctx.lr.u64 = 0x82252278;
  __imp__InterlockedPushEntrySList(ctx, base);
  ctx.r3.s64 = ctx.r31.s64 + kList;
  ctx.r4.s64 = ctx.r31.s64 + kItems + 16 * (ctx.r30.s64 - 1) + 8;
  ctx.lr.u64 = 0x82252288;
  __imp__InterlockedPushEntrySList(ctx, base);
  // NtReleaseSemaphore(sem, 1, 0); NtSetEvent(done n, 0)
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + kSemaphore);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.lr.u64 = 0x8225229C;
  __imp__NtReleaseSemaphore(ctx, base);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + kDone1 + 4 * (ctx.r30.u32 - 1));
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x822522B0;
  __imp__NtSetEvent(ctx, base);
  goto loc_82252340;

loc_82252300:
  // Worker 3: parked on the release event, then reads the table under the shared lock.
  ctx.r3.u64 = PPCLoadU32(base, ctx.r31.u32 + kRelease);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82252314;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  ctx.r3.s64 = ctx.r31.s64 + kLock;
  ctx.lr.u64 = 0x8225231C;
  __imp__ExAcquireReadWriteLockShared(ctx, base);
  PPCStoreU32(base, ctx.r31.u32 + kReaderSaw, PPCLoadU32(base, ctx.r31.u32 + kTable));
  ctx.r3.s64 = ctx.r31.s64 + kLock;
  ctx.lr.u64 = 0x82252330;
  __imp__ExReleaseReadWriteLock(ctx, base);

loc_82252340:
  ctx.r3.s64 = 0;
  PopFrame(ctx, base, 96);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 - 16);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 - 24);
  return;
}

// kSyncTimerRoutine: stores 0x7713E000 at the word its argument names (r4 and r5 hold the time).
PPC_FUNC(sub_82252380) {
  // lis r11,0x7713; ori r11,r11,0xE000; stw r11,0(r3); blr
  ctx.r11.u64 = 0x7713E000;
  PPCStoreU32(base, ctx.r3.u32, ctx.r11.u32);
  return;
}

}  // namespace sample
