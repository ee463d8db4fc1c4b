#include "widgets/popup_menu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"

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

// The mark before a choice (a ring, filled while chosen) or after a switch
// (a box, ticked while on), drawn rather than written: a screen reader hears
// the entry's text and its state, not a glyph.
class EntryMark : public Gtk::DrawingArea {
 public:
  enum class Kind { choice, check };
  EntryMark(Kind kind, bool on, bool enabled) : kind_(kind), on_(on), enabled_(enabled) {
    // Drawn on the entry's own window: presses go to the entry.
    set_has_window(false);
    set_size_request(14, 14);
    set_valign(Gtk::ALIGN_CENTER);
  }
  void setOn(bool on) {
    if (on == on_) return;
    on_ = on;
    queue_draw();
  }
  void setEnabled(bool enabled) {
    enabled_ = enabled;
    queue_draw();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const auto& p = paletteOf(*this);
    const double w = get_allocated_width(), h = get_allocated_height();
    const double s = std::min(w, h), x = (w - s) / 2, y = (h - s) / 2;
    const theme::Color ink = enabled_ ? p.text : p.textDisabled;
    cr->set_line_width(1.5);
    if (kind_ == Kind::choice) {
      setSourceColor(cr, ink);
      cr->arc(x + s / 2, y + s / 2, s / 2 - 1, 0, 2 * M_PI);
      cr->stroke();
      if (on_) {
        cr->arc(x + s / 2, y + s / 2, s / 4, 0, 2 * M_PI);
        cr->fill();
      }
      return true;
    }
    const double bx = x + 1, by = y + 1, bs = s - 2;
    roundedRectangle(cr, bx, by, bs, bs, 2);
    if (on_) {
      setSourceColor(cr, enabled_ ? p.accent : p.textDisabled);
      cr->fill_preserve();
    }
    setSourceColor(cr, on_ && enabled_ ? p.accent : ink);
    cr->stroke();
    if (on_) {
      setSourceColor(cr, p.onAccent);
      cr->set_line_width(2);
      cr->move_to(bx + bs * 0.22, by + bs * 0.52);
      cr->line_to(bx + bs * 0.42, by + bs * 0.72);
      cr->line_to(bx + bs * 0.78, by + bs * 0.30);
      cr->stroke();
    }
    return true;
  }

 private:
  Kind kind_;
  bool on_, enabled_;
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

}  // namespace

std::vector<Gtk::Widget*> MenuEntryButton::build(MenuContext& ctx, const MenuConfig& conf) {
  const bool on = isEnabled();
  theme::TextStyle style = entryStyle();
  Gtk::Widget* content = childBuilder ? childBuilder(style) : nullptr;
  if (!content) content = Gtk::make_managed<Gtk::Label>("");
  if (chosen) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    row->pack_start(*Gtk::make_managed<EntryMark>(EntryMark::Kind::choice, *chosen, on), Gtk::PACK_SHRINK);
    row->pack_start(*content, Gtk::PACK_EXPAND_WIDGET);
    content = row;
  }
  content->set_margin_start(padding.get_left());
  content->set_margin_end(padding.get_right());
  content->set_sensitive(on);
  auto* self = this;
  auto* button = Gtk::make_managed<EntryButton>(
      boxed(content, conf), [self] { return self->isEnabled(); },
      [self, &ctx] {
        if (self->dismissOnClicked && ctx.canPop()) {
          ctx.dismissChosen();
          if (self->dismissCallback) self->dismissCallback();
        }
        if (self->proc) self->proc();
      });
  button->set_size_request(-1, static_cast<int>(conf.height));
  auto item = ctx.buttonItem(button, conf.height, [button] { return button->click(); });
  if (chosen) {
    item.access.checked = [on = *chosen] { return std::optional<bool>(on); };
    item.widget.get_accessible()->set_role(Atk::ROLE_RADIO_MENU_ITEM);
  }
  return {&item.widget};
}

std::vector<Gtk::Widget*> MenuEntryDivider::build(MenuContext& ctx, const MenuConfig& conf) {
  return {ctx.dividerItem(conf.dividerHeight)};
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
  auto* item = ctx.subMenuItem(row, entries, conf, en, pad);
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
  ctx.dismissChosen();
  if (dismissCallback) dismissCallback();
}

std::vector<Gtk::Widget*> MenuEntrySwitchBase::build(MenuContext& ctx, const MenuConfig& conf) {
  if (!textStyle) textStyle = std::make_shared<Observable<theme::TextStyle>>(entryStyle());
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->set_margin_start(padding.get_left());
  row->set_margin_end(padding.get_right());
  auto* label = Gtk::make_managed<EntryLabel>(text, std::function<bool()>{});
  label->setStyle(textStyle->get());
  auto* mark = Gtk::make_managed<EntryMark>(EntryMark::Kind::check, curOption().get(), isEnabled());
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(*mark, Gtk::PACK_SHRINK);
  row->set_size_request(-1, static_cast<int>(conf.height));

  // The whole row is the one control: a click anywhere on it stores the
  // other value. It reacts as the flag was when the menu was built.
  auto self = this;
  const bool reactive = isEnabled();
  auto* button = Gtk::make_managed<EntryButton>(
      boxed(row, conf), [reactive] { return reactive; },
      [self, &ctx] {
        const bool v = !self->curOption().get();
        self->tryPop(ctx);
        self->setOption(v).detachLogged();
      });
  auto item = ctx.buttonItem(button, conf.height, [button] { return button->click(); });
  item.widget.get_accessible()->set_role(Atk::ROLE_CHECK_MENU_ITEM);
  // The state is kept here: the option may go before the item does.
  auto on = std::make_shared<bool>(curOption().get());
  item.access.checked = [on] { return std::optional<bool>(*on); };

  // The mark follows the value and the enabled flag, and a screen reader
  // hears of a change.
  auto subs = std::make_shared<std::vector<Subscription>>();
  auto* access = &item.access;
  subs->push_back(curOption().listen([mark, access, on](const bool& v) {
    mark->setOn(v);
    if (*on == v) return;
    *on = v;
    access->checkedChanged();
  }));
  if (enabled) subs->push_back(enabled->listen([mark](const bool& v) { mark->setEnabled(v); }));
  subs->push_back(textStyle->listen([label](const theme::TextStyle& s) { label->setStyle(s); }));
  keepWhileAlive(*row, subs);
  return {&item.widget};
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
