// The sample title's frames: its shaders loaded through its own ring, then a picture in a front
// buffer of its fixed physical range, shown by a swap per frame through the same ring, the frame
// count from a run file in its game folder, and the vertical blanks counted against its time base.

#include "core/clock.h"
#include "sample_title.h"

namespace sample {

namespace {
// A report line through kReportVideoValue: "sample: <label> <value>" in decimal.
void ReportDecimal(PPCContext& ctx, uint8_t* base, uint32_t return_address, uint32_t value,
                   uint32_t label0, uint32_t label1, uint32_t label2) {
  // li r3,1; mr r4,value; lis/ori r6-r8 (the label); bl 0x82250B50
  ctx.r3.s64 = 1;
  ctx.r4.u64 = value;
  ctx.r6.u64 = label0;
  ctx.r7.u64 = label1;
  ctx.r8.u64 = label2;
  ctx.lr.u64 = return_address;
  sub_82250B50(ctx, base);
}

// li r11,-1; stw r11,112(r1); li r11,-10000; stw r11,116(r1); li r3,1; li r4,0; addi r5,r1,112;
// bl __imp__KeDelayExecutionThread  (1 ms, relative, not alertable; the interval lies above the
// parameter area, which holds VdSwap's width and height pointers)
void DelayOneMillisecond(PPCContext& ctx, uint8_t* base, uint32_t return_address) {
  ctx.r11.s64 = -1;
  PPCStoreU32(base, ctx.r1.u32 + 112, ctx.r11.u32);
  ctx.r11.s64 = -10000;
  PPCStoreU32(base, ctx.r1.u32 + 116, ctx.r11.u32);
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + 112;
  ctx.lr.u64 = return_address;
  __imp__KeDelayExecutionThread(ctx, base);
}
}  // namespace

PPC_FUNC(sub_82252900) {
  // mflr r12; stw r12,-8(r1); stwu r1,-320(r1)
  PushFrame(ctx, base, 320);
  // std r24,256(r1) ... std r31,312(r1)
  PPCStoreU64(base, ctx.r1.u32 + 256, ctx.r24.u64);
  PPCStoreU64(base, ctx.r1.u32 + 264, ctx.r25.u64);
  PPCStoreU64(base, ctx.r1.u32 + 272, ctx.r26.u64);
  PPCStoreU64(base, ctx.r1.u32 + 280, ctx.r27.u64);
  PPCStoreU64(base, ctx.r1.u32 + 288, ctx.r28.u64);
  PPCStoreU64(base, ctx.r1.u32 + 296, ctx.r29.u64);
  PPCStoreU64(base, ctx.r1.u32 + 304, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 312, ctx.r31.u64);
  // bl 0x82252B00  (the run file)
  ctx.lr.u64 = 0x82252934;
  sub_82252B00(ctx, base);
  // mr r30,r3  (the frame count; 0: until the window closes); mr r29,r4  (linear)
  ctx.r30.u64 = ctx.r3.u64;
  ctx.r29.u64 = ctx.r4.u64;
  // cmpwi cr6,r30,-1; beq cr6,0x82252AE0  (no run file: no frames)
  Compare<int32_t>(ctx.cr6, ctx.r30.s32, -1, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82252AE0;
  // lis r31,-23488; ori r31,r31,0x5000  (the frames' data)
  ctx.r31.u64 = kFrameData;
  // lis r3,0x0440  (the ring's physical address); li r4,11  (2^(11 + 3) = 16 KiB)
  ctx.r3.u64 = kFrameRing & 0x1FFFFFFF;
  ctx.r4.s64 = 11;
  // bl __imp__VdInitializeRingBuffer
  ctx.lr.u64 = 0x82252958;
  __imp__VdInitializeRingBuffer(ctx, base);
  // lis r3,0x0440; ori r3,r3,0x4000  (the write-back word's physical address); li r4,2
  ctx.r3.u64 = kFrameWriteBack & 0x1FFFFFFF;
  ctx.r4.s64 = 2;
  // bl __imp__VdEnableRingBufferRPtrWriteBack
  ctx.lr.u64 = 0x82252968;
  __imp__VdEnableRingBufferRPtrWriteBack(ctx, base);
  // li r11,0; stw r11,0(r31); stw r11,4(r31)  (the counts)
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r31.u32 + 0, ctx.r11.u32);
  PPCStoreU32(base, ctx.r31.u32 + 4, ctx.r11.u32);
  // lis r3,-32219; ori r3,r3,0x2E00  (the interrupt callback); mr r4,r31
  ctx.r3.u64 = kFrameInterrupt;
  ctx.r4.u64 = ctx.r31.u64;
  // bl __imp__VdSetGraphicsInterruptCallback
  ctx.lr.u64 = 0x82252984;
  __imp__VdSetGraphicsInterruptCallback(ctx, base);
  // lis r3,-23552  (the front buffer); mr r4,r29; bl 0x82252D00  (the picture)
  ctx.r3.u64 = kFrontBuffer;
  ctx.r4.u64 = ctx.r29.u64;
  ctx.lr.u64 = 0x82252990;
  sub_82252D00(ctx, base);
  // The fetch constant at +0x10: word 0 the pitch (1280 / 32 texels) and tiling, word 1 the
  // base with k_8_8_8_8 and the 8-in-32 endian swap, word 2 the size, word 3 the swizzle (RGBA),
  // word 5 the 2D dimension.
  // lis r11,0x8A00; ori r11,r11,2; cmplwi cr6,r29,0; beq cr6,0x822529A4; lis r11,0x0A00; ori
  // r11,r11,2
  ctx.r11.u64 = 0x8A000002;
  if (ctx.r29.u32 != 0)
    ctx.r11.u64 = 0x0A000002;
  // stw r11,16(r31)
  PPCStoreU32(base, ctx.r31.u32 + 16, ctx.r11.u32);
  // lis r11,-23552; ori r11,r11,0x0086; stw r11,20(r31)
  ctx.r11.u64 = kFrontBuffer | 0x086;
  PPCStoreU32(base, ctx.r31.u32 + 20, ctx.r11.u32);
  // lis r11,0x0059; ori r11,r11,0xE4FF; stw r11,24(r31)  (1279 | 719 << 13)
  ctx.r11.u64 = (kPictureWidth - 1) | ((kPictureHeight - 1) << 13);
  PPCStoreU32(base, ctx.r31.u32 + 24, ctx.r11.u32);
  // li r11,0x0D10; stw r11,28(r31)
  ctx.r11.s64 = 0x0D10;
  PPCStoreU32(base, ctx.r31.u32 + 28, ctx.r11.u32);
  // li r11,0; stw r11,32(r31); li r11,0x200; stw r11,36(r31)
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r31.u32 + 32, ctx.r11.u32);
  ctx.r11.s64 = 0x200;
  PPCStoreU32(base, ctx.r31.u32 + 36, ctx.r11.u32);
  // li r11,1280; stw r11,48(r31); li r11,720; stw r11,52(r31)
  ctx.r11.s64 = kPictureWidth;
  PPCStoreU32(base, ctx.r31.u32 + 48, ctx.r11.u32);
  ctx.r11.s64 = kPictureHeight;
  PPCStoreU32(base, ctx.r31.u32 + 52, ctx.r11.u32);
  // Arguments 9 and 10 of VdSwap in the caller's parameter area: the width and height pointers.
  // addi r11,r31,48; stw r11,0x54(r1); addi r11,r31,52; stw r11,0x5C(r1)
  ctx.r11.u64 = ctx.r31.u64 + 48;
  PPCStoreU32(base, ctx.r1.u32 + 0x54, ctx.r11.u32);
  ctx.r11.u64 = ctx.r31.u64 + 52;
  PPCStoreU32(base, ctx.r1.u32 + 0x5C, ctx.r11.u32);
  // bl 0x82252F00  (the shaders, before the first draw); mr r28,r3  (the write index);
  // li r27,0  (the frames)
  ctx.lr.u64 = 0x822529F0;
  sub_82252F00(ctx, base);
  ctx.r28.u64 = ctx.r3.u64;
  ctx.r27.s64 = 0;
  // mftb r26  (the time base at the first frame)
  ctx.r26.u64 = qov::Clock::QueryGuestTickCount();
  // lwarx r25,0,r31  (the blanks so far)
  ctx.r25.u64 = PPCLoadReserved32(base, ctx.r31.u32);
loc_82252A00:
  // cmplwi cr6,r30,0; beq cr6,0x82252A10; cmplw cr6,r27,r30; bge cr6,0x82252A90
  if (ctx.r30.u32 != 0) {
    Compare<uint32_t>(ctx.cr6, ctx.r27.u32, ctx.r30.u32, ctx.xer);
    if (!ctx.cr6.lt)
      goto loc_82252A90;
  }
  // lwarx r24,0,r31  (the blanks before this frame)
  ctx.r24.u64 = PPCLoadReserved32(base, ctx.r31.u32);
  // lis r11,-23488; ori r11,r11,0; rlwinm r10,r28,2,0,29; add r11,r11,r10  (the frame's words)
  ctx.r11.u64 = kFrameRing + (ctx.r28.u32 << 2);
  // The frame's render targets at its start and its copy after the draws (the copy's vertices
  // in kFrameCopyVertices); the callee leaves r11 alone. mr r3,r11; addi r4,r11,4*(16+3+20);
  // lis r5,-23488; ori r5,r5,0x7100; bl 0x82256F00
  ctx.r3.u64 = ctx.r11.u64;
  ctx.r4.u64 = ctx.r11.u64 + 4 * (kFrameTargetWords + 3 + kFrameDrawWords);
  ctx.r5.u64 = kFrameCopyVertices;
  ctx.lr.u64 = 0x82252A1C;
  sub_82256F00(ctx, base);
  // addi r11,r11,4*16  (the draws follow the render targets)
  ctx.r11.u64 = ctx.r11.u64 + 4 * kFrameTargetWords;
  // The draw: PM4_DRAW_INDX with its query token and an auto-indexed rectangle list of 3.
  // lis r10,-16383; ori r10,r10,0x2200; stw r10,0(r11)
  PPCStoreU32(base, ctx.r11.u32 + 0, 0xC0012200);
  // li r10,0; stw r10,4(r11)
  PPCStoreU32(base, ctx.r11.u32 + 4, 0);
  // lis r10,3; ori r10,r10,0x0088; stw r10,8(r11)
  PPCStoreU32(base, ctx.r11.u32 + 8, 0x00030088);
  // The frame's primitive draws after it, with their index data (kFrameIndices); the callee
  // leaves r11 alone. addi r3,r11,12; lis r4,-23488; ori r4,r4,0x7000; bl 0x82256E00
  ctx.r3.u64 = ctx.r11.u64 + 12;
  ctx.r4.u64 = kFrameIndices;
  ctx.lr.u64 = 0x82252A34;
  sub_82256E00(ctx, base);
  // After the draws and the copy: float constant 0 of the vertex shaders, 1.0 (type 0, one
  // register), and PM4_WAIT_REG_MEM on the frame's release word (memory, equal, 8-in-32; all
  // bits; polled every millisecond), which the frame's store after CP_RB_WPTR satisfies.
  // addi r9,r11,12+4*(20+15); lis r10,0; ori r10,r10,0x4000; stw r10,0(r9)
  ctx.r9.u64 = ctx.r11.u64 + 12 + 4 * (kFrameDrawWords + kFrameCopyWords);
  PPCStoreU32(base, ctx.r9.u32 + 0, 0x00004000);
  // lis r10,0x3F80; stw r10,4(r9)
  PPCStoreU32(base, ctx.r9.u32 + 4, 0x3F800000);
  // lis r10,-16380; ori r10,r10,0x3C00; stw r10,8(r9)
  PPCStoreU32(base, ctx.r9.u32 + 8, 0xC0043C00);
  // li r10,0x13; stw r10,12(r9)
  PPCStoreU32(base, ctx.r9.u32 + 12, 0x13);
  // lis r10,0x0440; ori r10,r10,0x5092; stw r10,16(r9)
  PPCStoreU32(base, ctx.r9.u32 + 16, (kFrameRelease & 0x1FFFFFFF) | 2);
  // addi r10,r27,1; stw r10,20(r9)  (the frame's number, from 1)
  PPCStoreU32(base, ctx.r9.u32 + 20, ctx.r27.u32 + 1);
  // li r10,-1; stw r10,24(r9); li r10,0x100; stw r10,28(r9)
  PPCStoreU32(base, ctx.r9.u32 + 24, 0xFFFFFFFF);
  PPCStoreU32(base, ctx.r9.u32 + 28, 0x100);
  // Type-2 fillers up to the swap block:
  // li r10,61-16-20-15-8; mtctr r10; addi r9,r9,4*8; lis r10,-32768
  ctx.ctr.u64 = 61 - kFrameTargetWords - kFrameDrawWords - kFrameCopyWords - kFrameWaitWords;
  ctx.r9.u64 = ctx.r9.u32 + 4 * kFrameWaitWords;
  ctx.r10.u64 = 0x80000000;
  // addi r11,r11,-4*16  (back to the frame's start for the swap block)
  ctx.r11.u64 = ctx.r11.u64 - 4 * kFrameTargetWords;
loc_82252A40:
  // stw r10,0(r9); addi r9,r9,4; bdnz 0x82252A40
  PPCStoreU32(base, ctx.r9.u32, ctx.r10.u32);
  ctx.r9.u64 = ctx.r9.u32 + 4;
  ctx.ctr.u64 = ctx.ctr.u64 - 1;
  if (ctx.ctr.u32 != 0)
    goto loc_82252A40;
  // addi r3,r11,256  (the swap block); addi r4,r31,16  (the fetch constant); bl __imp__VdSwap
  ctx.r3.u64 = ctx.r11.u64 + 256;
  ctx.r4.u64 = ctx.r31.u64 + 16;
  ctx.lr.u64 = 0x82252A5C;
  __imp__VdSwap(ctx, base);
  // addi r28,r28,128; rlwinm r28,r28,0,20,31  (mod 4096 words)
  ctx.r28.u64 = (ctx.r28.u32 + kFrameWords) & (kFrameRingWords - 1);
  // sync; lis r10,0x7FC8; stw r28,0x714(r10)  (CP_RB_WPTR)
  std::atomic_thread_fence(std::memory_order_seq_cst);
  ctx.r10.u64 = 0x7FC80000;
  PPCStoreU32(base, ctx.r10.u32 + 0x714, ctx.r28.u32);
  // addi r10,r27,1; lis r11,-23488; ori r11,r11,0x5090; stw r10,0(r11)  (the frame's release)
  ctx.r10.u64 = ctx.r27.u32 + 1;
  ctx.r11.u64 = kFrameRelease;
  PPCStoreU32(base, ctx.r11.u32, ctx.r10.u32);
loc_82252A6C:
  // lis r11,-23488; ori r11,r11,0x4000; lwarx r11,0,r11; cmplw cr6,r11,r28; beq cr6,0x82252A7C
  ctx.r11.u64 = PPCLoadReserved32(base, kFrameWriteBack);
  if (ctx.r11.u32 == ctx.r28.u32)
    goto loc_82252A7C;
  // (1 ms) bl __imp__KeDelayExecutionThread; b 0x82252A6C
  DelayOneMillisecond(ctx, base, 0x82252A78);
  goto loc_82252A6C;
loc_82252A7C:
  // lwarx r11,0,r31; cmplw cr6,r11,r24; bne cr6,0x82252A8C  (a vertical blank since the swap)
  ctx.r11.u64 = PPCLoadReserved32(base, ctx.r31.u32);
  if (ctx.r11.u32 != ctx.r24.u32)
    goto loc_82252A8C;
  // (1 ms) bl __imp__KeDelayExecutionThread; b 0x82252A7C
  DelayOneMillisecond(ctx, base, 0x82252A88);
  goto loc_82252A7C;
loc_82252A8C:
  // bl 0x82256C00  (the frame's controller poll)
  ctx.lr.u64 = 0x82252A90;
  sub_82256C00(ctx, base);
  // addi r27,r27,1; b 0x82252A00
  ctx.r27.u64 = ctx.r27.u32 + 1;
  goto loc_82252A00;
loc_82252A90:
  // The count is read before the time base here, after it at the start: a blank between the two
  // reads falls inside the measured time at both ends.
  // lwarx r11,0,r31; subf r25,r25,r11  (the blanks of the frames)
  ctx.r25.u64 = PPCLoadReserved32(base, ctx.r31.u32) - ctx.r25.u32;
  // mftb r11; subf r26,r26,r11  (their ticks)
  ctx.r26.u64 = qov::Clock::QueryGuestTickCount() - ctx.r26.u64;
  // "frames", "vblanks", "guest ticks", "vblank other"
  ReportDecimal(ctx, base, 0x82252AA4, ctx.r27.u32, 0x6672616D, 0x65730000, 0);
  ReportDecimal(ctx, base, 0x82252AB8, ctx.r25.u32, 0x76626C61, 0x6E6B7300, 0);
  ReportDecimal(ctx, base, 0x82252ACC, ctx.r26.u32, 0x67756573, 0x74207469, 0x636B7300);
  ctx.r11.u64 = PPCLoadReserved32(base, ctx.r31.u32 + 4);
  ReportDecimal(ctx, base, 0x82252ADC, ctx.r11.u32, 0x76626C61, 0x6E6B206F, 0x74686572);
loc_82252AE0:
  // li r3,0
  ctx.r3.s64 = 0;
  // ld r24,256(r1) ... ld r31,312(r1)
  ctx.r24.u64 = PPCLoadU64(base, ctx.r1.u32 + 256);
  ctx.r25.u64 = PPCLoadU64(base, ctx.r1.u32 + 264);
  ctx.r26.u64 = PPCLoadU64(base, ctx.r1.u32 + 272);
  ctx.r27.u64 = PPCLoadU64(base, ctx.r1.u32 + 280);
  ctx.r28.u64 = PPCLoadU64(base, ctx.r1.u32 + 288);
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 + 296);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 304);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 312);
  // addi r1,r1,320; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 320);
  // blr
  return;
}

