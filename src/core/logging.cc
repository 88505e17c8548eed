// First working form of category logging: the default configuration (console only). The full
// configuration, file sink, reconfiguration and settings follow.
#include "core/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <mutex>

namespace qov {
namespace {

constexpr const char* kCategoryNames[kLogCategoryCount] = {"core", "cpu", "apu", "gpu",
                                                           "krnl", "sys", "fs"};

std::mutex& LoggingMutex() {
  static std::mutex m;
  return m;
}
std::atomic<bool> g_initialized{false};
LoggerEntry g_table[kLogCategoryCount];
spdlog::sink_ptr g_console_sink;

void InitLoggingLocked(const LogConfig& config) {
  if (config.console && !g_console_sink) {
    g_console_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    g_console_sink->set_level(spdlog::level::trace);
    g_console_sink->set_pattern(config.console_pattern);
  }
  for (LogCategory i = 0; i < kLogCategoryCount; ++i) {
    if (!g_table[i].logger) {
      std::vector<spdlog::sink_ptr> sinks;
      if (g_console_sink) sinks.push_back(g_console_sink);
      g_table[i].name = kCategoryNames[i];
      g_table[i].logger = std::make_shared<spdlog::logger>(kCategoryNames[i], sinks.begin(),
                                                           sinks.end());
    }
    g_table[i].logger->set_level(config.level);
    g_table[i].logger->flush_on(config.flush_level);
  }
  g_initialized.store(true, std::memory_order_release);
}

void EnsureInitialized() {
  if (g_initialized.load(std::memory_order_acquire)) [[likely]] {
    return;
  }
  std::lock_guard lock(LoggingMutex());
  if (!g_initialized.load(std::memory_order_relaxed)) {
    InitLoggingLocked(LogConfig{});
  }
}

}  // namespace

void InitLogging(const LogConfig& config) {
  std::lock_guard lock(LoggingMutex());
  InitLoggingLocked(config);
}

void ShutdownLogging() {
  std::lock_guard lock(LoggingMutex());
  if (!g_initialized.load(std::memory_order_relaxed)) return;
  for (auto& e : g_table) {
    if (e.logger) e.logger->flush();
    e = LoggerEntry{};
  }
  g_console_sink.reset();
  g_initialized.store(false, std::memory_order_release);
}

void FlushLogs() {
  std::lock_guard lock(LoggingMutex());
  for (auto& e : g_table) {
    if (e.logger) e.logger->flush();
  }
}

spdlog::logger* GetLogger(LogCategory category) {
  EnsureInitialized();
  if (category >= kLogCategoryCount) return nullptr;
  return g_table[category].logger.get();
}

std::shared_ptr<spdlog::logger> GetLoggerShared(LogCategory category) {
  EnsureInitialized();
  if (category >= kLogCategoryCount) return nullptr;
  return g_table[category].logger;
}

std::span<const LoggerEntry> GetLoggers() { return {g_table, kLogCategoryCount}; }

std::string GetLogFilePath() { return {}; }

void AddLogSink(spdlog::sink_ptr sink) {
  EnsureInitialized();
  std::lock_guard lock(LoggingMutex());
  for (auto& e : g_table) {
    if (e.logger) e.logger->sinks().push_back(sink);
  }
}

std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error" || lower == "err") return spdlog::level::err;
  if (lower == "critical") return spdlog::level::critical;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

LogConfig BuildLogConfig(const char* log_file, const std::string& level_text,
                         const std::map<std::string, std::string>& category_level_texts) {
  LogConfig config;
  config.file_path = log_file;
  if (auto level = ParseLogLevel(level_text)) config.level = *level;
  return config;
}

void RegisterLogLevelCallback() {}

}  // namespace qov
