#pragma once

// The settings registry. A setting's value lives in a process-wide variable of its owner
// (`cvars::name`); the registry reaches it only through the descriptor's text closures.
//
// Defining a setting (at namespace scope in the owner's .cc file):
//   QOV_DEFINE_UINT32(heap_guard_pages, 0, "Guard pages after each heap allocation", "Memory");
//   QOV_CVAR_RANGE(heap_guard_pages, 0, 16);
//   QOV_CVAR_ALLOWED(log_level, "trace", "debug", "info");
//   QOV_CVAR_LIFECYCLE(log_file, qov::cvar::FlagLifecycle::kInitOnly);
// Reading it elsewhere: QOV_DECLARE_UINT32(heap_guard_pages); ... cvars::heap_guard_pages ...
// String settings are `qov::cvar::StringValue`: read them with `.get()` (a copy taken under the
// value's own lock, since the UI thread may change them while other threads read).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qov::cvar {

enum class FlagType : uint32_t {
  kBool = 0,
  kInt32 = 1,
  kInt2 = 2,
  kUint32 = 3,
  kInt4 = 4,
  kDouble = 5,
  kString = 6,
  kCommand = 7,
};

enum class FlagLifecycle : uint32_t {
  kInitOnly = 0,
  kLive = 1,
  kRequiresRestart = 2,
};

struct FlagConstraints {
  std::optional<double> min;
  std::optional<double> max;
  std::vector<std::string> allowed_values;
  std::function<bool(std::string_view)> validator;
};

struct FlagInfo {
  std::string name;
  FlagType type = FlagType::kString;
  std::string category;
  std::string description;
  std::function<bool(std::string_view)> setter;
  std::function<std::string()> getter;
  std::function<void()> action;
  FlagLifecycle lifecycle = FlagLifecycle::kLive;
  FlagConstraints constraints;
  std::string default_value;
};

using ChangeCallback = std::function<void(std::string_view name, std::string_view value)>;

std::vector<FlagInfo>& GetRegistry();
void Register(FlagInfo info);
bool SetFlagByName(std::string_view name, std::string_view value);
// Whether the setting's constraints (range, allowed values, validator) admit `value`, the check
// SetFlagByName makes; a refusal is logged as there. False for a name no setting has. For the
// consumer of a value that may have come from the command line or the environment, which set
// values without that check.
bool CheckFlagValue(std::string_view name, std::string_view value);
std::string GetFlagByName(std::string_view name);
std::vector<std::string> ListFlagNames();
FlagInfo* FindFlag(std::string_view name);
bool IsModified(std::string_view name);
void RegisterChangeCallback(std::string_view name, ChangeCallback callback);

// A settings-file value for a name that no setting has yet. Settings registered after start-up
// (key bindings among them) would otherwise lose what the file holds for them: LoadConfig keeps
// such values, Register applies a kept value through SetFlagByName when a setting of that name
// registers (and forgets it), and SaveConfig writes the values still kept, so a run in which the
// setting never registers does not drop them from the file.
struct KeptValue {
  std::string name;
  std::string text;
  // Written back as a quoted TOML string (else as a bare value: a number or a boolean).
  bool is_string = false;
};
// Replaces a value kept earlier under the same name.
void KeepValue(KeptValue value);
// The values still kept, by name.
std::vector<KeptValue> ListKeptValues();
// Forgets every kept value (tests, and a reload that starts over).
void ClearKeptValues();

// Locale-independent decimal-to-double conversion of a whole text, by the C locale's rules
// whatever the process locale is: leading blanks, a sign, exponents, hexadecimal forms, "inf" and
// "nan" are read; trailing blanks are not. An empty text returns false and leaves `out` alone;
// otherwise `out` receives what could be read (0.0 when nothing) and the result is true only when
// the whole text was one number.
bool ParseDouble(std::string_view text, double& out);
// The same, as an optional (empty on refusal).
std::optional<double> ParseDouble(std::string_view text);

