#pragma once

// A windowed application bound to the UI thread's application context: its name, its usage text
// and its positional command-line options. The entry creates the one object, calls OnInitialize
// once on the UI thread, runs the message loop, then calls OnDestroy and deletes the object.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qov::ui {

class WindowedAppContext;

class WindowedApp {
 public:
  // Makes the program's one application object; never returns null.
  using Creator = std::function<std::unique_ptr<WindowedApp>(WindowedAppContext& app_context)>;

  WindowedApp(const WindowedApp&) = delete;
  WindowedApp& operator=(const WindowedApp&) = delete;
  virtual ~WindowedApp() = default;

  // The start-up; true when the message loop should run.
  virtual bool OnInitialize() = 0;
  // The teardown after the loop (also after a failed OnInitialize).
  virtual void OnDestroy() {}

  WindowedAppContext& app_context() const { return app_context_; }
  const std::string& name() const { return name_; }
  const std::string& usage() const { return usage_; }

  // Declared positional options, in declaration order.
  const std::vector<std::string>& positional_option_names() const {
    return positional_option_names_;
  }
  const std::map<std::string, std::string>& positional_options() const {
    return positional_options_;
  }
  void set_positional_options(std::map<std::string, std::string> options) {
    positional_options_ = std::move(options);
  }

  // The process exit code the application asks for when the loop ended in order (0) although
  // the run failed (a launch that yielded no thread, a failed replay); 0 when it asks for none.
  // Any thread may set it; the entry reads it after the loop.
  int requested_exit_code() const { return requested_exit_code_.load(); }

 protected:
  WindowedApp(WindowedAppContext& app_context, std::string_view name, std::string_view usage);

  void AddPositionalOption(std::string_view name) { positional_option_names_.emplace_back(name); }
  void RequestExitCode(int exit_code) { requested_exit_code_.store(exit_code); }

 private:
  WindowedAppContext& app_context_;
  std::string name_;
  std::string usage_;
  std::vector<std::string> positional_option_names_;
  std::map<std::string, std::string> positional_options_;
  std::atomic<int> requested_exit_code_{0};
};

// Pairs the declared positional option names (in order) with the positional values (in
// command-line order) up to the shorter list: values beyond the last name are dropped, names
// beyond the last value get no entry.
std::map<std::string, std::string> MapPositionalOptions(const std::vector<std::string>& names,
                                                        const std::vector<std::string>& values);

}  // namespace qov::ui
