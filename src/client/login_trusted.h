// The client's trusted-device credential in the login: read from the host's
// peer record before the request goes out, and stored from the host's login
// response.
#pragma once

#include "client/login.h"
#include "client/session.h"

namespace client {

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
