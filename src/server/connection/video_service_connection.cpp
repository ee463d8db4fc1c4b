#include "server/connection/video_service_connection.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "message.pb.h"
#include "scrap/common/codec.h"
#include "scrap/common/codec_speed.h"
#include "server/connection/connection_policy.h"
#include "server/connection/connection_policy.h"
#include "server/services/display_service.h"
#include "server/services/registry.h"
#include "server/services/video_qos.h"
#include "server/services/video_service.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::connection {

namespace {

std::size_t source_count(const SessionMedia::Peer& c) {
  return c.view_camera() ? display_service::camera_displays().size()
                         : display_service::current_display_infos().size();
}

video_service::VideoSource source_of(const SessionMedia::Peer& c) {
  return c.view_camera() ? video_service::VideoSource::Camera : video_service::VideoSource::Monitor;
}

const char* source_name(const SessionMedia::Peer& c) { return video_service::video_source_name(source_of(c)); }

std::string service_name(const SessionMedia::Peer& c, std::size_t index) {
  return video_service::service_name(source_of(c), index);
}

bool video_session(const SessionMedia::Peer& c) {
  return c.conn_type() == ConnType::Remote || c.conn_type() == ConnType::ViewCamera;
}

// The valid indices of a requested list, without repeats, in order.
std::vector<std::size_t> valid_indices(const google::protobuf::RepeatedField<std::int32_t>& list, std::size_t count,
                                       std::size_t& dropped) {
  std::set<std::int32_t> unique(list.begin(), list.end());
  std::vector<std::size_t> out;
  for (std::int32_t i : unique) {
    if (i >= 0 && static_cast<std::size_t>(i) < count) {
      out.push_back(static_cast<std::size_t>(i));
    } else {
      ++dropped;
    }
  }
  return out;
}

vexo_common::Task<bool> switch_display(SessionMedia::Peer& c, std::size_t& current, const jqb::SwitchDisplay& req) {
  const std::int32_t requested = req.display();
  if (requested >= 0 && static_cast<std::size_t>(requested) == current) co_return true;
  if (auto srv = c.server().lock()) {
    const std::size_t count = source_count(c);
    if (requested < 0 || static_cast<std::size_t>(requested) >= count) {
      NV_WARN(LOG_TARGET, "Ignore switch to invalid {} index {}, available source count: {}", source_name(c),
              requested, count);
      co_return true;
    }
    const auto d = static_cast<std::size_t>(requested);
    std::unique_lock lk(srv->lock);
    video_service::ensure_video_service(srv->value, c.view_camera(), d);
    if (vexo_common::version_to_number(c.login_request().version()) < vexo_common::version_to_number("1.2.4")) {
      srv->value.subscribe(service_name(c, current), c.handle(), false);
    }
    srv->value.subscribe(service_name(c, d), c.handle(), true);
    current = d;
    lk.unlock();
    // The peer may ask for the new display at a size of its own; the
    // display's notice below then tells the size it has.
    if (!c.view_camera() && req.width() != 0 && req.height() != 0) {
      jqb::Resolution size;
      size.set_width(req.width());
      size.set_height(req.height());
      c.change_resolution(size);
    }
  }
  if (auto msg = display_service::switch_display_msg(current, std::nullopt, c.view_camera())) {
    co_await c.send(*msg);
  }
  co_return true;
}

// Returns whether the connection now watches two displays or more (none when
// the request changed nothing).
std::optional<bool> capture_displays(const SessionMedia::Peer& c, const jqb::CaptureDisplays& req) {
  const std::size_t count = source_count(c);
  std::size_t dropped = 0;
  const auto add = valid_indices(req.add(), count, dropped);
  const auto sub = valid_indices(req.sub(), count, dropped);
  const auto set = valid_indices(req.set(), count, dropped);
  if (dropped > 0) {
    NV_WARN(LOG_TARGET, "Ignore {} invalid {} indices, available source count: {}", dropped, source_name(c), count);
  }
  enum class Mode { Add, Sub, Set } mode;
  if (req.add_size() > 0) {
    mode = Mode::Add;
    if (add.empty()) return std::nullopt;
  } else if (req.sub_size() > 0) {
    mode = Mode::Sub;
    if (sub.empty()) return std::nullopt;
  } else if (req.set_size() > 0) {
    mode = Mode::Set;
    if (set.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto srv = c.server().lock();
  if (!srv) return std::nullopt;
  std::unique_lock lk(srv->lock);
  for (const auto* list : {&add, &set}) {
    for (std::size_t i : *list) video_service::ensure_video_service(srv->value, c.view_camera(), i);
  }
  const ConnHandle h = c.handle();
  switch (mode) {
    case Mode::Add: srv->value.set_video_subscriptions(h, c.view_camera(), add, true, false); break;
    case Mode::Set: srv->value.set_video_subscriptions(h, c.view_camera(), set, true, true); break;
    case Mode::Sub:
      // Stops exactly the listed displays; the others stay watched.
      for (std::size_t i : sub) srv->value.subscribe(service_name(c, i), h, false);
      break;
  }
  std::size_t watched = 0;
  for (const auto& [name, service] : srv->value.services) {
    if ((name.starts_with(VIDEO_SERVICE_PREFIX) || name.starts_with(CAMERA_SERVICE_PREFIX)) &&
        service->is_subscribed(c.id())) {
      ++watched;
    }
  }
  if (c.follow_remote_window()) srv->value.subscribe("window_focus", h, watched < 2);
  return watched >= 2;
}

template <class F>
void video_service_connection_with_qos(F&& f) {
  auto& q = video_qos::VIDEO_QOS();
  std::lock_guard lk(q.lock);
  f(q.value);
}

}  // namespace

void SessionMedia::apply_options(const jqb::OptionMessage& options) const {
  const Peer& c = peer_;
  std::uint32_t asked = 0;
  bool link_full = false;
  video_service_connection_with_qos([&](video_qos::VideoQos& q) {
    video_qos::apply_user_options(q, c.id(), options);
    asked = q.asked_fps();
    link_full = q.link_full();
  });
  // Auto's codec follows the frame rate asked from here, not from the
  // display's next pass: an encoder built ahead for this viewer is then of
  // that codec. So does whether a link was found full (not any more once
  // the last viewer left).
  scrap::codec::set_asked_frame_rate(asked);
  scrap::codec::set_link_full(link_full);
  if (options.has_supported_decoding()) {
    scrap::codec::Encoder::update(
        scrap::codec::EncodingUpdate::update(c.id(), options.supported_decoding()));
  }
}

void SessionMedia::refresh(std::optional<std::size_t> display) const {
  const Peer& c = peer_;
  auto srv = c.server().lock();
  if (!srv) return;
  const std::string wanted = display ? service_name(c, *display) : std::string();
  std::shared_lock lk(srv->lock);
  for (const auto& [name, service] : srv->value.services) {
    if (display && name != wanted) continue;
    if (name.starts_with(VIDEO_SERVICE_PREFIX) || name.starts_with(CAMERA_SERVICE_PREFIX)) {
      (void)service->set_option("refresh", "1");
    }
  }
}

vexo_common::Task<std::optional<bool>> SessionMedia::on_misc(const jqb::Misc& misc) {
  Peer& c = peer_;
  switch (misc.union_case()) {
    case jqb::Misc::kSwitchDisplay:
      co_return co_await switch_display(c, display_, misc.switch_display());
    case jqb::Misc::kCaptureDisplays:
      if (auto several = capture_displays(c, misc.capture_displays())) multi_display_view_ = *several;
      co_return true;
    case jqb::Misc::kRefreshVideo:
      if (video_session(c)) {
        if (misc.refresh_video()) refresh(std::nullopt);
        note_activity();
      }
      co_return true;
    case jqb::Misc::kRefreshVideoDisplay:
      if (video_session(c)) {
        if (misc.refresh_video_display() >= 0) {
          refresh(static_cast<std::size_t>(misc.refresh_video_display()));
        }
        note_activity();
      }
      co_return true;
    case jqb::Misc::kVideoReceived:
      video_service::notify_video_frame_fetched(c.id(), vexo_common::machine_now());
      co_return true;
    case jqb::Misc::kAutoAdjustFps:
      video_service_connection_with_qos([&](video_qos::VideoQos& q) { q.user_auto_adjust_fps(c.id(), misc.auto_adjust_fps()); });
      co_return true;
    case jqb::Misc::kClientRecordStatus:
      video_service_connection_with_qos([&](video_qos::VideoQos& q) { q.user_record(c.id(), misc.client_record_status()); });
      co_return true;
    case jqb::Misc::kOption:
      apply_options(misc.option());
      co_return std::nullopt;
    case jqb::Misc::kMessageQuery:
      if (misc.message_query().switch_display() >= 0) {
        if (auto msg = display_service::switch_display_msg(
                static_cast<std::size_t>(misc.message_query().switch_display()), std::nullopt, c.view_camera())) {
          co_await c.send(*msg);
        }
      }
      co_return true;
    default:
      co_return std::nullopt;
  }
}

void SessionMedia::frame_on_its_way(const jqb::Message& msg, vexo_common::Instant queued) const {
  if (ack_required_ || !msg.has_video_frame()) return;
  video_service::notify_video_frame_fetched_by_display(
      source_of(peer_), static_cast<std::size_t>(std::max(0, msg.video_frame().display())), peer_.id(), queued);
}

void SessionMedia::wrote(std::size_t bytes, vexo_common::Instant start, vexo_common::Instant end) {
  const auto sample = send_meter_.wrote(bytes, start, end);
  if (!sample || !(peer_.conn_type() == ConnType::Remote || peer_.view_camera())) return;
  video_service_connection_with_qos(
      [&](video_qos::VideoQos& q) { q.user_send_busy(peer_.id(), sample->busy, sample->carried_kbps); });
}

void SessionMedia::on_test_delay(const jqb::TestDelay& td) {
  if (td.from_client()) {
    auto echo = std::make_shared<jqb::Message>();
    *echo->mutable_test_delay() = td;
    enqueue_message_to_peer(peer_.handle(), std::move(echo));
    return;
  }
  if (!last_test_delay_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - *last_test_delay_);
  last_test_delay_.reset();
  network_delay_ = static_cast<std::uint32_t>(std::max<std::int64_t>(0, elapsed.count()));
  video_service_connection_with_qos([&](video_qos::VideoQos& q) { q.user_network_delay(peer_.id(), network_delay_); });
}

std::optional<jqb::Message> SessionMedia::next_probe(bool may_probe) {
  if (last_test_delay_ || !may_probe) return std::nullopt;
  last_test_delay_ = clock_.now();
  jqb::Message msg;
  auto* td = msg.mutable_test_delay();
  td->set_time(0);
  td->set_from_client(false);
  td->set_last_delay(network_delay_);
  video_service_connection_with_qos([&](video_qos::VideoQos& q) { td->set_target_bitrate(q.bitrate()); });
  return msg;
}

void SessionMedia::report_overdue_probe() const {
  if (!last_test_delay_ || !(peer_.conn_type() == ConnType::Remote || peer_.view_camera())) return;
  const auto overdue = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - *last_test_delay_).count();
  video_service_connection_with_qos([&](video_qos::VideoQos& q) {
    q.user_delay_response_elapsed(peer_.id(), static_cast<std::uint64_t>(std::max<std::int64_t>(0, overdue)));
  });
}

std::optional<jqb::SupportedEncoding> SessionMedia::changed_encodings() {
  if (!offered_) return std::nullopt;
  const auto now_enc = scrap::codec::Encoder::supported_encoding();
  const auto& last = *offered_;
  if (now_enc.h264() == last.h264() && now_enc.h265() == last.h265() && now_enc.vp8() == last.vp8() &&
      now_enc.av1() == last.av1()) {
    return std::nullopt;
  }
  offered_ = now_enc;
  return now_enc;
}

void SessionMedia::start_inactivity_count() {
  namespace cfg = vexo_common::config;
  if (cfg::Config::get_option("allow-auto-disconnect") != "Y") {
    inactivity_.reset();
    return;
  }
  std::uint64_t minutes = 0;
  const std::string v = cfg::Config::get_option("auto-disconnect-timeout");
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), minutes);
  if (ec != std::errc() || p != v.data() + v.size() || minutes == 0) minutes = 10;
  inactivity_ = std::make_pair(clock_.now(), minutes);
}

void SessionMedia::note_activity() {
  if (inactivity_) inactivity_->first = clock_.now();
}

bool SessionMedia::inactive_too_long() const {
  if (!inactivity_) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - inactivity_->first).count();
  return elapsed > 0 && static_cast<std::uint64_t>(elapsed) > inactivity_->second * 60;
}

}  // namespace server::connection
