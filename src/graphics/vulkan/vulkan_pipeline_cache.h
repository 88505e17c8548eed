#pragma once

// The graphics pipelines of guest draws. A draw's two shaders (translated per 64-bit modification)
// and its fixed-function state become a 60-byte PipelineDescription, the key under which its
// VkPipeline is found, created (synchronously, or behind a discarding placeholder on the
// "Vulkan Pipelines" threads) and written to the title's storage files so that the next run
// creates it before the first draw. The host stages that guest shaders lack (the tessellation
// vertex and control shaders, the geometry shaders of points, rectangle lists and quad lists)
// are generated here too.
//
// Everything runs on the GPU command thread except what the creation threads, the storage load
// threads and the storage writer do; the comments name those. Four locks, never held together
// and never while a pipeline is created: the creation mutex, the writer mutex, the retire mutex
// and the texture binding layout table's mutex (held only to register a shader's layout).

#include <vulkan/vulkan_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "core/string_buffer.h"
#include "core/threading.h"
#include "graphics/primitive_processor.h"
#include "graphics/vulkan/vulkan_pipeline_storage.h"
#include "graphics/vulkan/vulkan_shader.h"

QOV_DECLARE_INT32(vulkan_pipeline_creation_threads);
QOV_DECLARE_BOOL(vulkan_tessellation_wireframe);
QOV_DECLARE_BOOL(vulkan_float24_depth_pixel_rate);

namespace qov::graphics {
class RegisterFile;
class SpirvShaderTranslator;
}  // namespace qov::graphics

namespace qov::graphics::vulkan {

class VulkanCommandProcessorServices;
class VulkanRenderTargetCache;

class VulkanPipelineCache {
 public:
  // A pipeline layout that someone else owns (the command processor makes one per set of texture
  // and sampler counts and keeps it for its lifetime).
  class PipelineLayoutProvider {
   public:
    virtual ~PipelineLayoutProvider() = default;
    virtual VkPipelineLayout GetPipelineLayout() const = 0;

   protected:
    PipelineLayoutProvider() = default;
  };

  // The key of a graphics pipeline: hashed, compared and stored on disk as these 60 bytes (4-byte
  // packing, no padding).
#pragma pack(push, 4)
  struct PipelineDescription {
    uint64_t vertex_shader_hash;
    uint64_t vertex_shader_modification;
    // 0 without a pixel shader (and then the modification is 0 too).
    uint64_t pixel_shader_hash;
    uint64_t pixel_shader_modification;
    uint32_t render_pass_key;
    // Bits 0-1 geometry shader type (0 none, 1 points, 2 rectangle list, 3 quad list), 2-4
    // topology (0 point list, 1 line list, 2 line strip, 3 triangle list, 4 triangle strip, 5
    // triangle fan, 6 line list with adjacency, 7 patch list), 5 primitive restart, 6-7
    // tessellation mode, 8 depth clamp, 9-10 polygon mode (0 fill, 1 line, 2 point), 11 cull
    // front, 12 cull back, 13 front face clockwise, 14 rasterizer discard, 15 depth write, 16-18
    // depth compare, 19 stencil test, 20-22 front fail, 23-25 front pass, 26-28 front depth fail,
    // 29-31 front compare. Compare and stencil codes equal VkCompareOp and VkStencilOp.
    uint32_t state_a;
    // Bits 0-2 back fail, 3-5 back pass, 6-8 back depth fail, 9-11 back compare, 12 sample-rate
    // shading, 13 float24 conversion marker.
    uint32_t state_b;
    // Per colour render target: bits 0-3 source colour factor, 4-7 destination colour factor,
    // 8-10 colour combine (guest code), 11-14 source alpha factor, 15-18 destination alpha
    // factor, 19-21 alpha combine, 22-25 write mask RGBA. Factors are VkBlendFactor values. 0 for
    // a target the render pass lacks; 0x801 in bits 0-21 (ONE, ZERO, add) is blending off.
    uint32_t blend[4];

