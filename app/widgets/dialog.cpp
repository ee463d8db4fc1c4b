#include "widgets/dialog.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "models/common/debug_print.h"
#include "models/common/vq_blocks.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

namespace {

Translator& translator() {
  static Translator t;
  return t;
}

// The lookups of the open windows, the latest last.
std::vector<std::pair<const WindowTranslator*, Translator>>& windowTranslators() {
  static std::vector<std::pair<const WindowTranslator*, Translator>> all;
  return all;
}

}  // namespace

void setDialogTranslator(Translator t) { translator() = std::move(t); }
std::string tr(const std::string& key) {
  if (translator()) return translator()(key);
  const auto& windows = windowTranslators();
  if (!windows.empty() && windows.back().second) return windows.back().second(key);
  return key;
}

WindowTranslator::WindowTranslator(Translator t) { windowTranslators().emplace_back(this, std::move(t)); }
WindowTranslator::~WindowTranslator() {
  std::erase_if(windowTranslators(), [this](const auto& w) { return w.first == this; });
}

Gtk::Widget* dialogButton(const std::string& label, theme::VqButtonVariant variant, std::function<void()> onPressed) {
  VqButton::Options o;
  o.label = tr(label);
  o.variant = variant;
  o.onPressed = std::move(onPressed);
  auto* b = Gtk::manage(new VqButton(o));
  b->set_name("dialog-button-" + label);
  // A dialog's action is never narrower than 88 pixels.
  b->set_size_request(88, -1);
  return b;
}

Gtk::Widget* dialogButton(const std::string& label, std::function<void()> onPressed, models::DialogButtonStyle style) {
  return dialogButton(label, models::dialogButtonVariant(style), std::move(onPressed));
}

// ---- the manager --------------------------------------------------------------------------

