// Sources of setting values: the command line (CLI11), the environment and the TOML settings file
// (toml++), and the writer of that file.

#include <fmt/format.h>
#include <toml++/toml.h>
#include <utf8.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/cvar.h"
#include "core/filesystem.h"
#include "core/logging.h"

namespace qov::cvar {

namespace {

// The help's usage line: the program, "[OPTIONS]" and the first line of the caller's usage text;
// the usage text's further lines follow beneath it (what the positional values are).
class UsageFormatter final : public CLI::Formatter {
 public:
  explicit UsageFormatter(std::string_view usage) {
    const size_t end = usage.find('\n');
    first_line_ = std::string(usage.substr(0, end));
    if (end != std::string_view::npos) {
      rest_ = std::string(usage.substr(end + 1));
      if (!rest_.empty() && rest_.back() != '\n') {
        rest_ += '\n';
      }
    }
  }

  // "--vsync, --no-vsync": CLI11 would add the negative form's value ("--no-vsync{false}"),
  // which reads as the setting's default whatever the default is.
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override {
    if (is_positional) {
      return CLI::Formatter::make_option_name(option, true);
    }
    std::string names;
    for (const std::string& name : option->get_snames()) {
      names += (names.empty() ? "-" : ", -") + name;
    }
    for (const std::string& name : option->get_lnames()) {
      names += (names.empty() ? "--" : ", --") + name;
    }
    return names;
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string text = get_label("Usage") + ":";
    if (!name.empty()) {
      text += " " + name;
    }
    text += " [" + get_label("OPTIONS") + "]";
    if (!first_line_.empty()) {
      text += " " + first_line_;
    }
    return text + "\n" + rest_;
  }

