// The session's own answers to its windows: the custom resolution kept from
// the peer's display switches, the OS-session choice's message boxes, and
// the restored transfer jobs.
#include <gtest/gtest.h>

#include "../bridge/display_control_fixture.h"
#include "client/features/file_jobs.h"
#include "ui_session_interface/control.h"
#include "ui_session_interface/display.h"
#include "vexo_common/config/peer_config.h"

namespace cfg = vexo_common::config;
namespace usi = ui_session_interface;
using sessionops::SessionOpsTest;

namespace {

jqb::SwitchDisplay report(std::int32_t display, std::int32_t w, std::int32_t h) {
  jqb::SwitchDisplay sd;
  sd.set_display(display);
  sd.set_width(w);
  sd.set_height(h);
  sd.mutable_original_resolution()->set_width(2560);
  sd.mutable_original_resolution()->set_height(1440);
  sd.set_cursor_embedded(true);
  return sd;
}

}  // namespace

TEST_F(SessionOpsTest, CustomResolutionIsKeptOnlyForARecentMatchingRequest) {
  using Res = std::optional<std::pair<std::int32_t, std::int32_t>>;
  struct Case {
    const char* what;
    std::chrono::seconds request_age;
    jqb::SwitchDisplay reported;
    Res display1;  // display 1's custom resolution afterwards (it starts at 1280x720)
  };
  const std::vector<Case> cases = {
      {"matching, 14 s old", std::chrono::seconds(14), report(1, 1920, 1080), Res{{1920, 1080}}},
      {"matching, 20 s old", std::chrono::seconds(20), report(1, 1920, 1080), std::nullopt},
      {"another size", std::chrono::seconds(0), report(1, 1600, 900), std::nullopt},
      {"the original size", std::chrono::seconds(0), report(1, 2560, 1440), std::nullopt},
      {"another display", std::chrono::seconds(0), report(2, 1920, 1080), Res{{1280, 720}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client::Session s = add_session();
    s.login_context()->write([](client::LoginContext& lc) { lc.set_custom_resolution(1, std::make_pair(1280, 720)); });
    s.change_resolution(1, 1920, 1080);
    s.last_change_display().with([&](client::DisplayChange& d) { d.time -= c.request_age; });
    s.handle_switch_display(c.reported);
    EXPECT_EQ(s.login_context()->read([](const client::LoginContext& lc) { return lc.custom_resolution(1); }),
              c.display1);
    // What the window is told.
    auto ev = events_named("switch_display").back();
    EXPECT_EQ(ev["display"], std::to_string(c.reported.display()));
    EXPECT_EQ(ev["cursor_embedded"], "1");
    EXPECT_EQ(ev["original_width"], "2560");
    clear_events();
  }
  // The kept resolution is in the peer's file too.
  EXPECT_EQ(cfg::PeerConfig::load(kPeer).custom_resolutions.count("1"), 1u);
}

TEST_F(SessionOpsTest, ChoosingTheCurrentOsSessionShowsTheKindsMessage) {
  struct Case {
    client::ConnType kind;
    std::string username;
    std::string choice;
    std::optional<std::string> msgbox_text;
  };
  const std::vector<Case> cases = {
      {client::DEFAULT_CONN, "alice", "7", "Connected, waiting for image..."},
      {client::DEFAULT_CONN, "alice", "8", std::nullopt},  // not the peer's current session
      {client::FILE_TRANSFER, "", "7", "No active console user logged on, please connect and logon first."},
      {client::FILE_TRANSFER, "alice", "7", std::nullopt},
      {client::TERMINAL, "", "7", std::nullopt},
      {client::DEFAULT_CONN, "alice", "7a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " '" + c.username + "' " + c.choice);
    clear_events();
    client::Session s = add_session("1.5.0", c.kind);
    jqb::PeerInfo info;
    info.set_username(c.username);
    info.mutable_windows_sessions()->set_current_sid(7);
    s.login_context()->write([&](client::LoginContext& lc) { lc.peer_info = info; });
    usi::send_selected_session_id(s, c.choice);
    auto boxes = events_named("msgbox");
    if (c.msgbox_text) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0]["text"], *c.msgbox_text);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    const bool valid = c.choice != "7a";
    EXPECT_EQ(s.login_context()->read([](const client::LoginContext& lc) { return lc.selected_windows_session_id; }),
              valid ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(std::stoul(c.choice))) : std::nullopt);
    EXPECT_EQ(taken().size(), valid ? 1u : 0u);
      }
  EXPECT_EQ(count_logs("selected invalid sid: 7a"), 1);
}