// A string setting's value: written on the UI thread, read from any thread.
class StringValue {
 public:
  StringValue() = default;
  StringValue(const char* text) : value_(text) {}
  StringValue(std::string text) : value_(std::move(text)) {}
  StringValue(const StringValue&) = delete;
  StringValue& operator=(const StringValue&) = delete;

  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string_view text) {
    std::lock_guard lock(mutex_);
    value_.assign(text);
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return value_.empty();
  }
  // One overload per text type: the implicit constructors above would otherwise make plain
  // assignments ambiguous with the deleted copy assignment.
  StringValue& operator=(std::string_view text) {
    set(text);
    return *this;
  }
  StringValue& operator=(const char* text) {
    set(text);
    return *this;
  }
  StringValue& operator=(const std::string& text) {
    set(text);
    return *this;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// A live setting's value as every thread reaches it: the registry's setters store it and other
// threads load it through these, one relaxed atomic access each (each setting stands alone), so a
// change on the UI thread never races a reader. For bool, integer and double settings.
template <typename T>
T LoadLive(T& value) {
  return std::atomic_ref<T>(value).load(std::memory_order_relaxed);
}
template <typename T>
void StoreLive(T& value, T v) {
  std::atomic_ref<T>(value).store(v, std::memory_order_relaxed);
}

// Standard closures for each value type (the text forms of the registry).
// bool: exactly "1", "true" or "yes" is true, anything else false.
bool ParseBoolText(std::string_view text);
// Integers: an optional '-' (signed only) and decimal digits; reading stops at the first other
// character. Empty when no digit was read or the value does not fit.
std::optional<int32_t> ParseInt32Text(std::string_view text);
std::optional<uint32_t> ParseUint32Text(std::string_view text);
// Fixed notation with six decimals ("60.000000"), independent of the process locale.
std::string FormatDoubleText(double value);

FlagInfo MakeFlag(const char* name, const char* category, const char* description, bool* value);
FlagInfo MakeFlag(const char* name, const char* category, const char* description, int32_t* value);
FlagInfo MakeFlag(const char* name, const char* category, const char* description, uint32_t* value);
FlagInfo MakeFlag(const char* name, const char* category, const char* description, double* value);
FlagInfo MakeFlag(const char* name, const char* category, const char* description,
                  StringValue* value);

// Static-initialisation helpers behind the macros below.
struct Registrar {
  explicit Registrar(FlagInfo info) { Register(std::move(info)); }
};
struct ConstraintSetter {
  ConstraintSetter(const char* name, std::optional<double> min, std::optional<double> max);
  ConstraintSetter(const char* name, std::initializer_list<const char*> allowed);
  ConstraintSetter(const char* name, FlagLifecycle lifecycle);
};

// ---------------------------------------------------------------------------------------------
// Sources of values: command line, environment, settings file.
// Values from the command line and the environment go straight to the setters (no range or
// allowed-value check, no change callbacks); values from the settings file go through
// SetFlagByName. All of these run on the start-up (UI) thread.

struct InitResult {
  // Every argument the parser did not take as an option or an option's value, in command-line
  // order (everything after "--" included). An argument that starts with '-' and names no
  // setting is an error instead.
  std::vector<std::string> positional_args;
  // The parser's message when it reported an error.
  std::optional<std::string> error;
  // True when the parser handled a help request and printed the help text.
  bool exit_requested = false;
};

// Turns every registered setting into an option ("--name VALUE"; a bool setting is the flag
// "--name" with the negative form "--no-name") and parses argv (UTF-8, program path first). Every
// parse failure ends up in `error`; nothing is thrown. The help ("-h") shows the first line of
// `usage` after "[OPTIONS]" and its further lines beneath. A setting whose name cannot be an
// option is left out with a warning.
InitResult Init(int argc, const char* const* argv, std::string_view usage = {});

// Applies "QOV_" + upper-case setting name for every registered setting that has one set.
void ApplyEnvironment();
// The environment variable of a setting: "QOV_" and the name in capitals ("QOV_LOG_LEVEL").
std::string EnvironmentVariableName(std::string_view setting_name);

// Where the values of this run came from, so that a save keeps one-off values out of the file.
// The command line (Init) and the environment (ApplyEnvironment) win over the settings file:
// LoadConfig leaves a setting they set alone (the file's value for it is remembered, and a save
// writes that value back unchanged). Once start-up has set every value (defaults, command line,
// environment, file, the game layer's own), RecordRunBaseline notes each setting's value; from
// then on SaveConfig writes the settings changed since (a setting registered later counts from
// its registration) and, for the others, what the file held for them. Without a baseline
// SaveConfig writes every setting that differs from its default.
void RecordRunBaseline();
bool HasRunBaseline();
// Whether the command line or the environment set the setting in this run.
bool SetByLaunchOptions(std::string_view name);
// Tests only: forgets the launch-option marks, the remembered file values and the baseline.
void ResetSourcesForTesting();
namespace detail {
// Called by Register once a new setting has its value: it joins the baseline, if there is one.
void NoteRegisteredAfterBaseline(const FlagInfo& flag);
}  // namespace detail

// Existence test of the settings file. A failing test (permissions, I/O error) is logged as a
// warning and counts as "absent", never as an exception.
bool ConfigFileExists(const std::filesystem::path& path);

// Reads a TOML settings file and applies its keys through SetFlagByName (a key inside a table is
// table name + '_' + key). A key that names no setting is reported and kept (KeepValue) for a
// setting of that name registered later. A missing, unreadable or invalid file applies nothing
// (logged). True when the file was applied (keys that were refused one by one included).
bool LoadConfig(const std::filesystem::path& path);

// Writes the header line and one line per setting to save (registry order; see
// RecordRunBaseline), then one per kept value of a setting not registered yet (by name). The file
// is always written, header only when nothing is modified, so that resetting every setting takes
// effect. A string value that is not valid UTF-8 is left out with a warning (TOML could not read
// the file back). The file is replaced as a whole (qov::filesystem::ReplaceFileContents), so a
// failure keeps the previous file. Returns false (and logs why) when it could not be written.
bool SaveConfig(const std::filesystem::path& path);

// The text of one TOML basic string holding `text` (quotes, escapes of backslash, double quote
// and every control character).
std::string TomlQuote(std::string_view text);

}  // namespace qov::cvar

