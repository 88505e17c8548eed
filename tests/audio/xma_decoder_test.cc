// The decoder on a real runtime: registers, kicks, locks and clears through guest loads and stores
// on the device-register path, on guest threads of the harness.

#include "audio/xma_decoder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/xma_frame_decoder_libav.h"
#include "common/log_capture.h"
#include "kernel_harness.h"
#include "qov/ppc/context.h"
#include "sample_title.h"
#include "system/memory.h"
#include "xma_fixture.h"

namespace qov::audio {
namespace {

using fixture::BuildStream;
using fixture::FixtureFrame;
using fixture::FixturePcm;
using fixture::FixtureStream;

constexpr uint32_t Register(uint32_t r) {
  return XmaDecoder::kWindowAddress + 4 * r;
}

// A one-shot gate a test decoder's hook waits at.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cond_.notify_all();
    cond_.wait(lock, [this] { return open_; });
  }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
  bool entered_ = false;
};

class XmaDecoderTest : public test::KernelHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure())
      return;
    Start(&factory_);
  }
  void TearDown() override {
    if (decoder_)
      decoder_->Shutdown();
    decoder_.reset();
    KernelHarness::TearDown();
  }
  void Start(XmaFrameDecoderFactory* factory) {
    if (decoder_)
      decoder_->Shutdown();
    decoder_ = std::make_unique<XmaDecoder>(memory(), dispatcher(), factory);
    ASSERT_EQ(decoder_->Setup(kernel_state()), 0u);
  }

  // Allocates a context, programs one frame and kicks it from a guest thread; answers once the
  // step is held inside the decoder at `gate`.
  struct HeldStep {
    uint32_t record = 0;
    system::object_ref<system::XThread> kicker;
  };
  HeldStep KickIntoAHeldStep(Gate& gate) {
    HeldStep held;
    held.record = decoder_->AllocateContext();
    Program(held.record, BuildStream(std::vector<FixtureFrame>{{1, 900}}));
    factory_.script().on_decode = [&gate](uint32_t) { gate.Wait(); };
    held.kicker =
        StartOnGuestThread([this](PPCContext&) { PPCStoreU32(base(), Register(0x650), 1); });
    EXPECT_TRUE(Eventually([&] { return gate.entered(); }));
    return held;
  }

  uint8_t* base() const { return memory()->virtual_membase(); }
  uint32_t GuestLoad(uint32_t address) {
    uint32_t value = 0;
    EXPECT_TRUE(RunOnGuestThread([&](PPCContext&) { value = PPCLoadU32(base(), address); }));
    return value;
  }
  void GuestStore(uint32_t address, uint32_t value) {
    EXPECT_TRUE(RunOnGuestThread([&](PPCContext&) { PPCStoreU32(base(), address, value); }));
  }

  // Physical memory for guest buffers, written from the host.
  struct Block {
    uint32_t guest;
    uint32_t physical;
  };
  Block Allocate(uint32_t size) {
    const uint32_t guest = memory()->SystemHeapAlloc(size, 0x100, 2);
    EXPECT_NE(guest, 0u);
    return {guest, memory()->ToPhysicalAddress(guest)};
  }
  void WriteGuest(uint32_t guest, std::span<const uint8_t> bytes) {
    std::memcpy(Host(guest), bytes.data(), bytes.size());
  }

  // Programs the record at `record` with one buffer of `stream`'s packets and a ring of 31 blocks
  // (48 kHz stereo); answers the ring.
  Block Program(uint32_t record, const FixtureStream& stream) {
    const Block input = Allocate(static_cast<uint32_t>(stream.bytes.size()));
    const Block ring = Allocate(31 * 256);
    WriteGuest(input.guest, stream.bytes);
    XmaContextRecord r;
    r.set_input_buffer_0_ptr(input.physical);
    r.set_input_buffer_0_packet_count(stream.packet_count());
    r.set_input_buffer_0_valid(true);
    r.set_output_buffer_ptr(ring.physical);
    r.set_output_buffer_block_count(31);
    r.set_output_buffer_valid(true);
    r.set_subframes_per_step(8);
    r.set_sample_rate_index(3);
    r.set_stereo(true);
    r.set_input_buffer_read_offset(32);
    r.Store(Host(record));
    return ring;
  }
  XmaContextRecord Record(uint32_t record) {
    XmaContextRecord r;
    r.Load(Host(record));
    return r;
  }

  // Runs the sample title's XMA routine on a guest thread for the context at `record`: input
  // buffers of one packet each, a ring of 31 blocks, a kick through the window. Answers r3 and
  // r4 and the ring.
  struct RoutineResult {
    uint64_t r3 = 0, r4 = 0;
    Block ring = {};
  };
  RoutineResult RunSampleRoutine(uint32_t record, std::span<const uint8_t> packet0,
                                 std::span<const uint8_t> packet1) {
    RoutineResult result;
    const Block in0 = Allocate(2048);
    const Block in1 = Allocate(2048);
    result.ring = Allocate(31 * 256);
    WriteGuest(in0.guest, packet0);
    WriteGuest(in1.guest, packet1);
    const Block params = Allocate(64);
    const uint32_t words[] = {record, in0.physical,    1, in1.physical,     1, result.ring.physical,
                              31,     Register(0x650), 1, result.ring.guest};
    for (size_t i = 0; i < std::size(words); ++i)
      StoreBE32(params.guest + 4 * i, words[i]);
    EXPECT_TRUE(RunOnGuestThread([&](PPCContext& ctx) {
      ctx.r3.u64 = params.guest;
      sample::sub_82250A00(ctx, base());
      result.r3 = ctx.r3.u64;
      result.r4 = ctx.r4.u64;
    }));
    return result;
  }

  fixture::TestDecoderFactory factory_;
  std::unique_ptr<XmaDecoder> decoder_;
};

