// A focused window on a test X display that records what reaches it: the
// text typed into it (keysyms turned into UTF-8, the way a text field reads
// them), the buttons pressed over it, and the keyboard and pointer state.
// Header only; users link X11.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class TestWindow {
 public:
  explicit TestWindow(const std::string& display, int w = 400, int h = 300) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    // Xlib reads the keyboard map on the first key it translates, and only
    // then asks the server for the map's changes; a keyboard-extension client
    // hears of no change before that. A key the host binds to a spare keycode
    // between the two would stay unknown here and type nothing: read the map
    // now, and have the request for its changes reach the server (the sync
    // below) before any key arrives.
    (void)XkbKeycodeToKeysym(dpy_, KeyCode(kKeyA), 0, 0);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, w, h, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask |
                                 StructureNotifyMask);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    for (int i = 0; i < 200; ++i) {
      XWindowAttributes a;
      XGetWindowAttributes(dpy_, win_, &a);
      if (a.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    focus();
  }
  ~TestWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }
  void focus() {
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }

  // Reads events until nothing arrived for `quiet`; returns the text typed.
  std::string drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < quiet) {
      if (read_event()) last = std::chrono::steady_clock::now();
    }
    return std::exchange(text_, {});
  }
  // The text typed since the last call, once it is as long as `expected` or
  // no longer begins like it (or after `timeout`): a loaded machine may take
  // longer than any quiet period between two keys. Anything typed just after
  // is read too, so an extra key still shows.
  std::string typed(std::string_view expected, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text_.size() < expected.size() && expected.substr(0, text_.size()) == text_ &&
           std::chrono::steady_clock::now() < deadline)
      read_event();
    return drain(std::chrono::milliseconds(50));
  }
  // Handles one event if one is there (else pauses briefly); whether one was.
  bool read_event() {
    if (!XPending(dpy_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    }
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      char buf[16];
      KeySym sym = NoSymbol;
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      append_keysym(sym);
      key_states_.push_back(ev.xkey.state);
      keysyms_.push_back(sym);
    } else if (ev.type == ButtonPress) {
      buttons_.push_back(int(ev.xbutton.button));
    }
    return true;
  }
  // Buttons pressed over the window since the last call, in order.
  std::vector<int> take_buttons() {
    drain(std::chrono::milliseconds(100));
    return std::exchange(buttons_, {});
  }
  // Modifier state of each key press since the last call.
  std::vector<unsigned> take_key_states() { return std::exchange(key_states_, {}); }
  // The keysym of each key press since the last call (keys that type
  // nothing too: Tab, Escape, the arrows, the modifiers).
  std::vector<KeySym> take_keysyms() { return std::exchange(keysyms_, {}); }

  // Whether the X server holds the keycode down now.
  bool key_down(int keycode) const {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return keys[keycode / 8] & (1 << (keycode % 8));
  }
  // Every keycode the X server holds down now.
  std::vector<int> keys_down() const {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    std::vector<int> out;
    for (int k = 8; k < 256; ++k)
      if (keys[k / 8] & (1 << (k % 8))) out.push_back(k);
    return out;
  }
  struct Pointer {
    int x = 0, y = 0;
    unsigned mask = 0;
  };
  Pointer pointer() const {
    Window root, child;
    int wx, wy;
    Pointer p;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
    return p;
  }
  // Caps Lock as the X server's LED state says.
  bool caps_lock() const {
    unsigned state = 0;
    XkbGetIndicatorState(dpy_, XkbUseCoreKbd, &state);
    return state & 1;
  }

 private:
  void append_keysym(KeySym sym) {
    unsigned long cp = 0;
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) cp = sym;
    else if ((sym & 0xFF000000UL) == 0x01000000UL) cp = sym & 0x00FFFFFFUL;
    else if (sym == XK_Return) cp = '\n';
    else return;
    if (cp < 0x80) {
      text_ += char(cp);
    } else if (cp < 0x800) {
      text_ += char(0xC0 | (cp >> 6));
      text_ += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      text_ += char(0xE0 | (cp >> 12));
      text_ += char(0x80 | ((cp >> 6) & 0x3F));
      text_ += char(0x80 | (cp & 0x3F));
    } else {
      text_ += char(0xF0 | (cp >> 18));
      text_ += char(0x80 | ((cp >> 12) & 0x3F));
      text_ += char(0x80 | ((cp >> 6) & 0x3F));
      text_ += char(0x80 | (cp & 0x3F));
    }
  }

  static constexpr int kKeyA = 38;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::string text_;
  std::vector<int> buttons_;
  std::vector<unsigned> key_states_;
  std::vector<KeySym> keysyms_;
};

}  // namespace testsupport
