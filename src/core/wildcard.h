#pragma once

// Directory-listing name masks made of literal text, '*' and '?'. A mask is parsed once into an
// ordered list of rules and then tested against any number of names, ignoring ASCII case.
// Positions and lengths are bytes: '?' stands for one byte, and non-ASCII text matches exactly.
//
// Parsing: the literal before the first wildcard is anchored at the start, literals between
// wildcards float (their first occurrence is taken), the literal after the last wildcard is
// anchored at the end, and a mask without wildcards is one rule anchored at both ends. A run of
// '*' makes no rule; a run of k '?' is one skip rule that needs at least k more bytes. Bytes left
// after the last rule do not prevent a match unless that rule is anchored at the end, so 'file?'
// matches 'file10' and '????????' matches any name of at least eight bytes.
//
// `Match` only reads the rules and may run on several threads at once; `SetPattern` must not run
// while another thread uses the pattern (the pattern has no lock).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qov::string {

class WildcardPattern {
 public:
  enum Flags : uint8_t {
    AnchorStart = 1,  // the text must occur at the current position
    AnchorEnd = 2,    // the text must end at the end of the name
    Skip = 4,         // the rule consumes as many bytes as its text is long
  };

  struct Rule {
    std::string text;  // lower-cased literal, or the run of '?' of a skip rule
    uint8_t flags = 0;
  };

  // Replaces the rules by those parsed from `pattern`. Never fails.
  void SetPattern(std::string_view pattern);
  // True when the name satisfies every rule in order; no rules match every name.
  bool Match(std::string_view name) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

}  // namespace qov::string
