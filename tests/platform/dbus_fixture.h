// D-Bus for tests: a private dbus-daemon, and small services this test
// process serves on it. The services stand in for desktop and system
// services that are not running here (logind, the GNOME session manager,
// the power-management inhibitor): each owns its bus name, answers the
// method calls on its object as its test says, and records every call.
#pragma once

#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"

typedef struct _GDBusConnection GDBusConnection;

namespace dbustest {

// A dbus-daemon of its own on a socket in a private directory, open to every
// client and name; stopped on destruction.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  testsupport::TempDir dir_{"nv-dbus"};
  std::string address_;
  std::unique_ptr<testsupport::Child> daemon_;
  bool ok_ = false;
};

// How a fake service answers one call.
struct Answer {
  std::string body;    // the reply's values in GVariant text form, e.g. "(uint32 7,)"; empty: no values
  std::string error;   // a D-Bus error name: the call fails with it
  bool fd = false;     // the reply is "(h)" carrying one descriptor (see FakeService::open_descriptors)

  static Answer values(std::string body) { return {std::move(body), {}, false}; }
  static Answer fails(std::string error_name) { return {{}, std::move(error_name), false}; }
  static Answer descriptor() { return {{}, {}, true}; }
};

class FakeService {
 public:
  // Gets the method name and the arguments in GVariant text form,
  // "('idle', 'App', 'incoming session', 'block')".
  using Handler = std::function<Answer(const std::string& method, const std::string& args)>;

  // Connects to the bus at `address`, takes `bus_name` and answers calls to
  // `path` on `interface` with `handler`.
  FakeService(const std::string& address, std::string bus_name, std::string path, std::string interface,
              Handler handler);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  bool ok() const { return ok_; }

  // Every call so far, "Method args" in the order received.
  std::vector<std::string> calls() const;
  // Waits until `n` calls have come (a first call from a process just
  // started may need longer than the default on a busy machine).
  bool wait_calls(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const;
  // How many of the descriptors handed out in replies the receiver still
  // holds open (each is the write end of a pipe whose read end this keeps).
  int open_descriptors() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

}  // namespace dbustest
