#include "server/services/video_fetch_wait.h"

#include <utility>
#include <vector>

#include "server/services/video_log_targets.h"
#include "vexo_common/log.h"
#include "vexo_common/machine_time.h"

namespace server::video_service {

vexo_common::Locked<std::map<SourceKey, std::shared_ptr<FetchChannel>>>& FETCH_NOTICE_CHANNELS() {
  static vexo_common::Locked<std::map<SourceKey, std::shared_ptr<FetchChannel>>> value;
  return value;
}

std::shared_ptr<FetchChannel> fetch_channel(const SourceKey& key, bool create) {
  return FETCH_NOTICE_CHANNELS().with([&](auto& channels) -> std::shared_ptr<FetchChannel> {
    auto it = channels.find(key);
    if (it != channels.end()) return it->second;
    if (!create) return nullptr;
    auto ch = std::make_shared<FetchChannel>();
    channels.emplace(key, ch);
    return ch;
  });
}

vexo_common::Locked<std::map<SourceKey, std::set<std::int32_t>>>& WAITING_CONNECTIONS() {
  static vexo_common::Locked<std::map<SourceKey, std::set<std::int32_t>>> value;
  return value;
}

void notify_video_frame_fetched(std::int32_t conn_id, std::optional<Instant> sent) {
  const std::vector<SourceKey> keys = WAITING_CONNECTIONS().with([&](const auto& waiting) {
    std::vector<SourceKey> out;
    for (const auto& [key, ids] : waiting) {
      if (ids.contains(conn_id)) out.push_back(key);
    }
    return out;
  });
  for (const auto& key : keys) {
    if (auto ch = fetch_channel(key, false)) ch->send({conn_id, sent});
  }
}

void notify_video_frame_fetched_by_display(VideoSource kind, std::size_t index, std::int32_t conn_id,
                                           std::optional<Instant> sent) {
  if (auto ch = fetch_channel({kind, index}, false)) ch->send({conn_id, sent});
}

void wait_frame_fetched(const SourceKey& key, const std::set<std::int32_t>& waiting, std::chrono::nanoseconds timeout,
                        std::set<std::int32_t>& fetched, vexo_common::Clock& clock) {
  if (waiting.empty()) return;
  auto ch = fetch_channel(key, false);
  if (!ch) return;
  // The first notice within the time-out, then every one queued behind it.
  auto first = ch->receive_for(clock, timeout);
  if (!first) return;
  std::vector<FetchNotice> notices{std::move(*first)};
  for (auto& notice : ch->drain()) notices.push_back(std::move(notice));
  for (const auto& notice : notices) {
    fetched.insert(notice.conn_id);
    if (notice.sent) {
      const auto now = vexo_common::machine_now();
      const float secs = now > *notice.sent ? std::chrono::duration<float>(now - *notice.sent).count() : 0.f;
      NV_TRACE(LOG_TARGET, "Channel recv latency: {}", secs);
    }
  }
}

void set_waiting_connections(WaitingState& state, Instant sent, const std::set<std::int32_t>& ids) {
  if (ids.empty()) return;
  state.ids = ids;
  state.sent = sent;
  WAITING_CONNECTIONS().with([&](auto& w) { w.insert_or_assign(state.key, ids); });
}

}  // namespace server::video_service
