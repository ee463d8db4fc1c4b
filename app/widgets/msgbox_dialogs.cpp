// The shared dialogs over the dialog manager: message boxes, and a
// session's connection dialogs (password, OS login, second factor, wrong
// password, waiting for the peer to accept).
#include "widgets/dialog.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "models/common/debug_print.h"
#include "models/common/theme_style.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

namespace {

std::string dialogTrimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

theme::VqTone toneOf(models::Tone t) {
  switch (t) {
    case models::Tone::neutral: return theme::VqTone::neutral;
    case models::Tone::accent: return theme::VqTone::accent;
    case models::Tone::success: return theme::VqTone::success;
    case models::Tone::warning: return theme::VqTone::warning;
    case models::Tone::danger: return theme::VqTone::danger;
  }
  return theme::VqTone::accent;
}

}  // namespace

// ---- message boxes ---------------------------------------------------------------------

namespace {

// The message's text with its web addresses as links in the accent-text
// colour, set again when the window's theme changes.
class MsgBoxText : public VqPaletteLabel {
 public:
  explicit MsgBoxText(std::vector<models::TextSpan> spans)
      : VqPaletteLabel("", bodyStyle(), &theme::VqPalette::textSecondary), spans_(std::move(spans)) {
    restyle();
  }
  void restyle() override {
    VqPaletteLabel::restyle();
    if (spans_.empty()) return;  // no text
    const std::string link = theme::cssColor(paletteOf(*this).accentText);
    std::string markup;
    for (const auto& span : spans_) {
      const std::string text = Glib::Markup::escape_text(span.text);
      if (span.url.empty()) {
        markup += text;
      } else {
        markup += "<a href=\"" + Glib::Markup::escape_text(span.url) + "\"><span foreground=\"" + link + "\">" + text +
                  "</span></a>";
      }
    }
    if (markup != markup_) {
      markup_ = markup;
      set_markup(markup);
    }
  }

 private:
  static theme::TextStyle bodyStyle() {
    theme::TextStyle s = theme::VqType::body;
    s.height = 1.5;
    return s;
  }
  std::vector<models::TextSpan> spans_;
  std::string markup_;
};

}  // namespace

Gtk::Widget* msgboxContent(const std::string& type, const std::string& title, const std::string& text,
                           const std::function<void(const std::string&)>& openUrl) {
  const auto glyph = models::msgBoxGlyph(type);
  const std::string shown = models::translateText(text, [](const std::string& k) { return tr(k); });
  auto* body = Gtk::make_managed<MsgBoxText>(models::linkSpans(shown));
  body->set_name("msgbox-text");
  body->set_xalign(0);
  body->set_line_wrap(true);
  body->set_max_width_chars(60);
  body->set_selectable(true);
  body->signal_activate_link().connect(
      [openUrl](const Glib::ustring& uri) {
        if (openUrl) openUrl(uri);
        return true;
      },
      false);
  VqMessageBody::Options o;
  o.title = tr(title);
  o.content = body;
  o.icon = glyph.icon;
  o.tone = toneOf(glyph.tone);
  o.busy = glyph.busy;
  auto* box = Gtk::make_managed<VqMessageBody>(o);
  box->set_name("msgbox-body");
  // As wide as a card of the least width holds: a longer title or text (a
  // translation, say) wraps rather than widen the box.
  auto* capped = Gtk::manage(new CappedWidthBox(Gtk::ORIENTATION_HORIZONTAL, 0, kDialogLeastWidth - kDialogBodyFrame));
  capped->pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
  return capped;
}

namespace {

// A button that counts seconds down beside its label, "Reconnect (3s)".
Gtk::Widget* countDownButton(const std::string& text, int seconds, std::function<void()> onPressed) {
  auto left = std::make_shared<int>(std::max(0, seconds));
  auto* holder = Gtk::manage(new Gtk::Box());
  auto label = [text, left] { return tr(text) + " (" + std::to_string(*left) + "s)"; };
  auto* b = Gtk::manage(new Gtk::Button(label()));
  b->set_name("dialog-button-" + text);
  b->set_sensitive(bool(onPressed));
  b->signal_clicked().connect([b, onPressed] {
    b->set_sensitive(false);  // pressed once: disabled until the box goes
    if (onPressed) onPressed();
  });
  holder->pack_start(*b, Gtk::PACK_SHRINK);
  // Stops with the button (the tracking ends the timer when it goes).
  Glib::signal_timeout().connect_seconds(sigc::track_obj(
                                             [b, left, label] {
                                               if (*left <= 0) return false;
                                               --*left;
                                               b->set_label(label());
                                               return *left > 0;
                                             },
                                             *b),
                                         1);
  return holder;
}

}  // namespace

