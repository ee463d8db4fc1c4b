// Signing in to the account by single sign-on. The core asks the API server
// for an authorization address for a provider and this device, then polls
// it once a second until the user has signed in (in a browser), the attempt
// fails, it is cancelled, or 180 s have passed. The UI polls `get_result`.
//
// All state is one process-wide record behind a reader-writer lock; each
// start and each cancel raises the attempt counter, and a login thread
// writes only while its attempt is the current one, so that an outdated
// thread can change nothing the UI sees.
//
//   server_api::account::OIDC_SESSION().account_auth({api, id, uuid, device}, "github", true);
//   auto state = server_api::account::OIDC_SESSION().get_result();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "server_api/replies.h"
#include "vexo_common/clock.h"
#include "vexo_common/thread.h"

namespace server_api::account {

inline constexpr const char* kRequesting = "Requesting account auth";
inline constexpr const char* kWaiting = "Waiting account auth";
inline constexpr const char* kLogin = "Login account auth";
inline constexpr const char* kNotYet = "No authed oidc is found";
inline constexpr const char* kInvalidAuthResponse = "Invalid auth response";
inline constexpr std::chrono::seconds kQueryTimeout{180};

// Who signs in: the API server, this device's id and uuid (Base64 of the
// machine's unique id) and its login-device record.
struct AuthTarget {
  std::string api_server, id, uuid;
  std::string device_os = "linux", device_type = "client", device_name;
};

// The server's replies are read in server_api/replies.
using replies::OidcAuthUrl;
using replies::read_auth_body;
using replies::read_auth_url;

class OidcSession {
 public:
  explicit OidcSession(std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock());
  ~OidcSession();

  // Starts an attempt; returns once its thread runs or it was overtaken.
  void account_auth(const AuthTarget& target, const std::string& op, bool remember_me);
  void cancel();
  // {"state_msg","failed_msg","url","auth_body"}, compact, and "failed_kind"
  // ("timeout" or "unreachable") when the failure was the API server's
  // silence or no connection to it, for the window to say in words.
  std::string get_result() const;
  // A login thread is alive.
  bool running() const;

 private:
  struct Outcome;
  void auth_task(AuthTarget target, std::string op, std::uint64_t attempt, bool remember_me,
                 const vexo_common::StopToken& stop);
  Outcome query(const AuthTarget& target, const std::string& code);
  void warm_up_tls(const std::string& api_server);
  bool is_current_attempt(std::uint64_t attempt) const;
  void update_state(std::uint64_t attempt, const char* state_msg, std::string failed_msg,
                    const char* failed_kind = "");

  std::shared_ptr<vexo_common::Clock> clock_;
  mutable std::shared_mutex mu_;
  std::optional<nlohmann::ordered_json> auth_body_;
  std::optional<OidcAuthUrl> code_url_;
  std::chrono::seconds query_timeout_ = kQueryTimeout;
  const char* state_msg_ = kRequesting;
  std::string failed_msg_;
  const char* failed_kind_ = "";
  std::optional<std::string> probed_api_server_;
  std::uint64_t attempt_id_ = 0;
  bool running_ = false;
  // Serialises starts (and the end): each joins the thread of the attempt before.
  std::mutex start_mu_;
  // The login thread of the latest attempt; declared last, so that it is
  // gone before the record it uses.
  vexo_common::Thread task_;
};

OidcSession& OIDC_SESSION();

}  // namespace server_api::account
