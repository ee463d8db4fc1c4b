// Sessions that log in, send messages of many kinds, end by a close reason
// and log in again at once, against the built program run as "--server" on
// an Xvfb display. Each session starts the host's pointer poller and input
// simulator on threads of their own while the last session's are still
// ending: the host must outlive every such overlap.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>

#include "host_process_fixture.h"
#include "server_test_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"

namespace servertest {
namespace {

class ReloginProcessTest : public HostProcessTest {};

// Messages a controlling peer sends in a session, varied by `cycle`: pointer
// and keys (injected into the X display), clipboard, options, display and
// video requests, chat, cursor data and a delay probe.
std::vector<jqb::Message> varied_messages(int cycle) {
  std::vector<jqb::Message> out;
  auto add = [&out] { return &out.emplace_back(); };
  for (int i = 0; i < 6; ++i) {
    auto* me = add()->mutable_mouse_event();
    me->set_mask(i == 2 ? 1 + (1 << 3) : i == 3 ? 2 + (1 << 3) : 0);  // a left press and release
    me->set_x((cycle * 37 + i * 53) % 640);
    me->set_y((cycle * 29 + i * 41) % 480);
  }
  for (bool down : {true, false}) {
    auto* ke = add()->mutable_key_event();
    ke->set_down(down);
    ke->set_chr(static_cast<std::uint32_t>('a' + cycle % 26));
  }
  {
    auto* ke = add()->mutable_key_event();
    ke->set_press(true);
    ke->set_control_key(cycle % 2 ? jqb::ControlKey::Shift : jqb::ControlKey::Return);
  }
  add()->mutable_clipboard()->set_content("relogin " + std::to_string(cycle));
  {
    auto* opt = add()->mutable_misc()->mutable_option();
    opt->set_image_quality(cycle % 2 ? jqb::ImageQuality::Low : jqb::ImageQuality::Best);
    opt->set_show_remote_cursor(cycle % 3 ? jqb::OptionMessage::Yes : jqb::OptionMessage::No);
    opt->set_disable_audio(jqb::OptionMessage::Yes);
    opt->set_custom_fps(10 + cycle % 20);
  }
  add()->mutable_misc()->mutable_capture_displays()->add_set(0);
  add()->mutable_misc()->set_refresh_video(true);
  add()->mutable_misc()->set_refresh_video_display(0);
  add()->mutable_misc()->set_video_received(true);
  add()->mutable_misc()->mutable_chat_message()->set_text("cycle " + std::to_string(cycle));
  add()->mutable_misc()->set_request_cursor_data(static_cast<std::uint64_t>(cycle) + 1);
  add()->mutable_misc()->set_auto_adjust_fps(static_cast<std::uint32_t>(15 + cycle % 10));
  add()->mutable_screenshot_request()->set_display(0);
  // Rotated: each session sends them in another order.
  std::rotate(out.begin(), out.begin() + cycle % out.size(), out.end());
  return out;
}

TEST_F(ReloginProcessTest, SessionsEndingByCloseReasonAndLoggingInAgainLeaveTheHostRunning) {
  testsupport::Xvfb x({"640x480x24"});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  prepare_home(std::nullopt);
  const std::string password = "Relogin-42";
  {
    testsupport::ScopedEnv h("HOME", home_.path().string());
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    ASSERT_TRUE(cfg::Config::set_permanent_password(password));
    cfg::reset_for_tests();
  }
  auto host = start(std::nullopt, x.display());

  asio::io_context io;
  std::optional<Stream> s;
  auto connect_keyed = [&] {
    return vexo_common::async_util::block_on(io, [&]() -> Task<Result<bool>> {
      auto c = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port()), std::nullopt, 3000);
      if (!c) co_return c.err();
      ClientPlan plan;
      plan.host_public_key = host_public_key();
      auto ex = co_await client_exchange(*c, plan);
      if (!ex || !ex->keyed) co_return Err("exchange failed");
      s.emplace(std::move(*c));
      co_return true;
    }());
  };
  auto next_of = [&](auto pred) -> std::optional<jqb::Message> {
    for (int i = 0; i < 500; ++i) {
      auto f = vexo_common::async_util::block_on(io, vexo_common::async_util::run_with_timeout(10000, s->next()));
      if (!f || !*f) return std::nullopt;
      auto m = base::protos::decode_message(std::string((*f)->begin(), (*f)->end()));
      if (m && pred(*m)) return std::move(*m);
    }
    return std::nullopt;
  };
  // What became of the host, for a failure's message.
  auto host_state = [&] {
    if (host->running()) return std::string("the host runs\n");
    const auto end = host->wait(std::chrono::milliseconds(1000));
    return "the host ended: exit " + std::to_string(end.exit_code) + ", signal " + std::to_string(end.signal) + "\n";
  };
  auto send = [&](const jqb::Message& m) { return vexo_common::async_util::block_on(io, vexo_common::stream::send(*s, m)).ok(); };

  constexpr int kRounds = 2;
  constexpr int kCycles = 20;
  for (int round = 0; round < kRounds; ++round) {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      const int n = round * kCycles + cycle;
      SCOPED_TRACE("session " + std::to_string(n));
      // The host may still be busy with the last session's end: its listener
      // answers again at once, a little later at the very start.
      ASSERT_TRUE(testsupport::wait_until([&] { return !host->running() || connect_keyed().ok(); },
                                          std::chrono::milliseconds(20000), std::chrono::milliseconds(50)));
      ASSERT_TRUE(host->running()) << host_state() << logs();
      auto challenge = next_of([](const jqb::Message& m) { return m.has_hash(); });
      ASSERT_TRUE(challenge) << host_state() << logs();
      jqb::Message login;
      auto* lr = login.mutable_login_request();
      lr->set_username("127.0.0.1:" + std::to_string(port()));
      lr->set_my_id("555666" + std::to_string(100 + n));
      lr->set_my_name("relogin-peer");
      lr->set_my_platform("Linux");
      lr->set_session_id(static_cast<std::uint64_t>(1000 + n));
      lr->set_version("1.3.9");
      lr->set_password(password_proof(password, challenge->hash()));
      ASSERT_TRUE(send(login));
      auto answer = next_of([](const jqb::Message& m) { return m.has_login_response(); });
      ASSERT_TRUE(answer) << host_state() << logs();
      ASSERT_TRUE(answer->login_response().has_peer_info()) << answer->ShortDebugString();

      for (const auto& m : varied_messages(n)) ASSERT_TRUE(send(m));
      // The host has read them all once it echoes the probe sent after them.
      jqb::Message probe;
      probe.mutable_test_delay()->set_time(static_cast<std::int64_t>(7000 + n));
      probe.mutable_test_delay()->set_from_client(true);
      ASSERT_TRUE(send(probe));
      ASSERT_TRUE(next_of([&](const jqb::Message& m) { return m.has_test_delay() && m.test_delay().time() == 7000 + n; }))
          << host_state() << logs();

      jqb::Message bye;
      bye.mutable_misc()->set_close_reason("Closed manually by the peer");
      ASSERT_TRUE(send(bye));
      s.reset();
    }
    ASSERT_TRUE(host->running()) << "after round " << round << "\n" << host_state() << logs();
  }
  host->signal(SIGINT);
  const auto end = host->wait(std::chrono::milliseconds(15000));
  EXPECT_FALSE(end.timed_out);
}

}  // namespace
}  // namespace servertest
