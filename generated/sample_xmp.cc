// The sample title's custom music: it lists the user's songs through the music player's song
// enumerator and, when there are at least two, asks the music player to play the second one and
// polls the playback state until the song has ended. Without two songs (no music folder) it
// reports the count and asks nothing, so a run without music never waits for any.

#include "sample_title.h"

namespace sample {

namespace {

// The frame of kXmpSongChecks (offsets from r1):
//   +96 song enumerator  +100 item count  +108 status word  +112 status record (+4: the status
//   word's address)  +120 the poll's interval (8)  +128 one song row (820)
//   +960 the play request (824: the second row copied at +4)
//   +1792 the controller query's record (12)  +1804 its two outputs
constexpr uint32_t kFrameSize = 2048;
constexpr uint32_t kSongs = 96;
constexpr uint32_t kItemCount = 100;
constexpr uint32_t kStatusWord = 108;
constexpr uint32_t kStatusRecord = 112;
constexpr uint32_t kInterval = 120;
constexpr uint32_t kRow = 128;
constexpr uint32_t kRequest = 960;
constexpr uint32_t kControllerRecord = 1792;
constexpr uint32_t kControllerOut = 1804;
constexpr uint32_t kRowSize = 820;
constexpr uint32_t kRequestSize = 824;
// The status is polled every 5 ms, for at most 30 s.
constexpr int32_t kMaxPolls = 6000;

constexpr uint32_t kXmpApp = 0xFA;
constexpr uint32_t kPlayRequest = 0x7003B;
constexpr uint32_t kGetStatus = 0x70009;
constexpr uint32_t kGetPlaybackController = 0x7001B;

// XMsgInProcessCall(0xFA, message, record, length).
void SendXmp(PPCContext& ctx, uint8_t* base, uint32_t message, uint32_t record, uint32_t length,
             uint32_t return_address) {
  ctx.r3.s64 = kXmpApp;
  ctx.r4.u64 = message;
  ctx.r5.u64 = record;
  ctx.r6.u64 = length;
  ctx.lr.u64 = return_address;
  __imp__XMsgInProcessCall(ctx, base);
}

// XMPGetStatus into the status word; r3 <- the state.
void GetStatus(PPCContext& ctx, uint8_t* base, uint32_t return_address) {
  PPCStoreU32(base, ctx.r1.u32 + kStatusRecord, 0);
  PPCStoreU32(base, ctx.r1.u32 + kStatusRecord + 4, ctx.r1.u32 + kStatusWord);
  PPCStoreU32(base, ctx.r1.u32 + kStatusWord, 0xFFFFFFFF);
  SendXmp(ctx, base, kGetStatus, ctx.r1.u32 + kStatusRecord, 8, return_address);
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kStatusWord);
}

}  // namespace

PPC_FUNC(sub_82257800) {
  // mflr r12; stw r12,-8(r1); stwu r1,-2048(r1); std r30,2024(r1); std r31,2032(r1)
  PushFrame(ctx, base, kFrameSize);
  PPCStoreU64(base, ctx.r1.u32 + kFrameSize - 24, ctx.r30.u64);
  PPCStoreU64(base, ctx.r1.u32 + kFrameSize - 16, ctx.r31.u64);
  // li r31,0  (the songs counted)
  ctx.r31.s64 = 0;

  // XMPGetPlaybackController: who the system says controls playback (the title, 1, unless the
  // system reports every client as 0).
  PPCStoreU32(base, ctx.r1.u32 + kControllerRecord, 0);
  PPCStoreU32(base, ctx.r1.u32 + kControllerRecord + 4, ctx.r1.u32 + kControllerOut);
  PPCStoreU32(base, ctx.r1.u32 + kControllerRecord + 8, ctx.r1.u32 + kControllerOut + 4);
  PPCStoreU32(base, ctx.r1.u32 + kControllerOut + 4, 0xFFFFFFFF);
  SendXmp(ctx, base, kGetPlaybackController, ctx.r1.u32 + kControllerRecord, 12, 0x8225782C);
  CallReportValue(ctx, base, 0x786D7063, 0x74726C20,
                  PPCLoadU32(base, ctx.r1.u32 + kControllerOut + 4),
                  0x82257830);  // "xmpctrl "

  // XamCreateEnumeratorHandle(0, 0xFA, 0, 0, 0, 1, 0, r1 + 96): one row per call.
  ctx.r3.s64 = 0;
  ctx.r4.s64 = kXmpApp;
  ctx.r5.s64 = 0;
  ctx.r6.s64 = 0;
  ctx.r7.s64 = 0;
  ctx.r8.s64 = 1;
  ctx.r9.s64 = 0;
  ctx.r10.s64 = ctx.r1.s64 + kSongs;
  ctx.lr.u64 = 0x82257840;
  __imp__XamCreateEnumeratorHandle(ctx, base);
  if (ctx.r3.u32 != 0) {
    CallReportValue(ctx, base, 0x786D7065, 0x6E756D20, ctx.r3.u64, 0x82257854);  // "xmpenum "
    goto loc_counted;
  }
  // The play request's bytes before the row are 0.
  PPCStoreU32(base, ctx.r1.u32 + kRequest, 0);
loc_next:
  // XamEnumerate(r1 + 96 handle, 0, r1 + 128, 820, r1 + 100, 0); done at the first failure
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kSongs);
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + kRow;
  ctx.r6.s64 = kRowSize;
  ctx.r7.s64 = ctx.r1.s64 + kItemCount;
  ctx.r8.s64 = 0;
  ctx.lr.u64 = 0x82257880;
  __imp__XamEnumerate(ctx, base);
  if (ctx.r3.u32 != 0 || PPCLoadU32(base, ctx.r1.u32 + kItemCount) == 0)
    goto loc_enumerated;
  ctx.r31.s64 = ctx.r31.s64 + 1;
  // The second row becomes the play request: its id lands at +4, its title at +576.
  if (ctx.r31.s64 == 2) {
    for (uint32_t i = 0; i < kRowSize; i += 4)
      PPCStoreU32(base, ctx.r1.u32 + kRequest + 4 + i, PPCLoadU32(base, ctx.r1.u32 + kRow + i));
  }
  goto loc_next;
