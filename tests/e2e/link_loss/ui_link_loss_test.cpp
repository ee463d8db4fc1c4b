// A link cut in the middle of a session and of a file upload by address,
// in the real norvalis program. The host server runs in a network namespace
// of its own, the client's session window and file-transfer window in
// another, joined by a veth pair. Taking the host's end of the pair down
// tells neither side anything: no reset, no close, the picture and the
// transfer only stop. Within seconds both windows say that they wait for
// the peer; once the session's keep-alive time has passed the session shows
// the reconnect box ("Connection Error", "Timeout", a counting "Reconnect"),
// goes on retrying for as long as the link stays down, and shows the host's
// picture again soon after the link returns; the upload, whose writes the
// cut left with nowhere to go, goes on by itself from where it stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "real_host.h"
#include "test_support.h"
#include "user_host.h"
#include "ui_program.h"
#include "veth_pair.h"
#include "x11_picture.h"

using namespace std::chrono_literals;

namespace {

using e2etest::AccessibleNode;
using testsupport::Child;
using testsupport::InNetns;

constexpr const char* kPassword = "Ui-Link-Loss-4";
constexpr int kHostW = 640, kHostH = 480;
constexpr std::uint32_t kBefore[4] = {0xD02020, 0x20C040, 0x2040E0, 0xE0C020};
// Painted while the link is down: only a picture sent after the reconnect
// shows them.
constexpr std::uint32_t kAfter[4] = {0xE070D0, 0x30D0D0, 0xF09030, 0x8080F0};
// How long the session waits for a word from a silent host.
constexpr auto kKeepAlive = 30s;
// What the session window says while nothing comes from the host.
constexpr const char* kWaitingText = "Nothing has come from the peer for a few seconds, waiting for the peer...";

class UiLinkLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces and the host's settings commands need root";
    const std::string err = net_.set_up();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_TRUE(local_x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    // Every X server in this program's own network, where no two can take
    // one display number: one in another network would replace the other's
    // socket file, which the namespaces' programs reach it by.
    host_ = std::make_unique<e2etest::RealHost>("640x480x24");
    InNetns in_host(net_.host());
    ASSERT_TRUE(in_host.ok());
    auto st = host_->start(kPassword);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(e2etest::paint_quadrants(host_->display(), kHostW, kHostH, kBefore));
  }
  void TearDown() override {
    for (auto* c : {app_.get(), files_.get()}) {
      if (c && c->running()) {
        c->signal(SIGTERM);
        c->wait(10s);
      }
    }
  }

  std::string log() { return app_ ? app_->stderr_so_far() : std::string(); }
  std::string host_logs() { return host_ ? host_->logs() : std::string(); }

  // The reconnect box as the session window shows it: the message's text
  // (the label `text`, or one beginning with it) beside a counting
  // "Reconnect (Ns)" button.
  // With `app`, in that program's windows only.
  bool reconnect_box(const std::string& text, bool prefix = false, const std::string& app = {}) {
    std::vector<AccessibleNode> all;
    for (auto& n : bus_.tree())
      if (app.empty() || n.app == app) all.push_back(std::move(n));
    const AccessibleNode* button = e2etest::find_node(all, "push button", "Reconnect (", true);
    const AccessibleNode* label = e2etest::find_node(all, "label", text, prefix);
    return button && button->showing && label && label->showing;
  }
  // The file-transfer window's program on the accessibility bus.
  std::string files_app() const {
    const auto all = bus_.tree();
    const AccessibleNode* send = e2etest::find_node(all, "push button", "Send");
    return send ? send->app : std::string();
  }

  std::string address() const { return net_.host_ip() + ":" + std::to_string(host_->port()); }

