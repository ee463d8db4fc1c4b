// Recording on both sides of a real session over loopback: "norvalis
// --server" on Xvfb with "allow-auto-record-incoming" records what it sends,
// and the client session of this process records what it receives while its
// user asks for it. Each file is named after its side, the device, the local
// time, the display and the codec; its track carries the codec's id; and the
// client's frames are the host's frames with the same timestamps, because
// both write the frames' own pts.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ctime>
#include <optional>
#include <regex>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "recording_files.h"
#include "synthetic_scene.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/peer_config.h"
#include "video_e2e_host.h"
#include "video_test_util.h"

namespace {

using namespace videoe2e;

struct RecordCase {
  const char* name;
  const char* preference;  // the client's codec preference for the host
  const char* codec;       // in file names
  const char* codec_id;    // the WebM track's
  std::optional<std::vector<std::uint8_t>> codec_private;
};

// The recordings in `dir` whose names match `pattern`, as full paths.
std::vector<std::string> recordings(const stdfs::path& dir, const std::regex& pattern) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), pattern)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every name in `dir`, for the failure messages.
std::string listing(const stdfs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
    out += it->path().filename().string() + "\n";
  return out.empty() ? "(nothing in " + dir.string() + ")\n" : out;
}

// The local time of a name's "YYYYmmddHHMMSSmmm" as seconds since the epoch.
std::time_t name_time(const std::string& stamp) {
  std::tm tm{};
  tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(stamp.substr(6, 2));
  tm.tm_hour = std::stoi(stamp.substr(8, 2));
  tm.tm_min = std::stoi(stamp.substr(10, 2));
  tm.tm_sec = std::stoi(stamp.substr(12, 2));
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The device ID the host stored (sealed) in its home at its start.
std::string host_id(const stdfs::path& home) {
  testsupport::ScopedEnv h("HOME", home.string());
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  cfg::reset_for_tests();
  std::string id = cfg::Config::get_id();
  cfg::reset_for_tests();
  return id;
}

class RecordEndToEnd : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordEndToEnd, HostAndClientWriteTheSessionIntoNamedWebmFiles) {
  const RecordCase& c = GetParam();
  constexpr int W = 640, H = 480;
  testsupport::Xvfb x({"640x480x24"});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  videotest::put_root_image(x.display(), scene::desktop(W, H, 2), W, H);
  const std::time_t started = std::time(nullptr);

  ProcessHost host(x.display());
  ASSERT_TRUE(host.start("av1-test = 'N'\nallow-auto-record-incoming = 'Y'\n")) << host.logs();

  testsupport::TempDir client_home("nv-e2e-client");
  testsupport::ScopedEnv h("HOME", client_home.path().string());
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  cfg::reset_for_tests();
  const std::string peer = "127.0.0.1:" + std::to_string(host.port);
  {
    cfg::PeerConfig pc = cfg::PeerConfig::load(peer);
    pc.options["codec-preference"] = c.preference;
    pc.store(peer);
  }
  Pictures pictures;
  std::vector<std::string> record_status;  // the UI's "record_status" events, in order
  client::SessionHandler handler = pictures.handler();
  handler.event_stream = [&, inner = handler.event_stream](const client::EventToUI& e) {
    if (e.kind == client::EventToUI::Kind::Event && e.event.find("record_status") != std::string::npos) {
      std::lock_guard lk(pictures.m);
      const auto j = nlohmann::json::parse(e.event, nullptr, false);
      const bool named = j.is_object() && j.contains("start") && j["start"].is_string();
      record_status.push_back(named ? j["start"].get<std::string>() : e.event);
    }
    inner(e);
  };
  client::Session session = client::Session::add(client::make_client_context(), {peer, client::DEFAULT_CONN, ProcessHost::kPassword, false, {}, {}, ""});
  session.ui_handler().add_window(client::SessionID{1}, std::move(handler));
  session.start();
  ASSERT_TRUE(pictures.wait([&] { return pictures.logged_in; })) << "no login\n" << host.logs();

