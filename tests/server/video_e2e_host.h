// What the end-to-end video tests share: "norvalis --server" run on an X
// display with a home of its own, and the pictures a client session's
// window is told about.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/session.h"
#include "message.pb.h"
#include "test_support.h"
#include "vexo_common/config.h"

namespace videoe2e {

namespace cfg = vexo_common::config;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The host server's log files, for the failure messages.
inline std::string host_logs(const stdfs::path& home) {
  std::string out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(home / ".local/share/logs", ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string text = testsupport::read_file(it->path());
    out += "== " + it->path().string() + "\n" + text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
  }
  return out;
}

// What the session's window is told: the pictures of each display.
struct Pictures {
  std::mutex m;
  std::condition_variable cv;
  int rgba_display0 = 0;
  bool logged_in = false;
  std::string codec;  // as the last quality status named it
  client::SessionHandler handler() {
    client::SessionHandler h;
    h.displays = {0};
    h.event_stream = [this](const client::EventToUI& e) {
      {
        std::lock_guard lk(m);
        if (e.kind == client::EventToUI::Kind::Rgba && e.display == 0) ++rgba_display0;
        if (e.kind == client::EventToUI::Kind::Event && e.event.find("\"peer_info\"") != std::string::npos)
          logged_in = true;
        if (e.kind == client::EventToUI::Kind::Event && e.event.find("update_quality_status") != std::string::npos) {
          const auto j = nlohmann::json::parse(e.event, nullptr, false);
          if (j.is_object() && j.contains("codec_format") && j["codec_format"].is_string())
            codec = j["codec_format"].get<std::string>();
        }
      }
      cv.notify_all();
    };
    return h;
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, timeout, [&] { return pred(); });
  }
};

// Asks for display 0 and a fresh picture of it until one more than `seen` is
// shown: a request sent while the session is still settling may be dropped,
// and a still screen sends nothing new by itself.
inline bool ask_for_display0(client::Session& s, Pictures& p, int seen) {
  jqb::Message ask;
  ask.mutable_misc()->mutable_capture_displays()->add_set(0);
  jqb::Message refresh;
  refresh.mutable_misc()->set_refresh_video_display(0);
  for (int i = 0; i < 30; ++i) {
    s.send(client::cmd::SendMessage{ask});
    s.send(client::cmd::SendMessage{refresh});
    if (p.wait([&] { return p.rgba_display0 > seen; }, 1s)) return true;
  }
  return false;
}

// The picture of display 0 in the session's slot, as B G R A; marks it shown.
inline std::vector<std::uint8_t> shown_picture(client::Session& s, std::uint32_t& w, std::uint32_t& h) {
  std::vector<std::uint8_t> rgba;
  s.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) {
    rgba = slot.data;
    w = slot.width;
    h = slot.height;
  });
  s.ui_handler().next_rgba(0);  // the window has shown it: the next one may come
  // The slot holds R G B A; the comparisons take B G R A, so swap.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  return rgba;
}

// "norvalis --server" on an X display (or the session `env` names) with a
// home of its own: direct access on a free port, a permanent password and the
// given settings.
struct ProcessHost {
  static inline const std::string kPassword = "Video-e2e-7";
  explicit ProcessHost(std::string display) : display(std::move(display)) {}
  ~ProcessHost() { stop(); }

  // `options`: lines of the settings file's [options] table. The AV1 speed
  // verdict is pinned to "N" unless they set it: no speed test at start, and
  // the default codec stays VP9.
  bool start(const std::string& options = "av1-test = 'N'\n") {
    const auto dir = home.path() / ".config" / "norvalis";
    stdfs::create_directories(dir);
    testsupport::write_file(dir / "NorValis2.toml", "[options]\n" + options + "direct-server = 'Y'\ndirect-access-port = '" +
                                                        std::to_string(port) + "'\n");
    {
      testsupport::ScopedEnv h("HOME", home.path().string());
      testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
      cfg::reset_for_tests();
      if (!cfg::Config::set_permanent_password(kPassword)) return false;
      cfg::reset_for_tests();
    }
    return launch();
  }
  // Runs the host server on the settings it has.
  bool launch() {
    testsupport::ProcessOptions o;
    o.env["HOME"] = home.path().string();
    for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "APPDIR", "WAYLAND_DISPLAY",
                              "DBUS_SESSION_BUS_ADDRESS", "NORVALIS_FORCED_DISPLAY_SERVER"}) {
      o.env[unset] = std::nullopt;
    }
    o.env["DISPLAY"] = display;
    o.env["XDG_SESSION_TYPE"] = "x11";
    for (const auto& [name, value] : env) o.env[name] = value;
    o.cwd = home.path();
    child = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::build_path("runner/norvalis").string(), "--server"}, o);
    testsupport::wait_until([&] { return !child->running() || testsupport::tcp_port_open(port); }, 20s, 100ms);
    return child->running() && testsupport::tcp_port_open(port);
  }
  // Ends the host with SIGINT; false when it did not end in time.
  bool stop() {
    if (!child) return true;
    child->signal(SIGINT);
    const bool ended = !child->wait(15s).timed_out;
    child.reset();
    return ended;
  }
  std::string logs() const { return host_logs(home.path()); }
  std::string settings() const { return testsupport::read_file(home.path() / ".config/norvalis/NorValis2.toml"); }

  std::string display;
  // Set over the X session's environment: another desktop session.
  std::map<std::string, std::optional<std::string>> env;
  testsupport::TempDir home{"nv-e2e-host"};
  const std::uint16_t port = testsupport::free_tcp_port();
  std::unique_ptr<testsupport::Child> child;
};

}  // namespace videoe2e