PPC_FUNC(sub_82252B00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PushFrame(ctx, base, 128);
  // std r30,112(r1); std r31,120(r1)
  PPCStoreU64(base, ctx.r1.u32 + 112, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 120, ctx.r31.u64);
  // "game:\data\run.txt" at 16(r1): five stw of immediates
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x67616D65);  // "game"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x3A5C6461);  // ":\da"
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x74615C72);  // "ta\r"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x756E2E74);  // "un.t"
  PPCStoreU32(base, ctx.r1.u32 + 32, 0x78740000);  // "xt"
  // addi r3,r1,16; lis r4,-32768; li r5,1; li r6,0; li r7,3; li r8,128; li r9,0
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.r4.s64 = static_cast<int32_t>(0x80000000u);  // GENERIC_READ
  ctx.r5.s64 = 1;                                  // FILE_SHARE_READ
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 3;  // OPEN_EXISTING
  ctx.r8.s64 = 128;
  ctx.r9.s64 = 0;
  // bl __imp__CreateFileA
  ctx.lr.u64 = 0x82252B4C;
  __imp__CreateFileA(ctx, base);
  // mr r30,r3; li r31,-1  (no frames)
  ctx.r30.u64 = ctx.r3.u64;
  ctx.r31.s64 = -1;
  // li r4,0
  ctx.r4.s64 = 0;
  // cmpwi cr6,r30,-1; beq cr6,0x82252BE0
  Compare<int32_t>(ctx.cr6, ctx.r30.s32, -1, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82252BE0;
  // mr r3,r30; lis r4,-23488; ori r4,r4,0x5040; li r5,63; addi r6,r4,64; li r7,0
  ctx.r3.u64 = ctx.r30.u64;
  ctx.r4.u64 = kFrameData + 0x40;
  ctx.r5.s64 = 63;
  ctx.r6.u64 = kFrameData + 0x80;
  ctx.r7.s64 = 0;
  // bl __imp__ReadFile
  ctx.lr.u64 = 0x82252B74;
  __imp__ReadFile(ctx, base);
  // mr r11,r3  (the answer)
  ctx.r11.u64 = ctx.r3.u64;
  // stw r11,80(r1)
  PPCStoreU32(base, ctx.r1.u32 + 80, ctx.r11.u32);
  // mr r3,r30; bl __imp__CloseHandle
  ctx.r3.u64 = ctx.r30.u64;
  ctx.lr.u64 = 0x82252B84;
  __imp__CloseHandle(ctx, base);
  // li r4,0; lwz r11,80(r1); cmplwi cr6,r11,0; beq cr6,0x82252BE0  (unread: no frames)
  ctx.r4.s64 = 0;
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 80);
  if (ctx.r11.u32 == 0)
    goto loc_82252BE0;
  // The decimal count: lis r9,-23488; ori r9,r9,0x5040; lwz r8,64(r9)  (the bytes read);
  // add r8,r8,r9; li r31,0
  ctx.r9.u64 = kFrameData + 0x40;
  ctx.r8.u64 = PPCLoadU32(base, kFrameData + 0x80);
  ctx.r8.u64 = ctx.r8.u32 + ctx.r9.u32;
  ctx.r31.s64 = 0;
