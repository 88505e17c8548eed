#include "core/timer_queue.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <limits>
#include <list>

#include "core/logging.h"
#include "core/threading_internal.h"

namespace qov::thread {

namespace {

using internal::FutexWake;
using internal::kNoDeadline;

uint32_t CurrentTid() {
  thread_local const uint32_t tid = uint32_t(internal::CurrentTid());
  return tid;
}

// Waits while `*word` holds `expected`, at most until `deadline_ns` of CLOCK_MONOTONIC. Spurious
// returns are allowed.
void FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, int64_t deadline_ns) {
  internal::FutexWait(word, expected, deadline_ns);
}

using ItemRef = std::shared_ptr<TimerQueueWaitItem>;
using ItemList = std::list<ItemRef>;

bool DueBefore(const ItemRef& a, const ItemRef& b) { return a->due < b->due; }

}  // namespace

// The ring and the two sides' counters. Each side writes its own cache lines: producers the claim
// counter, their slots and published entries; the timer thread the consumer sequence.
//
// The timer thread does not spin while it waits: it sleeps on a futex until the first pending
// item's due time (or without limit), and every registration wakes it. `timer_sleeping` is 1 while
// it is about to sleep or asleep; a producer that publishes and then finds it 1 clears it and wakes
// the thread. Both sides use sequentially consistent operations, so either the timer thread sees
// the published sequence before it sleeps or the producer sees the flag and wakes it.
struct TimerQueue::Impl {
  ItemRef ring[kRingSize];
  std::atomic<int64_t> published[kRingSize];

  alignas(64) std::atomic<int64_t> claim_counter{0};
  alignas(64) std::atomic<int64_t> consumer_sequence{-1};
  // Producers waiting for a free slot sleep on `slot_word`, which the timer thread bumps after it
  // advanced the consumer sequence while `slot_waiters` is not 0.
  std::atomic<uint32_t> slot_word{0};
  std::atomic<uint32_t> slot_waiters{0};
  alignas(64) std::atomic<uint32_t> timer_sleeping{0};
  std::atomic<bool> stop{false};

  Impl() {
    for (int64_t k = 0; k < kRingSize; ++k) published[k].store(k - kRingSize);
  }

  bool IsPublished(int64_t sequence) const {
    return published[sequence & (kRingSize - 1)].load(std::memory_order_acquire) == sequence;
  }

  // Timer thread: true once `sequence` is published, false when `deadline` passed first.
  bool WaitPublished(int64_t sequence, int64_t deadline) {
    for (;;) {
      if (IsPublished(sequence)) return true;
      if (deadline != kNoDeadline && SteadyNow() >= deadline) return false;
      timer_sleeping.store(1, std::memory_order_seq_cst);
      if (published[sequence & (kRingSize - 1)].load(std::memory_order_seq_cst) == sequence) {
        timer_sleeping.store(0, std::memory_order_relaxed);
        return true;
      }
      FutexWaitUntil(&timer_sleeping, 1, deadline);
      timer_sleeping.store(0, std::memory_order_relaxed);
    }
  }

  void WakeTimerThread() {
    if (timer_sleeping.load(std::memory_order_seq_cst) != 0 &&
        timer_sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
      FutexWake(&timer_sleeping, 1);
    }
  }

  // Producer: waits until the item of sequence - kRingSize has left the slot.
  void WaitForSlot(int64_t sequence) {
    const int64_t needed = sequence - kRingSize;
    if (consumer_sequence.load(std::memory_order_acquire) >= needed) return;
    slot_waiters.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      uint32_t word = slot_word.load(std::memory_order_seq_cst);
      if (consumer_sequence.load(std::memory_order_seq_cst) >= needed) break;
      FutexWaitUntil(&slot_word, word, kNoDeadline);
    }
    slot_waiters.fetch_sub(1, std::memory_order_relaxed);
  }

  void SetConsumerSequence(int64_t sequence) {
    consumer_sequence.store(sequence, std::memory_order_seq_cst);
    if (slot_waiters.load(std::memory_order_seq_cst) != 0) {
      slot_word.fetch_add(1, std::memory_order_seq_cst);
      FutexWake(&slot_word, INT_MAX);
    }
  }
};

void TimerQueueWaitItem::Disarm() {
  // A running callback is asked to be the last one (running -> cancel requested) from any thread,
  // not only from inside it: retrying armed -> disarmed after each call could lose every race
  // against a periodic item that is behind and is called again at once.
  for (;;) {
    State expected = State::kArmed;
    if (state.compare_exchange_strong(expected, State::kDisarmed)) return;
    if (expected == State::kDisarmed) return;
    if (expected == State::kRunning &&
        !state.compare_exchange_strong(expected, State::kCancelRequested)) {
      continue;  // the call has just ended
    }
    // Cancel requested. Inside the callback itself: return, the timer thread disarms the item when
    // it returns. Elsewhere: wait until it has (every change out of this state notifies).
    if (parent_queue->IsTimerThread()) return;
    state.wait(State::kCancelRequested);
  }
}

TimerQueue::TimerQueue() : impl_(std::make_unique<Impl>()) {
  thread_ = std::thread([this] { Run(); });
}

TimerQueue::~TimerQueue() {
  impl_->stop.store(true, std::memory_order_seq_cst);
  // A disarmed item ends the timer thread's wait so that it sees the stop request; it is never
  // called.
  auto wake = std::make_shared<TimerQueueWaitItem>(TimerCallback(), nullptr, this,
                                                   std::numeric_limits<int64_t>::min(), 0);
  wake->state.store(TimerQueueWaitItem::State::kDisarmed);
  Enqueue(std::move(wake));
  if (IsTimerThread()) {
    // The process is exiting from inside a callback: the timer thread never returns to its loop.
    thread_.detach();
  } else {
    thread_.join();
  }
}

