// LZX decoding through libmspack. Debian's libmspack exports its LZX decoder only from the static
// library and installs no header for it, so the four functions are declared here; the declarations
// match libmspack 0.11's lzxd interface, and a test decodes known streams so that an incompatible
// library fails loudly instead of corrupting images.
#include "system/lzx_decoder.h"

#include <mspack.h>

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <limits>

extern "C" {
struct lzxd_stream;
lzxd_stream* lzxd_init(mspack_system* system, mspack_file* input, mspack_file* output,
                       int window_bits, int reset_interval, int input_buffer_size,
                       off_t output_length, char is_delta);
int lzxd_set_reference_data(lzxd_stream* lzx, mspack_system* system, mspack_file* input,
                            unsigned int length);
int lzxd_decompress(lzxd_stream* lzx, off_t out_bytes);
void lzxd_free(lzxd_stream* lzx);
}

namespace qov::system {
namespace {

// A memory buffer seen by libmspack as a file.
struct MemoryFile {
  uint8_t* data;
  size_t size;
  // Never exceeds `size`: both callbacks advance it by no more than what is left, so `size -
  // position` cannot wrap.
  size_t position;
  bool writable;
};

// Returns a short count near the end of the buffer and 0 once it is used up; only a negative
// request is an error. With 10 bytes left, a request for 32768 copies 10.
int MemRead(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<MemoryFile*>(file);
  if (bytes < 0) return -1;
  size_t n = std::min<size_t>(static_cast<size_t>(bytes), f->size - f->position);
  if (n) std::memcpy(buffer, f->data + f->position, n);
  f->position += n;
  return static_cast<int>(n);
}

// A write that does not fit is refused whole: nothing is copied and the position stays put, so
// output can never run past the caller's buffer.
int MemWrite(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<MemoryFile*>(file);
  if (bytes < 0 || !f->writable) return -1;
  if (static_cast<size_t>(bytes) > f->size - f->position) return -1;
  if (bytes) std::memcpy(f->data + f->position, buffer, static_cast<size_t>(bytes));
  f->position += static_cast<size_t>(bytes);
  return bytes;
}

void* MemAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void MemFree(void* p) { std::free(p); }
// libmspack passes the source first, memmove takes the destination first, hence the swapped
// arguments.
void MemCopy(void* src, void* dst, size_t bytes) { std::memmove(dst, src, bytes); }
void MemMessage(mspack_file*, const char*, ...) {}

mspack_system MakeSystem() {
  // Value-initialisation leaves the callbacks not set below null; the streams here are already
  // open memory buffers.
  mspack_system sys{};
  sys.read = MemRead;
  sys.write = MemWrite;
  sys.alloc = MemAlloc;
  sys.free = MemFree;
  sys.copy = MemCopy;
  sys.message = MemMessage;
  return sys;
}

const char* MspackErrorText(int code) {
  switch (code) {
    case MSPACK_ERR_ARGS: return "bad arguments";
    case MSPACK_ERR_READ: return "stream ended early";
    case MSPACK_ERR_WRITE: return "output overrun";
    case MSPACK_ERR_NOMEMORY: return "out of memory";
    case MSPACK_ERR_DATAFORMAT: return "corrupt stream";
    case MSPACK_ERR_DECRUNCH: return "corrupt stream";
    default: return "decoder error";
  }
}

}  // namespace

bool LzxDecompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size,
                   uint32_t window_bits, const uint8_t* reference, size_t reference_size,
                   bool delta, std::string* error) {
  // Lets each check end in `return fail(...)`; the reason is dropped when the caller passed no
  // `error`.
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  const uint32_t min_bits = delta ? 17 : 15;
  const uint32_t max_bits = delta ? 25 : 21;
  if (window_bits < min_bits || window_bits > max_bits) {
    return fail("window of 2^" + std::to_string(window_bits) + " bytes is out of range");
  }
  if (out_size > static_cast<size_t>(std::numeric_limits<off_t>::max()) ||
      in_size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return fail("stream too large");
  }
  // The range check above must come first, as it keeps this shift valid. With 17 bits the limit is
  // 131072 bytes; at the 25-bit maximum it still fits the unsigned int cast below.
  if (reference_size > (size_t{1} << window_bits)) {
    return fail("reference data larger than the window");
  }
  // Succeeds without looking at the input.
  if (out_size == 0) return true;
  mspack_system sys = MakeSystem();
  // Dropping const is harmless because MemRead only copies out of the buffer and MemWrite refuses
  // a non-writable file.
  MemoryFile input{const_cast<uint8_t*>(in), in_size, 0, false};
  MemoryFile output{out, out_size, 0, true};
  // The stream keeps pointers to `sys`, `input` and `output`, so all three must outlive lzxd_free.
  lzxd_stream* lzx =
      lzxd_init(&sys, reinterpret_cast<mspack_file*>(&input), reinterpret_cast<mspack_file*>(&output),
                static_cast<int>(window_bits), 0, 0x8000, static_cast<off_t>(out_size), delta);
  if (!lzx) return fail("decoder set-up failed");
  int rc = MSPACK_ERR_OK;
  // The reference has to be in the window before decoding starts. `ref` dies with this block, so
  // it is consumed entirely within the call.
  if (reference && reference_size) {
    MemoryFile ref{const_cast<uint8_t*>(reference), reference_size, 0, false};
    rc = lzxd_set_reference_data(lzx, &sys, reinterpret_cast<mspack_file*>(&ref),
                                 static_cast<unsigned int>(reference_size));
  }
  if (rc == MSPACK_ERR_OK) rc = lzxd_decompress(lzx, static_cast<off_t>(out_size));
  // Freed before either result check, so no return path leaks the stream.
  lzxd_free(lzx);
  if (rc != MSPACK_ERR_OK) return fail(MspackErrorText(rc));
  if (output.position != out_size) return fail("stream produced too little output");
  return true;
}

}  // namespace qov::system
