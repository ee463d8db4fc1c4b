#include "widgets/material_mod_popup_menu.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "widgets/dialog.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

namespace {

constexpr int kListPadding = 8;  // above and below the items

theme::Color onSurfaceAt(const Gtk::Widget& w, double opacity) {
  return paletteOf(w).text.o(opacity);
}

// The item's rectangle in root coordinates.
models::MenuRect rootRect(Gtk::Widget& w) {
  int x = 0, y = 0;
  Gtk::Widget* top = w.get_toplevel();
  if (auto win = top->get_window()) win->get_origin(x, y);
  int wx = 0, wy = 0;
  w.translate_coordinates(*top, 0, 0, wx, wy);
  Gtk::Allocation a = w.get_allocation();
  return {double(x + wx), double(y + wy), double(x + wx + a.get_width()), double(y + wy + a.get_height())};
}

bool contains(const models::MenuRect& r, double x, double y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// The open top-level menus (one at a time in practice). While one is open,
// a press outside all its windows closes it and goes no further: the menu's
// barrier over the parent window and everything else.
std::vector<PopupMenuWindow*>& openMenus() {
  static std::vector<PopupMenuWindow*> menus;
  return menus;
}
bool swallowRelease = false;

// GTK's own handler, back in place once no menu is open and the release of
// a press that closed one has come: the next menu's first click must not be
// taken for it.
void restoreEventHandler() {
  if (swallowRelease) return;
  gdk_event_handler_set([](GdkEvent* e, gpointer) { gtk_main_do_event(e); }, nullptr, nullptr);
}

bool insideMenuTree(PopupMenuWindow& m, double x, double y);

void menuEventFilter(GdkEvent* event, gpointer) {
  const GdkEventType t = event->type;
  if (t == GDK_BUTTON_PRESS || t == GDK_2BUTTON_PRESS || t == GDK_3BUTTON_PRESS) {
    // The release of an earlier closing press went to another client's
    // window (the menu's grab was gone): none is owed any more.
    swallowRelease = false;
    auto menus = openMenus();
    for (PopupMenuWindow* m : menus) {
      if (!insideMenuTree(*m, event->button.x_root, event->button.y_root)) {
        swallowRelease = true;
        m->pop();
        return;
      }
    }
    if (openMenus().empty()) restoreEventHandler();
  } else if (t == GDK_BUTTON_RELEASE && swallowRelease) {
    swallowRelease = false;
    if (openMenus().empty()) restoreEventHandler();
    return;
  }
  gtk_main_do_event(event);
}

// The menu a widget sits in.
PopupMenuWindow* menuOf(Gtk::Widget& w) { return dynamic_cast<PopupMenuWindow*>(w.get_toplevel()); }

// Whether the keyboard is on the entry: it has the focus, or its menu was
// entered from the keyboard and gave it the focus.
bool keyboardOn(Gtk::Widget& w) {
  if (w.has_focus()) return true;
  auto* top = dynamic_cast<Gtk::Window*>(w.get_toplevel());
  return w.is_focus() && top && top->get_focus_visible();
}

// The text an entry shows: its labels' texts in order, one space apart; a
// label of a mere glyph (an edit mark) is left out.
std::string shownText(Gtk::Widget& w) {
  if (auto* l = dynamic_cast<Gtk::Label*>(&w)) {
    const Glib::ustring text = l->get_text();
    const bool words = std::any_of(text.begin(), text.end(), [](gunichar c) { return g_unichar_isalnum(c); });
    return words ? std::string(text) : std::string();
  }
  std::string out;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
    for (auto* child : c->get_children()) {
      const std::string t = shownText(*child);
      if (!t.empty()) out += (out.empty() ? "" : " ") + t;
    }
  }
  return out;
}

// A screen reader meets a menu entry as one item said by the text it shows;
// the entry makes it a radio or check item where it is one.
void describeItem(Gtk::Widget& item, Gtk::Widget* content, Atk::Role role) {
  auto acc = item.get_accessible();
  if (!acc || !content) return;
  acc->set_role(role);
  acc->set_name(shownText(*content));
}

}  // namespace

