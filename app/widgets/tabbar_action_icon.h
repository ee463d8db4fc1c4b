// The buttons of a window's title strip: square icon buttons drawn with
// Adwaita symbolic icons standing for the glyphs of the old icon font
// "Tabbar".
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "widgets/vq/control_accessible.h"
#include "widgets/vq/theme_scope.h"

namespace app::desktop {

// Code points of the icon font "Tabbar" used by the windows.
inline constexpr char32_t kTabbarMinimize = 0xE609;
inline constexpr char32_t kTabbarMaximize = 0xE606;
inline constexpr char32_t kTabbarRestore = 0xE607;
inline constexpr char32_t kTabbarClose = 0xE668;
inline constexpr char32_t kTabbarSettings = 58920;  // 0xE628
inline constexpr char32_t kTabbarAdd = 58980;       // 0xE664
// The Adwaita symbolic icon that stands for a "Tabbar" glyph ("" for an
// unknown one).
std::string tabbarIconName(char32_t glyph);

// A square icon button of the title strip (12-pixel icon in a 27 box).
class ActionIcon : public Gtk::EventBox, public VqThemed {
 public:
  struct Options {
    std::string message;                      // tooltip (translated by the caller)
    char32_t glyph = 0;                       // a "Tabbar" glyph, or
    std::string iconName;                     // an icon name when glyph is 0
    std::function<void()> onTap;              // none: grey, no hover colour
    std::function<void(double x, double y)> onTapDown;  // root coordinates
    bool isClose = false;
    int iconSize = 12;
    int boxSize = 27;
  };
  explicit ActionIcon(Options options);
  void setGlyph(char32_t glyph, const std::string& message);
  void setOnTap(std::function<void()> onTap);
  bool hovered() const { return hovered_; }
  void restyle() override;

 protected:
  bool on_enter_notify_event(GdkEventCrossing* e) override;
  bool on_leave_notify_event(GdkEventCrossing* e) override;
  bool on_button_press_event(GdkEventButton* e) override;
  bool on_button_release_event(GdkEventButton* e) override;
  bool on_key_press_event(GdkEventKey* e) override;
  bool on_focus_in_event(GdkEventFocus* e) override;
  bool on_focus_out_event(GdkEventFocus* e) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override { return access_.accessible(*this); }

 private:
  void nameForAssistiveTools();
  void tap();
  common::ControlAccess access_;  // a screen reader's click is a tap
  Options options_;
  Gtk::Image image_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// The "New Connection" button of the file-transfer and camera windows: brings
// the main window to the front (`toMainWindowOnTop` does the window call).
Gtk::Widget* makeAddButton(std::function<void()> toMainWindowOnTop);

}  // namespace app::desktop
