#include "widgets/toolbar/chat_menu.h"

#include <gtkmm.h>

#include <cstdint>
#include <string>

#include "models/toolbar_core.h"
#include "models/toolbar_menus.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop::toolbar {

using namespace models;

void ChatMenu::loadPosition(Scheduler& sched) { position_.load(s().calls, sched); }

std::vector<std::shared_ptr<MenuEntryBase>> ChatMenu::entries(Gtk::Widget& button) {
  Gtk::Widget& bar = bar_.barWidget();
  std::optional<DragPoint> at;
  int x = 0, y = 0, bx = 0, by = 0;
  if (button.get_realized() && button.translate_coordinates(s().page, 0, 0, x, y) &&
      bar.translate_coordinates(s().page, 0, 0, bx, by)) {
    const double w = bar.get_allocated_width(), h = bar.get_allocated_height();
    switch (bar_.edge()) {
      case ToolbarEdge::top:
        at = DragPoint{double(x), by + h + 12};
        break;
      case ToolbarEdge::bottom:
        at = DragPoint{double(x), by - 350 - 12.0};
        break;
      case ToolbarEdge::left:
        at = DragPoint{bx + w + 12, double(y)};
        break;
      case ToolbarEdge::right:
        at = DragPoint{bx - 250 - 12.0, double(y)};
        break;
    }
  }
  return {textEntry(s().tr, "Text chat", [this, at] { toggle(at); }),
          textEntry(s().tr, "Voice call", [this] {
            models::toolbar_core::fire("sessionRequestVoiceCall", s().calls.sessionRequestVoiceCall(s().sid));
          })};
}

void ChatMenu::toggle(std::optional<DragPoint> at) {
  if (chat_) {
    chat_.reset();
    sub_ = Subscription();
    return;
  }
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  body->set_name("session-chat");
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  list->set_margin_start(8);
  list->set_margin_end(8);
  scroll->add(*list);
  auto* input = Gtk::make_managed<Gtk::Entry>();
  input->set_name("session-chat-input");
  input->get_accessible()->set_name(s().tr("Write a message"));
  input->set_margin_start(6);
  input->set_margin_end(6);
  input->set_margin_bottom(6);
  body->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  body->pack_start(*input, Gtk::PACK_SHRINK);
  auto& log = sessionChat(s().sid);
  const auto show = [list, &log] {
    dropChildren(*list);
    for (const auto& m : log.messages()) {
      auto* l = Gtk::make_managed<Gtk::Label>(m.text);
      l->set_line_wrap(true);
      l->set_xalign(m.mine ? 1 : 0);
      l->set_halign(m.mine ? Gtk::ALIGN_END : Gtk::ALIGN_START);
      list->pack_start(*l, Gtk::PACK_SHRINK);
    }
    list->show_all();
  };
  show();
  input->signal_activate().connect([this, input] {
    const std::string text = input->get_text();
    if (text.empty()) return;
    input->set_text("");
    models::toolbar_core::fire("sessionSendChat", s().calls.sessionSendChat(s().sid, text));
    sessionChat(s().sid).add({true, text});
  });
  std::weak_ptr<bool> alive = s().alive;
  // The window is closed after its own button's click.
  auto onClose = [this, alive] {
    Glib::signal_idle().connect_once([this, alive] {
      if (alive.expired()) return;
      chat_.reset();
      sub_ = Subscription();
    });
  };
  const DragPoint initial = at.value_or(DragPoint{double(s().page.get_allocated_width()) - 260, 60});
  chat_ = std::make_unique<DraggableChatWindow>(s().page, position_, initial, *body, onClose,
                                                std::function<void(DragPoint)>{}, s().tr);
  sub_ = log.revision().listen([show](const std::uint64_t&) { show(); });
  input->grab_focus();
}

void ChatMenu::close() {
  sub_ = Subscription();
  chat_.reset();
}

}  // namespace app::desktop::toolbar
