#pragma once

// The one kernel state: the object table, the guest threads, the guest process block, the title's
// executable module and the "Kernel Dispatch" worker. Every guest context holds a pointer to it in
// its first field; host code that runs no guest thread reaches it through `KernelState::shared`.
//
// Guest process block (612 bytes, system heap): three X_KPROCESS records, type 0 at +296, the
// title process (type 1) at +392 and the system process (type 2) at +488; in each, +47 is the
// process type byte and +48 a TLS slot bitmap of eight big-endian words (bit 31 of word 0 is slot
// 0, a set bit is a free slot). The block's spin-lock word is at +592.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qov/ppc/context.h"
#include "system/guest_list.h"
#include "system/object_table.h"
#include "system/thread_state.h"
#include "system/xdbf_file.h"
#include "system/xobject.h"

namespace qov {
class Runtime;
}
namespace qov::memory {
class Memory;
}
namespace qov::runtime {
class FunctionDispatcher;
}
namespace qov::filesystem {
class VirtualFileSystem;
}
namespace qov::thread {
class Event;
class Fiber;
}  // namespace qov::thread

namespace qov::system::xam {
class AppManager;
class ContentManager;
class UserProfile;
}  // namespace qov::system::xam

namespace qov::system {

class KernelModule;  // an emulated system library's module object
class UserModule;    // the image loader's module object
class XHostThread;
class XNotifyListener;
class XThread;

// What the kernel needs to know of the title's executable image. The loader fills it when it
// makes a module the executable module.
struct TitleImageInfo {
  uint32_t title_id = 0;     // execution information, 0 without one
  uint32_t entry_point = 0;  // guest address of the image's entry function
  uint32_t default_stack_size = 0x100000;
  // TLS header: slot count (0 = none given), guest address and size of the raw data that starts
  // every thread's TLS data area, and the size of that area.
  uint32_t tls_slot_count = 0;
  uint32_t tls_raw_data_address = 0;
  uint32_t tls_raw_data_size = 0;
  uint32_t tls_data_size = 0;
};

// A guest fiber's host record, kept under the guest address of its fiber record.
struct FiberInfo {
  // The host fiber; null when its creation failed. For a fiber made from a thread this is the
  // thread object's main host fiber, which the thread object owns; a created fiber's host fiber
  // belongs to this entry (deleted with the guest fiber, or by TerminateTitle).
  thread::Fiber* fiber = nullptr;
  // Guest address of the fiber's own stack block; 0 for a thread made into a fiber.
  uint32_t stack_base = 0;
  bool converted_from_thread = false;
  // What a created fiber's host routine is started with; freed with the entry.
  std::shared_ptr<void> start_info;
};

class KernelState {
 public:
  static constexpr uint32_t kProcessBlockSize = 612;
  static constexpr uint32_t kIdleProcessOffset = 296;
  static constexpr uint32_t kTitleProcessOffset = 392;
  static constexpr uint32_t kSystemProcessOffset = 488;
  static constexpr uint32_t kProcessSpinLockOffset = 592;
  static constexpr uint32_t kProcessTypeOffset = 47;
  static constexpr uint32_t kProcessTlsBitmapOffset = 48;
  // How long TerminateTitle waits for the threads it asked to end.
  static constexpr uint32_t kTerminateWaitMillis = 2000;

  // Becomes the shared kernel state; takes the runtime's memory, dispatcher and file system.
  explicit KernelState(Runtime* runtime);
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  // The one kernel state, or null.
  static KernelState* shared();
  // The one kernel state for an export called on a host thread without a guest context, which
  // translated code never is: counted, and named once on the "krnl" logger, since such a call
  // hides an export run from the wrong thread (CallingKernelState's fallback).
  [[gnu::cold, gnu::noinline]] static KernelState* SharedForContextlessCaller();
  // How often that happened in this process (tests check that it did not).
  static uint64_t contextless_calls();

