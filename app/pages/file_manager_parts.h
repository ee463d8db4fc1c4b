// What the file manager's pieces share: the clock its timers and
// type-ahead read, and a widget's own style rules.
#pragma once

#include <gtkmm/widget.h>

#include <cstdint>
#include <string>

namespace app::desktop::files {

std::int64_t nowMs();

void tint(Gtk::Widget& w, const std::string& css);

}  // namespace app::desktop::files
