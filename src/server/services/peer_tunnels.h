// The port-forward tunnels that logged-in peers hold open in this process,
// by the peer's address: a plain tunnel's connection or one channel of a
// multiplexed tunnel each take a slot. A peer holds at most
// MAX_TUNNELS_PER_PEER of them, and each slot knows its tunnel's local end,
// so that a connection a tunnel makes into this host's own listener is
// counted as that peer's, not as coming from the loopback address that every
// local program shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vexo_common/locked.h"
#include "vexo_common/socket_addr.h"

namespace server {

// As many as one multiplexed tunnel may carry, so that a single tunnel keeps
// every channel the protocol gives it; each costs the host about two
// descriptors.
inline constexpr std::size_t MAX_TUNNELS_PER_PEER = 256;

class PeerTunnels {
  struct Entry {
    std::string owner;  // the peer's address bytes
    std::optional<vexo_common::SocketAddr> local;
  };
  struct State {
    vexo_common::Locked<std::map<std::uint64_t, Entry>> entries;
    std::uint64_t next = 1;  // under the entries' lock
  };

 public:
  // One tunnel's place; it leaves when the slot goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    // The tunnel's local end: the bound address before its connect (an
    // unspecified address with the port already chosen), then the
    // connected one.
    void set_local_end(const vexo_common::SocketAddr& local);
    void release();

   private:
    friend class PeerTunnels;
    Slot(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // A slot for one more tunnel of the peer at `peer_ip` (address bytes);
  // none while that peer holds MAX_TUNNELS_PER_PEER.
  std::optional<Slot> take(const std::string& peer_ip);
  // The address bytes of the peer whose tunnel's local end `from` is (as an
  // accepted connection sees it); none when it is no tunnel's.
  std::optional<std::string> owner_of(const vexo_common::SocketAddr& from) const;
  std::size_t held_by(const std::string& peer_ip) const;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace server
