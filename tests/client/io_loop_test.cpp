// The session's io loop against a host on loopback: the secured link, the
// login, the decoded pictures, the displays a host may make the client
// decode, host-key pinning; and the frame-rate control.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/stream_messages.h"
#include "client/core/client_context.h"
#include "client/io_loop/session_runner.h"
#include "client/legs/connect.h"
#include "client/core/connection_error.h"
#include "client/features/clipboard_loop.h"
#include "client/io_loop/io_loop.h"
#include "client_fixture.h"
#include "vexo_common/async_util.h"
#include "vexo_common/clock.h"
#include "vexo_common/password_security.h"

namespace cfg = vexo_common::config;
using client::Session;
using client::io_loop::choose_fps;
using client::io_loop::FpsDisplay;
using clienttest::HostOptions;
using clienttest::TestHost;
using clienttest::Window;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

jqb::PeerInfo peer_info(int displays, std::uint32_t w = 320, std::uint32_t h = 240) {
  jqb::PeerInfo info;
  info.set_username("alice");
  info.set_hostname("box");
  info.set_platform("Linux");
  info.set_version("1.5.3");
  for (int i = 0; i < displays; ++i) {
    auto* d = info.add_displays();
    d->set_width(static_cast<int>(w));
    d->set_height(static_cast<int>(h));
    d->set_online(true);
  }
  return info;
}

// Sends the given frames one after the other.
std::function<Task<void>(Stream&)> send_frames(std::vector<jqb::VideoFrame> frames) {
  return [frames = std::move(frames)](Stream& s) -> Task<void> {
    for (const auto& f : frames) {
      jqb::Message m;
      *m.mutable_video_frame() = f;
      (void)co_await vexo_common::stream::send(s, m);
    }
  };
}

class IoLoopTest : public clienttest::ClientTest {
 protected:
  // A session to the host, started, with one window.
  Session start(const TestHost& host, const std::string& password, Window& w, std::vector<std::int32_t> shows = {}) {
    Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, password, false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler(std::move(shows)));
    s.start();
    return s;
  }
  // The RGBA picture of a display once the window was told about it.
  static std::optional<client::RgbaSlot> picture(const Session& s, std::size_t display) {
    std::optional<client::RgbaSlot> out;
    s.ui_handler().with_rgba(display, [&](const client::RgbaSlot& slot) { out = slot; });
    return out;
  }
  static std::string pinned(const std::string& id) {
    return cfg::PeerConfig::load(id).options[client::HOST_KEY_OPTION];
  }
};

std::string dump(const Window& w) {
  std::string s;
  for (const auto& e : w.events()) s += e.dump() + "\n";
  return s;
}

// Pixel (x, y) of an R G B A picture against a B G R A one, within `tol`.
bool close_to(const client::RgbaSlot& rgba, const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t x,
              std::uint32_t y, int tol) {
  const std::uint8_t* p = &rgba.data[(static_cast<size_t>(y) * rgba.width + x) * 4];
  const std::uint8_t* q = &bgra[(static_cast<size_t>(y) * w + x) * 4];
  return std::abs(p[0] - q[2]) <= tol && std::abs(p[1] - q[1]) <= tol && std::abs(p[2] - q[0]) <= tol;
}

}  // namespace

