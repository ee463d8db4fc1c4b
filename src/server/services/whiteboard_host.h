// The host's part in the whiteboard overlay: a peer that switches "show my
// cursor" on has its pointer drawn over this desktop by the "--whiteboard"
// process, fed by the whiteboard client of this process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "message.pb.h"
#include "whiteboard/server.h"

namespace server {

// What a connection needs of the overlay.
class WhiteboardHost {
 public:
  virtual ~WhiteboardHost() = default;
  // Whether pointers can be drawn over this desktop: X11, or Wayland with a
  // running Xwayland.
  virtual bool supported() = 0;
  virtual void add_peer(const std::string& key) = 0;
  virtual void remove_peer(const std::string& key) = 0;
  virtual void update(const std::string& key, whiteboard::CustomEvent event) = 0;
};

// An overlay client on the system's clock and processes. The host's context
// keeps the process's one (it holds WHITEBOARD_PEERS and
// WHITEBOARD_CLIENT_SENDER); dropping it joins the client's thread.
std::shared_ptr<WhiteboardHost> make_system_whiteboard();

// The peer's text when the desktop cannot show its pointer.
inline constexpr const char* kWhiteboardUnsupported =
    "This feature is not supported on native Wayland, please install XWayland or switch to X11.";

// A connection's cursor key: "<id>-cursor".
std::string whiteboard_key(std::int32_t conn_id);

// The overlay's event for a peer's mouse event: a move (type 0) or a left
// press (type 2 with the left button alone); none for the others.
std::optional<whiteboard::Cursor> whiteboard_cursor(const jqb::MouseEvent& event, std::uint32_t argb,
                                                    const std::string& label);

}  // namespace server
