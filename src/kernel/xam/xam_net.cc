// The network exports: IPv4 sockets over the host socket layer, the Winsock event and last-error
// exports, the console network stack's fixed answers (XNet), and the stubs of the rest of the
// network family.
//
// A guest socket is the handle of an XSocket (system/xsocket.h); every export that takes one
// holds a reference for the whole call, so another thread closing the handle never frees the
// object under it. The socket exports take a caller-type value in r3 and their arguments from r4
// on (the last-error, event, address-text and set-membership exports from r3). Failures leave
// Winsock numbers in the calling guest thread's last-error word.
//
// Guest buffers and lengths are outside input: every range is checked as readable (data sent,
// option values, records read) or writable (data received, records written) guest memory before
// the host sees it, and fails with 10014 otherwise. Receives reach guest memory through the
// host-write path, so a watched page sees the bytes as guest stores.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/socket.h"
#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"
#include "kernel/xboxkrnl/xboxkrnl_rtl.h"
#include "kernel/xboxkrnl/xboxkrnl_threading.h"
#include "system/guest_range.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/system_block_set.h"
#include "system/thread_state.h"
#include "system/xevent.h"
#include "system/xsocket.h"
#include "system/xthread.h"

namespace qov::kernel::xam {

using system::XSocket;

namespace {

// One value serves both kinds of failure: read as signed it is -1, the answer of calls that return
// a status or a byte count, and as unsigned it is the invalid handle that socket and accept fail
// with.
constexpr uint32_t kSocketError = 0xFFFFFFFF;
// The guest's address record and the host's sockaddr_in have this same size, which lets
// WriteSockaddr copy the host structure whole before it corrects the family.
constexpr uint32_t kSockaddrSize = 16;
// Capacity of a guest set: with its leading count word the record takes 4 + 4 * 64 = 260 bytes.
// The multiple-event wait uses the same number as its limit on handles.
constexpr uint32_t kFdSetEntries = 64;
// A handle word with this value ends a set early in select, whatever the count says.
constexpr uint32_t kFdSetEnd = 0xFFFFFFFF;
constexpr uint16_t kFamilyInet = 2;
// An alerted wait ends with this status; the event wait goes round again on it instead of handing
// it to the title.
constexpr X_STATUS kStatusAlerted = 0x101;

// Fails a call with a Winsock (or Win32) error number.
uint32_t Fail(uint32_t error) {
  // A socket call that succeeds never comes here, so the number of an earlier failure stays in the
  // last-error word. A title has to look at the result first.
  SetCallerLastError(error);
  return kSocketError;
}
// Fails a call with the host layer's error of the call just made.
uint32_t FailHost() {
  // Must follow the failing host call directly, since another host call in between could replace
  // the error. select, which has work to do before it can fail, saves the number itself.
  return Fail(static_cast<uint32_t>(net::LastError()));
}

uint32_t StatusError(X_STATUS status) {
  return xboxkrnl::qovRtlNtStatusToDosError(status);
}

// The returned reference keeps the object alive while a call blocks and another thread closes the
// handle, so callers hold it in a local until they return. A look-up that finds no socket gives
// null, which the exports working on one socket answer as "not a socket".
system::object_ref<XSocket> LookupSocket(uint32_t handle) {
  system::KernelState* kernel = CallingKernelState();
  return kernel ? kernel->object_table()->LookupObject<XSocket>(handle) : nullptr;
}

// An empty transfer touches nothing; any other takes the address space's range check.
bool Readable(uint32_t address, uint64_t length) {
  // The length is 64 bits wide so that callers can pass count * 8 or count * 4 without the product
  // wrapping. A length of 0 passes with whatever address, so a title may transfer nothing without
  // having a buffer.
  return length == 0 || runtime::IsGuestRangeReadable(address, length);
}
bool Writable(uint32_t address, uint64_t length) {
  return length == 0 || runtime::IsGuestRangeWritable(address, length);
}

// A guest X_SOCKADDR_IN to the host's: 0 or the Winsock error. The family goes to host order,
// port and address stay in network order; the padding is zero unless `keep_padding`.
uint32_t ReadSockaddr(const ppc_ptr_t& record, uint32_t length, bool keep_padding,
                      sockaddr_in* out) {
  // A length above 16 is accepted and the bytes past the record are ignored. No byte is read, not
  // even the family, until the range is known to be readable.
  if (!record || length < kSockaddrSize || !Readable(record.guest_address(), kSockaddrSize))
    return net::kWsaEfault;
  const uint8_t* bytes = static_cast<const uint8_t*>(static_cast<void*>(record));
  if (LoadBE16(bytes) != kFamilyInet)
    return net::kWsaEafnosupport;
  *out = sockaddr_in{};
  // For a record that starts 00 02 0B B8 7F 00 00 01 the family reads as 2, while the port (3000)
  // and the loopback address are copied byte for byte, because the host structure keeps both in
  // network order too.
  out->sin_family = AF_INET;
  std::memcpy(&out->sin_port, bytes + 2, 2);
  std::memcpy(&out->sin_addr, bytes + 4, 4);
  // Without the flag the zeros from the reset above stand. connect is the one caller that sets it.
  if (keep_padding)
    std::memcpy(out->sin_zero, bytes + 8, 8);
  return 0;
}

// The host's address into a guest record: family big-endian, then the bytes from offset 2 on, at
// most `limit` bytes in all.
void WriteSockaddr(uint8_t* record, const sockaddr_in& address, uint32_t limit, bool zero_padding) {
  // Built in a local first, so that a short `limit` cuts the finished record: with a limit of 8
  // the guest gets family, port and address but no padding, and its memory past that keeps its
  // contents.
  uint8_t bytes[kSockaddrSize];
  std::memcpy(bytes, &address, kSockaddrSize);
  // Replaces the host-order family that came with the copy: on a little-endian host the bytes 02
  // 00 become 00 02. Port and address are in network order already.
  StoreBE16(bytes, address.sin_family);
  if (zero_padding)
    std::memset(bytes + 8, 0, 8);
  std::memcpy(record, bytes, std::min(limit, kSockaddrSize));
}

// The receive range, at most what one host call can answer.
uint32_t ReceiveLength(uint32_t length) {
  // The results are signed and negative means failure, so a request of 0x80000000 bytes is cut to
  // 0x7FFFFFFF. The send exports use the same cap; a caller sees how much was moved from the count
  // returned.
  return std::min<uint32_t>(length, INT32_MAX);
}

}  // namespace

// ---- Start-up and the last error ----------------------------------------------------------------

uint32_t NetDll_WSAStartup_entry(ppc_u32_t, ppc_u16_t version, ppc_ptr_t data) {
  net::StartupData startup;
  const int result = net::Startup(version, &startup);
  // The record's fields as the guest lays them out; bytes 260, 389 and 394 on stay untouched.
  if (data && Writable(data.guest_address(), 394)) {
    // Written field by field because offsets and byte order are the guest's: the numbers go in
    // big-endian, the two texts as 256 and 128 raw bytes, each followed by one byte that is left
    // alone.
    uint8_t* record = static_cast<uint8_t*>(static_cast<void*>(data));
    StoreBE16(record + 0, startup.version);
    StoreBE16(record + 2, startup.high_version);
    std::memcpy(record + 4, startup.description, 256);
    std::memcpy(record + 261, startup.system_status, 128);
    StoreBE16(record + 390, startup.max_sockets);
    StoreBE16(record + 392, startup.max_datagram);
  }
  // Start-up reports its error number as the result itself; the last-error word is not used for
  // it.
  return static_cast<uint32_t>(result);
}
QOV_EXPORT(NetDll_WSAStartup);

// The host layer needs no cleaning up, and sockets keep working.
uint32_t NetDll_WSACleanup_entry() {
  return 0;
}
QOV_EXPORT(NetDll_WSACleanup);

uint32_t NetDll_WSAGetLastError_entry() {
  // Without a current guest thread there is no last-error word to read, and the answer is the same
  // as for no error.
  system::XThread* thread = system::XThread::GetCurrentThread();
  return thread ? thread->last_error() : 0;
}
QOV_EXPORT(NetDll_WSAGetLastError);

void NetDll_WSASetLastError_entry(ppc_u32_t error) {
  SetCallerLastError(error);
}
QOV_EXPORT(NetDll_WSASetLastError);

// ---- Sockets ------------------------------------------------------------------------------------

namespace {

// The console's sockets are IPv4 streams over TCP and datagrams over UDP (or over its secure
// transport, protocol 254); nothing else reaches the host, whose other families and types (local,
// netlink, packet and raw sockets) a title has no business opening.
uint32_t SocketKindError(uint32_t family, uint32_t type, uint32_t protocol) {
  // The checks run family, type, protocol, and the first mismatch decides the error: family 2 with
  // type 3 fails for its type whatever the protocol is. Protocol 0 leaves the choice to the type.
  constexpr uint32_t kStream = 1, kDatagram = 2;
  if (family != kFamilyInet)
    return net::kWsaEafnosupport;
  if (type == kStream)
    return protocol == 0 || protocol == IPPROTO_TCP ? 0 : net::kWsaEprotonosupport;
  // Protocol 254 is accepted here only; a stream that asks for it was refused above.
  if (type == kDatagram) {
    return protocol == 0 || protocol == IPPROTO_UDP || protocol == XSocket::kProtocolVdp
               ? 0
               : net::kWsaEprotonosupport;
  }
  return net::kWsaEsocktnosupport;
}

}  // namespace

uint32_t NetDll_socket_entry(ppc_u32_t, ppc_u32_t family, ppc_u32_t type, ppc_u32_t protocol) {
  // Refused before an object exists, so this path has no handle to give back.
  if (const uint32_t error = SocketKindError(family, type, protocol))
    return Fail(error);
  system::KernelState* kernel = CallingKernelState();
  // The object has its handle from construction on. This local reference ends with the call, and
  // from then on the handle is what keeps an opened socket alive for the guest.
  auto socket = system::object_ref<XSocket>(new XSocket(kernel));
  const X_STATUS status =
      socket->Initialize(static_cast<int>(family.value()), static_cast<int>(type.value()),
                         static_cast<int>(protocol.value()));
  if (XFailed(status)) {
    // The handle the object got when it was made goes too, not only the creation reference.
    socket->ReleaseHandle();
    return Fail(StatusError(status));
  }
  return socket->handle();
}
QOV_EXPORT(NetDll_socket);

uint32_t NetDll_closesocket_entry(ppc_u32_t, ppc_u32_t handle) {
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  // Closing comes first because other threads may hold references in the middle of a call:
  // releasing the handle alone would leave the socket open until the last of them returned. The
  // local reference keeps the object valid through both steps.
  socket->Close();
  socket->ReleaseHandle();
  return 0;
}
QOV_EXPORT(NetDll_closesocket);

int32_t NetDll_shutdown_entry(ppc_u32_t, ppc_u32_t handle, ppc_s32_t how) {
  auto socket = LookupSocket(handle);
  // The cast turns Fail's 0xFFFFFFFF into -1, since this export's result is signed.
  if (!socket)
    return static_cast<int32_t>(Fail(net::kWsaEnotsock));
  if (socket->Shutdown(how) != 0)
    return static_cast<int32_t>(FailHost());
  return 0;
}
QOV_EXPORT(NetDll_shutdown);

uint32_t NetDll_setsockopt_entry(ppc_u32_t, ppc_u32_t handle, ppc_u32_t level, ppc_u32_t option,
                                 ppc_ptr_t value, ppc_u32_t length) {
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  if (!Readable(value.guest_address(), length))
    return Fail(net::kWsaEfault);
  // The value goes down as the guest laid it out, byte order included; nothing is converted at
  // this level, so SetOption has to know that it receives guest bytes.
  if (socket->SetOption(level, option, static_cast<const uint8_t*>(static_cast<void*>(value)),
                        length) != 0) {
    // A refused option is reported as a general failure, as a refused ioctl command is, not with
    // the host's own number as in bind or shutdown.
    return Fail(StatusError(X_STATUS_UNSUCCESSFUL));
  }
  return 0;
}
QOV_EXPORT(NetDll_setsockopt);

// The argument word lies big-endian in guest memory; the host layer takes it in host order.
uint32_t NetDll_ioctlsocket_entry(ppc_u32_t, ppc_u32_t handle, ppc_u32_t command,
                                  ppc_pu32_t argument) {
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  // Write access is asked for up front because the word is input and output at once: after the
  // host has carried out the command it would be too late to refuse the call.
  if (!Writable(argument.guest_address(), 4))
    return Fail(net::kWsaEfault);
  uint32_t word = *argument;
  // The host works on a local copy, so a failed command leaves the guest's word as it was.
  if (socket->IOControl(command, &word) != 0)
    return Fail(StatusError(X_STATUS_UNSUCCESSFUL));
  *argument = word;
  return 0;
}
QOV_EXPORT(NetDll_ioctlsocket);

// Bind and connect: the socket, then the guest's record, then the host call.
template <typename Call>
uint32_t CallWithAddress(uint32_t handle, const ppc_ptr_t& name, uint32_t length, bool keep_padding,
                         Call call) {
  // The order decides which error a title sees when several things are wrong: a bad handle wins
  // over a bad record, and the host is called only when both have passed.
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  sockaddr_in address;
  if (const uint32_t error = ReadSockaddr(name, length, keep_padding, &address))
    return Fail(error);
  if (call(*socket, address) != 0)
    return FailHost();
  return 0;
}

uint32_t NetDll_bind_entry(ppc_u32_t, ppc_u32_t handle, ppc_ptr_t name, ppc_u32_t length) {
  return CallWithAddress(handle, name, length, false, [](XSocket& socket, const sockaddr_in& a) {
    // The host gets the size of its own structure, not the length the guest gave, which may be
    // larger.
    return socket.Bind(a, sizeof(a));
  });
}
QOV_EXPORT(NetDll_bind);

// The padding goes to the host as the guest wrote it.
uint32_t NetDll_connect_entry(ppc_u32_t, ppc_u32_t handle, ppc_ptr_t name, ppc_u32_t length) {
  return CallWithAddress(handle, name, length, true, [](XSocket& socket, const sockaddr_in& a) {
    return socket.Connect(a, sizeof(a));
  });
}
QOV_EXPORT(NetDll_connect);

uint32_t NetDll_listen_entry(ppc_u32_t, ppc_u32_t handle, ppc_s32_t backlog) {
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  if (socket->Listen(backlog) != 0)
    return FailHost();
  return 0;
}
QOV_EXPORT(NetDll_listen);

uint32_t NetDll_accept_entry(ppc_u32_t, ppc_u32_t handle, ppc_ptr_t peer, ppc_pu32_t length) {
  // The pointers are looked at before the handle, so a null peer record fails with 10014 even when
  // the handle is bad as well.
  if (!peer)
    return Fail(net::kWsaEfault);
  if (!length || !Writable(length.guest_address(), 4))
    return Fail(net::kWsaEfault);
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  // The length word is read once, and this value serves both the check and the write. A length of
  // 100 becomes 16; a length of 8 still lets family, port and address through.
  const uint32_t limit = std::min<uint32_t>(*length, kSockaddrSize);
  if (!Writable(peer.guest_address(), limit))
    return Fail(net::kWsaEfault);
  // Whatever can be refused has been refused by now. Once the host accepts, the connection has
  // left the listening queue, and failing the call after that would lose it.
  sockaddr_in address{};
  uint32_t address_length = 0;
  system::object_ref<XSocket> accepted = socket->Accept(&address, &address_length);
  if (!accepted)
    return FailHost();
  // The record is cut to `limit`, but the length word then gets the address's size as the host
  // layer reported it, which can be more than was written.
  WriteSockaddr(static_cast<uint8_t*>(static_cast<void*>(peer)), address, limit, false);
  *length = address_length;
  return accepted->handle();
}
QOV_EXPORT(NetDll_accept);

// Works in three passes: the sockets of all three sets are gathered into one host list, the host
// waits on it, and the sets are rewritten from the result. `entries` follows the order in which
// handles were listed, set by set, and the last pass walks it with one running index, so an entry
// may only be pushed together with its partner in `listed`.
int32_t NetDll_select_entry(ppc_u32_t, ppc_s32_t, ppc_ptr_t read_set, ppc_ptr_t write_set,
                            ppc_ptr_t except_set, ppc_ptr_t timeout) {
  // Holds the reference across the wait, during which another thread may close the handle, and the
  // guest's handle value, which is needed to write the set back.
  struct Listed {
    system::object_ref<XSocket> socket;
    uint32_t handle;
  };
  const ppc_ptr_t* sets[3] = {&read_set, &write_set, &except_set};
  const uint8_t kinds[3] = {net::kSelectRead, net::kSelectWrite, net::kSelectExcept};
  std::vector<Listed> listed[3];
  std::vector<net::SelectEntry> entries;
  for (int s = 0; s < 3; ++s) {
    const ppc_ptr_t& set = *sets[s];
    if (!set)
      continue;
    // The whole record is read and rewritten.
    if (!Writable(set.guest_address(), 4 + 4 * kFdSetEntries))
      return static_cast<int32_t>(Fail(net::kWsaEfault));
    const uint8_t* bytes = static_cast<const uint8_t*>(static_cast<void*>(set));
    // A larger count is cut to 64, which keeps the reads below inside the range just checked.
    const uint32_t count = std::min(LoadBE32(bytes), kFdSetEntries);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t handle = LoadBE32(bytes + 4 + 4 * i);
      if (handle == kFdSetEnd)
        break;
      // A handle that names no socket takes no part in the wait and so drops out of the rewritten
      // set.
      if (auto socket = LookupSocket(handle)) {
        // The entry has to be built before the reference moves into `listed`, because `socket` is
        // empty afterwards. A socket named in two sets gets two entries, one of each kind.
        entries.push_back(net::SelectEntry{socket->host_socket(), kinds[s], 0, socket->connecting(),
                                           socket->closed_flag(), socket->close_event()});
        listed[s].push_back(Listed{std::move(socket), handle});
      }
    }
  }
  // The value for a call without a timeout record. A record can never produce it, because its sum
  // is clamped at 0.
  int64_t timeout_us = -1;
  if (timeout) {
    if (!Readable(timeout.guest_address(), 8))
      return static_cast<int32_t>(Fail(net::kWsaEfault));
    const uint8_t* bytes = static_cast<const uint8_t*>(static_cast<void*>(timeout));
    // Seconds and microseconds are scaled from guest to host time as a pair and joined afterwards.
    // If scaling leaves 1 and 500000 as they are, the wait is 1500000 microseconds. The 64-bit
    // product matters for long waits: 2148 seconds would already overflow 32 bits.
    int32_t seconds = static_cast<int32_t>(LoadBE32(bytes));
    int32_t micros = static_cast<int32_t>(LoadBE32(bytes + 4));
    Clock::ScaleGuestDurationTimeval(&seconds, &micros);
    timeout_us = std::max<int64_t>(int64_t{seconds} * 1'000'000 + micros, 0);
  }
  const int result = net::Select(entries, timeout_us);
  // Saved at once, because the rewriting below could run host calls that replace it before the
  // failure is reported.
  const int error = net::LastError();
  // Every given set is rewritten: the ready sockets in list order, a failed call leaving none.
  size_t index = 0;
  for (int s = 0; s < 3; ++s) {
    if (!*sets[s])
      continue;
    uint8_t* bytes = static_cast<uint8_t*>(static_cast<void*>(*sets[s]));
    uint32_t kept = 0;
    for (const Listed& item : listed[s]) {
      // The index moves on for each listed socket, ready or not, and carries over from one set to
      // the next; skipping one would pair the remaining sockets with the wrong entries.
      const net::SelectEntry& entry = entries[index++];
      // The entry took the connecting mark along from the socket. When it comes back without the
      // mark, the socket's own is cleared; while it is still marked, the socket is left alone.
      if (!entry.connecting)
        item.socket->set_connecting(false);
      // Ready handles are packed to the front: in a set of three with only the second ready, that
      // handle goes to offset 4 and the count becomes 1. Overwriting in place loses nothing, since
      // the handles come from `listed` and not from the record.
      if (result > 0 && entry.ready)
        StoreBE32(bytes + 4 + 4 * kept++, item.handle);
    }
    StoreBE32(bytes, kept);
  }
  if (result < 0)
    return static_cast<int32_t>(Fail(static_cast<uint32_t>(error)));
  return result;
}
QOV_EXPORT(NetDll_select);

