// The sample title's own sound and its own XMA context, both through the kernel's exports: a
// render client whose callback renders a known pattern on "Audio Worker", and a decoder context
// that the title creates, programs, kicks, stops and releases. Each reports its answers through
// OutputDebugStringA.

#include "sample_title.h"

namespace sample {

// The render client's road, called by kXmaReport after its own report. The callback's argument
// block and frame live in the image's data (kAudioBlock): a callback already under way when the
// client is unregistered may still write them.
PPC_FUNC(sub_82251E00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-224(r1)
  PushFrame(ctx, base, 224);
  // std r27,176(r1); std r28,184(r1); std r29,192(r1); std r30,200(r1); std r31,208(r1)
  PPCStoreU64(base, ctx.r1.u32 + 176, ctx.r27.u64);
  PPCStoreU64(base, ctx.r1.u32 + 184, ctx.r28.u64);
  PPCStoreU64(base, ctx.r1.u32 + 192, ctx.r29.u64);
  PPCStoreU64(base, ctx.r1.u32 + 200, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 208, ctx.r31.u64);
  // lis r27,0x8201; ori r27,r27,0xC000  (the block, kAudioRenderCallback's layout)
  ctx.r27.u64 = kAudioBlock;
  // The handle the title expects (the first client of a run gets slot 0; the callback may run
  // before the registration answers, and nothing here writes the block while it can), the
  // frame, the count, the scale 1/262144, the bases 0.1 to 0.6 and kAudioSubmit: with the ramp's
  // wrap the pattern stays below 0.85, inside full scale.
  // lis r11,0x4155; stw r11,0(r27); addi r10,r27,256; stw r10,4(r27); li r11,0; stw r11,8(r27)
  PPCStoreU32(base, ctx.r27.u32 + 0, 0x41550000);
  PPCStoreU32(base, ctx.r27.u32 + 4, ctx.r27.u32 + 256);
  PPCStoreU32(base, ctx.r27.u32 + 8, 0);
  // lis r11,0x3680; stw r11,12(r27)
  PPCStoreU32(base, ctx.r27.u32 + 12, 0x36800000);
  // lis/ori and stw of the six bases at 16(r27) to 36(r27)
  PPCStoreU32(base, ctx.r27.u32 + 16, 0x3DCCCCCD);
  PPCStoreU32(base, ctx.r27.u32 + 20, 0x3E4CCCCD);
  PPCStoreU32(base, ctx.r27.u32 + 24, 0x3E99999A);
  PPCStoreU32(base, ctx.r27.u32 + 28, 0x3ECCCCCD);
  PPCStoreU32(base, ctx.r27.u32 + 32, 0x3F000000);
  PPCStoreU32(base, ctx.r27.u32 + 36, 0x3F19999A);
  // lis r11,0x8225; ori r11,r11,0x1FF8; stw r11,40(r27)
  PPCStoreU32(base, ctx.r27.u32 + 40, kAudioSubmit);
  // lis r11,0x8225; ori r11,r11,0x5480; stw r11,44(r27)
  PPCStoreU32(base, ctx.r27.u32 + 44, kAudioFrameSignal);
  // mr r3,r27; bl 0x82255400  (the first-frame event, set up before the callback can run)
  ctx.r3.u64 = ctx.r27.u64;
  ctx.lr.u64 = 0x82251E5C;
  sub_82255400(ctx, base);
  // The callback record at 96(r1): kAudioRenderCallback and the block; the handle word at 104(r1).
  PPCStoreU32(base, ctx.r1.u32 + 96, kAudioRenderCallback);
  PPCStoreU32(base, ctx.r1.u32 + 100, ctx.r27.u32);
  PPCStoreU32(base, ctx.r1.u32 + 104, 0);
  // addi r3,r1,96; addi r4,r1,104; bl __imp__XAudioRegisterRenderDriverClient
  ctx.r3.s64 = ctx.r1.s64 + 96;
  ctx.r4.s64 = ctx.r1.s64 + 104;
  ctx.lr.u64 = 0x82251E7C;
  __imp__XAudioRegisterRenderDriverClient(ctx, base);
  // mr r30,r3; lwz r31,104(r1)
  ctx.r30.u64 = ctx.r3.u64;
  ctx.r31.u64 = PPCLoadU32(base, ctx.r1.u32 + 104);
  // cmpwi cr6,r30,0; bne cr6,0x82251EE8
  Compare<int32_t>(ctx.cr6, ctx.r30.s32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251EE8;
  // mr r3,r27; bl 0x82255440  (up to 10 s for the callback's first frame: on a loaded machine
  // the device may start asking for frames late)
  ctx.r3.u64 = ctx.r27.u64;
  ctx.lr.u64 = 0x82251E98;
  sub_82255440(ctx, base);
  // While the callbacks run on "Audio Worker": twenty not-alertable waits of 10 ms. The count
  // in the block is the callback's own; the title does not read it.
  // li r11,-1; stw r11,112(r1); lis r11,-2; ori r11,r11,0x7960; stw r11,116(r1)  (10 ms)
  PPCStoreU32(base, ctx.r1.u32 + 112, 0xFFFFFFFF);
  PPCStoreU32(base, ctx.r1.u32 + 116, static_cast<uint32_t>(-100000));
  // li r29,0
  ctx.r29.s64 = 0;
loc_82251EA4:
  // cmpwi cr6,r29,20; bge cr6,0x82251ED0
  Compare<int32_t>(ctx.cr6, ctx.r29.s32, 20, ctx.xer);
  if (!ctx.cr6.lt)
    goto loc_82251ED0;
  // li r3,1; li r4,0; addi r5,r1,112; bl __imp__KeDelayExecutionThread
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + 112;
  ctx.lr.u64 = 0x82251EC8;
  __imp__KeDelayExecutionThread(ctx, base);
  // addi r29,r29,1; b 0x82251EA4
  ctx.r29.s64 = ctx.r29.s64 + 1;
  goto loc_82251EA4;
loc_82251ED0:
  // bl 0x82257800  (the custom music, mixed while the client keeps the driver open)
  ctx.lr.u64 = 0x82251ED4;
  sub_82257800(ctx, base);
  // mr r3,r31; bl __imp__XAudioUnregisterRenderDriverClient
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251ED8;
  __imp__XAudioUnregisterRenderDriverClient(ctx, base);
loc_82251EE8:
  // The answers at 120(r1): the registration's status and the handle.
  PPCStoreU32(base, ctx.r1.u32 + 120, ctx.r30.u32);
  PPCStoreU32(base, ctx.r1.u32 + 124, ctx.r31.u32);
  // "sample: audio" at 16(r1)
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x61756469);  // "audi"
  PPCStoreU8(base, ctx.r1.u32 + 28, 0x6F);         // "o"
  // addi r3,r1,29; addi r4,r1,120; li r5,2; bl 0x82252600
  ctx.r3.s64 = ctx.r1.s64 + 29;
  ctx.r4.s64 = ctx.r1.s64 + 120;
  ctx.r5.s64 = 2;
  ctx.lr.u64 = 0x82251F0C;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82251F14;
  __imp__OutputDebugStringA(ctx, base);
  // ld r27..r31
  ctx.r27.u64 = PPCLoadU64(base, ctx.r1.u32 + 176);
  ctx.r28.u64 = PPCLoadU64(base, ctx.r1.u32 + 184);
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 + 192);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 200);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 208);
  // addi r1,r1,224; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 224);
  // b 0x82251F40  (the XMA context's road)
  sub_82251F40(ctx, base);
  return;
}

