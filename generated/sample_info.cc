// The title's system-information report and its end: the console language, the user's locale and
// its code, today's date and time, a gamercard locator, launch data set and read back, and a block
// of the system library's heap, each reported through OutputDebugStringA; then the main thread
// ends the title through the loader while a thread of its own is blocked in a wait.

#include "sample_title.h"

namespace sample {

namespace {

// The frame of kInfoReport.
constexpr uint32_t kLine = 16;        // the report line, 8-bit text (160 bytes)
constexpr uint32_t kWide = 176;       // a UTF-16 buffer of 64 units (128 bytes)
constexpr uint32_t kTime = 304;       // the file time, 8 bytes
constexpr uint32_t kLaunchIn = 312;   // 16 bytes of launch data
constexpr uint32_t kLaunchOut = 328;  // 16 bytes read back
constexpr uint32_t kOut = 344;        // an out-value
constexpr uint32_t kName = 348;       // the resource name "abc", UTF-16
constexpr uint32_t kSaved = 360;      // the language and the locale
constexpr int32_t kInfoFrame = 400;

// stb of immediates: the text and its terminator at guest `address`; r3 <- one past the text.
void StoreText(PPCContext& ctx, uint8_t* base, uint32_t address, const char* text) {
  uint32_t at = address;
  for (; *text != '\0'; ++text, ++at)
    PPCStoreU8(base, at, static_cast<uint8_t>(*text));
  PPCStoreU8(base, at, 0);
  ctx.r3.u64 = at;
}

}  // namespace

// Appends the UTF-16 text at r4 to r3 as 8-bit text (the low byte of each unit) and a
// terminator; r3 <- the terminator's address.
PPC_FUNC(sub_82254300) {
loc_82254300:
  // lhz r11,0(r4); stb r11,0(r3); cmplwi cr6,r11,0; beqlr cr6
  ctx.r11.u64 = PPCLoadU16(base, ctx.r4.u32);
  PPCStoreU8(base, ctx.r3.u32, static_cast<uint8_t>(ctx.r11.u32));
  if (ctx.r11.u32 == 0)
    return;
  // addi r3,r3,1; addi r4,r4,2; b 0x82254300
  ctx.r3.s64 = ctx.r3.s64 + 1;
  ctx.r4.s64 = ctx.r4.s64 + 2;
  goto loc_82254300;
}

// A line "<prefix> <hex r4>" through OutputDebugStringA (r3: the prefix's end, inside the line).
PPC_FUNC(sub_82254340) {
  PushFrame(ctx, base, 96);
  // stw r31,80(r1); mr r31,r5  (the line's start)
  PPCStoreU32(base, ctx.r1.u32 + 80, ctx.r31.u32);
  ctx.r31.u64 = ctx.r5.u64;
  // li r11,32; stb r11,0(r3); addi r3,r3,1; bl 0x82250420
  PPCStoreU8(base, ctx.r3.u32, 0x20);
  ctx.r3.s64 = ctx.r3.s64 + 1;
  ctx.lr.u64 = 0x82254360;
  sub_82250420(ctx, base);
  // mr r3,r31; bl __imp__OutputDebugStringA
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82254368;
  __imp__OutputDebugStringA(ctx, base);
  ctx.r31.u64 = PPCLoadU32(base, ctx.r1.u32 + 80);
  PopFrame(ctx, base, 96);
  return;
}

PPC_FUNC(sub_82254000) {
  PushFrame(ctx, base, kInfoFrame);
  // std r31,384(r1); addi r31,r1,16  (the line)
  PPCStoreU64(base, ctx.r1.u32 + 384, ctx.r31.u64);
  ctx.r31.s64 = ctx.r1.s64 + kLine;

  // The console language and the user's locale.
  ctx.lr.u64 = 0x82254014;
  __imp__XGetLanguage(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + kSaved, ctx.r3.u32);
  ctx.lr.u64 = 0x8225401C;
  __imp__XamGetLocale(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + kSaved + 4, ctx.r3.u32);
  StoreText(ctx, base, ctx.r31.u32, "sample: console language");
  ctx.r4.u64 = PPCLoadU32(base, ctx.r1.u32 + kSaved);
  ctx.r5.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82254030;
  sub_82254340(ctx, base);
  StoreText(ctx, base, ctx.r31.u32, "sample: locale");
  ctx.r4.u64 = PPCLoadU32(base, ctx.r1.u32 + kSaved + 4);
  ctx.r5.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82254040;
  sub_82254340(ctx, base);

  // XamGetLocaleString(locale, 64, wide): "sample: locale text <code>".
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kSaved + 4);
  ctx.r4.s64 = 64;
  ctx.r5.s64 = ctx.r1.s64 + kWide;
  ctx.lr.u64 = 0x82254054;
  __imp__XamGetLocaleString(ctx, base);
  StoreText(ctx, base, ctx.r31.u32, "sample: locale text ");
  ctx.r4.s64 = ctx.r1.s64 + kWide;
  ctx.lr.u64 = 0x82254060;
  sub_82254300(ctx, base);
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82254068;
  __imp__OutputDebugStringA(ctx, base);

