// The file-transfer window end to end: a real host server run by a user of
// its own ("approve-mode" "click") on an X server with a window manager, and
// the real `norvalis` program started with "--file-transfer <host>" on
// another. The host's owner admits the client in the connection manager;
// the window then lists this machine's home and the host's on its two panes;
// a small download finishes, a large one shows its running card with its
// percentage, a download of a file that exists here asks before it
// overwrites, and the connection manager's transfer log shows the lines.
// The windows' rows, buttons, cards and dialogs are found by their
// accessible names on the test's own accessibility bus and clicked with
// xdotool; with NV_FILES_SHOTS set, the screens are saved as PNG files into
// that folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "account_api_routes.h"
#include "atspi_tree.h"
#include "clicks.h"
#include "keyboard_walk.h"
#include "user_host.h"
#include "test_api_server.h"
#include "private_run.h"
#include "test_support.h"
#include "ui_program.h"
#include "x11_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ProcessOptions;

using e2etest::AccessibleNode;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UiFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host user's identity needs root";
    if (!fs::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
      GTEST_SKIP() << "the UI application is not built";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(local_x_.ok());
    // The host's home: a small file, a large one and one that exists here too.
    const fs::path share = host_.home();
    testsupport::write_random_file(share / "small.bin", 131072, 1);
    testsupport::write_random_file(share / "large.bin", std::size_t(384) << 20, 2);
    std::ofstream(share / "clash.txt") << "from the host";
    fs::create_directories(share / "AFolder");
    ProcessOptions wm;
    wm.env["DISPLAY"] = host_.display();
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, wm);
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    auto st = host_.start({{"approve-mode", "click"}}, bus_.program_env());
    ASSERT_TRUE(st) << st.error();
    std::ofstream(home_.path() / "clash.txt") << "mine";
    fs::create_directories(home_.path() / "LocalFolder");
  }

  void TearDown() override {
    for (auto* c : {app_.get(), wm_.get()}) {
      if (c && c->running()) {
        c->signal(SIGTERM);
        c->wait(10s);
      }
    }
  }

  void startApp(const std::map<std::string, std::string>& env = {}) {
    ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    for (const auto& [k, v] : env) o.env[k] = v;
    app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(),
                                                            "--file-transfer", host_.address()},
                                   o);
  }

  // The window, admitted by a click on the connection manager's Accept
  // (again while a click is lost), until its remote pane lists `name`.
  void startAdmitted(const std::string& name) {
    startApp();
    // Titled by its peer and the window's name.
    ASSERT_GT(window("^" + host_.address() + "(@[^ ]+)? - File Transfer - NorValis$").w, 0) << appLog();
    auto accept = [&] {
      std::optional<AccessibleNode> b;
      if (!testsupport::wait_until([&] { return (b = find("push button", "Accept")).has_value(); }, 30s, 100ms)) return;
      host_click(*b);
    };
    accept();
    auto listed = [&] { return remote_row(name).has_value(); };
    for (int tries = 0; tries < 3 && !testsupport::wait_until(listed, 15s, 200ms); ++tries) accept();
    ASSERT_TRUE(testsupport::wait_until(listed, 30s, 200ms)) << appLog() << e2etest::describe(bus_.tree());
  }

  std::string xdo(const std::vector<std::string>& args, const std::string& display = {}) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2etest::run_x_tool(display.empty() ? local_x_.display() : display, argv).out;
  }

  // ---- widgets by accessible name (both programs share the bus) ----
  std::vector<AccessibleNode> shown(const std::string& role, const std::string& name, bool prefix = false) const {
    std::vector<AccessibleNode> out;
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == role && (prefix ? n.name.rfind(name, 0) == 0 : n.name == name))
        out.push_back(n);
    return out;
  }
  std::optional<AccessibleNode> find(const std::string& role, const std::string& name, bool prefix = false) const {
    auto all = shown(role, name, prefix);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // A row of the remote (right) pane: its name cell.
  std::optional<AccessibleNode> remote_row(const std::string& name) const {
    const auto remote = find("table", "Remote");
    if (!remote) return std::nullopt;
    for (const auto& c : shown("table cell", name))
      if (c.x >= remote->x) return c;
    return std::nullopt;
  }
  // The transfer list: the panel named "Transfers" that holds the cards.
  std::optional<AccessibleNode> transfer_list() const {
    for (const auto& n : bus_.tree())
      if (n.role == "panel" && n.name == "Transfers") return n;
    return std::nullopt;
  }
  // The percentages ("34%") of the transfer cards among `nodes`.
  static std::vector<int> percentages(const std::vector<AccessibleNode>& nodes) {
    std::vector<int> out;
    for (const auto& n : nodes) {
      if (!n.showing || n.role != "label" || n.name.size() < 2 || n.name.back() != '%') continue;
      const std::string digits = n.name.substr(0, n.name.size() - 1);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        out.push_back(std::atoi(digits.c_str()));
    }
    return out;
  }

  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Geometry window(const std::string& name, const std::string& display = {}, bool byPid = false) {
    std::string id;
    testsupport::wait_until(
        [&] {
          if (byPid && host_.cm_pid() == 0) return false;
          std::istringstream in(byPid ? xdo({"search", "--onlyvisible", "--pid", std::to_string(host_.cm_pid())}, display)
                                      : xdo({"search", "--onlyvisible", "--name", name}, display));
          std::getline(in, id);
          return !id.empty();
        },
        60s, 100ms);
    Geometry g;
    if (id.empty()) return g;
    std::istringstream in(xdo({"getwindowgeometry", "--shell", id}, display));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (k == "X") g.x = v;
      if (k == "Y") g.y = v;
      if (k == "WIDTH") g.w = v;
      if (k == "HEIGHT") g.h = v;
    }
    return g;
  }

  void shot(const std::string& display, const std::string& name) {
    const char* dir = getenv("NV_FILES_SHOTS");
    if (!dir) return;
    ProcessOptions o;
    o.env["DISPLAY"] = display;
    testsupport::run_process({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"}, o);
  }

  std::string appLog() { return app_ ? app_->wait(1s).err : ""; }

  e2etest::AtspiBus bus_;
  e2etest::UserHost host_{"1280x800x24"};
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  // The file window on the test's display; the host's approval window on
  // the host's.
  e2etest::Clicker click{bus_, [this] { return local_x_.display(); }};
  e2etest::Clicker host_click{bus_, [this] { return host_.display(); }};
  testsupport::TempDir home_{"nv-ui-files"};
  std::unique_ptr<Child> app_, wm_;
};

TEST_F(UiFilesTest, BothPanesCardsAndTheOverwriteQuestion) {
  startApp();
  const Geometry win = window("File Transfer");
  ASSERT_GT(win.w, 0) << appLog();
  // The host's owner admits the client in the connection manager.
  const Geometry cm = window("", host_.display(), true);
  ASSERT_GT(cm.w, 0) << host_.logs();
  auto accept = [&] {
    std::optional<AccessibleNode> b;
    if (!testsupport::wait_until([&] { return (b = find("push button", "Accept")).has_value(); }, 30s, 100ms)) return;
    host_click(*b);
  };
  accept();

  // Both panes list their folders: this machine's home on the left, the
  // host's on the right.
  auto bothListed = [&] { return find("table cell", "LocalFolder") && remote_row("AFolder"); };
  // A click that came while the card was still being laid out is lost: the
  // owner clicks again while the button still waits.
  for (int tries = 0; tries < 3 && !testsupport::wait_until(bothListed, 15s, 200ms); ++tries) accept();
  ASSERT_TRUE(testsupport::wait_until(bothListed, 30s, 200ms))
      << appLog() << host_.logs() << e2etest::describe(bus_.tree());
  shot(local_x_.display(), "files-listed");

  // Host files by name: AFolder, clash.txt, large.bin, small.bin.
  auto receive = [&](const std::string& name) {
    // The pane may be filling its rows again (a refresh of the listed
    // folder): the row is looked for until it is back.
    std::optional<AccessibleNode> row;
    testsupport::wait_until([&] { return (row = remote_row(name)).has_value(); }, 30s, 100ms);
    ASSERT_TRUE(row) << name << "\n" << e2etest::describe(bus_.tree());
    click(*row);
    auto button = find("push button", "Receive");
    ASSERT_TRUE(button);
    click(*button);
  };
  auto card = [&](const std::string& state) { return find("label", state, true).has_value(); };
  // A click on the row or on Receive may be lost on a busy machine: while
  // no card at all shows, the owner tries again.
  for (int tries = 0; tries < 3; ++tries) {
    receive("small.bin");
    // Its card (a label of the transfer list, not a cell of the panes).
    if (testsupport::wait_until([&] { return find("label", "small.bin").has_value(); }, 20s, 100ms)) break;
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return card("Finished, 1/1 files, 128.00 KB"); }, 60s, 100ms))
      << appLog() << e2etest::describe(bus_.tree());
  // The running card reports its progress: a percentage between the ends,
  // watched in the transfer list alone (the whole tree takes too long to
  // read on a busy machine to catch a fast download).
  const auto list = transfer_list();
  ASSERT_TRUE(list) << e2etest::describe(bus_.tree());
  // Over an idle loopback the download can end between two reads of the
  // accessibility tree; this test's own network (its private run) carries it
  // at 1 Gbit/s, some three seconds, as a real link would take longer still.
  const bool paced = testsupport::private_run_failure().empty() &&
                     testsupport::run_process({"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate",
                                               "1gbit", "burst", "256kb", "latency", "50ms"})
                             .exit_code == 0;
  receive("large.bin");
  int seen = -1;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto cards = bus_.subtree(*list);
        for (int p : percentages(cards))
          if (p > 0 && p < 100) seen = p;
        return seen > 0 || e2etest::find_node(cards, "label", "Finished, 1/1 files, 384.00 MB");
      },
      60s, 10ms));
  EXPECT_GT(seen, 0) << "the download ended before it reported progress";
  shot(local_x_.display(), "files-running");
  // The finished card stays listed beside the running one.
  EXPECT_TRUE(card("Finished, 1/1 files, 128.00 KB"));
  ASSERT_TRUE(testsupport::wait_until([&] { return card("Finished, 1/1 files, 384.00 MB"); }, 120s, 200ms))
      << e2etest::describe(bus_.tree());
  if (paced) testsupport::run_process({"/usr/sbin/tc", "qdisc", "del", "dev", "lo", "root"});
  EXPECT_EQ(readAll(home_.path() / "small.bin"), readAll(host_.home() / "small.bin"));
  EXPECT_EQ(fs::file_size(home_.path() / "large.bin"), fs::file_size(host_.home() / "large.bin"));
  EXPECT_TRUE(readAll(home_.path() / "large.bin") == readAll(host_.home() / "large.bin"));

  // A file that exists here: the question comes; OK overwrites it.
  receive("clash.txt");
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return find("label", "This file exists, skip or overwrite this file?").has_value(); }, 30s, 100ms))
      << appLog() << e2etest::describe(bus_.tree());
  shot(local_x_.display(), "files-overwrite");
  EXPECT_EQ(readAll(home_.path() / "clash.txt"), "mine");
  auto ok = find("push button", "OK");
  ASSERT_TRUE(ok) << e2etest::describe(bus_.tree());
  click(*ok);
  EXPECT_TRUE(testsupport::wait_until([&] { return readAll(home_.path() / "clash.txt") == "from the host"; }, 30s,
                                      100ms));
  // The host's owner sees what the peer did: the connection manager (which
  // went out of the way after the accept) comes back and its card's file
  // button opens the transfer log beside it.
  std::string cmId;
  {
    std::istringstream in(xdo({"search", "--pid", std::to_string(host_.cm_pid())}, host_.display()));
    for (std::string id; std::getline(in, id);) cmId = id;
  }
  ASSERT_FALSE(cmId.empty());
  xdo({"windowmap", cmId}, host_.display());
  xdo({"windowactivate", "--sync", cmId}, host_.display());
  const Geometry cmBack = window("", host_.display(), true);
  const int beforeW = cmBack.w;
  auto log = find("push button", "Transfer file");
  ASSERT_TRUE(log) << e2etest::describe(bus_.tree());
  host_click(*log);
  Geometry cmWide;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        cmWide = window("", host_.display(), true);
        return cmWide.w > beforeW;
      },
      20s, 200ms));
  // The log's lines: each file the peer took, on the side page left of the
  // card.
  for (const char* name : {"small.bin", "large.bin", "clash.txt"}) {
    const std::string path = (host_.home() / name).string();
    std::optional<AccessibleNode> line;
    EXPECT_TRUE(testsupport::wait_until([&] { return (line = find("label", path)).has_value(); }, 10s, 200ms))
        << path << "\n" << e2etest::describe(bus_.tree());
    if (line) {
      EXPECT_GE(line->x, cmWide.x);
      EXPECT_LT(line->x, cmWide.x + 300);
    }
  }
  shot(host_.display(), "files-cm");
}

