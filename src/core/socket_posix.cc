#include "core/socket.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qov {
namespace {
constexpr uint32_t kGuestFionbio = 0x8004667E;
constexpr uint32_t kGuestFionread = 0x4004667F;
}  // namespace

int CloseSocket(uint64_t socket) {
  const int fd = static_cast<int>(socket);
  shutdown(fd, SHUT_RDWR);
  return close(fd);
}

int IoctlSocket(uint64_t socket, uint32_t command, uint32_t* argument) {
  const int fd = static_cast<int>(socket);
  int value = argument ? static_cast<int>(*argument) : 0;
  unsigned long request = command;
  if (command == kGuestFionbio) request = FIONBIO;
  if (command == kGuestFionread) request = FIONREAD;
  int result = ioctl(fd, request, &value);
  if (result == 0 && argument) *argument = static_cast<uint32_t>(value);
  return result;
}

}  // namespace qov