TEST_F(IoLoopTest, SecuredLoginAndTheFirstPicture) {
  const auto pattern = clienttest::quadrants(320, 240);
  // A frame far above the 64 KiB allowed before login.
  const auto big = clienttest::encode_vp9(clienttest::noise(640, 480, 7), 640, 480, 1);
  ASSERT_GT(big.ByteSizeLong(), 64u * 1024);
  HostOptions o;
  o.peer_info = peer_info(2);
  o.after_login = send_frames({clienttest::encode_vp9(pattern, 320, 240, 0), big});
  TestHost host(o);
  Window w;
  Session s = start(host, o.password, w);

  ASSERT_TRUE(w.wait([](const Window& w) { return w.rgba_displays().size() >= 2; })) << dump(w);
  auto ready = w.last("connection_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->at("secure"), "true");
  EXPECT_EQ(ready->at("direct"), "true");
  EXPECT_EQ(ready->at("stream_type"), "TCP");
  EXPECT_EQ(w.last("fingerprint")->at("fingerprint"), client::pk_fingerprint(o.keys.pk));
  EXPECT_EQ(w.last("peer_info")->at("hostname"), "box");
  EXPECT_EQ(host.logins_accepted(), 1);

  auto pic = picture(s, 0);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->width, 320u);
  ASSERT_EQ(pic->height, 240u);
  for (auto [x, y] : {std::pair{40u, 30u}, {280u, 30u}, {40u, 200u}, {280u, 200u}})
    EXPECT_TRUE(close_to(*pic, pattern, 320, x, y, 16)) << x << "," << y;
  ASSERT_TRUE(picture(s, 1));
  EXPECT_EQ(picture(s, 1)->width, 640u);

  // The host's key is pinned for its address; the record remembers the peer.
  EXPECT_EQ(pinned(host.address()), vexo_common::password_security::base64_encode(o.keys.pk));
  EXPECT_EQ(cfg::PeerConfig::load(host.address()).info.hostname, "box");

  s.close_and_join();
  EXPECT_EQ(host.close_reason(), "");
  EXPECT_EQ(s.connection_round().get().state, client::RoundState::Disconnected);
}

TEST_F(IoLoopTest, OnlyAnnouncedDisplaysGetADecoder) {
  // One key frame, sent as each display's: a fresh encoder per frame costs
  // minutes in a sanitizer build that traces every allocation.
  const auto key = clienttest::encode_vp9(clienttest::quadrants(64, 48), 64, 48, 0);
  const auto on_display = [&](std::int32_t d) {
    auto f = key;
    f.set_display(d);
    return f;
  };
  std::vector<jqb::VideoFrame> frames;
  for (int d : {5, -1, 1, 0}) frames.push_back(on_display(d));
  HostOptions o;
  o.peer_info = peer_info(1, 64, 48);
  o.after_login = send_frames(frames);
  TestHost host(o);
  Window w;
  Session s = start(host, o.password, w);
  ASSERT_TRUE(w.wait([](const Window& w) { return !w.rgba_displays().empty(); }));
  // Display 0 is the last frame sent: the others were dropped before it.
  EXPECT_EQ(w.rgba_displays(), (std::vector<std::int32_t>{0}));
  s.close_and_join();
  EXPECT_GE(count_logs_starting("Dropped a video frame of display 5, which the peer did not announce"), 1);

  // A peer announcing more displays than the cap gets decoders for the
  // first MAX_REMOTE_DISPLAYS only.
  HostOptions many;
  many.peer_info = peer_info(40, 64, 48);
  std::vector<jqb::VideoFrame> all;
  for (int d = 0; d < 40; ++d) all.push_back(on_display(d));
  many.after_login = send_frames(all);
  TestHost host2(many);
  Window w2;
  Session s2 = start(host2, many.password, w2);
  ASSERT_TRUE(w2.wait([](const Window& w) { return w.rgba_displays().size() >= client::io_loop::MAX_REMOTE_DISPLAYS; }));
  s2.close_and_join();
  const auto told = w2.rgba_displays();
  std::set<std::int32_t> shown(told.begin(), told.end());
  EXPECT_EQ(shown.size(), client::io_loop::MAX_REMOTE_DISPLAYS);
  EXPECT_EQ(*shown.rbegin(), static_cast<std::int32_t>(client::io_loop::MAX_REMOTE_DISPLAYS) - 1);
}

