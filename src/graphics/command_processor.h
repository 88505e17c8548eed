#pragma once

// The emulated GPU's command engine. It owns the "GPU Commands" thread, which executes the guest's
// primary PM4 ring in guest physical memory from the read index up to the write index that the
// guest last stored into CP_RB_WPTR, writes the new read index back to guest memory and runs the
// functions other threads hand to it.
//
// The class is an abstract base: a back end derives from it and supplies context set-up, swaps,
// draws, copies and shader loading through the virtual operations below, whose order is part of
// the contract (slot numbers in the comments). Every slot reached from packets, and SetupContext
// and TeardownContext, run on the worker thread only.
//
// The command stream is outside input: no header or count makes the interpreter read past the
// reader it runs over or past the packet it executes, and every guest physical access stays inside
// the 512 MiB physical view (a range that would cross its end fails its packet, or is dropped,
// with a log line). Nor does any stream run for ever: every packet moves the reader forward by
// its own length, indirect buffers nest two deep, a submission has a word budget, and Shutdown
// stops the packet loops and the memory wait at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/byte_stream.h"
#include "core/cvar.h"
#include "core/ring_buffer.h"
#include "core/threading.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "system/xobject.h"

// The command processor's settings (category "GPU"), all changeable while the game runs.
QOV_DECLARE_BOOL(vsync);
QOV_DECLARE_BOOL(clear_memory_page_state);
QOV_DECLARE_BOOL(occlusion_query_enable);
// "none", "fast", "some" or "full"; read by InitializeReadbackSettings.
QOV_DECLARE_STRING(readback_resolve);
QOV_DECLARE_BOOL(readback_resolve_half_pixel_offset);
QOV_DECLARE_BOOL(readback_memexport);
QOV_DECLARE_BOOL(readback_memexport_fast);
// 1 to 100000; a negative value (from a source the registry does not check) turns faking off.
QOV_DECLARE_INT32(query_occlusion_fake_sample_count);
QOV_DECLARE_BOOL(async_shader_compilation);

namespace qov::memory {
class Memory;
}
namespace qov::system {
class KernelState;
class XHostThread;
}  // namespace qov::system

namespace qov::graphics {

class GraphicsSystem;
// A guest shader as the back end's shader cache holds it (owned there).
class Shader;

namespace xenos {
// The primitive type of a draw initiator (bits 0-5); the draw code names its values.
enum class PrimitiveType : uint32_t;
enum class PM4Type3Opcode : uint32_t;
}  // namespace xenos

// What a DMA-indexed draw hands to IssueDraw.
struct IndexBufferInfo {
  uint32_t format = 0;      // 0 16-bit, 1 32-bit indices
  uint32_t endianness = 0;  // endian mode, 0 to 3
  uint32_t count = 0;       // indices
  uint32_t guest_base = 0;  // guest physical address
  uint64_t length = 0;      // bytes
};

class CommandProcessor {
 public:
  enum class SwapPostEffect : uint32_t {
    kNone = 0,
    kFxaa = 1,
    kFxaaExtreme = 2,
  };
  enum class TraceMode : uint32_t {
    kNone = 0,
    kStream = 1,  // requested, or being written: every batch
    kFrame = 2,   // requested, or being written: from one swap to the next
  };
  enum class ReadbackResolveMode : uint32_t {
    kNone = 0,
    kFast = 1,
    kSome = 2,
    kFull = 3,
  };

  // What register writes record for the back end's content probe while `gpu_content_probe` is
  // on: the two colour-clear registers' writes (index 0 RB_COLOR_CLEAR, 1 RB_COLOR_CLEAR_LO).
  struct ContentProbe {
    struct LogEntry {
      uint64_t submission = 0;
      uint32_t value = 0;
    };
    static constexpr uint32_t kLogEntries = 64;
    uint32_t write_count[2] = {};
    uint32_t zero_count = 0;
    uint32_t last_value[2] = {};
    uint32_t clear_count = 0;  // counted by the render-target cache
    uint32_t draw_count = 0;   // one per draw packet
    LogEntry log[2][kLogEntries] = {};
    uint32_t log_count[2] = {};
    bool log_overflow[2] = {};
  };

