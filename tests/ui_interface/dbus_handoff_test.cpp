// The single-instance hand-off on a private dbus-daemon: a starting process
// offers its link with "NewConnection"; the main window's service hands it to
// the "main" event stream and answers "ok" only when the stream took it.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "event_hub/global_events.h"
#include "config_test_fixture.h"
#include "dbus_fixture.h"
#include "test_support.h"
#include "ui_interface/dbus.h"

namespace {

namespace ui = ui_interface;

class DbusHandoff : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_TRUE(bus_.ok());
    env_bus_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }
  void TearDown() override {
    event_hub::stop_global_event_stream("main");
    ConfigTest::TearDown();
  }
  // Registers the main window's stream; `accept` says whether it takes events.
  void open_main_stream(bool accept) {
    event_hub::start_global_event_stream("main", [this, accept](std::string e) {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
      return accept;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The starting program itself, as a user runs it.
  testsupport::ProcessResult run_connect(const std::string& id) {
    testsupport::ProcessOptions o;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    o.env["HOME"] = home_->path().string();
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.timeout = std::chrono::seconds(20);
    return testsupport::run_process({testsupport::build_path("runner/norvalis").string(), "--connect", id}, o);
  }

  dbustest::PrivateBus bus_;
  std::optional<testsupport::ScopedEnv> env_bus_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(DbusHandoff, RunningWindowTakesTheLink) {
  auto service = ui::DbusService::start();
  ASSERT_TRUE(service);
  open_main_stream(true);
  // Quotes and backslashes reach the window unchanged, escaped only by JSON.
  const std::string link = "norvalis://connection/new/12\"3\\4";
  EXPECT_EQ(ui::invoke_new_connection(link), std::nullopt);
  ASSERT_EQ(events().size(), 1u);
  const auto event = nlohmann::json::parse(events()[0]);
  EXPECT_EQ(event, (nlohmann::json{{"name", "on_url_scheme_received"}, {"url", link}}));

  // A second launch of the program hands its link over and ends at once.
  auto r = run_connect("987654321");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(events().size(), 2u);
  const auto url = nlohmann::json::parse(events()[1])["url"].get<std::string>();
  EXPECT_NE(url.find("987654321"), std::string::npos) << url;
}

TEST_F(DbusHandoff, NobodyTookTheLinkSoTheLauncherGoesOnAlone) {
  const std::string link = "norvalis://connection/new/123456789";
  // No owner of the name: the launched program goes on to open its own
  // window (which this test environment cannot show).
  EXPECT_EQ(ui::invoke_new_connection(link), std::vector<std::string>{});
  auto alone = run_connect("123456789");
  EXPECT_NE(alone.exit_code, 0);
  EXPECT_NE((alone.out + alone.err).find("cannot open display"), std::string::npos) << alone.out << alone.err;

  // A service whose window has no "main" stream yet, or one that refuses the
  // event: the link would be lost, so the launcher is told so.
  auto service = ui::DbusService::start();
  ASSERT_TRUE(service);
  auto st = ui::dbus_new_connection(link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "NorValis DBus Error: not success");
  EXPECT_EQ(ui::invoke_new_connection(link), std::vector<std::string>{});
  open_main_stream(false);
  EXPECT_EQ(ui::invoke_new_connection(link), std::vector<std::string>{});
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(DbusHandoff, WithoutASessionBusNothingIsServedAndTheLauncherGoesOnAlone) {
  testsupport::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_->path() / "no-bus").string());
  EXPECT_EQ(ui::DbusService::start(), nullptr);
  EXPECT_EQ(ui::invoke_new_connection("norvalis://connection/new/123456789"), std::vector<std::string>{});
}

TEST_F(DbusHandoff, ServiceQueuesBehindAnOwnerAndTakesOverWhenItGoes) {
  open_main_stream(true);
  auto first = ui::DbusService::start();
  ASSERT_TRUE(first);
  auto second = ui::DbusService::start();  // queued by the bus, not refused
  ASSERT_TRUE(second);
  EXPECT_EQ(ui::invoke_new_connection("norvalis://connection/new/111111"), std::nullopt);
  first.reset();
  EXPECT_TRUE(testsupport::wait_until(
      [] { return ui::invoke_new_connection("norvalis://connection/new/222222") == std::nullopt; }));
}

}  // namespace
