#include "server/connection/handoff.h"

#include "server/connection/connection.h"

#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

#include <mutex>

namespace server {

namespace {
struct StarterSlot {
  std::mutex lock;
  ConnectionStarter value;
};
StarterSlot& starter_slot() {
  static StarterSlot s;
  return s;
}
}  // namespace

ConnectionStarter connection_starter() {
  auto& s = starter_slot();
  std::lock_guard lk(s.lock);
  if (s.value) return s.value;
  return create_tcp_connection;
}

void set_connection_starter_for_tests(ConnectionStarter starter) {
  auto& s = starter_slot();
  std::lock_guard lk(s.lock);
  s.value = std::move(starter);
}

vexo_common::Task<void> create_tcp_connection(vexo_common::stream::Stream stream, vexo_common::SocketAddr addr,
                                              WeakServer server, std::int32_t id,
                                              std::optional<jqb::ControlPermissions> control_permissions,
                                              std::optional<std::string> conn_audit_ref,
                                              std::optional<UnauthenticatedGuard> evict_notice) {
  co_await connection::Connection::start(std::move(stream), addr, id, std::move(control_permissions),
                                         std::move(conn_audit_ref), std::move(evict_notice),
                                         connection::system_deps(std::move(server)));
}

}  // namespace server
