/*
 * Checks DecodeAccess, which turns the bytes of one x86-64 memory move into a DecodedAccess,
 * against encodings made by the system's own binutils. AssembleCases writes the case texts to a
 * temporary source file, assembles it, and parses the objdump listing back into one byte vector
 * per instruction. The first test pairs those vectors with the table purely by position, so the
 * table order, the source order and the listing order have to stay the same. The second test uses
 * bytes written by hand and needs no outside tools.
 */
#include "system/x64_access_decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qov::runtime {
namespace {

// One instruction in GNU as syntax and what the decoder must make of it.
struct Case {
  const char* text;
  // When this is false, the remaining fields keep their defaults and are not compared.
  bool accepted;
  bool is_load = false;
  bool byte_swap = false;
  // True for 8-byte accesses through a general register or immediate; the 16-byte vector rows
  // leave it false and set is_vector instead.
  bool wide = false;
  bool is_vector = false;
  // General and vector registers share this number space, so %r9d and %xmm9 are both 9. Rows that
  // store an immediate expect 0.
  int value_reg = 0;
  int base = -1;  // -1: no base
  int index = -1;  // -1: no index
  // Rows without an index still expect 1, because the test compares the scale unconditionally.
  int scale = 1;
  // Signed and 64 bits wide to hold negative offsets down to -0x80000000. That row needs its ll
  // suffix: a plain 0x80000000 is unsigned int, and negating it would wrap to a positive value.
  int64_t displacement = 0;
  bool is_constant = false;
  // The 32-bit immediate as encoded, even for an 8-byte store: movq $-2 expects 0xFFFFFFFE with
  // wide set, although the processor sign-extends it to 64 bits when storing. Rows without an
  // immediate expect 0.
  uint32_t constant = 0;
};

// Register numbers: rax 0, rcx 1, rdx 2, rbx 3, rsp 4, rbp 5, rsi 6, rdi 7, r8 ... r15.
const Case kCases[] = {
    // Integer loads and stores.
    {"movl (%rcx,%rdx), %eax", true, true, false, false, false, 0, 1, 2, 1, 0},
    {"movl 0x10(%rbx), %esi", true, true, false, false, false, 6, 3, -1, 1, 0x10},
    {"movl -8(%rbp), %r11d", true, true, false, false, false, 11, 5, -1, 1, -8},
    {"movl 0x12345678(%r13,%r12,4), %ecx", true, true, false, false, false, 1, 13, 12, 4,
     0x12345678},
    {"movl (%rsp), %edx", true, true, false, false, false, 2, 4, -1, 1, 0},
    {"movl 0x40(,%rax,8), %edi", true, true, false, false, false, 7, -1, 0, 8, 0x40},
    {"movl (%r12), %r15d", true, true, false, false, false, 15, 12, -1, 1, 0},
    {"movl %eax, (%rcx,%rdx)", true, false, false, false, false, 0, 1, 2, 1, 0},
    {"movl %r9d, -0x80000000(%r8,%rsi,2)", true, false, false, false, false, 9, 8, 6, 2,
     -0x80000000ll},
    // REX.W: 8-byte accesses.
    {"movq (%rcx), %rax", true, true, false, true, false, 0, 1, -1, 1, 0},
    {"movq %r14, 8(%rdi)", true, false, false, true, false, 14, 7, -1, 1, 8},
    {"movbeq (%rdx), %rbx", true, true, true, true, false, 3, 2, -1, 1, 0},
    {"movq $-2, (%rcx)", true, false, false, true, false, 0, 1, -1, 1, 0, true, 0xFFFFFFFE},
    // Stores of an immediate.
    {"movl $0x07000000, (%rcx,%rdx)", true, false, false, false, false, 0, 1, 2, 1, 0, true,
     0x07000000},
    {"movl $0x11223344, 0x7f(%r10)", true, false, false, false, false, 0, 10, -1, 1, 0x7F, true,
     0x11223344},
    // MOVBE.
    {"movbel 8(%r9), %r10d", true, true, true, false, false, 10, 9, -1, 1, 8},
    {"movbel %r10d, 8(%r9)", true, false, true, false, false, 10, 9, -1, 1, 8},
    {"movbel %esp, (%rax,%r13,1)", true, false, true, false, false, 4, 0, 13, 1, 0},
    // 16-byte moves, legacy and VEX.128 (two- and three-byte VEX).
    {"movdqa (%rcx), %xmm0", true, true, false, false, true, 0, 1, -1, 1, 0},
    {"movdqa %xmm9, 0x20(%r8)", true, false, false, false, true, 9, 8, -1, 1, 0x20},
    {"vmovdqa (%rcx), %xmm1", true, true, false, false, true, 1, 1, -1, 1, 0},
    {"vmovdqa %xmm12, (%rdx,%rax,1)", true, false, false, false, true, 12, 2, 0, 1, 0},
    {"vmovdqu (%r8,%r9,2), %xmm10", true, true, false, false, true, 10, 8, 9, 2, 0},
    {"vmovdqu %xmm3, -0x10(%rsi)", true, false, false, false, true, 3, 6, -1, 1, -0x10},
    {"{vex3} vmovdqa (%rcx), %xmm2", true, true, false, false, true, 2, 1, -1, 1, 0},
    // Refused: byte and 16-bit moves, other instructions, instruction-pointer relative,
    // register operands, 32-byte vector moves.
    {"movw %ax, (%rcx)", false},
    {"movw $7, (%rcx)", false},
    {"movb %al, (%rcx)", false},
    {"movb (%rcx), %al", false},
    {"movzwl (%rcx), %eax", false},
    {"addl %eax, (%rcx)", false},
    {"movl 0x100(%rip), %eax", false},
    {"movl %eax, %ecx", false},
    {"vmovdqa (%rcx), %ymm0", false},
    {"vmovdqu %ymm1, (%rcx)", false},
    {"movdqu (%rcx), %xmm0", false},
    {"movbew (%rcx), %ax", false},
    {"lock xchgl %eax, (%rcx)", false},
};

// Returns an empty string on failure. mkdtemp replaces the X characters in place, so the pattern
// has to be a writable array; the returned string copies the name before that array goes away.
std::string MakeTempDir() {
  char pattern[] = "/tmp/qov_decode_XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? dir : "";
}

// Returns what the command prints to standard output; callers append 2>&1 to get error text as
// well. The status is the raw pclose result, or -1 if the pipe could not be opened, so compare it
// with 0 and don't read it as an exit code.
std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

// Assembles every case with GNU as and reads the instruction bytes back from objdump, one
// instruction per case in order.
std::vector<std::vector<uint8_t>> AssembleCases() {
  std::vector<std::vector<uint8_t>> result;
  const std::string dir = MakeTempDir();
  // A fatal ASSERT needs a void function, so the failure is recorded here and the return is
  // explicit.
  EXPECT_FALSE(dir.empty());
  if (dir.empty()) return result;
  {
    // The enclosing block closes the stream, which flushes the source to disk before the assembler
    // reads it.
    std::ofstream source(dir + "/cases.s");
    source << ".text\n";
    for (const Case& c : kCases) source << "\t" << c.text << "\n";
  }
  int status = 0;
  std::string log = Run("as --64 -o " + dir + "/cases.o " + dir + "/cases.s 2>&1", &status);
  EXPECT_EQ(status, 0) << "GNU as (binutils) is needed to check the decoder: " << log;
  std::string listing;
  // If assembling failed, the listing stays empty, no vectors are returned, and the caller's size
  // check stops the test.
  if (status == 0) {
    // 15 bytes is the longest x86 instruction. With a narrower width objdump wraps long encodings
    // onto a second line, which the parser would take for another instruction and so shift all
    // later cases.
    listing = Run("objdump -d --insn-width=15 " + dir + "/cases.o 2>&1", &status);
    EXPECT_EQ(status, 0) << "objdump (binutils) is needed to check the decoder: " << listing;
  }
  Run("rm -rf " + dir, &status);
  // Lines look like "   0:\t8b 04 11             \tmov    (%rcx,%rdx,1),%eax".
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(":\t");
    // Keeps a line only if everything before its first colon-tab is spaces and hex digits, that
    // is, an instruction address. Headings and blank lines drop out.
    if (colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon) {
      continue;
    }
    const size_t bytes_start = colon + 2;
    const size_t bytes_end = line.find('\t', bytes_start);
    // Stream extraction skips the padding spaces objdump puts after the last byte.
    std::istringstream hex(line.substr(bytes_start, bytes_end - bytes_start));
    std::vector<uint8_t> bytes;
    std::string byte;
    while (hex >> byte) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    if (!bytes.empty()) result.push_back(bytes);
  }
  return result;
}

