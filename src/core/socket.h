#pragma once

// The two host socket calls the kernel's socket objects make. They forward to the host socket
// layer and return its result (0 on success, -1 on failure with errno set).

#include <cstdint>

namespace qov {

// Closes a host socket. A thread blocked in a receive on it is woken first: on Linux, closing
// alone does not end a blocked recv, so the socket is shut down before it is closed.
int CloseSocket(uint64_t socket);

// A control request on a host socket with a 32-bit argument. The guest's command values (those
// of the console's socket library: FIONBIO 0x8004667E, FIONREAD 0x4004667F) are translated to
// the host's; any other command is passed on unchanged.
int IoctlSocket(uint64_t socket, uint32_t command, uint32_t* argument);

}  // namespace qov
