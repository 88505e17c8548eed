/*
 * Runs Winsock-style socket calls on Linux descriptors and turns the outcome back into Winsock
 * terms. Option and flag numbers are translated on the way in; on failure the host's errno passes
 * through Fail or FailTimed into TranslateErrno, and the result becomes a per-thread last error
 * that LastError returns. Success leaves that value as it was, so it means something only after a
 * failed call. CloseSocket and IoctlSocket stand apart and leave their error in errno, while
 * Startup returns its error directly. Select waits with poll and also keeps track of sockets that
 * are closed or still connecting.
 */
#include "core/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/logging.h"

namespace qov {

int CloseSocket(uint64_t socket) {
  const int fd = static_cast<int>(socket);
  // Shutting down first wakes threads blocked on the socket, which close alone does not do on
  // Linux. The result is ignored because an unconnected socket fails here with ENOTCONN; only
  // close decides the return value.
  shutdown(fd, SHUT_RDWR);
  return close(fd);
}

int IoctlSocket(uint64_t socket, uint32_t command, uint32_t* argument) {
  const int fd = static_cast<int>(socket);
  unsigned long request;
  switch (command) {
    case net::kFionbio:
      request = FIONBIO;
      break;
    case net::kFionread:
      request = FIONREAD;
      break;
    default:
      // A command without a row could mean anything to the host: it never reaches it.
      errno = EINVAL;
      return -1;
  }
  // ioctl works on a host int, so the argument goes through a local copy. A null argument counts
  // as 0, which for kFionbio selects blocking mode, and a failed call leaves the caller's value
  // untouched.
  int value = argument ? static_cast<int>(*argument) : 0;
  const int result = ioctl(fd, request, &value);
  if (result == 0 && argument)
    *argument = static_cast<uint32_t>(value);
  return result;
}

}  // namespace qov

namespace qov::net {
namespace {

// Kept per thread, so a failure on one thread cannot replace the error another is about to read.
thread_local int t_last_error = 0;

// Fails the call: the Winsock number of the errno the host left, read right after the call.
template <typename R = int>
R Fail(bool send_shut_down = false) {
  t_last_error = TranslateErrno(errno, send_shut_down);
  return R(-1);
}

// A blocking socket answers EAGAIN when its SO_RCVTIMEO or SO_SNDTIMEO passed: Winsock reports
// that as a time-out, not as a would-block.
template <typename R = int>
R FailTimed(int fd, bool send_shut_down = false) {
  if (errno == EAGAIN) {
    // The descriptor's mode separates the two meanings of EAGAIN: with O_NONBLOCK set it stays and
    // becomes kWsaEwouldblock, without it the call ran out of time and becomes kWsaEtimedout.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
      errno = ETIMEDOUT;
  }
  return Fail<R>(send_shut_down);
}

// Errnos already reported as having no row (errno values stay far below 4096 on Linux).
std::atomic<uint64_t> g_reported_errnos[64];

// Assembled byte by byte, so neither the alignment of p nor the host's byte order matters: 0x12
// 0x34 gives 0x1234.
uint16_t LoadBE16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t LoadBE32(const uint8_t* p) {
  // The high bytes are widened before the shift; as a plain int, a first byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int64_t MonotonicMicros() {
  timespec now;
  // The monotonic clock does not follow changes to the wall clock, so a deadline built on it keeps
  // its length.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

int PollMillis(int64_t micros) {
  if (micros < 0)
    return -1;
  // Rounds up: 1 microsecond becomes 1 ms and 1500 become 2 ms. Rounded down, the last fraction of
  // a millisecond would be polled with no wait and Select would spin until its deadline.
  return int(std::min<int64_t>((micros + 999) / 1000, INT_MAX));
}

// Repeats a host call that a signal interrupted. A call on a socket with a time-out is not
// restarted by the host even under SA_RESTART, and the suspension signal has none under
// ThreadSanitizer; repeating it waits the socket's whole time-out again, never less.
template <typename F>
auto Retry(F call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR)
      return result;
  }
}

}  // namespace

int LastError() {
  return t_last_error;
}
void SetLastError(int error) {
  t_last_error = error;
}

