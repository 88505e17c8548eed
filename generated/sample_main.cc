// The sample title's main function: the entry point of its image, run on the main guest thread.

#include "core/clock.h"
#include "sample_title.h"

namespace sample {

PPC_FUNC(sub_82250200) {
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PushFrame(ctx, base, 128);
  // lis r8,-32256  (r8 = the image base, 0x82000000)
  ctx.r8.s64 = static_cast<int32_t>(0x82000000u);
  // li r31,0  (r31 collects the failed checks)
  ctx.r31.s64 = 0;
  // lis r11,0x7361; ori r11,r11,0x6D70; stw r11,16(r1)   "samp"
  ctx.r11.u64 = 0x73616D70;
  PPCStoreU32(base, ctx.r1.u32 + 16, ctx.r11.u32);
  // lis r11,0x6C65; ori r11,r11,0x206D; stw r11,20(r1)   "le m"
  ctx.r11.u64 = 0x6C65206D;
  PPCStoreU32(base, ctx.r1.u32 + 20, ctx.r11.u32);
  // lis r11,0x6169; ori r11,r11,0x6E3A; stw r11,24(r1)   "ain:"
  ctx.r11.u64 = 0x61696E3A;
  PPCStoreU32(base, ctx.r1.u32 + 24, ctx.r11.u32);
  // lis r11,0x206F; ori r11,r11,0x6B00; stw r11,28(r1)   " ok\0"
  ctx.r11.u64 = 0x206F6B00;
  PPCStoreU32(base, ctx.r1.u32 + 28, ctx.r11.u32);
  // lwz r10,24(r1)  (the third word read back)
  ctx.r10.u64 = PPCLoadU32(base, ctx.r1.u32 + 24);
  // lis r9,0x6169; ori r9,r9,0x6E3A
  ctx.r9.u64 = 0x61696E3A;
  // cmplw cr6,r10,r9
  Compare<uint32_t>(ctx.cr6, ctx.r10.u32, ctx.r9.u32, ctx.xer);
  // beq cr6,0x8225025C
  if (ctx.cr6.eq)
    goto loc_8225025C;
  // ori r31,r31,1
  ctx.r31.u64 = ctx.r31.u64 | 1;
loc_8225025C:
  // lwz r10,256(r8)  (the title update writes "title update" at image offset 0x100)
  ctx.r10.u64 = PPCLoadU32(base, ctx.r8.u32 + 0x100);
  // lis r9,0x7469; ori r9,r9,0x746C
  ctx.r9.u64 = 0x7469746C;
  // cmplw cr6,r10,r9
  Compare<uint32_t>(ctx.cr6, ctx.r10.u32, ctx.r9.u32, ctx.xer);
  // beq cr6,0x82250274
  if (ctx.cr6.eq)
    goto loc_82250274;
  // ori r31,r31,2
  ctx.r31.u64 = ctx.r31.u64 | 2;
loc_82250274:
  // mftb r30
  ctx.r30.u64 = qov::Clock::QueryGuestTickCount();
  // bl 0x82250068  (mtmsrd r13: enter the critical region)
  ctx.lr.u64 = 0x8225027C;
  sub_82250068(ctx, base);
  // bl 0x82250078  (mfmsr r3: 0 inside the region)
  ctx.lr.u64 = 0x82250280;
  sub_82250078(ctx, base);
  // mr r29,r3
  ctx.r29.u64 = ctx.r3.u64;
  // bl 0x82250070  (mtmsrd r12: leave it)
  ctx.lr.u64 = 0x82250288;
  sub_82250070(ctx, base);
  // cmpwi cr6,r29,0
  Compare<int32_t>(ctx.cr6, ctx.r29.s32, 0, ctx.xer);
  // beq cr6,0x82250294
  if (ctx.cr6.eq)
    goto loc_82250294;
  // ori r31,r31,4
  ctx.r31.u64 = ctx.r31.u64 | 4;
loc_82250294:
  // lwz r11,512(r8)  (seconds to keep running, from the image; 0 in the sample's own image)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r8.u32 + 0x200);
  // cmplwi cr6,r11,0
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 0, ctx.xer);
  // beq cr6,0x822502D4
  if (ctx.cr6.eq)
    goto loc_822502D4;
  // cmplwi cr6,r11,60
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 60, ctx.xer);
  // ble cr6,0x822502AC
  if (!ctx.cr6.gt)
    goto loc_822502AC;
  // li r11,60
  ctx.r11.s64 = 60;
