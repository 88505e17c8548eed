#include "system/kernel_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/fiber.h"
#include "core/logging.h"
#include "core/threading.h"
#include "qov/ppc/critical_region.h"
#include "system/guest_apc.h"
#include "system/guest_atomic.h"
#include "system/guest_range.h"
#include "system/kernel_module.h"
#include "system/memory.h"
#include "system/runtime.h"
#include "system/thread_state.h"
#include "system/user_module.h"
#include "system/xam/app_manager.h"
#include "system/xam/content_manager.h"
#include "system/xam/user_profile.h"
#include "system/xevent.h"
#include "system/xnotify_listener.h"
#include "system/xsocket.h"
#include "system/xthread.h"

namespace qov::system {

namespace {

std::atomic<KernelState*> g_shared_kernel_state{nullptr};

// Whether the start-up notifications have gone to a listener: once per process, whatever
// kernel states come and go. Changed under the global critical region.
bool g_startup_notifications_sent = false;

// What the system tells a title's first listener at start: the system UI opened and closed,
// the sign-in state changed (twice), and two pairs each of notifications 18 and 19.
constexpr std::pair<uint32_t, uint32_t> kStartupNotifications[] = {
    {9, 1}, {9, 0}, {10, 1}, {10, 1}, {18, 0}, {18, 0}, {19, 0}, {19, 0},
};

// Marks `count` slots free from slot 0 in an eight-word bitmap (bit 31 of word 0 is slot 0).
void FillTlsBitmap(uint8_t* bitmap, uint32_t count) {
  std::memset(bitmap, 0, 32);
  for (uint32_t word = 0; word < 8 && count; ++word) {
    uint32_t bits = count >= 32 ? 32 : count;
    StoreBE32(bitmap + word * 4, bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits));
    count -= bits;
  }
}

}  // namespace

KernelState::KernelState(Runtime* runtime)
    : runtime_(runtime),
      memory_(runtime->memory()),
      function_dispatcher_(runtime->function_dispatcher()),
      file_system_(runtime->file_system()),
      app_manager_(std::make_unique<xam::AppManager>()),
      content_manager_(std::make_unique<xam::ContentManager>(runtime->file_system(),
                                                             runtime->user_data_root() / "content",
                                                             [this] { return title_id(); })),
      dpc_list_(runtime->memory()) {
  // The profile keeps its title settings beside the content packages.
  user_profile_ = std::make_unique<xam::UserProfile>(content_manager_->content_root(),
                                                     [this] { return title_id(); });
  g_shared_kernel_state.store(this);
  InitializeProcessBlock();
}

KernelState::~KernelState() {
  // Guest threads still running at teardown end the way TerminateTitle ends them, and only then
  // does "Kernel Dispatch" stop: a thread that is still running may queue dispatch work up to its
  // end, and the dispatch thread, once stopped, must not be started again.
  EndTitle(XThread::GetCurrentThread());
  WaitForDyingThreads();
  StopDispatchThread();
  executable_module_.reset();
  object_table_.Reset();
  {
    auto lock = GlobalCriticalRegion::Acquire();
    kernel_modules_.clear();
  }
  app_manager_.reset();
  if (process_info_block_address_) {
    memory_->SystemHeapFree(process_info_block_address_);
    process_info_block_address_ = 0;
  }
  KernelState* self = this;
  g_shared_kernel_state.compare_exchange_strong(self, nullptr);
}

KernelState* KernelState::shared() {
  return g_shared_kernel_state.load();
}

namespace {
std::atomic<uint64_t> g_contextless_calls{0};
}  // namespace

KernelState* KernelState::SharedForContextlessCaller() {
  if (g_contextless_calls.fetch_add(1, std::memory_order_relaxed) == 0) {
    QOV_LOG_ERROR(kLogKrnl,
                  "An export ran on host thread {} without a guest context; the shared kernel "
                  "state stands in (reported once)",
                  thread::GetCurrentThreadSystemId());
  }
  return shared();
}