// A display switch from the peer reaches the window with the cursor flag as
// "1"/"0" (what the window reads), and the resolution this side asked for
// becomes the display's custom one.
TEST_F(IoLoopTest, DisplaySwitchTellsTheWindowAndKeepsTheAskedResolution) {
  HostOptions o;
  o.peer_info = peer_info(1);
  o.after_login = [](Stream& st) -> Task<void> {
    jqb::Message m;
    auto* sd = m.mutable_misc()->mutable_switch_display();
    sd->set_display(0);
    sd->set_width(1920);
    sd->set_height(1080);
    sd->set_cursor_embedded(true);
    sd->mutable_original_resolution()->set_width(2560);
    sd->mutable_original_resolution()->set_height(1440);
    (void)co_await vexo_common::stream::send(st, m);
  };
  TestHost host(o);
  Window w;
  Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
  s.ui_handler().add_window({1}, w.handler({}));
  s.last_change_display().set({vexo_common::system_clock()->now(), 0, 1920, 1080});
  s.start();
  // The window hears of the switch first; the size is kept right after.
  const auto kept = [&] {
    return s.login_context()->read([](const client::LoginContext& lc) { return lc.custom_resolution(0); }) ==
           std::optional<std::pair<std::int32_t, std::int32_t>>{{1920, 1080}};
  };
  ASSERT_TRUE(w.wait([&](const Window& w) { return w.last("switch_display").has_value() && kept(); })) << dump(w);
  const auto ev = *w.last("switch_display");
  EXPECT_EQ(ev.at("cursor_embedded"), "1");
  EXPECT_EQ(ev.at("original_height"), "1440");
  s.close_and_join();
}

// At the login the decoder thread of the display the peer shows first gets
// its picture store and a VP9 decoder at the announced size, ahead of the
// display's first frame, which that decoder decodes; a size beyond any
// display gets neither, and its frames still show.
TEST_F(IoLoopTest, TheFirstDisplaysStoreIsMadeBeforeItsFirstFrame) {
  const auto pattern = clienttest::quadrants(320, 240);
  for (const std::uint32_t width : {320u, 100000u}) {
    SCOPED_TRACE(width);
    clear_logs();
    HostOptions o;
    o.peer_info = peer_info(2, width, 240);
    o.peer_info.set_current_display(1);
    o.after_login = send_frames({clienttest::encode_vp9(pattern, 320, 240, 1)});
    TestHost host(o);
    Window w;
    Session s = start(host, o.password, w);
    ASSERT_TRUE(w.wait([](const Window& w) { return !w.rgba_displays().empty(); })) << dump(w);
    s.close_and_join();
    std::vector<std::string> order;
    for (const auto& r : logs())
      if (r.message.rfind("picture store of", 0) == 0 || r.message.rfind("VP9 decoder ready", 0) == 0 ||
          r.message.rfind("new video handler", 0) == 0)
        order.push_back(r.message);
    std::vector<std::string> want;
    if (width == 320) {
      want.push_back("VP9 decoder ready for 320x240 ahead of its stream");
      want.push_back("picture store of 320x240 ready for display #1 ahead of its first frame");
    }
    want.push_back("new video handler for display #1, format: VP9, luid: None");
    EXPECT_EQ(order, want);
    ASSERT_TRUE(picture(s, 1));
    EXPECT_EQ(picture(s, 1)->width, 320u);
  }
}

TEST_F(IoLoopTest, WrongPasswordThenTypedAndRemembered) {
  HostOptions o;
  o.peer_info = peer_info(1);
  TestHost host(o);
  Window w;
  Session s = start(host, "wrong", w);
  ASSERT_TRUE(w.wait([](const Window& w) {
    auto b = w.last("msgbox");
    return b && b->at("type") == "re-input-password";
  }));
  EXPECT_EQ(w.last("msgbox")->at("title"), "Wrong Password");
  EXPECT_EQ(host.logins_refused(), 1);

  s.send(client::cmd::Login{"", "", o.password, true});
  ASSERT_TRUE(w.wait_event("peer_info"));
  s.close_and_join();
  EXPECT_EQ(host.logins_accepted(), 1);

  // A new session without a password logs in with the remembered one.
  Window w2;
  Session again = start(host, "", w2);
  ASSERT_TRUE(w2.wait_event("peer_info"));
  again.close_and_join();
  EXPECT_EQ(host.logins_accepted(), 2);
  EXPECT_EQ(host.logins_refused(), 1);
  for (const auto& e : w2.events_named("msgbox")) EXPECT_NE(e.at("type"), "input-password");
}