    // All 60 bytes, as seven 8-byte words and one 4-byte word without a call: every draw
    // compares once, a map hit twice.
    bool operator==(const PipelineDescription& other) const {
      const auto* a = reinterpret_cast<const unsigned char*>(this);
      const auto* b = reinterpret_cast<const unsigned char*>(&other);
      // Written out: the loop form is not unrolled and costs a counter and a branch per word.
      auto word = [a, b](size_t offset) {
        uint64_t word_a, word_b;
        std::memcpy(&word_a, a + offset, 8);
        std::memcpy(&word_b, b + offset, 8);
        return word_a ^ word_b;
      };
      uint32_t last_a, last_b;
      std::memcpy(&last_a, a + 56, 4);
      std::memcpy(&last_b, b + 56, 4);
      return !(word(0) | word(8) | word(16) | word(24) | word(32) | word(40) | word(48) |
               (last_a ^ last_b));
    }
  };
#pragma pack(pop)
  static_assert(sizeof(PipelineDescription) == 60);

  // Fields of the state words and the blend words.
  struct StateA {
    static constexpr uint32_t kGeometryShift = 0, kTopologyShift = 2, kRestart = 1u << 5,
                              kTessellationModeShift = 6, kDepthClamp = 1u << 8,
                              kPolygonModeShift = 9, kCullFront = 1u << 11, kCullBack = 1u << 12,
                              kFrontFaceClockwise = 1u << 13, kRasterizerDiscard = 1u << 14,
                              kDepthWrite = 1u << 15, kDepthCompareShift = 16,
                              kStencilTest = 1u << 19, kFrontFailShift = 20, kFrontPassShift = 23,
                              kFrontDepthFailShift = 26, kFrontCompareShift = 29;
  };
  struct StateB {
    static constexpr uint32_t kBackFailShift = 0, kBackPassShift = 3, kBackDepthFailShift = 6,
                              kBackCompareShift = 9, kSampleRateShading = 1u << 12,
                              kFloat24Marker = 1u << 13;
  };
  static constexpr uint32_t kBlendOff = 0x801;
  static constexpr uint32_t kBlendWriteMaskShift = 22;

  // The value of the pipeline map. The creation threads replace the pipeline; they store the
  // provider and the placeholder flag first and publish the pipeline last (release), and a
  // reader loads the pipeline first (acquire), so a non-null pipeline comes with its provider.
  struct Pipeline {
    std::atomic<VkPipeline> pipeline{VK_NULL_HANDLE};
    std::atomic<const PipelineLayoutProvider*> pipeline_layout{nullptr};
    // The current pipeline uses the placeholder fragment shader.
    std::atomic<bool> is_placeholder{false};

    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
  };

  // XXH3-64 (seed 0) of the 60 bytes, equal to XXH3_64bits over them, computed from the seven
  // aligned 8-byte words and the last 4-byte word: the general routine loads 8 bytes at offsets
  // 28, 36, 44 and 52, each across two of the stores that just built the description, and such a
  // load waits until both stores reach the cache.
  struct PipelineDescriptionHasher {
    size_t operator()(const PipelineDescription& description) const {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&description);
      uint64_t w[7];
      std::memcpy(w, bytes, sizeof(w));
      uint32_t last;
      std::memcpy(&last, bytes + 56, 4);
      // XXH3's 17-to-128-byte path for 60 bytes: input pairs at 0, 44, 16 and 28 with secret words
      // 0, 16, 32 and 48.
      auto mix = [](uint64_t low, uint64_t high, uint64_t secret_low, uint64_t secret_high) {
        const unsigned __int128 product =
            (unsigned __int128)(low ^ secret_low) * (unsigned __int128)(high ^ secret_high);
        return uint64_t(product) ^ uint64_t(product >> 64);
      };
      uint64_t acc = 60 * 0x9E3779B185EBCA87ull;
      acc += mix(w[2], w[3], kXxh3Secret[4], kXxh3Secret[5]);
      acc += mix(w[3] >> 32 | w[4] << 32, w[4] >> 32 | w[5] << 32, kXxh3Secret[6], kXxh3Secret[7]);
      acc += mix(w[0], w[1], kXxh3Secret[0], kXxh3Secret[1]);
      acc += mix(w[5] >> 32 | w[6] << 32, w[6] >> 32 | uint64_t(last) << 32, kXxh3Secret[2],
                 kXxh3Secret[3]);
      acc ^= acc >> 37;
      acc *= 0x165667919E3779F9ull;
      acc ^= acc >> 32;
      return size_t(acc);
    }

