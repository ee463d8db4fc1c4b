// Clipboard sync end to end: a real host server (`norvalis --server`) on one
// Xvfb display and the core's client session in this process on another.
// Copies are made and read back by X11 programs on each display.
#include <gtest/gtest.h>
#include <unistd.h>

#include "bridge/ui_api_session_options.h"
#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/core/session_registry.h"
#include "client/io_loop/session_runner.h"
#include "clipboard/access.h"
#include "clipboard_file/clipboard_file.h"
#include "clipboard_file/handler.h"
#include "log_capture.h"
#include "login_watch.h"
#include "real_host.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/config/user_default.h"

namespace cfg = vexo_common::config;
using namespace std::chrono_literals;

namespace {

testsupport::ProcessResult xclip_on(const std::string& display, std::vector<std::string> args,
                                    const std::string& input = {}) {
  args.insert(args.begin(), "/usr/bin/xclip");
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = display;
  o.stdin_data = input;
  o.timeout = 10s;
  return testsupport::run_process(args, o);
}
std::string read_target(const std::string& display, const std::string& target) {
  auto r = xclip_on(display, {"-selection", "clipboard", "-o", "-t", target});
  return r.exit_code == 0 ? r.out : std::string();
}

clipboard::Bytes small_png() {
  clipboard::ImageRgba img{5, 3, clipboard::Bytes(60)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 4 + 1);
  return clipboard::encode_png(img);
}

class ClipboardSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(local_x_.ok());
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_SESSION_TYPE", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("DISPLAY", local_x_.display()));
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
    files_ = std::make_unique<testsupport::TempDir>("nv-clip-e2e");
    if (getenv("CLIP_DEBUG"))
      vexo_common::log::set_capture_hook([](vexo_common::log::Level, std::string_view t, std::string_view m) {
        fprintf(stderr, "CLIENT %.*s %.*s\n", (int)t.size(), t.data(), (int)m.size(), m.data());
      });
    png_ = small_png();
    testsupport::write_file(files_->path() / "png", std::string(png_.begin(), png_.end()));
  }

  void connect(bool sync_init, bool file_copy_paste = false) {
    // The per-peer toggles, as the user sets them (stored: the login reloads
    // them).
    auto rec = cfg::PeerConfig::load(host_.address());
    rec.sync_init_clipboard = sync_init;
    rec.enable_file_copy_paste = file_copy_paste;
    rec.store(host_.address());
    session_.emplace(client::Session::add(client::make_client_context(), {host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}));
    session_->ui_handler().add_window({1}, watch_.handler());
    client::insert_session(*session_);
    // The user works in this session's window (the UI says so on focus).
    client::set_cur_session_id({1});
    session_->start();
    ASSERT_TRUE(watch_.logged_in()) << watch_.dump() << host_.logs();
  }

  void TearDown() override {
    if (session_) {
      session_->close_and_join();
      client::remove_session(client::get_id(session_->login_context()), client::DEFAULT_CONN);
    }
    session_.reset();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }

  // The owner program with text, HTML and a PNG on `display`.
  std::unique_ptr<testsupport::Child> copy_on(const std::string& display, const std::string& text,
                                              const std::string& html) {
    testsupport::write_file(files_->path() / "text", text);
    testsupport::write_file(files_->path() / "html", html);
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = display;
    auto owner = std::make_unique<testsupport::Child>(
        std::vector<std::string>{NORVALIS_CLIP_OWNER, "UTF8_STRING=" + (files_->path() / "text").string(),
                                 "text/html=" + (files_->path() / "html").string(),
                                 "image/png=" + (files_->path() / "png").string()},
        o);
    EXPECT_TRUE(testsupport::wait_until([&] { return owner->stdout_so_far().find("owned") != std::string::npos; }));
    return owner;
  }
  bool arrives(const std::string& display, const std::string& text, const std::string& html) {
    return testsupport::wait_until(
        [&] {
          return read_target(display, "UTF8_STRING") == text && read_target(display, "text/html") == html &&
                 read_target(display, "image/png") == std::string(png_.begin(), png_.end());
        },
        15s, 100ms);
  }

  // Copies the file list `uri_list` on `from`; the file list of `to`'s
  // clipboard once it offers files under `mount` (what it last held when it
  // does not within the time).
  //
  // Each side watches its clipboard from a thread the login starts: a copy
  // made before that thread watches is what the clipboard held at the
  // login, which is not sent unless asked to. So the copy is made again, as
  // a user would, until the other side shows it (20 s in all).
  std::string copied_files(const std::string& from, const std::string& to, const std::string& uri_list,
                           const std::string& mount) {
    std::string pasted;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto r = xclip_on(from, {"-selection", "clipboard", "-t", "text/uri-list", "-i"}, uri_list);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      if (testsupport::wait_until(
              [&] {
                pasted = read_target(to, "text/uri-list");
                return pasted.find(mount) != std::string::npos;
              },
              4s, 200ms)) {
        break;
      }
    }
    return pasted;
  }
  std::string copied_on_the_host(const std::filesystem::path& path) {
    return copied_files(host_.display(), local_x_.display(), "file://" + path.string() + "\r\n", "cliprdr-client");
  }

  static constexpr const char* kPassword = "Clip-Pass-3";
  e2etest::RealHost host_{"640x480x24"};
  testsupport::Xvfb local_x_{{"320x240x24"}};
  testsupport::TempDir client_home_{"nv-e2e-clip"};
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  std::unique_ptr<testsupport::TempDir> files_;
  clipboard::Bytes png_;
  e2etest::LoginWatch watch_;
  std::optional<client::Session> session_;
};

