// The login of the controlling side: the answer to the host's password
// challenge (where the password comes from, how it is hashed), the login
// request itself, and what a successful login leaves in the login context and
// the peer's record.
//
// Password hashing: stored hash = SHA-256(password, salt); answer =
// SHA-256(stored hash, challenge). The stored hash is what the peer record
// keeps; the answer is what goes on the wire.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core/login_context.h"
#include "client/core/login_trusted.h"
#include "client/core/session.h"
#include "vexo_common/config.h"
#include "trusted_devices/client.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"
#include "vexo_common/version.h"

namespace client {

// The program version sent in the login request.
inline constexpr const char* LOGIN_VERSION = vexo_common::VERSION;

// The identity under which a host's trusted-device credential is kept (see
// trusted_devices::host_identity): the session's own rendezvous server, else
// the configured ones. An error for a proved key that is not 32 bytes
// ("Invalid trusted host public key").
vexo_common::Result<std::optional<trusted_devices::TrustedHostIdentity>> trusted_host_identity(
    const LoginContext& lc, bool secure, const std::optional<Bytes>& peer_key);

// The answer to the second factor asks the host to remember this device only
// when the user chose it, the host is known and allows it.
void mark_trust_answer(TrustedDeviceAttempt& attempt, jqb::Auth2FA& answer);

// What the client side asks of other parts of the program: the windows'
// event streams and this machine's host server. The program implements it
// at its start; test doubles implement the same interface.
class LoginServices {
 public:
  virtual ~LoginServices() = default;
  // Posts a JSON event to the global stream of an application type ("main");
  // false when no window of that type listens.
  virtual bool push_global_event(const std::string& app_type, const std::string& json) = 0;
  // Asks this machine's host server to test its rendezvous servers again
  // (blocking; run on a thread of its own).
  virtual void test_rendezvous_server() = 0;
};
// A process's client context holds its implementation (ClientContext::
// services); a context without one (a tool without windows) posts nothing
// and asks for no test.

// The two steps of the password proof, in the bytes the login context keeps:
// the stored hash of a clear password under the host's salt, and the answer
// to the host's challenge for a stored hash.
Bytes stored_hash(std::string_view password, std::string_view salt);

Bytes challenge_answer(const Bytes& stored, std::string_view challenge);

// Answers the host's challenge: decides the password, sends the login request
// (or the switch-sides response) and asks the user when nothing is known.
vexo_common::Task<void> handle_login_challenge(SharedLoginContext lc, std::string launch_password, jqb::Hash hash,
                                               Session session, TrustedDeviceAttempt* attempt,
                                               vexo_common::stream::Stream& stream);

// Builds the login request, attaches a stored trusted-device credential when
// there is one, and sends it. A credential that cannot be read is said
// through `unavailable_log` (the client context's).
vexo_common::Task<vexo_common::Status> load_trusted_device_credential(SharedLoginContext lc, std::string os_username,
                                                                      std::string os_password, Bytes answer,
                                                                      TrustedDeviceAttempt* attempt,
                                                                      vexo_common::stream::Stream& stream,
                                                                      vexo_common::config::LogThrottle& unavailable_log);

// The password dialog's answer (command Login).
vexo_common::Task<void> login_with_password(Session session, std::string os_username, std::string os_password,
                                            std::string password, bool remember, TrustedDeviceAttempt* attempt,
                                            vexo_common::stream::Stream& stream);

// Echoes the peer's delay probe and reports its figures.
vexo_common::Task<void> handle_test_delay(Session session, jqb::TestDelay td, vexo_common::stream::Stream& stream);

// The display name sent in the login request: words of the configured or
// OS user name with capital initials.
std::string login_display_name();
// Capitalises the first character of every whitespace-separated word and
// joins the words with single spaces.
std::string capitalize_words(std::string_view text);

}  // namespace client