 private:
  std::string first_line_;
  std::string rest_;
};

// What this run's sources did, by setting name.
struct SourceState {
  // Settings the command line or the environment set ("command line" or "environment").
  std::map<std::string, std::string, std::less<>> launch_options;
  // What the settings file held, for every key it had (registered then or not).
  std::map<std::string, KeptValue, std::less<>> file_values;
  bool has_baseline = false;
  // Each setting's value once start-up was done (or at its registration, when later).
  std::map<std::string, std::string, std::less<>> baseline;
};

SourceState& Sources() {
  static SourceState* state = new SourceState();
  return *state;
}

void MarkLaunchOption(const std::string& name, const char* source) {
  Sources().launch_options.insert_or_assign(name, source);
}

std::string InvalidValueMessage(std::string_view value, std::string_view name) {
  return fmt::format("Invalid value '{}' for --{}", value, name);
}

// CLI11 reads a flag's value ("--debug_ui=no") itself and throws std::invalid_argument or
// std::out_of_range for a text it cannot read; this check, which runs first, turns such a value
// into the same conversion error that a refused option value gives.
CLI::Validator FlagValueCheck(const std::string& name) {
  return CLI::Validator(
      [name](std::string& value) {
        try {
          CLI::detail::to_flag_value(value);
        } catch (const std::exception&) {
          throw CLI::ConversionError(InvalidValueMessage(value, name));
        }
        return std::string();
      },
      std::string());
}

// The help lists each setting with its default, under its category.
std::string HelpText(const FlagInfo& flag) {
  const std::string shown =
      flag.type == FlagType::kString ? TomlQuote(flag.default_value) : flag.default_value;
  return flag.description.empty() ? "[default: " + shown + "]"
                                  : flag.description + " [default: " + shown + "]";
}
std::string HelpGroup(const FlagInfo& flag) {
  return flag.category.empty() ? std::string("Other") : flag.category;
}

// Adds the setting's option: a bool setting is the flag "--name" with the negative form
// "--no-name", any other setting "--name VALUE".
void AddSettingOption(CLI::App& app, const FlagInfo& flag) {
  // The closures copy the setter: the registry may grow later, and the parse happens entirely
  // within Init anyway.
  auto setter = flag.setter;
  const std::string name = flag.name;
  if (flag.type == FlagType::kBool) {
    app.add_flag_function(
           "--" + name + ",!--no-" + name,
           [setter, name](int64_t count) {
             if (setter(count > 0 ? "true" : "false")) {
               MarkLaunchOption(name, "command line");
             }
           },
           HelpText(flag))
        ->check(FlagValueCheck(name))
        ->group(HelpGroup(flag));
  } else {
    app.add_option_function<std::string>(
           "--" + name,
           [setter, name](const std::string& value) {
             if (!setter(value)) {
               throw CLI::ConversionError(InvalidValueMessage(value, name));
             }
             MarkLaunchOption(name, "command line");
           },
           HelpText(flag))
        ->group(HelpGroup(flag));
  }
}

}  // namespace

InitResult Init(int argc, const char* const* argv, std::string_view usage) {
  InitResult result;
  CLI::App app("", "");
  try {
    app.formatter(std::make_shared<UsageFormatter>(usage));
    // Every argument that is neither an option nor an option's value lands here, in order. An
    // argument that looks like an option but names no setting is an error (a typo must not
    // become the game folder), and "--" ends the options. Without a group the collector stays
    // out of the help.
    std::vector<std::string> positionals;
    app.add_option("positional_values", positionals)->group("");
    for (const FlagInfo& flag : GetRegistry()) {
      if (flag.type == FlagType::kCommand) {
        continue;
      }
      try {
        AddSettingOption(app, flag);
      } catch (const CLI::ConstructionError& e) {
        // A name that CLI11 refuses (its own "help", characters an option cannot hold) gives no
        // command-line option; the setting keeps its other sources.
        QOV_LOG_WARN(kLogCore, "Setting '{}' has no command-line option: {}", flag.name, e.what());
      }
    }
    app.parse(argc, argv);
    result.positional_args = std::move(positionals);
  } catch (const CLI::Success& e) {
    app.exit(e, std::cout, std::cerr);
    result.exit_requested = true;
  } catch (const CLI::ParseError& e) {
    result.error = e.what();
  } catch (const std::exception& e) {
    // Whatever else a conversion inside the parser throws still ends as a launch-option error.
    result.error = e.what();
  }
  if (result.error || result.exit_requested) {
    result.positional_args.clear();
  }
  return result;
}

std::string EnvironmentVariableName(std::string_view setting_name) {
  std::string variable = "QOV_";
  variable += setting_name;
  for (char& c : variable) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return variable;
}

void ApplyEnvironment() {
  size_t overrides = 0;
  for (const FlagInfo& flag : GetRegistry()) {
    const std::string variable = EnvironmentVariableName(flag.name);
    const char* text = std::getenv(variable.c_str());
    if (!text)
      continue;
    if (flag.setter(text)) {
      QOV_LOG_DEBUG(kLogCore, "Env: {} = {} (from {})", flag.name, text, variable);
      MarkLaunchOption(flag.name, "environment");
      ++overrides;
    } else {
      QOV_LOG_WARN(kLogCore, "Env: failed to parse {} = {}", variable, text);
    }
  }
  if (overrides > 0) {
    QOV_LOG_INFO(kLogCore, "Applied {} environment variable override(s)", overrides);
  }
}

namespace {

enum class Presence { kPresent, kAbsent, kUnknown };

Presence TestPresence(const std::filesystem::path& path, const std::string& path_text) {
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  if (ec) {
    // exists() reports "not found" as false without an error; anything else (a folder on the way
    // that cannot be searched, an I/O error) means the file cannot be used either.
    QOV_LOG_WARN(kLogCore, "Config file {} cannot be checked ({}); treating it as absent",
                 path_text, ec.message());
    return Presence::kUnknown;
  }
  return exists ? Presence::kPresent : Presence::kAbsent;
}

}  // namespace

bool ConfigFileExists(const std::filesystem::path& path) {
  return TestPresence(path, qov::filesystem::PathToUtf8(path)) == Presence::kPresent;
}

namespace {

void ApplyTomlTable(const toml::table& table, const std::string& prefix) {
  // toml::table keeps its keys in a std::map, so this walks them in ascending byte order.
  for (const auto& [key, node] : table) {
    std::string name =
        prefix.empty() ? std::string(key.str()) : prefix + "_" + std::string(key.str());
    if (const toml::table* sub = node.as_table()) {
      ApplyTomlTable(*sub, name);
      continue;
    }
    std::string text;
    if (auto b = node.as_boolean()) {
      text = b->get() ? "true" : "false";
    } else if (auto i = node.as_integer()) {
      text = fmt::format_int(i->get()).str();
    } else if (auto f = node.as_floating_point()) {
      text = FormatDoubleText(f->get());
    } else if (auto s = node.as_string()) {
      text = s->get();
    } else {
      QOV_LOG_WARN(kLogCore, "Config: unsupported type for key '{}'", name);
      continue;
    }
    Sources().file_values.insert_or_assign(name, KeptValue{name, text, node.is_string()});
    if (auto option = Sources().launch_options.find(name);
        option != Sources().launch_options.end()) {
      // What was given for this run wins; the file keeps its own value for the next runs.
      QOV_LOG_INFO(kLogCore, "Config: {} = {} not applied: the {} set it for this run", name, text,
                   option->second);
    } else if (FindFlag(name) == nullptr) {
      QOV_LOG_WARN(kLogCore, "Config: unknown cvar '{}'", name);
      // A setting that registers later in the run (a key binding) still gets it.
      KeepValue({name, text, node.is_string()});
    } else if (SetFlagByName(name, text)) {
      QOV_LOG_DEBUG(kLogCore, "Config: {} = {}", name, text);
    } else {
      QOV_LOG_WARN(kLogCore, "Config: unknown cvar '{}'", name);
    }
  }
}

}  // namespace

bool LoadConfig(const std::filesystem::path& path) {
  const std::string path_text = qov::filesystem::PathToUtf8(path);
  switch (TestPresence(path, path_text)) {
    case Presence::kUnknown:
      return false;
    case Presence::kAbsent:
      QOV_LOG_DEBUG(kLogCore, "Config file not found: {}", path_text);
      return false;
    case Presence::kPresent:
      break;
  }
  FILE* file = qov::filesystem::OpenFile(path, "rb");
  if (!file) {
    QOV_LOG_ERROR(kLogCore, "Failed to open config {}", path_text);
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof(buffer), file);
    if (n == 0)
      break;
    text.append(buffer, n);
  }
  // A read that fails (a folder in the file's place, an I/O error) also returns nothing: only a
  // clean end of file means the whole text is there.
  const bool read_failed = std::ferror(file) != 0;
  const int read_errno = errno;
  std::fclose(file);
  if (read_failed) {
    QOV_LOG_ERROR(kLogCore, "Failed to read config {}: {}", path_text, std::strerror(read_errno));
    return false;
  }

