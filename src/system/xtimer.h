#pragma once

// Guest timers: a host waitable timer whose expiry queues the guest timer routine as an APC to the
// guest thread that set it (run during that thread's next alertable wait).

#include <memory>

#include "system/xobject.h"

namespace qov::thread {
class Timer;
}

namespace qov::system {

class XThread;

class XTimer : public XObject {
 public:
  static constexpr Type kObjectType = Type::kTimer;

  explicit XTimer(KernelState* kernel_state);
  ~XTimer() override;

  // 0: a manual-reset host timer; 1: a synchronisation timer; any other value: none.
  void Initialize(uint32_t timer_type);

  // Due time in 100-ns units, negative relative, otherwise absolute guest system time; period in
  // ms (0: once). Records the calling guest thread, routine and argument; the expiry queues
  // `routine(routine_arg, system time low, system time high)` to that thread. 0x40000025 at once
  // when `resume` is set; 0xC0000001 when the host refuses.
  X_STATUS SetTimer(int64_t due_time, uint32_t period_ms, uint32_t routine, uint32_t routine_arg,
                    bool resume);
  X_STATUS Cancel();

  thread::WaitHandle* GetWaitHandle() override;

 private:
  std::unique_ptr<thread::Timer> timer_;
  object_ref<XThread> callback_thread_;
  uint32_t callback_routine_ = 0;
  uint32_t callback_routine_arg_ = 0;
};

}  // namespace qov::system