// "Skip" with "Do this for all conflicts" on a folder whose three files all
// exist here: none is written, and its card says they were skipped, not
// that the transfer finished.
TEST_F(UiFilesTest, SkipForAllConflictsCountsTheFilesAsSkipped) {
  for (const fs::path& dir : {host_.home() / "Three", home_.path() / "Three"}) fs::create_directories(dir);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    std::ofstream(host_.home() / "Three" / name) << "from the host";
    std::ofstream(home_.path() / "Three" / name) << "mine";
  }
  ASSERT_NO_FATAL_FAILURE(startAdmitted("Three"));
  const std::string question = "This file exists, skip or overwrite this file?";
  for (int tries = 0; tries < 3; ++tries) {
    if (auto row = remote_row("Three")) click(*row);
    if (auto button = find("push button", "Receive")) click(*button);
    if (testsupport::wait_until([&] { return find("label", question).has_value(); }, 20s, 100ms)) break;
  }
  ASSERT_TRUE(find("label", question)) << appLog() << e2etest::describe(bus_.tree());
  auto all = find("check box", "Do this for all conflicts");
  ASSERT_TRUE(all) << e2etest::describe(bus_.tree());
  click(*all);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto box = find("check box", "Do this for all conflicts");
        return box && box->checked;
      },
      10s, 100ms));
  auto skip = find("push button", "Skip");
  ASSERT_TRUE(skip) << e2etest::describe(bus_.tree());
  click(*skip);
  EXPECT_TRUE(testsupport::wait_until([&] { return find("label", "Skipped, 3/3 files", true).has_value(); }, 60s,
                                      100ms))
      << appLog() << e2etest::describe(bus_.tree());
  EXPECT_FALSE(find("label", question).has_value()) << "a later conflict asked again";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(readAll(home_.path() / "Three" / name), "mine");
}