  toml::table root;
  try {
    root = toml::parse(text, path_text);
  } catch (const toml::parse_error& e) {
    QOV_LOG_ERROR(kLogCore, "Failed to parse config {}: {}", path_text, e.description());
    return false;
  }
  ApplyTomlTable(root, "");
  QOV_LOG_INFO(kLogCore, "Loaded config from {}", path_text);
  return true;
}

std::string TomlQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // TOML forbids the other control characters (and DEL) in a basic string.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Setting names are lower case with underscores, which TOML takes as bare keys; anything else
// (an owner's unusual name) is written as a quoted key so the file stays valid.
std::string TomlKey(std::string_view name) {
  bool bare = !name.empty();
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok)
      bare = false;
  }
  return bare ? std::string(name) : TomlQuote(name);
}

}  // namespace

void RecordRunBaseline() {
  SourceState& sources = Sources();
  sources.baseline.clear();
  for (const FlagInfo& flag : GetRegistry()) {
    if (flag.type != FlagType::kCommand && flag.getter) {
      sources.baseline.insert_or_assign(flag.name, flag.getter());
    }
  }
  sources.has_baseline = true;
}

bool HasRunBaseline() {
  return Sources().has_baseline;
}

bool SetByLaunchOptions(std::string_view name) {
  return Sources().launch_options.count(name) != 0;
}