TEST_F(IoLoopTest, ChangedHostKeyAsksTheUser) {
  HostOptions o;
  o.peer_info = peer_info(1);
  TestHost host(o);
  // Another key was pinned for this address before.
  cfg::PeerConfig rec = cfg::PeerConfig::default_record();
  rec.options[client::HOST_KEY_OPTION] = vexo_common::password_security::base64_encode(client::Bytes(32, 9));
  rec.store(host.address());

  Window w;
  Session s = start(host, o.password, w);
  ASSERT_TRUE(w.wait([](const Window& w) {
    auto b = w.last("msgbox");
    return b && b->at("title") == "Host Key Changed";
  }));
  EXPECT_EQ(host.logins_accepted(), 0) << "nothing is sent before the user answers";
  s.send(client::cmd::CancelInsecureConnection{});
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return s.connection_round().get().state == client::RoundState::Disconnected; }));
  s.close_and_join();
  EXPECT_EQ(pinned(host.address()), vexo_common::password_security::base64_encode(client::Bytes(32, 9)));
  EXPECT_EQ(count_logs_starting("The host key of " + host.address() + " has changed"), 1);

  Window w2;
  Session s2 = start(host, o.password, w2);
  ASSERT_TRUE(w2.wait_event("msgbox"));
  s2.send(client::cmd::ContinueInsecureConnection{});
  ASSERT_TRUE(w2.wait_event("peer_info"));
  s2.close_and_join();
  EXPECT_EQ(pinned(host.address()), vexo_common::password_security::base64_encode(o.keys.pk));
}

TEST_F(IoLoopTest, HostWithoutTheExchangeIsRefused) {
  HostOptions o;
  o.offer_exchange = false;
  TestHost host(o);
  Window w;
  Session s = start(host, o.password, w);
  ASSERT_TRUE(w.wait_event("msgbox"));
  s.close_and_join();
  EXPECT_EQ(w.last("msgbox")->at("text"), "Secure connection failed: unexpected handshake message");
  EXPECT_FALSE(w.last("connection_ready"));
  for (const auto& m : host.received()) EXPECT_FALSE(m.has_login_request()) << "no login in the clear";
}

// The user closes the window while the host's next messages already wait in
// the client's socket: the select then finds both the Close and a message
// ready at once, and the Close must still end the session (it used to be
// dropped with the branch that lost, leaving the session running until the
// host went silent). The window asks to close from inside the io loop while
// it shows the first message of a burst the loop read in one go; the loop
// picks its first source at random, so several sessions run.
TEST_F(IoLoopTest, CloseIsNotLostWhenAMessageIsReadyAtTheSameTime) {
  auto bursts = std::make_shared<std::atomic<int>>(0);
  HostOptions o;
  o.peer_info = peer_info(1);
  o.after_login = [bursts](Stream& s) -> Task<void> {
    for (int i = 0; i < 6; ++i) {
      jqb::Message m;
      m.set_cursor_id(static_cast<std::uint64_t>(i + 1));
      (void)co_await vexo_common::stream::send(s, m);
    }
    bursts->fetch_add(1);
  };
  TestHost host(o);
  for (int round = 1; round <= 8; ++round) {
    Window w;
    Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
    client::SessionHandler h = w.handler();
    auto record = h.event_stream;
    const Session* self = &s;
    h.event_stream = [record, self, bursts, round](const client::EventToUI& e) {
      record(e);
      if (e.kind != client::EventToUI::Kind::Event) return;
      // Holding the loop here until the whole burst is sent makes its next
      // read take every message of it at once.
      if (e.event.find("\"name\":\"peer_info\"") != std::string::npos)
        (void)testsupport::wait_until([&] { return bursts->load() >= round; }, std::chrono::seconds(10));
      // The first message of the burst: the others wait in the loop's buffer.
      if (e.event.find("\"id\":\"1\"") != std::string::npos) self->send(client::cmd::Close{});
    };
    s.ui_handler().add_window({1}, std::move(h));
    s.start();
    // The session ends by itself; with the Close lost it would run on until
    // the host's silence ended it, long after this wait.
    const bool ended = testsupport::wait_until(
        [&] { return s.connection_round().get().state == client::RoundState::Disconnected; });
    s.close_and_join();
    ASSERT_TRUE(ended) << "round " << round << ": the Close was lost\n" << dump(w);
    ASSERT_TRUE(w.last("cursor_id")) << "round " << round << ": the burst was not read\n" << dump(w);
    ASSERT_TRUE(testsupport::wait_until([&] {
      int closes = 0;
      for (const auto& m : host.received())
        if (m.has_misc() && m.misc().union_case() == jqb::Misc::kCloseReason) ++closes;
      return closes == round;
    })) << "round " << round << ": no close note reached the host";
  }
}