// The window closed while a download runs asks first ("Disconnect all
// devices?", as for several tabs); Cancel keeps it going, OK closes it. The
// window opened again offers the job from the peer's record, and its card,
// resumed, counts the file and its bytes as the first window's did.
TEST_F(UiFilesTest, ARunningTransferAsksBeforeTheCloseAndItsResumedCardCounts) {
  // The download takes some seconds: time for the question before it ends.
  if (!testsupport::private_run_failure().empty()) GTEST_SKIP() << testsupport::private_run_failure();
  ASSERT_EQ(testsupport::run_process({"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "200mbit",
                                      "burst", "256kb", "latency", "50ms"})
                .exit_code,
            0);
  ASSERT_NO_FATAL_FAILURE(startAdmitted("large.bin"));
  const std::string app = find("table cell", "LocalFolder")->app;
  const Geometry win = window("File Transfer");
  auto windowClose = [&]() -> std::optional<AccessibleNode> {
    for (const auto& n : bus_.tree())
      if (n.app == app && n.showing && n.role == "push button" && n.name == "Close" && n.y < win.y + 40) return n;
    return std::nullopt;
  };
  auto running = [&] {
    const auto list = transfer_list();
    if (!list) return false;
    for (int p : percentages(bus_.subtree(*list)))
      if (p > 0 && p < 100) return true;
    return false;
  };
  for (int tries = 0; tries < 3 && !running(); ++tries) {
    if (auto row = remote_row("large.bin")) click(*row);
    if (auto button = find("push button", "Receive")) click(*button);
    testsupport::wait_until(running, 20s, 100ms);
  }
  ASSERT_TRUE(running()) << appLog() << e2etest::describe(bus_.tree());

  const std::string question = "Disconnect all devices?";
  // A button of the question's dialog (a card has a Cancel of its own).
  auto answer = [&](const std::string& name) -> std::optional<AccessibleNode> {
    const auto text = find("label", question);
    if (!text) return std::nullopt;
    std::optional<AccessibleNode> best;
    for (const auto& b : shown("push button", name))
      if (b.y > text->y && (!best || b.y - text->y < best->y - text->y)) best = b;
    return best;
  };
  auto close = windowClose();
  ASSERT_TRUE(close) << e2etest::describe(bus_.tree());
  click(*close);
  ASSERT_TRUE(testsupport::wait_until([&] { return find("label", question).has_value(); }, 30s, 100ms))
      << "the window closed without asking\n" << appLog();
  auto cancel = answer("Cancel");
  ASSERT_TRUE(cancel) << e2etest::describe(bus_.tree());
  click(*cancel);
  ASSERT_TRUE(testsupport::wait_until([&] { return !find("label", question); }, 30s, 100ms));
  EXPECT_TRUE(app_->running());
  ASSERT_TRUE(testsupport::wait_until(running, 30s, 100ms)) << "the transfer did not go on";
  close = windowClose();
  ASSERT_TRUE(close);
  click(*close);
  ASSERT_TRUE(testsupport::wait_until([&] { return find("label", question).has_value(); }, 30s, 100ms)) << appLog();
  auto ok = answer("OK");
  ASSERT_TRUE(ok) << e2etest::describe(bus_.tree());
  click(*ok);
  ASSERT_TRUE(testsupport::wait_until([&] { return !app_->running(); }, 60s, 200ms)) << appLog();
  ASSERT_FALSE(fs::exists(home_.path() / "large.bin")) << "the download ended before the window closed";

  // Opened again: the job's card, paused, resumed by its button.
  ASSERT_NO_FATAL_FAILURE(startAdmitted("large.bin"));
  std::optional<AccessibleNode> resume;
  ASSERT_TRUE(testsupport::wait_until([&] { return (resume = find("push button", "Resume")).has_value(); }, 30s,
                                      100ms))
      << appLog() << e2etest::describe(bus_.tree());
  click(*resume);
  const auto list = transfer_list();
  ASSERT_TRUE(list);
  std::vector<std::string> statuses;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : bus_.subtree(*list))
          if (n.role == "label" && n.name.find("files") != std::string::npos &&
              std::find(statuses.begin(), statuses.end(), n.name) == statuses.end())
            statuses.push_back(n.name);
        return find("label", "Finished, 1/1 files, 384.00 MB").has_value();
      },
      120s, 100ms))
      << appLog() << e2etest::describe(bus_.tree());
  for (const auto& st : statuses) EXPECT_EQ(st.find("0/0 files"), std::string::npos) << st;
  testsupport::run_process({"/usr/sbin/tc", "qdisc", "del", "dev", "lo", "root"});
  EXPECT_TRUE(readAll(home_.path() / "large.bin") == readAll(host_.home() / "large.bin"));
}

