/*
 * Keeps a title's shaders and pipeline descriptions on disk between runs. Open reads both files
 * and hands back what verifies, StartWriting prepares the files for appending and starts one
 * writer thread, and the queue methods pass new records to that thread until Close drains and
 * joins it. The files are used by the opening thread before the writer starts and after it is
 * joined, and by the writer in between, so they need no lock. Only the queues, the flush flags and
 * the exit flag are shared, under writer_mutex_.
 */
#include "graphics/vulkan/vulkan_pipeline_storage.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <system_error>

#include "core/filesystem.h"
#include "core/logging.h"

namespace qov::graphics::vulkan {

static_assert(std::endian::native == std::endian::little,
              "the storage files are little-endian and written from memory");

namespace {

// Used for the pipeline load threads as well as the storage writer.
constexpr uint64_t kStorageThreadStackSize = 4 * 1024 * 1024;
constexpr uint32_t kShaderRecordPixelBit = 0x80000000u;
constexpr uint32_t kShaderRecordCountMask = 0x7FFFFFFFu;

// The bytes are copied rather than read through a cast pointer, because a position in a byte array
// need not be aligned for a wider integer.
uint32_t LoadU32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

uint64_t LoadU64(const uint8_t* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

void StoreU32(uint8_t* bytes, uint32_t value) {
  std::memcpy(bytes, &value, sizeof(value));
}

// The file's length, or -1; the position is left at the end.
int64_t FileSize(FILE* file) {
  // Callers that go on reading must seek back first, since measuring moves the position.
  if (!qov::filesystem::Seek(file, 0, SEEK_END)) {
    return -1;
  }
  return qov::filesystem::Tell(file);
}

// Empties the file and writes `header`; write errors show up at the next start as a bad header.
void ReplaceWithHeader(FILE* file, const uint8_t* header, size_t size) {
  qov::filesystem::TruncateStream(file, 0);
  std::fwrite(header, 1, size, file);
  std::fflush(file);
}

}  // namespace

// Both storage files live here, so Open has a single folder to create.
std::filesystem::path ShaderStorageFolder(const std::filesystem::path& root) {
  return root / "shaders" / "shareable";
}

// The render target path is part of the name, so each path keeps its own list of descriptions.
// Title 0x1234 gives 00001234.fsi.vk.xpso with the interlock path and 00001234.fbo.vk.xpso without
// it.
std::filesystem::path PipelineStorageFileName(uint32_t title_id, bool interlock_path) {
  return fmt::format("{:08X}.{}.vk.xpso", title_id, interlock_path ? "fsi" : "fbo");
}

// The name carries no render target path: both pipeline files of a title share one set of guest
// shaders.
std::filesystem::path ShaderStorageFileName(uint32_t title_id) {
  return fmt::format("{:08X}.xsh", title_id);
}

// The callback can run on several threads at once and in no fixed order of completion, so it must
// tolerate concurrent calls for different indices.
uint32_t RunPipelineLoadThreads(size_t count, uint32_t thread_count,
                                const std::function<bool(size_t index)>& create) {
  std::atomic<size_t> next{0};
  std::atomic<uint32_t> created{0};
  auto loop = [&] {
    for (;;) {
      // Relaxed order is enough, because the counter only has to give every claim a different
      // index. Each loop ends on a claim at or past count, so the counter finishes above count.
      const size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) {
        return;
      }
      if (create(index)) {
        created.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  // More threads than items would find nothing to claim: 3 items with 8 allowed threads start 3. A
  // thread_count of 0 falls into the branch below and runs on the caller.
  const size_t threads = std::min<size_t>(count, thread_count);
  if (threads <= 1) {
    loop();
    return created.load();
  }
  std::vector<std::unique_ptr<qov::thread::Thread>> workers;
  workers.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    qov::thread::Thread::CreationParameters params;
    params.stack_size = kStorageThreadStackSize;
    params.name = "Vulkan Pipelines";
    // The loop refers to this function's local counters and to the callback, so the function must
    // not return before every started worker has ended.
    std::unique_ptr<qov::thread::Thread> worker = qov::thread::Thread::Create(params, loop);
    if (worker) {
      workers.push_back(std::move(worker));
    }
  }
  if (workers.empty()) {
    // The host gave no thread at all: the indices are still all claimed here.
    loop();
  }
  for (const auto& worker : workers) {
    qov::thread::Wait(worker.get(), false);
  }
  return created.load();
}

bool PipelineStorage::Open(const std::filesystem::path& root, uint32_t title_id,
                           bool interlock_path, const Hooks& hooks, LoadResult& result) {
  // The previous title's queue is written out and its files closed before any member is pointed at
  // the new ones.
  Close();
  result = LoadResult();

  // An unusable folder (a path component that is a file, no permission) turns storage off like
  // a file that does not open: the error forms never throw.
  const std::filesystem::path folder = ShaderStorageFolder(root);
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(folder, error);
  // The missing folder is tested before the error code, because looking up a path that does not
  // exist can set an error too. A path that exists but is not a folder passes here and is caught
  // when the files fail to open.
  if (status.type() == std::filesystem::file_type::not_found) {
    // False without an error is a folder that someone else made meanwhile.
    error.clear();
    std::filesystem::create_directories(folder, error);
    if (error) {
      QOV_LOG_ERROR(kLogGpu,
                    "Failed to create the shareable shader storage directory, persistent shader "
                    "storage will be disabled: {} ({})",
                    qov::filesystem::PathToUtf8(folder), error.message());
      return false;
    }
  } else if (error) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to query the shareable shader storage directory, persistent shader "
                  "storage will be disabled: {} ({})",
                  qov::filesystem::PathToUtf8(folder), error.message());
    return false;
  }

