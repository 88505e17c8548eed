// The network exports against raw host sockets on loopback: datagrams and streams, option and
// command translation, error numbers, select, closing while blocked, the Winsock events, the
// fixed XNet answers and the unit's registration. Every port is chosen by the system.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kernel/xam/xam_module.h"
#include "sample_title.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/physical_heap.h"
#include "system/xsocket.h"
#include "system_modules_fixture.h"

// Calls the network exports by import name, with records laid out in one guest scratch block, and
// checks the answers against the host descriptor behind the handle or a raw host peer on loopback.
// The fixture starts Winsock before each test body. Guest words are big-endian, so tests write and
// read them through the BE helpers. A failing socket call answers kError and its reason is fetched
// afterwards; that word belongs to the calling guest thread, so blocking calls on helper threads
// read it there. The two symbols declared here are compared with the registry's look-up in the
// last test.
extern "C" void __imp__NetDll_socket(PPCContext&, uint8_t*);
extern "C" void __imp__NetDll_getsockopt(PPCContext&, uint8_t*);

namespace qov::test {
namespace {

// Call cuts r3 to 32 bits, so a sign-extended -1 also compares equal to this. Tests that care
// about the upper half use CallExport and compare all 64 bits.
constexpr uint32_t kError = 0xFFFFFFFF;

// A raw host socket, closed with the test.
struct HostSocket {
  int fd = -1;
  // Close-on-exec keeps the descriptor out of child processes, which matters because one test
  // starts a shell command. If the host refuses the socket, fd is -1 and the destructor leaves it
  // alone.
  explicit HostSocket(int type) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  // The struct owns its descriptor, so hand it on by reference, as ResetStream takes it; a copy
  // would close the same number a second time.
  ~HostSocket() {
    if (fd >= 0)
      close(fd);
  }
  // Binds 127.0.0.1 on a port the system picks; answers the port.
  uint16_t BindLoopback() {
    // The port stays zero from the initialisation, which is what makes the system choose one; the
    // chosen number is then read back from the socket.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return Port(fd);
  }
  // Static and given a plain descriptor, so that it also reads the port of a guest socket through
  // HostFd. The result is in host byte order, and 0 if the query fails, since the record starts
  // zeroed.
  static uint16_t Port(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
  }
};

// Takes the port in host byte order and gives the host's form of the address, for the raw peers'
// sendto. Guest records come from PutSockaddr instead.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port that was free a moment ago (nothing listens on it).
uint16_t FreePort(int type) {
  // The probe is closed on return, after its port has been read, so the caller can bind that
  // number. Used where the port must be known before the guest socket is bound, or where a connect
  // should find nobody.
  HostSocket probe(type);
  return probe.BindLoopback();
}

// Tests pick their own offsets in the scratch block. 0x100 is shared: BindGuest and ResetStream
// write an address record there, so nothing a test still needs may lie at that place when it calls
// them.
class XamNetTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    SystemModulesTest::SetUp();
    scratch_ = memory()->SystemHeapAlloc(kScratchSize);
    ASSERT_NE(scratch_, 0u);
    // The third argument is 0, so this start-up is asked for no data record. A fatal failure here
    // keeps the test body from running.
    ASSERT_EQ(Call("__imp__NetDll_WSAStartup", {0, 0x0202, 0}), 0u);
  }

  // Must cover the largest span a test names: the gathered send points at 0x10000 bytes from
  // offset 0x10000, which ends at 0x20000.
  static constexpr uint32_t kScratchSize = 0x30000;
  // Guest places inside the scratch block.
  uint32_t At(uint32_t offset) const { return scratch_ + offset; }

  // Takes the whole import name, prefix included, and keeps the low 32 bits of the answer.
  uint32_t Call(std::string_view name, std::initializer_list<uint64_t> args = {}) {
    return static_cast<uint32_t>(CallExport(name, args));
  }
  // Reads the word of the guest thread it runs on. Call it on the thread whose call failed, before
  // that thread makes another call that could set it.
  uint32_t LastError() { return Call("__imp__NetDll_WSAGetLastError"); }

  // The family is fixed at 2, the one PutSockaddr writes. Tests of other families call the export
  // themselves.
  uint32_t OpenSocket(uint32_t type, uint32_t protocol) {
    return Call("__imp__NetDll_socket", {0, 2, type, protocol});
  }
  // Answers -1 when the handle names no socket object. The descriptor still belongs to the guest
  // socket: tests may query it but must not close it.
  int HostFd(uint32_t handle) {
    auto socket = kernel_state()->object_table()->LookupObject<system::XSocket>(handle);
    return socket ? socket->host_socket() : -1;
  }
  // An X_SOCKADDR_IN for 127.0.0.1 (or `ip`) at `address`.
  void PutSockaddr(uint32_t address, uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
    // Clears all 16 bytes first, so the eight after the address are zero. Family, port and address
    // go to offsets 0, 2 and 4; INADDR_LOOPBACK is 0x7F000001 in host order, so the big-endian
    // store lays down 7F 00 00 01.
    std::memset(Host(address), 0, 16);
    StoreBE16(address, 2);
    StoreBE16(address + 2, port);
    StoreBE32(address + 4, ip);
  }
  // Port 0 lets the host choose; read the result back with HostSocket::Port. The record goes to
  // the fixed offset 0x100, so two guest threads must not bind through this at the same time.
  uint32_t BindGuest(uint32_t handle, uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
    PutSockaddr(At(0x100), port, ip);
    return Call("__imp__NetDll_bind", {0, handle, At(0x100), 16});
  }
  // A guest UDP socket bound on loopback; its port.
  uint32_t BoundUdp(uint16_t* port) {
    // The guest asks for port 0 and the number comes from the host descriptor, so the result does
    // not depend on any guest export that reports addresses.
    const uint32_t handle = OpenSocket(2, 17);
    EXPECT_NE(handle, kError);
    EXPECT_EQ(BindGuest(handle, 0), 0u);
    *port = HostSocket::Port(HostFd(handle));
    return handle;
  }
  // An X_FD_SET at `address` holding `handles`.
  void PutSet(uint32_t address, std::initializer_list<uint32_t> handles, uint32_t count = ~0u) {
    // 260 bytes are the count word and 64 entries of 4 bytes. With the default count the word says
    // how many handles were given; any other value is stored as it is, so a test can claim 70
    // entries while listing none.
    std::memset(Host(address), 0, 260);
    StoreBE32(address, count == ~0u ? static_cast<uint32_t>(handles.size()) : count);
    uint32_t i = 0;
    for (uint32_t h : handles)
      StoreBE32(address + 4 + 4 * i++, h);
  }
  std::vector<uint32_t> ReadSet(uint32_t address) {
    // The length comes from the count word in guest memory, so after a select this is the list the
    // export wrote back, in its order.
    std::vector<uint32_t> out(LoadBE32(address));
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = LoadBE32(address + 4 + 4 * uint32_t(i));
    return out;
  }
  // An address of 0 means the set is not given. A time-out address of 0 makes the wait endless,
  // which the tests with blocked selects use. The cast turns kError back into -1.
  int32_t Select(uint32_t read, uint32_t write, uint32_t except, uint32_t timeout) {
    return static_cast<int32_t>(Call("__imp__NetDll_select", {0, 0, read, write, except, timeout}));
  }
  void PutTimeval(uint32_t address, int32_t seconds, int32_t micros) {
    StoreBE32(address, static_cast<uint32_t>(seconds));
    StoreBE32(address + 4, static_cast<uint32_t>(micros));
  }
  // A guest stream socket connected to `listener` (bound and listening here), whose accepted end
  // closes with a zero linger: the connection is reset.
  uint32_t ResetStream(HostSocket& listener) {
    // The guest's connect finishes against the listen queue before anything accepts it, so one
    // thread can play both ends. The caller keeps the listener alive and closes the returned
    // handle.
    const uint16_t port = listener.BindLoopback();
    EXPECT_EQ(listen(listener.fd, 1), 0);
    const uint32_t client = OpenSocket(1, 6);
    PutSockaddr(At(0x100), port);
    EXPECT_EQ(Call("__imp__NetDll_connect", {0, client, At(0x100), 16}), 0u);
    const int peer = accept(listener.fd, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    // Linger on with zero seconds makes close send a reset instead of an orderly end. The reset
    // may reach the client a little after this helper returns, so callers retry or wait in a
    // select.
    const linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(peer);
    return client;
  }
  // Counts the live socket objects in the handle table, so a test can show that a refused creation
  // left nothing behind.
  size_t SocketObjects() {
    size_t n = 0;
    for (auto& o : kernel_state()->object_table()->GetAllObjects())
      n += o->type() == system::XObject::Type::kSocket;
    return n;
  }

  uint32_t scratch_ = 0;
};

TEST_F(XamNetTest, UdpLoopbackAgainstARawPeer) {
  // Protocol 254 is asked for on purpose: the host queries below must show a plain UDP socket, so
  // the number has to be translated before the host sees it.
  const uint32_t handle = OpenSocket(2, 254);
  ASSERT_NE(handle, kError);
  const int fd = HostFd(handle);
  int type = 0, protocol = 0;
  socklen_t size = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
  getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_EQ(protocol, IPPROTO_UDP);

  // Bound from the record's bytes 00 02 hi lo 00 00 00 00 (any address).
  const uint16_t port = FreePort(SOCK_DGRAM);
  // Written byte by byte rather than with PutSockaddr, so the layout is checked independently of
  // the helper. Port 0x1234 would give 00 02 12 34.
  const uint8_t record[8] = {0x00, 0x02, uint8_t(port >> 8), uint8_t(port), 0, 0, 0, 0};
  std::memset(Host(At(0x100)), 0, 16);
  std::memcpy(Host(At(0x100)), record, 8);
  ASSERT_EQ(Call("__imp__NetDll_bind", {0, handle, At(0x100), 16}), 0u);
  EXPECT_EQ(HostSocket::Port(fd), port);
  auto socket = kernel_state()->object_table()->LookupObject<system::XSocket>(handle);
  EXPECT_TRUE(socket->bound());
  // The object reports the port in host order, the same number the descriptor gives.
  EXPECT_EQ(socket->bound_port(), port);

  HostSocket peer(SOCK_DGRAM);
  const uint16_t peer_port = peer.BindLoopback();
  std::memcpy(Host(At(0x200)), "ping", 4);
  PutSockaddr(At(0x300), peer_port);
  EXPECT_EQ(Call("__imp__NetDll_sendto", {0, handle, At(0x200), 4, 0, At(0x300), 16}), 4u);
  char got[8];
  sockaddr_in from{};
  socklen_t from_size = sizeof(from);
  // A blocking receive on the raw side. The sender's address it returns shows that the datagram
  // left from the port the guest bound.
  ASSERT_EQ(recvfrom(peer.fd, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &from_size),
            4);
  EXPECT_EQ(std::string(got, 4), "ping");
  EXPECT_EQ(ntohs(from.sin_port), port);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);

