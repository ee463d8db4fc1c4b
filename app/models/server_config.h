// The four server settings (ID server, relay server, API server, key), their
// checks and storage, and the one-line server configuration text that users
// copy between installations: the compact JSON object, URL-safe Base64 with
// padding, characters reversed.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/peer_core.h"

namespace app::models {

struct ServerConfig {
  std::string idServer, relayServer, apiServer, key;

  // Each value trimmed of surrounding white space.
  ServerConfig(std::string id = "", std::string relay = "", std::string api = "", std::string key = "");

  std::string encode() const;
  // Reads a plain JSON object or the encoded text (standard or URL-safe
  // alphabet, padding optional); no trimming. Error text on failure.
  static Result<ServerConfig> decode(const std::string& text);
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// The dialog's error texts (ID, relay, API) and the field texts (ID, relay,
// API, key) that a check may rewrite.
struct ServerSettingsForm {
  std::array<std::string, 4> fields;
  std::array<std::string, 3> errors;
};

// Cleans the values (trim, one trailing "/" dropped), checks the ID and relay
// addresses with the core and the API address by its scheme, and stores the
// four options in order; answers whether they were stored. The form's error
// texts are rewritten by the checks that run; with `setFields` its fields
// show the cleaned values. `logOut` is called with the old API server when
// the effective one changed while a user is logged in.
Task<bool> setServerConfig(CoreApi& core, ServerConfig config, std::shared_ptr<ServerSettingsForm> form,
                           bool setFields, bool loggedIn, std::function<void(std::string)> logOut = {});

// What an import of clipboard text did. The toast: "Clipboard is empty",
// "Invalid server configuration" or, after the store (as setServerConfig,
// with `logOut`), "Import server configuration successfully" / "Invalid
// server configuration".
struct ImportOutcome {
  std::optional<ServerConfig> config;  // decoded, when the text was readable
  std::string toast;
};
Task<ImportOutcome> importConfig(CoreApi& core, std::shared_ptr<ServerSettingsForm> form, std::string text,
                                 bool loggedIn, std::function<void(std::string)> logOut = {});

}  // namespace app::models
