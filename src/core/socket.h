#pragma once

// The host socket layer: Winsock-shaped calls over POSIX sockets.
//
// The console's socket library speaks Winsock: its option levels, option numbers, control
// commands, message flags and error numbers differ from Linux's, its select takes descriptor sets
// of socket handles, and its sends never raise a signal. The layer keeps one translation table
// for each kind of value; a level, option or command without a row never reaches the host and
// fails as a host failure does. Failed calls leave the Winsock error number in a per-thread slot
// (`LastError`), read on the same thread right after the call, as Winsock's own is.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <span>

struct sockaddr;

namespace qov {

// Closes a host socket. A thread blocked in a receive on it is woken first: on Linux, closing
// alone does not end a blocked recv, so the socket is shut down before it is closed.
int CloseSocket(uint64_t socket);

// A control request on a host socket with a 32-bit argument in host byte order. The guest's
// command values (FIONBIO 0x8004667E, FIONREAD 0x4004667F) are translated to the host's; any other
// command is refused (-1 with errno EINVAL) and never reaches the host.
int IoctlSocket(uint64_t socket, uint32_t command, uint32_t* argument);

}  // namespace qov

namespace qov::net {

// Winsock error numbers the layer produces.
enum WsaError : int {
  kWsaEintr = 10004,  // a blocking call ended by the socket's close
  kWsaEacces = 10013,
  kWsaEfault = 10014,
  kWsaEinval = 10022,
  kWsaEmfile = 10024,
  kWsaEwouldblock = 10035,
  kWsaEalready = 10037,
  kWsaEnotsock = 10038,
  kWsaEdestaddrreq = 10039,
  kWsaEmsgsize = 10040,
  kWsaEprototype = 10041,
  kWsaEnoprotoopt = 10042,
  kWsaEprotonosupport = 10043,
  kWsaEsocktnosupport = 10044,
  kWsaEopnotsupp = 10045,
  kWsaEafnosupport = 10047,
  kWsaEaddrinuse = 10048,
  kWsaEaddrnotavail = 10049,
  kWsaEnetdown = 10050,
  kWsaEnetunreach = 10051,
  kWsaEconnaborted = 10053,
  kWsaEconnreset = 10054,
  kWsaEnobufs = 10055,
  kWsaEisconn = 10056,
  kWsaEnotconn = 10057,
  kWsaEshutdown = 10058,
  kWsaEtimedout = 10060,
  kWsaEconnrefused = 10061,
  kWsaEhostunreach = 10065,
  kWsaVernotsupported = 10092,
  kWsaSyscallfailure = 10107,  // a host error without a row of its own
};

// Guest level and option values.
constexpr uint32_t kSolSocket = 0xFFFF;
constexpr uint32_t kIpprotoIp = 0;
constexpr uint32_t kIpprotoTcp = 6;
constexpr uint32_t kSoReuseAddr = 0x0004;
constexpr uint32_t kSoKeepAlive = 0x0008;
constexpr uint32_t kSoBroadcast = 0x0020;
constexpr uint32_t kSoLinger = 0x0080;
constexpr uint32_t kSoSndBuf = 0x1001;
constexpr uint32_t kSoRcvBuf = 0x1002;
constexpr uint32_t kSoSndTimeo = 0x1005;
constexpr uint32_t kSoRcvTimeo = 0x1006;
constexpr uint32_t kSoError = 0x1007;
constexpr uint32_t kTcpNoDelay = 0x0001;
// Guest control commands and message flags.
constexpr uint32_t kFionbio = 0x8004667E;
constexpr uint32_t kFionread = 0x4004667F;
constexpr uint32_t kMsgOob = 0x1;
constexpr uint32_t kMsgPeek = 0x2;
constexpr uint32_t kMsgDontRoute = 0x4;
constexpr uint32_t kMsgWaitAll = 0x8;

// The largest IPv4 datagram payload and the most buffers one gathered send takes.
constexpr uint32_t kMaxDatagram = 65507;
constexpr uint32_t kMaxGatherBuffers = 1024;

// The Winsock error of the calling thread's last failed layer call (0 before any).
int LastError();
void SetLastError(int error);

// The Winsock number for a host errno. `send_shut_down`: the socket's own sending side was shut
// down, so EPIPE means the guest's own shutdown (10058); otherwise the peer went away (10054). An
// errno without a row is logged once and gives 10107.
int TranslateErrno(int host_errno, bool send_shut_down = false);

// How a socket option's value is laid out in guest memory.
enum class OptionKind {
  kBoolean,       // any non-zero byte of the value (1 to 4 bytes) means on
  kInteger,       // a big-endian 32-bit integer
  kMilliseconds,  // a big-endian 32-bit time-out in milliseconds, a timeval on the host
  kLinger,        // two big-endian 16-bit fields: on/off, seconds
};
struct OptionRow {
  int level;
  int option;
  OptionKind kind;
};
// The host level, option and value layout of a guest (level, option), or false when either has no
// row.
bool TranslateOption(uint32_t level, uint32_t option, OptionRow* out);
// Guest message flags to the host's (bits without a row are dropped).
int TranslateFlags(uint32_t flags);

// The layer's calls. Each answers as its Winsock counterpart does (the result, or -1 with
// LastError set). A call interrupted by a signal (a guest thread being suspended) is repeated;
// `poll` and time-outs resume with the time left, so an interruption never shortens a wait.
int Socket(int family, int type, int protocol);
// `value` is the option's bytes as they lie in guest memory (big-endian).
int SetOption(int fd, uint32_t level, uint32_t option, const uint8_t* value, uint32_t length);
int Bind(int fd, const sockaddr* address, uint32_t length);
int Connect(int fd, const sockaddr* address, uint32_t length);
int Listen(int fd, int backlog);
int Accept(int fd, sockaddr* address, uint32_t* length);
int Shutdown(int fd, int how);
ssize_t Recv(int fd, void* buffer, size_t length, uint32_t flags);
ssize_t RecvFrom(int fd, void* buffer, size_t length, uint32_t flags, sockaddr* address,
                 uint32_t* address_length);
// Sends never raise SIGPIPE. `send_shut_down` as for TranslateErrno.
ssize_t SendTo(int fd, const void* data, size_t length, uint32_t flags, const sockaddr* address,
               uint32_t address_length, bool send_shut_down = false);
// One datagram (or stream write) of the pieces, without copying them.
struct Piece {
  const void* data;
  size_t length;
};
ssize_t SendPieces(int fd, std::span<const Piece> pieces, uint32_t flags, const sockaddr* address,
                   uint32_t address_length, bool send_shut_down = false);

// Readiness as Winsock's select reports it, through poll (no descriptor-count or FD_SETSIZE
// limit). Each entry asks for the kinds it sets in `want` and gets the ready ones in `ready`:
// read is data, a pending connection, an orderly close, or a reset or failed socket (whose next
// call then answers the error); write is room to send or a completed connect; except is
// out-of-band data or a failed non-blocking connect. An entry whose connect is pending
// (`connecting`) is checked through SO_ERROR: a failure is reported in except only, and
// `connecting` is cleared once the connect completed either way.
//
// A socket that has hung up or failed but is asked for nothing that this makes ready (an except
// set alone, say) is not reported, and poll would report it again at once: from then on the wait
// watches the entry's `close_fd` in its place, so it neither spins nor misses a close. A close of
// any polled socket by another thread (`closed` set, and `close_fd` made readable) ends the wait
// with -1 and 10004.
enum SelectKind : uint8_t { kSelectRead = 1, kSelectWrite = 2, kSelectExcept = 4 };
struct SelectEntry {
  int fd;
  uint8_t want;
  uint8_t ready;
  bool connecting;
  // The socket's closed flag (null: the socket is never closed under the wait).
  const std::atomic<bool>* closed = nullptr;
  // A descriptor that turns readable when the socket is closed (-1: none).
  int close_fd = -1;
};
// `timeout_us` < 0 waits without limit. Answers the number of (entry, kind) pairs ready, 0 at the
// time-out, or -1 with LastError set (10022 for no entries, 10004 when a socket was closed).
int Select(std::span<SelectEntry> entries, int64_t timeout_us);

// What Winsock start-up reports. The layer has no start-up of its own: the record is made up.
struct StartupData {
  uint16_t version;       // major in the low byte
  uint16_t high_version;  // 2.2
  char description[257];
  char system_status[129];
  uint16_t max_sockets;
  uint16_t max_datagram;
};
// Fills `out` (zeroed first) for the requested version: the version in use is the request, at
// most 2.2 (compared major, then minor). Answers 0, or 10092 for a request below 1.0.
int Startup(uint16_t requested_version, StartupData* out);

}  // namespace qov::net
