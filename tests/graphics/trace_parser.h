#pragma once

// A reader of GPU trace files for tests, written from the format's description alone, so that the
// writer (and the command processor that drives it) is checked against the layout rather than
// against its own structures.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace qov::graphics::recording {

struct Record {
  uint32_t type = 0;
  size_t offset = 0;            // in the file
  std::vector<uint32_t> fixed;  // the fixed part's dwords, the type first
  std::vector<uint8_t> payload;
};

struct Trace {
  std::vector<uint8_t> bytes;
  std::vector<Record> records;
  bool complete = false;  // every byte after the header belongs to a record
};

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline Trace Parse(const std::filesystem::path& path) {
  // Fixed part size of each record type; the dword holding the payload length (0: none) and
  // whether that length counts dwords.
  static constexpr uint32_t kFixed[12] = {12, 4, 12, 4, 12, 4, 20, 20, 12, 8, 24, 16};
  static constexpr uint32_t kLengthAt[12] = {2, 0, 2, 0, 2, 0, 3, 3, 2, 0, 5, 3};
  Trace trace;
  trace.bytes = ReadFile(path);
  const std::vector<uint8_t>& b = trace.bytes;
  if (b.size() < 48) {
    return trace;
  }
  size_t at = 48;
  while (at + 4 <= b.size()) {
    Record r;
    r.offset = at;
    r.type = Le32(&b[at]);
    if (r.type >= 12 || at + kFixed[r.type] > b.size()) {
      return trace;
    }
    for (uint32_t i = 0; i < kFixed[r.type]; i += 4)
      r.fixed.push_back(Le32(&b[at + i]));
    uint64_t payload = kLengthAt[r.type] ? r.fixed[kLengthAt[r.type]] : 0;
    if (r.type == 0 || r.type == 2 || r.type == 4)
      payload *= 4;
    at += kFixed[r.type];
    if (at + payload > b.size()) {
      return trace;
    }
    r.payload.assign(b.begin() + at, b.begin() + at + payload);
    at += payload;
    trace.records.push_back(std::move(r));
  }
  trace.complete = at == b.size();
  return trace;
}

}  // namespace qov::graphics::recording
