// The connection manager's client cards: the tags of a connection's kind,
// the tab's label, the card's header, permission board and control panel,
// and the voice call's device menu.
#include "pages/server_page.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/vq/cm_blocks.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

namespace {

using models::Client;
using models::ClientType;
using models::CmButton;
using theme::VqButtonVariant;
using theme::VqType;

}  // namespace

// The kinds of connection a client is, as its card's tags name them (none
// for a plain remote session).
std::vector<std::string> ServerPage::kindTags(const models::Client& client) const {
  std::vector<std::string> tags;
  const auto type = client.type();
  if (type == models::ClientType::terminal) tags.push_back(tr("Terminal"));
  if (type == models::ClientType::file) tags.push_back(tr("Transfer file"));
  if (type == models::ClientType::camera) tags.push_back(tr("View camera"));
  if (!client.portForward.empty()) tags.push_back("Port Forward: " + client.portForward);
  return tags;
}

Gtk::Widget* ServerPage::tabContent(const std::string& key, Gtk::Widget* label) {
  auto* content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  content->set_halign(Gtk::ALIGN_CENTER);
  label->set_tooltip_text(key);
  content->pack_start(*label, Gtk::PACK_SHRINK);
  int id = -1;
  try {
    id = std::stoi(key);
  } catch (const std::exception&) {
  }
  if (auto client = server_.findClient(id)) {
    const int unread = client->unreadChatCount->get();
    if (unread > 0) {
      auto* badge = Gtk::manage(new VqBadge(std::to_string(unread), theme::VqTone::danger));
      badge->set_name("cm-unread-badge");
      content->pack_start(*badge, Gtk::PACK_SHRINK);
    }
  }
  return content;
}

Gtk::Widget* ServerPage::buildCard(const std::shared_ptr<Client>& client) {
  auto* card = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
  card->set_border_width(10);
  card->pack_start(*Gtk::manage(buildHeader(client)), Gtk::PACK_SHRINK);
  if (models::cmShowsPermissionBoard(*client)) card->pack_start(*Gtk::manage(buildBoard(client)), Gtk::PACK_SHRINK);
  card->pack_end(*Gtk::manage(buildPanel(client)), Gtk::PACK_SHRINK);
  return card;
}

Gtk::Widget* ServerPage::buildHeader(const std::shared_ptr<Client>& client) {
  VqCmHeader::Options o;
  o.eyebrow = tr("Incoming connection");
  o.name = client->name;
  o.id = formatID(client->peerId);
  if (!client->authorized) {
    o.status = theme::VqStatus::connecting;
    o.statusText = tr("Request access to your device") + "\u2026";
  } else if (client->disconnected) {
    o.status = theme::VqStatus::offline;
    o.statusText = tr("Disconnected");
  } else {
    o.status = theme::VqStatus::online;
    o.statusText = tr("Connected");
  }
  if (client->authorized) {
    auto* timer = Gtk::manage(new VqLabel(models::formatDurationToTime(seconds_[client->id]), VqType::monoSmall,
                                          paletteOf(*this).panelTextMuted));
    timer->set_name("cm-duration");
    timerLabel_ = timer;
    timerConn_ = client->id;
    o.timer = timer;
  }
  const ClientType type = client->type();
  o.tags = kindTags(*client);
  if (client->authorized && (type == ClientType::remote || type == ClientType::file || type == ClientType::camera)) {
    const bool file = type == ClientType::file;
    const int connId = client->id;
    const std::string peer = client->peerId;
    o.trailing = Gtk::manage(new VqIconButton(
        {.icon = file ? "file_copy" : "chat_bubble_outline",
         .onPressed =
             [this, connId, peer, file] {
               guarded(connId, [this, connId, peer, file] {
                 if (file) {
                   chat_.toggleCMFilePage().detachLogged();
                 } else {
                   chat_.toggleCMChatPage({peer, connId}).detachLogged();
                 }
               });
             },
         .tooltip = tr(file ? "Transfer file" : "Chat")}));
  }
  return Gtk::manage(new VqCmHeader(std::move(o)));
}

