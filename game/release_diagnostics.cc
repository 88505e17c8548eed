#include "game/release_diagnostics.h"

// Local unwinding only: the crashing process walks its own stack.
#define UNW_LOCAL_ONLY
#include <dlfcn.h>
#include <fcntl.h>
#include <libunwind.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/cvar.h"
#include "core/exception_handler.h"
#include "core/filesystem.h"
#include "core/freeze_logger.h"
#include "core/logging.h"
#include "core/threading.h"
#include "game/build_stamps.h"
#include "game/game_folder.h"

QOV_DECLARE_STRING(log_file);

namespace brenmoor {

namespace {

// The report names faults by the exception codes of the system the program was made for, which
// its users and tools know:
//   SIGSEGV, SIGBUS  0xC0000005  access violation (faulting_address: the accessed address)
//   SIGILL           0xC000001D  illegal instruction
//   SIGFPE           0xC0000094  integer division by zero
//   SIGTRAP          0x80000003  breakpoint
//   SIGABRT          0x40000015  fatal application exit (abort)
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr size_t kCrashSignalCount = std::size(kCrashSignals);
constexpr uint32_t kAccessViolation = 0xC0000005;

uint32_t ExceptionCode(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return kAccessViolation;
    case SIGILL:
      return 0xC000001D;
    case SIGFPE:
      return 0xC0000094;
    case SIGTRAP:
      return 0x80000003;
    default:
      return 0x40000015;
  }
}

int SignalSlot(int sig) {
  for (size_t i = 0; i < kCrashSignalCount; ++i) {
    if (kCrashSignals[i] == sig)
      return static_cast<int>(i);
  }
  return -1;
}

constexpr size_t kReportSize = 1024;
constexpr size_t kFrameLineSize = 384;
constexpr int kMaxFrames = 48;
constexpr int kFlushWaitMs = 3000;

// Set once by InstallPlatformCrashHandler, read by the filter.
struct CrashState {
  int notes_fd = -1;
  // The hand-off to the flusher: two eventfds (the request, and its answer).
  int request_fd = -1;
  int done_fd = -1;
  struct sigaction previous[kCrashSignalCount];
  // The program's own loaded range, for "exe+" offsets.
  uintptr_t exe_base = 0;
  uintptr_t exe_end = 0;
};
CrashState g_state;
std::atomic<bool> g_installed{false};
// The system thread id of the thread writing a report; 0 while none does.
std::atomic<long> g_reporter{0};

long CurrentThreadId() {
  return syscall(SYS_gettid);
}

int FindProgramRange(struct dl_phdr_info* info, size_t, void* data) {
  // The first object the loader lists is the program itself.
  auto* state = static_cast<CrashState*>(data);
  state->exe_base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD)
      continue;
    const uintptr_t end = info->dlpi_addr + header.p_vaddr + header.p_memsz;
    if (end > state->exe_end)
      state->exe_end = end;
  }
  return 1;
}

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void WriteNotes(const char* text) {
  if (g_state.notes_fd >= 0)
    WriteAll(g_state.notes_fd, text, strnlen(text, kReportSize));
}

// Flushes, silences and flushes again every category logger, once per request.
void CrashLogFlushThread() {
  for (;;) {
    uint64_t value = 0;
    const ssize_t n = read(g_state.request_fd, &value, sizeof(value));
    if (n < 0 && errno == EINTR)
      continue;
    if (n != sizeof(value))
      return;
    for (const qov::LoggerEntry& entry : qov::GetLoggers()) {
      if (entry.logger)
        entry.logger->flush();
    }
    // From here on no thread writes log records: the report is the log's last text.
    for (const qov::LoggerEntry& entry : qov::GetLoggers()) {
      if (entry.logger)
        entry.logger->set_level(spdlog::level::off);
    }
    for (const qov::LoggerEntry& entry : qov::GetLoggers()) {
      if (entry.logger)
        entry.logger->flush();
    }
    const uint64_t one = 1;
    if (write(g_state.done_fd, &one, sizeof(one)) != sizeof(one))
      return;
  }
}

