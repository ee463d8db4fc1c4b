// A real PipeWire stream for screen-cast tests: a private PipeWire daemon in
// a runtime folder of its own and a producer node fed by
// `videotestsrc ! pipewiresink` with a solid colour. No session manager runs,
// so a test links the producer to a reader's input ports itself (pw-link),
// as a session manager would.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace testsupport {

inline std::set<std::string> pw_lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

class PipeWireFeed {
 public:
  // A solid picture of colour 0xRRGGBB, 64x48 BGRx unless told otherwise.
  explicit PipeWireFeed(uint32_t rgb, int width = 64, int height = 48) {
    ::chmod(runtime_.path().c_str(), 0700);
    env_ = std::make_unique<testsupport::ScopedEnv>("XDG_RUNTIME_DIR", runtime_.path().string());
    testsupport::ProcessOptions o;
    o.timeout = std::chrono::hours(1);
    o.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    daemon_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/bin/pipewire"}, o);
    if (!testsupport::wait_until([&] { return std::filesystem::exists(runtime_.path() / "pipewire-0"); },
                                 std::chrono::seconds(30))) {
      return;
    }
    char colour[16];
    std::snprintf(colour, sizeof colour, "0xff%06x", rgb & 0xffffff);
    const std::string launch = std::string("videotestsrc name=src is-live=true pattern=solid-color foreground-color=") + colour +
                               " ! video/x-raw,format=BGRx,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                               ",framerate=30/1"
                               " ! pipewiresink mode=provide client-name=nvfeed"
                               " stream-properties=\"props,media.class=Video/Source\"";
    GError* e = nullptr;
    producer_ = gst_parse_launch(launch.c_str(), &e);
    if (!producer_) {
      ADD_FAILURE() << e->message;
      g_error_free(e);
      return;
    }
    gst_element_set_state(producer_, GST_STATE_PLAYING);
    const std::regex id_line(R"(^\s*id (\d+), type PipeWire:Interface:Node)");
    ok_ = testsupport::wait_until(
        [&] {
          auto r = pw({"/usr/bin/pw-cli", "ls", "Node"});
          std::istringstream in(r);
          std::string last_id;
          for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, id_line)) last_id = m[1];
            if (line.find("node.name = \"nvfeed\"") != std::string::npos && !last_id.empty()) {
              node_ = std::stoul(last_id);
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
  }
  ~PipeWireFeed() {
    stop_linking();
    if (producer_) {
      gst_element_set_state(producer_, GST_STATE_NULL);
      gst_object_unref(producer_);
    }
  }
  bool ok() const { return ok_; }
  uint32_t node() const { return node_; }

  // What the portal's OpenPipeWireRemote hands out: a connection to the daemon.
  int connect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (runtime_.path() / "pipewire-0").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Links the producer's port to every input port that appeared since `before`.
  bool link_new_inputs(const std::set<std::string>& before) {
    return testsupport::wait_until(
        [&] {
          bool linked = false;
          for (const auto& port : pw_lines_of(pw({"/usr/bin/pw-link", "-i"}))) {
            if (before.count(port)) continue;
            pw({"/usr/bin/pw-link", "nvfeed:out_0", port});
            linked = true;
          }
          return linked;
        },
        std::chrono::seconds(30));
  }
  // Paints the picture in another colour.
  void set_colour(uint32_t rgb) {
    GstElement* src = gst_bin_get_by_name(GST_BIN(producer_), "src");
    if (!src) return;
    g_object_set(src, "foreground-color", guint(0xff000000u | (rgb & 0xffffff)), nullptr);
    gst_object_unref(src);
  }

  // Keeps every input port that appears from now on linked to the producer,
  // until stop_linking (or the end of the feed): for readers created deep
  // inside the code under test. PipeWire reuses the ids of ports that went,
  // so a port is linked again on every pass (an existing link only makes
  // pw-link fail).
  void start_linking() {
    auto ids = [this] {
      std::set<std::string> out;
      for (const auto& line : pw_lines_of(pw({"/usr/bin/pw-link", "-I", "-i"}))) {
        std::istringstream in(line);
        std::string id;
        if (in >> id) out.insert(id);
      }
      return out;
    };
    const auto before = ids();
    linking_ = true;
    linker_ = std::thread([this, before, ids] {
      while (linking_) {
        for (const auto& id : ids()) {
          if (!before.count(id)) pw({"/usr/bin/pw-link", "nvfeed:out_0", id});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a helper's poll, not a test's wait
      }
    });
  }
  void stop_linking() {
    linking_ = false;
    if (linker_.joinable()) linker_.join();
  }

  std::set<std::string> inputs() { return pw_lines_of(pw({"/usr/bin/pw-link", "-i"})); }

  std::string pw(const std::vector<std::string>& argv) {
    testsupport::ProcessOptions o;
    o.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
    o.timeout = std::chrono::seconds(10);
    return testsupport::run_process(argv, o).out;
  }

 private:
  testsupport::TempDir runtime_{"nv-pw"};
  std::unique_ptr<testsupport::ScopedEnv> env_;
  std::unique_ptr<testsupport::Child> daemon_;
  GstElement* producer_ = nullptr;
  uint32_t node_ = 0;
  bool ok_ = false;
  std::atomic<bool> linking_{false};
  std::thread linker_;
};

}  // namespace testsupport
