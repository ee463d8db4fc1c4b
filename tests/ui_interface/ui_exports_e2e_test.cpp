// The main window's option and status exports as the UI calls them (a client
// that only loads libnorvalis.so) against the real host server: the connect
// status going from -1 to the host's state, an option set through the
// exports reaching the host and the host's change coming back through the
// status loop, the trusted-device keys refused with the host down, and the
// change of ID polled through its status export.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "real_host.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using List = Value::List;

BridgeClient& core() {
  return BridgeClient::in_private_home("nv-ui-exports");
}

// The value of an asynchronous export's success message.
Value ok_value(const Value& message) {
  EXPECT_TRUE(message.is<List>() && message.list().size() == 2 && message.list()[0] == Value(int32_t{0}))
      << bridge::describe(message);
  return message.is<List>() && message.list().size() == 2 ? message.list()[1] : Value();
}

std::int64_t status_num() {
  auto text = ok_value(core().await("wire_main_get_connect_status")).text();
  return nlohmann::json::parse(text)["status_num"].get<std::int64_t>();
}

std::string option(const std::string& key) { return core().sync("wire_main_get_option_sync", core().text(key)).value.text(); }

TEST(UiExports, StatusAndOptionsAgainstTheHost) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  e2etest::RealHost host("320x240x24");
  ASSERT_TRUE(host.x_ok());

  EXPECT_EQ(ok_value(core().await("wire_main_get_connect_status")).text(),
            R"({"status_num":0,"mouse_time":0,"video_conn_count":0,"host_linked":false,"direct_server_error":"",)"
            R"("rendezvous_unreached":""})");
  ok_value(core().await("wire_main_check_connect_status"));
  ASSERT_TRUE(testsupport::wait_until([] { return status_num() == -1; }));

  auto st = host.start("Ui-Exports-Pass-1");
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(testsupport::wait_until([] { return status_num() == 0; }, std::chrono::seconds(30))) << host.logs();
  EXPECT_TRUE(testsupport::wait_until([] { return ok_value(core().await("wire_option_synced")) == Value(true); }));

  EXPECT_TRUE(ok_value(core().await("wire_main_set_option", core().text("ui-x-key"), core().text("set-by-ui"))).is_null());
  EXPECT_EQ(host.command({"--option", "ui-x-key"}).out, "set-by-ui\n");
  ASSERT_EQ(host.command({"--option", "preset-device-name", "set-by-host"}).exit_code, 0);
  EXPECT_TRUE(testsupport::wait_until([] { return option("preset-device-name") == "set-by-host"; }));
  auto all = nlohmann::json::parse(core().sync("wire_main_get_options_sync").value.text());
  EXPECT_EQ(all["ui-x-key"], "set-by-ui");

  host.stop(SIGINT);
  ASSERT_TRUE(testsupport::wait_until([] { return status_num() == -1; }, std::chrono::seconds(15)));
  EXPECT_EQ(core().await("wire_main_set_option", core().text("enable-trusted-devices"), core().text("Y")),
            Value(List{int32_t{1}, std::string("RESULT_ERROR"),
                       std::string("The host is unavailable; authentication settings were not changed"), Value()}));
  EXPECT_EQ(option("enable-trusted-devices"), "");
  // A bad ID fails at once, before any server is asked.
  ok_value(core().await("wire_main_change_id", core().text("1-bad")));
  EXPECT_TRUE(testsupport::wait_until(
      [] { return ok_value(core().await("wire_main_get_async_status")) == Value(std::string("Invalid format")); }));
}

}  // namespace
