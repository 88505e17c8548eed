#pragma once

// Kernel objects: the host side of every guest-visible object (events, threads, files, ...).
//
// Ownership: an object carries an atomic reference count. Its creator holds one reference and
// every handle in the object table holds one more; the object deletes itself when the count
// reaches zero. Host code keeps objects through `object_ref`. Every object adds its first handle
// while it is constructed, so a fresh object has a count of 2 (creator + handle).
//
// Guest dispatcher headers (the first 16 bytes of a guest event, semaphore, mutant, ...) are tied
// to their object by the runtime magic at +8 (a host-order word) and the handle at +12
// (big-endian); `ObjectFromGuestHeader` finds or makes the object behind such a header. A binding
// is written once (guest address, then handle, then magic, with release stores), so a header
// bound before is found without the global critical region; an object that may have been found
// that way is freed only after every look-up then in progress has ended (BindingReadScope).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "system/xtypes.h"

namespace qov::memory {
class Memory;
}
namespace qov::thread {
class WaitHandle;
enum class WaitResult : int;
}  // namespace qov::thread

namespace qov::system {

class KernelState;
class XObject;
namespace util {
class ObjectTable;
}

// A counted reference to a kernel object. It stores the object as its `XObject` base, so a
// reference to a class that is only declared can still be held, moved and dropped; only the
// places that make one from a `T*` or reach into it need `T` complete.
template <typename T>
class object_ref {
 public:
  object_ref() noexcept = default;
  object_ref(std::nullptr_t) noexcept {}
  // Adopts a reference the caller already holds (no Retain).
  explicit object_ref(T* value) noexcept : value_(static_cast<XObject*>(value)) {}
  object_ref(const object_ref& other) noexcept : value_(other.value_) { RetainBase(value_); }
  object_ref(object_ref&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  template <typename U>
  object_ref(object_ref<U>&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {
    static_assert(std::is_convertible_v<U*, T*>);
  }
  template <typename U>
  object_ref(const object_ref<U>& other) noexcept : value_(other.value_) {
    static_assert(std::is_convertible_v<U*, T*>);
    RetainBase(value_);
  }
  ~object_ref() { ReleaseBase(value_); }

  object_ref& operator=(object_ref other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  object_ref& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* get() const noexcept { return static_cast<T*>(static_cast<XObject*>(value_)); }
  T* operator->() const noexcept { return get(); }
  T& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  // Drops the reference (releasing the object at zero).
  void reset() noexcept { ReleaseBase(std::exchange(value_, nullptr)); }
  // Hands the reference to the caller without releasing it.
  T* release() noexcept {
    T* value = get();
    value_ = nullptr;
    return value;
  }

  bool operator==(const object_ref& other) const noexcept { return value_ == other.value_; }
  bool operator==(std::nullptr_t) const noexcept { return value_ == nullptr; }

 private:
  static void RetainBase(void* value) noexcept;
  static void ReleaseBase(void* value) noexcept;

  // The object as its XObject base (a void pointer so that T may be incomplete here).
  void* value_ = nullptr;

  template <typename U>
  friend class object_ref;
};

// Takes one more reference on `value` and wraps it.
template <typename T>
object_ref<T> retain_object(T* value) {
  if (value)
    value->Retain();
  return object_ref<T>(value);
}

class XObject {
 public:
  enum class Type : uint32_t {
    kUndefined = 0,
    kEnumerator = 1,
    kEvent = 2,
    kFile = 3,
    kIOCompletion = 4,
    kModule = 5,
    kMutant = 6,
    kNotifyListener = 7,
    kSemaphore = 8,
    kSession = 9,
    kSocket = 10,
    kSymbolicLink = 11,
    kThread = 12,
    kTimer = 13,
  };

  // The runtime magic at +8 of a bound guest dispatcher header (stored in host byte order).
  static constexpr uint32_t kGuestHeaderMagic = 0x00564F51;

  // Registers the object's first handle in the kernel state's object table.
  XObject(KernelState* kernel_state, Type type);
  virtual ~XObject();
  XObject(const XObject&) = delete;
  XObject& operator=(const XObject&) = delete;

  KernelState* kernel_state() const { return kernel_state_; }
  memory::Memory* memory() const;
  Type type() const { return type_; }

  // The handles that name the object; the first is the one handed to the guest. Changed only by
  // the object table, under the global critical region; read the list under it too.
  const std::vector<X_HANDLE>& handles() const { return handles_; }
  // The first handle (0 when none is left); lock-free, readable from any thread.
  X_HANDLE handle() const { return first_handle_.load(std::memory_order_acquire); }

  const std::string& name() const { return name_; }
  // Guest address of the object's guest record (its dispatcher header), 0 when it has none.
  uint32_t guest_object() const { return guest_object_.load(std::memory_order_acquire); }
  // Whether that record is the object's own (allocated with it and freed with it).
  bool owns_guest_object() const { return allocated_guest_object_; }

  void Retain();
  void Release();
  // Retains unless the count already reached zero (an object on its way out); for tables that
  // hold plain pointers.
  bool TryRetain();
  int32_t pointer_ref_count() const { return pointer_ref_count_.load(); }

  // One more reference on the first handle; 0xC0000008 when it is gone.
  X_STATUS RetainHandle();
  // One reference less on the first handle (it leaves the table at zero); true on success.
  bool ReleaseHandle();

  // The name a guest X_OBJECT_ATTRIBUTES holds (+4: guest address of an X_ANSI_STRING {u16
  // length, u16 maximum, u32 buffer}), read only where the records and the bytes are readable
  // guest memory.
  struct GuestName {
    enum class Status { kNone, kReadable, kUnreadable };
    Status status = Status::kNone;  // kNone: no attributes, no name, or an empty one
    uint32_t name_ptr = 0;          // the X_ANSI_STRING's guest address
    uint32_t length = 0;
    std::string_view bytes;  // a view into guest memory (kReadable only)
  };
  static GuestName ReadGuestName(memory::Memory* memory, uint32_t object_attributes);

  // Takes the object's name from a guest X_OBJECT_ATTRIBUTES and maps it to the first handle; a
  // name already mapped keeps its mapping. 0, an empty name and a name that is not readable guest
  // memory do nothing.
  void SetAttributesFromGuest(uint32_t object_attributes);

  // Waits on the object's host wait handle; `timeout` in 100-ns units, negative = relative, null =
  // no limit. 0 (after the wait-satisfied hook), 0xC0 (ended by an APC), 0x102 (timed out) or
  // 0x80. Reason and mode are not used. 0 at once for an object without a host wait handle.
  X_STATUS Wait(uint32_t wait_reason, uint32_t processor_mode, bool alertable,
                const int64_t* timeout);
  // wait_type 0 waits for all, anything else for any. Any: the index of the satisfying object
  // (plus 0x80 for an abandoned mutant); all: 0.
  static X_STATUS WaitMultiple(uint32_t count, XObject** objects, uint32_t wait_type,
                               uint32_t wait_reason, uint32_t processor_mode, bool alertable,
                               const int64_t* timeout);
  static X_STATUS SignalAndWait(XObject* signal_object, XObject* wait_object, uint32_t wait_reason,
                                uint32_t processor_mode, bool alertable, const int64_t* timeout);

  // The object behind a guest dispatcher header (retained), made and bound on first use. `type`
  // -1 reads the header's own type byte at +0. A binding is taken only when it names an object of
  // the header's kind (0 and 1 event, 2 mutant, 5 semaphore, 6 thread) bound from this very
  // header; otherwise the header is bound afresh (a binding of this header that no longer fits
  // loses its handle). Null for a type without a host object; a thread block binds only its own
  // thread.
  static object_ref<XObject> ObjectFromGuestHeader(KernelState* kernel_state, void* header,
                                                   int32_t type = -1);
  // The same as a typed reference: null unless the object is of T's type (a semaphore's header
  // asked for as an event, say).
  template <typename T>
  static object_ref<T> ObjectFromGuestHeaderAs(KernelState* kernel_state, void* header,
                                               int32_t type = -1) {
    object_ref<XObject> object = ObjectFromGuestHeader(kernel_state, header, type);
    if (!object || object->type() != T::kObjectType)
      return nullptr;
    return object_ref<T>(static_cast<T*>(object.release()));
  }

  // Drops the handle of the object bound from this very header (not a thread's block, not a
  // record an object made for itself), so that initialising the header again makes a new object
  // and leaves no old one registered. Waiters holding the old object keep it alive.
  static void ReleaseBindingOf(KernelState* kernel_state, void* header);

  // A lock-free header look-up in progress on the calling thread. Inside one, an object that
  // PeekBoundObject found is not freed (its last Release waits for the scope to end), so it may
  // be used without a reference. A scope is short: it never waits on anything but the host
  // dispatcher's own lock, never takes the global critical region and never frees an object.
  // Scopes nest. `entered()` is false when no reader slot was left for the thread (then use
  // ObjectFromGuestHeader).
  class BindingReadScope {
   public:
    BindingReadScope();
    ~BindingReadScope();
    BindingReadScope(const BindingReadScope&) = delete;
    BindingReadScope& operator=(const BindingReadScope&) = delete;
    bool entered() const { return entered_; }

   private:
    bool entered_ = false;
  };
  // Inside a BindingReadScope: the object a header's binding names when it is of the header's
  // kind (`type` -1: the header's own byte) and bound from this very header, read with acquire
  // loads and no lock; null otherwise (nothing bound, another kind, a copied or stale binding).
  static XObject* PeekBoundObject(KernelState* kernel_state, void* header, int32_t type = -1);

  // Milliseconds of a guest time-out as the waits use them: null waits without limit; a negative
  // value is relative, a positive one an absolute guest system time (polled once when it has
  // passed, as 0 is). Counts of 2^32 ms and more saturate; then the guest clock's scale applies.
  static uint64_t TimeoutMillis(const int64_t* timeout);
  // A relative 100-ns count as whole milliseconds (rounded down), saturated to 32 bits, scaled.
  static uint64_t RelativeMillis(uint64_t ticks);

  // The host object waits act on; none by default.
  virtual thread::WaitHandle* GetWaitHandle() { return nullptr; }

 protected:
  // Runs after a guest wait on the object was satisfied.
  virtual void WaitCallback() {}

  // Allocates a zeroed guest record of `size` bytes from the system heap, binds its dispatcher
  // header to this object and keeps it as the guest object (freed with the object). Returns the
  // host address or null.
  uint8_t* CreateNative(uint32_t size);
  // Binds an existing guest header (host pointer) to this object: magic at +8, handle at +12.
  void SetNativePointer(void* header, uint32_t guest_address);
  void set_name(std::string name) { name_ = std::move(name); }
  // Keeps `guest_address` as the guest object without binding a header; `owned` frees it with the
  // object.
  void set_guest_object(uint32_t guest_address, bool owned) {
    allocated_guest_object_ = owned;
    guest_object_.store(guest_address, std::memory_order_release);
  }

  KernelState* kernel_state_;

 private:
  std::atomic<int32_t> pointer_ref_count_{1};
  Type type_;
  // The status of a wait on one object: the hook and 0, 0xC0, 0x102 after a yield, or 0x80.
  static X_STATUS SingleWaitStatus(thread::WaitResult result, XObject* waited);

  friend class util::ObjectTable;
  // Under the global critical region.
  void AddHandleLocked(X_HANDLE handle);
  void RemoveHandleLocked(X_HANDLE handle);

  std::vector<X_HANDLE> handles_;
  std::atomic<X_HANDLE> first_handle_{0};
  std::string name_;
  std::atomic<uint32_t> guest_object_{0};
  bool allocated_guest_object_ = false;
  // Entered in the object table at some point, so a lock-free header look-up may still hold it.
  std::atomic<bool> published_{false};
};

template <typename T>
void object_ref<T>::RetainBase(void* value) noexcept {
  if (value)
    static_cast<XObject*>(value)->Retain();
}
template <typename T>
void object_ref<T>::ReleaseBase(void* value) noexcept {
  if (value)
    static_cast<XObject*>(value)->Release();
}

}  // namespace qov::system