uint32_t NetDll___WSAFDIsSet_entry(ppc_u32_t handle, ppc_ptr_t set) {
  if (!set || !Readable(set.guest_address(), 4))
    return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(static_cast<void*>(set));
  const uint32_t count = std::min(LoadBE32(bytes), kFdSetEntries);
  // A second check, because the count has to be read before the size is known: 2 handles need 12
  // bytes. Only the entries in use must be readable, where select asks for the full 260 bytes. An
  // unreadable set answers "not a member" and sets no error.
  if (!Readable(set.guest_address(), 4 + 4 * count))
    return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (LoadBE32(bytes + 4 + 4 * i) == handle)
      return 1;
  }
  return 0;
}
QOV_EXPORT(NetDll___WSAFDIsSet);

uint32_t NetDll_recv_entry(ppc_u32_t, ppc_u32_t handle, ppc_ptr_t buffer, ppc_u32_t length,
                           ppc_u32_t flags) {
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  const uint32_t size = ReceiveLength(length);
  if (!Writable(buffer.guest_address(), size))
    return Fail(net::kWsaEfault);
  // Recv is given the guest address, not a host pointer, so that it can store through the
  // host-write path. The send exports only read guest memory and pass the data directly.
  const int result = socket->Recv(buffer.guest_address(), size, flags);
  return result < 0 ? FailHost() : static_cast<uint32_t>(result);
}
QOV_EXPORT(NetDll_recv);