void ResetSourcesForTesting() {
  SourceState& sources = Sources();
  sources.launch_options.clear();
  sources.file_values.clear();
  sources.baseline.clear();
  sources.has_baseline = false;
}

void detail::NoteRegisteredAfterBaseline(const FlagInfo& flag) {
  SourceState& sources = Sources();
  if (sources.has_baseline && flag.type != FlagType::kCommand && flag.getter) {
    sources.baseline.emplace(flag.name, flag.getter());
  }
}

namespace {

// The value a save writes for a setting, or nothing. With a baseline: a value changed in this
// run (unless it is the default), else what the file held; without: any value but the default.
std::optional<KeptValue> ValueToSave(const FlagInfo& flag) {
  const SourceState& sources = Sources();
  std::string value = flag.getter();
  const bool is_string = flag.type == FlagType::kString;
  if (!sources.has_baseline) {
    if (value == flag.default_value)
      return std::nullopt;
    return KeptValue{flag.name, std::move(value), is_string};
  }
  auto base = sources.baseline.find(flag.name);
  const bool changed =
      base == sources.baseline.end() ? value != flag.default_value : value != base->second;
  if (changed) {
    if (value == flag.default_value)
      return std::nullopt;
    return KeptValue{flag.name, std::move(value), is_string};
  }
  if (auto file = sources.file_values.find(flag.name); file != sources.file_values.end()) {
    return file->second;
  }
  return std::nullopt;
}

}  // namespace

bool SaveConfig(const std::filesystem::path& path) {
  const std::string path_text = qov::filesystem::PathToUtf8(path);
  std::string text = "# Auto-generated cvar configuration\n";
  size_t lines = 0;
  for (const FlagInfo& flag : GetRegistry()) {
    if (flag.type == FlagType::kCommand)
      continue;
    std::optional<KeptValue> saved = ValueToSave(flag);
    if (!saved)
      continue;
    const std::string& value = saved->text;
    if (saved->is_string && !utf8::is_valid(value.begin(), value.end())) {
      // TOML holds UTF-8 text only: one such value would make the whole file unreadable, so it
      // stays out (and keeps its default at the next start).
      QOV_LOG_WARN(kLogCore, "SaveConfig: {} is not valid UTF-8 text and is not saved", flag.name);
      continue;
    }
    text += TomlKey(flag.name);
    text += " = ";
    text += saved->is_string ? TomlQuote(value) : value;
    text += '\n';
    ++lines;
  }
  // What the file held for settings that have not registered in this run: dropping them here
  // would lose them for the runs in which they do.
  for (const KeptValue& kept : ListKeptValues()) {
    if (kept.is_string && !utf8::is_valid(kept.text.begin(), kept.text.end()))
      continue;
    text += TomlKey(kept.name);
    text += " = ";
    text += kept.is_string ? TomlQuote(kept.text) : kept.text;
    text += '\n';
    ++lines;
  }
  if (lines == 0) {
    // Still written: the file must forget values that were reset to their defaults.
    QOV_LOG_DEBUG(kLogCore, "SaveConfig: no modified flags to save");
  }

  qov::filesystem::ReplaceFileError error;
  if (!qov::filesystem::ReplaceFileContents(path, text, &error)) {
    const char* what = std::strcmp(error.step, "create") == 0  ? "failed to open"
                       : std::strcmp(error.step, "write") == 0 ? "failed to write"
                                                               : "failed to replace";
    QOV_LOG_ERROR(kLogCore, "SaveConfig: {} {} ({})", what, path_text,
                  std::strerror(error.error_number));
    return false;
  }
  QOV_LOG_INFO(kLogCore, "Saved config to {}", path_text);
  return true;
}

}  // namespace qov::cvar
