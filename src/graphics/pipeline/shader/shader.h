#pragma once

// One guest vertex or pixel shader: its microcode in host byte order, named by the 64-bit hash
// its creator computed, the results of its one-time analysis, and one translation per 64-bit
// modification. The Vulkan back end derives its shader and translation classes from these.
//
// Nothing here locks: the owner serialises every use of one shader (creation, analysis, lookup
// and destruction of translations, translation). The base command processor reads only the
// inline hash accessor, so it includes this header without linking the shader library.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graphics/pipeline/shader/parsed_instructions.h"
#include "graphics/pipeline/shader/ucode.h"

namespace qov {
class StringBuffer;
}

namespace qov::graphics {

class ShaderTranslator;

class Shader {
 public:
  using Type = ucode::ShaderType;

  struct Error {
    bool is_fatal = false;
    std::string message;
  };

  class Translation {
   public:
    Translation(Shader& shader, uint64_t modification)
        : shader_(shader), modification_(modification) {}
    virtual ~Translation();
    Translation(const Translation&) = delete;
    Translation& operator=(const Translation&) = delete;

    Shader& shader() const { return shader_; }
    uint64_t modification() const { return modification_; }
    // Translated without a fatal error.
    bool is_valid() const { return is_valid_; }
    // The translator has run on it.
    bool is_translated() const { return is_translated_; }
    const std::vector<Error>& errors() const { return errors_; }
    const std::vector<uint8_t>& translated_binary() const { return translated_binary_; }
    const std::string& host_disassembly() const { return host_disassembly_; }

   protected:
    // The translator's walk sets the marks and moves its results in.
    friend class ShaderTranslator;

    Shader& shader_;
    uint64_t modification_;
    bool is_valid_ = false;
    bool is_translated_ = false;
    std::vector<Error> errors_;
    std::vector<uint8_t> translated_binary_;
    std::string host_disassembly_;
  };

  struct VertexFetchBinding {
    int32_t binding_index = 0;  // its position in the list
    uint32_t fetch_constant = 0;
    uint32_t stride_words = 0;  // from the first fetch through the constant
    std::vector<ParsedVertexFetch> attributes;
  };

  struct TextureFetchBinding {
    uint32_t binding_index = 0;  // shared by the fetches on one fetch constant
    uint32_t fetch_constant = 0;
    ParsedTextureFetch fetch_instr;
  };

  struct ConstantUsageMap {
    // Bit n: float constant n read with absolute indexing (every bit with dynamic addressing).
    uint64_t float_bitmap[4] = {};
    uint32_t loop_bitmap = 0;
    uint32_t bool_bitmap[8] = {};
    uint32_t vertex_fetch_bitmap[3] = {};
    uint32_t float_count = 0;  // 256 with dynamic addressing
    bool float_dynamic_addressing = false;
  };

  // eM0-eM4 bits around one control-flow instruction.
  struct CfExportFlow {
    uint8_t potentially_written_before = 0;
    uint8_t written_by = 0;
  };

  // Paths of the two dump files; `disassembly` empty when not written.
  struct DumpPaths {
    std::filesystem::path binary;
    std::filesystem::path disassembly;
  };

  // Copies `dword_count` words; with `byte_swap`, each word is byte-swapped while copying (guest
  // memory holds them big-endian). A count of 0 is allowed.
  Shader(Type type, uint64_t ucode_data_hash, const uint32_t* ucode_dwords, size_t dword_count,
         bool byte_swap);
  virtual ~Shader();
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  Type type() const { return type_; }
  const std::vector<uint32_t>& ucode_data() const { return ucode_data_; }
  uint64_t ucode_data_hash() const { return ucode_data_hash_; }

  // The translation of `modification`, made through CreateTranslationInstance when there is none
  // (`created` reports which).
  Translation* GetOrCreateTranslation(uint64_t modification, bool* created = nullptr);
  // Deletes that modification's translation; nothing happens when there is none.
  void DestroyTranslation(uint64_t modification);
  Translation* GetTranslation(uint64_t modification) const;
  const std::unordered_map<uint64_t, std::unique_ptr<Translation>>& translations() const {
    return translations_;
  }

  // The pipeline cache's mark: compared with its shader storage, rewritten when it stores the
  // shader.
  uint32_t ucode_storage_index() const { return ucode_storage_index_; }
  void set_ucode_storage_index(uint32_t index) { ucode_storage_index_ = index; }

  // Analyses the microcode once (later calls do nothing), writing the disassembly through the
  // lent buffer, which it empties first. With `dump_shaders` set it dumps the shader last.
  void AnalyzeUcode(StringBuffer& ucode_disasm_buffer);

  // Writes "shader_<hash>.ucode.bin.<vert|frag>" (the words) and, once analysed,
  // "shader_<hash>.ucode.<vert|frag>" (the disassembly) into `folder`, which is made absolute and
  // created with its parents. A folder that cannot be made skips the dump with one warning; a file
  // that cannot be opened is skipped.
  DumpPaths DumpUcode(const std::filesystem::path& folder) const;