uint64_t KernelState::contextless_calls() {
  return g_contextless_calls.load(std::memory_order_relaxed);
}

void KernelState::InitializeProcessBlock() {
  process_info_block_address_ = memory_->SystemHeapAlloc(kProcessBlockSize);
  if (!process_info_block_address_) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to allocate the guest process block");
    return;
  }
  uint8_t* block = memory_->GuestToHost(process_info_block_address_);
  block[kIdleProcessOffset + kProcessTypeOffset] = 0;
  block[kTitleProcessOffset + kProcessTypeOffset] = 1;
  block[kSystemProcessOffset + kProcessTypeOffset] = 2;
  FillTlsBitmap(block + kSystemProcessOffset + kProcessTlsBitmapOffset, 32);
}

void KernelState::SetProcessType(uint8_t type) {
  if (!process_info_block_address_)
    return;
  memory_->GuestToHost(GetTitleProcess())[kProcessTypeOffset] = type;
}

uint8_t KernelState::process_type() const {
  if (!process_info_block_address_)
    return 0;
  return memory_->GuestToHost(GetTitleProcess())[kProcessTypeOffset];
}

uint32_t KernelState::AllocateTLS(PPCContext* context) {
  if (!context) {
    QOV_LOG_ERROR(kLogKrnl, "AllocateTLS: null PPCContext");
    return 0xFFFFFFFF;
  }
  XThread* thread = XThread::GetCurrentThread();
  if (!thread) {
    QOV_LOG_ERROR(kLogKrnl, "AllocateTLS: no current thread");
    return 0xFFFFFFFF;
  }
  const uint32_t process = thread->process();
  if (!process || !process_info_block_address_) {
    QOV_LOG_ERROR(kLogKrnl, "AllocateTLS: failed to resolve current process");
    return 0xFFFFFFFF;
  }
  const uint32_t lock = process_info_block_address_ + kProcessSpinLockOffset;
  uint8_t irql = AcquireGuestSpinLock(memory_, lock, thread->pcr_ptr());
  uint8_t* bitmap = memory_->GuestToHost(process + kProcessTlsBitmapOffset);
  uint32_t slot = 0xFFFFFFFF;
  for (uint32_t word = 0; word < 8; ++word) {
    uint32_t bits = LoadBE32(bitmap + word * 4);
    if (!bits)
      continue;
    uint32_t bit = __builtin_clz(bits);
    StoreBE32(bitmap + word * 4, bits & ~(0x80000000u >> bit));
    slot = word * 32 + bit;
    break;
  }
  ReleaseGuestSpinLock(memory_, lock, thread->pcr_ptr(), irql);
  return slot;
}

void KernelState::FreeTLS(PPCContext* context, uint32_t slot) {
  if (slot > 255) {
    QOV_LOG_WARN(kLogKrnl, "FreeTLS: invalid TLS slot {}", slot);
    return;
  }
  if (!context) {
    QOV_LOG_ERROR(kLogKrnl, "FreeTLS: null PPCContext");
    return;
  }
  XThread* thread = XThread::GetCurrentThread();
  if (!thread) {
    QOV_LOG_ERROR(kLogKrnl, "FreeTLS: no current thread");
    return;
  }
  if (!thread->guest_object()) {
    QOV_LOG_ERROR(kLogKrnl, "FreeTLS: failed to resolve current KTHREAD");
    return;
  }
  const uint32_t process = thread->process();
  if (!process || !process_info_block_address_) {
    QOV_LOG_ERROR(kLogKrnl, "FreeTLS: failed to resolve current process");
    return;
  }
  // Collected before the spin lock is taken: the thread map is behind the global critical region,
  // which a holder of the region may take before this spin lock (in AllocateTLS).
  std::vector<object_ref<XThread>> threads = GetAllThreads();
  const uint32_t lock = process_info_block_address_ + kProcessSpinLockOffset;
  uint8_t irql = AcquireGuestSpinLock(memory_, lock, thread->pcr_ptr());
  uint8_t* word = memory_->GuestToHost(process + kProcessTlsBitmapOffset) + (slot / 32) * 4;
  const uint32_t mask = 0x80000000u >> (slot % 32);
  const uint32_t bits = LoadBE32(word);
  if (bits & mask) {
    ReleaseGuestSpinLock(memory_, lock, thread->pcr_ptr(), irql);
    QOV_LOG_WARN(kLogKrnl, "FreeTLS: slot {} already free", slot);
    return;
  }
  // Only threads that run guest code: a thread still being created has its slots zeroed by its
  // creator (which may be writing them now), and an ended one's records may be gone.
  for (const object_ref<XThread>& other : threads) {
    if (other->process() == process && other->is_running())
      other->SetTlsValue(slot, 0);
  }
  StoreBE32(word, bits | mask);
  ReleaseGuestSpinLock(memory_, lock, thread->pcr_ptr(), irql);
}

