// The sample title's GPU command submission (0x82252800 on): it writes PM4 packets into its ring
// in guest physical memory, announces them with a store of CP_RB_WPTR into the GPU register
// window, reads window registers and takes the graphics interrupt.

#include <atomic>

#include "sample_title.h"

namespace sample {

PPC_FUNC(sub_82252800) {
  // mr r11,r3  (the ring); rlwinm r12,r7,0,0,31; addi r12,r12,-1  (the index mask)
  ctx.r11.u64 = ctx.r3.u64;
  ctx.r12.u64 = static_cast<uint32_t>(ctx.r7.u32 - 1);
  // mtctr r6; cmplwi r6,0; beq 0x82252840
  ctx.ctr.u64 = ctx.r6.u64;
  if (ctx.r6.u32 == 0)
    goto loc_82252840;
loc_82252818:
  // lwz r10,0(r5); addi r5,r5,4
  ctx.r10.u64 = PPCLoadU32(base, ctx.r5.u32);
  ctx.r5.u64 = ctx.r5.u32 + 4;
  // and r9,r4,r12; rlwinm r9,r9,2,0,29; stwx r10,r11,r9
  ctx.r9.u64 = ctx.r4.u32 & ctx.r12.u32;
  ctx.r9.u64 = ctx.r9.u32 << 2;
  PPCStoreU32(base, ctx.r11.u32 + ctx.r9.u32, ctx.r10.u32);
  // addi r4,r4,1; bdnz 0x82252818
  ctx.r4.u64 = ctx.r4.u32 + 1;
  ctx.ctr.u64 = ctx.ctr.u64 - 1;
  if (ctx.ctr.u32 != 0)
    goto loc_82252818;
loc_82252840:
  // and r3,r4,r12
  ctx.r3.u64 = ctx.r4.u32 & ctx.r12.u32;
  // sync; lis r10,0x7FC8; stw r3,0x714(r10)  (CP_RB_WPTR)
  std::atomic_thread_fence(std::memory_order_seq_cst);
  ctx.r10.u64 = 0x7FC80000;
  PPCStoreU32(base, ctx.r10.u32 + 0x714, ctx.r3.u32);
  // blr
  return;
}

PPC_FUNC(sub_82252880) {
  // lis r11,0x7FC8; lwzx r3,r11,r3
  ctx.r11.u64 = 0x7FC80000;
  ctx.r3.u64 = PPCLoadU32(base, ctx.r11.u32 + ctx.r3.u32);
  // blr
  return;
}

PPC_FUNC(sub_822528C0) {
  // lwz r11,0(r4)  (calls so far)
  ctx.r11.u64 = PPCLoadU32(base, ctx.r4.u32);
  // lbz r10,268(r13)  (the processor number in the control region)
  ctx.r10.u64 = PPCLoadU8(base, ctx.r13.u32 + 268);
  // rlwinm r9,r3,8,0,23; or r9,r9,r10
  ctx.r9.u64 = (ctx.r3.u32 << 8) | ctx.r10.u32;
  // rlwinm r8,r11,2,0,29; add r8,r8,r4; stw r9,4(r8)
  ctx.r8.u64 = (ctx.r11.u32 << 2) + ctx.r4.u32;
  PPCStoreU32(base, ctx.r8.u32 + 4, ctx.r9.u32);
  // addi r11,r11,1; stw r11,0(r4)
  ctx.r11.u64 = ctx.r11.u32 + 1;
  PPCStoreU32(base, ctx.r4.u32, ctx.r11.u32);
  // blr
  return;
}

}  // namespace sample
