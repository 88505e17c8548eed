/*
 * Notes what a command processor would hand to its back end and lets a test or benchmark choose
 * the answers. Each override that has an answer to give first notes the call, in a vector under
 * mutex_ or in an atomic, and then takes the result from a hook, a preset value or the base class.
 * Hooks run with the mutex released, so they may call the recorder's getters, which take the same
 * lock.
 */
#include "recording_graphics_system.h"

#include <chrono>
#include <cstring>

#include <xxhash.h>

#include "core/byte_order.h"
#include "core/string_buffer.h"
#include "graphics/register_names.h"
#include "system/xthread.h"

namespace qov::graphics::recording {

void RecordingCommandProcessor::IssueSwap(uint32_t frontbuffer_ptr, uint32_t width,
                                          uint32_t height) {
  SwapRecord record{frontbuffer_ptr, width, height, {}};
  // Reads 0x4800 to 0x4805 now, because later commands may overwrite them before a test looks at
  // the record.
  for (uint32_t i = 0; i < 6; ++i) {
    record.fetch_constant[i] = register_file().Get(0x4800 + i);
  }
  std::lock_guard lock(mutex_);
  swaps_.push_back(record);
}

Shader* RecordingCommandProcessor::LoadGuestShader(uint32_t shader_type, uint32_t guest_address,
                                                   const uint32_t* host_address,
                                                   uint32_t dword_count) {
  if (on_load_shader) {
    {
      // This scope ends before the hook runs: std::mutex is not recursive, so a hook that asked
      // for shader_loads() under the lock would break.
      std::lock_guard lock(mutex_);
      shader_loads_.push_back({shader_type, guest_address,
                               std::vector<uint32_t>(host_address, host_address + dword_count)});
    }
    return on_load_shader(shader_type, host_address, dword_count);
  }
  // From here the lock is held until return, so the load and the shader made from it appear to
  // other threads as one step.
  std::lock_guard lock(mutex_);
  shader_loads_.push_back({shader_type, guest_address,
                           std::vector<uint32_t>(host_address, host_address + dword_count)});
  if (shader_hash == 0 && !analyze_shaders) {
    return nullptr;
  }
  // The count is widened before the multiplication: in 32 bits, 0x40000000 words times 4 would
  // wrap to 0 bytes.
  const uint64_t hash =
      shader_hash != 0 ? shader_hash : XXH3_64bits(host_address, size_t{dword_count} * 4);
  auto shader = std::make_unique<Shader>(static_cast<Shader::Type>(shader_type & 1), hash,
                                         host_address, dword_count, true);
  if (analyze_shaders) {
    StringBuffer disassembly;
    shader->AnalyzeUcode(disassembly);
  }
  // There is no lookup by hash, so loading the same words twice gives two shaders. The returned
  // pointer survives later loads, since growing the vector moves the unique_ptrs and not the
  // shaders.
  shaders_.push_back(std::move(shader));
  return shaders_.back().get();
}

bool RecordingCommandProcessor::IssueDraw(xenos::PrimitiveType primitive_type, uint32_t index_count,
                                          IndexBufferInfo* index_buffer_info,
                                          bool major_mode_explicit) {
  const DrawRecord record{
      static_cast<uint32_t>(primitive_type), index_count, index_buffer_info != nullptr,
      index_buffer_info ? *index_buffer_info : IndexBufferInfo{}, major_mode_explicit};
  std::function<bool(const DrawRecord& draw)> on_draw;
  {
    std::lock_guard lock(mutex_);
    draws_.push_back(record);
    // Calls a copy, so set_on_draw can replace the hook while this one is still running.
    on_draw = on_draw_;
  }
  return on_draw ? on_draw(record) : draw_result;
}

void RecordingCommandProcessor::AfterPrimaryBuffer() {
  last_batch_ns.store(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count()),
                      std::memory_order_relaxed);
  // The release increment publishes the relaxed time stored above: a thread that sees the new
  // count through an acquire load also sees that time or a later one.
  batches.fetch_add(1, std::memory_order_release);
}

bool RecordingCommandProcessor::SetupContext() {
  // Set before the base runs, so the flag means the call arrived, even if the base answers false.
  context_set_up.store(true);
  return CommandProcessor::SetupContext();
}

void RecordingCommandProcessor::TeardownContext() {
  context_torn_down.store(true);
  CommandProcessor::TeardownContext();
}

void RecordingCommandProcessor::WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base,
                                                         uint32_t num_registers) {
  // Counted before the path is chosen, so runs copied here and runs left to the base both show up.
  bulk_runs.fetch_add(1, std::memory_order_relaxed);
  // ALU constants (0x4000 to 0x47FF) have no side effects: one swapping copy for a whole run.
  if (copy_constant_runs && start_index >= 0x4000 && num_registers <= 0x4800 - start_index) {
    memory::CopyAndSwap32Unaligned(
        register_file().CommandStreamOnlyWords(start_index, num_registers).data(), base,
        num_registers);
    return;
  }
  CommandProcessor::WriteRegistersFromMemory(start_index, base, num_registers);
}

bool RecordingCommandProcessor::ReadbackGpuWrittenRange(uint32_t physical_address, uint32_t size) {
  readbacks.fetch_add(1);
  // Without a hook the answer is false, though the request has been counted.
  return on_readback ? on_readback(physical_address, size) : false;
}

void RecordingCommandProcessor::InitializeShaderStorage(const std::filesystem::path& cache_root,
                                                        uint32_t title_id, bool blocking) {
  shader_storage_calls.fetch_add(1);
  // The null test comes first, so a call made with no worker thread is counted in the total alone.
  if (worker_thread() != nullptr && worker_thread()->IsInThread()) {
    shader_storage_calls_on_worker.fetch_add(1);
  }
  if (on_shader_storage) {
    on_shader_storage(cache_root, title_id, blocking);
  }
}

// Sets the memory before building the processor, so it is in place for the constructor and the
// gamma ramps. The result is owned by standalone_; a second call destroys the earlier processor.
RecordingCommandProcessor* RecordingGraphicsSystem::CreateStandalone(memory::Memory* memory) {
  set_memory(memory);
  standalone_ = std::make_unique<RecordingCommandProcessor>(this, nullptr);
  standalone_->FillDefaultGammaRamps();
  return static_cast<RecordingCommandProcessor*>(standalone_.get());
}

}  // namespace qov::graphics::recording