int TranslateErrno(int host_errno, bool send_shut_down) {
  switch (host_errno) {
    case EINTR:
      return kWsaEintr;
    case EACCES:
      return kWsaEacces;
    case EFAULT:
      return kWsaEfault;
    case EINVAL:
      return kWsaEinval;
    case EMFILE:
    case ENFILE:
      return kWsaEmfile;
    case EAGAIN:
    case EINPROGRESS:  // a non-blocking connect still under way
      return kWsaEwouldblock;
    case EALREADY:
      return kWsaEalready;
    case ENOTSOCK:
    case EBADF:
      return kWsaEnotsock;
    case EDESTADDRREQ:
      return kWsaEdestaddrreq;
    case EMSGSIZE:
      return kWsaEmsgsize;
    case EPROTOTYPE:
      return kWsaEprototype;
    case ENOPROTOOPT:
      return kWsaEnoprotoopt;
    case EPROTONOSUPPORT:
      return kWsaEprotonosupport;
    case ESOCKTNOSUPPORT:
      return kWsaEsocktnosupport;
    case EOPNOTSUPP:
      return kWsaEopnotsupp;
    case EAFNOSUPPORT:
      return kWsaEafnosupport;
    case EADDRINUSE:
      return kWsaEaddrinuse;
    case EADDRNOTAVAIL:
      return kWsaEaddrnotavail;
    case ENETDOWN:
      return kWsaEnetdown;
    case ENETUNREACH:
      return kWsaEnetunreach;
    case ECONNABORTED:
      return kWsaEconnaborted;
    case ECONNRESET:
      return kWsaEconnreset;
    case ENOBUFS:
    case ENOMEM:
      return kWsaEnobufs;
    case EISCONN:
      return kWsaEisconn;
    case ENOTCONN:
      return kWsaEnotconn;
    case EPIPE:
      // The host gives EPIPE both when this side shut down sending and when the connection is
      // gone, so the caller has to say which of the two applies.
      return send_shut_down ? kWsaEshutdown : kWsaEconnreset;
    case ETIMEDOUT:
      return kWsaEtimedout;
    case ECONNREFUSED:
      return kWsaEconnrefused;
    case EHOSTUNREACH:
      return kWsaEhostunreach;
    default:
      break;
  }
  // One bit per errno, 64 words of 64 bits: errno 71 is bit 7 of word 1. fetch_or returns the word
  // as it was before, so exactly one thread finds the bit clear and logs. Relaxed order is enough
  // because no other data depends on the bit. Values outside the table are logged each time.
  if (host_errno >= 0 && host_errno < 64 * 64) {
    const uint64_t bit = uint64_t{1} << (host_errno % 64);
    if (g_reported_errnos[host_errno / 64].fetch_or(bit, std::memory_order_relaxed) & bit)
      return kWsaSyscallfailure;
  }
  QOV_LOG_WARN(kLogKrnl, "Host socket error {} ({}) has no Winsock number; reported as {}",
               host_errno, std::strerror(host_errno), int(kWsaSyscallfailure));
  return kWsaSyscallfailure;
}

bool TranslateOption(uint32_t level, uint32_t option, OptionRow* out) {
  struct Row {
    uint32_t guest_level, guest_option;
    OptionRow host;
  };
  // IPPROTO_IP options differ in number as well; they get rows once a title needs them.
  static constexpr Row kRows[] = {
      {kSolSocket, kSoReuseAddr, {SOL_SOCKET, SO_REUSEADDR, OptionKind::kBoolean}},
      {kSolSocket, kSoKeepAlive, {SOL_SOCKET, SO_KEEPALIVE, OptionKind::kBoolean}},
      {kSolSocket, kSoBroadcast, {SOL_SOCKET, SO_BROADCAST, OptionKind::kBoolean}},
      {kSolSocket, kSoLinger, {SOL_SOCKET, SO_LINGER, OptionKind::kLinger}},
      {kSolSocket, kSoSndBuf, {SOL_SOCKET, SO_SNDBUF, OptionKind::kInteger}},
      {kSolSocket, kSoRcvBuf, {SOL_SOCKET, SO_RCVBUF, OptionKind::kInteger}},
      {kSolSocket, kSoSndTimeo, {SOL_SOCKET, SO_SNDTIMEO, OptionKind::kMilliseconds}},
      {kSolSocket, kSoRcvTimeo, {SOL_SOCKET, SO_RCVTIMEO, OptionKind::kMilliseconds}},
      {kSolSocket, kSoError, {SOL_SOCKET, SO_ERROR, OptionKind::kInteger}},
      {kIpprotoTcp, kTcpNoDelay, {IPPROTO_TCP, TCP_NODELAY, OptionKind::kBoolean}},
  };
  // out is written only on a match, so its content must not be used after a false return.
  for (const Row& row : kRows) {
    if (row.guest_level == level && row.guest_option == option) {
      *out = row.host;
      return true;
    }
  }
  return false;
}

