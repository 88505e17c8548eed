#include "core/cvar.h"

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <unordered_map>

#include "core/logging.h"

namespace qov::cvar {
namespace {

struct RegistryState {
  std::vector<FlagInfo> flags;
  std::unordered_map<std::string, size_t> index;
  std::unordered_map<std::string, std::vector<ChangeCallback>> callbacks;
};

RegistryState& State() {
  static RegistryState* state = new RegistryState();
  return *state;
}

}  // namespace

std::vector<FlagInfo>& GetRegistry() { return State().flags; }

void Register(FlagInfo info) {
  auto& s = State();
  if (s.index.count(info.name)) return;
  s.index.emplace(info.name, s.flags.size());
  s.flags.push_back(std::move(info));
}

FlagInfo* FindFlag(std::string_view name) {
  auto& s = State();
  auto it = s.index.find(std::string(name));
  return it == s.index.end() ? nullptr : &s.flags[it->second];
}

bool SetFlagByName(std::string_view name, std::string_view value) {
  FlagInfo* flag = FindFlag(name);
  if (!flag) return false;
  if (!flag->setter(value)) return false;
  auto& s = State();
  auto it = s.callbacks.find(std::string(name));
  if (it != s.callbacks.end()) {
    for (auto& cb : it->second) cb(name, value);
  }
  return true;
}

std::string GetFlagByName(std::string_view name) {
  FlagInfo* flag = FindFlag(name);
  return flag ? flag->getter() : std::string();
}

std::vector<std::string> ListFlagNames() {
  std::vector<std::string> names;
  for (auto& f : State().flags) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsModified(std::string_view name) {
  FlagInfo* flag = FindFlag(name);
  return flag && flag->getter() != flag->default_value;
}

void RegisterChangeCallback(std::string_view name, ChangeCallback callback) {
  State().callbacks[std::string(name)].push_back(std::move(callback));
}

std::optional<double> ParseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string copy(text);
  char* end = nullptr;
  double v = strtod_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

bool ParseBoolText(std::string_view text) { return text == "1" || text == "true" || text == "yes"; }

std::optional<int32_t> ParseInt32Text(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  int64_t v = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    v = v * 10 + (text[i] - '0');
    if (v > 2147483648LL) return std::nullopt;
  }
  if (!digits) return std::nullopt;
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<uint32_t> ParseUint32Text(std::string_view text) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (!i) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string FormatDoubleText(double value) { return fmt::format("{:f}", value); }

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

FlagInfo MakeFlag(const char* name, const char* category, const char* description, bool* value) {
  FlagInfo info = BaseFlag(name, FlagType::kBool, category, description);
  info.setter = [value](std::string_view t) {
    *value = ParseBoolText(t);
    return true;
  };
  info.getter = [value] { return std::string(*value ? "true" : "false"); };
  info.default_value = info.getter();
  return info;
}

FlagInfo MakeFlag(const char* name, const char* category, const char* description, int32_t* value) {
  FlagInfo info = BaseFlag(name, FlagType::kInt32, category, description);
  info.setter = [value](std::string_view t) {
    auto v = ParseInt32Text(t);
    if (!v) return false;
    *value = *v;
    return true;
  };
  info.getter = [value] { return std::to_string(*value); };
  info.default_value = info.getter();
  return info;
}

FlagInfo MakeFlag(const char* name, const char* category, const char* description,
                  uint32_t* value) {
  FlagInfo info = BaseFlag(name, FlagType::kUint32, category, description);
  info.setter = [value](std::string_view t) {
    auto v = ParseUint32Text(t);
    if (!v) return false;
    *value = *v;
    return true;
  };
  info.getter = [value] { return std::to_string(*value); };
  info.default_value = info.getter();
  return info;
}

FlagInfo MakeFlag(const char* name, const char* category, const char* description, double* value) {
  FlagInfo info = BaseFlag(name, FlagType::kDouble, category, description);
  info.setter = [value](std::string_view t) {
    auto v = ParseDouble(t);
    if (!v) return false;
    *value = *v;
    return true;
  };
  info.getter = [value] { return FormatDoubleText(*value); };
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
  if (FlagInfo* f = FindFlag(name)) f->lifecycle = lifecycle;
}

}  // namespace qov::cvar
