// The status loop against a host stand-in served by this test on the user's
// main channel: how each answer lands in the records, a message queued while
// the host is down going out once it is up, and the link going down again.
// (The stand-in answers as the host server's main channel does; the real
// host server is exercised by the end-to-end tests.)
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "config_test_fixture.h"
#include "ipc/channel.h"
#include "test_support.h"
#include "ui_interface/common_getter.h"
#include "ui_interface/options.h"
#include "ui_interface/status.h"
#include "vexo_common/async_util.h"

namespace {

namespace asio = boost::asio;
namespace ui = ui_interface;
namespace data = ipc::data;
using vexo_common::Task;

// Answers the status requests: online state `state`, three video
// connections, a temporary password, remote modify allowed, one option, and
// the mouse time 42 to a mouse-time request.
class HostStandIn {
 public:
  std::atomic<std::int64_t> state{5};
  std::atomic<int> mouse_requests{0};

  bool start() {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, &ready] {
      asio::co_spawn(io_, serve(ready), asio::detached);
      io_.run();
    });
    testsupport::wait_until([&] { return ready.load() != 0; });
    return ready.load() == 1;
  }
  ~HostStandIn() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Task<void> serve(std::atomic<int>& ready) {
    auto listener = co_await ipc::new_listener("");
    ready = listener ? 1 : 2;
    if (!listener) co_return;
    auto held = std::make_shared<ipc::Listener>(std::move(*listener));
    for (;;) {
      auto conn = co_await held->accept();
      if (!conn) co_return;
      asio::co_spawn(io_, answer(std::move(*conn)), asio::detached);
    }
  }
  Task<void> answer(ipc::IpcConnection conn) {
    for (;;) {
      auto m = co_await conn.next();
      if (!m) co_return;
      if (!*m) continue;
      ipc::Data& d = **m;
      std::optional<ipc::Data> reply;
      if (std::holds_alternative<data::OnlineStatus>(d)) {
        reply = data::OnlineStatus{std::pair(state.load(), true)};
      } else if (std::holds_alternative<data::Options>(d)) {
        reply = data::Options{std::unordered_map<std::string, std::string>{{"from-host", "yes"}}};
      } else if (auto* c = std::get_if<data::Config>(&d)) {
        if (c->name == "direct-server-state") {
          reply = data::Config{c->name, std::string("21118 Address already in use")};
        } else if (c->name == "rendezvous-unreached") {
          reply = data::Config{c->name, std::string("rs.example.test: could not resolve to any address")};
        } else {
          reply = data::Config{c->name, c->name == "temporary-password" ? "tmp-pw" : "host-id"};
        }
      } else if (std::holds_alternative<data::VideoConnCount>(d)) {
        reply = data::VideoConnCount{3};
      } else if (std::holds_alternative<data::ControlPermissionsRemoteModify>(d)) {
        reply = data::ControlPermissionsRemoteModify{true};
      } else if (std::holds_alternative<data::MouseMoveTime>(d)) {
        ++mouse_requests;
        reply = data::MouseMoveTime{42};
      }
      if (reply) (void)co_await conn.send(*reply);
    }
  }

  asio::io_context io_;
  std::thread thread_;
};

class StatusLoop : public cfgtest::ConfigTest {};

TEST_F(StatusLoop, AnswersLandInTheRecordsAndTheLinkFollowsTheHost) {
  ui::check_connect_status();
  ASSERT_TRUE(testsupport::wait_until([] { return ui::UI_STATUS().get().status_num == -1; }));
  ui::check_mouse_time();  // queued while the host is down

  auto host = std::make_unique<HostStandIn>();
  ASSERT_TRUE(host->start());
  // The host's direct-access port is taken: the status carries its words.
  const std::string busy = ipc::direct_server_failure_text({21118, "Address already in use"});
  // And it reaches no rendezvous server: the status says why.
  const std::string unreached = "rs.example.test: could not resolve to any address";
  // The video count reaches the status with the next online answer.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return ui::UI_STATUS().get() == ui::UiStatus{1, 42, 3, true, busy, unreached}; }, std::chrono::seconds(10)))
      << ui::get_connect_status_json();
  EXPECT_EQ(host->mouse_requests.load(), 1);
  EXPECT_EQ(ui::get_temporary_password(), "tmp-pw");
  EXPECT_TRUE(ui::is_option_synced());
  EXPECT_EQ(ui::get_options(), R"({"from-host":"yes"})");
  EXPECT_EQ(ui::main_get_common("is-remote-modify-enabled-by-control-permissions"), "true");

  for (std::int64_t state : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{7}}) {
    host->state = state;
    const std::int32_t want = state > 0 ? 1 : static_cast<std::int32_t>(state);
    EXPECT_TRUE(testsupport::wait_until([&] { return ui::UI_STATUS().get().status_num == want; })) << state;
  }

  // A state of -1 from the host (no rendezvous server answers) reads apart
  // from a lost link.
  host->state = -1;
  EXPECT_TRUE(testsupport::wait_until([&] { return ui::UI_STATUS().get() == ui::UiStatus{-1, 42, 3, true, busy, unreached}; }));

  host.reset();
  ASSERT_TRUE(testsupport::wait_until([] { return !ui::UI_STATUS().get().host_linked; }));
  EXPECT_EQ(ui::get_connect_status_json(),
            R"({"status_num":-1,"mouse_time":42,"video_conn_count":3,"host_linked":false,"direct_server_error":"",)"
            R"("rendezvous_unreached":""})");
}

}  // namespace
