// The windows' global event streams as operations: opening a stream binds
// the caller's port to the registry of event_hub/global_events.h; the theme and
// language changes go to every session window's stream and, over IPC, to the
// connection manager.
#pragma once

#include <string>

#include "bridge/call_frame.h"

namespace ui_api {

// Registers `sink` as the global event stream of `app_type`; every event
// text is posted on it as one item.
void start_global_event_stream(const std::string& app_type, bridge::StreamSink sink);
void stop_global_event_stream(const std::string& app_type);

// {"name": "theme", "dark": dark} to every stream but "main" and "cm", and
// the IPC message Theme to the connection manager.
void main_change_theme(const std::string& dark);
// {"name": "language", "lang": lang} likewise, with the IPC message Language.
void main_change_language(const std::string& lang);

}  // namespace ui_api
