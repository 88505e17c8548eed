/*
 * Carries guest socket calls to the host layer in net:: and keeps the state the guest can later
 * ask for. Initialize or Accept must supply the host descriptor first; until then it is -1.
 * Results of host calls mostly pass through Finish, which turns them into an interrupted error
 * once Close has set the closed flag. Close never frees a descriptor, since other threads may
 * still be inside a call; the destructor does that.
 */
#include "system/xsocket.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "system/memory.h"

namespace qov::system {

XSocket::XSocket(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XSocket::~XSocket() {
  if (host_socket_ >= 0)
    CloseSocket(static_cast<uint64_t>(host_socket_));
  if (close_event_ >= 0)
    close(close_event_);
}

X_STATUS XSocket::Initialize(int family, int type, int protocol) {
  family_ = family;
  type_ = type;
  protocol_ = protocol;
  // Only the host sees UDP here. protocol_ keeps the guest's 254, which protocol() reports and
  // Accept copies to new sockets.
  const int host_protocol = protocol == kProtocolVdp ? IPPROTO_UDP : protocol;
  host_socket_ = net::Socket(family, type, host_protocol);
  if (host_socket_ < 0)
    return X_STATUS_UNSUCCESSFUL;
  OpenCloseEvent();
  return X_STATUS_SUCCESS;
}

void XSocket::OpenCloseEvent() {
  // Without one, a select whose socket has hung up still ends at its time-out or at another
  // socket's event; only a close of that socket goes unseen.
  close_event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X_STATUS XSocket::Close() {
  if (host_socket_ < 0)
    return X_STATUS_UNSUCCESSFUL;
  // Set before the shutdown, because a woken thread goes straight to Finish. In the other order it
  // could find the flag clear and return 0, which a stream reader takes for the peer's orderly
  // end.
  closed_.store(true, std::memory_order_release);
  // Wakes every thread blocked on the socket. An unconnected datagram socket answers ENOTCONN
  // yet wakes its readers all the same, so the result does not matter.
  shutdown(host_socket_, SHUT_RDWR);
  if (close_event_ >= 0)
    eventfd_write(close_event_, 1);
  return X_STATUS_SUCCESS;
}

template <typename R>
R XSocket::Finish(R result) {
  // Tested after the host call, so even a success is replaced: a receive that wrote 100 bytes to
  // guest memory still answers -1 if the close came meanwhile.
  if (closed()) [[unlikely]] {
    net::SetLastError(net::kWsaEintr);
    return R(-1);
  }
  return result;
}

int XSocket::Shutdown(int how) {
  const int result = net::Shutdown(host_socket_, how);
  // Recorded only when the host accepted it; SendTo and SendPieces hand the flag to the host layer
  // with each send.
  if (result == 0 && (how == SHUT_WR || how == SHUT_RDWR))
    send_shut_down_.store(true, std::memory_order_relaxed);
  return Finish(result);
}

int XSocket::SetOption(uint32_t level, uint32_t option, const uint8_t* value, uint32_t length) {
  if (level == net::kSolSocket && (option == kOptionInsecure1 || option == kOptionInsecure2)) {
    secure_.store(false, std::memory_order_relaxed);
    return 0;
  }
  const int result = net::SetOption(host_socket_, level, option, value, length);
  if (result == 0 && level == net::kSolSocket && option == net::kSoBroadcast) {
    bool on = false;
    // Any non-zero byte among the first four means on, so byte order does not matter: 00 00 00 01
    // and 01 00 00 00 both set the flag. A length of 0 leaves it off.
    for (uint32_t i = 0; i < length && i < 4; ++i)
      on |= value[i] != 0;
    broadcast_.store(on, std::memory_order_relaxed);
  }
  return Finish(result);
}

int XSocket::IOControl(uint32_t command, uint32_t* argument) {
  if (IoctlSocket(static_cast<uint64_t>(host_socket_), command, argument) != 0) {
    net::SetLastError(net::TranslateErrno(errno));
    return -1;
  }
  return Finish(0);
}

int XSocket::Bind(const sockaddr_in& address, uint32_t length) {
  const int result = net::Bind(host_socket_, reinterpret_cast<const sockaddr*>(&address), length);
  if (result == 0) {
    // The port the host chose when the guest asked for any.
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    // The requested port is the fallback if getsockname fails. Both are converted, so bound_port_
    // is in host byte order.
    uint16_t port = ntohs(address.sin_port);
    if (getsockname(host_socket_, reinterpret_cast<sockaddr*>(&bound), &size) == 0)
      port = ntohs(bound.sin_port);
    bound_port_.store(port, std::memory_order_relaxed);
    bound_.store(true, std::memory_order_relaxed);
  }
  return Finish(result);
}

int XSocket::Connect(const sockaddr_in& address, uint32_t length) {
  const int result =
      net::Connect(host_socket_, reinterpret_cast<const sockaddr*>(&address), length);
  // Must read the error before Finish, which may overwrite it. Any other outcome, immediate
  // success included, clears the flag.
  set_connecting(result != 0 && (net::LastError() == net::kWsaEwouldblock ||
                                 net::LastError() == net::kWsaEalready));
  return Finish(result);
}

int XSocket::Listen(int backlog) {
  return Finish(net::Listen(host_socket_, backlog));
}

object_ref<XSocket> XSocket::Accept(sockaddr_in* peer, uint32_t* peer_length) {
  uint32_t length = sizeof(sockaddr_in);
  sockaddr_in address{};
  const int fd = net::Accept(host_socket_, reinterpret_cast<sockaddr*>(&address), &length);
  if (fd < 0) {
    // Called only for its effect on the last error; the caller sees null either way.
    Finish(fd);
    return nullptr;
  }
  // The close may have come while the accept was returning. No object owns the new descriptor yet,
  // so it is closed here or it would leak.
  if (closed()) {
    close(fd);
    net::SetLastError(net::kWsaEintr);
    return nullptr;
  }
  auto accepted = object_ref<XSocket>(new XSocket(kernel_state_));
  accepted->family_ = family_;
  accepted->type_ = type_;
  accepted->protocol_ = protocol_;
  accepted->host_socket_ = fd;
  accepted->OpenCloseEvent();
  if (peer)
    *peer = address;
  if (peer_length)
    *peer_length = length;
  return accepted;
}

bool XSocket::ReceiveInto(uint32_t buffer, uint32_t length, uint32_t flags, sockaddr_in* from,
                          uint32_t* from_length, int* out_result) {
  // One host call per receive: a stream receive answers what is there, a datagram is whole.
  auto receive = [&](void* data, size_t size) {
    return static_cast<int>(net::RecvFrom(host_socket_, data, size, flags,
                                          reinterpret_cast<sockaddr*>(from), from_length));
  };
  // An empty receive still reaches the host, so its errors and the sender's address are reported;
  // the spare byte gives it a valid pointer.
  if (length == 0) {
    uint8_t none;
    *out_result = receive(&none, 0);
    return *out_result >= 0;
  }
  *out_result = -1;
  size_t written = 0;
  // If the callback never runs, the -1 set above stands as the result.
  memory()->WriteFromHost(
      buffer, length,
      [&](std::span<uint8_t> piece, uint64_t offset, size_t* produced) {
        *produced = 0;
        // Only the piece at offset 0 receives. A second host call could block or take the next
        // datagram, so later pieces report 0 bytes and succeed.
        if (offset != 0)
          return true;
        const int result = receive(piece.data(), piece.size());
        *out_result = result;
        if (result < 0)
          return false;
        *produced = static_cast<size_t>(result);
        return true;
      },
      &written);
  return *out_result >= 0;
}

int XSocket::Recv(uint32_t buffer, uint32_t length, uint32_t flags) {
  int result;
  // The bool can be ignored: result is set on every path, and Finish needs the count itself.
  ReceiveInto(buffer, length, flags, nullptr, nullptr, &result);
  return Finish(result);
}

int XSocket::RecvFrom(uint32_t buffer, uint32_t length, uint32_t flags, sockaddr_in* from,
                      uint32_t* from_length) {
  int result;
  ReceiveInto(buffer, length, flags, from, from_length, &result);
  return Finish(result);
}

int XSocket::Send(const void* data, uint32_t length, uint32_t flags) {
  return SendTo(data, length, flags, nullptr, 0);
}

int XSocket::SendTo(const void* data, uint32_t length, uint32_t flags, const sockaddr_in* to,
                    uint32_t to_length) {
  const ssize_t result =
      net::SendTo(host_socket_, data, length, flags, reinterpret_cast<const sockaddr*>(to),
                  to_length, send_shut_down_.load(std::memory_order_relaxed));
  return Finish(static_cast<int>(result));
}

int XSocket::SendPieces(std::span<const net::Piece> pieces, uint32_t flags, const sockaddr_in* to,
                        uint32_t to_length) {
  const ssize_t result =
      net::SendPieces(host_socket_, pieces, flags, reinterpret_cast<const sockaddr*>(to), to_length,
                      send_shut_down_.load(std::memory_order_relaxed));
  return Finish(static_cast<int>(result));
}

}  // namespace qov::system
