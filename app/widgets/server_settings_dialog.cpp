/*
 * Shows the four server fields in a dialog, saves them, and moves them to and from the clipboard.
 * A ServerDialog is copied into the handlers; the copies share one State and one tag through
 * shared pointers, so what one changes the others see. The actions read the entries into the form
 * and then work on the form, from which a rebuild makes the widgets again. Replies that arrive
 * later look at the open flag before they touch the dialog.
 */
#include "widgets/server_settings_dialog.h"

#include <array>
#include <memory>
#include <utility>

#include "widgets/toast.h"
#include "widgets/vq/vq_components.h"
#include "models/api_server_warning.h"
#include "models/settings_model.h"

namespace app::desktop {

namespace {

struct State {
  // Shared because setServerConfig and importConfig are handed this pointer; the next build reads
  // the fields and errors back from it.
  std::shared_ptr<models::ServerSettingsForm> form = std::make_shared<models::ServerSettingsForm>();
  std::array<Gtk::Entry*, 4> entries{};  // of the current build
  bool inProgress = false;
  std::shared_ptr<bool> open = std::make_shared<bool>(true);
};

// Must run before a rebuild, which fills new entries from the form, or newly typed text is lost.
// An entry not built yet is null and leaves its field as it is.
void readFields(State& st) {
  for (int i = 0; i < 4; ++i) {
    if (st.entries[i]) st.form->fields[i] = st.entries[i]->get_text();
  }
}

models::ServerConfig configOf(const State& st) {
  // The form, the entries and the config use one order: 0 ID server, 1 relay server, 2 API server,
  // 3 key.
  const auto& f = st.form->fields;
  return models::ServerConfig(f[0], f[1], f[2], f[3]);
}

bool signedIn(const std::weak_ptr<models::UserModel>& account) {
  // An account that has gone counts as signed out.
  auto user = account.lock();
  return user && user->isLogin();
}

// What the dialog's actions and its builds share: its state, its tag once
// shown, and what it reaches.
struct ServerDialog {
  std::shared_ptr<State> st;
  // Empty until show() has returned. The handlers hold the pointer and not the text, so they see
  // the tag that is filled in afterwards.
  std::shared_ptr<std::string> tag;
  OverlayDialogManager* mgr;
  CoreApi* core;
  std::weak_ptr<models::UserModel> account;
  std::function<void()> onSaved;