  // The viewer, `norvalis --connect ADDRESS --password PW`, from the client's
  // network, until it shows the host's picture.
  // With `to`, of that host, and with `home`, run by that home's user.
  void connect_viewer(const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& to = {},
                      const std::filesystem::path& home = {}) {
    {
      InNetns in_client(net_.other());
      ASSERT_TRUE(in_client.ok());
      testsupport::ProcessOptions o =
          e2etest::ui_process_options(home.empty() ? home_.path() : home, local_x_.display());
      for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
      for (const auto& [k, v] : env) o.env[k] = v;
      app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(),
                                                              "--connect", to.empty() ? address() : to, "--password",
                                                              kPassword},
                                     o);
    }
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return e2etest::shows_quadrant_colours(local_x_.display(), kBefore); }, 60s, 200ms))
        << "local " << local_x_.display() << " host " << host_->display() << "\n" << log() << host_logs();
  }

  // The file-transfer window, `norvalis --file-transfer ADDRESS --password
  // PW`, on a screen of its own, until it lists the host's home.
  void start_files() {
    {
      InNetns in_client(net_.other());
      ASSERT_TRUE(in_client.ok());
      testsupport::ProcessOptions o = e2etest::ui_process_options(files_home_.path(), files_x_.display());
      for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
      files_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(),
                                                                "--file-transfer", files_address_, "--password", kPassword},
                                       o);
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return remote_row("host-file.txt").has_value(); }, 60s, 200ms))
        << files_log() << e2etest::describe(bus_.tree());
  }
  std::string files_log() { return files_ ? files_->stderr_so_far() : std::string(); }

  // File transfers need the host's connection manager: a host server of a
  // desktop user's own beside the root one, in the same network, holding
  // "host-file.txt". Its address is the file-transfer window's.
  void start_files_host(e2etest::UserHost& files_host) {
    ASSERT_TRUE(files_host.x_ok());
    testsupport::write_file(files_host.home() / "host-file.txt", "on the host");
    files_host.set_permanent_password(kPassword);
    {
      InNetns in_host(net_.host());
      ASSERT_TRUE(in_host.ok());
      auto st = files_host.start({{"approve-mode", "password"}});
      ASSERT_TRUE(st) << st.error();
    }
    files_address_ = net_.host_ip() + ":" + std::to_string(files_host.port());
  }
  // Paces what leaves the namespace `ns` through `link` to 20 Mbit/s.
  void pace(const std::string& ns, const std::string& link) {
    ASSERT_EQ(testsupport::run_process({"/usr/sbin/tc", "-n", ns, "qdisc", "add", "dev", link, "root", "tbf", "rate",
                                        "20mbit", "burst", "64kb", "latency", "400ms"})
                  .exit_code,
              0);
  }

  // A row of one of the file window's panes (the remote one from its list,
  // the table "Remote", rightwards): its name cell.
  std::optional<AccessibleNode> pane_row(const std::string& name, bool remote) const {
    const auto all = bus_.tree();
    const AccessibleNode* list = e2etest::find_node(all, "table", "Remote");
    if (!list) return std::nullopt;
    for (const auto& c : all)
      if (c.showing && c.role == "table cell" && c.name == name && (c.x >= list->x) == remote) return c;
    return std::nullopt;
  }
  std::optional<AccessibleNode> remote_row(const std::string& name) const { return pane_row(name, true); }
  // Selects a file of a pane and presses Receive (from the host) or Send,
  // again while the card does not show (a click may be lost on a busy
  // machine), until `cards` cards show.
  void transfer(const std::string& name, bool from_host, int cards) {
    for (int tries = 0; tries < 3; ++tries) {
      auto row = pane_row(name, from_host);
      ASSERT_TRUE(row) << name << "\n" << e2etest::describe(bus_.tree());
      click(*row);
      const auto all = bus_.tree();
      const AccessibleNode* button = nullptr;
      for (const auto& n : all)
        if (n.showing && n.role == "push button" && n.name == (from_host ? "Receive" : "Send")) button = &n;
      ASSERT_TRUE(button) << e2etest::describe(all);
      click(*button);
      if (testsupport::wait_until([&] { return cards_saying("") >= cards; }, 20s, 100ms)) return;
    }
    FAIL() << "no transfer card for " << name << "\n" << files_log() << e2etest::describe(bus_.tree());
  }
  // How many transfer cards' status lines hold `text`.
  int cards_saying(const std::string& text) const {
    int n = 0;
    for (const auto& l : bus_.tree())
      if (l.showing && l.role == "label" && l.name.find(" files") != std::string::npos &&
          l.name.find(text) != std::string::npos)
        ++n;
    return n;
  }
  bool shown_label(const std::string& text) const {
    const auto all = bus_.tree();
    const AccessibleNode* label = e2etest::find_node(all, "label", text);
    return label && label->showing;
  }
  // How many running cards show a percentage past 0.
  int running_percents() const {
    int n = 0;
    for (const auto& l : bus_.tree()) {
      if (!l.showing || l.role != "label" || l.name.size() < 2 || l.name.back() != '%') continue;
      const std::string digits = l.name.substr(0, l.name.size() - 1);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
          std::atoi(digits.c_str()) > 0)
        ++n;
    }
    return n;
  }

  testsupport::VethPair net_{"nvk", "10.232.0."};
  std::unique_ptr<e2etest::RealHost> host_;
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  e2etest::AtspiBus bus_;
  testsupport::TempDir home_{"nv-ui-link-loss"};
  std::unique_ptr<Child> app_;
  testsupport::Xvfb files_x_{{"1280x800x24"}};
  e2etest::Clicker click{bus_, [this] { return files_x_.display(); }};
  testsupport::TempDir files_home_{"nv-ui-link-loss-files"};
  std::unique_ptr<Child> files_;
  std::string files_address_;
};

