#pragma once
// The login a peer window's tab starts with (password, login method,
// connection token, shared-password and relay flags), as the file-transfer,
// port-forward and terminal windows read it from their start map or from
// another window's call, and hand it on to the session they start.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "models/model.h"

namespace app::desktop {

// A field of an argument map; a field of another type counts as missing.
inline std::optional<std::string> argText(const nlohmann::json& j, const char* k) {
  auto v = j.find(k);
  return v != j.end() && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}
inline std::optional<bool> argFlag(const nlohmann::json& j, const char* k) {
  auto v = j.find(k);
  return v != j.end() && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}
inline std::optional<int> argInt(const nlohmann::json& j, const char* k) {
  auto v = j.find(k);
  return v != j.end() && v->is_number_integer() ? std::optional<int>(v->get<int>()) : std::nullopt;
}

// Reads "password", "loginMethod" (empty when missing), "connToken",
// "isSharedPassword" and "forceRelay" of the object `j` into a page's
// arguments `a`.
template <class Args>
void readPeerLogin(const nlohmann::json& j, Args& a) {
  a.password = argText(j, "password");
  a.loginMethod = argText(j, "loginMethod").value_or("");
  a.connToken = argText(j, "connToken");
  a.isSharedPassword = argFlag(j, "isSharedPassword");
  a.forceRelay = argFlag(j, "forceRelay");
}

// The login of a page's arguments `a` onto the session's start arguments.
template <class Args>
void copyPeerLogin(const Args& a, models::StartArgs& sa) {
  sa.password = a.password;
  sa.loginMethod = a.loginMethod;
  sa.connToken = a.connToken;
  sa.forceRelay = a.forceRelay;
  sa.isSharedPassword = a.isSharedPassword;
}

}  // namespace app::desktop
