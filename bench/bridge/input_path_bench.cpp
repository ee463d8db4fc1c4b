// The session window's input through the core's calls, from the call's
// arguments to the wire message queued for the peer, against the bare build
// and send of the same message:
//  - BM_MouseMoveThroughCore: one mouse move as the UI sends it (the JSON text
//    of `sessionSendMouse`), read and turned into the wire's MouseEvent;
//  - BM_MouseMoveBare: the MouseEvent built from the numbers and sent;
//  - BM_RawKeyThroughCore: one key press or release as the raw key call's
//    arguments (map mode: the key books and the mapping included);
//  - BM_KeyBare: the KeyEvent built from the numbers and sent.
// The session is registered under a window as the UI's would be; its
// commands land in a channel that the loop empties every 256 events, alike
// for each. Items per second are events per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/ui_api_session_input.h"
#include "client/core/client_context.h"
#include "client/core/session_registry.h"
#include "client/io_loop/session_runner.h"
#include "keyboard/keyboard.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/password_security.h"

namespace {

const client::SessionID kView{1};
const std::string kPeer = "10.0.0.5:21118";

// One session in a private home, for the whole run.
struct Stand {
  testsupport::TempDir home{"nv-input-bench"};
  testsupport::ScopedEnv envHome{"HOME", home.path().string()};
  testsupport::ScopedEnv envXdg{"XDG_CONFIG_HOME", std::nullopt};
  std::shared_ptr<client::CommandChannel> channel = std::make_shared<client::CommandChannel>();
  std::optional<client::Session> session;

  Stand() {
    const auto machineId = home.path() / "machine-id";
    testsupport::write_file(machineId, "0123456789abcdef0123456789abcdef\n");
    vexo_common::config::reset_for_tests();
    vexo_common::password_security::set_machine_id_files_for_tests({machineId.string()});
    vexo_common::config::reset_local_config_for_tests();
    vexo_common::config::reset_user_default_and_status_for_tests();
    keyboard::reset_key_state();
    session.emplace(client::Session::add(client::make_client_context(), {kPeer, client::DEFAULT_CONN, "", false, {}, {}, ""}));
    session->client().keyboard.key_state.set([](keyboard::LocalKey) { return false; });
    session->ui_handler().add_window(kView, client::SessionHandler{});
    session->set_sender(channel, 0);
    client::insert_session(*session);
  }
  // Empties the channel now and then, so that what is measured is not a
  // growing queue.
  void tick(std::size_t i) {
    if ((i & 255) == 0) benchmark::DoNotOptimize(channel->drain());
  }
};

Stand& stand() {
  static Stand s;
  return s;
}

// The texts of a move as the UI's input model writes them.
std::string moveText(int x, int y) {
  return R"({"buttons":"","type":"","x":")" + std::to_string(x) + R"(","y":")" + std::to_string(y) + R"("})";
}

void BM_MouseMoveThroughCore(benchmark::State& state) {
  auto& s = stand();
  std::string texts[2] = {moveText(640, 360), moveText(641, 361)};
  std::size_t i = 0;
  for (auto _ : state) {
    ui_api::session_send_mouse(kView, texts[i & 1]);
    s.tick(++i);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
}
BENCHMARK(BM_MouseMoveThroughCore);

void BM_MouseMoveBare(benchmark::State& state) {
  auto& s = stand();
  std::size_t i = 0;
  for (auto _ : state) {
    client::send_mouse(0, 640 + static_cast<int>(i & 1), 360 + static_cast<int>(i & 1), false, false, false, false,
                       *s.session);
    s.tick(++i);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
}
BENCHMARK(BM_MouseMoveBare);

void BM_RawKeyThroughCore(benchmark::State& state) {
  auto& s = stand();
  std::size_t i = 0;
  for (auto _ : state) {
    // "a": GDK key value 0x61, X keycode 38; press and release in turn.
    ui_api::session_handle_ui_raw_key_event(kView, "a", 0x61, 38, 0, (i & 1) == 0);
    s.tick(++i);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
}
BENCHMARK(BM_RawKeyThroughCore);

void BM_KeyBare(benchmark::State& state) {
  auto& s = stand();
  std::size_t i = 0;
  for (auto _ : state) {
    jqb::KeyEvent ev;
    ev.set_chr(0x1e);
    ev.set_down((i & 1) == 0);
    ev.set_mode(jqb::Map);
    s.session->send_key_event(std::move(ev));
    s.tick(++i);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
}
BENCHMARK(BM_KeyBare);

}  // namespace

BENCHMARK_MAIN();
