#pragma once

// The runtime: owner of every emulated system (guest memory, function dispatcher, file system,
// kernel state, and the graphics, audio and input systems behind their interfaces). There is one
// per process, reachable through `Runtime::shared` from the end of `Setup` until it is destroyed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "qov/ppc/image.h"
#include "system/xobject.h"
#include "system/xtypes.h"

namespace qov::memory {
class Memory;
}
namespace qov::runtime {
class FunctionDispatcher;
class ExportTableRegistry;
}  // namespace qov::runtime
namespace qov::filesystem {
class VirtualFileSystem;
}
namespace qov::ui {
class WindowedAppContext;
class Window;
class ImGuiDrawer;
}  // namespace qov::ui
namespace qov::input {
class InputSystem;
}

namespace qov::system {

class KernelState;
class XThread;

// The graphics system as the runtime holds it. The order of the members is their place in the
// virtual table (slots 0 and 1 are the destructor's): Setup 2, Shutdown 3, then the three set-up
// operations the guest's GPU exports forward, 4 to 6.
class IGraphicsSystem {
 public:
  virtual ~IGraphicsSystem() = default;
  // A status of 0xC0000001 or above fails the runtime's set-up.
  virtual X_STATUS Setup(runtime::FunctionDispatcher* function_dispatcher,
                         KernelState* kernel_state, ui::WindowedAppContext* app_context,
                         bool with_presentation) = 0;
  virtual void Shutdown() = 0;

  // The guest's primary ring buffer: 2^(size_log2 + 3) bytes at the guest physical address; the
  // ring's read position starts again at 0. Both values come from the guest unchecked.
  virtual void InitializeRingBuffer(uint32_t physical_address, uint32_t size_log2) = 0;
  // Where the GPU stores the ring's read pointer (byte-swapped) as it consumes packets: a guest
  // physical address, and the write-back block size as log2 of its bytes.
  virtual void EnableReadPointerWriteBack(uint32_t physical_address, uint32_t block_size_log2) = 0;
  // The guest function that receives GPU interrupts (r3 = the interrupt source, 0 for a vertical
  // blank; r4 = `user_data`). Both are guest values, kept as given.
  virtual void SetInterruptCallback(uint32_t callback, uint32_t user_data) = 0;
};

class IAudioSystem {
 public:
  virtual ~IAudioSystem() = default;
  virtual X_STATUS Setup(KernelState* kernel_state) = 0;
  virtual void Shutdown() = 0;
};

// The input system as the runtime holds it. The input exports call the implementation that
// answers the guest's controller calls, qov::input::InputSystem, which AsInputSystem names; other
// implementations (a test's stand-in) answer null there, and the exports then find no input.
class IInputSystem {
 public:
  virtual ~IInputSystem() = default;
  virtual input::InputSystem* AsInputSystem() { return nullptr; }
  // A failure status (above 0x3FFFFFFF) drops the input system with a warning.
  virtual X_STATUS Setup() = 0;
  // Called once while the runtime is destroyed, after the audio system's shutdown and before the
  // input system is deleted.
  virtual void Shutdown() = 0;
};

}  // namespace qov::system

namespace qov {

class Runtime;

// What the application hands to `Runtime::Setup`. Empty factories and functions are skipped.
struct RuntimeSetup {
  std::unique_ptr<system::IGraphicsSystem> graphics_system;
  std::function<std::unique_ptr<system::IAudioSystem>(Runtime*)> audio_system_factory;
  // Called with the runtime, whose tool_mode() then holds the flag below.
  std::function<std::unique_ptr<system::IInputSystem>(Runtime*)> input_system_factory;
  // Registers the system apps and kernel modules; called once after the input system. A failure
  // status (above 0x3FFFFFFF) fails the set-up with that status.
  std::function<X_STATUS(Runtime*, system::KernelState*)> register_modules;
  // Tools run without a graphics system.
  bool tool_mode = false;
};

class Runtime {
 public:
  // An empty user data folder takes the game data folder.
  Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
          std::filesystem::path update_data_root);
  // Shuts down and deletes, in this order: graphics, audio, input (Shutdown, then deleted), kernel
  // state, function dispatcher, export tables, file system, memory.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The one runtime after a successful Setup, or null.
  static Runtime* shared();