// After the login the peer gets the size this side chose for its current
// display, the audit texts of an earlier round are gone, and the OS session
// chosen before is chosen again instead of offered.
TEST_F(SessionOpsTest, PeerInfoRestoresChoicesOfEarlierRounds) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> selected;
    std::vector<std::string> sent;
    bool offered;  // "set_multiple_windows_session"
  };
  const std::string resize = "misc { change_display_resolution { display: 1 resolution { width: 1920 height: 1080 } } }";
  const std::vector<Case> cases = {
      {"nothing chosen", std::nullopt, {resize}, true},
      {"another session chosen", 8, {resize}, true},
      {"the current session chosen", 7, {resize, "misc { selected_sid: 7 }"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_events();
    client::Session s = add_session();
    s.login_context()->write([&](client::LoginContext& lc) {
      lc.set_custom_resolution(1, std::make_pair(1920, 1080));
      lc.selected_windows_session_id = c.selected;
    });
    s.audit_guid().set("guid-1");
    s.last_audit_note().set("note");
    jqb::PeerInfo info;
    info.set_version("1.5.0");
    info.set_username("alice");
    info.set_current_display(1);
    for (int i = 0; i < 2; ++i) info.add_displays()->set_width(1280);
    auto* ws = info.mutable_windows_sessions();
    ws->set_current_sid(7);
    for (std::uint32_t sid : {7u, 8u}) ws->add_sessions()->set_sid(sid);
    s.handle_peer_info(info);
    EXPECT_EQ(taken(), c.sent);
    EXPECT_EQ(events_named("set_multiple_windows_session").size(), c.offered ? 1u : 0u);
    EXPECT_EQ(s.audit_guid().get(), "");
    EXPECT_EQ(s.last_audit_note().get(), "");
    // A display switch answering the login's request keeps the size.
    jqb::SwitchDisplay answer = report(1, 1920, 1080);
    s.handle_switch_display(answer);
    EXPECT_EQ(s.login_context()->read([](const client::LoginContext& lc) { return lc.custom_resolution(1); }),
              (std::optional<std::pair<std::int32_t, std::int32_t>>{{1920, 1080}}));
  }
}

TEST_F(SessionOpsTest, SavedTransferJobsAreRestored) {
  cfg::PeerConfig rec = cfg::PeerConfig::load(kPeer);
  rec.transfer.read_jobs = {R"({"id":1,"remote":"/r","to":"/l","show_hidden":false,"file_num":0,"is_remote":true})",
                            ""};
  rec.transfer.write_jobs = {R"({"id":2,"remote":"/x","to":"","show_hidden":true,"file_num":3,"is_remote":false})"};
  rec.store(kPeer);
  client::Session s = add_session();
  client::file_jobs::load_last_jobs(s);
  auto jobs = events_named("load_last_job");
  ASSERT_EQ(jobs.size(), 2u);  // the empty text is skipped
  EXPECT_EQ(jobs[0]["value"], rec.transfer.read_jobs[0]);  // byte for byte before any reconnect
  EXPECT_EQ(jobs[1]["value"], rec.transfer.write_jobs[0]);

  // After a reconnect the windows start the jobs by themselves.
  EXPECT_EQ(client::file_jobs::mark_auto_start(" {\"id\":1} \n"), "{\"id\":1,\"auto_start\": true}");
  EXPECT_EQ(nlohmann::json::parse(client::file_jobs::mark_auto_start(rec.transfer.write_jobs[0]))["auto_start"], true);
  EXPECT_EQ(client::file_jobs::mark_auto_start("[1,2]"), "[1,2]");
}