  // A datagram from the peer: 00 02 <port> 7F 00 00 01 and eight zero bytes, length 16.
  const sockaddr_in to = Loopback(port);
  ASSERT_EQ(sendto(peer.fd, "pong!", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 5);
  // The filler shows that the export writes all 16 bytes, including the zeros at the end.
  std::memset(Host(At(0x400)), 0xEE, 16);
  // The length word holds 0 on entry, yet the full record and the length 16 are expected back: the
  // word does not limit what is written.
  StoreBE32(At(0x500), 0);
  EXPECT_EQ(Call("__imp__NetDll_recvfrom", {0, handle, At(0x200), 64, 0, At(0x400), At(0x500)}),
            5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(At(0x200))), 5), "pong!");
  // Only the first eight bytes are listed; the language sets the other eight to zero, and they are
  // compared too.
  const uint8_t expected[16] = {0x00, 0x02, uint8_t(peer_port >> 8), uint8_t(peer_port), 0x7F, 0x00,
                                0x00, 0x01};
  EXPECT_EQ(std::memcmp(Host(At(0x400)), expected, 16), 0);
  EXPECT_EQ(LoadBE32(At(0x500)), 16u);

  // No record, but a length word: still written.
  ASSERT_EQ(sendto(peer.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 1);
  StoreBE32(At(0x500), 0);
  EXPECT_EQ(Call("__imp__NetDll_recvfrom", {0, handle, At(0x200), 64, 0, 0, At(0x500)}), 1u);
  EXPECT_EQ(LoadBE32(At(0x500)), 16u);
  EXPECT_EQ(Call("__imp__NetDll_closesocket", {0, handle}), 0u);
}

// A watched page would fail a bare host receive with EFAULT: the bytes arrive and the watch hears
// of them.
TEST_F(XamNetTest, ReceivesIntoWatchedMemoryNotifyTheWatch) {
  constexpr uint32_t kPhysical = 0x01300000;
  memory::PhysicalHeap* window = memory()->vA0000000();
  const uint32_t guest = window->FromPhysicalAddress(kPhysical);
  ASSERT_TRUE(window->AllocFixed(guest, 0x10000, 0,
                                 memory::kGuestAllocReserve | memory::kGuestAllocCommit,
                                 memory::kGuestProtectRead | memory::kGuestProtectWrite));
  std::atomic<uint32_t> calls{0};
  // The lambda captures nothing because it is handed over as a plain function, so the counter
  // travels through the context pointer. The callback returns the range it was given, and it is
  // unregistered before the counter goes out of scope.
  auto* entry = memory()->RegisterPhysicalWriteCallback(
      [](void* context, uint32_t start, uint32_t length, bool) -> memory::PhysicalRange {
        ++*static_cast<std::atomic<uint32_t>*>(context);
        return {start, length};
      },
      &calls);
  uint16_t port;
  const uint32_t handle = BoundUdp(&port);
  HostSocket peer(SOCK_DGRAM);
  const sockaddr_in to = Loopback(port);
  // One argument list serves both exports: the last two zeros are the address and length places of
  // recvfrom.
  for (const char* name : {"__imp__NetDll_recv", "__imp__NetDll_recvfrom"}) {
    // The watch is set again in each round, so the second export meets a watched page whatever the
    // first receive left behind. The count is zeroed after that and before the receive.
    memory()->WatchPhysicalRange(kPhysical, 0x10000, true, false);
    calls = 0;
    ASSERT_EQ(sendto(peer.fd, "watched", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              7);
    // The buffer lies 0x1000 bytes into the watched 0x10000, so the receive must write into a page
    // under watch.
    EXPECT_EQ(Call(name, {0, handle, guest + 0x1000, 64, 0, 0, 0}), 7u) << name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(guest + 0x1000)), 7), "watched");
    EXPECT_GE(calls.load(), 1u) << name;
  }
  memory()->UnregisterPhysicalWriteCallback(entry);
  Call("__imp__NetDll_closesocket", {0, handle});
}

TEST_F(XamNetTest, TcpListenConnectAcceptSendReceiveShutdown) {
  const uint32_t listener = OpenSocket(1, 6);
  ASSERT_EQ(BindGuest(listener, 0), 0u);
  const uint16_t port = HostSocket::Port(HostFd(listener));
  ASSERT_EQ(Call("__imp__NetDll_listen", {0, listener, 4}), 0u);

  const uint32_t client = OpenSocket(1, 6);
  PutSockaddr(At(0x100), port);
  // Connect returns before accept is called, because the host queues the connection on the
  // listener; no second thread is needed.
  ASSERT_EQ(Call("__imp__NetDll_connect", {0, client, At(0x100), 16}), 0u);
  // Kept to check the peer record that accept writes, which must carry this port.
  const uint16_t client_port = HostSocket::Port(HostFd(client));

  StoreBE32(At(0x500), 16);
  const uint32_t accepted = Call("__imp__NetDll_accept", {0, listener, At(0x400), At(0x500)});
  ASSERT_NE(accepted, kError);
  EXPECT_EQ(LoadBE16(At(0x400)), 2u);
  EXPECT_EQ(LoadBE16(At(0x402)), client_port);
  EXPECT_EQ(LoadBE32(At(0x404)), INADDR_LOOPBACK);
  EXPECT_EQ(LoadBE32(At(0x500)), 16u);

  std::memcpy(Host(At(0x200)), "stream", 6);
  EXPECT_EQ(Call("__imp__NetDll_send", {0, accepted, At(0x200), 6, 0}), 6u);
  // With this flag the receive waits for all 6 bytes, so the result does not depend on how the
  // stream was cut up.
  EXPECT_EQ(Call("__imp__NetDll_recv", {0, client, At(0x600), 6, 8 /* MSG_WAITALL */}), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(At(0x600))), 6), "stream");
  // An orderly close reads as 0 bytes.
  EXPECT_EQ(CallExport("__imp__NetDll_shutdown", {0, client, 1}), 0u);
  EXPECT_EQ(Call("__imp__NetDll_recv", {0, accepted, At(0x600), 6, 0}), 0u);

  // No peer record: 10014 before the handle is looked at.
  Call("__imp__NetDll_WSASetLastError", {0});
  // The handle names nothing either, so 10014 rather than 10038 shows which check comes first.
  EXPECT_EQ(Call("__imp__NetDll_accept", {0, 0x12345678, 0, At(0x500)}), kError);
  EXPECT_EQ(LastError(), 10014u);
  // A handle that names an event is no socket, and the event stays.
  const uint32_t event = Call("__imp__NetDll_WSACreateEvent");
  // The close must look at the kind of object before it drops the handle. Otherwise the event
  // would be gone and the look-up below would fail.
  EXPECT_EQ(Call("__imp__NetDll_closesocket", {0, event}), kError);
  EXPECT_EQ(LastError(), 10038u);
  EXPECT_TRUE(kernel_state()->object_table()->LookupObject<system::XEvent>(event));
  EXPECT_EQ(Call("__imp__NetDll_WSACloseEvent", {event}), 1u);
  // shutdown answers sign-extended.
  EXPECT_EQ(CallExport("__imp__NetDll_shutdown", {0, event, 2}), 0xFFFFFFFFFFFFFFFFull);
  for (uint32_t h : {client, accepted, listener})
    EXPECT_EQ(Call("__imp__NetDll_closesocket", {0, h}), 0u);
}

