// The connection-manager window's state: the window over the window host,
// the models kept in the engine, their binding to the core, and the home
// that builds the page on the window's root.
#include "pages/server_page.h"

#include <exception>
#include <string>

#include "models/common.h"
#include "host/engine.h"
#include "host/window_host.h"
#include "models/core_api_bridge.h"
#include "models/platform_model.h"

namespace app::desktop {

namespace {

using models::ChatModel;
using models::CmFileModel;
using models::ServerModel;

// ---- the window, over the window host --------------------------------------------------------

class HostCmWindow final : public models::CmWindowOps {
 public:
  HostCmWindow(host::Engine& engine) : engine_(engine) {}
  host::WindowHost& h() { return host::WindowHost::instance(); }
  std::int64_t id() const { return engine_.window_id(); }

  double opacity() override { return h().opacity(id()).value_or(1.0); }
  void setOpacity(double v) override { h().set_opacity(id(), v); }
  void setAlwaysOnTop(bool on) override { h().set_always_on_top(id(), on); }
  void show() override { h().show(id()); }
  void hide() override { h().hide(id()); }
  void focus() override { h().focus(id()); }
  void minimize() override { h().minimize(id()); }
  bool isMinimized() override { return h().is_minimized(id()); }
  Task<void> setSizeAlignment(int width, int height) override {
    // The top-right corner of the work area of the window's monitor (the
    // primary one before the window is on screen).
    Gtk::Window& w = engine_.window();
    auto display = Gdk::Display::get_default();
    Glib::RefPtr<Gdk::Monitor> monitor;
    if (display) {
      if (auto gw = w.get_window()) monitor = display->get_monitor_at_window(gw);
      if (!monitor) monitor = display->get_primary_monitor();
      if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
    }
    Gdk::Rectangle area(0, 0, 1280, 800);
    if (monitor) monitor->get_workarea(area);
    w.set_size_request(width, height);
    h().set_frame(id(), host::Rect{static_cast<double>(area.get_x() + area.get_width() - width),
                                   static_cast<double>(area.get_y()), static_cast<double>(width),
                                   static_cast<double>(height)});
    return Task<void>::ready({});
  }
  void windowOnTop() override {
    h().restore(id());
    h().show(id());
    h().focus(id());
    engine_.window().present();
  }
  void setTitle(const std::string& title) override { h().set_title(id(), title); }
  void close() override {
    if (onClose) onClose();
  }
  std::function<void()> onClose;

