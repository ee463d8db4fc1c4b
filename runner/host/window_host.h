// The process's windows: the main window the runner made (id 0) and the
// sub-windows the application asks for (ids 1, 2, ...), each with its own
// engine running the application's entry. Windows reach each other only by
// window calls (a method name and an argument sent to a window id), and are
// moved, sized, shown, hidden and closed by id. GTK thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/engine.h"
#include "host/method_channel.h"
#include "host/value.h"

namespace Gtk {
class Window;
}  // namespace Gtk

namespace host {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class ResizeEdge { TopLeft, Top, TopRight, Left, Right, BottomLeft, Bottom, BottomRight };

// What a window listener hears.
enum class WindowEvent {
  Moved,
  Resized,
  Maximized,
  Unmaximized,
  Minimized,
  Restored,
  EnteredFullScreen,
  LeftFullScreen,
  Focused,
  Blurred,
};

// The error code of a window call whose target does not exist.
inline constexpr const char* kWindowNotFound = "window not found";

class WindowHost {
 public:
  using AppEntry = void (*)(Engine&, const std::vector<std::string>& args);
  using WindowCallHandler = std::function<void(int64_t caller, const MethodCall&, ReplyFn)>;
  using WindowListener = std::function<void(WindowEvent)>;

  static WindowHost& instance();

  // The application's entry, run once per engine in a main-loop iteration
  // after the engine was made. Without one, engines stay empty.
  void set_app_entry(AppEntry entry);
  AppEntry app_entry() const { return entry_; }
  // Called for every sub-window right after it was made, before its entry.
  void set_window_created_callback(std::function<void(Engine&)> callback);

  // Set-up of window `id` that can wait: `fn` runs once, right before the
  // window is first shown (show() or focus()), or when the main loop is
  // idle after a session's first picture is painted in any window,
  // whichever comes first. For a hidden window's pages, which would
  // otherwise hold up another window's first picture.
  void defer_setup(int64_t id, std::function<void()> fn);
  // A window painted a session's first picture.
  void picture_painted();

  // Makes window 0 of a window the runner made and owns; the window must
  // outlive its engine (shutdown() or close(0) end it).
  Engine& adopt_main_window(Gtk::Window& window, std::vector<std::string> args);
  // Makes a hidden sub-window with its engine, whose entry gets
  // {"multi_window", id, json}; answers the new id.
  int64_t create(const std::string& json);
  Engine* engine(int64_t id);
  std::vector<int64_t> window_ids() const;

  // Window calls. The handler of `id` answers the calls sent to it; an empty
  // handler clears. `invoke` delivers in a later main-loop iteration: an
  // unknown target answers the error kWindowNotFound, a target without a
  // handler NotImplemented. Answers to a caller that is gone are dropped.
  void set_window_call_handler(int64_t id, WindowCallHandler handler);
  void invoke(int64_t caller, int64_t target, std::string method, Value arg, ReplyFn reply);

  // Window operations by id; false (or none) for an unknown id.
  bool set_frame(int64_t id, const Rect& frame);
  std::optional<Rect> frame(int64_t id) const;
  bool center(int64_t id);
  bool set_title(int64_t id, const std::string& title);
  bool show(int64_t id);
  bool hide(int64_t id);
  // Closes for good: the window's engine goes, then the window; closing
  // window 0 ends the application's run. The close-requested handler is not
  // asked (that is for the user's close button).
  bool close(int64_t id);
  bool focus(int64_t id);
  bool minimize(int64_t id);
  bool restore(int64_t id);
  bool maximize(int64_t id);
  bool unmaximize(int64_t id);
  bool is_maximized(int64_t id) const;
  bool is_minimized(int64_t id) const;
  bool set_full_screen(int64_t id, bool full_screen);
  bool is_full_screen(int64_t id) const;
  bool is_visible(int64_t id) const;
  bool is_focused(int64_t id) const;
  double scale_factor(int64_t id) const;
  // With prevent-close on, the user's close button runs the window's
  // close-requested handler instead of closing the window.
  bool set_prevent_close(int64_t id, bool prevent);
  bool is_prevent_close(int64_t id) const;
  bool set_close_requested_handler(int64_t id, std::function<void()> handler);
  // Starts a move or resize with the pointer, as from a press of button 1.
  bool start_dragging(int64_t id);
  bool start_resizing(int64_t id, ResizeEdge edge);
  // The opacity is kept as set: without a compositor (Xvfb) the window
  // system shows no difference.
  bool set_opacity(int64_t id, double opacity);
  std::optional<double> opacity(int64_t id) const;
  bool set_always_on_top(int64_t id, bool on_top);
  bool is_always_on_top(int64_t id) const;
  bool set_skip_taskbar(int64_t id, bool skip);
  bool set_title_bar_hidden(int64_t id, bool hidden);
  bool is_title_bar_hidden(int64_t id) const;

  // Listeners of a window's moves, sizes and states; removed with the window.
  uint64_t add_window_listener(int64_t id, WindowListener listener);
  void remove_window_listener(int64_t id, uint64_t token);

  // Destroys every engine (sub-windows first) and sub-window; the runner
  // calls it when its run ends. Ids start from 1 again afterwards.
  void shutdown();

 private:
  WindowHost();
  ~WindowHost();
  struct Record;
  Record* find(int64_t id) const;
  Record& add_record(int64_t id, Gtk::Window& window, std::unique_ptr<Gtk::Window> owned);
  void run_entry_later(int64_t id);
  void run_deferred(int64_t id);
  void destroy_record(std::unique_ptr<Record> record);

  AppEntry entry_ = nullptr;
  std::function<void(Engine&)> window_created_;
  std::map<int64_t, std::function<void()>> deferred_;
  std::map<int64_t, std::unique_ptr<Record>> windows_;
  std::vector<std::unique_ptr<Record>> closing_;  // closed, destroyed in the next iteration
  int64_t next_id_ = 1;
  uint64_t next_serial_ = 1;
};

}  // namespace host