uint32_t NetDll_recvfrom_entry(ppc_u32_t, ppc_u32_t handle, ppc_ptr_t buffer, ppc_u32_t length,
                               ppc_u32_t flags, ppc_ptr_t from, ppc_pu32_t from_length) {
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  const uint32_t size = ReceiveLength(length);
  // All three ranges are checked before anything is received: a datagram taken from the host is
  // gone, and refusing the sender's record afterwards would lose it. That record and its length
  // word are optional independently of each other.
  if (!Writable(buffer.guest_address(), size) ||
      (from && !Writable(from.guest_address(), kSockaddrSize)) ||
      (from_length && !Writable(from_length.guest_address(), 4))) {
    return Fail(net::kWsaEfault);
  }
  sockaddr_in address{};
  uint32_t address_length = sizeof(address);
  const int result =
      socket->RecvFrom(buffer.guest_address(), size, flags, &address, &address_length);
  if (result < 0)
    return FailHost();
  // The guest finds zeros in the padding here, while accept passes on the host's bytes.
  if (from)
    WriteSockaddr(static_cast<uint8_t*>(static_cast<void*>(from)), address, kSockaddrSize, true);
  if (from_length)
    *from_length = address_length;
  return static_cast<uint32_t>(result);
}
QOV_EXPORT(NetDll_recvfrom);

