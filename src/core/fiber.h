#pragma once

// Host fibers: cooperatively scheduled execution contexts that a host thread switches between.
//
// A thread becomes a fiber with `CreateFromThread` (its own stack is that fiber's stack) and stays
// one until that object is destroyed. Fibers made by `Create` run on stacks of their own, with an
// inaccessible guard page below each, so an overflow faults instead of corrupting memory. A fiber
// may be resumed by any thread, never by two at once.
//
// Floating-point state: the MXCSR and the x87 control word belong to the thread, not to a fiber. A
// switch carries them unchanged into the target (a new fiber starts with the values of the thread
// that first switches to it). Translated code keeps the MXCSR equal to the floating-point image of
// the thread's register record, which all fibers of that thread share; restoring a per-fiber value
// on a switch would break that.
//
// Ending: when a fiber's start routine returns, or `ThreadExit` leaves it, the thread ends (the
// thread's own stack is resumed and the thread exits from there). Deleting the fiber that is running
// ends the thread with exit code 1 as well.

#include <cstddef>
#include <memory>

namespace qov::thread {

class Fiber {
 public:
  using StartRoutine = void (*)(void* parameter);

  // Turns the calling thread into a fiber and makes it the thread's current fiber. Null when the
  // thread already is one (a second conversion before the first was undone).
  static std::unique_ptr<Fiber> CreateFromThread();
  // A fiber that runs `routine(parameter)` when it is first switched to. `stack_size` 0 takes
  // 1 MiB; other sizes are rounded up to whole pages. Null (after logging) when the stack cannot be
  // mapped or `routine` is null.
  static std::unique_ptr<Fiber> Create(size_t stack_size, StartRoutine routine, void* parameter);

  // Made from the thread: the thread is a plain thread again and has no current fiber (if it runs
  // another fiber at that moment, it goes on running it). Any other fiber: its stack is released;
  // when it is the fiber running on the calling thread, the thread ends instead and this does not
  // return.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Records this fiber as the calling thread's current fiber and switches to it. Returns when some
  // fiber switches back to the caller's fiber. A thread that is not a fiber becomes one implicitly
  // (its context is kept so it can be resumed). May throw `ThreadExit` when the thread was ended
  // from another fiber.
  void SwitchTo();

  // The calling thread's current fiber, or null.
  static Fiber* GetCurrent();

  // Whether a switch to this fiber can resume it: false once its start routine has returned, or
  // the thread it ran on ended while running it. SwitchTo refuses such a fiber.
  bool can_resume() const;

  void* native_fiber() const { return native_fiber_; }
  bool converted_from_thread() const { return converted_from_thread_; }

 private:
  Fiber(void* native_fiber, bool converted_from_thread)
      : native_fiber_(native_fiber), converted_from_thread_(converted_from_thread) {}

  void* native_fiber_;
  bool converted_from_thread_;
};

}  // namespace qov::thread
