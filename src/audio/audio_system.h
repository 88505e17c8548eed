#pragma once

// The audio system: owner of everything audible the guest produces.
//
// It gives the game up to eight audio render clients. A client is a guest callback and its
// argument; the host thread "Audio Worker" (a kernel thread with a guest context of its own)
// calls the callback whenever the client's output driver has room for another frame, and the
// callback hands each rendered frame back through SubmitFrame, which forwards it to the client's
// driver. Room is counted by one host semaphore per slot: registration primes it with the queue
// depth (`queued_frames`), each dispatch of the callback takes one count and the driver gives one
// back per frame it has finished with, so a callback never runs more than `queued_frames` frames
// ahead of the output.
//
// The audio system also owns the XMA decoder (xma_decoder.h): created with the system, set up
// first and shut down first.
//
// Threads: guest threads (through the kernel's audio exports), "Audio Worker", the runtime's
// set-up and shutdown thread, and the drivers' own threads (which only release semaphores). The
// global critical region guards the client slots: RegisterClient, UnregisterClient, SubmitFrame
// and Restore hold it for their slot work, the worker only while it copies a slot's callback out.
// The guest callback runs without it, so it may submit freely. A driver is destroyed after the
// region is left: closing a device may wait (bounded) for a device that stalled. A client
// unregistered while its callback is in flight keeps its argument cell until the callback
// returns, and its slot is not handed to a new client before then.
//
// "Audio Worker" holds guest memory's access gate around each guest callback, so that guest
// memory stays mapped while an abandoned worker is still inside guest code.
//
// Calling order: construct, Setup, any number of RegisterClient / SubmitFrame / UnregisterClient,
// Shutdown, destruction. Back ends derive from this class and implement CreateDriver and
// DestroyDriver; their destructor must call Shutdown (the base's cannot reach their overrides).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "system/runtime.h"
#include "system/xobject.h"
#include "system/xtypes.h"

namespace qov::memory {
class Memory;
}
namespace qov::runtime {
class FunctionDispatcher;
}
namespace qov::stream {
class ByteStream;
}
namespace qov::system {
class XHostThread;
}
namespace qov::thread {
class Semaphore;
}

namespace qov::audio {

class AudioDriver;
class XmaDecoder;

// The queue depth from the setting `audio_maxqframes`: the value taken as an unsigned 32-bit
// number, raised to 4 below 5 and lowered to 64 at 64 or more (so -1 gives 64).
uint32_t QueuedFramesFromSetting(int32_t setting);

class AudioSystem : public system::IAudioSystem {
 public:
  static constexpr size_t kMaximumClientCount = 8;
  // The save stream's first word ("XAUD" read as a little-endian word: bytes 44 55 41 58).
  static constexpr uint32_t kSaveMagic = 0x58415544;
  static constexpr uint32_t kWorkerStackSize = 0x20000;
  // How long Shutdown waits for "Audio Worker" to end: the worker's longest wait (500 ms) plus an
  // allowance of 500 ms for a guest callback in progress. A worker still running after that is
  // abandoned, never killed (see Shutdown).
  static constexpr uint32_t kWorkerExitWaitMs = 1000;

  ~AudioSystem() override;

  // Sets the XMA decoder up, then starts "Audio Worker". 0, the decoder's failure status, or the
  // worker's start status (after shutting the decoder down again), so that the runtime drops
  // audio when the worker cannot run. A second call after success answers 0 and does nothing.
  X_STATUS Setup(system::KernelState* kernel_state) override;

  // Shuts the XMA decoder down (waiting up to 2 s for its thread), stops "Audio Worker" and
  // destroys every client's driver. The worker is asked to end (its control event) and waited for
  // up to kWorkerExitWaitMs; one that does not end in time (a guest callback that blocks) is
  // abandoned: it keeps what it can still reach (its wait objects and slots), and the drivers and
  // argument cells of the slots in use are left alive on purpose. A second call does nothing.
  void Shutdown() override;

