#include "core/cvar.h"

#include <fmt/format.h>

#include <locale.h>
#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_map>

#include "core/logging.h"

namespace qov::cvar {
namespace {

// An optional '-' and decimal digits from the first character; reading stops at the first other
// character. Empty when no digit was read or the value leaves the signed 64-bit range.
std::optional<int64_t> ParseLeadingInt64(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // Accumulate as a negative number so that INT64_MIN itself fits.
  int64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    int digit = text[i] - '0';
    if (value < (INT64_MIN + digit) / 10)
      return std::nullopt;
    value = value * 10 - digit;
  }
  if (digits == 0)
    return std::nullopt;
  if (!negative) {
    if (value == INT64_MIN)
      return std::nullopt;
    value = -value;
  }
  return value;
}

// Heterogeneous lookup, so that a name view finds its entry without building a string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct RegistryState {
  std::vector<FlagInfo> flags;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index;
  // A deque, because a running callback may register further callbacks for its own name: a
  // deque's elements never move when it grows at the end, so the running one stays intact.
  std::unordered_map<std::string, std::deque<ChangeCallback>, NameHash, std::equal_to<>> callbacks;
  // Settings-file values waiting for their setting, by name.
  std::map<std::string, KeptValue, std::less<>> kept;
};

RegistryState& State() {
  static RegistryState* state = new RegistryState();
  return *state;
}

}  // namespace

std::vector<FlagInfo>& GetRegistry() {
  return State().flags;
}

void Register(FlagInfo info) {
  auto& s = State();
  if (s.index.count(info.name))
    return;
  s.index.emplace(info.name, s.flags.size());
  std::string name = info.name;
  s.flags.push_back(std::move(info));
  auto kept = s.kept.find(name);
  if (kept != s.kept.end()) {
    // Taken out first: the setter or a change callback may register further settings.
    const std::string text = std::move(kept->second.text);
    s.kept.erase(kept);
    if (SetFlagByName(name, text)) {
      QOV_LOG_DEBUG(kLogCore, "Config: {} = {}", name, text);
    } else {
      QOV_LOG_WARN(kLogCore, "Config: value '{}' of '{}' refused", text, name);
    }
  }
  // Looked up again: a change callback may have registered further settings meanwhile.
  if (const FlagInfo* flag = FindFlag(name)) {
    detail::NoteRegisteredAfterBaseline(*flag);
  }
}

void KeepValue(KeptValue value) {
  auto& kept = State().kept;
  std::string name = value.name;
  kept.insert_or_assign(std::move(name), std::move(value));
}

std::vector<KeptValue> ListKeptValues() {
  std::vector<KeptValue> values;
  for (const auto& [name, value] : State().kept)
    values.push_back(value);
  return values;
}

void ClearKeptValues() {
  State().kept.clear();
}

FlagInfo* FindFlag(std::string_view name) {
  auto& s = State();
  auto it = s.index.find(name);
  return it == s.index.end() ? nullptr : &s.flags[it->second];
}

namespace {

// Reads the number that a range check compares: a float setting's whole text, or an integer
// setting's optional '-' and leading digits as a signed 64-bit value (the rest is ignored).
std::optional<double> RangeNumber(FlagType type, std::string_view text) {
  if (type == FlagType::kDouble)
    return ParseDouble(text);
  std::optional<int64_t> value = ParseLeadingInt64(text);
  if (!value)
    return std::nullopt;
  return static_cast<double>(*value);
}

bool ValidateConstraints(const FlagInfo& flag, std::string_view value) {
  const FlagConstraints& c = flag.constraints;
  if (c.min || c.max) {
    std::optional<double> number = RangeNumber(flag.type, value);
    if (!number)
      return false;
    // NaN compares false with both limits, so it would pass either test below.
    if (std::isnan(*number)) {
      QOV_LOG_WARN(kLogCore, "Flag '{}': value {} is not a number", flag.name, value);
      return false;
    }
    if (c.min && *c.min > *number) {
      QOV_LOG_WARN(kLogCore, "Flag '{}': value {} below min ({})", flag.name, value, *c.min);
      return false;
    }
    if (c.max && *number > *c.max) {
      QOV_LOG_WARN(kLogCore, "Flag '{}': value {} exceeds max ({})", flag.name, value, *c.max);
      return false;
    }
  }
  if (!c.allowed_values.empty() && std::find(c.allowed_values.begin(), c.allowed_values.end(),
                                             value) == c.allowed_values.end()) {
    QOV_LOG_WARN(kLogCore, "Flag '{}': '{}' not in allowed values", flag.name, value);
    return false;
  }
  if (c.validator && !c.validator(value)) {
    QOV_LOG_WARN(kLogCore, "Flag '{}': custom validation failed for '{}'", flag.name, value);
    return false;
  }
  return true;
}

}  // namespace

bool CheckFlagValue(std::string_view name, std::string_view value) {
  const FlagInfo* flag = FindFlag(name);
  return flag && ValidateConstraints(*flag, value);
}

bool SetFlagByName(std::string_view name, std::string_view value) {
  FlagInfo* flag = FindFlag(name);
  if (!flag)
    return false;
  if (!ValidateConstraints(*flag, value))
    return false;
  if (!flag->setter(value))
    return false;
  auto& s = State();
  auto it = s.callbacks.find(name);
  if (it != s.callbacks.end()) {
    // By index over a reference (map elements survive rehashing, deque elements survive growth):
    // callbacks that a callback registers run in the same walk, after it.
    std::deque<ChangeCallback>& list = it->second;
    for (size_t i = 0; i < list.size(); ++i)
      list[i](name, value);
  }
  return true;
}

