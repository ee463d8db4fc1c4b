#include "server/services/peer_tunnels.h"

#include <algorithm>

namespace server {

PeerTunnels::Slot& PeerTunnels::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void PeerTunnels::Slot::set_local_end(const vexo_common::SocketAddr& local) {
  if (!state_) return;
  std::lock_guard lk(state_->entries.lock);
  if (auto it = state_->entries.value.find(id_); it != state_->entries.value.end()) it->second.local = local;
}

void PeerTunnels::Slot::release() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->entries.lock);
    state_->entries.value.erase(id_);
  }
  state_.reset();
}

std::optional<PeerTunnels::Slot> PeerTunnels::take(const std::string& peer_ip) {
  std::lock_guard lk(state_->entries.lock);
  auto& entries = state_->entries.value;
  const auto held = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const auto& kv) { return kv.second.owner == peer_ip; }));
  if (held >= MAX_TUNNELS_PER_PEER) return std::nullopt;
  const std::uint64_t id = state_->next++;
  entries.emplace(id, Entry{peer_ip, std::nullopt});
  return Slot(state_, id);
}

std::optional<std::string> PeerTunnels::owner_of(const vexo_common::SocketAddr& from) const {
  std::lock_guard lk(state_->entries.lock);
  for (const auto& [id, e] : state_->entries.value) {
    if (!e.local || e.local->port() != from.port()) continue;
    // Until its connect is through, a tunnel's end has its port but no
    // address yet: the accept may come first.
    if (e.local->is_unspecified() ? e.local->family() == from.family() : *e.local == from) return e.owner;
  }
  return std::nullopt;
}

std::size_t PeerTunnels::held_by(const std::string& peer_ip) const {
  std::lock_guard lk(state_->entries.lock);
  return static_cast<std::size_t>(std::count_if(state_->entries.value.begin(), state_->entries.value.end(),
                                                [&](const auto& kv) { return kv.second.owner == peer_ip; }));
}

}  // namespace server