// ---- items -----------------------------------------------------------------------------------

PopupMenuItem::PopupMenuItem(MenuContext& ctx, Gtk::Widget* child, std::function<void()> onTap, double height,
                             std::optional<Gtk::Border> padding)
    : ctx_(ctx), onTap_(std::move(onTap)) {
  set_visible_window(true);
  set_app_paintable(true);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK |
             Gdk::POINTER_MOTION_MASK);
  set_size_request(-1, static_cast<int>(height));
  const Gtk::Border p = padding.value_or(Gtk::Border());
  const int left = padding ? p.get_left() : 16, right = padding ? p.get_right() : 16;
  if (child) {
    child->set_halign(Gtk::ALIGN_START);
    child->set_valign(Gtk::ALIGN_CENTER);
    child->set_margin_start(left);
    child->set_margin_end(right);
    child->set_margin_top(p.get_top());
    child->set_margin_bottom(p.get_bottom());
    add(*child);
  }
  access_.activate = [this] { handleTap(); };
  describeItem(*this, child, Atk::ROLE_MENU_ITEM);
}

void PopupMenuItem::handleTap() {
  if (onTap_) onTap_();
  if (ctx_.canPop()) ctx_.pop();
}

bool PopupMenuItem::on_enter_notify_event(GdkEventCrossing*) {
  hovered_ = true;
  queue_draw();
  if (PopupMenuWindow* m = menuOf(*this)) m->entryEntered(this);
  return false;
}

bool PopupMenuItem::on_leave_notify_event(GdkEventCrossing* e) {
  if (e->detail == GDK_NOTIFY_INFERIOR) return false;
  hovered_ = false;
  pressed_ = false;
  queue_draw();
  return false;
}

bool PopupMenuItem::on_button_press_event(GdkEventButton* e) {
  if (e->button == 1 && e->type == GDK_BUTTON_PRESS) {
    pressed_ = true;
    queue_draw();
  }
  return false;  // the menu sees every press (submenu closing)
}

bool PopupMenuItem::on_button_release_event(GdkEventButton* e) {
  if (e->button != 1 || !pressed_) return false;
  pressed_ = false;
  queue_draw();
  handleTap();
  return true;
}

bool PopupMenuItem::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double opacity = pressed_ || keyboardOn(*this) ? 0.10 : hovered_ ? 0.08 : 0.0;
  if (opacity > 0) {
    setSourceColor(cr, onSurfaceAt(*this, opacity));
    cr->paint();
  }
  return Gtk::EventBox::on_draw(cr);
}

MenuEntryButtonItem::MenuEntryButtonItem(MenuContext& ctx, Gtk::Widget* child, double height)
    : PopupMenuItem(ctx, child, {}, height, Gtk::Border()) {
  set_can_focus(true);
}

void MenuEntryButtonItem::handleTap() {
  PopupSubMenuItem* scope = ctx_.submenuScope();
  if (scope && scope->submenu() && scope->submenu()->isCurrent()) {
    scope->dismissSubmenu();
    return;
  }
  PopupMenuItem::handleTap();
}

PopupMenuDivider::PopupMenuDivider(double height) { set_size_request(-1, static_cast<int>(height)); }

bool PopupMenuDivider::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int w = get_allocated_width(), h = get_allocated_height();
  setSourceColor(cr, paletteOf(*this).border);
  cr->rectangle(0, std::floor(h / 2.0), w, 1);
  cr->fill();
  return true;
}

// ---- submenu item ----------------------------------------------------------------------------

