// The sample title's video and configuration calls: it queries its video mode, flags, display
// information and gamma, reads the GPU clock through a variable import, sets its ring buffer, the
// read-pointer write-back and its interrupt callback up, writes a swap command into its ring and
// reads the language and country, reporting each through the system's debug output. No guest
// allocation export exists yet, so the ring, the fetch constant and the records live in the
// title's own image (kVideoData); the front buffer is named by an address in a physical window.

#include "sample_title.h"

namespace sample {

// Writes r4 as decimal digits and a terminator at guest r3; r3 <- the terminator's address.
PPC_FUNC(sub_82250B00) {
  // addi r9,r1,-4  (the digits, last first, in the red zone below the stack pointer)
  ctx.r9.s64 = ctx.r1.s64 - 4;
  // li r8,10
  ctx.r8.s64 = 10;
loc_82250B08:
  // divwu r11,r4,r8
  ctx.r11.u64 = ctx.r4.u32 / ctx.r8.u32;
  // mullw r10,r11,r8
  ctx.r10.u64 = static_cast<uint32_t>(ctx.r11.u32 * ctx.r8.u32);
  // subf r10,r10,r4
  ctx.r10.u64 = static_cast<uint32_t>(ctx.r4.u32 - ctx.r10.u32);
  // addi r10,r10,48; stbu r10,-1(r9)
  ctx.r10.s64 = ctx.r10.s64 + 48;
  ctx.r9.s64 = ctx.r9.s64 - 1;
  PPCStoreU8(base, ctx.r9.u32, ctx.r10.u8);
  // mr. r4,r11; bne 0x82250B08
  ctx.r4.u64 = ctx.r11.u64;
  if (ctx.r4.u32 != 0)
    goto loc_82250B08;
  // subf r10,r9,r1; addi r10,r10,-4; mtctr r10  (the digit count)
  ctx.r10.s64 = ctx.r1.s64 - ctx.r9.s64 - 4;
  ctx.ctr.u64 = ctx.r10.u64;
loc_82250B24:
  // lbz r11,0(r9); stb r11,0(r3); addi r9,r9,1; addi r3,r3,1
  ctx.r11.u64 = PPCLoadU8(base, ctx.r9.u32);
  PPCStoreU8(base, ctx.r3.u32, ctx.r11.u8);
  ctx.r9.s64 = ctx.r9.s64 + 1;
  ctx.r3.s64 = ctx.r3.s64 + 1;
  // bdnz 0x82250B24
  ctx.ctr.u64 = ctx.ctr.u64 - 1;
  if (ctx.ctr.u32 != 0)
    goto loc_82250B24;
  // li r11,0; stb r11,0(r3)
  ctx.r11.s64 = 0;
  PPCStoreU8(base, ctx.r3.u32, ctx.r11.u8);
  // blr
  return;
}

// The graphics interrupt callback: counts the interrupts in the image's word kVideoData + 0x100.
PPC_FUNC(sub_82250B40) {
  // lis r11,-32256; lwz r10,0x2100(r11); addi r10,r10,1; stw r10,0x2100(r11)
  ctx.r11.s64 = static_cast<int32_t>(0x82000000u);
  ctx.r10.u64 = PPCLoadU32(base, ctx.r11.u32 + 0x2100);
  ctx.r10.s64 = ctx.r10.s64 + 1;
  PPCStoreU32(base, ctx.r11.u32 + 0x2100, ctx.r10.u32);
  // blr
  return;
}

// One report line through OutputDebugStringA: "sample: ", the label (r6 to r8: up to 12 bytes,
// ending at the first zero byte), a blank and the values: r3 = 0 "<r4 hex>", 1 "<r4 decimal>",
// 2 "<r4 hex> <r5 hex>", 3 "<r4 decimal> x <r5 decimal>" (bit 0: decimal, bit 1: two values).
PPC_FUNC(sub_82250B50) {
  // mflr r12; stw r12,-8(r1); stwu r1,-160(r1)
  PushFrame(ctx, base, 160);
  // std r31,144(r1); std r30,152(r1)
  PPCStoreU64(base, ctx.r1.u32 + 144, ctx.r31.u64);
  PPCStoreU64(base, ctx.r1.u32 + 152, ctx.r30.u64);
  // mr r31,r3; mr r30,r5
  ctx.r31.u64 = ctx.r3.u64;
  ctx.r30.u64 = ctx.r5.u64;
  // stw r6,128(r1); stw r7,132(r1); stw r8,136(r1); li r11,0; stw r11,140(r1)
  PPCStoreU32(base, ctx.r1.u32 + 128, ctx.r6.u32);
  PPCStoreU32(base, ctx.r1.u32 + 132, ctx.r7.u32);
  PPCStoreU32(base, ctx.r1.u32 + 136, ctx.r8.u32);
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r1.u32 + 140, ctx.r11.u32);
  // "sample: " at 16(r1)
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  // addi r3,r1,24; addi r9,r1,128
  ctx.r3.s64 = ctx.r1.s64 + 24;
  ctx.r9.s64 = ctx.r1.s64 + 128;
loc_82250B90:
  // lbz r11,0(r9); cmplwi cr6,r11,0; beq cr6,0x82250BAC
  ctx.r11.u64 = PPCLoadU8(base, ctx.r9.u32);
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 0, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82250BAC;
  // stb r11,0(r3); addi r3,r3,1; addi r9,r9,1; b 0x82250B90
  PPCStoreU8(base, ctx.r3.u32, ctx.r11.u8);
  ctx.r3.s64 = ctx.r3.s64 + 1;
  ctx.r9.s64 = ctx.r9.s64 + 1;
  goto loc_82250B90;
loc_82250BAC:
  // li r11,32; stb r11,0(r3); addi r3,r3,1
  ctx.r11.s64 = 32;
  PPCStoreU8(base, ctx.r3.u32, ctx.r11.u8);
  ctx.r3.s64 = ctx.r3.s64 + 1;
  // andi. r11,r31,1; beq 0x82250BC8  (hex or decimal)
  ctx.r11.u64 = ctx.r31.u64 & 1;
  if (ctx.r11.u32 == 0)
    goto loc_82250BC8;
  // bl 0x82250B00
  ctx.lr.u64 = 0x82250BC0;
  sub_82250B00(ctx, base);
  // b 0x82250BD0
  goto loc_82250BD0;
loc_82250BC8:
  // bl 0x82250420
  ctx.lr.u64 = 0x82250BCC;
  sub_82250420(ctx, base);
loc_82250BD0:
  // cmplwi cr6,r31,2; blt cr6,0x82250C18  (one value)
  Compare<uint32_t>(ctx.cr6, ctx.r31.u32, 2, ctx.xer);
  if (ctx.cr6.lt)
    goto loc_82250C18;
  // mr r4,r30
  ctx.r4.u64 = ctx.r30.u64;
  // andi. r11,r31,1; beq 0x82250C04
  ctx.r11.u64 = ctx.r31.u64 & 1;
  if (ctx.r11.u32 == 0)
    goto loc_82250C04;
  // lis r11,0x2078; ori r11,r11,0x2000; stw r11,0(r3); addi r3,r3,3  (" x ")
  PPCStoreU32(base, ctx.r3.u32, 0x20782000);
  ctx.r3.s64 = ctx.r3.s64 + 3;
  // bl 0x82250B00
  ctx.lr.u64 = 0x82250C00;
  sub_82250B00(ctx, base);
  // b 0x82250C18
  goto loc_82250C18;
loc_82250C04:
  // li r11,32; stb r11,0(r3); addi r3,r3,1
  ctx.r11.s64 = 32;
  PPCStoreU8(base, ctx.r3.u32, ctx.r11.u8);
  ctx.r3.s64 = ctx.r3.s64 + 1;
  // bl 0x82250420
  ctx.lr.u64 = 0x82250C14;
  sub_82250420(ctx, base);
loc_82250C18:
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82250C20;
  __imp__OutputDebugStringA(ctx, base);
  // ld r30,152(r1); ld r31,144(r1)
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 152);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 144);
  // addi r1,r1,160; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 160);
  // blr
  return;
}

