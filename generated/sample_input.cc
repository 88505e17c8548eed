// The sample title's controller queries: the host functions of the input exports called directly,
// as the title calls them each frame, with the answers and records reported through the system's
// debug output.

#include "sample_title.h"

namespace sample {

// Writes r5 big-endian words from guest r4 at guest r3, each as a space and eight hexadecimal
// digits, and a terminator after them; r3 <- the terminator's address.
PPC_FUNC(sub_82252600) {
  // mflr r12; stw r12,-8(r1); stwu r1,-112(r1)
  PushFrame(ctx, base, 112);
  // std r29,80(r1); std r30,88(r1); std r31,96(r1)
  PPCStoreU64(base, ctx.r1.u32 + 80, ctx.r29.u64);
  PPCStoreU64(base, ctx.r1.u32 + 88, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 96, ctx.r31.u64);
  // mr r31,r3; mr r30,r4; mr r29,r5
  ctx.r31.u64 = ctx.r3.u64;
  ctx.r30.u64 = ctx.r4.u64;
  ctx.r29.u64 = ctx.r5.u64;
loc_82252624:
  // cmplwi cr6,r29,0; beq cr6,0x82252654
  Compare<uint32_t>(ctx.cr6, ctx.r29.u32, 0, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82252654;
  // li r11,32; stb r11,0(r31); addi r3,r31,1
  ctx.r11.s64 = 32;
  PPCStoreU8(base, ctx.r31.u32, ctx.r11.u8);
  ctx.r3.s64 = ctx.r31.s64 + 1;
  // lwz r4,0(r30); bl 0x82250420  (r3 <- the terminator it wrote)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r30.u32);
  ctx.lr.u64 = 0x82252640;
  sub_82250420(ctx, base);
  // mr r31,r3; addi r30,r30,4; addi r29,r29,-1; b 0x82252624
  ctx.r31.u64 = ctx.r3.u64;
  ctx.r30.s64 = ctx.r30.s64 + 4;
  ctx.r29.s64 = ctx.r29.s64 - 1;
  goto loc_82252624;
loc_82252654:
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // ld r29,80(r1); ld r30,88(r1); ld r31,96(r1)
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 + 80);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 88);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 96);
  // addi r1,r1,112; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 112);
  // blr
  return;
}