namespace {

// Whether a pointer event on the mask lies on the dialog's card.
bool insideCard(Gtk::Widget& card, GdkEventButton* ev) {
  const auto a = card.get_allocation();
  int x = 0, y = 0;
  auto* mask = card.get_parent();
  if (!mask || !card.translate_coordinates(*mask, 0, 0, x, y)) return false;
  return ev->x >= x && ev->y >= y && ev->x < x + a.get_width() && ev->y < y + a.get_height();
}

// The header's close button, which cancels the dialog.
Gtk::Widget* dialogCloseButton(const DialogFrame& f) {
  VqIconButton::Options o;
  o.icon = "close";
  o.tooltip = tr("Close");
  o.size = 28;
  o.iconSize = 17;
  auto cancel = f.onCancel;
  o.onPressed = [cancel] { cancel(); };
  auto* close = Gtk::manage(new VqIconButton(o));
  close->set_margin_start(8);
  close->set_valign(f.subtitle.empty() ? Gtk::ALIGN_CENTER : Gtk::ALIGN_START);
  return close;
}

// A body of a fixed width keeps it: the card's least width holds the
// frame's widest body and the body's padding and border, no more.
double cardLeastWidth(const DialogFrame& f) {
  return std::min(std::max(f.minWidth, kDialogLeastWidth), f.maxWidth + kDialogBodyFrame);
}

// The icon, the title and subtitle, and the close button of a frame that
// has a title.
Gtk::Widget* dialogHeader(const DialogFrame& f, const theme::VqPalette& p) {
  const int marginEnd = f.onCancel ? 14 : 24;
  // Inside the card's 1-pixel border, less the header's own margins.
  const int cap = int(cardLeastWidth(f)) - 2 - 24 - marginEnd;
  // The header never asks for more than the card's least width: a title
  // longer than that (a translation with a long unbreakable word) wraps
  // onto a second line where it would have widened the dialog. Shorter
  // titles keep the one line they had.
  auto* header = Gtk::manage(new CappedWidthBox(Gtk::ORIENTATION_HORIZONTAL, 0, cap));
  if (f.logo) {
    auto* mark = Gtk::manage(new VqLogo(36));
    mark->set_name("dialog-logo");
    mark->set_valign(f.subtitle.empty() ? Gtk::ALIGN_CENTER : Gtk::ALIGN_START);
    mark->set_margin_end(14);
    header->pack_start(*mark, Gtk::PACK_SHRINK);
  } else if (!f.icon.empty()) {
    auto* tile = Gtk::manage(new VqDialogIcon(f.icon, theme::VqTone::accent, 36));
    tile->set_name("dialog-icon");
    tile->set_valign(f.subtitle.empty() ? Gtk::ALIGN_CENTER : Gtk::ALIGN_START);
    tile->set_margin_end(14);
    header->pack_start(*tile, Gtk::PACK_SHRINK);
  }
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  // Centred beside the icon; with a subtitle, from the top.
  texts->set_valign(f.subtitle.empty() ? Gtk::ALIGN_CENTER : Gtk::ALIGN_START);
  auto* title = Gtk::manage(new VqLabel(f.title, theme::VqType::title, p.text));
  title->set_name("dialog-title");
  title->set_xalign(0);
  title->set_line_wrap(true);
  // A word longer than the line breaks inside it rather than widen the card.
  title->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  title->set_lines(2);
  texts->pack_start(*title, Gtk::PACK_SHRINK);
  if (!f.subtitle.empty()) {
    auto* sub = Gtk::manage(new VqLabel(f.subtitle, theme::VqType::small, p.textMuted));
    sub->set_margin_top(3);
    sub->set_xalign(0);
    // Wrapped to the dialog's width, never widening it: a long translation
    // takes another line.
    sub->set_line_wrap(true);
    sub->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    sub->set_max_width_chars(1);
    texts->pack_start(*sub, Gtk::PACK_SHRINK);
  }
  header->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  if (f.onCancel) header->pack_end(*dialogCloseButton(f), Gtk::PACK_SHRINK);
  header->set_margin_start(24);
  header->set_margin_top(20);
  header->set_margin_end(marginEnd);
  return header;
}

// The footer: the leading actions at its start, the others at its end.
Gtk::Widget* dialogActionBar(const DialogFrame& f) {
  auto* bar = Gtk::manage(new VqDialogActionBar());
  auto& footer = bar->row();
  for (auto* w : f.leadingActions) footer.pack_start(*w, Gtk::PACK_SHRINK);
  if (!f.leadingActions.empty()) f.leadingActions.back()->set_margin_end(16);
  for (auto it = f.actions.rbegin(); it != f.actions.rend(); ++it) footer.pack_end(**it, Gtk::PACK_SHRINK);
  return bar;
}

// What a screen reader calls the dialog: the frame's title; when it has
// none, a message box's own title, else the first text inside
// ("Connecting...").
std::string dialogAccessibleName(const DialogFrame& f) {
  std::string name = f.title, first;
  if (name.empty() && f.content) {
    std::function<void(Gtk::Widget&)> find = [&](Gtk::Widget& w) {
      if (!name.empty()) return;
      if (auto* l = dynamic_cast<Gtk::Label*>(&w); l && w.get_name() == "msgbox-title") name = l->get_text();
      if (auto* l = dynamic_cast<Gtk::Label*>(&w); l && first.empty()) first = l->get_text();
      if (auto* c = dynamic_cast<Gtk::Container*>(&w))
        for (auto* child : c->get_children()) find(*child);
    };
    find(*f.content);
    if (name.empty()) name = first;
  }
  return name;
}

}  // namespace

struct OverlayDialogManager::Entry {
  std::string tag;
  Builder builder;
  DialogFrame frame;
  Gtk::EventBox* mask = nullptr;  // owned by the overlay while shown
  Gtk::Widget* card = nullptr;
  Gtk::ScrolledWindow* scroller = nullptr;  // the content's, when it has content
  Gtk::Widget* content = nullptr;           // what the scroller shows
  bool tabUsed = false;
  std::uint64_t serial = 0;
  DialogDismiss dismiss;
  bool pressInCard = false;
  std::function<void()> gone;
};

