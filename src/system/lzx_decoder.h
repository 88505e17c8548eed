#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qov::system {

// Decompresses one LZX stream (the executable image's compression) or one LZX-delta stream (its
// delta patches, which copy from reference data that precedes the output in the window).
// `window_bits` is 15-21 for LZX and 17-25 for LZX-delta. Returns false, with a reason, on any
// error: a stream that ends early, a corrupt stream, or output that does not fill `out_size`.
bool LzxDecompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size,
                   uint32_t window_bits, const uint8_t* reference, size_t reference_size,
                   bool delta, std::string* error);

}  // namespace qov::system