// Whether the mount that holds `path` (a path of a pasted file list) is still
// there: its folder is the path up to `name`. Only this test's own mount
// counts, not another one's left in the namespace.
bool still_mounted(const std::string& path, const std::string& name) {
  const auto at = path.find(name);
  if (at == std::string::npos) return false;
  const std::string dir = path.substr(0, at + name.size());
  return testsupport::read_file("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos;
}

}  // namespace

TEST_F(ClipboardSync, TextHtmlAndPngCrossBothWaysAndAreNotSentBack) {
  // The client's clipboard at login goes to the host by the initial sync.
  auto r = xclip_on(local_x_.display(), {"-selection", "clipboard", "-t", "UTF8_STRING", "-i"}, "before login");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  connect(true);
  EXPECT_TRUE(testsupport::wait_until([&] { return read_target(host_.display(), "UTF8_STRING") == "before login"; },
                                      15s, 100ms))
      << host_.logs();

  // Client to host.
  auto client_owner = copy_on(local_x_.display(), "from the client ✓", "<b>client</b>");
  EXPECT_TRUE(arrives(host_.display(), "from the client ✓", "<b>client</b>")) << host_.logs();

  // Host to client; the client's write is not sent back to the host, where
  // the owner program would lose its selection (and end) if it were.
  auto host_owner = copy_on(host_.display(), "from the host", "<i>host</i>");
  EXPECT_TRUE(arrives(local_x_.display(), "from the host", "<i>host</i>")) << host_.logs();
  EXPECT_FALSE(testsupport::wait_until([&] { return !host_owner->running(); }, 3s, 100ms))
      << "the host's content came back from the client";
  EXPECT_FALSE(client_owner->running()) << "the client's clipboard now holds the host's content";

  // Host to client once more, then the client's own copy still goes out.
  auto client_again = copy_on(local_x_.display(), "second client copy", "<p>2</p>");
  EXPECT_TRUE(arrives(host_.display(), "second client copy", "<p>2</p>")) << host_.logs();
}

TEST_F(ClipboardSync, WithoutTheInitialSyncTheHostKeepsItsClipboard) {
  auto r = xclip_on(local_x_.display(), {"-selection", "clipboard", "-t", "UTF8_STRING", "-i"}, "stays here");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto host_owner = copy_on(host_.display(), "host text", "<i>h</i>");
  connect(false);
  EXPECT_FALSE(testsupport::wait_until([&] { return !host_owner->running(); }, 3s, 100ms))
      << "the client's clipboard was sent at login";
  EXPECT_EQ(read_target(host_.display(), "UTF8_STRING"), "host text");
}

TEST_F(ClipboardSync, AFolderCopiedOnTheHostIsReadOnTheClientThroughItsMount) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: the clipboard mount cannot run";
  const auto folder = files_->path() / "copied folder";
  std::filesystem::create_directory(folder);
  std::string big(20 * 1024 * 1024, '\0');
  std::uint32_t x = 99;
  for (auto& c : big) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  testsupport::write_file(folder / "big.bin", big);
  testsupport::write_file(folder / "note.txt", "note");
  connect(false, true);
  {
    // While the user works in another session's window, the host's file list
    // is not this session's to apply.
    auto other = client::Session::add(client::make_client_context(), {"other-peer", client::DEFAULT_CONN, "", false, {}, {}, ""});
    other.ui_handler().add_window({2}, watch_.handler());
    client::insert_session(other);
    client::set_cur_session_id({2});
    testsupport::LogCapture logs;
    auto r = xclip_on(host_.display(), {"-selection", "clipboard", "-t", "text/uri-list", "-i"},
                      "file://" + folder.string() + "\r\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(logs.wait_for("File list from the peer dropped", 20s));
    EXPECT_EQ(read_target(local_x_.display(), "text/uri-list").find("cliprdr-client"), std::string::npos);
    client::remove_session("other-peer", client::DEFAULT_CONN);
    client::set_cur_session_id({1});
  }
  const std::string pasted = copied_on_the_host(folder);
  ASSERT_NE(pasted.find("cliprdr-client"), std::string::npos) << pasted << host_.logs();
  auto paths = clipboard::x11::uri_list_to_paths(pasted);
  ASSERT_EQ(paths.size(), 1u) << pasted;
  EXPECT_EQ(std::filesystem::path(paths[0]).filename(), "copied folder");
  EXPECT_EQ(testsupport::read_file(std::filesystem::path(paths[0]) / "note.txt"), "note");
  const std::string got = testsupport::read_file(std::filesystem::path(paths[0]) / "big.bin");
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "the file read through the mount differs";
  // The end of the session unmounts the client's clipboard file system.
  session_->close_and_join();
  EXPECT_FALSE(still_mounted(paths[0], "cliprdr-client"));
  EXPECT_EQ(read_target(local_x_.display(), "text/uri-list"), "") << "the clipboard no longer offers the files";
}

