#include "server/connection/peer_policy.h"

#include "server/connection/connection_policy.h"
#include "vexo_common/config.h"

namespace server::connection {

namespace cfg = vexo_common::config;

namespace {

void apply_bool_option(jqb::OptionMessage::BoolOption v, bool& field) {
  if (v == jqb::OptionMessage::Yes) field = true;
  if (v == jqb::OptionMessage::No) field = false;
}

}  // namespace

PeerPolicy::PeerPolicy(std::optional<jqb::ControlPermissions> control_permissions)
    : control_permissions_(std::move(control_permissions)) {
  for (Permission p : vexo_common::kAllPermissions) permissions_.set(p, allows(std::string(vexo_common::permission_option(p))));
}

bool PeerPolicy::allows(const std::string& key) const { return permission_enabled(key, control_permissions_); }

void PeerPolicy::apply(const jqb::OptionMessage& o) {
  apply_bool_option(o.lock_after_session_end(), options_.lock_after_session_end);
  apply_bool_option(o.show_remote_cursor(), options_.show_remote_cursor);
  apply_bool_option(o.disable_keyboard(), options_.disable_keyboard);
  apply_bool_option(o.show_my_cursor(), options_.show_my_cursor);
  apply_bool_option(o.disable_clipboard(), options_.disable_clipboard);
  apply_bool_option(o.disable_audio(), options_.disable_audio);
  apply_bool_option(o.enable_file_transfer(), options_.enable_file_transfer);
  apply_bool_option(o.follow_remote_cursor(), options_.follow_remote_cursor);
  apply_bool_option(o.follow_remote_window(), options_.follow_remote_window);
}

bool PeerPolicy::clipboard_wanted() const {
  return may(Permission::Clipboard) && !options_.disable_clipboard && may_inject() &&
         cfg::get_buildin_option("one-way-clipboard-redirection") != "Y";
}

bool PeerPolicy::file_clipboard_wanted() const {
  return may(Permission::Clipboard) && !options_.disable_clipboard && may(Permission::File) &&
         options_.enable_file_transfer && cfg::get_buildin_option("one-way-file-transfer") != "Y";
}

std::vector<std::string> PeerPolicy::excluded_desktop_services() const {
  std::vector<std::string> excluded;
  if (!may_inject() && !options_.show_remote_cursor) excluded.emplace_back("mouse_cursor");
  if (!options_.show_remote_cursor) excluded.emplace_back("mouse_pos");
  if (!options_.follow_remote_window) excluded.emplace_back("window_focus");
  if (!clipboard_wanted()) excluded.emplace_back("clipboard");
  if (!file_clipboard_wanted()) excluded.emplace_back("file-clipboard");
  if (!audio_wanted()) excluded.emplace_back("audio");
  return excluded;
}

}  // namespace server::connection