TEST_F(XmaDecoderTest, ContextIndexRegistersCountAndWrap) {
  EXPECT_EQ(GuestLoad(Register(0x600)),
            memory()->ToPhysicalAddress(decoder_->context_data_first_ptr()));
  EXPECT_EQ(GuestLoad(Register(0x606)), 1u);
  EXPECT_EQ(GuestLoad(Register(0x606)), 2u);
  uint32_t last = 0;
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    for (int i = 2; i < 320; ++i)
      last = PPCLoadU32(base(), Register(0x606));
  }));
  EXPECT_EQ(last, 0u) << "the 320th read wraps";
  // Only the low 16 address bits count: the same register through another offset's alias.
  EXPECT_EQ(decoder_->ReadRegister(0x12340000 + 4 * 0x606), __builtin_bswap32(1u));
}

TEST_F(XmaDecoderTest, AllocationHandsOutRecordsInOrderAndReleaseZeroesThem) {
  const uint32_t first = decoder_->context_data_first_ptr();
  for (uint32_t i = 0; i < XmaDecoder::kContextCount; ++i) {
    ASSERT_EQ(decoder_->AllocateContext(), first + 64 * i);
  }
  EXPECT_EQ(decoder_->AllocateContext(), 0u);
  std::memset(Host(first + 5 * 64), 0xAB, 64);
  decoder_->ReleaseContext(first + 5 * 64);
  EXPECT_EQ(std::vector<uint8_t>(Host(first + 5 * 64), Host(first + 6 * 64)),
            std::vector<uint8_t>(64, 0));
  EXPECT_EQ(decoder_->AllocateContext(), first + 5 * 64);
  // Addresses outside the array name no context.
  decoder_->ReleaseContext(first - 64);
  decoder_->ReleaseContext(first + XmaDecoder::kContextArraySize);
  EXPECT_FALSE(decoder_->WaitForContext(first + XmaDecoder::kContextArraySize, false));
  EXPECT_FALSE(decoder_->WaitForContext(0, true));
  EXPECT_TRUE(decoder_->WaitForContext(first + 64, true));
  EXPECT_EQ(decoder_->AllocateContext(), 0u);
}

TEST_F(XmaDecoderTest, AKickReturnsOnlyAfterEveryKickedContextWasStepped) {
  const uint32_t first = decoder_->context_data_first_ptr();
  for (int i = 0; i < 64; ++i)
    decoder_->AllocateContext();
  const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 900}});
  const Block ring32 = Program(first + 32 * 64, stream);
  const Block ring63 = Program(first + 63 * 64, stream);
  Program(first + 33 * 64, stream);
  // Each step takes a while, so a kick that did not wait would see nothing written.
  factory_.script().on_decode = [](uint32_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  uint32_t offset32 = 0, offset63 = 0;
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    PPCStoreU32(base(), Register(0x651), 0x80000001u);
    offset32 = PPCLoadU32(base(), first + 32 * 64) >> 27;
    offset63 = PPCLoadU32(base(), first + 63 * 64) >> 27;
  }));
  EXPECT_EQ(offset32, 8u);
  EXPECT_EQ(offset63, 8u);
  EXPECT_EQ(std::vector<uint8_t>(Host(ring32.guest), Host(ring32.guest) + 2048),
            FixturePcm(1, true));
  EXPECT_EQ(std::vector<uint8_t>(Host(ring63.guest), Host(ring63.guest) + 2048),
            FixturePcm(1, true));
  EXPECT_EQ(Record(first + 33 * 64).output_buffer_write_offset(), 0u) << "not kicked";
  EXPECT_EQ(decoder_->ReadRegister(Register(0x651)), __builtin_bswap32(0x80000001u));
}

