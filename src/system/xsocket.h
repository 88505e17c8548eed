#pragma once

// Guest sockets: kernel objects over the host socket layer (core/socket.h).
//
// An XSocket owns one host socket from Initialize (or an accept) until the object is deleted.
// Closing only shuts the socket down and marks it closed: threads blocked inside a call on it
// wake (shutdown ends a blocked recv, recvfrom or accept), and the descriptor stays open until
// the last reference goes, so no thread still inside a call can reach a descriptor number the
// host has handed to a newer socket. A call that returns on a closed socket fails with 10004.
// A wait for readiness (select) ends with 10004 too when one of its sockets is closed: besides its
// host socket, each socket has a close event (an eventfd that the close makes readable) that such
// a wait can watch when the host socket itself tells it nothing more.
//
// Every operation answers the host call's result (0 or a count, or -1 with the Winsock error in
// net::LastError()), except Initialize and Close, which answer an X_STATUS.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "core/socket.h"
#include "system/xobject.h"

namespace qov::system {

class XSocket : public XObject {
 public:
  static constexpr Type kObjectType = Type::kSocket;
  // The guest's protocol number for UDP on the console's secure transport.
  static constexpr int kProtocolVdp = 254;
  // Level 0xFFFF options that only clear the socket's secure-transport flag.
  static constexpr uint32_t kOptionInsecure1 = 0x5801;
  static constexpr uint32_t kOptionInsecure2 = 0x5802;

  explicit XSocket(KernelState* kernel_state);
  ~XSocket() override;

  // Stores the three values and opens the host socket (protocol 254 becomes 17); 0xC0000001 when
  // the host refuses, with the Winsock error in net::LastError().
  X_STATUS Initialize(int family, int type, int protocol);
  // Shuts the host socket down and marks it closed (the descriptor is closed with the object).
  X_STATUS Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // What a select entry watches for the close (see net::SelectEntry): the flag, and the close
  // event's descriptor (-1 when it could not be made).
  const std::atomic<bool>* closed_flag() const { return &closed_; }
  int close_event() const { return close_event_; }

  int Shutdown(int how);
  // `value`: the option's bytes in guest memory. Options 0x5801 and 0x5802 of level 0xFFFF clear
  // the secure flag without a host call; a broadcast option that the host takes sets the flag.
  int SetOption(uint32_t level, uint32_t option, const uint8_t* value, uint32_t length);
  // `argument` in host byte order.
  int IOControl(uint32_t command, uint32_t* argument);
  int Bind(const sockaddr_in& address, uint32_t length);
  int Connect(const sockaddr_in& address, uint32_t length);
  int Listen(int backlog);
  // The accepted socket (one creator reference, a handle registered) with this socket's family,
  // type and protocol, the peer's address and its length; null on failure.
  object_ref<XSocket> Accept(sockaddr_in* peer, uint32_t* peer_length);
  // Receives into guest memory at `buffer` through the host-write path (watched pages see the
  // bytes as guest stores). The caller checks that the range is writable guest memory.
  int Recv(uint32_t buffer, uint32_t length, uint32_t flags);
  int RecvFrom(uint32_t buffer, uint32_t length, uint32_t flags, sockaddr_in* from,
               uint32_t* from_length);
  int Send(const void* data, uint32_t length, uint32_t flags);
  // `to` null sends without an address.
  int SendTo(const void* data, uint32_t length, uint32_t flags, const sockaddr_in* to,
             uint32_t to_length);
  // One datagram of the pieces (or one stream write).
  int SendPieces(std::span<const net::Piece> pieces, uint32_t flags, const sockaddr_in* to,
                 uint32_t to_length);

  int host_socket() const { return host_socket_; }
  int family() const { return family_; }
  int type() const { return type_; }
  int protocol() const { return protocol_; }
  bool secure() const { return secure_.load(std::memory_order_relaxed); }
  bool bound() const { return bound_.load(std::memory_order_relaxed); }
  uint16_t bound_port() const { return bound_port_.load(std::memory_order_relaxed); }
  bool broadcast() const { return broadcast_.load(std::memory_order_relaxed); }
  // A non-blocking connect is under way (select checks its outcome).
  bool connecting() const { return connecting_.load(std::memory_order_relaxed); }
  void set_connecting(bool value) { connecting_.store(value, std::memory_order_relaxed); }

 private:
  // A call that returned on a socket closed meanwhile fails with 10004 whatever the host said.
  template <typename R>
  R Finish(R result);
  bool ReceiveInto(uint32_t buffer, uint32_t length, uint32_t flags, sockaddr_in* from,
                   uint32_t* from_length, int* out_result);
  void OpenCloseEvent();

  int host_socket_ = -1;
  int close_event_ = -1;
  int family_ = 0;
  int type_ = 0;
  int protocol_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> secure_{true};
  std::atomic<bool> bound_{false};
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<bool> broadcast_{false};
  std::atomic<bool> send_shut_down_{false};
  std::atomic<bool> connecting_{false};
};

}  // namespace qov::system
