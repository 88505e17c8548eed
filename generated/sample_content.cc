// The sample title's save data: it asks about the hard-disk content device, creates (or, on a
// later run, finds) its save package through an overlapped request it waits for, reads back and
// rewrites its slot file in the package, closes the package and makes enumerators over its own
// packages and over every package it can see.

#include "sample_title.h"

namespace sample {

// The frame of kContentChecks (offsets from r1):
//   +0x54 the create's stack argument (the overlapped record's address)
//   +96 "save"  +112 disposition  +120 event handle  +128 X_OVERLAPPED (28 bytes)
//   +160 X_CONTENT_DEVICE_DATA (80)  +256 XCONTENT_DATA (308)  +576 "save:\slot0.bin"
//   +600 slot bytes (16)  +620 byte count  +624 buffer size  +628 enumerator handle
namespace {
constexpr uint32_t kRoot = 96;
constexpr uint32_t kDisposition = 112;
constexpr uint32_t kEvent = 120;
constexpr uint32_t kOverlapped = 128;
constexpr uint32_t kDeviceData = 160;
constexpr uint32_t kContent = 256;
constexpr uint32_t kSlotPath = 576;
constexpr uint32_t kSlotBytes = 600;
constexpr uint32_t kCount = 620;
constexpr uint32_t kBufferSize = 624;
constexpr uint32_t kEnumerator = 628;
}  // namespace

PPC_FUNC(sub_82253C00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-1024(r1); std r30,984(r1); std r31,992(r1)
  PushFrame(ctx, base, 1024);
  PPCStoreU64(base, ctx.r1.u32 + 984, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 992, ctx.r31.u64);
  // li r31,0  (the failed checks)
  ctx.r31.s64 = 0;

  // li r3,1; li r4,0; bl __imp__XamContentGetDeviceState; "devstat "
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x82253C28;
  __imp__XamContentGetDeviceState(ctx, base);
  CallReportValue(ctx, base, 0x64657673, 0x74617420, ctx.r3.u64, 0x82253C3C);  // "devstat "
  // li r3,1; addi r4,r1,160; bl __imp__XamContentGetDeviceData; lwz r5,164(r1); "devtype "
  ctx.r3.s64 = 1;
  ctx.r4.s64 = ctx.r1.s64 + kDeviceData;
  ctx.lr.u64 = 0x82253C48;
  __imp__XamContentGetDeviceData(ctx, base);
  CallReportValue(ctx, base, 0x64657674, 0x79706520, PPCLoadU32(base, ctx.r1.u32 + kDeviceData + 4),
                  0x82253C5C);  // "devtype "

  // The package: "save" as root; device 1, content type 1, display name "Sample save", file
  // name "slot0" (the rest of the record zero).
  PPCStoreU32(base, ctx.r1.u32 + kRoot, 0x73617665);  // "save"
  PPCStoreU32(base, ctx.r1.u32 + kRoot + 4, 0);
  for (uint32_t i = 0; i < 308; i += 4)
    PPCStoreU32(base, ctx.r1.u32 + kContent + i, 0);
  PPCStoreU32(base, ctx.r1.u32 + kContent, 1);
  PPCStoreU32(base, ctx.r1.u32 + kContent + 4, 1);
  PPCStoreU32(base, ctx.r1.u32 + kContent + 8, 0x00530061);    // "Sa"
  PPCStoreU32(base, ctx.r1.u32 + kContent + 12, 0x006D0070);   // "mp"
  PPCStoreU32(base, ctx.r1.u32 + kContent + 16, 0x006C0065);   // "le"
  PPCStoreU32(base, ctx.r1.u32 + kContent + 20, 0x00200073);   // " s"
  PPCStoreU32(base, ctx.r1.u32 + kContent + 24, 0x00610076);   // "av"
  PPCStoreU32(base, ctx.r1.u32 + kContent + 28, 0x00650000);   // "e"
  PPCStoreU32(base, ctx.r1.u32 + kContent + 264, 0x736C6F74);  // "slot"
  PPCStoreU32(base, ctx.r1.u32 + kContent + 268, 0x30000000);  // "0"

  // addi r3,r1,120; li r4,0; li r5,0; li r6,0; bl __imp__NtCreateEvent  (manual reset, unset)
  ctx.r3.s64 = ctx.r1.s64 + kEvent;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82253D00;
  __imp__NtCreateEvent(ctx, base);
  // The overlapped record: zero but for the event handle at +12.
  for (uint32_t i = 0; i < 28; i += 4)
    PPCStoreU32(base, ctx.r1.u32 + kOverlapped + i, 0);
  PPCStoreU32(base, ctx.r1.u32 + kOverlapped + 12, PPCLoadU32(base, ctx.r1.u32 + kEvent));
  // addi r11,r1,128; stw r11,0x54(r1)  (the create's first stack argument)
  ctx.r11.s64 = ctx.r1.s64 + kOverlapped;
  PPCStoreU32(base, ctx.r1.u32 + 0x54, ctx.r11.u32);
  // li r3,0; addi r4,r1,96; addi r5,r1,256; li r6,4 (OPEN_ALWAYS); addi r7,r1,112; li r8,0;
  // li r9,0; li r10,0; bl __imp__XamContentCreateEx
  ctx.r3.s64 = 0;
  ctx.r4.s64 = ctx.r1.s64 + kRoot;
  ctx.r5.s64 = ctx.r1.s64 + kContent;
  ctx.r6.s64 = 4;
  ctx.r7.s64 = ctx.r1.s64 + kDisposition;
  ctx.r8.s64 = 0;
  ctx.r9.s64 = 0;
  ctx.r10.s64 = 0;
  ctx.lr.u64 = 0x82253D40;
  __imp__XamContentCreateEx(ctx, base);
  CallReportValue(ctx, base, 0x63726561, 0x74652020, ctx.r3.u64, 0x82253D54);  // "create  "
  // cmplwi cr6,r3,997; bne cr6,fail
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 997, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_fail;
  // lwz r3,120(r1); li r4,1; li r5,0; li r6,0; bl __imp__NtWaitForSingleObjectEx
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kEvent);
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.lr.u64 = 0x82253D70;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  CallReportValue(ctx, base, 0x73617665, 0x72657320, PPCLoadU32(base, ctx.r1.u32 + kOverlapped),
                  0x82253D84);  // "saveres "
  CallReportValue(ctx, base, 0x73617665, 0x64737020, PPCLoadU32(base, ctx.r1.u32 + kDisposition),
                  0x82253D98);  // "savedsp "
  // lwz r11,128(r1); cmplwi cr6,r11,0; bne cr6,fail
  if (PPCLoadU32(base, ctx.r1.u32 + kOverlapped) != 0)
    goto loc_fail;