  // Today: KeQuerySystemTime, then the date and time texts.
  ctx.r3.s64 = ctx.r1.s64 + kTime;
  ctx.lr.u64 = 0x82254074;
  __imp__KeQuerySystemTime(ctx, base);
  StoreText(ctx, base, ctx.r31.u32, "sample: today ");
  PPCStoreU32(base, ctx.r1.u32 + kOut, ctx.r3.u32);
  ctx.r4.u64 = PPCLoadU64(base, ctx.r1.u32 + kTime);
  ctx.r5.s64 = ctx.r1.s64 + kWide;
  ctx.r6.s64 = 64;
  ctx.lr.u64 = 0x82254088;
  __imp__XamFormatDateString(ctx, base);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kOut);
  ctx.r4.s64 = ctx.r1.s64 + kWide;
  ctx.lr.u64 = 0x82254094;
  sub_82254300(ctx, base);
  // li r11,32; stb r11,0(r3); addi r3,r3,1
  PPCStoreU8(base, ctx.r3.u32, 0x20);
  ctx.r3.s64 = ctx.r3.s64 + 1;
  PPCStoreU32(base, ctx.r1.u32 + kOut, ctx.r3.u32);
  ctx.r4.u64 = PPCLoadU64(base, ctx.r1.u32 + kTime);
  ctx.r5.s64 = ctx.r1.s64 + kWide;
  ctx.r6.s64 = 64;
  ctx.lr.u64 = 0x822540B0;
  __imp__XamFormatTimeString(ctx, base);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kOut);
  ctx.r4.s64 = ctx.r1.s64 + kWide;
  ctx.lr.u64 = 0x822540BC;
  sub_82254300(ctx, base);
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x822540C4;
  __imp__OutputDebugStringA(ctx, base);

  // XamBuildGamercardResourceLocator(u"abc", wide, 64): "sample: locator <text>".
  PPCStoreU32(base, ctx.r1.u32 + kName, 0x00610062);      // "ab"
  PPCStoreU32(base, ctx.r1.u32 + kName + 4, 0x00630000);  // "c", terminator
  ctx.r3.s64 = ctx.r1.s64 + kName;
  ctx.r4.s64 = ctx.r1.s64 + kWide;
  ctx.r5.s64 = 64;
  ctx.lr.u64 = 0x822540E0;
  __imp__XamBuildGamercardResourceLocator(ctx, base);
  StoreText(ctx, base, ctx.r31.u32, "sample: locator ");
  ctx.r4.s64 = ctx.r1.s64 + kWide;
  ctx.lr.u64 = 0x822540EC;
  sub_82254300(ctx, base);
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x822540F4;
  __imp__OutputDebugStringA(ctx, base);

  // Launch data: 16 bytes set, the size asked, 8 read back: "sample: launch <size> <first word>".
  PPCStoreU64(base, ctx.r1.u32 + kLaunchIn, 0x6C61756E63682031ull);      // "launch 1"
  PPCStoreU64(base, ctx.r1.u32 + kLaunchIn + 8, 0x3233343536373839ull);  // "23456789"
  PPCStoreU64(base, ctx.r1.u32 + kLaunchOut, 0);
  PPCStoreU64(base, ctx.r1.u32 + kLaunchOut + 8, 0);
  ctx.r3.s64 = ctx.r1.s64 + kLaunchIn;
  ctx.r4.s64 = 16;
  ctx.lr.u64 = 0x82254118;
  __imp__XamLoaderSetLaunchData(ctx, base);
  ctx.r3.s64 = ctx.r1.s64 + kOut;
  ctx.lr.u64 = 0x82254120;
  __imp__XamLoaderGetLaunchDataSize(ctx, base);
  ctx.r3.s64 = ctx.r1.s64 + kLaunchOut;
  ctx.r4.s64 = 8;
  ctx.lr.u64 = 0x8225412C;
  __imp__XamLoaderGetLaunchData(ctx, base);
  StoreText(ctx, base, ctx.r31.u32, "sample: launch size");
  ctx.r4.u64 = PPCLoadU32(base, ctx.r1.u32 + kOut);
  ctx.r5.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x8225413C;
  sub_82254340(ctx, base);
  StoreText(ctx, base, ctx.r31.u32, "sample: launch data");
  // lwz r4,kLaunchOut(r1) ("laun"); lwz r11,kLaunchOut+8(r1); xor r4,r4,r11  (byte 8 on stays 0)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r1.u32 + kLaunchOut);
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + kLaunchOut + 8);
  ctx.r4.u64 = ctx.r4.u64 ^ ctx.r11.u64;
  ctx.r5.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82254154;
  sub_82254340(ctx, base);

  // XamAlloc(0, 10, &out), then XamFree: "sample: alloc <address & 31 | answers>".
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 10;
  ctx.r5.s64 = ctx.r1.s64 + kOut;
  ctx.lr.u64 = 0x82254168;
  __imp__XamAlloc(ctx, base);
  ctx.r30.u64 = ctx.r3.u64;
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kOut);
  // clrlwi r11,r3,27; or r30,r30,r11; cmplwi cr6,r3,0; bne cr6,...; ori r30,r30,0x100
  ctx.r11.u64 = ctx.r3.u32 & 31;
  ctx.r30.u64 = ctx.r30.u64 | ctx.r11.u64;
  if (ctx.r3.u32 == 0)
    ctx.r30.u64 = ctx.r30.u64 | 0x100;
  ctx.lr.u64 = 0x82254188;
  __imp__XamFree(ctx, base);
  ctx.r30.u64 = ctx.r30.u64 | ctx.r3.u64;
  StoreText(ctx, base, ctx.r31.u32, "sample: alloc");
  ctx.r4.u64 = ctx.r30.u32;
  ctx.r5.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x8225419C;
  sub_82254340(ctx, base);

  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 384);
  PopFrame(ctx, base, kInfoFrame);
  return;
}