  Runtime* runtime() const { return runtime_; }
  memory::Memory* memory() const { return memory_; }
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_; }
  filesystem::VirtualFileSystem* file_system() const { return file_system_; }
  util::ObjectTable* object_table() { return &object_table_; }

  // Guest process block and its records.
  uint32_t process_info_block_address() const { return process_info_block_address_; }
  // The process records; 0 once the title has ended and the block is gone.
  uint32_t GetIdleProcess() const { return ProcessRecord(kIdleProcessOffset); }
  uint32_t GetTitleProcess() const { return ProcessRecord(kTitleProcessOffset); }
  uint32_t GetSystemProcess() const { return ProcessRecord(kSystemProcessOffset); }
  // Stores the type byte at +47 of the title process.
  void SetProcessType(uint8_t type);
  uint8_t process_type() const;
  // Lowest free TLS slot of the calling thread's process (taken), 0xFFFFFFFF when none is free.
  uint32_t AllocateTLS(PPCContext* context);
  void FreeTLS(PPCContext* context, uint32_t slot);

  // The title's executable module. Setting it fills the title process's TLS bitmap (the slot
  // count rounded up to a multiple of 4, at most 256, free from slot 0) and starts "Kernel
  // Dispatch" (once).
  void SetExecutableModule(object_ref<UserModule> module, const TitleImageInfo& info);
  object_ref<UserModule> GetExecutableModule();
  const TitleImageInfo& title_image() const { return title_image_; }
  uint32_t title_id() const { return executable_module_ ? title_image_.title_id : 0; }
  // The title's data block: the executable module's resource named by the title ID (8 upper-case
  // hexadecimal digits), read from guest memory. Empty without an executable module, without
  // that resource, or when the resource is no well-formed block (logged as a warning).
  kernel::util::XdbfFile GetTitleXdbf();

  // The kernel modules (the emulated system libraries) in the order registered. The list holds one
  // reference to each for the kernel state's whole life; TerminateTitle leaves it alone.
  // CreateKernelModule constructs T(runtime, kernel state), registers it and hands back the
  // creator's reference.
  template <typename T>
  object_ref<T> CreateKernelModule() {
    object_ref<T> module(new T(runtime_, this));
    RegisterKernelModule(object_ref<KernelModule>(module));
    return module;
  }
  // Appends the module to the list (under the global critical region).
  void RegisterKernelModule(object_ref<KernelModule> module);
  // The kernel modules in the order registered (retained copies of the list).
  std::vector<object_ref<KernelModule>> GetKernelModules();
  // The first kernel module whose file name, name or path is `name` without regard to case
  // ("xam.xex", "XAM", "qov:\xam.xex"), retained; null when none.
  object_ref<KernelModule> GetKernelModule(std::string_view name);

  // The system apps.
  xam::AppManager* app_manager() const { return app_manager_.get(); }
  // The signed-in user, and the content-package store (packages under <user data folder>/content).
  xam::UserProfile* user_profile() const { return user_profile_.get(); }
  xam::ContentManager* content_manager() const { return content_manager_.get(); }

