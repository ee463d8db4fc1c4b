// One tab of the port-forward window: the tunnels of a peer as its stored
// record lists them ("port_forwards": [[local port, remote host, remote
// port], ...]), and the add and remove actions. The core stores the list and
// listens on the local ports; this model only asks it and shows what the
// record says after each change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/task.h"

namespace app::models {

struct PortForwardRow {
  int localPort = 0;
  std::string remoteHost;
  int remotePort = 0;
  bool operator==(const PortForwardRow&) const = default;
};

// A port field keeps only a decimal number from 0 to 65535 without leading
// zeros; anything else becomes empty.
std::string filterPortText(const std::string& text);
// The tunnels of a stored peer record (JSON text); rows of a wrong shape are
// skipped, a record that does not parse gives none.
std::vector<PortForwardRow> parsePortForwards(const std::string& peerJson);

class PortForwardModel {
 public:
  // The core must outlive the model.
  PortForwardModel(std::string peerId, std::string sessionId, bool isRdp, CoreApi& calls)
      : peerId_(std::move(peerId)), sessionId_(std::move(sessionId)), isRdp_(isRdp), calls_(calls) {}
  ~PortForwardModel() { *alive_ = false; }

  // Reloads the list from the stored record (never in RDP mode).
  void refreshTunnelConfig();
  // True when a tunnel was asked for (the fields are then cleared). Ports
  // that are not numbers, a local port 0 (the listener would take it for
  // the remote-desktop mode) and a host of blanks do nothing; an empty
  // host means "localhost".
  Task<bool> add(const std::string& localPort, const std::string& remoteHost, const std::string& remotePort);
  Task<void> remove(int localPort);
  Task<void> newRdp();

  // The "Listening ..." banner: in RDP mode, or once a tunnel exists.
  bool bannerVisible() const { return isRdp_ || !tunnels.get().empty(); }
  bool isRdp() const { return isRdp_; }
  const std::string& peerId() const { return peerId_; }
  const std::string& sessionId() const { return sessionId_; }

  Observable<std::vector<PortForwardRow>> tunnels;

 private:
  std::string peerId_, sessionId_;
  bool isRdp_;
  CoreApi& calls_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
