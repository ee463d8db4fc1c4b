// The host server's one registry (`Server`): the services by name, the live
// connections by id and the connection id counter. It is shared by the
// direct-access listener, the mediators and every connection, behind one
// read-write lock (`SharedServer`); every operation here needs the write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/services/service.h"
#include "vexo_common/locked.h"

namespace server {

inline constexpr const char* LOG_TARGET = "libnorvalis::server";
inline constexpr const char* VIDEO_SERVICE_PREFIX = "monitor";
inline constexpr const char* CAMERA_SERVICE_PREFIX = "camera";

class Server;
struct SharedServer;
using ServerPtr = std::shared_ptr<SharedServer>;
using WeakServer = std::weak_ptr<SharedServer>;

class Server {
 public:
  // The registry with its fixed services ("audio", "display", "clipboard",
  // "file-clipboard", "mouse_cursor", "mouse_pos" and, off Wayland,
  // "window_focus") on the host's context, and the id counter at a random
  // value in 1..1999.
  static ServerPtr create(std::shared_ptr<HostContext> host);
  // An empty registry with the id counter at `first_id` (tests, tools), on
  // `host` or, without one, on a context of its own.
  static ServerPtr create_empty(std::int32_t first_id, std::shared_ptr<HostContext> host = nullptr);

  // Registers the service under its name; one already registered under that
  // name is dropped.
  void add_service(std::unique_ptr<Service> service);
  // Subscribes (`sub` true) or unsubscribes the connection to the named
  // service, calling the service only when that changes something.
  void subscribe(const std::string& name, ConnHandle conn, bool sub);
  // Moves the connection's video subscriptions: with `include` it subscribes
  // to the listed displays (cameras when `camera`), with `exclude` it leaves
  // every other video service.
  void set_video_subscriptions(const ConnHandle& conn, bool camera, const std::vector<std::size_t>& displays,
                               bool include, bool exclude);

  // The next connection id (wraps at the 32-bit limit).
  std::int32_t next_connection_id();

  // The live connections (a present id is replaced).
  void add_connection(ConnHandle conn);
  void remove_connection(std::int32_t id);

  // The host process's context, handed to the services and connections; set
  // when the registry is made, before it is shared, and never after.
  std::shared_ptr<HostContext> host;
  std::map<std::string, std::unique_ptr<Service>> services;
  std::map<std::int32_t, ConnHandle> connections;
  std::int32_t id_count = 0;
};

// The registry behind its read-write lock (`lock`, `value`).
struct SharedServer : vexo_common::RwLocked<Server> {};

}  // namespace server
