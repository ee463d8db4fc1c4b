// Where a connection's login stands: the challenge it was handed, the request
// it keeps, how it was granted and what is still owed (the second factor),
// with the checks of its passwords against the host's and the recent
// sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "message.pb.h"
#include "server/connection/connection_policy.h"
#include "server/connection/connection_registry.h"
#include "vexo_common/clock.h"

namespace server::connection {

inline constexpr std::int32_t TEMPORARY_PASSWORD_MAX_FAILURES = 10;
// A peer that logged in with a password within this time logs in again
// without one.
inline constexpr std::chrono::seconds RECENT_SESSION_TTL{30};

// How the login was granted (`primary_auth`); the audit record carries the
// number.
enum class PrimaryAuth : std::uint64_t {
  None = 0,
  Manager = 1,      // accepted in the connection manager
  Temporary = 2,    // the temporary password
  Permanent = 3,    // the permanent password
  SwitchSides = 4,  // the sides of a session were switched
};

// The second factor that was passed (`two_factor`); the audit record carries
// the number.
enum class TwoFactor : std::uint64_t {
  None = 0,
  Code = 1,           // a code, or a recent session that had passed one
  TrustedDevice = 2,  // a trusted device
};

class LoginState {
 public:
  // A fresh challenge on the host's login salt; the second factor the
  // host's options ask for is owed.
  explicit LoginState(vexo_common::Clock& clock);

  // ---- the challenge and the request
  const jqb::Hash& hash() const { return hash_; }
  // The login the record keeps; a record made without a login (a test's)
  // gets one set up here.
  const jqb::LoginRequest& request() const { return request_; }
  jqb::LoginRequest& request() { return request_; }
  // Keeps `req` as the login, with the options it came with.
  void store(const jqb::LoginRequest& req);
  SessionKey session_key() const;
  // The colour of the peer's own pointer on this host's overlay.
  std::uint32_t peer_color() const { return peer_color_; }
  // The options the login came with, once: they apply when it is granted.
  std::optional<jqb::OptionMessage> take_options() { return std::exchange(options_, std::nullopt); }
  const std::optional<jqb::OptionMessage>& options() const { return options_; }

  // ---- the requests of one connection
  // A login request came (the request limit ends).
  void note_request() { requested_ = true; }
  bool requested() const { return requested_; }
  // The first request fixes the session's kind and target; a later one
  // asking for another is refused (false).
  bool keeps_scope(const jqb::LoginRequest& req);
  // When the peer was handed the challenge: the login limit counts from it.
  void start(vexo_common::Instant at) { started_ = at; }
  vexo_common::Instant started() const { return started_; }

  // ---- passwords
  // The request's password against the temporary and the permanent one
  // ("verification-method" says which count; `permanent_at_logon_screen`
  // lets the permanent one in at a locked screen); a right one sets how
  // the login was granted. `ip` names the peer in the log.
  bool validate_password(bool permanent_at_logon_screen, const std::string& ip);
  // Counts a wrong temporary password (`success` resets the count); after
  // too many in a row the temporary password changes.
  void update_temporary_password_failures(bool success, const std::string& ip) const;
  // Whether the peer's session logged in a moment ago: with its password
  // (not `second_factor`) or its second factor (`second_factor`).
  bool is_recent_session(bool second_factor);

  // ---- how it was granted, and what is still owed
  PrimaryAuth primary_auth() const { return primary_auth_; }
  void set_primary_auth(PrimaryAuth how) { primary_auth_ = how; }
  TwoFactor two_factor() const { return two_factor_; }
  // The configured second-factor secret, while a code is still owed.
  const std::optional<std::string>& second_factor() const { return require_2fa_; }
  // The host's options are read again for the second factor ("2fa").
  void read_second_factor();
  // Nothing more is owed; `how` says what passed for the second factor.
  void second_factor_passed(TwoFactor how);
  // A right code: a re-login of this session within the recent-session
  // window skips it again.
  void remember_code_passed();
  // No second factor applies to this grant (the owner accepted it).
  void waive_second_factor() { require_2fa_.reset(); }
  // A "2FA Required" went out and its answer counts.
  bool code_asked() const { return code_asked_; }
  void set_code_asked(bool asked) { code_asked_ = asked; }
  // The login of the peer that this host asked to switch sides with.
  bool from_switch() const { return from_switch_; }
  void set_from_switch() { from_switch_ = true; }

  // ---- the grant
  bool authorized() const { return authorized_; }
  // Granted as `kind`: the credential the request carried leaves it.
  void authorize();
  // The audit record of the grant.
  nlohmann::json authorized_record(ConnType kind) const;

 private:
  vexo_common::Clock& clock_;
  jqb::Hash hash_;
  jqb::LoginRequest request_;
  std::optional<jqb::OptionMessage> options_;
  std::uint32_t peer_color_ = 0;
  std::optional<Hash32> scope_digest_;
  vexo_common::Instant started_{};
  bool requested_ = false;
  bool authorized_ = false;
  std::optional<std::string> require_2fa_;
  PrimaryAuth primary_auth_ = PrimaryAuth::None;
  TwoFactor two_factor_ = TwoFactor::None;
  bool code_asked_ = false;
  bool from_switch_ = false;
};

}  // namespace server::connection
