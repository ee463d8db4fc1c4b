// Logging a view in through the exports of the built libnorvalis.so, for the
// tests that are only its client (dlopen): start a view with a password, read
// its login events, and compute an authenticator's code with liboath (the
// test binary links it). Header only.
#pragma once

#include <liboath/oath.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_client.h"

namespace bridge_test {

// The authenticator's code for the secret `base32`, `steps` steps of 30 s
// from now; "" when the secret does not decode. Call oath_init() first.
inline std::string totp_code(const std::string& base32, int steps = 0) {
  char* secret = nullptr;
  size_t len = 0;
  if (oath_base32_decode(base32.data(), base32.size(), &secret, &len) != OATH_OK) return "";
  char out[8] = {};
  const int rc = oath_totp_generate(secret, len, std::time(nullptr) + steps * 30, 30, 0, 6, out);
  free(secret);
  return rc == OATH_OK ? out : "";
}

// Adds the view `view` of `address` with `password` and starts it; the port
// of its event stream, 0 when the core refused the view.
inline std::int64_t start_view(BridgeClient& core, const std::vector<std::uint8_t>& view, const std::string& address,
                               const std::string& password) {
  auto r = core.sync("wire_session_add_sync", core.bytes(view), core.text(address), false, false, false, false, false,
                     core.text(""), false, core.text(password), false, static_cast<wire_uint_8_list*>(nullptr),
                     core.text(""));
  if (!r.ok) return 0;
  const auto port = core.new_port();
  core.call("wire_session_start", port, core.bytes(view), core.text(address));
  return port;
}

// The next "peer_info" (logged in) or "msgbox" (a question or a refusal)
// event of the view's stream on `port`, within 30 s; an empty object when
// none came. Every message read is added to `seen`, for failure messages.
inline nlohmann::json next_login_event(BridgeClient& core, std::int64_t port, std::string& seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    Value m;
    try {
      m = core.next(port,
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    } catch (const std::runtime_error&) {
      break;
    }
    seen += bridge::describe(m) + "\n";
    const auto& item = m.list().at(1).list();
    if (item.at(0).as<int32_t>() != 0 || item.at(1).text() == "close") continue;
    auto e = nlohmann::json::parse(item.at(1).text(), nullptr, false);
    const auto name = e.is_object() ? e.value("name", "") : "";
    if (name == "peer_info" || name == "msgbox") return e;
  }
  return nlohmann::json::object();
}

}  // namespace bridge_test