void KernelState::SetExecutableModule(object_ref<UserModule> module, const TitleImageInfo& info) {
  {
    auto lock = GlobalCriticalRegion::Acquire();
    executable_module_ = std::move(module);
    title_image_ = info;
    if (process_info_block_address_) {
      uint32_t count = std::min<uint32_t>((info.tls_slot_count + 3) & ~3u, 256);
      FillTlsBitmap(memory_->GuestToHost(GetTitleProcess() + kProcessTlsBitmapOffset), count);
    }
  }
  if (executable_module_)
    StartDispatchThread();
}

object_ref<UserModule> KernelState::GetExecutableModule() {
  auto lock = GlobalCriticalRegion::Acquire();
  return executable_module_;
}

kernel::util::XdbfFile KernelState::GetTitleXdbf() {
  object_ref<UserModule> module = GetExecutableModule();
  if (!module)
    return {};
  uint32_t address = 0, size = 0;
  if (XFailed(module->GetResource(fmt::format("{:08X}", module->title_id()), &address, &size)))
    return {};
  // The loader checked the range against the image; it must still be guest memory now.
  if (size == 0 || !runtime::IsGuestRangeReadable(memory_, address, size)) {
    QOV_LOG_WARN(kLogSys, "The title's data block at {:08X} ({} bytes) is not readable", address,
                 size);
    return {};
  }
  std::string error;
  kernel::util::XdbfFile file = kernel::util::XdbfFile::Parse(
      std::span<const uint8_t>(memory_->GuestToHost(address), size), &error);
  if (file.empty())
    QOV_LOG_WARN(kLogSys, "The title's data block at {:08X} is not used: {}", address, error);
  return file;
}

void KernelState::TakeClosedListenersLocked(std::vector<object_ref<XNotifyListener>>* closed) {
  // A listener whose last handle is gone can never be read again: it would only go on queueing.
  auto open_end = std::stable_partition(
      notify_listeners_.begin(), notify_listeners_.end(),
      [](const object_ref<XNotifyListener>& listener) { return listener->handle() != 0; });
  std::move(open_end, notify_listeners_.end(), std::back_inserter(*closed));
  notify_listeners_.erase(open_end, notify_listeners_.end());
}

void KernelState::RegisterNotifyListener(XNotifyListener* listener) {
  if (!listener)
    return;
  // Released after the region: the last reference of a listener deletes it.
  std::vector<object_ref<XNotifyListener>> closed;
  auto lock = GlobalCriticalRegion::Acquire();
  TakeClosedListenersLocked(&closed);
  notify_listeners_.push_back(retain_object(listener));
  if (!g_startup_notifications_sent && (listener->mask() & 1)) {
    g_startup_notifications_sent = true;
    for (const auto& [id, data] : kStartupNotifications)
      listener->EnqueueNotification(id, data);
  }
}

void KernelState::BroadcastNotification(uint32_t id, uint32_t data) {
  std::vector<object_ref<XNotifyListener>> listeners;
  std::vector<object_ref<XNotifyListener>> closed;
  {
    auto lock = GlobalCriticalRegion::Acquire();
    TakeClosedListenersLocked(&closed);
    QOV_LOG_DEBUG(kLogSys, "BroadcastNotification(id={:#x}, data={}) to {} listeners", id, data,
                  notify_listeners_.size());
    listeners = notify_listeners_;
  }
  for (const object_ref<XNotifyListener>& listener : listeners)
    listener->EnqueueNotification(id, data);
}

