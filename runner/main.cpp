// The norvalis program. Every process of the system is this program started
// with some arguments. It does not read the command line itself: it loads the
// core library, whose main entry reads the process's command line and either
// handles it completely or asks for the application window.
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/app_entry.h"
#include "host/start_timeline.h"
#include "host/window_host.h"
#include "my_application.h"
// Xlib defines Status, Bool and others as macros: after the project headers.
#include <X11/Xlib.h>

namespace {

constexpr const char* kCoreLibrary = "libnorvalis.so";
constexpr const char* kCoreEntry = "norvalis_core_main";
constexpr const char* kAppLibrary = "libnorvalis_app.so";

// Status of a process whose core could not be loaded: the caller (a shell,
// the root service, a parent process) must be able to tell that nothing ran.
constexpr int kExitFailure = 1;
// Set when any argument, the program name included, is exactly "--cm": the
// connection manager gets a smaller first window.
bool gIsConnectionManager = false;

struct PackageManager {
  const char* program;
  const char* search_command;
};

// In order of preference.
constexpr PackageManager g_mgrs[] = {
    {"apt", "apt-file search"}, {"dnf", "dnf provides"}, {"yum", "yum provides"},
    {"zypper", "zypper wp"},    {"pacman", "pacman -Qo"},
};

bool is_command_exists(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string copy = path;
  size_t start = 0;
  while (start <= copy.size()) {
    size_t end = copy.find(':', start);
    if (end == std::string::npos) end = copy.size();
    if (end > start) {
      char candidate[256];
      std::snprintf(candidate, sizeof candidate, "%s/%s", copy.substr(start, end - start).c_str(), name);
      if (access(candidate, X_OK) == 0) return true;
    }
    start = end + 1;
  }
  return false;
}

// Tells the user how to find the package that holds a library the loader did
// not find.
void print_help_install_pkg(const char* lib) {
  if (std::strcmp(lib, "libnsl.so.1") == 0) {
    for (const char* mgr : {"yum", "dnf"}) {
      if (is_command_exists(mgr)) {
        std::fprintf(stderr, "Please run \"%s install libnsl\" to install the required package.\n", mgr);
        return;
      }
    }
  }
  for (const auto& mgr : g_mgrs) {
    if (is_command_exists(mgr.program)) {
      std::fprintf(stderr, "Please run \"%s %s\" to search and install the pkg.\n", mgr.search_command, lib);
      return;
    }
  }
}

// A library of ours from the directory "lib" beside the program (resolved
// from the program's own path), or null when it is not there or fails to load
// (the reason printed).
void* load_beside_program(const char* name, int flags) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 1 || n > 4094) return nullptr;
  exe[n] = '\0';
  char* slash = std::strrchr(exe, '/');
  if (!slash) return nullptr;
  *slash = '\0';
  char path[4116];
  std::snprintf(path, sizeof path, "%s/lib/%s", exe, name);
  if (access(path, F_OK) != 0) return nullptr;
  if (void* handle = dlopen(path, flags)) return handle;
  if (const char* err = dlerror()) std::fprintf(stderr, "Failed to load \"%s\": %s\n", path, err);
  return nullptr;
}

// Opens the core, first as lib/libnorvalis.so beside this executable, then by
// its bare name through the loader's search path. Null on failure, after
// telling the user why on standard error.
void* load_core() {
  if (void* handle = load_beside_program(kCoreLibrary, RTLD_LAZY)) return handle;
  if (void* handle = dlopen(kCoreLibrary, RTLD_LAZY)) return handle;
  std::fprintf(stderr, "Failed to load \"%s\"\n", kCoreLibrary);
  if (const char* err = dlerror()) {
    std::fprintf(stderr, "%s\n", err);
    static constexpr const char* kMissing = ": cannot open shared object file: No such file or directory";
    if (const char* at = std::strstr(err, kMissing)) print_help_install_pkg(std::string(err, at).c_str());
  }
  return nullptr;
}

enum class CoreAnswer { Handled, StartUi, LoadFailed };

CoreAnswer call_norvalis_core_main() {
  void* handle = load_core();
  if (!handle) return CoreAnswer::LoadFailed;
  // The core stays loaded for the life of the process: the UI opens the same
  // file again later and gets this copy.
  dlerror();
  void* sym = dlsym(handle, kCoreEntry);
  if (const char* err = dlerror()) {
    std::fprintf(stderr, "Program entry \"%s\" is not found: %s\n", kCoreEntry, err);
    return CoreAnswer::LoadFailed;
  }
  auto entry = reinterpret_cast<bool (*)()>(sym);
  return entry() ? CoreAnswer::StartUi : CoreAnswer::Handled;
}