  // Takes the lowest free slot for the guest callback `callback` (a guest function address) and
  // its argument, creates the slot's driver and a 4-byte guest cell holding the argument
  // big-endian (the callback receives the cell's address in r3, not the argument), then primes the
  // slot's semaphore with `queued_frames`. The slot index goes to `out_index` when given.
  // 0; 0xC0000017 when all eight slots are taken or the cell cannot be allocated; the driver's
  // status when it cannot be created. Nothing changes on failure.
  X_STATUS RegisterClient(uint32_t callback, uint32_t callback_arg, size_t* out_index = nullptr);

  // Forwards the guest audio frame at `frame_ptr` to the slot's driver. An index of 8 or more or
  // of a free slot is ignored; a frame whose 6,144 bytes are not all readable guest memory is
  // ignored and counted as finished (the slot's semaphore is released once for it).
  void SubmitFrame(size_t index, uint32_t frame_ptr);

  // Clears the slot, drains its semaphore to 0, frees its argument cell (after the callback in
  // flight, if any, has returned) and destroys its driver outside the global critical region. An
  // index of 8 or more or of a free slot is ignored.
  void UnregisterClient(size_t index);

  // The slots in use as the save stream (host-order words: kSaveMagic, the count of slots in use,
  // then per slot in ascending order its index, callback, argument and cell address). False when
  // the stream has no room for all of it.
  bool Save(stream::ByteStream* stream);
  // Re-creates the slots of a save stream (their cells are expected in the restored guest
  // memory). Stops at the first error, with the slots restored so far kept: a stream without the
  // magic (logged), a truncated stream, a slot index of 8 or more, or a driver that cannot be
  // created (logged); false then.
  bool Restore(stream::ByteStream* stream);

  // Parks "Audio Worker" (returning once it has parked) and pauses the XMA decoder / lets both go
  // on. Without a running worker, Pause only pauses the decoder.
  void Pause();
  void Resume();

  XmaDecoder* xma_decoder() const { return xma_decoder_.get(); }
  memory::Memory* memory() const { return memory_; }
  runtime::FunctionDispatcher* dispatcher() const { return dispatcher_; }
  // The queue depth read from `audio_maxqframes` at construction.
  uint32_t queued_frames() const { return queued_frames_; }
  // Whether slot `index` holds a client (read under the global critical region).
  bool IsClientRegistered(size_t index) const;
  // The driver of slot `index`, or null; for benches and tests, valid until the client goes.
  AudioDriver* client_driver(size_t index) const;
  // True between a successful Setup and Shutdown (or the worker's own end).
  bool is_running() const;

  struct WorkerState;

 protected:
  explicit AudioSystem(runtime::FunctionDispatcher* dispatcher);

  // Called once by "Audio Worker" before its loop.
  virtual void OnWorkerThreadStart() {}
  // Creates the output driver of slot `index`, which must release `semaphore` once per frame it
  // has finished with. 0 with the driver in `out_driver`, or a failure status (nothing created).
  virtual X_STATUS CreateDriver(size_t index, thread::Semaphore* semaphore,
                                AudioDriver** out_driver) = 0;
  virtual void DestroyDriver(AudioDriver* driver) = 0;

 private:
  static int WorkerThreadMain(std::shared_ptr<WorkerState> state);
  // Clears a slot (under the global critical region) and answers its driver, which the caller
  // destroys after leaving the region (DestroyDrivers). The cell is freed unless it is
  // `keep_cell`; while the slot's callback is in flight the worker frees it when the callback
  // returns, and the slot is not handed out before then.
  AudioDriver* TakeSlotLocked(size_t index, uint32_t keep_cell);
  // Destroys the drivers (null entries skipped); never with the global critical region held.
  void DestroyDrivers(const std::vector<AudioDriver*>& drivers);

  memory::Memory* memory_;
  runtime::FunctionDispatcher* dispatcher_;
  std::unique_ptr<XmaDecoder> xma_decoder_;
  uint32_t queued_frames_;
  // Everything "Audio Worker" reaches; shared with it, so that an abandoned worker keeps it.
  std::shared_ptr<WorkerState> state_;
  system::object_ref<system::XHostThread> worker_thread_;
  bool set_up_ = false;
};

}  // namespace qov::audio