  // Guest clock, memory, dispatcher, file system, kernel state, input, modules, audio, file-system
  // mounts, graphics, function table (see the .cc for the log lines). 0, or 0xC0000001 for a
  // second runtime or a failed step; a failed module registration or graphics set-up answers its
  // own status.
  X_STATUS Setup(uint32_t code_base, uint32_t code_size, uint32_t image_base, uint32_t image_size,
                 const GuestFunctionMapping* function_table, RuntimeSetup setup);
  X_STATUS Setup(const GuestImageLayout& layout, RuntimeSetup setup) {
    return Setup(layout.code_base, layout.code_size, layout.image_base, layout.image_size,
                 layout.functions, std::move(setup));
  }

  // Mounts the start-up devices ("game:" and "d:", "update:", the null devices, "cache:").
  X_STATUS SetupVfs();

  // Loads the executable into a user module and makes it the kernel state's executable module
  // (defined with the image loader).
  X_STATUS LoadXexImage(std::string_view path);

  // Creates "Main XThread" of the executable module, suspended, with the image's entry point and
  // default stack size; `out_thread` stays empty (logged) on failure.
  void PrepareModuleLaunch(system::object_ref<system::XThread>& out_thread);

  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& user_data_root() const { return user_data_root_; }
  const std::filesystem::path& update_data_root() const { return update_data_root_; }

  // The set-up record's tool-mode flag (a runtime without a GPU), kept by Setup before it calls
  // the factories.
  bool tool_mode() const { return tool_mode_; }

  ui::WindowedAppContext* app_context() const { return app_context_; }
  void set_app_context(ui::WindowedAppContext* context) { app_context_ = context; }
  ui::Window* display_window() const { return display_window_; }
  void set_display_window(ui::Window* window) { display_window_ = window; }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_; }
  void set_imgui_drawer(ui::ImGuiDrawer* drawer) { imgui_drawer_ = drawer; }

  memory::Memory* memory() const { return memory_.get(); }
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_.get(); }
  // The emulated libraries' export tables; made by Setup before the dispatcher.
  runtime::ExportTableRegistry* export_tables() const { return export_tables_.get(); }
  filesystem::VirtualFileSystem* file_system() const { return file_system_.get(); }
  system::KernelState* kernel_state() const { return kernel_state_.get(); }
  system::IGraphicsSystem* graphics_system() const { return graphics_system_.get(); }
  system::IAudioSystem* audio_system() const { return audio_system_.get(); }
  system::IInputSystem* input_system() const { return input_system_.get(); }
  // The input system's AsInputSystem, taken once it is set up (null without one): the input
  // exports read it on every call.
  input::InputSystem* input() const { return input_; }

 private:
  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;

  bool tool_mode_ = false;
  ui::WindowedAppContext* app_context_ = nullptr;
  ui::Window* display_window_ = nullptr;
  ui::ImGuiDrawer* imgui_drawer_ = nullptr;

  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<runtime::ExportTableRegistry> export_tables_;
  std::unique_ptr<runtime::FunctionDispatcher> function_dispatcher_;
  std::unique_ptr<filesystem::VirtualFileSystem> file_system_;
  std::unique_ptr<system::KernelState> kernel_state_;
  std::unique_ptr<system::IInputSystem> input_system_;
  input::InputSystem* input_ = nullptr;
  std::unique_ptr<system::IAudioSystem> audio_system_;
  std::unique_ptr<system::IGraphicsSystem> graphics_system_;
};

}  // namespace qov