size_t KernelState::notify_listener_count() {
  auto lock = GlobalCriticalRegion::Acquire();
  return notify_listeners_.size();
}

void KernelState::ResetStartupNotificationsForTesting() {
  auto lock = GlobalCriticalRegion::Acquire();
  g_startup_notifications_sent = false;
}

void KernelState::RegisterThread(XThread* thread) {
  auto lock = GlobalCriticalRegion::Acquire();
  threads_by_id_[thread->thread_id()] = thread;
}

void KernelState::WaitForDyingThreads() {
  // A thread whose last reference went on its own host thread is being destroyed there and still
  // frees its guest records; it leaves the map last. Wait for such threads (bounded, like the
  // termination wait) so that the kernel state and guest memory outlive them.
  const uint64_t deadline = Clock::QueryHostUptimeMillis() + kTerminateWaitMillis;
  for (;;) {
    bool dying = false;
    {
      auto lock = GlobalCriticalRegion::Acquire();
      for (auto& [id, thread] : threads_by_id_) {
        if (thread->pointer_ref_count() <= 0) {
          dying = true;
          break;
        }
      }
    }
    if (!dying)
      return;
    if (Clock::QueryHostUptimeMillis() >= deadline) {
      QOV_LOG_WARN(kLogKrnl, "KernelState: a guest thread is still being destroyed at teardown");
      return;
    }
    thread::Sleep(1000);
  }
}

void KernelState::UnregisterThread(XThread* thread) {
  auto lock = GlobalCriticalRegion::Acquire();
  auto it = threads_by_id_.find(thread->thread_id());
  if (it != threads_by_id_.end() && it->second == thread)
    threads_by_id_.erase(it);
}

object_ref<XThread> KernelState::GetThreadByID(uint32_t thread_id) {
  auto lock = GlobalCriticalRegion::Acquire();
  auto it = threads_by_id_.find(thread_id);
  if (it == threads_by_id_.end())
    return nullptr;
  // A thread whose last reference is going is still in the map until its destructor runs.
  XThread* thread = it->second;
  if (!thread->TryRetain())
    return nullptr;
  return object_ref<XThread>(thread);
}

std::vector<object_ref<XThread>> KernelState::GetAllThreads() {
  auto lock = GlobalCriticalRegion::Acquire();
  std::vector<object_ref<XThread>> result;
  result.reserve(threads_by_id_.size());
  for (auto& [id, thread] : threads_by_id_) {
    if (thread->TryRetain())
      result.push_back(object_ref<XThread>(thread));
  }
  return result;
}

void KernelState::AddFiber(uint32_t guest_fiber, FiberInfo info) {
  auto lock = GlobalCriticalRegion::Acquire();
  fibers_[guest_fiber] = std::move(info);
}

FiberInfo* KernelState::LookupFiber(uint32_t guest_fiber) {
  auto lock = GlobalCriticalRegion::Acquire();
  auto it = fibers_.find(guest_fiber);
  return it == fibers_.end() ? nullptr : &it->second;
}

void KernelState::RemoveFiber(uint32_t guest_fiber) {
  auto lock = GlobalCriticalRegion::Acquire();
  fibers_.erase(guest_fiber);
}

void KernelState::ReleaseCreatedFibers(bool delete_host_fibers) {
  thread::Fiber* running = thread::Fiber::GetCurrent();
  size_t kept = 0;
  for (auto& [address, info] : fibers_) {
    if (info.converted_from_thread || !info.fiber)
      continue;
    // The calling thread's own running fiber cannot be deleted without ending the thread.
    if (delete_host_fibers && info.fiber != running)
      delete info.fiber;
    else
      ++kept;
  }
  if (kept) {
    QOV_LOG_WARN(kLogKrnl, "TerminateTitle: {} fiber(s) may still be running; left", kept);
  }
  fibers_.clear();
}

