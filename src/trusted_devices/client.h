// The client's side of trusted devices: the 32-byte credential a host issued
// is kept sealed in that host's peer record, bound to the identity it was
// issued under, and presented again at the next login.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trusted_devices/storage.h"

namespace trusted_devices {

inline constexpr const char* CLIENT_LOG_TARGET = "libnorvalis::trusted_devices::client";
inline constexpr const char* ERR_INVALID_SAVED = "Invalid stored trusted-device credential";
inline constexpr const char* ERR_DECRYPT_SAVED = "Could not decrypt trusted-device credential";
inline constexpr const char* ERR_INVALID_ISSUED = "Invalid issued trusted-device credential";
inline constexpr const char* ERR_ENCRYPT_SAVED = "Could not encrypt trusted-device credential";

inline constexpr const char* ERR_INVALID_HOST_KEY = "Invalid trusted host public key";
inline constexpr const char* DIRECT_IP_NAMESPACE = "direct-ip:";

// What a host's credential is filed under: the namespace and the key the
// handshake proved (none for a host reached by address), and the peer ID or
// address the user connected to. `earlier` is the issuer the same host's
// credential was filed under before namespaces named rendezvous servers (the
// bare ID, or the address with the key); such a credential is taken over only
// when the host proves the same key.
struct TrustedHostIdentity {
  Issuer issuer;
  std::string host_id;
  std::optional<Issuer> earlier;
};

// The namespace of a host reached by ID: the compact JSON array of the
// rendezvous servers that resolve it, sorted by their bytes (duplicates kept).
std::string rendezvous_namespace(std::vector<std::string> servers);

// The identity of a host: by address (`direct`) always "direct-ip:" and the
// address without a key; by ID only with a proved key, under the session's own
// rendezvous server when it has one, else under all `configured` ones. A key
// that is not 32 bytes is an error.
vexo_common::Result<std::optional<TrustedHostIdentity>> host_identity(
    const std::string& host_id, bool direct, const std::optional<std::string>& own_server,
    const std::vector<std::string>& configured, bool secure, const std::optional<Bytes>& proved_key);

// The stored form: {"issuer":{...},"ciphertext":[sealed bytes]}.
std::string saved_token_json(const Issuer& issuer, const Bytes& ciphertext);
vexo_common::Result<std::pair<Issuer, Bytes>> parse_saved_token(std::string_view text);

// The credential kept for `host_id` under `issuer`; none when there is none
// or it belongs to another identity. A credential that cannot be read is
// logged (throttled) and counts as none, so the user can enrol again. An
// error only when the peer record cannot be read.
vexo_common::Result<std::optional<Bytes>> read_saved_credential(const std::string& host_id, const Issuer& issuer);
// read_saved_credential for an identity; a credential found under its
// earlier issuer is refiled under the current one (the sealed bytes kept).
vexo_common::Result<std::optional<Bytes>> read_saved_credential(const TrustedHostIdentity& identity);
// Seals and stores the credential with the host's user, host and platform.
vexo_common::Status write_saved_credential(const Bytes& credential, const Issuer& issuer, const std::string& host_id,
                                           const std::string& username, const std::string& hostname,
                                           const std::string& platform);

}  // namespace trusted_devices