loc_82252BA0:
  // cmplw cr6,r9,r8; bge cr6,0x82252BE0
  if (ctx.r9.u32 >= ctx.r8.u32)
    goto loc_82252BE0;
  // lbz r11,0(r9); addi r11,r11,-48; cmplwi cr6,r11,9; bgt cr6,0x82252BC4
  ctx.r11.u64 = static_cast<uint32_t>(PPCLoadU8(base, ctx.r9.u32) - 48);
  if (ctx.r11.u32 > 9)
    goto loc_82252BC4;
  // mulli r31,r31,10; add r31,r31,r11; addi r9,r9,1; b 0x82252BA0
  ctx.r31.u64 = static_cast<uint32_t>(ctx.r31.u32 * 10 + ctx.r11.u32);
  ctx.r9.u64 = ctx.r9.u32 + 1;
  goto loc_82252BA0;
loc_82252BC4:
  // After the count: an 'l' (the word "linear") asks for a linear front buffer.
  // lbz r11,0(r9); cmplwi cr6,r11,0x6C; bne cr6,0x82252BD8; li r4,1; b 0x82252BE0
  ctx.r11.u64 = PPCLoadU8(base, ctx.r9.u32);
  if (ctx.r11.u32 == 0x6C) {
    ctx.r4.s64 = 1;
    goto loc_82252BE0;
  }
  // addi r9,r9,1; cmplw cr6,r9,r8; blt cr6,0x82252BC4
  ctx.r9.u64 = ctx.r9.u32 + 1;
  if (ctx.r9.u32 < ctx.r8.u32)
    goto loc_82252BC4;