TEST(X64AccessDecoderTest, AgreesWithGnuAsAndObjdump) {
  const std::vector<std::vector<uint8_t>> assembled = AssembleCases();
  // Has to be fatal: the loop indexes kCases by position, so a lost or extra instruction would
  // compare the wrong rows or run past the table.
  ASSERT_EQ(assembled.size(), std::size(kCases));
  for (size_t i = 0; i < assembled.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> bytes = assembled[i];
    // Taken before padding, since it is both the expected decoded length and the base for the
    // cut-off check.
    const size_t length = bytes.size();
    // Trailing bytes after the instruction must not change the result.
    bytes.resize(length + 8, 0x90);
    DecodedAccess d;
    const bool ok = DecodeAccess(bytes.data(), bytes.size(), &d);
    ASSERT_EQ(ok, c.accepted);
    if (!ok) continue;
    EXPECT_EQ(d.length, length);
    EXPECT_EQ(d.is_load, c.is_load);
    EXPECT_EQ(d.byte_swap, c.byte_swap);
    EXPECT_EQ(d.wide, c.wide);
    EXPECT_EQ(d.is_vector, c.is_vector);
    EXPECT_EQ(d.value_reg, c.value_reg);
    EXPECT_EQ(d.has_base, c.base >= 0);
    // The register number is compared only when the row has a base; -1 itself is never expected
    // from the decoder.
    if (c.base >= 0) {
      EXPECT_EQ(d.base_reg, c.base);
    }
    EXPECT_EQ(d.has_index, c.index >= 0);
    if (c.index >= 0) {
      EXPECT_EQ(d.index_reg, c.index);
    }
    EXPECT_EQ(d.scale, c.scale);
    EXPECT_EQ(d.displacement, c.displacement);
    EXPECT_EQ(d.is_constant, c.is_constant);
    EXPECT_EQ(d.constant, c.constant);
    // A cut-off instruction (the fault came at the end of readable code) is refused.
    EXPECT_FALSE(DecodeAccess(bytes.data(), length - 1, &d));
  }
}

