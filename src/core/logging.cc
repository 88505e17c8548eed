// Category logging: the seven category loggers, their console and file sinks, reconfiguration,
// periodic flushing and the logging settings.

#include "core/logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/cvar.h"
#include "core/filesystem.h"

QOV_DEFINE_STRING(log_level, "info",
                  "Global log level: trace, debug, info, warn, error, critical, off", "Log");
QOV_CVAR_ALLOWED(log_level, "trace", "debug", "info", "warn", "error", "critical", "off");
QOV_DEFINE_STRING(log_file, "", "Log file path (empty = no file logging)", "Log");
QOV_CVAR_LIFECYCLE(log_file, ::qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_BOOL(log_verbose, false, "Enable verbose logging (sets level to trace)", "Log");

namespace qov {

namespace detail {
std::atomic<bool> log_initialized{false};
spdlog::logger* log_table[kLogCategoryCount] = {};
}  // namespace detail

namespace {

constexpr const char* kCategoryNames[kLogCategoryCount] = {"core", "cpu", "apu", "gpu",
                                                           "krnl", "sys", "fs"};

// The log file sink: opens its file from a UTF-8 path (making missing folders on the way) and
// writes each formatted record with one fwrite.
class Utf8PathFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit Utf8PathFileSink(std::string utf8_path)
      : utf8_path_(std::move(utf8_path)), path_(qov::filesystem::PathFromUtf8(utf8_path_)) {
    std::filesystem::path parent = path_.parent_path();
    if (!parent.empty()) {
      // A folder that cannot be made is left to the open below to report.
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
    }
    file_ = qov::filesystem::OpenFile(path_, "wb");
    if (!file_) {
      throw spdlog::spdlog_ex("Failed opening log file " + utf8_path_ + " for writing", errno);
    }
  }
  ~Utf8PathFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (std::fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size()) {
      throw spdlog::spdlog_ex("Failed writing to log file " + utf8_path_, errno);
    }
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  std::string utf8_path_;
  std::filesystem::path path_;
  FILE* file_ = nullptr;
};

// The one sink of a category logger, which hands each record to the sinks that the
// configuration chooses. spdlog walks a logger's own sink array without a lock on every log call,
// so that array never changes after the logger is made; the chosen sinks sit here instead, as an
// immutable list that a change replaces. A log call copies the current list's pointer under a
// short lock and writes with no lock of this sink held, so neither a slow sink nor many threads
// logging hold up a change; a change waits until the log calls that still use the previous list
// have finished with it.
class CategorySink final : public spdlog::sinks::sink {
 public:
  using List = std::vector<spdlog::sink_ptr>;

  CategorySink() : list_(std::make_shared<const List>()) {}

  void log(const spdlog::details::log_msg& msg) override {
    const std::shared_ptr<const List> list = Current();
    for (const spdlog::sink_ptr& sink : *list) {
      if (sink->should_log(msg.level))
        sink->log(msg);
    }
  }
  void flush() override {
    const std::shared_ptr<const List> list = Current();
    for (const spdlog::sink_ptr& sink : *list)
      sink->flush();
  }
  // Each chosen sink keeps the pattern it was made with.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Replaces the list; returns once no log call writes through the previous one any more.
  void Set(List sinks) {
    std::shared_ptr<const List> previous = std::make_shared<const List>(std::move(sinks));
    {
      std::lock_guard lock(mutex_);
      list_.swap(previous);
    }
    while (previous.use_count() > 1)
      std::this_thread::yield();
  }

 private:
  std::shared_ptr<const List> Current() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

  mutable std::mutex mutex_;  // guards list_ (the pointer, not the list it points to)
  std::shared_ptr<const List> list_;
};

struct CategoryLogger {
  std::shared_ptr<CategorySink> sinks;
  std::shared_ptr<spdlog::logger> logger;
};

struct LoggingState {
  std::mutex mutex;
  LogConfig config;
  spdlog::sink_ptr console_sink;
  spdlog::sink_ptr file_sink;
  std::string file_path;
  std::vector<spdlog::sink_ptr> extra_sinks;
  // The sinks each category logger writes to, in order.
  std::array<std::vector<spdlog::sink_ptr>, kLogCategoryCount> category_sinks;
  // Made by the first initialisation and kept for the life of the process: log calls on threads
  // that outlive a shutdown (a detached watchdog, the timer queue) still hold these loggers.
  std::array<CategoryLogger, kLogCategoryCount> loggers;
  bool loggers_made = false;
};

// Never destroyed: log calls from other static destructors must still find a valid state.
LoggingState& State() {
  static LoggingState* state = new LoggingState();
  return *state;
}

// Read without a lock by GetLoggers. The entries are written once, before the first release store
// of g_table_size; afterwards only the size changes (7 while initialised, 0 otherwise).
std::array<LoggerEntry, kLogCategoryCount> g_table;
std::atomic<size_t> g_table_size{0};

spdlog::sink_ptr MakeConsoleSink(const LogConfig& config) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  sink->set_level(spdlog::level::trace);
  sink->set_pattern(config.console_pattern);
  return sink;
}

spdlog::sink_ptr MakeFileSink(const LogConfig& config) {
  auto sink = std::make_shared<Utf8PathFileSink>(config.file_path);
  sink->set_level(spdlog::level::trace);
  sink->set_pattern(config.file_pattern);
  return sink;
}

spdlog::level::level_enum LevelFor(const LogConfig& config, const std::string& name) {
  auto it = config.category_levels.find(name);
  return it != config.category_levels.end() ? it->second : config.level;
}

// The sinks a category logger starts with: the default sinks (console, file, extra sinks) and
// the configuration's own sinks for that category.
std::vector<spdlog::sink_ptr> InitialSinks(const LoggingState& s, const std::string& name) {
  const LogConfig& config = s.config;
  std::vector<spdlog::sink_ptr> sinks;
  auto own = config.category_sinks.find(name);
  if (own == config.category_sinks.end() || !config.category_sinks_only) {
    if (s.console_sink) sinks.push_back(s.console_sink);
    if (s.file_sink) sinks.push_back(s.file_sink);
    sinks.insert(sinks.end(), s.extra_sinks.begin(), s.extra_sinks.end());
  }
  if (own != config.category_sinks.end()) {
    sinks.insert(sinks.end(), own->second.begin(), own->second.end());
  }
  return sinks;
}

// Makes the seven loggers once, registered with spdlog (whose flusher flushes its registered
// loggers), and publishes them in the lock-free tables.
void MakeLoggersLocked(LoggingState& s) {
  if (s.loggers_made)
    return;
  for (LogCategory i = 0; i < kLogCategoryCount; ++i) {
    CategoryLogger& entry = s.loggers[i];
    entry.sinks = std::make_shared<CategorySink>();
    entry.logger = std::make_shared<spdlog::logger>(kCategoryNames[i], entry.sinks);
    spdlog::register_logger(entry.logger);
    g_table[i].name = kCategoryNames[i];
    g_table[i].logger = entry.logger;
    detail::log_table[i] = entry.logger.get();
  }
  // spdlog's free functions (spdlog::info and friends) log through the "core" logger from now
  // on; it is never replaced again, so a raw pointer to it stays valid.
  spdlog::set_default_logger(s.loggers[kLogCore].logger);
  s.loggers_made = true;
}

// Hands each category's sink list to its logger; log calls in flight with the previous lists
// finish first.
void PublishSinksLocked(LoggingState& s) {
  for (LogCategory i = 0; i < kLogCategoryCount; ++i) {
    s.loggers[i].sinks->Set(s.category_sinks[i]);
  }
}

// The caller's file path text need not outlive InitLogging: the global copy of the configuration
// points at the state's own copy of the current path instead.
void KeepFilePathOwned(LoggingState& s) {
  s.config.file_path = s.file_sink ? s.file_path.c_str() : nullptr;
}

void FirstInitLocked(LoggingState& s, const LogConfig& config) {
  if (&config != &s.config) s.config = config;
  if (s.config.console) s.console_sink = MakeConsoleSink(s.config);
  if (s.config.file_path) {
    s.file_sink = MakeFileSink(s.config);  // May throw; nothing below has happened then.
    s.file_path = s.config.file_path;
  }
  KeepFilePathOwned(s);
  if (&config != &s.config) s.extra_sinks = config.extra_sinks;
  MakeLoggersLocked(s);
  for (LogCategory i = 0; i < kLogCategoryCount; ++i) {
    spdlog::logger& logger = *s.loggers[i].logger;
    s.category_sinks[i] = InitialSinks(s, logger.name());
    logger.set_level(LevelFor(s.config, logger.name()));
    logger.flush_on(s.config.flush_level);
  }
  PublishSinksLocked(s);
  g_table_size.store(kLogCategoryCount, std::memory_order_release);
  detail::log_initialized.store(true, std::memory_order_release);
  spdlog::flush_every(std::chrono::seconds(1));
}

void ReconfigureLocked(LoggingState& s, const LogConfig& config) {
  // Open a new file first: when that fails, everything stays as it was.
  spdlog::sink_ptr new_file_sink;
  if (config.file_path && !(s.file_sink && s.file_path == config.file_path)) {
    new_file_sink = MakeFileSink(config);
  }
  if (&config != &s.config) s.config = config;
  std::vector<spdlog::sink_ptr> new_sinks;
  if (s.config.console && !s.console_sink) {
    s.console_sink = MakeConsoleSink(s.config);
    new_sinks.push_back(s.console_sink);
  }
  spdlog::sink_ptr old_file_sink;
  if (new_file_sink) {
    old_file_sink = std::move(s.file_sink);
    s.file_sink = new_file_sink;
    s.file_path = s.config.file_path;
    new_sinks.push_back(new_file_sink);
  }
  KeepFilePathOwned(s);
  for (LogCategory i = 0; i < kLogCategoryCount; ++i) {
    std::vector<spdlog::sink_ptr>& sinks = s.category_sinks[i];
    if (old_file_sink) {
      sinks.erase(std::remove(sinks.begin(), sinks.end(), old_file_sink), sinks.end());
    }
    for (const auto& sink : new_sinks) {
      if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) sinks.push_back(sink);
    }
    spdlog::logger& logger = *s.loggers[i].logger;
    logger.set_level(LevelFor(s.config, logger.name()));
    logger.flush_on(s.config.flush_level);
  }
  PublishSinksLocked(s);
  // old_file_sink goes out of scope here; its file closes once no list holds it.
}

