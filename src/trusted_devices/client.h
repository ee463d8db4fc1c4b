// The client's side of trusted devices: the 32-byte credential a host issued
// is kept sealed in that host's peer record, bound to the identity it was
// issued under, and presented again at the next login.
#pragma once

#include <optional>
#include <string>

#include "trusted_devices/storage.h"

namespace trusted_devices {

inline constexpr const char* CLIENT_LOG_TARGET = "libnorvalis::trusted_devices::client";
inline constexpr const char* ERR_INVALID_SAVED = "Invalid stored trusted-device credential";
inline constexpr const char* ERR_DECRYPT_SAVED = "Could not decrypt trusted-device credential";
inline constexpr const char* ERR_INVALID_ISSUED = "Invalid issued trusted-device credential";
inline constexpr const char* ERR_ENCRYPT_SAVED = "Could not encrypt trusted-device credential";

// The stored form: {"issuer":{...},"ciphertext":[sealed bytes]}.
std::string saved_token_json(const Issuer& issuer, const Bytes& ciphertext);
vexo_common::Result<std::pair<Issuer, Bytes>> parse_saved_token(std::string_view text);

// The credential kept for `host_id` under `issuer`; none when there is none
// or it belongs to another identity. A credential that cannot be read is
// logged (throttled) and counts as none, so the user can enrol again. An
// error only when the peer record cannot be read.
vexo_common::Result<std::optional<Bytes>> read_saved_credential(const std::string& host_id, const Issuer& issuer);
// Seals and stores the credential with the host's user, host and platform.
vexo_common::Status write_saved_credential(const Bytes& credential, const Issuer& issuer, const std::string& host_id,
                                           const std::string& username, const std::string& hostname,
                                           const std::string& platform);

}  // namespace trusted_devices