PopupSubMenuItem::PopupSubMenuItem(MenuContext& ctx, Gtk::Widget* child,
                                   std::vector<std::shared_ptr<MenuEntryBase>> entries, MenuConfig config,
                                   std::shared_ptr<Observable<bool>> enabled, Gtk::Border padding)
    : ctx_(ctx), entries_(std::move(entries)), config_(config), enabled_(std::move(enabled)) {
  set_visible_window(true);
  set_app_paintable(true);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::BUTTON_PRESS_MASK | Gdk::POINTER_MOTION_MASK);
  set_size_request(-1, 20);
  if (child) {
    child->set_valign(Gtk::ALIGN_CENTER);
    child->set_margin_start(padding.get_left());
    child->set_margin_end(padding.get_right());
    add(*child);
  }
  access_.activate = [this] { openSubmenu(); };
  // A stop of the arrow keys, as the other entries are.
  set_can_focus(true);
  describeItem(*this, child, Atk::ROLE_MENU);
  if (enabled_) enabledSub_ = enabled_->listen([this](const bool&) { queue_draw(); });
}

PopupSubMenuItem::~PopupSubMenuItem() {
  cancelTimer();
  submenu_.reset();
}

void PopupSubMenuItem::cancelTimer() {
  if (timer_ != 0) ctx_.scheduler().cancel(std::exchange(timer_, 0));
}

void PopupSubMenuItem::openSubmenu() {
  cancelTimer();
  if (!get_realized() || (enabled_ && !enabled_->get()) || entries_.empty() || submenu_) return;
  PopupMenuWindow* menu = menuOf(*this);
  if (!menu || !menu->isCurrent() || menu->popped()) return;
  Gtk::Window& parent = menu->root().parentWindow();
  int px = 0, py = 0;
  parent.get_window()->get_origin(px, py);
  models::MenuRect r = rootRect(*this);
  r = {r.left - px, r.top - py, r.right - px, r.bottom - py};
  const double W = parent.get_allocated_width(), H = parent.get_allocated_height();
  submenu_ = std::make_unique<PopupMenuWindow>(parent, entries_, config_, models::submenuLayout(r, W, H),
                                               ctx_.scheduler(), menu, this);
  submenu_->show();
  queue_draw();
}

void PopupSubMenuItem::closeSubmenu() {
  cancelTimer();
  if (!submenu_) return;
  auto gone = std::move(submenu_);
  gone->hide();
  const bool hadKeyboard = gone->grabbed_;
  gone.reset();
  // The keyboard comes back to the menu it left.
  if (PopupMenuWindow* menu = menuOf(*this); hadKeyboard && menu && !menu->root().popped()) menu->grab();
  queue_draw();
}

void PopupSubMenuItem::dismissSubmenu() {
  closeSubmenu();
  if (ctx_.canPop()) ctx_.pop();
}

void PopupSubMenuItem::hoverTrigger(bool entering) {
  if (submenu_ || (enabled_ && !enabled_->get())) return;
  cancelTimer();
  if (entering) timer_ = ctx_.scheduler().schedule(Millis(200), [this] {
    timer_ = 0;
    openSubmenu();
  });
}

bool PopupSubMenuItem::insideItem(double x, double y) const {
  return contains(rootRect(const_cast<PopupSubMenuItem&>(*this)), x, y);
}

void PopupSubMenuItem::parentPointerMoved(double x, double y) {
  if (!submenu_) return;
  PopupMenuWindow* menu = menuOf(*this);
  const bool inMenu = menu && contains(rootRect(menu->list()), x, y);
  if (inMenu && !insideItem(x, y)) {
    if (timer_ == 0) timer_ = ctx_.scheduler().schedule(Millis(400), [this] {
      timer_ = 0;
      closeSubmenu();
    });
  } else {
    cancelTimer();
  }
}

void PopupSubMenuItem::otherEntryEntered() {
  if (submenu_ && timer_ == 0) timer_ = ctx_.scheduler().schedule(Millis(400), [this] {
    timer_ = 0;
    closeSubmenu();
  });
}

void PopupSubMenuItem::parentPointerPressed(double x, double y) {
  if (!submenu_) return;
  PopupMenuWindow* menu = menuOf(*this);
  if (menu && contains(rootRect(menu->list()), x, y) && !insideItem(x, y)) closeSubmenu();
}

