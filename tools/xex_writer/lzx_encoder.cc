/*
 * Compresses a byte span into an LZX bit stream, one block per frame of up to 32768 bytes. In
 * verbatim mode MatchFinder splits a frame into literals and matches, these become main, length
 * and extra-bit symbols, and Huffman trees built from the symbol counts code them. The bit writer,
 * the match chains and the previous tree lengths carry over from frame to frame, so frames must be
 * encoded in order. Reference data is placed in front of the input, which lets matches reach back
 * into it with ordinary offsets.
 */
#include "tools/xex_writer/lzx_encoder.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <queue>
#include <stdexcept>

namespace qov::tools {
namespace {

constexpr uint32_t kFrameSize = 32768;
// Subtracted from match lengths when they are coded; MatchFinder itself returns nothing shorter
// than 3.
constexpr uint32_t kMinMatch = 2;
// LZX allows 257; LZX-delta reads extra length bits at 257, so the encoder stops at 256.
constexpr uint32_t kMaxMatch = 256;
constexpr uint32_t kNumChars = 256;
constexpr uint32_t kPretreeSymbols = 20;
// Symbols run from 0 to 248; a match of kMaxMatch uses 256 - 2 - 7 = 247.
constexpr uint32_t kLengthSymbols = 249;
constexpr int kMaxCodeLength = 16;

// LZX bit order: bits fill 16-bit words from the most significant end; words are little-endian.
class BitWriter {
 public:
  // Emits the low `bits` bits of value, highest first: Put(5, 3) writes 1, 0, 1. A count of 0
  // writes nothing.
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((value >> i) & 1);
      if (++count_ == 16) FlushWord();
    }
  }
  void AlignWord() {
    if (count_) Put(0, 16 - count_);
  }
  // Uncompressed blocks start after 1 to 16 bits of padding.
  void PadBeforeRawData() { Put(0, count_ ? 16 - count_ : 16); }
  // Needs a word boundary, since pending bits sit in acc_ and would otherwise land after these
  // bytes.
  void Raw(const uint8_t* data, size_t size) {
    assert(count_ == 0);
    out_.insert(out_.end(), data, data + size);
  }
  // Counts flushed words only, so sizes are taken where no bits are pending.
  size_t size() const { return out_.size(); }
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  // Stores the low byte first: the bits of 0x1234 become the bytes 34 12.
  void FlushWord() {
    out_.push_back(static_cast<uint8_t>(acc_ & 0xFF));
    out_.push_back(static_cast<uint8_t>((acc_ >> 8) & 0xFF));
    acc_ = 0;
    count_ = 0;
  }
  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  int count_ = 0;
};

// Maps position slots to offset ranges: slot i covers 1 << extra[i] values starting at base[i].
// The bases begin 0, 1, 2, 3, 4, 6, 8, 12, 16.
struct PositionTables {
  std::array<uint32_t, 300> base{};
  std::array<uint8_t, 300> extra{};
  PositionTables() {
    for (uint32_t i = 0, j = 0; i < 300; i += 2) {
      extra[i] = static_cast<uint8_t>(j);
      if (i + 1 < 300) extra[i + 1] = static_cast<uint8_t>(j);
      // Slots 0 to 3 have no extra bits; after that the count rises by one per pair of slots until
      // it stays at 17 from slot 36 on.
      if (i != 0 && j < 17) ++j;
    }
    for (uint32_t i = 0; i < 300; ++i) {
      if (i >= 36) extra[i] = 17;
    }
    base[0] = 0;
    // A running sum makes the ranges adjoin, so a formatted offset belongs to exactly one slot.
    for (uint32_t i = 0; i + 1 < 300; ++i) base[i + 1] = base[i] + (1u << extra[i]);
  }
};
const PositionTables& Positions() {
  static const PositionTables tables;
  return tables;
}

// Valid for 15 to 25 window bits, which LzxEncode checks before calling: 15 gives 30 slots, 21
// gives 50.
uint32_t PositionSlotCount(uint32_t window_bits) {
  static constexpr uint32_t kSlots[11] = {30, 32, 34, 36, 38, 42, 50, 66, 98, 162, 290};
  return kSlots[window_bits - 15];
}

