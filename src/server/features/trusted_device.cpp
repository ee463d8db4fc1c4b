#include "server/features/trusted_device.h"

#include <functional>

#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/one_shot.h"

namespace server::features {

namespace cfg = vexo_common::config;
namespace td = trusted_devices;
using vexo_common::Task;

namespace {

constexpr const char* kTrustedDeviceLogTarget = "libnorvalis::trusted_devices::host";

// Runs a trusted-device job on the kit's background threads; file reads,
// unsealing and hashing never run on the connection's thread. The result
// comes back as a one-shot, so a job that ends after the connection is gone
// finds no waiter.
// (The job is passed as a named std::function, as the host's other blocking
// jobs are: under GCC 12 a temporary lambda argument of this coroutine was
// destroyed twice.)
template <class T>
Task<td::Outcome<T>> run_blocking(std::function<td::Outcome<T>()> job) {
  auto done = vexo_common::in_background("trusted-device", std::move(job));
  auto out = co_await done.get();
  if (!out) co_return td::Outcome<T>(td::Failure{"Trusted-device job ended abnormally", false});
  co_return std::move(*out);
}

}  // namespace

Task<void> TrustedDeviceFeature::send_error(std::string text) {
  jqb::Message msg;
  auto* res = msg.mutable_login_response();
  res->set_error(std::move(text));
  res->set_enable_trusted_devices(false);
  res->set_trusted_device_v2_supported(pending() && host_.login_request().trusted_device_v2_supported());
  co_await host_.send(msg);
}

Task<TrustedDeviceFeature::PasswordStep> TrustedDeviceFeature::after_password(bool runs, std::string token,
                                                                              const jqb::Hash& hash) {
  state_.reset();
  if (!runs) co_return PasswordStep{};
  const jqb::LoginRequest& req = host_.login_request();
  auto login = td::prepare_trusted_device_login(req.password(), hash.salt(), hash.challenge(), token, req.hwid(),
                                                req.my_id(), req.my_name(), req.my_platform(),
                                                req.trusted_device_v2_supported());
  std::fill(token.begin(), token.end(), '\0');
  std::function<td::Outcome<std::optional<td::PasswordPass>>()> check = [login] {
    return td::check_trusted_device_password(login);
  };
  auto pass = co_await run_blocking(check);
  if (!pass.ok()) {
    if (pass.failure().authority_unavailable) {
      td::log_authority_unavailable(pass.failure().text);
      co_return PasswordStep{};
    }
    co_await send_error(pass.failure().text);
    co_return PasswordStep{false};
  }
  if (!pass.value()) co_return PasswordStep{};  // trusted devices not usable here

  const td::Digest scope = pass.value()->settings.scope;
  std::function<td::Outcome<td::Lookup>()> lookup = [scope, login] {
    return td::lookup_trusted_device(scope, login.verifier, login.legacy_key, login.device);
  };
  auto found = co_await run_blocking(lookup);
  if (!found.ok()) {
    if (found.failure().authority_unavailable) {
      td::log_authority_unavailable(found.failure().text);
      co_return PasswordStep{};
    }
    co_await send_error(found.failure().text);
    co_return PasswordStep{false};
  }
  auto state = std::make_shared<TrustedDeviceLoginState>();
  state->login = std::move(login);
  state->lookup = found.value();
  state->issue = found.value().outcome == td::TrustedDeviceOutcome::TrustedByLegacyKey && state->login.v2_supported;
  PasswordStep step;
  if (found.value().outcome != td::TrustedDeviceOutcome::NotTrusted) {
    step.known_device = true;
    NV_INFO(kTrustedDeviceLogTarget, "#{} Known device; the second factor is skipped", host_.conn_id());
  }
  state_ = std::move(state);
  co_return step;
}

void TrustedDeviceFeature::code_accepted(bool trust_this_device) {
  if (state_) state_->issue = trust_this_device;
}

Task<void> TrustedDeviceFeature::send_second_factor_request(std::string error) {
  jqb::Message msg;
  auto* res = msg.mutable_login_response();
  res->set_error(std::move(error));
  res->set_enable_trusted_devices(static_cast<bool>(state_));
  res->set_trusted_device_v2_supported(state_ && host_.login_request().trusted_device_v2_supported());
  co_await host_.send(msg);
}

Task<bool> TrustedDeviceFeature::confirm(bool code_passed) {
  if (!state_) co_return true;
  auto st = state_;
  std::function<td::Outcome<std::monostate>()> job = [st] {
    return td::confirm_trusted_device(st->lookup.outcome, st->lookup.binding, st->login.verifier,
                                      st->login.legacy_key, st->login.device);
  };
  auto done = co_await run_blocking(job);
  if (done.ok()) co_return true;
  if (done.failure().authority_unavailable && code_passed) {
    td::log_authority_unavailable(done.failure().text);
    state_.reset();
    co_return true;
  }
  state_.reset();
  co_await send_error(done.failure().text);
  co_await host_.end_session(td::CLOSE_CONFIRM_FAILED);
  co_return false;
}

Task<bool> TrustedDeviceFeature::enroll(jqb::LoginResponse& res, bool code_passed) {
  auto st = std::move(state_);
  state_.reset();
  if (!st || !res.error().empty() || !res.has_peer_info()) co_return true;
  res.set_enable_trusted_devices(true);
  const jqb::LoginRequest& req = host_.login_request();
  const bool v2 = req.trusted_device_v2_supported();
  if (!st->issue) {
    res.clear_trusted_device_v2_token();
    res.set_trusted_device_v2_supported(v2);
    co_return true;
  }
  const bool legacy_mode = st->lookup.outcome == td::TrustedDeviceOutcome::TrustedByLegacyKey;
  std::function<td::Outcome<td::Digest>()> job = [st, legacy_mode, id = req.my_id(), name = req.my_name(),
                                                   platform = req.my_platform()] {
    return td::issue_trusted_device_credential(st->lookup.binding, id, name, platform, legacy_mode,
                                               st->login.legacy_key);
  };
  auto issued = co_await run_blocking(job);
  if (issued.ok()) {
    res.set_trusted_device_v2_token(std::string(issued.value().begin(), issued.value().end()));
    res.set_trusted_device_v2_supported(v2);
    co_return true;
  }
  if (issued.failure().authority_unavailable && code_passed) {
    td::log_authority_unavailable(issued.failure().text);
    co_return true;
  }
  co_await send_error(issued.failure().text);
  co_await host_.end_session(td::CLOSE_ENROLL_FAILED);
  co_return false;
}

}  // namespace server::features