 private:
  host::Engine& engine_;
};

// The models, window binding and page of one connection-manager window.
struct CmWindowState {
  std::unique_ptr<models::BridgeCoreApi> core;
  std::unique_ptr<HostCmWindow> window;
  std::unique_ptr<ServerModel> server;
  std::unique_ptr<ChatModel> chat;
  std::unique_ptr<CmFileModel> files;
  bool cmCloseConfirmed = false;
  bool closing = false;
  // Last, so it expires first: the views see the models going.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

}  // namespace

// ---- the window's home ----------------------------------------------------------------------------

void makeConnectionManagerState(host::Engine& engine) { engine.app_state<CmWindowState>(); }

std::function<Gtk::Widget*()> connectionManagerHome(host::Engine& engine, models::PlatformFFI& ffi) {
  return [&engine, &ffi]() -> Gtk::Widget* {
    auto& st = engine.app_state<CmWindowState>();
    if (!st.server) {
      auto translate = [&ffi](const std::string& key) { return ffi.translatedOrKey(key); };
      st.core = std::make_unique<models::BridgeCoreApi>(ffi);
      st.window = std::make_unique<HostCmWindow>(engine);
      st.server = std::make_unique<ServerModel>(*st.core, glib_scheduler(), st.window.get(),
                                                ServerModel::Options{.connectionManager = true,
                                                                     .poll = ffi.hasFfiBind(),
                                                                     .translate = translate});
      st.chat = std::make_unique<ChatModel>(*st.server, translate);
      st.chat->isConnManager = true;
      st.files = std::make_unique<CmFileModel>(*st.server, st.chat.get());
      st.server->chat = st.chat.get();
      st.server->files = st.files.get();
      ServerModel& server = *st.server;
      ChatModel& chat = *st.chat;
      CmFileModel& files = *st.files;
      // Every event of the "cm" stream goes to the models.
      ffi.setEventCallback([&server](const models::EventMap& event) { server.handleEvent(event); });
      // Selecting a tab makes its connection the chat's and the file log's.
      server.tabController.onSelected = [&server, &chat, &files, &st](const std::string& key) {
        int id = 0;
        try {
          id = std::stoi(key);
        } catch (const std::exception&) {
          return;
        }
        auto client = server.findClient(id);
        if (!client) return;
        chat.changeCurrentKey({client->peerId, id});
        if (client->unreadChatCount->get() > 0) {
          client->unreadChatCount->set(0);
          chat.showChatPage({client->peerId, id}).detachLogged();
        }
        // The peer as its tab bar would name it (its alias, the ID without a
        // server part), then the window name of a window of no session
        // kind: the program's.
        if (st.window) {
          const std::string alias = models::coreText(st.core->mainGetPeerOptionSync(client->peerId, "alias"));
          st.window->setTitle(getDesktopTabLabel(*st.core, client->peerId, alias) + " - " +
                              coreAnswer("main_get_app_name_sync", st.core->mainGetAppNameSync(), "NorValis"));
        }
        files.updateCurrentClientId(id);
      };
      // The last tab gone closes the window.
      server.tabController.onRemoved = [&server](int, const std::string&) {
        if (server.tabController.length() == 0) server.closeWindow();
      };
      // Every close passes here: the tab bar's close button ends the
      // connections, any other close only tells the core the window went.
      const std::int64_t id = engine.window_id();
      auto closeNow = [&st, id] {
        if (st.closing) return;
        st.closing = true;
        st.server->closeAll(st.cmCloseConfirmed).then([id](const Result<void>&) {
          host::WindowHost::instance().set_prevent_close(id, false);
          host::WindowHost::instance().close(id);
        });
      };
      st.window->onClose = closeNow;
      host::WindowHost::instance().set_prevent_close(id, true);
      host::WindowHost::instance().set_close_requested_handler(id, closeNow);
      engine.window().set_resizable(false);

      // Start shown or hidden by the service's "hide_cm" setting.
      auto& vis = *server.visibility();
      if (ffi.hasFfiBind()) {
        st.core->cmGetConfig("hide_cm").then([&server, &vis](const Result<std::string>& v) {
          server.cmHidden = v && *v == "true";
          if (server.cmHidden) {
            vis.hideCmWindow(true).detachLogged();
          } else {
            vis.showCmWindow(true).detachLogged();
          }
        });
        server.updateClientState().detachLogged();
      } else {
        vis.showCmWindow(true).detachLogged();
      }
    }
    ServerPage::Hooks hooks;
    hooks.translate = [&ffi](const std::string& key) { return ffi.translatedOrKey(key); };
    hooks.closeConfirmed = [&st, &engine, tr = hooks.translate] {
      auto confirmed = [&st] {
        st.cmCloseConfirmed = true;
        if (st.window) st.window->close();
      };
      // One connection closes at once; several ask first when the owner
      // wants closing tabs confirmed.
      if (st.server->tabController.length() < 2 ||
          !option2bool("enable-confirm-closing-tabs",
                       models::coreText(st.core->mainGetLocalOption("enable-confirm-closing-tabs")))) {
        confirmed();
        return;
      }
      auto* dialog = new Gtk::MessageDialog(engine.window(), tr("Close window") + "?", false, Gtk::MESSAGE_QUESTION,
                                            Gtk::BUTTONS_OK_CANCEL, true);
      dialog->set_secondary_text(tr("Are you sure to close the connection?"));
      dialog->signal_response().connect([dialog, confirmed](int response) {
        dialog->hide();
        // Deleted once its own signal has returned.
        Glib::signal_idle().connect_once([dialog] { delete dialog; });
        if (response == Gtk::RESPONSE_OK) confirmed();
      });
      dialog->show();
    };
    hooks.closePlain = [&st] {
      if (st.window) st.window->close();
    };
    if (ffi.hasFfiBind()) hooks.coreCalls = st.core.get();
    hooks.modelsAlive = st.alive;
    const std::int64_t id = engine.window_id();
    hooks.windowId = id;
    hooks.startDragging = [id] { host::WindowHost::instance().start_dragging(id); };
    return Gtk::manage(new ServerPage(*st.server, *st.chat, *st.files, std::move(hooks)));
  };
}

}  // namespace app::desktop
