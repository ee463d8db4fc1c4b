// The log targets of the video services' files: a run's lines read as one
// service's whichever file writes them, and the still refresh's own lines,
// frequent on a still screen, can be filtered apart.
#pragma once

namespace server::video_service {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::video_service";
inline constexpr const char* REFRESH_LOG_TARGET = "libnorvalis::server::video_service::static_refresh";

}  // namespace server::video_service