TEST_F(ClipboardSync, AFileCopiedOnTheClientIsReadOnTheHostThroughItsMount) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: the clipboard mount cannot run";
  std::string data(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  const auto file = files_->path() / "from client.bin";
  testsupport::write_file(file, data);
  connect(false, true);
  const std::string pasted =
      copied_files(local_x_.display(), host_.display(),
                   "file://" + clipboard::x11::uri_list_to_paths("file://" + file.string())[0] + "\r\n", "cliprdr-server");
  ASSERT_NE(pasted.find("cliprdr-server"), std::string::npos) << pasted << host_.logs();
  auto paths = clipboard::x11::uri_list_to_paths(pasted);
  ASSERT_EQ(paths.size(), 1u) << pasted;
  EXPECT_EQ(std::filesystem::path(paths[0]).filename(), "from client.bin");
  EXPECT_TRUE(testsupport::read_file(paths[0]) == data) << "the file read through the host's mount differs";
  session_->close_and_join();
  EXPECT_TRUE(testsupport::wait_until([&] { return !still_mounted(paths[0], "cliprdr-server"); }, 10s, 100ms))
      << "the host unmounts when the peer is gone";
}

// Turning "enable-file-copy-paste" off for the session takes the host's
// files off the client: its clipboard file system shows none (it stays
// mounted), and the desktop clipboard no longer offers them.
TEST_F(ClipboardSync, TurningFileCopyAndPasteOffTakesThePeersFilesOffTheClient) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: the clipboard mount cannot run";
  const auto file = files_->path() / "on the host.txt";
  testsupport::write_file(file, "host file");
  connect(false, true);
  const std::string pasted = copied_on_the_host(file);
  ASSERT_NE(pasted.find("cliprdr-client"), std::string::npos) << pasted << host_.logs();
  const auto paths = clipboard::x11::uri_list_to_paths(pasted);
  ASSERT_EQ(paths.size(), 1u) << pasted;
  ASSERT_EQ(testsupport::read_file(paths[0]), "host file");

  ui_api::session_toggle_option({1}, "enable-file-copy-paste");
  EXPECT_FALSE(session_->get_toggle_option("enable-file-copy-paste"));
  EXPECT_EQ(read_target(local_x_.display(), "text/uri-list").find("cliprdr-client"), std::string::npos);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(paths[0], ec)) << "the mount still shows the host's file";
  EXPECT_NE(testsupport::read_file("/proc/self/mountinfo").find("cliprdr-client"), std::string::npos)
      << "the mount went with the files";
}

// A peer that empties its file clipboard (try_empty) takes its files off the
// client: the client's clipboard file system shows none, and the desktop
// clipboard no longer offers them.
TEST_F(ClipboardSync, APeersTryEmptyTakesItsFilesOffTheClientsClipboard) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: the clipboard mount cannot run";
  const auto file = files_->path() / "on the host.txt";
  testsupport::write_file(file, "host file");
  connect(false, true);
  const std::string pasted = copied_on_the_host(file);
  ASSERT_NE(pasted.find("cliprdr-client"), std::string::npos) << pasted << host_.logs();
  const auto paths = clipboard::x11::uri_list_to_paths(pasted);
  ASSERT_EQ(paths.size(), 1u) << pasted;

  // As the session's io loop hands the peer's message over (this program's
  // host never sends one; other peers do). The session is the first of its
  // context to speak the file clipboard: connection 1.
  jqb::Cliprdr empty;
  empty.mutable_try_empty();
  auto ev = clipboard_file::message_to_event(empty);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(clipboard_file::handle_cliprdr(clipboard_file::Side::Client, std::move(*ev), 1).empty());
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(paths[0], ec)) << "the mount still shows the host's file";
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return read_target(local_x_.display(), "text/uri-list").find("cliprdr-client") == std::string::npos; },
      10s, 100ms))
      << "the clipboard still offers the host's files";
}