// The title's end: two workers that only the end can stop (a receiver and a requester of
// overlapped enumerations), then, unless a check failed, an event no one sets, a thread that waits
// on it, and once that thread is waiting, XamLoaderTerminateTitle on the main thread, which does
// not return. A failed check returns with the workers still running.
PPC_FUNC(sub_82254200) {
  PushFrame(ctx, base, 128);
  // mr r31,r3  (the failed checks)
  ctx.r31.u64 = ctx.r3.u64;
  // The workers the title's end must stop, on either way out: ExCreateThread(104(r1) (scratch),
  // 0, 0, 0, kEndReceiver, 0, 0) and the same for kEndRequester.
  PPCStoreU32(base, kEndWorkersBlock + 0, 0);
  PPCStoreU32(base, kEndWorkersBlock + 4, 0);
  PPCStoreU32(base, kEndWorkersBlock + 16, 0xFFFFFFFF);
  PPCStoreU32(base, kEndWorkersBlock + 20, static_cast<uint32_t>(-10000));
  for (const uint32_t worker : {kEndReceiver, kEndRequester}) {
    ctx.r3.s64 = ctx.r1.s64 + 104;
    ctx.r4.s64 = 0;
    ctx.r5.s64 = 0;
    ctx.r6.s64 = 0;
    ctx.r7.u64 = worker;
    ctx.r8.s64 = 0;
    ctx.r9.s64 = 0;
    ctx.lr.u64 = 0x82254208;
    __imp__ExCreateThread(ctx, base);
  }
loc_8225420C:
  // Until the receiver receives and the requester has made three requests: lwarx both words
  // (they are set on the workers' threads), then a 1 ms delay.
  if (PPCLoadReserved32(base, kEndWorkersBlock + 0) != 0 &&
      PPCLoadReserved32(base, kEndWorkersBlock + 4) >= 3) {
    goto loc_82254210;
  }
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.u64 = kEndWorkersBlock + 16;
  ctx.lr.u64 = 0x8225420C;
  __imp__KeDelayExecutionThread(ctx, base);
  goto loc_8225420C;
loc_82254210:
  // cmpwi cr6,r31,0; beq cr6,0x82254218: a failed check keeps the main function's result.
  ctx.r3.u64 = ctx.r31.u64;
  if (ctx.r3.u32 != 0) {
    StoreText(ctx, base, ctx.r1.u32 + 16, "sample: checks failed, not ending through the loader");
    ctx.r3.s64 = ctx.r1.s64 + 16;
    ctx.lr.u64 = 0x82254214;
    __imp__OutputDebugStringA(ctx, base);
    PopFrame(ctx, base, 128);
    return;
  }
  // The block at 80(r1): +0 the event's handle, +4 the waiter's ready flag, +8 its handle.
  PPCStoreU32(base, ctx.r1.u32 + 84, 0);
  // NtCreateEvent(80(r1), 0, 0 (manual reset), 0 (not signalled))
  ctx.r3.s64 = ctx.r1.s64 + 80;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82254224;
  __imp__NtCreateEvent(ctx, base);
  // ExCreateThread(88(r1), 0, 0, 0, kEndWaiter, block, 0)
  ctx.r3.s64 = ctx.r1.s64 + 88;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.u64 = kEndWaiter;
  ctx.r8.s64 = ctx.r1.s64 + 80;
  ctx.r9.s64 = 0;
  ctx.lr.u64 = 0x82254244;
  __imp__ExCreateThread(ctx, base);
  // 1 ms, relative, at 96(r1)
  PPCStoreU32(base, ctx.r1.u32 + 96, 0xFFFFFFFF);
  PPCStoreU32(base, ctx.r1.u32 + 100, static_cast<uint32_t>(-10000));
loc_82254250:
  // lwarx r11,0,84(r1); cmpwi cr6,r11,0; bne cr6,0x8225426C  (the waiter sets the flag from
  // its own thread: the poll reads the word through the reservation)
  ctx.r11.u64 = PPCLoadReserved32(base, ctx.r1.u32 + 84);
  if (ctx.r11.u32 != 0)
    goto loc_8225426C;
  // li r3,1; li r4,0; addi r5,r1,96; bl __imp__KeDelayExecutionThread; b 0x82254250
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + 96;
  ctx.lr.u64 = 0x82254268;
  __imp__KeDelayExecutionThread(ctx, base);
  goto loc_82254250;
loc_8225426C:
  // One more delay, so that the waiter is in its wait and not only about to enter it.
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + 96;
  ctx.lr.u64 = 0x8225427C;
  __imp__KeDelayExecutionThread(ctx, base);
  StoreText(ctx, base, ctx.r1.u32 + 16, "sample: ending the title");
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x8225427C;
  __imp__OutputDebugStringA(ctx, base);
  // bl __imp__XamLoaderTerminateTitle
  ctx.lr.u64 = 0x82254280;
  __imp__XamLoaderTerminateTitle(ctx, base);
  // Not reached while the loader ends the title.
  StoreText(ctx, base, ctx.r1.u32 + 16, "sample: the title's end returned");
  ctx.r3.s64 = ctx.r1.s64 + 16;
  __imp__OutputDebugStringA(ctx, base);
  PopFrame(ctx, base, 128);
  return;
}

