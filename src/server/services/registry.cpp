#include "server/services/registry.h"

#include <sodium.h>

#include <mutex>
#include <set>

#include "platform/linux/session.h"
#include "server/services/audio_service.h"
#include "server/services/clipboard_service.h"
#include "server/services/cursor_service.h"
#include "server/services/display_service.h"
#include "server/services/host_context.h"
#include "server/services/window_focus_service.h"

namespace server {

ServerPtr Server::create_empty(std::int32_t first_id, std::shared_ptr<HostContext> host) {
  auto s = std::make_shared<SharedServer>();
  s->value.id_count = first_id;
  s->value.host = host ? std::move(host) : std::make_shared<HostContext>();
  return s;
}

ServerPtr Server::create(std::shared_ptr<HostContext> host) {
  // Idempotent; the core's entry has normally done it already.
  [[maybe_unused]] const int sodium_ready = sodium_init();
  const auto r = static_cast<std::int32_t>(randombytes_random());
  auto s = create_empty(r % 1000 + 1000, std::move(host));
  std::unique_lock lk(s->lock);
  const auto& ctx = s->value.host;
  s->value.add_service(audio_service::new_service());
  s->value.add_service(display_service::new_service(ctx));
  for (const char* name : {"clipboard", "file-clipboard"})
    s->value.add_service(clipboard_service::new_service(name));
  s->value.add_service(cursor_service::new_cursor_service(ctx));
  s->value.add_service(cursor_service::new_pos_service(ctx));
  if (platform::linux::get_display_server() != "wayland") s->value.add_service(window_focus::new_service());
  return s;
}

void Server::add_service(std::unique_ptr<Service> service) {
  if (!service) return;
  std::string name = service->name();
  services.insert_or_assign(std::move(name), std::move(service));
}

void Server::subscribe(const std::string& name, ConnHandle conn, bool sub) {
  auto it = services.find(name);
  if (it == services.end()) return;
  Service& s = *it->second;
  if (s.is_subscribed(conn.id) == sub) return;
  if (sub) {
    s.on_subscribe(conn);
  } else {
    s.on_unsubscribe(conn.id);
  }
}

void Server::set_video_subscriptions(const ConnHandle& conn, bool camera, const std::vector<std::size_t>& displays,
                                     bool include, bool exclude) {
  const std::string prefix = camera ? CAMERA_SERVICE_PREFIX : VIDEO_SERVICE_PREFIX;
  std::set<std::string> wanted;
  for (std::size_t d : displays) wanted.insert(prefix + std::to_string(d));
  std::vector<std::string> names;
  names.reserve(services.size());
  for (const auto& [name, _] : services) names.push_back(name);
  for (const auto& name : names) {
    if (!is_video_service_name(name)) continue;
    const bool is_wanted = wanted.contains(name);
    if (is_wanted && include) subscribe(name, conn, true);
    if (!is_wanted && exclude) subscribe(name, conn, false);
  }
}

std::int32_t Server::next_connection_id() {
  id_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(id_count) + 1u);
  return id_count;
}

void Server::add_connection(ConnHandle conn) {
  const std::int32_t id = conn.id;
  connections.insert_or_assign(id, std::move(conn));
}

void Server::remove_connection(std::int32_t id) { connections.erase(id); }

}  // namespace server