// A folder sent to the host with symbolic links in it: to a file inside,
// to a folder beside it and to /etc/passwd. No link is followed (one out of
// the folder would hand over what was never chosen), none arrives, and the
// card and the log say how many were left out and why.
TEST_F(UiFilesTest, LinksInASentFolderAreSkippedAndTheCardSaysSo) {
  const fs::path tree = home_.path() / "Linked";
  fs::create_directories(tree);
  fs::create_directories(home_.path() / "Beside");
  std::ofstream(tree / "a.txt") << "first";
  std::ofstream(tree / "b.txt") << "second";
  std::ofstream(home_.path() / "Beside" / "c.txt") << "not sent";
  fs::create_symlink(tree / "a.txt", tree / "to-a");
  fs::create_directory_symlink(home_.path() / "Beside", tree / "to-beside");
  fs::create_symlink("/etc/passwd", tree / "passwd");
  ASSERT_NO_FATAL_FAILURE(startAdmitted("AFolder"));
  auto local_row = [&]() -> std::optional<AccessibleNode> {
    const auto remote = find("table", "Remote");
    if (!remote) return std::nullopt;
    for (const auto& c : shown("table cell", "Linked"))
      if (c.x < remote->x) return c;
    return std::nullopt;
  };
  const std::string done = "Finished, 2/2 files, 11.00 B, 3 symbolic links skipped (links are not followed)";
  for (int tries = 0; tries < 3; ++tries) {
    if (auto row = local_row()) click(*row);
    if (auto button = find("push button", "Send")) click(*button);
    if (testsupport::wait_until([&] { return find("label", done).has_value(); }, 20s, 100ms)) break;
  }
  EXPECT_TRUE(find("label", done)) << appLog() << e2etest::describe(bus_.tree());
  const fs::path arrived = host_.home() / "Linked";
  EXPECT_EQ(readAll(arrived / "a.txt"), "first");
  EXPECT_EQ(readAll(arrived / "b.txt"), "second");
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(arrived)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  // The program's log files, under its home.
  const std::string said = "3 symbolic links skipped in " + tree.string() + ": links are not followed";
  auto logs = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".local/share/logs", ec))
      if (e.is_regular_file()) all += readAll(e.path());
    return all;
  };
  EXPECT_TRUE(testsupport::wait_until([&] { return logs().find(said) != std::string::npos; }, 10s, 200ms))
      << said << "\n" << logs();
}