// The XMA context's road.
PPC_FUNC(sub_82251F40) {
  // mflr r12; stw r12,-8(r1); stwu r1,-256(r1)
  PushFrame(ctx, base, 256);
  // std r30,232(r1); std r31,240(r1)
  PPCStoreU64(base, ctx.r1.u32 + 232, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 240, ctx.r31.u64);
  // The answers go to 96(r1) (eleven words), all 0 to begin with.
  for (uint32_t i = 0; i < 11; ++i)
    PPCStoreU32(base, ctx.r1.u32 + 96 + 4 * i, 0);
  // addi r3,r1,144; bl __imp__XMACreateContext; stw r3,96(r1); lwz r31,144(r1)
  ctx.r3.s64 = ctx.r1.s64 + 144;
  ctx.lr.u64 = 0x82251F60;
  __imp__XMACreateContext(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 96, ctx.r3.u32);
  ctx.r31.u64 = PPCLoadU32(base, ctx.r1.u32 + 144);
  // cmplwi cr6,r31,0; beq cr6,0x82251FD8  (no context: report only the answer)
  Compare<uint32_t>(ctx.cr6, ctx.r31.u32, 0, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82251FD8;
  // Two input packets whose headers skip the whole packet, in the unused records 64 and 96 of
  // the context array, and a ring of four blocks at record 128 (all in physical memory).
  // lis r11,0; ori r11,r11,0x00FF; stw r11,4096(r31); stw r11,6144(r31)
  PPCStoreU32(base, ctx.r31.u32 + 0x1000, 0x000000FF);
  PPCStoreU32(base, ctx.r31.u32 + 0x1800, 0x000000FF);
  // The init record at 160(r1): inputs 0 and 1 of one packet, the ring of 4 blocks, one subframe
  // per step, mono, 48 kHz, no loop.
  for (uint32_t i = 0; i < 14; ++i)
    PPCStoreU32(base, ctx.r1.u32 + 160 + 4 * i, 0);
  PPCStoreU32(base, ctx.r1.u32 + 160 + 0x00, ctx.r31.u32 + 0x1000);
  PPCStoreU32(base, ctx.r1.u32 + 160 + 0x04, 1);
  PPCStoreU32(base, ctx.r1.u32 + 160 + 0x08, ctx.r31.u32 + 0x1800);
  PPCStoreU32(base, ctx.r1.u32 + 160 + 0x0C, 1);
  PPCStoreU32(base, ctx.r1.u32 + 160 + 0x14, ctx.r31.u32 + 0x2000);
  PPCStoreU32(base, ctx.r1.u32 + 160 + 0x18, 4);
  PPCStoreU32(base, ctx.r1.u32 + 160 + 0x20, 1);
  PPCStoreU32(base, ctx.r1.u32 + 160 + 0x28, 3);
  // mr r3,r31; addi r4,r1,160; bl __imp__XMAInitializeContext; stw r3,100(r1)
  ctx.r3.u64 = ctx.r31.u64;
  ctx.r4.s64 = ctx.r1.s64 + 160;
  ctx.lr.u64 = 0x82251F64;
  __imp__XMAInitializeContext(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 100, ctx.r3.u32);
  // mr r3,r31; bl __imp__XMAGetInputBufferReadOffset; stw r3,104(r1)  (the reset's 32)
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F68;
  __imp__XMAGetInputBufferReadOffset(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 104, ctx.r3.u32);
  // The buffers made valid and checked.
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F6C;
  __imp__XMASetInputBuffer0Valid(ctx, base);
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F70;
  __imp__XMASetInputBuffer1Valid(ctx, base);
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F74;
  __imp__XMASetOutputBufferValid(ctx, base);
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F78;
  __imp__XMAIsInputBuffer0Valid(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 108, ctx.r3.u32);
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F7C;
  __imp__XMAIsInputBuffer1Valid(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 112, ctx.r3.u32);
  // mr r3,r31; bl __imp__XMAEnableContext; stw r3,116(r1)  (returns once the decoder stepped it)
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F80;
  __imp__XMAEnableContext(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 116, ctx.r3.u32);
  // The decoder used both packets up: the write offset and both valid bits.
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F84;
  __imp__XMAGetOutputBufferWriteOffset(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 120, ctx.r3.u32);
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F88;
  __imp__XMAIsInputBuffer0Valid(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 124, ctx.r3.u32);
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F8C;
  __imp__XMAIsInputBuffer1Valid(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 128, ctx.r3.u32);
  // mr r3,r31; li r4,1; bl __imp__XMADisableContext; stw r3,132(r1)
  ctx.r3.u64 = ctx.r31.u64;
  ctx.r4.s64 = 1;
  ctx.lr.u64 = 0x82251F90;
  __imp__XMADisableContext(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 132, ctx.r3.u32);
  // mr r3,r31; bl __imp__XMAReleaseContext; stw r3,136(r1)
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82251F94;
  __imp__XMAReleaseContext(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 136, ctx.r3.u32);
loc_82251FD8:
  // "sample: xmactx" at 16(r1), then the eleven answers.
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x786D6163);  // "xmac"
  PPCStoreU16(base, ctx.r1.u32 + 28, 0x7478);      // "tx"
  // addi r3,r1,30; addi r4,r1,96; li r5,11; bl 0x82252600
  ctx.r3.s64 = ctx.r1.s64 + 30;
  ctx.r4.s64 = ctx.r1.s64 + 96;
  ctx.r5.s64 = 11;
  ctx.lr.u64 = 0x82251F98;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82251F9C;
  __imp__OutputDebugStringA(ctx, base);
  // ld r30,232(r1); ld r31,240(r1)
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 232);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 240);
  // addi r1,r1,256; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 256);
  // blr
  return;
}