void EnsureInitialized() {
  if (detail::log_initialized.load(std::memory_order_acquire)) [[likely]] {
    return;
  }
  LoggingState& s = State();
  std::lock_guard lock(s.mutex);
  if (!detail::log_initialized.load(std::memory_order_relaxed)) FirstInitLocked(s, LogConfig{});
}

}  // namespace

void InitLogging(const LogConfig& config) {
  LoggingState& s = State();
  std::lock_guard lock(s.mutex);
  if (!detail::log_initialized.load(std::memory_order_relaxed)) {
    FirstInitLocked(s, config);
  } else {
    ReconfigureLocked(s, config);
  }
}

bool TryInitLogging(const LogConfig& config) {
  try {
    InitLogging(config);
    return true;
  } catch (const spdlog::spdlog_ex& e) {
    // Go on without the file rather than ending the process; the console still works.
    LogConfig without_file = config;
    without_file.file_path = nullptr;
    InitLogging(without_file);
    QOV_LOG_ERROR(kLogCore, "{}; logging goes on without a log file", e.what());
    return false;
  }
}

bool StartLoggingFromSettings() {
  std::string file = cvars::log_file.get();
  std::string level = cvars::log_level.get();
  if (cvars::log_verbose && level == "info") level = "trace";
  LogConfig config = BuildLogConfig(file.empty() ? nullptr : file.c_str(), level, {});
  bool ok = TryInitLogging(config);
  RegisterLogLevelCallback();
  return ok;
}