// Signed in to a server that keeps an audit record of connections, closing
// the window asks for the end-of-session note first: Cancel keeps the
// window and its session, OK sends the typed note and lets the window go.
TEST_F(UiFilesTest, ClosingTheWindowAsksForTheEndOfSessionNote) {
  testsupport::TestApiServer api(testsupport::TestApiServer::Scheme::Https);
  ASSERT_EQ(api.error(), "");
  testsupport::AccountApiRoutes routes(api);
  routes.addUser({.name = "ann", .password = "pw", .displayName = "Ann"});
  const std::string token = routes.issueToken("ann");
  api.set("GET", "/api/audit/conn/active", {200, "\"guid-ft-1\""});
  api.set("PUT", "/api/audit", {200, ""});
  const fs::path config = home_.path() / ".config/norvalis";
  fs::create_directories(config);
  std::ofstream(config / "NorValis2.toml") << "[options]\napi-server = \"" << api.url() << "\"\n";
  std::ofstream(config / "NorValis_local.toml")
      << "[options]\naccess_token = \"" << token << "\"\nallow-ask-for-note = \"Y\"\n";

  startApp({{"SSL_CERT_FILE", api.cert_file()}});
  const Geometry win = window("File Transfer");
  ASSERT_GT(win.w, 0) << appLog();
  auto accept = [&] {
    std::optional<AccessibleNode> b;
    if (!testsupport::wait_until([&] { return (b = find("push button", "Accept")).has_value(); }, 30s, 100ms)) return;
    host_click(*b);
  };
  accept();
  auto listed = [&] { return find("table cell", "LocalFolder") && remote_row("AFolder"); };
  for (int tries = 0; tries < 3 && !testsupport::wait_until(listed, 15s, 200ms); ++tries) accept();
  ASSERT_TRUE(testsupport::wait_until(listed, 30s, 200ms)) << appLog() << host_.logs();
  // The session's audit record: the window asked the server for its GUID.
  ASSERT_TRUE(testsupport::wait_until([&] { return !api.requests("GET", "/api/audit/conn/active").empty(); }, 30s,
                                      100ms))
      << appLog();
  const auto guidAsk = api.requests("GET", "/api/audit/conn/active").front();
  EXPECT_NE(guidAsk.path.find("conn_type=1"), std::string::npos) << guidAsk.path;

  // The window's own Close (in its top bar; the host's screen is another).
  const std::string app = find("table cell", "LocalFolder")->app;
  auto windowClose = [&]() -> std::optional<AccessibleNode> {
    for (const auto& n : bus_.tree())
      if (n.app == app && n.showing && n.role == "push button" && n.name == "Close" && n.y < win.y + 40) return n;
    return std::nullopt;
  };
  const std::string question = "Are you sure you want to close the connection?";
  // The GUID's answer reaches the session a moment after the request: until
  // then a close would not ask, so the window is closed only once it would.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return app_->stderr_so_far().find("Successfully retrieved audit GUID") != std::string::npos; }, 30s,
      100ms))
      << appLog();
  auto close = windowClose();
  ASSERT_TRUE(close) << e2etest::describe(bus_.tree());
  click(*close);
  ASSERT_TRUE(testsupport::wait_until([&] { return find("label", question).has_value(); }, 30s, 100ms))
      << e2etest::describe(bus_.tree()) << appLog();
  auto cancel = find("push button", "Cancel");
  ASSERT_TRUE(cancel) << e2etest::describe(bus_.tree());
  click(*cancel);
  ASSERT_TRUE(testsupport::wait_until([&] { return !find("label", question); }, 30s, 100ms));
  // The window and its session stay.
  EXPECT_GT(window("File Transfer").w, 0);
  EXPECT_TRUE(find("table cell", "LocalFolder"));
  EXPECT_TRUE(app_->running());

  close = windowClose();
  ASSERT_TRUE(close);
  click(*close);
  ASSERT_TRUE(testsupport::wait_until([&] { return find("label", question).has_value(); }, 30s, 100ms)) << appLog();
  xdo({"type", "--delay", "20", "copied the logs"});
  auto ok = find("push button", "OK");
  ASSERT_TRUE(ok) << e2etest::describe(bus_.tree());
  click(*ok);
  ASSERT_TRUE(testsupport::wait_until([&] { return !api.requests("PUT", "/api/audit").empty(); }, 30s, 100ms))
      << appLog();
  const auto note = nlohmann::json::parse(api.requests("PUT", "/api/audit").front().body, nullptr, false);
  EXPECT_EQ(note.value("guid", ""), "guid-ft-1") << note.dump();
  EXPECT_EQ(note.value("note", ""), "copied the logs") << note.dump();
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return xdo({"search", "--onlyvisible", "--name", "File Transfer"}).empty(); }, 30s, 200ms))
      << appLog();
}

