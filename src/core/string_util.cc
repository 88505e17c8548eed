#include "core/string_util.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qov::string {
namespace {

inline unsigned char FoldByte(unsigned char c) { return static_cast<unsigned char>(AsciiFold(c)); }

const char* Begin(std::string_view text) { return text.data(); }
const char* End(std::string_view text) { return text.data() + text.size(); }

// utfcpp's validating decoder. Its invalid_code_point exception leaves the decoded value out
// (it reports 0); the sequence is well-formed in that case, so it is decoded again here to carry
// the offending code point.
uint32_t NextCodePoint(const char*& it, const char* end) {
  const char* start = it;
  try {
    return utf8::next(it, end);
  } catch (const utf8::invalid_code_point&) {
    throw utf8::invalid_code_point(utf8::unchecked::next(start));
  }
}

// Steps back to the previous code point and decodes it, as utf8::prior does: a run of
// continuation bytes that reaches `begin` raises utf8::invalid_utf8.
uint32_t PriorCodePoint(const char*& it, const char* begin) {
  if (it == begin) {
    throw utf8::not_enough_room();
  }
  const char* end = it;
  while (utf8::internal::is_trail(*(--it))) {
    if (it == begin) {
      throw utf8::invalid_utf8(*it);
    }
  }
  const char* decode = it;
  return NextCodePoint(decode, end);
}

// Decodes the whole text, raising utfcpp's exception for the first invalid sequence.
size_t CountCodePointsOrRaise(std::string_view text) {
  size_t count = 0;
  for (const char* it = Begin(text); it != End(text); ++count) {
    NextCodePoint(it, End(text));
  }
  return count;
}

bool StartsWith(std::string_view text, std::string_view prefix, bool fold) {
  if (prefix.empty()) {
    return true;
  }
  if (text.empty()) {
    return false;
  }
  CountCodePointsOrRaise(prefix);
  // Every code point of the text that is compared is decoded, also after a mismatch, so invalid
  // text inside the compared part raises rather than being hidden by an early answer.
  const char* t = Begin(text);
  const char* p = Begin(prefix);
  bool equal = true;
  while (p != End(prefix)) {
    uint32_t cp = utf8::unchecked::next(p);
    if (t == End(text)) {
      return false;
    }
    uint32_t ct = NextCodePoint(t, End(text));
    if (fold ? AsciiFold(ct) != AsciiFold(cp) : ct != cp) {
      equal = false;
    }
  }
  return equal;
}

// Moves back from `it` over the code points that are the separator (`over_separators`) or that
// are not, and returns where the walk stopped.
const char* WalkBack(const char* begin, const char* it, uint32_t separator, bool over_separators) {
  while (it != begin) {
    const char* p = it;
    if ((PriorCodePoint(p, begin) == separator) != over_separators) {
      break;
    }
    it = p;
  }
  return it;
}

// Appends `right` to `left` the way Utf8JoinPaths joins them.
void AppendJoined(std::string& left, std::string_view right, uint32_t separator) {
  if (right.empty()) {
    return;
  }
  if (left.empty()) {
    left.assign(right);
    return;
  }
  const char* it = left.data() + left.size();
  const char* begin = left.data();
  uint32_t last = PriorCodePoint(it, begin);
  if (last != separator) {
    utf8::append(separator, std::back_inserter(left));
  }
  left.append(right);
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string result;
  result.reserve(text.size());
  utf8::utf16to8(text.data(), text.data() + text.size(), std::back_inserter(result));
  return result;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string result;
  result.reserve(text.size());
  for (const char* it = Begin(text); it != End(text);) {
    uint32_t cp = NextCodePoint(it, End(text));
    if (cp > 0xFFFF) {
      result.push_back(static_cast<char16_t>(0xD7C0 + (cp >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(cp));
    }
  }
  return result;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out), 0xFFFD);
  return out;
}

std::u16string Utf8ToUtf16Replacing(std::string_view text) {
  std::string valid = ReplaceInvalidUtf8(text);
  std::u16string out;
  out.reserve(valid.size());
  utf8::unchecked::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

std::string Utf16ToUtf8Replacing(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    utf8::unchecked::append(c, std::back_inserter(out));
  }
  return out;
}

bool Utf8IsValid(std::string_view text) { return utf8::is_valid(Begin(text), End(text)); }

std::string Utf8ToLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    c = static_cast<char>(FoldByte(static_cast<unsigned char>(c)));
  }
  return result;
}