void fireSessionCall(const char* what, Task<void> call) {
  call.then([what](const Status& r) { coreAnswer({"Session dialogs", what}, r); });
}

void msgBox(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type, const std::string& title,
            const std::string& text, const std::string& link, std::function<void()> onSubmit,
            std::function<void()> reconnect, int reconnectTimeout) {
  dm.dismissAll();
  const auto layout = models::msgBoxLayout(type, title, link, reconnect && reconnectTimeout > 0, s.portForwardWindow);
  const std::string tag = models::msgBoxTag(s.sessionId, type, title, text, link);
  OverlayDialogManager* mgr = &dm;
  auto submit = [mgr, s, onSubmit, layout] {
    mgr->dismissAll();
    if (onSubmit) {
      onSubmit();
    } else if (!layout.okOnlyCloses && s.closeConnection) {
      s.closeConnection();
    }
  };
  auto cancel = [mgr] { mgr->dismissAll(); };
  if (layout.insecureConnection) {
    // The insecure-connection question belongs to the connection manager's
    // area; until it is there, the box shows the message with a Close.
  }
  dm.show(
      [=] {
        DialogFrame f;
        f.content = msgboxContent(type, title, text, s.openUrl);
        for (auto b : layout.buttons) {
          using B = models::MsgBoxButton;
          switch (b) {
            case B::ok: f.actions.push_back(dialogButton("OK", theme::VqButtonVariant::primary, submit)); break;
            case B::cancel:
              f.actions.push_back(dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel));
              break;
            case B::close:
              f.actions.push_back(dialogButton("Close",
                                               layout.closeVariant == models::ButtonVariant::primary
                                                   ? theme::VqButtonVariant::primary
                                                   : theme::VqButtonVariant::secondary,
                                               cancel));
              break;
            case B::reconnect: f.actions.push_back(countDownButton("Reconnect", reconnectTimeout, reconnect)); break;
            case B::jumpLink:
              f.actions.push_back(dialogButton("JumpLink", theme::VqButtonVariant::ghost, [s, link] {
                if (link.rfind("http", 0) == 0 && s.openUrl) s.openUrl(link);
              }));
              break;
          }
        }
        if (layout.hasOk) f.onSubmit = submit;
        if (layout.hasCancel) {
          f.onCancel = cancel;
        } else if (layout.hasOk) {
          // A box with OK alone (a connection error) is left by Escape too,
          // as by its one button.
          f.onCancel = submit;
        }
        return f;
      },
      tag);
}

// ---- connection dialogs ---------------------------------------------------------------

Gtk::Box* passwordRow(Gtk::Entry& entry, const std::string& name) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  entry.set_visibility(false);
  entry.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  row->pack_start(entry, Gtk::PACK_EXPAND_WIDGET);
  auto* eye = Gtk::manage(new Gtk::ToggleButton());
  eye->set_name(name + "-eye");
  eye->set_tooltip_text(tr("Show password"));
  eye->get_accessible()->set_name(tr("Show password"));
  eye->set_image_from_icon_name("view-reveal-symbolic");
  // Tab reaches it, so a keyboard user can check what was typed; a click
  // leaves the keyboard in the field.
  eye->set_focus_on_click(false);
  Gtk::Entry* shown = &entry;
  eye->signal_toggled().connect([shown, eye] {
    shown->set_visibility(eye->get_active());
    eye->set_tooltip_text(tr(eye->get_active() ? "Hide password" : "Show password"));
    // The eye says what a press does: shows the text, or (crossed out) hides it.
    eye->set_image_from_icon_name(eye->get_active() ? "view-conceal-symbolic" : "view-reveal-symbolic");
    eye->get_accessible()->set_name(tr(eye->get_active() ? "Hide password" : "Show password"));
  });
  row->pack_start(*eye, Gtk::PACK_SHRINK);
  return row;
}