loc_822502AC:
  // lis r9,0x02FA; ori r9,r9,0xF080; mulld r11,r11,r9  (50,000,000 ticks a second)
  ctx.r9.u64 = 0x02FAF080;
  ctx.r11.s64 = ctx.r11.s64 * ctx.r9.s64;
loc_822502B8:
  // lwz r10,516(r8); addi r10,r10,1; stw r10,516(r8)  (a counter the guest can watch)
  ctx.r10.u64 = PPCLoadU32(base, ctx.r8.u32 + 0x204);
  ctx.r10.s64 = ctx.r10.s64 + 1;
  PPCStoreU32(base, ctx.r8.u32 + 0x204, ctx.r10.u32);
  // mftb r9
  ctx.r9.u64 = qov::Clock::QueryGuestTickCount();
  // subf r9,r30,r9
  ctx.r9.u64 = ctx.r9.u64 - ctx.r30.u64;
  // cmpld cr6,r9,r11
  Compare<uint64_t>(ctx.cr6, ctx.r9.u64, ctx.r11.u64, ctx.xer);
  // blt cr6,0x822502B8
  if (ctx.cr6.lt)
    goto loc_822502B8;
loc_822502D4:
  // bl 0x82257E00  (the title's start-up work)
  ctx.lr.u64 = 0x822502D4;
  sub_82257E00(ctx, base);
  // bl 0x82250840  (the system-library exports without behaviour)
  ctx.lr.u64 = 0x822502D8;
  sub_82250840(ctx, base);
  // or r31,r31,r3
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82251800  (the file checks)
  ctx.lr.u64 = 0x822502E0;
  sub_82251800(ctx, base);
  // or r31,r31,r3
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82251000  (the title's threads)
  ctx.lr.u64 = 0x822502E8;
  sub_82251000(ctx, base);
  // or r31,r31,r3
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82253800  (the title's fibers)
  ctx.lr.u64 = 0x822502EC;
  sub_82253800(ctx, base);
  // or r31,r31,r3
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82252400  (the controller report)
  ctx.lr.u64 = 0x822502F0;
  sub_82252400(ctx, base);
  // bl 0x82253500  (the C-runtime routines the translation replaced)
  ctx.lr.u64 = 0x822502F4;
  sub_82253500(ctx, base);
  // bl 0x82253C00  (the save data)
  ctx.lr.u64 = 0x822502F8;
  sub_82253C00(ctx, base);
  // or r31,r31,r3
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82255C00  (the background tasks and enumerations)
  ctx.lr.u64 = 0x822502FC;
  sub_82255C00(ctx, base);
  // or r31,r31,r3
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82254400  (the network report)
  ctx.lr.u64 = 0x822502F4;
  sub_82254400(ctx, base);
  // bl 0x82255800  (the app messages and notifications)
  ctx.lr.u64 = 0x822502F8;
  sub_82255800(ctx, base);
  // or r31,r31,r3
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82257400  (the video, voice and party questions)
  ctx.lr.u64 = 0x822502FC;
  sub_82257400(ctx, base);
  // or r31,r31,r3
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82257000  (the user checks)
  ctx.lr.u64 = 0x822502FC;
  sub_82257000(ctx, base);
  // or r31,r31,r3
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // cmpwi cr6,r31,0
  Compare<int32_t>(ctx.cr6, ctx.r31.s32, 0, ctx.xer);
  // bne cr6,0x82250304
  if (!ctx.cr6.eq)
    goto loc_82250304;
  // addi r3,r1,16; li r4,15; twi 31,r0,20  (prints "sample main: ok")
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.r4.s64 = 15;
  ppc_trap(ctx, base, 20);
loc_82250304:
  // bl 0x82255000  (starts the end event's waiter)
  ctx.lr.u64 = 0x82250304;
  sub_82255000(ctx, base);
  // bl 0x82254000  (reports the system information)
  ctx.lr.u64 = 0x82250304;
  sub_82254000(ctx, base);
  // bl 0x82251D00  (reports the XMA decoder)
  ctx.lr.u64 = 0x82250308;
  sub_82251D00(ctx, base);
  // mr r3,r31; bl 0x82250480  (reports the imports and the checks)
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x82250310;
  sub_82250480(ctx, base);
  // bl 0x82252900  (the frames)
  ctx.lr.u64 = 0x82250314;
  sub_82252900(ctx, base);
  // bl 0x82257C00; or r31,r31,r3  (the system dialogs, over the last frame)
  ctx.lr.u64 = 0x82250318;
  sub_82257C00(ctx, base);
  ctx.r31.u64 = ctx.r31.u64 | ctx.r3.u64;
  // bl 0x82255180  (releases the end event's waiter)
  ctx.lr.u64 = 0x82250318;
  sub_82255180(ctx, base);
  // mr r3,r31; bl 0x82254200  (ends the title through the loader unless a check failed)
  ctx.r3.u64 = ctx.r31.u64;
  ctx.lr.u64 = 0x8225031C;
  sub_82254200(ctx, base);
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 128);
  // blr
  return;
}

