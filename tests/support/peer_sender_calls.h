// A connection's sending side for tests that stand in for the connection:
// each of its two queues hands the message to a call of the test's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "server/services/service.h"

namespace testsupport {

using PeerCall = std::function<void(server::SharedMessage)>;

class PeerSenderCalls final : public server::PeerSender {
 public:
  PeerSenderCalls(PeerCall normal, PeerCall video) : normal_(std::move(normal)), video_(std::move(video)) {}
  void enqueue(server::SharedMessage msg) override {
    if (normal_) normal_(std::move(msg));
  }
  void enqueue_video(server::SharedMessage msg) override {
    if (video_) video_(std::move(msg));
  }

 private:
  PeerCall normal_, video_;
};

// A handle whose normal queue is `normal` and whose video queue is `video`
// (none: what goes there is dropped).
inline server::ConnHandle conn_handle(std::int32_t id, PeerCall normal, PeerCall video = {}) {
  return server::ConnHandle{id, std::make_shared<PeerSenderCalls>(std::move(normal), std::move(video))};
}

}  // namespace testsupport