  // Overlapped requests (X_OVERLAPPED, 28 bytes, big-endian): +0 result, +4 length, +8 context
  // (the requesting thread's handle), +12 event handle, +16 completion routine, +20 completion
  // context, +24 extended error.
  static constexpr uint32_t kOverlappedSize = 28;
  // The pending answer a deferred request leaves at +0 until it completes (ERROR_IO_PENDING).
  static constexpr X_RESULT kErrorIoPending = 997;
  // How long "Kernel Dispatch" waits before it runs a deferred completion.
  static constexpr uint32_t kDeferredCompletionDelayMillis = 100;
  // Completes the record now: the calling guest thread's handle at +8, the result at +0, the
  // result again as extended error at +24 and the length at +4 (0 for result 0, else
  // 0xFFFFFFFF); sets the event named at +12; when +16 holds a routine, queues it as an APC to
  // the calling thread with (result, length, record address). A record that is not
  // writable guest memory is left alone (logged).
  void CompleteOverlappedImmediate(uint32_t overlapped, X_RESULT result);
  // The same with extended error and length given.
  void CompleteOverlappedImmediateEx(uint32_t overlapped, X_RESULT result, uint32_t extended_error,
                                     uint32_t length);
  // The work of a deferred completion: answers the result and sets extended error and length.
  using DeferredCompletion = std::function<X_RESULT(uint32_t* extended_error, uint32_t* length)>;
  // Marks the record pending now (997 at +0, the calling thread's handle at +8) and completes it
  // on "Kernel Dispatch": the pre-callback, a 100 ms pause, the completion, then the record as
  // CompleteOverlappedImmediateEx fills it but for the requesting thread of queue time (so the
  // completion routine runs on the requester, never on the dispatch thread, and is dropped when
  // the requester has ended meanwhile), then the post-callback. The completion and the callbacks
  // run on the dispatch thread. Work queued while the kernel state is going is dropped.
  void CompleteOverlappedDeferredEx(DeferredCompletion completion, uint32_t overlapped,
                                    std::function<void()> pre_callback = {},
                                    std::function<void()> post_callback = {});
  // The same for a completion that answers only a result: extended error = result, length 0.
  void CompleteOverlappedDeferred(std::function<X_RESULT()> completion, uint32_t overlapped,
                                  std::function<void()> pre_callback = {},
                                  std::function<void()> post_callback = {});

  // Notification listeners. Registering appends the listener (retained) to the list, which keeps
  // it until the title ends or its last handle is closed: a closed listener can never be read
  // again, so the next registration or broadcast drops it instead of queueing into it without
  // end. The first listener of the
  // process whose mask has bit 0 set receives the start-up notifications (9, 1), (9, 0), (10, 1),
  // (10, 1), (18, 0), (18, 0), (19, 0), (19, 0) through its own mask and version test; later
  // listeners, of this title or the next, start empty.
  void RegisterNotifyListener(XNotifyListener* listener);
  // Offers (id, data) to every registered listener in registration order, on the calling thread
  // and outside the global critical region (the list is copied under it, each listener retained).
  void BroadcastNotification(uint32_t id, uint32_t data);
  // Listeners registered now (a closed one until the next registration or broadcast).
  size_t notify_listener_count();
  // Lets the next listener with mask bit 0 receive the start-up notifications again, as in a new
  // process (for tests, which run many kernel states in one process).
  static void ResetStartupNotificationsForTesting();

  // Guest threads, by thread id. Changed under the global critical region.
  void RegisterThread(XThread* thread);
  void UnregisterThread(XThread* thread);
  object_ref<XThread> GetThreadByID(uint32_t thread_id);
  std::vector<object_ref<XThread>> GetAllThreads();

  // The DPC queue (guarded by the global critical region).
  util::GuestList& dpc_list() { return dpc_list_; }

  // Guest fibers by guest address, each under the global critical region. Lookup answers a
  // pointer valid until the entry is removed.
  void AddFiber(uint32_t guest_fiber, FiberInfo info);
  FiberInfo* LookupFiber(uint32_t guest_fiber);
  void RemoveFiber(uint32_t guest_fiber);
  // Removes the entries that name `fiber` (a thread's main host fiber, about to be deleted by its
  // thread) and returns their guest records to the system range.
  void RemoveFibersOf(thread::Fiber* fiber);

  // Runs `work` on "Kernel Dispatch", one item at a time in queue order, outside the lock
  // (starting the thread when no executable module has started it yet). Once the kernel state's
  // teardown has stopped the thread, work is dropped (logged at debug level).
  void QueueDispatch(std::function<void()> work);
  XHostThread* dispatch_thread() const;