// The controller report. Frame: the text at 16(r1); the capabilities answer at 124(r1) and its
// record at 128(r1); the state answer at 156(r1) and its record at 160(r1); the keystroke record
// at 176(r1), its answer at 184(r1) and the user word at 188(r1).
PPC_FUNC(sub_82252400) {
  // mflr r12; stw r12,-8(r1); stwu r1,-224(r1)
  PushFrame(ctx, base, 224);

  // li r5,128; add r5,r5,r1; li r4,1; li r3,0; bl __imp__XamInputGetCapabilities
  ctx.r5.s64 = ctx.r1.s64 + 128;
  ctx.r4.s64 = 1;
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82252418;
  __imp__XamInputGetCapabilities(ctx, base);
  // stw r3,124(r1)
  PPCStoreU32(base, ctx.r1.u32 + 124, ctx.r3.u32);
  // "sample: input caps" at 16(r1): five stw of immediates
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x696E7075);  // "inpu"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x74206361);  // "t ca"
  PPCStoreU32(base, ctx.r1.u32 + 32, 0x70730000);  // "ps"
  // addi r3,r1,34; addi r4,r1,124; li r5,6; bl 0x82252600  (the answer and the 20-byte record)
  ctx.r3.s64 = ctx.r1.s64 + 34;
  ctx.r4.s64 = ctx.r1.s64 + 124;
  ctx.r5.s64 = 6;
  ctx.lr.u64 = 0x82252448;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82252450;
  __imp__OutputDebugStringA(ctx, base);

  // li r11,-1; stw r11,160(r1); stw r11,164(r1); stw r11,168(r1); stw r11,172(r1)
  ctx.r11.s64 = -1;
  PPCStoreU32(base, ctx.r1.u32 + 160, ctx.r11.u32);
  PPCStoreU32(base, ctx.r1.u32 + 164, ctx.r11.u32);
  PPCStoreU32(base, ctx.r1.u32 + 168, ctx.r11.u32);
  PPCStoreU32(base, ctx.r1.u32 + 172, ctx.r11.u32);
  // addi r5,r1,160; li r4,0; li r3,0; bl __imp__XamInputGetState
  ctx.r5.s64 = ctx.r1.s64 + 160;
  ctx.r4.s64 = 0;
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82252474;
  __imp__XamInputGetState(ctx, base);
  // stw r3,156(r1)
  PPCStoreU32(base, ctx.r1.u32 + 156, ctx.r3.u32);
  // "sample: input state"
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x696E7075);  // "inpu"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x74207374);  // "t st"
  PPCStoreU32(base, ctx.r1.u32 + 32, 0x61746500);  // "ate"
  // addi r3,r1,35; addi r4,r1,156; li r5,5; bl 0x82252600  (the answer and the 16-byte record)
  ctx.r3.s64 = ctx.r1.s64 + 35;
  ctx.r4.s64 = ctx.r1.s64 + 156;
  ctx.r5.s64 = 5;
  ctx.lr.u64 = 0x822524A4;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x822524AC;
  __imp__OutputDebugStringA(ctx, base);

  // The same query for any user.
  // li r11,-1; stw r11,160(r1)
  ctx.r11.s64 = -1;
  PPCStoreU32(base, ctx.r1.u32 + 160, ctx.r11.u32);
  // addi r5,r1,160; li r4,0; li r3,255; bl __imp__XamInputGetState
  ctx.r5.s64 = ctx.r1.s64 + 160;
  ctx.r4.s64 = 0;
  ctx.r3.s64 = 255;
  ctx.lr.u64 = 0x822524C4;
  __imp__XamInputGetState(ctx, base);
  // stw r3,156(r1)
  PPCStoreU32(base, ctx.r1.u32 + 156, ctx.r3.u32);
  // "sample: input any"
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x696E7075);  // "inpu"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x7420616E);  // "t an"
  PPCStoreU32(base, ctx.r1.u32 + 32, 0x79000000);  // "y"
  // addi r3,r1,33; addi r4,r1,156; li r5,2; bl 0x82252600  (the answer and the packet number)
  ctx.r3.s64 = ctx.r1.s64 + 33;
  ctx.r4.s64 = ctx.r1.s64 + 156;
  ctx.r5.s64 = 2;
  ctx.lr.u64 = 0x822524F4;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x822524FC;
  __imp__OutputDebugStringA(ctx, base);

  // li r11,255; stw r11,188(r1)  (the user word: any user)
  ctx.r11.s64 = 255;
  PPCStoreU32(base, ctx.r1.u32 + 188, ctx.r11.u32);
  // addi r5,r1,176; li r4,1; addi r3,r1,188; bl __imp__XamInputGetKeystrokeEx
  ctx.r5.s64 = ctx.r1.s64 + 176;
  ctx.r4.s64 = 1;
  ctx.r3.s64 = ctx.r1.s64 + 188;
  ctx.lr.u64 = 0x82252514;
  __imp__XamInputGetKeystrokeEx(ctx, base);
  // stw r3,184(r1)
  PPCStoreU32(base, ctx.r1.u32 + 184, ctx.r3.u32);
  // "sample: input key"
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x696E7075);  // "inpu"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x74206B65);  // "t ke"
  PPCStoreU32(base, ctx.r1.u32 + 32, 0x79000000);  // "y"
  // addi r3,r1,33; addi r4,r1,184; li r5,2; bl 0x82252600  (the answer and the user word)
  ctx.r3.s64 = ctx.r1.s64 + 33;
  ctx.r4.s64 = ctx.r1.s64 + 184;
  ctx.r5.s64 = 2;
  ctx.lr.u64 = 0x82252544;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x8225254C;
  __imp__OutputDebugStringA(ctx, base);

  // li r3,0
  ctx.r3.s64 = 0;
  // addi r1,r1,224; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 224);
  // blr
  return;
}

}  // namespace sample
