// The access rights of one peer session, as one set: the host connection
// holds them, the connection-manager messages carry them and the window's
// client record shows them. Header only, so that the UI's models (which link
// none of the core) read the same names.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vexo_common {

// In the order the host announces withheld rights to the peer.
enum class Permission : std::size_t {
  Keyboard,
  Clipboard,
  Audio,
  File,
  Restart,
  Recording,
  BlockInput,
  PrivacyMode,
};
inline constexpr std::size_t kPermissionCount = 8;

inline constexpr std::array<Permission, kPermissionCount> kAllPermissions = {
    Permission::Keyboard, Permission::Clipboard,  Permission::Audio,      Permission::File,
    Permission::Restart,  Permission::Recording,  Permission::BlockInput, Permission::PrivacyMode};

// The name a right goes by in the connection-manager messages and the
// window's record ("keyboard", ..., "block_input", "privacy_mode").
constexpr std::string_view permission_name(Permission p) {
  constexpr std::array<std::string_view, kPermissionCount> kNames = {
      "keyboard", "clipboard", "audio", "file", "restart", "recording", "block_input", "privacy_mode"};
  return kNames[static_cast<std::size_t>(p)];
}

// The host option that grants a right ("enable-keyboard", ...).
constexpr std::string_view permission_option(Permission p) {
  constexpr std::array<std::string_view, kPermissionCount> kOptions = {
      "enable-keyboard",       "enable-clipboard",      "enable-audio",       "enable-file-transfer",
      "enable-remote-restart", "enable-record-session", "enable-block-input", "enable-privacy-mode"};
  return kOptions[static_cast<std::size_t>(p)];
}

// The right of a name; none for any other text.
constexpr std::optional<Permission> permission_from_name(std::string_view name) {
  for (Permission p : kAllPermissions)
    if (permission_name(p) == name) return p;
  return std::nullopt;
}

class Permissions {
 public:
  constexpr Permissions() = default;

  bool has(Permission p) const { return bits_.test(static_cast<std::size_t>(p)); }
  void set(Permission p, bool on = true) { bits_.set(static_cast<std::size_t>(p), on); }
  bool operator==(const Permissions&) const = default;

 private:
  std::bitset<kPermissionCount> bits_;
};

}  // namespace vexo_common