  // Ends the title: asks every other guest thread to end (under the global critical region), waits
  // for them outside it for at most kTerminateWaitMillis, then drops every kernel object, the
  // executable module and the guest process block. On a guest thread it then ends that thread
  // with exit code 0 and does not return. Host worker threads are not affected.
  void TerminateTitle();

 private:
  void InitializeProcessBlock();
  // Moves the listeners whose last handle is gone out of the list (to be released outside the
  // global critical region, which the caller holds).
  void TakeClosedListenersLocked(std::vector<object_ref<XNotifyListener>>* closed);
  // Waits (bounded) for guest threads that are being destroyed on their own host threads.
  void WaitForDyingThreads();
  void EndTitle(XThread* current);
  // Fills a completed X_OVERLAPPED for `requester` (which may be null), whose handle the record's
  // context word receives (see above).
  void CompleteOverlapped(uint32_t overlapped, XThread* requester, X_HANDLE requester_handle,
                          X_RESULT result, uint32_t extended_error, uint32_t length);
  // "Kernel Dispatch" starts on first use and stops once, when the kernel state goes: from then
  // on nothing starts it again and queued work is dropped.
  void StartDispatchThread();
  void StopDispatchThread();
  bool DispatchStopping();
  int DispatchThreadMain();

  // First field the runtime, second the memory (read by offset by other parts).
  Runtime* runtime_;
  memory::Memory* memory_;
  runtime::FunctionDispatcher* function_dispatcher_;
  filesystem::VirtualFileSystem* file_system_;
  util::ObjectTable object_table_;

  uint32_t ProcessRecord(uint32_t offset) const {
    const uint32_t block = process_info_block_address_;
    return block ? block + offset : 0;
  }

  std::atomic<uint32_t> process_info_block_address_{0};  // read by any thread, 0 once freed
  object_ref<UserModule> executable_module_;
  TitleImageInfo title_image_;
  std::vector<object_ref<KernelModule>> kernel_modules_;  // under the global critical region
  std::unique_ptr<xam::AppManager> app_manager_;
  std::unique_ptr<xam::UserProfile> user_profile_;
  std::unique_ptr<xam::ContentManager> content_manager_;

  std::vector<object_ref<XNotifyListener>> notify_listeners_;  // under the global critical region

  std::map<uint32_t, XThread*> threads_by_id_;
  util::GuestList dpc_list_;
  // Deletes the created fibers' host fibers (when `delete_host_fibers`) and empties the fiber map;
  // under the global critical region.
  void ReleaseCreatedFibers(bool delete_host_fibers);
  std::unordered_map<uint32_t, FiberInfo> fibers_;

  object_ref<XHostThread> dispatch_thread_;
  std::mutex dispatch_mutex_;
  std::unique_ptr<thread::Event> dispatch_event_;
  std::deque<std::function<void()>> dispatch_queue_;
  bool dispatch_stop_ = false;
};

// The kernel state an export works on, for the kernel's and the system library's units alike: the
// one the calling guest thread's context holds. Translated code, the guest threads' host bodies
// and "Kernel Dispatch" all run with one; a caller without it (a plain host thread) gets the
// shared one, counted and reported once (SharedForContextlessCaller), so that an export run from
// the wrong thread does not pass unseen. Null only when no kernel state exists at all.
inline KernelState* CallingKernelState() {
  if (KernelState* kernel_state = runtime::CallerKernelState()) [[likely]]
    return kernel_state;
  return KernelState::SharedForContextlessCaller();
}

// The runtime that the calling guest thread's kernel state belongs to, or null: a thread that
// runs no guest code, or a kernel state without a runtime (tool mode). Exports reach the
// runtime's subsystems through it.
inline Runtime* CallerRuntime() {
  KernelState* kernel_state = runtime::CallerKernelState();
  return kernel_state ? kernel_state->runtime() : nullptr;
}

}  // namespace qov::system