bool PopupSubMenuItem::on_enter_notify_event(GdkEventCrossing* e) {
  if (e->detail == GDK_NOTIFY_INFERIOR) return false;
  hovered_ = true;
  queue_draw();
  hoverTrigger(true);
  if (PopupMenuWindow* m = menuOf(*this)) m->entryEntered(this);
  return false;
}

bool PopupSubMenuItem::on_leave_notify_event(GdkEventCrossing* e) {
  if (e->detail == GDK_NOTIFY_INFERIOR) return false;
  hovered_ = false;
  queue_draw();
  hoverTrigger(false);
  return false;
}

bool PopupSubMenuItem::on_button_press_event(GdkEventButton* e) {
  if (e->button == 1 && e->type == GDK_BUTTON_PRESS) openSubmenu();
  return false;
}

bool PopupSubMenuItem::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const bool enabled = !enabled_ || enabled_->get();
  if (enabled && (hovered_ || submenu_ || keyboardOn(*this))) {
    setSourceColor(cr, onSurfaceAt(*this, 0.08));
    cr->paint();
  }
  return Gtk::EventBox::on_draw(cr);
}

namespace {

bool insideWindow(Gtk::Window& w, double x, double y) {
  if (!w.get_mapped() || !w.get_window()) return false;
  int ox = 0, oy = 0;
  w.get_window()->get_origin(ox, oy);
  return x >= ox && y >= oy && x < ox + w.get_allocated_width() && y < oy + w.get_allocated_height();
}

bool insideMenuTree(PopupMenuWindow& m, double x, double y) {
  if (insideWindow(m, x, y)) return true;
  bool inside = false;
  m.list().foreach([&](Gtk::Widget& w) {
    auto* s = dynamic_cast<PopupSubMenuItem*>(&w);
    if (!inside && s && s->submenu()) inside = insideMenuTree(*s->submenu(), x, y);
  });
  return inside;
}

}  // namespace

// ---- the menu window ---------------------------------------------------------------------------

PopupMenuWindow::PopupMenuWindow(Gtk::Window& parent, const std::vector<std::shared_ptr<MenuEntryBase>>& entries,
                                 const MenuConfig& config, models::MenuLayout layout, Scheduler& sched,
                                 PopupMenuWindow* parentMenu, PopupSubMenuItem* scope)
    : Gtk::Window(Gtk::WINDOW_POPUP),
      parent_(parent),
      entries_(entries),
      layout_(std::move(layout)),
      sched_(sched),
      parentMenu_(parentMenu),
      scope_(scope) {
  set_transient_for(parent);
  set_type_hint(Gdk::WINDOW_TYPE_HINT_POPUP_MENU);
  set_app_paintable(true);
  set_decorated(false);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::POINTER_MOTION_MASK | Gdk::KEY_PRESS_MASK | Gdk::ENTER_NOTIFY_MASK |
             Gdk::LEAVE_NOTIFY_MASK);
  list_.set_margin_top(kListPadding);
  list_.set_margin_bottom(kListPadding);
  for (Gtk::Widget* w : buildEntries(entries, *this, config)) list_.pack_start(*w, Gtk::PACK_SHRINK);
  add(list_);
  list_.show_all();
  if (auto acc = get_accessible()) acc->set_role(Atk::ROLE_POPUP_MENU);
  if (WindowTheme* t = WindowTheme::of(parent)) t->adoptPopup(*this);
}

PopupMenuWindow::~PopupMenuWindow() {
  std::erase(openMenus(), this);
  if (openMenus().empty()) restoreEventHandler();
  if (grabbed_) {
    if (auto seat = get_display()->get_default_seat()) seat->ungrab();
  }
}

PopupMenuWindow& PopupMenuWindow::root() { return parentMenu_ ? parentMenu_->root() : *this; }

bool PopupMenuWindow::isCurrent() const {
  bool covered = false;
  const_cast<Gtk::Box&>(list_).foreach([&](Gtk::Widget& w) {
    if (auto* s = dynamic_cast<PopupSubMenuItem*>(&w); s && s->submenuOpen()) covered = true;
  });
  return !covered;
}