   private:
    // The first 64 bytes of XXH3's default secret as little-endian words.
    static constexpr uint64_t kXxh3Secret[8] = {
        0xBE4BA423396CFEB8ull, 0x1CAD21F72C81017Cull, 0xDB979083E96DD4DEull, 0x1F67B3B7A4A44072ull,
        0x78E5C0CC4EE679CBull, 0x2172FFCC7DD05A82ull, 0x8E2443F7744608B8ull, 0x4C263A81E69035E0ull};
  };
  using PipelineMap = std::unordered_map<PipelineDescription, Pipeline, PipelineDescriptionHasher>;
  using PipelineMapEntry = std::pair<const PipelineDescription, Pipeline>;

  // What a description resolves to before a pipeline is created.
  struct PipelineCreationArguments {
    // 0-3, higher first (0 outside asynchronous creation).
    uint8_t priority = 0;
    PipelineMapEntry* pipeline = nullptr;
    const PipelineLayoutProvider* pipeline_layout = nullptr;
    VulkanShader::VulkanTranslation* vertex_shader = nullptr;
    // Null without a pixel shader and for a placeholder.
    VulkanShader::VulkanTranslation* pixel_shader = nullptr;
    VkShaderModule tessellation_vertex_shader = VK_NULL_HANDLE;
    VkShaderModule tessellation_control_shader = VK_NULL_HANDLE;
    uint32_t patch_control_points = 0;
    VkShaderModule geometry_shader = VK_NULL_HANDLE;
    // Null with dynamic rendering.
    VkRenderPass render_pass = VK_NULL_HANDLE;
  };

  // `guest_shader_vertex_stages`: the stages translated vertex shaders may run in (tessellation
  // evaluation only when the device has tessellation shaders).
  VulkanPipelineCache(VulkanCommandProcessorServices& command_processor,
                      const RegisterFile& register_file,
                      VulkanRenderTargetCache& render_target_cache,
                      VkShaderStageFlags guest_shader_vertex_stages);
  ~VulkanPipelineCache();
  VulkanPipelineCache(const VulkanPipelineCache&) = delete;
  VulkanPipelineCache& operator=(const VulkanPipelineCache&) = delete;

  // Set-up and tear-down.
  // The translator, the fixed depth-only fragment shaders of the render target path, the
  // placeholder fragment shader and the creation threads. False (logged) when a fixed shader of
  // the path cannot be made; the placeholder and the threads are optional.
  bool Initialize();
  // Stops the creation threads and the storage, and destroys every object; safe more than once.
  void Shutdown();