  // For pixel shaders after analysis: the interpolators read, from SQ_PROGRAM_CNTL and
  // SQ_CONTEXT_MISC; `param_gen_position` gets the parameter-generation interpolator or
  // 0xFFFFFFFF.
  uint32_t GetInterpolatorInputMask(uint32_t sq_program_cntl, uint32_t sq_context_misc,
                                    uint32_t* param_gen_position) const;

  // Analysis results (read-only; valid once is_ucode_analyzed()).
  bool is_ucode_analyzed() const { return is_ucode_analyzed_; }
  const std::string& ucode_disassembly() const { return ucode_disassembly_; }
  const std::vector<VertexFetchBinding>& vertex_fetch_bindings() const {
    return vertex_fetch_bindings_;
  }
  const std::vector<TextureFetchBinding>& texture_bindings() const { return texture_bindings_; }
  const ConstantUsageMap& constant_usage() const { return constant_usage_; }
  const std::set<uint32_t>& label_addresses() const { return label_addresses_; }
  uint32_t cf_slot_count() const { return cf_slot_count_; }
  uint32_t register_static_address_bound() const { return register_static_address_bound_; }
  uint32_t writes_interpolators() const { return writes_interpolators_; }
  uint32_t writes_point_size_edge_flag_kill_vertex() const {
    return writes_point_size_edge_flag_kill_vertex_;
  }
  uint32_t writes_color_targets() const { return writes_color_targets_; }
  bool uses_register_dynamic_addressing() const { return uses_register_dynamic_addressing_; }
  bool kills_pixels() const { return kills_pixels_; }
  bool uses_texture_fetch_instruction_results() const {
    return uses_texture_fetch_instruction_results_;
  }
  bool writes_depth() const { return writes_depth_; }
  const std::vector<CfExportFlow>& cf_memexport_info() const { return cf_memexport_info_; }
  uint8_t memexport_eM_written() const { return memexport_eM_written_; }
  uint8_t memexport_eM_potentially_written_before_end() const {
    return memexport_eM_potentially_written_before_end_;
  }
  const std::set<uint32_t>& memexport_stream_constants() const {
    return memexport_stream_constants_;
  }
  bool is_valid_memexport_used() const { return !memexport_stream_constants_.empty(); }
  // The eM bits that may hold a value before CF index `cf_index` (0 without memory export).
  uint8_t GetMemExportPotentiallyWrittenBefore(uint32_t cf_index) const {
    return cf_index < cf_memexport_info_.size()
               ? cf_memexport_info_[cf_index].potentially_written_before
               : 0;
  }

 protected:
  // A derived shader makes its own translation class.
  virtual Translation* CreateTranslationInstance(uint64_t modification);

 private:
  void GatherExecInformation(const ParsedExec& exec, uint32_t previous_fetch[3],
                             uint32_t& unique_texture_bindings, StringBuffer& out);
  void GatherVertexFetchInformation(const uint32_t words[3], uint32_t previous_fetch[3],
                                    StringBuffer& out);
  void GatherTextureFetchInformation(const uint32_t words[3], uint32_t& unique_texture_bindings,
                                     StringBuffer& out);
  void GatherAluInstructionInformation(const uint32_t words[3], uint32_t cf_index,
                                       StringBuffer& out);
  void GatherOperandInformation(const ParsedOperand& operand);
  void GatherFetchResultInformation(const ParsedResult& result);
  void GatherAluResultInformation(const ParsedResult& result, uint32_t cf_index);
  void PropagateMemExportFlow();
  // Reads instruction slot `slot`, with words past the end as zero (noted for one error).
  void ReadSlot(uint32_t slot, uint32_t words[3]);

  Type type_;
  std::vector<uint32_t> ucode_data_;
  uint64_t ucode_data_hash_;

  bool is_ucode_analyzed_ = false;
  std::string ucode_disassembly_;
  std::vector<VertexFetchBinding> vertex_fetch_bindings_;
  std::vector<TextureFetchBinding> texture_bindings_;
  ConstantUsageMap constant_usage_;
  std::set<uint32_t> label_addresses_;
  uint32_t cf_slot_count_ = 0;
  uint32_t register_static_address_bound_ = 0;
  uint32_t writes_interpolators_ = 0;
  uint32_t writes_point_size_edge_flag_kill_vertex_ = 0;
  uint32_t writes_color_targets_ = 0;
  bool uses_register_dynamic_addressing_ = false;
  bool kills_pixels_ = false;
  bool uses_texture_fetch_instruction_results_ = false;
  bool writes_depth_ = false;
  std::vector<CfExportFlow> cf_memexport_info_;
  uint8_t memexport_eM_written_ = 0;
  uint8_t memexport_eM_potentially_written_before_end_ = 0;
  std::set<uint32_t> memexport_stream_constants_;
  // During the analysis: an instruction slot lay past the end of the words.
  bool read_past_end_ = false;

  std::unordered_map<uint64_t, std::unique_ptr<Translation>> translations_;
  uint32_t ucode_storage_index_ = 0xFFFFFFFF;
};

// Reads instruction slot `slot` of `ucode` with the words past its end as zero; false when any
// word was past the end. Never reads outside the span.
bool ReadUcodeSlot(const std::vector<uint32_t>& ucode, uint32_t slot, uint32_t words[3]);

}  // namespace qov::graphics
