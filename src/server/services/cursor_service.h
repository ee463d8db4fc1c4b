// The host's cursor services: "mouse_cursor" sends the subscribed peers the
// image of the cursor the desktop shows (each image once, then its id), and
// "mouse_pos" sends them the pointer's position whenever it moves, except to
// the peer whose own input just moved it. The local pointer poller feeds the
// position record that "mouse_pos" reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "scrap/x11/cursor.h"
#include "server/services/input_service.h"
#include "server/services/pointer_poll.h"
#include "server/services/service.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace server::drm_capturer {
class Availability;
}  // namespace server::drm_capturer

namespace server::cursor_service {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::input_service";
inline constexpr const char* CURSOR_NAME = "mouse_cursor";
inline constexpr const char* POS_NAME = "mouse_pos";
inline constexpr std::chrono::milliseconds kInterval{33};

// Cache bounds: entries while DRM capture is available, entries otherwise,
// and compressed colour bytes of the process-wide cache.
inline constexpr std::size_t kDrmCacheEntries = 64;
inline constexpr std::size_t kMaxCacheEntries = 4095;
inline constexpr std::uint64_t kMaxCacheBytes = (std::uint64_t(1) << 25) - 1;

// The id of a cursor image: XXH3-64 of width, height, hotx, hoty (32-bit
// little-endian each) followed by the RGBA bytes, kept to its low 53 bits so
// that it survives a trip through a double. Equal images get equal ids on
// every host.
std::uint64_t cursor_data_hash(std::int32_t width, std::int32_t height, std::int32_t hotx, std::int32_t hoty,
                               std::string_view rgba);

// A cursor image as the service sends it: RGBA, 4 bytes a pixel, rows packed.
struct CursorPixels {
  std::int32_t width = 0, height = 0;
  std::int32_t hotx = 0, hoty = 0;
  std::string rgba;
};

// Where the service reads the desktop's cursor.
class CursorSource {
 public:
  virtual ~CursorSource();
  // The handle of the cursor shown now; none when no cursor can be read or
  // it is hidden (the peers then keep the last image).
  virtual std::optional<std::uint64_t> current() = 0;
  // The image of `hcursor`; an error when it cannot be read or the desktop
  // has moved on to another cursor since current().
  virtual vexo_common::Result<CursorPixels> shape(std::uint64_t hcursor) = 0;
};

// On a Wayland session captured from DRM, the DRM capture's cursor images
// (the handle is the image's identity), with `fallback` (X11) when there is
// none or one without identity cannot be trusted on `verdict` (the process's
// DRM_AVAILABILITY); `fallback` alone on X11.
std::unique_ptr<CursorSource> drm_cursor_source(std::unique_ptr<CursorSource> fallback,
                                                std::shared_ptr<drm_capturer::Availability> verdict);

// The X11 cursor through XFixes; the handle is the X server's cursor serial.
class X11CursorSource final : public CursorSource {
 public:
  using Reader = std::function<std::optional<scrap::x11::CursorImage>()>;
  // `read` gives the current image; without one, a display connection of
  // this source's own is used.
  explicit X11CursorSource(Reader read = {});
  std::optional<std::uint64_t> current() override;
  vexo_common::Result<CursorPixels> shape(std::uint64_t hcursor) override;

 private:
  std::shared_ptr<scrap::x11::CursorReader> reader_;
  Reader read_;
};

// What each subscriber of "mouse_cursor" has received, by connection id.
using CursorFilters = vexo_common::Locked<std::map<std::int32_t, input_service::CursorFilter>>;

// The worker's state between passes.
struct CursorState {
  CursorState();
  SharedMessage last;  // last sent cursor message, the snapshot; a Message without payload at start
  std::unordered_map<std::uint64_t, SharedMessage> cache;  // hcursor -> cursor message
  std::uint64_t last_hcursor = 0;
};

// One pass of "mouse_cursor": notices a changed cursor, builds (or finds)
// its message, hands it to every live subscriber through its filter, and
// gives new subscribers the last message. `drm_capture_available` tightens
// the cache bound.
vexo_common::Status run_cursor(const std::shared_ptr<ServiceCore>& core, CursorState& state, CursorSource& source,
                               CursorFilters& filters, bool drm_capture_available = false);
// After the last subscriber left: the state and the process-wide cursor cache
// start afresh, and keys remote input left pressed are released (one release
// at a time, as `input` serialises them).
void reset_cursor(CursorState& state, input_service::InputContext& input);

// "mouse_cursor": a repeating worker whose subscribers each get a filter of
// their own, made empty when they subscribe.
class CursorService final : public Service {
 public:
  // Starts the worker reading `source`, on the host's context (a context of
  // its own without one).
  static std::unique_ptr<CursorService> start(std::unique_ptr<CursorSource> source, std::shared_ptr<HostContext> host);

