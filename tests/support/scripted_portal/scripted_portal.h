// A desktop portal that follows a script, for tests: it owns
// "org.freedesktop.portal.Desktop" on a private bus and answers the
// ScreenCast and RemoteDesktop calls and their properties, then sends each
// request's Response signal with the code and results its script gives.
// Calls on a session object (its Close) are recorded and answered empty.
// It stands in for the real portals, which either lack RemoteDesktop
// (xdg-desktop-portal-wlr) or wait for a click in a dialog (GNOME's), so
// response codes, missing interfaces, restore tokens and odd stream lists can
// be driven here. OpenPipeWireRemote hands out a descriptor of the test's
// choosing (a real PipeWire socket, or a pipe when none is given).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct PortalScript {
  int version = 4;                  // ScreenCast "version"; below 0: no such property
  std::string cursor_modes = "uint32 3";  // "AvailableCursorModes" in GVariant text form
  bool remote_desktop = true;       // false: the RemoteDesktop interface is unknown
  std::map<std::string, unsigned> codes;          // method -> Response code (default 0)
  std::map<std::string, std::string> errors;      // method -> D-Bus error name of the reply
  std::set<std::string> silent;                   // methods never followed by a Response
  std::map<std::string, std::string> results;     // method -> Response results, a{sv} text
  std::string restore_token;                      // Start's "restore_token" when not empty
  // Start's "streams" in GVariant text form; empty: none in the results.
  std::string streams = "[(uint32 42, {'size': <(1920, 1080)>, 'source_type': <uint32 1>})]";
  int pipewire_fd = -1;  // duplicated for each OpenPipeWireRemote; -1: a pipe
};

class ScriptedPortal {
 public:
  ScriptedPortal(const std::string& bus_address, PortalScript script);
  ~ScriptedPortal();
  ScriptedPortal(const ScriptedPortal&) = delete;
  ScriptedPortal& operator=(const ScriptedPortal&) = delete;
  bool ok() const { return ok_; }

  // Every method call so far as "Interface.Method args" (GVariant text).
  std::vector<std::string> calls() const;
  // Only the calls of one method, args text only.
  std::vector<std::string> args_of(const std::string& method) const;
  void set_script(PortalScript script);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

}  // namespace testsupport
