// The secure channel with rendezvous and relay servers. The server speaks
// first: a `KeyExchange` whose only key is its box public key signed with the
// server's Ed25519 key (the option "key", or the built-in key when that is
// empty). This side checks the signature, seals a fresh session key to the box
// key, answers with its own `KeyExchange` and installs the session key on the
// stream, so that every later frame in both directions is encrypted.
//
// A server link never goes on unencrypted: a first frame that is not a key
// exchange (another message, garbage, the end of the stream) is refused by
// both wrappers. Only a WebSocket link ("allow-websocket" = "Y") skips the
// exchange, since its transport does not carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/protos/messages.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/secure.h"
#include "vexo_common/stream.h"

namespace common {

using Bytes = std::vector<std::uint8_t>;

// Time limit of each read and send of the exchange, and the default of
// next_non_key_exchange_msg.
inline constexpr std::uint64_t SECURE_TCP_TIMEOUT_MS = 18000;

// Tag in front of the signed key-exchange parameters record.
inline constexpr std::string_view KEY_EXCHANGE_PARAMS_TAG = "zolt-params";

// Error texts callers and tests may show.
inline constexpr const char* kInvalidServerKey = "Handshake failed: invalid public key from rendezvous server";
inline constexpr const char* kInvalidKeyExchange = "Handshake failed: invalid key exchange message";
inline constexpr const char* kKeyExchangeSignatureMismatch = "Signature mismatch in key exchange";
inline constexpr const char* kWrongTheirPublicLength = "Wrong their public length in key exchange";
inline constexpr const char* kInvalidSignedParams = "Missing or invalid signed key exchange parameters";
inline constexpr const char* kSignedParamsMismatch = "Key exchange version or public key does not match its signature";
inline constexpr const char* kKeyExchangeNotCompleted = "the rendezvous server did not complete the key exchange";

// The built-in public key of the default rendezvous server (standard Base64
// of 32 bytes), used wherever the option "key" is empty.
const std::string& builtin_rendezvous_key();

// The server public key to use: "key" from this process's configuration
// (`local`) or from the host server's options (otherwise; that request falls
// back to the local options by itself); the built-in key when empty.
vexo_common::Task<std::string> get_key(bool local);
// The local form without a runtime.
std::string get_key_local();

// The signed parameters record: the server's box public key and the
// key-exchange version it offers.
struct KeyExchangeParams {
  Bytes pk;
  std::uint32_t version = 0;
};
// Reads the opened parameters: "zolt-params", then a record with field 1 `pk`
// (bytes) and field 2 `version` (varint); other fields are skipped. None for
// no content, another tag, a malformed body or one not consumed to its end.
std::optional<KeyExchangeParams> parse_signed_key_exchange_params(const std::optional<Bytes>& content);
// The record in that form (for servers and tests).
Bytes encode_signed_key_exchange_params(const KeyExchangeParams& params);

// A fresh session key sealed to the peer's box public key (ephemeral box key
// pair, all-zero nonce, combined form: 48 bytes). The ephemeral secret key is
// wiped before this returns.
struct SealedSessionKey {
  Bytes our_pk;  // 32 bytes
  Bytes sealed;  // 48 bytes
  vexo_common::secure::SecretKey key;
};
vexo_common::Result<SealedSessionKey> make_sealed_session_key(std::span<const std::uint8_t> their_pk);

// Runs the exchange on a stream that has carried nothing yet. True when the
// session key is installed; false when the first frame was not a key
// exchange (that frame is consumed and dropped); an error for a bad key text
// (nothing is read then), a bad or badly signed key exchange, a time-out of
// `timeout_ms` on the read or the answer, or a failed send. An empty key text
// means the built-in key.
vexo_common::Task<vexo_common::Result<bool>> secure_tcp(vexo_common::stream::Stream& stream, std::string key,
                                                        bool log_success,
                                                        std::uint64_t timeout_ms = SECURE_TCP_TIMEOUT_MS);

// secure_tcp on every link but a wss:// WebSocket one (success at once, the
// stream untouched: TLS protects it). A server that does not complete the
// exchange is refused with kKeyExchangeNotCompleted.
vexo_common::Task<vexo_common::Status> secure_tcp_unless_websocket(vexo_common::stream::Stream& stream,
                                                                   std::string key,
                                                                   std::uint64_t timeout_ms = SECURE_TCP_TIMEOUT_MS);
// The same; kept as the name of the callers that must never go on without it.
vexo_common::Task<vexo_common::Status> secure_tcp_required(vexo_common::stream::Stream& stream, std::string key,
                                                           std::uint64_t timeout_ms = SECURE_TCP_TIMEOUT_MS);

// The next message of a server link that is not a key exchange: at most two
// reads of `timeout_ms` each (default 18000); a key exchange is dropped. None
// on a time-out, the end of the stream, a read error, an undecodable frame,
// or two key exchanges in a row.
vexo_common::Task<std::optional<jqb::RendezvousMessage>> next_non_key_exchange_msg(
    vexo_common::stream::Stream& stream, std::optional<std::uint64_t> timeout_ms = std::nullopt);

// Lower-case hexadecimal in groups of four digits separated by one space
// ("01ab ff10 20"); empty for no bytes.
std::string format_key_fingerprint(std::span<const std::uint8_t> bytes);

}  // namespace common
