// The once-a-second status of a session: its speed, each display's frame
// rate and the quality report, and the frame-rate control that keeps the
// peer's rate to what the slowest decoder manages and refreshes displays that
// lag behind.
#include "client/io_loop/io_loop.h"

#include <algorithm>

#include "vexo_common/log.h"

namespace client::io_loop {

using scrap::codec::CodecFormat;
using vexo_common::Instant;
using vexo_common::Task;
using vexo_common::stream::Stream;

// ---- quality report and frame rate ---------------------------------------------------------

Task<void> IoLoop::status_tick(std::uint64_t elapsed_ms, bool direct, Stream& stream) {
  // Keeps the divisions below from dividing by zero.
  if (elapsed_ms == 0) elapsed_ms = 1;
  // exchange reads and clears in one step, so bytes counted meanwhile fall into the next tick.
  // 512000 bytes in 1000 ms are shown as 500.00kB/s.
  const std::uint64_t bytes = data_count_.exchange(0);
  const std::uint64_t rate = bytes * 1000 / elapsed_ms;
  const std::string speed = fmt::format("{:.2f}kB/s", static_cast<float>(rate) * (1.0f / 1024.0f));
  std::map<std::size_t, std::int32_t> fps;
  for (auto& [display, e] : video_entries_) {
    const auto count = static_cast<std::int32_t>(e->frame_counter->get());
    // Scaled to a full second and cut down: 31 frames in 1050 ms give 29. The product is 64 bits
    // wide so that it cannot overflow.
    fps[display] = static_cast<std::int32_t>(static_cast<std::int64_t>(count) * 1000 / static_cast<std::int64_t>(elapsed_ms));
  }
  for (auto& [display, e] : video_entries_) e->frame_counter->set(0);
  co_await fps_control(fps, direct, stream);
  std::string chroma = "-";
  if (const auto c = chroma_->get()) chroma = *c == jqb::I444 ? "4:4:4" : "4:2:0";
  std::optional<CodecFormat> codec;
  if (codec_format_ != CodecFormat::Unknown) codec = codec_format_;
  session_.ui_handler().update_quality_status(speed, fps, std::nullopt, std::nullopt, codec, chroma);
}

// Works only on the values handed in: it updates idle_ticks and low_queue_streak in place and
// returns the rate to request, if any. When it returns early, min_rate is empty too, and then no
// display is refreshed in this tick.
FpsChoice choose_fps(std::vector<FpsDisplay>& displays, std::optional<std::uint32_t> custom_fps,
                     std::optional<std::uint32_t> last_requested, bool direct) {
  FpsChoice out;
  for (auto& d : displays) d.idle_ticks = d.fps != 0 ? 0 : d.idle_ticks + 1;
  // A custom rate outside 5 to 120 is ignored, not clamped: 3 and 200 both give 30.
  const std::uint32_t target = (custom_fps && *custom_fps >= 5 && *custom_fps <= 120) ? *custom_fps : 30;
  std::size_t max_queue = 0;
  for (const auto& d : displays) max_queue = std::max(max_queue, d.queued);
  bool any_active = false, min_absent = false;
  std::uint32_t min_rate = UINT32_MAX;
  for (const auto& d : displays) {
    // A display without frames for 15 ticks has no say, so a still picture does not hold down the
    // others.
    if (d.idle_ticks >= 15) continue;
    any_active = true;
    if (!d.decode_rate)
      min_absent = true;
    else
      min_rate = std::min(min_rate, *d.decode_rate);
  }
  // One active display without a measured rate is enough to wait. Past this line min_rate is a
  // real measurement and no longer UINT32_MAX.
  if (!any_active || min_absent) return out;

  // Leaves the decoder some headroom, more on a relayed link. A slowest rate of 20 gives 18 direct
  // and 16 relayed; a rate of 40 gives 36 or 32, both capped at a target of 30.
  const std::uint32_t candidate = std::min(direct ? static_cast<std::uint32_t>(std::uint64_t{min_rate} * 9 / 10) : static_cast<std::uint32_t>(std::uint64_t{min_rate} * 4 / 5), target);
  const std::uint32_t reference = last_requested.value_or(target);
  bool lower = false, raise = false;
  for (auto& d : displays) {
    if (d.idle_ticks > 15 || !d.decode_rate) continue;
    if (d.queued < 2) {
      d.low_queue_streak += 1;
      // Raising takes four ticks in a row with fewer than two frames queued, and a gain of at
      // least 3: from 20, a candidate of 22 changes nothing but 23 does. This keeps the rate from
      // swinging.
      if (d.low_queue_streak >= 4 && candidate >= reference + 3) raise = true;
    } else {
      d.low_queue_streak = 0;
      // A backlog above half a second of decoding asks for less: at 20 frames a second, more than
      // 10 queued.
      if (d.queued > std::max<std::size_t>(*d.decode_rate / 2, 1) || candidate < reference) lower = true;
    }
  }
  // Lowering wins over raising. If the longest queue exceeds one second at the candidate rate, the
  // rate is halved so the queue can drain: candidate 18 with 30 queued gives 9. Without an earlier
  // request the candidate itself is sent.
  std::optional<std::uint32_t> next;
  if (lower)
    next = candidate < max_queue ? candidate / 2 : candidate;
  else if (raise || !last_requested)
    next = candidate;
  if (next) {
    // Rounding can reach zero, as 1 * 9 / 10 does; the peer is asked for at least 1.
    if (*next == 0) next = 1;
    if (!(last_requested && *last_requested == *next)) out.request = next;
  }
  out.min_rate = min_rate;
  return out;
}

Task<void> IoLoop::fps_control(const std::map<std::size_t, std::int32_t>& fps, bool direct, Stream& stream) {
  const std::optional<std::uint32_t> custom =
      session_.login_context()->read([](const LoginContext& c) { return c.custom_fps; })->get();
  std::vector<FpsDisplay> displays;
  for (auto& [display, e] : video_entries_) {
    FpsDisplay d;
    auto it = fps.find(display);
    d.fps = it == fps.end() ? 0 : it->second;
    d.decode_rate = e->decode_rate->get();
    d.queued = e->queue->size();
    d.idle_ticks = e->idle_ticks;
    d.low_queue_streak = e->low_queue_streak;
    displays.push_back(d);
  }
  FpsChoice choice = choose_fps(displays, custom, last_custom_fps_, direct);
  // displays was filled in the map's order and nothing suspends in between, so index i still meets
  // its own entry. choose_fps must not reorder the vector.
  std::size_t i = 0;
  for (auto& [display, e] : video_entries_) {
    e->idle_ticks = displays[i].idle_ticks;
    e->low_queue_streak = displays[i].low_queue_streak;
    ++i;
  }
  if (choice.request) {
    jqb::Message msg;
    msg.mutable_misc()->mutable_option()->set_custom_fps(static_cast<std::int32_t>(*choice.request));
    co_await send(stream, msg);
    NV_INFO(LOG_TARGET, "Set fps to {}", *choice.request);
    last_custom_fps_ = choice.request;
  }
  refresh_lagging_displays(choice.min_rate);
}

void IoLoop::refresh_lagging_displays(std::optional<std::uint32_t> min_rate) {
  if (!min_rate) return;
  const Instant now = timings_.clock->now();
  for (auto& [display, e] : video_entries_) {
    // About one second of backlog, but at most half the queue: with a capacity of 120, a rate of
    // 25 allows 25 frames and a rate of 90 allows 60.
    const std::size_t limit = std::min<std::size_t>(*min_rate, e->queue->capacity() / 2);
    if (e->refresh_count >= 20 || e->queue->size() <= limit) continue;
    // The first refresh goes out at once; each later one waits 11 whole seconds after the last, as
    // 10.9 is cut to 10. Twenty refreshes are the limit for a count that is not reset.
    if (e->refresh_count > 0 &&
        !(e->last_refresh && std::chrono::duration_cast<std::chrono::seconds>(now - *e->last_refresh).count() >= 11))
      continue;
    session_.refresh_video(static_cast<std::int32_t>(display));
    NV_INFO(LOG_TARGET, "Refresh display {} to reduce delay", display);
    e->refresh_count += 1;
    e->last_refresh = now;
  }
}

}  // namespace client::io_loop
