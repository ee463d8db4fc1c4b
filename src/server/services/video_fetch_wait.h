// Flow control between a video source's run and its viewers' connections:
// a run publishes whom it sent a frame to and waits for their notices that
// they passed it on. The channels and waiting sets are process-wide, per
// source, since a connection notifies without knowing which run serves it
// (see the two tables below for why neither can live with a subscriber).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "server/services/video_source.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"

namespace server::video_service {

using Instant = vexo_common::Instant;

// A connection reporting that it passed on (or gave up waiting for) a frame.
struct FetchNotice {
  std::int32_t conn_id = 0;
  std::optional<Instant> sent;
};

// The unbounded notice channel of one source; only that source's run reads it.
using FetchChannel = vexo_common::Channel<FetchNotice>;

// The channel of every source, created by new_video_service, never removed.
// It is the source's and not a run's: a run ends on every "SWITCH" and the
// next one is a new run of the same service, while the connections that
// subscribed keep sending; a notice sent between two runs waits here for the
// next one. A connection's notice carries the source's index only (the frame
// it passed on names its display), not the run that waits for it, so the
// channel is found by the source, under its own lock.
vexo_common::Locked<std::map<SourceKey, std::shared_ptr<FetchChannel>>>& FETCH_NOTICE_CHANNELS();
// The source's channel; created when missing and `create` is set.
std::shared_ptr<FetchChannel> fetch_channel(const SourceKey& key, bool create);

// The connections each source's run still expects a notice from: the lookup
// table of notify_video_frame_fetched. A viewer's report that it received a
// frame names no display, so the connection finds here which sources wait
// for it (possibly several, or none). An entry exists only while its run
// waits for a frame's notices; the run's stop guard removes it too. Its lock
// is never held with the channels' one.
vexo_common::Locked<std::map<SourceKey, std::set<std::int32_t>>>& WAITING_CONNECTIONS();

// The connection's viewer received a frame (with the instant), or the
// connection stops waiting for frames (without): sent to every source that
// waits for this connection.
void notify_video_frame_fetched(std::int32_t conn_id, std::optional<Instant> sent);
// The connection has just passed on a frame of this source.
void notify_video_frame_fetched_by_display(VideoSource kind, std::size_t index, std::int32_t conn_id,
                                           std::optional<Instant> sent);

// Waits up to `timeout` for notices on the source's channel and adds the
// notifying connections to `fetched`. Returns at once when `waiting` is empty
// or the source has no channel.
void wait_frame_fetched(const SourceKey& key, const std::set<std::int32_t>& waiting, std::chrono::nanoseconds timeout,
                        std::set<std::int32_t>& fetched, vexo_common::Clock& clock);

// The connections a run waits for, the source and when their frame was sent.
struct WaitingState {
  std::set<std::int32_t> ids;
  SourceKey key;
  Instant sent{};
};
// Takes over a non-empty set of receivers (and publishes it for
// notify_video_frame_fetched); an empty one changes nothing.
void set_waiting_connections(WaitingState& state, Instant sent, const std::set<std::int32_t>& ids);

}  // namespace server::video_service
