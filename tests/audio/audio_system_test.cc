// The audio system on a real runtime (the harness's), with drivers that only record frames: the
// queue depth, registration and its failures, the worker's dispatching and pacing on real guest
// threads (the sample title's render callback among them), submissions, pause, shutdown with a
// blocked callback, the save stream, and the runtime's handling of an audio system.

#include "audio/audio_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_frame.h"
#include "audio/xma_decoder.h"
#include "audio_system_fixture.h"
#include "common/log_capture.h"
#include "core/byte_stream.h"
#include "core/cvar.h"
#include "kernel_harness.h"
#include "log_levels.h"
#include "sample_title.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/xthread.h"

QOV_DECLARE_INT32(audio_maxqframes);

namespace qov::audio {
namespace {

using std::chrono::milliseconds;
using system_fixture::FakeDriver;
using system_fixture::SampleRenderClient;
using system_fixture::TestAudioSystem;

// A guest callback bound at a thunk: records each call (thread, r3, the word r3 points at) and
// may hold the caller at a gate.
struct CallbackRecord {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::string> threads;
  std::vector<uint32_t> cells;
  std::vector<uint32_t> args;
  std::atomic<int> calls{0};
  std::atomic<int> returned{0};
  bool hold = false;  // the next call waits until released
  bool held = false;
  bool released = false;
  // The word r3 points at, read again once a held call is let go; and stored to (as a guest
  // callback updates its own block) with this value when it is not 0.
  std::vector<uint32_t> args_after_hold;
  uint32_t store_after_hold = 0;
};
CallbackRecord* g_record = nullptr;

void RecordingCallback(PPCContext& ctx, uint8_t* base) {
  CallbackRecord& r = *g_record;
  {
    std::unique_lock lock(r.mutex);
    system::XThread* thread = system::XThread::GetCurrentThread();
    r.threads.push_back(thread ? thread->thread_name() : "");
    r.cells.push_back(ctx.r3.u32);
    r.args.push_back(PPCLoadU32(base, ctx.r3.u32));
    r.calls.fetch_add(1);
    if (r.hold) {
      r.hold = false;
      r.held = true;
      r.cond.notify_all();
      r.cond.wait(lock, [&] { return r.released; });
      r.args_after_hold.push_back(PPCLoadU32(base, ctx.r3.u32));
      if (r.store_after_hold != 0)
        PPCStoreU32(base, ctx.r3.u32, r.store_after_hold);
    }
  }
  r.returned.fetch_add(1);
  ctx.r3.u64 = 0;
}

class AudioSystemTest : public test::KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.audio_system_factory = [](Runtime* runtime) {
      return std::make_unique<TestAudioSystem>(runtime->function_dispatcher());
    };
  }
  void SetUp() override {
    record_ = std::make_unique<CallbackRecord>();
    g_record = record_.get();
    KernelHarness::SetUp();
    if (HasFatalFailure())
      return;
    callback_ = BindFunction(&RecordingCallback);
  }
  void TearDown() override {
    // Nothing may still wait at the gate when the runtime goes.
    Release();
    KernelHarness::TearDown();
    g_record = nullptr;
  }

  TestAudioSystem* audio() const {
    return static_cast<TestAudioSystem*>(runtime()->audio_system());
  }
  int Calls() const { return record_->calls.load(); }
  // Waits until the callback count reaches `n`; then checks that it stays there a while.
  bool CallsSettleAt(int n) {
    if (!Eventually([&] { return Calls() >= n; }))
      return false;
    std::this_thread::sleep_for(milliseconds(200));
    return Calls() == n;
  }
  void Release() {
    std::lock_guard lock(record_->mutex);
    record_->released = true;
    record_->cond.notify_all();
  }
  std::vector<uint8_t> SaveBytes(AudioSystem* system) {
    std::vector<uint8_t> bytes(256);
    stream::ByteStream stream(bytes.data(), bytes.size());
    EXPECT_TRUE(system->Save(&stream));
    bytes.resize(stream.offset);
    return bytes;
  }

  std::unique_ptr<CallbackRecord> record_;
  uint32_t callback_ = 0;
};

