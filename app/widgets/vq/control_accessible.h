// The accessible of a control we draw ourselves (an event box that acts as
// a button, a switch or a menu entry). GTK gives such a box a plain
// container's accessible: a screen reader could read its name but not press
// it, nor hear whether it is on. This one adds the action "click", which
// does what a click does, for an on/off control the checkable and checked
// states, and for one entry of a set the selectable and selected states.
//
// The widget keeps a `ControlAccess` and answers `accessible(*this)` from
// its get_accessible_vfunc; the accessible lives as long as the widget.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>

namespace app::common {

class ControlAccess {
 public:
  ControlAccess() = default;
  ~ControlAccess();
  ControlAccess(const ControlAccess&) = delete;
  ControlAccess& operator=(const ControlAccess&) = delete;

  // What the action "click" does (none: the control offers no action).
  std::function<void()> activate;
  // On or off, for an on/off control; nothing for any other.
  std::function<std::optional<bool>()> checked;
  // Whether it is the current one of its set (a page tab, an entry of a
  // side list), for a control that is one of such a set; none for any other.
  std::function<bool()> selected;

  // The accessible of `widget`, made on the first call (the same widget
  // every time). For a container widget's get_accessible_vfunc.
  Glib::RefPtr<Atk::Object> accessible(Gtk::Widget& widget);
  // Tells a screen reader that what `checked` answers has changed.
  void checkedChanged();
  // Tells a screen reader that what `selected` answers has changed.
  void selectedChanged();

 private:
  Glib::RefPtr<Atk::Object> accessible_;
};

// Completes what GTK's own accessibles tell a screen reader, from now on:
// a label shown cut short (its text ended by an ellipsis, or clipped where
// it may neither wrap nor ellipsize) says so, as the
// reader reads the whole text and would not know that the screen shows
// less; a toggle, check or radio button, a check menu item and a switch say
// they are on/off controls while off too; a widget in a scrolled view is
// showing, and has its place on the screen, exactly while some of it is in
// the view. Once, before the first window.
void completeStockAccessibles();

// A flow box wraps each child in a focusable list item that a screen reader
// finds unnamed and Tab stops at before the child itself: from now on, for
// the children it has and those added later, the focus passes through the
// wrappers to what they hold. (completeStockAccessibles names each wrapper
// by its content.)
void focusSkipsFlowWrappers(Gtk::FlowBox& flow);

// Tab and Shift+Tab go through `row`'s children in the order they were
// packed (the order they are read in), not by their centres: GTK sorts a
// row by height first, and a child a pixel lower than its neighbour to the
// right came after it.
void focusInPackingOrder(Gtk::Container& row);

}  // namespace app::common
