#pragma once

// Category logging. Every log line of the system goes to one of seven category loggers, addressed
// by index only. The level test happens at the call site, before any argument is formatted, so a
// suppressed statement costs a table read and one byte compare.

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qov {

using LogCategory = uint16_t;

inline constexpr LogCategory kLogCore = 0;
inline constexpr LogCategory kLogCpu = 1;
inline constexpr LogCategory kLogApu = 2;
inline constexpr LogCategory kLogGpu = 3;
inline constexpr LogCategory kLogKrnl = 4;
inline constexpr LogCategory kLogSys = 5;
inline constexpr LogCategory kLogFs = 6;
inline constexpr LogCategory kLogCategoryCount = 7;

struct LoggerEntry {
  std::string name;
  std::shared_ptr<spdlog::logger> logger;
};

struct LogConfig {
  spdlog::level::level_enum level = spdlog::level::info;
  bool console = true;
  const char* file_path = nullptr;
  std::string console_pattern = "[%^%l%$] [%n] [t%t] %v";
  std::string file_pattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] [t%t] %v";
  spdlog::level::level_enum flush_level = spdlog::level::err;
  std::map<std::string, spdlog::level::level_enum> category_levels;
  std::vector<spdlog::sink_ptr> extra_sinks;
  std::map<std::string, std::vector<spdlog::sink_ptr>> category_sinks;
  bool category_sinks_only = false;
};

// First initialisation or reconfiguration (the same path keeps the open file; a new path opens
// and truncates the new file). Throws spdlog::spdlog_ex when the log file cannot be opened; on a
// first initialisation nothing is then initialised, on a reconfiguration the previous file stays.
void InitLogging(const LogConfig& config);
// InitLogging that never throws: when the log file cannot be opened it reports the reason on the
// console and goes on without a file (the loggers exist afterwards either way). Returns false in
// that case. This is what the start-up sequence calls.
bool TryInitLogging(const LogConfig& config);
// The start-up step: builds the configuration from the settings `log_file`, `log_level` and
// `log_verbose`, starts logging with TryInitLogging and registers the level-change callback.
// Returns TryInitLogging's result.
bool StartLoggingFromSettings();
// Flushes every category logger, stops the periodic flusher and takes every sink away from the
// loggers (files close once nothing holds their sinks). The seven loggers themselves live as long
// as the process, so a log call on a thread that outlives the shutdown stays safe: it writes
// nowhere, or, when it re-initialises logging, to the default configuration's console. A later
// InitLogging hands the same loggers their new sinks.
void ShutdownLogging();
// Flushes every category logger (call before a forced exit).
void FlushLogs();
namespace detail {
// The fast path of GetLogger, inline at every log call site: once logging is initialised a call
// is one flag load and one table read. The flag changes with every initialisation and shutdown;
// the table is written once, by the first initialisation, and never changes afterwards.
extern std::atomic<bool> log_initialized;
extern spdlog::logger* log_table[kLogCategoryCount];
spdlog::logger* GetLoggerSlow(LogCategory category);
}  // namespace detail

// The category's logger, or null for an index beyond the table. Initialises logging with the
// default configuration (console only, info) on first use; lock-free afterwards.
inline spdlog::logger* GetLogger(LogCategory category) {
  if (!detail::log_initialized.load(std::memory_order_acquire)) [[unlikely]] {
    return detail::GetLoggerSlow(category);
  }
  return category < kLogCategoryCount ? detail::log_table[category] : nullptr;
}
std::shared_ptr<spdlog::logger> GetLoggerShared(LogCategory category);
// The whole category table (empty before initialisation and after shutdown); no lock, no
// initialisation. Its loggers stay valid for the life of the process.
std::span<const LoggerEntry> GetLoggers();
// The current log file path, empty without a file.
std::string GetLogFilePath();
// Sink changes are safe while other threads log: each category logger writes through one sink of
// its own that holds the chosen sinks as an immutable list, replaced as a whole by a change, and
// a change returns only after the log calls still using the previous list have finished.
// Adds a sink to every category logger (initialising logging first when needed); it stays until
// RemoveLogSink or ShutdownLogging.
void AddLogSink(spdlog::sink_ptr sink);
// Takes every occurrence of the sink away from the loggers and from the extra sinks. Once it
// returns, no log call is still writing into the sink, so its owner may destroy what it writes to.
void RemoveLogSink(const spdlog::sink_ptr& sink);
// The sinks the category logger writes to, in order (empty before initialisation, after shutdown
// and for an index beyond the table).
std::vector<spdlog::sink_ptr> GetLogSinks(LogCategory category);
// Level names in any case: trace, debug, info, warn/warning, error/err, critical, off.
std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view text);
// The start-up configuration: QOV_LOG_LEVEL (else SPDLOG_LEVEL), then the level text, then the
// per-category texts; texts that are no level name are ignored.
LogConfig BuildLogConfig(const char* log_file, const std::string& level_text,
                         const std::map<std::string, std::string>& category_level_texts);
// Makes every change of `log_level` through SetFlagByName set all category loggers' levels.
void RegisterLogLevelCallback();

}  // namespace qov

// The log call form: QOV_LOG_INFO(qov::kLogSys, "Heap {} full", name);
#define QOV_LOG(category, lvl, ...)                                                        \
  do {                                                                                     \
    if (::spdlog::logger* qov_logger_ = ::qov::GetLogger(category);                        \
        qov_logger_ != nullptr && qov_logger_->should_log(lvl)) [[unlikely]] {             \
      qov_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, __PRETTY_FUNCTION__}, lvl, \
                       __VA_ARGS__);                                                       \
    }                                                                                      \
  } while (0)

#define QOV_LOG_TRACE(category, ...) QOV_LOG(category, ::spdlog::level::trace, __VA_ARGS__)
#define QOV_LOG_DEBUG(category, ...) QOV_LOG(category, ::spdlog::level::debug, __VA_ARGS__)
#define QOV_LOG_INFO(category, ...) QOV_LOG(category, ::spdlog::level::info, __VA_ARGS__)
#define QOV_LOG_WARN(category, ...) QOV_LOG(category, ::spdlog::level::warn, __VA_ARGS__)
#define QOV_LOG_ERROR(category, ...) QOV_LOG(category, ::spdlog::level::err, __VA_ARGS__)
#define QOV_LOG_CRITICAL(category, ...) QOV_LOG(category, ::spdlog::level::critical, __VA_ARGS__)
