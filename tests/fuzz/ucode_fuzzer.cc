// Fuzz target for shader microcode, which comes from guest memory: the analysis (with its
// disassembly), the translator walk and the SPIR-V translation for each host stage's default key.
// No input may make them read outside the words, crash or hang, what they report must agree with
// the words, and every translated module must pass the SPIR-V validator.
//
// The input: one byte whose low bit is the shader type (0 vertex, 1 pixel), then the microcode
// words big-endian, as the guest loads them (a partial last word is dropped).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/string_buffer.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/recording_translator.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"

namespace {

using namespace qov::graphics;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const auto type = static_cast<Shader::Type>(data[0] & 1);
  const size_t word_count = (size - 1) / 4;
  // An exact-size copy, so that AddressSanitizer sees a read of even one word past the input.
  auto words = std::make_unique<uint32_t[]>(word_count ? word_count : 1);
  if (word_count) {
    std::memcpy(words.get(), data + 1, word_count * 4);
  }
  Shader shader(type, 0x5EED, words.get(), word_count, true);
  words.reset();
  qov::StringBuffer buffer;
  shader.AnalyzeUcode(buffer);
  Check(shader.is_ucode_analyzed());
  Check(uint64_t{shader.cf_slot_count()} * 3 <= word_count);
  Check(shader.cf_memexport_info().empty() ||
        shader.cf_memexport_info().size() == size_t{shader.cf_slot_count()} * 2);
  Check(shader.ucode_disassembly().empty() == (shader.cf_slot_count() == 0));
  Check(shader.register_static_address_bound() <= 64);
  for (uint32_t label : shader.label_addresses()) {
    Check(label < 8192);
  }
  for (const auto& binding : shader.texture_bindings()) {
    Check(binding.fetch_constant < 32 && binding.binding_index < shader.texture_bindings().size());
  }

  test::RecordingTranslator translator;
  for (uint64_t modification : {uint64_t{0}, ~uint64_t{0}}) {
    Shader::Translation* translation = shader.GetOrCreateTranslation(modification);
    const bool valid = translator.TranslateAnalyzedShader(*translation);
    Check(translation->is_translated() && valid == translation->is_valid());
    Check(translator.calls.size() >= 5 && translator.calls.back() == "PostTranslation");
    translator.calls.clear();
  }
  shader.DestroyTranslation(0);

  // SPIR-V 1.0 with nothing optional (four shared-memory ranges) and 1.5 with every feature.
  static SpirvShaderTranslator translators[2] = {
      SpirvShaderTranslator(SpirvShaderTranslator::Features(false)),
      SpirvShaderTranslator(SpirvShaderTranslator::Features(true))};
  const uint32_t dynamic_count = shader.uses_register_dynamic_addressing() ? 64 : 0;
  for (SpirvShaderTranslator& translator : translators) {
    std::vector<uint64_t> keys;
    if (type == Shader::Type::kVertex) {
      for (HostVertexShaderType host_type :
           {HostVertexShaderType::Vertex, HostVertexShaderType::TriangleDomainPatchIndexed,
            HostVertexShaderType::MemExportCompute}) {
        keys.push_back(
            translator.GetDefaultVertexShaderModification(dynamic_count, uint32_t(host_type)));
      }
    } else {
      keys.push_back(translator.GetDefaultPixelShaderModification(dynamic_count));
    }
    for (uint64_t key : keys) {
      Shader::Translation* translation = shader.GetOrCreateTranslation(key);
      // A translation refused for undefined opcodes still completes its module, which must be
      // valid as well.
      translator.TranslateAnalyzedShader(*translation);
      if (!translation->translated_binary().empty()) {
        Check(test::ValidateSpirv(
            test::BytesToWords(translation->translated_binary()),
            test::TargetEnvironmentForSpirvVersion(translator.features().spirv_version), true));
      }
      shader.DestroyTranslation(key);
    }
  }
  return 0;
}