loc_82252BE0:
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // ld r30,112(r1); ld r31,120(r1)
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 112);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 120);
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 128);
  // blr
  return;
}

PPC_FUNC(sub_82252C00) {
  // The macro tile: rlwinm r11,r4,27,5,31; addi r10,r5,31; rlwinm r10,r10,27,5,31;
  // mullw r11,r11,r10; rlwinm r10,r3,27,5,31; add r11,r11,r10; rlwinm r11,r11,9,0,22
  ctx.r11.u64 = static_cast<uint32_t>(
      ((ctx.r4.u32 >> 5) * ((ctx.r5.u32 + 31) >> 5) + (ctx.r3.u32 >> 5)) << 9);
  // The micro tile: andi. r10,r3,7; rlwinm r9,r4,2,27,28; add r10,r10,r9; rlwinm r10,r10,2,0,29
  ctx.r10.u64 = ((ctx.r3.u32 & 7) + ((ctx.r4.u32 & 14) << 2)) << 2;
  // rlwinm r9,r10,1,0,27; add r11,r11,r9; andi. r9,r10,15; add r11,r11,r9;
  // rlwinm r9,r4,4,27,27; add r11,r11,r9  (the offset inside the macro tile row)
  ctx.r11.u64 =
      ctx.r11.u32 + ((ctx.r10.u32 & ~15u) << 1) + (ctx.r10.u32 & 15) + ((ctx.r4.u32 & 1) << 4);
  // rlwinm r12,r11,3,0,25; rlwinm r9,r11,2,22,24; add r12,r12,r9; rlwinm r9,r4,7,24,24;
  // add r12,r12,r9
  ctx.r12.u64 =
      ((ctx.r11.u32 & ~511u) << 3) + ((ctx.r11.u32 & 0x1C0) << 2) + ((ctx.r4.u32 & 16) << 7);
  // rlwinm r9,r3,29,3,31; rlwinm r8,r4,30,30,30; add r9,r9,r8; rlwinm r9,r9,6,24,25;
  // add r12,r12,r9; andi. r9,r11,63; add r3,r12,r9
  ctx.r9.u64 = (((ctx.r3.u32 >> 3) + ((ctx.r4.u32 >> 2) & 2)) & 3) << 6;
  ctx.r12.u64 = ctx.r12.u32 + ctx.r9.u32;
  ctx.r3.u64 = ctx.r12.u32 + (ctx.r11.u32 & 63);
  // blr
  return;
}

