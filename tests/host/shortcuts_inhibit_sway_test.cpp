// The keyboard-shortcuts inhibitor of session windows against a real
// compositor: GTK on Wayland in this process, a headless sway, and a virtual
// keyboard (sway has no input devices headless, and without a keyboard no
// window ever gets the focus). What reaches the compositor is read from
// libwayland's own WAYLAND_DEBUG trace of this process.
#include <fcntl.h>
#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "headless_sway.h"
#include "shortcuts_inhibit.h"
#include "test_support.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {

using namespace std::chrono_literals;

// A keyboard for sway's seat, made by a client connection of its own.
class VirtualKeyboard {
 public:
  explicit VirtualKeyboard(const std::string& socket) {
    display_ = wl_display_connect(socket.c_str());
    if (!display_) return;
    wl_registry* registry = wl_display_get_registry(display_);
    wl_registry_add_listener(registry, &kListener, this);
    wl_display_roundtrip(display_);
    if (seat_ && manager_) {
      keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
      wl_display_roundtrip(display_);
    }
    wl_registry_destroy(registry);
  }
  ~VirtualKeyboard() {
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (display_) wl_display_disconnect(display_);
  }
  bool ok() const { return keyboard_ != nullptr; }

 private:
  static void global(void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
    auto* self = static_cast<VirtualKeyboard*>(data);
    if (std::strcmp(iface, wl_seat_interface.name) == 0 && !self->seat_) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
    } else if (std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
      self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
  }
  static void global_remove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kListener = {global, global_remove};

  wl_display* display_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

// One sway and one GTK on it for the whole suite; this process's standard
// error goes to a file while it runs, for the protocol trace.
struct Desktop {
  testsupport::HeadlessSway sway{"output HEADLESS-1 resolution 1024x768\n"};
  std::unique_ptr<VirtualKeyboard> keyboard;
  testsupport::TempDir dir{"nv-inhibit"};
  std::string trace;
  int saved_stderr = -1;
  std::string why;