uint32_t NetDll_send_entry(ppc_u32_t, ppc_u32_t handle, ppc_ptr_t data, ppc_u32_t length,
                           ppc_u32_t flags) {
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  const uint32_t size = ReceiveLength(length);
  if (!Readable(data.guest_address(), size))
    return Fail(net::kWsaEfault);
  const int result = socket->Send(data, size, flags);
  return result < 0 ? FailHost() : static_cast<uint32_t>(result);
}
QOV_EXPORT(NetDll_send);

uint32_t NetDll_sendto_entry(ppc_u32_t, ppc_u32_t handle, ppc_ptr_t data, ppc_u32_t length,
                             ppc_u32_t flags, ppc_ptr_t to, ppc_u32_t to_length) {
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  const uint32_t size = ReceiveLength(length);
  if (!Readable(data.guest_address(), size))
    return Fail(net::kWsaEfault);
  // Filled in only when a destination is given. Without one the host gets a null address, which
  // sends to the connected peer, and this variable is not read.
  sockaddr_in address;
  if (to) {
    if (const uint32_t error = ReadSockaddr(to, to_length, false, &address))
      return Fail(error);
  }
  const int result = socket->SendTo(data, size, flags, to ? &address : nullptr, sizeof(address));
  return result < 0 ? FailHost() : static_cast<uint32_t>(result);
}
QOV_EXPORT(NetDll_sendto);

