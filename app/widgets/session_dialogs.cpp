#include "widgets/session_dialogs.h"

#include <gtkmm/clipboard.h>

#include <algorithm>
#include <memory>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/insecure_prompt.h"
#include "widgets/toast.h"
#include "widgets/vq/vq_components.h"
#include "host/services.h"
#include "models/core_api_bridge.h"
#include "models/printer_model.h"
#include "widgets/vq/dialog_blocks.h"

namespace app::desktop {

namespace {

using generated_bridge::SessionId;
using theme::VqButtonVariant;

Gtk::Label* smallText(const std::string& text) {
  auto* l = Gtk::manage(new Gtk::Label(text, Gtk::ALIGN_START));
  l->set_line_wrap(true);
  l->set_xalign(0);
  Pango::AttrList attrs;
  auto size = Pango::Attribute::create_attr_size_absolute(13 * PANGO_SCALE);  // 13 pixels
  attrs.insert(size);
  l->set_attributes(attrs);
  return l;
}

}  // namespace

// ---- elevation --------------------------------------------------------------------------

void showRequestElevationDialog(const SessionDialogCalls& s, OverlayDialogManager& dm) {
  struct State {
    models::ElevationForm form;
    std::string user, password;  // kept across rebuilds
  };
  auto st = std::make_shared<State>();
  OverlayDialogManager* mgr = &dm;
  const std::string tag = models::requestElevationTag(s.sessionId);
  dm.dismissAll();
  auto userEntry = std::make_shared<Gtk::Entry*>(nullptr);
  auto pwEntry = std::make_shared<Gtk::Entry*>(nullptr);
  auto read = [=] {
    if (*userEntry) st->user = (*userEntry)->get_text();
    if (*pwEntry) st->password = (*pwEntry)->get_text();
  };
  auto cancel = [mgr, tag] { mgr->dismissByTag(tag); };
  auto ok = [=] {
    read();
    const auto send = models::submitElevation(st->form, st->user, st->password, [](const std::string& k) { return tr(k); });
    if (send == models::ElevationSend::none) {
      mgr->rebuild(tag);
      return;
    }
    // Not waited for: the peer answers with the session's next message.
    if (!s.core) {
    } else if (send == models::ElevationSend::withLogon) {
      fireSessionCall("sessionElevateWithLogon", s.core->sessionElevateWithLogon(s.sessionId, st->user, st->password));
    } else {
      fireSessionCall("sessionElevateDirect", s.core->sessionElevateDirect(s.sessionId));
    }
    mgr->dismissByTag(tag);
    showWaitUacDialog(s, *mgr, "wait-uac");
  };
  auto setMode = [=](const std::string& mode) {
    if (st->form.mode == mode) return;
    read();
    st->form.mode = mode;
    mgr->rebuild(tag);
  };
  dm.show(
      [=] {
        DialogFrame f;
        f.title = tr("Request Elevation");
        auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
        Gtk::RadioButton::Group group;
        auto* ask = Gtk::manage(new Gtk::RadioButton(group, tr("Ask the remote user for authentication")));
        ask->set_name("elevation-mode-ask");
        col->pack_start(*ask, Gtk::PACK_SHRINK);
        auto* askTip = smallText(tr("Choose this if the remote account is administrator"));
        askTip->set_margin_start(28);
        col->pack_start(*askTip, Gtk::PACK_SHRINK);
        auto* logon = Gtk::manage(new Gtk::RadioButton(group, tr("Transmit the username and password of administrator")));
        logon->set_name("elevation-mode-logon");
        col->pack_start(*logon, Gtk::PACK_SHRINK);
        (st->form.mode == "logon" ? logon : ask)->set_active(true);
        ask->signal_toggled().connect([ask, setMode] {
          if (ask->get_active()) Glib::signal_idle().connect_once([setMode] { setMode(""); });
        });
        logon->signal_toggled().connect([logon, setMode] {
          if (logon->get_active()) Glib::signal_idle().connect_once([setMode] { setMode("logon"); });
        });
        *userEntry = nullptr;
        *pwEntry = nullptr;
        if (st->form.mode == "logon") {
          auto* info = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
          info->pack_start(*Gtk::manage(new VqIcon("info_outline", 18, theme::Color(0xFF7A1C2C))), Gtk::PACK_SHRINK);
          info->pack_start(*smallText(tr("still_click_uac_tip")), Gtk::PACK_EXPAND_WIDGET);
          col->pack_start(*info, Gtk::PACK_SHRINK);
          col->pack_start(*Gtk::manage(new Gtk::Label(tr("Username"), Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
          auto* user = Gtk::manage(new Gtk::Entry());
          user->set_name("dialog-elevation-username");
          user->set_placeholder_text(tr("elevation_username_tip"));
          user->set_text(st->user);
          *userEntry = user;
          col->pack_start(*user, Gtk::PACK_SHRINK);
          if (!st->form.userError.empty()) col->pack_start(*dialogErrorLabel("dialog-error", st->form.userError), Gtk::PACK_SHRINK);
          auto pw = passwordField("Password", "Enter your password", "dialog-elevation-password");
          pw.entry->set_text(st->password);
          *pwEntry = pw.entry;
          col->pack_start(*pw.box, Gtk::PACK_SHRINK);
          if (!st->form.passwordError.empty()) {
            auto* e = dialogErrorLabel("dialog-error", st->form.passwordError);
            e->set_name("dialog-error-password");
            col->pack_start(*e, Gtk::PACK_SHRINK);
          }
        }
        f.content = col;
        f.actions = {dialogButton("Cancel", VqButtonVariant::secondary, cancel),
                     dialogButton("OK", VqButtonVariant::primary, ok)};
        f.onSubmit = ok;
        f.onCancel = cancel;
        return f;
      },
      tag);
}

void showWaitUacDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type) {
  dm.dismissAll();
  OverlayDialogManager* mgr = &dm;
  const std::string tag = models::waitUacTag(s.sessionId);
  dm.show(
      [=] {
        DialogFrame f;
        f.content = msgboxContent(type, "Wait", "wait_accept_uac_tip", s.openUrl);
        f.actions = {dialogButton("OK", VqButtonVariant::primary, [mgr, tag] { mgr->dismissByTag(tag); })};
        return f;
      },
      tag);
}

void showElevationError(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                        const std::string& title, const std::string& text) {
  OverlayDialogManager* mgr = &dm;
  const std::string tag = s.sessionId + "-" + type;
  const bool retryable = text != "No permission";
  auto cancel = [mgr, tag] { mgr->dismissByTag(tag); };
  auto retry = [=] {
    mgr->dismissByTag(tag);
    showRequestElevationDialog(s, *mgr);
  };
  dm.show(
      [=] {
        DialogFrame f;
        f.content = msgboxContent(type, title, text, s.openUrl);
        f.actions = {dialogButton("Cancel", VqButtonVariant::secondary, cancel)};
        if (retryable) {
          f.actions.push_back(dialogButton("Retry", VqButtonVariant::primary, retry));
          f.onSubmit = retry;
        }
        f.onCancel = cancel;
        return f;
      },
      tag);
}

void showOnBlockDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& type,
                       const std::string& title, const std::string& text) {
  if (dm.existing(models::waitUacTag(s.sessionId)) || dm.existing(models::requestElevationTag(s.sessionId))) return;
  OverlayDialogManager* mgr = &dm;
  const std::string tag = s.sessionId + "-" + type;
  auto wait = [mgr, tag] { mgr->dismissByTag(tag); };
  auto request = [=] {
    mgr->dismissByTag(tag);
    showRequestElevationDialog(s, *mgr);
  };
  // Translated here: the body would otherwise look the joined text up whole.
  const std::string shown = models::onBlockText(type, tr(text), tr("request_elevation_tip"));
  dm.show(
      [=] {
        DialogFrame f;
        f.content = msgboxContent(type, title, shown, s.openUrl);
        f.actions = {dialogButton("Wait", VqButtonVariant::secondary, wait),
                     dialogButton("Request Elevation", VqButtonVariant::primary, request)};
        f.onSubmit = request;
        f.onCancel = wait;
        return f;
      },
      tag);
}

// ---- Windows sessions, OS password, switching sides, the note -----------------------

void showWindowsSessionsDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, const std::string& title,
                               const std::string& text, const std::string& windowsSessions) {
  const auto sessions = models::parseWindowsSessions(windowsSessions);
  if (sessions.empty()) return;
  auto selected = std::make_shared<std::string>(sessions.front().first);
  dm.dismissAll();
  OverlayDialogManager* mgr = &dm;
  const std::string tag = s.sessionId + "-windows-sessions";
  auto connect = [=] {
    if (s.core)
      fireSessionCall("sessionSendSelectedSessionId", s.core->sessionSendSelectedSessionId(s.sessionId, *selected));
    mgr->dismissByTag(tag);
  };
  dm.show(
      [=] {
        DialogFrame f;
        auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
        col->pack_start(*msgboxContent("", title, text, s.openUrl), Gtk::PACK_SHRINK);
        auto* combo = Gtk::manage(new Gtk::ComboBoxText());
        combo->set_name("dialog-windows-sessions");
        for (const auto& [sid, name] : sessions) combo->append(sid, name);
        combo->set_active_id(*selected);
        combo->signal_changed().connect([combo, selected] { *selected = combo->get_active_id(); });
        col->pack_start(*combo, Gtk::PACK_SHRINK);
        f.content = col;
        f.actions = {dialogButton("Connect", VqButtonVariant::primary, connect)};
        return f;  // neither Enter nor Escape
      },
      tag);
}

void showSetOSPassword(const SessionDialogCalls& s, OverlayDialogManager& dm, bool login,
                       std::optional<std::string> osPassword, std::function<void()> onClose) {
  OverlayDialogManager* mgr = &dm;
  auto present = [=](std::string password, bool autoLogin) {
    auto st = std::make_shared<std::pair<std::string, bool>>(std::move(password), autoLogin);
    auto entry = std::make_shared<Gtk::Entry*>(nullptr);
    auto tag = std::make_shared<std::string>();
    auto cancel = [mgr, tag, onClose] {
      mgr->dismissByTag(*tag);
      if (onClose) onClose();
    };
    auto ok = [=] {
      if (*entry) st->first = (*entry)->get_text();
      const auto b = st->first.find_first_not_of(" \t\r\n");
      const std::string pw =
          b == std::string::npos ? "" : st->first.substr(b, st->first.find_last_not_of(" \t\r\n") - b + 1);
      if (s.core) {
        fireSessionCall("sessionPeerOption", s.core->sessionPeerOption(s.sessionId, "os-password", pw));
        fireSessionCall("sessionPeerOption", s.core->sessionPeerOption(s.sessionId, "auto-login", st->second ? "Y" : ""));
        if (login && !pw.empty())
          fireSessionCall("sessionInputOsPassword", s.core->sessionInputOsPassword(s.sessionId, pw));
      }
      mgr->dismissByTag(*tag);
      if (onClose) onClose();
    };
    *tag = mgr->show([=] {
      DialogFrame f;
      f.title = tr("OS Password");
      f.icon = "password";
      auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
      auto pw = passwordField("Password", "Enter your password", "dialog-os-password");
      pw.entry->set_text(st->first);
      *entry = pw.entry;
      Gtk::Entry* e = pw.entry;
      Glib::signal_idle().connect_once([e] { e->grab_focus(); });
      col->pack_start(*pw.box, Gtk::PACK_SHRINK);
      auto* check = Gtk::make_managed<VqCheckRow>(tr("Auto Login"));
      check->set_name("dialog-auto-login");
      check->set_active(st->second);
      check->signal_toggled().connect([st, check] { st->second = check->get_active(); });
      col->pack_start(*check, Gtk::PACK_SHRINK);
      f.content = col;
      f.actions = {dialogButton("Cancel", VqButtonVariant::secondary, cancel),
                   dialogButton("OK", VqButtonVariant::primary, ok)};
      f.onSubmit = ok;
      f.onCancel = cancel;
      return f;
    });
  };
  // A peer option of the session, answered later (empty when unset).
  const auto peerOption = [s](const std::string& key, std::function<void(std::string)> done) {
    s.core->sessionGetOption(s.sessionId, key).then([done](const Result<std::optional<std::string>>& r) {
      done(r ? r->value_or("") : "");
    });
  };
  auto readAutoLogin = [s, present, peerOption](std::string password) {
    if (!s.core) return present(std::move(password), false);
    peerOption("auto-login", [present, password](std::string v) { present(password, !v.empty()); });
  };
  if (osPassword) {
    readAutoLogin(*osPassword);
  } else if (s.core) {
    peerOption("os-password", readAutoLogin);
  } else {
    readAutoLogin("");
  }
}

void showConfirmSwitchSidesDialog(const SessionDialogCalls& s, OverlayDialogManager& dm) {
  OverlayDialogManager* mgr = &dm;
  auto tag = std::make_shared<std::string>();
  auto cancel = [mgr, tag] { mgr->dismissByTag(*tag); };
  auto ok = [=] {
    mgr->dismissByTag(*tag);
    auto close = s.closeConnection;
    if (s.core) {
      s.core->sessionSwitchSides(s.sessionId).then([close](const Status&) {
        if (close) close();
      });
    } else if (close) {
      close();
    }
  };
  *tag = dm.show([=] {
    DialogFrame f;
    f.content = msgboxContent("info", "Switch Sides", "Please confirm if you want to share your desktop?", s.openUrl);
    f.actions = {dialogButton("Cancel", VqButtonVariant::secondary, cancel),
                 dialogButton("OK", VqButtonVariant::primary, ok)};
    f.onSubmit = ok;
    f.onCancel = cancel;
    return f;
  });
}

void showAuditDialog(const SessionDialogCalls& s, OverlayDialogManager& dm) {
  auto note = std::make_shared<std::string>(
      s.core ? coreAnswer({"Session dialogs", "sessionGetLastAuditNote"}, s.core->sessionGetLastAuditNote(s.sessionId))
             : std::string());
  auto view = std::make_shared<Gtk::TextView*>(nullptr);
  OverlayDialogManager* mgr = &dm;
  auto tag = std::make_shared<std::string>();
  auto cancel = [mgr, tag] { mgr->dismissByTag(*tag); };
  auto ok = [=] {
    if (*view) *note = (*view)->get_buffer()->get_text();
    if (s.core) fireSessionCall("sessionSendNote", s.core->sessionSendNote(s.sessionId, *note));  // as typed, not trimmed
    mgr->dismissByTag(*tag);
  };
  *tag = dm.show([=] {
    DialogFrame f;
    f.title = tr("Note");
    auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
    scroll->set_size_request(250, 120);
    scroll->set_shadow_type(Gtk::SHADOW_IN);
    auto* text = Gtk::manage(new Gtk::TextView());
    text->set_name("dialog-note");
    // Said as what it holds, as the dialog's title says.
    text->get_accessible()->set_name(tr("Note"));
    text->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    text->get_buffer()->set_text(*note);
    *view = text;
    // At most 256 characters.
    text->get_buffer()->signal_insert().connect(
        [text](const Gtk::TextBuffer::iterator&, const Glib::ustring&, int) {
          auto buf = text->get_buffer();
          if (buf->get_char_count() > 256) {
            Glib::signal_idle().connect_once([buf] {
              if (buf->get_char_count() > 256) buf->erase(buf->get_iter_at_offset(256), buf->end());
            });
          }
        },
        true);
    scroll->add(*text);
    f.content = scroll;
    f.actions = {dialogButton("Cancel", VqButtonVariant::secondary, cancel),
                 dialogButton("OK", VqButtonVariant::primary, ok)};
    f.onCancel = cancel;  // Enter makes a new line in the note
    return f;
  });
}

// ---- print jobs ----------------------------------------------------------------------------

void showPrinterRequestDialog(const SessionDialogCalls& s, OverlayDialogManager& dm, int jobId,
                              const std::string& path) {
  // The preferences are the core's local options; without a core none is
  // read or stored.
  models::PrinterOptions opts;
  if (s.core) {
    auto printers = models::getPrinterNames(
        coreAnswer({"Session dialogs", "mainGetPrinterNames"}, s.core->mainGetPrinterNames()),
        coreAnswer({"Session dialogs", "mainGetAppNameSync"}, s.core->mainGetAppNameSync()));
    opts = models::PrinterOptions::load(*s.core, std::move(printers));
  }
  struct State {
    std::string mode, chosen;
    bool save = false, dontShow = false;
  };
  auto st = std::make_shared<State>();
  st->mode = opts.action == "selected" ? "selected" : "";  // "dismiss" starts on the default printer
  st->chosen = opts.printerName;
  st->save = s.core && models::printerOption(*s.core, models::PrinterOptions::kDialogSave) == "Y";
  OverlayDialogManager* mgr = &dm;
  auto tag = std::make_shared<std::string>();
  auto apply = [core = s.core](const models::PrinterDialogResult& r) {
    if (!core) return;
    for (const auto& [k, v] : r.stores) models::storePrinterOption(*core, k, v);
  };
  auto ok = [=] {
    const auto r = models::printerDialogOk(st->mode, st->chosen, st->save, st->dontShow);
    if (s.core) fireSessionCall("sessionPrinterResponse", s.core->sessionPrinterResponse(s.sessionId, jobId, path, r.printerName));
    apply(r);
    mgr->dismissByTag(*tag);
  };
  auto cancel = [=] {
    apply(models::printerDialogCancel(st->dontShow));  // nothing is answered: the job is not printed
    mgr->dismissByTag(*tag);
  };
  const auto names = opts.printerNames;
  *tag = dm.show([=] {
    DialogFrame f;
    f.title = tr("Incoming Print Job");
    auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
    auto* tip = Gtk::manage(new Gtk::Label(tr("print-incoming-job-confirm-tip"), Gtk::ALIGN_START));
    tip->set_line_wrap(true);
    col->pack_start(*tip, Gtk::PACK_SHRINK);
    Gtk::RadioButton::Group group;
    auto* def = Gtk::manage(new Gtk::RadioButton(group, tr("use-the-default-printer-tip")));
    def->set_name("printer-mode-default");
    auto* sel = Gtk::manage(new Gtk::RadioButton(group, tr("use-the-selected-printer-tip")));
    sel->set_name("printer-mode-selected");
    (st->mode == "selected" ? sel : def)->set_active(true);
    auto setMode = [=](const std::string& m) {
      if (st->mode == m) return;
      st->mode = m;
      Glib::signal_idle().connect_once([mgr, tag] { mgr->rebuild(*tag); });
    };
    def->signal_toggled().connect([def, setMode] {
      if (def->get_active()) setMode("");
    });
    sel->signal_toggled().connect([sel, setMode] {
      if (sel->get_active()) setMode("selected");
    });
    col->pack_start(*def, Gtk::PACK_SHRINK);
    col->pack_start(*sel, Gtk::PACK_SHRINK);
    auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
    scroll->set_name("printer-list");
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->set_size_request(500, models::printerListHeight(names.size()));
    auto* rows = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    for (const auto& name : names) {
      auto* row = Gtk::manage(new Gtk::EventBox());
      row->set_name("printer-row-" + name);
      row->set_size_request(-1, 30);
      auto* label = Gtk::manage(new Gtk::Label(name, Gtk::ALIGN_START));
      label->set_margin_start(8);
      row->add(*label);
      if (name == st->chosen) {
        row->override_background_color(Gdk::RGBA(st->mode == "selected" ? "rgba(122,28,44,1)" : "rgba(122,28,44,0.5)"));
        label->override_color(Gdk::RGBA("white"));
      }
      row->signal_button_press_event().connect([=](GdkEventButton*) {
        if (st->mode != "selected" || st->chosen == name) return true;
        st->chosen = name;
        Glib::signal_idle().connect_once([mgr, tag] { mgr->rebuild(*tag); });
        return true;
      });
      rows->pack_start(*row, Gtk::PACK_SHRINK);
    }
    scroll->add(*rows);
    col->pack_start(*scroll, Gtk::PACK_SHRINK);
    auto* save = Gtk::make_managed<VqCheckRow>(tr("save-settings-tip"));
    save->set_name("printer-save-settings");
    save->set_active(st->save);
    // A custom client writes its on/off options out in full.
    const bool customClient = s.core && coreAnswer({"Session dialogs", "isCustomClient"}, s.core->isCustomClient());
    save->signal_toggled().connect([st, save, core = s.core, customClient] {
      st->save = save->get_active();
      if (core) {
        models::storePrinterOption(*core, models::PrinterOptions::kDialogSave,
                                   bool2option(models::PrinterOptions::kDialogSave, st->save, customClient));
      }
    });
    col->pack_start(*save, Gtk::PACK_SHRINK);
    auto* dont = Gtk::make_managed<VqCheckRow>(tr("dont-show-again-tip"));
    dont->set_name("printer-dont-show-again");
    dont->set_active(st->dontShow);
    dont->signal_toggled().connect([st, dont] { st->dontShow = dont->get_active(); });
    col->pack_start(*dont, Gtk::PACK_SHRINK);
    f.content = col;
    f.maxWidth = 560;
    f.actions = {dialogButton("OK", VqButtonVariant::primary, ok),
                 dialogButton("Cancel", VqButtonVariant::primary, cancel)};
    f.onSubmit = ok;
    f.onCancel = cancel;
    return f;
  });
}

DialogSessionUi::DialogSessionUi(OverlayDialogManager& dialogs, models::PlatformFFI& ffi,
                                 std::function<void(const std::string&)> closeTab,
                                 std::function<void(const std::string&)> openUrl)
    : dialogs_(dialogs), ffi_(ffi), closeTab_(std::move(closeTab)), openUrl_(std::move(openUrl)) {}


void setDesktopClipboardText(const std::string& text) { Gtk::Clipboard::get()->set_text(text); }

std::vector<models::Rect> desktopScreens() {
  std::vector<models::Rect> out;
  for (const host::Screen& s : host::screens()) {
    out.push_back({s.frame.x, s.frame.y, s.frame.x + s.frame.width, s.frame.y + s.frame.height});
  }
  return out;
}

void DialogSessionUi::showToast(const std::string& text, std::int64_t durMs, bool isError) {
  desktop::showToast(dialogs_.overlay(), text, static_cast<int>(durMs), isError);
}

SessionDialogCalls DialogSessionUi::callsFor(const std::string& sessionId) {
  SessionDialogCalls s;
  s.sessionId = sessionId;
  s.core = std::make_shared<models::BridgeCoreApi>(ffi_);
  auto close = closeTab_;
  s.closeConnection = [close] {
    if (close) close("");
  };
  s.openUrl = openUrl_;
  s.loginDraft = loginDraft_;
  return s;
}

void DialogSessionUi::showMsgBox(const models::MsgBox& box) {
  debugPrint("[Session dialogs] " + box.type + " \"" + box.title + "\"");
  const auto calls = callsFor(box.sessionId);
  if (showInsecureConnectionPrompt(calls, dialogs_, calls.core, box.type, box.title, box.text, box.link))
    return;
  msgBox(calls, dialogs_, box.type, box.title, box.text, box.link, box.onOk, box.reconnect,
         static_cast<int>(box.reconnectTimeout));
}

void DialogSessionUi::showTypedDialog(const models::MsgBox& box) {
  debugPrint("[Session dialogs] " + box.type + " \"" + box.title + "\"");
  const auto calls = callsFor(box.sessionId);
  if (box.type == "wait-uac") {
    showWaitUacDialog(calls, dialogs_, box.type);
  } else if (box.type == "elevation-error") {
    showElevationError(calls, dialogs_, box.type, box.title, box.text);
  } else if (box.type == "on-uac" || box.type == "on-foreground-elevated") {
    showOnBlockDialog(calls, dialogs_, box.type, box.title, box.text);
  } else if (!handleSessionMsgBox(calls, dialogs_, box.type, box.title, box.text, box.link)) {
    showMsgBox(box);
  }
}

void DialogSessionUi::showWindowsSessionChooser(const std::string& sessionId, const std::string& title,
                                                const std::string& text, const std::string& sessionsJson) {
  showWindowsSessionsDialog(callsFor(sessionId), dialogs_, title, text, sessionsJson);
}

void DialogSessionUi::forwardEvent(const std::string& name, const models::Json& event) {
  if (name != "printer_request") return;
  const auto id = event.find("id");
  const auto path = event.find("path");
  if (id == event.end() || !id->is_number_integer() || path == event.end() || !path->is_string()) {
    debugPrint("printer_request: bad event " + event.dump());
    return;
  }
  showPrinterRequestDialog(callsFor(sessionId_),
                           dialogs_, id->get<int>(), path->get<std::string>());
}

void DialogSessionUi::showDialog(const models::DialogRequest& r) {
  auto* dm = &dialogs_;
  auto openUrl = openUrl_;
  dialogs_.show(
      [r, dm, openUrl] {
        DialogFrame f;
        f.content = msgboxContent(r.type, r.title, r.text, openUrl);
        if (r.maxWidth > 0) f.maxWidth = static_cast<int>(r.maxWidth);
        for (const auto& b : r.buttons) {
          VqButton::Options o;
          o.label = tr(b.label);
          o.variant = b.style == "primary" ? theme::VqButtonVariant::primary : theme::VqButtonVariant::secondary;
          o.onPressed = b.onPressed;
          f.actions.push_back(Gtk::manage(new VqButton(o)));
        }
        const std::string tag = r.tag;
        auto onClose = r.onClose;
        f.onCancel = [dm, tag, onClose] {
          dm->dismissByTag(tag);
          if (onClose) onClose();
        };
        return f;
      },
      r.tag);
}

}  // namespace app::desktop
