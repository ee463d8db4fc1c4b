// The connection manager's side page: the chat of the current conversation
// (bubbles, day lines, the input) and the file log of a connection.
#include "pages/server_page.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "models/common.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

namespace {

using models::ChatModel;
using theme::VqType;

std::string nowClock(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

std::string dayOf(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// ---- chat view ---------------------------------------------------------------------------------------

ChatPageView::ChatPageView(ChatModel& chat, std::function<std::string(const std::string&)> translate,
                           std::weak_ptr<void> modelsAlive)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6),
      chat_(chat),
      tr_(std::move(translate)),
      modelsAlive_(std::move(modelsAlive)),
      watchModels_(!modelsAlive_.expired()) {
  set_border_width(8);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(list_);
  pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  input_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  input_.set_accepts_tab(false);
  input_.set_tooltip_text(tr_ ? tr_("Write a message") : "Write a message");
  input_.get_accessible()->set_name(input_.get_tooltip_text());
  input_.signal_key_press_event().connect(sigc::mem_fun(*this, &ChatPageView::onKey), false);
  // Up to five lines, then it scrolls.
  inputScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  inputScroll_.set_max_content_height(5 * 20);
  inputScroll_.set_propagate_natural_height(true);
  inputScroll_.add(input_);
  send_.set_label(tr_ ? tr_("Send") : "Send");
  send_.signal_clicked().connect([this] { chat_.submitInput(); });
  inputRow_.pack_start(inputScroll_, Gtk::PACK_EXPAND_WIDGET);
  inputRow_.pack_start(send_, Gtk::PACK_SHRINK);
  pack_start(inputRow_, Gtk::PACK_SHRINK);
  chat_.inputText = [this] { return std::string(input_.get_buffer()->get_text()); };
  chat_.clearInput = [this] { input_.get_buffer()->set_text(""); };
  chat_.inputHasFocus = [this] { return input_.has_focus(); };
  chat_.focusInput = [this] {
    if (input_.get_realized() && input_.get_can_focus()) input_.grab_focus();
  };
  refresh();
}

ChatPageView::~ChatPageView() {
  // The model may outlive this view (a rebuilt window makes a new one).
  if (watchModels_ && modelsAlive_.expired()) return;
  chat_.inputText = nullptr;
  chat_.clearInput = nullptr;
  chat_.inputHasFocus = nullptr;
  chat_.focusInput = nullptr;
}

bool ChatPageView::onKey(GdkEventKey* e) {
  const bool enter = e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter;
  const bool shift = (e->state & GDK_SHIFT_MASK) != 0;
  switch (ChatModel::keyRule(enter, shift, input_.get_buffer()->get_text())) {
    case models::ChatKeyResult::consumed: return true;
    case models::ChatKeyResult::passOn: return false;
    case models::ChatKeyResult::send: chat_.submitInput(); return true;
  }
  return false;
}

void ChatPageView::refresh() {
  // The input is read-only while the conversation's connection has ended.
  bool readOnly = false;
  if (chat_.isConnManager) {
    if (auto c = chat_.server().findClient(chat_.currentKey.connId)) readOnly = c->disconnected;
  }
  input_.set_editable(!readOnly);
  send_.set_sensitive(!readOnly);
  const auto* body = chat_.find(chat_.currentKey);
  const int width = std::max(200, get_allocated_width());
  if (!body) {
    dropChildren(list_);
    rows_.clear();
    droppedNote_ = nullptr;
    shownBody_ = nullptr;
    return;
  }
  if (!appendNewer(*body, width)) rebuildList(*body, width);
  auto adj = scroll_.get_vadjustment();
  Glib::signal_idle().connect_once([adj] { adj->set_value(adj->get_upper()); });
}

// The colours a shown row was drawn in: another theme lays the list out again.
static std::array<std::uint32_t, 5> bubbleColors(const theme::VqPalette& p) {
  return {p.accent.argb, p.surfaceAlt.argb, p.onAccent.argb, p.text.argb, p.textMuted.argb};
}

ChatPageView::Row ChatPageView::addRow(const models::ChatMessage& m, const std::string& dayBefore, int width) {
  const auto& p = paletteOf(*this);
  Row r;
  r.day = dayOf(m.createdAtMs);
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  auto* sep = Gtk::manage(new VqLabel(r.day, VqType::caption, p.textMuted));
  sep->set_halign(Gtk::ALIGN_CENTER);
  box->pack_start(*sep, Gtk::PACK_SHRINK);
  if (m.isNote) {
    // The window's own line (what was cut or dropped), apart from the bubbles.
    auto* line = Gtk::manage(new VqLabel(m.text, VqType::caption, p.textMuted));
    line->set_halign(Gtk::ALIGN_CENTER);
    line->set_line_wrap(true);
    line->set_justify(Gtk::JUSTIFY_CENTER);
    box->pack_start(*line, Gtk::PACK_SHRINK);
    r.noteText = line;
  } else {
    const bool mine = m.author.id == chat_.localUser.id;
    auto* bubble = Gtk::manage(new VqSurface(Gtk::ORIENTATION_VERTICAL, 2));
    bubble->setPadding(10, 6, 10, 6);
    Decoration d;
    d.fill = mine ? p.accent : p.surfaceAlt;
    d.radius = 10;
    // The corner towards the author's side is square.
    d.squareTopRight = mine;
    d.squareTopLeft = !mine;
    bubble->setDecoration(d, false);
    auto* text = Gtk::manage(new VqLabel(m.text, VqType::body, mine ? p.onAccent : p.text));
    text->set_line_wrap(true);
    text->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    text->set_selectable(true);
    text->set_xalign(0);
    text->set_max_width_chars(std::max(10, width * 7 / 10 / 8));
    auto* time = Gtk::manage(new VqLabel(nowClock(m.createdAtMs), VqType::caption, mine ? p.onAccent : p.textMuted));
    time->set_xalign(mine ? 1 : 0);
    bubble->content().pack_start(*text, Gtk::PACK_SHRINK);
    bubble->content().pack_start(*time, Gtk::PACK_SHRINK);
    bubble->set_halign(mine ? Gtk::ALIGN_END : Gtk::ALIGN_START);
    box->pack_start(*bubble, Gtk::PACK_SHRINK);
  }
  list_.pack_start(*box, Gtk::PACK_SHRINK);
  box->show_all();
  // A day's first message carries the day.
  sep->set_visible(r.day != dayBefore);
  r.row = box;
  r.dayLine = sep;
  return r;
}

void ChatPageView::rebuildList(const models::MessageBody& body, int width) {
  dropChildren(list_);
  rows_.clear();
  droppedNote_ = nullptr;
  const auto& p = paletteOf(*this);
  if (body.olderDropped) {
    auto* line = Gtk::manage(new VqLabel("Older messages were removed", VqType::caption, p.textMuted));
    line->set_halign(Gtk::ALIGN_CENTER);
    line->set_line_wrap(true);
    line->set_justify(Gtk::JUSTIFY_CENTER);
    list_.pack_start(*line, Gtk::PACK_SHRINK);
    line->show();
    droppedNote_ = line;
  }
  for (auto it = body.messages.rbegin(); it != body.messages.rend(); ++it)
    rows_.push_back(addRow(*it, rows_.empty() ? std::string() : rows_.back().day, width));
  shownBody_ = &body;
  shownKey_ = chat_.currentKey;
  shownInserted_ = body.inserted;
  shownWidth_ = width;
  shownColors_ = bubbleColors(p);
}

bool ChatPageView::appendNewer(const models::MessageBody& body, int width) {
  if (shownBody_ != &body || !(shownKey_ == chat_.currentKey) || shownWidth_ != width ||
      shownColors_ != bubbleColors(paletteOf(*this)) ||
      body.inserted < shownInserted_)
    return false;
  const std::uint64_t newer = body.inserted - shownInserted_;
  if (newer > body.messages.size() || (body.olderDropped && !droppedNote_)) return false;
  const std::size_t fresh = static_cast<std::size_t>(newer);
  // The newest note shown may have counted on (its text is the count of
  // what was dropped since).
  if (fresh < body.messages.size() && !rows_.empty()) {
    const auto& last = body.messages[fresh];
    if (rows_.back().noteText && last.isNote && rows_.back().noteText->get_text() != last.text)
      rows_.back().noteText->set_text(last.text);
  }
  for (std::size_t i = fresh; i-- > 0;)
    rows_.push_back(addRow(body.messages[i], rows_.empty() ? std::string() : rows_.back().day, width));
  // The oldest rows go as the conversation drops them; the new first row
  // then starts with its day.
  bool droppedFirst = false;
  while (rows_.size() > body.messages.size()) {
    dropChild(list_, *rows_.front().row);
    rows_.pop_front();
    droppedFirst = true;
  }
  if (droppedFirst && !rows_.empty()) rows_.front().dayLine->show();
  shownInserted_ = body.inserted;
  return true;
}

// ---- file log ---------------------------------------------------------------------------------------

Gtk::Widget* ServerPage::buildFileLog(int connId) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  box->set_border_width(8);
  auto* log = files_.log(connId);
  const auto& p = paletteOf(*this);
  if (!log || log->lines.empty()) {
    box->pack_start(*Gtk::manage(new VqEmptyState("swap_horiz", tr("No transfers in progress"))),
                    Gtk::PACK_EXPAND_WIDGET);
    return box;
  }
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  for (const auto& line : log->lines) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
    std::string icon, label;
    switch (line.action) {
      case models::CmFileAction::remoteToLocal: icon = "arrow_forward", label = "Send"; break;
      case models::CmFileAction::localToRemote: icon = "arrow_back", label = "Receive"; break;
      case models::CmFileAction::remove: icon = "delete_outline", label = "Delete"; break;
      case models::CmFileAction::createDir: icon = "create_new_folder", label = "Create Folder"; break;
      case models::CmFileAction::rename: icon = "drive_file_move", label = "Rename"; break;
      case models::CmFileAction::none: break;
    }
    auto* kind = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    if (!icon.empty()) {
      kind->pack_start(*Gtk::manage(new VqIcon(icon, 20, p.text)), Gtk::PACK_SHRINK);
      kind->pack_start(*Gtk::manage(new VqLabel(tr(label), VqType::caption, p.textMuted)), Gtk::PACK_SHRINK);
    }
    row->pack_start(*kind, Gtk::PACK_SHRINK);
    auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    auto* name = Gtk::manage(new VqLabel(line.fileName, VqType::small, p.text));
    name->set_xalign(0);
    name->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    name->set_name("cm-file-line");
    column->pack_start(*name, Gtk::PACK_SHRINK);
    auto caption = [&](const std::string& text, const char* widgetName) {
      auto* label = Gtk::manage(new VqLabel(text, VqType::caption, p.textMuted));
      label->set_xalign(0);
      label->set_name(widgetName);
      column->pack_start(*label, Gtk::PACK_SHRINK);
    };
    // A running transfer shows its size, speed and bar; a finished one (or
    // one that failed or was skipped) its state in their place.
    const bool running = line.state == models::JobState::inProgress;
    const bool transfer =
        line.action == models::CmFileAction::remoteToLocal || line.action == models::CmFileAction::localToRemote;
    if (line.totalSize > 0)
      caption(tr("Total") + " " + ltrIsolate(models::readableFileSize(static_cast<double>(line.totalSize))),
              "cm-file-total");
    if (line.totalSize > 0 && running)
      caption(tr("Speed") + " " + ltrIsolate(models::readableFileSize(line.speed) + "/s"), "cm-file-speed");
    if (transfer && !running) {
      std::string stateText = tr(line.display());
      if (line.state == models::JobState::error && !line.err.empty()) stateText += ": " + line.err;
      caption(stateText, "cm-file-state");
    }
    if (line.totalSize > 0 && running) {
      const double fraction =
          std::clamp(static_cast<double>(line.finishedSize) / static_cast<double>(line.totalSize), 0.0, 1.0);
      auto* bar = Gtk::manage(new Gtk::ProgressBar());
      bar->set_fraction(fraction);
      bar->set_text(std::to_string(static_cast<int>(std::lround(fraction * 100))) + "%");
      bar->set_show_text(true);
      bar->set_name("cm-file-progress");
      column->pack_start(*bar, Gtk::PACK_SHRINK);
    }
    row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
    list->pack_start(*row, Gtk::PACK_SHRINK);
  }
  scroll->add(*list);
  box->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  return box;
}

}  // namespace app::desktop