  // Stored before the pipeline file is read, as the header check compares against it and
  // StartWriting puts it into a fresh header.
  interlock_path_ = interlock_path;
  pipeline_path_ = folder / PipelineStorageFileName(title_id, interlock_path);
  shader_path_ = folder / ShaderStorageFileName(title_id);

  pipeline_file_ = qov::filesystem::OpenFile(pipeline_path_, "a+b");
  if (!pipeline_file_) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to open the Vulkan pipeline description storage file for writing, "
                  "persistent shader storage will be disabled: {}",
                  qov::filesystem::PathToUtf8(pipeline_path_));
    return false;
  }
  pipeline_pending_ = false;
  ReadPipelineFile(hooks, result);

  shader_file_ = qov::filesystem::OpenFile(shader_path_, "a+b");
  if (!shader_file_) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to open the guest shader storage file for writing, persistent shader "
                  "storage will be disabled: {}",
                  qov::filesystem::PathToUtf8(shader_path_));
    std::fclose(pipeline_file_);
    pipeline_file_ = nullptr;
    // Drops the descriptions already read from the pipeline file, so a failed Open hands back
    // nothing.
    result = LoadResult();
    return false;
  }
  // The generation must move on before the shader file is read, because reading marks each loaded
  // shader with it. It starts at 0xFFFFFFFF, so the first increment wraps to 0.
  if (++generation_ == 0xFFFFFFFF) {
    // The mark of a shader never stored.
    ++generation_;
  }
  shader_pending_ = false;
  ReadShaderFile(hooks, result);
  return true;
}

void PipelineStorage::ReadPipelineFile(const Hooks& hooks, LoadResult& result) {
  // These defaults stand for a file without a usable header, which includes one just created and
  // still empty. StartWriting then replaces the whole content.
  pipeline_header_valid_ = false;
  pipeline_verified_length_ = 0;
  uint8_t header[kPipelineStorageHeaderSize];
  if (!qov::filesystem::Seek(pipeline_file_, 0, SEEK_SET) ||
      std::fread(header, 1, sizeof(header), pipeline_file_) != sizeof(header) ||
      LoadU32(header) != kPipelineStorageMagic ||
      LoadU32(header + 4) != (interlock_path_ ? 1u : 0u) ||
      LoadU32(header + 8) != kPipelineStorageVersion) {
    return;
  }
  pipeline_header_valid_ = true;
  pipeline_verified_length_ = kPipelineStorageHeaderSize;
  // A failed size query gives -1 and takes the early return too. The verified length is then just
  // the header, so a lone partial record is cut later.
  const int64_t size = FileSize(pipeline_file_);
  if (size < int64_t(kPipelineStorageHeaderSize + kPipelineStorageRecordSize) ||
      !qov::filesystem::Seek(pipeline_file_, kPipelineStorageHeaderSize, SEEK_SET)) {
    return;
  }
  // The division leaves out a partly written last record. A file of 178 bytes has 166 after the
  // header, which is 2 whole records of 68 and 30 bytes that are ignored.
  const size_t record_count =
      size_t(size - kPipelineStorageHeaderSize) / kPipelineStorageRecordSize;
  std::vector<Record> records(record_count);
  const size_t read =
      std::fread(records.data(), kPipelineStorageRecordSize, record_count, pipeline_file_);
  size_t verified = 0;
  // Stops at the first record whose check value differs; nothing behind it is used, even if it
  // would match. An unsupported record still counts as verified, so it lies within the length that
  // StartWriting keeps.
  for (; verified < read; ++verified) {
    const Record& record = records[verified];
    StoredPipelineDescription description;
    std::memcpy(description.data(), record.data() + 8, description.size());
    if (XXH3_64bits(description.data(), description.size()) != LoadU64(record.data())) {
      break;
    }
    if (hooks.is_supported && !hooks.is_supported(description)) {
      ++result.unsupported;
      continue;
    }
    result.kept.push_back(description);
  }
  // Counts the bad record and all those read after it. With 10 records and the fourth one bad,
  // verified is 3, corrupted is 7 and the kept length is 12 + 3 * 68 = 216 bytes.
  result.corrupted = uint32_t(read - verified);
  pipeline_verified_length_ = kPipelineStorageHeaderSize + kPipelineStorageRecordSize * verified;
  if (result.unsupported || result.corrupted) {
    QOV_LOG_INFO(kLogGpu,
                 "VulkanPipelineCache: Pipeline storage filtering kept {} descriptions (skipped {} "
                 "unsupported, {} corrupted)",
                 result.kept.size(), result.unsupported, result.corrupted);
  }
}