TimerQueue& TimerQueue::Default() {
  static TimerQueue queue;
  return queue;
}

int64_t TimerQueue::SteadyNow() { return internal::MonotonicNs(); }

bool TimerQueue::IsTimerThread() const { return CurrentTid() == timer_thread_id(); }

std::weak_ptr<TimerQueueWaitItem> TimerQueue::QueueRecurring(TimerCallback callback,
                                                             void* userdata, int64_t due,
                                                             int64_t period) {
  if (!callback) {
    QOV_LOG_CRITICAL(kLogCore, "Timer queue registration without a callback");
    std::abort();
  }
  if (period < 0) {
    QOV_LOG_ERROR(kLogCore, "Timer queue registration refused: negative period {} ns", period);
    return {};
  }
  auto item =
      std::make_shared<TimerQueueWaitItem>(std::move(callback), userdata, this, due, period);
  std::weak_ptr<TimerQueueWaitItem> result = item;
  Enqueue(std::move(item));
  return result;
}

void TimerQueue::Enqueue(std::shared_ptr<TimerQueueWaitItem> item) {
  Impl& q = *impl_;
  // A single call is never due before now, a periodic one never more than one period ago.
  // (`now` is positive and `period` is not negative, so the difference cannot overflow.)
  const int64_t now = SteadyNow();
  item->due = std::max(item->due, now - item->period);

  const int64_t sequence = q.claim_counter.fetch_add(1, std::memory_order_relaxed);
  q.WaitForSlot(sequence);
  q.ring[sequence & (kRingSize - 1)] = std::move(item);
  q.published[sequence & (kRingSize - 1)].store(sequence, std::memory_order_seq_cst);
  q.WakeTimerThread();
}

void TimerQueue::Run() {
  timer_thread_id_.store(CurrentTid(), std::memory_order_release);
  // Started from a static initialiser, so it uses only the host's calls and not the host-thread
  // layer, whose own statics may not exist yet. The thread paces callbacks: no timer slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  pthread_setname_np(pthread_self(), "qov::thread::Ti");  // "qov::thread::TimerQueue", cut to 15

  Impl& q = *impl_;
  ItemList pending;
  int64_t next = 0;
  while (!q.stop.load(std::memory_order_acquire)) {
    const int64_t deadline = pending.empty() ? kNoDeadline : pending.front()->due;
    if (q.WaitPublished(next, deadline)) {
      ItemList batch;
      while (q.IsPublished(next)) {
        batch.push_front(std::move(q.ring[next & (kRingSize - 1)]));
        ++next;
      }
      q.SetConsumerSequence(next - 1);
      // Stable sort and merge: on equal due times the items already pending stay first, and the
      // batch keeps its newest-first order.
      batch.sort(DueBefore);
      pending.merge(batch, DueBefore);
    }

    ItemList requeue;
    while (!pending.empty() && pending.front()->due <= SteadyNow()) {
      TimerQueueWaitItem& item = *pending.front();
      auto expected = TimerQueueWaitItem::State::kArmed;
      if (!item.state.compare_exchange_strong(expected, TimerQueueWaitItem::State::kRunning)) {
        pending.pop_front();  // disarmed
        continue;
      }
      if (!item.callback) {
        QOV_LOG_CRITICAL(kLogCore, "Timer queue item without a callback");
        std::abort();
      }
      try {
        item.callback(item.userdata);
      } catch (const std::exception& e) {
        QOV_LOG_ERROR(kLogCore, "Timer queue callback threw: {}", e.what());
      } catch (...) {
        QOV_LOG_ERROR(kLogCore, "Timer queue callback threw an unknown exception");
      }
      if (item.period == 0 ||
          item.state.load(std::memory_order_acquire) ==
              TimerQueueWaitItem::State::kCancelRequested) {
        item.state.store(TimerQueueWaitItem::State::kDisarmed, std::memory_order_release);
        item.state.notify_all();
        pending.pop_front();
      } else {
        item.due = item.due > std::numeric_limits<int64_t>::max() - item.period
                       ? std::numeric_limits<int64_t>::max()
                       : item.due + item.period;
        item.state.store(TimerQueueWaitItem::State::kArmed, std::memory_order_release);
        item.state.notify_all();
        requeue.splice(requeue.begin(), pending, pending.begin());
      }
    }
    if (!requeue.empty()) {
      requeue.sort(DueBefore);
      pending.merge(requeue, DueBefore);
    }
  }
  // Items still pending or in the ring are released uncalled: `pending` here, the ring with `impl_`.
}

std::weak_ptr<TimerQueueWaitItem> QueueTimerRecurring(TimerCallback callback, void* userdata,
                                                      int64_t due, int64_t period) {
  return TimerQueue::Default().QueueRecurring(std::move(callback), userdata, due, period);
}

std::weak_ptr<TimerQueueWaitItem> QueueTimerOnce(TimerCallback callback, void* userdata,
                                                 int64_t due) {
  return TimerQueue::Default().QueueRecurring(std::move(callback), userdata, due, 0);
}

namespace {
// The process-wide queue runs from static initialisation to process exit.
[[maybe_unused]] const bool g_default_queue_started = (TimerQueue::Default(), true);
}  // namespace

}  // namespace qov::thread
