// The client's trusted-device credential in the login: read from the host's
// peer record before the request goes out, and stored from the host's login
// response.
#pragma once

#include <optional>

#include "client/core/session.h"
#include "trusted_devices/client.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"

namespace client {

// The trusted-device record of one connection: the host's identity when
// known (none: this connection takes no part in trusted devices), and the
// flags of the current login attempt.
struct TrustedDeviceAttempt {
  std::optional<trusted_devices::TrustedHostIdentity> host_identity;
  // The host's last login response said it can remember this device.
  bool host_allows_trust = false;
  // The answer to the second factor asked the host to remember this device.
  bool trust_requested = false;
  // The login request carried this device's hardware ID, which lets the host
  // upgrade an older trusted entry unasked.
  bool hwid_sent = false;
};

// The credential kept for a host identity (see trusted_host_identity); none
// when nothing usable is kept.
vexo_common::Result<std::optional<Bytes>> load_saved_trusted_credential(
    const trusted_devices::TrustedHostIdentity& identity);

// Handles every login response before the rest of the login: keeps a
// credential the host issued and sets the login context's
// enable_trusted_devices from what the host allows. Never fails outward.
vexo_common::Task<void> store_trusted_device_credential(const jqb::LoginResponse& response, Session session,
                                                        TrustedDeviceAttempt& attempt);

}  // namespace client