// The report of the imports: three lines through the system's debug output.
PPC_FUNC(sub_82250480) {
  // mflr r12; stw r12,-8(r1); stwu r1,-128(r1)
  PushFrame(ctx, base, 128);
  // stw r3,100(r1)  (the checks, reported after the imports)
  PPCStoreU32(base, ctx.r1.u32 + 100, ctx.r3.u32);
  // lis r11,-32219; ori r11,r11,0x0400; mtctr r11; bctrl  (XamAvatarInitialize's import thunk)
  ctx.r11.u64 = 0x82250400;
  ctx.ctr.u64 = ctx.r11.u64;
  ctx.lr.u64 = 0x82250498;
  CallIndirect(ctx, base, ctx.ctr.u32);
  // mr r4,r3
  ctx.r4.u64 = ctx.r3.u64;
  // "sample: avatar " at 16(r1): four stw of immediates
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x61766174);  // "avat"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x61722000);  // "ar "
  // addi r3,r1,31; bl 0x82250420
  ctx.r3.s64 = ctx.r1.s64 + 31;
  ctx.lr.u64 = 0x822504C4;
  sub_82250420(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x822504CC;
  __imp__OutputDebugStringA(ctx, base);
  // lis r11,-32256; lwz r4,1024(r11)  (the word of the variable import)
  ctx.r11.s64 = static_cast<int32_t>(0x82000000u);
  ctx.r4.u64 = PPCLoadU32(base, ctx.r11.u32 + 0x400);
  // "sample: import "
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x696D706F);  // "impo"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x72742000);  // "rt "
  // addi r3,r1,31; bl 0x82250420
  ctx.r3.s64 = ctx.r1.s64 + 31;
  ctx.lr.u64 = 0x822504F8;
  sub_82250420(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82250500;
  __imp__OutputDebugStringA(ctx, base);
  // lwz r4,100(r1)
  ctx.r4.u64 = PPCLoadU32(base, ctx.r1.u32 + 100);
  // "sample: checks "
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x63686563);  // "chec"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x6B732000);  // "ks "
  // addi r3,r1,31; bl 0x82250420
  ctx.r3.s64 = ctx.r1.s64 + 31;
  ctx.lr.u64 = 0x82250528;
  sub_82250420(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82250530;
  __imp__OutputDebugStringA(ctx, base);
  // addi r1,r1,128; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 128);
  // b 0x82250C40  (the video checks report themselves)
  sub_82250C40(ctx, base);
  return;
}

}  // namespace sample