TEST_F(UiLinkLossTest, ACutLinkIsSaidAtOnceRetriedWhileAwayAndTheSessionAndAnUploadComeBackWithIt) {
  // An upload the cut comes in the middle of: paced on this end of the
  // link, it takes some ten seconds.
  testsupport::write_random_file(files_home_.path() / "up.bin", std::size_t(24) << 20, 8);
  e2etest::UserHost files_host("800x600x24");
  ASSERT_NO_FATAL_FAILURE(start_files_host(files_host));
  ASSERT_NO_FATAL_FAILURE(pace(net_.other(), net_.other_link()));
  connect_viewer();
  const std::string address = this->address();
  start_files();
  ASSERT_NO_FATAL_FAILURE(transfer("up.bin", false, 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return running_percents() == 1; }, 60s, 100ms))
      << files_log() << e2etest::describe(bus_.tree());

  ASSERT_EQ(net_.set_host_link(false), "");
  ASSERT_TRUE(e2etest::paint_quadrants(host_->display(), kHostW, kHostH, kAfter));
  // Nothing reaches either window any more, and the upload's writes go
  // nowhere. Both say so while the session still stands, long before its
  // keep-alive time is up.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return shown_label(kWaitingText) && cards_saying("Waiting for the peer...") == 1; },
      kKeepAlive, 100ms))
      << e2etest::describe(bus_.tree());
  EXPECT_FALSE(reconnect_box("Timeout")) << "the notice came only with the session's end";
  // Once the keep-alive time has passed the session says so, and counts
  // down to its reconnect; so does the upload's, whose loop was in a write
  // the link did not take.
  const std::string uploader = files_app();
  ASSERT_FALSE(uploader.empty()) << e2etest::describe(bus_.tree());
  ASSERT_TRUE(testsupport::wait_until([&] { return reconnect_box("Timeout"); }, kKeepAlive + 15s, 100ms))
      << log() << e2etest::describe(bus_.tree());
  EXPECT_TRUE(testsupport::wait_until([&] { return reconnect_box("", true, uploader); }, kKeepAlive + 15s, 100ms))
      << "the upload's session does not end\n" << files_log() << e2etest::describe(bus_.tree());
  // Its reconnects find no way to the host; each box counts down to the
  // next one, for as long as the link is down: well past the 30 seconds for
  // which a peer that went offline is retried.
  ASSERT_TRUE(testsupport::wait_until([&] { return reconnect_box("Failed to connect to " + address, true); }, 60s,
                                      100ms))
      << log() << e2etest::describe(bus_.tree());
  std::this_thread::sleep_for(kKeepAlive + 10s);
  EXPECT_TRUE(testsupport::wait_until([&] { return reconnect_box("Failed to connect to " + address, true); }, 15s,
                                      100ms))
      << "the session gave up while the link was down\n" << log() << e2etest::describe(bus_.tree());

  ASSERT_EQ(net_.set_host_link(true), "");
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return e2etest::shows_quadrant_colours(local_x_.display(), kAfter); }, 10s, 200ms))
      << log() << host_logs() << e2etest::describe(bus_.tree());
  // The upload goes on by itself and ends with the whole file.
  EXPECT_TRUE(testsupport::wait_until([&] { return cards_saying("Waiting for the peer...") == 0; }, 10s, 200ms))
      << files_log() << e2etest::describe(bus_.tree());
  EXPECT_TRUE(testsupport::wait_until([&] { return cards_saying("Finished, 1/1 files") == 1; }, 120s, 200ms))
      << files_log() << e2etest::describe(bus_.tree());
  EXPECT_TRUE(testsupport::read_file(files_host.home() / "up.bin") ==
              testsupport::read_file(files_home_.path() / "up.bin"));
}