TEST_F(AudioSystemTest, QueueDepthComesFromTheSettingClampedOnce) {
  const int32_t saved = cvars::audio_maxqframes;
  struct Case {
    int32_t setting;
    uint32_t depth;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{4, 4}, Case{5, 5}, Case{8, 8}, Case{63, 63},
                       Case{64, 64}, Case{1000, 64}, Case{-1, 64}, Case{INT32_MIN, 64}}) {
    cvars::audio_maxqframes = c.setting;
    TestAudioSystem system(dispatcher());
    EXPECT_EQ(system.queued_frames(), c.depth) << c.setting;
    // A later change does not reach a system already made.
    cvars::audio_maxqframes = 6;
    EXPECT_EQ(system.queued_frames(), c.depth) << c.setting;
  }
  cvars::audio_maxqframes = saved;
  // The runtime's system read the default.
  EXPECT_EQ(audio()->queued_frames(), 8u);
  EXPECT_TRUE(log().Has("[info] [sys] Audio system initialized"))
      << testing::PrintToString(log().Lines());
}

TEST_F(AudioSystemTest, CallbackRunsOnAudioWorkerWithItsArgumentCellAndStaysQueueDepthAhead) {
  size_t index = 99;
  ASSERT_EQ(audio()->RegisterClient(callback_, 0x12345678, &index), X_STATUS_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(audio()->worker_starts(), 1);
  // Primed with the queue depth: eight calls before the driver has consumed anything.
  ASSERT_TRUE(CallsSettleAt(8)) << Calls();
  {
    std::lock_guard lock(record_->mutex);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(record_->threads[i].rfind("Audio Worker (", 0), 0u) << record_->threads[i];
      EXPECT_NE(record_->cells[i], 0x12345678u);
      EXPECT_EQ(record_->cells[i], record_->cells[0]);
      EXPECT_EQ(record_->args[i], 0x12345678u);
    }
  }
  // Each consumed frame lets exactly one more call through. (This callback submits nothing, so
  // the fake driver has nothing to consume: give the counts back through the slot's semaphore as
  // a driver would, by ignored frames, which count as discarded.)
  audio()->SubmitFrame(0, 0);
  audio()->SubmitFrame(0, 0);
  audio()->SubmitFrame(0, 0);
  EXPECT_TRUE(CallsSettleAt(11)) << Calls();
}