void PopupMenuWindow::place() {
  int minW = 0, natW = 0, minH = 0, natH = 0;
  list_.get_preferred_width(minW, natW);
  list_.get_preferred_height_for_width(natW, minH, natH);
  const double W = parent_.get_allocated_width(), H = parent_.get_allocated_height();
  const models::MenuSize max = models::menuMaxSize(layout_, W, H);
  const double w = std::min<double>(natW, max.width);
  const double h = std::min<double>(natH + 2 * kListPadding, max.height);
  placed_ = models::menuPosition(layout_, W, H, w, h);
  int px = 0, py = 0;
  if (auto gw = parent_.get_window()) gw->get_origin(px, py);
  set_size_request(static_cast<int>(w), static_cast<int>(h));
  resize(static_cast<int>(w), static_cast<int>(h));
  move(px + static_cast<int>(placed_.x), py + static_cast<int>(placed_.y));
}

void PopupMenuWindow::on_show() {
  place();
  Gtk::Window::on_show();
  if (!parentMenu_ && !popped_) {
    // Presses outside the menu close it and go no further; the pointer grab
    // brings those outside the application's windows too.
    if (std::find(openMenus().begin(), openMenus().end(), this) == openMenus().end()) openMenus().push_back(this);
    gdk_event_handler_set(menuEventFilter, nullptr, nullptr);
    Glib::signal_idle().connect_once([this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired()) grab();
    });
  }
}

bool PopupMenuWindow::grab() {
  if (popped_ || !get_window()) return false;
  auto seat = get_display()->get_default_seat();
  if (!seat) return false;
  grabbed_ = seat->grab(get_window(), Gdk::SEAT_CAPABILITY_ALL, true) == Gdk::GRAB_SUCCESS;
  return grabbed_;
}

void PopupMenuWindow::pop() {
  if (parentMenu_) {
    root().pop();
    return;
  }
  if (popped_) return;
  popped_ = true;
  std::erase(openMenus(), this);
  if (openMenus().empty()) restoreEventHandler();
  if (grabbed_) {
    if (auto seat = get_display()->get_default_seat()) seat->ungrab();
    grabbed_ = false;
  }
  list_.foreach([](Gtk::Widget& w) {
    if (auto* s = dynamic_cast<PopupSubMenuItem*>(&w)) s->closeSubmenu();
  });
  hide();
  auto done = std::move(onClosed_);
  if (done) done();
}

void PopupMenuWindow::dismissChosen() {
  if (scope_) {
    scope_->dismissSubmenu();
  } else {
    pop();
  }
}

MenuContext::MenuRow PopupMenuWindow::buttonItem(Gtk::Widget* content, double height, std::function<bool()> click) {
  auto* item = Gtk::make_managed<MenuEntryButtonItem>(*this, content, height);
  item->access().activate = [item, click = std::move(click)] {
    if (!click()) item->handleTap();
  };
  return {*item, item->access()};
}

Gtk::Widget* PopupMenuWindow::dividerItem(double height) { return Gtk::make_managed<PopupMenuDivider>(height); }

Gtk::Widget* PopupMenuWindow::subMenuItem(Gtk::Widget* row, std::vector<std::shared_ptr<MenuEntryBase>> entries,
                                          const MenuConfig& config, std::shared_ptr<Observable<bool>> enabled,
                                          Gtk::Border padding) {
  return Gtk::make_managed<PopupSubMenuItem>(*this, row, std::move(entries), config, std::move(enabled), padding);
}

bool PopupMenuWindow::on_key_press_event(GdkEventKey* e) {
  if (e->keyval == GDK_KEY_Escape) {
    root().pop();
    return true;
  }
  // The keys come to the menu that holds the keyboard grab; they act in the
  // innermost open one.
  if (innermost().menuKey(e->keyval)) return true;
  return Gtk::Window::on_key_press_event(e);
}

