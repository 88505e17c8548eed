// The socket exports against the bare host calls they stand for: a UDP ping-pong on loopback
// through NetDll_sendto / NetDll_recvfrom against raw sendto / recvfrom (an echo thread answers
// each datagram), and NetDll_select over three sets of 64 sockets against one raw poll of the
// same descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel_bench.h"
#include "system/kernel_state.h"
#include "system/object_table.h"
#include "system/xsocket.h"

// Each export call goes through Call, which loads the argument registers and runs the export on
// the context of a GuestThreadScope, leaving the answer in r3. Records and buffers lie in a
// Scratch block: the exports get guest addresses into it, and the host side fills the same bytes
// through host(). Sockets are made before the timed loop and closed after it, while the guest
// scope still exists. Both select benchmarks build the same SelectFixture, so they differ only in
// how the sockets are asked.
extern "C" void __imp__NetDll_WSAStartup(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__NetDll_socket(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__NetDll_bind(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__NetDll_sendto(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__NetDll_recvfrom(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__NetDll_select(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__NetDll_closesocket(PPCContext& ctx, uint8_t* base);

namespace {

using qov::bench::GuestThreadScope;

// Port and address are stored in network byte order. Port 0 makes bind choose a free port, which
// PortOf then reads back.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// A raw UDP socket on loopback whose thread sends every datagram back to where it came from.
class Echo {
 public:
  // The port is stored before the thread starts, so port() is valid once the constructor returns.
  // A datagram that arrives before the thread reaches recvfrom waits in the bound socket's queue.
  Echo() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    port_ = PortOf(fd_);
    thread_ = std::thread([this] {
      char buffer[64];
      for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        const ssize_t n =
            recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
        // An empty datagram also gives 0 and ends the thread, so a sender must send at least one
        // byte.
        if (n <= 0 || stop_.load())
          return;
        sendto(fd_, buffer, n, 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    });
  }
  ~Echo() {
    // The order matters: the flag is set before shutdown wakes the blocked recvfrom, and the join
    // comes before close so that the thread never uses a closed or reused descriptor.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Guest scratch for records and buffers, freed with the scope.
struct Scratch {
  // Initialised before `address`, which allocates through it. The benchmarks build a Scratch only
  // after their guest scope has answered ok(), since the runtime is dereferenced unchecked.
  qov::memory::Memory* memory = qov::bench::BenchRuntime()->memory();
  uint32_t address = memory->SystemHeapAlloc(0x4000);
  ~Scratch() { memory->SystemHeapFree(address); }
  uint8_t* host(uint32_t offset) const { return memory->GuestToHost(address + offset); }
};

// Arguments fill r3 upwards, so {0, handle, data} puts handle in r4. Eight is the limit of
// `slots`; registers beyond the list keep their old values.
void Call(PPCContext& ctx, uint8_t* base, PPCFunc* function, std::initializer_list<uint64_t> args) {
  uint64_t* slots[] = {&ctx.r3.u64, &ctx.r4.u64, &ctx.r5.u64, &ctx.r6.u64,
                       &ctx.r7.u64, &ctx.r8.u64, &ctx.r9.u64, &ctx.r10.u64};
  size_t i = 0;
  for (uint64_t a : args)
    *slots[i++] = a;
  function(ctx, base);
}

// Written byte by byte, so the big-endian guest layout doesn't depend on the host: port 8080
// (0x1F90) becomes 1F 90, and the zeroed bytes 5 and 6 complete 127.0.0.1.
void PutSockaddr(uint8_t* record, uint16_t port) {
  std::memset(record, 0, 16);
  record[1] = 2;
  record[2] = uint8_t(port >> 8);
  record[3] = uint8_t(port);
  record[4] = 127;
  record[7] = 1;
}

void BM_UdpPingPongRaw(benchmark::State& state) {
  Echo echo;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = Loopback(echo.port());
  char buffer[64] = "ping";
  // The socket is never bound by hand: the first sendto gives it a local port, and the echo
  // answers there. Waiting for each reply keeps one datagram in flight.
  for (auto _ : state) {
    sendto(fd, buffer, 32, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    benchmark::DoNotOptimize(
        recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size));
  }
  close(fd);
}
// The thread sleeps while the echo thread does its half, and CPU time would leave that wait out.
BENCHMARK(BM_UdpPingPongRaw)->UseRealTime();

void BM_UdpPingPongExports(benchmark::State& state) {
  GuestThreadScope scope;
  if (!scope.ok()) {
    state.SkipWithError("no guest thread");
    return;
  }
  PPCContext& ctx = scope.ctx();
  uint8_t* base = scope.base();
  Echo echo;
  Scratch scratch;
  Call(ctx, base, __imp__NetDll_WSAStartup, {0, 0x0202, 0});
  Call(ctx, base, __imp__NetDll_socket, {0, 2, 2, 17});
  // Copied at once, because the next Call overwrites r3.
  const uint32_t handle = ctx.r3.u32;
  PutSockaddr(scratch.host(0x100), echo.port());
  const uint32_t record = scratch.address + 0x100, data = scratch.address + 0x200,
                 from = scratch.address + 0x300, from_length = scratch.address + 0x400;
  for (auto _ : state) {
    Call(ctx, base, __imp__NetDll_sendto, {0, handle, data, 32, 0, record, 16});
    Call(ctx, base, __imp__NetDll_recvfrom, {0, handle, data, 64, 0, from, from_length});
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  Call(ctx, base, __imp__NetDll_closesocket, {0, handle});
}
BENCHMARK(BM_UdpPingPongExports)->UseRealTime();

// 3 x 64 bound datagram sockets, one of them readable: the host descriptors and their handles.
struct SelectFixture {
  // handles[i] and fds[i] are the same socket. The descriptors are borrowed: Release closes the
  // handles, not the descriptors.
  std::vector<uint32_t> handles;
  std::vector<int> fds;
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  SelectFixture(PPCContext& ctx, uint8_t* base, const Scratch& scratch) {
    Call(ctx, base, __imp__NetDll_WSAStartup, {0, 0x0202, 0});
    // With port 0 each of the 192 binds gets a port of its own from this one record.
    PutSockaddr(scratch.host(0x100), 0);
    for (int i = 0; i < 192; ++i) {
      Call(ctx, base, __imp__NetDll_socket, {0, 2, 2, 17});
      const uint32_t handle = ctx.r3.u32;
      Call(ctx, base, __imp__NetDll_bind, {0, handle, scratch.address + 0x100, 16});
      handles.push_back(handle);
      auto socket = qov::bench::BenchRuntime()
                        ->kernel_state()
                        ->object_table()
                        ->LookupObject<qov::system::XSocket>(handle);
      fds.push_back(socket->host_socket());
    }
    const sockaddr_in to = Loopback(PortOf(fds[100]));
    sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // Gives the datagram time to arrive before timing starts; nothing reads it, so it stays queued
    // for the whole run.
    usleep(10000);
  }
  // Not a destructor, because closing the handles needs the guest context; call it before the
  // scope ends.
  void Release(PPCContext& ctx, uint8_t* base) {
    for (uint32_t handle : handles)
      Call(ctx, base, __imp__NetDll_closesocket, {0, handle});
    close(sender);
  }
};

void BM_SelectRawPoll(benchmark::State& state) {
  GuestThreadScope scope;
  if (!scope.ok()) {
    state.SkipWithError("no guest thread");
    return;
  }
  Scratch scratch;
  SelectFixture fixture(scope.ctx(), scope.base(), scratch);
  std::vector<pollfd> polled(192);
  for (auto _ : state) {
    // The array is refilled in every iteration to match the set refill in BM_SelectExport. Index
    // 70, for example, falls in the second group of 64 and asks for POLLOUT.
    for (int i = 0; i < 192; ++i)
      polled[i] = pollfd{fixture.fds[i], short(i < 64 ? POLLIN : i < 128 ? POLLOUT : POLLPRI), 0};
    benchmark::DoNotOptimize(poll(polled.data(), polled.size(), 0));
  }
  fixture.Release(scope.ctx(), scope.base());
}
BENCHMARK(BM_SelectRawPoll)->UseRealTime();

void BM_SelectExport(benchmark::State& state) {
  GuestThreadScope scope;
  if (!scope.ok()) {
    state.SkipWithError("no guest thread");
    return;
  }
  PPCContext& ctx = scope.ctx();
  uint8_t* base = scope.base();
  Scratch scratch;
  SelectFixture fixture(ctx, base, scratch);
  const uint32_t sets = scratch.address + 0x1000, timeout = scratch.address + 0x100;
  // A zero timeout makes select answer at once, like the 0 given to poll. This must follow the
  // fixture, which left its socket address in these same bytes.
  std::memset(scratch.host(0x100), 0, 8);
  for (auto _ : state) {
    // The guest refills its sets before each call, as it must.
    for (int s = 0; s < 3; ++s) {
      // A set is a count and 64 handles, 4 + 4 * 64 = 260 bytes, so the 0x200 spacing keeps the
      // three apart. For s = 1 and i = 36 the handle is handles[100], stored at offset 148.
      uint8_t* set = scratch.host(0x1000 + 0x200 * s);
      qov::StoreBE32(set, 64);
      for (int i = 0; i < 64; ++i)
        qov::StoreBE32(set + 4 + 4 * i, fixture.handles[64 * s + i]);
    }
    Call(ctx, base, __imp__NetDll_select, {0, 0, sets, sets + 0x200, sets + 0x400, timeout});
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  fixture.Release(ctx, base);
}
BENCHMARK(BM_SelectExport)->UseRealTime();

}  // namespace
