// A feature of a host connection (files, terminal, tunnel, clipboard, voice
// call, ...) is an object with its own state. The connection registers its
// features in the order they see the peer's messages, hands each message to
// them in turn until one takes it, and ends them with the session. What a
// feature needs of its connection it asks through `FeatureHost` (and a
// feature's own host interface beside it, such as `DisplayControlHost`),
// which the connection implements and hands over at construction: the
// features sit below the connection and never reach into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/data.h"
#include "message.pb.h"
#include "server/features/shared.h"
#include "server/services/registry.h"
#include "server/services/service.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/permissions.h"

namespace server::features {

// The peer's session options that steer the features, from its login and
// its option messages.
struct PeerOptions {
  bool lock_after_session_end = false;
  bool show_remote_cursor = false;
  bool disable_keyboard = false;
  bool show_my_cursor = false;
  bool disable_clipboard = false;
  bool disable_audio = false;
  bool enable_file_transfer = false;
  bool follow_remote_cursor = false;
  bool follow_remote_window = false;
};

// The connection as its features see it. Every call is made on the
// connection's strand.
class FeatureHost {
 public:
  virtual ~FeatureHost() = default;

  virtual std::int32_t conn_id() const = 0;
  // The kind of the authorized session.
  virtual ConnType conn_type() const = 0;
  // The peer's login (its id, name and options).
  virtual const jqb::LoginRequest& login_request() const = 0;
  virtual const vexo_common::Permissions& permissions() const = 0;
  virtual const PeerOptions& peer_options() const = 0;
  // The senders the services use to reach the peer.
  virtual ConnHandle handle() const = 0;
  // Writes one message to the peer now.
  virtual vexo_common::Task<void> send(const jqb::Message& msg) = 0;
  // The same for a message already encoded (a listing written as it was read).
  virtual vexo_common::Task<void> send_encoded(std::vector<std::uint8_t> bytes) = 0;
  // Ends the session with `reason` logged (the screen is not locked).
  virtual vexo_common::Task<void> end_session(std::string reason) = 0;
  // Queues an item for the connection-manager window (dropped once its link
  // has failed).
  virtual void send_to_cm(ipc::Data data) = 0;
  // The host's registry (none for a bare connection).
  virtual const WeakServer& server() const = 0;
  virtual vexo_common::Clock& clock() const = 0;
  // The peer did something: the inactivity count starts again.
  virtual void note_peer_activity() = 0;
  // The session has ended.
  virtual bool closed() const = 0;
  // Queues a file-job pump behind what the inbox holds; false when the inbox
  // takes no more.
  virtual bool queue_file_pump() = 0;
  // The file record of one transfer (type 0 host to peer, 1 peer to host)
  // of `files` (name, size) under `path`.
  virtual void post_file_audit(std::uint8_t type, const std::string& path,
                               std::vector<std::pair<std::string, std::int64_t>> files) = 0;
};

class ConnectionFeature {
 public:
  virtual ~ConnectionFeature() = default;

  // One message of the authorized peer: none when it is not this feature's
  // (the next feature gets it), otherwise whether the connection goes on. A
  // feature that takes the message may move its parts out.
  virtual vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) = 0;
  // One item from the connection manager: none when it is not this
  // feature's, otherwise whether the connection goes on.
  virtual vexo_common::Task<std::optional<bool>> on_cm_data(const ipc::Data& data);
  // The connection's one-second tick.
  virtual void on_tick() {}
  // The connection's loop has ended: what the feature holds goes.
  virtual void on_close() {}
};

}  // namespace server::features
