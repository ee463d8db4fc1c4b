#include "client/login_trusted.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>

#include "trusted_devices/client.h"
#include "vexo_common/channel.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace client {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
namespace td = trusted_devices;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;

namespace {

// An identity is "<who>/<Base64 of the host key>", where who is the peer ID
// or "direct-ip:" and the address. The peer record is the host's.
struct Parsed {
  std::string host_id;
  td::Issuer issuer;
};

std::optional<Parsed> parse_identity(const std::string& identity) {
  const auto slash = identity.find('/');
  if (slash == std::string::npos) return std::nullopt;
  Parsed p;
  p.issuer.namespace_ = identity.substr(0, slash);
  auto key = ps::base64_decode(std::string_view(identity).substr(slash + 1));
  if (!key || key->size() != 32) return std::nullopt;
  td::Digest k{};
  std::copy(key->begin(), key->end(), k.begin());
  p.issuer.public_key = k;
  constexpr std::string_view kDirect = "direct-ip:";
  p.host_id = p.issuer.namespace_.starts_with(kDirect) ? p.issuer.namespace_.substr(kDirect.size())
                                                        : p.issuer.namespace_;
  return p;
}

asio::thread_pool& credential_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

// The peer record is written off the io loop's thread.
Task<Status> run_store(std::function<Status()> job) {
  auto done = std::make_shared<vexo_common::Channel<Status>>(1);
  asio::post(credential_pool(), [job = std::move(job), done] { done->send(job()); });
  auto out = co_await done->receive();
  if (!out) co_return Err("Trusted-device storage ended abnormally");
  co_return std::move(*out);
}

cfg::LogThrottle& storage_throttle() {
  static cfg::LogThrottle t(std::chrono::seconds(30));
  return t;
}

}  // namespace

Result<std::optional<Bytes>> load_saved_trusted_credential(const std::string& identity) {
  auto p = parse_identity(identity);
  if (!p) return std::optional<Bytes>();
  return td::read_saved_credential(p->host_id, p->issuer);
}

Task<void> store_trusted_device_credential(const jqb::LoginResponse& response, Session session,
                                           TrustedDeviceAttempt& attempt) {
  const SharedLoginContext lc = session.login_context();
  const bool has_identity = attempt.host_identity.has_value();
  const bool allowed = response.enable_trusted_devices() && has_identity;
  attempt.host_allows_trust = allowed;
  auto set_enabled = [&](bool on) { lc->write([on](LoginContext& c) { c.enable_trusted_devices = on; }); };
  if (!has_identity) {
    set_enabled(false);
    co_return;
  }
  if (!response.has_peer_info()) {
    set_enabled(allowed);
    co_return;
  }
  const std::string& token = response.trusted_device_v2_token();
  std::optional<std::string> error;
  if (!attempt.second) {
    if (token.empty()) {
      set_enabled(allowed);
      co_return;
    }
    // An older trusted entry upgraded by the host arrives unasked, but only
    // for a login that carried this device's hardware ID.
    if (!(attempt.trust_requested && response.enable_trusted_devices()))
      error = "Host returned an unsolicited trusted-device credential";
  } else if (token.empty()) {
    error = "Login succeeded, but the host did not remember this device";
  }
  if (!error) {
    auto p = parse_identity(*attempt.host_identity);
    if (!p) {
      error = "Invalid trusted host public key";
    } else {
      const auto& pi = response.peer_info();
      std::function<Status()> job = [p = *p, token = Bytes(token.begin(), token.end()), user = pi.username(),
                                     host = pi.hostname(), platform = pi.platform()] {
        return td::write_saved_credential(token, p.issuer, p.host_id, user, host, platform);
      };
      auto st = co_await run_store(job);
      if (!st) error = st.error();
    }
  }
  if (!error) {
    set_enabled(allowed);
    co_return;
  }
  set_enabled(false);
  const std::string text = "Trusted-device storage: " + *error;
  auto [emit, n] = storage_throttle().tick();
  if (emit) NV_ERROR(td::CLIENT_LOG_TARGET, "{}", cfg::with_repeat_count(text, n));
  session.msgbox("custom-error-trusted-device", "Error", text, "");
}

}  // namespace client