TEST_F(XamNetTest, AddressRecordsAreChecked) {
  // One unbound socket serves all cases, since each refused call must leave it as it was.
  const uint32_t handle = OpenSocket(2, 17);
  struct Case {
    uint32_t record;
    uint32_t length;
    uint16_t family;
    uint32_t error;
  };
  const Case cases[] = {
      {0, 16, 2, 10014},           // no record
      {At(0x100), 15, 2, 10014},   // shorter than a record
      {At(0x100), 16, 23, 10047},  // not IPv4
      {0x7FFFFFF8, 16, 2, 10014},  // not guest memory
  };
  for (const Case& c : cases) {
    // Only the cases at the scratch address get a record. The other two addresses cannot be
    // written, and they must be refused without being read.
    if (c.record == At(0x100))
      PutSockaddr(c.record, 0), StoreBE16(c.record, c.family);
    for (const char* name : {"__imp__NetDll_bind", "__imp__NetDll_connect"}) {
      // Zeroed before each call, so that an error left by the previous one cannot pass for this
      // one's.
      Call("__imp__NetDll_WSASetLastError", {0});
      EXPECT_EQ(Call(name, {0, handle, c.record, c.length}), kError) << name << " " << c.length;
      EXPECT_EQ(LastError(), c.error) << name << " " << c.length;
    }
  }
  // Buffers outside guest memory never reach the host.
  EXPECT_EQ(Call("__imp__NetDll_recv", {0, handle, 0x7FFFFF00, 0x1000, 0}), kError);
  EXPECT_EQ(LastError(), 10014u);
  EXPECT_EQ(Call("__imp__NetDll_send", {0, handle, 0, 4, 0}), kError);
  EXPECT_EQ(LastError(), 10014u);
  EXPECT_EQ(Call("__imp__NetDll_setsockopt", {0, handle, 0xFFFF, 0x20, 0, 4}), kError);
  EXPECT_EQ(LastError(), 10014u);
  EXPECT_EQ(Call("__imp__NetDll_ioctlsocket", {0, handle, 0x8004667E, 0}), kError);
  EXPECT_EQ(LastError(), 10014u);
  Call("__imp__NetDll_closesocket", {0, handle});
}

TEST_F(XamNetTest, OptionsAndCommandsReachTheHostTranslated) {
  const uint32_t handle = OpenSocket(2, 17);
  const int fd = HostFd(handle);
  // Reads the option from the host itself. The value starts at -1, so a failed query matches none
  // of the expected results.
  auto host_int = [&](int level, int option) {
    int value = -1;
    socklen_t size = sizeof(value);
    getsockopt(fd, level, option, &value, &size);
    return value;
  };
  struct Case {
    const char* what;
    uint32_t level, option;
    // Bytes rather than integers, to pin the guest's order: 00 00 40 00 is 0x4000, which the host
    // doubles to 0x8000. Read the other way round it would be 0x400000.
    std::vector<uint8_t> value;  // as it lies in guest memory
    int host_level, host_option;
    int expected;  // read back through getsockopt
  };
  const Case cases[] = {
      {"SO_BROADCAST", 0xFFFF, 0x20, {0, 0, 0, 1}, SOL_SOCKET, SO_BROADCAST, 1},
      {"SO_REUSEADDR", 0xFFFF, 4, {0, 0, 0, 1}, SOL_SOCKET, SO_REUSEADDR, 1},
      {"SO_KEEPALIVE one byte", 0xFFFF, 8, {1}, SOL_SOCKET, SO_KEEPALIVE, 1},
      // Linux keeps twice the size asked for.
      {"SO_RCVBUF big-endian", 0xFFFF, 0x1002, {0, 0, 0x40, 0}, SOL_SOCKET, SO_RCVBUF, 0x8000},
      {"SO_SNDBUF big-endian", 0xFFFF, 0x1001, {0, 0, 0x40, 0}, SOL_SOCKET, SO_SNDBUF, 0x8000},
  };
  for (const Case& c : cases) {
    std::memcpy(Host(At(0x100)), c.value.data(), c.value.size());
    EXPECT_EQ(
        Call("__imp__NetDll_setsockopt", {0, handle, c.level, c.option, At(0x100), c.value.size()}),
        0u)
        << c.what;
    // Checks what the host holds after the call, not just that the export answered 0.
    EXPECT_EQ(host_int(c.host_level, c.host_option), c.expected) << c.what;
  }
  auto socket = kernel_state()->object_table()->LookupObject<system::XSocket>(handle);
  EXPECT_TRUE(socket->broadcast());

  // A time-out in whole seconds (the host rounds to its clock ticks, never below a second).
  StoreBE32(At(0x100), 2000);
  // The guest gives milliseconds in one word and the host takes a timeval, so 2000 must come back
  // as 2 seconds.
  EXPECT_EQ(Call("__imp__NetDll_setsockopt", {0, handle, 0xFFFF, 0x1006, At(0x100), 4}), 0u);
  timeval tv{};
  socklen_t size = sizeof(tv);
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_LT(tv.tv_usec, 100000);
  // linger: two 16-bit fields.
  const uint8_t linger_value[4] = {0, 1, 0, 7};
  // Read as two big-endian halves this is on = 1 and 7 seconds. Taken as one 32-bit word, it would
  // mix the two fields.
  std::memcpy(Host(At(0x100)), linger_value, 4);
  EXPECT_EQ(Call("__imp__NetDll_setsockopt", {0, handle, 0xFFFF, 0x80, At(0x100), 4}), 0u);
  linger l{};
  size = sizeof(l);
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &size);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 7);
  // The secure-transport options stay with the object.
  EXPECT_TRUE(socket->secure());
  // The value is what the linger step left at 0x100, the bytes 00 01 00 07, so the option is set
  // with a non-zero word and the object's flag drops.
  EXPECT_EQ(Call("__imp__NetDll_setsockopt", {0, handle, 0xFFFF, 0x5801, At(0x100), 4}), 0u);
  EXPECT_FALSE(socket->secure());
  // Options without a row never reach the host: a host failure (31).
  for (uint32_t level_option : {0xFFFF0006u /* Linux's SO_BROADCAST number */, 0x00000002u}) {
    // Level and option are packed into one number: 0xFFFF0006 is level 0xFFFF with option 6, and
    // 0x00000002 is level 0 with option 2.
    Call("__imp__NetDll_WSASetLastError", {0});
    EXPECT_EQ(Call("__imp__NetDll_setsockopt",
                   {0, handle, level_option >> 16, level_option & 0xFFFF, At(0x100), 4}),
              kError);
    EXPECT_EQ(LastError(), 31u);
  }

  // FIONBIO with the big-endian word 1, then FIONREAD's count comes back big-endian.
  StoreBE32(At(0x200), 1);
  EXPECT_EQ(Call("__imp__NetDll_ioctlsocket", {0, handle, 0x8004667E, At(0x200)}), 0u);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  uint16_t port = 0;
  ASSERT_EQ(BindGuest(handle, 0), 0u);
  port = HostSocket::Port(fd);
  HostSocket peer(SOCK_DGRAM);
  const sockaddr_in to = Loopback(port);
  ASSERT_EQ(sendto(peer.fd, "abcde", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 5);
  // Retried because the datagram may need a moment to arrive. The word is zeroed on each try, so a
  // 5 can only come from that very call.
  ASSERT_TRUE(Eventually([&] {
    StoreBE32(At(0x200), 0);
    return Call("__imp__NetDll_ioctlsocket", {0, handle, 0x4004667F, At(0x200)}) == 0 &&
           LoadBE32(At(0x200)) == 5;
  }));
  // A command without a row is refused and the word stays.
  StoreBE32(At(0x200), 0x11223344);
  EXPECT_EQ(Call("__imp__NetDll_ioctlsocket", {0, handle, 0x8004667C, At(0x200)}), kError);
  EXPECT_EQ(LastError(), 31u);
  // The pattern shows that a refused command does not write its answer word.
  EXPECT_EQ(LoadBE32(At(0x200)), 0x11223344u);
  Call("__imp__NetDll_closesocket", {0, handle});
}