// The client's submission: r3 = the handle, r4 = the frame.
PPC_FUNC(sub_82251FF8) {
  // b __imp__XAudioSubmitRenderDriverFrame
  __imp__XAudioSubmitRenderDriverFrame(ctx, base);
}

// The first-frame event at +48 of the audio block (r3): a notification event, not signalled.
PPC_FUNC(sub_82255400) {
  // mflr r12; stw r12,-8(r1); stwu r1,-96(r1)
  PushFrame(ctx, base, 96);
  // addi r3,r3,48; li r4,0; li r5,0; bl __imp__KeInitializeEvent
  ctx.r3.s64 = ctx.r3.s64 + 48;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.lr.u64 = 0x82255418;
  __imp__KeInitializeEvent(ctx, base);
  // addi r1,r1,96; lwz r12,-8(r1); mtlr r12; blr
  PopFrame(ctx, base, 96);
  return;
}

// Waits, not alertable, up to 10 s for the first-frame event of the audio block (r3); r3 is the
// wait's status.
PPC_FUNC(sub_82255440) {
  // mflr r12; stw r12,-8(r1); stwu r1,-112(r1)
  PushFrame(ctx, base, 112);
  // li r11,-1; stw r11,80(r1); lis r11,-1526; ori r11,r11,0x1F00; stw r11,84(r1)  (10 s)
  PPCStoreU32(base, ctx.r1.u32 + 80, 0xFFFFFFFF);
  PPCStoreU32(base, ctx.r1.u32 + 84, static_cast<uint32_t>(-100000000));
  // addi r3,r3,48; li r4,0; li r5,0; li r6,0; addi r7,r1,80; bl __imp__KeWaitForSingleObject
  ctx.r3.s64 = ctx.r3.s64 + 48;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = ctx.r1.s64 + 80;
  ctx.lr.u64 = 0x82255474;
  __imp__KeWaitForSingleObject(ctx, base);
  // addi r1,r1,112; lwz r12,-8(r1); mtlr r12; blr
  PopFrame(ctx, base, 112);
  return;
}

// Signals the first-frame event of the audio block (r3): the render callback's notice of a frame.
PPC_FUNC(sub_82255480) {
  // mflr r12; stw r12,-8(r1); stwu r1,-96(r1)
  PushFrame(ctx, base, 96);
  // addi r3,r3,48; li r4,0; li r5,0; bl __imp__KeSetEvent
  ctx.r3.s64 = ctx.r3.s64 + 48;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 0;
  ctx.lr.u64 = 0x82255498;
  __imp__KeSetEvent(ctx, base);
  // addi r1,r1,96; lwz r12,-8(r1); mtlr r12; blr
  PopFrame(ctx, base, 96);
  return;
}

}  // namespace sample
