// A stand-in for logind on a private system bus, for tests of the session
// layer and the root service: the real `loginctl` reaches it when the test's
// process runs with DBUS_SYSTEM_BUS_ADDRESS set to the bus and
// /run/systemd/system present (loginctl refuses to run otherwise; tests make
// that folder inside their own mount namespace). It answers what `loginctl`
// asks: the session list, a session's object, and the session's properties.
// The test changes the sessions (and so the active one) at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct FakeSession {
  std::string id;
  std::uint32_t uid = 0;
  std::string user;
  std::string seat = "seat0";
  std::string state = "active";  // "active", "online", "closing"
  std::string type = "x11";      // "x11", "wayland", "tty", ...
  std::string session_class = "user";  // "user", "greeter"
  std::string display;           // the X display, e.g. ":1"
  std::string tty;
};

class FakeLogind {
 public:
  // Connects to the bus at `address` and takes "org.freedesktop.login1".
  explicit FakeLogind(const std::string& address);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;
  bool ok() const { return ok_; }

  void set_sessions(std::vector<FakeSession> sessions);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

// Moves this process (the calling thread and what it starts from then on)
// into a mount namespace of its own with a fresh /run (tmpfs, mode 0755)
// holding /run/systemd/system, so `loginctl` runs and the machine's own /run
// is never touched. Done once per process; false, with nothing changed, when
// it cannot be done (not root). A program with a /run of its own
// (private_run.h) keeps that one and only gets /run/systemd/system in it.
bool prepare_private_systemd_run_dir();

}  // namespace testsupport