void KernelState::RemoveFibersOf(thread::Fiber* fiber) {
  auto lock = GlobalCriticalRegion::Acquire();
  for (auto it = fibers_.begin(); it != fibers_.end();) {
    if (it->second.fiber == fiber) {
      memory_->SystemHeapFree(it->first);
      it = fibers_.erase(it);
    } else {
      ++it;
    }
  }
}

XHostThread* KernelState::dispatch_thread() const {
  return dispatch_thread_.get();
}

// Lock order: the global critical region, then the dispatch mutex (which guards the queue and
// the stop flag only).
void KernelState::StartDispatchThread() {
  auto region = GlobalCriticalRegion::Acquire();
  if (dispatch_thread_)
    return;
  {
    std::lock_guard lock(dispatch_mutex_);
    // Stopping is for good: the kernel state is going.
    if (dispatch_stop_)
      return;
  }
  if (!dispatch_event_)
    dispatch_event_ = thread::Event::CreateAutoResetEvent(false);
  auto* thread = new XHostThread(this, 0x20000, 0, [this] { return DispatchThreadMain(); });
  dispatch_thread_ = object_ref<XHostThread>(thread);
  thread->SetName("Kernel Dispatch");
  if (XFailed(thread->Create())) {
    QOV_LOG_ERROR(kLogKrnl, "Unable to start the kernel dispatch thread");
  }
}

void KernelState::StopDispatchThread() {
  object_ref<XHostThread> thread;
  {
    auto region = GlobalCriticalRegion::Acquire();
    if (!dispatch_thread_)
      return;
    thread = std::move(dispatch_thread_);
  }
  {
    std::lock_guard lock(dispatch_mutex_);
    dispatch_stop_ = true;
  }
  dispatch_event_->Set();
  // Outside the region: queued items may take it. The thread ends after the item it is running;
  // the items behind it are dropped.
  if (thread->thread())
    thread::Wait(thread->thread(), false);
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(dispatch_mutex_);
    dropped.swap(dispatch_queue_);
  }
}

void KernelState::QueueDispatch(std::function<void()> work) {
  // Work queued before an executable module exists would otherwise wait for it.
  StartDispatchThread();
  auto region = GlobalCriticalRegion::Acquire();
  std::unique_lock lock(dispatch_mutex_);
  if (dispatch_stop_) {
    // The kernel state is going and its dispatch thread with it: nothing would run the item. It
    // is destroyed outside the locks (it may hold the last reference of an object).
    lock.unlock();
    region.unlock();
    QOV_LOG_DEBUG(kLogKrnl, "Kernel dispatch has stopped: a work item was dropped");
    work = nullptr;
    return;
  }
  dispatch_queue_.push_back(std::move(work));
  dispatch_event_->Set();
}

void KernelState::CompleteOverlappedImmediate(uint32_t overlapped, X_RESULT result) {
  CompleteOverlappedImmediateEx(overlapped, result, result, result == 0 ? 0 : 0xFFFFFFFFu);
}

void KernelState::CompleteOverlappedImmediateEx(uint32_t overlapped, X_RESULT result,
                                                uint32_t extended_error, uint32_t length) {
  XThread* current = XThread::GetCurrentThread();
  CompleteOverlapped(overlapped, current, current ? current->handle() : 0, result, extended_error,
                     length);
}

void KernelState::CompleteOverlapped(uint32_t overlapped, XThread* requester,
                                     X_HANDLE requester_handle, X_RESULT result,
                                     uint32_t extended_error, uint32_t length) {
  if (!runtime::IsGuestRangeWritable(memory_, overlapped, kOverlappedSize)) {
    QOV_LOG_WARN(kLogSys, "Overlapped record {:08X} is not writable guest memory - not completed",
                 overlapped);
    return;
  }
  uint8_t* record = memory_->GuestToHost(overlapped);
  StoreBE32(record + 8, requester_handle);
  StoreBE32(record + 4, length);
  StoreBE32(record + 24, extended_error);
  // The result last: a title polling it for the end of 997 then finds the other words complete.
  StoreBE32Release(record + 0, result);
  if (const X_HANDLE event_handle = LoadBE32(record + 12)) {
    if (auto event = object_table_.LookupObject<XEvent>(event_handle))
      event->Set();
  }
  // The routine goes to the requesting thread object itself, never to whatever thread holds its
  // handle value now: a thread that has ended refuses it, and it is dropped.
  const uint32_t routine = LoadBE32(record + 16);
  if (routine && requester)
    requester->EnqueueApc(routine, result, length, overlapped);
}