// Code lengths for the given frequencies, at most kMaxCodeLength bits, forming a complete code.
// Symbols with frequency 0 get length 0; at least two symbols always get a code.
std::vector<uint8_t> BuildLengths(std::vector<uint32_t> freq, int max_length) {
  const size_t n = freq.size();
  size_t used = 0;
  for (auto f : freq) used += f != 0;
  // A tree with fewer than two leaves gives no complete code, so unused symbols are lent a
  // frequency of 1. With no match lengths in a block, length symbols 0 and 1 get one bit each.
  for (size_t i = 0; used < 2 && i < n; ++i) {
    if (!freq[i]) {
      freq[i] = 1;
      ++used;
    }
  }
  std::vector<uint8_t> lengths(n, 0);
  for (int attempt = 0;; ++attempt) {
    // A leaf has left == -1 and keeps its symbol in right; an inner node holds two child indices.
    struct Node {
      uint64_t weight;
      int left, right;
    };
    std::vector<Node> nodes;
    using Item = std::pair<uint64_t, int>;
    // A min-heap; equal weights are ordered by node index, which keeps the output deterministic.
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    for (size_t i = 0; i < n; ++i) {
      if (freq[i]) {
        nodes.push_back({freq[i], -1, static_cast<int>(i)});
        heap.push({freq[i], static_cast<int>(nodes.size() - 1)});
      }
    }
    // Joins the two lightest nodes until only the root is left.
    while (heap.size() > 1) {
      auto a = heap.top();
      heap.pop();
      auto b = heap.top();
      heap.pop();
      nodes.push_back({a.first + b.first, a.second, b.second});
      heap.push({a.first + b.first, static_cast<int>(nodes.size() - 1)});
    }
    int max_seen = 0;
    // Walks the tree with an explicit stack; a leaf's depth is its code length.
    std::vector<std::pair<int, int>> stack{{heap.top().second, 0}};
    while (!stack.empty()) {
      auto [index, depth] = stack.back();
      stack.pop_back();
      const Node& node = nodes[index];
      if (node.left < 0) {
        lengths[node.right] = static_cast<uint8_t>(std::max(depth, 1));
        max_seen = std::max(max_seen, depth);
      } else {
        stack.push_back({node.left, depth + 1});
        stack.push_back({node.right, depth + 1});
      }
    }
    if (max_seen <= max_length) return lengths;
    // Too deep: flatten the distribution and try again.
    for (auto& f : freq) {
      // Halves the count but keeps it odd and so nonzero: 1000 becomes 501, and 1 stays 1.
      // Repeating this drives the counts towards 1, where the tree is nearly balanced and fits the
      // limit, so the loop ends.
      if (f) f = (f >> 1) | 1;
    }
  }
}

// Canonical codes: shorter lengths first, then increasing symbol, most significant bit first.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  // Example: lengths 2, 1, 2 give the codes 10, 0, 11. Symbols of length 0 keep code 0, which
  // Tree::Put must never write.
  std::vector<uint32_t> codes(lengths.size(), 0);
  uint32_t code = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == len) codes[s] = code++;
    }
    code <<= 1;
  }
  return codes;
}

// Lengths and codes from the same Build call; the decoder rebuilds the codes from the lengths
// alone.
struct Tree {
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;
  void Build(const std::vector<uint32_t>& freq, int max_length) {
    lengths = BuildLengths(freq, max_length);
    codes = CanonicalCodes(lengths);
  }
  void Put(BitWriter& w, uint32_t symbol) const {
    // Holds when the symbol was counted in the frequencies given to Build.
    assert(lengths[symbol] != 0);
    w.Put(codes[symbol], lengths[symbol]);
  }
};

// Writes lengths[first, last) as deltas from the previous block's lengths through a pretree.
void WriteTreeLengths(BitWriter& w, const std::vector<uint8_t>& lengths,
                      std::vector<uint8_t>& previous, size_t first, size_t last) {
  std::vector<uint32_t> symbols;
  std::vector<uint32_t> freq(kPretreeSymbols, 0);
  for (size_t i = first; i < last; ++i) {
    // Lengths lie in 0 to 16, hence modulo 17: from 5 to 7 gives (5 + 17 - 7) % 17 = 15, and the
    // decoder gets 7 back from (5 - 15) modulo 17.
    uint32_t delta = (previous[i] + 17u - lengths[i]) % 17u;
    symbols.push_back(delta);
    ++freq[delta];
    // The next block's deltas start from these lengths, as the decoder's do.
    previous[i] = lengths[i];
  }
  Tree pretree;
  // The limit is 15 because pretree lengths are stored in 4 bits. Symbols 17 to 19, the run codes
  // of LZX, are never produced here.
  pretree.Build(freq, 15);
  for (uint32_t i = 0; i < kPretreeSymbols; ++i) w.Put(pretree.lengths[i], 4);
  for (uint32_t s : symbols) pretree.Put(w, s);
}

struct Token {
  uint32_t length;  // 0 for a literal
  uint32_t value;   // the literal byte or the match offset
};

