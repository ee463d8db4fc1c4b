#include "widgets/vq/control_accessible.h"

#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <vector>

namespace app::common {

namespace {

// A container's accessible (the control's children stay readable) that asks
// its owner for the control's action and state.
struct NvControlAccessible {
  GtkContainerAccessible parent;
  ControlAccess* owner;  // cleared when the control goes
};

struct NvControlAccessibleClass {
  GtkContainerAccessibleClass parent_class;
};

AtkObjectClass* parentClass = nullptr;

NvControlAccessible* self(gpointer obj) { return reinterpret_cast<NvControlAccessible*>(obj); }

AtkStateSet* refStateSet(AtkObject* obj) {
  AtkStateSet* set = parentClass->ref_state_set(obj);
  const ControlAccess* owner = self(obj)->owner;
  if (owner && owner->checked) {
    if (const std::optional<bool> on = owner->checked()) {
      atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
      if (*on) atk_state_set_add_state(set, ATK_STATE_CHECKED);
    }
  }
  if (owner && owner->selected) {
    atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
    if (owner->selected()) atk_state_set_add_state(set, ATK_STATE_SELECTED);
  }
  return set;
}

bool hasAction(AtkAction* action) {
  const ControlAccess* owner = self(action)->owner;
  return owner && owner->activate;
}

// The click runs from the main loop, as a click would: the caller (the
// accessibility bus's dispatch) gets its answer first, and a control that
// the click removes is not removed under it.
gboolean runClick(gpointer data) {
  auto* obj = self(data);
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(data));
  if (obj->owner && obj->owner->activate && widget && gtk_widget_is_sensitive(widget)) {
    // A copy: the click may delete the control and with it its owner.
    const std::function<void()> click = obj->owner->activate;
    click();
  }
  return G_SOURCE_REMOVE;
}

gboolean doAction(AtkAction* action, gint i) {
  if (i != 0 || !hasAction(action)) return FALSE;
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
  if (!widget || !gtk_widget_is_sensitive(widget) || !gtk_widget_get_visible(widget)) return FALSE;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runClick, g_object_ref(action), g_object_unref);
  return TRUE;
}

gint nActions(AtkAction* action) { return hasAction(action) ? 1 : 0; }

const gchar* actionName(AtkAction* action, gint i) { return i == 0 && hasAction(action) ? "click" : nullptr; }

void initAction(gpointer iface, gpointer) {
  auto* a = static_cast<AtkActionIface*>(iface);
  a->do_action = doAction;
  a->get_n_actions = nActions;
  a->get_name = actionName;
  a->get_localized_name = actionName;
}

void initClass(gpointer klass, gpointer) {
  parentClass = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
  ATK_OBJECT_CLASS(klass)->ref_state_set = refStateSet;
}

void initInstance(GTypeInstance* instance, gpointer) { self(instance)->owner = nullptr; }

GType controlAccessibleType() {
  static const GType type = [] {
    const GType t = g_type_register_static_simple(
        GTK_TYPE_CONTAINER_ACCESSIBLE, "NvControlAccessible", sizeof(NvControlAccessibleClass), initClass,
        sizeof(NvControlAccessible), initInstance, GTypeFlags(0));
    const GInterfaceInfo action{initAction, nullptr, nullptr};
    g_type_add_interface_static(t, ATK_TYPE_ACTION, &action);
    return t;
  }();
  return type;
}

AtkStateSet* (*labelStateSet)(AtkObject*) = nullptr;

// A label that neither wraps nor ellipsizes yet was given less width than
// its text needs: its end is clipped off.
bool clippedLabel(GtkWidget* w) {
  GtkLabel* label = GTK_LABEL(w);
  if (gtk_label_get_line_wrap(label) || gtk_label_get_ellipsize(label) != PANGO_ELLIPSIZE_NONE) return false;
  int natural = 0;
  gtk_widget_get_preferred_width(w, nullptr, &natural);
  natural -= gtk_widget_get_margin_start(w) + gtk_widget_get_margin_end(w);
  return gtk_widget_get_allocated_width(w) < natural;
}

AtkStateSet* cutLabelStateSet(AtkObject* obj) {
  AtkStateSet* set = labelStateSet(obj);
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(obj));
  if (w && GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) &&
      (pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(w))) || clippedLabel(w)))
    atk_state_set_add_state(set, ATK_STATE_TRUNCATED);
  return set;
}

// GTK's on/off controls say "checked" only while on; off, a screen reader
// could not tell them from a control without a state.
AtkStateSet* (*toggleStateSet)(AtkObject*) = nullptr;
AtkStateSet* (*checkItemStateSet)(AtkObject*) = nullptr;
AtkStateSet* (*switchStateSet)(AtkObject*) = nullptr;