// Asks the flusher to flush and silence the loggers and waits up to 3 s for it.
void FlushAndSilenceLogs() {
  if (g_state.request_fd < 0 || g_state.done_fd < 0)
    return;
  const uint64_t one = 1;
  if (write(g_state.request_fd, &one, sizeof(one)) != sizeof(one))
    return;
  struct pollfd done = {g_state.done_fd, POLLIN, 0};
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed_ms =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed_ms >= kFlushWaitMs)
      return;
    const int ready = poll(&done, 1, static_cast<int>(kFlushWaitMs - elapsed_ms));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready > 0) {
      uint64_t value = 0;
      (void)!read(g_state.done_fd, &value, sizeof(value));
    }
    return;
  }
}

// The module part of a frame line: "exe+0x..." inside the program, else the module's file name
// and the offset from its load address (dladdr takes the dynamic loader's lock: only frames
// outside the program ask it).
void FormatFrame(char* line, int frame, uintptr_t ip) {
  if (ip >= g_state.exe_base && ip < g_state.exe_end) {
    snprintf(line, kFrameLineSize, "  #%d exe+0x%" PRIX64 "\n", frame,
             static_cast<uint64_t>(ip - g_state.exe_base));
    return;
  }
  Dl_info info;
  const char* module = "?";
  uintptr_t offset = ip;
  if (dladdr(reinterpret_cast<void*>(ip), &info) != 0 && info.dli_fname != nullptr) {
    module = info.dli_fname;
    if (const char* slash = strrchr(module, '/'))
      module = slash + 1;
    offset = ip - reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  snprintf(line, kFrameLineSize, "  #%d %s+0x%" PRIX64 " (abs 0x%" PRIX64 ")\n", frame, module,
           static_cast<uint64_t>(offset), static_cast<uint64_t>(ip));
}

// libunwind's local-unwinding routines, looked up once when the handler is installed. The
// library is opened with its symbols kept to itself: it also defines the C++ runtime's _Unwind_*
// routines, and linked into the program those would take over the unwinding of every exception
// (a guest thread's end among them). All three or none.
#define QOV_UNW_NAME2(name) #name
#define QOV_UNW_NAME(name) QOV_UNW_NAME2(name)
struct Unwinder {
  int (*init_local2)(unw_cursor_t*, unw_context_t*, int) = nullptr;
  int (*get_reg)(unw_cursor_t*, unw_regnum_t, unw_word_t*) = nullptr;
  int (*step)(unw_cursor_t*) = nullptr;
};
Unwinder g_unwinder;

void OpenUnwinder() {
  void* library = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    QOV_LOG_WARN(qov::kLogCore,
                 "[tolvane-crash] libunwind.so.8 is not available: crash reports "
                 "will have no backtrace");
    return;
  }
  Unwinder found;
  found.init_local2 =
      reinterpret_cast<decltype(found.init_local2)>(dlsym(library, QOV_UNW_NAME(unw_init_local2)));
  found.get_reg =
      reinterpret_cast<decltype(found.get_reg)>(dlsym(library, QOV_UNW_NAME(unw_get_reg)));
  found.step = reinterpret_cast<decltype(found.step)>(dlsym(library, QOV_UNW_NAME(unw_step)));
  if (found.init_local2 == nullptr || found.get_reg == nullptr || found.step == nullptr) {
    QOV_LOG_WARN(qov::kLogCore,
                 "[tolvane-crash] libunwind.so.8 lacks the local unwinding "
                 "routines: crash reports will have no backtrace");
    dlclose(library);
    return;
  }
  g_unwinder = found;
}

