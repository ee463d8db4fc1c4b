#include "server/account/switch_grant.h"

#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/api_request.h"
#include "common/server_address.h"
#include "server_api/replies.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/thread.h"

namespace server::switch_grant {

namespace cfg = vexo_common::config;
using vexo_common::Task;

namespace {

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return vexo_common::password_security::base64_encode(digest, sizeof digest);
}

std::string now_seconds_text() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::to_string(ms < 0 ? 0 : ms / 1000);
}

// The 64-byte secret key of the request, wiped on every way out.
struct KeyCopy {
  std::vector<std::uint8_t> bytes;
  ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::string body_for(const std::string& id, const std::string& verifier, const std::string& timestamp,
                     const KeyCopy& key) {
  std::string message = "switch-grant";
  message += '\0';
  message += id;
  message += '\0';
  message += verifier;
  message += '\0';
  message += timestamp;
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.bytes.data());
  nlohmann::ordered_json body = {{"id", id},
                                 {"signature", vexo_common::password_security::base64_encode(sig, sizeof sig)},
                                 {"switch_code_verifier", verifier},
                                 {"timestamp", timestamp}};
  return body.dump();
}

}  // namespace

std::string switch_code(const std::string& uuid) { return sha256_base64(uuid); }

std::string switch_code_verifier(const std::string& code) {
  std::string input = "switch-grant-verifier";
  input += '\0';
  input += code;
  return sha256_base64(input);
}

Task<void> register_switch_grant(std::string uuid) {
  const std::string api =
      common::get_api_server(cfg::Config::get_option("api-server"), cfg::Config::get_option("custom-rendezvous-server"));
  if (api.empty() || common::is_public_server_url(api)) co_return;
  co_await register_switch_grant_at(api, std::move(uuid));
}

Task<void> register_switch_grant_at(std::string api, std::string uuid) {
  const std::string verifier = switch_code_verifier(switch_code(uuid));
  std::string timestamp = now_seconds_text();
  const std::string id = cfg::Config::get_id();
  KeyCopy key{cfg::Config::get_key_pair().secret_key};
  if (key.bytes.size() != crypto_sign_SECRETKEYBYTES) {
    NV_ERROR(LOG_TARGET, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = api + "/api/switch-grant";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reply = co_await common::post_request(url, body_for(id, verifier, timestamp, key), "");
    if (!reply) {
      NV_ERROR(LOG_TARGET, "Failed to register switch grant: {}", reply.error());
      co_return;
    }
    const auto answer = server_api::replies::read_switch_grant_reply(*reply);
    if (const auto* e = std::get_if<server_api::replies::GrantNotJson>(&answer)) {
      NV_ERROR(LOG_TARGET, "Failed to register switch grant: invalid response: {}", e->error);
      co_return;
    }
    if (std::holds_alternative<server_api::replies::GrantNoAccepted>(answer)) {
      NV_ERROR(LOG_TARGET, "Failed to register switch grant: missing accepted response");
      co_return;
    }
    if (std::holds_alternative<server_api::replies::GrantAccepted>(answer)) co_return;
    const auto server_time = std::get<server_api::replies::GrantRejected>(answer).server_time;
    if (!server_time) {
      NV_ERROR(LOG_TARGET, "Failed to register switch grant: rejected by server");
      co_return;
    }
    if (attempt == 1) {
      NV_ERROR(LOG_TARGET, "Failed to register switch grant after retrying with server time");
      co_return;
    }
    NV_WARN(LOG_TARGET, "Switch grant timestamp rejected, retrying with server time");
    timestamp = std::to_string(*server_time);
  }
}

void spawn_switch_grant(std::string uuid) {
  try {
    vexo_common::run_in_background("switch-grant", [uuid = std::move(uuid)]() mutable {
      boost::asio::io_context io;
      vexo_common::async_util::block_on(io, register_switch_grant(std::move(uuid)));
    });
  } catch (const std::system_error&) {
    NV_ERROR(LOG_TARGET, "failed to spawn thread");
  }
}

}  // namespace server::switch_grant