  // Shaders.
  // The shader of the microcode (its XXH3-64 as it lies in guest memory), made on first use; a
  // known hash returns its shader whatever `type` says.
  VulkanShader* LoadShader(Shader::Type type, const uint32_t* host_address, uint32_t dword_count);
  VulkanShader* LoadShaderWithHash(Shader::Type type, const uint32_t* host_address,
                                   uint32_t dword_count, uint64_t data_hash);
  uint64_t BuildVertexShaderModification(const Shader& shader,
                                         HostVertexShaderType host_vertex_shader_type,
                                         uint32_t interpolator_mask, bool param_gen_used) const;
  // `param_gen_pos`: the interpolator of the parameter generation, or -1.
  uint64_t BuildPixelShaderModification(const Shader& shader, uint32_t interpolator_mask,
                                        int32_t param_gen_pos,
                                        uint32_t normalized_depth_control) const;
  // Analyses and translates what was not attempted yet; true when both are valid.
  bool EnsureShadersTranslated(VulkanShader::VulkanTranslation* vertex_shader,
                               VulkanShader::VulkanTranslation* pixel_shader);
  // The translation and its module, and once per shader its texture binding layout id. Any
  // thread that creates pipelines, one translator per thread.
  bool TranslateAnalyzedShader(SpirvShaderTranslator& translator,
                               VulkanShader::VulkanTranslation& translation);

  // Descriptions.
  // The description of the current draw; false (with `description_out` unchanged) for a
  // primitive that has none.
  bool GetCurrentStateDescription(const VulkanShader::VulkanTranslation* vertex_shader,
                                  const VulkanShader::VulkanTranslation* pixel_shader,
                                  const PrimitiveProcessingResult& primitive_processing_result,
                                  uint32_t normalized_depth_control, uint32_t normalized_color_mask,
                                  uint32_t render_pass_key,
                                  PipelineDescription& description_out) const;
  // Whether the device can create the description at all (stored descriptions are filtered by it
  // too).
  bool IsPipelineDescriptionSupported(const PipelineDescription& description) const;
  // The blend word of one colour render target from its RB_BLENDCONTROL and 4-bit write mask.
  uint32_t BuildRenderTargetBlendState(uint32_t blend_control, uint32_t write_mask) const;

  // Per-draw lookup and creation.
  bool ConfigurePipeline(VulkanShader::VulkanTranslation* vertex_shader,
                         VulkanShader::VulkanTranslation* pixel_shader,
                         const PrimitiveProcessingResult& primitive_processing_result,
                         uint32_t normalized_depth_control, uint32_t normalized_color_mask,
                         uint32_t render_pass_key, VkPipeline& pipeline_out,
                         const PipelineLayoutProvider*& pipeline_layout_out,
                         const Pipeline** pipeline_record_out = nullptr);
  // Null record: null, null, false.
  static void GetPipelineAndLayout(const Pipeline* pipeline_record, VkPipeline& pipeline_out,
                                   const PipelineLayoutProvider*& pipeline_layout_out,
                                   bool* is_placeholder_out = nullptr);
  bool TryGetPipelineCreationArgumentsForDescription(const PipelineDescription& description,
                                                     PipelineMapEntry* pipeline,
                                                     PipelineCreationArguments& arguments_out,
                                                     bool for_placeholder);
  // Also on the creation and storage load threads, for different entries at once.
  bool EnsurePipelineCreated(const PipelineCreationArguments& arguments,
                             VkShaderModule placeholder_fragment_shader = VK_NULL_HANDLE);
  // Destroys the retired placeholders whose submission completed (every one with `all`).
  void RetirePipelines(bool all);

  // Asynchronous creation.
  // After every submission the command processor ends: the storage flush requests, the final
  // pipelines queued so far (outside a storage load) and the retirement.
  void EndSubmission();
  bool HasPendingAsyncPipelines() const;
  // The creation thread count for a setting value and a host's logical processor count (0: not
  // reported).
  static uint32_t GetPipelineCreationThreadCount(int32_t setting, uint32_t logical_processors);
  // 0-3: colour target 0 written and visible, another visible target, depth written, else.
  static uint8_t GetPipelinePriority(const Shader* pixel_shader, uint32_t normalized_color_mask);

