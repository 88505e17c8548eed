#pragma once

// A graphics system whose command processor records what reaches the back end (swaps, gamma
// hooks, bulk register runs, read-backs, the context calls) instead of drawing. The tests, the
// benchmark and the fuzz target run the real interpreter over it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graphics/command_processor.h"
#include "graphics/graphics_system.h"
#include "graphics/pipeline/shader/shader.h"

namespace qov::graphics::recording {

struct SwapRecord {
  uint32_t frontbuffer_ptr;
  uint32_t width;
  uint32_t height;
  uint32_t fetch_constant[6];  // fetch constant 0 when the swap arrived
};

struct DrawRecord {
  uint32_t primitive_type;
  uint32_t index_count;
  bool has_index_buffer;
  IndexBufferInfo index_buffer;  // zero without one
  bool major_mode_explicit;
};

struct ShaderLoadRecord {
  uint32_t shader_type;
  uint32_t guest_address;
  std::vector<uint32_t> words;  // as the back end received them (big-endian)
};

class RecordingCommandProcessor final : public CommandProcessor {
 public:
  RecordingCommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state)
      : CommandProcessor(graphics_system, kernel_state) {}

  void IssueSwap(uint32_t frontbuffer_ptr, uint32_t width, uint32_t height) override;
  void NotifyTraceMemoryWritten(uint32_t, uint32_t) override {}
  void RestoreEdramSnapshot(const void*) override {}
  bool SetupContext() override;
  void TeardownContext() override;
  void WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base,
                                uint32_t num_registers) override;
  void OnGammaTableWritten() override { gamma_table_writes.fetch_add(1); }
  void OnGammaPwlWritten() override { gamma_pwl_writes.fetch_add(1); }
  void AfterPrimaryBuffer() override;
  // Records the load. With `shader_hash` set, or with `analyze_shaders`, makes a shader of the
  // words (owned here; named by `shader_hash`, else by the XXH3-64 hash of the guest's words, as
  // the pipeline cache names them) and returns it; otherwise answers null.
  Shader* LoadGuestShader(uint32_t shader_type, uint32_t guest_address,
                          const uint32_t* host_address, uint32_t dword_count) override;
  // Records the draw; answers `draw_result`.
  bool IssueDraw(xenos::PrimitiveType primitive_type, uint32_t index_count,
                 IndexBufferInfo* index_buffer_info, bool major_mode_explicit) override;
  bool IssueCopy() override { return true; }
  bool ReadbackGpuWrittenRange(uint32_t physical_address, uint32_t size) override;
  void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id,
                               bool blocking) override;

  void set_backend_memexport_setting(const char* name) { backend_memexport_setting_ = name; }

  // Runs on the worker in ReadbackGpuWrittenRange when set (the result is its answer).
  std::function<bool(uint32_t physical_address, uint32_t size)> on_readback;
  // Runs on the worker in IssueDraw, after the draw was recorded, when set (the result is its
  // answer instead of draw_result): a test's back end drawing from the registers. Set from any
  // thread while the worker runs (taken under the recorder's lock).
  void set_on_draw(std::function<bool(const DrawRecord& draw)> on_draw) {
    std::lock_guard lock(mutex_);
    on_draw_ = std::move(on_draw);
  }
  // Forwarding to a real back end's shaders and storage: with `on_load_shader` set, a load is
  // recorded and then answered by it (outside the recorder's lock; a null answer stays null), and
  // with `on_shader_storage` set, InitializeShaderStorage is counted and then passed to it, both
  // on the worker. Set before the ring runs.
  std::function<Shader*(uint32_t shader_type, const uint32_t* host_address, uint32_t dword_count)>
      on_load_shader;
  std::function<void(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking)>
      on_shader_storage;

  // With `copy_constant_runs`, runs of ALU constants are copied with the byte-swapping copy as
  // a real back end does, instead of the base's loop over WriteRegister.
  bool copy_constant_runs = false;
  // The hash of the shaders LoadGuestShader makes; 0 makes none (null) unless `analyze_shaders`.
  uint64_t shader_hash = 0;
  // Every load makes a shader and analyses it (which dumps it when `dump_shaders` is set).
  bool analyze_shaders = false;
  bool draw_result = true;

  std::vector<SwapRecord> swaps() const {
    std::lock_guard lock(mutex_);
    return swaps_;
  }
  std::vector<DrawRecord> draws() const {
    std::lock_guard lock(mutex_);
    return draws_;
  }
  std::vector<ShaderLoadRecord> shader_loads() const {
    std::lock_guard lock(mutex_);
    return shader_loads_;
  }
  // The shaders made so far, in load order.
  std::vector<const Shader*> shaders() const {
    std::lock_guard lock(mutex_);
    std::vector<const Shader*> shaders;
    for (const auto& shader : shaders_)
      shaders.push_back(shader.get());
    return shaders;
  }
  Shader* active_pixel_shader() const { return active_pixel_shader_; }
  Shader* active_vertex_shader() const { return active_vertex_shader_; }
  std::atomic<uint32_t> batches{0};
  // Steady-clock nanoseconds at the end of the last batch and of the last stamp() call.
  std::atomic<uint64_t> last_batch_ns{0};
  std::atomic<uint32_t> gamma_table_writes{0};
  std::atomic<uint32_t> gamma_pwl_writes{0};
  std::atomic<uint32_t> bulk_runs{0};
  std::atomic<uint32_t> readbacks{0};
  std::atomic<bool> context_set_up{false};
  std::atomic<bool> context_torn_down{false};
  // InitializeShaderStorage calls, and how many of them ran on the worker.
  std::atomic<uint32_t> shader_storage_calls{0};
  std::atomic<uint32_t> shader_storage_calls_on_worker{0};

 private:
  mutable std::mutex mutex_;
  std::vector<SwapRecord> swaps_;
  std::vector<DrawRecord> draws_;
  std::function<bool(const DrawRecord& draw)> on_draw_;
  std::vector<ShaderLoadRecord> shader_loads_;
  std::vector<std::unique_ptr<Shader>> shaders_;
};

class RecordingGraphicsSystem final : public GraphicsSystem {
 public:
  std::string name() const override { return "Recording"; }
  RecordingCommandProcessor* recorder() const {
    return static_cast<RecordingCommandProcessor*>(command_processor());
  }
  // For a command processor without the runtime (benchmark, fuzz target): the memory and a
  // processor made at once, its worker never started.
  RecordingCommandProcessor* CreateStandalone(memory::Memory* memory);

 protected:
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override {
    return std::make_unique<RecordingCommandProcessor>(this, kernel_state());
  }

 private:
  std::unique_ptr<CommandProcessor> standalone_;
};

}  // namespace qov::graphics::recording
