// One publish-and-consume cycle of the presenter's guest output mailbox (a refresh whose image
// write costs nothing, with nobody painting, then the consumer taking the newest image), beside
// its floor: a pair of compare-and-swap operations on one atomic word plus an uncontended mutex
// lock and unlock.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ui/presenter.h"

namespace {

using qov::ui::Presenter;

// A back end whose guest output images cost nothing to fill and that never paints.
class MailboxOnlyPresenter final : public Presenter {
 public:
  MailboxOnlyPresenter() : Presenter({}) {}
  uint64_t GetSupportedSurfaceTypes() const override { return 0; }
  bool CaptureGuestOutput(qov::ui::RawImage&) override { return false; }

 protected:
  SurfaceLinkResult ConnectOrReconnectPaintingToSurfaceFromUIThread(qov::ui::Surface&, uint32_t,
                                                                    uint32_t, bool,
                                                                    bool&) override {
    return SurfaceLinkResult::kLinkRetryLater;
  }
  void UnlinkSurfaceFromUIThread() override {}
  bool WriteGuestOutputImage(size_t, uint32_t, uint32_t, const GuestOutputRefresher& refresher,
                             bool& eight_bit_channels_out) override {
    GuestOutputRefreshContext context(eight_bit_channels_out);
    return refresher(context);
  }
  PaintOutcome PaintAndPresentImpl(bool) override { return PaintOutcome::kNotShown; }
};

void BM_GuestOutputPublishAndConsume(benchmark::State& state) {
  MailboxOnlyPresenter presenter;
  int32_t index = -1;
  for (auto _ : state) {
    presenter.RefreshGuestOutput(1280, 720, 1280, 720,
                                 [](Presenter::GuestOutputRefreshContext&) { return true; });
    presenter.TakeNewestGuestOutput(nullptr, nullptr, index);
    benchmark::DoNotOptimize(index);
  }
  state.counters["consumptions"] = static_cast<double>(presenter.guest_output_consumption_count());
}
BENCHMARK(BM_GuestOutputPublishAndConsume);

void BM_BareCasPairAndMutex(benchmark::State& state) {
  std::atomic<uint32_t> word{0};
  std::mutex mutex;
  uint32_t value = 0;
  for (auto _ : state) {
    uint32_t expected = word.load(std::memory_order_relaxed);
    word.compare_exchange_strong(expected, (expected & 3) | (++value & 3) << 2,
                                 std::memory_order_acq_rel, std::memory_order_relaxed);
    mutex.lock();
    expected = word.load(std::memory_order_acquire);
    word.compare_exchange_strong(expected, (expected & ~uint32_t(3)) | ((expected >> 2) & 3),
                                 std::memory_order_acq_rel, std::memory_order_acquire);
    mutex.unlock();
    benchmark::DoNotOptimize(word);
  }
}
BENCHMARK(BM_BareCasPairAndMutex);

}  // namespace