OverlayDialogManager::OverlayDialogManager(Gtk::Overlay& overlay) : overlay_(overlay) {
  // A window made narrower narrows the cards, down to what it leaves them:
  // on the next turn, as a size asked for while the window lays itself out
  // would wait for the layout after.
  resized_ = overlay_.signal_size_allocate().connect(
      [this](Gtk::Allocation&) {
        if (fitPending_) return;
        fitPending_ = true;
        std::weak_ptr<bool> alive = alive_;
        Glib::signal_idle().connect_once([this, alive] {
          if (alive.expired()) return;
          fitPending_ = false;
          for (auto& e : entries_) fitCard(*e);
        });
      },
      true);
}

OverlayDialogManager::~OverlayDialogManager() {
  *alive_ = false;
  resized_.disconnect();
  keyPress_.disconnect();
  keyRelease_.disconnect();
  focusMoved_.disconnect();
  // Results still awaited are dropped, not answered from a manager that goes.
  for (auto& e : entries_) e->gone = nullptr;
  while (!entries_.empty()) remove(entries_.size() - 1);
}

void OverlayDialogManager::attachKeys() {
  if (keyPress_.connected()) return;
  auto* top = dynamic_cast<Gtk::Window*>(overlay_.get_toplevel());
  if (!top) return;
  // Before the window hands the key to its focused widget, so that a text
  // field inside the dialog never sees Escape and Enter submits.
  keyPress_ = top->signal_key_press_event().connect([this](GdkEventKey* e) { return onKey(e); }, false);
  keyRelease_ = top->signal_key_release_event().connect(
      [this](GdkEventKey* e) { return !entries_.empty() && e->keyval == GDK_KEY_Escape; }, false);
  // The open dialog keeps the keyboard: a view below that takes the focus
  // (a session's canvas once it reconnects) would swallow what the user
  // types into the dialog's field.
  std::weak_ptr<bool> alive = alive_;
  focusMoved_ = top->signal_set_focus().connect([this, alive](Gtk::Widget* w) {
    if (entries_.empty() || !entries_.back()->card || (w && w->is_ancestor(*entries_.back()->card))) return;
    const auto serial = entries_.back()->serial;
    Glib::signal_idle().connect_once([this, alive, serial] {
      if (alive.expired() || entries_.empty() || entries_.back()->serial != serial) return;
      auto* top = dynamic_cast<Gtk::Window*>(overlay_.get_toplevel());
      Gtk::Widget* focus = top ? top->get_focus() : nullptr;
      if (!focus || !focus->is_ancestor(*entries_.back()->card)) focusFirst(*entries_.back());
    });
  });
}

namespace {

// The children of `c` in reading order: a grid lists the child attached
// last first, so its children are put in order of row, then column.
std::vector<Gtk::Widget*> childrenInOrder(Gtk::Container& c) {
  std::vector<Gtk::Widget*> children = c.get_children();
  if (auto* grid = dynamic_cast<Gtk::Grid*>(&c)) {
    auto place = [grid](Gtk::Widget* w) {
      int top = 0, left = 0;
      gtk_container_child_get(GTK_CONTAINER(grid->gobj()), w->gobj(), "top-attach", &top, "left-attach", &left,
                              nullptr);
      return std::pair(top, left);
    };
    std::stable_sort(children.begin(), children.end(),
                     [&](Gtk::Widget* a, Gtk::Widget* b) { return place(a) < place(b); });
  }
  return children;
}

// The first field of `w` the user can type into, in reading order: a line,
// or a text of several lines (a note).
Gtk::Widget* firstField(Gtk::Widget& w) {
  if (!w.is_visible() || !w.is_sensitive()) return nullptr;
  if (auto* e = dynamic_cast<Gtk::Entry*>(&w); e && e->get_editable() && e->get_can_focus()) return e;
  if (auto* t = dynamic_cast<Gtk::TextView*>(&w); t && t->get_editable() && t->get_can_focus()) return t;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
    for (auto* child : childrenInOrder(*c))
      if (auto* e = firstField(*child)) return e;
  }
  return nullptr;
}

// A control of `w` that takes the keyboard: `w` itself or its first one.
Gtk::Widget* focusable(Gtk::Widget& w) {
  if (!w.is_visible() || !w.is_sensitive()) return nullptr;
  if (w.get_can_focus()) return &w;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
    for (auto* child : childrenInOrder(*c))
      if (auto* f = focusable(*child)) return f;
  }
  return nullptr;
}

}  // namespace