uint64_t Utf8HashCaseInsensitive(std::string_view text) {
  uint64_t hash = 0xCBF29CE484222325ull;
  if (Utf8IsValid(text)) {
    for (const char* it = Begin(text); it != End(text);) {
      uint32_t folded = AsciiFold(utf8::unchecked::next(it));
      for (int i = 0; i < 4; ++i) {
        hash = (hash ^ ((folded >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
      }
    }
  } else {
    for (char c : text) {
      hash = (hash ^ FoldByte(static_cast<unsigned char>(c))) * 0x9FFAAC085635BC91ull;
    }
  }
  return hash;
}

bool Utf8Equal(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    return a.empty() && b.empty();
  }
  const char* ia = Begin(a);
  const char* ib = Begin(b);
  for (;;) {
    uint32_t ca = 0;
    uint32_t cb = 0;
    bool end_a = ia == End(a) || (ca = NextCodePoint(ia, End(a))) == 0;
    bool end_b = ib == End(b) || (cb = NextCodePoint(ib, End(b))) == 0;
    if (end_a || end_b) {
      return end_a && end_b;
    }
    if (ca != cb) {
      return false;
    }
  }
}

bool Utf8EqualsCaseInsensitive(std::string_view a, std::string_view b) {
  // In valid UTF-8 an ASCII byte is always a whole code point, so comparing code points after the
  // fold is the same as comparing bytes after the fold; and folding never changes validity, so a
  // valid and an invalid text can never compare equal byte-wise. One byte loop covers both cases.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool Utf8StartsWith(std::string_view text, std::string_view prefix) {
  return StartsWith(text, prefix, false);
}

bool Utf8StartsWithCaseInsensitive(std::string_view text, std::string_view prefix) {
  return StartsWith(text, prefix, true);
}

bool Utf8EndsWith(std::string_view text, std::string_view suffix) {
  if (suffix.empty()) {
    return true;
  }
  if (text.empty()) {
    return false;
  }
  size_t n = CountCodePointsOrRaise(suffix);
  const char* t = End(text);
  const char* s = End(suffix);
  bool equal = true;
  for (size_t i = 0; i < n; ++i) {
    if (t == Begin(text)) {
      return false;
    }
    uint32_t ct = PriorCodePoint(t, Begin(text));
    uint32_t cs = utf8::unchecked::prior(s);
    if (ct != cs) {
      equal = false;
    }
  }
  return equal;
}

std::string Trim(std::string_view text, std::string_view set) {
  size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) {
    return {};
  }
  size_t last = text.find_last_not_of(set);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  const char* start = Begin(path);
  for (const char* it = Begin(path); it != End(path);) {
    const char* here = it;
    uint32_t cp = NextCodePoint(it, End(path));
    if (cp == '\\' || cp == '/') {
      if (here != start) {
        parts.emplace_back(start, static_cast<size_t>(here - start));
      }
      start = it;
    }
  }
  if (start != End(path)) {
    parts.emplace_back(start, static_cast<size_t>(End(path) - start));
  }
  return parts;
}

std::string Utf8JoinPaths(std::string_view left, std::string_view right, uint32_t separator) {
  std::string result(left);
  AppendJoined(result, right, separator);
  return result;
}

std::string Utf8JoinPathList(const std::vector<std::string_view>& parts, uint32_t separator) {
  std::string result;
  if (parts.empty()) {
    return result;
  }
  result.assign(parts.front());
  for (size_t i = 1; i < parts.size(); ++i) {
    AppendJoined(result, parts[i], separator);
  }
  return result;
}

std::string Utf8FindNameFromPath(std::string_view path, uint32_t separator) {
  const char* end = WalkBack(Begin(path), End(path), separator, true);
  const char* start = WalkBack(Begin(path), end, separator, false);
  return std::string(start, end);
}

std::string Utf8FindBaseNameFromPath(std::string_view path, uint32_t separator) {
  std::string name = Utf8FindNameFromPath(path, separator);
  const char* begin = name.data();
  for (const char* it = name.data() + name.size(); it != begin;) {
    const char* p = it;
    uint32_t cp = PriorCodePoint(p, begin);
    if (p == begin) {
      break;  // the first code point is never taken as the extension's dot
    }
    if (cp == '.') {
      return std::string(begin, p);
    }
    it = p;
  }
  return name;
}

std::string Utf8FindBasePathFromPath(std::string_view path, uint32_t separator) {
  const char* begin = Begin(path);
  // Trailing separators, then the last component back to the separator before it.
  const char* last = WalkBack(begin, End(path), separator, true);
  if (last == begin) {
    return {};
  }
  const char* component = WalkBack(begin, last, separator, false);
  if (component == begin) {
    return {};
  }
  // The run of separators before the component, and the code point before the run.
  const char* run = WalkBack(begin, component, separator, true);
  if (run == begin) {
    return {};  // '\file' has no base path
  }
  const char* before = run;
  if (PriorCodePoint(before, begin) == ':') {
    return std::string(begin, component);  // a device root keeps its separators
  }
  return std::string(begin, run);
}

std::string Utf8CanonicalizePath(std::string_view path, uint32_t separator) {
  if (path.empty()) {
    return {};
  }
  const char* first_it = Begin(path);
  uint32_t first = NextCodePoint(first_it, End(path));
  // One pass with the kept parts as a stack: guest paths can be long (a 64 KiB path of "\.."
  // parts), and this runs under the global critical region.
  std::vector<std::string_view> kept;
  for (std::string_view part : SplitPath(path)) {
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      // Never climb above the first part or above a device name.
      if (!kept.empty() && !kept.back().ends_with(':')) {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string joined = Utf8JoinPathList(kept, separator);
  if (first == separator) {
    std::string result;
    utf8::append(separator, std::back_inserter(result));
    result += joined;
    return result;
  }
  return joined;
}

int CompareCaseInsensitive(const char* a, const char* b) {
  auto pa = reinterpret_cast<const unsigned char*>(a);
  auto pb = reinterpret_cast<const unsigned char*>(b);
  for (;; ++pa, ++pb) {
    int ca = FoldByte(*pa);
    int cb = FoldByte(*pb);
    if (ca != cb || ca == 0) {
      return ca - cb;
    }
  }
}

int CompareCaseInsensitiveN(const char* a, const char* b, size_t count) {
  auto pa = reinterpret_cast<const unsigned char*>(a);
  auto pb = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; i < count; ++i) {
    int ca = FoldByte(pa[i]);
    int cb = FoldByte(pb[i]);
    if (ca != cb || ca == 0) {
      return ca - cb;
    }
  }
  return 0;
}

void CopyTruncating(char* destination, size_t capacity, const char* source, size_t count) {
  if (capacity == 0) {
    return;
  }
  // At most capacity - 1 bytes plus the terminator, whatever count asks for; strnlen never reads
  // the source beyond the limit.
  size_t limit = capacity - 1;
  if (count != 0) {
    limit = std::min(limit, count);
  }
  size_t length = strnlen(source, limit);
  std::memmove(destination, source, length);
  destination[length] = '\0';
}

}  // namespace qov::string