// Hash chains over reference and input together. head_ holds the latest position for a hash of
// three bytes and prev_ links to the one before it, so a walk meets the nearest candidates first.
// It views the bytes without owning them, so they must outlive it.
class MatchFinder {
 public:
  MatchFinder(std::span<const uint8_t> all, uint32_t max_offset)
      : all_(all), max_offset_(max_offset), head_(1u << 16, -1), prev_(all.size(), -1) {}

  // Call in increasing position order, and only after Find at the same position, or the position
  // would match itself at offset 0. The last two positions lack three bytes to hash and are left
  // out.
  void Insert(size_t pos) {
    if (pos + 3 > all_.size()) return;
    uint32_t h = Hash(pos);
    prev_[pos] = head_[h];
    head_[h] = static_cast<int64_t>(pos);
  }

  // Longest match for all_[pos..] not longer than `limit`.
  Token Find(size_t pos, uint32_t limit) const {
    Token best{0, 0};
    if (limit < 3 || pos + 3 > all_.size()) return best;
    int64_t candidate = head_[Hash(pos)];
    // At most 32 candidates are tried, which bounds the time on repetitive data.
    for (int depth = 0; candidate >= 0 && depth < 32; ++depth) {
      size_t offset = pos - static_cast<size_t>(candidate);
      // Later candidates are older still, so their offsets are also too large.
      if (offset > max_offset_) break;
      uint32_t len = 0;
      while (len < limit && all_[candidate + len] == all_[pos + len]) ++len;
      // Strictly longer, so on a tie the nearer match stays.
      if (len > best.length) best = {len, static_cast<uint32_t>(offset)};
      if (len == limit) break;
      candidate = prev_[candidate];
    }
    // Different bytes can share a hash, so a candidate may agree in fewer than three bytes.
    return best.length >= 3 ? best : Token{0, 0};
  }

 private:
  uint32_t Hash(size_t pos) const {
    uint32_t v = all_[pos] | (all_[pos + 1] << 8) | (all_[pos + 2] << 16);
    // The top 16 bits of the product index the 65536 entries of head_.
    return (v * 2654435761u) >> 16;
  }
  std::span<const uint8_t> all_;
  uint32_t max_offset_;
  std::vector<int64_t> head_;
  std::vector<int64_t> prev_;
};

}  // namespace