Gtk::Widget* ServerPage::buildBoard(const std::shared_ptr<Client>& client) {
  const bool enabled = models::coreText(server_.core().mainGetBuildinOption("enable-perm-change-in-accept-window")) != "N";
  VqPermissionGrid::Options o;
  o.title = tr("Permissions");
  o.onText = tr("ON");
  o.offText = tr("OFF");
  o.editable = enabled;
  const int connId = client->id;
  std::string privacyImpls = models::coreText(server_.core().mainSupportedPrivacyModeImpls());
  if (privacyImpls.empty()) privacyImpls = "[]";
  for (const auto& item : models::cmPermissionItems(*client, privacyImpls)) {
    VqPermission perm;
    perm.icon = item.icon;
    perm.label = tr(item.label);
    perm.enabled = *models::clientPermission(*client, item.name);
    if (enabled) {
      std::weak_ptr<Client> weak = client;
      const std::string name = item.name;
      perm.onChanged = [this, connId, name, weak](bool value) {
        guarded(connId, [this, connId, name, weak, value] {
          server_.core().cmSwitchPermission(connId, name, value).detachLogged();
          if (auto c = weak.lock()) {
            *models::clientPermission(*c, name) = value;
            server_.notifyListeners();
          }
        });
      };
    }
    o.permissions.push_back(std::move(perm));
  }
  return Gtk::manage(new VqPermissionGrid(std::move(o)));
}

Gtk::Widget* ServerPage::buildPanel(const std::shared_ptr<Client>& client) {
  auto* panel = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  panel->set_valign(Gtk::ALIGN_END);
  const int connId = client->id;
  std::weak_ptr<Client> weak = client;
  auto button = [&](const std::string& label, const std::string& icon, VqButtonVariant variant,
                    std::function<void()> action) {
    auto* b = Gtk::manage(new VqButton({.label = tr(label),
                                        .onPressed = [this, connId, action] { guarded(connId, action); },
                                        .icon = icon,
                                        .variant = variant,
                                        .expand = true}));
    b->set_name("cm-button-" + label);
    return b;
  };
  auto accept = [this, weak] {
    if (auto c = weak.lock()) server_.sendLoginResponse(c, true).detachLogged();
  };
  auto elevate = [this, connId] {
    server_.setShowElevation(false);
    server_.core().cmElevatePortable(connId).detachLogged();
  };
  Gtk::Box* row = nullptr;
  auto newRow = [&] {
    row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    row->set_homogeneous(true);
    panel->pack_start(*row, Gtk::PACK_SHRINK);
  };
  for (CmButton b : models::cmPanelButtons(*client, server_)) {
    switch (b) {
      case CmButton::acceptAndElevate: {
        newRow();
        auto* both = button("Accept and Elevate", "security", VqButtonVariant::secondary, [this, accept, elevate] {
          accept();
          elevate();
          server_.minimizeWindow();
        });
        both->set_tooltip_text(tr("accept_and_elevate_btn_tooltip"));
        row->pack_start(*both);
        newRow();
        break;
      }
      case CmButton::accept:
        if (!row) newRow();
        // Admitted, the client needs the owner no more: the window steps
        // aside (its taskbar entry, the window manager's list or the next
        // event that needs the owner brings it back).
        row->pack_start(*button("Accept", "check", VqButtonVariant::primary, [this, accept] {
          accept();
          server_.minimizeWindow();
        }));
        break;
      case CmButton::cancel:
        if (!row) newRow();
        row->pack_start(*button("Cancel", "", VqButtonVariant::secondary,
                                [this, connId] { server_.core().cmCloseConnection(connId).detachLogged(); }));
        break;
      case CmButton::audioInput: {
        newRow();
        auto* audio = Gtk::manage(new VqButton(
            {.label = tr("Audio input"),
             .onPressed =
                 [this, connId] {
                   // The press, for the menu's place and grab once the
                   // devices are known.
                   std::shared_ptr<GdkEvent> press(gtk_get_current_event(), [](GdkEvent* e) {
                     if (e) gdk_event_free(e);
                   });
                   guarded(connId, [this, press] { openAudioInputMenu(press).detachLogged(); });
                 },
             .icon = "call",
             .variant = VqButtonVariant::primary,
             .expand = true}));
        audio->set_name("cm-button-Audio input");
        row->pack_start(*audio);
        break;
      }
      case CmButton::stopVoiceCall:
        row->pack_start(*button("Stop voice call", "call_end", VqButtonVariant::dangerGhost,
                                [this, connId] { server_.core().cmCloseVoiceCall(connId).detachLogged(); }));
        break;
      case CmButton::acceptVoiceCall:
        newRow();
        row->pack_start(*button("Accept", "call", VqButtonVariant::primary, [this, connId] {
          server_.core().cmHandleIncomingVoiceCall(connId, true).detachLogged();
        }));
        break;
      case CmButton::dismissVoiceCall:
        row->pack_start(*button("Dismiss", "phone_disabled", VqButtonVariant::dangerGhost, [this, connId] {
          server_.core().cmHandleIncomingVoiceCall(connId, false).detachLogged();
        }));
        break;
      case CmButton::switchSides:
        newRow();
        row->pack_start(*button("Switch Sides", "reply", VqButtonVariant::secondary,
                                [this, connId] { server_.core().cmSwitchBack(connId).detachLogged(); }));
        break;
      case CmButton::elevate:
        newRow();
        row->pack_start(*button("Elevate", "security", VqButtonVariant::primary, [this, elevate] {
          elevate();
          server_.minimizeWindow();
        }));
        break;
      case CmButton::disconnect:
        newRow();
        row->pack_start(*button("Disconnect", "link_off", VqButtonVariant::dangerGhost,
                                [this, connId] { server_.core().cmCloseConnection(connId).detachLogged(); }));
        break;
      case CmButton::close:
        newRow();
        row->pack_start(*button("Close", "", VqButtonVariant::primary, [this, connId] {
          // Remove the finished card; the last one closes the window.
          auto removed = server_.core().cmRemoveDisconnectedConnection(connId);
          removed.then([this](const Result<void>&) {
            server_.core().cmGetClientsLength().then([this](const Result<std::uint64_t>& n) {
              if (n && *n == 0) server_.closeWindow();
            });
          });
        }));
        break;
    }
  }
  return panel;
}

