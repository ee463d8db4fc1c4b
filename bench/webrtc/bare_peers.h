// Two bare webrtcbin peers in this process on loopback, wired by hand: the
// yardstick for the WebRTC stream's open time and throughput. They do only
// what any data channel needs (host candidates on the addresses the streams
// gather, offer and answer, candidates passed straight across,
// buffered-amount flow control).
#pragma once

#include <cstddef>
#include <memory>

namespace benchwebrtc {

struct BarePair;

// Opens a pair and waits until both ends of its channel are open; null on
// failure.
std::unique_ptr<BarePair, void (*)(BarePair*)> open_bare_pair();
// Sends `total` bytes one way in messages of `message` bytes and waits
// until they all arrived.
bool send_one_way(BarePair& p, std::size_t total, std::size_t message);

}  // namespace benchwebrtc
