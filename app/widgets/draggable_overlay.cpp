#include "widgets/draggable_overlay.h"

#include "widgets/dialog.h"
#include "host/engine.h"
#include "models/core_api_bridge.h"

namespace app::desktop {

namespace {

constexpr const char* kDraggableOverlayCss = R"css(
.nv-chat-window { border: 1px solid #D8D0CD; background-color: @theme_base_color; }
.nv-chat-bar { border-bottom: 1px solid alpha(@theme_unfocused_fg_color, 0.4); }
.nv-mobile-actions { background-color: rgba(122, 28, 44, 0.4); }
.nv-mobile-actions button { color: #FFFFFF; background-image: none; border: none; box-shadow: none;
  background-color: transparent; }
)css";

void draggableOverlayInstallCss() {
  static bool done = false;
  auto screen = Gdk::Screen::get_default();
  if (done || !screen) return;
  auto css = Gtk::CssProvider::create();
  try {
    css->load_from_data(kDraggableOverlayCss);
  } catch (const Glib::Error&) {
    return;
  }
  Gtk::StyleContext::add_provider_for_screen(screen, css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  done = true;
}

struct WindowDraggables {
  std::unique_ptr<models::BridgeCoreApi> calls;
  models::DraggablePositions positions;
};

}  // namespace

// ---- the frame --------------------------------------------------------------------------------

Draggable::Draggable(Gtk::Overlay& overlay, Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), overlay_(overlay), options_(std::move(options)) {
  draggableOverlayInstallCss();
  set_size_request(static_cast<int>(options_.width), static_cast<int>(options_.height));
  overlay_.add_overlay(*this);
  placeConn_ = overlay_.signal_get_child_position().connect(sigc::mem_fun(*this, &Draggable::place), false);
  // A page that shrank pulls the view back inside.
  if (options_.checkScreenSize) {
    sizeConn_ = overlay_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
      const auto before = position();
      options_.position->tryAdjust(a.get_width(), a.get_height(), options_.width, options_.height, 1);
      if (position() != before) queue_resize();
    });
  }
}

Draggable::~Draggable() {
  placeConn_.disconnect();
  sizeConn_.disconnect();
}

void Draggable::setContent(Gtk::Widget& content) {
  pack_start(content, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

bool Draggable::place(Gtk::Widget* w, Gdk::Rectangle& a) {
  if (w != this) return false;
  const auto p = position();
  a.set_x(static_cast<int>(p.x));
  a.set_y(static_cast<int>(p.y));
  a.set_width(static_cast<int>(options_.width));
  a.set_height(static_cast<int>(options_.height));
  return true;
}

void Draggable::dragBy(double dx, double dy) {
  const auto p = models::dragMoved(position(), dx, dy, options_.width, options_.height,
                                   overlay_.get_allocated_width(), overlay_.get_allocated_height());
  options_.position->update(p);
  queue_resize();
  if (options_.onMoved) options_.onMoved(p);
}

void Draggable::makeHandle(Gtk::Widget& handle) {
  // Root coordinates: the handle moves with the view while it is dragged.
  handle.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
  handle.signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        if (e->button != 1) return false;
        pressed_ = true;
        lastX_ = e->x_root;
        lastY_ = e->y_root;
        return true;
      },
      false);
  handle.signal_motion_notify_event().connect(
      [this](GdkEventMotion* e) {
        if (!pressed_) return false;
        const double dx = e->x_root - lastX_, dy = e->y_root - lastY_;
        lastX_ = e->x_root;
        lastY_ = e->y_root;
        dragBy(dx, dy);
        return true;
      },
      false);
  handle.signal_button_release_event().connect(
      [this](GdkEventButton*) {
        pressed_ = false;
        return false;
      },
      false);
}

// ---- the chat window -------------------------------------------------------------------------------

namespace {

Draggable::Options chatOptions(models::DraggableKeyPosition& position, models::DragPoint initial,
                               std::function<void(models::DragPoint)> onMoved) {
  if (position.position() == models::kUnsetDragPoint) position.update(initial);
  Draggable::Options o;
  o.checkScreenSize = true;
  o.position = &position;
  o.width = 250;
  o.height = 350;
  o.onMoved = std::move(onMoved);
  return o;
}

}  // namespace