void OverlayDialogManager::focusFirst(Entry& e) {
  if (!e.card) return;
  if (auto* field = firstField(*e.card)) {
    field->grab_focus();
    return;
  }
  // The default action is the footer's last (primary) button.
  for (auto it = e.frame.actions.rbegin(); it != e.frame.actions.rend(); ++it) {
    if (auto* f = focusable(**it)) {
      f->grab_focus();
      return;
    }
  }
  e.card->child_focus(Gtk::DIR_TAB_FORWARD);
}

bool OverlayDialogManager::onKey(GdkEventKey* e) {
  if (entries_.empty()) return false;
  Entry& top = *entries_.back();
  switch (e->keyval) {
    case GDK_KEY_Escape:
      // The back action: always taken by the open dialog, which closes only
      // when it cancels on it or was shown to close on it.
      if (top.frame.onCancel) {
        auto cancel = top.frame.onCancel;
        cancel();
      } else if (top.dismiss.back) {
        removeSerial(top.serial);
      }
      return true;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      if (!top.frame.onSubmit) return false;
      // After a Tab the focused control takes Enter (a button presses
      // itself), except a text field: moving from one field to the next
      // leaves Enter the dialog's default action.
      if (top.tabUsed) {
        auto* win = dynamic_cast<Gtk::Window*>(overlay_.get_toplevel());
        auto* entry = win ? dynamic_cast<Gtk::Entry*>(win->get_focus()) : nullptr;
        if (!entry || !top.card || !entry->is_ancestor(*top.card)) return false;
      }
      {
        auto submit = top.frame.onSubmit;
        submit();
      }
      return true;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:  // Shift+Tab moves forwards too
      if (top.card && !top.card->child_focus(Gtk::DIR_TAB_FORWARD)) {
        // Wrapped past the last field: start again at the first.
        if (auto* w = dynamic_cast<Gtk::Window*>(overlay_.get_toplevel())) w->unset_focus();
        top.card->child_focus(Gtk::DIR_TAB_FORWARD);
      }
      top.tabUsed = true;
      return true;
    default:
      return false;
  }
}

void OverlayDialogManager::build(Entry& e) {
  e.frame = e.builder();
  e.tabUsed = false;
  const auto& f = e.frame;
  if (e.mask) {
    if (e.mask->get_child()) e.mask->remove();
  } else {
    addMask(e);
  }
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  const auto& p = paletteOf(overlay_);
  if (!f.title.empty()) column->pack_start(*dialogHeader(f, p), Gtk::PACK_SHRINK);
  if (f.content) {
    addContent(e, *column);
  } else {
    e.scroller = nullptr;
    e.content = nullptr;
  }
  if (!f.actions.empty() || !f.leadingActions.empty()) column->pack_start(*dialogActionBar(f), Gtk::PACK_SHRINK);
  auto* card = Gtk::manage(new VqDialogCard(*column));
  card->set_name("dialog-card");
  // A screen reader enters it as a dialog and says its title.
  if (auto acc = card->get_accessible()) {
    acc->set_role(Atk::ROLE_DIALOG);
    const std::string name = dialogAccessibleName(f);
    if (!name.empty()) acc->set_name(name);
  }
  card->set_halign(Gtk::ALIGN_CENTER);
  card->set_valign(Gtk::ALIGN_CENTER);
  card->set_margin_start(40);
  card->set_margin_end(40);
  card->set_margin_top(32);
  card->set_margin_bottom(32);
  e.card = card;
  fitCard(e);
  e.mask->add(*card);
  e.mask->show_all();
  attachKeys();
  focusOnceShown(e.tag);
}

