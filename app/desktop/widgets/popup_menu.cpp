#include "desktop/widgets/popup_menu.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/theme_scope.h"
#include "desktop/widgets/material_mod_popup_menu.h"
#include "desktop/widgets/vq/vq_paint.h"

namespace app::desktop {

namespace {

// The entries' text: 14, regular; grey while disabled.
theme::TextStyle entryStyle() { return theme::VqType::body.withSize(14).withWeight(400); }

// A text label that follows the palette (enabled or disabled colour).
class EntryLabel : public VqLabel, public VqThemed {
 public:
  EntryLabel(const std::string& text, std::function<bool()> enabled)
      : VqLabel(text, entryStyle()), enabled_(std::move(enabled)) {
    set_halign(Gtk::ALIGN_START);
    followWindowTheme(*this);
    restyle();
  }
  void restyle() override {
    const auto& p = paletteOf(*this);
    setColor(!enabled_ || enabled_() ? p.text : p.textDisabled);
  }

 private:
  std::function<bool()> enabled_;
};

// Keeps `held` (subscriptions of a view) until the widget is finalised. One
// key for all: GLib keeps every key it is given as a quark for the life of
// the process, so a key per call grew its table with every menu shown.
void keepWhileAlive(Gtk::Widget& w, std::shared_ptr<void> held) {
  using Held = std::vector<std::shared_ptr<void>>;
  static constexpr const char* kHeldKey = "nv-held";
  auto* list = static_cast<Held*>(g_object_get_data(G_OBJECT(w.gobj()), kHeldKey));
  if (!list) {
    list = new Held;
    g_object_set_data_full(G_OBJECT(w.gobj()), kHeldKey, list, [](gpointer p) { delete static_cast<Held*>(p); });
  }
  list->push_back(std::move(held));
}

// A fixed-size box around an entry's content when the menu gives a width.
Gtk::Widget* boxed(Gtk::Widget* content, const MenuConfig& conf) {
  if (conf.boxWidth) content->set_size_request(static_cast<int>(*conf.boxWidth), -1);
  return content;
}

}  // namespace

std::vector<Gtk::Widget*> buildEntries(const std::vector<std::shared_ptr<MenuEntryBase>>& entries, MenuContext& ctx,
                                       const MenuConfig& conf) {
  std::vector<Gtk::Widget*> out;
  for (const auto& e : entries) {
    if (!e) continue;
    for (Gtk::Widget* w : e->build(ctx, conf)) out.push_back(w);
  }
  return out;
}

// ---- button -----------------------------------------------------------------------------------

MenuEntryButton::MenuEntryButton(std::function<Gtk::Widget*(const theme::TextStyle&)> childBuilder,
                                 std::function<void()> proc)
    : childBuilder(std::move(childBuilder)), proc(std::move(proc)) {}

namespace {

// The entry's own button: runs the entry's action when enabled (closing the
// menu first when asked); a press on a disabled one falls through to the
// item, which only closes the menu.
class EntryButton : public Gtk::EventBox {
 public:
  EntryButton(Gtk::Widget* child, std::function<bool()> enabled, std::function<void()> press)
      : enabled_(std::move(enabled)), press_(std::move(press)) {
    set_visible_window(false);
    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
    if (child) add(*child);
  }

 protected:
  bool on_button_press_event(GdkEventButton* e) override {
    if (e->button != 1 || !enabled_()) return false;
    armed_ = true;
    return false;  // the menu still sees the press
  }
  bool on_button_release_event(GdkEventButton* e) override {
    if (e->button != 1 || !armed_) return false;
    armed_ = false;
    return click();
  }

 public:
  // What a click does; false when disabled (the item takes the click then).
  bool click() {
    if (!enabled_()) return false;
    press_();
    return true;
  }