// The video and configuration calls and their reports; r3 <- the failed checks (0x20: the swap
// block's packet header or marker, 0x40: the language query, 0x80: the country query, 0x100: the
// gamma ramp type).
PPC_FUNC(sub_82250C40) {
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PushFrame(ctx, base, 128);
  // std r31,112(r1); std r30,120(r1)
  PPCStoreU64(base, ctx.r1.u32 + 112, ctx.r31.u64);
  PPCStoreU64(base, ctx.r1.u32 + 120, ctx.r30.u64);
  // li r31,0  (the failed checks)
  ctx.r31.s64 = 0;
  // lis r30,-32256  (the image base)
  ctx.r30.s64 = static_cast<int32_t>(0x82000000u);
  // addi r3,r30,0x2040  (the video mode record)
  ctx.r3.u64 = ctx.r30.u64 + 0x2040;
  // bl __imp__VdQueryVideoMode
  ctx.lr.u64 = 0x82250C64;
  __imp__VdQueryVideoMode(ctx, base);
  // lwz r4,0x2040(r30)  (display width)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x2040);
  // lwz r5,0x2044(r30)  (display height)
  ctx.r5.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x2044);
  // "mode": width x height
  // li r3,3
  ctx.r3.s64 = 3;
  // lis r6,0x6D6F; ori r6,r6,0x6465  "mode"
  ctx.r6.u64 = 0x6D6F6465;
  // li r7,0
  ctx.r7.s64 = 0;
  // li r8,0
  ctx.r8.s64 = 0;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250C84;
  sub_82250B50(ctx, base);
  // lwz r4,0x2054(r30)  (the refresh rate's bits)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x2054);
  // "refresh": the refresh rate's bits
  // li r3,0
  ctx.r3.s64 = 0;
  // lis r6,0x7265; ori r6,r6,0x6672  "refr"
  ctx.r6.u64 = 0x72656672;
  // lis r7,0x6573; ori r7,r7,0x6800  "esh"
  ctx.r7.u64 = 0x65736800;
  // li r8,0
  ctx.r8.s64 = 0;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250CA4;
  sub_82250B50(ctx, base);
  // bl __imp__VdQueryVideoFlags
  ctx.lr.u64 = 0x82250CA8;
  __imp__VdQueryVideoFlags(ctx, base);
  // mr r4,r3
  ctx.r4.u64 = ctx.r3.u64;
  // "flags": the video flags
  // li r3,0
  ctx.r3.s64 = 0;
  // lis r6,0x666C; ori r6,r6,0x6167  "flag"
  ctx.r6.u64 = 0x666C6167;
  // lis r7,0x7300; ori r7,r7,0x0000  "s"
  ctx.r7.u64 = 0x73000000;
  // li r8,0
  ctx.r8.s64 = 0;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250CC8;
  sub_82250B50(ctx, base);
  // addi r3,r30,0x2080  (the display information record)
  ctx.r3.u64 = ctx.r30.u64 + 0x2080;
  // bl __imp__VdGetCurrentDisplayInformation
  ctx.lr.u64 = 0x82250CD0;
  __imp__VdGetCurrentDisplayInformation(ctx, base);
  // lhz r4,0x2080(r30)  (width)
  ctx.r4.u64 = PPCLoadU16(base, ctx.r30.u32 + 0x2080);
  // lhz r5,0x2082(r30)  (height)
  ctx.r5.u64 = PPCLoadU16(base, ctx.r30.u32 + 0x2082);
  // "display": its width x height
  // li r3,3
  ctx.r3.s64 = 3;
  // lis r6,0x6469; ori r6,r6,0x7370  "disp"
  ctx.r6.u64 = 0x64697370;
  // lis r7,0x6C61; ori r7,r7,0x7900  "lay"
  ctx.r7.u64 = 0x6C617900;
  // li r8,0
  ctx.r8.s64 = 0;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250CF4;
  sub_82250B50(ctx, base);
  // addi r3,r30,0x20E0  (the ramp type)
  ctx.r3.u64 = ctx.r30.u64 + 0x20E0;
  // addi r4,r30,0x20E4  (the power)
  ctx.r4.u64 = ctx.r30.u64 + 0x20E4;
  // bl __imp__VdGetCurrentDisplayGamma
  ctx.lr.u64 = 0x82250D00;
  __imp__VdGetCurrentDisplayGamma(ctx, base);
  // lwz r4,0x20E0(r30)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x20E0);
  // cmplwi cr6,r4,2  (the ramp type)
  Compare<uint32_t>(ctx.cr6, ctx.r4.u32, 2, ctx.xer);
  // beq cr6,0x82250D10; ori r31,r31,0x100
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x100;
  // lwz r5,0x20E4(r30)
  ctx.r5.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x20E4);
  // "gamma": ramp type and power bits
  // li r3,2
  ctx.r3.s64 = 2;
  // lis r6,0x6761; ori r6,r6,0x6D6D  "gamm"
  ctx.r6.u64 = 0x67616D6D;
  // lis r7,0x6100; ori r7,r7,0x0000  "a"
  ctx.r7.u64 = 0x61000000;
  // li r8,0
  ctx.r8.s64 = 0;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250D30;
  sub_82250B50(ctx, base);
  // lwz r11,0x410(r30)  (the variable import of VdGpuClockInMHz)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x410);
  // li r4,0; cmplwi cr6,r11,0; beq cr6,0x82250D44  (an image without the import reports 0)
  ctx.r4.s64 = 0;
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 0, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82250D44;
  // lwz r4,0x0(r11)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r11.u32 + 0x0);
