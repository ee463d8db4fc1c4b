// What the peer may do in its session: the permissions this host grants (its
// options, narrowed by the overrides the rendezvous server sent for this
// connection) and the peer's own session options, with what they decide
// together (input, the clipboards, the sound, the services a desktop
// session starts without).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "message.pb.h"
#include "rendezvous.pb.h"
#include "server/connection/connection_policy.h"
#include "server/features/feature.h"

namespace server::connection {

class PeerPolicy {
 public:
  // The host's permissions, read now under `control_permissions`.
  explicit PeerPolicy(std::optional<jqb::ControlPermissions> control_permissions);

  const std::optional<jqb::ControlPermissions>& control_permissions() const { return control_permissions_; }
  // Whether the permission option `key` ("enable-tunnel", ...) is on.
  bool allows(const std::string& key) const;

  const Permissions& permissions() const { return permissions_; }
  bool may(Permission p) const { return permissions_.has(p); }
  void set(Permission p, bool on) { permissions_.set(p, on); }

  const features::PeerOptions& options() const { return options_; }
  features::PeerOptions& options() { return options_; }
  // The peer's display options of an option message (those it sets).
  void apply(const jqb::OptionMessage& options);

  // The peer's input is applied here.
  bool may_inject() const { return may(Permission::Keyboard) && !options_.disable_keyboard; }
  // The peer gets the host's clipboard, and its file clipboard, under the
  // one-way build options.
  bool clipboard_wanted() const;
  bool file_clipboard_wanted() const;
  // The peer hears the host.
  bool audio_wanted() const { return may(Permission::Audio) && !options_.disable_audio; }
  // The services a desktop session starts without.
  std::vector<std::string> excluded_desktop_services() const;

 private:
  std::optional<jqb::ControlPermissions> control_permissions_;
  Permissions permissions_;
  features::PeerOptions options_;
};

}  // namespace server::connection
