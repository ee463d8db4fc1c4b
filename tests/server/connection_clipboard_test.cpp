// Files pasted through the clipboard leave the same trail as file transfers:
// the peer's summary of what it sent becomes a file record, even when the
// file permission is refused (the peer says the files went). Records are
// taken by a recording poster in place of the HTTP client. Taking the file
// permission away empties what the peer pasted into the host's clipboard
// file system (mounted through the kernel).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clipboard/clipboard.h"
#include "clipboard_file/handler.h"
#include "connection_test_util.h"
#include "log_capture.h"
#include "peak_memory.h"
#include "zstd_frames.h"

namespace servertest {
namespace {

using ConnectionClipboardAudit = ConnectionHostTest;

// The host's file-clipboard events reach only peers of 1.3.8 or later.
TEST_F(ConnectionClipboardAudit, HostFileClipboardEventsSkipPeersBeforeTheirProtocol) {
  for (const auto& [version, delivered] : {std::pair{"1.3.7", false}, std::pair{"1.3.8", true}}) {
    SCOPED_TRACE(version);
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1", [v = version](jqb::LoginRequest& lr) { lr.set_version(v); });
    auto res = peer.login_response();
    ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");
    auto list = std::make_shared<jqb::Message>();
    list->mutable_cliprdr()->mutable_format_list()->add_formats()->set_format("FileGroupDescriptorW");
    host().last_inbox()->send(cn::event::PeerMessage{host().clock->now(), list});
    ASSERT_TRUE(peer.round_trip(3));
    const bool got = std::any_of(peer.skipped.begin(), peer.skipped.end(),
                                 [](const jqb::Message& m) { return m.has_cliprdr(); });
    EXPECT_EQ(got, delivered);
  }
}

TEST_F(ConnectionClipboardAudit, FilesThePeerPastedAreAuditedWhateverTheFilePermission) {
  for (const char* permission : {"Y", "N"}) {
    SCOPED_TRACE(std::string("enable-file-transfer ") + permission);
    cn::clear_registries_for_tests();
    cfg::Config::set_option("custom-rendezvous-server", "rdv:21116");
    cfg::Config::set_option("enable-file-transfer", permission);
    vexo_common::Locked<std::vector<std::pair<std::string, nlohmann::json>>> posted;
    host_.reset();
    host().set_audit_poster([&posted](std::string url, nlohmann::json body) -> Task<vexo_common::Status> {
      posted.with([&](auto& v) { v.emplace_back(std::move(url), std::move(body)); });
      co_return vexo_common::Ok();
    });
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1");
    auto res = peer.login_response();
    ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");

    jqb::Message m;
    auto* files = m.mutable_cliprdr()->mutable_files();
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"notes.txt", 12}, {"movie.mkv", 7000000}, {"dir/inner.bin", 4096}}) {
      auto* f = files->add_files();
      f->set_name(name);
      f->set_size(size);
    }
    peer.send(m);
    ASSERT_TRUE(peer.round_trip(7));

    nlohmann::json record;
    ASSERT_TRUE(testsupport::wait_until([&] {
      return posted.with([&](auto& v) {
        for (const auto& [url, body] : v)
          if (url == "https://rdv/api/audit/file") record = body;
        return !record.is_null();
      });
    }));
    EXPECT_EQ(record.value("type", -1), 1) << "peer to host";
    EXPECT_EQ(record.value("path", "?"), "");
    EXPECT_EQ(record.value("is_file", true), false);
    const auto info = nlohmann::json::parse(record.value("info", "{}"));
    EXPECT_EQ(info.value("num", 0), 3);
    EXPECT_EQ(info["files"], nlohmann::json::parse(R"([["movie.mkv",7000000],["dir/inner.bin",4096],["notes.txt",12]])"))
        << "largest first";
    host_.reset();
  }
}

using ConnectionFileClipboard = ConnectionHostTest;

TEST_F(ConnectionFileClipboard, SwitchingTheFilePermissionOffEmptiesWhatThePeerPasted) {
  namespace cf = ::clipboard_file;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: the clipboard mount cannot run";
  testsupport::TempDir dir("nv-conn-fileclip");
  const auto mount = dir.path() / "run" / "cliprdr-server";
  cf::set_mount_point_for_tests(cf::Side::Host, mount.string());
  // The peer's file list: a descriptor block as the offering side makes it.
  testsupport::write_file(dir.path() / "notes.txt", "pasted");
  ASSERT_TRUE(cf::build_local_file_list({(dir.path() / "notes.txt").string()}));
  const auto offer = cf::handle_cliprdr(cf::Side::Client, cf::ev::FormatDataRequest{cf::kFileDescriptorFormatId}, 9);
  ASSERT_EQ(offer.size(), 1u);

  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) {
    lr.mutable_option()->set_enable_file_transfer(jqb::OptionMessage::Yes);
  });
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");
  peer.send(offer[0]);
  auto names = [&] {
    std::vector<std::string> out;
    // A mount that is gone offers nothing; one emptied or taken down while it
    // is read ends this look unfinished, and the wait looks again.
    std::error_code ec;
    std::filesystem::directory_iterator it(mount, ec);
    if (ec) return out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      out.push_back(it->path().filename().string());
    }
    if (ec) out.push_back("(unfinished)");
    return out;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return names() == std::vector<std::string>{"notes.txt"}; }));

  host().last_inbox()->send(cn::event::FromCm{ipc::data::SwitchPermission{"file", false}});
  auto told = peer.expect([](const jqb::Message& m) {
    return m.has_misc() && m.misc().has_permission_info() &&
           m.misc().permission_info().permission() == jqb::PermissionInfo::File;
  });
  ASSERT_TRUE(told);
  EXPECT_FALSE(told->misc().permission_info().enabled());
  EXPECT_TRUE(testsupport::wait_until([&] { return names().empty(); })) << "the pasted files are still offered";
  host_.reset();
}


