// The peer's video on this side: a decoder thread for each display the peer
// announced, started ahead at the login for the first display, the frames
// handed to it, what the first frame sets off, and the recording of every
// display.
#include "client/io_loop/io_loop.h"

#include <shared_mutex>

#include "client/features/record_screen.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

namespace client::io_loop {

namespace cfg = vexo_common::config;
using vexo_common::Task;
using vexo_common::stream::Stream;

void IoLoop::update_recording() {
  RecordingAudience audience{{}, &session_.ui_handler(), channel_};
  for (const auto& [display, entry] : video_entries_) audience.displays.push_back(entry->channel);
  (void)client::update_recording(session_.login_context(), recording_, audience);
}

// ---- video ---------------------------------------------------------------------------------

Task<void> IoLoop::first_frame_actions(Stream& stream) {
  const SharedLoginContext lc = session_.login_context();
  ConnType conn_type = ConnType::DEFAULT_CONN;
  std::string virtual_displays, privacy_impl;
  bool privacy = false;
  std::int64_t version = 0;
  {
    std::shared_lock lk(lc->lock);
    conn_type = lc->value.conn_type;
    virtual_displays = lc->value.get_option("virtual-display");
    privacy = lc->value.get_toggle_option("privacy-mode");
    privacy_impl = lc->value.get_option("privacy-mode-impl-key");
    version = lc->value.version;
  }
  if (conn_type == ConnType::VIEW_CAMERA) co_return;
  const bool idd_peer = peer_installed_ && peer_platform_ == "Windows" &&
                        (idd_impl_ == "norvalis_idd" || idd_impl_ == "amyuni_idd");
  if (idd_peer) {
    std::size_t pos = 0;
    while (pos <= virtual_displays.size()) {
      std::size_t comma = virtual_displays.find(',', pos);
      std::string item = virtual_displays.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      pos = comma == std::string::npos ? virtual_displays.size() + 1 : comma + 1;
      std::string_view digits = item;
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
      long long n = 0;
      try {
        n = std::stoll(item);
      } catch (...) {
        continue;
      }
      if (n < INT32_MIN || n > INT32_MAX) continue;
      jqb::Message msg;
      auto* t = msg.mutable_misc()->mutable_toggle_virtual_display();
      t->set_display(static_cast<std::int32_t>(n));
      t->set_on(true);
      co_await send(stream, msg);
    }
  }
  if (version >= vexo_common::version_to_number("1.2.4") && privacy) {
    if (privacy_impl == "privacy_mode_impl_virtual_display" && !idd_peer) co_return;
    jqb::Message msg;
    auto* t = msg.mutable_misc()->mutable_toggle_privacy_mode();
    t->set_impl_key(privacy_impl);
    t->set_on(true);
    co_await send(stream, msg);
  }
}

Task<void> IoLoop::handle_video_frame(jqb::VideoFrame frame, Stream& stream) {
  // Only displays the peer announced get a decoder thread, and never more
  // than MAX_REMOTE_DISPLAYS of them.
  const std::int64_t index = frame.display();
  if (index < 0 || static_cast<std::uint64_t>(index) >= announced_displays_) {
    auto [emit, n] = unannounced_frame_log_.tick();
    if (emit)
      NV_WARN(LOG_TARGET, "{}",
              cfg::with_repeat_count("Dropped a video frame of display " + std::to_string(index) +
                                         ", which the peer did not announce",
                                     n));
    co_return;
  }
  const std::size_t display = static_cast<std::size_t>(index);
  if (!first_frame_seen_) {
    first_frame_seen_ = true;
    co_await first_frame_actions(stream);
  }
  codec_format_ = frame_codec(frame);
  auto it = video_entries_.find(display);
  if (it == video_entries_.end()) {
    std::unique_ptr<VideoEntry> entry;
    if (auto prepared = prepared_video_.extract(display)) entry = std::move(prepared.mapped());
    else entry = start_video_entry(display);
    it = video_entries_.emplace(display, std::move(entry)).first;
    if (video_entries_.size() == 1) {
      // The option only turns recording on: a recording the user started
      // before the first picture goes on.
      const bool record = cfg::LocalConfig::get_option("allow-auto-record-outgoing") == "Y";
      session_.login_context()->write([record](LoginContext& c) { c.record = c.record || record; });
      update_recording();
    }
  }
  VideoEntry& e = *it->second;
  const vexo_common::Instant received = timings_.clock->now();
  if (holds_key_frame(frame)) {
    e.channel->send({MediaMessage::Kind::Frame, std::move(frame), false, received});
    co_return;
  }
  if (e.queue->send({std::move(frame), received}) == vexo_common::SendResult::ReplacedOldest) {
    session_.refresh_video(static_cast<std::int32_t>(display));
    co_return;
  }
  e.channel->send({MediaMessage::Kind::FrameQueued, {}, false});
}

std::unique_ptr<VideoEntry> IoLoop::start_video_entry(std::size_t display) {
  auto entry = std::make_unique<VideoEntry>();
  DecoderContext ctx{entry->channel,       entry->queue, entry->discard,     session_.clone(),
                     entry->frame_counter, chroma_,      entry->decode_rate, display,
                     session_.is_view_camera(), timings_.clock};
  entry->thread =
      vexo_common::Thread("video-decode", [ctx = std::move(ctx)]() mutable { run_video_decoder(std::move(ctx)); });
  return entry;
}

void IoLoop::prepare_video(const jqb::PeerInfo& info) {
  if (!session_.is_default()) return;
  const std::int64_t index = info.current_display();
  if (index < 0 || static_cast<std::uint64_t>(index) >= announced_displays_) return;
  const std::size_t display = static_cast<std::size_t>(index);
  if (video_entries_.count(display) || prepared_video_.count(display)) return;
  auto entry = start_video_entry(display);
  const auto& d = info.displays(static_cast<int>(index));
  MediaMessage m{MediaMessage::Kind::Prepare, {}, false};
  m.width = d.width();
  m.height = d.height();
  entry->channel->send(std::move(m));
  prepared_video_.emplace(display, std::move(entry));
}

void IoLoop::discard_queued_frames() {
  for (auto& [display, e] : video_entries_) e->discard->set(true);
}

}  // namespace client::io_loop
