// The session registry, session creation, the life of views and the frame
// store, in process and without a host: sessions are registered as the UI
// registers them and never connect; what they would send the peer is read
// from a command channel installed in their place of the io loop's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "bridge/ui_api_main_options.h"
#include "bridge/ui_api_session_input.h"
#include "bridge/ui_bridge_session.h"
#include "client/core/login.h"
#include "client/io_loop/session_runner.h"
#include "keyboard/grab.h"
#include "keyboard/shortcuts.h"
#include "vexo_common/config/local_config.h"
#include "config_test_fixture.h"

#include <nlohmann/json.hpp>

namespace {

using client::ConnType;
using client::EventToUI;
using client::SessionID;

SessionID view(std::uint8_t n) { return SessionID{n, 0x42, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, n}; }

// What one view received.
struct Received {
  std::vector<std::string> events;
  std::vector<std::int32_t> frames;
  client::EventStream stream() {
    return [this](const EventToUI& e) {
      if (e.kind == EventToUI::Kind::Event) events.push_back(e.event);
      if (e.kind == EventToUI::Kind::Rgba) frames.push_back(e.display);
    };
  }
};

// Loads the UI host layer, whose frame entry point fills the windows'
// textures, as the UI process has it; it stays for the process.
bool load_texture_library() {
  return ::dlopen(testsupport::build_path("runner/lib/libnorvalis_host.so").c_str(), RTLD_NOW | RTLD_GLOBAL) !=
         nullptr;
}

class SessionRegistry : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    cfgtest::ConfigTest::SetUp();
    ui_bridge::start_client_core(core_);
  }
  void TearDown() override {
    for (std::uint8_t n = 1; n < 8; ++n) ui_bridge::session_close(view(n));
    ui_bridge::start_client_core(nullptr);
    cfgtest::ConfigTest::TearDown();
  }
  // This test's client core: the sessions it adds belong to it.
  const std::shared_ptr<client::ClientContext> core_ = client::make_client_context();
  static ui_bridge::AddArgs args(std::uint8_t n, std::string id) {
    ui_bridge::AddArgs a;
    a.session_id = view(n);
    a.id = std::move(id);
    return a;
  }
  // The commands the session sends while this channel stands in for its io loop's.
  static std::shared_ptr<client::CommandChannel> listen(const client::Session& s) {
    auto ch = std::make_shared<client::CommandChannel>();
    s.set_sender(ch, 0);
    return ch;
  }
  static std::vector<jqb::Message> sent(client::CommandChannel& ch) {
    std::vector<jqb::Message> out;
    while (auto c = ch.try_receive())
      if (auto* m = std::get_if<client::cmd::SendMessage>(&*c)) out.push_back(m->message);
    return out;
  }
};