void ShutdownLogging() {
  LoggingState& s = State();
  std::lock_guard lock(s.mutex);
  if (!detail::log_initialized.load(std::memory_order_relaxed)) return;
  for (const CategoryLogger& entry : s.loggers)
    entry.logger->flush();
  // An interval of 0 replaces the periodic flusher by an idle one, stopping its thread.
  spdlog::flush_every(std::chrono::seconds(0));
  // The loggers stay (other threads may still be inside a log call); they lose their sinks, so
  // the files close and the sinks go once their last holders let them go.
  for (auto& sinks : s.category_sinks)
    sinks.clear();
  PublishSinksLocked(s);
  g_table_size.store(0, std::memory_order_release);
  s.console_sink.reset();
  s.file_sink.reset();
  s.file_path.clear();
  s.extra_sinks.clear();
  KeepFilePathOwned(s);
  detail::log_initialized.store(false, std::memory_order_release);
}

void FlushLogs() {
  LoggingState& s = State();
  std::lock_guard lock(s.mutex);
  if (!detail::log_initialized.load(std::memory_order_relaxed)) return;
  for (const CategoryLogger& entry : s.loggers)
    entry.logger->flush();
}

spdlog::logger* detail::GetLoggerSlow(LogCategory category) {
  EnsureInitialized();
  if (category >= kLogCategoryCount)
    return nullptr;
  return detail::log_table[category];
}