// Input that waits in the command queue goes to the host in larger writes;
// the order of everything the session sent must not change by it: a burst
// longer than one write, a chat note between input (not input itself) and
// keys after it, all queued while the loop is busy with the peer's
// information, reach the host exactly in the order they were sent.
TEST_F(IoLoopTest, QueuedInputKeepsItsOrderAroundOtherCommands) {
  HostOptions o;
  o.peer_info = peer_info(1);
  TestHost host(o);
  Window w;
  Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
  client::SessionHandler h = w.handler();
  auto record = h.event_stream;
  auto queued = std::make_shared<std::atomic<bool>>(false);
  h.event_stream = [record, queued](const client::EventToUI& e) {
    record(e);
    // Holds the loop until every command below is queued.
    if (e.kind == client::EventToUI::Kind::Event && e.event.find("\"name\":\"peer_info\"") != std::string::npos)
      (void)testsupport::wait_until([&] { return queued->load(); }, std::chrono::seconds(10));
  };
  s.ui_handler().add_window({1}, std::move(h));
  s.start();
  ASSERT_TRUE(testsupport::wait_until([&] { return host.logins_accepted() == 1; }));
  std::vector<std::string> sent;
  auto mouse = [&](int x) {
    client::send_mouse(client::kMouseTypeMove, x, 7, false, false, false, false, s);
    sent.push_back("mouse " + std::to_string(x));
  };
  for (int x = 0; x < 150; ++x) mouse(x);
  {
    jqb::Message chat;
    chat.mutable_misc()->mutable_chat_message()->set_text("between");
    s.send(client::cmd::SendMessage{chat});
    sent.push_back("chat between");
  }
  for (int k = 0; k < 5; ++k) {
    jqb::Message key;
    key.mutable_key_event()->set_chr(static_cast<std::uint32_t>(40 + k));
    key.mutable_key_event()->set_down(true);
    s.send(client::cmd::SendMessage{key});
    sent.push_back("key " + std::to_string(40 + k));
  }
  mouse(1000);
  queued->store(true);
  auto seen = [&] {
    std::vector<std::string> out;
    for (const auto& m : host.received()) {
      if (m.has_mouse_event()) out.push_back("mouse " + std::to_string(m.mouse_event().x()));
      if (m.has_key_event()) out.push_back("key " + std::to_string(m.key_event().chr()));
      if (m.has_misc() && m.misc().has_chat_message()) out.push_back("chat " + m.misc().chat_message().text());
    }
    return out;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return seen().size() >= sent.size(); })) << seen().size();
  s.close_and_join();
  EXPECT_EQ(seen(), sent);
}

