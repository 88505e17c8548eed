#include "core/socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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
  EXPECT_EQ(CloseSocket(fds[0]), 0);
  EXPECT_EQ(CloseSocket(fds[1]), 0);
  EXPECT_EQ(CloseSocket(fds[1]), -1);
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
