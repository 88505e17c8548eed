// The sample title's network report: the host functions of the socket and XNet exports called
// directly, a datagram sent to itself over loopback, and the answers reported through the
// system's debug output.

#include "core/clock.h"
#include "sample_title.h"

namespace sample {

// Frame: the report text at 16(r1); the address record at 64(r1); the time-out value at 80(r1);
// the datagram at 88(r1); the receive buffer at 96(r1); the sender's record at 112(r1) and its
// length word at 128(r1); the title address at 136(r1); the reported words at 176(r1).
PPC_FUNC(sub_82254400) {
  // mflr r12; stw r12,-8(r1); stwu r1,-240(r1)
  PushFrame(ctx, base, 240);
  // std r29,200(r1); std r30,208(r1); std r31,216(r1)
  PPCStoreU64(base, ctx.r1.u32 + 200, ctx.r29.u64);
  PPCStoreU64(base, ctx.r1.u32 + 208, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + 216, ctx.r31.u64);

  // li r5,0; li r4,0x202; li r3,0; bl __imp__NetDll_WSAStartup
  ctx.r5.s64 = 0;
  ctx.r4.s64 = 0x202;
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82254430;
  __imp__NetDll_WSAStartup(ctx, base);
  // li r6,17; li r5,2; li r4,2; li r3,0; bl __imp__NetDll_socket; mr r31,r3
  ctx.r6.s64 = 17;
  ctx.r5.s64 = 2;
  ctx.r4.s64 = 2;
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82254444;
  __imp__NetDll_socket(ctx, base);
  ctx.r31.u64 = ctx.r3.u64;

  // A port of the dynamic range picked from the time base, so copies running at once part:
  // mftb r30; clrlwi r30,r30,18; addi r30,r30,0xC000 (unsigned: 49152 + the low 14 bits)
  ctx.r30.u64 = qov::Clock::QueryGuestTickCount() & 0x3FFF;
  ctx.r30.u64 = ctx.r30.u64 + 0xC000;
  // li r29,64  (tries)
  ctx.r29.s64 = 64;
loc_82254460:
  // The record 00 02 <port> 7F 00 00 01 and eight zero bytes at 64(r1).
  // lis r11,2; or r11,r11,r30; stw r11,64(r1)
  ctx.r11.u64 = 0x00020000 | ctx.r30.u32;
  PPCStoreU32(base, ctx.r1.u32 + 64, ctx.r11.u32);
  // lis r11,0x7F00; ori r11,r11,1; stw r11,68(r1); li r11,0; stw r11,72(r1); stw r11,76(r1)
  ctx.r11.u64 = 0x7F000001;
  PPCStoreU32(base, ctx.r1.u32 + 68, ctx.r11.u32);
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r1.u32 + 72, ctx.r11.u32);
  PPCStoreU32(base, ctx.r1.u32 + 76, ctx.r11.u32);
  // li r6,16; addi r5,r1,64; mr r4,r31; li r3,0; bl __imp__NetDll_bind
  ctx.r6.s64 = 16;
  ctx.r5.s64 = ctx.r1.s64 + 64;
  ctx.r4.u64 = ctx.r31.u64;
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82254494;
  __imp__NetDll_bind(ctx, base);
  // cmpwi cr6,r3,0; beq cr6,0x822544D0
  Compare<int32_t>(ctx.cr6, ctx.r3.s32, 0, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_822544D0;
  // A port another copy holds (10048): the next one, within the range.
  // bl __imp__NetDll_WSAGetLastError; cmplwi cr6,r3,10048; bne cr6,0x822544D0
  ctx.lr.u64 = 0x822544A4;
  __imp__NetDll_WSAGetLastError(ctx, base);
  Compare<uint32_t>(ctx.cr6, ctx.r3.u32, 10048, ctx.xer);
  if (!ctx.cr6.eq)
    goto loc_822544D0;
  // addi r29,r29,-1; cmpwi cr6,r29,0; beq cr6,0x822544D0
  ctx.r29.s64 = ctx.r29.s64 - 1;
  Compare<int32_t>(ctx.cr6, ctx.r29.s32, 0, ctx.xer);
  if (ctx.cr6.eq)
    goto loc_822544D0;
  // addi r30,r30,1; clrlwi r30,r30,18; addi r30,r30,0xC000 (wraps inside 49152-65535)
  ctx.r30.u64 = ((ctx.r30.u64 + 1) & 0x3FFF) + 0xC000;
  // b 0x82254460
  goto loc_82254460;
loc_822544D0:
  // A lost datagram is reported, never waited for without end: 2,000 ms on receives.
  // li r11,2000; stw r11,80(r1)
  ctx.r11.s64 = 2000;
  PPCStoreU32(base, ctx.r1.u32 + 80, ctx.r11.u32);
  // li r8,4; addi r7,r1,80; li r6,0x1006; li r5,-1 (0xFFFF); mr r4,r31; li r3,0
  ctx.r8.s64 = 4;
  ctx.r7.s64 = ctx.r1.s64 + 80;
  ctx.r6.s64 = 0x1006;
  ctx.r5.u64 = 0xFFFF;
  ctx.r4.u64 = ctx.r31.u64;
  ctx.r3.s64 = 0;
  // bl __imp__NetDll_setsockopt
  ctx.lr.u64 = 0x822544EC;
  __imp__NetDll_setsockopt(ctx, base);

  // "ping" at 88(r1), sent to the record at 64(r1): the socket's own address.
  // lis r11,0x7069; ori r11,r11,0x6E67; stw r11,88(r1)
  ctx.r11.u64 = 0x70696E67;
  PPCStoreU32(base, ctx.r1.u32 + 88, ctx.r11.u32);
  // li r9,16; addi r8,r1,64; li r7,0; li r6,4; addi r5,r1,88; mr r4,r31; li r3,0
  ctx.r9.s64 = 16;
  ctx.r8.s64 = ctx.r1.s64 + 64;
  ctx.r7.s64 = 0;
  ctx.r6.s64 = 4;
  ctx.r5.s64 = ctx.r1.s64 + 88;
  ctx.r4.u64 = ctx.r31.u64;
  ctx.r3.s64 = 0;
  // bl __imp__NetDll_sendto
  ctx.lr.u64 = 0x82254514;
  __imp__NetDll_sendto(ctx, base);

  // li r11,0; stw r11,96(r1); li r11,16; stw r11,128(r1)
  ctx.r11.s64 = 0;
  PPCStoreU32(base, ctx.r1.u32 + 96, ctx.r11.u32);
  ctx.r11.s64 = 16;
  PPCStoreU32(base, ctx.r1.u32 + 128, ctx.r11.u32);
  // addi r9,r1,128; addi r8,r1,112; li r7,0; li r6,16; addi r5,r1,96; mr r4,r31; li r3,0
  ctx.r9.s64 = ctx.r1.s64 + 128;
  ctx.r8.s64 = ctx.r1.s64 + 112;
  ctx.r7.s64 = 0;
  ctx.r6.s64 = 16;
  ctx.r5.s64 = ctx.r1.s64 + 96;
  ctx.r4.u64 = ctx.r31.u64;
  ctx.r3.s64 = 0;
  // bl __imp__NetDll_recvfrom; stw r3,176(r1)
  ctx.lr.u64 = 0x82254544;
  __imp__NetDll_recvfrom(ctx, base);
  PPCStoreU32(base, ctx.r1.u32 + 176, ctx.r3.u32);
  // lwz r11,96(r1); stw r11,180(r1)  (the datagram's first word)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 96);
  PPCStoreU32(base, ctx.r1.u32 + 180, ctx.r11.u32);

  // addi r4,r1,136; li r3,0; bl __imp__NetDll_XNetGetTitleXnAddr
  ctx.r4.s64 = ctx.r1.s64 + 136;
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82254558;
  __imp__NetDll_XNetGetTitleXnAddr(ctx, base);
  // lwz r11,136(r1); stw r11,184(r1)  (the title's IPv4 address)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r1.u32 + 136);
  PPCStoreU32(base, ctx.r1.u32 + 184, ctx.r11.u32);

  // mr r4,r31; li r3,0; bl __imp__NetDll_closesocket
  ctx.r4.u64 = ctx.r31.u64;
  ctx.r3.s64 = 0;
  ctx.lr.u64 = 0x82254568;
  __imp__NetDll_closesocket(ctx, base);

  // "sample: net" at 16(r1), then the three words.
  PPCStoreU32(base, ctx.r1.u32 + 16, 0x73616D70);  // "samp"
  PPCStoreU32(base, ctx.r1.u32 + 20, 0x6C653A20);  // "le: "
  PPCStoreU32(base, ctx.r1.u32 + 24, 0x6E657400);  // "net"
  // addi r3,r1,27; addi r4,r1,176; li r5,3; bl 0x82252600
  ctx.r3.s64 = ctx.r1.s64 + 27;
  ctx.r4.s64 = ctx.r1.s64 + 176;
  ctx.r5.s64 = 3;
  ctx.lr.u64 = 0x82254590;
  sub_82252600(ctx, base);
  // addi r3,r1,16; bl __imp__OutputDebugStringA
  ctx.r3.s64 = ctx.r1.s64 + 16;
  ctx.lr.u64 = 0x82254598;
  __imp__OutputDebugStringA(ctx, base);

  // li r3,0
  ctx.r3.s64 = 0;
  // ld r29,200(r1); ld r30,208(r1); ld r31,216(r1)
  ctx.r29.u64 = PPCLoadU64(base, ctx.r1.u32 + 200);
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + 208);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + 216);
  // addi r1,r1,240; lwz r12,-8(r1); mtlr r12
  PopFrame(ctx, base, 240);
  // blr
  return;
}

}  // namespace sample