DraggableChatWindow::DraggableChatWindow(Gtk::Overlay& overlay, models::DraggableKeyPosition& position,
                                         models::DragPoint initial, Gtk::Widget& body, std::function<void()> onClose,
                                         std::function<void(models::DragPoint)> onMoved,
                                         const std::function<std::string(const std::string&)>& translate)
    : Draggable(overlay, chatOptions(position, initial, std::move(onMoved))) {
  set_name("draggable-chat-window");
  const auto text = [&translate](const std::string& key) { return translate ? translate(key) : tr(key); };
  auto* frame = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  frame->get_style_context()->add_class("nv-chat-window");
  auto* bar = Gtk::manage(new Gtk::EventBox());
  bar->set_name("draggable-chat-bar");
  bar->set_size_request(-1, 38);
  bar->get_style_context()->add_class("nv-chat-bar");
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  auto* title = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  title->set_margin_start(15);
  title->set_margin_top(8);
  title->set_margin_bottom(8);
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name("mail-message-new-symbolic", Gtk::ICON_SIZE_MENU);
  title->pack_start(*icon, Gtk::PACK_SHRINK);
  title->pack_start(*Gtk::manage(new Gtk::Label(text("Chat"))), Gtk::PACK_SHRINK);
  row->pack_start(*title, Gtk::PACK_SHRINK);
  auto* close = Gtk::manage(new Gtk::Button());
  close->set_name("draggable-chat-close");
  close->set_tooltip_text(text("Close"));
  // Named in the session's language: GTK would name it by its icon, in its own.
  close->get_accessible()->set_name(text("Close"));
  close->set_relief(Gtk::RELIEF_NONE);
  close->set_size_request(32, 32);
  close->set_margin_end(2);
  close->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_MENU);
  close->signal_clicked().connect([onClose = std::move(onClose)] {
    if (onClose) onClose();
  });
  row->pack_end(*close, Gtk::PACK_SHRINK);
  bar->add(*row);
  frame->pack_start(*bar, Gtk::PACK_SHRINK);
  frame->pack_start(body, Gtk::PACK_EXPAND_WIDGET);
  // The title is dim while the chat window does not have the focus.
  title->set_opacity(0.4);
  frame->signal_set_focus_child().connect([title](Gtk::Widget* w) { title->set_opacity(w ? 1.0 : 0.4); });
  makeHandle(*bar);
  setContent(*frame);
}

// ---- the mobile action bar ---------------------------------------------------------------------------

namespace {

Draggable::Options mobileOptions(models::DraggableKeyPosition& position, double scale) {
  Draggable::Options o;
  o.position = &position;
  o.width = 200 * scale;
  o.height = 45 * scale;
  return o;
}

}  // namespace

DraggableMobileActions::DraggableMobileActions(Gtk::Overlay& overlay, models::DraggableKeyPosition& position,
                                               double scale, Actions actions)
    : Draggable(overlay, mobileOptions(position, std::max(scale, 0.85))) {
  scale = std::max(scale, 0.85);
  set_name("draggable-mobile-actions");
  auto* area = Gtk::manage(new Gtk::EventBox());
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  bar->get_style_context()->add_class("nv-mobile-actions");
  bar->set_homogeneous(false);
  auto css = Gtk::CssProvider::create();
  try {
    css->load_from_data(".nv-mobile-actions { border-radius: " + std::to_string(static_cast<int>(15 * scale)) + "px; }");
    bar->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  } catch (const Glib::Error&) {
  }
  const auto button = [&](const char* name, const char* icon, std::function<void()> fn) {
    auto* b = Gtk::manage(new Gtk::Button());
    b->set_name(name);
    b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_LARGE_TOOLBAR);
    b->signal_clicked().connect([fn] {
      if (fn) fn();
    });
    bar->pack_start(*b, Gtk::PACK_EXPAND_WIDGET);
  };
  button("mobile-back", "go-previous-symbolic", actions.back);
  button("mobile-home", "go-home-symbolic", actions.home);
  button("mobile-recent", "view-more-symbolic", actions.recent);
  auto* divider = Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_VERTICAL));
  divider->set_margin_top(10);
  divider->set_margin_bottom(10);
  bar->pack_start(*divider, Gtk::PACK_SHRINK);
  button("mobile-hide", "go-down-symbolic", actions.hide);
  area->add(*bar);
  makeHandle(*area);
  setContent(*area);
}

models::DraggablePositions& windowDraggablePositions(host::Engine& engine, models::PlatformFFI& platform,
                                                     Scheduler& sched) {
  auto& w = engine.app_state<WindowDraggables>();
  if (!w.calls) {
    w.calls = std::make_unique<models::BridgeCoreApi>(platform);
    w.positions.load(*w.calls, sched);
  }
  return w.positions;
}

}  // namespace app::desktop
