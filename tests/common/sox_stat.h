#pragma once

// sox's measurement of a raw file of little-endian 32-bit floats at 48 kHz ("sox ... -n stat"):
// the value of one of its lines ("Maximum amplitude", "RMS     amplitude", ...; the label as
// sox prints it), or -1 when sox did not run or printed no such line.

#include <filesystem>
#include <string_view>

namespace qov::test {

double SoxStatValue(const std::filesystem::path& path, int channels, std::string_view label);

}  // namespace qov::test
