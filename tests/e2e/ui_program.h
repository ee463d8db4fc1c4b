// How the UI end-to-end tests start the real `norvalis` program: on a given X
// display with a home of its own, no session bus and none of the caller's
// settings that would change which window system, theme or libraries it uses.
#pragma once

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "vexo_common/log.h"

namespace e2etest {

// Options for a `norvalis` process whose home (and working folder) is `home`
// and which shows its windows on `display`. The session-bus address names a
// socket that does not exist: the application then runs as a plain,
// non-unique one, and nothing starts a bus that would outlive the test.
inline testsupport::ProcessOptions ui_process_options(const std::filesystem::path& home, const std::string& display) {
  testsupport::ProcessOptions o;
  o.env["HOME"] = home.string();
  o.env["DISPLAY"] = display;
  o.env["GDK_BACKEND"] = "x11";
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
  o.env["NO_AT_BRIDGE"] = "1";
  // The log filter the program uses anyway, stated: it also turns the
  // windows' debug lines on, on standard error, where the tests follow
  // what the windows do.
  o.env[vexo_common::log::LOG_FILTER_ENV] = vexo_common::log::DEFAULT_LOG_FILTER;
  for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "LD_PRELOAD", "APPDIR", "WAYLAND_DISPLAY",
                            "XDG_SESSION_TYPE", "NORVALIS_FORCED_DISPLAY_SERVER", "GTK_THEME"})
    o.env[unset] = std::nullopt;
  o.cwd = home;
  return o;
}

// Runs an X client from /usr/bin (`args[0]` its name, e.g. "xdotool") against
// `display` and waits for it.
inline testsupport::ProcessResult run_x_tool(const std::string& display, const std::vector<std::string>& args,
                                             std::chrono::seconds timeout = std::chrono::seconds(30)) {
  std::vector<std::string> argv{"/usr/bin/" + args[0]};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = display;
  o.timeout = timeout;
  return testsupport::run_process(argv, o);
}

// Where a window (its X id as xdotool prints it) of `display` is and how
// large, as xdotool reports it; -1 and 0 when it cannot.
struct XGeometry {
  int x = -1, y = -1, width = 0, height = 0;
};
inline XGeometry x_window_geometry(const std::string& display, const std::string& window) {
  XGeometry g;
  std::istringstream in(run_x_tool(display, {"xdotool", "getwindowgeometry", "--shell", window}).out);
  for (std::string l; std::getline(in, l);) {
    const auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = l.substr(0, eq);
    const int v = std::atoi(l.c_str() + eq + 1);
    if (k == "X") g.x = v;
    if (k == "Y") g.y = v;
    if (k == "WIDTH") g.width = v;
    if (k == "HEIGHT") g.height = v;
  }
  return g;
}

// Waits until the main window's single-instance service owns its name on
// the session bus `bus` (a second start hands its switches over only then).
inline bool wait_for_single_instance(const std::string& bus,
                                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
  testsupport::ProcessOptions o;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  return testsupport::wait_until(
      [&] {
        return testsupport::run_process({"/usr/bin/dbus-send", "--session", "--print-reply",
                                         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.NameHasOwner", "string:org.norvalis.norvalis"},
                                        o)
                   .out.find("boolean true") != std::string::npos;
      },
      timeout, std::chrono::milliseconds(200));
}

}  // namespace e2etest