  static constexpr uint32_t kRingWriteIndexNoWork = 0xBAADF00D;
  // The game's depth-of-field composite pixel shader, which `brenmoor_dof_composite_nop` skips.
  static constexpr uint64_t kDofCompositePixelShaderHash = 0x1233F68C15FDF948ull;
  // The console's own nesting: the ring (or a replayed range) calls indirect buffers, which may
  // call one more level. A deeper call is refused, reported once per frame.
  static constexpr uint32_t kMaxIndirectBufferDepth = 2;
  // The words of the indirect buffers that one submission (a ring batch or a replayed range) may
  // call, at every nesting level together. Far beyond a real frame's command stream, yet executed
  // in well under a second even as one-word packets; a stream that asks for more (nesting
  // multiplies what a few words ask for) ends at the call that passes it, with one error line.
  static constexpr uint32_t kSubmissionWordBudget = 1u << 24;
  static constexpr uint32_t kWorkerStackSize = 0x20000;

  // Called only from the back end's constructor: takes the memory and the register file from the
  // graphics system. `kernel_state` may be null (then the title ID is 0 and Initialize is not
  // available: the packets can still be run with ExecutePacket, as the fuzz target does).
  CommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state);
  CommandProcessor(const CommandProcessor&) = delete;
  CommandProcessor& operator=(const CommandProcessor&) = delete;