  Desktop() {
    if (!sway.ok()) {
      why = sway.why();
      return;
    }
    keyboard = std::make_unique<VirtualKeyboard>(sway.wayland_socket());
    if (!keyboard->ok()) {
      why = "sway gave no virtual keyboard";
      return;
    }
    ::setenv("XDG_RUNTIME_DIR", sway.runtime().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", sway.wayland_socket().c_str(), 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
    ::setenv("WAYLAND_DEBUG", "client", 1);
    ::unsetenv("DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus here
    trace = (dir.path() / "wayland-trace").string();
    const int fd = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_stderr = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
    if (!gtk_init_check(nullptr, nullptr) || !GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
      why = "GTK did not open the Wayland display";
    }
  }
  ~Desktop() {
    if (saved_stderr >= 0) {
      ::dup2(saved_stderr, 2);
      ::close(saved_stderr);
    }
  }
  bool ok() const { return why.empty(); }

  std::size_t trace_size() const {
    std::error_code ec;
    return static_cast<std::size_t>(std::filesystem::file_size(trace, ec));
  }
  // The trace written since `from`.
  std::string trace_since(std::size_t from) const {
    std::ifstream in(trace, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

Desktop* g_desktop = nullptr;

int count(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// Runs GTK's main loop until `done` holds (at most 20 s; a timer wakes the
// loop so that the ceiling is checked while nothing arrives). The timer runs
// below GTK's layout and drawing, which it would otherwise starve once an
// iteration outlasts its period on a slow machine.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const guint wake = g_timeout_add_full(
      G_PRIORITY_LOW, 20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  return done();
}

// Every request this process has sent so far has been answered.
void settle() {
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool active(GtkWidget* w) { return gtk_window_is_active(GTK_WINDOW(w)); }
bool inhibited(GtkWidget* w) { return g_object_get_data(G_OBJECT(w), runner::kShortcutsInhibitDataKey) != nullptr; }

GtkWidget* window_titled(const char* title) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title);
  gtk_window_set_default_size(GTK_WINDOW(w), 200, 150);
  return w;
}

// How many handlers of `fn` the widget has for its signals.
guint handlers_of(GtkWidget* w, gpointer fn) {
  const guint n = g_signal_handlers_block_matched(w, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
  g_signal_handlers_unblock_matched(w, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
  return n;
}

constexpr const char* kInhibitRequest = R"( -> zwp_keyboard_shortcuts_inhibit_manager_v1@\d+\.inhibit_shortcuts\()";
constexpr const char* kManagerBind = R"( -> wl_registry@\d+\.bind\(\d+, "zwp_keyboard_shortcuts_inhibit_manager_v1", 1,)";
constexpr const char* kInhibitorActive = R"(zwp_keyboard_shortcuts_inhibitor_v1@\d+\.active\(\))";
constexpr const char* kInhibitorDestroy = R"( -> zwp_keyboard_shortcuts_inhibitor_v1@\d+\.destroy\(\))";

class ShortcutsInhibitSway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_desktop = new Desktop(); }
  static void TearDownTestSuite() {
    delete g_desktop;
    g_desktop = nullptr;
  }
  void SetUp() override {
    if (!g_desktop->ok()) GTEST_SKIP() << g_desktop->why;
  }
  void focus(const char* title) {
    auto r = g_desktop->sway.swaymsg({std::string("[title=\"") + title + "\"] focus"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
};

TEST_F(ShortcutsInhibitSway, ASessionWindowInhibitsWhileFocusedAndTheMainWindowNever) {
  GtkWidget* main_window = window_titled("nv-main");
  gtk_widget_show_all(main_window);
  ASSERT_TRUE(pump_until([&] { return active(main_window); }));

  GtkWidget* session = window_titled("nv-session");
  GtkWidget* view = gtk_label_new("remote");
  gtk_container_add(GTK_CONTAINER(session), view);
  // Armed before realize, twice: one realize handler, then one set of focus
  // handlers, also after a third arming once realized.
  runner::wayland_shortcuts_inhibit_init_for_subwindow(view);
  runner::wayland_shortcuts_inhibit_init_for_subwindow(view);
  EXPECT_NE(g_object_get_data(G_OBJECT(session), runner::kShortcutsInhibitRealizeKey), nullptr);
  EXPECT_EQ(handlers_of(session, reinterpret_cast<gpointer>(runner::on_window_realize)), 1u);

  std::size_t mark = g_desktop->trace_size();
  gtk_widget_show_all(session);  // sway gives a new window the focus
  ASSERT_TRUE(pump_until([&] { return active(session) && inhibited(session); }));
  runner::wayland_shortcuts_inhibit_init_for_subwindow(view);
  EXPECT_EQ(handlers_of(session, reinterpret_cast<gpointer>(runner::on_window_focus_in)), 1u);
  EXPECT_EQ(handlers_of(session, reinterpret_cast<gpointer>(runner::on_window_focus_out)), 1u);
  settle();
  std::string trace = g_desktop->trace_since(mark);
  EXPECT_EQ(count(trace, kManagerBind), 1) << trace;
  EXPECT_EQ(count(trace, kInhibitRequest), 1) << trace;
  EXPECT_GE(count(trace, kInhibitorActive), 1) << "the compositor took the request up";

  // The main window takes the focus: the session's inhibitor ends and the
  // main window asks for none.
  mark = g_desktop->trace_size();
  focus("nv-main");
  ASSERT_TRUE(pump_until([&] { return active(main_window) && !inhibited(session); }));
  settle();
  trace = g_desktop->trace_since(mark);
  EXPECT_EQ(count(trace, kInhibitorDestroy), 1) << trace;
  EXPECT_EQ(count(trace, kInhibitRequest), 0) << trace;
  EXPECT_FALSE(inhibited(main_window));
  // A focus-out with no inhibitor changes nothing.
  runner::on_window_focus_out(main_window, nullptr, nullptr);
  EXPECT_FALSE(inhibited(main_window));

  // Back to the session: a new binding and a new inhibitor.
  mark = g_desktop->trace_size();
  focus("nv-session");
  ASSERT_TRUE(pump_until([&] { return active(session) && inhibited(session); }));
  settle();
  trace = g_desktop->trace_since(mark);
  EXPECT_EQ(count(trace, kManagerBind), 1) << trace;
  EXPECT_EQ(count(trace, kInhibitRequest), 1) << trace;

  // Closing the window ends its inhibitor too.
  mark = g_desktop->trace_size();
  gtk_widget_destroy(session);
  settle();
  EXPECT_EQ(count(g_desktop->trace_since(mark), kInhibitorDestroy), 1);
  gtk_widget_destroy(main_window);
  settle();
}

TEST_F(ShortcutsInhibitSway, AWindowFocusedWhenArmedIsInhibitedAtOnce) {
  GtkWidget* session = window_titled("nv-focused");
  gtk_widget_show_all(session);
  ASSERT_TRUE(pump_until([&] { return active(session); }));
  const std::size_t mark = g_desktop->trace_size();
  runner::wayland_shortcuts_inhibit_init_for_subwindow(session);
  EXPECT_TRUE(inhibited(session)) << "without waiting for a focus-in";
  settle();
  EXPECT_EQ(count(g_desktop->trace_since(mark), kInhibitRequest), 1);
  gtk_widget_destroy(session);
  settle();
}

}  // namespace