  void toast(const std::string& t, bool err) const { showToast(mgr->overlay(), tr(t), 3000, err); }
  std::function<void(std::string)> logOut() const {
    // Captures copies of the two members and not `this`, as the function is handed on and may be
    // called after this ServerDialog has gone. It does nothing once the account has gone.
    return [account = account, mgr = mgr](std::string apiServer) {
      if (auto user = account.lock()) logOutWaiting(*mgr, *user, std::move(apiServer));
    };
  }
  void close() const {
    *st->open = false;
    mgr->dismissByTag(*tag);
  }
};

void submitServerSettings(const ServerDialog& d) {
  const auto& st = d.st;
  // One save at a time: a second press while one is under way does nothing.
  if (st->inProgress) return;
  readFields(*st);
  st->inProgress = true;
  d.mgr->rebuild(*d.tag);
  std::weak_ptr<bool> open = st->open;
  models::setServerConfig(*d.core, configOf(*st), st->form, false, signedIn(d.account), d.logOut())
      .then([d, open](const Result<bool>& r) {
        if (open.expired() || !*open.lock()) return;
        // Reset before the rebuild below, or the bar would stay and further presses of OK would be
        // ignored.
        d.st->inProgress = false;
        // A failed call and a result of false are treated alike: the dialog stays open and is
        // rebuilt with the form's errors.
        if (r && *r) {
          d.close();
          d.toast("Successful", false);
          if (d.onSaved) d.onSaved();
        } else {
          d.toast("Failed", true);
          d.mgr->rebuild(*d.tag);
        }
      });
}

void importServerSettings(const ServerDialog& d) {
  // Typed text goes into the form first, since the rebuild after the import would otherwise bring
  // back older values.
  readFields(*d.st);
  auto clipboard = Gtk::Clipboard::get();
  std::weak_ptr<bool> open = d.st->open;
  // The clipboard answers later, when the dialog may be closed, so the flag is tested here and
  // once more after the import.
  clipboard->request_text([d, open](const Glib::ustring& text) {
    if (open.expired() || !*open.lock()) return;
    auto imported = models::importConfig(*d.core, d.st->form, text, signedIn(d.account), d.logOut());
    imported.then([d, open](const Result<models::ImportOutcome>& r) {
      if (open.expired() || !*open.lock() || !r) return;
      // The toast's untranslated text doubles as the status: exactly this text means success and
      // any other is shown as an error, so it must stay equal to the one importConfig gives.
      const bool failed = r->toast != "Import server configuration successfully";
      d.toast(r->toast, failed);
      d.mgr->rebuild(*d.tag);
    });
  });
}

// Copies what stands in the fields now, saved or not.
void exportServerSettings(const ServerDialog& d) {
  readFields(*d.st);
  Gtk::Clipboard::get()->set_text(configOf(*d.st).encode());
  d.toast("Export server configuration successfully", false);
}

// The import and export buttons above the fields.
Gtk::Widget* serverToolButtons(const ServerDialog& d) {
  auto* tools = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  for (int i = 0; i < 2; ++i) {
    VqIconButton::Options o;
    o.icon = i == 0 ? "content_paste" : "content_copy";
    o.tooltip = tr(i == 0 ? "Import server config" : "Export Server Config");
    o.onPressed = i == 0 ? std::function<void()>([d] { importServerSettings(d); })
                         : std::function<void()>([d] { exportServerSettings(d); });
    auto* b = Gtk::manage(new VqIconButton(o));
    b->set_name(i == 0 ? "server-import" : "server-export");
    tools->pack_start(*b, Gtk::PACK_SHRINK);
  }
  return tools;
}

// Under the API server's field: the address the requests go to, and the
// warning for plain HTTP.
void addApiServerNotes(const ServerDialog& d, Gtk::Box& col, Gtk::Entry* e) {
  // Plain HTTP to another machine: the login would travel unencrypted. The
  // core says where the fields lead, as it would send it (it turns a typed
  // "http://" into https); a failure to say hides the hint and is logged once
  // for the dialog.
  auto* warn = Gtk::manage(new VqTintedLabel("", &theme::VqPalette::warning));
  warn->set_name("server-api-warning");
  warn->set_xalign(0);
  warn->set_line_wrap(true);
  warn->set_no_show_all(true);
  // The connections below copy this lambda; the shared flag lets the copies log one failure
  // between them. std::exchange returns the old value, so the first failure gets false and is
  // logged, and later ones get true.
  auto update = [warn, core = d.core, id = d.st->entries[0], api = e, reported = std::make_shared<bool>(false)] {
    std::string error;
    const auto resolved = models::coreResolvedApiServer(*core, api->get_text(), id->get_text(), &error);
    if (!resolved && !std::exchange(*reported, true)) debugPrint(error + " (while resolving the API server warning)");
    const auto key = models::apiServerWarningKey(resolved, api->get_text());
    warn->set_text(key ? tr(*key) : "");
    warn->set_visible(key.has_value());
  };
  // The address the requests go to, when the core does not use the
  // typed one as it stands (plain http, the plain-HTTP port).
  auto* used = Gtk::manage(new Gtk::Label("", Gtk::ALIGN_START));
  used->set_name("server-api-used");
  used->set_line_wrap(true);
  used->set_xalign(0);
  used->set_selectable(true);
  used->set_no_show_all(true);
  // Read once per build; showUsed keeps the answer and does not ask again on each keystroke.
  const bool allow21114 = models::settingsBuildinOption(*d.core, "allow-https-21114") == "Y";
  auto showUsed = [used, id = d.st->entries[0], api = e, allow21114] {
    const std::string text =
        models::apiServerUseText(api->get_text(), models::apiServerUse(api->get_text(), id->get_text(), allow21114));
    used->set_text(text);
    if (auto acc = used->get_accessible()) acc->set_name(text);
    used->set_visible(!text.empty());
  };
  // The entries got their text before these handlers were connected, so both notes are worked out
  // once by hand. Each note depends on the ID server as well as the API server, hence the four
  // connections.
  update();
  showUsed();
  d.st->entries[0]->signal_changed().connect(update);
  e->signal_changed().connect(update);
  d.st->entries[0]->signal_changed().connect(showUsed);
  e->signal_changed().connect(showUsed);
  col.pack_start(*used, Gtk::PACK_SHRINK);
  col.pack_start(*warn, Gtk::PACK_SHRINK);
}

// The field `i` (ID server, relay server, API server, key) with its label,
// and its error from the last check.
void addServerField(const ServerDialog& d, Gtk::Box& col, int i) {
  const char* labels[] = {"ID Server", "Relay Server", "API Server", "Key"};
  const char* names[] = {"server-id", "server-relay", "server-api", "server-key"};
  const auto& st = d.st;
  const std::string label = i == 3 ? "Key" : tr(labels[i]);
  col.pack_start(*Gtk::manage(new Gtk::Label(label, Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
  auto* e = Gtk::manage(new Gtk::Entry());
  e->set_name(names[i]);
  // Said by the label above it (a placeholder goes once typed over).
  e->get_accessible()->set_name(label);
  e->set_text(st->form->fields[i]);
  // Addresses and keys: no completions or spelling help from input methods.
  e->set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  if (i < 2) e->set_placeholder_text("server.example.com");
  if (i == 3) e->set_placeholder_text("NorValis (" + tr("Default") + ")");
  st->entries[i] = e;
  col.pack_start(*e, Gtk::PACK_SHRINK);
  if (i == 2) addApiServerNotes(d, col, e);
  // The three addresses can show an error; the key has no error line.
  if (i < 3 && !st->form->errors[i].empty()) {
    col.pack_start(*dialogErrorLabel(std::string(names[i]) + "-error", tr(st->form->errors[i])), Gtk::PACK_SHRINK);
  }
}

DialogFrame serverSettingsFrame(const ServerDialog& d) {
  DialogFrame f;
  f.title = tr("ID/Relay Server");
  auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  col->pack_start(*serverToolButtons(d), Gtk::PACK_SHRINK);
  // The order matters: field 2 ties its notes to entries[0], which must already be this build's
  // entry.
  for (int i = 0; i < 4; ++i) addServerField(d, *col, i);
  if (d.st->inProgress) {
    auto* bar = Gtk::manage(new Gtk::ProgressBar());
    bar->pulse();
    col->pack_start(*bar, Gtk::PACK_SHRINK);
  }
  Glib::signal_idle().connect_once([e = d.st->entries[0]] { e->grab_focus(); });
  f.content = col;
  auto close = [d] { d.close(); };
  VqButton::Options cancel;
  cancel.label = tr("Cancel");
  cancel.variant = theme::VqButtonVariant::secondary;
  cancel.onPressed = close;
  VqButton::Options ok;
  ok.label = tr("OK");
  ok.onPressed = [d] { submitServerSettings(d); };
  auto* okButton = Gtk::manage(new VqButton(ok));
  okButton->set_name("dialog-button-OK");
  f.actions = {Gtk::manage(new VqButton(cancel)), okButton};
  f.onCancel = close;
  return f;
}

}  // namespace

// Puts up the waiting dialog before the logout starts and takes it down on success and failure
// alike. The token tells whether the manager still exists when the reply comes; without that test
// `mgr` could point at nothing.
void logOutWaiting(OverlayDialogManager& dm, models::UserModel& user, std::optional<std::string> apiServer) {
  const std::string tag = dm.showLoading("Waiting");
  OverlayDialogManager* mgr = &dm;
  std::weak_ptr<bool> alive = dm.aliveToken();
  user.logOut(std::move(apiServer)).then([mgr, alive, tag](const Result<void>&) {
    if (!alive.expired()) mgr->dismissByTag(tag);
  });
}

std::string showServerSettingsWithValue(const models::ServerConfig& config, OverlayDialogManager& dm,
                                        CoreApi& core, std::weak_ptr<models::UserModel> account,
                                        std::function<void()> onSaved) {
  ServerDialog d{std::make_shared<State>(), std::make_shared<std::string>(), &dm, &core, std::move(account),
                 std::move(onSaved)};
  // Must follow the same order as configOf, or values would be saved under another field.
  d.st->form->fields = {config.idServer, config.relayServer, config.apiServer, config.key};
  *d.tag = dm.show([d] { return serverSettingsFrame(d); });
  // The caller gets the same tag that the handlers use to rebuild and dismiss the dialog.
  return *d.tag;
}

}  // namespace app::desktop