  // Storage.
  // Opens (or starts) the title's two files under `cache_root`/shaders/shareable, loads their
  // shaders and creates their pipelines, then starts the writer. Storage stays off (logged) when
  // a file cannot be used.
  void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id,
                               bool blocking);
  void ShutdownShaderStorage();

  // Generated stages.
  VkShaderModule GetTessellationVertexShader(bool adaptive);
  VkShaderModule GetTessellationControlShader(HostVertexShaderType host_vertex_shader_type,
                                              uint32_t tessellation_mode);
  static uint32_t GetTessellationPatchControlPoints(HostVertexShaderType host_vertex_shader_type,
                                                    uint32_t tessellation_mode);
  // False when the draw needs no geometry shader.
  static bool ComputeGeometryShaderKey(uint32_t geometry_type, uint64_t vertex_modification,
                                       uint64_t pixel_modification, uint32_t& key_out);
  VkShaderModule GetGeometryShader(uint32_t key);

  // Queries.
  VulkanCommandProcessorServices& command_processor() const {
    return command_processor_;
  }
  VulkanRenderTargetCache& render_target_cache() const {
    return render_target_cache_;
  }
  VkShaderModule placeholder_fragment_shader() const {
    return placeholder_fragment_shader_;
  }
  size_t pipeline_count() const {
    return pipelines_.size();
  }
  size_t shader_count() const {
    return shaders_.size();
  }
  size_t texture_binding_layout_count() const;
  uint32_t creation_thread_count() const {
    return uint32_t(creation_threads_.size());
  }
  // Map lookups of ConfigurePipeline, for the shortcut's tests.
  uint64_t pipeline_map_lookup_count() const {
    return pipeline_map_lookup_count_;
  }

  // Tests: while held, the creation threads take nothing from the queue (`EndSubmission` still
  // drains it on its own thread).
  void SetCreationThreadsHeldForTesting(bool held);

 private:
  // The shader map's key is the microcode hash itself.
  struct ShaderHashIdentity {
    size_t operator()(uint64_t hash) const { return size_t(hash); }
  };

  // Orders the creation heap: the highest priority on top.
  struct CreationQueueLess {
    bool operator()(const PipelineCreationArguments& a, const PipelineCreationArguments& b) const {
      return a.priority < b.priority;
    }
  };

  // The 60 bytes of a description from its fields, as seven 8-byte stores and one 4-byte store.
  static void StoreDescription(PipelineDescription& description, uint64_t vertex_hash,
                               uint64_t vertex_modification, uint64_t pixel_hash,
                               uint64_t pixel_modification, uint32_t render_pass_key,
                               uint32_t state_a, uint32_t state_b, uint32_t blend_0,
                               uint32_t blend_1, uint32_t blend_2, uint32_t blend_3);

  // Creation threads.
  // The fragment shader that discards everything, for placeholders; null (logged) when it
  // cannot be made.
  void CreatePlaceholderFragmentShader();
  void PipelineWorkerMain(uint32_t thread_index);
  // Creates each queued final pipeline on the calling thread, highest priority first.
  void DrainCreationQueue();
  // The final creation of one queued argument and what its failure leaves in the entry.
  void CreateQueuedPipeline(const PipelineCreationArguments& arguments);
  void StartCreationThreads();
  void ShutdownCreationThreads();

  VulkanCommandProcessorServices& command_processor_;
  const RegisterFile& register_file_;
  VulkanRenderTargetCache& render_target_cache_;
  VkShaderStageFlags guest_shader_vertex_stages_;
  // The device's features that every description reads, taken once.
  bool depth_clamp_ = false;
  bool fill_mode_non_solid_ = false;
  uint8_t blend_color_factors_[32] = {};

  std::unique_ptr<SpirvShaderTranslator> shader_translator_;
  StringBuffer ucode_disasm_buffer_;
  std::unordered_map<uint64_t, std::unique_ptr<VulkanShader>, ShaderHashIdentity> shaders_;

  // Texture binding layouts: the pool of binding words, and per XXH3-64 of a list its place in
  // the pool and its id (1-based, in order of first appearance). Translating threads register
  // under the mutex, which also orders each shader's flag before its stored id.
  struct TextureBindingLayout {
    size_t word_offset;
    size_t word_count;
    uint32_t id;
  };
  mutable std::mutex texture_binding_layouts_mutex_;
  std::vector<uint32_t> texture_binding_layout_words_;
  std::unordered_multimap<uint64_t, TextureBindingLayout, ShaderHashIdentity>
      texture_binding_layouts_;

  // Fixed fragment shaders: the interlock path's depth/stencil-only one, the float24 depth-only
  // ones of the host path (by float24 rounding), and the placeholder.
  VkShaderModule depth_only_fragment_shader_fsi_ = VK_NULL_HANDLE;
  VkShaderModule depth_only_fragment_shaders_float24_[2] = {};
  VkShaderModule placeholder_fragment_shader_ = VK_NULL_HANDLE;

  // Pipeline map.
  // The map owns the entries (its nodes never move); lookups go through an index of their hashes
  // and addresses, open addressing over a power-of-two table probed linearly and at most half
  // full, so a hit takes no division and no walk of a bucket list. Every insertion and removal
  // goes through these three, which keep both in step.
  struct PipelineIndexSlot {
    uint64_t hash = 0;
    PipelineMapEntry* entry = nullptr;  // null: empty
  };
  PipelineMapEntry* FindPipeline(const PipelineDescription& description, uint64_t hash) const;
  // The entry and whether it was made now.
  std::pair<PipelineMapEntry*, bool> InsertPipeline(const PipelineDescription& description,
                                                    uint64_t hash);
  void ErasePipeline(PipelineMapEntry* entry, uint64_t hash);
  // The miss of ConfigurePipeline: a new entry, its pipeline created or queued behind a
  // placeholder.
  bool ConfigureNewPipeline(const PipelineDescription& description, uint64_t hash,
                            VulkanShader::VulkanTranslation* pixel_shader,
                            uint32_t normalized_color_mask, PipelineMapEntry*& entry_out);

  PipelineMap pipelines_;
  std::vector<PipelineIndexSlot> pipeline_index_;
  PipelineMapEntry* last_pipeline_ = nullptr;
  uint64_t pipeline_map_lookup_count_ = 0;

  // Placeholders replaced by final pipelines, with the submission current at the replacement.
  std::mutex retire_mutex_;
  std::deque<std::pair<uint64_t, VkPipeline>> pipelines_to_retire_;

  // Asynchronous creation, under the creation mutex.
  mutable std::mutex creation_mutex_;
  std::condition_variable creation_cv_;
  std::vector<PipelineCreationArguments> creation_queue_;  // a max-heap by priority
  uint64_t creation_in_flight_ = 0;
  bool creation_loading_ = false;
  bool creation_waiting_ = false;
  bool creation_held_for_testing_ = false;
  // A thread whose index is not below the limit exits.
  uint64_t creation_run_limit_ = UINT64_MAX;
  std::unique_ptr<thread::Event> creation_idle_event_;
  std::vector<std::unique_ptr<thread::Thread>> creation_threads_;

  // Storage files and their writer (vulkan_pipeline_cache_storage.cc); off until
  // InitializeShaderStorage succeeds, and every queueing call does nothing while off.
  PipelineStorage storage_;

  // Generated stages: built on first use, a failure kept as null.
  struct TessellationVertexShader {
    bool made = false;
    VkShaderModule module = VK_NULL_HANDLE;
  };
  TessellationVertexShader tessellation_vertex_shaders_[2];  // indexed, adaptive
  struct Fnv1a32Hasher {
    size_t operator()(uint32_t key) const;
  };
  // (tessellation mode << 4) | host vertex shader type.
  std::unordered_map<uint32_t, VkShaderModule, Fnv1a32Hasher> tessellation_control_shaders_;
  std::unordered_map<uint32_t, VkShaderModule, Fnv1a32Hasher> geometry_shaders_;
};

}  // namespace qov::graphics::vulkan
