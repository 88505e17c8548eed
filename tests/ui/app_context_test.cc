/*
 * Checks the rules for handing functions to the UI thread, first against a fake context and then
 * against the SDL one. The thread that runs the test body plays the UI thread, while helper
 * threads queue functions, block on synchronous calls or post a quit. Small scenarios come from a
 * table and are judged by the order of entries in a trace; larger ones count runs and compare
 * order. Results written by helper threads or queued functions are read only after a join, a
 * finished batch or a finished loop. The last tests cover error message boxes through a hook.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/environment_guard.h"
#include "fake_app_context.h"
#include "ui/sdl_app_context.h"

namespace qov::ui {
namespace {

using test::FakeAppContext;

// Sets a flag when the function object holding it is destroyed.
struct DestroyFlag {
  explicit DestroyFlag(bool* flag) : flag(flag) {}
  // Disarms the source, so moving the lambda into and through the queue does not count as
  // destroying it.
  DestroyFlag(DestroyFlag&& other) noexcept : flag(other.flag) { other.flag = nullptr; }
  // Needed because std::function accepts only copyable callables. A copy shares the pointer, so
  // the flag is set as soon as any one of the copies dies.
  DestroyFlag(const DestroyFlag& other) : flag(other.flag) {}
  ~DestroyFlag() {
    if (flag) {
      *flag = true;
    }
  }
  bool* flag;
};

// One table row. The scenario gets the owning pointer by reference so that it can destroy the
// context itself and trace what happens during destruction.
struct ContextCase {
  // Also used as the gtest parameter name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Runs the scenario on the UI thread and appends what happened to the trace.
  std::function<void(std::unique_ptr<FakeAppContext>& context, std::vector<std::string>& trace)>
      run;
  std::vector<std::string> expected;
};
// Test names and failure messages show the case by its name.
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class ContextEdgeCaseTest : public ::testing::TestWithParam<ContextCase> {};

// Creates a new context for each row. The trace is declared after the context, so a scenario that
// leaves functions queued would run them against a dead trace; rows must drain, quit or reset
// before returning.
TEST_P(ContextEdgeCaseTest, Behaves) {
  auto context = std::make_unique<FakeAppContext>();
  std::vector<std::string> trace;
  GetParam().run(context, trace);
  EXPECT_EQ(trace, GetParam().expected);
}

const ContextCase kContextCases[] = {
    {"DeferredCallOnUIThreadRunsAtNextBatchNotDuringCall",
     [](auto& c, auto& t) {
       // The entry for the result is added after the call returns, so a function run inside the
       // call would put "ran" ahead of "queued".
       t.push_back(c->CallInUIThreadDeferred([&t] { t.push_back("ran"); }) ? "queued" : "refused");
       t.push_back("returned");
       c->ExecutePendingFunctionsFromUIThread();
     },
     {"queued", "returned", "ran"}},
    {"CallAndSynchronousCallOnUIThreadRunAtOnceAlsoAfterFinalBatch",
     [](auto& c, auto& t) {
       c->CallInUIThread([&t] { t.push_back("call"); });
       c->QuitFromUIThread();
       // The function runs while the argument is being evaluated, which is why "call after" comes
       // before "true". Direct calls on the UI thread still work after the final batch, whereas
       // deferred ones are refused.
       t.push_back(c->CallInUIThread([&t] { t.push_back("call after"); }) ? "true" : "false");
       t.push_back(c->CallInUIThreadSynchronous([&t] { t.push_back("sync after"); }) ? "true"
                                                                                       : "false");
     },
     {"call", "call after", "true", "sync after", "true"}},
    {"FunctionQueuedDuringFinalBatchRunsInIt",
     [](auto& c, auto& t) {
       FakeAppContext* raw = c.get();
       c->CallInUIThreadDeferred([raw, &t] {
         t.push_back("first");
         t.push_back(raw->CallInUIThreadDeferred([&t] { t.push_back("second"); }) ? "queued"
                                                                                   : "refused");
       });
       // The final batch runs inside this call, so "after quit" has to come last, even behind the
       // function queued by another function.
       c->QuitFromUIThread();
       t.push_back("after quit");
     },
     {"first", "queued", "second", "after quit"}},
    {"CallAfterFinalBatchReturnsFalseAndDestroysFunctionUnrun",
     [](auto& c, auto& t) {
       c->QuitFromUIThread();
       bool destroyed = false;
       bool queued = false;
       // Both calls must come from a foreign thread, since a synchronous call on the UI thread
       // would simply run. The join orders its writes to the trace and the two flags before they
       // are read here.
       std::thread other([&] {
         queued = c->CallInUIThreadDeferred(
             [flag = DestroyFlag(&destroyed), &t] { t.push_back("ran"); });
         t.push_back(c->CallInUIThreadSynchronous([&t] { t.push_back("sync ran"); }) ? "sync true"
                                                                                      : "sync false");
       });
       other.join();
       t.push_back(queued ? "queued" : "refused");
       t.push_back(destroyed ? "destroyed" : "kept");
       // Gives a function that was wrongly kept a chance to run, which would add "ran" to the
       // trace.
       c->ExecutePendingFunctionsFromUIThread();
     },
     {"sync false", "refused", "destroyed"}},
    {"SynchronousCallQueuedJustBeforeQuitReturnsTrueAfterItRan",
     [](auto& c, auto& t) {
       bool result = false;
       std::thread other([&] { result = c->CallInUIThreadSynchronous([&t] { t.push_back("ran"); }); });
       // Waits for the wake-up, so that the synchronous call is already queued when the quit
       // begins. Quitting earlier could get the call refused and turn the result into "false".
       while (c->wakes.load() == 0) {
         std::this_thread::yield();
       }
       c->QuitFromUIThread();
       other.join();
       t.push_back(result ? "true" : "false");
     },
     {"ran", "true"}},
    {"TwoQuitsPostOneQuit",
     [](auto& c, auto& t) {
       c->QuitFromUIThread();
       c->QuitFromUIThread();
       t.push_back("posts " + std::to_string(c->quit_posts));
     },
     {"posts 1"}},
    {"ContextWhoseLoopNeverRanRunsItsQueueAtDestruction",
     [](auto& c, auto& t) {
       std::thread other([&] {
         c->CallInUIThreadDeferred([&t] { t.push_back("a"); });
         c->CallInUIThreadDeferred([&t] { t.push_back("b"); });
       });
       other.join();
       t.push_back("destroying");
       c.reset();
     },
     {"destroying", "a", "b"}},
    {"FunctionsRunInQueueOrderAndOneBatchDrainsABurst",
     [](auto& c, auto& t) {
       // If the first batch left anything behind, the second would run it and its number would
       // appear after "batch".
       for (int i = 0; i < 3; ++i) {
         c->CallInUIThreadDeferred([&t, i] { t.push_back(std::to_string(i)); });
       }
       c->ExecutePendingFunctionsFromUIThread();
       t.push_back("batch");
       c->ExecutePendingFunctionsFromUIThread();
     },
     {"0", "1", "2", "batch"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ContextEdgeCaseTest, ::testing::ValuesIn(kContextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A waker whose post keeps failing (a full queue) retries until the context is being destroyed;
// destruction waits for it and it never touches the freed context.
TEST(ContextDestructionTest, StuckWakersEndWhenContextIsDestroyed) {
  auto context = std::make_unique<FakeAppContext>();
  // Installed before any producer starts. Each wake-up then stays inside the callback until
  // destruction has made stopped() true.
  context->on_wake = [](FakeAppContext& c) {
    while (!c.stopped()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  constexpr int kThreads = 8;
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < kThreads; ++i) {
    producers.emplace_back([&] { context->CallInUIThreadDeferred([&ran] { ran.fetch_add(1); }); });
  }
  // Once all eight wake-ups have begun, no producer still has to read the unique_ptr that reset()
  // is about to change.
  while (context->wakes.load() < kThreads) {
    std::this_thread::yield();
  }
  context.reset();
  for (auto& producer : producers) {
    producer.join();
  }
  // Functions queued before destruction are not lost: each of the eight runs once, although no
  // batch was ever started explicitly.
  EXPECT_EQ(ran.load(), kThreads);
}

class SdlContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context_.Initialize());
  }
  SdlWindowedAppContext context_;
};

TEST_F(SdlContextTest, EightProducersTenThousandDeferredCallsRunOnceInProducerOrder) {
  constexpr int kProducers = 8;
  constexpr int kCalls = 10000;
  // Sized before the threads start and then changed only by functions running on the UI thread, so
  // no lock is needed.
  std::vector<std::vector<int>> seen(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kCalls; ++i) {
        // A failed ASSERT in a thread's lambda leaves only that lambda, so the other producers
        // carry on and the loop still gets its quit.
        ASSERT_TRUE(context_.CallInUIThreadDeferred([&seen, p, i] { seen[p].push_back(i); }));
      }
    });
  }
  // The joining needs its own thread because this one is busy in the message loop. The quit is
  // queued only after all 8 * 10000 = 80000 calls, so it runs behind them.
  std::thread closer([&] {
    for (auto& producer : producers) {
      producer.join();
    }
    context_.CallInUIThreadDeferred([this] { context_.QuitFromUIThread(); });
  });
  EXPECT_EQ(context_.RunMessageLoop(), 0);
  closer.join();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), size_t(kCalls)) << "producer " << p;
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
  }
}

TEST_F(SdlContextTest, QuitPostedWithCode7ReturnsItAfterFinalBatch) {
  bool ran = false;
  std::thread other([&] {
    context_.CallInUIThreadDeferred([&ran] { ran = true; });
    context_.PostQuit(7);
  });
  // Joining before the loop starts means that both the function and the quit are already waiting
  // when it begins.
  other.join();
  EXPECT_EQ(context_.RunMessageLoop(), 7);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(context_.quit_requested());
  EXPECT_EQ(context_.quit_posts(), 1u);
  // A deferred call is refused after the final batch even when it comes from the UI thread.
  EXPECT_FALSE(context_.CallInUIThreadDeferred([] {}));
}

TEST_F(SdlContextTest, LoopAfterQuitReturnsZeroAtOnce) {
  context_.QuitFromUIThread();
  context_.PostQuit(5);
  // The earlier quit wins: the code 5 posted after it is not returned.
  EXPECT_EQ(context_.RunMessageLoop(), 0);
}

TEST_F(SdlContextTest, SynchronousCallsFromManyThreadsAllReturnAfterRunning) {
  constexpr int kThreads = 4;
  // A plain int is enough because the increments happen only on the UI thread, one after another.
  int runs = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(context_.CallInUIThreadSynchronous([&runs] { ++runs; }));
      }
    });
  }
  std::thread closer([&] {
    for (auto& caller : callers) {
      caller.join();
    }
    context_.CallInUIThreadDeferred([this] { context_.QuitFromUIThread(); });
  });
  EXPECT_EQ(context_.RunMessageLoop(), 0);
  closer.join();
  EXPECT_EQ(runs, kThreads * 200);
}

// SDL's event queue is full, so the wake-up cannot be posted and is retried; destroying the
// context ends the retries and waits for the waker, whose function still runs once.
TEST(SdlContextDestructionTest, WakerRetryingOnFullQueueEndsWhenContextIsDestroyed) {
  auto context = std::make_unique<SdlWindowedAppContext>();
  ASSERT_TRUE(context->Initialize());
  SDL_Event filler{};
  filler.type = SDL_USEREVENT;
  // SDL_PushEvent returns 1 while there is room and a negative value once the queue is full, which
  // ends the loop.
  while (SDL_PushEvent(&filler) > 0) {
  }
  bool ran = false;
  bool queued = false;
  std::thread producer([&] { queued = context->CallInUIThreadDeferred([&ran] { ran = true; }); });
  // A failed post proves that the producer has queued its function and is retrying, so the reset
  // below really meets a waiting waker.
  while (context->failed_wake_posts() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  context.reset();
  producer.join();
  // SDL's event queue belongs to the process, so the filler events could otherwise reach later
  // tests.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  EXPECT_TRUE(queued);
  EXPECT_TRUE(ran);
}

// A final batch against a thread that keeps queuing: every function the batch runs waits until
// the producer has tried to queue the next one (at most 1000 rounds). Once the final batch has
// started the producer is refused, so the batch ends; a function that the batch itself queues on
// the UI thread still runs in it; every function that was accepted runs once.
struct FinalBatchOutcome {
  std::vector<bool> accepted;  // the producer's attempts, in order
  std::vector<int> runs;       // how often each attempt's function ran
  bool ui_function_ran = false;
  bool refused_after_quit = false;
};

// Plays the two sides in lockstep. The producer queues round 0, making attempted 1, and the quit
// then runs body(0), which raises requested to 2 and waits. The producer tries round 1, is refused
// and sets attempted to 2, so the body returns and the batch can end with accepted = {true,
// false}.
FinalBatchOutcome RunFinalBatchAgainstAProducer(WindowedAppContext& context) {
  constexpr int kMaxRounds = 1000;
  FinalBatchOutcome out;
  // Requested never exceeds 1000, so rounds go from 0 to 999 and always fit.
  out.runs.assign(kMaxRounds + 1, 0);
  std::mutex mutex;
  std::condition_variable changed;
  int requested = 1;  // rounds asked of the producer
  int attempted = 0;  // rounds the producer has tried
  bool stop = false;

  // Runs on the UI thread: asks for the next round and waits until the producer has tried it.
  std::function<void(int)> body = [&](int round) {
    std::unique_lock lock(mutex);
    ++out.runs[round];
    if (round == 0) {
      // Neither side holds the mutex while calling into the context, so the two threads cannot
      // block each other through it.
      lock.unlock();
      context.CallInUIThreadDeferred([&] { out.ui_function_ran = true; });
      lock.lock();
    }
    // The cap lets the test fail instead of hanging if the context keeps accepting functions
    // during the final batch.
    if (requested < kMaxRounds) {
      ++requested;
      changed.notify_all();
      changed.wait(lock, [&] { return attempted >= requested; });
    }
  };
  std::thread producer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || attempted < requested; });
      if (stop)
        return;
      const int round = attempted;
      lock.unlock();
      // Holds body by reference, so an accepted function must have run before this helper returns;
      // the final batch sees to that.
      const bool ok = context.CallInUIThreadDeferred([&body, round] { body(round); });
      lock.lock();
      out.accepted.push_back(ok);
      ++attempted;
      changed.notify_all();
    }
  });
  {
    // The first function is queued before the quit, from the producer.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return attempted == 1; });
  }
  context.QuitFromUIThread();
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that the producer cannot miss it between testing its condition and
    // going to sleep.
    stop = true;
    changed.notify_all();
  }
  producer.join();
  std::thread late([&] { out.refused_after_quit = !context.CallInUIThreadDeferred([] {}); });
  late.join();
  return out;
}

void ExpectFinalBatchEndsWithoutForeignFunctions(const FinalBatchOutcome& out) {
  // At least one attempt must have fallen inside the final batch, or the refusals below would
  // prove nothing.
  ASSERT_GE(out.accepted.size(), 2u);
  EXPECT_TRUE(out.accepted[0]);
  for (size_t i = 1; i < out.accepted.size(); ++i) {
    EXPECT_FALSE(out.accepted[i]) << "attempt " << i << " was accepted during the final batch";
  }
  for (size_t i = 0; i < out.accepted.size(); ++i) {
    EXPECT_EQ(out.runs[i], out.accepted[i] ? 1 : 0) << "attempt " << i;
  }
  EXPECT_TRUE(out.ui_function_ran);
  EXPECT_TRUE(out.refused_after_quit);
}

TEST(FinalBatchTest, ThreadsThatKeepQueuingCannotKeepItRunning) {
  FakeAppContext context;
  ExpectFinalBatchEndsWithoutForeignFunctions(RunFinalBatchAgainstAProducer(context));
}

TEST_F(SdlContextTest, FinalBatchEndsAlthoughAThreadKeepsQueuing) {
  ExpectFinalBatchEndsWithoutForeignFunctions(RunFinalBatchAgainstAProducer(context_));
  // The message loop never ran here, so events posted as wake-ups or for the quit may still be
  // queued.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.Set("QOV_NO_MESSAGE_BOX", "1");
    // The hook is static and captures this fixture, so TearDown must clear it before the fixture
    // is destroyed.
    SdlWindowedAppContext::SetMessageBoxHook(
        [this](std::string_view title, std::string_view message) {
          shown_.emplace_back(std::string(title) + "|" + std::string(message));
        });
  }
  void TearDown() override { SdlWindowedAppContext::SetMessageBoxHook({}); }
  qov::test::EnvironmentGuard environment_;
  std::vector<std::string> shown_;
};

TEST_F(MessageBoxTest, EmptyMessageShowsNothing) {
  // Not initialized on purpose or by need: message boxes are exercised here without a call to
  // Initialize().
  SdlWindowedAppContext context;
  EXPECT_FALSE(context.ShowErrorMessageBox("Title", ""));
  EXPECT_FALSE(context.ShowErrorMessageBox("Title", nullptr));
  EXPECT_TRUE(shown_.empty());
}

TEST_F(MessageBoxTest, TextGoesToHookAndStandardErrorWithoutBlocking) {
  SdlWindowedAppContext context;
  testing::internal::CaptureStderr();
  // The result is false although the text is delivered, because no box is shown. An empty title is
  // replaced by a default one, as the first expected entry shows.
  EXPECT_FALSE(context.ShowErrorMessageBox("", "Disk full"));
  EXPECT_FALSE(context.ShowErrorMessageBox("Custom", "Second"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown_, (std::vector<std::string>{"Brenmoor|Disk full", "Custom|Second"}));
  EXPECT_NE(err.find("Brenmoor: Disk full"), std::string::npos) << err;
}

}  // namespace
}  // namespace qov::ui
