#include "platform/linux/crash.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <libunwind.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/linux.h"
#include "vexo_common/child_process.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace platform::linux {

namespace cfg = vexo_common::config;

namespace {

constexpr const char* kBaseTarget = "base::platform";

std::function<void()>& EXIT_HOOK() {
  static std::function<void()> hook;
  return hook;
}

std::function<void()>& RELEASE_HOOK() {
  static std::function<void()> hook;
  return hook;
}

volatile sig_atomic_t g_crash_signal = 0;
volatile sig_atomic_t g_in_handler = 0;

// The alarm that bounds the handler: whatever lock it waits on, the process
// still ends, and with the crash's status.
void deadline_handler(int) { ::_exit(128 + (g_crash_signal ? g_crash_signal : SIGSEGV)); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool spawn_detached(const char* program, std::vector<std::string> args) {
  namespace cp = vexo_common::child_process;
  args.insert(args.begin(), program);
  return cp::spawn({program, std::move(args), true, cp::Stdio::Inherit, cp::Stdio::Inherit, cp::Stdio::Inherit,
                    std::nullopt, false})
      .child.has_value();
}

void show_message(const std::string& text) {
  const std::string title = cfg::app_name();
  // Any program that starts will do; none is waited for.
  if (spawn_detached("notify-send", {title, text})) return;
  if (spawn_detached("zenity", {"--info", "--timeout", "0", "--title", title, "--text", text})) return;
  if (spawn_detached("kdialog", {"--title", title, "--msgbox", text})) return;
  spawn_detached("xmessage", {"-center", "-timeout", "0", title, text});
}

// The end reporter's role ("The host server"); empty until it is installed.
std::atomic<const char*> g_end_role{nullptr};

const char* end_role() {
  const char* role = g_end_role.load();
  return role ? role : "The process";
}

// The calling thread's name, as the kit named it (a system call: safe in a
// signal handler).
void thread_name(char (&name)[17]) {
  std::memset(name, 0, sizeof name);
  if (::prctl(PR_GET_NAME, name) != 0) std::strcpy(name, "?");
}

// "<role> ends: signal 1 (SIGHUP) on thread "x"", with only calls that are
// safe in a signal handler.
void write_signal_line(int sig) {
  char name[17];
  thread_name(name);
  char text[256];
  std::size_t n = 0;
  auto put = [&](const char* p) {
    while (p && *p && n < sizeof text - 1) text[n++] = *p++;
  };
  char number[12];
  int k = 0;
  char digits[12];
  for (unsigned v = static_cast<unsigned>(sig); k == 0 || v > 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
  for (int i = 0; i < k; ++i) number[i] = digits[k - 1 - i];
  number[k] = 0;
  const char* abbrev = ::sigabbrev_np(sig);
  put(end_role());
  put(" ends: signal ");
  put(number);
  put(" (SIG");
  put(abbrev ? abbrev : "?");
  put(") on thread \"");
  put(name);
  put("\"");
  text[n] = 0;
  vexo_common::log::write_end_record(vexo_common::log::Level::Error, __FILE__, __LINE__, text);
}

void crash_signal_handler(int sig) {
  if (g_in_handler) ::_exit(128 + sig);  // a fault inside the handler itself
  g_in_handler = 1;
  g_crash_signal = sig;
  struct sigaction sa {};
  sa.sa_handler = deadline_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);

  // Before the stack walk and the log, which allocate and take locks the
  // interrupted thread may hold: should either hang until the alarm, what the
  // process holds on the desktop is let go already, and the log has a line.
  if (RELEASE_HOOK()) RELEASE_HOOK()();
  write_signal_line(sig);
  const std::vector<std::string> frames = current_frame_names();
  const CrashVerdict verdict = judge_crash_frames(frames);
  if (verdict.software_render) {
    cfg::Config::set_option("allow-always-software-render", "Y");
    NV_INFO(kBaseTarget, "{}", "Always use software rendering will be set.");
  }
  if (verdict.disable_hwcodec) {
    cfg::Config::set_option("enable-hwcodec", "N");
    NV_INFO(kBaseTarget, "{}", verdict.tip);
  }
  std::string stack;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i) stack += '\n';
    stack += frames[i];
  }
  NV_ERROR(kBaseTarget, "Got signal {} and exit. stack:\n{}", sig, stack);
  if (!verdict.tip.empty()) show_message(crash_message(sig, verdict.tip));
  if (EXIT_HOOK()) EXIT_HOOK()();
  // Without the static destructors: the process's other threads go on
  // running until the end, and would use what those destructors free (the
  // host's services, its caches). What must still run at the end is
  // registered with at_quick_exit.
  std::fflush(nullptr);
  std::quick_exit(128 + sig);
}

}  // namespace