PasswordField passwordField(const std::string& title, const std::string& hint, const std::string& name) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  box->pack_start(*Gtk::manage(new Gtk::Label(tr(title), Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
  auto* entry = Gtk::manage(new Gtk::Entry());
  entry->set_name(name);
  // Said by its title: the hint goes once the user types.
  entry->get_accessible()->set_name(tr(title));
  entry->set_placeholder_text(tr(hint));
  box->pack_start(*passwordRow(*entry, name), Gtk::PACK_SHRINK);
  return {box, entry};
}

void LoginDialogDraft::clear() {
  for (std::string* t : {&osUser, &osPassword, &password}) {
    explicit_bzero(t->data(), t->size());
    t->clear();
  }
  remember = false;
}

namespace {

struct ConnectDialogState {
  std::string userError;
  // What is typed, kept across rebuilds of the dialog (and, in the
  // session's draft, of the window's view).
  std::shared_ptr<LoginDialogDraft> typed;
};

void connectDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, bool osAccount, bool passwordField_,
                   const std::string& osAccountDescTip, bool waitForAccept) {
  auto st = std::make_shared<ConnectDialogState>();
  st->typed = s.loginDraft ? s.loginDraft : std::make_shared<LoginDialogDraft>();
  // The same dialog again over a new view shows what was typed; a new
  // question of the session starts empty.
  const bool restored = std::exchange(st->typed->restore, false);
  if (!restored) st->typed->clear();
  OverlayDialogManager* mgr = &dm;
  const std::string tag = s.sessionId + "-login";
  auto present = [=] {
    mgr->dismissAll();
    const bool passwordOnly = passwordField_ && !osAccount;
    // The user field of the current build, focused when there is no
    // password field.
    auto userEntry = std::make_shared<Gtk::Entry*>(nullptr);
    // Each field's text goes to the draft as it is typed: the view may go
    // at any time.
    const auto keep = [st](Gtk::Entry& e, std::string LoginDialogDraft::*field) {
      e.set_text((*st->typed).*field);
      e.signal_changed().connect([st, &e, field] { (*st->typed).*field = e.get_text(); });
    };
    auto cancel = [=] {
      st->typed->clear();
      mgr->dismissByTag(tag);
      if (s.closeConnection) s.closeConnection();
    };
    auto ok = [=] {
      const LoginDialogDraft& t = *st->typed;
      if (osAccount && dialogTrimmed(t.osUser).empty()) {
        st->userError = tr("Empty Username");
        mgr->rebuild(tag);
        return;
      }
      const std::string user = dialogTrimmed(t.osUser), osPw = dialogTrimmed(t.osPassword), pw = dialogTrimmed(t.password);
      if (passwordField_ && pw.empty()) return;
      // Not waited for: the core answers with the session's next message.
      if (s.core) fireSessionCall("sessionLogin", s.core->sessionLogin(s.sessionId, user, osPw, pw, t.remember));
      st->typed->clear();
      mgr->dismissByTag(tag);
      if (waitForAccept) {
        showWaitAcceptDialog(s, *mgr, "wait-remote-accept-nook", "Prompt",
                             "Please wait for the remote side to accept your session request...");
      } else {
        mgr->showLoading("Logging in...", s.closeConnection);
      }
    };
    mgr->show(
        [=] {
          DialogFrame f;
          f.title = tr("Password Required");
          f.icon = "lock_outline";
          if (passwordOnly) f.subtitle = tr("verify_norvalis_password_tip");
          f.minWidth = 380;
          f.maxWidth = 420;
          // As wide as a card of the least width holds: a longer tip (a
          // translation) wraps rather than widen the dialog.
          auto* col = Gtk::manage(new CappedWidthBox(Gtk::ORIENTATION_VERTICAL, 8, kDialogLeastWidth - kDialogBodyFrame));
          if (osAccount) {
            if (!osAccountDescTip.empty()) {
              auto* d = Gtk::manage(new Gtk::Label(tr(osAccountDescTip), Gtk::ALIGN_START));
              d->set_line_wrap(true);
              d->set_lines(3);
              d->set_ellipsize(Pango::ELLIPSIZE_END);
              col->pack_start(*d, Gtk::PACK_SHRINK);
            }
            col->pack_start(*Gtk::manage(new Gtk::Label(tr("Username"), Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
            auto* user = Gtk::manage(new Gtk::Entry());
            user->set_name("dialog-os-username");
            user->get_accessible()->set_name(tr("Username"));
            keep(*user, &LoginDialogDraft::osUser);
            user->signal_changed().connect([st] { st->userError.clear(); });
            *userEntry = user;
            col->pack_start(*user, Gtk::PACK_SHRINK);
            if (!st->userError.empty()) {
              col->pack_start(*dialogErrorLabel("dialog-error", st->userError), Gtk::PACK_SHRINK);
            }
            auto osPw = passwordField("Password", "Enter your password", "dialog-os-password");
            keep(*osPw.entry, &LoginDialogDraft::osPassword);
            col->pack_start(*osPw.box, Gtk::PACK_SHRINK);
          }
          if (osAccount && passwordField_) {
            auto* sep = Gtk::manage(new Gtk::Separator());
            sep->set_margin_bottom(16);
            col->pack_start(*sep, Gtk::PACK_SHRINK);
          }
          if (passwordField_) {
            if (!passwordOnly) {
              auto* d = Gtk::manage(new Gtk::Label(tr("verify_norvalis_password_tip"), Gtk::ALIGN_START));
              d->set_line_wrap(true);
              d->set_lines(3);
              col->pack_start(*d, Gtk::PACK_SHRINK);
            }
            auto pw = passwordField("Password", "Enter your password", "dialog-password");
            keep(*pw.entry, &LoginDialogDraft::password);
            col->pack_start(*pw.box, Gtk::PACK_SHRINK);
            if (!osAccount) {
              Gtk::Entry* e = pw.entry;
              Glib::signal_idle().connect_once([e] { e->grab_focus(); });
            }
            auto* check = Gtk::make_managed<VqCheckRow>(tr("Remember password"));
            check->set_name("dialog-remember");
            check->set_active(st->typed->remember);
            check->signal_toggled().connect([st, check] { st->typed->remember = check->get_active(); });
            col->pack_start(*check, Gtk::PACK_SHRINK);
          } else if (*userEntry) {
            Gtk::Entry* e = *userEntry;
            Glib::signal_idle().connect_once([e] { e->grab_focus(); });
          }
          f.content = col;
          f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel),
                       dialogButton("OK", theme::VqButtonVariant::primary, ok)};
          f.onSubmit = ok;
          f.onCancel = cancel;
          return f;
        },
        tag);
  };
  if (passwordField_ && s.core) {
    // The peer may have answered the login meanwhile (a host that admits by
    // click says to wait): what it said stays on screen.
    auto current = dm.unchangedFromNow();
    s.core->sessionGetRemember(s.sessionId).then([st, present, current, tag, restored](const Result<std::optional<bool>>& r) {
      if (!current()) {
        debugPrint("[Session dialogs] " + tag + " dropped: another dialog came first");
        return;
      }
      // Shown again, the dialog keeps the user's own tick.
      if (!restored) st->typed->remember = r && r->value_or(false);
      present();
    });
  } else {
    present();
  }
}

}  // namespace

void enterPasswordDialog(const SessionDialogCalls& s, OverlayDialogManager& dm) {
  connectDialog(s, dm, false, true, "", false);
}
void enterUserLoginDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, bool waitForAccept) {
  connectDialog(s, dm, true, false, "terminal-admin-login-tip", waitForAccept);
}
void enterUserLoginAndPasswordDialog(const SessionDialogCalls& s, OverlayDialogManager& dm) {
  connectDialog(s, dm, true, true, "terminal-admin-login-tip", false);
}

void enter2FaDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& title) {
  struct State {
    models::TwoFaField field;
    bool valid = false, trust = false;
    std::string code;
  };
  auto st = std::make_shared<State>();
  // A refused code asks again saying so; the next edit clears it.
  if (title == "Wrong 2FA Code") st->field.error = tr(title);
  OverlayDialogManager* mgr = &dm;
  const std::string tag = s.sessionId + "-2fa";
  dm.dismissAll();
  auto cancel = [=] {
    mgr->dismissByTag(tag);
    if (s.closeConnection) s.closeConnection();
  };
  auto ok = [=] {
    if (s.core) fireSessionCall("sessionSend2Fa", s.core->sessionSend2Fa(s.sessionId, dialogTrimmed(st->code), st->trust));
    mgr->dismissByTag(tag);
    mgr->showLoading("Logging in...", s.closeConnection);
  };
  const bool trustedDevices =
      s.core && coreAnswer({"Session dialogs", "sessionGetEnableTrustedDevices"},
                           s.core->sessionGetEnableTrustedDevices(s.sessionId));
  dm.show(
      [=] {
        DialogFrame f;
        f.title = tr("enter-2fa-title");
        auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
        col->pack_start(*Gtk::manage(new Gtk::Label(tr("Verification code"), Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
        auto* entry = Gtk::manage(new Gtk::Entry());
        entry->set_name("dialog-2fa-code");
        entry->get_accessible()->set_name(tr("Verification code"));
        entry->set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
        entry->set_text(st->code);
        auto* err = dialogErrorLabel("dialog-error", st->field.error);
        col->pack_start(*entry, Gtk::PACK_SHRINK);
        col->pack_start(*err, Gtk::PACK_SHRINK);
        Gtk::Widget* okButton = dialogButton("OK", theme::VqButtonVariant::primary, ok);
        okButton->set_sensitive(st->valid);
        entry->signal_insert_text().connect(
            [entry](const Glib::ustring& text, int*) {
              // Digits only.
              for (auto c : text) {
                if (c < '0' || c > '9') {
                  entry->signal_insert_text().emission_stop();
                  return;
                }
              }
            },
            false);
        entry->signal_changed().connect([st, entry, err, okButton] {
          st->code = entry->get_text();
          st->valid = models::TwoFaField::isReady(dialogTrimmed(st->code));
          okButton->set_sensitive(st->valid);
          st->field.onTextChanged(st->code, {});
          err->set_text(st->field.error);
        });
        Glib::signal_idle().connect_once([entry] { entry->grab_focus(); });
        if (trustedDevices) {
          auto* check = Gtk::make_managed<VqCheckRow>(tr("Trust this device"));
          check->set_active(st->trust);
          check->signal_toggled().connect([st, check] { st->trust = check->get_active(); });
          col->pack_start(*check, Gtk::PACK_SHRINK);
        }
        f.content = col;
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel), okButton};
        f.onSubmit = ok;  // Enter sends whatever was typed
        f.onCancel = cancel;
        return f;
      },
      tag);
}

void wrongPasswordDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                         const std::string& title, const std::string& text) {
  dm.dismissAll();
  OverlayDialogManager* mgr = &dm;
  const std::string tag = s.sessionId + "-wrong-password";
  auto cancel = [=] {
    mgr->dismissByTag(tag);
    if (s.closeConnection) s.closeConnection();
  };
  auto retry = [=] { enterPasswordDialog(s, *mgr); };
  dm.show(
      [=] {
        DialogFrame f;
        f.content = msgboxContent(type, title, text, s.openUrl);
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel),
                     dialogButton("Retry", theme::VqButtonVariant::primary, retry)};
        f.onSubmit = retry;
        f.onCancel = cancel;
        return f;
      },
      tag);
}

void showWaitAcceptDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                          const std::string& title, const std::string& text) {
  dm.dismissAll();
  auto cancel = [s] {
    if (s.closeConnection) s.closeConnection();
  };
  // Tagged as the session's box: a new view of the window finds it open and
  // shows it again (the session goes on waiting for the peer).
  dm.show(
      [=] {
        DialogFrame f;
        f.content = msgboxContent(type, title, text, s.openUrl);
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel)};
        f.onCancel = cancel;
        return f;
      },
      models::msgBoxTag(s.sessionId, type, title, text, ""));
}

bool handleSessionMsgBox(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                         const std::string& title, const std::string& text, const std::string& link) {
  if (type == "input-password") {
    enterPasswordDialog(s, dm);
  } else if (type == "re-input-password") {
    wrongPasswordDialog(s, dm, type, title, text);
  } else if (type == "input-2fa") {
    enter2FaDialog(s, dm, title);
  } else if (type == "terminal-admin-login") {
    enterUserLoginDialog(s, dm, false);
  } else if (type == "terminal-admin-login-request-approval") {
    enterUserLoginDialog(s, dm, true);
  } else if (type == "terminal-admin-login-password") {
    enterUserLoginAndPasswordDialog(s, dm);
  } else if (type == "wait-remote-accept-nook") {
    showWaitAcceptDialog(s, dm, type, title, text);
  } else if (type == "restarting" || type == "restarting-show" || type == "on-uac" ||
             type == "on-foreground-elevated" || type == "wait-uac" || type == "elevation-error" ||
             type == "relay-hint" || type == "relay-hint2" || text == "Connected, waiting for image..." ||
             title == "Privacy mode") {
    return false;  // the session model's own handling
  } else {
    msgBox(s, dm, type, title, text, link);
  }
  return true;
}

}  // namespace app::desktop
