#include "core/fiber.h"

#include <gtest/gtest.h>
#include <immintrin.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/debugging.h"
#include "core/threading.h"

namespace qov::thread {
namespace {

// Two created fibers hand a counter back and forth; each checks that it finds the value the other
// left, which fails if a switch resumes the wrong context or loses a register.
struct PingPong {
  static constexpr int kSwitches = 100000;
  Fiber* main = nullptr;
  Fiber* ping = nullptr;
  Fiber* pong = nullptr;
  int counter = 0;
  int mismatches = 0;
};

void PingRoutine(void* parameter) {
  auto* p = static_cast<PingPong*>(parameter);
  for (int i = 0; p->counter < PingPong::kSwitches; ++i) {
    if (p->counter != 2 * i) ++p->mismatches;
    ++p->counter;
    p->pong->SwitchTo();
  }
  p->main->SwitchTo();
}

void PongRoutine(void* parameter) {
  auto* p = static_cast<PingPong*>(parameter);
  for (int i = 0;; ++i) {
    if (p->counter != 2 * i + 1) ++p->mismatches;
    ++p->counter;
    if (p->counter >= PingPong::kSwitches) p->main->SwitchTo();
    p->ping->SwitchTo();
  }
}

TEST(FiberTest, PingPongBetweenTwoFibers) {
  PingPong p;
  auto main = Fiber::CreateFromThread();
  ASSERT_NE(main, nullptr);
  auto ping = Fiber::Create(0, PingRoutine, &p);
  auto pong = Fiber::Create(0, PongRoutine, &p);
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(pong, nullptr);
  p.main = main.get();
  p.ping = ping.get();
  p.pong = pong.get();
  ping->SwitchTo();
  EXPECT_EQ(Fiber::GetCurrent(), main.get());
  EXPECT_EQ(p.counter, PingPong::kSwitches);
  EXPECT_EQ(p.mismatches, 0);
  ping.reset();
  pong.reset();
  main.reset();
  EXPECT_EQ(Fiber::GetCurrent(), nullptr);
}

struct RecursionRun {
  Fiber* back = nullptr;
  int depth = 0;
  uint64_t sum = 0;
  uintptr_t lowest = UINTPTR_MAX;
  uintptr_t highest = 0;
};

[[gnu::noinline]] uint64_t Recurse(RecursionRun* run, int depth) {
  volatile char frame[256];
  for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = char(depth + i);
  const auto here = reinterpret_cast<uintptr_t>(&frame[0]);
  if (here < run->lowest) run->lowest = here;
  uint64_t below = depth > 1 ? Recurse(run, depth - 1) : 0;
  return below + uint64_t(depth) + uint64_t(uint8_t(frame[7]));
}

void RecursionRoutine(void* parameter) {
  auto* run = static_cast<RecursionRun*>(parameter);
  volatile char top = 0;
  run->highest = reinterpret_cast<uintptr_t>(&top);
  run->sum = Recurse(run, run->depth);
  run->back->SwitchTo();
}

// A fiber with a 64 KiB stack goes about 40 KiB deep (frames of a known size) and returns the
// right result.
TEST(FiberTest, SmallStackSurvivesKnownDepth) {
  RecursionRun run;
  run.depth = 120;
  auto main = Fiber::CreateFromThread();
  auto fiber = Fiber::Create(64 * 1024, RecursionRoutine, &run);
  ASSERT_NE(fiber, nullptr);
  run.back = main.get();
  fiber->SwitchTo();
  uint64_t expected = 0;
  for (int d = 1; d <= run.depth; ++d) expected += uint64_t(d) + uint8_t(char(d + 7));
  EXPECT_EQ(run.sum, expected);
  EXPECT_GT(run.highest - run.lowest, 120u * 256u);
  EXPECT_LT(run.highest - run.lowest, 64u * 1024u);
}

void OverflowRoutine(void* parameter) {
  auto* run = static_cast<RecursionRun*>(parameter);
  run->sum = Recurse(run, 100000);
}

// Running past the end of a fiber's stack hits the guard page and faults.
TEST(FiberDeathTest, StackOverflowHitsTheGuardPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RecursionRun run;
        auto main = Fiber::CreateFromThread();
        auto fiber = Fiber::Create(64 * 1024, OverflowRoutine, &run);
        fiber->SwitchTo();
      },
      "");
}