void KernelState::CompleteOverlappedDeferredEx(DeferredCompletion completion, uint32_t overlapped,
                                               std::function<void()> pre_callback,
                                               std::function<void()> post_callback) {
  QOV_LOG_DEBUG(kLogSys, "CompleteOverlappedDeferredEx: queuing for overlapped {:08X}", overlapped);
  // The requester is the thread calling now; the dispatch thread completes the record later and
  // must queue the completion routine to the requester, not to itself. The item keeps the thread
  // object: its handle value may name another thread by then.
  object_ref<XThread> requester = retain_object(XThread::GetCurrentThread());
  const X_HANDLE requester_handle = requester ? requester->handle() : 0;
  if (runtime::IsGuestRangeWritable(memory_, overlapped, kOverlappedSize)) {
    uint8_t* record = memory_->GuestToHost(overlapped);
    StoreBE32(record + 0, kErrorIoPending);
    StoreBE32(record + 8, requester_handle);
  }
  QueueDispatch([this, overlapped, requester = std::move(requester), requester_handle,
                 completion = std::move(completion), pre = std::move(pre_callback),
                 post = std::move(post_callback)] {
    if (pre) {
      QOV_LOG_DEBUG(kLogSys, "Deferred overlapped {:08X}: running pre_callback", overlapped);
      pre();
    }
    QOV_LOG_DEBUG(kLogSys, "Deferred overlapped {:08X}: sleeping {}ms", overlapped,
                  kDeferredCompletionDelayMillis);
    thread::Sleep(int64_t{kDeferredCompletionDelayMillis} * 1000);
    QOV_LOG_DEBUG(kLogSys, "Deferred overlapped {:08X}: running completion", overlapped);
    uint32_t extended_error = 0;
    uint32_t length = 0;
    const X_RESULT result = completion ? completion(&extended_error, &length) : X_ERROR_SUCCESS;
    QOV_LOG_DEBUG(kLogSys, "Deferred overlapped {:08X}: completing with result {:08X}", overlapped,
                  result);
    CompleteOverlapped(overlapped, requester.get(), requester_handle, result, extended_error,
                       length);
    if (post) {
      QOV_LOG_DEBUG(kLogSys, "Deferred overlapped {:08X}: running post_callback", overlapped);
      post();
    }
  });
}

void KernelState::CompleteOverlappedDeferred(std::function<X_RESULT()> completion,
                                             uint32_t overlapped,
                                             std::function<void()> pre_callback,
                                             std::function<void()> post_callback) {
  CompleteOverlappedDeferredEx(
      [completion = std::move(completion)](uint32_t* extended_error, uint32_t* length) {
        const X_RESULT result = completion ? completion() : X_ERROR_SUCCESS;
        *extended_error = result;
        *length = 0;
        return result;
      },
      overlapped, std::move(pre_callback), std::move(post_callback));
}

bool KernelState::DispatchStopping() {
  std::lock_guard lock(dispatch_mutex_);
  return dispatch_stop_;
}

int KernelState::DispatchThreadMain() {
  while (true) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(dispatch_mutex_);
      if (dispatch_stop_)
        break;
      batch.swap(dispatch_queue_);
    }
    if (batch.empty()) {
      thread::Wait(dispatch_event_.get(), false);
      continue;
    }
    for (auto& work : batch) {
      // A stop does not wait for the rest of a batch (each deferred completion alone takes
      // 100 ms): the items not yet run are dropped with it.
      if (DispatchStopping())
        break;
      try {
        work();
      } catch (const thread::ThreadExit&) {
        throw;
      } catch (const std::exception& e) {
        QOV_LOG_ERROR(kLogKrnl, "Kernel dispatch work item failed: {}", e.what());
      }
      work = nullptr;
    }
  }
  return 0;
}