  // 0. Queued calls that never ran are destroyed without running.
  virtual ~CommandProcessor();
  // 1. Fills the default gamma ramps and starts "GPU Commands". True.
  virtual bool Initialize();
  // 2. StopTracing, then stops the worker (resuming it first when paused, and without waiting for
  // any queued call) and waits for it to end; an open trace file is closed after it ended.
  virtual void Shutdown();
  // 3, 4. Nothing in the base.
  virtual void ClearCaches();
  virtual void InvalidateGpuMemory();
  // 5.
  virtual void IssueSwap(uint32_t frontbuffer_ptr, uint32_t frontbuffer_width,
                         uint32_t frontbuffer_height) = 0;
  // 6. Nothing in the base.
  virtual void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id,
                                       bool blocking);
  // 7, 8, 9. Trace requests, from any thread (the UI thread for the hot key). Conflicting requests
  // are refused with an error line and the earlier request stands. StopTracing closes an open
  // file: at once on the worker (or when no worker runs), otherwise the worker closes it at its
  // next batch or idle wait. Without an open file it changes nothing.
  virtual void RequestFrameTrace(const std::filesystem::path& root_path);
  virtual void BeginTracing(const std::filesystem::path& root_path);
  virtual void StopTracing();
  // 10, 11. Trace playback.
  virtual void NotifyTraceMemoryWritten(uint32_t base_ptr, uint32_t length) = 0;
  virtual void RestoreEdramSnapshot(const void* snapshot) = 0;
  // 12, 13. On the worker; the base bodies return true / do nothing and are called by overrides.
  virtual bool SetupContext() = 0;
  virtual void TeardownContext() = 0;
  // 14. Stores the value (indices from 0x5003 on in the extended registers) and runs the side
  // effects: scratch write-back, the coherency request bit and the gamma ramp ports.
  virtual void WriteRegister(uint32_t index, uint32_t value);
  // 15. `base` holds `num_registers` big-endian words; the base loops over WriteRegister.
  virtual void WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base,
                                        uint32_t num_registers);
  // 16. The next `num_registers` words of the reader, in place (split at most once where it
  // wraps), through WriteRegistersFromMemory; then the reader moves past them.
  virtual void WriteRegistersFromRing(RingBuffer* ring, uint32_t start_index,
                                      uint32_t num_registers);
  // 17, 18. After a change of the 256-entry table / the piecewise-linear table.
  virtual void OnGammaTableWritten() {}
  virtual void OnGammaPwlWritten() {}
  // 19.
  virtual uint64_t GetSubmissionNumber() const { return 0; }
  // 20. Answers a pending coherency request (COHER_STATUS_HOST bit 31) by clearing the register.
  virtual void MakeCoherent();
  // 21, 22, 23. Around idle waits (the base flushes the trace file) and after each ring batch.
  virtual void BeforeIdleWait();
  virtual void AfterIdleWait() {}
  virtual void AfterPrimaryBuffer() {}
  // 24. The sample-count event (one data word, read at the reader; the dispatcher passes over the
  // rest): the event initiator, then with a fake sample count of 0 or more
  // the block at RB_SAMPLE_COUNT_ADDR (inside the physical view only) zeroed, and the count in
  // words 0 and 4 (host byte order) when the guest had marked the query ended.
  virtual bool ExecutePacketType3_EVENT_WRITE_ZPD(RingBuffer* reader, uint32_t packet,
                                                  uint32_t count);
  // 25, 26, 27.
  virtual Shader* LoadGuestShader(uint32_t shader_type, uint32_t guest_address,
                                  const uint32_t* host_address, uint32_t dword_count) = 0;
  virtual bool IssueDraw(xenos::PrimitiveType primitive_type, uint32_t index_count,
                         IndexBufferInfo* index_buffer_info, bool major_mode_explicit) = 0;
  virtual bool IssueCopy() = 0;
  // 28. Right after a trace file opened: all registers, then the gamma ramp.
  virtual void InitializeTrace();
  // 29. False in the base.
  virtual bool ReadbackGpuWrittenRange(uint32_t physical_address, uint32_t size);
  // 30. The back end's frame index; 0 in the base.
  virtual uint64_t GetCurrentFrame() const { return 0; }

  // Runs `function` at once when the caller is the worker and nothing is queued, otherwise
  // appends it (from any thread). Does not wake the worker: it finds queued calls at the top of
  // its loop or within one idle poll (at most about 5 ms).
  void CallInThread(std::function<void()> function);

  // Ring set-up, from the guest's ring exports through the graphics system. The ring is clamped
  // to the end of physical memory (with a warning), and one below 4 bytes is refused (size 0:
  // batches execute nothing). Returns the size in bytes.
  uint32_t InitializeRingBuffer(uint32_t address, uint32_t size_log2);
  // Returns the write-back block size in words.
  uint32_t EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2);
  // Every guest store of CP_RB_WPTR, on the storing thread.
  void SetRingWriteIndex(uint32_t value);

  // Makes what the host GPU wrote to a guest range visible to the CPU, on the worker. False for a
  // size of 0, a stopped worker, an address outside the physical windows, a time-out (the worker
  // still serves the request later) or a failed read-back. Each request waits only for its own
  // completion. A time-out of 0 or less checks once.
  bool MakeGpuWritesVisibleToCpu(uint32_t guest_address, uint32_t size, int64_t timeout_ms);

  // Pause returns when the worker has run every call queued before it and is about to suspend
  // itself; twice in a row waits once. Resume without Pause does nothing.
  void Pause();
  void Resume();
  bool is_paused() const { return paused_.load(std::memory_order_acquire); }

  // Six host-order words: ring address, ring size, read index, write-back block size, write-back
  // address, write index. Both true (a short stream leaves the rest unread).
  bool SaveRingState(stream::ByteStream* stream);
  bool RestoreRingState(stream::ByteStream* stream);

  void SetDesiredSwapPostEffect(SwapPostEffect swap_post_effect);
  SwapPostEffect swap_post_effect_in_use() const { return swap_post_effect_actual_; }

  // Indices 0 to 0x5002 from the register file; above, the extended registers (0 when never
  // written).
  uint32_t ReadRegisterValue(uint32_t index) const;

  // Trace playback: `count` host-order values from `first` (cut at the register file's end with a
  // warning), stored or, with side effects, written one by one.
  void RestoreRegisters(uint32_t first_register, const uint32_t* values, uint32_t count,
                        bool execute_callbacks);
  // The 256 table entries, the 384 PWL entries and the component counter; false, with nothing
  // changed, for a component above 2 (the ports have three components).
  bool RestoreGammaRamp(const uint32_t* gamma_table, const uint32_t* gamma_pwl,
                        uint32_t rw_component);

  // At the start of each back-end submission, on the worker.
  void InitializeReadbackSettings(bool backend_resolve_default, bool backend_memexport_value);
  ReadbackResolveMode readback_resolve_mode() const { return readback_resolve_mode_; }
  bool readback_memexport() const { return readback_memexport_; }

  // Trace replay: executes the packets of `count` words at a guest physical address (nothing for
  // 0 words or a range that crosses the end of physical memory). On the worker, or on the only
  // thread that uses the command processor. Each call is a submission of its own (the whole word
  // budget), unless it continues the one that BeginSubmission began.
  void ExecutePacket(uint32_t ptr, uint32_t count, bool continue_submission = false);
  // Starts a submission with the whole word budget: the ring does at each batch, the trace player
  // at each playback range (all of its packets spend one budget).
  void BeginSubmission() {
    submission_words_left_ = kSubmissionWordBudget;
    submission_ended_ = false;
  }
  // Whether the word budget ended the current submission.
  bool submission_ended() const { return submission_ended_; }

  memory::Memory* memory() const { return memory_; }
  system::KernelState* kernel_state() const { return kernel_state_; }
  GraphicsSystem* graphics_system() const { return graphics_system_; }
  RegisterFile& register_file() { return *register_file_; }
  TraceWriter& trace_writer() { return trace_writer_; }
  system::XHostThread* worker_thread() const;
  uint32_t swap_count() const { return swap_count_.load(std::memory_order_relaxed); }
  // The guest vertical blank counts too.
  void IncrementSwapCount() { swap_count_.fetch_add(1, std::memory_order_relaxed); }
  const std::vector<uint32_t>& me_init_words() const { return me_init_words_; }
  uint32_t read_index() const { return read_index_; }
  const uint32_t* gamma_ramp_table() const { return gamma_ramp_256_; }
  const uint32_t* gamma_ramp_pwl() const { return &gamma_ramp_pwl_[0][0]; }
  uint32_t gamma_ramp_rw_component() const { return gamma_ramp_rw_component_; }
  TraceMode trace_mode() const;
  // Read and reset by the back end's probe report, on the worker.
  ContentProbe& content_probe() { return content_probe_; }
  bool worker_running() const { return worker_running_.load(std::memory_order_acquire); }
  // Set by Shutdown (cleared by Initialize): the ring, indirect-buffer and replay loops and trace
  // playback stop at the next packet. Unlike the running flag, a command processor without a
  // worker (the fuzz target's) is never asked to stop.
  bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }
  // For the fuzz target and tests that run packets without a worker.
  void set_worker_running(bool running) { worker_running_.store(running); }

  // The default ramps: linear 256-entry table and piecewise-linear table.
  void FillDefaultGammaRamps();

 protected:
  // Runs the packet at the reader's read offset. False when it could not be executed (which stops
  // the ring batch or indirect buffer).
  bool ExecutePacket(RingBuffer* reader);
  bool ExecutePacketType0(RingBuffer* reader, uint32_t packet_ptr, uint32_t packet);
  // A type-3 packet consumes exactly its header and its count field + 1 data words, whatever its
  // handler reads; a packet shorter than the words its handler reads is refused (one error line,
  // passed over, true).
  bool ExecutePacketType3(RingBuffer* reader, uint32_t packet_ptr, uint32_t packet);
  void ExecuteIndirectBuffer(uint32_t ptr, uint32_t count);
  // Whether the packet loops go on: the budget held and no stop was asked for.
  bool SubmissionGoesOn() const { return !submission_ended_ && !stop_requested(); }

  // The guest physical address of a host pointer into the physical view.
  uint32_t PhysicalAddressOf(const void* host) const {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(host) - membase_) & 0x1FFFFFFF;
  }
  // A packet-start record for the `dword_count` words from the header at `packet_offset`.
  void TracePacketStart(const RingBuffer& reader, uint32_t packet_offset, uint32_t dword_count);

  memory::Memory* memory_;
  uint8_t* membase_;
  system::KernelState* kernel_state_;
  GraphicsSystem* graphics_system_;
  RegisterFile* register_file_;
  TraceWriter trace_writer_;

  // The current shaders (owned by the back end's shader cache).
  Shader* active_vertex_shader_ = nullptr;
  Shader* active_pixel_shader_ = nullptr;
  // The name of the back end's own memexport read-back setting, or null.
  const char* backend_memexport_setting_ = nullptr;

 private:
  struct ReadbackRequest {
    std::mutex caller_mutex;  // one requesting thread at a time; taken before `mutex`
    std::mutex mutex;
    std::condition_variable cv;
    uint32_t physical_address = 0;
    uint32_t size = 0;
    // Requests are numbered from 1; `completed` names the last one the worker served, so a
    // waiter that timed out cannot hand its late result to the next request.
    uint64_t sequence = 0;
    uint64_t completed = 0;
    bool result = false;
    std::atomic<bool> pending{false};
  };

  // The steady clock in nanoseconds, for the progress report and the memory-wait reports.
  static uint64_t SteadyNanoseconds();

  int WorkerThreadMain();
  void ServiceReadbackRequest();
  uint32_t ExecutePrimaryBuffer(uint32_t read_index, uint32_t write_index);
  bool HasQueuedCalls() const { return queued_call_count_.load(std::memory_order_acquire) != 0; }
  void DrainQueuedCalls();
  // Whether the idle poll must end: stopped, a queued call, a read-back or a trace close.
  bool IdleInterrupted() const;
  void ReportBatch();

  // Trace files (worker side).
  void OpenTraceFile(const std::filesystem::path& folder, const std::string& file_name);
  void ServiceTraceCloseRequest();
  void CloseTraceFileOnWorker();
  void FrameTraceStep();

  // Type-3 handlers. Each reads at most the packet's `count` data words (the dispatcher has
  // checked that a fixed-size handler's words are all inside the packet) and leaves passing over
  // the rest to the dispatcher.
  bool ExecutePacketType3Handler(RingBuffer* reader, xenos::PM4Type3Opcode opcode, uint32_t packet,
                                 uint32_t count);
  bool ExecutePacketType3_WAIT_REG_MEM(RingBuffer* reader);
  bool ExecutePacketType3_QOV_SWAP(RingBuffer* reader);
  // Draws: the token, then the shared path over the initiator and the index buffer. Decodes
  // the index buffer, skips visibility-only draws and the depth-of-field composite (on request)
  // and calls IssueDraw; a failed back-end draw is logged and does not stop the batch.
  bool ExecutePacketType3_DRAW_INDX(RingBuffer* reader, uint32_t count);
  bool ExecutePacketType3Draw(RingBuffer* reader, const char* opcode_name, uint32_t count);
  bool ExecutePacketType3_VIZ_QUERY(RingBuffer* reader);
  // Shader loads from guest memory (a range crossing the end of the physical view fails) and
  // from the packet itself (a size beyond the packet's code words fails; code that wraps the
  // ring's end is joined first).
  bool ExecutePacketType3_IM_LOAD(RingBuffer* reader);
  bool ExecutePacketType3_IM_LOAD_IMMEDIATE(RingBuffer* reader, uint32_t count);
  // Type 0 vertex, 1 pixel; false for any other type.
  bool SetActiveShader(uint32_t type, Shader* shader);
  // Guest memory words with an endian mode (address low 2 bits), in the physical view.
  uint32_t ReadGuestWord(uint32_t address) const;
  void WriteGuestWord(uint32_t address, uint32_t value);
  void WriteScratchRegister(uint32_t index, uint32_t value);
  // The component the next sequential gamma port write fills, 0 to 2.
  uint32_t GammaPortComponent() const;
  // Whether DC_LUT_WRITE_EN_MASK lets a sequential port write `component` (0 to 2).
  bool GammaComponentEnabled(uint32_t component) const;
  // After a sequential port write of `component`: the next component, or after the third the
  // counter back at 0 and the index advanced within `wrap_mask`.
  void StepGammaComponent(uint32_t component, uint32_t wrap_mask);
  void AdvanceGammaIndex(uint32_t wrap_mask);

  std::atomic<TraceMode> trace_mode_{TraceMode::kNone};
  // Guards the folders and the close request, and orders the mode changes of the requests.
  mutable std::mutex trace_mutex_;
  std::filesystem::path trace_stream_path_;
  std::filesystem::path trace_frame_path_;
  // Mirrors trace_writer_.is_open() for other threads (written on the worker under the mutex).
  bool trace_file_open_ = false;
  std::atomic<bool> trace_close_requested_{false};

  std::atomic<bool> worker_running_{true};
  std::atomic<bool> stop_requested_{false};
  system::object_ref<system::XHostThread> worker_thread_;

  // Calls from any thread, drained by the worker. A mutex-guarded deque: appends are rare (cache
  // clears, pause, shader storage) and the worker takes the lock only to pop one call, never
  // while running it; the atomic count lets the idle poll look without locking.
  mutable std::mutex queue_mutex_;
  std::deque<std::function<void()>> queued_calls_;
  std::atomic<size_t> queued_call_count_{0};

  ReadbackRequest readback_;

  std::vector<uint32_t> me_init_words_;
  // Immediate shader code joined across the ring's end (reused).
  std::vector<uint32_t> immediate_code_;
  std::atomic<uint32_t> swap_count_{0};

  // Primary ring.
  // The guest's ring set-up (on a guest thread) may come at any time while the worker reads these,
  // so each is one atomic word; a batch takes the ring's address and size once at its start.
  std::atomic<uint32_t> primary_buffer_ptr_{0};
  std::atomic<uint32_t> primary_buffer_size_{0};
  std::atomic<uint32_t> read_index_{0};
  std::atomic<uint32_t> read_ptr_writeback_block_size_{0};
  std::atomic<uint32_t> read_ptr_writeback_ptr_{0};
  std::unique_ptr<thread::Event> write_ptr_index_event_;
  // Set by Shutdown (reset by Initialize), so that the memory wait's sleeps end at once.
  std::unique_ptr<thread::Event> stop_event_;
  std::atomic<uint32_t> write_ptr_index_{0};

  std::unordered_map<uint32_t, uint32_t> extended_registers_;
  uint64_t bin_select_ = 0xFFFFFFFFull;
  uint64_t bin_mask_ = 0xFFFFFFFFull;
  uint32_t indirect_buffer_depth_ = 0;
  uint32_t submission_words_left_ = kSubmissionWordBudget;
  bool submission_ended_ = false;
  // A too-deep indirect buffer is reported once per frame: the swap count of the last report.
  bool depth_refusal_reported_ = false;
  uint32_t depth_refusal_frame_ = 0;

  std::atomic<bool> paused_{false};

  SwapPostEffect swap_post_effect_desired_ = SwapPostEffect::kNone;
  SwapPostEffect swap_post_effect_actual_ = SwapPostEffect::kNone;
  ReadbackResolveMode readback_resolve_mode_ = ReadbackResolveMode::kNone;
  bool readback_memexport_ = true;

  ContentProbe content_probe_;

  uint32_t gamma_ramp_256_[256] = {};
  uint32_t gamma_ramp_pwl_[128][3] = {};
  uint32_t gamma_ramp_rw_component_ = 0;
};

}  // namespace qov::graphics
