// The XDG desktop portal's screen cast over GDBus: one private session-bus
// connection per request, the CreateSession -> (SelectDevices) ->
// SelectSources -> Start -> OpenPipeWireRemote exchange driven by the
// portal's Response signals, and the PipeWire remote descriptor with the
// granted streams as the result. The caller's thread blocks while the owner
// answers the portal's dialog (at most 1800 passes of 100 ms).
//
// With a host server process running, a ScreenCast-only session is asked for,
// with a persistent grant whose restore token is kept in the local option
// "wayland-restore-token" and offered again next time. Otherwise the session
// is a RemoteDesktop one (keyboard, pointer, touchscreen), whose connection
// and handle the input side uses to inject input.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vexo_common/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace scrap::wayland::portal {

using vexo_common::Result;

inline constexpr const char* kPortalDestination = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kRequest = "org.freedesktop.portal.Request";
inline constexpr const char* kSession = "org.freedesktop.portal.Session";
inline constexpr const char* kRestoreTokenOption = "wayland-restore-token";

// A failed D-Bus call as the bus reported it.
struct DbusError {
  std::string name;
  std::string message;
};
template <class T>
using DbusResult = std::variant<T, DbusError>;

// One stream of a Start response.
struct PwStreamInfo {
  uint64_t path = 0;  // PipeWire node id
  uint64_t source_type = 0;
  std::pair<int64_t, int64_t> size{0, 0};
  std::pair<int32_t, int32_t> position{0, 0};
  bool operator==(const PwStreamInfo&) const = default;
};

// Set once the portal (or the display placement) has told where the streams
// sit on the desktop; cleared when the portal session is dropped.
std::atomic<bool>& STREAM_POSITIONS_SEEN();

// The request object path for a connection's unique name and a handle token:
// ":1.42" and "u3" give "/org/freedesktop/portal/desktop/request/1_42/u3".
DbusResult<std::string> request_path_for(const std::string& unique_name, const std::string& token);

// A decoded Response signal: its code and its results dictionary.
struct RequestResponse {
  uint32_t response = 0;
  std::map<std::string, GVariant*> results;  // owned references
  RequestResponse() = default;
  RequestResponse(RequestResponse&&) noexcept;
  RequestResponse& operator=(RequestResponse&&) noexcept;
  RequestResponse(const RequestResponse&) = delete;
  ~RequestResponse();
  // "OrgFreedesktopPortalRequestResponse { response: 0, results: {...} }",
  // without the restore token's value.
  std::string debug_string() const;
};

// Decodes a Response signal's body, "(ua{sv})". Entries after the first one
// that cannot be read are dropped.
Result<RequestResponse> read_response_args(GVariant* body);

// Decodes the "streams" value of a Start response: entries that do not
// decode are skipped; a two-integer "position" sets STREAM_POSITIONS_SEEN.
std::vector<PwStreamInfo> parse_streams(GVariant* streams);

// An open portal session: it lives as long as its connection is open, so
// dropping the record ends it (the session's Close is called first).
struct PortalSession {
  GDBusConnection* conn = nullptr;
  std::vector<PwStreamInfo> streams;
  std::string session_handle;
  int fd = -1;  // PipeWire remote, owned
  bool restore_token_supported = false;

  PortalSession() = default;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;
  ~PortalSession();
};

// Opens a screen-cast session (see the file comment). Errors carry a
// "wl-stage:" text, except a media framework that cannot start.
Result<std::shared_ptr<PortalSession>> request_portal_session(bool capture_cursor);

// The portal's "AvailableCursorModes" over a fresh private connection.
DbusResult<uint32_t> get_available_cursor_modes();

// Makes sure GStreamer is initialised, once per process.
Result<bool> init_media_framework();

// Test hook: the number of 100 ms passes the wait allows (1800 by default).
void set_wait_passes_for_tests(int passes);

}  // namespace scrap::wayland::portal
