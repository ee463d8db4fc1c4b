// The bodies of the session windows' display and control operations: what
// each queues for the io loop (read from the session's command channel in
// place of a loop), the peer options and records they keep, the cached
// screenshot, cursor shapes, and the print job's file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "bridge/ui_api_session_control.h"
#include "client/core/screenshot_slot.h"
#include "bridge/ui_api_session_display.h"
#include "client/io_loop/io_loop.h"
#include "display_control_fixture.h"
#include "test_api_server.h"
#include "test_support.h"
#include "ui_session_interface/control.h"
#include "ui_session_interface/display.h"
#include "vexo_common/compress.h"
#include "vexo_common/config/peer_config.h"

namespace cfg = vexo_common::config;
using sessionops::SessionOpsTest;

namespace {

struct OpCase {
  const char* what;
  std::string version;  // the peer's
  std::function<void(const client::SessionID&)> call;
  std::vector<std::string> expected;
};

const std::string kSid = ui_session_interface::session_id_text(SessionOpsTest::kView);

}  // namespace

TEST_F(SessionOpsTest, EachOperationQueuesItsMessageOrCommand) {
  using namespace ui_api;
  const std::vector<OpCase> cases = {
      {"switch to no display", "1.5.0", [](auto& id) { session_switch_display(true, id, {}); },
       {"misc { capture_displays { } }"}},
      {"switch to one display, old peer: no refresh", "1.2.3",
       [](auto& id) { session_switch_display(true, id, {1}); },
       {"misc { switch_display { display: 1 } }", "misc { capture_displays { set: 1 } }"}},
      {"switch to two displays: one refresh each", "1.2.4",
       [](auto& id) { session_switch_display(false, id, {0, 1}); },
       {"misc { capture_displays { set: 0 set: 1 } }", "misc { refresh_video_display: 0 }",
        "misc { refresh_video_display: 1 }"}},
      {"refresh, old peer", "1.2.3", [](auto& id) { session_refresh(id, 2); }, {"misc { refresh_video: true }"}},
      {"refresh, newer peer", "1.2.4", [](auto& id) { session_refresh(id, 2); },
       {"misc { refresh_video_display: 2 }"}},
      {"resolution, old peer", "1.2.3", [](auto& id) { session_change_resolution(id, 1, 1920, 1080); },
       {"misc { change_resolution { width: 1920 height: 1080 } }"}},
      {"resolution, newer peer", "1.2.4", [](auto& id) { session_change_resolution(id, 1, 1920, 1080); },
       {"misc { change_display_resolution { display: 1 resolution { width: 1920 height: 1080 } } }"}},
      {"virtual display", "1.5.0", [](auto& id) { session_toggle_virtual_display(id, 2, true); },
       {"misc { toggle_virtual_display { display: 2 on: true } }"}},
      {"display start-up messages", "1.5.0", [](auto& id) { session_request_new_display_init_msgs(id, 3); },
       {"misc { message_query { switch_display: 3 } }"}},
      {"screenshot", "1.5.0", [](auto& id) { session_take_screenshot(id, 1); }, {"TakeScreenshot 1 " + kSid}},
      {"record", "1.5.0", [](auto& id) { session_record_screen(id, true); }, {"RecordScreen start"}},
      {"privacy mode", "1.5.0", [](auto& id) { session_toggle_privacy_mode(id, "privacy_mode_impl_mag", true); },
       {"misc { toggle_privacy_mode { impl_key: \"privacy_mode_impl_mag\" on: true } }"}},
      {"login", "1.5.0", [](auto& id) { session_login(id, "u", "p", "pw", true); }, {"Login u p pw remember"}},
      {"second factor", "1.5.0", [](auto& id) { session_send2fa(id, "123456", true); },
       {"auth_2fa { code: \"123456\" trust_this_device: true }"}},
      {"elevate", "1.5.0", [](auto& id) { session_elevate_direct(id); }, {"ElevateDirect"}},
      {"elevate with logon", "1.5.0", [](auto& id) { session_elevate_with_logon(id, "admin", "secret"); },
       {"ElevateWithLogon admin secret"}},
      {"OS session +7", "1.5.0", [](auto& id) { session_send_selected_session_id(id, "+7"); },
       {"misc { selected_sid: 7 }"}},
      {"OS session -1 and 7a: nothing", "1.5.0",
       [](auto& id) {
         session_send_selected_session_id(id, "-1");
         session_send_selected_session_id(id, "7a");
         session_send_selected_session_id(id, "4294967296");
       },
       {}},
      {"chat", "1.5.0", [](auto& id) { session_send_chat(id, "hello"); },
       {"misc { chat_message { text: \"hello\" } }"}},
      {"terminals", "1.5.0",
       [](auto& id) {
         session_open_terminal(id, 1, 24, 80);
         session_send_terminal_input(id, 1, "ls\n");
         session_resize_terminal(id, 1, 30, 100);
         session_close_terminal(id, 1);
       },
       {"terminal_action { open { terminal_id: 1 rows: 24 cols: 80 } }",
        "terminal_action { data { terminal_id: 1 data: \"ls\\n\" } }",
        "terminal_action { resize { terminal_id: 1 rows: 30 cols: 100 } }",
        "terminal_action { close { terminal_id: 1 } }"}},
      {"rdp and voice calls", "1.5.0",
       [](auto& id) {
         session_new_rdp(id);
         session_request_voice_call(id);
         session_close_voice_call(id);
       },
       {"NewRdp", "NewVoiceCall", "CloseVoiceCall"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add_session(c.version);
    c.call(kView);
    EXPECT_EQ(taken(), c.expected);
    // The same call for a view no session holds sends nothing.
    c.call(kUnknown);
    EXPECT_TRUE(taken().empty());
  }
}

// The host streams a display once a viewer asks for it. The first login of
// a session whose start named no displays asks for the peer's current one,
// ahead of its window, and the window's first request for the same display
// then sends nothing the peer has already; any other login, and any other
// request, goes as before.
TEST_F(SessionOpsTest, TheFirstLoginAsksForTheCurrentDisplayAheadOfTheWindow) {
  using namespace ui_api;
  const std::vector<std::string> asked = {"misc { capture_displays { set: 1 } }"};
  // What a window's request for display `d` sends a peer from 1.2.4 on.
  auto window_asks = [](std::int32_t d) {
    std::vector<jqb::Message> m(3);
    m[0].mutable_misc()->mutable_switch_display()->set_display(d);
    m[1].mutable_misc()->mutable_capture_displays()->add_set(d);
    m[2].mutable_misc()->set_refresh_video_display(d);
    std::vector<std::string> out;
    for (const auto& one : m) out.push_back(one.ShortDebugString());
    return out;
  };
  struct Case {
    const char* what;
    bool ask = true;  // the start named no displays
    std::string version = "1.5.0";
    client::ConnType kind = client::DEFAULT_CONN;
    bool two_windows = false;
    std::int32_t first_request = 1;
    bool login_asks = true;
  };
  const std::vector<Case> cases = {
      {"the current display, asked once"},
      {"the window asks for another display", true, "1.5.0", client::DEFAULT_CONN, false, 0},
      {"a start that named its displays", false, "1.5.0", client::DEFAULT_CONN, false, 1, false},
      {"a peer before 1.2.4", true, "1.2.3", client::DEFAULT_CONN, false, 1, false},
      {"a camera", true, "1.5.0", client::VIEW_CAMERA, false, 1, false},
      {"two windows", true, "1.5.0", client::DEFAULT_CONN, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client::Session s = add_session(c.version, c.kind);
    if (c.two_windows) s.ui_handler().add_window(bridgetest::kOtherView, other.handler());
    if (c.ask) s.ask_display_at_login();
    jqb::PeerInfo info;
    info.set_version(c.version);
    info.set_current_display(1);
    for (int i = 0; i < 2; ++i) {
      auto* d = info.add_displays();
      d->set_width(1280);
      d->set_height(720);
    }
    s.handle_peer_info(info);
    EXPECT_EQ(taken(), c.login_asks ? asked : std::vector<std::string>{});
    if (c.kind != client::DEFAULT_CONN || c.two_windows) continue;
    session_switch_display(true, kView, {c.first_request});
    const bool same = c.login_asks && c.first_request == 1;
    auto want = window_asks(c.first_request);
    if (c.version == "1.2.3") want.pop_back();
    if (same) want.resize(1);
    EXPECT_EQ(taken(), want);
    // Only the first request after the login finds it asked.
    session_switch_display(true, kView, {c.first_request});
    EXPECT_EQ(taken().size(), c.version == "1.2.3" ? 2u : 3u);
    // A reconnect's login leaves the request to the window, as it does after
    // every later login.
    s.handle_peer_info(info);
    EXPECT_EQ(taken(), std::vector<std::string>{});
  }
}

TEST_F(SessionOpsTest, PreferredCodecsAndAlternativesFollowThisSideAndThePeer) {
  using namespace ui_api;
  client::Session s = add_session();
  session_change_prefer_codec(kView);
  auto sent = taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("misc { option { supported_decoding {"), std::string::npos) << sent[0];

  // The peer can encode VP8 and H.265 only; this side decodes both in
  // software (H.265 with FFmpeg's decoder, there being no hardware one here).
  s.login_context()->write([](client::LoginContext& c) {
    c.supported_encoding.set_vp8(true);
    c.supported_encoding.set_h265(true);
  });
  const auto j = nlohmann::json::parse(session_alternative_codecs(kView));
  EXPECT_EQ(j, nlohmann::json({{"vp8", true}, {"av1", false}, {"h264", false}, {"h265", true}}));
  // VP8 marked unsupported by this session is no alternative any more.
  s.login_context()->write([](client::LoginContext& c) { c.mark_unsupported = {scrap::codec::CodecFormat::VP8}; });
  EXPECT_EQ(nlohmann::json::parse(session_alternative_codecs(kView))["vp8"], false);
  EXPECT_EQ(session_alternative_codecs(kUnknown), "");
  EXPECT_FALSE(session_get_is_recording(kUnknown));
}

TEST(VirtualDisplays, ToggledOptionValue) {
  struct Case {
    std::string stored;
    std::int32_t index;
    bool on;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", 2, true, ",2"},        // unset reads as one empty entry
      {",2", 2, false, ""},       //
      {"1,0", 0, true, "1,0,0"},  // display 0 is appended even when present
      {"1,0,0", 0, false, "1,0"}, // and switching it off drops the last entry
      {"1,2", 2, true, std::nullopt},
      {"1,2", 3, false, std::nullopt},
      {"1,2,1", 1, false, "2,1"},  // only the first match goes
      {"1,2", -1, false, ""},
      {"", -1, false, std::nullopt},
      {"5", -3, true, "5,-3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui_api::toggled_virtual_displays(c.stored, c.index, c.on), c.expected)
        << "'" << c.stored << "' " << c.index << " " << c.on;
}

TEST_F(SessionOpsTest, VirtualDisplayOptionIsStoredInThePeerRecord) {
  add_session();
  ui_api::session_toggle_virtual_display(kView, 2, true);
  EXPECT_EQ(cfg::PeerConfig::load(kPeer).options["virtual-display"], ",2");
  ui_api::session_toggle_virtual_display(kView, 2, false);
  EXPECT_EQ(cfg::PeerConfig::load(kPeer).options["virtual-display"], "");
}

TEST_F(SessionOpsTest, CachedScreenshotIsSavedOnceAndKeptAfterAFailedSave) {
  using ui_api::session_handle_screenshot;
  add_session();
  testsupport::TempDir dir("nv-shot");
  // The slot of this session (its own peer and kind).
  const auto session = client::get_session_by_session_id(kView);
  const auto key = client::screenshot_slot::key_of(session->login_context());
  auto& slots = session->client().screenshots;
  auto set_slot = [&](client::Bytes b) { slots.store(key, std::move(b)); };
  auto cached = [&] {
    return slots.with_slot(key, [](auto& shot) { return std::string(shot ? "y" : ""); }) == "y";
  };
  set_slot(client::Bytes{'P', 'N', 'G'});

  const std::string missing = (dir.path() / "no-such-dir" / "a.png").string();
  EXPECT_FALSE(session_handle_screenshot(kView, "0:" + missing).empty());
  ASSERT_TRUE(cached());  // still cached
  const auto file = dir.path() / "a.png";
  EXPECT_EQ(session_handle_screenshot(kView, "0:" + file.string()), "");
  EXPECT_EQ(testsupport::read_file(file), "PNG");
  EXPECT_EQ(session_handle_screenshot(kView, "0:" + file.string()), "No cached screenshot");

  // Copying without a desktop clipboard fails with the reason and keeps it;
  // on an X server the PNG is there for other programs to paste.
  const std::string png = "\x89PNG\r\n\x1a\nshot";
  set_slot(client::Bytes(png.begin(), png.end()));
  {
    testsupport::ScopedEnv no_x("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_NE(session_handle_screenshot(kView, "1"), "");
  }
  ASSERT_TRUE(cached());
  testsupport::Xvfb x;
  ASSERT_TRUE(x.ok());
  testsupport::ScopedEnv on_x("DISPLAY", x.display());
  EXPECT_EQ(session_handle_screenshot(kView, "1"), "");
  EXPECT_FALSE(cached());
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = x.display();
  const auto pasted = testsupport::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, o);
  EXPECT_EQ(pasted.out, png) << pasted.err;

  for (const char* drop : {"2", "", "0"}) {
    set_slot(client::Bytes{3});
    EXPECT_EQ(session_handle_screenshot(kView, drop), "") << drop;
    EXPECT_FALSE(cached()) << drop;
  }
}

TEST_F(SessionOpsTest, CursorShapeByDecimalId) {
  client::Session s = add_session();
  std::vector<std::uint8_t> rgba(2 * 3 * 4, 0x7f);
  const auto packed = vexo_common::compress::compress(rgba);
  s.cursor_cache().insert(client::new_cursor_entry(42, std::string(packed.begin(), packed.end()), 1, 2, 2, 3));
  auto shape = ui_api::session_get_cursor_shape(kView, "+42");
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->hotx, 1);
  EXPECT_EQ(shape->hoty, 2);
  EXPECT_EQ(shape->width, 2);
  EXPECT_EQ(shape->height, 3);
  EXPECT_EQ(shape->rgba, rgba);
  for (const char* bad : {"42a", "-1", "18446744073709551616", "", "+", "43"})
    EXPECT_FALSE(ui_api::session_get_cursor_shape(kView, bad)) << bad;
  EXPECT_FALSE(ui_api::session_get_cursor_shape(kUnknown, "42"));
  // A cached shape that no longer unpacks gives none.
  s.cursor_cache().insert(client::new_cursor_entry(7, "junk", 0, 0, 2, 3));
  EXPECT_FALSE(ui_api::session_get_cursor_shape(kView, "7"));
}

TEST_F(SessionOpsTest, PortForwardsAreStoredOncePerLocalPort) {
  add_session();
  ui_api::session_add_port_forward(kView, 8080, "10.0.0.5", 80);
  ui_api::session_add_port_forward(kView, 8080, "10.0.0.6", 81);
  ui_api::session_add_port_forward(kView, 9000, "db", 5432);
  // Local port 0 (which would become an RDP forward) and ports out of range
  // are refused.
  ui_api::session_add_port_forward(kView, 0, "db", 5432);
  ui_api::session_add_port_forward(kView, 65536, "db", 5432);
  ui_api::session_add_port_forward(kView, 9001, "db", 65536);
  EXPECT_EQ(taken(), (std::vector<std::string>{"AddPortForward 8080 10.0.0.5 80", "AddPortForward 9000 db 5432"}));
  const std::vector<cfg::PortForward> both{{8080, "10.0.0.5", 80}, {9000, "db", 5432}};
  EXPECT_EQ(cfg::PeerConfig::load(kPeer).port_forwards, both);
  // Removing a port not in the list still tells the runner.
  ui_api::session_remove_port_forward(kView, 7000);
  EXPECT_EQ(taken(), std::vector<std::string>{"RemovePortForward 7000"});
  EXPECT_EQ(cfg::PeerConfig::load(kPeer).port_forwards, both);
  ui_api::session_remove_port_forward(kView, 8080);
  EXPECT_EQ(cfg::PeerConfig::load(kPeer).port_forwards, (std::vector<cfg::PortForward>{{9000, "db", 5432}}));
}

TEST_F(SessionOpsTest, PrintJobFileIsPrivateAndNeverFollowsALink) {
  testsupport::TempDir tmp("nv-print");
  testsupport::ScopedEnv env("TMPDIR", tmp.path().string());
  client::Session s = add_session();
  // Someone else placed a link where a predictable job file would be.
  const auto victim = tmp.path() / "victim";
  testsupport::write_file(victim, "keep me");
  const auto predictable = tmp.path() / "norvalis_printer_3";
  ASSERT_EQ(::symlink(victim.c_str(), predictable.c_str()), 0);

  ui_api::session_printer_response(kView, 3, "C:/jobs/print.pdf", "Office");
  ui_api::session_printer_response(kView, 3, "C:/jobs/print.pdf", "Lab");  // the same job id again
  std::vector<client::SessionCommand> cmds;
  cmds = channel->drain();
  ASSERT_EQ(cmds.size(), 2u);
  for (const auto& c : cmds) {
    const auto& job = std::get<client::cmd::SendFiles>(c);
    EXPECT_EQ(sessionops::describe(c), "SendFiles C:/jobs/print.pdf type 1 id 3 file 0 remote");
    const std::filesystem::path to = job.to;
    EXPECT_NE(to, predictable);
    EXPECT_EQ(to.filename(), "norvalis_printer_3");
    struct stat st {};
    ASSERT_EQ(::lstat(to.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(to.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(testsupport::read_file(victim), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(predictable));
  EXPECT_EQ(s.printer_names().read([](const auto& m) { return m.at(3); }), "Lab");
}

TEST_F(SessionOpsTest, AuditNoteAndGuid) {
  add_session();
  EXPECT_EQ(ui_api::session_get_audit_server_sync(kView, "conn"), "");  // no access token
  cfg::LocalConfig::set_option("access_token", "token-1");
  cfg::Config::set_option("api-server", "https://api.example.test");
  EXPECT_EQ(ui_api::session_get_audit_server_sync(kView, "conn"), "https://api.example.test/api/audit/conn");
  EXPECT_EQ(ui_api::session_get_audit_server_sync(kUnknown, "conn"), "");

  // The note goes to the API server's audit address (always HTTPS) as a
  // JSON POST.
  testsupport::TestApiServer api(testsupport::TestApiServer::Scheme::Https);
  ASSERT_EQ(api.error(), "");
  testsupport::ScopedEnv trust("SSL_CERT_FILE", api.cert_file());
  cfg::Config::set_option("api-server", api.url());
  ui_api::session_send_note(kView, "checked the backups");
  ASSERT_TRUE(api.wait_for("POST", "/api/audit/conn", 1));
  const auto sent = api.requests("POST", "/api/audit/conn")[0];
  const auto j = nlohmann::json::parse(sent.body);
  EXPECT_TRUE(j["session_id"].is_number_unsigned());
  nlohmann::ordered_json expected;
  expected["id"] = kPeer;
  expected["session_id"] = j["session_id"].get<std::uint64_t>();
  expected["note"] = "checked the backups";
  EXPECT_EQ(sent.body, expected.dump());  // the members in the request's order
  EXPECT_EQ(ui_api::session_get_last_audit_note(kView), "checked the backups");

  ui_api::session_set_audit_guid(kView, "guid-9");
  EXPECT_EQ(ui_api::session_get_audit_guid(kView), "guid-9");
  EXPECT_EQ(ui_api::session_get_audit_guid(kUnknown), "");
  EXPECT_EQ(ui_api::session_get_last_audit_note(kUnknown), "");
}