void WriteBacktrace(ucontext_t* context) {
  WriteNotes("backtrace (exe offsets):\n");
  if (g_unwinder.init_local2 == nullptr)
    return;
  unw_cursor_t cursor;
  if (g_unwinder.init_local2(&cursor, reinterpret_cast<unw_context_t*>(context),
                             UNW_INIT_SIGNAL_FRAME) != 0) {
    return;
  }
  char line[kFrameLineSize];
  for (int frame = 0; frame < kMaxFrames; ++frame) {
    unw_word_t ip = 0;
    unw_word_t sp = 0;
    if (g_unwinder.get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0)
      return;
    FormatFrame(line, frame, ip);
    WriteNotes(line);
    // The step reads the saved return address and registers at the stack pointer. A corrupt
    // stack pointer would fault inside this handler and lose the rest of the report, so the
    // walk ends where the stack cannot be read.
    if (g_unwinder.get_reg(&cursor, UNW_REG_SP, &sp) != 0)
      return;
    uint64_t probe[2];
    if (!qov::diagnostics::freeze_logger::ReadMemoryNoFault(probe, reinterpret_cast<void*>(sp),
                                                            sizeof(probe))) {
      return;
    }
    if (g_unwinder.step(&cursor) <= 0)
      return;
  }
}

// Ends the process with `sig` the way it would have ended without the report.
[[noreturn]] void DieWithSignal(int sig, const struct sigaction* previous) {
  struct sigaction action;
  if (previous != nullptr && previous->sa_handler != SIG_IGN) {
    action = *previous;
  } else {
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
  }
  sigaction(sig, &action, nullptr);
  // A previous handler that returns (or an ignored synchronous fault) still ends in the default.
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigaction(sig, &action, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void CrashReportFilter(int sig, siginfo_t* info, void* raw_context) {
  const int slot = SignalSlot(sig);
  const long self = CurrentThreadId();
  long expected = 0;
  if (!g_reporter.compare_exchange_strong(expected, self)) {
    if (expected == self)
      DieWithSignal(sig, nullptr);  // a fault inside the report itself
    // Another thread is writing its report, which ends the process: wait for it (a while).
    for (int i = 0; i < 100; ++i) {
      struct timespec delay = {0, 100 * 1000 * 1000};
      nanosleep(&delay, nullptr);
    }
    DieWithSignal(sig, nullptr);
  }
  auto* context = static_cast<ucontext_t*>(raw_context);
  const uint32_t code = ExceptionCode(sig);
  const uintptr_t pc = context ? static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]) : 0;
  // Faults the processor raised carry the accessed address; a sent signal does not.
  const bool has_address = code == kAccessViolation && info != nullptr && info->si_code > 0;

  char faulting[64];
  if (has_address) {
    snprintf(faulting, sizeof(faulting), "0x%" PRIX64,
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_addr)));
  } else if (pc != 0) {
    snprintf(faulting, sizeof(faulting), "0x%" PRIX64, static_cast<uint64_t>(pc));
  } else {
    snprintf(faulting, sizeof(faulting), "not-applicable");
  }
  char thread_name[64];
  if (qov::thread::CopyCurrentThreadName(thread_name, sizeof(thread_name)) == 0) {
    snprintf(thread_name, sizeof(thread_name), "unknown");
  }
  // glibc's snprintf needs neither the heap nor a lock for integer and narrow-string conversions.
  char report[kReportSize];
  snprintf(report, sizeof(report),
           "\n"
           "========== Tolvane CRASH REPORT BEGIN ==========\n"
           "exception_code=0x%08" PRIX32 " faulting_address=%s host_pc=0x%" PRIX64
           " host_offset=0x%" PRIX64
           "\n"
           "host_function=unresolved guest_function=unresolved\n"
           "thread=%s thread_id=%" PRIu64
           "\n"
           "Please attach this log to a bug report.\n"
           "========== Tolvane CRASH REPORT END ============\n",
           code, faulting, static_cast<uint64_t>(pc), static_cast<uint64_t>(pc - g_state.exe_base),
           thread_name, static_cast<uint64_t>(self));

  FlushAndSilenceLogs();
  WriteNotes(report);
  if (context != nullptr)
    WriteBacktrace(context);
  DieWithSignal(sig, slot >= 0 ? &g_state.previous[slot] : nullptr);
}

