// The window's dialogs: a dialog manager that lays its dialogs over the
// window in a Gtk::Overlay (a dimming mask with the dialog card in the
// middle), keeps them by tag, and gives the topmost one the keyboard:
// Escape cancels, Enter submits (until Tab was used since the last build),
// Tab and Shift+Tab move forwards through the card's fields.
//
// On top of it the shared dialogs: message boxes, the loading dialog, and
// the connection dialogs of a session (password, OS login, second factor,
// wrong password, waiting for the peer to accept).
#pragma once

#include <gtkmm.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/core_api.h"
#include "models/common/task.h"
#include "models/common/theme.h"
#include "models/dialog_model.h"

namespace app::desktop {

// The texts on screen are translation keys; the window sets its lookup.
using Translator = std::function<std::string(const std::string&)>;
void setDialogTranslator(Translator tr);
// The text of `key` in the user's language: through the lookup the main
// window's connection page set, else through that of a window still open
// (every window registers one, below), else the key itself.
std::string tr(const std::string& key);

// A window's lookup for `tr`, held while the window is open: a window
// without a connection page (a session, the connection manager) shows its
// texts translated too, and keeps doing so after another window closed.
class WindowTranslator {
 public:
  explicit WindowTranslator(Translator t);
  ~WindowTranslator();
  WindowTranslator(const WindowTranslator&) = delete;
  WindowTranslator& operator=(const WindowTranslator&) = delete;
};

// A dialog's footer button: its label translated, named "dialog-button-<label>"
// so tests and the keyboard can find it.
Gtk::Widget* dialogButton(const std::string& label, theme::VqButtonVariant variant, std::function<void()> onPressed);
// The same with the variant chosen from an outline flag or a background
// colour (models::dialogButtonVariant); no `onPressed`: disabled.
Gtk::Widget* dialogButton(const std::string& label, std::function<void()> onPressed, models::DialogButtonStyle style);

// What a dialog shows; the widgets are handed over to the dialog.
struct DialogFrame {
  std::string title;  // empty: no header (no icon, subtitle or close button)
  std::string subtitle;
  std::string icon;  // a Material Icons glyph name
  bool logo = false;  // the product's mark in place of the icon
  Gtk::Widget* content = nullptr;
  std::vector<Gtk::Widget*> actions;         // right end of the footer
  std::vector<Gtk::Widget*> leadingActions;  // left end of the footer
  std::function<void()> onSubmit;  // Enter
  std::function<void()> onCancel;  // Escape and the close button
  // The card is never narrower than 420 or minWidth, whichever is larger,
  // unless a body of maxWidth and its padding need less.
  int minWidth = 0, maxWidth = 500;
  // Built again from its builder at a change of language (relabel()): the
  // builder translates its texts then, and keeps what the user entered or
  // chose outside the widgets it makes.
  bool relabels = false;
};

// A card's least width, and what its border and the body's padding take of
// it.
inline constexpr int kDialogLeastWidth = 420;
inline constexpr int kDialogBodyFrame = 2 * 24 + 2;

// A box that never asks for more width than `cap`, unless its least width
// is more: a wrapped text in it wraps at the cap where it would have
// widened its dialog.
class CappedWidthBox : public Gtk::Box {
 public:
  CappedWidthBox(Gtk::Orientation orientation, int spacing, int cap) : Gtk::Box(orientation, spacing), cap_(cap) {}

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    natural = std::max(minimum, std::min(natural, cap_));
  }

 private:
  int cap_;
};

// How a dialog may be left besides its own buttons.
struct DialogDismiss {
  bool clickMask = false;  // a click on the dimmed area around the card
  bool back = false;       // the back action (Escape) of a dialog with no cancel of its own
};

class OverlayDialogManager {
 public:
  using Builder = std::function<DialogFrame()>;
  template <class T>
  using Close = std::function<void(std::optional<T>)>;
  template <class T>
  using ResultBuilder = std::function<DialogFrame(Close<T> close)>;

