// The sample title's file checks: its data file read with and without an overlapped record,
// seeks, sizes and attributes, and a search of its data folder, all through the Win32 file
// functions called by import name.

#include "sample_title.h"

namespace sample {

PPC_FUNC(sub_82251800) {
  // mflr r12; stw r12,-8(r1); stwu r1,-1024(r1)
  PushFrame(ctx, base, 1024);
  // std r27,968(r1) ... std r31,1000(r1)
  PPCStoreU64(base, ctx.r1.u32 + 968, ctx.r27.u64);
  PPCStoreU64(base, ctx.r1.u32 + 976, ctx.r28.u64);
  PPCStoreU64(base, ctx.r1.u32 + 984, ctx.r29.u64);
  PPCStoreU64(base, ctx.r1.u32 + 992, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 1000, ctx.r31.u64);
  // li r31,0  (the failed checks)
  ctx.r31.s64 = 0;
  // "game:\data\sample.bin" at 16(r1): six stw of immediates
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x67616D65);  // "game"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x3A5C6461);  // ":\da"
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x74615C73);  // "ta\s"
  PPCStoreU32(base, ctx.r1.u32 + 28, 0x616D706C);  // "ampl"
  PPCStoreU32(base, ctx.r1.u32 + 32, 0x652E6269);  // "e.bi"
  PPCStoreU32(base, ctx.r1.u32 + 36, 0x6E000000);  // "n"
  // addi r3,r1,16; lis r4,-32768; li r5,1; li r6,0; li r7,3; li r8,128; li r9,0
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.r4.s64 = static_cast<int32_t>(0x80000000u);  // GENERIC_READ
  ctx.r5.s64 = 1;                                  // FILE_SHARE_READ
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 3;  // OPEN_EXISTING
  ctx.r8.s64 = 128;
  ctx.r9.s64 = 0;
  // bl __imp__CreateFileA
  ctx.lr.u64 = 0x82251860;
  __imp__CreateFileA(ctx, base);
  // mr r30,r3
  ctx.r30.u64 = ctx.r3.u64;
  // li r29,0  (the checksum)
  ctx.r29.s64 = 0;
  // cmpwi cr6,r30,-1; bne cr6,0x82251878
  Compare<int32_t>(ctx.cr6, ctx.r30.s32, -1, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251878;
  // ori r31,r31,32; b 0x822519E0  (no file: straight to the search)
  ctx.r31.u64 = ctx.r31.u64 | 32;
  goto loc_822519E0;
loc_82251878:
  // mr r3,r30; addi r4,r1,80; li r5,16; addi r6,r1,112; li r7,0
  ctx.r3.u64 = ctx.r30.u64;
  ctx.r4.s64 = ctx.r1.s64 + 80;
  ctx.r5.s64 = 16;
  ctx.r6.s64 = ctx.r1.s64 + 112;
  ctx.r7.s64 = 0;
  // bl __imp__ReadFile  (the first 16 bytes, at the current position)
  ctx.lr.u64 = 0x82251890;
  __imp__ReadFile(ctx, base);
  // lwz r11,112(r1); xori r11,r11,16; or r11,r11,r3; cmplwi cr6,r11,1; beq cr6,0x822518A8
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 112);
  ctx.r11.u64 = ctx.r11.u64 ^ 16;
  ctx.r11.u64 = ctx.r11.u64 | ctx.r3.u64;
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 1, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_822518A8;
  // ori r31,r31,64
  ctx.r31.u64 = ctx.r31.u64 | 64;
loc_822518A8:
  // li r11,0; stw r11,120(r1); stw r11,124(r1); li r10,16; stw r10,128(r1); stw r11,132(r1);
  // stw r11,136(r1)  (the overlapped record: offset 16, no event)
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r1.u32 + 120, ctx.r11.u32);
  PPCStoreU32(base, ctx.r1.u32 + 124, ctx.r11.u32);
  ctx.r10.s64 = 16;
  PPCStoreU32(base, ctx.r1.u32 + 128, ctx.r10.u32);
  PPCStoreU32(base, ctx.r1.u32 + 132, ctx.r11.u32);
  PPCStoreU32(base, ctx.r1.u32 + 136, ctx.r11.u32);
  // mr r3,r30; addi r4,r1,96; li r5,16; li r6,0; addi r7,r1,120
  ctx.r3.u64 = ctx.r30.u64;
  ctx.r4.s64 = ctx.r1.s64 + 96;
  ctx.r5.s64 = 16;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = ctx.r1.s64 + 120;
  // bl __imp__ReadFile  (the next 16 bytes, at the record's offset)
  ctx.lr.u64 = 0x822518DC;
  __imp__ReadFile(ctx, base);
  // lwz r11,124(r1); xori r11,r11,16; or r11,r11,r3; cmplwi cr6,r11,1; beq cr6,0x822518F4
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 124);
  ctx.r11.u64 = ctx.r11.u64 ^ 16;
  ctx.r11.u64 = ctx.r11.u64 | ctx.r3.u64;
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 1, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_822518F4;
  // ori r31,r31,64
  ctx.r31.u64 = ctx.r31.u64 | 64;