TEST_F(SessionRegistry, CreationDerivesTypeAndKeyAndRefusesAHeldView) {
  struct Case {
    const char* name;
    ui_bridge::AddArgs a;
    std::string key;
    ConnType type;
    bool relay;
    std::string server_key;  // of the other server; "-" for none
  };
  auto with = [](ui_bridge::AddArgs a, auto f) {
    f(a);
    return a;
  };
  const Case cases[] = {
      {"plain", args(1, "123456789"), "123456789", ConnType::DEFAULT_CONN, false, "-"},
      {"file transfer wins over terminal",
       with(args(1, "123456789"), [](auto& a) { a.is_file_transfer = a.is_terminal = true; }), "123456789",
       ConnType::FILE_TRANSFER, false, "-"},
      {"rdp alone is a desktop", with(args(1, "123456789"), [](auto& a) { a.is_rdp = true; }), "123456789",
       ConnType::DEFAULT_CONN, false, "-"},
      {"rdp forward", with(args(1, "123456789"), [](auto& a) { a.is_rdp = a.is_port_forward = true; }), "123456789",
       ConnType::RDP, false, "-"},
      {"relay marker \\r", args(1, "123456789\\r"), "123456789", ConnType::DEFAULT_CONN, true, "-"},
      {"relay marker /r", args(1, "123456789/r"), "123456789", ConnType::DEFAULT_CONN, true, "-"},
      {"server with key", args(1, "123456789@rs.example.org?x=1&key=ABC=="), "123456789@rs.example.org",
       ConnType::DEFAULT_CONN, false, "ABC=="},
      {"public server", args(1, "123456789/r@public"), "123456789@public", ConnType::DEFAULT_CONN, true,
       ui_bridge::PUBLIC_RENDEZVOUS_KEY},
      {"server without query", args(1, "123456789@rs.example.org"), "123456789@rs.example.org",
       ConnType::DEFAULT_CONN, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ui_bridge::session_add(c.a);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(ui_bridge::view_count(c.key, c.type), 1u);
    // The window asks by the id it was opened with.
    EXPECT_EQ(ui_api::peer_get_sessions_count(c.a.id, static_cast<std::int32_t>(c.type)), 1u);
    auto lc = s->login_context()->read([](const client::LoginContext& l) { return l; });
    EXPECT_EQ(lc.id, c.key);
    EXPECT_EQ(lc.conn_type, c.type);
    EXPECT_EQ(lc.force_relay, c.relay);
    EXPECT_EQ(lc.other_server ? lc.other_server->key : "-", c.server_key);
    EXPECT_NE(lc.session_id, 0u);
    ui_bridge::session_close(view(1));
    EXPECT_EQ(ui_bridge::view_count(c.key, c.type), 0u);
  }

  // A held view is refused whatever the peer; the error names the type match.
  ASSERT_TRUE(ui_bridge::session_add(args(1, "111")));
  EXPECT_EQ(ui_bridge::session_add(args(1, "222")).error(), "same session id is found");
  auto ft = args(1, "111");
  ft.is_file_transfer = true;
  EXPECT_EQ(ui_bridge::session_add_sync(ft),
            "Failed to add session with id 111, same session id is found with different conn type?");
  EXPECT_EQ(ui_bridge::get_sessions().size(), 1u);
}

TEST_F(SessionRegistry, ClosingTheViewThatHoldsTheKeyboardGrabGivesItBack) {
  std::vector<std::string> commands;
  auto clock = std::make_shared<vexo_common::ManualClock>();
  keyboard::set_grab_clock(core_->keyboard, clock);
  keyboard::set_grab_commands(core_->keyboard, {[&] { commands.push_back("enable"); }, [&] { commands.push_back("disable"); }});
  keyboard::KEYBOARD_GRAB_ENABLED().store(true);
  ASSERT_TRUE(ui_bridge::session_add(args(1, "777")));
  ui_bridge::session_enter_or_leave(view(1), true);
  clock->advance(std::chrono::seconds(2));
  ui_bridge::session_close(view(1));
  EXPECT_EQ(commands, (std::vector<std::string>{"enable", "disable"}));
  EXPECT_FALSE(keyboard::GRAB_OWNER().get().owner);
  keyboard::reset_grab_for_tests(core_->keyboard);
}

TEST_F(SessionRegistry, ViewsShareASessionAndTheLastCloseRemovesIt) {
  auto first = args(1, "555");
  first.password = "first";
  auto s = ui_bridge::session_add(first);
  ASSERT_TRUE(s);
  auto second = args(2, "555");
  second.password = "second";
  ASSERT_TRUE(ui_bridge::session_add(second));
  EXPECT_EQ(ui_bridge::get_sessions().size(), 1u);
  EXPECT_EQ(s->password(), "first");
  // Another type of the same peer is a session of its own.
  auto camera = args(3, "555");
  camera.is_view_camera = true;
  ASSERT_TRUE(ui_bridge::session_add(camera));
  EXPECT_EQ(ui_bridge::view_count("555", ConnType::VIEW_CAMERA), 1u);
  EXPECT_EQ(ui_bridge::view_count("555", ConnType::DEFAULT_CONN), 2u);

  EXPECT_TRUE(ui_bridge::is_multi_ui_session(view(1)));
  EXPECT_FALSE(ui_bridge::will_session_close_close_session(view(2)));
  EXPECT_FALSE(ui_bridge::will_session_close_close_session(view(9))) << "nobody holds it";

  // Binding: a second binding of a view tells the older stream "close".
  Received a1, a2, b;
  ASSERT_TRUE(s->ui_handler().bind_stream(view(1), a1.stream()));
  EXPECT_EQ(s->ui_handler().bind_stream(view(1), a2.stream()), std::optional<bool>(true));
  EXPECT_EQ(a1.events, std::vector<std::string>{"close"});
  ASSERT_TRUE(s->ui_handler().bind_stream(view(2), b.stream()));
  EXPECT_FALSE(ui_bridge::session_start(view(9), "555", b.stream())) << "an unknown view is an error";

  // Closing a view while another stays asks the peer for the displays the
  // others still show, and ends nothing.
  auto ch = listen(*s);
  ASSERT_TRUE(s->ui_handler().register_texture(view(1), 0, reinterpret_cast<void*>(0x10)));
  ASSERT_TRUE(s->ui_handler().set_texture_size(view(1), 1, 640, 480));
  ui_bridge::session_close(view(2));
  auto msgs = sent(*ch);
  ASSERT_EQ(msgs.size(), 1u);
  const auto& set = msgs[0].misc().capture_displays().set();
  EXPECT_EQ(std::vector<std::int32_t>(set.begin(), set.end()), (std::vector<std::int32_t>{0, 1}));
  EXPECT_TRUE(b.events.empty()) << "the closed view's stream is told only when the session ends";
  EXPECT_TRUE(ui_bridge::will_session_close_close_session(view(1)));

  // The last view: the session leaves the registry, its stream gets "close"
  // and its io loop the Close command.
  ui_bridge::session_close(view(1));
  EXPECT_EQ(a2.events, std::vector<std::string>{"close"});
  bool closed = false;
  while (auto c = ch->try_receive()) closed |= std::holds_alternative<client::cmd::Close>(*c);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ui_bridge::view_count("555", ConnType::DEFAULT_CONN), 0u);
  // A new add for the peer makes a fresh session.
  auto again = ui_bridge::session_add(args(1, "555"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->password(), "");
}

// Input finds its window's session without a lookup while no window or
// session has joined or left: each step below changes which session holds a
// window, and the next move must follow it.
TEST_F(SessionRegistry, InputFollowsTheWindowToTheSessionThatHoldsItNow) {
  const std::string move = R"({"buttons":"","type":"","x":"1","y":"2"})";
  auto a = ui_bridge::session_add(args(1, "111"));
  ASSERT_TRUE(a);
  auto to_a = listen(*a);
  auto moves = [](client::CommandChannel& ch) {
    std::size_t n = 0;
    for (const auto& m : sent(ch)) n += m.has_mouse_event();
    return n;
  };

  ui_api::session_send_mouse(view(1), move);
  ui_api::session_send_mouse(view(2), move);
  EXPECT_EQ(moves(*to_a), 1u) << "view 2 is nobody's yet";

  // A window joins the session: the answer "none" for it is not kept.
  EXPECT_EQ(ui_bridge::session_add_existed("111", view(2), {}, false), "");
  ui_api::session_send_mouse(view(2), move);
  EXPECT_EQ(moves(*to_a), 1u);

  // The window leaves, then its session goes with its last window; a new
  // session takes the window's ID.
  ui_bridge::session_close(view(2));
  ui_api::session_send_mouse(view(2), move);
  EXPECT_EQ(moves(*to_a), 0u);
  ui_bridge::session_close(view(1));
  auto b = ui_bridge::session_add(args(1, "222"));
  ASSERT_TRUE(b);
  auto to_b = listen(*b);
  ui_api::session_send_mouse(view(1), move);
  EXPECT_EQ(moves(*to_a), 0u);
  EXPECT_EQ(moves(*to_b), 1u);

  // A session put in the registry in place of another under the same key,
  // with the window already its own before.
  auto c = client::Session::add(b->client_context(), {"222", ConnType::DEFAULT_CONN, "", false, {}, {}, ""});
  c.ui_handler().add_window(view(1), client::SessionHandler{});
  auto to_c = listen(c);
  ui_api::session_send_mouse(view(1), move);
  EXPECT_EQ(moves(*to_b), 1u);
  client::insert_session(c);
  ui_api::session_send_mouse(view(1), move);
  EXPECT_EQ(moves(*to_b), 0u);
  EXPECT_EQ(moves(*to_c), 1u);

  // A borrow inside a borrow on one thread gets its own answer, and the
  // outer one stays as it was.
  {
    const client::InputSession outer(view(1));
    ASSERT_TRUE(outer);
    const client::InputSession inner(view(2));
    EXPECT_FALSE(inner);
    EXPECT_EQ(outer->login_context(), c.login_context());
  }
}

TEST_F(SessionRegistry, ConnectionTokenCarriesThePasswordToAnotherView) {
  auto s = ui_bridge::session_add(args(1, "777"));
  ASSERT_TRUE(s);
  EXPECT_EQ(ui_bridge::session_get_conn_token(view(1)), std::nullopt) << "no password, no token";
  s->login_context()->write([](client::LoginContext& c) {
    c.password = {1, 2, 250};
    c.password_source = client::PasswordSource::shared_ab("ab-text");
    c.session_id = 99;
  });
  auto token = ui_bridge::session_get_conn_token(view(1));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, R"({"password":[1,2,250],"password_source":{"SharedAb":"ab-text"},"session_id":99})");
  EXPECT_EQ(ui_bridge::session_get_conn_session_id(view(1)), "99");

  auto other = args(2, "777");
  other.is_file_transfer = true;
  other.conn_token = token;
  auto t = ui_bridge::session_add(other);
  ASSERT_TRUE(t);
  auto lc = t->login_context()->read([](const client::LoginContext& c) { return c; });
  EXPECT_EQ(lc.password, (client::Bytes{1, 2, 250}));
  EXPECT_EQ(lc.password_source.shared_text, "ab-text");
  EXPECT_EQ(lc.session_id, 99u);
  // A token that does not read is ignored.
  auto bad = args(3, "777");
  bad.is_terminal = true;
  bad.conn_token = "{not json";
  auto u = ui_bridge::session_add(bad);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->login_context()->read([](const client::LoginContext& c) { return c.password.empty(); }));
}

