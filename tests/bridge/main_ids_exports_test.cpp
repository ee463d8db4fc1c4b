// The main window's general options, passwords, proxy and status link
// through the exports, with no host server running (a temporary home and,
// under privrun.sh, a private IPC folder): the Parts' fall-backs and errors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "bridge_client.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using nlohmann::json;
using List = Value::List;

Value ok(Value v = {}) { return Value(List{Value(int32_t{0}), std::move(v)}); }
Value result_error(const std::string& text) {
  return Value(List{Value(int32_t{1}), Value("RESULT_ERROR"), Value(text), Value()});
}

class MainIdsExportsTest : public ::testing::Test {
 protected:
  BridgeClient& core = BridgeClient::get();
  testsupport::TempDir home_{"nv-main-ids"};
  testsupport::ScopedEnv env_home_{"HOME", home_.path().string()};
  testsupport::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", std::nullopt};
};

// Without a host server the request for a new temporary password is lost:
// the caller hears so instead of a success.
TEST_F(MainIdsExportsTest, TemporaryPasswordRequestReportsAMissingHostServer) {
  const Value reply = core.await("wire_main_update_temporary_password");
  ASSERT_TRUE(reply.is<List>() && reply.list().size() == 4) << bridge::describe(reply);
  EXPECT_EQ(reply.list()[0], Value(int32_t{1}));
  EXPECT_EQ(reply.list()[1], Value("RESULT_ERROR"));
  EXPECT_FALSE(reply.list()[2].text().empty());
  EXPECT_EQ(core.await("wire_main_get_temporary_password"), ok(Value("")));
}

TEST_F(MainIdsExportsTest, OptionSettersWithTheHostServerDown) {
  EXPECT_EQ(core.await("wire_main_set_option", core.text("trusted-device-expiration-days"), core.text("14")),
            result_error("Invalid trusted-device expiration period"));
  EXPECT_EQ(core.await("wire_main_set_option", core.text("2fa"), core.text("otpauth://x")),
            result_error("The host is unavailable; authentication settings were not changed"));
  EXPECT_EQ(core.await("wire_main_get_option", core.text("2fa")), ok(Value("")));

  EXPECT_EQ(core.await("wire_main_set_option", core.text("enable-keyboard"), core.text("N")), ok());
  EXPECT_EQ(core.await("wire_main_get_option", core.text("enable-keyboard")), ok(Value("N")));
  EXPECT_EQ(core.sync("wire_main_get_option_sync", core.text("enable-keyboard")).value, Value("N"));

  // Texts that are not a JSON object of texts, and the empty object, change
  // nothing and report success.
  const std::string before = core.await("wire_main_get_options").list()[1].text();
  for (const char* bad : {"not json", "[]", R"({"a":1})", "{}", R"({"a":"b"} trailing)"})
    EXPECT_EQ(core.await("wire_main_set_options", core.text(bad)), ok()) << bad;
  EXPECT_EQ(core.await("wire_main_get_options").list()[1].text(), before);
  EXPECT_EQ(core.await("wire_main_set_options", core.text(R"({"enable-audio":"N"})")), ok());
  EXPECT_EQ(json::parse(core.await("wire_main_get_options").list()[1].text()), json({{"enable-audio", "N"}}));
}

TEST_F(MainIdsExportsTest, TrustedDeviceRemovalChecksItsArgumentFirst) {
  for (const char* bad : {"not json", "{}", "[[1,2]]", "[\"x\"]", "[] x"}) {
    const Value reply = core.await("wire_main_remove_trusted_devices", core.text(bad));
    ASSERT_TRUE(reply.is<List>() && reply.list().size() == 4) << bad;
    EXPECT_EQ(reply.list()[1], Value("RESULT_ERROR")) << bad;
  }
  // A well-formed list still needs the host server.
  const Value reply = core.await("wire_main_remove_trusted_devices", core.text("[]"));
  ASSERT_TRUE(reply.is<List>() && reply.list().size() == 4) << bridge::describe(reply);
}