TEST(X64AccessDecoderTest, ExamplesFromTheHandlerContract) {
  DecodedAccess d;
  const uint8_t load[] = {0x8B, 0x04, 0x11};
  ASSERT_TRUE(DecodeAccess(load, sizeof(load), &d));
  EXPECT_EQ(d.length, 3u);
  EXPECT_EQ(d.value_reg, 0);
  EXPECT_TRUE(d.is_load);
  const uint8_t movbe_store[] = {0x45, 0x0F, 0x38, 0xF1, 0x51, 0x08};
  // Register 10 comes from two places: the reg field of 0x51 is 2, and the prefix 0x45 adds 8.
  ASSERT_TRUE(DecodeAccess(movbe_store, sizeof(movbe_store), &d));
  EXPECT_EQ(d.length, 6u);
  EXPECT_EQ(d.value_reg, 10);
  EXPECT_FALSE(d.is_load);
  EXPECT_TRUE(d.byte_swap);
  const uint8_t store_imm[] = {0xC7, 0x04, 0x11, 0x00, 0x00, 0x00, 0x07};
  ASSERT_TRUE(DecodeAccess(store_imm, sizeof(store_imm), &d));
  EXPECT_EQ(d.length, 7u);
  EXPECT_TRUE(d.is_constant);
  // The immediate bytes 00 00 00 07 read little-endian as 0x07000000, and swapping gives 7.
  EXPECT_EQ(__builtin_bswap32(d.constant), 7u);
  // A REX prefix counts only directly before the opcode; a second one is not a prefix we take.
  const uint8_t double_rex[] = {0x40, 0x41, 0x8B, 0x00};
  EXPECT_FALSE(DecodeAccess(double_rex, sizeof(double_rex), &d));
  // C7 with a reg field other than 0 is not a move.
  const uint8_t c7_reg1[] = {0xC7, 0x0C, 0x11, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeAccess(c7_reg1, sizeof(c7_reg1), &d));
  // The pointer is valid, so the zero size alone must cause the refusal.
  EXPECT_FALSE(DecodeAccess(load, 0, &d));
}

}  // namespace
}  // namespace qov::runtime