PopupMenuWindow& PopupMenuWindow::innermost() {
  PopupMenuWindow* open = nullptr;
  list_.foreach([&](Gtk::Widget& w) {
    auto* s = dynamic_cast<PopupSubMenuItem*>(&w);
    if (s && s->submenu() && !s->submenu()->popped()) open = s->submenu();
  });
  return open ? open->innermost() : *this;
}

namespace {

bool takesArrows(Gtk::Widget& w) { return w.get_visible() && w.is_sensitive() && w.get_can_focus(); }

}  // namespace

void PopupMenuWindow::moveFocus(int step) {
  std::vector<Gtk::Widget*> stops;
  for (Gtk::Widget* w : list_.get_children())
    if (takesArrows(*w)) stops.push_back(w);
  if (stops.empty()) return;
  Gtk::Widget* focus = get_focus();
  const auto at = std::find(stops.begin(), stops.end(), focus);
  const long n = static_cast<long>(stops.size());
  long i = at == stops.end() ? (step > 0 ? -1 : n) : at - stops.begin();
  i = ((i + step) % n + n) % n;  // round the ends
  stops[static_cast<std::size_t>(i)]->grab_focus();
}

void PopupMenuWindow::focusFirst() {
  // A submenu takes the keyboard grab while the keyboard is in it: its
  // entries have the focus a screen reader follows.
  if (parentMenu_) grab();
  set_focus_visible(true);
  unset_focus();
  moveFocus(+1);
}

bool PopupMenuWindow::menuKey(guint keyval) {
  const bool rtl = layout_.direction == models::TextDirection::rtl;
  const guint into = rtl ? GDK_KEY_Left : GDK_KEY_Right, outOf = rtl ? GDK_KEY_Right : GDK_KEY_Left;
  switch (keyval) {
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      moveFocus(+1);
      return true;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      moveFocus(-1);
      return true;
    default:
      break;
  }
  if (keyval == outOf && scope_) {
    PopupSubMenuItem* item = scope_;
    item->closeSubmenu();  // this menu goes with it
    item->grab_focus();
    return true;
  }
  const bool choose = keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_space ||
                      keyval == GDK_KEY_KP_Space;
  if (!choose && keyval != into) return false;
  Gtk::Widget* focus = get_focus();
  if (auto* sub = dynamic_cast<PopupSubMenuItem*>(focus)) {
    sub->openSubmenu();
    if (sub->submenu()) sub->submenu()->focusFirst();
    return true;
  }
  auto* item = dynamic_cast<PopupMenuItem*>(focus);
  if (!choose || !item) return keyval == into;
  // As a click: the entry's own action, or the item's tap.
  if (item->access().activate) {
    const auto activate = item->access().activate;
    activate();
  } else {
    item->handleTap();
  }
  return true;
}

bool PopupMenuWindow::on_button_press_event(GdkEventButton* e) {
  // Presses inside any of this menu's windows come here unless an item took
  // them; outside every menu window (the grab reports them here) they close
  // the menu.
  const double x = e->x_root, y = e->y_root;
  list_.foreach([&](Gtk::Widget& w) {
    if (auto* s = dynamic_cast<PopupSubMenuItem*>(&w)) s->parentPointerPressed(x, y);
  });
  int ox = 0, oy = 0;
  get_window()->get_origin(ox, oy);
  const bool inside = x >= ox && y >= oy && x < ox + get_allocated_width() && y < oy + get_allocated_height();
  if (!inside && e->window == get_window()->gobj()) {
    // Outside this window: in a submenu window the event went there instead.
    root().pop();
    return true;
  }
  return false;
}

void PopupMenuWindow::entryEntered(Gtk::Widget* entry) {
  list_.foreach([&](Gtk::Widget& w) {
    auto* s = dynamic_cast<PopupSubMenuItem*>(&w);
    if (!s || !s->submenuOpen()) return;
    if (&w == entry) {
      s->stopTimer();
    } else {
      s->otherEntryEntered();
    }
  });
  // Over a submenu: its item's close timer stops.
  if (scope_) scope_->stopTimer();
}