using ConnectionClipboardMemory = ConnectionHostTest;

// A logged-in peer sends clipboards over loopback, each while the host still
// serves the one before, from a process of its own (so that only the host's
// memory is measured here). The host lets the last content go before it
// decodes the next and moves a plain text through from the frame: at its
// peak it holds the frame as received and its decoded message, and at most
// half a content more than the content. Scaled down from the 256 MiB that
// one message may hold.
TEST_F(ConnectionClipboardMemory, TheHostHoldsAboutOneClipboardAtATime) {
  testsupport::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  // The clipboard of this test's display, for this test alone: the next test
  // finds no handle on it.
  struct OwnDisplay {
    explicit OwnDisplay(const std::string& display) {
      if (const char* d = std::getenv("DISPLAY")) saved = d;
      ::setenv("DISPLAY", display.c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
    }
    ~OwnDisplay() {
      clipboard::CLIPBOARD_CONTEXT().with([](auto& ctx) { ctx.reset(); });
      if (saved.empty()) ::unsetenv("DISPLAY");
      else ::setenv("DISPLAY", saved.c_str(), 1);
    }
    std::string saved;
  } own_display(x.display());
  constexpr std::size_t MiB = 1024 * 1024, kContent = 64 * MiB;
  auto entry = [](jqb::ClipboardFormat format, std::string content, bool compressed) {
    jqb::Clipboard c;
    c.set_format(format);
    c.set_compress(compressed);
    c.set_content(std::move(content));
    return c;
  };
  auto frames = [](std::size_t each, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += testsupport::zstd_frame_of({}, 'a', each, false);
    return out;
  };
  struct Case {
    const char* name;
    std::function<jqb::Message()> message;
  };
  const Case cases[] = {
      {"four frames of undeclared size",
       [&] {
         jqb::Message m;
         *m.mutable_multi_clipboards()->add_clipboards() = entry(jqb::Text, frames(kContent / 4, 4), true);
         return m;
       }},
      {"an entry past what the first left",
       [&] {
         jqb::Message m;
         auto* list = m.mutable_multi_clipboards();
         *list->add_clipboards() = entry(jqb::Text, testsupport::zstd_frame_of({}, 'a', kContent, true), true);
         *list->add_clipboards() =
             entry(jqb::Html, testsupport::zstd_frame_of({}, 'h', clipboard::MAX_CLIPBOARD_MESSAGE_BYTES, true), true);
         return m;
       }},
      {"plain text", [&] {
         jqb::Message m;
         *m.mutable_clipboard() = entry(jqb::Text, std::string(kContent, 'p'), false);
         return m;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    const std::size_t sent = c.message().ByteSizeLong();
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1");
    auto res = peer.login_response();
    ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");
    peer.lift_frame_limit();
    // The login builds the display's encoder ahead (and warms it up) on a
    // thread of its own: what it holds is the video's, not the clipboard's,
    // so the host is measured once it is built (where there is a display).
    (void)log.wait_for("Encoder built ahead for display", std::chrono::seconds(10));
    // What the host has been given: this process's size without a clipboard.
    clipboard::set_clipboard({clipboard::Text{"small"}}, clipboard::ClipboardSide::Client);
    const std::size_t start = testsupport::kept_mib();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The sending side: two messages, the second once the host is measured.
      ::close(go[1]);
      peer.send(c.message());
      char b = 0;
      [[maybe_unused]] auto n = ::read(go[0], &b, 1);
      peer.send(c.message());
      ::_exit(0);
    }
    ::close(go[0]);
    // (The peer's stream is left to the child meanwhile: its event queue is
    // shared with it across the fork. The host on its manual clock sends
    // next to nothing.)
    auto written = [&](int n) {
      return testsupport::wait_until([&] { return log.count_containing("clipboard updated on host") >= n; },
                                     std::chrono::seconds(120));
    };
    const bool first = written(1);
    testsupport::reset_peak_memory();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    const bool second = first && written(2);
    const std::size_t peak = testsupport::memory_mib("VmHWM") - start;
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(first && second) << "both messages written";
    EXPECT_LE(peak, testsupport::with_sanitizer_heap((kContent * 3 / 2 + 2 * sent) / MiB))
        << peak << " MiB at the peak for " << kContent / MiB << " MiB of content and " << sent / MiB << " MiB sent";
  }
}

}  // namespace
}  // namespace servertest