  // The user starts recording before the display shows: its first picture,
  // which applies the outgoing auto-record option (off here), must not end
  // it. A refresh sends the key frame the client's file starts with, and the
  // screen keeps changing for well over the one second a kept file needs.
  session.send(client::cmd::RecordScreen{true});
  ASSERT_TRUE(pictures.wait([&] { return !record_status.empty(); })) << host.logs();
  std::optional<videotest::Painter> painter(std::in_place, x.display());
  ASSERT_TRUE(ask_for_display0(session, pictures, 0)) << "no picture of display 0\n" << host.logs();
  int seen = 0;
  {
    std::lock_guard lk(pictures.m);
    seen = pictures.rgba_display0;
  }
  jqb::Message refresh;
  refresh.mutable_misc()->set_refresh_video_display(0);
  session.send(client::cmd::SendMessage{refresh});
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        session.ui_handler().next_rgba(0);
        std::lock_guard lk(pictures.m);
        return pictures.rgba_display0 > seen + 30 && std::chrono::steady_clock::now() - first > 1500ms;
      },
      60s, 20ms))
      << "too few pictures\n" << host.logs();
  session.send(client::cmd::RecordScreen{false});
  ASSERT_TRUE(pictures.wait([&] { return record_status.size() >= 2; })) << host.logs();
  painter.reset();
  {
    // (The first picture may tell the state again.)
    std::lock_guard lk(pictures.m);
    record_status.erase(std::unique(record_status.begin(), record_status.end()), record_status.end());
    EXPECT_EQ(record_status, (std::vector<std::string>{"true", "false"}));
  }
  // Closing joins the display threads: the client's file is finished.
  session.close_and_join();
  cfg::reset_for_tests();

  const std::string stamp = R"((\d{17}))";
  const std::string tail = std::string("_display0_") + c.codec + "\\.webm";
  const auto client_dir = client_home.path() / "Videos";
  const auto client_files =
      recordings(client_dir, std::regex("outgoing_127\\.0\\.0\\.1_" + std::to_string(host.port) + "_" + stamp + tail));
  ASSERT_EQ(client_files.size(), 1u) << listing(client_dir) << ::testing::PrintToString(record_status);
  const auto client_rec = recordtest::read_webm(client_files[0]);
  ASSERT_TRUE(client_rec && client_rec->finished) << client_files[0];
  EXPECT_EQ(client_rec->codec_id, c.codec_id);
  EXPECT_EQ(client_rec->codec_private, c.codec_private);
  EXPECT_EQ(client_rec->width, W);
  EXPECT_EQ(client_rec->height, H);
  ASSERT_GT(client_rec->frames.size(), 10u);
  EXPECT_TRUE(client_rec->frames.front().key);

  // The host's runs end with the session, and so do their files.
  const std::string id = host_id(host.home.path());
  ASSERT_FALSE(id.empty()) << host.logs();
  // A home without a videos folder (no XDG user directories, no Desktop):
  // the host's recordings go into the home itself.
  const auto host_dir = host.home.path();
  const std::regex host_pattern("incoming_" + id + "_" + stamp + tail);
  std::vector<std::string> host_files;
  std::vector<recordtest::WebmFile> host_recs;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        host_recs.clear();
        host_files = recordings(host_dir, host_pattern);
        for (const auto& f : host_files) {
          auto r = recordtest::read_webm(f);
          if (!r || !r->finished) return false;
          host_recs.push_back(std::move(*r));
        }
        return !host_recs.empty();
      },
      30s, 100ms))
      << listing(host_dir) << host.logs();
  std::vector<recordtest::ReadFrame> sent;
  for (const auto& r : host_recs) {
    EXPECT_EQ(r.codec_id, c.codec_id);
    EXPECT_EQ(r.codec_private, c.codec_private);
    ASSERT_FALSE(r.frames.empty());
    EXPECT_TRUE(r.frames.front().key);
    sent.insert(sent.end(), r.frames.begin(), r.frames.end());
  }
  // Each frame the client kept is one the host sent, with its timestamp and
  // key flag: both sides write the frames' own pts. (The client recorded
  // from the session's first picture; the host's kept files may begin a
  // little later, so frames before the host's first one are not compared.)
  std::int64_t host_first = std::numeric_limits<std::int64_t>::max();
  for (const auto& f : sent) host_first = std::min<std::int64_t>(host_first, f.ms);
  for (const auto& f : client_rec->frames) {
    if (f.ms < host_first) continue;
    EXPECT_NE(std::find(sent.begin(), sent.end(), f), sent.end()) << "client frame at " << f.ms << " ms";
  }
  for (std::size_t i = 1; i < client_rec->frames.size(); ++i)
    EXPECT_LE(client_rec->frames[i - 1].ms, client_rec->frames[i].ms) << i;

  // The names' local time lies within the test.
  const std::time_t ended = std::time(nullptr);
  std::vector<std::string> names = host_files;
  names.push_back(client_files[0]);
  for (const auto& path : names) {
    std::smatch m;
    const std::string name = stdfs::path(path).filename().string();
    ASSERT_TRUE(std::regex_search(name, m, std::regex(stamp)));
    const std::time_t t = name_time(m[1]);
    EXPECT_GE(t, started - 60) << name;
    EXPECT_LE(t, ended + 60) << name;
  }
  EXPECT_TRUE(host.stop());
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, RecordEndToEnd,
    ::testing::Values(RecordCase{"VP9", "vp9", "vp9", "V_VP9", std::nullopt},
                      RecordCase{"AV1", "av1", "av1", "V_AV1", std::vector<std::uint8_t>{0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

}  // namespace
