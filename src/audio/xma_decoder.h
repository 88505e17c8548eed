#pragma once

// The console's XMA decoding hardware: 320 contexts whose 64-byte records live in guest physical
// memory, the register window at guest 0x7FEA0000-0x7FEAFFFF, and the host thread "XMA Decoder",
// which runs a decoding step on every context the guest has kicked (xma_context.h).
//
// The register file holds 16,384 host-order words; ReadRegister and WriteRegister take and give
// guest (big-endian) order, as the kernel's XMA exports use them. The window's callbacks get the
// guest's logical values from the device-register handler and swap them for these two. A store
// to a kick register blocks the storing thread until the worker has stepped each kicked context
// (bounded; at once for a context that is not allocated or once the worker has stopped); a store
// to a lock register until the context is outside its step (with the same bound; a clear or
// release that runs out of it is left to the step, which applies it as it ends).
//
// Lifetime: the window is registered once per guest memory and never removed; its callbacks
// reach the decoder through a small record that outlives it and read 0 and ignore stores once
// the decoder is shut down. Shutdown stops the worker: a step in progress stops at its next frame
// without touching guest memory again. When the worker does not end within 2 s (stuck in the
// library) it is abandoned and everything it can still reach (the contexts, the events, the
// context array) is left alive on purpose; it holds guest memory's access gate while inside a
// pass, so the memory is not unmapped under it (memory_access_gate.h).

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "audio/xma_context.h"
#include "system/xobject.h"

namespace qov::memory {
class Memory;
}
namespace qov::runtime {
class FunctionDispatcher;
}
namespace qov::system {
class KernelState;
class XHostThread;
}  // namespace qov::system

namespace qov::audio {

struct WindowLink;

class XmaDecoder {
 public:
  static constexpr uint32_t kContextCount = 320;
  static constexpr uint32_t kRegisterCount = 0x4000;
  static constexpr uint32_t kWindowAddress = 0x7FEA0000;
  static constexpr uint32_t kWindowMask = 0xFFFF0000;
  static constexpr uint32_t kWindowSize = 0xFFFF;
  static constexpr uint32_t kContextArraySize = kContextCount * kXmaContextRecordSize;
  // Registers with a meaning.
  static constexpr uint32_t kContextArrayAddress = 0x600;
  static constexpr uint32_t kCurrentContextIndex = 0x606;
  static constexpr uint32_t kNextContextIndex = 0x607;
  static constexpr uint32_t kContextKick = 0x650;
  static constexpr uint32_t kContextLock = 0x690;
  static constexpr uint32_t kContextClear = 0x6A0;
  // How long a kick waits for the worker to step one kicked context.
  static constexpr uint32_t kKickWaitMs = kXmaContextWaitMs;
  static constexpr uint32_t kShutdownWaitMs = 2000;

  // `factory` (null: the process's default) makes each context's frame decoder at Setup; it
  // must outlive the decoder.
  XmaDecoder(memory::Memory* memory, runtime::FunctionDispatcher* dispatcher,
             XmaFrameDecoderFactory* factory = nullptr);
  ~XmaDecoder();
  XmaDecoder(const XmaDecoder&) = delete;
  XmaDecoder& operator=(const XmaDecoder&) = delete;

  // Installs the library's log callback, maps the register window, allocates the context array,
  // sets the contexts up and starts "XMA Decoder". Always 0; a failed array allocation leaves no
  // usable context (AllocateContext returns 0).
  uint32_t Setup(system::KernelState* kernel_state);
  // Stops the worker (see the lifetime above). A second call does nothing.
  void Shutdown();

  // The guest address of the lowest free context's record, now allocated, or 0.
  uint32_t AllocateContext();
  // Frees the context of a record address inside the array (its record is zeroed); any other
  // address is ignored.
  void ReleaseContext(uint32_t guest_ptr);
  // True when the context is outside a decoding step; waits for the step unless `poll`. False
  // for an address outside the array.
  bool WaitForContext(uint32_t guest_ptr, bool poll);

  // Runs `update` on the record of the context at `guest_ptr` (an address inside the array)
  // under the context's lock: the record read, changed and written back while the decoder
  // thread stays out of it (XmaContext::UpdateRecord). False, with nothing called, for an
  // address outside the array or once the array is gone.
  template <typename F>
  bool UpdateContextRecord(uint32_t guest_ptr, F&& update) {
    XmaContext* found = FindContext(guest_ptr);
    return found != nullptr && found->UpdateRecord(std::forward<F>(update));
  }
  // The record of the context at `guest_ptr`, read under its lock; false as above.
  bool ReadContextRecord(uint32_t guest_ptr, XmaContextRecord* out) {
    XmaContext* found = FindContext(guest_ptr);
    return found != nullptr && found->LoadRecord(out);
  }
  // The context whose record holds `guest_ptr`, or null for an address outside the array.
  XmaContext* FindContext(uint32_t guest_ptr);
  // The allocated context whose record starts at `address`, named through any view of guest
  // memory onto the array (the kernel's XMA exports take the guest's pointer as it is). `context`
  // is null when there is none, and `refusal` then says why: "audio is disabled" (no array),
  // "outside the context array", "not the start of a record" or "not allocated".
  struct ContextAt {
    XmaContext* context = nullptr;
    uint32_t index = 0;
    // The record's address as the decoder knows it.
    uint32_t guest_ptr = 0;
    const char* refusal = nullptr;
  };
  ContextAt AllocatedContextAt(uint32_t address);

  // Register r = (address >> 2) & 0x3FFF, values in guest byte order.
  uint32_t ReadRegister(uint32_t address);
  void WriteRegister(uint32_t address, uint32_t value);
  // Called with the address and value of every WriteRegister of this object once its action is
  // done (the kernel's stores; the window's own stores do not pass here). For tests; set it
  // before the calls it watches, and clear it (null) before they go.
  using RegisterWriteHook = std::function<void(uint32_t address, uint32_t value)>;
  void set_register_write_hook(RegisterWriteHook hook) { register_write_hook_ = std::move(hook); }

  // Parks the worker after its current pass / lets it go on. Only the audio system calls them.
  void Pause();
  void Resume();

  uint32_t context_data_first_ptr() const;
  uint32_t context_data_last_ptr() const;
  // Context `index` (below kContextCount), or null once an abandoned worker keeps them.
  XmaContext* context(uint32_t index);
  bool is_running() const;

  // libavutil's log callback: the library's lines go to the "apu" category as "ffmpeg: ...";
  // lines above warning level only with the setting `ffmpeg_verbose`.
  static void av_log_callback(void* avcl, int level, const char* format, va_list arguments);

  struct Hardware;

 private:
  memory::Memory* memory_;
  runtime::FunctionDispatcher* dispatcher_;
  XmaFrameDecoderFactory* factory_;
  std::shared_ptr<Hardware> hardware_;
  system::object_ref<system::XHostThread> worker_thread_;
  WindowLink* window_ = nullptr;
  RegisterWriteHook register_write_hook_;
};

}  // namespace qov::audio
