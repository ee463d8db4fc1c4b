// Whether the peers of the main window's lists are online: one question per
// list to the rendezvous server (on the port below its own), answered with
// one bit per peer, and one "callback_query_onlines" event per answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/legs/rendezvous_link.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace client {

inline constexpr const char* PEER_ONLINE_TARGET = "libnorvalis::client::peer_online";

class LoginServices;

using IdList = std::vector<std::string>;
using OnlineQueue = vexo_common::Channel<IdList>;

// The queue of the running worker; empty before the main window started it.
vexo_common::Locked<std::shared_ptr<OnlineQueue>>& ONLINE_QUERY_SENDER();

// Queues a list for the worker; "No tx_query_onlines" without one. At most
// one list waits behind the one being asked about: a list that finds another
// waiting joins it (the IDs it does not hold yet are added), so a window that
// polls its peers' states behind a slow server gets an answer for every peer
// it asked about without piling up questions.
vexo_common::Status query_onlines(IdList ids);

struct OnlineStates {
  IdList onlines;
  IdList offlines;
};

// Splits `ids` by the answer's bits (most significant bit of the first byte
// for the first ID); an answer too short for the list is an error.
vexo_common::Result<OnlineStates> split_online_states(const IdList& ids, const std::string& states);

// The online-query endpoint: the rendezvous server's host at its port minus
// one. An address that is not "host:port" with a port above 0 is refused.
vexo_common::Task<vexo_common::Result<vexo_common::stream::Stream>> create_online_stream(
    std::uint64_t connect_ms = SERVER_CONNECT_TIMEOUT_MS);

// One question. Without a connection, or when the question cannot be sent,
// every peer counts as offline; no answer is an error.
vexo_common::Task<vexo_common::Result<OnlineStates>> fetch_online_states(IdList ids, std::chrono::milliseconds limit,
                                                                         RendezvousTimings timings = {});

// The worker: installs a new queue in ONLINE_QUERY_SENDER (a previous worker
// ends once its queue is empty) and answers its lists one after another
// until the queue is closed, each answer an event to the main window
// through `services` (none: nobody is told).
vexo_common::Task<void> query_online_states(std::shared_ptr<LoginServices> services, RendezvousTimings timings = {});
// The same in two steps: the queue installed at once (a list sent right
// after it finds it, though the worker's thread has not started yet), and
// the worker answering that queue's lists.
std::shared_ptr<OnlineQueue> install_online_queue();
vexo_common::Task<void> query_online_states(std::shared_ptr<OnlineQueue> queue, std::shared_ptr<LoginServices> services,
                                            RendezvousTimings timings = {});

}  // namespace client