// Throws std::invalid_argument for window bits outside 15 to 25 (15 to 21 without delta) or a
// reference larger than the window. Empty data gives an empty stream.
std::vector<uint8_t> LzxEncode(std::span<const uint8_t> data, std::span<const uint8_t> reference,
                               const LzxEncodeOptions& options) {
  const uint32_t window_bits = options.window_bits;
  if (window_bits < 15 || window_bits > 25 || (!options.delta && window_bits > 21)) {
    throw std::invalid_argument("LZX window out of range");
  }
  const uint32_t window_size = 1u << window_bits;
  if (reference.size() > window_size) throw std::invalid_argument("reference larger than window");
  const uint32_t slots = PositionSlotCount(window_bits);
  // Eight length headers per slot follow the 256 literals: a 15-bit window has 256 + 30 * 8 = 496
  // symbols.
  const uint32_t main_symbols = kNumChars + slots * 8;
  const auto& pos = Positions();

  std::vector<uint8_t> all(reference.begin(), reference.end());
  all.insert(all.end(), data.begin(), data.end());
  // Offsets are coded with 2 added, so a limit of window_size - 3 keeps the coded value below
  // window_size and within the slots.
  MatchFinder finder(all, window_size - 3);
  for (size_t i = 0; i < reference.size(); ++i) finder.Insert(i);

  // The first block's lengths are coded as deltas from zero.
  std::vector<uint8_t> previous_main(main_symbols, 0);
  std::vector<uint8_t> previous_length(kLengthSymbols, 0);

  BitWriter w;
  bool header_written = false;
  size_t frame_start_byte = 0;
  for (size_t frame = 0; frame < data.size(); frame += kFrameSize) {
    const size_t frame_end = std::min(data.size(), frame + kFrameSize);
    const uint32_t frame_len = static_cast<uint32_t>(frame_end - frame);
    size_t chunk_field = 0;
    if (options.delta) {
      // Chunk size of the frame, patched in when the frame is complete.
      chunk_field = w.size();
      w.Put(0, 16);
    }
    frame_start_byte = w.size();
    // This bit occurs once per stream; with delta framing it comes after the chunk field and
    // counts towards the first chunk.
    if (!header_written) {
      w.Put(0, 1);  // no x86 call translation
      header_written = true;
    }
    if (options.mode == LzxBlockMode::kUncompressed) {
      w.Put(3, 3);
      // The 24-bit block length goes out as 16 and 8 bits: 32768 becomes 128 and 0.
      w.Put(frame_len >> 8, 16);
      w.Put(frame_len & 0xFF, 8);
      w.PadBeforeRawData();
      // Repeated-offset registers R0, R1, R2, as stored little-endian words.
      const uint8_t r[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
      w.Raw(r, sizeof(r));
      w.Raw(data.data() + frame, frame_len);
      // Keeps the stream on 16-bit words; only the last frame can have an odd length.
      if (frame_len & 1) {
        const uint8_t pad = 0;
        w.Raw(&pad, 1);
      }
      for (size_t i = frame; i < frame_end; ++i) finder.Insert(reference.size() + i);
    } else {
      std::vector<Token> tokens;
      for (size_t i = frame; i < frame_end;) {
        const size_t at = reference.size() + i;
        // A match stops at the frame end, so the block yields exactly frame_len bytes.
        uint32_t limit = static_cast<uint32_t>(std::min<size_t>(kMaxMatch, frame_end - i));
        Token t = finder.Find(at, limit);
        if (t.length) {
          // Positions inside the match are inserted too, so later matches can start there.
          for (uint32_t k = 0; k < t.length; ++k) finder.Insert(at + k);
          tokens.push_back(t);
          i += t.length;
        } else {
          finder.Insert(at);
          tokens.push_back({0, data[i]});
          ++i;
        }
      }
      std::vector<uint32_t> main_freq(main_symbols, 0), length_freq(kLengthSymbols, 0);
      // Symbols are kept until the trees exist, since the trees need the counts of the whole
      // frame. length_symbol is -1 when no length symbol follows.
      struct Coded {
        uint32_t main;
        int32_t length_symbol;
        uint32_t extra_bits;
        uint32_t extra_value;
      };
      std::vector<Coded> coded;
      coded.reserve(tokens.size());
      for (const Token& t : tokens) {
        if (!t.length) {
          coded.push_back({t.value, -1, 0, 0});
          ++main_freq[t.value];
          continue;
        }
        // Values 0 to 2 stand for repeated offsets, so real ones start at 3, the base of slot 3.
        // Offset 12 with length 12 gives 14, slot 7 (base 12), 2 extra bits of value 2, main
        // symbol 256 + 56 + 7 = 319 and length symbol 3.
        uint32_t formatted = t.value + 2;
        uint32_t slot = 3;
        while (slot + 1 < slots && pos.base[slot + 1] <= formatted) ++slot;
        uint32_t length_header = std::min<uint32_t>(t.length - kMinMatch, 7);
        uint32_t main = kNumChars + (slot << 3) + length_header;
        int32_t length_symbol = -1;
        // Header 7 means that the rest of the length follows in the length tree; shorter matches
        // fit in the main symbol.
        if (length_header == 7) {
          length_symbol = static_cast<int32_t>(t.length - kMinMatch - 7);
          ++length_freq[length_symbol];
        }
        ++main_freq[main];
        coded.push_back({main, length_symbol, pos.extra[slot], formatted - pos.base[slot]});
      }
      Tree main_tree, length_tree;
      main_tree.Build(main_freq, kMaxCodeLength);
      length_tree.Build(length_freq, kMaxCodeLength);
      w.Put(1, 3);  // verbatim block
      w.Put(frame_len >> 8, 16);
      w.Put(frame_len & 0xFF, 8);
      // Literal and match parts of the main tree each get their own pretree.
      WriteTreeLengths(w, main_tree.lengths, previous_main, 0, kNumChars);
      WriteTreeLengths(w, main_tree.lengths, previous_main, kNumChars, main_symbols);
      WriteTreeLengths(w, length_tree.lengths, previous_length, 0, kLengthSymbols);
      for (const Coded& c : coded) {
        main_tree.Put(w, c.main);
        if (c.length_symbol >= 0) length_tree.Put(w, static_cast<uint32_t>(c.length_symbol));
        if (c.extra_bits) w.Put(c.extra_value, c.extra_bits);
      }
    }
    // The decoder realigns to a 16-bit boundary after every frame.
    w.AlignWord();
    if (options.delta) {
      // The count leaves out the two bytes of the chunk field itself.
      const size_t chunk = w.size() - frame_start_byte;
      auto& bytes = w.bytes();
      // The field is a 16-bit word like any other in the bit stream (little-endian).
      bytes[chunk_field] = static_cast<uint8_t>(chunk & 0xFF);
      bytes[chunk_field + 1] = static_cast<uint8_t>((chunk >> 8) & 0xFF);
    }
  }
  return std::move(w.bytes());
}

}  // namespace qov::tools
