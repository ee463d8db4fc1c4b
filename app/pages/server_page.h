// The connection-manager window: the root page that the "--cm" process runs.
// It keeps the window's models (server, chat, file log) in the engine, binds
// them to the core and to the window host, and shows one tab per incoming
// connection with its card (header, permission board, control panel) and,
// when opened, the side page with the chat or the file log of the selected
// connection. Placed at the top right of the screen's work area, always on
// top.
#pragma once

#include <gtkmm.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "widgets/tabbar_widget.h"
#include "models/audio_input.h"
#include "models/chat_model.h"
#include "models/cm_file_model.h"
#include "models/server_model.h"

namespace host {
class Engine;
}
namespace app::models {
class PlatformFFI;
}

namespace app::desktop {

// What the page shows beside the card.
class ChatPageView;

// The window's page over its models.
class ServerPage : public Gtk::EventBox {
 public:
  struct Hooks {
    std::function<std::string(const std::string&)> translate;
    // The tab bar's close button: closes the window ending every connection.
    std::function<void()> closeConfirmed;
    // The title bar's close button of the empty window.
    std::function<void()> closePlain;
    std::function<void()> startDragging;
    // The remote mouse time for the remote-input blocks; none: no blocks.
    CoreApi* coreCalls = nullptr;
    // Expires when the models go; the views then leave them alone.
    std::weak_ptr<void> modelsAlive{};
    // The window of the tab bar's buttons (minimise, close) and strip drag.
    std::int64_t windowId = 0;
  };
  ServerPage(models::ServerModel& server, models::ChatModel& chat, models::CmFileModel& files, Hooks hooks);
  ~ServerPage() override;

  // Rebuilds the tab bar and the selected card (the chat input is kept).
  void rebuild();
  ChatPageView* chatView() { return chatView_.get(); }

 private:
  // The page itself, without the focus kept across it (rebuild).
  void rebuildPage();
  Gtk::Widget* buildTitleBar();
  // The shared tab bar over the server model's tabs, made once while there
  // are clients; its page view is `pageBody_`.
  DesktopTab* buildTabView();
  Gtk::Widget* tabContent(const std::string& key, Gtk::Widget* label);
  std::vector<std::string> kindTags(const models::Client& client) const;
  Gtk::Widget* buildCard(const std::shared_ptr<models::Client>& client);
  Gtk::Widget* buildHeader(const std::shared_ptr<models::Client>& client);
  Gtk::Widget* buildBoard(const std::shared_ptr<models::Client>& client);
  Gtk::Widget* buildPanel(const std::shared_ptr<models::Client>& client);
  Gtk::Widget* buildFileLog(int connId);
  // The voice call's device menu where `press` (the button's press event,
  // may be null) was: one radio item per sound input, the current one
  // marked; with no input the owner is told so.
  Task<void> openAudioInputMenu(std::shared_ptr<GdkEvent> press);
  void guarded(int connId, std::function<void()> action);
  // Absorbs pointer input and keys over `child` while `flag` is set;
  // entering the area re-tests the flag against the peer's remote mouse,
  // leaving clears it.
  Gtk::Widget* remoteBlock(Gtk::Widget* child, const std::shared_ptr<Observable<bool>>& flag, bool mask);
  void tick();
  // The window came back to the front: it may have been the peer's remote
  // mouse that brought it, so both blocks are tested again.
  void recheckBlocks();
  std::string tr(const std::string& key) const { return hooks_.translate ? hooks_.translate(key) : key; }
  void scheduleRebuild();
  static void onMotion(GtkEventControllerMotion*, double, double, gpointer self);

  models::ServerModel& server_;
  models::ChatModel& chat_;
  models::CmFileModel& files_;
  Hooks hooks_;
  Gtk::Box root_{Gtk::ORIENTATION_VERTICAL};
  DesktopTab* tabView_ = nullptr;  // managed, in root_ while there are clients
  Gtk::Box* pageBody_ = nullptr;   // managed, the tab view's page area
  std::vector<int> stripBadges_;   // the unread counts the strip shows
  std::unique_ptr<ChatPageView> chatView_;
  std::shared_ptr<Observable<bool>> mainPanelBlocked_ = std::make_shared<Observable<bool>>(false);
  std::shared_ptr<Observable<bool>> sidePageBlocked_ = std::make_shared<Observable<bool>>(false);
  std::map<int, std::int64_t> seconds_;  // connected seconds per connection
  Gtk::Label* timerLabel_ = nullptr;
  int timerConn_ = -1;
  // The connection whose card the page last showed: a card newly in view
  // becomes the selected connection's (chat conversation, title, file log).
  int cardConn_ = -1;
  sigc::connection tick_, idle_, cardShown_, windowFocus_;
  // Presses and moves anywhere over the page, seen before the blocks take them.
  Glib::RefPtr<Gtk::GestureMultiPress> press_;
  GtkEventController* motion_ = nullptr;
  Subscription serverSub_, chatSub_, tabsSub_, filesSub_;
  models::AudioInput audioInput_;
  std::unique_ptr<Gtk::Menu> audioMenu_;
  std::unique_ptr<Gtk::MessageDialog> noAudioDialog_;
  // Expires with the page: waits that finish later leave it alone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The chat of the current conversation: bubbles (own messages at the end in
// the own-message colour), a separator per day, and the input with its send
// button.
class ChatPageView : public Gtk::Box {
 public:
  ChatPageView(models::ChatModel& chat, std::function<std::string(const std::string&)> translate,
               std::weak_ptr<void> modelsAlive = {});
  ~ChatPageView() override;
  void refresh();
  Gtk::TextView& input() { return input_; }

 private:
  bool onKey(GdkEventKey* e);
  // One message's row: its day line (shown when the day changes) and its
  // bubble or note.
  struct Row {
    Gtk::Widget* row = nullptr;
    Gtk::Widget* dayLine = nullptr;
    Gtk::Label* noteText = nullptr;  // a note's label, whose count may go on
    std::string day;
  };
  Row addRow(const models::ChatMessage& m, const std::string& dayBefore, int width);
  void rebuildList(const models::MessageBody& body, int width);
  bool appendNewer(const models::MessageBody& body, int width);
  models::ChatModel& chat_;
  std::function<std::string(const std::string&)> tr_;
  std::weak_ptr<void> modelsAlive_;
  bool watchModels_ = false;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box inputRow_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::ScrolledWindow inputScroll_;
  Gtk::TextView input_;
  Gtk::Button send_;
  // What the list shows: a conversation that only grew is brought up to
  // date by its newer messages, not laid out again whole, so a peer's
  // stream of lines costs the window one bubble each.
  std::deque<Row> rows_;  // oldest first
  Gtk::Widget* droppedNote_ = nullptr;
  const models::MessageBody* shownBody_ = nullptr;
  models::MessageKey shownKey_;
  std::uint64_t shownInserted_ = 0;
  int shownWidth_ = 0;
  std::array<std::uint32_t, 5> shownColors_{};
};

// The connection manager's home for the window's root: builds the models and
// the page on first use and keeps them in the engine.
std::function<Gtk::Widget*()> connectionManagerHome(host::Engine& engine, models::PlatformFFI& ffi);
// Makes the engine's (still empty) place for the connection manager's models.
// Called before the window's root is made: the engine ends its objects newest
// first, so the root's views, which read the models until they go, go first.
void makeConnectionManagerState(host::Engine& engine);

}  // namespace app::desktop