// Starts from zero and adds the host bit for each flag known here; other bits do not reach the
// host.
int TranslateFlags(uint32_t flags) {
  int host = 0;
  if (flags & kMsgOob)
    host |= MSG_OOB;
  if (flags & kMsgPeek)
    host |= MSG_PEEK;
  if (flags & kMsgDontRoute)
    host |= MSG_DONTROUTE;
  if (flags & kMsgWaitAll)
    host |= MSG_WAITALL;
  return host;
}

int Socket(int family, int type, int protocol) {
  // SOCK_CLOEXEC sets close-on-exec in the same step as the creation, so a fork and exec on
  // another thread cannot inherit the descriptor in between.
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? Fail() : fd;
}

int SetOption(int fd, uint32_t level, uint32_t option, const uint8_t* value, uint32_t length) {
  OptionRow row;
  if (!TranslateOption(level, option, &row)) {
    // Refusals decided here set errno by hand, so that they take the same way through Fail as
    // those from the host.
    errno = ENOPROTOOPT;
    return Fail();
  }
  // Every layout needs a value; the fixed-size ones their four bytes.
  if (!value || length == 0 || (row.kind != OptionKind::kBoolean && length < 4)) {
    // A null value ends as kWsaEfault, one that is empty or too short as kWsaEinval.
    errno = value ? EINVAL : EFAULT;
    return Fail();
  }
  int result;
  switch (row.kind) {
    case OptionKind::kBoolean: {
      // Linux refuses a value shorter than an int: the truth value of the given bytes.
      int on = 0;
      // The single byte 01 and the four bytes 00 00 00 01 both give 1; bytes after the fourth are
      // not looked at.
      for (uint32_t i = 0; i < std::min<uint32_t>(length, 4); ++i)
        on |= value[i] != 0;
      result = setsockopt(fd, row.level, row.option, &on, sizeof(on));
      break;
    }
    case OptionKind::kInteger: {
      // Multi-byte values arrive big-endian and must be turned into host integers before the
      // kernel sees them.
      const int number = static_cast<int>(LoadBE32(value));
      result = setsockopt(fd, row.level, row.option, &number, sizeof(number));
      break;
    }
    case OptionKind::kMilliseconds: {
      const uint32_t ms = LoadBE32(value);
      // 1500 ms is split into 1 second and 500000 microseconds, since tv_usec has to stay below
      // one million.
      const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
      result = setsockopt(fd, row.level, row.option, &tv, sizeof(tv));
      break;
    }
    case OptionKind::kLinger: {
      // Two 16-bit halves, the switch and then the seconds: 00 01 00 05 turns lingering on for 5
      // seconds.
      const linger l{LoadBE16(value), LoadBE16(value + 2)};
      result = setsockopt(fd, row.level, row.option, &l, sizeof(l));
      break;
    }
    default:
      errno = ENOPROTOOPT;
      result = -1;
      break;
  }
  return result == 0 ? 0 : Fail();
}

int Bind(int fd, const sockaddr* address, uint32_t length) {
  return bind(fd, address, length) == 0 ? 0 : Fail();
}

int Connect(int fd, const sockaddr* address, uint32_t length) {
  if (connect(fd, address, length) == 0)
    return 0;
  // connect is not wrapped in Retry: a second connect on the same socket would answer EALREADY or
  // EISCONN instead of the outcome of the first.
  if (errno != EINTR)
    return Fail();
  // An interrupted connect goes on in the background: wait for it and take its outcome.
  pollfd entry{fd, POLLOUT, 0};
  if (Retry([&] { return poll(&entry, 1, -1); }) < 0)
    return Fail();
  // Becoming writable only says that the attempt has ended; SO_ERROR holds how it ended, with 0
  // for success.
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
    return Fail();
  if (error == 0)
    return 0;
  // getsockopt succeeded and delivered the failure as a value, so it is put into errno for Fail to
  // translate.
  errno = error;
  return Fail();
}

int Listen(int fd, int backlog) {
  return listen(fd, backlog) == 0 ? 0 : Fail();
}

