#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "core/log_capture.h"
#include "core/logging.h"

namespace {

// Logging without a console (a benchmark must not measure the terminal): each benchmark attaches
// the sink it measures and takes it away again.
void QuietLogging() {
  static bool done = [] {
    qov::LogConfig config;
    config.console = false;
    qov::InitLogging(config);
    return true;
  }();
  (void)done;
}

// The loop alone, as the baseline of the suppressed call.
void BM_EmptyLoop(benchmark::State& state) {
  int value = 42;
  for (auto _ : state) benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_EmptyLoop);

void BM_SuppressedLogCall(benchmark::State& state) {
  QuietLogging();
  qov::GetLogger(qov::kLogCore)->set_level(spdlog::level::info);
  int value = 42;
  for (auto _ : state) {
    QOV_LOG_DEBUG(qov::kLogCore, "suppressed {}", value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SuppressedLogCall);

// A record that passes the level test: the logger formats the message, and a sink formats the
// whole line with the file pattern into its buffer and drops it (the file sink minus the fwrite).
class FormattingNullSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  void flush_() override {}
};

spdlog::sink_ptr MakeSink(bool formatting) {
  if (!formatting)
    return std::make_shared<spdlog::sinks::null_sink_mt>();
  auto sink = std::make_shared<FormattingNullSink>();
  sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] [t%t] %v");
  return sink;
}

// One formatted line through the "gpu" category logger, whose only sink is the measured one
// (argument 0: a null sink, 1: a sink that formats the whole line).
void BM_FormattedLogCall(benchmark::State& state) {
  QuietLogging();
  const spdlog::sink_ptr sink = MakeSink(state.range(0) != 0);
  qov::AddLogSink(sink);
  qov::GetLogger(qov::kLogGpu)->set_level(spdlog::level::info);
  int value = 42;
  for (auto _ : state) {
    QOV_LOG_INFO(qov::kLogGpu, "formatted {} at {:08X} ({})", value, 0x82001234u, "draw");
    benchmark::DoNotOptimize(value);
  }
  qov::RemoveLogSink(sink);
}
BENCHMARK(BM_FormattedLogCall)->Arg(0)->Arg(1);

// The same line through a plain spdlog logger that holds the same kind of sink directly: the
// baseline that the category logger's own sink list is measured against.
void BM_PlainSpdlogFormattedLine(benchmark::State& state) {
  spdlog::logger logger("gpu", MakeSink(state.range(0) != 0));
  logger.set_level(spdlog::level::info);
  int value = 42;
  for (auto _ : state) {
    if (logger.should_log(spdlog::level::info)) {
      logger.log(spdlog::source_loc{__FILE__, __LINE__, __PRETTY_FUNCTION__}, spdlog::level::info,
                 "formatted {} at {:08X} ({})", value, 0x82001234u, "draw");
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_PlainSpdlogFormattedLine)->Arg(0)->Arg(1);

void BM_CaptureSinkLine(benchmark::State& state) {
  auto sink = std::make_shared<qov::LogCaptureSink>();
  spdlog::logger logger("krnl", sink);
  int value = 42;
  for (auto _ : state) logger.info("captured {}", value);
}
BENCHMARK(BM_CaptureSinkLine);

}  // namespace
