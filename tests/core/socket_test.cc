#include "core/socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <thread>

namespace qov {
namespace {

TEST(SocketTest, GuestControlRequestsReachTheHostSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  uint32_t on = 1;
  ASSERT_EQ(IoctlSocket(fds[0], 0x8004667E, &on), 0);  // FIONBIO
  EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  uint32_t pending = 0;
  ASSERT_EQ(IoctlSocket(fds[0], 0x4004667F, &pending), 0);  // FIONREAD
  EXPECT_EQ(pending, 3u);
  // A command without a row never reaches the host, and its word stays.
  uint32_t word = 0x1234;
  errno = 0;
  EXPECT_EQ(IoctlSocket(fds[0], 0x8004667C, &word), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(word, 0x1234u);
  EXPECT_EQ(CloseSocket(fds[0]), 0);
  EXPECT_EQ(CloseSocket(fds[1]), 0);
  EXPECT_EQ(CloseSocket(fds[1]), -1);
}

TEST(SocketTest, HostErrorsBecomeWinsockNumbers) {
  struct Row {
    int host;
    int wsa;
  };
  const Row rows[] = {
      {EAGAIN, 10035},   {EINPROGRESS, 10035}, {EALREADY, 10037},     {ENOTSOCK, 10038},
      {EMSGSIZE, 10040}, {EADDRINUSE, 10048},  {ECONNRESET, 10054},   {EISCONN, 10056},
      {ENOTCONN, 10057}, {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061}, {EFAULT, 10014},
      {EINVAL, 10022},   {ENOBUFS, 10055},     {EAFNOSUPPORT, 10047},
  };
  for (const Row& row : rows)
    EXPECT_EQ(net::TranslateErrno(row.host), row.wsa) << row.host;
  // EPIPE: the guest's own send shutdown, else the peer went away.
  EXPECT_EQ(net::TranslateErrno(EPIPE, true), 10058);
  EXPECT_EQ(net::TranslateErrno(EPIPE, false), 10054);
  // No row: never the host's own number.
  EXPECT_EQ(net::TranslateErrno(EXDEV), 10107);
  EXPECT_EQ(net::TranslateErrno(EXDEV), 10107);
}

TEST(SocketTest, FlagsAndStartUp) {
  EXPECT_EQ(net::TranslateFlags(8), MSG_WAITALL);
  EXPECT_EQ(net::TranslateFlags(1 | 2 | 4), MSG_OOB | MSG_PEEK | MSG_DONTROUTE);
  EXPECT_EQ(net::TranslateFlags(0x40 /* Linux's MSG_DONTWAIT */), 0);
  struct Case {
    uint16_t requested;
    uint16_t in_use;
    int result;
  };
  // Major in the low byte, compared major then minor; at most 2.2.
  for (const Case& c :
       {Case{0x0202, 0x0202, 0}, Case{0x0101, 0x0101, 0}, Case{0x0002, 0x0002, 0},
        Case{0x0302, 0x0202, 0}, Case{0x0003, 0x0202, 0}, Case{0x0100, 0x0100, 10092}}) {
    net::StartupData data;
    EXPECT_EQ(net::Startup(c.requested, &data), c.result) << c.requested;
    EXPECT_EQ(data.version, c.in_use) << c.requested;
    EXPECT_EQ(data.high_version, 0x0202);
    EXPECT_EQ(data.max_datagram, 65507);
  }
  // select with nothing to look at.
  net::SetLastError(0);
  EXPECT_EQ(net::Select({}, 0), -1);
  EXPECT_EQ(net::LastError(), 10022);
}

TEST(SocketTest, ClosingWakesABlockedReceive) {
#ifdef QOV_SANITIZER_THREAD
  // Closing a socket another thread receives on is the point of the test, and ThreadSanitizer
  // reports exactly that as a race on the descriptor.
  GTEST_SKIP() << "closes a descriptor in use by another thread";
#endif
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    char c;
    recv(fds[0], &c, 1, 0);
    returned = true;
  });
  usleep(50000);
  EXPECT_EQ(CloseSocket(fds[0]), 0);
  reader.join();
  EXPECT_TRUE(returned);
  close(fds[1]);
}

}  // namespace
}  // namespace qov