TEST_F(SessionRegistry, TerminalAdministratorRequestServesOneTerminalSession) {
  core_->terminal_admin.set("Y");
  auto desktop = ui_bridge::session_add(args(1, "888"));
  ASSERT_TRUE(desktop);
  EXPECT_FALSE(desktop->login_context()->read([](const client::LoginContext& c) { return c.is_terminal_admin; }));
  auto term = args(2, "888");
  term.is_terminal = true;
  EXPECT_EQ(ui_bridge::session_add_sync(term), "");
  auto s = client::get_session_by_session_id(view(2));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->login_context()->read([](const client::LoginContext& c) { return c.is_terminal_admin; }));
  // Used up by that session: the next terminal session is no administrator's.
  EXPECT_FALSE(core_->terminal_admin_requested());
  auto next = args(3, "889");
  next.is_terminal = true;
  ASSERT_EQ(ui_bridge::session_add_sync(next), "");
  EXPECT_FALSE(client::get_session_by_session_id(view(3))->login_context()->read(
      [](const client::LoginContext& c) { return c.is_terminal_admin; }));
}

// The frame store as decoder and UI use it: each case runs its steps on one
// window showing display 0 and checks what the UI would read.
TEST_F(SessionRegistry, FrameStoreRules) {
  enum Op { Frame, Release, Clear };
  struct Step {
    Op op;
    std::uint8_t fill = 0;  // Frame: the picture's bytes
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int fill_read;            // what session_get_rgba shows: a fill byte, or -1 for null
    std::uint64_t size;       // wire_session_get_rgba_size
    std::size_t frames_told;  // Rgba events
  };
  const Case cases[] = {
      {"first frame waits for the UI", {{Frame, 7}}, 7, 16, 1},
      {"a frame before the release is dropped", {{Frame, 7}, {Frame, 8}}, 7, 16, 1},
      {"after the release the next one is stored", {{Frame, 7}, {Release}, {Frame, 8}}, 8, 16, 2},
      {"a released slot keeps its length", {{Frame, 7}, {Release}}, -1, 16, 1},
      {"emptying drops a released slot", {{Frame, 7}, {Release}, {Clear}}, -1, 0, 1},
      {"emptying keeps the picture the UI reads", {{Frame, 7}, {Clear}}, 7, 16, 1},
      {"which goes with its release", {{Frame, 7}, {Clear}, {Release}}, -1, 0, 1},
      {"and the next frame starts a new slot", {{Frame, 7}, {Clear}, {Release}, {Frame, 9}}, 9, 16, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ui_bridge::session_add(args(1, "999"));
    ASSERT_TRUE(s);
    Received r;
    ASSERT_TRUE(s->ui_handler().bind_stream(view(1), r.stream()));
    const std::string text = client::uuid_text(view(1));
    for (const auto& step : c.steps) {
      if (step.op == Frame) {
        scrap::codec::RgbImage pic;
        pic.raw.assign(16, step.fill);
        pic.w = 2;
        pic.h = 2;
        s->ui_handler().deliver_frame(0, pic);
      } else if (step.op == Release) {
        ui_bridge::session_next_rgba(view(1), 0);
      } else {
        s->ui_handler().clear_rgba();
      }
    }
    const std::uint8_t* p = ui_bridge::session_get_rgba(text.c_str(), 0);
    EXPECT_EQ(p ? int{p[0]} : -1, c.fill_read);
    EXPECT_EQ(ui_bridge::session_get_rgba_size(view(1), 0), c.size);
    EXPECT_EQ(r.frames.size(), c.frames_told);
    ui_bridge::session_close(view(1));
    EXPECT_EQ(ui_bridge::session_get_rgba(text.c_str(), 0), nullptr) << "a closed session has no frames";
  }
  EXPECT_EQ(ui_bridge::session_get_rgba(nullptr, 0), nullptr);
  EXPECT_EQ(ui_bridge::session_get_rgba("not-a-uuid", 0), nullptr);
}

TEST_F(SessionRegistry, TextureSlotsAndKeys) {
  auto s = ui_bridge::session_add(args(1, "321"));
  ASSERT_TRUE(s);
  const auto& ui = s->ui_handler();
  ui_bridge::session_register_pixelbuffer_texture(view(1), 1, 0x20);
  ui_bridge::session_set_size(view(1), 2, 1920, 1080);
  EXPECT_EQ(ui.other_windows_displays(view(9), std::nullopt), (std::vector<std::int32_t>{1, 2}));
  ui_bridge::session_register_pixelbuffer_texture(view(1), 1, 0);
  EXPECT_EQ(ui.other_windows_displays(view(9), 5), (std::vector<std::int32_t>{2, 5})) << "ptr 0 removes the slot";
  const std::int32_t k = ui_bridge::get_next_texture_key();
  EXPECT_EQ(ui_bridge::get_next_texture_key(), k + 1);
  EXPECT_TRUE(ui_bridge::is_support_multi_ui_session("1.2.4"));
  EXPECT_FALSE(ui_bridge::is_support_multi_ui_session("1.2.3"));
}

// Frames go to the windows' textures unless the option is exactly "N", and
// only where the texture library is loaded: a core without it (used outside
// the UI process) sends them through the RGBA store whatever the option says.
TEST_F(SessionRegistry, TextureRenderingFollowsTheOptionWhereTheTextureLibraryIsLoaded) {
  using vexo_common::config::LocalConfig;
  if (!client::texture_library_loaded()) {
    LocalConfig::set_option("use-texture-render", "Y");
    EXPECT_FALSE(ui_bridge::main_get_use_texture_render());
  }
  ASSERT_TRUE(load_texture_library()) << ::dlerror();
  ASSERT_TRUE(client::texture_library_loaded());
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{{"", true}, {"Y", true}, {"n", true}, {"N", false}}) {
    LocalConfig::set_option("use-texture-render", value);
    EXPECT_EQ(ui_bridge::main_get_use_texture_render(), on) << "\"" << value << "\"";
  }
  // A new session starts with the same answer: with the library loaded its
  // frames go to the windows' textures unless the option is "N".
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{{"", true}, {"N", false}}) {
    LocalConfig::set_option("use-texture-render", value);
    auto fresh = ui_bridge::session_add(args(7, on ? "4005" : "4006"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->ui_handler().texture_render(), on) << "\"" << value << "\"";
    ui_bridge::session_close(view(7));
  }
  // A session's flag follows the same answer when the option changes.
  auto s = ui_bridge::session_add(args(1, "4003"));
  ASSERT_TRUE(s);
  ui_api::main_set_local_option("use-texture-render", "");
  EXPECT_TRUE(s->ui_handler().texture_render());
  ui_api::main_set_local_option("use-texture-render", "N");
  EXPECT_FALSE(s->ui_handler().texture_render());
}

