#include "pipewire_feed.h"

#include <gst/gst.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace testsupport {

namespace {

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

}  // namespace

PipeWireFeed::PipeWireFeed(Picture picture) {
  ::chmod(runtime_.path().c_str(), 0700);
  env_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_.path().string());
  ProcessOptions o;
  o.timeout = std::chrono::hours(1);
  o.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  daemon_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/pipewire"}, o);
  if (!wait_until([&] { return std::filesystem::exists(runtime_.path() / "pipewire-0"); },
                  std::chrono::seconds(30))) {
    why_ = "pipewire did not start";
    return;
  }
  char colour[16];
  std::snprintf(colour, sizeof colour, "0xff%06x", picture.rgb & 0xffffff);
  const std::string launch = "videotestsrc name=src is-live=true pattern=" + picture.pattern +
                             " horizontal-speed=" + std::to_string(picture.horizontal_speed) +
                             " foreground-color=" + colour + " ! video/x-raw,format=BGRx,width=" +
                             std::to_string(picture.width) + ",height=" + std::to_string(picture.height) +
                             ",framerate=" + std::to_string(picture.fps) +
                             "/1"
                             " ! pipewiresink mode=provide client-name=nvfeed"
                             " stream-properties=\"props,media.class=Video/Source\"";
  GError* e = nullptr;
  producer_ = gst_parse_launch(launch.c_str(), &e);
  if (!producer_) {
    why_ = e ? e->message : "gst_parse_launch failed";
    if (e) g_error_free(e);
    return;
  }
  gst_element_set_state(producer_, GST_STATE_PLAYING);
  const std::regex id_line(R"(^\s*id (\d+), type PipeWire:Interface:Node)");
  ok_ = wait_until(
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
  if (!ok_) why_ = "the feed's node did not appear";
}

PipeWireFeed::~PipeWireFeed() {
  stop_linking();
  if (producer_) {
    gst_element_set_state(producer_, GST_STATE_NULL);
    gst_object_unref(producer_);
  }
}

int PipeWireFeed::connect() const {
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

bool PipeWireFeed::link_new_inputs(const std::set<std::string>& before) {
  return wait_until(
      [&] {
        bool linked = false;
        for (const auto& port : lines_of(pw({"/usr/bin/pw-link", "-i"}))) {
          if (before.count(port)) continue;
          pw({"/usr/bin/pw-link", "nvfeed:out_0", port});
          linked = true;
        }
        return linked;
      },
      std::chrono::seconds(30));
}

void PipeWireFeed::set_colour(uint32_t rgb) {
  GstElement* src = gst_bin_get_by_name(GST_BIN(producer_), "src");
  if (!src) return;
  g_object_set(src, "foreground-color", guint(0xff000000u | (rgb & 0xffffff)), nullptr);
  gst_object_unref(src);
}

void PipeWireFeed::start_linking() {
  auto ids = [this] {
    std::set<std::string> out;
    for (const auto& line : lines_of(pw({"/usr/bin/pw-link", "-I", "-i"}))) {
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

void PipeWireFeed::stop_linking() {
  linking_ = false;
  if (linker_.joinable()) linker_.join();
}

std::set<std::string> PipeWireFeed::inputs() { return lines_of(pw({"/usr/bin/pw-link", "-i"})); }

std::string PipeWireFeed::pw(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
  o.timeout = std::chrono::seconds(10);
  return run_process(argv, o).out;
}

}  // namespace testsupport