AtkStateSet* checkable(AtkStateSet* set) {
  atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
  return set;
}
AtkStateSet* checkableToggle(AtkObject* obj) { return checkable(toggleStateSet(obj)); }
AtkStateSet* checkableCheckItem(AtkObject* obj) { return checkable(checkItemStateSet(obj)); }
AtkStateSet* checkableSwitch(AtkObject* obj) { return checkable(switchStateSet(obj)); }

// A flow box's child wrapper is read by the name of what it holds (a
// button, a tag), unless it has a name of its own. Its accessible is a
// plain container's (the wrapper gtkmm makes) or GTK's own list item.
using GetName = const gchar* (*)(AtkObject*);
GetName containerName = nullptr;
GetName flowChildName = nullptr;

const gchar* namedByContent(AtkObject* obj, GetName own_name) {
  const gchar* own = own_name(obj);
  if (own && *own) return own;
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(obj));
  if (!w || !GTK_IS_FLOW_BOX_CHILD(w)) return own;
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(w));
  return content ? atk_object_get_name(gtk_widget_get_accessible(content)) : own;
}
const gchar* containerNamedByContent(AtkObject* obj) { return namedByContent(obj, containerName); }
const gchar* flowChildNamedByContent(AtkObject* obj) { return namedByContent(obj, flowChildName); }

void replaceName(GType type, GetName& kept, GetName fn) {
  auto* klass = ATK_OBJECT_CLASS(g_type_class_ref(type));
  kept = klass->get_name;
  klass->get_name = fn;
}

// Puts `fn` in place of the class's ref_state_set, keeping the class's own
// in `kept`. The classes are kept for the program's life; the classes
// derived from them (check and radio buttons) are made later and take it.
void replaceStateSet(GType type, AtkStateSet* (*&kept)(AtkObject*), AtkStateSet* (*fn)(AtkObject*)) {
  auto* klass = ATK_OBJECT_CLASS(g_type_class_ref(type));
  kept = klass->ref_state_set;
  klass->ref_state_set = fn;
}

// A combo box hands the keyboard to a button inside it that its accessible
// does not list: a screen reader met a Tab stop with nothing focused, and
// could not give the combo box the focus (it is no focus stop of its own).
// The combo box says it is focused while what it holds is, and takes the
// focus for that button.
AtkStateSet* (*comboStateSet)(AtkObject*) = nullptr;

bool holdsTheFocus(GtkWidget* w) {
  GtkWidget* top = gtk_widget_get_toplevel(w);
  if (!GTK_IS_WINDOW(top)) return false;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
  return focus && gtk_window_has_toplevel_focus(GTK_WINDOW(top)) && gtk_widget_is_ancestor(focus, w);
}

AtkStateSet* focusedCombo(AtkObject* obj) {
  AtkStateSet* set = comboStateSet(obj);
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(obj));
  if (!w || !gtk_widget_is_sensitive(w) || !gtk_widget_get_visible(w)) return set;
  atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
  if (holdsTheFocus(w)) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  return set;
}

gboolean (*widgetGrabFocus)(AtkComponent*) = nullptr;

gboolean comboGrabFocus(AtkComponent* component) {
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(component));
  // The table is the one every widget's accessible shares.
  if (!w || !GTK_IS_COMBO_BOX(w)) return widgetGrabFocus ? widgetGrabFocus(component) : FALSE;
  if (!gtk_widget_is_sensitive(w) || !gtk_widget_get_visible(w)) return FALSE;
  gtk_widget_grab_focus(w);  // the combo box passes it to its button
  GtkWidget* top = gtk_widget_get_toplevel(w);
  GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
  return focus && gtk_widget_is_ancestor(focus, w);
}

void comboTakesFocus() {
  replaceStateSet(GTK_TYPE_COMBO_BOX_ACCESSIBLE, comboStateSet, focusedCombo);
  auto* klass = g_type_class_ref(GTK_TYPE_COMBO_BOX_ACCESSIBLE);
  auto* component = static_cast<AtkComponentIface*>(g_type_interface_peek(klass, ATK_TYPE_COMPONENT));
  if (component && component->grab_focus != comboGrabFocus) {
    widgetGrabFocus = component->grab_focus;
    component->grab_focus = comboGrabFocus;
  }
}