void OverlayDialogManager::addMask(Entry& e) {
  e.mask = Gtk::manage(new Gtk::EventBox());
  e.mask->set_name("dialog-mask");
  e.mask->set_hexpand(true);
  e.mask->set_vexpand(true);
  e.mask->set_visible_window(true);
  e.mask->override_background_color(Gdk::RGBA("rgba(0,0,0,0.35)"));
  // Presses on the mask stay there (the window below gets none). A click
  // is judged on its own: it closes a dialog shown so only when both its
  // press and its release fell outside the card.
  Entry* entry = &e;
  e.mask->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  e.mask->signal_button_press_event().connect([entry](GdkEventButton* ev) {
    entry->pressInCard = entry->card && insideCard(*entry->card, ev);
    return true;
  });
  std::weak_ptr<bool> alive = alive_;
  e.mask->signal_button_release_event().connect([this, entry, alive](GdkEventButton* ev) {
    const bool inCard = entry->pressInCard || (entry->card && insideCard(*entry->card, ev));
    entry->pressInCard = false;
    if (!inCard && entry->dismiss.clickMask) {
      const auto serial = entry->serial;
      Glib::signal_idle().connect_once([this, alive, serial] {
        if (!alive.expired()) removeSerial(serial);
      });
    }
    return true;
  });
  overlay_.add_overlay(*e.mask);
}

void OverlayDialogManager::addContent(Entry& e, Gtk::Box& column) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  box->pack_start(*e.frame.content, Gtk::PACK_EXPAND_WIDGET);
  box->set_margin_start(24);
  box->set_margin_end(24);
  box->set_margin_bottom(24);
  box->set_margin_top(e.frame.title.empty() ? 24 : 16);
  // In a window too low for the whole dialog the content scrolls between
  // the header and the footer, which stay on screen with their buttons.
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_name("dialog-content");
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  scroller->set_propagate_natural_width(true);
  scroller->set_shadow_type(Gtk::SHADOW_NONE);
  scroller->add(*box);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller->get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);
  // A field reached with Tab scrolls into view.
  box->set_focus_vadjustment(scroller->get_vadjustment());
  column.pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  e.scroller = scroller;
  e.content = box;
  // Each new layout of the content (its page and height are set once it
  // is allocated, which on a loaded machine comes after the idle below)
  // keeps the focused field's block in view.
  std::weak_ptr<bool> alive = alive_;
  const std::string tag = e.tag;
  scroller->get_vadjustment()->signal_changed().connect([this, alive, tag] {
    if (alive.expired()) return;
    for (auto& en : entries_)
      if (en->tag == tag) keepFocusedFieldInView(*en);
  });
}

void OverlayDialogManager::focusOnceShown(const std::string& tag) {
  // Take the keyboard once on screen, unless a field inside already has it.
  std::weak_ptr<bool> alive = alive_;
  Glib::signal_idle().connect_once([this, alive, tag] {
    if (alive.expired()) return;
    for (auto& en : entries_) {
      if (en->tag != tag || !en->card) continue;
      auto* top = dynamic_cast<Gtk::Window*>(overlay_.get_toplevel());
      Gtk::Widget* focus = top ? top->get_focus() : nullptr;
      if (!focus || !focus->is_ancestor(*en->card)) focusFirst(*en);
      keepFocusedFieldInView(*en);
    }
  });
}

// The card is as wide as its content asks, but never narrower than 420
// pixels (or the frame's larger minimum width; less for a body that may not
// grow so wide), nor than what the window leaves inside the card's
// 40-pixel margins when that is less: a narrow window keeps the whole card
// in view.
void OverlayDialogManager::fitCard(Entry& e) {
  if (!e.card) return;
  constexpr double kInset = 40;
  const int width = int(theme::vqDialogMinWidth(overlay_.get_allocated_width(), kInset, cardLeastWidth(e.frame)));
  int now = 0, h = 0;
  e.card->get_size_request(now, h);
  if (now != width) e.card->set_size_request(width, -1);
}