// This side's file clipboard reaches the peer only while the session may copy
// files: its file list, readiness and data request are held back in a
// view-only session, when the host forbids file transfer or when the user
// turned file copy and paste off; an answer to the peer's own request goes
// out in any case.
TEST_F(IoLoopTest, LocalFileClipboardWaitsForTheRightToCopyFiles) {
  HostOptions o;
  o.peer_info = peer_info(1);
  TestHost host(o);
  Window w;
  Session s = start(host, o.password, w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.last("peer_info").has_value(); })) << dump(w);
  struct Case {
    bool view_only, server_files, copy_paste, offered;
  };
  const Case cases[] = {
      {false, true, true, true},
      {true, true, true, false},
      {false, false, true, false},
      {false, true, false, false},
  };
  // The cliprdr kinds the host got in each round, up to the round's chat.
  auto kinds_of_round = [&](const std::string& tag) {
    std::set<jqb::Cliprdr::UnionCase> kinds;
    for (const auto& m : host.received()) {
      if (m.has_misc() && m.misc().chat_message().text() == tag) return kinds;
      if (m.has_misc() && m.misc().has_chat_message()) kinds.clear();
      if (m.has_cliprdr()) kinds.insert(m.cliprdr().union_case());
    }
    return kinds;
  };
  int round = 0;
  for (const auto& c : cases) {
    s.login_context()->write([&](client::LoginContext& l) {
      l.config.view_only = c.view_only;
      l.config.enable_file_copy_paste = c.copy_paste;
    });
    s.server_file_transfer_enabled().set(c.server_files);
    const std::string tag = "round " + std::to_string(++round);
    jqb::Message clip;
    clip.mutable_cliprdr()->mutable_ready();
    s.send(client::cmd::SendMessage{clip});
    clip.mutable_cliprdr()->mutable_format_list()->add_formats()->set_id(round);
    s.send(client::cmd::SendMessage{clip});
    clip.mutable_cliprdr()->mutable_format_data_request()->set_requested_format_id(round);
    s.send(client::cmd::SendMessage{clip});
    clip.mutable_cliprdr()->mutable_format_list_response()->set_msg_flags(round);
    s.send(client::cmd::SendMessage{clip});
    jqb::Message chat;
    chat.mutable_misc()->mutable_chat_message()->set_text(tag);
    s.send(client::cmd::SendMessage{chat});
    ASSERT_TRUE(testsupport::wait_until([&] {
      for (const auto& m : host.received())
        if (m.has_misc() && m.misc().chat_message().text() == tag) return true;
      return false;
    })) << tag;
    std::set<jqb::Cliprdr::UnionCase> expected{jqb::Cliprdr::kFormatListResponse};
    if (c.offered) expected.insert({jqb::Cliprdr::kReady, jqb::Cliprdr::kFormatList, jqb::Cliprdr::kFormatDataRequest});
    EXPECT_EQ(kinds_of_round(tag), expected) << tag;
  }
  s.close_and_join();
}

// Closing right after a start, before the new session thread installed its
// command channel, still ends that round: the Close used to go to the channel
// of the previous round (or nowhere), and the new loop logged in and ran on
// while close_and_join waited for it. Both a first start and a reconnect.
// A round that ends after its session moved on to a newer one (a reconnect
// bumps the round before the old thread has quite ended) leaves the round
// state and the shared client clipboard to the newer round.
TEST_F(IoLoopTest, AnOlderRoundEndingLeavesTheNewerRoundsStateAndClipboard) {
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Session s = Session::add(client::make_client_context(), {target, client::DEFAULT_CONN, "", false, {}, {}, ""});
  s.connection_round().with([](client::RoundRecord& r) {
    r.round = 2;
    r.state = client::RoundState::Connected;
  });
  auto& clipboard = client::clipboard_loop::CLIENT_CLIPBOARD_STATE();
  clipboard.with([](auto& c) { c.running = true; });
  {
    boost::asio::io_context io;
    client::io_loop::IoLoop loop(s, std::make_shared<client::CommandChannel>());
    vexo_common::async_util::block_on(io, loop.run("", "", 1));
  }
  ::close(refusing);
  EXPECT_EQ(s.connection_round().get().state, client::RoundState::Connected);
  EXPECT_TRUE(clipboard.get().running);
  clipboard.with([](auto& c) { c.running = false; });
}

