#pragma once

// A snappy sink that appends the compressor's output to a C stdio stream at its current position,
// so a block is compressed straight into a file with no intermediate buffer. Write errors are not
// reported (the stream's error flag keeps them).

#include <snappy-sinksource.h>

#include <cstddef>
#include <cstdio>

namespace qov::graphics {

class SnappySink final : public snappy::Sink {
 public:
  explicit SnappySink(FILE* file) : file_(file) {}

  void Append(const char* bytes, size_t n) override {
    if (n) {
      std::fwrite(bytes, 1, n, file_);
    }
  }

 private:
  FILE* file_;
};

}  // namespace qov::graphics
