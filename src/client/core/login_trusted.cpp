#include "client/core/login_trusted.h"

#include <chrono>
#include <functional>

#include "client/core/client_context.h"
#include "trusted_devices/client.h"
#include "vexo_common/channel.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace client {

namespace cfg = vexo_common::config;
namespace td = trusted_devices;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;

namespace {

// The peer record is written off the io loop's thread (a bounded file
// write, under the peer records' lock).
Task<Status> run_store(std::function<Status()> job) {
  auto done = std::make_shared<vexo_common::Channel<Status>>(1);
  vexo_common::run_in_background("trusted-store", [job = std::move(job), done] {
    try {
      done->send(job());
    } catch (...) {
      // Closed without a result: the store ended abnormally.
    }
    done->close();
  });
  auto out = co_await done->receive();
  if (!out) co_return Err("Trusted-device storage ended abnormally");
  co_return std::move(*out);
}

}  // namespace

Result<std::optional<Bytes>> load_saved_trusted_credential(const td::TrustedHostIdentity& identity) {
  return td::read_saved_credential(identity);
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
  if (!attempt.trust_requested) {
    if (token.empty()) {
      set_enabled(allowed);
      co_return;
    }
    // An older trusted entry upgraded by the host arrives unasked, but only
    // for a login that carried this device's hardware ID.
    if (!(attempt.hwid_sent && response.enable_trusted_devices()))
      error = "Host returned an unsolicited trusted-device credential";
  } else if (token.empty()) {
    error = "Login succeeded, but the host did not remember this device";
  }
  if (!error) {
    const auto& pi = response.peer_info();
    std::function<Status()> job = [id = *attempt.host_identity, token = Bytes(token.begin(), token.end()),
                                   user = pi.username(), host = pi.hostname(), platform = pi.platform()] {
      return td::write_saved_credential(token, id.issuer, id.host_id, user, host, platform);
    };
    auto st = co_await run_store(job);
    if (!st) error = st.error();
  }
  if (!error) {
    set_enabled(allowed);
    co_return;
  }
  set_enabled(false);
  const std::string text = "Trusted-device storage: " + *error;
  auto [emit, n] = session.client().trusted_storage_log.tick();
  if (emit) NV_ERROR(td::CLIENT_LOG_TARGET, "{}", cfg::with_repeat_count(text, n));
  session.msgbox("custom-error-trusted-device", "Error", text, "");
}

}  // namespace client