Task<void> ServerPage::openAudioInputMenu(std::shared_ptr<GdkEvent> press) {
  std::weak_ptr<int> alive = alive_;
  // Where the owner pressed, in the window.
  Glib::RefPtr<Gdk::Window> window = get_toplevel() ? get_toplevel()->get_window() : Glib::RefPtr<Gdk::Window>();
  int px = 0, py = 0;
  double rx = 0, ry = 0;
  if (window && press && gdk_event_get_root_coords(press.get(), &rx, &ry)) {
    int wx = 0, wy = 0;
    window->get_origin(wx, wy);
    px = static_cast<int>(rx) - wx;
    py = static_cast<int>(ry) - wy;
  } else if (window) {
    Gdk::ModifierType mask;
    if (auto seat = get_display()->get_default_seat()) window->get_device_position(seat->get_pointer(), px, py, mask);
  }
  auto info = co_await audioInput_.getDevicesInfo(true, true);
  if (alive.expired()) co_return;
  if (!info) {
    debugPrint("[CM] the sound inputs are unavailable: " + info.error());
    co_return;
  }
  if (info->devices.empty()) {
    auto* parent = dynamic_cast<Gtk::Window*>(get_toplevel());
    noAudioDialog_ = parent ? std::make_unique<Gtk::MessageDialog>(*parent, tr("no_audio_input_device_tip"), false,
                                                                   Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK, true)
                            : std::make_unique<Gtk::MessageDialog>(tr("no_audio_input_device_tip"), false,
                                                                   Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK, true);
    noAudioDialog_->set_title(tr("Prompt"));
    noAudioDialog_->signal_response().connect([this](int) { noAudioDialog_->hide(); });
    noAudioDialog_->show();
    co_return;
  }
  audioMenu_ = std::make_unique<Gtk::Menu>();
  audioMenu_->attach_to_widget(*this);
  // Radio marks on items of their own: a radio group would mark its first
  // item while nothing is stored, and choosing a marked item stores nothing.
  for (const auto& name : info->devices) {
    auto* item = Gtk::manage(new Gtk::CheckMenuItem(name));
    item->set_draw_as_radio(true);
    if (auto* label = dynamic_cast<Gtk::Label*>(item->get_child())) {
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      label->set_max_width_chars(36);
      label->set_xalign(0);
      // A long device name is cut: the whole of it shows as the tooltip.
      item->set_tooltip_text(name);
    }
    item->set_active(name == info->current);
    item->signal_activate().connect([this, name] { audioInput_.setDevice(name, true, true).detachLogged(); });
    audioMenu_->append(*item);
  }
  audioMenu_->show_all();
  if (window) {
    audioMenu_->popup_at_rect(window, Gdk::Rectangle(px, py, 1, 1), Gdk::GRAVITY_NORTH_WEST, Gdk::GRAVITY_NORTH_WEST,
                              press.get());
  } else {
    audioMenu_->popup_at_pointer(press.get());
  }
}

}  // namespace app::desktop