loc_822518F4:
  // li r11,32; mtctr r11; addi r10,r1,79
  ctx.r11.s64 = 32;
  ctx.ctr.u64 = ctx.r11.u64;
  ctx.r10.s64 = ctx.r1.s64 + 79;
loc_82251900:
  // lbzu r11,1(r10); mulli r29,r29,31; add r29,r29,r11; bdnz 0x82251900
  ctx.r10.s64 = ctx.r10.s64 + 1;
  ctx.r11.u64 = PPCLoadU8(base, ctx.r10.u32);
  ctx.r29.u64 = ctx.r29.u64 * 31;
  ctx.r29.u64 = ctx.r29.u64 + ctx.r11.u64;
  ctx.ctr.u64 = ctx.ctr.u64 - 1;
  if (ctx.ctr.u32 != 0)
    goto loc_82251900;
  // mr r3,r30; li r4,4; li r5,0; li r6,0
  ctx.r3.u64 = ctx.r30.u64;
  ctx.r4.s64 = 4;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;  // FILE_BEGIN
  // bl __imp__SetFilePointer
  ctx.lr.u64 = 0x82251928;
  __imp__SetFilePointer(ctx, base);
  // mr r27,r3
  ctx.r27.u64 = ctx.r3.u64;
  // mr r3,r30; li r4,0; li r5,8; addi r6,r1,144; li r7,1
  ctx.r3.u64 = ctx.r30.u64;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = 8;
  ctx.r6.s64 = ctx.r1.s64 + 144;
  ctx.r7.s64 = 1;  // FILE_CURRENT
  // bl __imp__SetFilePointerEx
  ctx.lr.u64 = 0x82251944;
  __imp__SetFilePointerEx(ctx, base);
  // lwz r11,144(r1)  (the new position's low word)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 144);
  // cmplwi cr6,r27,4; bne cr6,0x82251964; cmplwi cr6,r3,1; bne cr6,0x82251964;
  // cmplwi cr6,r11,12; beq cr6,0x82251968
  Compare<uint32_t>(ctx.cr6, ctx.r27.u32, 4, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251964;
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 1, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251964;
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 12, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82251968;
loc_82251964:
  // ori r31,r31,128
  ctx.r31.u64 = ctx.r31.u64 | 128;
loc_82251968:
  // mr r3,r30; addi r4,r1,152; li r5,4; li r6,0; li r7,0
  ctx.r3.u64 = ctx.r30.u64;
  ctx.r4.s64 = ctx.r1.s64 + 152;
  ctx.r5.s64 = 4;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 0;
  // bl __imp__ReadFile  (4 bytes at the position the seeks left, 12)
  ctx.lr.u64 = 0x82251980;
  __imp__ReadFile(ctx, base);
  // lwz r11,152(r1); lwz r10,92(r1); cmplw cr6,r11,r10; beq cr6,0x82251994
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 152);
  ctx.r10.u64 = PPCLoadU32(base, ctx.r1.u32 + 92);
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, ctx.r10.u32, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82251994;
  // ori r31,r31,128
  ctx.r31.u64 = ctx.r31.u64 | 128;
