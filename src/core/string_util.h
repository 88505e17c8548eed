#pragma once

// Text toolkit. All text inside the system is UTF-8 held in byte strings; UTF-16 appears only at
// the edges (guest UTF-16 strings, host wide-character interfaces), as `std::u16string` in host
// byte order with surrogate pairs and no byte-order mark.
//
// Decoding follows utfcpp's validating functions: bad input raises one of utfcpp's exceptions,
// all derived from `utf8::exception`:
//   utf8::invalid_utf8        bad lead byte, missing continuation, overlong form, or only
//                             continuation bytes where a code point is looked for from the end;
//                             `utf8_octet()` is the offending byte.
//   utf8::invalid_code_point  a surrogate or a value above U+10FFFF; `code_point()` carries it.
//   utf8::not_enough_room     a multi-byte sequence cut off by the end of the input.
//   utf8::invalid_utf16       a lone or unpaired surrogate; `utf16_word()` carries the unit.
// An operation that raises produces no result.
//
// Case-insensitive operations fold only the ASCII letters A-Z (so 'É' and 'é' differ). Path
// operations take the separator as a code point; the system always passes '\'.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <utf8.h>

namespace qov::string {

// The system's one case mapping: 'A'..'Z' to 'a'..'z', every other value unchanged.
constexpr uint32_t AsciiFold(uint32_t c) { return (c - uint32_t{'A'} < 26u) ? c + 32 : c; }

// Conversion and inspection.
std::string Utf16ToUtf8(std::u16string_view text);  // raises utf8::invalid_utf16
std::u16string Utf8ToUtf16(std::string_view text);  // raises on invalid UTF-8
// Lenient forms for text from outside (guest names, titles, clipboard, typed text, dropped paths):
// invalid sequences become U+FFFD instead of raising, so they never throw.
std::string ReplaceInvalidUtf8(std::string_view text);
std::u16string Utf8ToUtf16Replacing(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8Replacing(std::u16string_view text);
bool Utf8IsValid(std::string_view text);
// Lowers the bytes 'A'..'Z' only; any other byte (multi-byte sequences included) is kept, so
// text that is not valid UTF-8 is lowered byte by byte.
std::string Utf8ToLower(std::string_view text);
// Case-insensitive 64-bit name hash. Valid UTF-8 feeds each folded code point as four bytes,
// least significant first, into FNV-1a (basis 0xCBF29CE484222325, prime 0x100000001B3); other
// text feeds its folded bytes with the multiplier 0x9FFAAC085635BC91. Texts that
// `Utf8EqualsCaseInsensitive` finds equal hash alike. Never raises.
uint64_t Utf8HashCaseInsensitive(std::string_view text);

// Comparison.
// True when both are empty, or when neither is and their code points agree up to the point where
// each ends or meets U+0000, and both reach that point together. Raises on invalid UTF-8 met
// before the comparison ends.
bool Utf8Equal(std::string_view a, std::string_view b);
// Never raises; text that is not valid UTF-8 is compared byte by byte after the fold.
bool Utf8EqualsCaseInsensitive(std::string_view a, std::string_view b);
// Prefix and suffix tests by code point; they raise on invalid UTF-8 in the prefix (suffix) or
// in the part of the text compared with it.
bool Utf8StartsWith(std::string_view text, std::string_view prefix);
bool Utf8StartsWithCaseInsensitive(std::string_view text, std::string_view prefix);
bool Utf8EndsWith(std::string_view text, std::string_view suffix);

// Trimming and paths.
// Drops the leading and trailing bytes that belong to `set`.
std::string Trim(std::string_view text, std::string_view set);
// The parts between separators ('\' and '/' both count), empty parts dropped. The views point into
// `path`, which must outlive them. Decodes the whole path (raises on invalid UTF-8).
std::vector<std::string_view> SplitPath(std::string_view path);
// left + separator + right, with the separator left out when left already ends with it; an empty
// side gives the other side. `right` is not inspected.
std::string Utf8JoinPaths(std::string_view left, std::string_view right, uint32_t separator);
std::string Utf8JoinPathList(const std::vector<std::string_view>& parts, uint32_t separator);
// The last component ('game:\dir\file.bin\' gives 'file.bin').
std::string Utf8FindNameFromPath(std::string_view path, uint32_t separator);
// The last component without its extension ('a\b.c.d' gives 'b.c', '.hidden' stays whole).
std::string Utf8FindBaseNameFromPath(std::string_view path, uint32_t separator);
// The path without its last component; a device root keeps its separator ('game:\file' gives
// 'game:\'), and '\file' or 'file' give an empty text.
std::string Utf8FindBasePathFromPath(std::string_view path, uint32_t separator);
// Resolves "." and ".." and normalises the separators ('\' and '/' both count). ".." never climbs
// above the first part nor above a device name (a part ending in ':'), so
// 'game:\a\..\..\b\.\c\' gives 'game:\b\c'. A leading separator stays only when it is
// `separator` itself.
std::string Utf8CanonicalizePath(std::string_view path, uint32_t separator);

// NUL-terminated byte strings.
// strcmp order over the bytes as unsigned values after the ASCII fold ('_' orders before 'A').
int CompareCaseInsensitive(const char* a, const char* b);
// The same over at most `count` bytes; 0 when count is 0.
int CompareCaseInsensitiveN(const char* a, const char* b, size_t count);
// Copies a NUL-terminated source into `destination` of `capacity` bytes and terminates it.
// With count 0 at most capacity - 1 bytes are copied; with a nonzero count at most `count` bytes
// of the source are read and the copy is still clamped to capacity - 1, so the destination is
// never overrun. Capacity 0 leaves the destination untouched. Bytes after the terminator keep
// their old values.
void CopyTruncating(char* destination, size_t capacity, const char* source, size_t count);

}  // namespace qov::string