// One host sendmsg over the checked guest ranges: nothing is copied and nothing sized by the
// guest is allocated beyond the piece list, which the host's own limit bounds.
uint32_t NetDll_WSASendTo_entry(ppc_u32_t, ppc_u32_t handle, ppc_ptr_t buffers, ppc_u32_t count,
                                ppc_u32_t, ppc_u32_t flags, ppc_ptr_t to, ppc_u32_t to_length) {
  auto socket = LookupSocket(handle);
  if (!socket)
    return Fail(net::kWsaEnotsock);
  // The limit is applied before the piece list is sized by the count. In the guest's array each
  // buffer takes 8 bytes, a big-endian length followed by an address, so 3 buffers need 24
  // readable bytes.
  if (count > net::kMaxGatherBuffers)
    return Fail(net::kWsaEnobufs);
  if (!Readable(buffers.guest_address(), uint64_t{count} * 8))
    return Fail(net::kWsaEfault);
  memory::Memory* memory = CallingKernelState()->memory();
  std::vector<net::Piece> pieces(count);
  const uint8_t* array = static_cast<const uint8_t*>(static_cast<void*>(buffers));
  for (uint32_t i = 0; i < count; ++i) {
    // Each word is read once into a local, so the range that is checked is the range that is sent,
    // even if another guest thread rewrites the array meanwhile.
    const uint32_t length = LoadBE32(array + 8 * i);
    const uint32_t address = LoadBE32(array + 8 * i + 4);
    if (!Readable(address, length))
      return Fail(net::kWsaEfault);
    // The address of an empty buffer is never translated: the check above lets it pass with
    // whatever value it has, and it may lie outside guest memory.
    pieces[i] = net::Piece{length ? memory->GuestToHost(address) : nullptr, length};
  }
  sockaddr_in address;
  if (to) {
    if (const uint32_t error = ReadSockaddr(to, to_length, false, &address))
      return Fail(error);
  }
  // Success answers 0 here, not the number of bytes as in send and sendto.
  if (socket->SendPieces(pieces, flags, to ? &address : nullptr, sizeof(address)) < 0)
    return FailHost();
  return 0;
}
QOV_EXPORT(NetDll_WSASendTo);

// Overlapped receives are not provided: the call fails and touches nothing.
uint32_t NetDll_WSARecvFrom_entry() {
  return kSocketError;
}
QOV_EXPORT(NetDll_WSARecvFrom);

uint32_t NetDll_inet_addr_entry(ppc_str_t text) {
  if (!text)
    return 0xFFFFFFFF;
  // The text up to its terminator, read only while readable; a dotted address is short.
  char copy[64];
  // The length is not known in advance, so each character's address is checked on its own; a text
  // that ends just before unreadable memory is still accepted. The copy takes at most 63
  // characters, and a longer text is cut there before it is parsed.
  size_t length = 0;
  const uint32_t start = text.guest_address();
  for (; length < sizeof(copy) - 1; ++length) {
    if (!Readable(start + length, 1))
      return 0xFFFFFFFF;
    copy[length] = text[length];
    if (copy[length] == 0)
      break;
  }
  // Needed when the loop ends because the copy is full; after an ordinary end it rewrites the
  // terminator already there.
  copy[length] = 0;
  if (length == 0)
    return 0;
  const in_addr_t address = inet_addr(copy);
  // inet_addr answers in network order, while the guest expects the number a big-endian processor
  // would load from those bytes: the loopback address becomes 0x7F000001. The all-ones broadcast
  // address gives the same answer as a text that does not parse.
  return address == INADDR_NONE ? 0xFFFFFFFF : ntohl(address);
}
QOV_EXPORT(NetDll_inet_addr);

// ---- Winsock events -----------------------------------------------------------------------------

uint32_t NetDll_WSACreateEvent_entry() {
  // The guest holds the event through its handle, which WSACloseEvent releases; this local
  // reference ends with the call.
  auto event = system::object_ref<system::XEvent>(new system::XEvent(CallingKernelState()));
  event->Initialize(true, false);
  return event->handle();
}
QOV_EXPORT(NetDll_WSACreateEvent);

namespace {
// The event exports' answer: 1, or 0 with the status's Win32 code as the last error.
uint32_t EventResult(X_STATUS status) {
  // These exports answer true or false, so they cannot go through Fail: its 0xFFFFFFFF would read
  // as success.
  if (XFailed(status)) {
    SetCallerLastError(StatusError(status));
    return 0;
  }
  return 1;
}
}  // namespace

uint32_t NetDll_WSACloseEvent_entry(ppc_u32_t handle) {
  return EventResult(CallingKernelState()->object_table()->ReleaseHandle(handle));
}
QOV_EXPORT(NetDll_WSACloseEvent);

uint32_t NetDll_WSASetEvent_entry(ppc_u32_t handle) {
  return EventResult(xboxkrnl::qovNtSetEvent(handle, nullptr));
}
QOV_EXPORT(NetDll_WSASetEvent);

uint32_t NetDll_WSAResetEvent_entry(ppc_u32_t handle) {
  return EventResult(xboxkrnl::qovNtClearEvent(handle));
}
QOV_EXPORT(NetDll_WSAResetEvent);

uint32_t NetDll_WSAWaitForMultipleEvents_entry(ppc_u32_t count, ppc_ptr_t handles,
                                               ppc_u32_t wait_all, ppc_u32_t timeout_ms,
                                               ppc_u32_t alertable) {
  if (count > kFdSetEntries)
    return Fail(kErrorInvalidParameter);
  // With a count of 0 the array is not looked at here, and the wait call decides the outcome.
  if (count > 0 && (!handles || !Readable(handles.guest_address(), uint64_t{count} * 4)))
    return Fail(kErrorInvalidParameter);
  // NT timeouts count units of 100 nanoseconds, negative for a wait relative to now: 5 ms becomes
  // -50000. The all-ones value means no limit and is passed as a null pointer below instead.
  const int64_t timeout = -10000 * int64_t{timeout_ms.value()};
  X_STATUS status;
  do {
    // NT's wait type runs against the guest's flag: 0 waits for all objects and 1 for any one, so
    // a true `wait_all` has to become 0.
    status = xboxkrnl::qovNtWaitForMultipleObjectsEx(
        count, static_cast<const uint8_t*>(static_cast<void*>(handles)), wait_all ? 0 : 1, 1,
        alertable, timeout_ms == 0xFFFFFFFF ? nullptr : &timeout);
  } while (status == kStatusAlerted);
  // Ordinary ends of a wait pass through unchanged: the index of the signalled event, or 0x102 for
  // a time-out, which is Winsock's number for it as well. From 0x40000000 up the status counts as
  // a failure.
  if (status < 0x40000000)
    return status;
  return Fail(StatusError(status));
}
QOV_EXPORT(NetDll_WSAWaitForMultipleEvents);

// ---- XNet ---------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kXnAddrSize = 36;
constexpr uint32_t kStartupParamsSize = 13;
constexpr uint32_t kDnsResultSize = 40;
constexpr uint32_t kQosResultSize = 32;

// The process's state of the XNet exports. Never destroyed: guest threads may still call them
// while the process exits, after the static destructors have run.
struct XNetState {
  std::mutex mutex;  // guards the parameters; held for a copy only
  uint8_t startup_params[kStartupParamsSize] = {};
  // The answer blocks handed out and not yet released, per kind.
  system::SystemBlockSet dns_blocks;
  system::SystemBlockSet qos_blocks;
};