PPC_FUNC(sub_82252C80) {
  // rlwinm r11,r3,29,30,31; mulli r11,r11,85  (red)
  ctx.r11.u64 = ((ctx.r3.u32 >> 3) & 3) * 85;
  // rlwinm r10,r4,29,30,31; mulli r10,r10,85  (green)
  ctx.r10.u64 = ((ctx.r4.u32 >> 3) & 3) * 85;
  // add r9,r3,r4; rlwinm r9,r9,28,30,31; mulli r9,r9,85  (blue)
  ctx.r9.u64 = (((ctx.r3.u32 + ctx.r4.u32) >> 4) & 3) * 85;
  // rlwinm r10,r10,8,0,23; or r11,r11,r10; rlwinm r9,r9,16,0,15; or r11,r11,r9;
  // oris r3,r11,0xFF00  (alpha 255)
  ctx.r3.u64 = ctx.r11.u32 | (ctx.r10.u32 << 8) | (ctx.r9.u32 << 16) | 0xFF000000u;
  // blr
  return;
}

PPC_FUNC(sub_82252D00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PushFrame(ctx, base, 128);
  // std r28,96(r1) ... std r31,120(r1)
  PPCStoreU64(base, ctx.r1.u32 + 96, ctx.r28.u64);
  PPCStoreU64(base, ctx.r1.u32 + 104, ctx.r29.u64);
  PPCStoreU64(base, ctx.r1.u32 + 112, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 120, ctx.r31.u64);
  // mr r31,r3  (the front buffer); mr r30,r4  (linear); li r29,0  (y)
  ctx.r31.u64 = ctx.r3.u64;
  ctx.r30.u64 = ctx.r4.u64;
  ctx.r29.s64 = 0;
loc_82252D24:
  // li r28,0  (x)
  ctx.r28.s64 = 0;
loc_82252D28:
  // mr r3,r28; mr r4,r29; bl 0x82252C80  (the texel)
  ctx.r3.u64 = ctx.r28.u64;
  ctx.r4.u64 = ctx.r29.u64;
  ctx.lr.u64 = 0x82252D34;
  sub_82252C80(ctx, base);
  // stw r3,80(r1)
  PPCStoreU32(base, ctx.r1.u32 + 80, ctx.r3.u32);
  // cmplwi cr6,r30,0; beq cr6,0x82252D54
  if (ctx.r30.u32 == 0)
    goto loc_82252D54;
  // mulli r3,r29,1280; add r3,r3,r28; rlwinm r3,r3,2,0,29; b 0x82252D64  (linear)
  ctx.r3.u64 = (ctx.r29.u32 * kPictureWidth + ctx.r28.u32) << 2;
  goto loc_82252D64;
loc_82252D54:
  // mr r3,r28; mr r4,r29; li r5,1280; bl 0x82252C00  (tiled)
  ctx.r3.u64 = ctx.r28.u64;
  ctx.r4.u64 = ctx.r29.u64;
  ctx.r5.s64 = kPictureWidth;
  ctx.lr.u64 = 0x82252D64;
  sub_82252C00(ctx, base);
loc_82252D64:
  // lwz r11,80(r1); stwx r11,r31,r3
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 80);
  PPCStoreU32(base, ctx.r31.u32 + ctx.r3.u32, ctx.r11.u32);
  // addi r28,r28,1; cmplwi cr6,r28,1280; blt cr6,0x82252D28
  ctx.r28.u64 = ctx.r28.u32 + 1;
  if (ctx.r28.u32 < kPictureWidth)
    goto loc_82252D28;
  // addi r29,r29,1; cmplwi cr6,r29,720; blt cr6,0x82252D24
  ctx.r29.u64 = ctx.r29.u32 + 1;
  if (ctx.r29.u32 < kPictureHeight)
    goto loc_82252D24;
  // ld r28,96(r1) ... ld r31,120(r1)
  ctx.r28.u64 = PPCLoadU64(base, ctx.r1.u32 + 96);
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 + 104);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 112);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 120);
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 128);
  // blr
  return;
}