// Run as a child under strace by the test below: the calls whose host form it checks.
TEST_F(XamNetTest, DISABLED_StraceChild) {
  // The variable is the sign that the parent test started this one. Without it, a run that
  // includes disabled tests skips here.
  const char* port_text = std::getenv("QOV_NET_STRACE_PORT");
  if (!port_text)
    GTEST_SKIP() << "runs only as the child of SystemCallsUseTheHostNumbers";
  const uint32_t handle = OpenSocket(2, 17);
  StoreBE32(At(0x100), 1);
  EXPECT_EQ(Call("__imp__NetDll_setsockopt", {0, handle, 0xFFFF, 0x20, At(0x100), 4}), 0u);
  StoreBE32(At(0x100), 0x4000);
  EXPECT_EQ(Call("__imp__NetDll_setsockopt", {0, handle, 0xFFFF, 0x1002, At(0x100), 4}), 0u);
  // 1500 ms is chosen to have both parts: the parent looks for 1 second and 500,000 microseconds
  // in the trace.
  StoreBE32(At(0x100), 1500);
  EXPECT_EQ(Call("__imp__NetDll_setsockopt", {0, handle, 0xFFFF, 0x1006, At(0x100), 4}), 0u);
  // The parent chose the port and searches the trace for it in this bind.
  EXPECT_EQ(BindGuest(handle, static_cast<uint16_t>(std::atoi(port_text))), 0u);
  Call("__imp__NetDll_closesocket", {0, handle});
}

// The system calls as the host sees them, recorded by strace (a tool we did not write).
TEST_F(XamNetTest, SystemCallsUseTheHostNumbers) {
#if defined(QOV_SANITIZER_THREAD) || defined(QOV_SANITIZER_ADDRESS)
  GTEST_SKIP() << "the sanitizer runtimes and ptrace do not mix well";
#endif
  // The shell answers non-zero when the tool cannot be run, and the test is then skipped rather
  // than failed.
  if (std::system("strace -V > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
  const uint16_t port = FreePort(SOCK_DGRAM);
  const std::filesystem::path out = game_folder() / "strace.txt";
  // Runs this same test binary again under strace. The path uses this process's own id, because
  // "self" would name whichever process opened it. The -f switch follows threads, so calls made
  // off the main thread are recorded too.
  const std::string command = "QOV_NET_STRACE_PORT=" + std::to_string(port) +
                              " strace -f -e trace=network -o '" + out.string() + "' /proc/" +
                              std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests "
                              "--gtest_filter=XamNetTest.DISABLED_StraceChild > /dev/null 2>&1";
  // strace passes on the exit status of the program it ran, so 0 also says that the child's own
  // expectations held.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(out);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string trace((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The time-out is matched by its bytes: 500,000 is 0x07A120, stored lowest byte first as 20 A1
  // 07, which strace prints as a space, \241 and \7.
  for (const std::string& expected :
       {std::string("SOL_SOCKET, SO_BROADCAST, [1], 4) = 0"),
        std::string("SOL_SOCKET, SO_RCVBUF, [16384], 4) = 0"),
        // A timeval of 1 s and 500,000 us, as strace prints its bytes.
        std::string(R"(SOL_SOCKET, SO_RCVTIMEO_OLD, "\1\0\0\0\0\0\0\0 \241\7\0\0\0\0\0", 16) = 0)"),
        "sin_port=htons(" + std::to_string(port) + ")"}) {
    // A failure shows the start of the trace, cut to 4000 characters.
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace.substr(0, 4000);
  }
}

TEST_F(XamNetTest, WouldBlockAndPerThreadLastErrors) {
  uint16_t port;
  const uint32_t handle = BoundUdp(&port);
  // Non-blocking mode makes the receive on an empty socket answer at once, with 10035, instead of
  // hanging the test.
  StoreBE32(At(0x200), 1);
  ASSERT_EQ(Call("__imp__NetDll_ioctlsocket", {0, handle, 0x8004667E, At(0x200)}), 0u);
  EXPECT_EQ(Call("__imp__NetDll_recv", {0, handle, At(0x300), 16, 0}), kError);
  EXPECT_EQ(LastError(), 10035u);
  // Another guest thread has its own word.
  uint32_t other = 0;
  // The helper thread sets its own word to 10061 and reads it back there. This thread must still
  // see 10035 afterwards.
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    Call("__imp__NetDll_WSASetLastError", {10061});
    other = LastError();
  }));
  EXPECT_EQ(other, 10061u);
  EXPECT_EQ(LastError(), 10035u);
  Call("__imp__NetDll_closesocket", {0, handle});
}

TEST_F(XamNetTest, SendsAfterResetOrShutdownFailWithoutASignal) {
  HostSocket listener(SOCK_STREAM);
  const uint32_t client = ResetStream(listener);
  std::memset(Host(At(0x1000)), 'a', 0x1000);
  uint32_t result = 0;
  // The first sends may succeed if the reset has not arrived yet, so the send is repeated until
  // one fails.
  ASSERT_TRUE(Eventually([&] {
    result = Call("__imp__NetDll_send", {0, client, At(0x1000), 0x1000, 0});
    return result == kError;
  }));
  EXPECT_EQ(LastError(), 10054u);
  // The host now answers EPIPE: still a reset, and the process lives.
  EXPECT_EQ(Call("__imp__NetDll_send", {0, client, At(0x1000), 16, 0}), kError);
  EXPECT_EQ(LastError(), 10054u);
  Call("__imp__NetDll_closesocket", {0, client});

  // After the guest's own send shutdown, EPIPE is a shutdown (10058).
  HostSocket listener2(SOCK_STREAM);
  const uint16_t port2 = listener2.BindLoopback();
  ASSERT_EQ(listen(listener2.fd, 1), 0);
  const uint32_t client2 = OpenSocket(1, 6);
  PutSockaddr(At(0x100), port2);
  ASSERT_EQ(Call("__imp__NetDll_connect", {0, client2, At(0x100), 16}), 0u);
  // The host error is the same EPIPE as in the first half. The answer differs only because the
  // guest itself shut down sending, so the socket has to remember that.
  ASSERT_EQ(CallExport("__imp__NetDll_shutdown", {0, client2, 1}), 0u);
  EXPECT_EQ(Call("__imp__NetDll_send", {0, client2, At(0x1000), 16, 0}), kError);
  EXPECT_EQ(LastError(), 10058u);
  Call("__imp__NetDll_closesocket", {0, client2});
}

TEST_F(XamNetTest, FailedNonBlockingConnectIsReportedInExceptOnly) {
  const uint32_t client = OpenSocket(1, 6);
  StoreBE32(At(0x200), 1);
  ASSERT_EQ(Call("__imp__NetDll_ioctlsocket", {0, client, 0x8004667E, At(0x200)}), 0u);
  // Nothing should be listening on this port, so the connect is bound to be refused.
  PutSockaddr(At(0x100), FreePort(SOCK_STREAM));
  EXPECT_EQ(Call("__imp__NetDll_connect", {0, client, At(0x100), 16}), kError);
  const uint32_t error = LastError();
  // Two outcomes are allowed here: the connect is still under way, or loopback has refused it
  // already. Only the first leaves something for select to report.
  ASSERT_TRUE(error == 10035u || error == 10061u) << error;
  if (error == 10061u)
    GTEST_SKIP() << "the host refused the connect at once";
  PutSet(At(0x1000), {client});
  PutSet(At(0x1200), {client});
  PutSet(At(0x1400), {client});
  PutTimeval(At(0x1600), 5, 0);
  // The socket is in all three sets but counts once. The host's poll marks a failed connect as
  // ready in several ways, so the export must drop it from the read and write sets.
  EXPECT_EQ(Select(At(0x1000), At(0x1200), At(0x1400), At(0x1600)), 1);
  EXPECT_TRUE(ReadSet(At(0x1000)).empty());
  EXPECT_TRUE(ReadSet(At(0x1200)).empty());
  EXPECT_EQ(ReadSet(At(0x1400)), std::vector<uint32_t>{client});
  Call("__imp__NetDll_closesocket", {0, client});
}

