#pragma once

// A fake input driver for tests of the input system and the input exports (header-only): it
// answers from a script and records every guest call it gets (which call, the user index, the
// flags and the record pointer). On a scripted answer of 0 it writes its scripted record; on any
// other answer it writes nothing. Its calls may come from several threads.

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "input/input_driver.h"
#include "input/input_records.h"
#include "system/xtypes.h"

namespace qov::test {

class RecordingInputDriver final : public input::InputDriver {
 public:
  enum class Op { kGetCapabilities, kGetState, kSetState, kGetKeystroke };
  struct Call {
    Op op;
    uint32_t user_index;
    uint32_t flags;      // 0 for the calls without a flags word
    const void* record;  // the out record (the vibration record for SetState)
    bool operator==(const Call&) const = default;
  };
  // What the driver answers to every call, and the records it writes on 0.
  struct Script {
    X_STATUS setup = X_STATUS_SUCCESS;
    X_RESULT capabilities = X_ERROR_DEVICE_NOT_CONNECTED;
    X_RESULT state = X_ERROR_DEVICE_NOT_CONNECTED;
    X_RESULT set_state = X_ERROR_DEVICE_NOT_CONNECTED;
    X_RESULT keystroke = X_ERROR_DEVICE_NOT_CONNECTED;
    input::X_INPUT_CAPABILITIES capabilities_record{};
    input::X_INPUT_STATE state_record{};
    input::X_INPUT_KEYSTROKE keystroke_record{};
  };

  // `events`, when given, receives "<name> destroyed" and "<name> window" lines.
  explicit RecordingInputDriver(Script script, std::string name = "",
                                std::vector<std::string>* events = nullptr)
      : InputDriver(nullptr, 0),
        script_(std::move(script)),
        name_(std::move(name)),
        events_(events) {}
  RecordingInputDriver() : RecordingInputDriver(Script()) {}
  ~RecordingInputDriver() override {
    if (events_)
      events_->push_back(name_ + " destroyed");
  }

  // One answer for all four guest calls, writing the scripted records on 0.
  static Script Answering(X_RESULT result) {
    Script script;
    script.capabilities = script.state = script.set_state = script.keystroke = result;
    return script;
  }

  X_STATUS Setup() override { return script_.setup; }
  X_RESULT GetCapabilities(uint32_t user_index, uint32_t flags,
                           input::X_INPUT_CAPABILITIES* out) override {
    Record({Op::kGetCapabilities, user_index, flags, out});
    if (script_.capabilities == X_ERROR_SUCCESS && out)
      std::memcpy(out, &script_.capabilities_record, sizeof(*out));
    return script_.capabilities;
  }
  X_RESULT GetState(uint32_t user_index, input::X_INPUT_STATE* out) override {
    Record({Op::kGetState, user_index, 0, out});
    if (script_.state == X_ERROR_SUCCESS && out)
      std::memcpy(out, &script_.state_record, sizeof(*out));
    return script_.state;
  }
  X_RESULT SetState(uint32_t user_index, input::X_INPUT_VIBRATION* vibration) override {
    Record({Op::kSetState, user_index, 0, vibration});
    return script_.set_state;
  }
  X_RESULT GetKeystroke(uint32_t user_index, uint32_t flags,
                        input::X_INPUT_KEYSTROKE* out) override {
    Record({Op::kGetKeystroke, user_index, flags, out});
    if (script_.keystroke == X_ERROR_SUCCESS && out)
      std::memcpy(out, &script_.keystroke_record, sizeof(*out));
    return script_.keystroke;
  }
  void OnWindowAvailable(ui::Window* window) override {
    window_seen_ = window;
    if (events_)
      events_->push_back(name_ + " window");
  }

  // The calls so far, oldest first; Clear forgets them.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Changes the script between calls (not while calls run).
  Script& script() { return script_; }
  ui::Window* window_seen() const { return window_seen_; }

 private:
  void Record(const Call& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }

  Script script_;
  std::string name_;
  std::vector<std::string>* events_;
  ui::Window* window_seen_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace qov::test