// GTK tells whether a widget in a scrolled view is on the screen from the
// widget's allocation and the view's scroll offset, which holds only for a
// widget placed straight on the view's own window. A widget inside a control
// with a window of its own (our drawn controls are event boxes) is placed
// from that control's corner: it read as showing far below the view, and as
// off the screen (no place at all) while the user sees it in a view scrolled
// down; the view itself, measured against its own offset, went off the
// screen once scrolled further than it is high. Where the widget is in each
// view around it is measured instead: showing while some of it is inside
// every one.
//
// The part of `widget` that the scrolled views around it show, in its own
// coordinates (empty when none shows); nothing where GTK's own answer holds
// (no viewport at or around it). A control the view cuts at its edge is
// where its shown part is: its middle may lie under what stands beside the
// view (a page's fixed title above it), where a click reaches that instead.
std::optional<GdkRectangle> shownInScrolledViews(GtkWidget* widget) {
  if (!gtk_widget_get_ancestor(widget, GTK_TYPE_VIEWPORT)) return std::nullopt;
  GdkRectangle shown{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
  for (GtkWidget* view = gtk_widget_get_parent(widget); view; view = gtk_widget_get_parent(view)) {
    if (!GTK_IS_SCROLLABLE(view)) continue;
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(widget, view, 0, 0, &x, &y)) return GdkRectangle{0, 0, 0, 0};
    // The view's own rectangle, in the widget's coordinates.
    const GdkRectangle area{-x, -y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};
    if (!gdk_rectangle_intersect(&shown, &area, &shown)) return GdkRectangle{0, 0, 0, 0};
  }
  return shown;
}

std::optional<bool> insideScrolledViews(GtkWidget* widget) {
  const std::optional<GdkRectangle> shown = shownInScrolledViews(widget);
  if (!shown) return std::nullopt;
  return shown->width > 0 && shown->height > 0;
}

AtkStateSet* (*widgetStateSet)(AtkObject*) = nullptr;

AtkStateSet* scrolledStateSet(AtkObject* obj) {
  AtkStateSet* set = widgetStateSet(obj);
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(obj));
  if (!w || !gtk_widget_is_drawable(w)) return set;
  if (const std::optional<bool> inside = insideScrolledViews(w)) {
    if (*inside)
      atk_state_set_add_state(set, ATK_STATE_SHOWING);
    else
      atk_state_set_remove_state(set, ATK_STATE_SHOWING);
  }
  return set;
}

using GetExtents = void (*)(AtkComponent*, gint*, gint*, gint*, gint*, AtkCoordType);
GetExtents widgetExtents = nullptr;

// Where GTK would put the widget if it took it for on the screen (its
// allocation from the corner of the window it is placed on).
void scrolledExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coords) {
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(component));
  const bool placed = coords == ATK_XY_SCREEN || coords == ATK_XY_WINDOW;
  const std::optional<GdkRectangle> shown =
      w && placed && gtk_widget_is_drawable(w) ? shownInScrolledViews(w) : std::nullopt;
  if (!shown) return widgetExtents(component, x, y, width, height, coords);
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  if (shown->width <= 0 || shown->height <= 0) {
    *width = a.width;
    *height = a.height;
    *x = *y = G_MININT;
    return;
  }
  // A control (an object without parts of its own) is the part the views
  // show: what a magnifier enlarges and a click at its middle reaches. A
  // group keeps its whole area, so that what it holds beyond the view's edge
  // is still inside it, and not showing.
  const bool control = atk_object_get_n_accessible_children(ATK_OBJECT(component)) == 0;
  const GdkRectangle place = control ? *shown : GdkRectangle{0, 0, a.width, a.height};
  *width = place.width;
  *height = place.height;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_parent_window(w), &ox, &oy);
  *x = a.x + place.x + ox;
  *y = a.y + place.y + oy;
  if (coords == ATK_XY_WINDOW) {
    gdk_window_get_origin(gdk_window_get_toplevel(gtk_widget_get_window(w)), &ox, &oy);
    *x -= ox;
    *y -= oy;
  }
}

// For every widget's accessible: GTK's classes share the widget class's
// place (none of those in a view has its own); its state set is copied into
// each class as the class is made, so the classes made already are set too.
void placeInScrolledViews() {
  auto* klass = ATK_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_WIDGET_ACCESSIBLE));
  auto* component = static_cast<AtkComponentIface*>(g_type_interface_peek(klass, ATK_TYPE_COMPONENT));
  widgetExtents = component->get_extents;
  component->get_extents = scrolledExtents;
  widgetStateSet = klass->ref_state_set;
  std::vector<GType> types{GTK_TYPE_WIDGET_ACCESSIBLE};
  while (!types.empty()) {
    const GType t = types.back();
    types.pop_back();
    if (auto* made = static_cast<AtkObjectClass*>(g_type_class_peek(t)); made && made->ref_state_set == widgetStateSet)
      made->ref_state_set = scrolledStateSet;
    guint n = 0;
    GType* children = g_type_children(t, &n);
    types.insert(types.end(), children, children + n);
    g_free(children);
  }
}

}  // namespace