TEST_F(IoLoopTest, CloseRightAfterStartEndsTheNewRound) {
  HostOptions o;
  o.peer_info = peer_info(1);
  TestHost host(o);
  for (const bool reconnect : {false, true}) {
    for (int i = 0; i < 4; ++i) {
      Window w;
      Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
      s.ui_handler().add_window({1}, w.handler());
      if (reconnect) {
        s.start();
        ASSERT_TRUE(w.wait_event("peer_info"));
      }
      // On another thread, so that a lost Close fails the wait here instead
      // of ending at the session's silence limit.
      auto joined = std::async(std::launch::async, [s] {
        s.start();
        s.close_and_join();
      });
      ASSERT_EQ(joined.wait_for(std::chrono::seconds(15)), std::future_status::ready)
          << (reconnect ? "reconnect" : "first start") << " " << i << ": the new round never saw the Close\n"
          << dump(w);
      const client::RoundRecord r = s.connection_round().get();
      EXPECT_EQ(r.state, client::RoundState::Disconnected);
      EXPECT_EQ(r.round, reconnect ? 2u : 1u);
    }
  }
}

// The loop's timers read the clock it is given: a host that goes silent ends
// the session once the silence limit has passed on that clock since its last
// word, at the first status tick after it (not at a job tick up to a job
// period later), and the quality report ticks on it meanwhile. Long before
// that the windows are told that the peer is silent, and told again when it
// speaks.
TEST_F(IoLoopTest, SilenceLimitAndStatusTicksFollowTheLoopClock) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  auto last_word = std::make_shared<std::atomic<bool>>(false);
  HostOptions o;
  o.peer_info = peer_info(1);
  // A word some seconds into the session (a delay probe), then silence.
  o.after_login = [last_word](Stream& stream) -> Task<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!last_word->load()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    jqb::Message probe;
    probe.mutable_test_delay()->set_time(1);
    (void)co_await vexo_common::stream::send(stream, probe);
  };
  TestHost host(o);
  client::io_loop::Timings timings;
  timings.clock = clock;

  Window w;
  std::mutex mu;
  std::optional<vexo_common::Instant> timed_out_at;
  // "Y" or "N" with the loop clock's time.
  std::vector<std::pair<std::string, vexo_common::Instant>> silent;
  Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
  client::SessionHandler h = w.handler();
  h.event_stream = [record = h.event_stream, clock, &mu, &timed_out_at, &silent](const client::EventToUI& e) {
    if (e.kind == client::EventToUI::Kind::Event && e.event.find("\"text\":\"Timeout\"") != std::string::npos) {
      std::lock_guard lk(mu);
      timed_out_at = clock->now();
    }
    if (e.kind == client::EventToUI::Kind::Event && e.event.find("\"peer_silent\"") != std::string::npos) {
      std::lock_guard lk(mu);
      silent.emplace_back(e.event.find("\"v\":\"Y\"") != std::string::npos ? "Y" : "N", clock->now());
    }
    record(e);
  };
  s.ui_handler().add_window({1}, std::move(h));
  std::thread loop([s, timings] {
    boost::asio::io_context io(1);
    vexo_common::async_util::block_on(io, client::io_loop::session_io_loop(s, 1, timings));
  });

  ASSERT_TRUE(w.wait_event("peer_info")) << dump(w);
  clock->advance(std::chrono::seconds(10));
  // The host speaks only once the silence was told: on a loaded machine the
  // probe could otherwise come before the loop's timer saw the ten seconds.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::lock_guard lk(mu);
        return !silent.empty() && silent.back().first == "Y";
      },
      std::chrono::seconds(10), std::chrono::milliseconds(2)))
      << dump(w);
  last_word->store(true);
  // The client answers the probe once it has it.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& m : host.received())
          if (m.has_test_delay()) return true;
        return false;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(2)));
  const vexo_common::Instant heard = clock->now();
  // Time moves only here, half a second at a time, until the loop ends.
  const bool ended = testsupport::wait_until(
      [&] {
        if (s.connection_round().get().state == client::RoundState::Disconnected) return true;
        clock->advance(std::chrono::milliseconds(500));
        return false;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(2));
  s.close_and_join();
  loop.join();
  ASSERT_TRUE(ended) << dump(w);
  auto box = w.last("msgbox");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->at("title"), "Connection Error");
  EXPECT_EQ(box->at("text"), "Timeout");
  std::lock_guard lk(mu);
  ASSERT_TRUE(timed_out_at);
  EXPECT_GE(*timed_out_at - heard, timings.silence_limit);
  // The clock moves half a second at a time, and the status timer ticks
  // every second.
  EXPECT_LE(*timed_out_at - heard, timings.silence_limit + timings.status_period + std::chrono::milliseconds(500));
  EXPECT_GE(w.events_named("update_quality_status").size(), 2u) << "the status timer ticks on the loop clock";
  // Silent through the ten seconds before the probe, speaking with it, and
  // silent again from the quiet-notice time after it, until the end.
  std::string told;
  for (const auto& [v, at] : silent) told += v;
  EXPECT_NE(told.find("YNY"), std::string::npos) << told;
  ASSERT_FALSE(silent.empty());
  EXPECT_EQ(silent.back().first, "Y");
  EXPECT_GE(silent.back().second - heard, timings.quiet_notice);
  EXPECT_LE(silent.back().second - heard, timings.quiet_notice + timings.status_period + std::chrono::milliseconds(500));
}

