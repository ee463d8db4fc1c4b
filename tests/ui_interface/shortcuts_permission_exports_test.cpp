// Clearing the GNOME shortcuts-inhibitor permission through the exports, as
// the main window asks for it: a private dbus-daemon, a permission store of
// this test on it, and the answer as an event on the window's "main" stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "dbus_fixture.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using dbustest::Answer;
using dbustest::FakeService;
using nlohmann::json;

constexpr const char* kStore = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";

class ShortcutsPermission : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    main_ = core_.new_port();
    core_.call("wire_start_global_event_stream", main_, core_.text("main"));
  }

  // Asks for the permission to be cleared and returns the answer event (the
  // stream is registered once its export returned).
  json clear() {
    EXPECT_EQ(core_.await("wire_main_set_common", core_.text("clear-gnome-shortcuts-inhibitor-permission"),
                          core_.text("")),
              Value(Value::List{Value(int32_t{0}), Value()}));
    try {
      return json::parse(core_.next(main_).list().at(1).text());
    } catch (const std::runtime_error&) {
      return json();
    }
  }

  BridgeClient& core_ = BridgeClient::in_private_home("nv-shortcuts-permission");
  dbustest::PrivateBus bus_;
  std::optional<testsupport::ScopedEnv> bus_env_;
  std::int64_t main_ = 0;
};

TEST_F(ShortcutsPermission, StoreAnswersBecomeTheEvent) {
  std::string error;  // how the store answers; empty: it deletes the entry
  FakeService store(bus_.address(), kStore, kStorePath, kStore,
                    [&](const std::string&, const std::string&) { return error.empty() ? Answer{} : Answer::fails(error); });
  ASSERT_TRUE(store.ok());

  const json deleted = clear();
  EXPECT_EQ(deleted, json({{"name", "clear-gnome-shortcuts-inhibitor-permission-res"}, {"success", true}, {"msg", ""}}));
  ASSERT_FALSE(store.calls().empty());
  EXPECT_EQ(store.calls().front(), "DeletePermission ('gnome', 'shortcuts-inhibitor', 'com.norvalis.app.desktop')");

  // An entry that is not there counts as cleared; a refusal does not.
  error = "org.freedesktop.portal.Error.NotFound";
  EXPECT_EQ(clear().value("success", false), true);
  error = "org.freedesktop.DBus.Error.AccessDenied";
  const json refused = clear();
  EXPECT_EQ(refused.value("success", true), false);
  EXPECT_EQ(refused.value("msg", ""), "Failed to clear permission: refused by the test");
}

TEST_F(ShortcutsPermission, NoStoreOrNoBus) {
  // No store on the bus: nothing to clear.
  EXPECT_EQ(clear(), json({{"name", "clear-gnome-shortcuts-inhibitor-permission-res"}, {"success", true}, {"msg", ""}}));

  // No bus at all: a failure with the connection's error, every key there.
  testsupport::TempDir empty("nv-no-bus");
  testsupport::ScopedEnv gone("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty / "no-socket").string());
  const json failed = clear();
  EXPECT_EQ(failed.value("name", ""), "clear-gnome-shortcuts-inhibitor-permission-res");
  EXPECT_EQ(failed.value("success", true), false);
  EXPECT_FALSE(failed.value("msg", "").empty()) << failed;
}

}  // namespace
