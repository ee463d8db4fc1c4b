// What assistive tools see of the real program's windows, for UI tests that
// find widgets by their accessible names: a session bus of the test's own
// (on which the toolkit of the program finds the accessibility bus, started
// on demand), and the objects the program shows on it, read by a small
// AT-SPI client (a11y/atspi_tree.cpp).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace e2etest {

struct A11yNode {
  std::string app, role, name;
  int x = -1, y = -1, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

class A11y {
 public:
  // The bus's socket lives in `dir`; the objects are those on `display`.
  A11y(const std::filesystem::path& dir, std::string display) : display_(std::move(display)) {
    const auto socket = dir / "a11y-session-bus";
    address_ = "unix:path=" + socket.string();
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = display_;
    o.env["HOME"] = dir.string();
    bus_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=" + address_},
        o);
    ok_ = testsupport::wait_until([&] { return std::filesystem::exists(socket); });
  }
  ~A11y() {
    // The accessibility bus it started ends with it.
    if (bus_ && bus_->running()) {
      bus_->signal(SIGTERM);
      bus_->wait(std::chrono::seconds(5));
    }
  }
  A11y(const A11y&) = delete;
  A11y& operator=(const A11y&) = delete;

  bool ok() const { return ok_; }
  // A program that is to be seen: on this bus, with the toolkit's bridge on.
  void apply(testsupport::ProcessOptions& o) const {
    o.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    o.env["NO_AT_BRIDGE"] = std::nullopt;
    o.env["GTK_A11Y"] = std::nullopt;
  }

  // Every object shown now (empty when the bus does not answer).
  std::vector<A11yNode> showing() const {
    testsupport::ProcessOptions o;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    o.env["DISPLAY"] = display_;
    o.timeout = std::chrono::seconds(60);
    auto r = testsupport::run_process({testsupport::build_path("tests/e2e/norvalis_test_atspi_tree").string()}, o);
    std::vector<A11yNode> nodes;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream cells(line);
      for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
      if (f.size() < 4) continue;
      A11yNode n{f[0], f[1], f[2]};
      if (f[3] != "-") std::sscanf(f[3].c_str(), "%d,%d,%d,%d", &n.x, &n.y, &n.width, &n.height);
      nodes.push_back(std::move(n));
    }
    return nodes;
  }
  // The first shown object of that role ("" for any) and name.
  std::optional<A11yNode> find(const std::string& role, const std::string& name) const {
    for (auto& n : showing()) {
      if ((role.empty() || n.role == role) && n.name == name) return n;
    }
    return std::nullopt;
  }
  // Waits (generously) until an object of that role and name shows.
  std::optional<A11yNode> wait_for(const std::string& role, const std::string& name,
                                   std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    std::optional<A11yNode> got;
    testsupport::wait_until([&] { return (got = find(role, name)).has_value(); }, timeout,
                            std::chrono::milliseconds(300));
    return got;
  }

 private:
  std::string display_;
  std::string address_;
  std::unique_ptr<testsupport::Child> bus_;
  bool ok_ = false;
};

}  // namespace e2etest
