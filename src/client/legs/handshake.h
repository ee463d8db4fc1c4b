// The controlling side's half of the signed key exchange that opens every
// peer stream: the host sends a `SignedId` (its identity record signed with
// its long-term Ed25519 key, carrying a fresh box public key), the client
// answers with a `PublicKey` holding a random session key sealed to that box
// key, and both sides install the session key on the stream.
//
// The host's signature is checked with the key the rendezvous server vouched
// for. A host reached by address has no voucher: it presents its own signing
// key in the record, the signature is checked with that key, and the key is
// pinned for the address on first use (trust on first use); the caller warns
// when a later connection presents another key. A host reached by address
// that does not run the exchange is refused: the session never goes on in the
// clear.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace client {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t HANDSHAKE_STEP_TIMEOUT_MS = 18000;

// The signed identity record. In the rendezvous server's voucher `pk` is the
// peer's long-term signing key; in the host's `SignedId` it is the host's box
// public key for this exchange and `sign_pk`, when present, the host's
// long-term signing key (an addition that older readers skip as an unknown
// field).
struct IdPk {
  std::string id;                // field 1
  Bytes pk;                      // field 2
  std::string dtls_fingerprint;  // field 3
  std::uint32_t max_kx_version = 0;  // field 4
  Bytes sign_pk;                 // field 5
};

// Protocol Buffers form, empty and zero fields left out.
Bytes encode_id_pk(const IdPk& rec);
// Reads the record (unknown fields skipped); fails on malformed bytes.
vexo_common::Result<IdPk> parse_id_pk(std::span<const std::uint8_t> bytes);
// Checks the combined signature (64-byte signature, then the record) with a
// 32-byte Ed25519 key ("Signature mismatch"), reads the record and requires a
// 32-byte `pk` ("Wrong their public length").
vexo_common::Result<IdPk> decode_id_pk(std::span<const std::uint8_t> signed_record, std::span<const std::uint8_t> key);

// The built-in rendezvous server key (standard Base64 of 32 bytes), used when
// the `key` option is empty. When it is empty too, every voucher counts as
// unverified.
const std::string& default_rendezvous_key();

// What became of the signing key a host reached by address presented.
enum class HostKeyState {
  NotApplicable,  // the route had a rendezvous voucher
  Unverifiable,   // the host presented no signing key: encrypted, but not authenticated
  FirstUse,       // no key pinned yet: the presented key is to be pinned
  Matches,        // the pinned key
  Changed,        // another key than the pinned one, or none: the user must be warned
};

struct SecureResult {
  // The peer's signing key as vouched for (rendezvous) or as presented and
  // checked (address route); absent when the channel is not authenticated.
  std::optional<Bytes> verified_peer_key;
  HostKeyState host_key = HostKeyState::NotApplicable;
  std::string host_device_id;  // the ID the host signed (address route)
};

// Runs the exchange on `stream` and installs the session key.
// `signed_id_pk` is the rendezvous voucher (empty for an address route);
// `pinned_host_key` the key pinned for an address (empty: none). Each read and
// send is bounded by `step_timeout_ms`.
vexo_common::Task<vexo_common::Result<SecureResult>> secure_connection(
    std::string peer_id, Bytes signed_id_pk, std::string rendezvous_key, vexo_common::stream::Stream& stream,
    Bytes pinned_host_key = {}, std::uint64_t step_timeout_ms = HANDSHAKE_STEP_TIMEOUT_MS);

}  // namespace client