// Reads records one after another until one is incomplete or fails its check, then cuts the file
// there. Unlike the pipeline file, this file is repaired during Open.
void PipelineStorage::ReadShaderFile(const Hooks& hooks, LoadResult& result) {
  uint8_t header[kShaderStorageHeaderSize];
  if (!qov::filesystem::Seek(shader_file_, 0, SEEK_SET) ||
      std::fread(header, 1, sizeof(header), shader_file_) != sizeof(header) ||
      LoadU32(header) != kShaderStorageMagic || LoadU32(header + 4) != kShaderStorageVersion) {
    StoreU32(header, kShaderStorageMagic);
    StoreU32(header + 4, kShaderStorageVersion);
    ReplaceWithHeader(shader_file_, header, sizeof(header));
    return;
  }
  const int64_t size = FileSize(shader_file_);
  // Position is the end of the last good record. It moves only after a record has verified, so it
  // is also the length to keep.
  uint64_t position = kShaderStorageHeaderSize;
  std::vector<uint32_t> dwords;
  if (size >= 0 && qov::filesystem::Seek(shader_file_, int64_t(position), SEEK_SET)) {
    for (;;) {
      uint8_t record[kShaderStorageRecordHeaderSize];
      if (std::fread(record, 1, sizeof(record), shader_file_) != sizeof(record)) {
        break;
      }
      const uint64_t check = LoadU64(record);
      const uint32_t type_and_count = LoadU32(record + 8);
      const uint32_t dword_count = type_and_count & kShaderRecordCountMask;
      // The count comes from the file: a record that claims more than the file still holds is
      // the torn (or damaged) tail, whatever its check value would say.
      const uint64_t record_size = kShaderStorageRecordHeaderSize + uint64_t(dword_count) * 4;
      // The subtraction cannot wrap, because position never passes size. The size is worked out in
      // 64 bits: the largest count, 0x7FFFFFFF, asks for 8589934600 bytes, which would not fit in
      // 32. The test comes before the resize, so a damaged count cannot cause a huge allocation.
      if (record_size > uint64_t(size) - position) {
        break;
      }
      dwords.resize(dword_count);
      if (dword_count && std::fread(dwords.data(), 4, dword_count, shader_file_) != dword_count) {
        break;
      }
      // The check covers the microcode only, not the type and count. It is also the hash passed to
      // the load hook.
      if (XXH3_64bits(dwords.data(), size_t(dword_count) * 4) != check) {
        break;
      }
      const Shader::Type type =
          (type_and_count & kShaderRecordPixelBit) ? Shader::Type::kPixel : Shader::Type::kVertex;
      // Advanced before the hook runs, so a verified record stays in the file even when the hook
      // returns null.
      position += record_size;
      Shader* shader =
          hooks.load_shader ? hooks.load_shader(type, dwords.data(), dword_count, check) : nullptr;
      // The mark keeps QueueShader from appending a shader that the file already holds. It also
      // means a shader that occurs twice in the file is counted once.
      if (shader && shader->ucode_storage_index() != generation_) {
        shader->set_ucode_storage_index(generation_);
        ++result.shaders_loaded;
      }
    }
  }
  if (size >= 0) {
    // New records are appended directly behind the last good one; behind a damaged record the next
    // read would never reach them.
    qov::filesystem::TruncateStream(shader_file_, position);
  }
}

