// The render-client exports over the real audio system: handles and slot reuse, the refusals
// (bad records, a ninth client, handles of free or out-of-range slots, audio disabled), the
// argument cell the callback receives on "Audio Worker", the fixed answers, the bounded
// submission log, the stubs and the unit's registrations.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "log_levels.h"
#include "system/xthread.h"

namespace qov::test {
namespace {

// What the last callback call saw: r3, the word at r3 and its thread's name.
std::atomic<uint32_t> g_callback_r3{0};
std::atomic<uint32_t> g_callback_word{0};
std::atomic<bool> g_callback_on_worker{false};

void RecordingCallback(PPCContext& ctx, uint8_t* base) {
  g_callback_word.store(PPCLoadU32(base, ctx.r3.u32));
  system::XThread* thread = system::XThread::GetCurrentThread();
  g_callback_on_worker.store(thread != nullptr &&
                             thread->thread_name().starts_with("Audio Worker ("));
  g_callback_r3.store(ctx.r3.u32);  // last: the test waits for it
  ctx.r3.u64 = 0;
}

// Many clients at once: the audio system with drivers that play nothing.
class RenderClientTest : public SilentAudioExportsTest {
 protected:
  void SetUp() override {
    SilentAudioExportsTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_NE(audio(), nullptr);
    callback_ = BindFunction(&RecordingCallback);
    record_ = Alloc(8);
    handle_ = Alloc(4);
    SetRecord(callback_, 0x12345678);
  }
  void SetRecord(uint32_t callback, uint32_t argument) {
    StoreBE32(record_, callback);
    StoreBE32(record_ + 4, argument);
  }
  // Registers the record; the answer, with the handle word set to 0xDDDDDDDD before.
  uint32_t Register(uint32_t record, uint32_t handle) {
    if (handle == handle_)
      StoreBE32(handle_, 0xDDDDDDDD);
    return Call("__imp__XAudioRegisterRenderDriverClient", {record, handle});
  }
  std::vector<bool> Slots() const {
    std::vector<bool> slots;
    for (size_t i = 0; i < audio::AudioSystem::kMaximumClientCount; ++i)
      slots.push_back(audio()->IsClientRegistered(i));
    return slots;
  }

  uint32_t callback_ = 0, record_ = 0, handle_ = 0;
};

TEST_F(RenderClientTest, HandlesCountUpAndFreedSlotsComeBackFirst) {
  struct Step {
    const char* what;
    uint32_t unregister;  // 0: register
    uint32_t handle;      // expected handle of a registration
  };
  const Step steps[] = {
      {"first", 0, 0x41550000},
      {"second", 0, 0x41550001},
      {"third", 0, 0x41550002},
      {"unregister the first", 0x41550000, 0},
      {"the freed slot", 0, 0x41550000},
      // Only the low 16 bits name the slot.
      {"unregister through another high half", 0xFFFF0001, 0},
      {"slot 1 again", 0, 0x41550001},
      {"fourth", 0, 0x41550003},
  };
  // A slot whose callback is running when it is unregistered stays taken until the callback
  // returns: the worker is parked, so that every freed slot is free at once.
  audio()->Pause();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.unregister != 0) {
      EXPECT_EQ(Call("__imp__XAudioUnregisterRenderDriverClient", {step.unregister}), 0u);
      EXPECT_FALSE(audio()->IsClientRegistered(step.unregister & 0xFFFF));
    } else {
      EXPECT_EQ(Register(record_, handle_), 0u);
      EXPECT_EQ(LoadBE32(handle_), step.handle);
      EXPECT_TRUE(audio()->IsClientRegistered(step.handle & 0xFFFF));
    }
  }
  audio()->Resume();
}

// One client on SDL's dummy device.
class SdlRenderClientTest : public RenderClientTest {
 protected:
  SdlRenderClientTest() { silent_audio_ = false; }
};

TEST_F(SdlRenderClientTest, CallbackGetsTheArgumentCellOnTheWorker) {
  g_callback_r3.store(0);
  ASSERT_EQ(Register(record_, handle_), 0u);
  ASSERT_TRUE(Eventually([] { return g_callback_r3.load() != 0; }));
  // r3 is a cell holding the argument, not the argument itself.
  EXPECT_NE(g_callback_r3.load(), 0x12345678u);
  EXPECT_EQ(g_callback_word.load(), 0x12345678u);
  EXPECT_TRUE(g_callback_on_worker.load());
}