int Accept(int fd, sockaddr* address, uint32_t* length) {
  // The length is the room on entry and the address size on return. It goes through a socklen_t
  // copy and is stored back only on success.
  socklen_t size = length ? *length : 0;
  const int result =
      Retry([&] { return accept4(fd, address, length ? &size : nullptr, SOCK_CLOEXEC); });
  if (result < 0)
    return FailTimed(fd);
  if (length)
    *length = size;
  return result;
}

int Shutdown(int fd, int how) {
  return shutdown(fd, how) == 0 ? 0 : Fail();
}

ssize_t Recv(int fd, void* buffer, size_t length, uint32_t flags) {
  const int host_flags = TranslateFlags(flags);
  const ssize_t result = Retry([&] { return recv(fd, buffer, length, host_flags); });
  // A result of 0, the peer's orderly end of a stream, is passed on as it is and is not a failure.
  return result < 0 ? FailTimed<ssize_t>(fd) : result;
}

ssize_t RecvFrom(int fd, void* buffer, size_t length, uint32_t flags, sockaddr* address,
                 uint32_t* address_length) {
  const int host_flags = TranslateFlags(flags);
  // As in Accept, the caller's length changes only when the call succeeds; a null pointer means
  // the sender's address size is not wanted.
  socklen_t size = address_length ? *address_length : 0;
  const ssize_t result = Retry([&] {
    return recvfrom(fd, buffer, length, host_flags, address, address_length ? &size : nullptr);
  });
  if (result < 0)
    return FailTimed<ssize_t>(fd);
  if (address_length)
    *address_length = size;
  return result;
}

ssize_t SendTo(int fd, const void* data, size_t length, uint32_t flags, const sockaddr* address,
               uint32_t address_length, bool send_shut_down) {
  // Without MSG_NOSIGNAL, sending on a broken stream would raise SIGPIPE, which by default ends
  // the process; with it, the call only fails with EPIPE.
  const int host_flags = TranslateFlags(flags) | MSG_NOSIGNAL;
  const ssize_t result = Retry(
      [&] { return sendto(fd, data, length, host_flags, address, address ? address_length : 0); });
  return result < 0 ? FailTimed<ssize_t>(fd, send_shut_down) : result;
}

ssize_t SendPieces(int fd, std::span<const Piece> pieces, uint32_t flags, const sockaddr* address,
                   uint32_t address_length, bool send_shut_down) {
  // Checked before the fixed array on the stack is filled, because more pieces would write past
  // its end.
  if (pieces.size() > kMaxGatherBuffers) {
    errno = ENOBUFS;
    return Fail<ssize_t>();
  }
  iovec vectors[kMaxGatherBuffers];
  for (size_t i = 0; i < pieces.size(); ++i)
    vectors[i] = iovec{const_cast<void*>(pieces[i].data), pieces[i].length};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(address);
  message.msg_namelen = address ? address_length : 0;
  message.msg_iov = vectors;
  message.msg_iovlen = pieces.size();
  const int host_flags = TranslateFlags(flags) | MSG_NOSIGNAL;
  // One sendmsg carries all pieces, so on a datagram socket they leave as a single datagram in the
  // order given.
  const ssize_t result = Retry([&] { return sendmsg(fd, &message, host_flags); });
  return result < 0 ? FailTimed<ssize_t>(fd, send_shut_down) : result;
}

