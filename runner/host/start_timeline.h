// The program's start as a timeline: "start timeline: <what> <µs>" lines on
// standard error, stamped with the machine's monotonic time (the base of the
// core's frame stamps), for the steps between the program's start and a
// session's first picture. On only where the core's log filter asks for
// trace records (SPDLOG_LEVEL holding "trace"), like the frame timeline.
#pragma once

#include <string_view>

namespace host {

// Whether the start timeline is on.
bool start_timeline_on();
// One line of it, the first time `what` happens in this process; later
// calls with the same text print nothing.
void start_mark(std::string_view what);

}  // namespace host
