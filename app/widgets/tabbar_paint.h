// The tab bar's colours and icons: its theme for a widget's window and the
// symbolic icons drawn in one of its colours, shared by the title strip's
// buttons and the tab chips.
#pragma once

#include <gtkmm.h>

#include <string>

#include "models/common/theme.h"

namespace app::desktop {

// The tab bar theme of the window `w` is in (the light one outside a themed
// window).
const theme::TabbarTheme& tabbarOf(const Gtk::Widget& w);
Gdk::RGBA tabbarWidgetRgba(theme::Color c);
// A symbolic icon drawn in a colour.
void setSymbolic(Gtk::Image& image, const std::string& name, int size, theme::Color color);

}  // namespace app::desktop