// Returns the number of ready conditions, 0 on time-out or -1 with the last error set. A negative
// timeout_us waits without limit, and 0 polls once. The entries are updated in place: ready is
// rewritten after a poll, and connecting is cleared once the attempt has ended.
int Select(std::span<SelectEntry> entries, int64_t timeout_us) {
  if (entries.empty()) {
    t_last_error = kWsaEinval;
    return -1;
  }
  auto any_closed = [&] {
    return std::any_of(entries.begin(), entries.end(), [](const SelectEntry& e) {
      return e.closed && e.closed->load(std::memory_order_acquire);
    });
  };
  std::vector<pollfd> polled(entries.size());
  // Entries watched through their close descriptor (see the header).
  std::vector<bool> parked(entries.size(), false);
  // A fixed deadline lets each new round wait only for what is left, so signals and fruitless
  // wake-ups do not lengthen the total wait.
  const int64_t deadline = timeout_us < 0 ? -1 : MonotonicMicros() + timeout_us;
  for (;;) {
    if (any_closed()) {
      t_last_error = kWsaEintr;
      return -1;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      const SelectEntry& e = entries[i];
      // A parked entry's own descriptor would make poll return at once, round after round; its
      // close descriptor stays quiet until there is something to report.
      if (parked[i]) {
        polled[i] = pollfd{e.close_fd, POLLIN, 0};
        continue;
      }
      short events = 0;
      if (e.want & kSelectRead)
        events |= POLLIN;
      // A pending connect is watched for its completion whatever was asked.
      if ((e.want & kSelectWrite) || e.connecting)
        events |= POLLOUT;
      if (e.want & kSelectExcept)
        events |= POLLPRI;
      polled[i] = pollfd{e.fd, events, 0};
    }
    const int64_t left = deadline < 0 ? -1 : std::max<int64_t>(deadline - MonotonicMicros(), 0);
    const int count = poll(polled.data(), polled.size(), PollMillis(left));
    if (count < 0) {
      // A suspension signal: wait on with the time left.
      if (errno == EINTR)
        continue;
      return Fail();
    }
    // Checked again because a socket may be closed during the wait; a close takes precedence over
    // any readiness found.
    if (any_closed()) {
      t_last_error = kWsaEintr;
      return -1;
    }
    int ready = 0;
    // The outcome of each pending connect, read once per descriptor (reading clears it).
    std::vector<std::pair<int, int>> connect_errors;
    for (size_t i = 0; i < entries.size(); ++i) {
      SelectEntry& e = entries[i];
      const short revents = polled[i].revents;
      e.ready = 0;
      if (revents == 0 || parked[i])
        continue;
      bool failed = false;
      if (e.connecting) {
        // poll flags a failed connect readable and writable too; Winsock reports it in except.
        auto known = std::find_if(connect_errors.begin(), connect_errors.end(),
                                  [&](const auto& entry) { return entry.first == e.fd; });
        int error = 0;
        // Two entries may share a descriptor. Since the first read clears SO_ERROR, a second read
        // would give 0 and a refused connect would look successful to the later entry.
        if (known != connect_errors.end()) {
          error = known->second;
        } else {
          socklen_t size = sizeof(error);
          getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &error, &size);
          connect_errors.emplace_back(e.fd, error);
        }
        if (error != 0) {
          e.connecting = false;
          e.ready = e.want & kSelectExcept;
          failed = true;
        } else if (revents & POLLOUT) {
          // From here on the entry counts as connected, so later rounds judge it by the ordinary
          // rules below.
          e.connecting = false;
          e.ready = e.want & kSelectWrite;
        }
      } else {
        // A hang-up or error counts as readable because a receive would then return at once with
        // the end or the error.
        if (revents & (POLLIN | POLLHUP | POLLERR))
          e.ready |= e.want & kSelectRead;
        if (revents & POLLOUT)
          e.ready |= e.want & kSelectWrite;
        if (revents & POLLPRI)
          e.ready |= e.want & kSelectExcept;
        failed = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      }
      // A hang-up or failure that made nothing asked for ready stays reported by poll.
      if (failed && e.ready == 0)
        parked[i] = true;
      // Counts conditions, not entries: one that is ready for both reading and writing adds 2.
      ready += std::popcount(e.ready);
    }
    // Nothing asked for became ready (a connect completed that only except watched): wait on.
    if (ready > 0 || count == 0)
      return ready;
    if (deadline >= 0 && MonotonicMicros() >= deadline)
      return 0;
  }
}

int Startup(uint16_t requested_version, StartupData* out) {
  std::memset(out, 0, sizeof(*out));
  // The major version sits in the low byte: 0x0102 asks for 2.1 and is granted as asked, while
  // 0x0003 asks for 3.0 and is answered with 0x0202.
  const uint8_t major = requested_version & 0xFF;
  const uint8_t minor = requested_version >> 8;
  constexpr uint16_t kHighest = 0x0202;
  out->high_version = kHighest;
  out->version = (major > 2 || (major == 2 && minor > 2)) ? kHighest : requested_version;
  std::strcpy(out->description, "WinSock 2.0");
  std::strcpy(out->system_status, "Running");
  // Zeroed first, so a failing getrlimit yields 0 sockets rather than a random number. Limits
  // above 65535, unlimited included, are clamped to fit the 16-bit field.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  out->max_sockets = static_cast<uint16_t>(std::min<rlim_t>(limit.rlim_cur, 0xFFFF));
  out->max_datagram = static_cast<uint16_t>(kMaxDatagram);
  // A major version of 0 is refused, yet the structure has been filled in by then.
  return major < 1 ? kWsaVernotsupported : 0;
}

}  // namespace qov::net
