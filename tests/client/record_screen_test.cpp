// The controlling side's screen recording: when it turns on and off, who is
// told, and a display thread's recording written to a real file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "client/features/record_screen.h"
#include "media/recording_directory.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

struct Told {
  std::vector<bool> displays;     // what each display channel got
  std::optional<bool> peer;       // the client_record_status queued for the peer
};

Told drain(const std::vector<std::shared_ptr<client::MediaChannel>>& displays,
           const std::shared_ptr<client::CommandChannel>& loop) {
  Told t;
  for (const auto& ch : displays)
    while (auto m = ch->try_receive())
      if (m->kind == client::MediaMessage::Kind::RecordScreen) t.displays.push_back(m->start);
  while (auto c = loop->try_receive())
    if (auto* send = std::get_if<client::cmd::SendMessage>(&*c)) t.peer = send->message.misc().client_record_status();
  return t;
}

TEST(UpdateRecording, FollowsTheWishAndThePermissionAndTellsEachChangeOnce) {
  struct Row {
    const char* name;
    bool record, permitted, recording_before;
    bool changed, recording_after, record_after;
  };
  const std::vector<Row> rows = {
      {"wish with permission starts", true, true, false, true, true, true},
      {"wish without permission is cleared", true, false, false, false, false, false},
      {"a second start changes nothing", true, true, true, false, true, true},
      {"permission withdrawn while recording stops", true, false, true, true, false, false},
      {"wish dropped stops", false, true, true, true, false, false},
      {"nothing wanted, nothing running", false, true, false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto lc = std::make_shared<vexo_common::RwLocked<client::LoginContext>>();
    lc->write([&](client::LoginContext& c) {
      c.record = r.record;
      c.record_permitted = r.permitted;
    });
    std::vector<std::shared_ptr<client::MediaChannel>> displays{std::make_shared<client::MediaChannel>(),
                                                               std::make_shared<client::MediaChannel>()};
    auto loop = std::make_shared<client::CommandChannel>();
    bool recording = r.recording_before;
    EXPECT_EQ(client::update_recording(lc, recording, {displays, nullptr, loop}), r.changed);
    EXPECT_EQ(recording, r.recording_after);
    EXPECT_EQ(lc->read([](const client::LoginContext& c) { return c.record; }), r.record_after);
    const Told told = drain(displays, loop);
    if (r.changed) {
      EXPECT_EQ(told.displays, (std::vector<bool>{r.recording_after, r.recording_after}));
      EXPECT_EQ(told.peer, r.recording_after);
    } else {
      EXPECT_TRUE(told.displays.empty());
      EXPECT_FALSE(told.peer);
    }
  }
}

TEST(UpdateRecording, WithoutDisplaysThePeerIsStillTold) {
  auto lc = std::make_shared<vexo_common::RwLocked<client::LoginContext>>();
  lc->write([](client::LoginContext& c) { c.record = true; });
  auto loop = std::make_shared<client::CommandChannel>();
  bool recording = false;
  EXPECT_TRUE(client::update_recording(lc, recording, {{}, nullptr, loop}));
  EXPECT_EQ(drain({}, loop).peer, true);
  loop->close();  // a closed inbox drops the notice; nothing else changes
  lc->write([](client::LoginContext& c) { c.record = false; });
  EXPECT_TRUE(client::update_recording(lc, recording, {{}, nullptr, loop}));
  EXPECT_FALSE(recording);
}

TEST(DisplayRecording, WritesReceivedFramesIntoAnOutgoingFileUntilStopped) {
  testsupport::TempDir dir("nv-client-record");
  media::recording::set_recording_directory_source([&] { return (dir.path() / "rec").string(); });
  auto clock = std::make_shared<vexo_common::ManualClock>();
  client::DisplayRecording rec;
  jqb::VideoFrame vf;
  auto* f = vf.mutable_vp9s()->add_frames();
  f->set_data("key");
  f->set_key(true);
  rec.write(vf, 320, 200);  // not recording yet: nothing written
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "rec"));

  rec.record_screen(true, "peer:7", 1, false, clock);
  EXPECT_TRUE(rec.recording());
  rec.write(vf, 320, 200);
  clock->advance(2s);
  rec.record_screen(false, "peer:7", 1, false);
  EXPECT_FALSE(rec.recording());
  media::recording::set_recording_directory_source({});

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "rec")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("outgoing_peer_7_", 0), 0u) << names[0];
  EXPECT_NE(names[0].find("_display1_vp9.webm"), std::string::npos) << names[0];
}

}  // namespace
