#include "pages/terminal_page.h"

#include <gdk/gdkkeysyms.h>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "models/terminal_input.h"

namespace app::desktop {

namespace {

GdkRGBA argb(std::uint32_t c, double opacity = 1.0) {
  return GdkRGBA{((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                 ((c >> 24) & 0xFF) / 255.0 * opacity};
}

// The terminal stays dark in the light theme.
std::uint32_t terminalBackground(bool dark) { return dark ? 0xFF0E0E10 : 0xFF17141A; }

void applyColors(VteTerminal* vte, bool dark) {
  static const std::uint32_t kAnsi[16] = {
      0xFF2A272B, 0xFFE5776F, 0xFF7CC79A, 0xFFE2BD72, 0xFF82A9E0, 0xFFD493B9, 0xFF79C3C9, 0xFFD9D5D6,
      0xFF6E686C, 0xFFF2958E, 0xFF9AD9B2, 0xFFF0D08F, 0xFFA3C2EC, 0xFFE4AECD, 0xFF98D6DB, 0xFFFFFFFF};
  GdkRGBA palette[16];
  for (int i = 0; i < 16; ++i) palette[i] = argb(kAnsi[i]);
  const GdkRGBA fg = argb(0xFFE6E3E4), bg = argb(terminalBackground(dark));
  vte_terminal_set_colors(vte, &fg, &bg, palette, 16);
  const GdkRGBA cursor = argb(0xFFE48A99), selection = argb(0xFFA83246, 115.0 / 255.0);
  vte_terminal_set_color_cursor(vte, &cursor);
  vte_terminal_set_color_highlight(vte, &selection);
}

void terminalPageTint(Gtk::Widget& w, const std::string& css) {
  auto p = Gtk::CssProvider::create();
  p->load_from_data(css);
  w.get_style_context()->add_provider(p, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::string hex(std::uint32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06x", c & 0xFFFFFF);
  return buf;
}

}  // namespace

// ---- the emulator ----------------------------------------------------------------------------

VteEmulator::VteEmulator() {
  GtkWidget* w = vte_terminal_new();
  vte_ = VTE_TERMINAL(w);
  // The page's container owns the widget; the extra reference keeps the
  // terminal object valid for this emulator until it goes.
  widget_ = Gtk::manage(Glib::wrap(w));
  g_object_ref(vte_);
  vte_terminal_set_cursor_shape(vte_, VTE_CURSOR_SHAPE_BLOCK);
  vte_terminal_set_cursor_blink_mode(vte_, VTE_CURSOR_BLINK_OFF);
  vte_terminal_set_scrollback_lines(vte_, 10000);
  vte_terminal_set_mouse_autohide(vte_, FALSE);
  vte_terminal_set_cell_height_scale(vte_, 1.2);
  PangoFontDescription* font =
      pango_font_description_from_string("JetBrainsMono,SF Mono,Menlo,Consolas,DejaVu Sans Mono,monospace");
  pango_font_description_set_absolute_size(font, 13.5 * PANGO_SCALE);
  vte_terminal_set_font(vte_, font);
  pango_font_description_free(font);
  applyColors(vte_, true);
  g_signal_connect(vte_, "commit", G_CALLBACK(&VteEmulator::onCommit), this);
  g_signal_connect(vte_, "selection-changed", G_CALLBACK(&VteEmulator::onSelection), this);
  g_signal_connect(vte_, "contents-changed", G_CALLBACK(&VteEmulator::onContentsChanged), this);
  allocate_ = widget_->signal_size_allocate().connect([this](Gtk::Allocation&) { onAllocate(); }, true);
}

VteEmulator::~VteEmulator() {
  allocate_.disconnect();
  suppressTimer_.disconnect();
  g_signal_handlers_disconnect_by_data(vte_, this);
  g_object_unref(vte_);
}

int VteEmulator::columns() const { return laidOut_ ? static_cast<int>(vte_terminal_get_column_count(vte_)) : 0; }
int VteEmulator::rows() const { return laidOut_ ? static_cast<int>(vte_terminal_get_row_count(vte_)) : 0; }

void VteEmulator::write(const std::string& bytes) {
  vte_terminal_feed(vte_, bytes.data(), static_cast<gssize>(bytes.size()));
}

bool VteEmulator::hasSelection() const { return vte_terminal_get_has_selection(vte_); }

void VteEmulator::copySelection() {
  if (!hasSelection()) return;
  vte_terminal_copy_clipboard_format(vte_, VTE_FORMAT_TEXT);
  vte_terminal_unselect_all(vte_);
}

void VteEmulator::pasteClipboard() { vte_terminal_paste_clipboard(vte_); }

void VteEmulator::suppressRepliesToLastWrite() {
  suppressReplies_ = true;
  suppressTimer_.disconnect();
  suppressTimer_ = Glib::signal_timeout().connect(
      [this] {
        suppressReplies_ = false;
        return false;
      },
      250);
}

void VteEmulator::onContentsChanged(VteTerminal*, gpointer self) {
  auto* me = static_cast<VteEmulator*>(self);
  if (!me->suppressReplies_) return;
  // The replayed bytes are drawn; their answers were sent before this.
  Glib::signal_idle().connect_once([alive = std::weak_ptr<bool>(me->alive_), me] {
    if (alive.expired()) return;
    me->suppressReplies_ = false;
    me->suppressTimer_.disconnect();
  });
}

void VteEmulator::onCommit(VteTerminal*, gchar* text, guint size, gpointer self) {
  auto* me = static_cast<VteEmulator*>(self);
  if (me->suppressReplies_ && size > 0 && text[0] == '\x1b') return;
  if (me->onInput) me->onInput(std::string(text, size));
}

void VteEmulator::onSelection(VteTerminal*, gpointer self) {
  auto* me = static_cast<VteEmulator*>(self);
  if (me->onSelectionChanged) me->onSelectionChanged();
}

void VteEmulator::onAllocate() {
  const int cols = static_cast<int>(vte_terminal_get_column_count(vte_));
  const int rows = static_cast<int>(vte_terminal_get_row_count(vte_));
  if (laidOut_ && cols == lastCols_ && rows == lastRows_) return;
  laidOut_ = true;
  lastCols_ = cols;
  lastRows_ = rows;
  if (onResize)
    onResize(cols, rows, static_cast<int>(vte_terminal_get_char_width(vte_)),
             static_cast<int>(vte_terminal_get_char_height(vte_)));
}

// ---- the mouse ---------------------------------------------------------------------------------

TerminalMouseInteraction::TerminalMouseInteraction(VteEmulator& emulator, std::function<void()> rightClick) {
  press_ = emulator.widget().signal_button_press_event().connect(
      [rightClick](GdkEventButton* e) {
        if (e->type != GDK_BUTTON_PRESS || e->button != 3) return false;
        // A program that tracks the mouse gets the right button itself.
        if (rightClick) rightClick();
        return true;
      },
      false);
}

TerminalMouseInteraction::~TerminalMouseInteraction() { press_.disconnect(); }

// ---- the page ----------------------------------------------------------------------------------

bool writeTerminalClipboard(const std::string& text) {
  try {
    Gtk::Clipboard::get()->set_text(text);
    return true;
  } catch (const std::exception& e) {
    debugPrint(std::string("[Terminal] Failed to write clipboard: ") + e.what());
    return false;
  }
}

TerminalPage::TerminalPage(Args args, Env env)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      args_(std::move(args)),
      env_(std::move(env)),
      header_(Gtk::ORIENTATION_HORIZONTAL, 8) {
  set_name("terminal-page");
  models::TerminalConnectionManager::ConnectArgs ca;
  ca.password = args_.password;
  ca.isSharedPassword = args_.isSharedPassword;
  ca.forceRelay = args_.forceRelay;
  ca.connToken = args_.connToken;
  ca.loginMethod = args_.loginMethod;
  ca.isTerminalAdmin = args_.isTerminalAdmin;
  connection_ = env_.connections->getConnection(args_.id, ca);
  emulator_ = std::make_shared<VteEmulator>();
  model_ = std::make_unique<models::TerminalModel>(connection_, args_.terminalId, emulator_, *env_.calls, *env_.sched);
  debugPrint("[TerminalPage] Terminal model created for terminal " + std::to_string(args_.terminalId));
  model_->onClipboardWriteBlocked = env_.onClipboardWriteBlocked;
  model_->onClipboardWriteSucceeded = env_.onClipboardWriteSucceeded;
  model_->clipboardWriter = writeTerminalClipboard;
  model_->onViewResized = [this](int, int, int, int cellHeight) {
    cellHeight_ = cellHeight;
    applyPadding();
  };
  connection_->registerTerminalModel(args_.terminalId, model_.get());
  model_->onTerminalClosed = [this] {
    if (env_.closeTab) env_.closeTab();
  };
  emulator_->onSelectionChanged = [this] { rebuildHeader(); };
  modelSub_ = model_->changes.listen([this](const std::uint64_t&) {
    // The shell just opened (the "Connecting..." dialog had the focus).
    if (model_->isOpened() && !wasOpen_ && !focusIdle_.connected()) {
      focusIdle_ = Glib::signal_idle().connect([this] {
        focusTerminal();
        return false;
      });
    }
    wasOpen_ = model_->isOpened();
    rebuildHeader();
  });

  // Header: state, name, subtitle, size, copy and paste.
  header_.set_name("terminal-header");
  header_.set_border_width(8);
  dot_ = std::make_unique<VqStatusDot>(theme::VqStatus::connecting, 8);
  header_.pack_start(*dot_, Gtk::PACK_SHRINK);
  status_.set_name("terminal-status");
  name_.set_name("terminal-name");
  terminalPageTint(name_, "label { font-weight: bold; }");
  name_.set_text(env_.name.empty() ? args_.id : env_.name);
  // Under an alias the device's ID still says which machine this is.
  peerId_.set_name("terminal-peer-id");
  peerId_.set_text(args_.id);
  peerId_.set_no_show_all(env_.name.empty() || env_.name == args_.id);
  subtitle_.set_name("terminal-subtitle");
  size_.set_name("terminal-size");
  header_.pack_start(status_, Gtk::PACK_SHRINK);
  header_.pack_start(name_, Gtk::PACK_SHRINK);
  header_.pack_start(peerId_, Gtk::PACK_SHRINK);
  header_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  header_.pack_start(size_, Gtk::PACK_SHRINK);
  copy_.set_image_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  copy_.set_name("terminal-copy");
  copy_.set_relief(Gtk::RELIEF_NONE);
  copy_.signal_clicked().connect([this] { copySelection(); });
  paste_.set_image_from_icon_name("edit-paste-symbolic", Gtk::ICON_SIZE_BUTTON);
  paste_.set_name("terminal-paste");
  paste_.set_relief(Gtk::RELIEF_NONE);
  paste_.signal_clicked().connect([this] { pasteClipboard(); });
  // The keys stay with the terminal: a click on the header's buttons takes
  // no focus; the keyboard reaches them with Ctrl+Tab.
  copy_.set_focus_on_click(false);
  paste_.set_focus_on_click(false);
  header_.pack_end(paste_, Gtk::PACK_SHRINK);
  header_.pack_end(copy_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);

  // The terminal area on the terminal's background.
  const bool dark = true;
  area_.set_name("terminal-area");
  terminalPageTint(area_, "#terminal-area { background-color: " + hex(terminalBackground(dark)) + "; }");
  area_.set_margin_top(0);
  auto* pad = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  pad->set_margin_top(6);
  pad->set_margin_bottom(2);
  pad->pack_start(emulator_->widget(), Gtk::PACK_EXPAND_WIDGET);
  area_.add(*pad);
  pack_start(area_, Gtk::PACK_EXPAND_WIDGET);
  emulator_->widget().set_margin_start(12);
  emulator_->widget().set_margin_end(12);
  areaAllocate_ = area_.signal_size_allocate().connect([this](Gtk::Allocation&) { applyPadding(); });
  mouse_ = std::make_unique<TerminalMouseInteraction>(*emulator_, [this] {
    if (emulator_->hasSelection()) {
      emulator_->copySelection();
    } else {
      emulator_->pasteClipboard();
    }
  });
  // Only the selected tab's page is mapped: its terminal takes the keys.
  map_ = emulator_->widget().signal_map().connect([this] { emulator_->widget().grab_focus(); });
  focusIn_ = emulator_->widget().signal_focus_in_event().connect([this](GdkEventFocus*) {
    debugPrint("[TerminalPage] Terminal " + std::to_string(args_.terminalId) + " has the keys");
    return false;
  });
  key_ = emulator_->widget().signal_key_press_event().connect(sigc::mem_fun(*this, &TerminalPage::onKey), false);
  retranslate();
  show_all();
}

TerminalPage::~TerminalPage() {
  key_.disconnect();
  map_.disconnect();
  focusIn_.disconnect();
  focusIdle_.disconnect();
  areaAllocate_.disconnect();
  padIdle_.disconnect();
  modelSub_.cancel();
  mouse_.reset();
  connection_->unregisterTerminalModel(args_.terminalId);
  model_->dispose();
  model_.reset();
  if (env_.connections) env_.connections->releaseConnection(args_.id);
}

void TerminalPage::start() {
  if (started_) return;
  started_ = true;
  debugPrint("[TerminalPage] Terminal " + std::to_string(args_.terminalId) + " started");
  // A connection that serves another tab, or whose login was answered
  // before this page started, opens the shell at once.
  if (env_.connections->hasConnection(args_.id) &&
      (env_.connections->getTerminalCount(args_.id) > 1 || connection_->loggedIn())) {
    model_->openTerminal().detachLogged();
    return;
  }
  // "Connecting..." never covers what the peer said already (a question
  // about its key): that stays on screen, as in a remote-desktop window.
  if (connection_->answered()) return;
  if (env_.showConnecting) {
    auto conn = connection_;
    env_.showConnecting([conn] { conn->close(); });
  }
}

void TerminalPage::retranslate() {
  subtitle_.set_text(tr("Terminal") + " #" + std::to_string(args_.terminalId));
  // The buttons show glyphs: a screen reader names them by these texts.
  for (auto [button, text] : {std::pair{&copy_, "Copy"}, std::pair{&paste_, "Paste"}}) {
    button->set_tooltip_text(tr(text));
    button->get_accessible()->set_name(tr(text));
  }
  rebuildHeader();
}

void TerminalPage::rebuildHeader() {
  const bool open = model_->isOpened();
  dot_->setStatus(open ? theme::VqStatus::online : theme::VqStatus::connecting);
  const std::string status = tr(open ? "Connected" : "Connecting...");
  const int cols = emulator_->columns(), rows = emulator_->rows();
  const std::string size = open && cols > 0 ? std::to_string(cols) + " \u00d7 " + std::to_string(rows) : "";
  if (status != status_.get_text() || size != size_.get_text()) {
    debugPrint("[TerminalPage] Terminal " + std::to_string(args_.terminalId) + " header: " + status +
               (size.empty() ? "" : " " + size));
  }
  status_.set_text(status);
  size_.set_text(size);
  copy_.set_sensitive(emulator_->hasSelection());
}

void TerminalPage::applyPadding() {
  // Whole rows fill the area; what is left is shared above and below. Set
  // after the current layout pass.
  if (padIdle_.connected()) return;
  padIdle_ = Glib::signal_idle().connect([this] {
    const int available = area_.get_allocated_height() - 8;
    const auto p = models::terminalPadding(available, cellHeight_);
    auto& w = emulator_->widget();
    if (w.get_margin_top() != static_cast<int>(p.top)) w.set_margin_top(static_cast<int>(p.top));
    if (w.get_margin_bottom() != static_cast<int>(p.bottom)) w.set_margin_bottom(static_cast<int>(p.bottom));
    rebuildHeader();
    return false;
  });
}

void TerminalPage::focusTerminal() {
  if (emulator_->widget().get_mapped() && !emulator_->widget().has_focus()) emulator_->widget().grab_focus();
}

void TerminalPage::copySelection() {
  emulator_->copySelection();
  rebuildHeader();
  focusTerminal();
}

void TerminalPage::pasteClipboard() {
  emulator_->pasteClipboard();
  focusTerminal();
}

bool TerminalPage::onKey(GdkEventKey* event) {
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool ctrl = mods & GDK_CONTROL_MASK, shift = mods & GDK_SHIFT_MASK, alt = mods & GDK_MOD1_MASK,
             meta = mods & (GDK_META_MASK | GDK_SUPER_MASK);
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (models::shouldHandleTerminalPasteShortcut(alt, ctrl, models::TerminalKeyEventKind::down,
                                                static_cast<char32_t>(gdk_keyval_to_unicode(key)), meta, true,
                                                shift)) {
    pasteClipboard();
    return true;
  }
  if (ctrl && shift && !alt && !meta && key == GDK_KEY_c) {
    copySelection();
    return true;
  }
  if (ctrl && !shift && !alt && !meta && key == GDK_KEY_a) {
    vte_terminal_select_all(emulator_->vte());
    return true;
  }
  // Tab is the shell's; Ctrl+Tab (with Shift backwards) leaves the terminal
  // for the window's other controls, as in any field that keeps Tab.
  if (ctrl && !alt && !meta && (event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab)) {
    if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel()))
      g_signal_emit_by_name(top->gobj(), "move-focus", shift ? GTK_DIR_TAB_BACKWARD : GTK_DIR_TAB_FORWARD);
    return true;
  }
  return false;
}

}  // namespace app::desktop