TEST(FpsControl, RateFollowsTheSlowestActiveDecoder) {
  auto d = [](std::optional<std::uint32_t> rate, std::size_t queued, std::int32_t fps = 10) {
    FpsDisplay x;
    x.fps = fps;
    x.decode_rate = rate;
    x.queued = queued;
    return x;
  };
  // Nothing decoded yet: no request, no refresh check.
  std::vector<FpsDisplay> v{d(std::nullopt, 0)};
  auto c = choose_fps(v, std::nullopt, std::nullopt, true);
  EXPECT_FALSE(c.request);
  EXPECT_FALSE(c.min_rate);

  // The first decision requests the candidate: 90 % over a direct link, 80 %
  // over a relay.
  v = {d(30, 0)};
  EXPECT_EQ(choose_fps(v, std::nullopt, std::nullopt, true).request, 27u);
  v = {d(30, 0)};
  EXPECT_EQ(choose_fps(v, std::nullopt, std::nullopt, false).request, 24u);
  // A custom rate outside 5..120 is ignored; inside it caps the candidate.
  for (auto [custom, want] : {std::pair{4u, 27u}, {121u, 27u}, {5u, 5u}, {120u, 27u}}) {
    v = {d(30, 0)};
    EXPECT_EQ(choose_fps(v, custom, std::nullopt, true).request, want) << custom;
  }

  // Queues stay short: a raise only at the fourth short decision and only
  // when the candidate exceeds the last request by 3 or more.
  v = {d(40, 0)};
  std::optional<std::uint32_t> last = 20;
  for (int i = 1; i <= 4; ++i) {
    c = choose_fps(v, 60u, last, true);
    if (i < 4)
      EXPECT_FALSE(c.request) << i;
    else
      EXPECT_EQ(c.request, 36u);
  }
  v = {d(24, 0)};
  v[0].low_queue_streak = 10;
  EXPECT_FALSE(choose_fps(v, 60u, 20u, true).request) << "21 is less than 20 + 3";

  // Frames pile up: lower, halved when the candidate is below the longest queue.
  v = {d(12, 10), d(30, 30)};
  c = choose_fps(v, std::nullopt, 30u, false);
  EXPECT_EQ(c.request, 4u) << "candidate 9 (80 % of 12) halved";
  v = {d(1, 10), d(30, 30)};
  EXPECT_EQ(choose_fps(v, std::nullopt, 30u, true).request, 1u) << "0 becomes 1";
  EXPECT_EQ(c.min_rate, 12u);

  // A display idle for 15 ticks no longer limits the rate.
  v = {d(30, 0), d(2, 0, 0)};
  v[1].idle_ticks = 14;
  EXPECT_EQ(choose_fps(v, std::nullopt, std::nullopt, true).request, 27u);
  EXPECT_EQ(v[1].idle_ticks, 15u);
}