bool PopupMenuWindow::on_enter_notify_event(GdkEventCrossing* e) {
  if (scope_) scope_->stopTimer();
  return Gtk::Window::on_enter_notify_event(e);
}

bool PopupMenuWindow::on_leave_notify_event(GdkEventCrossing* e) {
  // Out of the parent menu (not into one of its entries): no closing.
  if (e->detail != GDK_NOTIFY_INFERIOR) {
    list_.foreach([](Gtk::Widget& w) {
      if (auto* s = dynamic_cast<PopupSubMenuItem*>(&w)) s->stopTimer();
    });
  }
  return Gtk::Window::on_leave_notify_event(e);
}

bool PopupMenuWindow::on_motion_notify_event(GdkEventMotion* e) {
  list_.foreach([&](Gtk::Widget& w) {
    if (auto* s = dynamic_cast<PopupSubMenuItem*>(&w)) s->parentPointerMoved(e->x_root, e->y_root);
  });
  // Over a submenu: its item's close timer stops.
  if (scope_) scope_->parentPointerMoved(e->x_root, e->y_root);
  return false;
}

bool PopupMenuWindow::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const theme::VqPalette& p = paletteOf(*this);
  Decoration d;
  d.fill = p.surface;
  d.border = p.border;
  d.borderWidth = 1;
  d.radius = 0;
  paintDecoration(cr, 0, 0, get_allocated_width(), get_allocated_height(), d);
  return Gtk::Window::on_draw(cr);
}

PopupMenuWindow* showMenu(Gtk::Window& parent, const std::vector<std::shared_ptr<MenuEntryBase>>& entries, double x,
                          double y, std::function<void()> onClosed, const MenuConfig& config,
                          models::TextDirection direction) {
  const double W = parent.get_allocated_width(), H = parent.get_allocated_height();
  models::MenuLayout layout;
  layout.position = {x, y, W - x, H - y};
  layout.direction = direction;
  auto* menu = new PopupMenuWindow(parent, entries, config, layout, glib_scheduler());
  menu->setOnClosed([menu, onClosed = std::move(onClosed)] {
    if (onClosed) onClosed();
    // The menu goes after the event that closed it.
    Glib::signal_idle().connect_once([menu] { delete menu; });
  });
  menu->show();
  return menu;
}

PopupMenuWindow* showRightMenu(Gtk::Widget& from, const std::vector<std::shared_ptr<MenuEntryBase>>& entries,
                               double rootX, double rootY) {
  auto* top = dynamic_cast<Gtk::Window*>(from.get_toplevel());
  if (!top || !top->get_window()) return nullptr;
  int ox = 0, oy = 0;
  top->get_window()->get_origin(ox, oy);
  // The attached menus space their groups wider than the toolbar's.
  MenuConfig config;
  config.dividerHeight = 12;
  auto open = std::make_shared<bool>(true);
  PopupMenuWindow* menu = showMenu(*top, entries, rootX - ox, rootY - oy, [open] { *open = false; }, config);
  // A menu nobody closes does not stay for ever.
  menu->scheduler().schedule(kRightMenuLifetime, [menu, open] {
    if (*open) menu->pop();
  });
  return menu;
}

void closeOpenMenus() {
  // Each pass closes one menu with the submenus over it; closing one may
  // open nothing, so the passes are bounded by the menus open now.
  for (std::size_t left = openMenus().size(); left > 0 && !openMenus().empty(); --left) openMenus().front()->pop();
  for (std::size_t pass = 0; pass < 16; ++pass) {
    Gtk::Menu* open = nullptr;
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      if (!w->get_visible()) continue;
      if (auto* m = dynamic_cast<Gtk::Menu*>(w->get_child())) {
        // The outermost menu of a chain: cancelling it closes the others.
        open = m;
        if (!m->get_attach_widget() || !dynamic_cast<Gtk::MenuItem*>(m->get_attach_widget())) break;
      }
    }
    if (!open) return;
    open->cancel();
  }
}

}  // namespace app::desktop