void PipelineStorage::StartWriting() {
  if (!is_open()) {
    return;
  }
  // Reading stops at the first bad record, so the tail has to go before anything is appended.
  if (pipeline_header_valid_) {
    qov::filesystem::TruncateStream(pipeline_file_, pipeline_verified_length_);
  } else {
    uint8_t header[kPipelineStorageHeaderSize];
    StoreU32(header, kPipelineStorageMagic);
    StoreU32(header + 4, interlock_path_ ? 1u : 0u);
    StoreU32(header + 8, kPipelineStorageVersion);
    ReplaceWithHeader(pipeline_file_, header, sizeof(header));
  }
  // The C library requires a positioning call between reading from a stream and writing to it.
  qov::filesystem::Seek(pipeline_file_, 0, SEEK_END);
  qov::filesystem::Seek(shader_file_, 0, SEEK_END);
  {
    // The exit flag is still set from an earlier Close that stopped a writer. Left set, it would
    // make the new thread end as soon as it found both queues empty.
    std::lock_guard lock(writer_mutex_);
    flush_shaders_ = false;
    flush_pipelines_ = false;
    writer_exit_ = false;
  }
  qov::thread::Thread::CreationParameters params;
  params.stack_size = kStorageThreadStackSize;
  params.name = "Vulkan Storage writer";
  writer_thread_ = qov::thread::Thread::Create(params, [this] { WriterThreadMain(); });
  if (!writer_thread_) {
    // Nothing would ever take from the queues: storage goes off rather than filling memory.
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to start the Vulkan storage writer thread, persistent shader storage "
                  "will be disabled");
    Close();
  }
}

// Can be called repeatedly and in any state: Open, the destructor and a failed StartWriting all
// rely on it.
void PipelineStorage::Close() {
  if (writer_thread_) {
    {
      std::lock_guard lock(writer_mutex_);
      writer_exit_ = true;
    }
    writer_condition_.notify_all();
    // The writer leaves only once both queues are empty and uses the files until its last flush,
    // so they may be closed only after this wait.
    qov::thread::Wait(writer_thread_.get(), false);
    writer_thread_.reset();
  }
  {
    // After a writer has run there is nothing left here. This matters when Open was not followed
    // by a running writer, as queued shader pointers must not carry over into the next storage.
    std::lock_guard lock(writer_mutex_);
    shader_queue_.clear();
    pipeline_queue_.clear();
  }
  if (pipeline_file_) {
    std::fclose(pipeline_file_);
    pipeline_file_ = nullptr;
  }
  pipeline_pending_ = false;
  if (shader_file_) {
    std::fclose(shader_file_);
    shader_file_ = nullptr;
  }
  shader_pending_ = false;
  pipeline_path_.clear();
  shader_path_.clear();
}

void PipelineStorage::QueueUnwrittenShader(Shader& shader) {
  // Marked before it is written, so further draws with the same shader do not queue it again. The
  // queue holds a plain pointer, so the shader must stay alive, with its microcode unchanged,
  // until the writer is done with it.
  shader.set_ucode_storage_index(generation_);
  {
    std::lock_guard lock(writer_mutex_);
    shader_queue_.push_back(&shader);
  }
  shader_pending_ = true;
  writer_condition_.notify_all();
}

void PipelineStorage::QueueDescription(const StoredPipelineDescription& description) {
  if (!pipeline_file_) {
    return;
  }
  // The record is built and hashed before the lock is taken, which keeps the time under the mutex
  // to one append.
  Record record;
  const uint64_t check = XXH3_64bits(description.data(), description.size());
  std::memcpy(record.data(), &check, sizeof(check));
  std::memcpy(record.data() + 8, description.data(), description.size());
  {
    std::lock_guard lock(writer_mutex_);
    pipeline_queue_.push_back(record);
  }
  pipeline_pending_ = true;
  writer_condition_.notify_all();
}

