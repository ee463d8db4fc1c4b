// The network side of one controlling session: `IoLoop::run` connects to the
// peer, checks and announces the link, then waits on the peer stream, the
// commands from the UI and two timers, handing each event to its handler,
// until the peer, the user or a time-out ends the session; then it takes the
// connection down in order. A reconnect is a new run with a new round number
// on a new session thread.
//
// Messages from the peer are dispatched by kind: the login challenge and
// response, video frames (to one decoder thread per display the peer
// announced), cursor notes and the control notes the session needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client/features/audio_session.h"
#include "client/core/client_context.h"
#include "client/legs/connect.h"
#include "client/core/cursor.h"
#include "client/core/login.h"
#include "client/core/session.h"
#include "client/features/file_jobs.h"
#include "client/features/video.h"
#include "scrap/common/codec.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/call_site.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace client::io_loop {

inline constexpr const char* LOG_TARGET = "libnorvalis::client::io_loop";

// The file jobs a session's loop runs.
using file_jobs::FileJobs;
using file_jobs::load_last_jobs;
using file_jobs::save_unfinished_jobs;


// The link keys a peer may put into a message box, and the address each one
// opens; any other link is dropped.
const std::map<std::string, std::string>& MESSAGE_BOX_LINKS();
inline constexpr const char* DOCS_LINK = "https://norvalis.org/docs";

// The event that tells a session's windows whether its peer has fallen
// silent: "v" "Y" once nothing came for the quiet-notice time, "N" at its
// next word.
inline constexpr const char* kPeerSilentEvent = "peer_silent";

// Most remote displays a session decodes at once.
inline constexpr std::size_t MAX_REMOTE_DISPLAYS = 16;

// Durations of the loop and the clock they are read on; tests shorten them
// or drive a manual clock.
struct Timings {
  std::chrono::milliseconds job_period{30000};     // job timer (ticks at least 0.9 of it apart)
  std::chrono::milliseconds silence_limit{30000};  // no data from the peer for this long ends the session
                                                   // (looked at on every status tick)
  std::chrono::milliseconds status_period{1000};   // status timer
  // No data from the peer for this long: the windows are told that the
  // session waits for the peer (a healthy host speaks every second).
  std::chrono::milliseconds quiet_notice{3000};
  std::uint64_t handshake_step_ms = 18000;
  // The loop's timers, the silence limit, the refresh back-off and the
  // decoders' rate measurement.
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
};

// One display as the frame-rate control sees it at a status tick.
struct FpsDisplay {
  std::int32_t fps = 0;                       // frames decoded per second in this tick
  std::optional<std::uint32_t> decode_rate;   // what its decoder manages
  std::size_t queued = 0;                     // frames waiting in its queue
  std::uint64_t idle_ticks = 0;               // kept by the control
  std::uint64_t low_queue_streak = 0;         // kept by the control
};
struct FpsChoice {
  std::optional<std::uint32_t> request;   // the rate to ask the peer for
  std::optional<std::uint32_t> min_rate;  // set when the lagging displays are to be checked
};
// The frame-rate control: keeps the peer's rate just under what the slowest
// active decoder manages, halves it when frames pile up and raises it only
// after the queues stayed short for a while. `custom_fps` is the user's rate
// (used when 5 to 120, else 30); `last_requested` the rate last asked for.
FpsChoice choose_fps(std::vector<FpsDisplay>& displays, std::optional<std::uint32_t> custom_fps,
                     std::optional<std::uint32_t> last_requested, bool direct);

class IoLoop {
 public:
  IoLoop(Session session, std::shared_ptr<CommandChannel> channel, Timings timings = {});
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // One connection round.
  vexo_common::Task<void> run(std::string key, std::string token, std::uint32_t round);

  // One message from the peer; false ends the session.
  vexo_common::Task<bool> handle_msg_from_peer(Bytes bytes, vexo_common::stream::Stream& stream);
  // One command from the UI; false (Close) ends the session.
  vexo_common::Task<bool> handle_msg_from_ui(SessionCommand command, vexo_common::stream::Stream& stream);
  // Speed, frame rates, frame-rate control and the quality report, at most
  // once a second.
  vexo_common::Task<void> status_tick(std::uint64_t elapsed_ms, bool direct, vexo_common::stream::Stream& stream);
  // Tells the peer why the session ends, at most once.
  vexo_common::Task<void> send_close_reason(vexo_common::stream::Stream& stream, std::string reason);
  // Marks every display's queued frames stale.
  void discard_queued_frames();

  // Turns the recording of every display on or off after a change of the
  // user's wish or the peer's permission.
  void update_recording();
  bool recording() const { return recording_; }