XNetState& State() {
  // Built on the first call, and exactly once even when several threads arrive together, as the
  // language guarantees for a local static.
  static XNetState* const state = new XNetState();
  return *state;
}

// Allocates a look-up's answer block, sets the event and answers 0.
uint32_t AnswerLookup(uint32_t event_handle, ppc_pu32_t out_block, uint32_t size,
                      system::SystemBlockSet XNetState::*blocks, uint32_t first_word) {
  // The look-up is finished when this returns; nothing runs later. The member pointer selects the
  // set that records the block, which lets the DNS and QoS exports share this code and still
  // release only their own blocks.
  system::KernelState* kernel = CallingKernelState();
  if (out_block && Writable(out_block.guest_address(), 4)) {
    memory::Memory* memory = kernel->memory();
    // A failed allocation gives 0, and the guest gets that 0 in place of an address. The first
    // word is written only into a real block.
    const uint32_t block = (State().*blocks).Allocate(memory, size);
    if (block)
      StoreBE32(memory->GuestToHost(block), first_word);
    *out_block = block;
  }
  // Comes last, because a thread woken by the event must find the block's address already stored.
  // Handle 0, or one that names no event, is passed over without an error.
  if (event_handle) {
    if (auto event = kernel->object_table()->LookupObject<system::XEvent>(event_handle))
      event->Set();
  }
  return 0;
}

// Frees a block only when this kind handed it out and it is still held.
uint32_t ReleaseBlock(uint32_t block, system::SystemBlockSet XNetState::*blocks) {
  memory::Memory* memory = CallingKernelState()->memory();
  // A DNS block given to the QoS release is refused, and so is a block that was already released.
  // The status is the export's result; the last-error word is not used.
  return (State().*blocks).Release(memory, block) ? 0 : X_STATUS_INVALID_PARAMETER;
}

}  // namespace

uint32_t NetDll_XNetStartup_entry(ppc_u32_t, ppc_ptr_t params) {
  // Null or unreadable parameters leave the stored ones as they were, which means zeros before the
  // first successful copy, and the call still answers 0.
  if (params && Readable(params.guest_address(), kStartupParamsSize)) {
    std::lock_guard lock(State().mutex);
    std::memcpy(State().startup_params, params, kStartupParamsSize);
  }
  return 0;
}
QOV_EXPORT(NetDll_XNetStartup);

// The stored parameters stay for a later option query.
uint32_t NetDll_XNetCleanup_entry() {
  return 0;
}
QOV_EXPORT(NetDll_XNetCleanup);

uint32_t NetDll_XNetGetOpt_entry(ppc_u32_t, ppc_u32_t option, ppc_ptr_t value, ppc_pu32_t size) {
  constexpr uint32_t kOptionStartupParams = 1;
  if (option != kOptionStartupParams) {
    if (spdlog::logger* logger = GetLogger(kLogKrnl)) {
      logger->log(
          spdlog::source_loc{__FILE__, __LINE__, "qov::kernel::xam::NetDll_XNetGetOpt_entry"},
          spdlog::level::err, "NetDll_XNetGetOpt: option {} unimplemented", option.value());
    }
    // Errors of this export are its result, and the last-error word stays as it was, unlike in the
    // socket exports.
    return net::kWsaEinval;
  }
  if (!size || !Writable(size.guest_address(), 4))
    return net::kWsaEfault;
  // The size word works both ways: 12 or less is replaced by 13 and refused, so a title can ask
  // with 0 first and call again with the size it learned.
  if (*size <= kStartupParamsSize - 1) {
    *size = kStartupParamsSize;
    return net::kWsaEmsgsize;
  }
  // Checked only after the size, so that asking for the size needs no buffer.
  if (!Writable(value.guest_address(), kStartupParamsSize) || !value)
    return net::kWsaEfault;
  // Keeps an XNetStartup on another thread from changing the parameters halfway through the copy.
  std::lock_guard lock(State().mutex);
  std::memcpy(value, State().startup_params, kStartupParamsSize);
  return 0;
}
QOV_EXPORT(NetDll_XNetGetOpt);

uint32_t NetDll_XNetRandom_entry(ppc_u32_t, ppc_ptr_t buffer, ppc_u32_t length) {
  // An empty request succeeds before the pointer is looked at.
  if (length == 0)
    return 0;
  if (!buffer || !Writable(buffer.guest_address(), length))
    return net::kWsaEfault;
  CallingKernelState()->memory()->Fill(buffer.guest_address(), length, 0xBB);
  return 0;
}
QOV_EXPORT(NetDll_XNetRandom);

// The title's address: loopback, no ports, a made-up hardware address.
uint32_t NetDll_XNetGetTitleXnAddr_entry(ppc_u32_t, ppc_ptr_t address) {
  if (address && Writable(address.guest_address(), kXnAddrSize)) {
    uint8_t* record = static_cast<uint8_t*>(static_cast<void*>(address));
    std::memset(record, 0, kXnAddrSize);
    // Spelled out as bytes in network order, so that no swap is needed whatever the host's byte
    // order.
    const uint8_t loopback[4] = {0x7F, 0x00, 0x00, 0x01};
    std::memcpy(record, loopback, 4);
    std::memset(record + 10, 0xCC, 6);
  }
  // The answer is the same when no record could be written.
  return 4;
}
QOV_EXPORT(NetDll_XNetGetTitleXnAddr);

uint32_t NetDll_XNetGetDebugXnAddr_entry(ppc_u32_t, ppc_ptr_t address) {
  if (address && Writable(address.guest_address(), kXnAddrSize))
    std::memset(address, 0, kXnAddrSize);
  return 1;
}
QOV_EXPORT(NetDll_XNetGetDebugXnAddr);

// Answers 1 without reading an argument, as the next three exports do; memory a title passes for
// output keeps its contents.
uint32_t NetDll_XNetXnAddrToMachineId_entry() {
  return 1;
}
QOV_EXPORT(NetDll_XNetXnAddrToMachineId);
uint32_t NetDll_XNetXnAddrToInAddr_entry() {
  return 1;
}
QOV_EXPORT(NetDll_XNetXnAddrToInAddr);
uint32_t NetDll_XNetInAddrToXnAddr_entry() {
  return 1;
}
QOV_EXPORT(NetDll_XNetInAddrToXnAddr);
uint32_t NetDll_XNetSetSystemLinkPort_entry() {
  return 1;
}
QOV_EXPORT(NetDll_XNetSetSystemLinkPort);
// No Ethernet link.
uint32_t NetDll_XNetGetEthernetLinkStatus_entry() {
  return 0;
}
QOV_EXPORT(NetDll_XNetGetEthernetLinkStatus);

