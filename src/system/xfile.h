#pragma once

// An open file as the guest sees it: a kernel object (type 3) around a file the virtual file
// system opened, with the current position, a host event that completions signal and the state
// of a directory query (its pattern and index).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/wildcard.h"
#include "system/xobject.h"

namespace qov::filesystem {
class File;
}
namespace qov::thread {
class Event;
}

namespace qov::system {

class XIOCompletion;

class XFile : public XObject {
 public:
  static constexpr Type kObjectType = Type::kFile;
  // The offset of a transfer at the current position: outside the 64-bit values, every one of
  // which a guest can ask for (an overlapped record holds all 64 bits).
  static constexpr std::optional<uint64_t> kUseCurrentPosition = std::nullopt;

  // Takes ownership of `file`.
  XFile(KernelState* kernel_state, std::unique_ptr<filesystem::File> file, bool synchronous);
  ~XFile() override;

  filesystem::File* file() const { return file_.get(); }
  bool is_synchronous() const { return synchronous_; }
  string::WildcardPattern& find_pattern() { return find_pattern_; }
  uint64_t& find_index() { return find_index_; }

  uint64_t position() const;
  void set_position(uint64_t position);

  // Binds a completion port: every later transfer that completes (a read with
  // `notify_completion`, every write) posts one entry {key, APC context, status, byte count} to
  // each bound port, in binding order. The file holds a reference on the port.
  void BindCompletionPort(object_ref<XIOCompletion> port, uint32_t key);

  // Reads `length` bytes at `at` (the current position when empty) into guest memory at `buffer`: 0xC0000005, before any host
  // call and with the position unchanged, when any page of the buffer is not committed and
  // writable; the file's status otherwise (0xC0000011 at the end of the file). The bytes reach
  // guest memory through Memory::WriteFromHost, so the write watches of physical memory see
  // them. The position advances by the bytes read; with `notify_completion` the bound ports get
  // their entries and the object's event is set.
  X_STATUS Read(uint32_t buffer, uint32_t length, std::optional<uint64_t> at,
                uint32_t* out_bytes_read, uint32_t apc_context, bool notify_completion = true);
  // The same for writing, from a buffer whose pages are all committed and readable; the bound
  // ports get their entries and the event is set on completion. A write that fails part-way (a
  // full device) reports the bytes that reached the file with its status, and the position
  // moves past them.
  X_STATUS Write(uint32_t buffer, uint32_t length, std::optional<uint64_t> at,
                 uint32_t* out_bytes_written, uint32_t apc_context);
  // 0xC0000022 without write access.
  X_STATUS SetLength(uint64_t length);

  thread::WaitHandle* GetWaitHandle() override;

 private:
  // The guest range lies in one heap and every page of it is committed, writable when the host
  // writes into it (a read from the file), readable otherwise.
  bool GuestRangeUsable(uint32_t buffer, uint32_t length, bool for_host_write) const;
  // Posts a transfer's entry to every bound port; under mutex_.
  void NotifyCompletionPortsLocked(uint32_t apc_context, X_STATUS status, uint32_t bytes);

  struct BoundPort {
    object_ref<XIOCompletion> port;
    uint32_t key;
  };

  std::unique_ptr<filesystem::File> file_;
  bool synchronous_;
  mutable std::mutex mutex_;
  uint64_t position_ = 0;
  std::unique_ptr<thread::Event> event_;
  string::WildcardPattern find_pattern_;
  uint64_t find_index_ = 0;
  std::vector<BoundPort> completion_ports_;
};

}  // namespace qov::system