  // "save:\slot0.bin"
  PPCStoreU32(base, ctx.r1.u32 + kSlotPath, 0x73617665);       // "save"
  PPCStoreU32(base, ctx.r1.u32 + kSlotPath + 4, 0x3A5C736C);   // ":\sl"
  PPCStoreU32(base, ctx.r1.u32 + kSlotPath + 8, 0x6F74302E);   // "ot0."
  PPCStoreU32(base, ctx.r1.u32 + kSlotPath + 12, 0x62696E00);  // "bin"

  // lwz r11,112(r1); cmplwi cr6,r11,2; bne cr6,write  (a later run found the package)
  Compare<uint32_t>(ctx.cr6, PPCLoadU32(base, ctx.r1.u32 + kDisposition), 2, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_write;
  // CreateFileA(path, GENERIC_READ, 1, 0, OPEN_EXISTING, 0x80, 0)
  ctx.r3.s64 = ctx.r1.s64 + kSlotPath;
  ctx.r4.s64 = static_cast<int32_t>(0x80000000u);
  ctx.r5.s64 = 1;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 3;
  ctx.r8.s64 = 128;
  ctx.r9.s64 = 0;
  ctx.lr.u64 = 0x82253E00;
  __imp__CreateFileA(ctx, base);
  ctx.r30.u64 = ctx.r3.u64;
  // cmpwi cr6,r30,-1; beq cr6,fail
  Compare<int32_t>(ctx.cr6, ctx.r30.s32, -1, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_fail;
  // li r11,0; stw r11,600(r1); stw r11,604(r1); stw r11,620(r1)
  PPCStoreU32(base, ctx.r1.u32 + kSlotBytes, 0);
  PPCStoreU32(base, ctx.r1.u32 + kSlotBytes + 4, 0);
  PPCStoreU32(base, ctx.r1.u32 + kCount, 0);
  // ReadFile(r30, 600(r1), 16, 620(r1), 0)
  ctx.r3.u64 = ctx.r30.u64;
  ctx.r4.s64 = ctx.r1.s64 + kSlotBytes;
  ctx.r5.s64 = 16;
  ctx.r6.s64 = ctx.r1.s64 + kCount;
  ctx.r7.s64 = 0;
  ctx.lr.u64 = 0x82253E40;
  __imp__ReadFile(ctx, base);
  // mr r3,r30; bl __imp__CloseHandle
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x82253E48;
  __imp__CloseHandle(ctx, base);
  CallReportValue(ctx, base, 0x736C6F74, 0x72642020, PPCLoadU32(base, ctx.r1.u32 + kCount),
                  0x82253E5C);  // "slotrd  "
  CallReportValue(ctx, base, 0x736C6F74, 0x77302020, PPCLoadU32(base, ctx.r1.u32 + kSlotBytes),
                  0x82253E70);  // "slotw0  "
  CallReportValue(ctx, base, 0x736C6F74, 0x77312020, PPCLoadU32(base, ctx.r1.u32 + kSlotBytes + 4),
                  0x82253E84);  // "slotw1  "

loc_write:
  // CreateFileA(path, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0x80, 0)
  ctx.r3.s64 = ctx.r1.s64 + kSlotPath;
  ctx.r4.s64 = 0x40000000;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 2;
  ctx.r8.s64 = 128;
  ctx.r9.s64 = 0;
  ctx.lr.u64 = 0x82253EA8;
  __imp__CreateFileA(ctx, base);
  ctx.r30.u64 = ctx.r3.u64;
  Compare<int32_t>(ctx.cr6, ctx.r30.s32, -1, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_fail;
  // The slot's eight bytes: "QOVSAVE1".
  PPCStoreU32(base, ctx.r1.u32 + kSlotBytes, 0x514F5653);
  PPCStoreU32(base, ctx.r1.u32 + kSlotBytes + 4, 0x41564531);
  PPCStoreU32(base, ctx.r1.u32 + kCount, 0);
  // WriteFile(r30, 600(r1), 8, 620(r1), 0)
  ctx.r3.u64 = ctx.r30.u64;
  ctx.r4.s64 = ctx.r1.s64 + kSlotBytes;
  ctx.r5.s64 = 8;
  ctx.r6.s64 = ctx.r1.s64 + kCount;
  ctx.r7.s64 = 0;
  ctx.lr.u64 = 0x82253EE0;
  __imp__WriteFile(ctx, base);
  // mr r3,r30; bl __imp__CloseHandle
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x82253EE8;
  __imp__CloseHandle(ctx, base);
  CallReportValue(ctx, base, 0x736C6F74, 0x77722020, PPCLoadU32(base, ctx.r1.u32 + kCount),
                  0x82253EFC);  // "slotwr  "
  // lwz r11,620(r1); cmplwi cr6,r11,8; bne cr6,fail
  if (PPCLoadU32(base, ctx.r1.u32 + kCount) != 8)
    ctx.r31.u64 = ctx.r31.u64 | 0x10000;

  // addi r3,r1,96; li r4,0; bl __imp__XamContentClose; "close   "
  ctx.r3.s64 = ctx.r1.s64 + kRoot;
  ctx.r4.s64 = 0;
  ctx.lr.u64 = 0x82253F10;
  __imp__XamContentClose(ctx, base);
  CallReportValue(ctx, base, 0x636C6F73, 0x65202020, ctx.r3.u64, 0x82253F24);  // "close   "
  goto loc_enumerate;

loc_fail:
  // oris r31,r31,1  (0x10000: the save package)
  ctx.r31.u64 = ctx.r31.u64 | 0x10000;

loc_enumerate:
  // XamContentCreateEnumerator(0, 1, 1, 0, 1, 624(r1), 628(r1)); "enumsz  "
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 1;
  ctx.r5.s64 = 1;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 1;
  ctx.r8.s64 = ctx.r1.s64 + kBufferSize;
  ctx.r9.s64 = ctx.r1.s64 + kEnumerator;
  ctx.lr.u64 = 0x82253F50;
  __imp__XamContentCreateEnumerator(ctx, base);
  CallReportValue(ctx, base, 0x656E756D, 0x20202020, ctx.r3.u64, 0x82253F64);  // "enum    "
  CallReportValue(ctx, base, 0x656E756D, 0x737A2020, PPCLoadU32(base, ctx.r1.u32 + kBufferSize),
                  0x82253F78);  // "enumsz  "
  // The rows of its own packages: r3 = handle, r4 = buffer size, "crow" (kEnumerateRows).
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kEnumerator);
  ctx.r4.u64 = PPCLoadU32(base, ctx.r1.u32 + kBufferSize);
  ctx.r5.u64 = 0x63726F77;
  ctx.lr.u64 = 0x82253F7C;
  sub_82255F00(ctx, base);
  // XamContentAggregateCreateEnumerator(0, 0, 1, 0, 628(r1)); "aggr    "
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 1;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = ctx.r1.s64 + kEnumerator;
  ctx.lr.u64 = 0x82253F98;
  __imp__XamContentAggregateCreateEnumerator(ctx, base);
  CallReportValue(ctx, base, 0x61676772, 0x20202020, ctx.r3.u64, 0x82253FAC);  // "aggr    "
  // The aggregate view's rows (328 bytes each): "arow".
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kEnumerator);
  ctx.r4.s64 = 328;
  ctx.r5.u64 = 0x61726F77;
  ctx.lr.u64 = 0x82253FB0;
  sub_82255F00(ctx, base);

  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // ld r30,984(r1); ld r31,992(r1); addi r1,r1,1024; lwz r12,-8(r1); mtlr r12; blr
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 984);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 992);
  PopFrame(ctx, base, 1024);
}

}  // namespace sample