TEST_F(XamNetTest, SelectSetsAsTheGuestLaysThemOut) {
  uint16_t port;
  const uint32_t ready = BoundUdp(&port);
  uint16_t idle_port;
  const uint32_t idle = BoundUdp(&idle_port);
  HostSocket peer(SOCK_DGRAM);
  const sockaddr_in to = Loopback(port);
  // This datagram is never received in the test, so the socket stays readable through every select
  // below.
  ASSERT_EQ(sendto(peer.fd, "r", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 1);
  PutTimeval(At(0x1600), 2, 0);

  // A count of 70 looks at the first 64 entries: the ready socket at index 64 is not seen.
  PutSet(At(0x1000), {}, 70);
  for (uint32_t i = 0; i < 64; ++i)
    StoreBE32(At(0x1004 + 4 * i), idle);
  // 20 ms; every later select in this test uses this same time-out record.
  PutTimeval(At(0x1600), 0, 20000);
  EXPECT_EQ(Select(At(0x1000), 0, 0, At(0x1600)), 0);
  EXPECT_TRUE(ReadSet(At(0x1000)).empty());
  // At index 63 it is.
  PutSet(At(0x1000), {}, 70);
  for (uint32_t i = 0; i < 64; ++i)
    StoreBE32(At(0x1004 + 4 * i), i == 63 ? ready : idle);
  EXPECT_EQ(Select(At(0x1000), 0, 0, At(0x1600)), 1);
  EXPECT_EQ(ReadSet(At(0x1000)), std::vector<uint32_t>{ready});
  // The terminator ends the list.
  PutSet(At(0x1000), {idle, 0xFFFFFFFF, ready});
  // The socket behind the terminator has data waiting, so a result of 0 shows that the entries
  // after it are not looked at.
  EXPECT_EQ(Select(At(0x1000), 0, 0, At(0x1600)), 0);
  // Listed twice, reported twice; write readiness in its own set.
  PutSet(At(0x1000), {ready, idle, ready});
  PutSet(At(0x1200), {idle});
  // The count is of entries, not of sockets: two from the read list and one from the write list
  // make 3.
  EXPECT_EQ(Select(At(0x1000), At(0x1200), 0, At(0x1600)), 3);
  EXPECT_EQ(ReadSet(At(0x1000)), (std::vector<uint32_t>{ready, ready}));
  EXPECT_EQ(ReadSet(At(0x1200)), std::vector<uint32_t>{idle});
  // A time-out leaves every given set empty.
  PutSet(At(0x1000), {idle});
  PutSet(At(0x1400), {idle, ready});
  // The ready socket has ordinary data only, which does not count as an exception, so this select
  // runs to its time-out.
  EXPECT_EQ(Select(At(0x1000), 0, At(0x1400), At(0x1600)), 0);
  EXPECT_TRUE(ReadSet(At(0x1000)).empty());
  EXPECT_TRUE(ReadSet(At(0x1400)).empty());
  // No socket at all: 10022, answered sign-extended.
  PutSet(At(0x1000), {0x1234});
  // 0x1234 names no socket, which leaves nothing to wait on. The call must fail rather than sleep.
  EXPECT_EQ(CallExport("__imp__NetDll_select", {0, 0, At(0x1000), 0, 0, At(0x1600)}),
            0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(LastError(), 10022u);

  // Set membership: a count of 0 holds nothing; a count of 100 looks at 64.
  PutSet(At(0x1000), {ready}, 0);
  EXPECT_EQ(Call("__imp__NetDll___WSAFDIsSet", {ready, At(0x1000)}), 0u);
  PutSet(At(0x1000), {}, 100);
  StoreBE32(At(0x1004 + 4 * 63), ready);
  EXPECT_EQ(Call("__imp__NetDll___WSAFDIsSet", {ready, At(0x1000)}), 1u);
  // Moves the handle from the last entry inside the limit, index 63 at 0x1100, to index 64 at
  // 0x1104. The count of 100 would cover both.
  StoreBE32(At(0x1004 + 4 * 63), 0);
  StoreBE32(At(0x1004 + 4 * 64), ready);
  EXPECT_EQ(Call("__imp__NetDll___WSAFDIsSet", {ready, At(0x1000)}), 0u);
  EXPECT_EQ(Call("__imp__NetDll___WSAFDIsSet", {ready, 0}), 0u);
  for (uint32_t h : {ready, idle})
    Call("__imp__NetDll_closesocket", {0, h});
}

TEST_F(XamNetTest, SuspensionDoesNotShortenAWait) {
  uint16_t port;
  const uint32_t handle = BoundUdp(&port);
  // 500 ms, the same length as the select's time-out, so both waits are held to one limit.
  StoreBE32(At(0x100), 500);
  ASSERT_EQ(Call("__imp__NetDll_setsockopt", {0, handle, 0xFFFF, 0x1006, At(0x100), 4}), 0u);
  // Only the flag is read while the thread runs, so only it is atomic. The other fields are read
  // after the thread has ended.
  struct Outcome {
    std::atomic<bool> started{false};
    int64_t elapsed_ms = 0;
    uint32_t result = 0, error = 0;
  };
  auto run = [&](bool use_select, Outcome* out) {
    return StartOnGuestThread([this, use_select, out, handle](PPCContext&) {
      // Each thread has its own stretch: 0x2000 for the select and 0x2400 for the receive, with
      // the time-out record 0x300 further on, so they never write over each other.
      const uint32_t set = At(0x2000 + (use_select ? 0 : 0x400));
      PutSet(set, {handle});
      PutTimeval(set + 0x300, 0, 500000);
      out->started = true;
      const auto start = std::chrono::steady_clock::now();
      if (use_select) {
        out->result = static_cast<uint32_t>(Select(set, 0, 0, set + 0x300));
      } else {
        out->result = Call("__imp__NetDll_recvfrom", {0, handle, set + 0x100, 16, 0, 0, 0});
      }
      // Must be read on this thread, since the error word is the thread's own.
      out->error = LastError();
      out->elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    });
  };
  Outcome selecting, receiving;
  auto a = run(true, &selecting);
  auto b = run(false, &receiving);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually([&] { return selecting.started && receiving.started; }));
  // Five rounds of 40 ms take about 200 ms, so the interruptions fall inside the 500 ms waits. A
  // wait cut short by one of them would end well before the limit.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    for (auto* t : {a.get(), b.get()}) {
      t->Suspend();
      t->Resume();
    }
  }
  ASSERT_TRUE(WaitForExit(a.get()));
  ASSERT_TRUE(WaitForExit(b.get()));
  EXPECT_EQ(selecting.result, 0u);
  EXPECT_EQ(receiving.result, kError);
  // A receive that times out is a failure with 10060, while a select that times out simply answers
  // 0.
  EXPECT_EQ(receiving.error, 10060u);
  // The bound is 10 ms under the 500 asked for, as a margin for the clocks.
  EXPECT_GE(selecting.elapsed_ms, 490);
  EXPECT_GE(receiving.elapsed_ms, 490);
  Call("__imp__NetDll_closesocket", {0, handle});
}

TEST_F(XamNetTest, ClosingWakesBlockedCallsWithInterrupted) {
  uint16_t port;
  const uint32_t udp = BoundUdp(&port);
  const uint32_t listener = OpenSocket(1, 6);
  ASSERT_EQ(BindGuest(listener, 0), 0u);
  ASSERT_EQ(Call("__imp__NetDll_listen", {0, listener, 1}), 0u);
  std::atomic<int> started{0};
  uint32_t recv_result = 0, recv_error = 0, accept_result = 0, accept_error = 0;
  // Each thread uses its own guest buffers and reads its own error word. The plain variables are
  // looked at only after both threads have ended.
  auto receiver = StartOnGuestThread([&](PPCContext&) {
    ++started;
    recv_result =
        Call("__imp__NetDll_recvfrom", {0, udp, At(0x2000), 64, 0, At(0x2100), At(0x2200)});
    recv_error = LastError();
  });
  auto acceptor = StartOnGuestThread([&](PPCContext&) {
    StoreBE32(At(0x2300), 16);
    ++started;
    accept_result = Call("__imp__NetDll_accept", {0, listener, At(0x2400), At(0x2300)});
    accept_error = LastError();
  });
  ASSERT_TRUE(receiver && acceptor);
  ASSERT_TRUE(Eventually([&] { return started == 2; }));
  // The counter shows only that the threads are about to make their calls. The pause gives them
  // time to block, which is the state this test is about.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Call("__imp__NetDll_closesocket", {0, udp}), 0u);
  EXPECT_EQ(Call("__imp__NetDll_closesocket", {0, listener}), 0u);
  // Sockets opened meanwhile may take the same descriptor numbers once the calls are out.
  ASSERT_TRUE(WaitForExit(receiver.get()));
  ASSERT_TRUE(WaitForExit(acceptor.get()));
  EXPECT_EQ(recv_result, kError);
  EXPECT_EQ(recv_error, 10004u);
  EXPECT_EQ(accept_result, kError);
  EXPECT_EQ(accept_error, 10004u);

  uint16_t fresh_port;
  // The host may give this socket a number that was just freed. It must work normally, with
  // nothing of the earlier interruption left on it.
  const uint32_t fresh = BoundUdp(&fresh_port);
  std::memcpy(Host(At(0x200)), "again", 5);
  PutSockaddr(At(0x300), fresh_port);
  // The socket sends to its own port, so one thread can do both halves.
  EXPECT_EQ(Call("__imp__NetDll_sendto", {0, fresh, At(0x200), 5, 0, At(0x300), 16}), 5u);
  EXPECT_EQ(Call("__imp__NetDll_recvfrom", {0, fresh, At(0x400), 16, 0, 0, 0}), 5u);
  Call("__imp__NetDll_closesocket", {0, fresh});
}