PPC_FUNC(sub_82252E00) {
  // lbz r10,268(r13)  (the processor number in the control region)
  ctx.r10.u64 = PPCLoadU8(base, ctx.r13.u32 + 268);
  // addi r9,r4,4  (other calls); cmplwi cr6,r3,0; bne cr6,0x82252E1C; cmplwi cr6,r10,2;
  // bne cr6,0x82252E1C; mr r9,r4  (a blank)
  ctx.r9.u64 = ctx.r4.u32 + 4;
  if (ctx.r3.u32 == 0 && ctx.r10.u32 == 2)
    ctx.r9.u64 = ctx.r4.u64;
loc_82252E1C:
  // lwarx r11,0,r9; addi r11,r11,1; stwcx. r11,0,r9; bne- 0x82252E1C
  ctx.r11.u64 = PPCLoadReserved32(base, ctx.r9.u32);
  if (!PPCStoreConditional32(base, ctx.r9.u32, ctx.r11.u32, ctx.r11.u32 + 1))
    goto loc_82252E1C;
  // blr
  return;
}

PPC_FUNC(sub_82252F00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PushFrame(ctx, base, 128);
  // std r30,96(r1); std r31,104(r1)  (112(r1) holds the delay's interval)
  PPCStoreU64(base, ctx.r1.u32 + 96, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 104, ctx.r31.u64);
  // lis r31,-32255; ori r31,r31,0x8000  (the shader block); lwz r30,0(r31)  (the count)
  ctx.r31.u64 = kSampleShaders;
  ctx.r30.u64 = PPCLoadU32(base, ctx.r31.u32);
  // lis r9,-23488; ori r9,r9,0x6000  (kShaderMemory: where the words go); lis r8,-23488
  // (the ring); li r7,0  (the shader)
  ctx.r9.u64 = kShaderMemory;
  ctx.r8.u64 = kFrameRing;
  ctx.r7.s64 = 0;
loc_82252F24:
  // cmplw cr6,r7,r30; bge cr6,0x82252F90
  if (ctx.r7.u32 >= ctx.r30.u32)
    goto loc_82252F90;
  // mulli r11,r7,12; add r11,r11,r31  (the shader's entry)
  ctx.r11.u64 = ctx.r31.u32 + ctx.r7.u32 * 12;
  // lwz r6,4(r11)  (the type); lwz r5,8(r11)  (the offset); lwz r4,12(r11)  (the word count)
  ctx.r6.u64 = PPCLoadU32(base, ctx.r11.u32 + 4);
  ctx.r5.u64 = PPCLoadU32(base, ctx.r11.u32 + 8);
  ctx.r4.u64 = PPCLoadU32(base, ctx.r11.u32 + 12);
  // The words unchanged (both sides big-endian): rlwinm r5,r5,2,0,29; add r5,r5,r31; li r10,0
  ctx.r5.u64 = ctx.r31.u32 + (ctx.r5.u32 << 2);
  ctx.r10.s64 = 0;
loc_82252F44:
  // cmplw cr6,r10,r4; bge cr6,0x82252F60; rlwinm r12,r10,2,0,29; lwzx r3,r5,r12;
  // stwx r3,r9,r12; addi r10,r10,1; b 0x82252F44
  if (ctx.r10.u32 >= ctx.r4.u32)
    goto loc_82252F60;
  ctx.r12.u64 = ctx.r10.u32 << 2;
  ctx.r3.u64 = PPCLoadU32(base, ctx.r5.u32 + ctx.r12.u32);
  PPCStoreU32(base, ctx.r9.u32 + ctx.r12.u32, ctx.r3.u32);
  ctx.r10.u64 = ctx.r10.u32 + 1;
  goto loc_82252F44;
loc_82252F60:
  // PM4_IM_LOAD: the header, the physical address with the type in its low bits, the size.
  // lis r3,-16383; ori r3,r3,0x2700; stw r3,0(r8)
  PPCStoreU32(base, ctx.r8.u32 + 0, 0xC0012700);
  // clrlwi r3,r9,3; or r3,r3,r6; stw r3,4(r8); stw r4,8(r8)
  ctx.r3.u64 = (ctx.r9.u32 & 0x1FFFFFFF) | ctx.r6.u32;
  PPCStoreU32(base, ctx.r8.u32 + 4, ctx.r3.u32);
  PPCStoreU32(base, ctx.r8.u32 + 8, ctx.r4.u32);
  // addi r8,r8,12; rlwinm r4,r4,2,0,29; add r9,r9,r4; addi r7,r7,1; b 0x82252F24
  ctx.r8.u64 = ctx.r8.u32 + 12;
  ctx.r9.u64 = ctx.r9.u32 + (ctx.r4.u32 << 2);
  ctx.r7.u64 = ctx.r7.u32 + 1;
  goto loc_82252F24;
loc_82252F90:
  // Type-2 fillers to the end of the submission: lis r10,-32768; lis r11,-23488;
  // addi r11,r11,512  (word kFrameWords)
  ctx.r10.u64 = 0x80000000;
  ctx.r11.u64 = kFrameRing + kFrameWords * 4;
loc_82252F9C:
  // cmplw cr6,r8,r11; bge cr6,0x82252FB0; stw r10,0(r8); addi r8,r8,4; b 0x82252F9C
  if (ctx.r8.u32 >= ctx.r11.u32)
    goto loc_82252FB0;
  PPCStoreU32(base, ctx.r8.u32, ctx.r10.u32);
  ctx.r8.u64 = ctx.r8.u32 + 4;
  goto loc_82252F9C;
loc_82252FB0:
  // sync; li r31,128; lis r10,0x7FC8; stw r31,0x714(r10)  (CP_RB_WPTR)
  std::atomic_thread_fence(std::memory_order_seq_cst);
  ctx.r31.s64 = kFrameWords;
  ctx.r10.u64 = 0x7FC80000;
  PPCStoreU32(base, ctx.r10.u32 + 0x714, ctx.r31.u32);
loc_82252FC0:
  // lis r11,-23488; ori r11,r11,0x4000; lwarx r11,0,r11; cmplw cr6,r11,r31; beq cr6,0x82252FD4
  ctx.r11.u64 = PPCLoadReserved32(base, kFrameWriteBack);
  if (ctx.r11.u32 == ctx.r31.u32)
    goto loc_82252FD4;
  // (1 ms) bl __imp__KeDelayExecutionThread; b 0x82252FC0
  DelayOneMillisecond(ctx, base, 0x82252FD0);
  goto loc_82252FC0;
loc_82252FD4:
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // ld r30,96(r1); ld r31,104(r1)
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 96);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 104);
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 128);
  // blr
  return;
}

}  // namespace sample
