// Shader objects: the copy of the microcode, translations per modification, the storage mark and
// the microcode dumps.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/string_buffer.h"
#include "graphics/flags.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"

namespace qov::graphics::test {
namespace {

// Builds Shader objects and checks what can be observed from outside. The first tests construct
// shaders directly from words in memory and compare translations by address, since the shader
// creates, hands out and destroys them itself. The dump tests go through AnalyzedShader instead,
// because the analysis is what writes the files, and it takes the folder from the global
// cvars::dump_shaders. That variable is shared by the whole process, so the fixture puts it back
// after each test.
TEST(ShaderTest, CopiesTheWordsWithOrWithoutTheByteSwap) {
  // Nine words let both offsets read eight: offset 1 covers indices 1 to 8. Offset 0 starts on a
  // 32-byte boundary and offset 1 four bytes past it, so the copy has to work from a source with
  // only word alignment.
  alignas(32) uint32_t source[9] = {0x11223344, 0xAABBCCDD, 0, 0xFFFFFFFF, 1, 2, 3, 4, 0x11223344};
  for (size_t offset : {0, 1}) {
    SCOPED_TRACE(offset);
    Shader swapped(Shader::Type::kPixel, 1, source + offset, 8, true);
    Shader kept(Shader::Type::kPixel, 1, source + offset, 8, false);
    ASSERT_EQ(swapped.ucode_data().size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(swapped.ucode_data()[i], __builtin_bswap32(source[offset + i]));
      EXPECT_EQ(kept.ucode_data()[i], source[offset + i]);
    }
  }
  // A single word is a count far below the eight used above: 0x11223344 has its bytes reversed to
  // 0x44332211.
  Shader one(Shader::Type::kVertex, 1, source, 1, true);
  EXPECT_EQ(one.ucode_data()[0], 0x44332211u);
  Shader none(Shader::Type::kVertex, 1, nullptr, 0, true);
  EXPECT_TRUE(none.ucode_data().empty());
  // All bits set is the index reported until one is stored.
  EXPECT_EQ(none.ucode_storage_index(), 0xFFFFFFFFu);
  none.set_ucode_storage_index(3);
  EXPECT_EQ(none.ucode_storage_index(), 3u);
}

TEST(ShaderTest, OneTranslationPerModification) {
  Shader shader(Shader::Type::kVertex, 1, nullptr, 0, false);
  // Both ends of the 64-bit range are ordinary keys, so neither can serve as a "no modification"
  // marker.
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  bool created = false;
  Shader::Translation* zero = shader.GetOrCreateTranslation(0, &created);
  EXPECT_TRUE(created);
  Shader::Translation* largest = shader.GetOrCreateTranslation(kLargest, &created);
  EXPECT_TRUE(created);
  EXPECT_NE(zero, largest);
  // The flag still holds true from the previous call, so this also checks that a lookup writes
  // false.
  EXPECT_EQ(shader.GetOrCreateTranslation(0, &created), zero);
  EXPECT_FALSE(created);
  EXPECT_EQ(&zero->shader(), &shader);
  EXPECT_EQ(largest->modification(), kLargest);
  EXPECT_FALSE(zero->is_translated());

  shader.DestroyTranslation(12345);  // none: nothing changes
  EXPECT_EQ(shader.translations().size(), 2u);
  EXPECT_EQ(shader.GetTranslation(kLargest), largest);
  // The object behind `largest` is gone after this, so later checks go by key and don't use that
  // pointer.
  shader.DestroyTranslation(kLargest);
  EXPECT_EQ(shader.GetTranslation(kLargest), nullptr);
  EXPECT_EQ(shader.GetTranslation(0), zero);
}

// A derived shader makes its own translations, and destroying the shader destroys them.
TEST(ShaderTest, DerivedTranslationsAreMadeAndDestroyed) {
  // Static because a local class cannot use an automatic variable of the enclosing function.
  static int alive = 0;
  struct CountedTranslation : Shader::Translation {
    CountedTranslation(Shader& shader, uint64_t modification) : Translation(shader, modification) {
      ++alive;
    }
    ~CountedTranslation() override { --alive; }
  };
  struct CountingShader : Shader {
    CountingShader() : Shader(Type::kPixel, 1, nullptr, 0, false) {}
    // GetOrCreateTranslation reaches this hook; the new object belongs to the shader, which
    // deletes it.
    Translation* CreateTranslationInstance(uint64_t modification) override {
      return new CountedTranslation(*this, modification);
    }
  };
  {
    // The inner scope ends the shader before the last check: translation 2 is still alive then,
    // and only the shader's destructor can bring the count from 1 to 0.
    CountingShader shader;
    EXPECT_NE(dynamic_cast<CountedTranslation*>(shader.GetOrCreateTranslation(1)), nullptr);
    shader.GetOrCreateTranslation(2);
    EXPECT_EQ(alive, 2);
    shader.DestroyTranslation(1);
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

class ShaderDumpTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ends the test early, so later tests don't dump into a temporary
  // folder.
  void TearDown() override { cvars::dump_shaders = saved_; }
  std::string saved_ = cvars::dump_shaders.get();
};

// With `dump_shaders` set, the analysis writes the words and the disassembly into the folder,
// made with its parents, named by the hash in 16 upper-case digits and the shader type.
TEST_F(ShaderDumpTest, AnalysisDumpsWordsAndText) {
  qov::test::TempFolder folder("qov-shader-dump");
  const std::filesystem::path target = folder / "nested/dumps";
  cvars::dump_shaders = target.string();
  const CorpusProgram& program = CorpusProgramNamed("exec_alu");
  const auto vertex = AnalyzedShader(program.type, program.words, 0xABC);
  const std::string words =
      qov::test::ReadWholeFile(target / "shader_0000000000000ABC.ucode.bin.vert");
  // Stops the test on a size mismatch, so memcmp never reads past the end of either buffer.
  ASSERT_EQ(words.size(), program.words.size() * 4);
  EXPECT_EQ(std::memcmp(words.data(), program.words.data(), words.size()), 0);
  EXPECT_EQ(qov::test::ReadWholeFile(target / "shader_0000000000000ABC.ucode.vert"),
            ReadGoldenDisassembly("exec_alu"));

  const CorpusProgram& pixel = CorpusProgramNamed("jumps");
  // This hash fills all 16 digits, so it needs no padding, unlike 0xABC.
  AnalyzedShader(pixel.type, pixel.words, 0xFEDCBA9876543210);
  EXPECT_EQ(qov::test::ReadWholeFile(target / "shader_FEDCBA9876543210.ucode.frag"),
            ReadGoldenDisassembly("jumps"));

  // Empty microcode writes nothing.
  const size_t files = std::distance(std::filesystem::directory_iterator(target),
                                     std::filesystem::directory_iterator());
  // Hash 1 has not been used here, so any file written for it would raise the count.
  AnalyzedShader(Shader::Type::kVertex, {}, 0x1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target),
                          std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(files));
}

// A folder that cannot be made (a component of its path is a file) skips the dump with one
// warning; the analysis is complete all the same.
TEST_F(ShaderDumpTest, UnusableFolderSkipsTheDump) {
  qov::test::TempFolder folder("qov-shader-dump");
  const std::filesystem::path file = folder.Write("plain_file", "x");
  cvars::dump_shaders = (file / "dumps").string();
  // Must exist before the analysis to catch its warning.
  qov::test::LogCapture log;
  const auto shader = AnalyzedShader(CorpusProgramNamed("exec_alu"));
  EXPECT_TRUE(shader->is_ucode_analyzed());
  EXPECT_EQ(shader->ucode_disassembly(), ReadGoldenDisassembly("exec_alu"));
  // Counted before the direct DumpUcode call, which tries the same folder again.
  EXPECT_EQ(log.Count("Shader dump skipped: cannot make the folder"), 1u);
  // Here the folder comes as an argument; two empty paths report that nothing was written.
  const Shader::DumpPaths paths = shader->DumpUcode(file / "dumps");
  EXPECT_TRUE(paths.binary.empty());
  EXPECT_TRUE(paths.disassembly.empty());
}

}  // namespace
}  // namespace qov::graphics::test