// Exactly "1", read once.
bool TestCrashRequested() {
  static const bool requested = [] {
    const char* text = std::getenv("BRENMOOR_TEST_CRASH");
    return text != nullptr && std::strcmp(text, "1") == 0;
  }();
  return requested;
}

// The test crash: a store to address 1, which no mapping covers.
[[gnu::noinline]] void TestCrashThread() {
  qov::thread::SetCurrentThreadName("tolvane-test-crash");
  std::this_thread::sleep_for(std::chrono::seconds(8));
  // The store itself in assembly: the address is misaligned on purpose, which a C++ store may not
  // be (the undefined-behaviour sanitizer would stop the program before the fault).
  asm volatile("movl $19, (%0)" : : "r"(uintptr_t{1}) : "memory");
}

std::string EnvironmentText(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0' ? text : "unset";
}

std::string ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line))
    return {};
  return line;
}

}  // namespace

std::filesystem::path CrashNotesPath() {
  const std::string configured = cvars::log_file.get();
  if (!configured.empty())
    return qov::filesystem::PathFromUtf8(configured);
  return qov::filesystem::GetExecutableFolder() / "tolvane.log";
}

void InstallPlatformCrashHandler(const std::filesystem::path& game_folder, int32_t status) {
  if (g_installed.exchange(true))
    return;
  dl_iterate_phdr(FindProgramRange, &g_state);
  OpenUnwinder();
  // The threads of the thread layer record theirs as they start; this one (the UI thread) here.
  qov::diagnostics::freeze_logger::NoteCurrentThreadStack();

  const std::filesystem::path notes = CrashNotesPath();
  g_state.notes_fd = open(notes.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (g_state.notes_fd < 0) {
    QOV_LOG_WARN(qov::kLogCore,
                 "[tolvane-crash] could not open configured log for direct crash notes");
  }

  g_state.request_fd = eventfd(0, EFD_CLOEXEC);
  g_state.done_fd = eventfd(0, EFD_CLOEXEC);
  bool flusher = g_state.request_fd >= 0 && g_state.done_fd >= 0;
  if (flusher) {
    try {
      std::thread(CrashLogFlushThread).detach();
    } catch (const std::system_error&) {
      flusher = false;
    }
  }
  if (!flusher) {
    if (g_state.request_fd >= 0)
      close(g_state.request_fd);
    if (g_state.done_fd >= 0)
      close(g_state.done_fd);
    g_state.request_fd = g_state.done_fd = -1;
  }

  // The filter runs on the faulting thread's alternate signal stack where it has one (every
  // thread of the threading layer does), so a fault on an exhausted stack is still reported.
  qov::ExceptionHandler::PrepareThread();
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = CrashReportFilter;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kCrashSignalCount; ++i) {
    // Once the guest-memory dispatcher has hooked a signal it keeps it, and the filter becomes
    // the action it hands declined faults to. Otherwise the filter takes the signal, and the
    // dispatcher, hooking later, finds it there.
    if (!qov::ExceptionHandler::SetPassOnAction(kCrashSignals[i], action, &g_state.previous[i])) {
      sigaction(kCrashSignals[i], &action, &g_state.previous[i]);
    }
  }
}

const BuildStamps& GetBuildStamps() {
  static const BuildStamps stamps = {QOV_BUILD_VERSION, QOV_BUILD_REVISION, QOV_BUILD_DIRTY != 0,
                                     QOV_BUILD_DATE_UTC};
  return stamps;
}

std::string HostOsText() {
  struct utsname name;
  if (uname(&name) != 0)
    return "Linux version unknown";
  return std::string(name.sysname) + " " + name.release;
}

std::string HostCpuText() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("model name"))
      continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ')
      value.erase(0, 1);
    return value.empty() ? "unknown" : value;
  }
  return "unknown";
}