// The receiver: a datagram socket on 127.0.0.1 (the system picks the port), the ready flag, and a
// receive without a time-out that nothing but the title's end can finish.
PPC_FUNC(sub_822542C0) {
  PushFrame(ctx, base, 96);
  // NetDll_socket(0, 2, 2, 17); mr r31,r3
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 2;
  ctx.r5.s64 = 2;
  ctx.r6.s64 = 17;
  ctx.lr.u64 = 0x822542C8;
  __imp__NetDll_socket(ctx, base);
  ctx.r31.u64 = ctx.r3.u32;
  // The record 00 02 00 00 7F 00 00 01 and eight zero bytes; NetDll_bind(0, r31, record, 16)
  const uint32_t record = kEndWorkersBlock + 64;
  PPCStoreU32(base, record, 0x00020000);
  PPCStoreU32(base, record + 4, 0x7F000001);
  PPCStoreU32(base, record + 8, 0);
  PPCStoreU32(base, record + 12, 0);
  ctx.r3.s64 = 0;
  ctx.r4.u64 = ctx.r31.u64;
  ctx.r5.u64 = record;
  ctx.r6.s64 = 16;
  ctx.lr.u64 = 0x822542D0;
  __imp__NetDll_bind(ctx, base);
  // li r11,1; 1: lwarx r10,ready; stwcx. r11,ready; bne- 1b
  do {
    ctx.r10.u64 = PPCLoadReserved32(base, kEndWorkersBlock + 0);
  } while (!PPCStoreConditional32(base, kEndWorkersBlock + 0, ctx.r10.u32, 1));
  // NetDll_recvfrom(0, r31, buffer, 64, 0, 0, 0)
  ctx.r3.s64 = 0;
  ctx.r4.u64 = ctx.r31.u64;
  ctx.r5.u64 = kEndWorkersBlock + 128;
  ctx.r6.s64 = 64;
  ctx.r7.s64 = 0;
  ctx.r8.s64 = 0;
  ctx.r9.s64 = 0;
  ctx.lr.u64 = 0x822542D8;
  __imp__NetDll_recvfrom(ctx, base);
  PopFrame(ctx, base, 96);
  return;
}

