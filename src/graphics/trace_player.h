#pragma once

// Plays a GPU trace back through the live command processor: the packet words a trace recorded
// are written back into guest physical memory at their recorded addresses and executed there,
// the guest memory the packets read is restored before them, and the register, gamma-ramp and
// EDRAM snapshots go back into the command processor. Playback runs on "GPU Commands" (queued
// with CallInThread), serialised with the command processor's own work; the caller waits for it
// with WaitOnPlayback.
//
// The trace is outside input: every payload is decoded with bounds (a snappy block must decode to
// exactly the expected size, a raw payload may not be longer than its destination), and every
// write into guest memory stays inside the 512 MiB physical view. A record whose size cannot be
// read, or whose words or memory would land outside the view, ends playback with an error line; a
// gamma ramp whose component counter is above 2 is skipped with a warning.
//
// A wrapped packet (one that crossed the end of the ring) was recorded as executed, in one piece
// from its header's address; playing it back writes those words contiguously from there, past
// the ring's end, and executes them in one piece.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/threading.h"
#include "graphics/trace_format.h"
#include "graphics/trace_reader.h"

namespace qov::graphics {

class CommandProcessor;
class GraphicsSystem;

enum class TracePlaybackMode : uint32_t {
  kUntilEnd = 0,     // play the whole range
  kBreakOnSwap = 1,  // stop after the packet that contains a swap event
};

class TracePlayer : public TraceReader {
 public:
  // On a set-up graphics system (its command processor running "GPU Commands"). Commits every free
  // run of the 64 KiB-page physical heap read-write, so that any physical address a trace names
  // is backed for the guest's side too (the player itself writes through the physical view).
  explicit TracePlayer(GraphicsSystem* graphics_system);
  // On a command processor alone (tests and the fuzz target, which call PlayTrace directly).
  explicit TracePlayer(CommandProcessor* command_processor);
  ~TracePlayer() override;

  // The frame at the current index, or null when the index is not below the frame count.
  const Frame* GetCurrentFrame() const;
  int current_frame_index() const { return current_frame_index_; }
  int current_command_index() const { return current_command_index_; }

  // Nothing when `target_frame` is the current index. Otherwise it becomes current, its last
  // command the current command, and the whole frame is queued with kBreakOnSwap without cache
  // clearing. `target_frame` must be below the frame count.
  void SeekFrame(int target_frame);
  // Nothing when `target_command` is the current command index; -1 only sets it. Otherwise plays
  // up to the end of that command of the current frame: from the frame start with cache clearing
  // when going back (or from -1), else on from the end of the current command without.
  void SeekCommand(int target_command);
  // Queues the whole current frame again (kBreakOnSwap, no cache clearing); its last command
  // becomes the current command.
  void ReplayCurrentFrame();
  // Waits (alertable, without a time-out) for one queued playback to end.
  void WaitOnPlayback();

  // Plays the records of [trace_data, trace_data + trace_size) at once. On "GPU Commands" (or on
  // the only thread that uses the command processor, as the fuzz target does). Ends playback
  // (playing false, the playback event signalled) at the end of the range, at a break, at a
  // record that cannot be played, or once the command processor's Shutdown asks it to stop.
  void PlayTrace(const uint8_t* trace_data, size_t trace_size, TracePlaybackMode playback_mode,
                 bool clear_caches);

  bool is_playing() const { return playing_trace_.load(std::memory_order_acquire); }
  // Hundredths of a percent of the current range played, 0 to 10,000.
  uint32_t playback_percent() const { return playback_percent_.load(std::memory_order_relaxed); }

  // Decodes a payload of `encoded_length` bytes into exactly `destination_size` bytes. Raw: the
  // payload is copied when it is no longer than the destination. Snappy: the block is decoded
  // only when it states exactly `destination_size` bytes and is valid. False (the destination
  // possibly partly written for a damaged snappy block, never beyond its size) for any other
  // format or failure.
  static bool DecodePayload(MemoryEncodingFormat encoding_format, const uint8_t* payload,
                            size_t encoded_length, uint8_t* destination, size_t destination_size);

 private:
  void CommitPhysicalHeap();
  // Sets playing and queues PlayTrace on "GPU Commands"; returns at once.
  void QueuePlayTrace(const uint8_t* trace_data, size_t trace_size, TracePlaybackMode playback_mode,
                      bool clear_caches);
  // Records whose payload goes to the command processor; false ends playback.
  bool PlayMemoryRead(const uint8_t* record, uint64_t size);
  bool PlayEdramSnapshot(const uint8_t* record, uint64_t size);
  bool PlayRegisters(const uint8_t* record, uint64_t size);
  bool PlayGammaRamp(const uint8_t* record, uint64_t size);

  GraphicsSystem* graphics_system_ = nullptr;
  CommandProcessor* command_processor_;
  uint8_t* physical_membase_;
  int current_frame_index_ = 0;
  int current_command_index_ = -1;
  // Set by the queuing thread, cleared by "GPU Commands".
  std::atomic<bool> playing_trace_{false};
  std::atomic<uint32_t> playback_percent_{0};
  std::unique_ptr<thread::Event> playback_event_;
};

}  // namespace qov::graphics
