#include "server/connection/login_state.h"

#include <algorithm>
#include <mutex>

#include "server/connection/connection_policy.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/password_security.h"

namespace server::connection {

namespace cfg = vexo_common::config;
namespace password_proof = vexo_common::password_proof;
namespace ps = vexo_common::password_security;
using vexo_common::Instant;

namespace {

// Which passwords a login may use ("verification-method").
enum class VerificationMethod { Both, TemporaryOnly, PermanentOnly };

VerificationMethod verification_method() {
  const std::string v = cfg::Config::get_option("verification-method");
  if (v == "use-temporary-password") return VerificationMethod::TemporaryOnly;
  if (v == "use-permanent-password") return VerificationMethod::PermanentOnly;
  return VerificationMethod::Both;
}

// Changes the recent-session record of `key` under the map's lock; a new
// record starts active at `now`.
template <class F>
void update_recent_session(const SessionKey& key, Instant now, F change) {
  auto& recent = RECENT_SESSIONS();
  std::lock_guard lk(recent.lock);
  auto [it, inserted] = recent.value.try_emplace(key);
  if (inserted) {
    it->second.last_activity = std::make_shared<SharedInstant>();
    it->second.last_activity->value = now;
  }
  change(it->second);
}

}  // namespace

LoginState::LoginState(vexo_common::Clock& clock) : clock_(clock) {
  hash_.set_salt(cfg::Config::get_login_salt());
  hash_.set_challenge(cfg::random_string(6, CHALLENGE_ALPHABET));
  read_second_factor();
}

void LoginState::store(const jqb::LoginRequest& req) {
  request_ = req;
  peer_color_ = connection::peer_color(req.my_id(), req.my_platform());
  if (req.has_option()) options_ = req.option();
}

SessionKey LoginState::session_key() const {
  return SessionKey{request_.my_id(), request_.my_name(), request_.session_id()};
}

bool LoginState::keeps_scope(const jqb::LoginRequest& req) {
  const Hash32 digest = connection::login_scope_digest(req);
  if (scope_digest_ && *scope_digest_ != digest) return false;
  if (!scope_digest_) scope_digest_ = digest;
  return true;
}

void LoginState::read_second_factor() {
  if (auto secret = cfg::Config::get_option("2fa"); !secret.empty()) {
    require_2fa_ = std::move(secret);
  } else {
    require_2fa_.reset();
  }
}

void LoginState::second_factor_passed(TwoFactor how) {
  require_2fa_.reset();
  two_factor_ = how;
}

void LoginState::remember_code_passed() {
  update_recent_session(session_key(), clock_.now(), [](RecentSession& r) { r.second_factor_passed = true; });
}

void LoginState::authorize() {
  request_.clear_trusted_device_v2_token();
  authorized_ = true;
  // The owner's acceptance and a switch of sides ask for no second factor.
  if (primary_auth_ == PrimaryAuth::Manager || primary_auth_ == PrimaryAuth::SwitchSides) two_factor_ = TwoFactor::None;
}

nlohmann::json LoginState::authorized_record(ConnType kind) const {
  nlohmann::json rec{{"peer", nlohmann::json::array({request_.my_id(), request_.my_name()})},
                     {"type", conn_type_number(kind)}};
  if (primary_auth_ != PrimaryAuth::None) rec["primary_auth"] = static_cast<std::uint64_t>(primary_auth_);
  if (two_factor_ != TwoFactor::None) rec["two_factor"] = static_cast<std::uint64_t>(two_factor_);
  return rec;
}

bool LoginState::validate_password(bool permanent_at_logon_screen, const std::string& ip) {
  const VerificationMethod method = verification_method();
  const std::string& proof = request_.password();
  if (method != VerificationMethod::PermanentOnly) {
    const std::string temporary = ps::temporary_password();
    if (password_proof::check_password(proof, temporary, hash_.salt(), hash_.challenge())) {
      primary_auth_ = PrimaryAuth::Temporary;
      update_recent_session(session_key(), clock_.now(), [&](RecentSession& r) {
        r.password = temporary;
        r.second_factor_passed = false;
      });
      update_temporary_password_failures(true, ip);
      return true;
    }
  }
  if (method == VerificationMethod::TemporaryOnly && !permanent_at_logon_screen) return false;

  bool ok = false;
  const auto [storage, salt] = cfg::Config::get_permanent_password_storage();
  if (!storage.empty()) {
    if (!cfg::permanent_password::is_valid_permanent_password_storage(storage, !salt.empty())) return false;
    if (auto h = cfg::permanent_password::permanent_password_hash(storage)) {
      ok = password_proof::check_proof(proof, *h, hash_.challenge());
    } else {
      ok = password_proof::check_password(proof, storage, hash_.salt(), hash_.challenge());
    }
  } else {
    const auto [preset, preset_salt] = cfg::permanent_password::hard_password_and_salt();
    if (preset.empty()) return false;
    // Only a preset kept as a salted hash is a password; a preset without a
    // salt would be a clear password built into the deployment.
    if (preset_salt.empty()) {
      NV_WARN(LOG_TARGET, "Preset permanent password ignored: only the salted hash form is accepted");
      return false;
    }
    if (!cfg::permanent_password::is_hash_text(preset)) return false;
    auto bytes = ps::base64_decode(std::string_view(preset).substr(2));
    if (!bytes || bytes->size() != 32) return false;
    Hash32 h{};
    std::copy(bytes->begin(), bytes->end(), h.begin());
    ok = password_proof::check_proof(proof, h, hash_.challenge());
  }
  if (!ok) return false;
  primary_auth_ = PrimaryAuth::Permanent;
  if (permanent_at_logon_screen && method == VerificationMethod::TemporaryOnly) {
    NV_INFO(LOG_TARGET, "Permanent password accepted via logon-screen fallback");
  }
  return true;
}

void LoginState::update_temporary_password_failures(bool success, const std::string& ip) const {
  if (verification_method() == VerificationMethod::PermanentOnly) return;
  auto& failures = TEMPORARY_PASSWORD_FAILURES();
  std::lock_guard lk(failures.lock);
  auto& f = failures.value;
  const std::string current = ps::temporary_password();
  if (current.empty()) return;
  if (current != f.tracked) {
    f.tracked = current;
    f.count = 0;
  }
  if (success) {
    f.count = 0;
    return;
  }
  f.count += 1;
  if (f.count >= TEMPORARY_PASSWORD_MAX_FAILURES) {
    ps::update_temporary_password();
    NV_WARN(LOG_TARGET, "Temporary password rotated after too many consecutive wrong attempts: failures={}, ip={}",
            f.count, ip);
    f.tracked = ps::temporary_password();
    f.count = 0;
  }
}

bool LoginState::is_recent_session(bool second_factor) {
  const Instant now = clock_.now();
  auto& recent = RECENT_SESSIONS();
  {
    std::lock_guard lk(recent.lock);
    std::erase_if(recent.value, [&](const auto& kv) {
      const auto& last = kv.second.last_activity;
      if (!last) return true;
      std::lock_guard lk2(last->lock);
      return last->value <= now && now - last->value >= RECENT_SESSION_TTL;
    });
  }
  std::string password;
  bool passed = false;
  {
    std::lock_guard lk(recent.lock);
    auto it = recent.value.find(session_key());
    if (it == recent.value.end()) return false;
    password = it->second.password;
    passed = it->second.second_factor_passed;
  }
  if (request_.password().empty()) return false;
  if (second_factor) {
    if (!passed) return false;
    two_factor_ = TwoFactor::Code;
  } else {
    if (!password_proof::check_password(request_.password(), password, hash_.salt(), hash_.challenge())) return false;
    primary_auth_ = PrimaryAuth::Temporary;
  }
  NV_INFO(LOG_TARGET, "is recent session");
  return true;
}

}  // namespace server::connection