TEST_F(XmaDecoderTest, AKickOfZeroWakesTheWorkerWithoutWaiting) {
  const uint32_t record = decoder_->AllocateContext();
  // The worker parks; a context marked without waking it would wait for the next wake-up.
  decoder_->Pause();
  decoder_->context(0)->MarkKicked();
  GuestStore(Register(0x650), 0);
  decoder_->Resume();
  EXPECT_TRUE(Eventually([&] { return decoder_->context(0)->stepped_kick() >= 1; }));
  EXPECT_NE(record, 0u);
}

TEST_F(XmaDecoderTest, AKickThatWillNotBeSteppedReturnsWithinItsBound) {
  test::LogCapture log;
  // Context 300 is not allocated: at once.
  const auto start = std::chrono::steady_clock::now();
  GuestStore(Register(0x659), 1u << 12);
  if (test::kTimingChecks) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  // An allocated context of a parked worker: after the bound.
  decoder_->AllocateContext();
  decoder_->Pause();
  GuestStore(Register(0x650), 1);
  EXPECT_EQ(log.Count("XMA: context 0 was not stepped within 1000 ms of its kick"), 1u);
  decoder_->Resume();
  EXPECT_TRUE(Eventually([&] { return decoder_->context(0)->stepped_kick() >= 1; }));
}