loc_enumerated:
  // lwz r3,96(r1); bl __imp__CloseHandle
  ctx.r3.u64 = PPCLoadU32(base, ctx.r1.u32 + kSongs);
  ctx.lr.u64 = 0x822578D0;
  __imp__CloseHandle(ctx, base);
loc_counted:
  CallReportValue(ctx, base, 0x786D7073, 0x6F6E6773, ctx.r31.u64, 0x822578E4);  // "xmpsongs"
  // cmpwi cr6,r31,2; blt cr6,done
  if (ctx.r31.s32 < 2)
    goto loc_done;

  SendXmp(ctx, base, kPlayRequest, ctx.r1.u32 + kRequest, kRequestSize, 0x82257900);
  CallReportValue(ctx, base, 0x786D7070, 0x6C617920, ctx.r3.u64, 0x82257910);  // "xmpplay "
  if (ctx.r3.u32 != 0)
    goto loc_done;
  // At once: the song counts as playing while the player has not taken it up yet.
  GetStatus(ctx, base, 0x82257930);
  CallReportValue(ctx, base, 0x786D7073, 0x74617420, ctx.r3.u64, 0x82257940);  // "xmpstat "
  // The poll: 5 ms not alertable (li r11,-1; stw r11,120(r1); lis/ori -50000; stw 124(r1)).
  PPCStoreU32(base, ctx.r1.u32 + kInterval, 0xFFFFFFFF);
  PPCStoreU32(base, ctx.r1.u32 + kInterval + 4, static_cast<uint32_t>(-50000));
  ctx.r30.s64 = 0;
loc_poll:
  ctx.r3.s64 = 1;
  ctx.r4.s64 = 0;
  ctx.r5.s64 = ctx.r1.s64 + kInterval;
  ctx.lr.u64 = 0x82257970;
  __imp__KeDelayExecutionThread(ctx, base);
  GetStatus(ctx, base, 0x82257990);
  if (ctx.r3.u32 == 0)
    goto loc_polled;
  ctx.r30.s64 = ctx.r30.s64 + 1;
  if (ctx.r30.s32 < kMaxPolls)
    goto loc_poll;
loc_polled:
  CallReportValue(ctx, base, 0x786D7065, 0x6E646564, ctx.r3.u64, 0x822579C0);  // "xmpended"

loc_done:
  // li r3,0; ld r30,2024(r1); ld r31,2032(r1); addi r1,r1,2048; lwz r12,-8(r1); mtlr r12; blr
  ctx.r3.s64 = 0;
  ctx.r30.u64 = PPCLoadU64(base, ctx.r1.u32 + kFrameSize - 24);
  ctx.r31.u64 = PPCLoadU64(base, ctx.r1.u32 + kFrameSize - 16);
  PopFrame(ctx, base, kFrameSize);
}

}  // namespace sample