std::string HostCoresRamText() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  struct sysinfo info;
  uint64_t mib = 0;
  if (sysinfo(&info) == 0) {
    mib = (static_cast<uint64_t>(info.totalram) * info.mem_unit) >> 20;
  }
  return std::to_string(cores > 0 ? cores : 0) + " cores, " + std::to_string(mib) + " MiB RAM";
}

std::string PowerText(const std::filesystem::path& root) {
  std::error_code error;
  bool mains_seen = false;
  bool battery_seen = false;
  std::string capacity;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    const std::string type = ReadFirstLine(entry.path() / "type");
    if (type == "Mains") {
      mains_seen = true;
      if (ReadFirstLine(entry.path() / "online") == "1")
        return "AC";
    } else if (type == "Battery") {
      if (!battery_seen)
        capacity = ReadFirstLine(entry.path() / "capacity");
      battery_seen = true;
    }
  }
  if (battery_seen) {
    const bool number = !capacity.empty() && capacity.size() <= 3 &&
                        capacity.find_first_not_of("0123456789") == std::string::npos;
    return number ? "battery " + capacity + "%" : "battery";
  }
  (void)mains_seen;  // mains known to be off line, yet no battery: nothing to tell
  return "unknown";
}

void LogHeader(const std::filesystem::path& game_folder, int32_t status) {
  using qov::cvar::GetFlagByName;
  const BuildStamps& stamps = GetBuildStamps();
  const char* dirty = stamps.dirty ? "yes" : "no";
  QOV_LOG_INFO(qov::kLogCore, "========== Tolvane BUG REPORT PROFILE BEGIN ==========");
  // The game layer and the runtime are one repository here: both revisions are its own.
  QOV_LOG_INFO(qov::kLogCore,
               "build: version={} git={} dirty={} date_utc={} sdk_git={} sdk_dirty={}",
               stamps.version, stamps.revision, dirty, stamps.date_utc, stamps.revision, dirty);
  QOV_LOG_INFO(qov::kLogCore, "host: os={} cpu={} cores_ram={}", HostOsText(), HostCpuText(),
               HostCoresRamText());
  QOV_LOG_INFO(qov::kLogCore, "power: {}", PowerText());
  QOV_LOG_INFO(qov::kLogCore,
               "settings: resolution_scale={} fullscreen={} debug_ui={} vulkan_device={} "
               "vulkan_device_id={}",
               GetFlagByName("resolution_scale"), GetFlagByName("fullscreen"),
               GetFlagByName("debug_ui"), GetFlagByName("vulkan_device"),
               GetFlagByName("vulkan_device_id"));
  QOV_LOG_INFO(qov::kLogCore,
               "settings_env: BRENMOOR_KEEP_60={} BRENMOOR_LOCK_30={} BRENMOOR_F24_PIXEL_RATE={}",
               EnvironmentText("BRENMOOR_KEEP_60"), EnvironmentText("BRENMOOR_LOCK_30"),
               EnvironmentText("BRENMOOR_F24_PIXEL_RATE"));
  const auto presence = [&](const char* name) {
    return tolvane::IsRegularGameFile(game_folder / name) ? "present" : "missing";
  };
  QOV_LOG_INFO(
      qov::kLogCore, "game_files: default.xex={} default.xexp={} title_update={}",
      presence("default.xex"), presence("default.xexp"),
      status == tolvane::kGameFolderValid ? "2.0.1.0 (file-validated)" : "unknown/not verified");
  QOV_LOG_INFO(qov::kLogCore, "Vulkan selected-device details follow after backend selection.");
  QOV_LOG_INFO(qov::kLogCore, "========== Tolvane BUG REPORT PROFILE END ============");
}

void StartTestCrashIfRequested(const std::filesystem::path& game_folder, int32_t status) {
  if (!TestCrashRequested())
    return;
  QOV_LOG_WARN(qov::kLogCore,
               "[tolvane-test-crash] armed; deliberate access violation in 8 seconds");
  try {
    std::thread(TestCrashThread).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace brenmoor
