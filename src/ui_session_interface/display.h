// What the session windows ask of a client session about the remote screen:
// video refresh, codec preference, resolution changes, the peer's display
// switches, and the choice of one of the peer's OS sessions. Requests leave
// as peer messages through Session::send; version gates choose between the
// older and the newer form of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/session.h"
#include "message.pb.h"

namespace ui_session_interface {

inline constexpr const char* LOG_TARGET = "libnorvalis::ui_session_interface";

// Whether the session's peer predates 1.2.4, the version from which requests
// name their display.
bool peer_before_1_2_4(const client::Session& session);

// Tells the peer which codecs this side can decode and prefers (the peer
// record's "codec-preference" and "i444").
void change_prefer_codec(const client::Session& session);


// Chooses one of the peer's OS user sessions by its decimal number.
void send_selected_session_id(const client::Session& session, const std::string& sid);

// Unsigned decimal texts: an optional leading "+", then digits only, no
// overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The hyphenated lower-case text of a view's id.
std::string session_id_text(const client::SessionID& id);

}  // namespace ui_session_interface