// A session window and a transfer window of one user to one host share
// the host's record of unfinished jobs, which the transfer's reconnect
// restores its upload from. A cut longer than the silence limit ends both
// sessions; the session window's end, with no job of its own, leaves the
// upload's job in the record, and once the link is back the upload goes on
// from the host's partial file and ends with the whole file.
TEST_F(UiLinkLossTest, AnUploadBesideASessionWindowToTheSameHostGoesOnAfterACutThatEndsBoth) {
  testsupport::write_random_file(files_home_.path() / "up.bin", std::size_t(24) << 20, 9);
  e2etest::UserHost files_host("800x600x24");
  ASSERT_NO_FATAL_FAILURE(start_files_host(files_host));
  ASSERT_TRUE(e2etest::paint_quadrants(files_host.display(), 800, 600, kBefore));
  ASSERT_NO_FATAL_FAILURE(pace(net_.other(), net_.other_link()));
  connect_viewer({}, files_address_, files_home_.path());
  start_files();
  ASSERT_NO_FATAL_FAILURE(transfer("up.bin", false, 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return running_percents() == 1; }, 60s, 100ms))
      << files_log() << e2etest::describe(bus_.tree());

  ASSERT_EQ(net_.set_host_link(false), "");
  // Both sessions end once the silence limit has passed, each with its
  // error box (which each program's log tells; one may be retrying already
  // when the other's shows).
  auto ended = [](const std::string& log) { return log.find("error-Connection Error-") != std::string::npos; };
  ASSERT_TRUE(testsupport::wait_until([&] { return ended(log()) && ended(files_log()); }, kKeepAlive + 30s, 200ms))
      << log() << files_log() << e2etest::describe(bus_.tree());

  ASSERT_EQ(net_.set_host_link(true), "");
  EXPECT_TRUE(testsupport::wait_until([&] { return cards_saying("Finished, 1/1 files") == 1; }, 60s, 200ms))
      << files_log() << files_host.logs() << e2etest::describe(bus_.tree());
  EXPECT_TRUE(testsupport::read_file(files_host.home() / "up.bin") ==
              testsupport::read_file(files_home_.path() / "up.bin"));
}

// A viewer's standard error is for what its user must act on (warnings and
// worse); its debug lines show there only when the log filter asks for them.
TEST_F(UiLinkLossTest, AViewerWritesItsDebugLinesToStandardErrorOnlyWhenAskedTo) {
  auto lines_of_a_connection = [&](const std::map<std::string, std::optional<std::string>>& env) {
    connect_viewer(env);
    app_->signal(SIGTERM);
    app_->wait(10s);
    std::set<std::string> lines;
    std::istringstream in(log());
    // GLib's own warnings name the process and the time: they are left out.
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l.find("WARNING") == std::string::npos && l.find("This may indicate") == std::string::npos)
        lines.insert(l);
    return lines;
  };
  const auto asked = lines_of_a_connection({{"SPDLOG_LEVEL", "debug"}});
  ASSERT_FALSE(asked.empty()) << "no debug lines even when asked for";
  const auto by_default = lines_of_a_connection({{"SPDLOG_LEVEL", std::nullopt}});
  std::string written;
  for (const auto& l : by_default)
    if (asked.count(l)) written += l + "\n";
  EXPECT_EQ(written, "") << "debug lines on standard error by default";
}

}  // namespace