  explicit OverlayDialogManager(Gtk::Overlay& overlay);
  ~OverlayDialogManager();
  OverlayDialogManager(const OverlayDialogManager&) = delete;
  OverlayDialogManager& operator=(const OverlayDialogManager&) = delete;

  // Shows the dialog under `tag` (the next counter value when empty: "0",
  // "1", ... never reused); an open dialog of that tag closes first, with no
  // result. Answers the tag.
  std::string show(Builder builder, std::string tag = {}, DialogDismiss dismiss = {});
  // The same, answering the dialog's result: what the builder's close() was
  // given, or none when the dialog went otherwise (no result given, dismissed,
  // replaced under its tag, closed by tag or with all others). The result
  // comes once; a second close() changes nothing. The task is dropped (see
  // models/common/task.h) when the manager goes with the dialog still open.
  template <class T>
  Task<std::optional<T>> showFor(ResultBuilder<T> builder, DialogDismiss dismiss = {}, std::string tag = {},
                                 std::string* shownTag = nullptr) {
    Completer<std::optional<T>> done;
    auto serial = std::make_shared<std::uint64_t>(0);
    std::weak_ptr<bool> alive = alive_;
    Close<T> close = [this, done, serial, alive](std::optional<T> r) {
      if (done.completed()) return;
      done.complete(std::move(r));
      if (!alive.expired()) removeSerial(*serial);
    };
    const std::string t = show([builder = std::move(builder), close] { return builder(close); }, std::move(tag), dismiss);
    *serial = lastSerial_;
    onGone(*serial, [done] {
      if (!done.completed()) done.complete(std::optional<T>());
    });
    if (shownTag) *shownTag = t;
    return done.task();
  }
  // Builds the dialog again from its builder (the Tab-used flag resets).
  void rebuild(const std::string& tag);
  // Builds again every open dialog that relabels (DialogFrame::relabels), in
  // the language now chosen.
  void relabel();
  void dismissAll();
  void dismissByTag(const std::string& tag);
  // Closes every dialog whose tag begins with `prefix`.
  void dismissByTagPrefix(const std::string& prefix);
  bool existing(const std::string& tag) const;
  // A spinner with the translated text and one "Cancel" (also Escape), which
  // closes every dialog and then runs `onCancel`. Answers the tag.
  std::string showLoading(const std::string& text, std::function<void()> onCancel = {});

  // Whether the manager still lives and has shown or closed no dialog since
  // this call: a dialog that waits for a core answer before it shows asks
  // this then, so that it never covers what came meanwhile (the peer's next
  // message) nor outlives its window.
  std::function<bool()> unchangedFromNow() const;

  // Expires with the manager: work that outlives its window checks it.
  std::weak_ptr<bool> aliveToken() const { return alive_; }
  std::size_t count() const { return entries_.size(); }
  // The overlay the dialogs are shown over.
  Gtk::Overlay& overlay() const { return overlay_; }
  std::string topTag() const;
  // The card of the dialog under `tag` (tests look into it).
  Gtk::Widget* card(const std::string& tag) const;

 private:
  struct Entry;
  void build(Entry& e);
  // The build's steps: the dimmed mask (made once per dialog), the content
  // in its scroller, and the keyboard taken once the card is on screen.
  void addMask(Entry& e);
  void addContent(Entry& e, Gtk::Box& column);
  void focusOnceShown(const std::string& tag);
  void remove(std::size_t index);
  void removeSerial(std::uint64_t serial);
  // Runs `fn` when the dialog of `serial` leaves the screen, whichever way.
  void onGone(std::uint64_t serial, std::function<void()> fn);
  bool onKey(GdkEventKey* event);
  void attachKeys();
  // Puts the keyboard on the top dialog's first field, or on its default
  // action when it has none.
  void focusFirst(Entry& e);
  // The card's least width in the window as it is now.
  void fitCard(Entry& e);
  void keepFocusedFieldInView(Entry& e);