  std::string name() const override { return inner_->name(); }
  void on_subscribe(ConnHandle conn) override;
  void on_unsubscribe(std::int32_t id) override;
  bool is_subscribed(std::int32_t id) const override { return inner_->is_subscribed(id); }
  bool ok() const override { return inner_->ok(); }
  void join() override { inner_->join(); }
  const std::shared_ptr<ServiceCore>& core() const { return inner_->core(); }

 private:
  CursorService(std::unique_ptr<CoreService> inner, std::shared_ptr<CursorFilters> filters)
      : inner_(std::move(inner)), filters_(std::move(filters)) {}
  std::unique_ptr<CoreService> inner_;
  std::shared_ptr<CursorFilters> filters_;
};

// "mouse_cursor" on the session's cursor source.
std::unique_ptr<Service> new_cursor_service(std::shared_ptr<HostContext> host);

// ---- pointer position ----------------------------------------------------------------

struct PosState {
  std::optional<std::pair<std::int32_t, std::int32_t>> previous;
};

// Peer input newer than this (milliseconds) keeps the moves it caused from
// the peer that made them.
inline constexpr std::int64_t kOwnInputWindowMs = 299;

// One pass of "mouse_pos": when the stored pointer position changed, sends
// it to every live subscriber except a connection whose input moved the
// pointer within the last 300 ms. Times come from the input clock.
void run_pos(const std::shared_ptr<ServiceCore>& core, PosState& state);

// "mouse_pos" with its worker thread, woken by the host's poller.
std::unique_ptr<Service> new_pos_service(std::shared_ptr<HostContext> host);

// The local pointer poller: samples the pointer every 33 ms into the
// position record while POINTER_POLL_RUNNING is set; on stopping it stores
// the unknown position. At most one runs. Where the X server reports pointer
// motion, a pointer that stood still for kPollStillBeforeWait is no longer
// sampled every 33 ms: the poller sleeps until the pointer moves, a peer's
// input notes activity, or kPollIdleLimit passed.
inline constexpr std::chrono::milliseconds kPollStillBeforeWait{500};
inline constexpr std::chrono::milliseconds kPollIdleLimit{1000};
std::atomic<bool>& POINTER_POLL_RUNNING();
// While the poller watches the X server's cursor changes it sets `poll`'s
// cursor_events_watched and tells its on_cursor_changed on each.
// Sets the flag and starts the poller, as `poll`'s thread, when it was clear.
// A poller told to stop that has not ended yet is asked to stop once more
// and left to end by itself.
void start_pointer_poll(PointerPoll& poll);
// Clears the flag and wakes the poller, which ends within one period.
void stop_pointer_poll(PointerPoll& poll);
// Waits up to the given time for the pointer to move; true when something
// woke it before that (0: only takes what happened so far).
using ActivityWait = std::function<bool(std::chrono::milliseconds)>;
// The poller's body; `sample` reads the pointer (false when it cannot).
// `before_unknown` runs after the last sample and before the unknown position
// is stored, so whoever waits for that marker finds the sampler's resources
// already released. `wait_activity`, when given, is called after every pass:
// with 0 while the pointer moved within kPollStillBeforeWait, else with
// kPollIdleLimit. `moved` is told of each change of the stored position; the
// loop also ends once `stop` (when given) is requested.
void pointer_position_poller(const std::function<bool(std::int32_t&, std::int32_t&)>& sample,
                             vexo_common::Clock& clock, const std::function<void()>& before_unknown = {},
                             const ActivityWait& wait_activity = {}, const std::function<void()>& moved = {},
                             const vexo_common::StopToken* stop = nullptr);

}  // namespace server::cursor_service
