// The single-instance hand-off over the D-Bus session bus: a process started
// with a link (or a client-launch switch) offers it to a running main window
// with "NewConnection" on "org.norvalis.norvalis" at "/dbus"; the main window's
// service passes it to the window as the "main" event "on_url_scheme_received".
// The service answers "ok" only when the window's stream took the event, so
// that a link nobody shows makes the starting process open its own window.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/result.h"

namespace ui_interface {

inline constexpr const char* DBUS_LOG_TARGET = "libnorvalis::server::dbus";
inline constexpr const char* DBUS_NAME = "org.norvalis.norvalis";
inline constexpr const char* DBUS_OBJECT_PATH = "/dbus";
inline constexpr const char* DBUS_INTERFACE = "org.norvalis.norvalis";
inline constexpr const char* DBUS_METHOD = "NewConnection";
// The service's answer when no main window took the link.
inline constexpr const char* DBUS_NOT_TAKEN = "no main window took the link";

// Calls "NewConnection" with the link (5000 ms); an error unless the answer
// is "ok" ("NorValis DBus Error: not success" for another answer).
vexo_common::Status dbus_new_connection(const std::string& link);
// None when a running main window took the link; an empty list (start the UI
// here) otherwise, after logging why.
std::optional<std::vector<std::string>> invoke_new_connection(const std::string& link);

// The service's answer to one link: pushes the event to the "main" stream.
std::string handle_new_connection(const std::string& link);

// Serves the name on this thread until the bus connection ends; returns at
// once when the connection or the name request fails.
void run_dbus_server();
// Starts the process's DbusService without waiting for the bus (the name is
// requested on a background job). The service is the process's: stopped and
// joined at a normal exit; the UI, which ends by quick_exit, serves to the end.
void start_dbus_server();

// A service that a caller can stop (tests, and a window that closes): serves
// on a thread of its own from start() until destruction.
class DbusService {
 public:
  // None when the bus cannot be reached or the name request fails.
  static std::unique_ptr<DbusService> start();
  ~DbusService();
  DbusService(const DbusService&) = delete;
  DbusService& operator=(const DbusService&) = delete;

  struct Impl;

 private:
  explicit DbusService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui_interface
