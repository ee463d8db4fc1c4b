// The texts that travel between the two sides of a WebRTC leg before the
// data channel exists, and what configuration gives the leg:
//
// - the ICE server list read from "ice-servers";
// - the endpoint "webrtc://" + Base64 of
//   {"ice_policy":"all","sdp":...,"type":...,"heartbeat":1}
//   (no "ice_policy" when the writer is relay-only; no candidate lines: the
//   candidates trickle separately; "heartbeat" tells that the writer keeps
//   the stream's heartbeat, which readers of other makes ignore);
// - the ICE candidate JSON {"candidate":...,"sdpMid":"","sdpMLineIndex":0,
//   "usernameFragment":null};
// - the DTLS fingerprint the secure handshake binds itself to;
// - whether a selected candidate pair runs through a relay.
//
// Everything here is a pure function of its input, except has_turn_server,
// which reads the option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/result.h"

namespace vexo_common::webrtc {

inline constexpr std::string_view kEndpointPrefix = "webrtc://";
inline constexpr std::uint16_t kDefaultIcePort = 3478;

struct IceServer {
  std::string url;  // "stun:host:port", "turn:host:port", ...
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// The servers of an "ice-servers" value (comma-separated URLs). Bad items are
// skipped (some with a warning); when no STUN entry is left, the default
// rendezvous server's STUN service comes first.
std::vector<IceServer> parse_ice_servers(std::string_view text);
// "ice-servers" names a TURN server (an entry "turn:" or "turns:").
bool has_turn_server();

// The session description types, by their texts.
enum class SdpType { Offer, Pranswer, Answer, Rollback, Unspecified };
const char* sdp_type_name(SdpType t);
std::optional<SdpType> sdp_type_from_name(std::string_view name);

struct Description {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
};

// The SDP without its "a=candidate:" and "a=end-of-candidates" lines, every
// kept line ending in CR LF.
std::string strip_candidates(std::string_view sdp);
// The endpoint text for a local description; `heartbeat` announces the
// stream's heartbeat (the member "heartbeat" with the value 1).
std::string to_webrtc_endpoint(const Description& d, bool relay_only, bool heartbeat);
// The description JSON inside an endpoint. Errors (kind InvalidInput):
// "Invalid WebRTC endpoint format", "Failed to decode Base64 SDP",
// "Failed to convert decoded bytes to UTF-8".
Result<std::string> decode_webrtc_endpoint(std::string_view endpoint);
// Reads "type" and "sdp" of a description JSON (the reader's error text on
// failure).
Result<Description> read_description(std::string_view json);
// Whether a description JSON announces the stream's heartbeat: its member
// "heartbeat" is the number 1. A peer that does not announce it never gets
// one.
bool announces_heartbeat(std::string_view json);
// Whether the offerer accepts every candidate type: its endpoint decodes to a
// JSON object whose "ice_policy" is the text "all". Anything else means it
// wants a relayed path.
bool offer_accepts_all_candidates(std::string_view endpoint);

// The value of the first usable "fingerprint" attribute: session level, else
// the "application" media sections in order. "SDP fingerprint attribute not
// found" when there is none.
Result<std::string> fingerprint_from_sdp(std::string_view sdp);

// One gathered local candidate ("candidate:..." line) as its JSON text.
std::string candidate_to_json(std::string_view candidate_line);
// The "candidate" member of a remote candidate text (the JSON reader's error
// when it is malformed or lacks it). The caller treats the empty text as
// "nothing to add" before calling.
Result<std::string> candidate_from_json(std::string_view json);

// A selected pair written "(local) <proto> <type> <addr>:<port>... <->
// (remote) ...": true when either side's type word is "relay".
bool pair_text_is_relayed(std::string_view pair_text);
// The same text: true when the remote side's address (its fourth word, the
// address and port) holds two or more ':', as an IPv6 address does.
bool pair_text_remote_is_ipv6(std::string_view pair_text);

}  // namespace vexo_common::webrtc