TEST_F(XmaDecoderTest, ALockWaitsUntilTheContextIsOutsideItsStep) {
  const uint32_t first = decoder_->context_data_first_ptr();
  decoder_->AllocateContext();
  decoder_->AllocateContext();
  Program(first + 64, BuildStream(std::vector<FixtureFrame>{{1, 900}}));
  Gate gate;
  std::atomic<bool> gate_opened{false};
  factory_.script().on_decode = [&](uint32_t) { gate.Wait(); };
  auto kicker =
      StartOnGuestThread([&](PPCContext&) { PPCStoreU32(base(), Register(0x650), 1u << 1); });
  ASSERT_TRUE(Eventually([&] { return gate.entered(); }));
  std::atomic<bool> lock_returned{false};
  std::atomic<bool> returned_after_gate{false};
  auto locker = StartOnGuestThread([&](PPCContext&) {
    PPCStoreU32(base(), Register(0x690), 1u << 1);
    returned_after_gate = gate_opened.load();
    lock_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(lock_returned.load()) << "the step still runs";
  gate_opened = true;
  gate.Open();
  ASSERT_TRUE(WaitForExit(locker.get()));
  ASSERT_TRUE(WaitForExit(kicker.get()));
  EXPECT_TRUE(returned_after_gate.load());
  // A locked context is no longer enabled: a step comes only with the next kick.
  EXPECT_EQ(Record(first + 64).output_buffer_write_offset(), 8u);
}

// A step that does not end (here: held inside the library) holds neither the guest's lock nor
// its clear nor its release beyond the kick's bound. The clear and the release it could not wait
// for are applied as the step ends, and the released slot is handed out only after that.
TEST_F(XmaDecoderTest, LockClearAndReleaseWaitForAStepWithinTheKicksBound) {
  test::LogCapture log;
  Gate gate;
  HeldStep held = KickIntoAHeldStep(gate);
  ASSERT_FALSE(HasFailure());
  const uint32_t record = held.record;
  auto& kicker = held.kicker;

  auto locker = StartOnGuestThread([&](PPCContext&) {
    PPCStoreU32(base(), Register(0x690), 1);
    PPCStoreU32(base(), Register(0x6A0), 1);
  });
  EXPECT_TRUE(WaitForExit(locker.get(), 3 * XmaDecoder::kKickWaitMs + 2000))
      << "the lock and the clear waited for the step without a bound";
  EXPECT_EQ(log.Count("is still inside a decoding step after 1000 ms"), 2u)
      << testing::PrintToString(log.Lines());
  decoder_->ReleaseContext(record);
  EXPECT_EQ(log.Count("its release is left to the step"), 1u);
  EXPECT_EQ(decoder_->AllocateContext(), record + 64) << "the slot is still the step's";

  gate.Open();
  ASSERT_TRUE(WaitForExit(kicker.get()));
  // The slot comes free once the step has ended with the release, which ran last: the record is
  // zeroed (the step's own write-back and the clear came before it).
  EXPECT_TRUE(Eventually([&] { return decoder_->AllocateContext() == record; }));
  EXPECT_EQ(Record(record).words[0], 0u);
  EXPECT_EQ(Record(record).words[7], 0u);
}

TEST_F(XmaDecoderTest, AClearResetsThePositionAndFlagsAndKeepsTheBuffers) {
  test::LogCapture log(spdlog::level::debug);
  const uint32_t record = decoder_->context_data_first_ptr() + 3 * 64;
  XmaContextRecord r;
  r.set_input_buffer_0_ptr(0x100000);
  r.set_input_buffer_1_ptr(0x200000);
  r.set_input_buffer_0_packet_count(4);
  r.set_input_buffer_0_valid(true);
  r.set_input_buffer_1_valid(true);
  r.set_output_buffer_ptr(0x300000);
  r.set_output_buffer_block_count(16);
  r.set_output_buffer_valid(true);
  r.set_output_buffer_write_offset(7);
  r.set_output_buffer_read_offset(9);
  r.set_input_buffer_read_offset(77777);
  r.set_decode_status(4);
  r.set_loop_count(3);
  r.set_loop_start(100);
  r.set_loop_end(200);
  r.Store(Host(record));
  GuestStore(Register(0x6A0), 1u << 3);
  const XmaContextRecord after = Record(record);
  EXPECT_EQ(after.input_buffer_read_offset(), 32u);
  EXPECT_FALSE(after.input_buffer_0_valid());
  EXPECT_FALSE(after.input_buffer_1_valid());
  EXPECT_FALSE(after.output_buffer_valid());
  EXPECT_EQ(after.output_buffer_write_offset(), 0u);
  EXPECT_EQ(after.output_buffer_read_offset(), 0u);
  EXPECT_EQ(after.input_buffer_0_ptr(), 0x100000u);
  EXPECT_EQ(after.input_buffer_1_ptr(), 0x200000u);
  EXPECT_EQ(after.output_buffer_ptr(), 0x300000u);
  EXPECT_EQ(after.input_buffer_0_packet_count(), 4u);
  EXPECT_EQ(after.output_buffer_block_count(), 16u);
  EXPECT_EQ(after.decode_status(), 4u) << "bits 26-31 of word 2 stay";
  EXPECT_EQ(after.loop_count(), 3u);
  EXPECT_EQ(after.loop_start(), 100u);
  EXPECT_EQ(after.loop_end(), 200u);
  EXPECT_EQ(log.Count("XmaContext: reset context 3"), 1u);
}

TEST_F(XmaDecoderTest, OtherRegistersStoreAndLogTheirNames) {
  test::LogCapture log(spdlog::level::debug);
  GuestStore(Register(0x612), 0x11223344);
  GuestStore(Register(0x1234), 5);
  EXPECT_EQ(GuestLoad(Register(0x612)), 0x11223344u);
  EXPECT_EQ(GuestLoad(Register(0x1234)), 5u);
  EXPECT_EQ(log.Count("XMA: Write to unhandled register (0612, Context2Unknown610): 11223344"), 1u);
  EXPECT_EQ(log.Count("XMA: Write to unknown register (1234): 00000005"), 1u);
  EXPECT_EQ(log.Count("XMA: Read from unhandled register (0612, Context2Unknown610)"), 1u);
  EXPECT_EQ(log.Count("XMA: Read from unknown register (1234)"), 1u);
}

// With no decoder at all every context says so once, and kicks are still answered: the step runs
// and writes the record back without a library call.
TEST_F(XmaDecoderTest, WithoutAnyDecoderKicksAreStillAnswered) {
  test::LogCapture log;
  std::unique_ptr<XmaFrameDecoderFactory> none = CreateNoDecoderFactory();
  Start(none.get());
  EXPECT_EQ(log.Count("Codec not found"), XmaDecoder::kContextCount);
  EXPECT_EQ(log.Count("XmaContext 319: Codec not found"), 1u);
  const uint32_t record = decoder_->AllocateContext();
  const Block ring = Program(record, BuildStream(std::vector<FixtureFrame>{{1, 900}}));
  GuestStore(Register(0x650), 1);
  EXPECT_EQ(decoder_->context(0)->stepped_kick(), 1u);
  EXPECT_FALSE(Record(record).input_buffer_0_valid()) << "the record was written back";
  EXPECT_EQ(std::vector<uint8_t>(Host(ring.guest), Host(ring.guest) + 256),
            std::vector<uint8_t>(256, 0));
  decoder_->Shutdown();
  decoder_.reset();
}

// The worker is abandoned inside a step and stays inside while the runtime unmaps guest memory:
// either it leaves while the memory waits for it (which then unmaps as usual), or the memory
// stays mapped. Either way the step, once let go, stops without touching guest memory again.
class XmaAbandonedWorker : public XmaDecoderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(XmaAbandonedWorker, KeepsWhatItCanReachAndNeverTouchesGuestMemoryAgain) {
  const bool let_go_during_the_wait = GetParam();
  test::LogCapture log;
  Gate gate;
  HeldStep held = KickIntoAHeldStep(gate);
  ASSERT_FALSE(HasFailure());
  const uint32_t record = held.record;
  auto& kicker = held.kicker;
  XmaContext* context = decoder_->context(0);
  const uint8_t* record_bytes = Host(record);
  decoder_->Shutdown();
  EXPECT_EQ(log.Count("XMA: Worker thread did not exit within 2s, abandoning"), 1u);
  EXPECT_TRUE(WaitForExit(kicker.get())) << "the kick was let go";
  decoder_->Shutdown();
  EXPECT_EQ(log.Count("abandoning"), 1u) << "a second shutdown does nothing";
  EXPECT_EQ(GuestLoad(Register(0x606)), 0u) << "the window reads 0 after shutdown";
  GuestStore(Register(0x650), 1);
  decoder_.reset();
  kicker.reset();

  // The runtime goes, guest memory with it, while the worker is still inside its step.
  std::thread opener;
  if (let_go_during_the_wait) {
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      gate.Open();
    });
  }
  KernelHarness::TearDown();
  if (opener.joinable())
    opener.join();
  EXPECT_EQ(log.Count("the guest address space stays mapped"), let_go_during_the_wait ? 0u : 1u)
      << testing::PrintToString(log.Lines());
  // Still mapped while the worker is inside.
  void* page =
      reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(record_bytes) & ~uintptr_t{4095});
  const auto mapped = [page] { return msync(page, 4096, MS_ASYNC) == 0; };
  EXPECT_EQ(mapped(), !let_go_during_the_wait);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return context->stepped_kick() >= 1; }));
  // Once it has left, the mapping goes with it.
  EXPECT_TRUE(Eventually([&] { return !mapped(); }));
}