std::string GetFlagByName(std::string_view name) {
  FlagInfo* flag = FindFlag(name);
  return flag ? flag->getter() : std::string();
}

std::vector<std::string> ListFlagNames() {
  std::vector<std::string> names;
  for (auto& f : State().flags)
    names.push_back(f.name);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsModified(std::string_view name) {
  FlagInfo* flag = FindFlag(name);
  return flag && flag->getter() != flag->default_value;
}

void RegisterChangeCallback(std::string_view name, ChangeCallback callback) {
  auto& callbacks = State().callbacks;
  auto it = callbacks.find(name);
  if (it == callbacks.end()) {
    it = callbacks.emplace(std::string(name), std::deque<ChangeCallback>{}).first;
  }
  it->second.push_back(std::move(callback));
}

bool ParseDouble(std::string_view text, double& out) {
  if (text.empty())
    return false;
  // strtod follows the thread's LC_NUMERIC (a decimal comma in many locales); the settings' texts
  // always use the C form, so parse against a private "C" locale object.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string copy(text);
  char* end = nullptr;
  out = strtod_l(copy.c_str(), &end, c_locale);
  return end != copy.c_str() && end == copy.c_str() + copy.size();
}

std::optional<double> ParseDouble(std::string_view text) {
  double value = 0.0;
  if (!ParseDouble(text, value))
    return std::nullopt;
  return value;
}

bool ParseBoolText(std::string_view text) {
  return text == "1" || text == "true" || text == "yes";
}

std::optional<int32_t> ParseInt32Text(std::string_view text) {
  std::optional<int64_t> value = ParseLeadingInt64(text);
  if (!value || *value > INT32_MAX || *value < INT32_MIN)
    return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::optional<uint32_t> ParseUint32Text(std::string_view text) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > UINT32_MAX)
      return std::nullopt;
  }
  if (!i)
    return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string FormatDoubleText(double value) {
  return fmt::format("{:f}", value);
}

namespace {
FlagInfo BaseFlag(const char* name, FlagType type, const char* category, const char* description) {
  FlagInfo info;
  info.name = name;
  info.type = type;
  info.category = category;
  info.description = description;
  info.action = [] {};
  return info;
}
}  // namespace

// A live setting may change (the console, the settings editor) while other threads read it: its
// value is stored and loaded as an atomic (LoadLive and StoreLive, cvar.h), and readers on other
// threads load it the same way.
namespace {
template <typename T>
void StoreValue(T* value, T v) {
  StoreLive(*value, v);
}
template <typename T>
T LoadValue(T* value) {
  return LoadLive(*value);
}
}  // namespace

FlagInfo MakeFlag(const char* name, const char* category, const char* description, bool* value) {
  FlagInfo info = BaseFlag(name, FlagType::kBool, category, description);
  info.setter = [value](std::string_view t) {
    StoreValue(value, ParseBoolText(t));
    return true;
  };
  info.getter = [value] { return std::string(LoadValue(value) ? "true" : "false"); };
  info.default_value = info.getter();
  return info;
}

FlagInfo MakeFlag(const char* name, const char* category, const char* description, int32_t* value) {
  FlagInfo info = BaseFlag(name, FlagType::kInt32, category, description);
  info.setter = [value](std::string_view t) {
    auto v = ParseInt32Text(t);
    if (!v)
      return false;
    StoreValue(value, *v);
    return true;
  };
  info.getter = [value] { return std::string(fmt::format_int(LoadValue(value)).str()); };
  info.default_value = info.getter();
  return info;
}

FlagInfo MakeFlag(const char* name, const char* category, const char* description,
                  uint32_t* value) {
  FlagInfo info = BaseFlag(name, FlagType::kUint32, category, description);
  info.setter = [value](std::string_view t) {
    auto v = ParseUint32Text(t);
    if (!v)
      return false;
    StoreValue(value, *v);
    return true;
  };
  info.getter = [value] { return std::string(fmt::format_int(LoadValue(value)).str()); };
  info.default_value = info.getter();
  return info;
}

FlagInfo MakeFlag(const char* name, const char* category, const char* description, double* value) {
  FlagInfo info = BaseFlag(name, FlagType::kDouble, category, description);
  info.setter = [value](std::string_view t) {
    auto v = ParseDouble(t);
    if (!v)
      return false;
    StoreValue(value, *v);
    return true;
  };
  info.getter = [value] { return FormatDoubleText(LoadValue(value)); };
  info.default_value = info.getter();
  return info;
}

FlagInfo MakeFlag(const char* name, const char* category, const char* description,
                  StringValue* value) {
  FlagInfo info = BaseFlag(name, FlagType::kString, category, description);
  info.setter = [value](std::string_view t) {
    value->set(t);
    return true;
  };
  info.getter = [value] { return value->get(); };
  info.default_value = info.getter();
  return info;
}

ConstraintSetter::ConstraintSetter(const char* name, std::optional<double> min,
                                   std::optional<double> max) {
  if (FlagInfo* f = FindFlag(name)) {
    f->constraints.min = min;
    f->constraints.max = max;
  }
}

ConstraintSetter::ConstraintSetter(const char* name, std::initializer_list<const char*> allowed) {
  if (FlagInfo* f = FindFlag(name)) {
    f->constraints.allowed_values.assign(allowed.begin(), allowed.end());
  }
}

ConstraintSetter::ConstraintSetter(const char* name, FlagLifecycle lifecycle) {
  if (FlagInfo* f = FindFlag(name))
    f->lifecycle = lifecycle;
}

}  // namespace qov::cvar