loc_82250D44:
  // "gpu clock": in MHz
  // li r3,1
  ctx.r3.s64 = 1;
  // lis r6,0x6770; ori r6,r6,0x7520  "gpu "
  ctx.r6.u64 = 0x67707520;
  // lis r7,0x636C; ori r7,r7,0x6F63  "cloc"
  ctx.r7.u64 = 0x636C6F63;
  // lis r8,0x6B00; ori r8,r8,0x0000  "k"
  ctx.r8.u64 = 0x6B000000;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250D64;
  sub_82250B50(ctx, base);
  // addi r3,r30,0x1000  (the ring)
  ctx.r3.u64 = ctx.r30.u64 + 0x1000;
  // li r4,9  (2^(9 + 3) = 4096 bytes)
  ctx.r4.s64 = 9;
  // bl __imp__VdInitializeRingBuffer
  ctx.lr.u64 = 0x82250D70;
  __imp__VdInitializeRingBuffer(ctx, base);
  // addi r3,r30,0x2000  (the read-pointer write-back word)
  ctx.r3.u64 = ctx.r30.u64 + 0x2000;
  // li r4,2  (a 4-byte block)
  ctx.r4.s64 = 2;
  // bl __imp__VdEnableRingBufferRPtrWriteBack
  ctx.lr.u64 = 0x82250D7C;
  __imp__VdEnableRingBufferRPtrWriteBack(ctx, base);
  // lis r3,-32219; ori r3,r3,0x0940  (the interrupt callback)
  ctx.r3.u64 = 0x82250B40;
  // mr r4,r30  (its user data: the image base)
  ctx.r4.u64 = ctx.r30.u64;
  // bl __imp__VdSetGraphicsInterruptCallback
  ctx.lr.u64 = 0x82250D8C;
  __imp__VdSetGraphicsInterruptCallback(ctx, base);
  // The front buffer's fetch constant at kVideoData + 0x10: word 1 names physical-window
  // memory (with format bits in its low 12 bits), word 2 the size (width - 1, height - 1).
  // li r11,0
  ctx.r11.s64 = 0;
  // stw r11,0x2010(r30)
  PPCStoreU32(base, ctx.r30.u32 + 0x2010, ctx.r11.u32);
  // lis r11,-24320; ori r11,r11,0x0086  (base 0xA1000000, format bits 0x086)
  ctx.r11.u64 = 0xA1000086;
  // stw r11,0x2014(r30)
  PPCStoreU32(base, ctx.r30.u32 + 0x2014, ctx.r11.u32);
  // lwz r4,0x2040(r30)  (the mode's width and height are the front buffer's)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x2040);
  // lwz r5,0x2044(r30)
  ctx.r5.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x2044);
  // addi r10,r5,-1; rlwinm r10,r10,13,6,18; addi r9,r4,-1; or r11,r10,r9
  ctx.r11.u64 = (((ctx.r5.u32 - 1) << 13) & 0x03FFE000) | ((ctx.r4.u32 - 1) & 0x1FFF);
  // stw r11,0x2018(r30)
  PPCStoreU32(base, ctx.r30.u32 + 0x2018, ctx.r11.u32);
  // li r11,0
  ctx.r11.s64 = 0;
  // stw r11,0x201C(r30)
  PPCStoreU32(base, ctx.r30.u32 + 0x201C, ctx.r11.u32);
  // stw r11,0x2020(r30)
  PPCStoreU32(base, ctx.r30.u32 + 0x2020, ctx.r11.u32);
  // stw r11,0x2024(r30)
  PPCStoreU32(base, ctx.r30.u32 + 0x2024, ctx.r11.u32);
  // stw r4,0x2030(r30)  (width)
  PPCStoreU32(base, ctx.r30.u32 + 0x2030, ctx.r4.u32);
  // stw r5,0x2034(r30)  (height)
  PPCStoreU32(base, ctx.r30.u32 + 0x2034, ctx.r5.u32);
  // Arguments 9 and 10 in the caller's parameter area: the width and height pointers.
  // addi r11,r30,0x2030
  ctx.r11.u64 = ctx.r30.u64 + 0x2030;
  // stw r11,0x54(r1)
  PPCStoreU32(base, ctx.r1.u32 + 0x54, ctx.r11.u32);
  // addi r11,r30,0x2034
  ctx.r11.u64 = ctx.r30.u64 + 0x2034;
  // stw r11,0x5C(r1)
  PPCStoreU32(base, ctx.r1.u32 + 0x5C, ctx.r11.u32);
  // addi r3,r30,0x1000  (the swap block goes at the ring's start)
  ctx.r3.u64 = ctx.r30.u64 + 0x1000;
  // addi r4,r30,0x2010  (the fetch constant)
  ctx.r4.u64 = ctx.r30.u64 + 0x2010;
  // bl __imp__VdSwap
  ctx.lr.u64 = 0x82250DF0;
  __imp__VdSwap(ctx, base);
  // lwz r11,0x101C(r30)  (block word 7)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x101C);
  // lis r12,-16381; ori r12,r12,0x6400; cmplw cr6,r11,r12  (the swap packet's header)
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 0xC0036400, ctx.xer);
  // beq cr6,0x82250E08; ori r31,r31,0x20
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x20;
  // lwz r11,0x1020(r30)  (block word 8)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x1020);
  // lis r12,21335; ori r12,r12,0x4150; cmplw cr6,r11,r12  (its marker)
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 0x53574150, ctx.xer);
  // beq cr6,0x82250E20; ori r31,r31,0x20
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x20;
  // lwz r4,0x1024(r30)  (block word 9: the front buffer's physical address)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x1024);
  // "swap": the front buffer's physical address
  // li r3,0
  ctx.r3.s64 = 0;
  // lis r6,0x7377; ori r6,r6,0x6170  "swap"
  ctx.r6.u64 = 0x73776170;
  // li r7,0
  ctx.r7.s64 = 0;
  // li r8,0
  ctx.r8.s64 = 0;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250E3C;
  sub_82250B50(ctx, base);
  // lwz r4,0x1028(r30)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x1028);
  // lwz r5,0x102C(r30)
  ctx.r5.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x102C);
  // "swap size": block words 10 and 11
  // li r3,3
  ctx.r3.s64 = 3;
  // lis r6,0x7377; ori r6,r6,0x6170  "swap"
  ctx.r6.u64 = 0x73776170;
  // lis r7,0x2073; ori r7,r7,0x697A  " siz"
  ctx.r7.u64 = 0x2073697A;
  // lis r8,0x6500; ori r8,r8,0x0000  "e"
  ctx.r8.u64 = 0x65000000;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250E64;
  sub_82250B50(ctx, base);
  // li r3,3  (category: user)
  ctx.r3.s64 = 3;
  // li r4,9
  ctx.r4.s64 = 9;
  // addi r5,r30,0x20F0  (the value)
  ctx.r5.u64 = ctx.r30.u64 + 0x20F0;
  // li r6,4  (the buffer's size)
  ctx.r6.s64 = 4;
  // addi r7,r30,0x20F4  (the required size)
  ctx.r7.u64 = ctx.r30.u64 + 0x20F4;
  // li r11,0
  ctx.r11.s64 = 0;
  // stw r11,0x20F0(r30)
  PPCStoreU32(base, ctx.r30.u32 + 0x20F0, ctx.r11.u32);
  // bl __imp__ExGetXConfigSetting
  ctx.lr.u64 = 0x82250E84;
  __imp__ExGetXConfigSetting(ctx, base);
  // cmplwi cr6,r3,0  (the status)
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 0, ctx.xer);
  // beq cr6,0x82250E90; ori r31,r31,0x40
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x40;
  // lhz r11,0x20F4(r30)
  ctx.r11.u64 = PPCLoadU16(base, ctx.r30.u32 + 0x20F4);
  // cmplwi cr6,r11,4  (the required size)
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 4, ctx.xer);
  // beq cr6,0x82250EA0; ori r31,r31,0x40
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x40;
  // lwz r4,0x20F0(r30)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r30.u32 + 0x20F0);
  // "language": ExGetXConfigSetting's value
  // li r3,0
  ctx.r3.s64 = 0;
  // lis r6,0x6C61; ori r6,r6,0x6E67  "lang"
  ctx.r6.u64 = 0x6C616E67;
  // lis r7,0x7561; ori r7,r7,0x6765  "uage"
  ctx.r7.u64 = 0x75616765;
  // li r8,0
  ctx.r8.s64 = 0;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250EC0;
  sub_82250B50(ctx, base);
  // li r3,3  (category: user)
  ctx.r3.s64 = 3;
  // li r4,14
  ctx.r4.s64 = 14;
  // addi r5,r30,0x20F0  (the value)
  ctx.r5.u64 = ctx.r30.u64 + 0x20F0;
  // li r6,4  (the buffer's size)
  ctx.r6.s64 = 4;
  // addi r7,r30,0x20F4  (the required size)
  ctx.r7.u64 = ctx.r30.u64 + 0x20F4;
  // li r11,0
  ctx.r11.s64 = 0;
  // stw r11,0x20F0(r30)
  PPCStoreU32(base, ctx.r30.u32 + 0x20F0, ctx.r11.u32);
  // bl __imp__ExGetXConfigSetting
  ctx.lr.u64 = 0x82250EE0;
  __imp__ExGetXConfigSetting(ctx, base);
  // cmplwi cr6,r3,0  (the status)
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 0, ctx.xer);
  // beq cr6,0x82250EEC; ori r31,r31,0x80
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x80;
  // lhz r11,0x20F4(r30)
  ctx.r11.u64 = PPCLoadU16(base, ctx.r30.u32 + 0x20F4);
  // cmplwi cr6,r11,1  (the required size)
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 1, ctx.xer);
  // beq cr6,0x82250EFC; ori r31,r31,0x80
  if (!ctx.cr6.eq)
    ctx.r31.u64 = ctx.r31.u64 | 0x80;
  // lbz r4,0x20F0(r30)
  ctx.r4.u64 = PPCLoadU8(base, ctx.r30.u32 + 0x20F0);
  // "country": ExGetXConfigSetting's value
  // li r3,0
  ctx.r3.s64 = 0;
  // lis r6,0x636F; ori r6,r6,0x756E  "coun"
  ctx.r6.u64 = 0x636F756E;
  // lis r7,0x7472; ori r7,r7,0x7900  "try"
  ctx.r7.u64 = 0x74727900;
  // li r8,0
  ctx.r8.s64 = 0;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250F1C;
  sub_82250B50(ctx, base);
  // mr r4,r31
  ctx.r4.u64 = ctx.r31.u64;
  // "video checks": the failed checks
  // li r3,0
  ctx.r3.s64 = 0;
  // lis r6,0x7669; ori r6,r6,0x6465  "vide"
  ctx.r6.u64 = 0x76696465;
  // lis r7,0x6F20; ori r7,r7,0x6368  "o ch"
  ctx.r7.u64 = 0x6F206368;
  // lis r8,0x6563; ori r8,r8,0x6B73  "ecks"
  ctx.r8.u64 = 0x65636B73;
  // bl 0x82250B50
  ctx.lr.u64 = 0x82250F40;
  sub_82250B50(ctx, base);
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // ld r30,120(r1); ld r31,112(r1)
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 120);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 112);
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 128);
  // blr
  return;
}

}  // namespace sample
