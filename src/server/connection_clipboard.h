// The host connection's share of clipboard sync: content the peer copied
// goes into this host's clipboard, and the host's content goes out in the
// form the peer understands.
#pragma once

#include <cstdint>
#include <optional>

#include "message.pb.h"
#include "server/service.h"
#include "vexo_common/async_fwd.h"

namespace server::connection {

class Connection;

// `clipboard` and `multi_clipboards` from the peer: written into the host's
// clipboard (host side) in a remote-desktop session whose clipboard is
// allowed; dropped otherwise. `cliprdr`: the file clipboard's protocol for a
// peer of 1.3.8 or later with file transfer allowed. None for other
// messages.
vexo_common::Task<std::optional<bool>> on_clipboard_message(Connection& conn, const jqb::Message& msg);

// The connection ends: its peer no longer serves files to this host's
// clipboard file system.
void on_clipboard_connection_end(Connection& conn);

// The file permission (or file transfer) was taken from connection
// `conn_id`: what its peer pasted here goes from the clipboard file system's
// tree, and the desktop clipboard stops offering it. On a thread of its own;
// returns at once.
void try_empty_clipboard_files(std::int32_t conn_id);

// The host's `multi_clipboards` as this peer takes it: as it is, its text
// alone for an older peer, or nothing (null) when such a peer gets none.
SharedMessage clipboard_for_peer(const Connection& conn, SharedMessage msg);

}  // namespace server::connection