// Writes a fixed text, cut to the buffer; r3 stays as the caller passed it.
void NetDll_XNetInAddrToString_entry(ppc_u32_t, ppc_u32_t, ppc_ptr_t buffer, ppc_u32_t size) {
  static constexpr char kText[] = "666.666.666.666";
  // Size 0 has to leave here: `size - 1` below would wrap to 0xFFFFFFFF, and there would be no
  // room for the terminator.
  if (size == 0 || !buffer)
    return;
  // A buffer of 5 bytes gets the first 4 characters and the terminator; from 16 bytes on the whole
  // text of 15 characters fits.
  const uint32_t length = std::min<uint32_t>(size - 1, sizeof(kText) - 1);
  if (!Writable(buffer.guest_address(), length + 1))
    return;
  char* out = static_cast<char*>(static_cast<void*>(buffer));
  std::memcpy(out, kText, length);
  out[length] = 0;
}
QOV_EXPORT(NetDll_XNetInAddrToString);

uint32_t NetDll_XNetDnsLookup_entry(ppc_u32_t, ppc_u32_t, ppc_u32_t event, ppc_pu32_t out_block) {
  // The block's first word is 1 here, against 0 for the QoS look-up. The first two arguments are
  // not read.
  return AnswerLookup(event, out_block, kDnsResultSize, &XNetState::dns_blocks, 1);
}
QOV_EXPORT(NetDll_XNetDnsLookup);

uint32_t NetDll_XNetDnsRelease_entry(ppc_u32_t, ppc_u32_t block) {
  return ReleaseBlock(block, &XNetState::dns_blocks);
}
QOV_EXPORT(NetDll_XNetDnsRelease);

uint32_t NetDll_XNetQosListen_entry() {
  return X_ERROR_FUNCTION_FAILED;
}
QOV_EXPORT(NetDll_XNetQosListen);

uint32_t NetDll_XNetQosServiceLookup_entry(ppc_u32_t, ppc_u32_t, ppc_u32_t event,
                                           ppc_pu32_t out_block) {
  return AnswerLookup(event, out_block, kQosResultSize, &XNetState::qos_blocks, 0);
}
QOV_EXPORT(NetDll_XNetQosServiceLookup);

uint32_t NetDll_XNetQosRelease_entry(ppc_u32_t, ppc_u32_t block) {
  return ReleaseBlock(block, &XNetState::qos_blocks);
}
QOV_EXPORT(NetDll_XNetQosRelease);

// ---- The family's exports without behaviour, in the byte order of their names -----------------

#define QOV_NET_STUBS(X)                                   \
  X(NetDll_UpnpActionCalculateWorkBufferSize)              \
  X(NetDll_UpnpActionCreate)                               \
  X(NetDll_UpnpActionGetResults)                           \
  X(NetDll_UpnpCleanup)                                    \
  X(NetDll_UpnpCloseHandle)                                \
  X(NetDll_UpnpDescribeCreate)                             \
  X(NetDll_UpnpDescribeGetResults)                         \
  X(NetDll_UpnpDoWork)                                     \
  X(NetDll_UpnpEventCreate)                                \
  X(NetDll_UpnpEventGetCurrentState)                       \
  X(NetDll_UpnpEventUnsubscribe)                           \
  X(NetDll_UpnpSearchCreate)                               \
  X(NetDll_UpnpSearchGetDevices)                           \
  X(NetDll_UpnpStartup)                                    \
  X(NetDll_WSACancelOverlappedIO)                          \
  X(NetDll_WSAEventSelect)                                 \
  X(NetDll_WSAGetOverlappedResult)                         \
  X(NetDll_WSARecv)                                        \
  X(NetDll_WSASend)                                        \
  X(NetDll_WSAStartupEx)                                   \
  X(NetDll_XHttpCloseHandle)                               \
  X(NetDll_XHttpConnect)                                   \
  X(NetDll_XHttpCrackUrl)                                  \
  X(NetDll_XHttpCrackUrlW)                                 \
  X(NetDll_XHttpCreateUrl)                                 \
  X(NetDll_XHttpCreateUrlW)                                \
  X(NetDll_XHttpDoWork)                                    \
  X(NetDll_XHttpGetPerfCounters)                           \
  X(NetDll_XHttpOpen)                                      \
  X(NetDll_XHttpOpenRequest)                               \
  X(NetDll_XHttpOpenRequestUsingMemory)                    \
  X(NetDll_XHttpQueryAuthSchemes)                          \
  X(NetDll_XHttpQueryHeaders)                              \
  X(NetDll_XHttpQueryOption)                               \
  X(NetDll_XHttpReadData)                                  \
  X(NetDll_XHttpReceiveResponse)                           \
  X(NetDll_XHttpResetPerfCounters)                         \
  X(NetDll_XHttpSendRequest)                               \
  X(NetDll_XHttpSetCredentials)                            \
  X(NetDll_XHttpSetOption)                                 \
  X(NetDll_XHttpSetStatusCallback)                         \
  X(NetDll_XHttpShutdown)                                  \
  X(NetDll_XHttpStartup)                                   \
  X(NetDll_XHttpWriteData)                                 \
  X(NetDll_XNetConnect)                                    \
  X(NetDll_XNetCreateKey)                                  \
  X(NetDll_XNetDnsReverseLookup)                           \
  X(NetDll_XNetDnsReverseRelease)                          \
  X(NetDll_XNetGetBroadcastVersionStatus)                  \
  X(NetDll_XNetGetConnectStatus)                           \
  X(NetDll_XNetGetSystemLinkPort)                          \
  X(NetDll_XNetGetXnAddrPlatform)                          \
  X(NetDll_XNetInAddrToServer)                             \
  X(NetDll_XNetQosGetListenStats)                          \
  X(NetDll_XNetQosLookup)                                  \
  X(NetDll_XNetRegisterKey)                                \
  X(NetDll_XNetReplaceKey)                                 \
  X(NetDll_XNetServerToInAddr)                             \
  X(NetDll_XNetSetOpt)                                     \
  X(NetDll_XNetStartupEx)                                  \
  X(NetDll_XNetTsAddrToInAddr)                             \
  X(NetDll_XNetUnregisterInAddr)                           \
  X(NetDll_XNetUnregisterKey)                              \
  X(NetDll_XmlDownloadContinue)                            \
  X(NetDll_XmlDownloadGetParseTime)                        \
  X(NetDll_XmlDownloadGetReceivedDataSize)                 \
  X(NetDll_XmlDownloadStart)                               \
  X(NetDll_XmlDownloadStop)                                \
  X(NetDll_XnpCapture)                                     \
  X(NetDll_XnpConfig)                                      \
  X(NetDll_XnpConfigUPnP)                                  \
  X(NetDll_XnpConfigUPnPPortAndExternalAddr)               \
  X(NetDll_XnpEthernetInterceptRecv)                       \
  X(NetDll_XnpEthernetInterceptSetCallbacks)               \
  X(NetDll_XnpEthernetInterceptSetExtendedReceiveCallback) \
  X(NetDll_XnpEthernetInterceptXmit)                       \
  X(NetDll_XnpEthernetInterceptXmitAsIp)                   \
  X(NetDll_XnpGetActiveSocketList)                         \
  X(NetDll_XnpGetConfigStatus)                             \
  X(NetDll_XnpGetKeyList)                                  \
  X(NetDll_XnpGetQosLookupList)                            \
  X(NetDll_XnpGetSecAssocList)                             \
  X(NetDll_XnpGetVlanXboxName)                             \
  X(NetDll_XnpLoadConfigParams)                            \
  X(NetDll_XnpLoadMachineAccount)                          \
  X(NetDll_XnpLogonClearChallenge)                         \
  X(NetDll_XnpLogonClearQEvent)                            \
  X(NetDll_XnpLogonGetChallenge)                           \
  X(NetDll_XnpLogonGetQFlags)                              \
  X(NetDll_XnpLogonGetQVals)                               \
  X(NetDll_XnpLogonGetStatus)                              \
  X(NetDll_XnpLogonSetChallengeResponse)                   \
  X(NetDll_XnpLogonSetPState)                              \
  X(NetDll_XnpLogonSetQEvent)                              \
  X(NetDll_XnpLogonSetQFlags)                              \
  X(NetDll_XnpLogonSetQVals)                               \
  X(NetDll_XnpNoteSystemTime)                              \
  X(NetDll_XnpPersistTitleState)                           \
  X(NetDll_XnpQosHistoryGetAggregateMeasurement)           \
  X(NetDll_XnpQosHistoryGetEntries)                        \
  X(NetDll_XnpQosHistoryLoad)                              \
  X(NetDll_XnpQosHistorySaveMeasurements)                  \
  X(NetDll_XnpRegisterKeyForCallerType)                    \
  X(NetDll_XnpReplaceKeyForCallerType)                     \
  X(NetDll_XnpSaveConfigParams)                            \
  X(NetDll_XnpSaveMachineAccount)                          \
  X(NetDll_XnpSetVlanXboxName)                             \
  X(NetDll_XnpToolIpProxyInject)                           \
  X(NetDll_XnpToolSetCallbacks)                            \
  X(NetDll_XnpUnregisterKeyForCallerType)                  \
  X(NetDll_XnpUpdateConfigParams)                          \
  X(NetDll_getpeername)                                    \
  X(NetDll_getsockname)                                    \
  X(NetDll_getsockopt)