  Gtk::Overlay& overlay_;
  std::vector<std::unique_ptr<Entry>> entries_;
  int counter_ = 0;
  std::uint64_t lastSerial_ = 0;
  std::uint64_t changes_ = 0;  // dialogs shown and closed so far
  sigc::connection keyPress_, keyRelease_, focusMoved_, resized_;
  bool fitPending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A labelled password field with a show/hide toggle; the entry is named
// `name`.
struct PasswordField {
  Gtk::Box* box;
  Gtk::Entry* entry;
};
PasswordField passwordField(const std::string& title, const std::string& hint, const std::string& name);
// `entry` hidden as a password, beside the toggle (`name` + "-eye") that
// shows and hides it.
Gtk::Box* passwordRow(Gtk::Entry& entry, const std::string& name);

// ---- message boxes -----------------------------------------------------------------------

// What the user typed into a session's login dialog and has not sent, in
// memory only: the session keeps it while the dialog is open, so that the
// dialog built again over a new view of its window (a change of language)
// shows what was typed. Cleared once sent or cancelled, and when it goes.
struct LoginDialogDraft {
  std::string osUser, osPassword, password;
  bool remember = false;
  // The next login dialog takes what is kept; any other starts empty.
  bool restore = false;

  LoginDialogDraft() = default;
  LoginDialogDraft(const LoginDialogDraft&) = delete;
  LoginDialogDraft& operator=(const LoginDialogDraft&) = delete;
  ~LoginDialogDraft() { clear(); }
  // Overwrites the texts before letting them go.
  void clear();
};

// What a session's dialogs reach: the session's core calls (CoreApi, named
// by `sessionId`) and the window's own ways out.
struct SessionDialogCalls {
  std::string sessionId;
  // The core; without one (a box that answers nothing) nothing is called.
  std::shared_ptr<CoreApi> core;
  // Closes the session's tab (or its window).
  std::function<void()> closeConnection;
  std::function<void(const std::string&)> openUrl;
  bool portForwardWindow = false;
  // Where the session keeps its login dialog's typed text; none: the
  // dialog keeps it for itself.
  std::shared_ptr<LoginDialogDraft> loginDraft;
};
// A call of a session's dialog fired without waiting: a failure is logged
// as "[Session dialogs] <what> failed: <reason>".
void fireSessionCall(const char* what, Task<void> call);

// The message body: glyph by type, translated title, text with links.
Gtk::Widget* msgboxContent(const std::string& type, const std::string& title, const std::string& text,
                           const std::function<void(const std::string&)>& openUrl);

// A session's message box; buttons and their effects follow the type's
// words. `reconnect` (with its countdown seconds) adds the Reconnect button
// to a "Connection Error" box.
void msgBox(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
            const std::string& title, const std::string& text, const std::string& link,
            std::function<void()> onSubmit = {}, std::function<void()> reconnect = {}, int reconnectTimeout = 0);

// The connection dialogs.
void enterPasswordDialog(const SessionDialogCalls& s, OverlayDialogManager& dm);
void enterUserLoginDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, bool waitForAccept);
void enterUserLoginAndPasswordDialog(const SessionDialogCalls& s, OverlayDialogManager& dm);
// `title`: the host's word that brought it ("2FA Required", or "Wrong 2FA
// Code" for a refused code, which the field then shows as its error).
void enter2FaDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& title = {});
void wrongPasswordDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                         const std::string& title, const std::string& text);
void showWaitAcceptDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                          const std::string& title, const std::string& text);

// The dialog cases of a session's "msgbox" event: answers true when the type
// (or title/text) is one of the connection dialogs or an ordinary box and
// was shown here.
bool handleSessionMsgBox(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                         const std::string& title, const std::string& text, const std::string& link);

}  // namespace app::desktop
