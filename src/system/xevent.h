#pragma once

// Kernel events, semaphores and mutants over the host wait objects.

#include <atomic>
#include <memory>

#include "system/xobject.h"

namespace qov::thread {
class Event;
class Semaphore;
class Mutant;
}  // namespace qov::thread

namespace qov::system {

class XThread;

class XEvent : public XObject {
 public:
  static constexpr Type kObjectType = Type::kEvent;

  explicit XEvent(KernelState* kernel_state);
  ~XEvent() override;

  // Makes the event's own guest record (bound to the object) and a host event of that kind in
  // that state.
  void Initialize(bool manual_reset, bool initial_state);
  // For an event found behind a guest header: a host event only.
  void InitializeNative(void* header, uint32_t guest_address, bool manual_reset,
                        bool initial_state);

  // Each acts on the host event and answers 1; the priority increment and wait flag are ignored.
  int32_t Set(uint32_t priority_increment = 0, bool wait = false);
  int32_t Pulse(uint32_t priority_increment = 0, bool wait = false);
  int32_t Reset();
  void Clear() { Reset(); }
  bool manual_reset() const { return manual_reset_; }

  thread::WaitHandle* GetWaitHandle() override;

 private:
  bool manual_reset_ = false;
  std::unique_ptr<thread::Event> event_;
};

class XSemaphore : public XObject {
 public:
  static constexpr Type kObjectType = Type::kSemaphore;

  explicit XSemaphore(KernelState* kernel_state);
  ~XSemaphore() override;

  // True when the host semaphore exists.
  bool Initialize(int32_t initial_count, int32_t maximum_count);
  bool InitializeNative(void* header, uint32_t guest_address, int32_t initial_count,
                        int32_t maximum_count);
  // Releases by `release_count`; true on success. The previous count is the host's.
  bool ReleaseSemaphore(int32_t release_count, int32_t* out_previous_count);

  thread::WaitHandle* GetWaitHandle() override;

 private:
  std::unique_ptr<thread::Semaphore> semaphore_;
};

class XMutant : public XObject {
 public:
  static constexpr Type kObjectType = Type::kMutant;

  explicit XMutant(KernelState* kernel_state);
  ~XMutant() override;

  // Creates the host mutex, owned by the calling thread when asked.
  void Initialize(bool initial_owner);
  // A mutant found behind a guest header: a free host mutex of its own, so the header's mutant
  // excludes, nests and is abandoned like one made by handle.
  void InitializeNative(void* header, uint32_t guest_address);
  // Releases one level of the calling guest thread's hold (the recorded owner is cleared as the
  // last level goes) and the host mutex; 0, or 0xC0000046 when the caller does not own it.
  X_STATUS ReleaseMutant(uint32_t priority_increment, bool abandon, bool wait);
  // The guest thread that holds the mutant (retained), or null once that thread has ended or
  // released every level it took. A caller that is no guest thread never owns it.
  object_ref<XThread> owning_thread() const;

  thread::WaitHandle* GetWaitHandle() override;

 protected:
  void WaitCallback() override;

 private:
  std::unique_ptr<thread::Mutant> mutant_;
  // The owner by guest thread id (ids are never reused), written by whichever thread acquires
  // or releases, read from any; and how many levels it holds, changed by the owner alone (a new
  // owner starts it at 1).
  std::atomic<uint32_t> owner_id_{0};
  std::atomic<uint32_t> owner_depth_{0};
};

}  // namespace qov::system