// The window from the keyboard: Tab and Shift+Tab go round every control of
// both panes, each named as a screen reader can say it (no icon ligature),
// icon buttons with their tooltips.
TEST_F(UiFilesTest, TabReachesEveryControlOfBothPanes) {
  startApp();
  ASSERT_GT(window("File Transfer").w, 0) << appLog();
  ASSERT_GT(window("", host_.display(), true).w, 0) << host_.logs();
  const auto listed = [&] { return find("table cell", "LocalFolder") && remote_row("AFolder"); };
  for (int tries = 0; tries < 4 && !listed(); ++tries) {
    if (auto b = find("push button", "Accept")) host_click(*b);
    testsupport::wait_until(listed, 15s, 200ms);
  }
  ASSERT_TRUE(listed()) << appLog() << host_.logs() << e2etest::describe(bus_.tree());
  const std::string app = find("table cell", "LocalFolder")->app;
  // A pane's table is one stop: the tree reports the table focused first
  // and its cursor's cell a moment later, or never when the pane is empty,
  // so a focused cell is read as its table.
  const auto nodes_of = [&] {
    std::vector<AccessibleNode> out;
    std::size_t table = SIZE_MAX;
    for (const auto& n : bus_.tree()) {
      if (n.app != app) continue;
      if (table != SIZE_MAX && n.depth <= out[table].depth) table = SIZE_MAX;
      out.push_back(n);
      if (n.role == "table") table = out.size() - 1;
      if (table != SIZE_MAX && n.role == "table cell" && n.focused) {
        out.back().focused = false;
        out[table].focused = true;
      }
    }
    return out;
  };
  const e2etest::TabWalker walk(local_x_.display(), nodes_of);
  // The window opens with the keyboard on its first control.
  const std::string start = walk.current(20s);
  ASSERT_FALSE(start.empty()) << "nothing focused in the new window\n" << e2etest::describe(nodes_of());

  std::vector<std::string> order = walk.forward();
  ASSERT_GT(order.size(), 2u) << "Tab does not move the focus";
  EXPECT_TRUE(e2etest::came_round(order)) << "Tab does not come round: " << ::testing::PrintToString(order);
  // Shift+Tab takes a Tab back. (Not the Tab into a table: from its body
  // Shift+Tab goes to the column headers first, as GTK's trees do.)
  const std::string next = walk.after("Tab", order.back());
  ASSERT_NE(next, order.back()) << ::testing::PrintToString(order);
  EXPECT_EQ(walk.after("shift+Tab", next), order.back())
      << "Shift+Tab does not go back from " << next << ": " << ::testing::PrintToString(order);
  const auto nodes = nodes_of();
  EXPECT_EQ(e2etest::unreached_controls(nodes, order), "") << ::testing::PrintToString(order);
  EXPECT_EQ(e2etest::unspeakable_names(nodes), "");
  for (const auto& n : nodes) {
    if (n.showing && n.role == "push button" && n.width <= 40) {
      EXPECT_FALSE(n.description.empty()) << n.name;
    }
  }
  // Each pane's drop-down of places says what it does, not the first place
  // it offers; the rename field is named.
  const auto drop_downs = shown("push button", "Change path");
  EXPECT_EQ(drop_downs.size(), 2u) << e2etest::describe(nodes);
  for (const auto& d : drop_downs) EXPECT_EQ(d.description, "/") << "the drop-down's tooltip";
  click(*find("table cell", "LocalFolder"));
  std::optional<AccessibleNode> rename;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        rename = find("push button", "Rename");
        return rename && rename->sensitive;
      },
      20s, 200ms))
      << e2etest::describe(nodes_of());
  click(*rename);
  EXPECT_TRUE(testsupport::wait_until([&] { return find("text", "Rename LocalFolder").has_value(); }, 20s, 200ms))
      << "the rename field has no name:\n" << e2etest::describe(nodes_of());
}

}  // namespace
