// The sample title's own C-runtime routines, replaced by host functions as a translation may
// replace them: its function rows bind the routines' guest addresses to the host replacements, and
// kCrtChecks calls them through the function table like any guest call, reporting the answers
// through the system's debug output. The heap calls run only in the build that asks for the heap
// (QOV_SAMPLE_CRT_HEAP): without the heap every request fails with a warning.

#include "sample_title.h"

namespace sample {

// Frame: the text at 16(r1), the copy's source at 96(r1), reported words at 128(r1), the
// compared strings at 144(r1) and 148(r1), r31 saved at 176(r1).
PPC_FUNC(sub_82253500) {
  // mflr r12; stw r12,-8(r1); stwu r1,-192(r1); std r31,176(r1)
  PushFrame(ctx, base, 192);
  PPCStoreU64(base, ctx.r1.u32 + 176, ctx.r31.u64);

  // "sample: crt memcpy" at 96(r1): five stw of immediates
  PPCStoreU32(base, ctx.r1.u32 + 96, 0x73616D70);   // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 100, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 104, 0x63727420);  // "crt "
  PPCStoreU32(base, ctx.r1.u32 + 108, 0x6D656D63);  // "memc"
  PPCStoreU32(base, ctx.r1.u32 + 112, 0x70790000);  // "py"
  // addi r3,r1,16; addi r4,r1,96; li r5,20; lis r11,-32219; ori r11,r11,0x3400; mtctr r11; bctrl
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.r4.s64 = ctx.r1.s64 + 96;
  ctx.r5.s64 = 20;
  ctx.r11.u64 = kCrtMemcpy;
  ctx.ctr.u64 = ctx.r11.u64;
  ctx.lr.u64 = 0x82253548;
  CallIndirect(ctx, base, ctx.ctr.u32);
  // subf r11,r1,r3; stw r11,128(r1)  (the destination it answered, as an offset in the frame)
  ctx.r11.s64 = ctx.r3.s64 - ctx.r1.s64;
  PPCStoreU32(base, ctx.r1.u32 + 128, ctx.r11.u32);
  // addi r3,r1,34; addi r4,r1,128; li r5,1; bl 0x82252600
  ctx.r3.s64 = ctx.r1.s64 + 34;
  ctx.r4.s64 = ctx.r1.s64 + 128;
  ctx.r5.s64 = 1;
  ctx.lr.u64 = 0x82253560;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82253568;
  __imp__OutputDebugStringA(ctx, base);

  // "abc" at 144(r1), "abd" at 148(r1); strncmp of them over 2, then 3 bytes
  PPCStoreU32(base, ctx.r1.u32 + 144, 0x61626300);
  PPCStoreU32(base, ctx.r1.u32 + 148, 0x61626400);
  for (uint32_t pass = 0; pass < 2; ++pass) {
    // addi r3,r1,144; addi r4,r1,148; li r5,2 (3); lis r11,-32219; ori r11,r11,0x3410; bctrl
    ctx.r3.s64 = ctx.r1.s64 + 144;
    ctx.r4.s64 = ctx.r1.s64 + 148;
    ctx.r5.s64 = 2 + pass;
    ctx.r11.u64 = kCrtStrncmp;
    ctx.ctr.u64 = ctx.r11.u64;
    ctx.lr.u64 = 0x82253590 + 0x20 * pass;
    CallIndirect(ctx, base, ctx.ctr.u32);
    // stw r3,128(r1) (132(r1))
    PPCStoreU32(base, ctx.r1.u32 + 128 + 4 * pass, ctx.r3.u32);
  }
  // "sample: crt strncmp" at 16(r1)
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x63727420);  // "crt "
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x7374726E);  // "strn"
  PPCStoreU32(base, ctx.r1.u32 + 32, 0x636D7000);  // "cmp"
  // addi r3,r1,35; addi r4,r1,128; li r5,2; bl 0x82252600
  ctx.r3.s64 = ctx.r1.s64 + 35;
  ctx.r4.s64 = ctx.r1.s64 + 128;
  ctx.r5.s64 = 2;
  ctx.lr.u64 = 0x822535F8;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82253600;
  __imp__OutputDebugStringA(ctx, base);

#if defined(QOV_SAMPLE_CRT_HEAP)
  // li r3,0; li r4,8; li r5,100; bctrl to kCrtAllocateHeap (zero-filled); mr r31,r3
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 8;
  ctx.r5.s64 = 100;
  ctx.ctr.u64 = kCrtAllocateHeap;
  ctx.lr.u64 = 0x82253618;
  CallIndirect(ctx, base, ctx.ctr.u32);
  ctx.r31.u64 = ctx.r3.u64;
  // li r3,0; li r4,0; mr r5,r31; bctrl to kCrtSizeHeap; stw r3,128(r1)
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.r5.u64 = ctx.r31.u64;
  ctx.ctr.u64 = kCrtSizeHeap;
  ctx.lr.u64 = 0x8225362C;
  CallIndirect(ctx, base, ctx.ctr.u32);
  PPCStoreU32(base, ctx.r1.u32 + 128, ctx.r3.u32);
  // li r3,0; li r4,8; mr r5,r31; li r6,5000; bctrl to kCrtReAllocateHeap; mr r31,r3
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 8;
  ctx.r5.u64 = ctx.r31.u64;
  ctx.r6.s64 = 5000;
  ctx.ctr.u64 = kCrtReAllocateHeap;
  ctx.lr.u64 = 0x82253648;
  CallIndirect(ctx, base, ctx.ctr.u32);
  ctx.r31.u64 = ctx.r3.u64;
  // li r3,0; li r4,0; mr r5,r31; bctrl to kCrtSizeHeap; stw r3,132(r1)
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.r5.u64 = ctx.r31.u64;
  ctx.ctr.u64 = kCrtSizeHeap;
  ctx.lr.u64 = 0x8225365C;
  CallIndirect(ctx, base, ctx.ctr.u32);
  PPCStoreU32(base, ctx.r1.u32 + 132, ctx.r3.u32);
  // li r3,0; li r4,0; mr r5,r31; bctrl to kCrtFreeHeap; stw r3,136(r1)
  ctx.r3.s64 = 0;
  ctx.r4.s64 = 0;
  ctx.r5.u64 = ctx.r31.u64;
  ctx.ctr.u64 = kCrtFreeHeap;
  ctx.lr.u64 = 0x82253674;
  CallIndirect(ctx, base, ctx.ctr.u32);
  PPCStoreU32(base, ctx.r1.u32 + 136, ctx.r3.u32);
  // "sample: crt heap" at 16(r1), its terminator at 32(r1)
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x63727420);  // "crt "
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x68656170);  // "heap"
  // addi r3,r1,32; addi r4,r1,128; li r5,3; bl 0x82252600
  ctx.r3.s64 = ctx.r1.s64 + 32;
  ctx.r4.s64 = ctx.r1.s64 + 128;
  ctx.r5.s64 = 3;
  ctx.lr.u64 = 0x822536A0;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x822536A8;
  __imp__OutputDebugStringA(ctx, base);
#endif

  // ld r31,176(r1); li r3,0; addi r1,r1,192; lwz r12,-8(r1); mtlr r12; blr
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 176);
  ctx.r3.s64 = 0;
  PopFrame(ctx, base, 192);
  return;
}

}  // namespace sample