// A change of renderer restarts the decoding of the open desktop and camera
// links, in this order: the window is told, the decoders reset, the peer
// hears the preferred codecs and sends a new key frame; the frame store
// starts afresh. Other links are left alone.
TEST_F(SessionRegistry, RendererChangeRestartsTheOpenLinksDecoding) {
  using client::cmd::ResetDecoder;
  using client::cmd::SendMessage;
  auto desktop = ui_bridge::session_add(args(1, "4001"));
  auto camera_args = args(2, "4001");
  camera_args.is_view_camera = true;
  auto camera = ui_bridge::session_add(camera_args);
  auto transfer_args = args(3, "4002");
  transfer_args.is_file_transfer = true;
  auto transfer = ui_bridge::session_add(transfer_args);
  ASSERT_TRUE(desktop && camera && transfer);
  Received seen[3];
  std::shared_ptr<client::CommandChannel> ch[3];
  const client::Session* sessions[3] = {&*desktop, &*camera, &*transfer};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sessions[i]->ui_handler().bind_stream(view(static_cast<std::uint8_t>(i + 1)), seen[i].stream()));
    ch[i] = listen(*sessions[i]);
  }
  scrap::codec::RgbImage pic;
  pic.raw.assign(16, 7);
  pic.w = pic.h = 2;
  desktop->ui_handler().deliver_frame(0, pic);
  ui_bridge::session_next_rgba(view(1), 0);
  ASSERT_EQ(ui_bridge::session_get_rgba_size(view(1), 0), 16u);
  desktop->ui_handler().set_texture_render(true);

  ui_api::main_set_local_option("use-texture-render", "N");
  EXPECT_EQ(vexo_common::config::LocalConfig::get_option("use-texture-render"), "N");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "desktop" : "camera");
    ASSERT_FALSE(seen[i].events.empty());
    EXPECT_EQ(seen[i].events.back(), R"({"name":"use_texture_render","v":"N"})");
    auto commands = ch[i]->drain();
    ASSERT_EQ(commands.size(), 3u);
    auto* reset = std::get_if<ResetDecoder>(&commands[0]);
    ASSERT_TRUE(reset);
    EXPECT_FALSE(reset->display.has_value()) << "every display";
    auto* codecs = std::get_if<SendMessage>(&commands[1]);
    ASSERT_TRUE(codecs);
    EXPECT_TRUE(codecs->message.misc().option().has_supported_decoding());
    auto* refresh = std::get_if<SendMessage>(&commands[2]);
    ASSERT_TRUE(refresh);
    EXPECT_TRUE(refresh->message.misc().refresh_video());
    EXPECT_FALSE(sessions[i]->ui_handler().texture_render());
  }
  EXPECT_EQ(ui_bridge::session_get_rgba_size(view(1), 0), 0u) << "the frame store starts afresh";
  EXPECT_TRUE(seen[2].events.empty());
  EXPECT_TRUE(ch[2]->drain().empty());

  // The other renderer switch only tells the peer the codecs again.
  ui_api::main_set_local_option("allow-d3d-render", "Y");
  for (int i = 0; i < 2; ++i) {
    auto commands = ch[i]->drain();
    ASSERT_EQ(commands.size(), 1u);
    auto* codecs = std::get_if<SendMessage>(&commands[0]);
    ASSERT_TRUE(codecs);
    EXPECT_TRUE(codecs->message.misc().option().has_supported_decoding());
  }
  EXPECT_EQ(seen[0].events.size(), 1u);
  // Any other option: nothing.
  ui_api::main_set_local_option("lang", "fr");
  EXPECT_TRUE(ch[0]->drain().empty());

  // Back to the default: texture rendering again, where the windows'
  // texture library is loaded.
  ASSERT_TRUE(load_texture_library()) << ::dlerror();
  ui_api::main_set_local_option("use-texture-render", "");
  EXPECT_TRUE(desktop->ui_handler().texture_render());
  EXPECT_EQ(seen[0].events.back(), R"({"name":"use_texture_render","v":""})");
  for (std::uint8_t n = 1; n <= 3; ++n) ui_bridge::session_close(view(n));  // while the streams' records live
}

}  // namespace