std::shared_ptr<spdlog::logger> GetLoggerShared(LogCategory category) {
  EnsureInitialized();
  if (category >= kLogCategoryCount)
    return nullptr;
  return g_table[category].logger;
}

std::span<const LoggerEntry> GetLoggers() {
  return {g_table.data(), g_table_size.load(std::memory_order_acquire)};
}

std::string GetLogFilePath() {
  LoggingState& s = State();
  std::lock_guard lock(s.mutex);
  return s.file_path;
}

void AddLogSink(spdlog::sink_ptr sink) {
  // Initialise first: a first initialisation replaces the extra-sink list, which would otherwise
  // drop a sink added before it.
  EnsureInitialized();
  LoggingState& s = State();
  std::lock_guard lock(s.mutex);
  s.extra_sinks.push_back(sink);
  for (auto& sinks : s.category_sinks)
    sinks.push_back(sink);
  PublishSinksLocked(s);
}

void RemoveLogSink(const spdlog::sink_ptr& sink) {
  LoggingState& s = State();
  std::lock_guard lock(s.mutex);
  auto drop = [&sink](std::vector<spdlog::sink_ptr>& sinks) {
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  };
  drop(s.extra_sinks);
  for (auto& [name, sinks] : s.config.category_sinks)
    drop(sinks);
  for (auto& sinks : s.category_sinks)
    drop(sinks);
  if (s.loggers_made)
    PublishSinksLocked(s);
}

std::vector<spdlog::sink_ptr> GetLogSinks(LogCategory category) {
  LoggingState& s = State();
  std::lock_guard lock(s.mutex);
  if (category >= kLogCategoryCount)
    return {};
  return s.category_sinks[category];
}

std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view text) {
  static const std::unordered_map<std::string, spdlog::level::level_enum> kLevels = {
      {"trace", spdlog::level::trace},   {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},     {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn},  {"error", spdlog::level::err},
      {"err", spdlog::level::err},       {"critical", spdlog::level::critical},
      {"off", spdlog::level::off},
  };
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = kLevels.find(lower);
  if (it == kLevels.end()) return std::nullopt;
  return it->second;
}
LogConfig BuildLogConfig(const char* log_file, const std::string& level_text,
                         const std::map<std::string, std::string>& category_level_texts) {
  LogConfig config;
  config.file_path = log_file;
  config.level = spdlog::level::info;
  // SPDLOG_LEVEL is consulted only when QOV_LOG_LEVEL is not set at all.
  const char* env = std::getenv("QOV_LOG_LEVEL");
  if (!env) env = std::getenv("SPDLOG_LEVEL");
  if (env) {
    if (auto level = ParseLogLevel(env)) config.level = *level;
  }
  if (!level_text.empty()) {
    if (auto level = ParseLogLevel(level_text)) config.level = *level;
  }
  for (const auto& [name, text] : category_level_texts) {
    if (text.empty()) continue;
    if (auto level = ParseLogLevel(text)) config.category_levels[name] = *level;
  }
  return config;
}

void RegisterLogLevelCallback() {
  cvar::RegisterChangeCallback("log_level", [](std::string_view, std::string_view value) {
    auto level = ParseLogLevel(value);
    if (!level) return;
    for (const LoggerEntry& entry : GetLoggers()) {
      if (entry.logger) entry.logger->set_level(*level);
    }
    QOV_LOG_DEBUG(kLogCore, "Log level changed to {}", value);
  });
}

}  // namespace qov
