/*
 * Builds the pieces the audio system tests drive: a heap filler that forces allocation failures,
 * drivers that record frames, and a guest client that submits a predictable pattern. A submission
 * travels from the guest callback through a thunk into the audio system and on to a fake driver,
 * where it stays queued until a test consumes it. Consuming releases the slot's semaphore, which
 * is what lets the callback run again. The thunk reaches its system through process-wide state,
 * set when a client is built and cleared when it goes, so a client must exist before its callback
 * runs.
 */
#include "audio_system_fixture.h"

#include <bit>
#include <cstring>

#include "audio/audio_frame.h"
#include "core/threading.h"
#include "qov/ppc/context.h"
#include "sample_title.h"
#include "system/function_dispatcher.h"
#include "system/memory.h"

namespace qov::audio::system_fixture {

std::vector<uint32_t> ExhaustRange(memory::BaseHeap* heap, uint32_t low, uint32_t high) {
  std::vector<uint32_t> regions;
  // Large blocks go first and the size halves only once no block of that size fits, so few calls
  // are needed and the last passes pick up the small gaps.
  for (uint32_t size = 0x10000000; size >= heap->page_size(); size /= 2) {
    uint32_t address = 0;
    while (heap->AllocRange(low, high, size, heap->page_size(), memory::kGuestAllocReserve,
                            memory::kGuestProtectRead | memory::kGuestProtectWrite, false,
                            &address)) {
      regions.push_back(address);
    }
  }
  return regions;
}

void ReleaseRegions(memory::BaseHeap* heap, const std::vector<uint32_t>& regions) {
  for (uint32_t address : regions)
    heap->Release(address);
}

void FakeDriver::SubmitFrame(uint32_t frame_ptr) {
  const uint8_t* bytes = memory()->GuestToHost(frame_ptr);
  std::lock_guard lock(mutex_);
  frames_.push_back(frame_ptr);
  // The bytes are copied at submission because the sample client has a single frame buffer. Both
  // vectors grow under one lock, so entry n of each describes the same frame.
  bytes_.emplace_back(bytes, bytes + kAudioFrameSize);
}

uint32_t FakeDriver::Consume(uint32_t count) {
  uint32_t done = 0;
  std::lock_guard lock(mutex_);
  // Consumed frames stay recorded; only the count moves. With 8 submitted, Consume(3) leaves 5
  // queued, and Consume(9) would then return 5. A submission provoked by a release waits for the
  // lock, so it cannot be consumed by the same call.
  while (done < count && consumed_ < frames_.size()) {
    ++consumed_;
    ++done;
    semaphore_->Release(1, nullptr);
  }
  return done;
}

std::vector<uint32_t> FakeDriver::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::vector<uint8_t>> FakeDriver::frame_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t FakeDriver::submitted() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

size_t FakeDriver::queued() const {
  std::lock_guard lock(mutex_);
  return frames_.size() - consumed_;
}

FakeDriver* TestAudioSystem::driver(size_t index) {
  std::lock_guard lock(mutex_);
  auto it = drivers_.find(index);
  return it != drivers_.end() ? it->second : nullptr;
}

X_STATUS TestAudioSystem::CreateDriver(size_t index, thread::Semaphore* semaphore,
                                       AudioDriver** out_driver) {
  std::lock_guard lock(mutex_);
  // The failure is one-shot: the status is cleared as it is returned, and neither the map nor the
  // created count changes.
  if (fail_next_create_ != 0) {
    const X_STATUS status = fail_next_create_;
    fail_next_create_ = 0;
    return status;
  }
  auto* driver = new FakeDriver(memory(), semaphore);
  drivers_[index] = driver;
  created_.fetch_add(1);
  *out_driver = driver;
  return X_STATUS_SUCCESS;
}

void TestAudioSystem::DestroyDriver(AudioDriver* driver) {
  std::lock_guard lock(mutex_);
  for (auto it = drivers_.begin(); it != drivers_.end(); ++it) {
    if (it->second == driver) {
      // Erased under the lock before the delete, so driver() cannot hand out a pointer already
      // freed.
      drivers_.erase(it);
      break;
    }
  }
  destroyed_.fetch_add(1);
  delete driver;
}

namespace {

// The system the sample callback submits to, through the thunk below.
std::atomic<AudioSystem*> g_submit_target{nullptr};
// Frames submitted through the thunk: the guest's own count lives in guest memory, which the
// callback writes with plain stores while tests poll.
std::atomic<uint32_t> g_submitted{0};

void SubmitThunk(PPCContext& ctx, uint8_t* base) {
  if (AudioSystem* system = g_submit_target.load())
    system->SubmitFrame(ctx.r3.u32, ctx.r4.u32);
  // Counted after SubmitFrame returns, and counted even when no system is bound.
  g_submitted.fetch_add(1);
  ctx.r3.u64 = 0;
}

}  // namespace

SampleRenderClient::SampleRenderClient(memory::Memory* memory,
                                       runtime::FunctionDispatcher* dispatcher, AudioSystem* system)
    : memory_(memory), system_(system) {
  g_submit_target.store(system);
  g_submitted.store(0);
  block_ = memory->SystemHeapAlloc(kBlockSize, 32, 1);
  frame_ = memory->SystemHeapAlloc(kAudioFrameSize, 32, 1);
  const uint32_t thunk = dispatcher->AllocateThunk(&SubmitThunk);
  PPCStoreU32(memory->virtual_membase(), block_ + 4, frame_);
  PPCStoreU32(memory->virtual_membase(), block_ + 40, thunk);
  PPCStoreU32(memory->virtual_membase(), block_ + 44, 0);  // no frame notice
  // The ramp stays below 1.0, so plane k holds values from k + 1 up to but not including k + 2 and
  // no two planes overlap.
  SetPattern(1.0f / 65536.0f, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
}

SampleRenderClient::~SampleRenderClient() {
  g_submit_target.store(nullptr);
}

void SampleRenderClient::SetPattern(float scale, const std::array<float, 6>& bases) {
  scale_ = scale;
  bases_ = bases;
  uint8_t* base = memory_->virtual_membase();
  PPCStoreU32(base, block_ + 12, std::bit_cast<uint32_t>(scale));
  for (uint32_t k = 0; k < 6; ++k)
    PPCStoreU32(base, block_ + 16 + 4 * k, std::bit_cast<uint32_t>(bases[k]));
}

float SampleRenderClient::PatternSample(float scale, const std::array<float, 6>& bases,
                                        uint32_t frame, uint32_t plane, uint32_t sample) {
  // The ramp repeats after 256 frames: frame 3, sample 10 gives step 778, and frame 256, sample 0
  // gives 0 again.
  const uint32_t step = (frame * 256 + sample) & 0xFFFF;
  const float product = static_cast<float>(static_cast<double>(step) * scale);
  return static_cast<float>(static_cast<double>(product) + static_cast<double>(bases[plane]));
}

X_STATUS SampleRenderClient::Register() {
  // The callback may run before RegisterClient returns: the block names the slot beforehand (the
  // lowest free one, which registration takes).
  size_t expected = 0;
  // With slots 0 and 1 taken this stops at 2. With every slot taken it stops at the maximum, and
  // the status of the registration is what the caller gets.
  while (expected < AudioSystem::kMaximumClientCount && system_->IsClientRegistered(expected))
    ++expected;
  PPCStoreU32(memory_->virtual_membase(), block_, static_cast<uint32_t>(expected));
  const X_STATUS status = system_->RegisterClient(sample::kAudioRenderCallback, block_, &index_);
  if (status == X_STATUS_SUCCESS && index_ != expected)
    return X_STATUS_UNSUCCESSFUL;
  return status;
}

uint32_t SampleRenderClient::frames_rendered() const {
  return g_submitted.load();
}

}  // namespace qov::audio::system_fixture