namespace {

// Events that go to some of a session's views only.
TEST_F(SessionRegistry, TargetedEventsReachTheRightViews) {
  auto s = ui_bridge::session_add(args(1, "654"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(ui_bridge::session_add(args(2, "654")));
  ASSERT_TRUE(ui_bridge::session_add(args(3, "654")));  // never binds a stream
  Received a, b;
  const auto& ui = s->ui_handler();
  ASSERT_TRUE(ui.bind_stream(view(1), a.stream()));
  ASSERT_TRUE(ui.bind_stream(view(2), b.stream()));
  auto names = [](const Received& r) {
    std::vector<nlohmann::json> out;
    for (const auto& e : r.events) out.push_back(nlohmann::json::parse(e));
    return out;
  };

  ui.sync_peer_option_event(view(1), "keyboard_mode", true);
  ui.sync_peer_option_event(view(1), "view-only", true);
  ui.sync_peer_option_event(view(1), "other-key", true);
  ui.set_current_display(1);  // several views: nobody follows
  ui.handle_screenshot_resp("not a uuid", "x");
  ui.handle_screenshot_resp(client::uuid_text(view(1)), "shot");
  ui.set_cursor_position(-5, 7);

  const auto ev_a = names(a), ev_b = names(b);
  ASSERT_EQ(ev_b.size(), 3u) << b.events.size();
  EXPECT_EQ(ev_b[0], (nlohmann::json{{"name", "sync_peer_option"}, {"k", "keyboard_mode"}, {"v", ""}}));
  EXPECT_EQ(ev_b[1], (nlohmann::json{{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", true}}));
  EXPECT_EQ(ev_b[2], (nlohmann::json{{"name", "cursor_position"}, {"x", "-5"}, {"y", "7"}}));
  ASSERT_EQ(ev_a.size(), 2u) << "the view that made the change hears nothing of it";
  EXPECT_EQ(ev_a[0], (nlohmann::json{{"name", "screenshot"}, {"msg", "shot"}}));
  EXPECT_EQ(ev_a[1], ev_b[2]);

  // With one view left it follows the peer's current display.
  ui_bridge::session_close(view(2));
  ui_bridge::session_close(view(3));
  ui.set_current_display(1);
  EXPECT_EQ(names(a).back(), (nlohmann::json{{"name", "follow_current_display"}, {"display_idx", "1"}}));
  ui_bridge::session_close(view(1));  // while `a` still takes its "close"
}

// What the UI reads of the handler's events: the quality panel's texts,
// where an absent value is the empty text and the frame rates one JSON
// object; a cursor id as the full unsigned 64-bit decimal; and the event's
// name over a field called "name".
TEST_F(SessionRegistry, EventTextsOfTheHandler) {
  auto s = ui_bridge::session_add(args(1, "654"));
  ASSERT_TRUE(s);
  std::vector<EventToUI> got;
  ASSERT_TRUE(s->ui_handler().bind_stream(view(1), [&](const EventToUI& e) { got.push_back(e); }));
  const auto& ui = s->ui_handler();
  ui.update_quality_status("1 kB/s", {{0, 30}, {1, 25}}, std::nullopt, 900, scrap::codec::CodecFormat::VP9, std::nullopt);
  ui.update_quality_status(std::nullopt, {}, 40, std::nullopt, std::nullopt, "4:4:4");
  jqb::CursorData cursor;
  cursor.set_id(UINT64_MAX);
  ui.set_cursor_data(cursor);
  ui.push_event("toast", {{"name", "not the event"}, {"text", "t"}});

  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(got[0].event),
            (nlohmann::json{{"name", "update_quality_status"}, {"speed", "1 kB/s"}, {"fps", R"({"0":30,"1":25})"},
                            {"delay", ""}, {"target_bitrate", "900"}, {"codec_format", "VP9"}, {"chroma", ""}}));
  EXPECT_EQ(nlohmann::json::parse(got[1].event),
            (nlohmann::json{{"name", "update_quality_status"}, {"speed", ""}, {"fps", "{}"}, {"delay", "40"},
                            {"target_bitrate", ""}, {"codec_format", ""}, {"chroma", "4:4:4"}}));
  EXPECT_EQ(got[2].kind, EventToUI::Kind::Cursor);
  EXPECT_EQ(got[2].event, "18446744073709551615");
  EXPECT_EQ(nlohmann::json::parse(got[3].event), (nlohmann::json{{"name", "toast"}, {"text", "t"}}));
  ui_bridge::session_close(view(1));
}

}  // namespace