#define QOV_DEFINE_CVAR_(type, name, default_value, description, category) \
  namespace cvars {                                                        \
  type name = default_value;                                               \
  }                                                                        \
  static ::qov::cvar::Registrar qov_cvar_registrar_##name(                 \
      ::qov::cvar::MakeFlag(#name, category, description, &::cvars::name))

#define QOV_DEFINE_BOOL(name, default_value, description, category) \
  QOV_DEFINE_CVAR_(bool, name, default_value, description, category)
#define QOV_DEFINE_INT32(name, default_value, description, category) \
  QOV_DEFINE_CVAR_(int32_t, name, default_value, description, category)
#define QOV_DEFINE_UINT32(name, default_value, description, category) \
  QOV_DEFINE_CVAR_(uint32_t, name, default_value, description, category)
#define QOV_DEFINE_DOUBLE(name, default_value, description, category) \
  QOV_DEFINE_CVAR_(double, name, default_value, description, category)
#define QOV_DEFINE_STRING(name, default_value, description, category) \
  QOV_DEFINE_CVAR_(::qov::cvar::StringValue, name, default_value, description, category)

#define QOV_DECLARE_BOOL(name) \
  namespace cvars {            \
  extern bool name;            \
  }
#define QOV_DECLARE_INT32(name) \
  namespace cvars {             \
  extern int32_t name;          \
  }
#define QOV_DECLARE_UINT32(name) \
  namespace cvars {              \
  extern uint32_t name;          \
  }
#define QOV_DECLARE_DOUBLE(name) \
  namespace cvars {              \
  extern double name;            \
  }
#define QOV_DECLARE_STRING(name)        \
  namespace cvars {                     \
  extern ::qov::cvar::StringValue name; \
  }

// The constraint macros name the setting's variable, so a name that no setting has fails to
// compile instead of constraining nothing.
#define QOV_CVAR_NAME_(name) ((void)sizeof(::cvars::name), #name)
#define QOV_CVAR_RANGE(name, min_value, max_value)                                            \
  static ::qov::cvar::ConstraintSetter qov_cvar_range_##name(QOV_CVAR_NAME_(name), min_value, \
                                                             max_value)
#define QOV_CVAR_ALLOWED(name, ...) \
  static ::qov::cvar::ConstraintSetter qov_cvar_allowed_##name(QOV_CVAR_NAME_(name), {__VA_ARGS__})
#define QOV_CVAR_LIFECYCLE(name, lifecycle) \
  static ::qov::cvar::ConstraintSetter qov_cvar_lifecycle_##name(QOV_CVAR_NAME_(name), lifecycle)
