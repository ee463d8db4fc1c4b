// One tab of the remote terminal window: a header (connection state, the
// peer's name, "Terminal #id", the size in columns × rows, copy and paste)
// over the terminal view. The view is VTE; `VteEmulator` puts it behind the
// model's emulator seam, so output goes through the model's OSC 52 filter
// before VTE draws it, and what VTE produces for the remote program (keys,
// pastes, answers to queries, mouse reports) takes the model's input path.
#pragma once

#include <gtkmm.h>
#include <vte/vte.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/terminal_model.h"

namespace app::desktop {

class VqStatusDot;

// The terminal emulator of a tab: VTE without a pty of its own.
class VteEmulator final : public models::TerminalEmulator {
 public:
  VteEmulator();
  ~VteEmulator() override;
  // Zero until the view has been laid out for the first time.
  int columns() const override;
  int rows() const override;
  void write(const std::string& bytes) override;
  // VTE parses fed bytes on its own timer: its answers to queries in
  // replayed output come after write() returned. Until the view has drawn
  // them (or 250 ms passed), answers (they start with ESC) are dropped.
  void suppressRepliesToLastWrite() override;

  Gtk::Widget& widget() { return *widget_; }
  VteTerminal* vte() const { return vte_; }
  bool hasSelection() const;
  // Copies the selection to the clipboard and clears it.
  void copySelection();
  // Pastes the clipboard (VTE wraps it for bracketed paste).
  void pasteClipboard();
  // A selection appeared or went.
  std::function<void()> onSelectionChanged;

 private:
  static void onCommit(VteTerminal*, gchar* text, guint size, gpointer self);
  static void onSelection(VteTerminal*, gpointer self);
  static void onContentsChanged(VteTerminal*, gpointer self);
  void onAllocate();

  VteTerminal* vte_ = nullptr;
  Gtk::Widget* widget_ = nullptr;
  bool laidOut_ = false;
  int lastCols_ = 0, lastRows_ = 0;
  sigc::connection allocate_, suppressTimer_;
  bool suppressReplies_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The mouse of the terminal view: VTE reports clicks, drags (button-event
// and any-event tracking), wheel turns (codes 64 and 65) in the encoding the
// program chose, and scrolls a local selection dragged past the view's edge;
// this adds the right click (copy with a selection, paste without).
class TerminalMouseInteraction {
 public:
  TerminalMouseInteraction(VteEmulator& emulator, std::function<void()> rightClick);
  ~TerminalMouseInteraction();

 private:
  sigc::connection press_;
};

// Writes a remote program's text (OSC 52) to the local clipboard; false,
// logged, when the clipboard refuses it.
bool writeTerminalClipboard(const std::string& text);

class TerminalPage : public Gtk::Box {
 public:
  struct Args {
    std::string id;
    int terminalId = 1;
    std::string tabKey;
    std::optional<std::string> password, loginMethod, connToken;
    std::optional<bool> isSharedPassword, forceRelay;
    bool isTerminalAdmin = false;
  };
  struct Env {
    models::TerminalConnectionManager* connections = nullptr;
    CoreApi* calls = nullptr;
    Scheduler* sched = nullptr;
    // The peer's name for the header (alias or id).
    std::string name;
    // Shows the connection's "Connecting..." dialog; its cancel closes the
    // connection.
    std::function<void(std::function<void()> onCancel)> showConnecting;
    std::function<void()> closeTab;
    std::function<void(const std::string&)> onClipboardWriteBlocked;  // may be empty
    std::function<void(const std::string&)> onClipboardWriteSucceeded;
  };
  TerminalPage(Args args, Env env);
  ~TerminalPage() override;

  const Args& args() const { return args_; }
  models::TerminalModel& model() { return *model_; }
  std::shared_ptr<models::TerminalConnection> connection() const { return connection_; }
  VteEmulator& emulator() { return *emulator_; }
  // Opens the shell at once when the peer's connection already serves
  // another tab, else shows "Connecting..." until the login answers.
  void start();
  void focusTerminal();
  // The header's texts and tooltips in the window's language of the moment.
  void retranslate();
  void copySelection();
  void pasteClipboard();

 private:
  void rebuildHeader();
  void applyPadding();
  bool onKey(GdkEventKey* event);

  Args args_;
  Env env_;
  std::shared_ptr<models::TerminalConnection> connection_;
  std::shared_ptr<VteEmulator> emulator_;
  std::unique_ptr<models::TerminalModel> model_;
  std::unique_ptr<TerminalMouseInteraction> mouse_;
  std::optional<double> cellHeight_;
  Subscription modelSub_;
  Gtk::Box header_;
  std::unique_ptr<VqStatusDot> dot_;
  Gtk::Label status_, name_, peerId_, subtitle_, size_;
  Gtk::Button copy_, paste_;
  Gtk::EventBox area_;
  sigc::connection key_, map_, focusIn_, areaAllocate_, padIdle_;
  bool started_ = false, wasOpen_ = false;
  sigc::connection focusIdle_;
};

}  // namespace app::desktop
