/*
 * Supplies the session toolbar with its style sheet, its buttons' focus rules and a table of
 * toolbar states. The sheet is a string in the program that installCss hands to GTK, and its rules
 * reach a widget through the nv- style classes it carries. The table is returned by reference, so
 * its callers share one map.
 */
#include "widgets/remote_toolbar_parts.h"

#include "models/common/debug_print.h"

namespace app::desktop {

namespace {

// Order matters here: button.nv-tb:hover and button.nv-tb.active weigh the same, and the later one
// wins. An active button therefore keeps its fill under the pointer until its own :hover rule,
// which weighs more, changes it.
constexpr const char* kCss = R"css(
.nv-toolbar { background-color: #0E0E10; border: 1px solid rgba(255,255,255,0.1); border-radius: 10px; }
.nv-handle { background-color: #0E0E10; border: 1px solid rgba(255,255,255,0.1); }
.nv-handle.top { border-radius: 0 0 5px 5px; }
.nv-handle.bottom { border-radius: 5px 5px 0 0; }
.nv-handle.left { border-radius: 0 5px 5px 0; }
.nv-handle.right { border-radius: 5px 0 0 5px; }
button.nv-tb, button.nv-hb { padding: 0; margin: 0; border: none; background-image: none; box-shadow: none;
  text-shadow: none; background-color: transparent; }
button.nv-tb { min-width: 32px; min-height: 32px; border-radius: 8px; color: #FFFFFF; }
button.nv-tb:hover { background-color: rgba(255,255,255,0.12); }
button.nv-tb.active { background-color: #A83246; }
button.nv-tb.active:hover { background-color: #7A1C2C; }
button.nv-tb.danger { background-color: #C0362C; }
button.nv-tb.danger:hover { background-color: #A42B22; }
button.nv-hb { min-width: 20px; min-height: 20px; border-radius: 0; color: rgba(255,255,255,0.85); }
button.nv-hb:hover { background-color: rgba(255,255,255,0.15); }
button.nv-tb:focus, button.nv-hb:focus { outline: 2px solid #E8A0AC; outline-offset: -2px; }
button.nv-tb.monitor { background-color: #3B3437; margin: 6px 2px; }
button.nv-tb.monitor-current { background-color: #A83246; margin: 6px 2px; }
button.nv-tb.monitor:hover { background-color: #141113; }
button.nv-tb.monitor-current:hover { background-color: #7A1C2C; }
label.nv-unread { background-color: #E53935; border-radius: 8px; min-width: 16px; min-height: 16px; padding: 0 3px; }
)css";

}  // namespace

// Tab reaches a toolbar button and Enter or Space presses it; a click
// leaves the keyboard focus where it was, on the remote view, whose keys go
// to the peer.
void keyboardReachable(Gtk::Button& b) {
  b.set_can_focus(true);
  b.set_focus_on_click(false);
}

void installCss() {
  static bool done = false;
  if (done) return;
  auto screen = Gdk::Screen::get_default();
  // Without a screen `done` stays false, so a later call tries again.
  if (!screen) return;
  auto css = Gtk::CssProvider::create();
  try {
    css->load_from_data(kCss);
  } catch (const Glib::Error& e) {
    // A sheet that does not parse is logged and not installed; `done` stays false here too.
    debugPrint("toolbar style: " + std::string(e.what()));
    return;
  }
  Gtk::StyleContext::add_provider_for_screen(screen, css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  done = true;
}

// Each page's toolbar state, for its tab's menu.
std::map<const ToolbarPage*, std::weak_ptr<models::ToolbarState>>& toolbarStates() {
  // The pointers are weak, so an entry keeps no state alive: a reader must lock it and be ready
  // for null.
  static std::map<const ToolbarPage*, std::weak_ptr<models::ToolbarState>> m;
  return m;
}

}  // namespace app::desktop
