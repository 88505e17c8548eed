// Sources of setting values: the command line (CLI11), the environment and the TOML settings file
// (toml++), and the writer of that file.

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/cvar.h"
#include "core/filesystem.h"
#include "core/logging.h"

namespace qov::cvar {

InitResult Init(int argc, const char* const* argv) {
  InitResult result;
  CLI::App app("", "");
  app.allow_extras();

  for (const FlagInfo& flag : GetRegistry()) {
    // The closures capture the setter by value: the registry may grow later, and the parse
    // happens entirely within this call anyway.
    if (flag.type == FlagType::kBool) {
      auto setter = flag.setter;
      app.add_flag_function(
          "--" + flag.name + ",!--no-" + flag.name,
          [setter](int64_t count) { setter(count > 0 ? "true" : "false"); }, flag.description);
    } else if (flag.type != FlagType::kCommand) {
      auto setter = flag.setter;
      std::string name = flag.name;
      app.add_option_function<std::string>(
          "--" + flag.name,
          [setter, name](const std::string& value) {
            if (!setter(value)) {
              throw CLI::ConversionError("Invalid value '" + value + "' for --" + name);
            }
          },
          flag.description);
    }
  }

  try {
    app.parse(argc, argv);
    result.positional_args = app.remaining();
  } catch (const CLI::Success& e) {
    app.exit(e, std::cout, std::cerr);
    result.exit_requested = true;
  } catch (const CLI::ParseError& e) {
    result.error = e.what();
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
    if (!text) continue;
    if (flag.setter(text)) {
      QOV_LOG_DEBUG(kLogCore, "Env: {} = {} (from {})", flag.name, text, variable);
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
    std::string name = prefix.empty() ? std::string(key.str())
                                      : prefix + "_" + std::string(key.str());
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
    if (SetFlagByName(name, text)) {
      QOV_LOG_DEBUG(kLogCore, "Config: {} = {}", name, text);
    } else {
      QOV_LOG_WARN(kLogCore, "Config: unknown cvar '{}'", name);
    }
  }
}

}  // namespace

void LoadConfig(const std::filesystem::path& path) {
  const std::string path_text = qov::filesystem::PathToUtf8(path);
  switch (TestPresence(path, path_text)) {
    case Presence::kUnknown:
      return;
    case Presence::kAbsent:
      QOV_LOG_DEBUG(kLogCore, "Config file not found: {}", path_text);
      return;
    case Presence::kPresent:
      break;
  }
  FILE* file = qov::filesystem::OpenFile(path, "rb");
  if (!file) {
    QOV_LOG_ERROR(kLogCore, "Failed to open config {}", path_text);
    return;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof(buffer), file);
    if (n == 0) break;
    text.append(buffer, n);
  }
  std::fclose(file);

  toml::table root;
  try {
    root = toml::parse(text, path_text);
  } catch (const toml::parse_error& e) {
    QOV_LOG_ERROR(kLogCore, "Failed to parse config {}: {}", path_text, e.description());
    return;
  }
  ApplyTomlTable(root, "");
  QOV_LOG_INFO(kLogCore, "Loaded config from {}", path_text);
}

std::string TomlQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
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
    if (!ok) bare = false;
  }
  return bare ? std::string(name) : TomlQuote(name);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SaveConfig(const std::filesystem::path& path) {
  const std::string path_text = qov::filesystem::PathToUtf8(path);
  std::string text = "# Auto-generated cvar configuration\n";
  size_t lines = 0;
  for (const FlagInfo& flag : GetRegistry()) {
    if (flag.type == FlagType::kCommand) continue;
    std::string value = flag.getter();
    if (value == flag.default_value) continue;
    text += TomlKey(flag.name);
    text += " = ";
    text += flag.type == FlagType::kString ? TomlQuote(value) : value;
    text += '\n';
    ++lines;
  }
  if (lines == 0) {
    // Still written: the file must forget values that were reset to their defaults.
    QOV_LOG_DEBUG(kLogCore, "SaveConfig: no modified flags to save");
  }

  // Write beside the target and rename over it, so that a failure part-way leaves the previous
  // file intact.
  std::filesystem::path temp = path;
  temp += fmt::format(".{}.tmp", ::getpid());
  const std::string temp_text = qov::filesystem::PathToUtf8(temp);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    QOV_LOG_ERROR(kLogCore, "SaveConfig: failed to open {} ({})", path_text,
                  std::strerror(errno));
    return false;
  }
  bool ok = WriteAll(fd, text);
  int write_errno = errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    write_errno = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) {
    QOV_LOG_ERROR(kLogCore, "SaveConfig: writing {} failed ({})", temp_text,
                  std::strerror(write_errno));
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    QOV_LOG_ERROR(kLogCore, "SaveConfig: failed to replace {} ({})", path_text,
                  std::strerror(errno));
    ::unlink(temp.c_str());
    return false;
  }
  QOV_LOG_INFO(kLogCore, "Saved config to {}", path_text);
  return true;
}

}  // namespace qov::cvar