TEST_F(MainIdsExportsTest, PinPasswordAndProxyFallBackToThisProcess) {
  auto pin = [&](const std::string& p) { return core.sync("wire_main_set_unlock_pin", core.text(p)).value; };
  EXPECT_EQ(pin(" 123 "), Value("Requires at least 4 characters"));
  EXPECT_EQ(pin(std::string(129, '7')), Value("No more than 128 characters"));
  EXPECT_EQ(core.sync("wire_main_get_unlock_pin").value, Value(""));

  EXPECT_EQ(core.await("wire_main_set_permanent_password_with_result", core.text("Secret-1234")), ok(Value(false)));

  EXPECT_EQ(core.await("wire_main_get_socks"), ok(Value(List{})));
  EXPECT_EQ(core.await("wire_main_get_proxy_status"), ok(Value(false)));
  EXPECT_EQ(core.await("wire_main_set_socks", core.text("127.0.0.1:1080"), core.text("u"), core.text("p")), ok());
  EXPECT_EQ(core.await("wire_main_get_socks"), ok(Value(List{Value("127.0.0.1:1080"), Value("u"), Value("p")})));
  EXPECT_EQ(core.await("wire_main_get_proxy_status"), ok(Value(true)));
  EXPECT_EQ(core.await("wire_main_set_socks", core.text(""), core.text("u"), core.text("p")), ok());
  EXPECT_EQ(core.await("wire_main_get_socks"), ok(Value(List{})));
}

TEST_F(MainIdsExportsTest, StatusAndApplicationFacts) {
  const auto status = nlohmann::ordered_json::parse(core.await("wire_main_get_connect_status").list()[1].text());
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status_num", "mouse_time", "video_conn_count", "host_linked",
                                            "direct_server_error", "rendezvous_unreached"}));
  EXPECT_TRUE(core.await("wire_main_get_mouse_time").list()[1].is<double>());
  EXPECT_EQ(core.await("wire_main_get_app_name"), ok(Value("NorValis")));
  EXPECT_EQ(core.sync("wire_main_uri_prefix_sync").value, Value("norvalis://"));
  EXPECT_EQ(core.await("wire_main_get_home_dir"), ok(Value(home_.path().string())));
  EXPECT_EQ(core.await("wire_main_get_async_status"), ok(Value("")));
  EXPECT_EQ(core.await("wire_main_get_fingerprint"), ok(Value("")));
  EXPECT_EQ(core.await("wire_is_preset_password"), ok(Value(false)));
  EXPECT_EQ(core.await("wire_main_check_hwcodec"), ok());
}

TEST_F(MainIdsExportsTest, ScreencastRestoreTokenCommands) {
  auto token = [&](const char* key, const char* value) {
    return core.await("wire_main_handle_wayland_screencast_restore_token", core.text(key), core.text(value));
  };
  // Other commands (case counts) answer at once without the host server.
  EXPECT_EQ(token("k", "GET"), ok(Value("")));
  EXPECT_EQ(token("k", ""), ok(Value("")));
  // With the host server down a read gives the empty text, a clear says why.
  EXPECT_EQ(token("k", "get"), ok(Value("")));
  const Value cleared = token("k", "clear");
  ASSERT_TRUE(cleared.list()[1].is<std::string>());
  EXPECT_TRUE(cleared.list()[1].text().starts_with("Failed to clear, ")) << cleared.list()[1].text();
}

// The data directory sits beside the configuration files and is made when
// missing.
TEST_F(MainIdsExportsTest, DataDirectoryIsMadeBesideTheConfiguration) {
  const auto dir = home_.path() / ".config" / "norvalis" / "data";
  EXPECT_EQ(core.sync("wire_main_get_data_dir_ios", core.text("/opt/app")).value, Value(dir.string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(core.sync("wire_main_get_data_dir_ios", core.text("/opt/app")).value, Value(dir.string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

}  // namespace