// The focused field's whole block stays in the content's visible part: a
// rebuild that brings a message under the field (a refused code, say) shows
// it, where scrolling to the field alone would leave it below the fold.
void OverlayDialogManager::keepFocusedFieldInView(Entry& e) {
  if (!e.scroller || !e.content) return;
  auto* top = dynamic_cast<Gtk::Window*>(overlay_.get_toplevel());
  Gtk::Widget* block = top ? top->get_focus() : nullptr;
  if (!block || !block->is_ancestor(*e.content)) return;
  for (Gtk::Widget* w = block; w && w != e.content; w = w->get_parent()) {
    if (dynamic_cast<VqDialogField*>(w)) {
      block = w;
      break;
    }
  }
  int x = 0, y = 0;
  if (!block->translate_coordinates(*e.content, 0, 0, x, y)) return;
  e.scroller->get_vadjustment()->clamp_page(y, y + block->get_allocated_height());
}

std::string OverlayDialogManager::show(Builder builder, std::string tag, DialogDismiss dismiss) {
  if (tag.empty()) tag = std::to_string(counter_++);
  dismissByTag(tag);
  auto e = std::make_unique<Entry>();
  e->tag = tag;
  e->serial = ++lastSerial_;
  ++changes_;
  e->dismiss = dismiss;
  e->builder = std::move(builder);
  entries_.push_back(std::move(e));
  build(*entries_.back());
  debugPrint("[Dialog] show " + tag + (entries_.back()->frame.title.empty() ? "" : " \"" + entries_.back()->frame.title + "\""));
  return tag;
}

void OverlayDialogManager::rebuild(const std::string& tag) {
  for (auto& e : entries_) {
    if (e->tag == tag) build(*e);
  }
}

void OverlayDialogManager::relabel() {
  for (auto& e : entries_) {
    if (e->frame.relabels) build(*e);
  }
}

void OverlayDialogManager::remove(std::size_t index) {
  auto e = std::move(entries_[index]);
  entries_.erase(entries_.begin() + static_cast<long>(index));
  ++changes_;
  if (e->mask) {
    static_cast<Gtk::Container&>(overlay_).remove(*e->mask);  // the overlay held the only reference
  }
  debugPrint("[Dialog] close " + e->tag);
  // Last: whoever waits for the result may show the next dialog at once.
  if (auto gone = std::move(e->gone)) gone();
}

void OverlayDialogManager::removeSerial(std::uint64_t serial) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->serial == serial) {
      remove(i);
      return;
    }
  }
}

void OverlayDialogManager::onGone(std::uint64_t serial, std::function<void()> fn) {
  for (auto& e : entries_) {
    if (e->serial == serial) {
      e->gone = std::move(fn);
      return;
    }
  }
  if (fn) fn();  // already gone
}

std::function<bool()> OverlayDialogManager::unchangedFromNow() const {
  return [this, alive = std::weak_ptr<bool>(alive_), mark = changes_] { return !alive.expired() && changes_ == mark; };
}

void OverlayDialogManager::dismissAll() {
  while (!entries_.empty()) remove(entries_.size() - 1);
}

void OverlayDialogManager::dismissByTag(const std::string& tag) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->tag == tag) {
      remove(i);
      return;
    }
  }
}

void OverlayDialogManager::dismissByTagPrefix(const std::string& prefix) {
  for (std::size_t i = entries_.size(); i > 0; --i) {
    if (i <= entries_.size() && entries_[i - 1]->tag.starts_with(prefix)) remove(i - 1);
  }
}

bool OverlayDialogManager::existing(const std::string& tag) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e->tag == tag; });
}

std::string OverlayDialogManager::topTag() const { return entries_.empty() ? std::string() : entries_.back()->tag; }

Gtk::Widget* OverlayDialogManager::card(const std::string& tag) const {
  for (const auto& e : entries_) {
    if (e->tag == tag) return e->card;
  }
  return nullptr;
}

std::string OverlayDialogManager::showLoading(const std::string& text, std::function<void()> onCancel) {
  auto cancel = [this, onCancel] {
    dismissAll();
    if (onCancel) onCancel();
  };
  return show([text, cancel] {
    DialogFrame f;
    f.relabels = true;
    auto* row = Gtk::make_managed<VqDialogProgress>(tr(text));
    row->label().set_name("dialog-loading-text");
    f.content = row;
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel)};
    f.onCancel = cancel;
    return f;
  });
}

}  // namespace app::desktop