#define QOV_NET_STUB(name) QOV_STUB(name);
// The list is expanded twice, here into the stubs and at the end of the unit into their
// registrations, so one entry gives both. An export that gets a body of its own has to leave the
// list, or its name would be defined twice, and then needs its own QOV_IMPORT below.
QOV_NET_STUBS(QOV_NET_STUB)
#undef QOV_NET_STUB

#define QOV_NET_STUB_IMPORT(name) QOV_IMPORT(name),
QOV_EXPORT_UNIT(xam_net, "xam.xex", QOV_IMPORT(NetDll_WSAStartup), QOV_IMPORT(NetDll_WSACleanup),
                QOV_IMPORT(NetDll_socket), QOV_IMPORT(NetDll_closesocket),
                QOV_IMPORT(NetDll_shutdown), QOV_IMPORT(NetDll_ioctlsocket),
                QOV_IMPORT(NetDll_setsockopt), QOV_IMPORT(NetDll_bind), QOV_IMPORT(NetDll_connect),
                QOV_IMPORT(NetDll_listen), QOV_IMPORT(NetDll_accept), QOV_IMPORT(NetDll_select),
                QOV_IMPORT(NetDll_recv), QOV_IMPORT(NetDll_recvfrom),
                QOV_IMPORT(NetDll_WSARecvFrom), QOV_IMPORT(NetDll_send), QOV_IMPORT(NetDll_sendto),
                QOV_IMPORT(NetDll_WSASendTo), QOV_IMPORT(NetDll_inet_addr),
                QOV_IMPORT(NetDll_WSAGetLastError), QOV_IMPORT(NetDll_WSASetLastError),
                QOV_IMPORT(NetDll_WSACreateEvent), QOV_IMPORT(NetDll_WSACloseEvent),
                QOV_IMPORT(NetDll_WSASetEvent), QOV_IMPORT(NetDll_WSAResetEvent),
                QOV_IMPORT(NetDll_WSAWaitForMultipleEvents), QOV_IMPORT(NetDll___WSAFDIsSet),
                QOV_IMPORT(NetDll_XNetStartup), QOV_IMPORT(NetDll_XNetCleanup),
                QOV_IMPORT(NetDll_XNetRandom), QOV_IMPORT(NetDll_XNetXnAddrToInAddr),
                QOV_IMPORT(NetDll_XNetInAddrToXnAddr), QOV_IMPORT(NetDll_XNetInAddrToString),
                QOV_IMPORT(NetDll_XNetXnAddrToMachineId), QOV_IMPORT(NetDll_XNetDnsLookup),
                QOV_IMPORT(NetDll_XNetDnsRelease), QOV_IMPORT(NetDll_XNetQosListen),
                QOV_IMPORT(NetDll_XNetQosServiceLookup), QOV_IMPORT(NetDll_XNetQosRelease),
                QOV_IMPORT(NetDll_XNetGetTitleXnAddr), QOV_IMPORT(NetDll_XNetGetDebugXnAddr),
                QOV_IMPORT(NetDll_XNetGetEthernetLinkStatus), QOV_IMPORT(NetDll_XNetGetOpt),
                QOV_IMPORT(NetDll_XNetSetSystemLinkPort), QOV_NET_STUBS(QOV_NET_STUB_IMPORT));
#undef QOV_NET_STUB_IMPORT

}  // namespace qov::kernel::xam