TEST_F(RenderClientTest, RefusedRegistrationsWriteNothing) {
  // A null record, a zero callback and a null handle word: invalid arguments.
  EXPECT_EQ(Register(0, handle_), 0x80070057u);
  EXPECT_EQ(LoadBE32(handle_), 0xDDDDDDDDu);
  SetRecord(0, 7);
  EXPECT_EQ(Register(record_, handle_), 0x80070057u);
  EXPECT_EQ(LoadBE32(handle_), 0xDDDDDDDDu);
  SetRecord(callback_, 7);
  EXPECT_EQ(Register(record_, 0), 0x80070057u);
  EXPECT_EQ(Slots(), std::vector<bool>(8, false));

  // Eight clients fill the slots; a ninth is refused with the audio system's status.
  for (uint32_t i = 0; i < 8; ++i)
    ASSERT_EQ(Register(record_, handle_), 0u) << i;
  EXPECT_EQ(Register(record_, handle_), 0xC0000017u);
  EXPECT_EQ(LoadBE32(handle_), 0xDDDDDDDDu);
  EXPECT_EQ(Slots(), std::vector<bool>(8, true));
}

TEST_F(RenderClientTest, HandlesOfNoClientChangeNothing) {
  ASSERT_EQ(Register(record_, handle_), 0u);
  const uint32_t frame = Alloc(6144, 0);
  // Low bits 9 (past the eight slots), 0xFFFF, and slot 3, which is free.
  for (uint32_t handle : {0x41550009u, 0x4155FFFFu, 0x41550003u}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(Call("__imp__XAudioSubmitRenderDriverFrame", {handle, frame}), 0u);
    EXPECT_EQ(Call("__imp__XAudioUnregisterRenderDriverClient", {handle}), 0u);
    EXPECT_EQ(Slots(), (std::vector<bool>{true, false, false, false, false, false, false, false}));
  }
}

TEST_F(RenderClientTest, FixedAnswers) {
  const uint32_t word = Alloc(4);
  EXPECT_EQ(Call("__imp__XAudioGetSpeakerConfig", {word}), 0u);
  EXPECT_EQ(Bytes(word, 4), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01}));
  for (uint32_t category : {0u, 3u, 0xFFFFFFFFu}) {
    std::memset(Host(word), 0xCD, 4);
    EXPECT_EQ(Call("__imp__XAudioGetVoiceCategoryVolume", {category, word}), 0u);
    EXPECT_EQ(Bytes(word, 4), (std::vector<uint8_t>{0x3F, 0x80, 0x00, 0x00})) << category;
  }
  std::memset(Host(word), 0xCD, 4);
  EXPECT_EQ(Call("__imp__XAudioGetVoiceCategoryVolumeChangeMask", {0, word}), 0u);
  EXPECT_EQ(LoadBE32(word), 0u);
  EXPECT_EQ(Call("__imp__XAudioEnableDucker", {1}), 0u);

  // Null out-pointers: invalid arguments, nothing written anywhere.
  EXPECT_EQ(Call("__imp__XAudioGetSpeakerConfig", {0}), 0x80070057u);
  EXPECT_EQ(Call("__imp__XAudioGetVoiceCategoryVolume", {0, 0}), 0x80070057u);
  EXPECT_EQ(Call("__imp__XAudioGetVoiceCategoryVolumeChangeMask", {0, 0}), 0x80070057u);
}

// The submission line is counted per process whether or not debug lines pass; this test is the
// only submitter of its process (each test runs in a process of its own).
TEST_F(RenderClientTest, OnlyTheFirstTenSubmissionsLog) {
  ASSERT_EQ(Register(record_, handle_), 0u);
  const uint32_t frame = Alloc(6144, 0);
  ScopedLogLevel level(kLogKrnl, spdlog::level::info);
  for (int i = 0; i < 3; ++i)
    Call("__imp__XAudioSubmitRenderDriverFrame", {0x41550000, frame});
  level.Set(spdlog::level::debug);
  for (int i = 0; i < 12; ++i)
    Call("__imp__XAudioSubmitRenderDriverFrame", {0x41550000, frame});
  EXPECT_EQ(log().Count("XAudioSubmitRenderDriverFrame: driver=41550000 samples="), 7u);
}