void KernelState::RegisterKernelModule(object_ref<KernelModule> module) {
  if (!module)
    return;
  auto lock = GlobalCriticalRegion::Acquire();
  kernel_modules_.push_back(std::move(module));
}

std::vector<object_ref<KernelModule>> KernelState::GetKernelModules() {
  auto lock = GlobalCriticalRegion::Acquire();
  return kernel_modules_;
}

object_ref<KernelModule> KernelState::GetKernelModule(std::string_view name) {
  auto lock = GlobalCriticalRegion::Acquire();
  for (const object_ref<KernelModule>& module : kernel_modules_) {
    if (module->Matches(name))
      return module;
  }
  return nullptr;
}

void KernelState::TerminateTitle() {
  XThread* current = XThread::GetCurrentThread();
  EndTitle(current);
  if (current && current->is_guest_thread())
    current->Exit(0);
}

void KernelState::EndTitle(XThread* current) {
  std::vector<object_ref<XThread>> ending;
  // Created fibers' host fibers are deleted only when no other thread can still be running one:
  // every thread ended and no adopted thread (which goes on) is a fiber thread.
  bool fibers_idle = true;
  {
    auto lock = GlobalCriticalRegion::Acquire();
    for (auto& [id, thread] : threads_by_id_) {
      // A thread whose last reference went is being destroyed on its own host thread, which
      // clears its fields before it leaves the map: it is read only through a reference taken
      // first. Such a thread runs no fiber and needs no ending.
      if (thread == current || !thread->TryRetain())
        continue;
      object_ref<XThread> ref(thread);
      if (ref->adopted() && ref->main_fiber())
        fibers_idle = false;
      // An adopted thread ends when its owner releases it.
      if (!ref->is_guest_thread() || ref->adopted())
        continue;
      if (ref->thread()) {
        ref->Terminate(0);
        ending.push_back(std::move(ref));
      }
    }
  }
  // A thread blocked in a socket call waits in the host, where the thread layer cannot end it:
  // every socket is shut down, so that such calls return (10004) and their threads end.
  for (const object_ref<XObject>& object : object_table_.GetObjectsByType(XObject::Type::kSocket))
    static_cast<XSocket*>(object.get())->Close();
  // Outside the region: a thread blocked on the region itself reaches its end only now. A thread
  // that never reaches a safe point is left behind (the exit watchdog ends the process).
  const uint64_t deadline = Clock::QueryHostUptimeMillis() + kTerminateWaitMillis;
  for (const object_ref<XThread>& thread : ending) {
    uint64_t now = Clock::QueryHostUptimeMillis();
    uint64_t left = now < deadline ? deadline - now : 0;
    if (thread::Wait(thread->thread(), false, left) != thread::WaitResult::kSuccess) {
      fibers_idle = false;
      // By id and name: Terminate released the thread's handle.
      QOV_LOG_WARN(kLogKrnl, "TerminateTitle: thread {} \"{}\" did not end within {} ms",
                   thread->thread_id(), thread->thread_name(), kTerminateWaitMillis);
    }
  }
  ending.clear();
  // Released after the region: the last reference of a listener deletes it.
  std::vector<object_ref<XNotifyListener>> listeners;
  {
    auto lock = GlobalCriticalRegion::Acquire();
    listeners.swap(notify_listeners_);
    executable_module_.reset();
    title_image_ = TitleImageInfo{};
    // The current thread's own handle goes with the rest; it ends below.
    object_table_.Reset();
    ReleaseCreatedFibers(fibers_idle);
    if (process_info_block_address_) {
      memory_->SystemHeapFree(process_info_block_address_);
      process_info_block_address_ = 0;
    }
  }
}

}  // namespace qov::system