INSTANTIATE_TEST_SUITE_P(Unmap, XmaAbandonedWorker, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LeavesDuringTheWait" : "StaysInside";
                         });

// The sample title's routine programs a context and kicks it through a guest store.
TEST_F(XmaDecoderTest, TheSampleRoutineDecodesThroughTheWindow) {
  const uint32_t record = decoder_->AllocateContext();
  // A stream whose third frame continues from buffer 0 into buffer 1.
  const FixtureStream stream =
      BuildStream(std::vector<FixtureFrame>{{1, 9000}, {2, 7000}, {3, 2000}});
  const RoutineResult run = RunSampleRoutine(record, stream.Packets(0, 1), stream.Packets(1, 1));
  EXPECT_EQ(run.r3, 24u) << "three frames of eight blocks";
  std::vector<uint8_t> expected;
  for (uint32_t id : {1, 2, 3}) {
    const std::vector<uint8_t> pcm = FixturePcm(id, true);
    expected.insert(expected.end(), pcm.begin(), pcm.end());
  }
  EXPECT_EQ(std::vector<uint8_t>(Host(run.ring.guest), Host(run.ring.guest) + expected.size()),
            expected);
  EXPECT_EQ(run.r4,
            uint64_t{expected[0]} << 24 | expected[1] << 16 | expected[2] << 8 | expected[3]);
  EXPECT_EQ(factory_.script().Failures(), std::vector<std::string>{});
}

// The same road with this machine's library: its XMA2 decoder takes the frames, which are no real
// XMA; the kick is answered and the library's complaints are reported.
TEST_F(XmaDecoderTest, TheSampleRoutineRunsWithTheLibrary) {
  test::LogCapture log;
  Start(nullptr);
  const uint32_t record = decoder_->AllocateContext();
  const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 9000}, {2, 7000}});
  RunSampleRoutine(record, stream.Packets(0, 1), stream.Packets(0, 1));
  EXPECT_EQ(decoder_->context(0)->stepped_kick(), 1u);
  EXPECT_GE(log.Count("XmaContext 0: Error"), 1u) << testing::PrintToString(log.Lines());
  EXPECT_FALSE(Record(record).input_buffer_0_valid());
}

}  // namespace
}  // namespace qov::audio