TEST_F(AudioSystemTest, SampleRenderCallbackSubmitsItsPatternOnlyAsFastAsFramesAreConsumed) {
  SampleRenderClient client(memory(), dispatcher(), audio());
  ASSERT_EQ(client.Register(), X_STATUS_SUCCESS);
  FakeDriver* driver = audio()->driver(client.index());
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(Eventually([&] { return driver->submitted() == 8; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(driver->submitted(), 8u);
  EXPECT_EQ(client.frames_rendered(), 8u);

  // Consumed in steps: the callback never gets more than eight frames ahead.
  for (int step = 0; step < 5; ++step) {
    ASSERT_EQ(driver->Consume(3), 3u);
    const size_t expected = 8 + 3 * (step + 1);
    ASSERT_TRUE(Eventually([&] { return driver->submitted() == expected; })) << step;
    EXPECT_LE(driver->queued(), 8u);
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(driver->submitted(), 23u);

  const std::vector<std::vector<uint8_t>> frames = driver->frame_bytes();
  for (uint32_t n = 0; n < frames.size(); ++n) {
    for (uint32_t k = 0; k < kAudioFrameChannels; ++k) {
      for (uint32_t i = 0; i < kAudioFrameSamples; i += 51) {
        uint32_t word;
        std::memcpy(&word, frames[n].data() + (k * kAudioFrameSamples + i) * 4, 4);
        ASSERT_EQ(std::bit_cast<float>(__builtin_bswap32(word)), client.Sample(n, k, i))
            << "frame " << n << " plane " << k << " sample " << i;
      }
    }
  }
}

TEST_F(AudioSystemTest, SlotsReuseTheLowestFreeIndexAndANinthRegistrationChangesNothing) {
  for (uint32_t i = 0; i < 8; ++i) {
    size_t index = 99;
    ASSERT_EQ(audio()->RegisterClient(callback_, 0x100 + i, &index), X_STATUS_SUCCESS);
    EXPECT_EQ(index, i);
  }
  audio()->UnregisterClient(5);
  audio()->UnregisterClient(2);
  EXPECT_FALSE(audio()->IsClientRegistered(2));
  size_t index = 99;
  ASSERT_EQ(audio()->RegisterClient(callback_, 0x222, &index), X_STATUS_SUCCESS);
  EXPECT_EQ(index, 2u);
  ASSERT_EQ(audio()->RegisterClient(callback_, 0x555, &index), X_STATUS_SUCCESS);
  EXPECT_EQ(index, 5u);

  const std::vector<uint8_t> before = SaveBytes(audio());
  const int created = audio()->created();
  index = 99;
  EXPECT_EQ(audio()->RegisterClient(callback_, 0x999, &index), 0xC0000017u);
  EXPECT_EQ(index, 99u);
  EXPECT_EQ(audio()->created(), created);
  EXPECT_EQ(SaveBytes(audio()), before);

  // Bad indices are ignored.
  audio()->UnregisterClient(8);
  audio()->UnregisterClient(SIZE_MAX);
  EXPECT_EQ(audio()->destroyed(), 2);
  EXPECT_EQ(SaveBytes(audio()), before);
}

TEST_F(AudioSystemTest, ACallbackOfZeroIsNeverCalledAndEachWakeIsLogged) {
  test::LogCapture capture(spdlog::level::debug);
  ASSERT_EQ(audio()->RegisterClient(0, 0x42), X_STATUS_SUCCESS);
  const char* line = "[debug] [apu] AudioWorker: semaphore signaled for client 0 but callback is 0";
  ASSERT_TRUE(Eventually([&] { return capture.Count(line) == 8; })) << capture.Count(line);
  // One more count, one more line.
  audio()->SubmitFrame(0, 0);
  EXPECT_TRUE(Eventually([&] { return capture.Count(line) == 9; })) << capture.Count(line);
  EXPECT_FALSE(capture.Has("dispatching callback"));
}

TEST_F(AudioSystemTest, IdleWorkerLogsItsTimeOutsOnlyBeforeFiveDispatches) {
  test::LogCapture capture(spdlog::level::debug);
  const char* line = "AudioWorker: WaitAny timed out (no semaphore signals)";
  // A 500 ms wait and a 500 ms back-off per line.
  EXPECT_TRUE(Eventually([&] { return capture.Count(line) >= 2; }, 5000)) << capture.Count(line);

  ASSERT_EQ(audio()->RegisterClient(callback_, 1), X_STATUS_SUCCESS);
  ASSERT_TRUE(CallsSettleAt(8));
  capture.Clear();
  std::this_thread::sleep_for(milliseconds(1300));
  EXPECT_EQ(capture.Count(line), 0u);
  // The dispatch lines are bounded to the first ten dispatches.
  audio()->SubmitFrame(0, 0);
  audio()->SubmitFrame(0, 0);
  audio()->SubmitFrame(0, 0);
  ASSERT_TRUE(CallsSettleAt(11));
  EXPECT_EQ(capture.Count("AudioWorker: dispatching callback"), 2u);
  EXPECT_EQ(capture.Count("AudioWorker: callback returned for client 0"), 2u);
}

TEST_F(AudioSystemTest, FailedRegistrationsLeaveTheSlotFree) {
  // The driver cannot be created: its status, nothing kept.
  audio()->FailNextCreate(0xC0000001);
  size_t index = 99;
  EXPECT_EQ(audio()->RegisterClient(callback_, 7, &index), 0xC0000001u);
  EXPECT_FALSE(audio()->IsClientRegistered(0));

  // No guest memory for the argument cell: the new driver goes again.
  memory::BaseHeap* heap = memory()->v00000000();
  const std::vector<uint32_t> taken = system_fixture::ExhaustRange(heap, 0x30000000, 0x3FFFFFFF);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(audio()->RegisterClient(callback_, 7, &index), 0xC0000017u);
  EXPECT_EQ(index, 99u);
  EXPECT_EQ(audio()->created(), 1);
  EXPECT_EQ(audio()->destroyed(), 1);
  EXPECT_FALSE(audio()->IsClientRegistered(0));
  system_fixture::ReleaseRegions(heap, taken);

  // Neither failure primed the slot: the worker never woke for it.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Calls(), 0);
  ASSERT_EQ(audio()->RegisterClient(callback_, 7, &index), X_STATUS_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(CallsSettleAt(8));
}

TEST_F(AudioSystemTest, SubmissionsToBadSlotsOrOfUnreadableFramesAreIgnored) {
  ASSERT_EQ(audio()->RegisterClient(callback_, 1), X_STATUS_SUCCESS);
  ASSERT_TRUE(CallsSettleAt(8));
  FakeDriver* driver = audio()->driver(0);
  const uint32_t frame = memory()->SystemHeapAlloc(kAudioFrameSize, 32, 1);
  ASSERT_NE(frame, 0u);

  audio()->SubmitFrame(8, frame);
  audio()->SubmitFrame(3, frame);
  audio()->SubmitFrame(SIZE_MAX, frame);
  EXPECT_TRUE(CallsSettleAt(8));
  EXPECT_EQ(driver->submitted(), 0u);

  // Unreadable frames: address 0, the last bytes past an allocation's end, the device-register
  // range, the top of the address space. Each gives its count back (one more call).
  const uint32_t page = memory()->SystemHeapAlloc(0x1000, 0x1000, 1);
  const uint32_t unreadable[] = {0, page + 0x1000 - 100, 0x7FEA0000, 0xFFFFF000};
  for (uint32_t address : unreadable)
    audio()->SubmitFrame(0, address);
  EXPECT_TRUE(CallsSettleAt(12));
  EXPECT_EQ(driver->submitted(), 0u);

  audio()->SubmitFrame(0, frame);
  EXPECT_EQ(driver->frames(), std::vector<uint32_t>{frame});
}

TEST_F(AudioSystemTest, PauseParksTheWorkerUntilResume) {
  ASSERT_EQ(audio()->RegisterClient(callback_, 1), X_STATUS_SUCCESS);
  ASSERT_TRUE(CallsSettleAt(8));
  audio()->Pause();
  audio()->Pause();  // already paused: nothing
  audio()->SubmitFrame(0, 0);
  audio()->SubmitFrame(0, 0);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Calls(), 8);
  audio()->Resume();
  EXPECT_TRUE(CallsSettleAt(10));
  audio()->Resume();  // not paused: nothing
}

TEST_F(AudioSystemTest, ShutdownAbandonsAWorkerBlockedInGuestCodeWithinItsBound) {
  {
    std::lock_guard lock(record_->mutex);
    record_->hold = true;
    // Once let go, the callback writes its own block, as guest code does.
    record_->store_after_hold = 0x12345678;
  }
  ASSERT_EQ(audio()->RegisterClient(callback_, 1), X_STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(record_->mutex);
    return record_->held;
  }));
  test::LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  audio()->Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  if (test::kTimingChecks) {
    EXPECT_GE(took, milliseconds(AudioSystem::kWorkerExitWaitMs - 50));
    EXPECT_LT(took, milliseconds(AudioSystem::kWorkerExitWaitMs + 1500));
  }
  EXPECT_TRUE(capture.Has("did not exit within 1000 ms; abandoning it"))
      << testing::PrintToString(capture.Lines());
  EXPECT_FALSE(audio()->is_running());
  EXPECT_FALSE(audio()->xma_decoder()->is_running());
  // The abandoned worker keeps its client's driver.
  EXPECT_EQ(audio()->destroyed(), 0);
  capture.Clear();
  audio()->Shutdown();
  EXPECT_TRUE(capture.Empty()) << testing::PrintToString(capture.Lines());

  // The runtime goes, guest memory with it, while the worker is still inside guest code: the
  // memory stays mapped for it, and the callback, once let go, writes into it safely.
  KernelHarness::TearDown();
  EXPECT_TRUE(capture.Has("the guest address space stays mapped"))
      << testing::PrintToString(capture.Lines());
  Release();
  EXPECT_TRUE(Eventually([&] { return record_->returned.load() == 1; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Calls(), 1);
}

// A client unregistered while its callback is blocked: the callback keeps reading its own
// argument (the cell is not freed under it) and its slot is not handed to the next client until
// it has returned.
TEST_F(AudioSystemTest, ACallbackInFlightKeepsItsCellAndSlotUntilItReturns) {
  {
    std::lock_guard lock(record_->mutex);
    record_->hold = true;
  }
  size_t a = 99;
  ASSERT_EQ(audio()->RegisterClient(callback_, 0xAAAAAAAA, &a), X_STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(record_->mutex);
    return record_->held;
  }));
  audio()->UnregisterClient(a);
  EXPECT_FALSE(audio()->IsClientRegistered(a));
  size_t b = 99;
  ASSERT_EQ(audio()->RegisterClient(callback_, 0xBBBBBBBB, &b), X_STATUS_SUCCESS);
  EXPECT_NE(b, a) << "the slot of the callback in flight was handed out";

  Release();
  ASSERT_TRUE(Eventually([&] { return record_->returned.load() >= 1; }));
  {
    std::lock_guard lock(record_->mutex);
    ASSERT_EQ(record_->args_after_hold.size(), 1u);
    EXPECT_EQ(record_->args_after_hold[0], 0xAAAAAAAAu);
  }
  // Once it returned, the slot is free again.
  audio()->UnregisterClient(b);
  size_t c = 99;
  ASSERT_TRUE(Eventually([&] {
    if (audio()->RegisterClient(callback_, 0xCCCCCCCC, &c) != X_STATUS_SUCCESS)
      return false;
    if (c == a)
      return true;
    audio()->UnregisterClient(c);
    return false;
  }));
}

TEST_F(AudioSystemTest, ShutdownDestroysEveryClientAndASecondCallDoesNothing) {
  ASSERT_EQ(audio()->RegisterClient(callback_, 1), X_STATUS_SUCCESS);
  ASSERT_EQ(audio()->RegisterClient(callback_, 2), X_STATUS_SUCCESS);
  ASSERT_TRUE(CallsSettleAt(16));
  const auto start = std::chrono::steady_clock::now();
  audio()->Shutdown();
  if (test::kTimingChecks) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  }
  EXPECT_EQ(audio()->destroyed(), 2);
  EXPECT_FALSE(audio()->IsClientRegistered(0));
  EXPECT_FALSE(audio()->is_running());
  audio()->Shutdown();
  EXPECT_EQ(audio()->destroyed(), 2);
}

TEST_F(AudioSystemTest, SetupFailsWithTheWorkersStatusWhenItCannotStart) {
  TestAudioSystem system(dispatcher());
  // No room for another guest stack: thread creation fails for real.
  memory::BaseHeap* heap = memory()->HeapForAddress(system::XThread::kStackLow);
  const std::vector<uint32_t> taken =
      system_fixture::ExhaustRange(heap, system::XThread::kStackLow, system::XThread::kStackHigh);
  {
    test::QuietLog quiet_krnl(kLogKrnl);
    test::QuietLog quiet_apu(kLogApu);
    EXPECT_EQ(system.Setup(kernel_state()), 0xC0000017u);
  }
  system_fixture::ReleaseRegions(heap, taken);
  EXPECT_FALSE(system.is_running());
  EXPECT_FALSE(system.xma_decoder()->is_running());
  EXPECT_EQ(system.worker_starts(), 0);
}

TEST_F(AudioSystemTest, SaveThenRestoreRecreatesTheSlotsAndBadStreamsAreRefused) {
  ASSERT_EQ(audio()->RegisterClient(callback_, 0xA0, nullptr), X_STATUS_SUCCESS);
  ASSERT_EQ(audio()->RegisterClient(callback_, 0xA1, nullptr), X_STATUS_SUCCESS);
  ASSERT_EQ(audio()->RegisterClient(callback_, 0xA2, nullptr), X_STATUS_SUCCESS);
  audio()->UnregisterClient(1);
  const std::vector<uint8_t> saved = SaveBytes(audio());
  ASSERT_EQ(saved.size(), 8u + 2 * 16u);
  uint32_t words[10];
  std::memcpy(words, saved.data(), sizeof(words));
  EXPECT_EQ(words[0], 0x58415544u);
  EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.begin() + 4),
            (std::vector<uint8_t>{0x44, 0x55, 0x41, 0x58}));
  EXPECT_EQ(words[1], 2u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[3], callback_);
  EXPECT_EQ(words[4], 0xA0u);
  EXPECT_EQ(PPCLoadU32(memory()->virtual_membase(), words[5]), 0xA0u);
  EXPECT_EQ(words[6], 2u);
  EXPECT_EQ(words[8], 0xA2u);
  // Too small a stream is no success.
  {
    std::vector<uint8_t> small(20);
    stream::ByteStream stream(small.data(), small.size());
    EXPECT_FALSE(audio()->Save(&stream));
  }

  TestAudioSystem fresh(dispatcher());
  {
    std::vector<uint8_t> copy = saved;
    stream::ByteStream stream(copy.data(), copy.size());
    ASSERT_TRUE(fresh.Restore(&stream));
  }
  EXPECT_EQ(SaveBytes(&fresh), saved);
  EXPECT_NE(fresh.driver(0), nullptr);
  EXPECT_EQ(fresh.driver(1), nullptr);
  EXPECT_NE(fresh.driver(2), nullptr);

  struct BadStream {
    const char* what;
    std::vector<uint32_t> words;
    const char* line;
  };
  const BadStream bad[] = {
      {"no magic", {0x58415545, 0}, "AudioSystem::Restore - Invalid magic value!"},
      {"empty", {}, "AudioSystem::Restore - Invalid magic value!"},
      {"index 8", {0x58415544, 1, 8, callback_, 1, 0x30000000}, "Invalid client index 8"},
      {"truncated", {0x58415544, 2, 3, callback_, 1}, "The stream ends inside client entry 0"},
  };
  for (const BadStream& b : bad) {
    TestAudioSystem other(dispatcher());
    std::vector<uint32_t> copy = b.words;
    stream::ByteStream stream(reinterpret_cast<uint8_t*>(copy.data()), copy.size() * 4);
    test::LogCapture capture;
    EXPECT_FALSE(other.Restore(&stream)) << b.what;
    EXPECT_TRUE(capture.Has(b.line)) << b.what << testing::PrintToString(capture.Lines());
    EXPECT_EQ(other.created(), 0) << b.what;
  }

  // A driver that cannot be created stops the restore with its status.
  TestAudioSystem failing(dispatcher());
  failing.FailNextCreate(0xC0000001);
  std::vector<uint8_t> copy = saved;
  stream::ByteStream stream(copy.data(), copy.size());
  test::LogCapture capture;
  EXPECT_FALSE(failing.Restore(&stream));
  EXPECT_TRUE(
      capture.Has("AudioSystem::Restore - Call to CreateDriver failed with status C0000001"));
  // The slot whose driver failed stays free: it takes no submissions it could not forward.
  EXPECT_FALSE(failing.IsClientRegistered(0));
  failing.SubmitFrame(0, words[5]);
  EXPECT_EQ(SaveBytes(&failing).size(), 8u);

  // The restored systems name the same cells as the runtime's: only one of them frees them.
  test::QuietLog quiet(kLogSys);
  audio()->Shutdown();
  fresh.Shutdown();
  failing.Shutdown();
}

// A system whose set-up fails, for the runtime's side.
class FailingAudioSystem final : public system::IAudioSystem {
 public:
  X_STATUS Setup(system::KernelState*) override { return 0xC0000017; }
  void Shutdown() override {}
};

class AudioRuntimeTest : public test::KernelHarness {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    setup.audio_system_factory = [](Runtime*) { return std::make_unique<FailingAudioSystem>(); };
  }
};

TEST_F(AudioRuntimeTest, AFailedAudioSystemIsDroppedWithItsWarning) {
  EXPECT_EQ(runtime()->audio_system(), nullptr);
  EXPECT_TRUE(
      log().Has("[warning] [sys] Failed to initialize audio system (status C0000017) - audio "
                "disabled"))
      << testing::PrintToString(log().Lines());
  EXPECT_FALSE(log().Has("Audio system initialized"));
}

}  // namespace
}  // namespace qov::audio