  // The peer's capabilities from its information.
  void record_peer_info(const jqb::PeerInfo& info);
  bool check_view_camera_support(const std::string& version, const std::string& platform);
  bool check_terminal_support(const std::string& version);

  // State, for the session and for tests.
  bool logged_in() const { return logged_in_; }
  bool closed() const { return closed_; }
  std::size_t display_count() const { return video_entries_.size(); }
  const VideoEntry* video_entry(std::size_t display) const;
  std::optional<std::uint32_t> last_custom_fps() const { return last_custom_fps_; }
  scrap::codec::CodecFormat codec_format() const { return codec_format_; }
  const std::string& peer_platform() const { return peer_platform_; }
  bool terminal_supported() const { return terminal_supported_; }
  bool peer_installed() const { return peer_installed_; }
  const std::string& idd_impl() const { return idd_impl_; }
  bool view_camera_supported() const { return view_camera_supported_; }
  bool elevation_requested() const { return elevation_requested_; }
  const TrustedDeviceAttempt& trusted_host() const { return trusted_host_; }
  // Peers before 1.5.0 get the content-hash cursor path.
  bool is_legacy_cursor_peer() const;
  // A cursor shape from the peer: checked, cached and shown, or refused.
  void handle_cursor_data(jqb::CursorData data);
  const CursorIdMap& cursor_ids() const { return cursor_ids_; }
  void add_received_bytes(std::uint64_t n) { data_count_ += n; }

 private:
  // What the select loop hands to its handlers, one kind for each source.
  struct PeerFrame {
    vexo_common::Result<std::optional<Bytes>> frame;  // none: the peer closed the stream
  };
  struct UiCommand {
    SessionCommand command;
  };
  struct JobTick {};
  struct StatusTick {};
  using LoopEvent = std::variant<PeerFrame, UiCommand, JobTick, StatusTick>;
  // The state of the select loop of one round.
  struct Run;

  // The steps of a round: the kind to connect as, the checks of the new
  // link (false ends the round), then the select loop.
  ConnType connection_kind() const;
  vexo_common::Task<bool> accept_link(ConnectOutcome& out, const std::string& peer_id, ConnType conn_type);
  vexo_common::Task<bool> accept_host_key(const SecureResult& host, const std::string& peer_id,
                                          vexo_common::stream::Stream& stream);
  bool take_host_identity(bool secure, const SecureResult& host);
  // `kcp_last_heard`: see ConnectOutcome.
  vexo_common::Task<void> serve(vexo_common::stream::Stream& stream, bool direct,
                                std::function<std::optional<vexo_common::Instant>()> kcp_last_heard);
  // The next event; never loses a message the stream handed out or a command.
  vexo_common::Task<LoopEvent> next_event(Run& run, vexo_common::stream::Stream& stream);
  // Each event's handling; false ends the session.
  vexo_common::Task<bool> on_event(PeerFrame& event, Run& run, vexo_common::stream::Stream& stream);
  vexo_common::Task<bool> on_event(UiCommand& event, Run& run, vexo_common::stream::Stream& stream);
  vexo_common::Task<bool> on_event(JobTick& event, Run& run, vexo_common::stream::Stream& stream);
  vexo_common::Task<bool> on_event(StatusTick& event, Run& run, vexo_common::stream::Stream& stream);
  // The status timer's stall watch: whether the peer stopped answering.
  bool link_stalled(Run& run, vexo_common::stream::Stream& stream, vexo_common::Instant now);
  // Ends the session for a silent peer with the box that reconnects.
  bool peer_stopped_answering(Run& run);

  vexo_common::Task<bool> handle_login_response(jqb::LoginResponse response, vexo_common::stream::Stream& stream);
  vexo_common::Task<bool> handle_misc(jqb::Misc misc, vexo_common::stream::Stream& stream);
  // The peer's control notes: each returns false when the session ends.
  void handle_permission(const jqb::PermissionInfo& p);
  bool handle_back_notification(const jqb::BackNotification& note);
  void store_privacy_mode(bool on, const std::string& impl_key);
  void handle_elevation(const jqb::Misc& misc);
  void handle_switch_back();
  void handle_message_box(const jqb::MessageBox& box);
  void handle_voice_call_request(const jqb::VoiceCallRequest& req);
  void handle_voice_call_response(const jqb::VoiceCallResponse& resp);
  void handle_screenshot_response(jqb::ScreenshotResponse resp);
  void handle_terminal_response(const jqb::TerminalResponse& resp);
  vexo_common::Task<void> handle_video_frame(jqb::VideoFrame frame, vexo_common::stream::Stream& stream);
  // A display's entry with its decoder thread running.
  std::unique_ptr<VideoEntry> start_video_entry(std::size_t display);
  // At the login: the decoder thread of the display the peer will show
  // first, started with its picture store before the first frame.
  void prepare_video(const jqb::PeerInfo& info);
  vexo_common::Task<void> first_frame_actions(vexo_common::stream::Stream& stream);
  vexo_common::Task<void> fps_control(const std::map<std::size_t, std::int32_t>& fps, bool direct,
                                      vexo_common::stream::Stream& stream);
  void refresh_lagging_displays(std::optional<std::uint32_t> min_rate);
  void set_announced_displays(int count);
  void on_exit(std::uint32_t round);
  vexo_common::Task<void> send(vexo_common::stream::Stream& stream, const jqb::Message& msg,
                               vexo_common::CallSite at = NV_CALL_SITE);

