// The global event streams of the UI windows: one sink per application type
// ("main" for the main window, "cm" for the connection manager, the session
// windows under their own types). Every event is the text of one JSON object
// with a "name" member; every member's value is a JSON string.
//
// Registration and removal take the registry's write lock; pushes take its
// read lock and post on the caller's thread, so any thread may push.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace event_hub {

inline constexpr const char* LOG_TARGET = "libnorvalis::bridge";

// A window's stream: takes one event text and says whether it was accepted
// (a closed stream refuses items).
using EventSink = std::function<bool(std::string)>;

// Opens the stream of `app_type`. The first window of a type gets the part
// before "," as its key; later windows of that type get the whole text, and
// a sink registered before under exactly that text is dropped (with a
// warning).
void start_global_event_stream(const std::string& app_type, EventSink sink);
// Removes the stream registered under exactly `app_type`; an unknown key is
// no error.
void stop_global_event_stream(const std::string& app_type);

// Posts `event` to the stream registered under exactly `channel`: none when
// there is none (the event is dropped), otherwise whether it was accepted.
std::optional<bool> push_global_event(const std::string& channel, std::string event);
// Posts the object of `members` (including "name") to every stream but
// "main" and "cm".
void push_global_event_to_all(const std::map<std::string, std::string>& members);

using EventFields = std::vector<std::pair<std::string, std::string>>;
// Posts {name, fields...} to the "cm" stream; without one it prints
// "Push event <name> failed. No cm event stream found." on standard output.
void push_cm_event(std::string_view name, const EventFields& fields);

// The registered keys (for tests and diagnostics).
std::vector<std::string> global_event_stream_keys();

}  // namespace event_hub