TEST_F(XamNetTest, WinsockEvents) {
  const uint32_t event = Call("__imp__NetDll_WSACreateEvent");
  ASSERT_NE(event, 0u);
  // The wait takes an array of handles in guest memory; this one holds a single event.
  StoreBE32(At(0x100), event);
  EXPECT_EQ(Call("__imp__NetDll_WSASetEvent", {event}), 1u);
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", {1, At(0x100), 0, 0, 0}), 0u);
  // Manual reset: still set.
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", {1, At(0x100), 1, 0, 0}), 0u);
  EXPECT_EQ(Call("__imp__NetDll_WSAResetEvent", {event}), 1u);
  const auto start = std::chrono::steady_clock::now();
  // The event has been reset, so the wait runs its 50 ms and answers 0x102, which is not a
  // failure.
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", {1, At(0x100), 0, 50, 0}), 0x102u);
  if (kTimingChecks)
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // 65 events, a handle naming nothing, and no array: 87.
  for (auto args : {std::initializer_list<uint64_t>{65, At(0x100), 0, 0, 0},
                    std::initializer_list<uint64_t>{1, At(0x200), 0, 0, 0},
                    std::initializer_list<uint64_t>{1, 0, 0, 0, 0}}) {
    // A handle value that names nothing. It is stored in every round, but only the second case
    // points at it.
    StoreBE32(At(0x200), 0x4321);
    Call("__imp__NetDll_WSASetLastError", {0});
    EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", args), kError);
    EXPECT_EQ(LastError(), 87u);
  }
  EXPECT_EQ(Call("__imp__NetDll_WSACloseEvent", {event}), 1u);
  // After the close the handle is dead. These three answer 0 on failure rather than kError, with 6
  // as the reason.
  for (const char* name : {"__imp__NetDll_WSACloseEvent", "__imp__NetDll_WSASetEvent",
                           "__imp__NetDll_WSAResetEvent"}) {
    Call("__imp__NetDll_WSASetLastError", {0});
    EXPECT_EQ(Call(name, {event}), 0u) << name;
    EXPECT_EQ(LastError(), 6u) << name;
  }
}

TEST_F(XamNetTest, StartupTextAddressesAndFailedCreation) {
  // The record: version in use (at most 2.2), highest 2.2, the datagram size.
  std::memset(Host(At(0x100)), 0xEE, 400);
  // The guest asks for 3.3 and gets 2.2. The lower request further down, 1.1, is kept as asked
  // while the highest version stays out of it.
  EXPECT_EQ(Call("__imp__NetDll_WSAStartup", {0, 0x0303, At(0x100)}), 0u);
  EXPECT_EQ(LoadBE16(At(0x100)), 0x0202u);
  EXPECT_EQ(LoadBE16(At(0x102)), 0x0202u);
  // The filler at this offset must survive: the export sets its fields and does not clear the
  // whole record.
  EXPECT_EQ(Load8(At(0x100 + 260)), 0xEEu);
  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header.
  EXPECT_EQ(LoadBE16(At(0x100 + 392)), 65507u);
  EXPECT_EQ(Call("__imp__NetDll_WSAStartup", {0, 0x0101, At(0x100)}), 0u);
  EXPECT_EQ(LoadBE16(At(0x100)), 0x0101u);
  EXPECT_EQ(Call("__imp__NetDll_WSACleanup"), 0u);

  struct Case {
    const char* text;
    uint32_t expected;
  };
  // The address comes back as a number with the first part in the top byte, so storing it
  // big-endian gives the bytes 01 02 03 04.
  for (const Case& c : {Case{"", 0}, Case{"1.2.3.4", 0x01020304}, Case{"x", 0xFFFFFFFF}}) {
    std::strcpy(reinterpret_cast<char*>(Host(At(0x200))), c.text);
    EXPECT_EQ(Call("__imp__NetDll_inet_addr", {At(0x200)}), c.expected) << c.text;
  }
  EXPECT_EQ(Call("__imp__NetDll_inet_addr", {0}), 0xFFFFFFFFu);
}

// Only the console's own sockets are opened: IPv4 streams (TCP) and datagrams (UDP, or protocol
// 254); any other family, type or protocol is refused before the host sees it and leaves no
// object behind.
TEST_F(XamNetTest, OnlyTheConsolesSocketKindsReachTheHost) {
  struct Case {
    uint32_t family, type, protocol, error;  // error 0: opened
  };
  constexpr uint32_t kUnix = 1, kNetlink = 16, kPacket = 17, kRaw = 3, kIcmp = 1;
  // The cases also fix the order of the checks. 99/99/99 fails on its family, 2/3/1 on its type
  // although its protocol is not one of the accepted ones either, and only a known family and type
  // get as far as 10043.
  for (const Case& c :
       {Case{2, 1, 0, 0}, Case{2, 1, 6, 0}, Case{2, 2, 0, 0}, Case{2, 2, 17, 0}, Case{2, 2, 254, 0},
        Case{kUnix, 1, 0, 10047}, Case{kNetlink, kRaw, 0, 10047},
        Case{kPacket, kRaw, 0x0300, 10047}, Case{10, 2, 0, 10047}, Case{2, kRaw, kIcmp, 10044},
        Case{2, 5, 0, 10044}, Case{2, 1, 17, 10043}, Case{2, 2, 6, 10043}, Case{2, 2, kIcmp, 10043},
        Case{99, 99, 99, 10047}}) {
    SCOPED_TRACE(::testing::Message() << c.family << "/" << c.type << "/" << c.protocol);
    const size_t before = SocketObjects();
    Call("__imp__NetDll_WSASetLastError", {0});
    const uint32_t handle = Call("__imp__NetDll_socket", {0, c.family, c.type, c.protocol});
    if (c.error == 0) {
      ASSERT_NE(handle, kError);
      EXPECT_EQ(Call("__imp__NetDll_closesocket", {0, handle}), 0u);
    } else {
      EXPECT_EQ(handle, kError);
      EXPECT_EQ(LastError(), c.error);
      // A handle table that grew here would mean the object was created before the arguments were
      // checked.
      EXPECT_EQ(SocketObjects(), before);
    }
  }
}