  Session session_;
  std::shared_ptr<CommandChannel> channel_;
  Timings timings_;
  std::optional<std::uint32_t> last_custom_fps_;
  TrustedDeviceAttempt trusted_host_;
  std::atomic<std::uint64_t> data_count_{0};
  std::map<std::size_t, std::unique_ptr<VideoEntry>> video_entries_;
  // Entries started at the login that have had no frame yet: kept apart, so
  // that the frame-rate control and the status see only displays with video.
  std::map<std::size_t, std::unique_ptr<VideoEntry>> prepared_video_;
  Shared<std::optional<jqb::Chroma>> chroma_;
  bool logged_in_ = false;
  bool first_frame_seen_ = false;
  bool recording_ = false;  // what the display threads were last told
  bool closed_ = false;
  scrap::codec::CodecFormat codec_format_ = scrap::codec::CodecFormat::Unknown;
  // What the peer said about itself.
  std::string peer_platform_;
  bool terminal_supported_ = false;
  bool peer_installed_ = false;
  std::string idd_impl_;
  bool view_camera_supported_ = false;
  bool elevation_requested_ = false;
  // The voice call this side asked for (its request time) and whether one
  // runs.
  std::optional<std::int64_t> voice_call_request_time_;
  bool voice_call_running_ = false;
  CursorIdMap cursor_ids_;
  // Display indices the peer announced (0 .. count - 1); frames of any other
  // display are dropped.
  std::size_t announced_displays_ = 0;
  // Frames of displays the peer did not announce: said once a minute.
  vexo_common::config::LogThrottle unannounced_frame_log_{std::chrono::seconds(60)};

  // file transfer (file_jobs.cpp)
  std::shared_ptr<FileJobs> file_jobs_;

 public:
  // The session's file jobs, made on first use.
  FileJobs& file_jobs();

  // ---- audio (audio_session.cpp): the peer's sound and the voice call's microphone
 public:
  bool voice_call_capturing() const { return audio_->capturing(); }

 private:
  std::unique_ptr<audio::SessionAudio> audio_ = std::make_unique<audio::SessionAudio>();

  // ---- clipboard (clipboard_io.cpp)
  // Set while the initial clipboard sync waits for its result.
  bool clipboard_sync_pending_ = false;
  // This session's id in the file clipboard (0 until login).
  std::int32_t cliprdr_conn_id_ = 0;
  // After a successful login of a remote-desktop session: what the sessions
  // need, the client clipboard loop, the initial sync on the first login.
  void start_clipboard_after_login();
  void start_initial_clipboard_sync();
  vexo_common::Task<bool> on_initial_clipboard(cmd::InitialClipboard c, vexo_common::stream::Stream& stream);
  // `clipboard`, `multi_clipboards` and `cliprdr` from the peer.
  vexo_common::Task<bool> handle_clipboard_from_peer(jqb::Message& msg, vexo_common::stream::Stream& stream);
  // An outgoing clipboard message overtakes a pending initial sync.
  void note_outgoing_clipboard(const jqb::Message& msg);
  // Whether a file-clipboard message of this side may go to the peer now.
  bool local_file_clipboard_allowed(const jqb::Cliprdr& clip) const;
  // The run ended: its own file-clipboard sender and mount go; when it is
  // still the session's current round, the clipboard loop stops too unless
  // another session needs it.
  void on_exit_clipboard(bool current);
};

// The session thread's body: a single-threaded runtime running
// session_io_loop to its end.
void run_session_io_loop(Session session, std::uint32_t round);
vexo_common::Task<void> session_io_loop(Session session, std::uint32_t round, Timings timings = {});

}  // namespace client::io_loop

namespace client {
using io_loop::run_session_io_loop;
}
