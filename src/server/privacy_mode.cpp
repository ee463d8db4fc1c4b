#include "server/privacy_mode.h"

#include <utility>

#include "server/connection_registry.h"
#include "vexo_common/log.h"

namespace privacy_mode {

namespace {

struct Holder {
  std::mutex lock;
  bool created = false;
  std::unique_ptr<PrivacyMode> value;
};

struct CloseSlot {
  std::mutex lock;
  CloseOtherConnections value;
};
CloseSlot& CLOSE_OTHER_CONNECTIONS() {
  static CloseSlot slot;
  return slot;
}

std::unique_ptr<PrivacyMode> create(const std::string& key) {
  PrivacyModeCreator creator;
  {
    auto& creators = PRIVACY_MODE_CREATOR();
    std::lock_guard lk(creators.lock);
    auto it = creators.value.find(key);
    if (it == creators.value.end()) return nullptr;
    creator = it->second;
  }
  return creator(key);
}

// The holder of the active implementation, locked; built on first use from
// the default key's creator.
std::unique_lock<std::mutex> locked(Holder*& out) {
  static Holder holder;
  std::unique_lock lk(holder.lock);
  if (!holder.created) {
    holder.created = true;
    holder.value = create(DEFAULT_PRIVACY_MODE_IMPL());
  }
  out = &holder;
  return lk;
}

}  // namespace

PrivacyMode::~PrivacyMode() = default;

PrivacyModeCreators& PRIVACY_MODE_CREATOR() {
  static PrivacyModeCreators creators;
  return creators;
}

std::string DEFAULT_PRIVACY_MODE_IMPL() { return std::string(); }

void switch_impl(const std::string& impl_key) {
  Holder* h = nullptr;
  auto lk = locked(h);
  if (h->value && h->value->get_impl_key() == impl_key) return;
  auto next = create(impl_key);
  if (!next) return;
  h->value = std::move(next);
}

vexo_common::Result<std::optional<bool>> turn_on_privacy(std::int32_t conn_id) {
  using Answer = vexo_common::Result<std::optional<bool>>;
  auto lift = [](const vexo_common::Result<bool>& r) -> Answer {
    if (!r) return r.err();
    return std::optional<bool>(*r);
  };
  Holder* h = nullptr;
  auto lk = locked(h);
  const std::string key = DEFAULT_PRIVACY_MODE_IMPL();
  if (h->value) {
    auto on = h->value->check_on_conn_id(conn_id);
    if (!on) return on.err();
    if (*on && h->value->get_impl_key() == key) return std::optional<bool>(true);
  }
  const std::string active = h->value ? h->value->get_impl_key() : std::string();
  if (active != key) {
    auto next = create(key);
    if (!next) return vexo_common::Err("Unsupported privacy mode: " + key);
    if (h->value) h->value->clear();
    h->value = std::move(next);
    return lift(h->value->turn_on_privacy(conn_id));
  }
  if (!h->value) return std::optional<bool>();
  return lift(h->value->turn_on_privacy(conn_id));
}

std::optional<vexo_common::Status> turn_off_privacy(std::int32_t conn_id, std::optional<int> state) {
  Holder* h = nullptr;
  auto lk = locked(h);
  if (!h->value) return std::nullopt;
  return h->value->turn_off_privacy(conn_id, state);
}

void close_other_connections(std::int32_t conn_id) {
  Holder* h = nullptr;
  auto lk = locked(h);
  if (!h->value || h->value->pre_conn_id() != conn_id) return;
  CloseOtherConnections close;
  {
    auto& slot = CLOSE_OTHER_CONNECTIONS();
    std::lock_guard slk(slot.lock);
    close = slot.value;
  }
  if (close) {
    close(conn_id);
    return;
  }
  // The privacy-mode lock is taken before the list's own lock.
  auto& conns = server::connection::AUTHORIZED_CONNECTIONS();
  std::lock_guard clk(conns.lock);
  for (const auto& c : conns.value) {
    if (c.conn_id == conn_id || c.conn_type != server::connection::ConnType::Remote || !c.tx) continue;
    if (!c.tx(ipc::data::Close{})) {
      NV_DEBUG(LOG_TARGET, "Failed to close connection {} for privacy mode: {}", c.conn_id, "its loop has ended");
    }
  }
}

void set_close_other_connections(CloseOtherConnections close) {
  auto& slot = CLOSE_OTHER_CONNECTIONS();
  std::lock_guard lk(slot.lock);
  slot.value = std::move(close);
}

std::optional<std::string> get_privacy_mode_impl_key() {
  Holder* h = nullptr;
  auto lk = locked(h);
  if (!h->value) return std::nullopt;
  return h->value->get_impl_key();
}

bool is_current_privacy_mode_impl(const std::string& impl_key) {
  Holder* h = nullptr;
  auto lk = locked(h);
  return h->value && h->value->get_impl_key() == impl_key;
}

std::optional<std::int32_t> get_privacy_mode_conn_id() {
  Holder* h = nullptr;
  auto lk = locked(h);
  if (!h->value) return std::nullopt;
  return h->value->pre_conn_id();
}

bool is_in_privacy_mode() {
  Holder* h = nullptr;
  auto lk = locked(h);
  return h->value && h->value->pre_conn_id() != 0;
}

void reset_for_tests() {
  Holder* h = nullptr;
  auto lk = locked(h);
  h->value.reset();
}

}  // namespace privacy_mode