// The title's end with threads blocked in a receive, an accept and a select without a time-out:
// nothing of the thread layer reaches them there, so the end shuts every socket down; each call
// returns -1 and its thread ends well within the end's wait. A datagram that arrives afterwards
// meets no thread of the title.
TEST_F(XamNetTest, TheTitlesEndEndsThreadsBlockedInSocketCalls) {
  uint16_t port, select_port;
  const uint32_t udp = BoundUdp(&port);
  const uint32_t polled = BoundUdp(&select_port);
  const uint32_t listener = OpenSocket(1, 6);
  ASSERT_EQ(BindGuest(listener, 0), 0u);
  ASSERT_EQ(Call("__imp__NetDll_listen", {0, listener, 1}), 0u);
  std::atomic<int> started{0};
  std::atomic<uint32_t> results[3] = {0, 0, 0};
  auto receiver = StartOnGuestThread([&](PPCContext&) {
    ++started;
    results[0] = Call("__imp__NetDll_recvfrom", {0, udp, At(0x2000), 64, 0, 0, 0});
  });
  auto acceptor = StartOnGuestThread([&](PPCContext&) {
    StoreBE32(At(0x2300), 16);
    ++started;
    results[1] = Call("__imp__NetDll_accept", {0, listener, At(0x2400), At(0x2300)});
  });
  auto selector = StartOnGuestThread([&](PPCContext&) {
    PutSet(At(0x2800), {polled});
    ++started;
    // A time-out address of 0 lets this select wait without end, so only the title's end can
    // release it.
    results[2] = static_cast<uint32_t>(Select(At(0x2800), 0, 0, 0));
  });
  ASSERT_TRUE(receiver && acceptor && selector);
  ASSERT_TRUE(Eventually([&] { return started == 3; }));
  // Gives the three threads time to get from the counter into their blocking calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(CatchThreadExit([&] { kernel_state()->TerminateTitle(); }), 0);
  // This text in the log would mean that the end gave up waiting for a thread.
  EXPECT_FALSE(log().Has("did not end within"));
  for (auto* thread : {receiver.get(), acceptor.get(), selector.get()})
    EXPECT_TRUE(WaitForExit(thread, 1000)) << thread->thread_name();
  for (const auto& result : results)
    EXPECT_EQ(result.load(), kError);
  HostSocket late(SOCK_DGRAM);
  const sockaddr_in to = Loopback(port);
  // The result is not checked, because the port may have no socket any more. The short pause after
  // it gives a thread that had survived time to show itself.
  sendto(late.fd, "late", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A reset connection is readable (its next call answers the reset), as Winsock reports it. poll
// reports the hang-up whatever was asked, so a select for out-of-band data alone must neither
// report it nor poll again at once: it waits out its time-out without spinning, and without a
// time-out another thread's close ends it (10004).
TEST_F(XamNetTest, SelectForExceptionsOnAResetSocket) {
  HostSocket listener(SOCK_STREAM);
  const uint32_t client = ResetStream(listener);
  PutTimeval(At(0x1600), 2, 0);
  PutSet(At(0x1000), {client});
  // Waits up to 2 seconds for the reset to arrive, so the steps below start from a socket that is
  // known to be reset.
  ASSERT_EQ(Select(At(0x1000), 0, 0, At(0x1600)), 1);
  EXPECT_EQ(ReadSet(At(0x1000)), std::vector<uint32_t>{client});

  PutSet(At(0x1400), {client});
  PutTimeval(At(0x1600), 0, 500000);
  timespec cpu_start, cpu_end;
  // Measures the processor time of this thread alone. A wait of 500 ms that kept polling would use
  // about as much of it, while a sleeping one uses next to none; the limit is 100 ms.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Select(0, 0, At(0x1400), At(0x1600)), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
  const int64_t cpu_ms = (cpu_end.tv_sec - cpu_start.tv_sec) * 1000 +
                         (cpu_end.tv_nsec - cpu_start.tv_nsec) / 1'000'000;
  EXPECT_TRUE(ReadSet(At(0x1400)).empty());
  // Together with the processor time this rules out both faults: returning early and spinning
  // until the end.
  EXPECT_GE(waited, std::chrono::milliseconds(490));
  EXPECT_LT(cpu_ms, 100) << "the wait spun";

  std::atomic<bool> started{false};
  std::atomic<uint32_t> result{0}, error{0};
  auto waiter = StartOnGuestThread([&](PPCContext&) {
    PutSet(At(0x2400), {client});
    started = true;
    result = static_cast<uint32_t>(Select(0, 0, At(0x2400), 0));
    error = LastError();
  });
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Closes the socket from another thread while the select has no time-out of its own, so the
  // close is the only thing that can end it.
  EXPECT_EQ(Call("__imp__NetDll_closesocket", {0, client}), 0u);
  ASSERT_TRUE(WaitForExit(waiter.get(), 5000));
  EXPECT_EQ(result.load(), kError);
  EXPECT_EQ(error.load(), 10004u);
}

TEST_F(XamNetTest, GatheredSendIsOneDatagram) {
  uint16_t port;
  const uint32_t handle = BoundUdp(&port);
  HostSocket peer(SOCK_DGRAM);
  const uint16_t peer_port = peer.BindLoopback();
  PutSockaddr(At(0x100), peer_port);
  const char* parts[3] = {"one-", "two-", "three"};
  // Each entry is 8 bytes: the length at 0x200 + 8i and the buffer's address 4 bytes later. The
  // lengths 4, 4 and 5 add up to 13.
  for (uint32_t i = 0; i < 3; ++i) {
    std::strcpy(reinterpret_cast<char*>(Host(At(0x1000 + 0x100 * i))), parts[i]);
    StoreBE32(At(0x200 + 8 * i), static_cast<uint32_t>(std::strlen(parts[i])));
    StoreBE32(At(0x204 + 8 * i), At(0x1000 + 0x100 * i));
  }
  // Success is 0 here, unlike sendto, which answers the number of bytes.
  EXPECT_EQ(Call("__imp__NetDll_WSASendTo", {0, handle, At(0x200), 3, 0, 0, At(0x100), 16}), 0u);
  char got[32] = {};
  // A single receive returns at most one datagram, so getting all 13 bytes shows that the parts
  // were not sent one by one.
  ASSERT_EQ(recv(peer.fd, got, sizeof(got), 0), 13);
  EXPECT_STREQ(got, "one-two-three");

  // Above the largest datagram: the host's 10040. Above 1024 buffers: 10055.
  StoreBE32(At(0x200), 0x10000);
  StoreBE32(At(0x204), At(0x10000));
  StoreBE32(At(0x208), 0x1000);
  // Both entries point at the same memory, which is fine for a send. Together they ask for 0x11000
  // bytes, or 69632, which is more than a datagram can hold.
  StoreBE32(At(0x20C), At(0x10000));
  EXPECT_EQ(Call("__imp__NetDll_WSASendTo", {0, handle, At(0x200), 2, 0, 0, At(0x100), 16}),
            kError);
  EXPECT_EQ(LastError(), 10040u);
  // The array of 1025 entries would end at 0x2208, still inside the scratch block, so it is the
  // count that is refused.
  EXPECT_EQ(Call("__imp__NetDll_WSASendTo", {0, handle, At(0x200), 1025, 0, 0, At(0x100), 16}),
            kError);
  EXPECT_EQ(LastError(), 10055u);
  // A buffer outside guest memory.
  StoreBE32(At(0x200), 16);
  StoreBE32(At(0x204), 0x7FFFFFF8);
  EXPECT_EQ(Call("__imp__NetDll_WSASendTo", {0, handle, At(0x200), 1, 0, 0, At(0x100), 16}),
            kError);
  EXPECT_EQ(LastError(), 10014u);
  EXPECT_EQ(Call("__imp__NetDll_WSARecvFrom"), kError);
  Call("__imp__NetDll_closesocket", {0, handle});
}

TEST_F(XamNetTest, XNetAnswers) {
  // Option 1 hands back the stored start-up parameters (13 zero bytes until a start-up, unless an
  // earlier test of this process stored them).
  StoreBE32(At(0x100), 13);
  std::memset(Host(At(0x200)), 0xEE, 16);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", {0, 1, At(0x200), At(0x100)}), 0u);
  uint8_t params[13];
  // The bytes run from 0x10 to 0x1C, all different and none zero, so they cannot be taken for the
  // untouched state.
  for (uint8_t i = 0; i < 13; ++i)
    params[i] = uint8_t(0x10 + i);
  // The stored parameters belong to the process. In a repeated run this test finds its own bytes
  // from the round before, so both states are accepted.
  const bool fresh =
      std::all_of(Host(At(0x200)), Host(At(0x200)) + 13, [](uint8_t b) { return !b; });
  EXPECT_TRUE(fresh || std::memcmp(Host(At(0x200)), params, 13) == 0);
  EXPECT_EQ(Load8(At(0x200 + 13)), 0xEEu);
  std::memcpy(Host(At(0x300)), params, 13);
  EXPECT_EQ(Call("__imp__NetDll_XNetStartup", {0, At(0x300)}), 0u);
  // The clean-up stands between storing and reading on purpose: the parameters must outlast it.
  EXPECT_EQ(Call("__imp__NetDll_XNetCleanup"), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", {0, 1, At(0x200), At(0x100)}), 0u);
  EXPECT_EQ(std::memcmp(Host(At(0x200)), params, 13), 0);
  EXPECT_EQ(LoadBE32(At(0x100)), 13u);
  StoreBE32(At(0x100), 12);
  // One byte too few is refused, and the length word is raised from 12 to the 13 that are needed.
  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", {0, 1, At(0x200), At(0x100)}), 10040u);
  EXPECT_EQ(LoadBE32(At(0x100)), 13u);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", {0, 1, At(0x200), 0}), 10014u);
  log().Clear();
  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", {0, 5, At(0x200), At(0x100)}), 10022u);
  int lines = 0;
  // Goes through all records instead of expecting just one, so other lines do not disturb the
  // count of this message.
  for (const auto& line : log().Records()) {
    if (line.logger == "krnl" && line.message == "NetDll_XNetGetOpt: option 5 unimplemented") {
      ++lines;
      EXPECT_EQ(line.level, spdlog::level::err);
      EXPECT_EQ(line.function, "qov::kernel::xam::NetDll_XNetGetOpt_entry");
    }
  }
  EXPECT_EQ(lines, 1);

  // The title's address record.
  std::memset(Host(At(0x400)), 0xEE, 40);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetTitleXnAddr", {0, At(0x400)}), 4u);
  // The expected record is the address 7F 00 00 01, six zero bytes, six bytes of CC from offset
  // 10, and zeros up to 36. Byte 36 of the guest buffer must keep its filler.
  uint8_t xnaddr[36] = {0x7F, 0, 0, 1};
  std::memset(xnaddr + 10, 0xCC, 6);
  EXPECT_EQ(std::memcmp(Host(At(0x400)), xnaddr, 36), 0);
  EXPECT_EQ(Load8(At(0x400 + 36)), 0xEEu);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetTitleXnAddr", {0, 0}), 4u);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetDebugXnAddr", {0, At(0x400)}), 1u);
  EXPECT_EQ(Load8(At(0x400)), 0u);

  // Random bytes, and a buffer that is needed but missing.
  std::memset(Host(At(0x500)), 0, 9);
  EXPECT_EQ(Call("__imp__NetDll_XNetRandom", {0, At(0x500), 8}), 0u);
  // The bytes are a fixed pattern, so runs repeat exactly. The ninth byte shows that only the 8
  // asked for are written.
  EXPECT_EQ(LoadBE64(At(0x500)), 0xBBBBBBBBBBBBBBBBull);
  EXPECT_EQ(Load8(At(0x508)), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetRandom", {0, 0, 8}), 10014u);
  EXPECT_EQ(Call("__imp__NetDll_XNetRandom", {0, 0, 0}), 0u);

  // The address text, cut to the buffer; r3 stays.
  std::memset(Host(At(0x600)), 0xEE, 16);
  // A buffer of 4 holds three characters and the terminator, so the text is cut to "666". The 7
  // passed in r3 comes back as the answer.
  EXPECT_EQ(Call("__imp__NetDll_XNetInAddrToString", {7, 0, At(0x600), 4}), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(At(0x600)))), "666");
  EXPECT_EQ(Load8(At(0x604)), 0xEEu);
  std::memset(Host(At(0x600)), 0xEE, 16);
  // With a size of 0 not even a terminator may be written.
  Call("__imp__NetDll_XNetInAddrToString", {7, 0, At(0x600), 0});
  EXPECT_EQ(Load8(At(0x600)), 0xEEu);
  Call("__imp__NetDll_XNetInAddrToString", {7, 0, At(0x600), 64});
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(At(0x600)))), "666.666.666.666");

  for (const char* name :
       {"__imp__NetDll_XNetXnAddrToMachineId", "__imp__NetDll_XNetXnAddrToInAddr",
        "__imp__NetDll_XNetInAddrToXnAddr", "__imp__NetDll_XNetSetSystemLinkPort"})
    EXPECT_EQ(Call(name, {0}), 1u) << name;
  EXPECT_EQ(Call("__imp__NetDll_XNetGetEthernetLinkStatus", {0}), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetQosListen", {0}), 1627u);
}