void completeStockAccessibles() {
  if (labelStateSet) return;
  placeInScrolledViews();
  replaceStateSet(GTK_TYPE_LABEL_ACCESSIBLE, labelStateSet, cutLabelStateSet);
  replaceStateSet(GTK_TYPE_TOGGLE_BUTTON_ACCESSIBLE, toggleStateSet, checkableToggle);
  replaceStateSet(GTK_TYPE_CHECK_MENU_ITEM_ACCESSIBLE, checkItemStateSet, checkableCheckItem);
  replaceStateSet(GTK_TYPE_SWITCH_ACCESSIBLE, switchStateSet, checkableSwitch);
  replaceName(GTK_TYPE_CONTAINER_ACCESSIBLE, containerName, containerNamedByContent);
  replaceName(GTK_TYPE_FLOW_BOX_CHILD_ACCESSIBLE, flowChildName, flowChildNamedByContent);
  comboTakesFocus();
}

namespace {

// The wrapper is no stop of its own: the focus goes straight to the
// control inside, and on when that control has none to take.
void passFocusThrough(Gtk::FlowBoxChild& wrapper) {
  wrapper.set_can_focus(false);
  wrapper.signal_focus().connect(
      [&wrapper](Gtk::DirectionType direction) {
        Gtk::Widget* content = wrapper.get_child();
        return content && content->child_focus(direction);
      },
      false);
}

}  // namespace

void focusSkipsFlowWrappers(Gtk::FlowBox& flow) {
  for (auto* child : flow.get_children())
    if (auto* wrapper = dynamic_cast<Gtk::FlowBoxChild*>(child)) passFocusThrough(*wrapper);
  // Later children are wrapped when added: the wrapper is their parent then.
  flow.signal_add().connect([](Gtk::Widget* added) {
    auto* wrapper = dynamic_cast<Gtk::FlowBoxChild*>(added);
    if (!wrapper && added) wrapper = dynamic_cast<Gtk::FlowBoxChild*>(added->get_parent());
    if (wrapper) passFocusThrough(*wrapper);
  });
}

void focusInPackingOrder(Gtk::Container& row) {
  row.signal_focus().connect(
      [&row](Gtk::DirectionType direction) {
        const bool forward = direction == Gtk::DIR_TAB_FORWARD;
        if (!forward && direction != Gtk::DIR_TAB_BACKWARD) return false;  // arrows: GTK's own way
        std::vector<Gtk::Widget*> children = row.get_children();
        if (!forward) std::reverse(children.begin(), children.end());
        Gtk::Widget* current = row.get_focus_child();
        auto at = children.begin();
        if (current) {
          at = std::find(children.begin(), children.end(), current);
          // Within a child that holds more than one stop first.
          if (at != children.end() && (*at)->child_focus(direction)) return true;
          if (at != children.end()) ++at;
        }
        for (; at != children.end(); ++at)
          if ((*at)->get_is_drawable() && (*at)->child_focus(direction)) return true;
        // Out of the row: GTK's own walk, which would take its order
        // instead, does not run.
        g_signal_stop_emission_by_name(row.gobj(), "focus");
        return false;
      },
      false);
}

ControlAccess::~ControlAccess() {
  if (!accessible_) return;
  AtkObject* obj = accessible_->gobj();
  self(obj)->owner = nullptr;
  // A screen reader may hold the accessible longer: it no longer points at
  // the control.
  gtk_accessible_set_widget(GTK_ACCESSIBLE(obj), nullptr);
}

Glib::RefPtr<Atk::Object> ControlAccess::accessible(Gtk::Widget& widget) {
  if (accessible_) return accessible_;
  GtkWidget* w = widget.gobj();
  auto* obj = static_cast<AtkObject*>(g_object_new(controlAccessibleType(), "widget", w, nullptr));
  self(obj)->owner = this;
  atk_object_initialize(obj, w);
  accessible_ = Glib::wrap(obj, false);
  return accessible_;
}

void ControlAccess::checkedChanged() {
  if (!accessible_ || !checked) return;
  if (const std::optional<bool> on = checked()) atk_object_notify_state_change(accessible_->gobj(), ATK_STATE_CHECKED, *on);
}

void ControlAccess::selectedChanged() {
  if (accessible_ && selected) atk_object_notify_state_change(accessible_->gobj(), ATK_STATE_SELECTED, selected());
}

}  // namespace app::common