void PipelineStorage::RequestFlushes() {
  // The pending flags are touched without the lock because they belong to the GPU thread. With
  // nothing queued since the last call, neither the mutex nor the writer is disturbed.
  if (!shader_pending_ && !pipeline_pending_) {
    return;
  }
  {
    std::lock_guard lock(writer_mutex_);
    // Combined with the old value, so a request that the writer has not yet honoured is not lost.
    flush_shaders_ |= shader_pending_;
    flush_pipelines_ |= pipeline_pending_;
  }
  shader_pending_ = false;
  pipeline_pending_ = false;
  writer_condition_.notify_all();
}

void PipelineStorage::LogLoad(uint32_t pipelines_created, uint32_t shaders_loaded,
                              double elapsed_ms) const {
  QOV_LOG_INFO(kLogGpu,
               "Loaded {} pipelines and {} shaders from storage in {:.1f} ms; pipeline file: {}, "
               "shader file: {}",
               pipelines_created, shaders_loaded, elapsed_ms,
               qov::filesystem::PathToUtf8(pipeline_path_),
               qov::filesystem::PathToUtf8(shader_path_));
}

void PipelineStorage::WriterThreadMain() {
  // The record header and the microcode back in guest byte order, written at once.
  std::vector<uint32_t> buffer;
  // Reused for every shader to avoid repeated allocation; a larger shader simply makes it grow.
  buffer.reserve(0xFFFF);
  // Everything queued is taken at once (in order), so the producer and the writer meet on the
  // mutex once per batch rather than once per record. A flush request is honoured once its queue
  // is empty, that is after everything queued before it has been written.
  std::deque<const Shader*> shaders;
  std::vector<Record> records;
  bool flush_shaders_due = false;
  bool flush_pipelines_due = false;
  for (;;) {
    // Flushing happens before the lock is taken again, so the GPU thread never waits on the mutex
    // for the disk.
    if (flush_shaders_due) {
      std::fflush(shader_file_);
    }
    if (flush_pipelines_due) {
      std::fflush(pipeline_file_);
    }
    flush_shaders_due = false;
    flush_pipelines_due = false;
    {
      std::unique_lock lock(writer_mutex_);
      for (;;) {
        // An exit request alone does not end the loop: anything still queued is taken and written
        // first.
        if (shader_queue_.empty() && pipeline_queue_.empty() && writer_exit_) {
          break;
        }
        if (!shader_queue_.empty()) {
          shaders.swap(shader_queue_);
        } else if (flush_shaders_) {
          flush_shaders_ = false;
          flush_shaders_due = true;
        }
        if (!pipeline_queue_.empty()) {
          records.swap(pipeline_queue_);
        } else if (flush_pipelines_) {
          flush_pipelines_ = false;
          flush_pipelines_due = true;
        }
        if (!shaders.empty() || !records.empty() || flush_shaders_due || flush_pipelines_due) {
          break;
        }
        // The conditions are checked again after each wake-up, so a spurious one only leads back
        // to waiting.
        writer_condition_.wait(lock);
      }
    }
    // Reached without work only on exit, since the inner loop otherwise waits until there is some.
    if (shaders.empty() && records.empty() && !flush_shaders_due && !flush_pipelines_due) {
      break;
    }
    for (const Shader* shader : shaders) {
      const std::vector<uint32_t>& ucode = shader->ucode_data();
      // Three dwords come before the microcode: two for the hash and one for type and count. A
      // pixel shader of 5 dwords stores 0x80000005 there and takes 8 dwords, or 32 bytes.
      buffer.resize(3 + ucode.size());
      const uint64_t hash = shader->ucode_data_hash();
      std::memcpy(buffer.data(), &hash, sizeof(hash));
      buffer[2] = (shader->type() == Shader::Type::kPixel ? kShaderRecordPixelBit : 0) |
                  (uint32_t(ucode.size()) & kShaderRecordCountMask);
      for (size_t i = 0; i < ucode.size(); ++i) {
        // The dword 0x12345678 ends up in the file as the bytes 12 34 56 78. The stored hash has
        // to be the XXH3-64 of these swapped bytes, or the record fails its check at the next
        // load.
        buffer[3 + i] = __builtin_bswap32(ucode[i]);
      }
      std::fwrite(buffer.data(), 4, buffer.size(), shader_file_);
    }
    shaders.clear();
    if (!records.empty()) {
      std::fwrite(records.data(), sizeof(Record), records.size(), pipeline_file_);
      records.clear();
    }
  }
  // Covers flush requests that were still open when the exit was seen.
  std::fflush(shader_file_);
  std::fflush(pipeline_file_);
}

}  // namespace qov::graphics::vulkan