CrashVerdict judge_crash_frames(const std::vector<std::string>& frame_names) {
  CrashVerdict v;
  for (const auto& name : frame_names) {
    if (name.find("nouveau_pushbuf_kick") != std::string::npos || lower(name).find("nvidia") != std::string::npos ||
        name.find("gdk_window_end_draw_frame") != std::string::npos || name.find("glGetString") != std::string::npos) {
      v.software_render = true;
      v.tip = "Always use software rendering will be set.";
      break;
    }
  }
  for (const auto& name : frame_names) {
    const std::string l = lower(name);
    if (l.find("nvidia") != std::string::npos || l.find("amf") != std::string::npos ||
        l.find("mfx") != std::string::npos || name.find("cuProfilerStop") != std::string::npos) {
      v.disable_hwcodec = true;
      v.tip = "Perhaps hwcodec causing the crash, disable it first";
      break;
    }
  }
  return v;
}

std::string crash_message(int sig, const std::string& tip) {
  return "Got signal " + std::to_string(sig) + " and exit." + tip;
}

std::vector<std::string> current_frame_names() {
  std::vector<std::string> names;
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return names;
  char buf[512];
  for (int depth = 0; depth < 128; ++depth) {
    unw_word_t offset = 0;
    if (unw_get_proc_name(&cursor, buf, sizeof buf, &offset) == 0) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(buf, nullptr, nullptr, &status);
      names.emplace_back(status == 0 && demangled ? demangled : buf);
      std::free(demangled);
    }
    if (unw_step(&cursor) <= 0) break;
  }
  return names;
}

void install_crash_handler(std::function<void()> release_hook, std::function<void()> exit_hook,
                           unsigned deadline_seconds) {
  RELEASE_HOOK() = std::move(release_hook);
  EXIT_HOOK() = std::move(exit_hook);
  // The fault may be a stack overflow: the handler gets a stack of its own.
  static constexpr std::size_t kAltStackSize = 256 * 1024;
  static char* alt_stack = new char[kAltStackSize];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = kAltStackSize;
  sigaltstack(&ss, nullptr);
  static unsigned deadline = 5;
  deadline = deadline_seconds;
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    ::alarm(deadline);
    crash_signal_handler(sig);
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  sigaction(SIGSEGV, &sa, nullptr);
}

namespace {

// A signal that would end the process: the line, then the end it would have
// had (the handler was reset on entry, and the signal is not held back).
void end_signal_handler(int sig) {
  const int saved = errno;
  write_signal_line(sig);
  ::raise(sig);
  errno = saved;
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void report_terminate() {
  char name[17];
  thread_name(name);
  const char* what = "no exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "an exception of no standard type";
    }
  }
  // No allocation: the end may come from a failed one.
  char text[1024];
  std::snprintf(text, sizeof text, "%s ends: std::terminate on thread \"%s\" (%s)", end_role(), name, what);
  vexo_common::log::write_end_record(vexo_common::log::Level::Error, __FILE__, __LINE__, text);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// The frames that led to an exit, without those of the exit itself.
std::string exit_calls() {
  std::string out;
  int shown = 0;
  for (const auto& f : current_frame_names()) {
    if (f.find("exit_calls") != std::string::npos || f.find("report_exit") != std::string::npos ||
        f.find("run_exit_handlers") != std::string::npos)
      continue;
    if (shown++ == 24) break;
    out += "\n";
    out += f;
  }
  return out;
}

void report_exit(int status, void*) {
  char name[17];
  thread_name(name);
  const std::string text = fmt::format("{} ends with status {}: exit on thread \"{}\", called from:{}", end_role(),
                                       status, name, exit_calls());
  vexo_common::log::write_end_record(status == 0 ? vexo_common::log::Level::Info : vexo_common::log::Level::Error,
                                     __FILE__, __LINE__, text.c_str());
}

void report_quick_exit() {
  if (vexo_common::log::end_record_written()) return;
  char name[17];
  thread_name(name);
  const std::string text =
      fmt::format("{} ends: quick_exit on thread \"{}\", called from:{}", end_role(), name, exit_calls());
  vexo_common::log::write_end_record(vexo_common::log::Level::Error, __FILE__, __LINE__, text.c_str());
}

}  // namespace

void install_end_reporter(const char* role) {
  const char* none = nullptr;
  if (!g_end_role.compare_exchange_strong(none, role)) return;
  // Every signal whose default would end the process, as long as nothing
  // took it over already (SIGPIPE is ignored, Ctrl-C has its own end):
  // SIGSEGV is the crash handler's, SIGKILL and SIGSTOP cannot be caught.
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                              SIGUSR1, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                              SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  for (int sig : signals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = end_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }
  g_previous_terminate = std::set_terminate(report_terminate);
  ::on_exit(report_exit, nullptr);
  std::at_quick_exit(report_quick_exit);
}

}  // namespace platform::linux