 private:
  std::function<bool()> enabled_;
  std::function<void()> press_;
  bool armed_ = false;
};

// A screen reader's click on the item is a click on the entry's button.
MenuEntryButtonItem* withClick(MenuEntryButtonItem* item, EntryButton* button) {
  item->access().activate = [item, button] {
    if (!button->click()) item->handleTap();
  };
  return item;
}

}  // namespace

std::vector<Gtk::Widget*> MenuEntryButton::build(MenuContext& ctx, const MenuConfig& conf) {
  const bool on = isEnabled();
  theme::TextStyle style = entryStyle();
  Gtk::Widget* content = childBuilder ? childBuilder(style) : nullptr;
  if (!content) content = Gtk::make_managed<Gtk::Label>("");
  content->set_margin_start(padding.get_left());
  content->set_margin_end(padding.get_right());
  content->set_sensitive(on);
  auto* self = this;
  auto* button = Gtk::make_managed<EntryButton>(
      boxed(content, conf), [self] { return self->isEnabled(); },
      [self, &ctx] {
        if (self->dismissOnClicked && ctx.canPop()) {
          if (PopupSubMenuItem* scope = ctx.submenuScope()) {
            scope->dismissSubmenu();
          } else {
            ctx.pop();
          }
          if (self->dismissCallback) self->dismissCallback();
        }
        if (self->proc) self->proc();
      });
  button->set_size_request(-1, static_cast<int>(conf.height));
  return {withClick(Gtk::make_managed<MenuEntryButtonItem>(ctx, button, conf.height), button)};
}

std::vector<Gtk::Widget*> MenuEntryDivider::build(MenuContext&, const MenuConfig& conf) {
  return {Gtk::make_managed<PopupMenuDivider>(conf.dividerHeight)};
}

// ---- submenu -----------------------------------------------------------------------------------

MenuEntrySubMenu::MenuEntrySubMenu(std::string text, std::vector<std::shared_ptr<MenuEntryBase>> entries)
    : text(std::move(text)), entries(std::move(entries)) {}

std::vector<Gtk::Widget*> MenuEntrySubMenu::build(MenuContext& ctx, const MenuConfig& conf) {
  if (!enabled) enabled = std::make_shared<Observable<bool>>(true);
  // Room for a check box at the right end (40 on a desktop's compact
  // density, less the 24 of an icon), half of it added to the right inset.
  const int extra = (40 - 24) / 2;
  Gtk::Border pad = padding;
  pad.set_right(pad.get_right() + extra);
  auto en = enabled;
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  auto* label = Gtk::make_managed<EntryLabel>(text, [en] { return en->get(); });
  auto* arrow = Gtk::make_managed<Gtk::Image>();
  arrow->set_from_icon_name("pan-end-symbolic", Gtk::ICON_SIZE_MENU);
  arrow->set_pixel_size(static_cast<int>(16 * iconScale));
  arrow->set_sensitive(en->get());
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(*arrow, Gtk::PACK_SHRINK);
  row->set_spacing(12);
  auto* item = Gtk::make_managed<PopupSubMenuItem>(ctx, row, entries, conf, en, pad);
  // The text and the arrow follow the flag.
  auto sub = std::make_shared<Subscription>(en->listen([label, arrow](const bool& v) {
    label->restyle();
    arrow->set_sensitive(v);
  }));
  keepWhileAlive(*item, sub);
  return {item};
}

// ---- switches ------------------------------------------------------------------------------------

void MenuEntrySwitchBase::tryPop(MenuContext& ctx) {
  if (!dismissOnClicked || !ctx.canPop()) return;
  if (PopupSubMenuItem* scope = ctx.submenuScope()) {
    scope->dismissSubmenu();
  } else {
    ctx.pop();
  }
  if (dismissCallback) dismissCallback();
}

std::vector<Gtk::Widget*> MenuEntrySwitchBase::build(MenuContext& ctx, const MenuConfig& conf) {
  if (!textStyle) textStyle = std::make_shared<Observable<theme::TextStyle>>(entryStyle());
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->set_margin_start(padding.get_left());
  row->set_margin_end(padding.get_right());
  auto* label = Gtk::make_managed<EntryLabel>(text, std::function<bool()>{});
  label->setStyle(textStyle->get());
  auto* check = Gtk::make_managed<Gtk::CheckButton>();
  check->set_active(curOption().get());
  check->set_sensitive(isEnabled());
  check->set_focus_on_click(false);
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(*check, Gtk::PACK_SHRINK);
  row->set_size_request(-1, static_cast<int>(conf.height));

  // The check box follows the value and the enabled flag; a change by the
  // user stores the new value.
  auto self = this;
  auto updating = std::make_shared<bool>(false);
  auto subs = std::make_shared<std::vector<Subscription>>();
  subs->push_back(curOption().listen([check, updating](const bool& v) {
    *updating = true;
    check->set_active(v);
    *updating = false;
  }));
  if (enabled) subs->push_back(enabled->listen([check](const bool& v) { check->set_sensitive(v); }));
  subs->push_back(textStyle->listen([label](const theme::TextStyle& s) { label->setStyle(s); }));
  check->signal_toggled().connect([self, check, updating, &ctx] {
    if (*updating) return;
    const bool v = check->get_active();
    // The box shows the stored value, not the click, until the store says so.
    *updating = true;
    check->set_active(self->curOption().get());
    *updating = false;
    self->tryPop(ctx);
    self->setOption(v).detach();
  });
  keepWhileAlive(*row, subs);

  // The row reacts as the flag was when the menu was built.
  const bool reactive = isEnabled();
  auto* button = Gtk::make_managed<EntryButton>(
      boxed(row, conf), [reactive] { return reactive; },
      [self, &ctx] {
        const bool v = !self->curOption().get();
        self->tryPop(ctx);
        self->setOption(v).detach();
      });
  return {withClick(Gtk::make_managed<MenuEntryButtonItem>(ctx, button, conf.height), button)};
}

MenuEntrySwitch::MenuEntrySwitch(std::string text, std::function<Task<bool>()> getter,
                                 std::function<Task<void>(bool)> setter)
    : MenuEntrySwitchBase(std::move(text)), getter(std::move(getter)), setter(std::move(setter)) {
  if (this->getter) {
    std::weak_ptr<Observable<bool>> weak = value_;
    this->getter().then([weak](const Result<bool>& r) {
      auto v = weak.lock();
      if (v && r.ok()) v->set(r.value());
    });
  }
}

Task<void> MenuEntrySwitch::setOption(std::optional<bool> v) {
  if (!v) co_return;
  auto value = value_;
  auto get = getter;
  if (setter) co_await setter(*v);
  if (!get) co_return;
  Result<bool> now = co_await get();
  if (now.ok() && now.value() != value->get()) value->set(now.value());
}

MenuEntrySwitchSync::MenuEntrySwitchSync(std::string text, std::shared_ptr<Observable<bool>> value,
                                         std::function<Task<void>(bool)> setter)
    : MenuEntrySwitchBase(std::move(text)),
      setter(std::move(setter)),
      value_(value ? std::move(value) : std::make_shared<Observable<bool>>(false)) {}

Task<void> MenuEntrySwitchSync::setOption(std::optional<bool> v) {
  if (!v) co_return;
  auto value = value_;
  if (setter) co_await setter(*v);
  if (*v != value->get()) value->set(*v);
}

}  // namespace app::desktop
