/*
 * Turns a mask into an ordered list of rules and walks a name through it once, from left to right.
 * `SetPattern` cuts the mask at its wildcards; `Match` lower-cases the name as the literals were
 * and only moves its byte position forward. Mask 'ab*c?d' on 'abxcyd' takes the position through
 * 0, 2, 4, 5 and 6.
 */
#include "core/wildcard.h"

#include "core/string_util.h"

namespace qov::string {

void WildcardPattern::SetPattern(std::string_view pattern) {
  rules_.clear();
  size_t offset = 0;
  uint8_t pending = AnchorStart;
  for (;;) {
    size_t wildcard = pattern.find_first_of("*?", offset);
    if (wildcard == std::string_view::npos) {
      break;
    }
    if (wildcard > offset) {
      rules_.push_back({Utf8ToLower(pattern.substr(offset, wildcard - offset)), pending});
    }
    if (pattern[wildcard] == '?') {
      size_t run_end = pattern.find_first_not_of('?', wildcard);
      if (run_end == std::string_view::npos) {
        run_end = pattern.size();
      }
      rules_.push_back({std::string(pattern.substr(wildcard, run_end - wildcard)), Skip});
      offset = run_end;
    } else {
      offset = wildcard + 1;
    }
    pending = 0;
  }
  if (offset < pattern.size()) {
    // An offset still at 0 means that no wildcard was seen, since each one moves it to at least 1.
    uint8_t flags = offset == 0 ? uint8_t(AnchorStart | AnchorEnd) : uint8_t(AnchorEnd);
    rules_.push_back({Utf8ToLower(pattern.substr(offset)), flags});
  }
}

bool WildcardPattern::Match(std::string_view name) const {
  if (rules_.empty()) {
    return true;
  }
  std::string lowered = Utf8ToLower(name);
  std::string_view s = lowered;
  const size_t n = s.size();
  size_t p = 0;
  for (const Rule& rule : rules_) {
    const size_t length = rule.text.size();
    if (length == 0) {
      continue;
    }
    if (n - p < length) {
      return false;
    }
    if (rule.flags & Skip) {
      p += length;
      continue;
    }
    if (rule.flags & AnchorEnd) {
      size_t start = n - length;
      if (start < p || s.substr(start) != rule.text) {
        return false;
      }
      // Without wildcards p is still 0, so mask 'abc' fails on 'xabc', where start is 1.
      if ((rule.flags & AnchorStart) && start != p) {
        return false;
      }
      p = n;
      continue;
    }
    if (rule.flags & AnchorStart) {
      // The first occurrence at or after p begins at p exactly when the text stands at p.
      if (s.substr(p, length) != rule.text) {
        return false;
      }
      p += length;
      continue;
    }
    // The earliest occurrence leaves the most bytes for later rules, so no later one need be
    // tried.
    size_t found = s.find(rule.text, p);
    if (found == std::string_view::npos) {
      return false;
    }
    p = found + length;
  }
  return true;
}

}  // namespace qov::string