TEST_F(RenderClientTest, StubsAndRegistrations) {
  EXPECT_EQ(CallExport("__imp__XAudioGetDuckerLevel", {5}), 5u);
  ExpectStubs({"__imp__XAudioRenderDriverInitialize",
               "__imp__XAudioRenderDriverLock",
               "__imp__XAudioSetVoiceCategoryVolume",
               "__imp__XAudioBeginDigitalBypassMode",
               "__imp__XAudioEndDigitalBypassMode",
               "__imp__XAudioSubmitDigitalPacket",
               "__imp__XAudioQueryDriverPerformance",
               "__imp__XAudioGetRenderDriverThread",
               "__imp__XAudioSetSpeakerConfig",
               "__imp__XAudioOverrideSpeakerConfig",
               "__imp__XAudioSuspendRenderDriverClients",
               "__imp__XAudioRegisterRenderDriverMECClient",
               "__imp__XAudioUnregisterRenderDriverMECClient",
               "__imp__XAudioCaptureRenderDriverFrame",
               "__imp__XAudioGetRenderDriverTic",
               "__imp__XAudioSetDuckerLevel",
               "__imp__XAudioIsDuckerEnabled",
               "__imp__XAudioGetDuckerLevel",
               "__imp__XAudioGetDuckerThreshold",
               "__imp__XAudioSetDuckerThreshold",
               "__imp__XAudioGetDuckerAttackTime",
               "__imp__XAudioSetDuckerAttackTime",
               "__imp__XAudioGetDuckerReleaseTime",
               "__imp__XAudioSetDuckerReleaseTime",
               "__imp__XAudioGetDuckerHoldTime",
               "__imp__XAudioSetDuckerHoldTime",
               "__imp__XAudioGetUnderrunCount",
               "__imp__XAudioSetProcessFrameCallback"},
              "src/kernel/xboxkrnl/xboxkrnl_audio.cc");
  ExpectUnitRows("xboxkrnl_audio", "xboxkrnl.exe",
                 {{"XAudioGetSpeakerConfig", 511},
                  {"XAudioGetVoiceCategoryVolumeChangeMask", 503},
                  {"XAudioGetVoiceCategoryVolume", 504},
                  {"XAudioEnableDucker", 845},
                  {"XAudioRegisterRenderDriverClient", 499},
                  {"XAudioUnregisterRenderDriverClient", 500},
                  {"XAudioSubmitRenderDriverFrame", 501},
                  {"XAudioRenderDriverInitialize", 498},
                  {"XAudioRenderDriverLock", 502},
                  {"XAudioSetVoiceCategoryVolume", 505},
                  {"XAudioBeginDigitalBypassMode", 506},
                  {"XAudioEndDigitalBypassMode", 507},
                  {"XAudioSubmitDigitalPacket", 508},
                  {"XAudioQueryDriverPerformance", 509},
                  {"XAudioGetRenderDriverThread", 510},
                  {"XAudioSetSpeakerConfig", 512},
                  {"XAudioOverrideSpeakerConfig", 630},
                  {"XAudioSuspendRenderDriverClients", 724},
                  {"XAudioRegisterRenderDriverMECClient", 800},
                  {"XAudioUnregisterRenderDriverMECClient", 801},
                  {"XAudioCaptureRenderDriverFrame", 802},
                  {"XAudioGetRenderDriverTic", 844},
                  {"XAudioSetDuckerLevel", 846},
                  {"XAudioIsDuckerEnabled", 847},
                  {"XAudioGetDuckerLevel", 848},
                  {"XAudioGetDuckerThreshold", 849},
                  {"XAudioSetDuckerThreshold", 850},
                  {"XAudioGetDuckerAttackTime", 851},
                  {"XAudioSetDuckerAttackTime", 852},
                  {"XAudioGetDuckerReleaseTime", 853},
                  {"XAudioSetDuckerReleaseTime", 854},
                  {"XAudioGetDuckerHoldTime", 855},
                  {"XAudioSetDuckerHoldTime", 856},
                  {"XAudioGetUnderrunCount", 858},
                  {"XAudioSetProcessFrameCallback", 879}});
}

// Audio disabled at start-up: registration fails without writing, the rest does nothing, and
// the XMA exports find no context.
TEST_F(NoAudioExportsTest, ExportsNeitherCrashNorWrite) {
  ASSERT_EQ(runtime()->audio_system(), nullptr);
  const uint32_t record = Alloc(8);
  const uint32_t word = Alloc(4);
  StoreBE32(record, BindFunction(&RecordingCallback));
  StoreBE32(word, 0xDDDDDDDD);
  EXPECT_EQ(Call("__imp__XAudioRegisterRenderDriverClient", {record, word}), 0xC0000001u);
  EXPECT_EQ(LoadBE32(word), 0xDDDDDDDDu);
  EXPECT_EQ(Call("__imp__XAudioSubmitRenderDriverFrame", {0x41550000, Alloc(6144)}), 0u);
  EXPECT_EQ(Call("__imp__XAudioUnregisterRenderDriverClient", {0x41550000}), 0u);

  EXPECT_EQ(Call("__imp__XMACreateContext", {word}), 0xC0000017u);
  EXPECT_EQ(LoadBE32(word), 0u);
  const uint32_t fake = AllocPhysical(64);
  EXPECT_EQ(Call("__imp__XMAReleaseContext", {fake}), 0xC000000Du);
  EXPECT_EQ(Call("__imp__XMAEnableContext", {fake}), 0x80000000u);
  EXPECT_EQ(Call("__imp__XMASetInputBuffer0Valid", {fake}), 0x80000000u);
  EXPECT_EQ(Call("__imp__XMAIsInputBuffer0Valid", {fake}), 0x80000000u);
}

}  // namespace
}  // namespace qov::test