TEST_F(XamNetTest, LookupAnswersAreReleasedOnceByTheirOwnKind) {
  auto event = MakeEvent(true);
  X_HANDLE event_handle = 0;
  // A second handle for the event, for the exports to look up; the test releases it at its end.
  ASSERT_EQ(kernel_state()->object_table()->AddHandle(event.get(), &event_handle), 0u);
  StoreBE32(At(0x100), 0);
  EXPECT_EQ(Call("__imp__NetDll_XNetDnsLookup", {0, 0, event_handle, At(0x100)}), 0u);
  const uint32_t dns = LoadBE32(At(0x100));
  ASSERT_NE(dns, 0u);
  EXPECT_EQ(LoadBE32(dns), 1u);
  EXPECT_EQ(event->Wait(0, 0, false, nullptr), 0u);  // set before the export returned
  // Cleared so that the next wait can succeed only through the QoS look-up.
  event->Reset();

  // QoS without an answer address allocates nothing and still sets the event.
  EXPECT_EQ(Call("__imp__NetDll_XNetQosServiceLookup", {0, 0, event_handle, 0}), 0u);
  const int64_t no_wait = 0;
  // A time-out of zero makes this a plain check: it fails at once if the event is not set, instead
  // of hanging.
  EXPECT_EQ(event->Wait(0, 0, false, &no_wait), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetQosServiceLookup", {0, 0, 0, At(0x104)}), 0u);
  const uint32_t qos = LoadBE32(At(0x104));
  ASSERT_NE(qos, 0u);
  EXPECT_EQ(LoadBE64(qos), 0u);

  // Each block goes back once, and only through its own kind; nothing else is freed.
  EXPECT_EQ(Call("__imp__NetDll_XNetQosRelease", {0, dns}), 0xC000000Du);
  // This succeeds only if the QoS release just before refused the block without freeing it.
  EXPECT_EQ(Call("__imp__NetDll_XNetDnsRelease", {0, dns}), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetDnsRelease", {0, dns}), 0xC000000Du);
  // None of these came from a look-up. The scratch block is a live heap allocation, so a release
  // that went by the heap alone would free the memory this test is using.
  for (uint32_t never : {0u, 0x82000000u, scratch_}) {
    EXPECT_EQ(Call("__imp__NetDll_XNetDnsRelease", {0, never}), 0xC000000Du);
    EXPECT_EQ(Call("__imp__NetDll_XNetQosRelease", {0, never}), 0xC000000Du);
  }
  EXPECT_EQ(Call("__imp__NetDll_XNetQosRelease", {0, qos}), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetQosRelease", {0, qos}), 0xC000000Du);
  kernel_state()->object_table()->ReleaseHandle(event_handle);
}

// The sample title's report: a datagram to itself through the exports, as translated code calls
// them.
TEST_F(XamNetTest, SampleTitleSendsADatagramToItself) {
  log().Clear();
  // The return value is not used; the proof is the line the title prints through the debug output.
  ExecuteGuest(sample::kNetworkReport);
  EXPECT_TRUE(log().Has("OutputDebugStringA: sample: net 00000004 70696E67 7F000001"));
}

TEST_F(XamNetTest, RegistrationAndStubs) {
  // Names with their ordinals. An export that gains or loses an implementation has to move in or
  // out of this list, and the counts below change with it.
  const std::vector<std::pair<std::string_view, uint16_t>> implemented = {
      {"NetDll_WSAStartup", 1},
      {"NetDll_WSACleanup", 2},
      {"NetDll_socket", 3},
      {"NetDll_closesocket", 4},
      {"NetDll_shutdown", 5},
      {"NetDll_ioctlsocket", 6},
      {"NetDll_setsockopt", 7},
      {"NetDll_bind", 11},
      {"NetDll_connect", 12},
      {"NetDll_listen", 13},
      {"NetDll_accept", 14},
      {"NetDll_select", 15},
      {"NetDll_recv", 18},
      {"NetDll_recvfrom", 20},
      {"NetDll_WSARecvFrom", 21},
      {"NetDll_send", 22},
      {"NetDll_sendto", 24},
      {"NetDll_WSASendTo", 25},
      {"NetDll_inet_addr", 26},
      {"NetDll_WSAGetLastError", 27},
      {"NetDll_WSASetLastError", 28},
      {"NetDll_WSACreateEvent", 29},
      {"NetDll_WSACloseEvent", 30},
      {"NetDll_WSASetEvent", 31},
      {"NetDll_WSAResetEvent", 32},
      {"NetDll_WSAWaitForMultipleEvents", 33},
      {"NetDll___WSAFDIsSet", 34},
      {"NetDll_XNetStartup", 51},
      {"NetDll_XNetCleanup", 52},
      {"NetDll_XNetRandom", 53},
      {"NetDll_XNetXnAddrToInAddr", 57},
      {"NetDll_XNetInAddrToXnAddr", 60},
      {"NetDll_XNetInAddrToString", 62},
      {"NetDll_XNetXnAddrToMachineId", 64},
      {"NetDll_XNetDnsLookup", 67},
      {"NetDll_XNetDnsRelease", 68},
      {"NetDll_XNetQosListen", 69},
      {"NetDll_XNetQosServiceLookup", 71},
      {"NetDll_XNetQosRelease", 72},
      {"NetDll_XNetGetTitleXnAddr", 73},
      {"NetDll_XNetGetDebugXnAddr", 74},
      {"NetDll_XNetGetEthernetLinkStatus", 75},
      {"NetDll_XNetGetOpt", 78},
      {"NetDll_XNetSetSystemLinkPort", 84},
  };
  // The stubs: every other NetDll_ row of the table, in the byte order of their names.
  std::vector<std::string> stubs;
  for (const runtime::ExportDefinition& row : kernel::xam::XamModule::ExportDefinitions()) {
    const std::string_view name = row.name;
    if (!name.starts_with("NetDll_"))
      continue;
    // Whatever is not listed above is taken for a stub, so a misspelt name in the list would put
    // the real export among the stubs.
    if (std::none_of(implemented.begin(), implemented.end(),
                     [&](const auto& e) { return e.first == name; }))
      stubs.push_back(std::string(name));
  }
  std::sort(stubs.begin(), stubs.end());
  // 44 implemented and 114 stubs make 158. These checks catch a slip in the list before the longer
  // comparisons run.
  ASSERT_EQ(implemented.size() + stubs.size(), 158u);
  ASSERT_EQ(stubs.size(), 114u);
  std::vector<std::pair<std::string_view, uint16_t>> expected = implemented;
  // Finds the ordinals again after sorting by name. The entries only view the strings in stubs, so
  // that vector must stay unchanged from here on.
  for (const std::string& name : stubs) {
    for (const runtime::ExportDefinition& row : kernel::xam::XamModule::ExportDefinitions()) {
      if (name == row.name)
        expected.emplace_back(name, row.ordinal);
    }
  }
  ExpectUnitRows("xam_net", "xam.xex", expected);

  // The look-up by name must give the very functions that code linked to these symbols would call.
  EXPECT_EQ(FindExport("__imp__NetDll_getsockopt"), &__imp__NetDll_getsockopt);
  EXPECT_EQ(FindExport("__imp__NetDll_socket"), &__imp__NetDll_socket);
  std::vector<std::string> import_names;
  for (const std::string& name : stubs)
    import_names.push_back("__imp__" + name);
  // The views point into import_names, so they are made only once it is complete and it has to
  // outlive them.
  std::vector<std::string_view> views(import_names.begin(), import_names.end());
  ExpectStubs(views, "src/kernel/xam/xam_net.cc");
}

}  // namespace
}  // namespace qov::test