loc_82251994:
  // mr r3,r30; li r4,0
  ctx.r3.u64 = ctx.r30.u64;
  ctx.r4.s64 = 0;
  // bl __imp__GetFileSize
  ctx.lr.u64 = 0x8225199C;
  __imp__GetFileSize(ctx, base);
  // mr r27,r3
  ctx.r27.u64 = ctx.r3.u64;
  // addi r3,r1,16
  ctx.r3.s64 = ctx.r1.s64 + 16;
  // bl __imp__GetFileAttributesA  (0x81: a file on the read-only game disc)
  ctx.lr.u64 = 0x822519A8;
  __imp__GetFileAttributesA(ctx, base);
  // cmplwi cr6,r27,48; bne cr6,0x822519BC; cmplwi cr6,r3,129; beq cr6,0x822519C0
  Compare<uint32_t>(ctx.cr6, ctx.r27.u32, 48, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_822519BC;
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 129, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_822519C0;
loc_822519BC:
  // ori r31,r31,128
  ctx.r31.u64 = ctx.r31.u64 | 128;
loc_822519C0:
  // mr r3,r30
  ctx.r3.u64 = ctx.r30.u64;
  // bl __imp__CloseHandle
  ctx.lr.u64 = 0x822519C8;
  __imp__CloseHandle(ctx, base);
  // "sample: file " at 480(r1), then the checksum
  PPCStoreU32(base, ctx.r1.u32 + 480, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 484, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 488, 0x66696C65);  // "file"
  PPCStoreU32(base, ctx.r1.u32 + 492, 0x20000000);  // " "
  // addi r3,r1,493; mr r4,r29; bl 0x82250420
  ctx.r3.s64 = ctx.r1.s64 + 493;
  ctx.r4.u64 = ctx.r29.u64;
  ctx.lr.u64 = 0x822519D4;
  sub_82250420(ctx, base);
  // addi r3,r1,480; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 480;
  ctx.lr.u64 = 0x822519DC;
  __imp__OutputDebugStringA(ctx, base);
loc_822519E0:
  // "game:\data\*.bin" at 48(r1)
  PPCStoreU32(base, ctx.r1.u32 + 48, 0x67616D65);  // "game"
  PPCStoreU32(base, ctx.r1.u32 + 52, 0x3A5C6461);  // ":\da"
  PPCStoreU32(base, ctx.r1.u32 + 56, 0x74615C2A);  // "ta\*"
  PPCStoreU32(base, ctx.r1.u32 + 60, 0x2E62696E);  // ".bin"
  PPCStoreU32(base, ctx.r1.u32 + 64, 0x00000000);
  // addi r3,r1,48; addi r4,r1,160
  ctx.r3.s64 = ctx.r1.s64 + 48;
  ctx.r4.s64 = ctx.r1.s64 + 160;
  // bl __imp__FindFirstFileA
  ctx.lr.u64 = 0x82251A04;
  __imp__FindFirstFileA(ctx, base);
  // mr r28,r3; li r27,0  (the names found)
  ctx.r28.u64 = ctx.r3.u64;
  ctx.r27.s64 = 0;
  // cmpwi cr6,r28,-1; beq cr6,0x82251A90
  Compare<int32_t>(ctx.cr6, ctx.r28.s32, -1, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82251A90;
loc_82251A14:
  // "sample: found " at 480(r1), then the name from the record's +44
  PPCStoreU32(base, ctx.r1.u32 + 480, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 484, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 488, 0x666F756E);  // "foun"
  PPCStoreU32(base, ctx.r1.u32 + 492, 0x64200000);  // "d "
  // addi r10,r1,203; addi r9,r1,493
  ctx.r10.s64 = ctx.r1.s64 + 203;
  ctx.r9.s64 = ctx.r1.s64 + 493;
loc_82251A2C:
  // lbzu r11,1(r10); stbu r11,1(r9); cmplwi cr6,r11,0; bne cr6,0x82251A2C
  ctx.r10.s64 = ctx.r10.s64 + 1;
  ctx.r11.u64 = PPCLoadU8(base, ctx.r10.u32);
  ctx.r9.s64 = ctx.r9.s64 + 1;
  PPCStoreU8(base, ctx.r9.u32, ctx.r11.u8);
  Compare<uint32_t>(ctx.cr6, ctx.r11.u32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251A2C;
  // addi r3,r1,480; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 480;
  ctx.lr.u64 = 0x82251A44;
  __imp__OutputDebugStringA(ctx, base);
  // addi r27,r27,1
  ctx.r27.s64 = ctx.r27.s64 + 1;
  // mr r3,r28; addi r4,r1,160; bl __imp__FindNextFileA
  ctx.r3.u64 = ctx.r28.u64;
  ctx.r4.s64 = ctx.r1.s64 + 160;
  ctx.lr.u64 = 0x82251A54;
  __imp__FindNextFileA(ctx, base);
  // cmplwi cr6,r3,0; bne cr6,0x82251A14
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 0, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251A14;
  // mr r3,r28; bl __imp__CloseHandle  (the search ends as FindClose would end it)
  ctx.r3.u64 = ctx.r28.u64;
  ctx.lr.u64 = 0x82251A64;
  __imp__CloseHandle(ctx, base);
  // cmplwi cr6,r3,1; bne cr6,0x82251A90; cmplwi cr6,r27,2; beq cr6,0x82251A94
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 1, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_82251A90;
  Compare<uint32_t>(ctx.cr6, ctx.r27.u32, 2, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_82251A94;
loc_82251A90:
  // ori r31,r31,256
  ctx.r31.u64 = ctx.r31.u64 | 256;
loc_82251A94:
  // mr r3,r31
  ctx.r3.u64 = ctx.r31.u64;
  // ld r27,968(r1) ... ld r31,1000(r1)
  ctx.r27.u64 = PPCLoadU64(base, ctx.r1.u32 + 968);
  ctx.r28.u64 = PPCLoadU64(base, ctx.r1.u32 + 976);
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 + 984);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 992);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 1000);
  // addi r1,r1,1024; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 1024);
  // blr
  return;
}

}  // namespace sample
