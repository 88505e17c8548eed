#pragma once

// The pipeline cache's two storage files per title, kept between runs: the guest shaders'
// microcode ("{title}.xsh") and the 60-byte descriptions of every pipeline created
// ("{title}.{fsi|fbo}.vk.xpso"). Opening reads, checks and cuts both files and hands the cache
// what they hold; afterwards a writer thread appends every new shader and description.
//
// Pipeline file (little-endian): u32 magic "QVPS", u32 path flag (1 interlock, 0 host render
// targets), u32 version, then 68-byte records: u64 XXH3-64 (seed 0) of the 60 description bytes
// that follow. Shader file: u32 magic "QVSH", u32 version, then records: u64 XXH3-64 of the
// microcode bytes, u32 with the type in bit 31 and the dword count in bits 0-30, then the
// microcode in guest (big-endian) byte order.
//
// Both files are outside input: whatever they hold, a record is used only when its check value
// matches, a shader record never asks for more bytes than the file has left, and nothing here
// throws.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/threading.h"
#include "graphics/pipeline/shader/shader.h"

namespace qov::graphics::vulkan {

inline constexpr uint32_t kPipelineStorageMagic = 0x53505651;  // "QVPS"
inline constexpr uint32_t kPipelineStorageVersion = 0x26092620;
inline constexpr uint32_t kShaderStorageMagic = 0x48535651;  // "QVSH"
inline constexpr uint32_t kShaderStorageVersion = 0x19122020;
inline constexpr size_t kPipelineStorageHeaderSize = 12;
inline constexpr size_t kShaderStorageHeaderSize = 8;
inline constexpr size_t kStoredPipelineDescriptionSize = 60;
inline constexpr size_t kPipelineStorageRecordSize = 8 + kStoredPipelineDescriptionSize;
inline constexpr size_t kShaderStorageRecordHeaderSize = 12;

// A pipeline description's bytes exactly as in memory.
using StoredPipelineDescription = std::array<uint8_t, kStoredPipelineDescriptionSize>;

// "shaders/shareable" under the storage root.
std::filesystem::path ShaderStorageFolder(const std::filesystem::path& root);
// "{:08X}.fsi.vk.xpso" or "{:08X}.fbo.vk.xpso".
std::filesystem::path PipelineStorageFileName(uint32_t title_id, bool interlock_path);
// "{:08X}.xsh".
std::filesystem::path ShaderStorageFileName(uint32_t title_id);

// Runs `create(i)` for every i below `count` on `thread_count` threads named "Vulkan Pipelines"
// (4 MiB stacks), each taking the next unclaimed index, and waits for all of them; with one
// thread (or one item) the loop runs on the calling thread. Returns how many calls returned true.
// Threads the host refuses are made up for by the others.
uint32_t RunPipelineLoadThreads(size_t count, uint32_t thread_count,
                                const std::function<bool(size_t index)>& create);

class PipelineStorage {
 public:
  struct Hooks {
    // False for a description this device cannot create; it is left in the file but not handed
    // back.
    std::function<bool(const StoredPipelineDescription& description)> is_supported;
    // Makes (or finds) the shader of a verified record: microcode in guest byte order, its XXH3-64.
    // May return null.
    std::function<Shader*(Shader::Type type, const uint32_t* guest_dwords, uint32_t dword_count,
                          uint64_t hash)>
        load_shader;
  };

  struct LoadResult {
    // The verified, supported descriptions in file order.
    std::vector<StoredPipelineDescription> kept;
    uint32_t unsupported = 0;
    uint32_t corrupted = 0;
    // Shaders that were not yet marked with this storage generation.
    uint32_t shaders_loaded = 0;
  };

  PipelineStorage() = default;
  ~PipelineStorage() { Close(); }
  PipelineStorage(const PipelineStorage&) = delete;
  PipelineStorage& operator=(const PipelineStorage&) = delete;

  // Closes what was open, makes the folder, opens both files and reads them: the pipeline file's
  // verified records are checked for support, the shader file's verified records are loaded
  // through the hooks and its damaged tail (or a bad header) is cut away. False, with storage
  // off and the reason logged, when the folder or a file cannot be made. The pipeline file is
  // only cut in `StartWriting`, so that a load that ends early keeps its records.
  bool Open(const std::filesystem::path& root, uint32_t title_id, bool interlock_path,
            const Hooks& hooks, LoadResult& result);
  // Cuts the pipeline file to its verified records (or writes a fresh header when its header was
  // bad), moves both files to their end and starts the writer thread.
  void StartWriting();
  // Stops the writer after it has written everything still queued, flushes and closes both files.
  void Close();

  bool is_open() const { return pipeline_file_ != nullptr; }
  uint32_t generation() const { return generation_; }
  const std::filesystem::path& pipeline_path() const { return pipeline_path_; }
  const std::filesystem::path& shader_path() const { return shader_path_; }

  // GPU thread. Queues the shader unless it was already written in this generation (it is marked
  // at once, so each shader is queued once per generation). Nothing happens while storage is off.
  void QueueShader(Shader& shader) {
    if (shader_file_ && shader.ucode_storage_index() != generation_) {
      QueueUnwrittenShader(shader);
    }
  }
  // GPU thread. Queues one description, its check value computed now.
  void QueueDescription(const StoredPipelineDescription& description);
  // GPU thread, at a submission end: what was queued since the last call is flushed to the files
  // once written.
  void RequestFlushes();

  // The "Loaded ... from storage" line.
  void LogLoad(uint32_t pipelines_created, uint32_t shaders_loaded, double elapsed_ms) const;

 private:
  using Record = std::array<uint8_t, kPipelineStorageRecordSize>;
  static_assert(sizeof(Record) == kPipelineStorageRecordSize);

  void QueueUnwrittenShader(Shader& shader);
  void ReadPipelineFile(const Hooks& hooks, LoadResult& result);
  void ReadShaderFile(const Hooks& hooks, LoadResult& result);
  void WriterThreadMain();

  FILE* pipeline_file_ = nullptr;
  FILE* shader_file_ = nullptr;
  std::filesystem::path pipeline_path_;
  std::filesystem::path shader_path_;
  bool interlock_path_ = false;
  // Set by Open for StartWriting: whether the pipeline file's header was good, and the length of
  // its records whose check value matched.
  bool pipeline_header_valid_ = false;
  uint64_t pipeline_verified_length_ = 0;
  // Incremented each time the shader file is opened; a shader whose mark differs has not been
  // written in this generation (the shader's initial mark, 0xFFFFFFFF, is never one).
  uint32_t generation_ = 0xFFFFFFFF;
  bool shader_pending_ = false;
  bool pipeline_pending_ = false;

  std::mutex writer_mutex_;
  std::condition_variable writer_condition_;
  std::deque<const Shader*> shader_queue_;
  // Contiguous, so that the writer takes a batch and writes it at once.
  std::vector<Record> pipeline_queue_;
  bool flush_shaders_ = false;
  bool flush_pipelines_ = false;
  bool writer_exit_ = false;
  std::unique_ptr<qov::thread::Thread> writer_thread_;
};

}  // namespace qov::graphics::vulkan
