// The sample title's per-frame controller poll: the state and keystroke queries of each frame, as
// translated code calls their host functions, with every change reported through the system's
// debug output.

#include "sample_title.h"

namespace sample {

namespace {
// Writes the line "sample: poll <label>" and `count` words from guest `words` into the frame's text
// at 16(r1) and hands it to OutputDebugStringA.
void ReportPoll(PPCContext& ctx, uint8_t* base, uint32_t return_address, bool key, uint32_t words,
                uint32_t count) {
  // "sample: poll state" / "sample: poll key" at 16(r1)
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x706F6C6C);  // "poll"
  uint32_t text_end;
  if (key) {
    PPCStoreU32(base, ctx.r1.u32 + 28, 0x206B6579);  // " key"
    text_end = 32;
  } else {
    PPCStoreU32(base, ctx.r1.u32 + 28, 0x20737461);  // " sta"
    PPCStoreU32(base, ctx.r1.u32 + 32, 0x74650000);  // "te"
    text_end = 34;
  }
  // addi r3,r1,<end>; mr r4,words; li r5,count; bl 0x82252600
  ctx.r3.s64 = ctx.r1.s64 + text_end;
  ctx.r4.u64 = words;
  ctx.r5.u64 = count;
  ctx.lr.u64 = return_address;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = return_address + 8;
  __imp__OutputDebugStringA(ctx, base);
}
}  // namespace

PPC_FUNC(sub_82256C00) {
  // mflr r12; stw r12,-8(r1); stwu r1,-192(r1)
  PushFrame(ctx, base, 192);
  // std r30,160(r1); std r31,168(r1)
  PPCStoreU64(base, ctx.r1.u32 + 160, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 168, ctx.r31.u64);
  // lis r31,-32256; ori r31,r31,0x6C00  (the status block)
  ctx.r31.u64 = kInputPollBlock;

  // li r11,0; stw r11,0x44(r31) ... stw r11,0x50(r31)  (this frame's state record)
  ctx.r11.s64 = 0;
  for (uint32_t offset = 0x44; offset <= 0x50; offset += 4)
    PPCStoreU32(base, ctx.r31.u32 + offset, ctx.r11.u32);
  // addi r5,r31,0x44; li r4,0; li r3,0; bl __imp__XamInputGetState
  ctx.r5.s64 = ctx.r31.s64 + 0x44;
  ctx.r4.s64 = 0;
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82256C40;
  __imp__XamInputGetState(ctx, base);
  // stw r3,0x40(r31)
  PPCStoreU32(base, ctx.r31.u32 + 0x40, ctx.r3.u32);
  // A change: the first poll, another answer, or other controls (the packet number is left out:
  // a driver may count every poll).
  // lwz r11,0(r31); cmplwi cr6,r11,0; beq cr6,0x82256C80
  if (PPCLoadU32(base, ctx.r31.u32 + 0x00) == 0)
    goto loc_82256C80;
  // lwz r11,4(r31); lwz r10,0x40(r31); cmplw cr6,r11,r10; bne cr6,0x82256C80  (and +0xC..+0x14)
  if (PPCLoadU32(base, ctx.r31.u32 + 0x04) != PPCLoadU32(base, ctx.r31.u32 + 0x40))
    goto loc_82256C80;
  for (uint32_t offset = 0x0C; offset <= 0x14; offset += 4) {
    if (PPCLoadU32(base, ctx.r31.u32 + offset) != PPCLoadU32(base, ctx.r31.u32 + offset + 0x3C))
      goto loc_82256C80;
  }
  goto loc_82256CC0;
loc_82256C80:
  // Five lwz/stw pairs: the answer and the record become the reported ones.
  for (uint32_t offset = 0; offset < 20; offset += 4) {
    ctx.r11.u64 = PPCLoadU32(base, ctx.r31.u32 + 0x40 + offset);
    PPCStoreU32(base, ctx.r31.u32 + 0x04 + offset, ctx.r11.u32);
  }
  // li r11,1; stw r11,0(r31)
  ctx.r11.s64 = 1;
  PPCStoreU32(base, ctx.r31.u32 + 0x00, ctx.r11.u32);
  // "sample: poll state <answer> <the four words of the state>"
  ReportPoll(ctx, base, 0x82256CB0, false, ctx.r31.u32 + 0x04, 5);
loc_82256CC0:
  // Up to 16 keystrokes a frame. li r30,16
  ctx.r30.s64 = 16;
loc_82256CC4:
  // li r11,255; stw r11,0x30(r31); li r11,0; stw r11,0x24(r31); stw r11,0x28(r31)
  ctx.r11.s64 = 255;
  PPCStoreU32(base, ctx.r31.u32 + 0x30, ctx.r11.u32);
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r31.u32 + 0x24, ctx.r11.u32);
  PPCStoreU32(base, ctx.r31.u32 + 0x28, ctx.r11.u32);
  // addi r5,r31,0x24; li r4,1; addi r3,r31,0x30; bl __imp__XamInputGetKeystrokeEx
  ctx.r5.s64 = ctx.r31.s64 + 0x24;
  ctx.r4.s64 = 1;
  ctx.r3.s64 = ctx.r31.s64 + 0x30;
  ctx.lr.u64 = 0x82256CE4;
  __imp__XamInputGetKeystrokeEx(ctx, base);
  // cmplwi cr6,r3,0; bne cr6,0x82256D10
  if (ctx.r3.u32 != 0)
    goto loc_82256D10;
  // stw r3,0x20(r31); "sample: poll key <answer> <the two words of the keystroke>"
  PPCStoreU32(base, ctx.r31.u32 + 0x20, ctx.r3.u32);
  ReportPoll(ctx, base, 0x82256CF0, true, ctx.r31.u32 + 0x20, 3);
  // addi r30,r30,-1; cmplwi cr6,r30,0; bne cr6,0x82256CC4; b 0x82256D30
  ctx.r30.s64 = ctx.r30.s64 - 1;
  if (ctx.r30.u32 != 0)
    goto loc_82256CC4;
  goto loc_82256D30;
loc_82256D10:
  // No keystroke: reported when the answer is another than the last one reported.
  // lwz r11,0x20(r31); cmplw cr6,r11,r3; beq cr6,0x82256D30; stw r3,0x20(r31)
  if (PPCLoadU32(base, ctx.r31.u32 + 0x20) == ctx.r3.u32)
    goto loc_82256D30;
  PPCStoreU32(base, ctx.r31.u32 + 0x20, ctx.r3.u32);
  ReportPoll(ctx, base, 0x82256D20, true, ctx.r31.u32 + 0x20, 3);
loc_82256D30:
  // li r3,0
  ctx.r3.s64 = 0;
  // ld r30,160(r1); ld r31,168(r1)
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 160);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 168);
  // addi r1,r1,192; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 192);
  // blr
  return;
}

}  // namespace sample
