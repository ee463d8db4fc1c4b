// The root service's "_drm" server: admits authorised host servers of the
// active session, hands each its display list, starts its capture worker
// and forwards frames and cursors paced by the consumer's acknowledgements.
// Also the hotplug listener and the "drm-producer" thread that runs it all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ipc/drm/host.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/thread.h"

struct sockaddr_nl;

namespace ipc::drm {

// Peer checks running at once for one peer uid, and for all.
inline constexpr int kMaxAuthorizationsInFlight = 4;
inline constexpr int kMaxAuthorizationsInFlightTotal = 16;
inline constexpr int kMaxActiveConnections = 8;

std::atomic<int>& DRM_AUTHORIZATIONS_IN_FLIGHT();
std::atomic<int>& DRM_ACTIVE_CONNECTIONS();

// The program's own collaborators: the process's libdrmtap, "/dev/dri", the
// settings, the root supervisor's session cache and the system clock.
std::shared_ptr<DrmHost> system_drm_host();

// Serves one accepted connection (the descriptor stays the caller's) to its
// end: success for every orderly close, an error when the channel failed.
vexo_common::Task<vexo_common::Status> serve_connection(std::shared_ptr<DrmHost> host, int accepted_fd);

// Listens on the "_drm" socket and serves every connection; returns when the
// listener cannot be set up or ends.
vexo_common::Task<void> start_server(std::shared_ptr<DrmHost> host);

// Whether a uevent datagram asks for a display re-enumeration: sent by the
// kernel to its multicast group, with "SUBSYSTEM=drm" and "HOTPLUG=1" or
// "ACTION=change" among its fields.
bool is_drm_topology_event(const sockaddr_nl* sender, std::size_t sender_len, std::span<const std::uint8_t> payload);

// The body of "drm-udev": watches kernel uevents until its socket fails.
void drm_udev_listener(std::shared_ptr<DrmHost> host, const vexo_common::StopToken& stop);

// The "drm-producer" server: the server on the program's own collaborators.
vexo_common::Task<void> drm_producer();

}  // namespace ipc::drm
