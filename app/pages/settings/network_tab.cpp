#include "pages/settings/network_tab.h"

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "models/server_config.h"
#include "widgets/dialog.h"
#include "widgets/server_settings_dialog.h"
#include "widgets/setting_widgets.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/window_account.h"

namespace app::desktop {

using theme::VqType;

Gtk::Widget* NetworkSettingsTab::networkRow(const std::string& icon, const std::string& titleKey,
                                            const std::string& helpKey, Gtk::Widget* trailing,
                                            std::function<void()> onTap) {
  auto* tile = Gtk::make_managed<VqInteractive>(VqInteractive::Options{onTap, {}, 10, bool(onTap), tr(titleKey)});
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  row->set_margin_start(16);
  row->set_margin_end(16);
  row->set_margin_top(8);
  row->set_margin_bottom(8);
  // The row's texts and glyphs take their window's palette once there, and
  // again at every switch of the theme.
  row->pack_start(*Gtk::make_managed<VqPaletteIcon>(icon, 20, &theme::VqPalette::accentText), false, false);
  auto* title = Gtk::make_managed<VqPaletteLabel>(tr(titleKey), VqType::body.withSize(15), &theme::VqPalette::text);
  title->set_xalign(0);
  row->pack_start(*title, false, false);
  if (!helpKey.empty()) {
    auto* help = Gtk::make_managed<VqPaletteIcon>("help_outline", 14, &theme::VqPalette::textMuted);
    help->set_tooltip_text(helpKey);
    title->set_tooltip_text(helpKey);
    row->pack_start(*help, false, false);
  }
  row->pack_start(*Gtk::make_managed<Gtk::Box>(), true, true);
  if (trailing) {
    // A control at the row's end is said by the row's title.
    if (auto acc = trailing->get_accessible()) acc->set_name(tr(titleKey));
    row->pack_start(*trailing, false, false);
  }
  tile->add(*row);
  return tile;
}

Gtk::Widget* NetworkSettingsTab::build() {
  Gtk::Box* list = nullptr;
  auto* page = settingsScrollingList(list);
  if (!ctx_.calls) return page;
  if (!networkLockRead_) {
    networkLocked_ = models::settingsFlag("main_is_installed", ctx_.calls->mainIsInstalled());
    networkLockRead_ = true;
  }
  const bool locked = networkLocked_;
  if (locked) {
    std::weak_ptr<bool> alive = ctx_.alive;
    list->pack_start(*settingsLockBanner(ctx_, "Unlock Network Settings", [this, alive] {
      if (alive.expired()) return;
      networkLocked_ = false;
      ctx_.host.rebuildLater(SettingsTabKey::network);
    }), false, false);
  }
  const auto hidden = [this](const char* key) { return models::settingsBuildinOption(*ctx_.calls, key) == "Y"; };
  const auto rows = models::networkRows(hidden("hide-server-settings"), hidden("hide-proxy-settings"),
                                        hidden("hide-websocket-settings"));
  if (rows.empty()) return page;
  auto* card = Gtk::make_managed<SettingCard>("Network");
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  body->set_sensitive(!locked);
  card->add(*body);
  std::weak_ptr<bool> alive = ctx_.alive;
  const auto divider = [](Gtk::Box& box) {
    auto* d = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
    d->set_margin_start(16);
    d->set_margin_end(16);
    box.pack_start(*d, false, false);
  };
  const auto rebuild = [this] { ctx_.host.rebuildLater(SettingsTabKey::network); };
  // A switch on a device option; inert while locked or fixed.
  const auto optionSwitch = [this, locked, rebuild](const std::string& key, std::function<void(bool)> store) {
    std::function<void(bool)> changed;
    if (!locked && !models::optionFixed(*ctx_.calls, key)) {
      changed = [store, rebuild](bool v) {
        store(v);
        rebuild();
      };
    }
    // Named by its row (networkRow).
    return Gtk::make_managed<VqSwitch>(mainGetBoolOptionSync(*ctx_.calls, key), changed);
  };
  for (auto r : rows) {
    switch (r) {
      case models::NetworkRow::divider: divider(*body); break;
      case models::NetworkRow::server:
        body->pack_start(*networkRow("dns", "ID/Relay Server", "", nullptr, [this, alive, rebuild] {
          if (!alive.expired()) showServerSettings(rebuild);
        }), false, false);
        break;
      case models::NetworkRow::proxy:
        body->pack_start(*networkRow("network_wifi", "Socks5/Http(s) Proxy", "", nullptr, [this, alive] {
          if (!alive.expired()) changeSocks5Proxy();
        }), false, false);
        break;
      case models::NetworkRow::websocket: {
        auto* sw = optionSwitch("allow-websocket", [this](bool v) {
          mainSetBoolOption(*ctx_.calls, "allow-websocket", v).detachLogged();
        });
        body->pack_start(*networkRow("public", "Use WebSocket",
                                     tr("websocket_tip") + "\n\n" + tr("server-oss-not-support-tip"), sw, {}),
                         false, false);
        break;
      }
    }
  }
  // The private-server rows, once the core says which server is in use.
  auto* privateRows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  body->pack_start(*privateRows, false, false);
  const bool outgoingOnly = [&] {
    auto f = ctx_.registry ? ctx_.registry->tryFind<models::MainBuildFlags>() : nullptr;
    return f && f->outgoingOnly;
  }();
  ctx_.calls->mainIsUsingPublicServer().then([this, alive, privateRows, optionSwitch, divider, outgoingOnly](
                                             const Result<bool>& isPublic) {
    if (alive.expired()) return;
    if (!isPublic) return debugPrint("public server check failed: " + isPublic.error());
    if (*isPublic) return;
    divider(*privateRows);
    auto* tls = optionSwitch("allow-insecure-tls-fallback", [this](bool v) {
      mainSetBoolOption(*ctx_.calls, "allow-insecure-tls-fallback", v).detachLogged();
    });
    privateRows->pack_start(*networkRow("no_encryption", "Allow insecure TLS fallback",
                                        tr("allow-insecure-tls-fallback-tip"), tls, {}),
                            false, false);
    if (!outgoingOnly) {
      divider(*privateRows);
      auto* udp = optionSwitch("disable-udp", [this](bool v) {
        ctx_.calls->mainSetOption("disable-udp", v ? "Y" : "N").detachLogged();
      });
      udp->setValue(ctx_.calls->mainGetOptionSync("disable-udp").value_or("") == "Y");
      privateRows->pack_start(*networkRow("network_wifi", "Disable UDP",
                                          tr("disable-udp-tip") + "\n\n" + tr("server-oss-not-support-tip"), udp, {}),
                              false, false);
    }
    privateRows->show_all();
    restyleTree(*privateRows);
  });
  list->pack_start(*card, false, false);
  return page;
}

void NetworkSettingsTab::showServerSettings(std::function<void()> onSaved) {
  auto core = ctx_.registry ? ctx_.registry->tryFind<CoreApi>() : nullptr;
  if (!core) return debugPrint("the server dialog has no core");
  std::weak_ptr<bool> alive = ctx_.alive;
  ctx_.calls->mainGetOptions().then([this, alive, core, onSaved](const Result<std::string>& text) {
    if (alive.expired()) return;
    nlohmann::json options = nlohmann::json::object();
    if (text) {
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_object()) {
        options = std::move(parsed);
      } else {
        debugPrint("Invalid server config: not a JSON object");
      }
    } else {
      debugPrint("Invalid server config: " + text.error());
    }
    const auto get = [&](const char* key) {
      auto it = options.find(key);
      return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    models::ServerConfig config(get("custom-rendezvous-server"), get("relay-server"), get("api-server"), get("key"));
    // The window's user, who is signed out when the dialog changes the API server.
    std::shared_ptr<models::UserModel> user;
    if (ctx_.account) user = std::shared_ptr<models::UserModel>(ctx_.account, &ctx_.account->user);
    showServerSettingsWithValue(config, *ctx_.dialogs, *core, user, onSaved);
  });
}

void NetworkSettingsTab::changeSocks5Proxy() {
  std::weak_ptr<bool> alive = ctx_.alive;
  ctx_.calls->mainGetSocks().then([this, alive](const Result<std::vector<std::string>>& stored) {
    if (alive.expired()) return;
    std::vector<std::string> values = stored && stored->size() == 3 ? *stored : std::vector<std::string>(3);
    const bool fixed = models::optionFixed(*ctx_.calls, "proxy-url");
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(8);
    grid->set_column_spacing(10);
    grid->set_size_request(500, -1);
    std::array<Gtk::Entry*, 3> fields{};
    const char* labels[] = {"Server", "Username", "Password"};
    auto* error = Gtk::make_managed<Gtk::Label>();
    error->set_xalign(0);
    error->set_no_show_all(true);
    for (int i = 0; i < 3; ++i) {
      auto* label = Gtk::make_managed<Gtk::Label>(tr(labels[i]) + (i == 0 ? "" : ":"));
      label->set_xalign(1);
      label->set_size_request(140, -1);
      Gtk::Widget* said = label;
      if (i == 0) {
        // The server's help: what a proxy address without a scheme means.
        auto* withHelp = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
        label->set_size_request(-1, -1);
        withHelp->set_size_request(140, -1);
        auto* help = Gtk::make_managed<VqPaletteIcon>("help_outline", 16, &theme::VqPalette::textMuted);
        help->set_tooltip_text(tr("default_proxy_tip"));
        label->set_tooltip_text(tr("default_proxy_tip"));
        withHelp->pack_start(*label, true, true);
        withHelp->pack_start(*help, false, false);
        said = withHelp;
      }
      fields[i] = Gtk::make_managed<Gtk::Entry>();
      fields[i]->set_text(values[i]);
      fields[i]->set_hexpand(true);
      fields[i]->set_sensitive(!fixed);
      fields[i]->set_name(std::string("proxy-") + labels[i]);
      if (auto acc = fields[i]->get_accessible()) acc->set_name(tr(labels[i]));
      grid->attach(*said, 0, i * 2, 1, 1);
      grid->attach(*fields[i], 1, i * 2, 1, 1);
    }
    grid->attach(*error, 1, 1, 1, 1);
    fields[2]->set_visibility(false);
    fields[2]->set_max_length(128);
    // A crossed-out eye while the password is hidden, an open one while shown.
    const auto eye = [](Gtk::Entry& field) {
      field.set_icon_from_icon_name(field.get_visibility() ? "view-reveal-symbolic" : "view-conceal-symbolic",
                                    Gtk::ENTRY_ICON_SECONDARY);
    };
    eye(*fields[2]);
    fields[2]->signal_icon_press().connect([field = fields[2], eye](Gtk::EntryIconPosition, const GdkEventButton*) {
      field->set_visibility(!field->get_visibility());
      eye(*field);
    });
    auto* busy = Gtk::make_managed<Gtk::ProgressBar>();
    busy->set_no_show_all(true);
    busy->set_margin_top(8);
    grid->attach(*busy, 1, 6, 1, 1);

    auto tag = std::make_shared<std::string>();
    OverlayDialogManager* dm = ctx_.dialogs;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    auto submit = [this, alive, fields, error, busy, close] {
      if (alive.expired()) return;
      error->hide();
      busy->show();
      busy->pulse();
      const std::string server = models::trimmed(std::string(fields[0]->get_text()));
      const std::string user = models::trimmed(std::string(fields[1]->get_text()));
      const std::string password = models::trimmed(std::string(fields[2]->get_text()));
      auto store = [this, alive, server, user, password, close] {
        ctx_.calls->mainSetSocks(server, user, password).then([alive, close](const Result<void>&) {
          if (!alive.expired()) close();
        });
      };
      if (server.empty()) return store();
      ctx_.calls->mainTestIfValidServer(models::proxyServerToCheck(server), false)
          .then([alive, error, busy, store](const Result<std::string>& answer) {
            if (alive.expired()) return;
            const std::string reason = answer ? *answer : answer.error();
            if (reason.empty()) return store();
            busy->hide();
            error->set_text(tr(reason));
            error->show();
          });
    };
    *tag = ctx_.dialogs->show([grid, fixed, close, submit] {
      DialogFrame f;
      f.title = "Socks5/Http(s) Proxy";
      f.content = grid;
      f.minWidth = 500;
      f.maxWidth = 700;
      f.actions.push_back(dialogButton("Cancel", theme::VqButtonVariant::secondary, close));
      if (!fixed) {
        f.actions.push_back(dialogButton("OK", theme::VqButtonVariant::primary, submit));
        f.onSubmit = submit;
      }
      f.onCancel = close;
      return f;
    });
    fields[0]->grab_focus();
  });
}

}  // namespace app::desktop