// A thread turned into a fiber and back is a plain thread again: it waits, converts again, and
// ends normally.
TEST(FiberTest, ConvertedThreadComesBack) {
  std::atomic<int> steps{0};
  auto thread = Thread::Create({}, [&] {
    for (int round = 0; round < 2; ++round) {
      auto self = Fiber::CreateFromThread();
      if (!self || Fiber::GetCurrent() != self.get()) return;
      if (Fiber::CreateFromThread() != nullptr) return;  // already a fiber
      struct Hop {
        Fiber* back;
        int visits = 0;
      } hop{self.get()};
      auto other = Fiber::Create(
          0,
          [](void* parameter) {
            auto* h = static_cast<Hop*>(parameter);
            for (;;) {
              ++h->visits;
              h->back->SwitchTo();
            }
          },
          &hop);
      other->SwitchTo();
      other->SwitchTo();
      if (hop.visits != 2 || Fiber::GetCurrent() != self.get()) return;
      other.reset();
      self.reset();
      if (Fiber::GetCurrent() != nullptr) return;
      auto event = Event::CreateManualResetEvent(false);
      if (Wait(event.get(), false, 1) != WaitResult::kTimeout) return;
      ++steps;
    }
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(Wait(thread.get(), false), WaitResult::kSuccess);
  EXPECT_EQ(steps.load(), 2);
  EXPECT_EQ(thread->ExitCode(), 0);
}

// The ways a created fiber ends its thread: the thread's own stack unwinds (its destructors run),
// the code after its switch never runs, and the thread ends with the fiber's exit code.
TEST(FiberTest, FiberEndsItsThread) {
  enum class End { kDeleteSelf, kReturn, kExitCall };
  const struct {
    End how;
    int32_t exit_code;
  } cases[] = {{End::kDeleteSelf, 1}, {End::kReturn, 0}, {End::kExitCall, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.how));
    struct Context {
      End how;
      std::unique_ptr<Fiber> fiber;
    } context{c.how, nullptr};
    std::atomic<bool> unwound{false};
    std::atomic<bool> resumed{false};
    auto thread = Thread::Create({}, [&] {
      struct Guard {
        std::atomic<bool>* flag;
        ~Guard() { *flag = true; }
      } guard{&unwound};
      auto self = Fiber::CreateFromThread();
      context.fiber = Fiber::Create(
          0,
          [](void* parameter) {
            auto* ctx = static_cast<Context*>(parameter);
            if (ctx->how == End::kDeleteSelf) ctx->fiber.reset();
            if (ctx->how == End::kExitCall) Thread::Exit(7);
          },
          &context);
      context.fiber->SwitchTo();
      resumed = true;
    });
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(Wait(thread.get(), false), WaitResult::kSuccess);
    EXPECT_EQ(thread->ExitCode(), c.exit_code);
    EXPECT_TRUE(unwound.load());
    EXPECT_FALSE(resumed.load());
    EXPECT_EQ(context.fiber == nullptr, c.how == End::kDeleteSelf);
  }
}

// A fiber left on one thread can be resumed by another; it then runs on that thread.
TEST(FiberTest, FiberMovesBetweenThreads) {
  struct Shared {
    Fiber* back = nullptr;
    std::vector<uint32_t> seen_on;
  } shared;
  auto fiber = Fiber::Create(
      0,
      [](void* parameter) {
        auto* s = static_cast<Shared*>(parameter);
        for (;;) {
          s->seen_on.push_back(GetCurrentThreadSystemId());
          s->back->SwitchTo();
        }
      },
      &shared);
  std::vector<uint32_t> runners;
  for (int i = 0; i < 2; ++i) {
    std::thread runner([&] {
      auto self = Fiber::CreateFromThread();
      shared.back = self.get();
      fiber->SwitchTo();
      runners.push_back(GetCurrentThreadSystemId());
    });
    runner.join();
  }
  EXPECT_EQ(shared.seen_on, runners);
}

// The floating-point control word belongs to the thread: a switch carries the value set before it
// into the target, in both directions.
TEST(FiberTest, SwitchCarriesMxcsr) {
  struct Modes {
    Fiber* back = nullptr;
    uint32_t seen_at_start = 0;
  } modes;
  const uint32_t saved = _mm_getcsr();
  auto main = Fiber::CreateFromThread();
  modes.back = main.get();
  auto fiber = Fiber::Create(
      0,
      [](void* parameter) {
        auto* m = static_cast<Modes*>(parameter);
        m->seen_at_start = _mm_getcsr();
        _mm_setcsr(0x1F80 | 0x2000);  // round down
        m->back->SwitchTo();
      },
      &modes);
  const uint32_t vector_modes = 0x1F80 | 0x8040 | 0x6000;  // FTZ, DAZ, round toward zero
  _mm_setcsr(vector_modes);
  fiber->SwitchTo();
  const uint32_t after = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_EQ(modes.seen_at_start & 0xFFC0, vector_modes);
  EXPECT_EQ(after & 0xFFC0, 0x1F80u | 0x2000u);
}

TEST(FiberTest, CreateRefusesMissingRoutine) {
  EXPECT_EQ(Fiber::Create(0, nullptr, nullptr), nullptr);
}

std::atomic<int> g_traps{0};

TEST(DebuggingTest, BreakRaisesATrapAndResumes) {
  struct sigaction action = {}, previous = {};
  action.sa_handler = [](int) { g_traps.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGTRAP, &action, &previous), 0);
  const int before = g_traps.load();
  debugging::Break();
  sigaction(SIGTRAP, &previous, nullptr);
  EXPECT_EQ(g_traps.load(), before + 1);
}

}  // namespace
}  // namespace qov::thread
