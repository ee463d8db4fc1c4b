// The host connection's side of the video services: the session's media
// state (the display it watches, the delay probes, the encodings offered, the
// inactivity count) with the peer's requests that choose, refresh and
// acknowledge video, and the delay reports it gives the quality controller.
// Runs on the connection task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "message.pb.h"
#include "server/connection/connection_policy.h"
#include "server/connection/send_meter.h"
#include "server/services/registry.h"
#include "server/services/service.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"

namespace server::connection {

class SessionMedia {
 public:
  // The connection as its media side sees it. Every call is made on the
  // connection's strand.
  class Peer {
   public:
    virtual ~Peer() = default;
    virtual std::int32_t id() const = 0;
    // The kind of the authorized session.
    virtual ConnType conn_type() const = 0;
    // A camera session (its sources are cameras, not monitors).
    virtual bool view_camera() const = 0;
    // The peer's login (its version).
    virtual const jqb::LoginRequest& login_request() const = 0;
    // Whether the peer follows the host's focused window.
    virtual bool follow_remote_window() const = 0;
    virtual const WeakServer& server() const = 0;
    virtual ConnHandle handle() const = 0;
    virtual vexo_common::Task<void> send(const jqb::Message& msg) = 0;
    // Sets the current display to the size the peer asked for, when the
    // peer may control the host.
    virtual void change_resolution(const jqb::Resolution& resolution) = 0;
  };

  SessionMedia(Peer& peer, vexo_common::Clock& clock) : peer_(peer), clock_(clock) {}
  SessionMedia(const SessionMedia&) = delete;
  SessionMedia& operator=(const SessionMedia&) = delete;

  // ---- the peer's requests
  // Handles a misc request about video (switch_display, capture_displays,
  // refresh_video, refresh_video_display, video_received, auto_adjust_fps,
  // client_record_status, message_query). None for any other kind; otherwise
  // whether the connection goes on. An `option` message gets its video part
  // applied (apply_options) and still answers none: its other fields belong
  // to the connection.
  vexo_common::Task<std::optional<bool>> on_misc(const jqb::Misc& misc);
  // The video part of a peer's option message, from the login or a later misc
  // message: image quality and frame rate go to the quality controller (the
  // video services pass a new ratio on to their encoders), supported decodings
  // to the codec negotiation.
  void apply_options(const jqb::OptionMessage& options) const;
  // Asks the video service of `display` (every video service without one) to
  // restart its run with a fresh picture.
  void refresh(std::optional<std::size_t> display) const;

  // ---- the display watched
  std::size_t display() const { return display_; }
  void set_display(std::size_t display) { display_ = display; }
  // The peer watches two displays or more at once (its last capture
  // request): the host's cursor then does not choose the display for it.
  bool multi_display_view() const { return multi_display_view_; }
  // The login's display list was given to the peer: the desktop services may
  // start on it.
  void set_displays_listed() { displays_listed_ = true; }
  bool displays_listed() const { return displays_listed_; }
  // True the first time only: the desktop services start once.
  bool start_desktop_services_once() { return !std::exchange(desktop_services_started_, true); }

  // ---- frames on their way
  // The peer acknowledges each frame itself (its login asked so).
  void set_ack_required(bool required) { ack_required_ = required; }
  // A video message is being written to the peer: without the peer's own
  // acknowledgement, its display's run may go on.
  void frame_on_its_way(const jqb::Message& msg, vexo_common::Instant queued) const;
  // A write of `bytes` to the peer took from `start` to `end` (machine
  // time): what the link carries goes to the quality controller as it is
  // measured, twice a second while the connection writes.
  void wrote(std::size_t bytes, vexo_common::Instant start, vexo_common::Instant end);

  // ---- delay probes
  // The peer's answer to a probe (or its own probe, echoed back).
  void on_test_delay(const jqb::TestDelay& td);
  // The probe to send now, when none is out and `may_probe`.
  std::optional<jqb::Message> next_probe(bool may_probe);
  // Tells the quality controller how long the probe out has waited.
  void report_overdue_probe() const;
  bool probe_out() const { return last_test_delay_.has_value(); }

  // ---- the encodings offered
  // The encodings the login answer offered.
  void offered(const jqb::SupportedEncoding& encoding) { offered_ = encoding; }
  // The host's encodings when they differ from the ones last offered (now
  // offered instead).
  std::optional<jqb::SupportedEncoding> changed_encodings();

  // ---- inactivity ("allow-auto-disconnect")
  // Starts (or, with the option off, stops) counting from now.
  void start_inactivity_count();
  // The peer showed it is there: the count starts again.
  void note_activity();
  // The count has passed its limit.
  bool inactive_too_long() const;

 private:
  Peer& peer_;
  vexo_common::Clock& clock_;
  std::size_t display_ = 0;
  bool multi_display_view_ = false;
  bool displays_listed_ = false;
  bool desktop_services_started_ = false;
  bool ack_required_ = false;
  std::optional<vexo_common::Instant> last_test_delay_;
  std::uint32_t network_delay_ = 0;
  SendMeter send_meter_;
  std::optional<jqb::SupportedEncoding> offered_;
  // (since, limit in minutes)
  std::optional<std::pair<vexo_common::Instant, std::uint64_t>> inactivity_;
};

}  // namespace server::connection
