// The per-source video services: one service per captured display
// ("monitor" + index) or camera ("camera" + index). A run of the service
// captures, converts, encodes once and broadcasts each frame to every
// subscribed connection's video queue, then waits until the connections that
// got the frame have passed it on (flow control, at most 3 s per frame) and
// paces itself to the frame rate of the quality controller. Whatever the
// capturer or the encoder was built for changing (codec, quality the encoder
// cannot apply, recording, display geometry, a new viewer next to others, a
// refresh request) ends the run with an error of kind NeedSwitch (the text
// "SWITCH"); the worker starts a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scrap/common/codec.h"
#include "server/services/built_ahead.h"
#include "server/services/service.h"
#include "server/services/video_service_record.h"
#include "server/services/video_source.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace server {
class Server;
}

namespace server::video_service {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::video_service";
inline constexpr const char* REFRESH_LOG_TARGET = "libnorvalis::server::video_service::static_refresh";

using Instant = vexo_common::Instant;

// The sources' kinds and keys are video_source.h's.
const char* video_source_name(VideoSource s);  // "Monitor", "Camera"

// "monitor0", "camera1", ...
std::string service_name(VideoSource kind, std::size_t index);

// ---- fetch notices and flow control ---------------------------------------------

// A connection reporting that it passed on (or gave up waiting for) a frame.
struct FetchNotice {
  std::int32_t conn_id = 0;
  std::optional<Instant> sent;
};

// The unbounded notice channel of one source; only that source's run reads it.
using FetchChannel = vexo_common::Channel<FetchNotice>;

// The channel of every source, created by new_video_service, never removed.
vexo_common::Locked<std::map<SourceKey, std::shared_ptr<FetchChannel>>>& FETCH_NOTICE_CHANNELS();
// The source's channel; created when missing and `create` is set.
std::shared_ptr<FetchChannel> fetch_channel(const SourceKey& key, bool create);

// The connections each source's run still expects a notice from.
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

// ---- screenshots ------------------------------------------------------------------

// The pending requests (SCREENSHOT_REQUESTS) are video_source.h's.
// Records a viewer's screenshot request for a source; a later one replaces it.
void set_take_screenshot(bool is_camera, std::size_t index, std::string sid, MessageSender tx);

// ---- encoder ------------------------------------------------------------------------

struct EncoderBundle {
  scrap::codec::Encoder encoder;
  scrap::codec::EncoderConfig config;
  bool i444 = false;
  scrap::codec::CodecFormat format = scrap::codec::CodecFormat::VP9;  // current when it was made
  RecorderHolder recorder;  // the host's own recording of the run (empty slot when off)
};

// Builds the encoder for the negotiated codec at the given size and quality
// (VP9 when the negotiated codec has no usable encoder). For a display, an
// encoder built ahead in `ahead` (none when null) for the same configuration
// (apart from the quality, which is then applied to it) is taken instead of
// building a new one.
vexo_common::Result<EncoderBundle> create_encoder(std::uint32_t width, std::uint32_t height, const std::string& name,
                                                  bool viewer_record, bool record_incoming, float ratio,
                                                  bool is_camera, std::size_t display, BuiltAhead* ahead,
                                                  vexo_common::Clock& clock = *vexo_common::system_clock());

// The driver family of a hardware encoder, by its FFmpeg name; the numbers
// index the refresh budget tables.
enum class DriverClass : int {
  Nvenc = 0,
  Qsv = 1,
  Amf = 2,
  Vaapi = 3,
  VideoToolbox = 4,
  MediaCodec = 5,
  Other = 6,  // software encoders and unknown hardware
};
DriverClass driver_class(const scrap::codec::EncoderConfig& config);
// How many times a still picture may be encoded again.
std::uint64_t refresh_budget(scrap::codec::CodecFormat codec, float quality, DriverClass driver);

// ---- the service ------------------------------------------------------------------------

struct VideoServiceOptions {
  std::shared_ptr<vexo_common::Clock> clock;  // the system clock when empty
  // Reads an option ("allow-auto-record-incoming"); the configuration store
  // when empty.
  std::function<std::string(const std::string&)> option;
  // Test seam: wraps each encoder a run makes (to make it drop pictures, for
  // instance); the encoder as made when empty.
  std::function<scrap::codec::Encoder(scrap::codec::Encoder)> wrap_encoder = {};
  // The host's context (the registry's); a service makes a context of its
  // own when empty. What is built ahead goes into it (its `built_ahead`):
  // the builds below need it, and build nothing without one.
  std::shared_ptr<HostContext> host = {};
  // How long a run waits at most for an encode speed test under way before
  // it chooses Auto's codec (see the run); a test on a slow build of the
  // program gives its speed test longer.
  std::chrono::milliseconds speed_test_wait = std::chrono::seconds(3);
};

// Starts building the encoder of a display's first run ahead of it, on a
// thread of its own, so that the first picture of a new viewer does not wait
// for the encoder's set-up (hundreds of ms at 1080p): called when a viewer
// has logged in. The run takes it if the configuration still fits; one not
// taken within 10 s is dropped. At most one per display and codec at a
// time; software encoders only. A display's run builds one the same way for
// the display's next run when it ends (when none of its codec is built
// already); those are kept until a run takes them. Kept in `options.host`,
// which the builder does not keep alive: it is stopped and joined when the
// context goes. Builds none while the host's encode speed test runs (the
// spares built when it ends serve).
void prepare_encoder_ahead(std::size_t display, VideoServiceOptions options);

// Opens the capturer of a display's next run ahead of it, on a thread of its
// own, so that the first picture of a new viewer does not wait for its
// opening (10-30 ms at 1080p): called when a viewer has logged in. The run
// takes it while the synchronised display list still shows the display as
// it was opened for (else the run opens its own); one not taken within 10 s
// is dropped. At most one per display at a time; X11 displays only. Kept in
// `options.host`, as the encoders are.
void prepare_capturer_ahead(std::size_t display, VideoServiceOptions options);

// Builds spare encoders for the primary display when the host server
// starts, so that the host's first viewer does not wait for their set-up;
// kept until a run takes them: one of VP9 and one of VP8, once the encode
// speed test at that display's size is over. Does nothing without an X11
// display. Kept in `options.host`, which the wait for the speed test holds.
void prepare_spare_encoder(VideoServiceOptions options);

// Drops the encoders built ahead in the context that no run has taken,
// waiting for the builds under way to end.
void drop_spare_encoders(HostContext& host);

// Creates the service of a source with its worker thread (and the source's
// notice channel when it has none yet). The caller registers it.
std::unique_ptr<CoreService> new_video_service(bool is_camera, std::size_t index, VideoServiceOptions options = {});

// Makes sure the server has the service of the source (creating and
// registering it when missing). The caller holds the server's write lock.
void ensure_video_service(Server& server, bool is_camera, std::size_t index);

// One run: start-up and the frame loop. Success when the service is no
// longer ok; an error of kind NeedSwitch ("SWITCH") or another error
// otherwise.
vexo_common::Status run(const std::shared_ptr<ServiceCore>& core, std::size_t index, VideoSource source,
                        const VideoServiceOptions& options);

}  // namespace server::video_service