// The UI application's entry: one the process has already (a library loaded
// ahead of the program's own) or that of the application library beside the
// core, loaded now. Only processes that show windows load it: the host
// server and the other window-less processes never carry its pages (nor
// those of the libraries only it uses, such as librsvg and VTE).
host::WindowHost::AppEntry find_app_entry() {
  if (void* sym = dlsym(RTLD_DEFAULT, kAppEntrySymbol)) return reinterpret_cast<host::WindowHost::AppEntry>(sym);
  void* app = load_beside_program(kAppLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!app) app = dlopen(kAppLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!app) return nullptr;
  return reinterpret_cast<host::WindowHost::AppEntry>(dlsym(app, kAppEntrySymbol));
}

// Ends the process the way the UI ends (see main): without the static
// destructors, under which the core's threads would go on running.
[[noreturn]] void end_ui_process(int status) {
  std::fflush(nullptr);
  std::quick_exit(status);
}

// Creates the application window and runs the UI with the unchanged arguments.
// The program also starts, with an empty window, where the application
// library is missing.
int run_application(int argc, char** argv) {
  // No window of the program draws with OpenGL, yet opening an X display
  // makes GDK look for the best OpenGL visual, which loads the GL driver:
  // about 100 ms of every start before the first window (a software
  // rasteriser on a machine without a GPU). GDK reads its GL switch once,
  // when it opens the display below; it is taken back afterwards, once the
  // library's loader below (whose libraries may read the environment) is
  // done, so that the programs this one starts (a browser for a link) keep
  // the user's environment. A GDK_GL the user set is left as it is.
  const bool gl_switch_ours = !std::getenv("GDK_GL");
  if (gl_switch_ours) setenv("GDK_GL", "disable", 0);
  // The application library (20-30 ms of its own libraries' loading and
  // its relocations, more on a loaded machine) loads on a thread of its own
  // while GTK opens the display and reads its settings here: the first
  // window needs both. The loader takes the two threads' loads in turn, and
  // the library's start-up code touches no GTK state.
  host::WindowHost::AppEntry entry = nullptr;
  std::jthread app_loader([&entry] { entry = find_app_entry(); });
  // GTK ends the process by exit() when it cannot open the display, while
  // a host server this process started may be coming up on its threads:
  // the display is opened here first, and its failure ends the process as
  // the UI's end does, with GTK's status and message.
  const bool opened = gtk_init_check(nullptr, nullptr);
  app_loader.join();
  if (gl_switch_ours) unsetenv("GDK_GL");
  if (!opened) {
    const char* name = gdk_get_display_arg_name();
    if (!name) name = std::getenv("DISPLAY");
    g_warning("cannot open display: %s", name ? name : "");
    end_ui_process(1);
  }
  // Fontconfig reads the system's font configuration and its caches at its
  // first use. Pango starts that on a thread of its own, but mostly not soon
  // enough: the first window's theme waited 8 ms for it on the GTK thread in
  // four starts of five, all of it ahead of the session window's start of its
  // session. Started here, while the application starts and GTK reads its
  // theme, it is done by then. Fontconfig's start is safe to race: the first
  // configuration made is kept, and any other dropped. Joined when the
  // application has run, long after it ended.
  std::jthread font_config([] { FcInit(); });
  host::start_mark("application loaded");
  host::WindowHost& windows = host::WindowHost::instance();
  windows.set_app_entry(entry);
  int status = 0;
  {
    Glib::RefPtr<runner::MyApplication> app = runner::MyApplication::create(gIsConnectionManager);
    status = app->run(argc, argv);
    // Every engine goes while GTK and the windows are still there.
    windows.shutdown();
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Xlib's own locks work only once this has run, before any other Xlib
  // call and while this is the only thread: the core's roles use X
  // connections from several threads (capture, the cursor watch, input
  // injection, the clipboard), and the UI's GTK has its own beside them.
  XInitThreads();
  host::start_mark("program");
  const CoreAnswer core = call_norvalis_core_main();
  host::start_mark("core loaded");
  switch (core) {
    case CoreAnswer::LoadFailed:
      return kExitFailure;
    case CoreAnswer::Handled:
      return 0;
    case CoreAnswer::StartUi:
      break;
  }
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cm") == 0) gIsConnectionManager = true;
  }
  // The core's threads (the status link, a host server run inside this
  // process) go on to the very end: the process ends without the static
  // destructors, which would take their state away under them. The core
  // writes its log through at every record, and what must still run at the
  // end is registered with at_quick_exit.
  end_ui_process(run_application(argc, argv));
}