// The requester: an enumerator of the title's save packages, then an overlapped XamEnumerate on
// it every millisecond, each one counted, for as long as the title runs. The one record is cleared
// once and taken again only after its last request completed (its result no longer 997, read
// with an atomic load, since the kernel completes it from another thread and writes the result
// last).
PPC_FUNC(sub_822542E0) {
  PushFrame(ctx, base, 96);
  // XamContentCreateEnumerator(0, 1, 1, 0, 1, &size, &handle)
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 1;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 1;
  ctx.r8.u64 = kEndWorkersBlock + 12;
  ctx.r9.u64 = kEndWorkersBlock + 8;
  ctx.lr.u64 = 0x822542E8;
  __imp__XamContentCreateEnumerator(ctx, base);
  // The record cleared
  for (uint32_t offset = 0; offset < 28; offset += 4)
    PPCStoreU32(base, kEndWorkersBlock + 32 + offset, 0);
loc_822542EC:
  // 1: lwarx r10,record; cmplwi r10,997; bne 2f; KeDelayExecutionThread(1, 0, 1 ms); b 1b
  while (PPCLoadReserved32(base, kEndWorkersBlock + 32) == 997) {
    ctx.r3.s64 = 1;
    ctx.r4.s64 = 0;
    ctx.r5.u64 = kEndWorkersBlock + 16;
    ctx.lr.u64 = 0x822542EC;
    __imp__KeDelayExecutionThread(ctx, base);
  }
  // 2: XamEnumerate(handle, 0, buffer, 308, 0, record)
  ctx.r3.u64 = PPCLoadU32(base, kEndWorkersBlock + 8);
  ctx.r4.s64 = 0;
  ctx.r5.u64 = kEndWorkersBlock + 256;
  ctx.r6.s64 = 308;
  ctx.r7.s64 = 0;
  ctx.r8.u64 = kEndWorkersBlock + 32;
  ctx.lr.u64 = 0x822542F0;
  __imp__XamEnumerate(ctx, base);
  // 1: lwarx r10,count; addi r10,r10,1; stwcx. r10,count; bne- 1b
  do {
    ctx.r10.u64 = PPCLoadReserved32(base, kEndWorkersBlock + 4);
  } while (!PPCStoreConditional32(base, kEndWorkersBlock + 4, ctx.r10.u32, ctx.r10.u32 + 1));
  // KeDelayExecutionThread(1, 0, 1 ms); b loop
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.u64 = kEndWorkersBlock + 16;
  ctx.lr.u64 = 0x822542F8;
  __imp__KeDelayExecutionThread(ctx, base);
  goto loc_822542EC;
}

// The waiter: sets the ready flag of the block at r3 and waits on its event without a time-out.
PPC_FUNC(sub_82254280) {
  PushFrame(ctx, base, 96);
  // li r11,1; addi r9,r3,4; 1: lwarx r10,0,r9; stwcx. r11,0,r9; bne- 1b  (the ready flag, which
  // the ending thread polls)
  ctx.r9.u64 = ctx.r3.u32 + 4;
  do {
    ctx.r10.u64 = PPCLoadReserved32(base, ctx.r9.u32);
  } while (!PPCStoreConditional32(base, ctx.r9.u32, ctx.r10.u32, 1));
  // lwz r3,0(r3)
  ctx.r3.u64 = PPCLoadU32(base, ctx.r3.u32);
  // li r4,1; li r5,0; li r6,0; bl __imp__NtWaitForSingleObjectEx  (not alertable, no time-out)
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x822542A0;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  PopFrame(ctx, base, 96);
  return;
}

}  // namespace sample
