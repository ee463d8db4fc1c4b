// The main window's remaining questions through the exports (a client that
// only loads libnorvalis.so): testing a server address with and without a
// proxy, the build date, the display-server error, the hardware decodings and
// whether the wallpaper can be removed on desktops that cannot do it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <vector>

#include "bridge_client.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using nlohmann::json;

// The value of an asynchronous export's success message.
Value ok_value(const Value& message) {
  EXPECT_TRUE(message.is<Value::List>() && message.list().size() == 2 && message.list()[0] == Value(int32_t{0}))
      << bridge::describe(message);
  return message.is<Value::List>() && message.list().size() == 2 ? message.list()[1] : Value();
}

std::string test_server(const std::string& server, bool with_proxy) {
  auto& core = BridgeClient::get();
  return ok_value(core.await("wire_main_test_if_valid_server", core.text(server), with_proxy)).text();
}

TEST(MainRestExports, TestIfValidServer) {
  testsupport::TempDir home("nv-rest-exports");
  testsupport::ScopedEnv env_home("HOME", home.path().string());
  testsupport::ScopedEnv env_xdg("XDG_CONFIG_HOME", std::nullopt);
  struct Row {
    const char* server;
    bool with_proxy;
    bool valid;
  };
  // Without a proxy the address is resolved; a bare host or IPv6 address is
  // tested with the port 0.
  for (const Row& r : std::vector<Row>{{"127.0.0.1", false, true},
                                       {"localhost", false, true},
                                       {"127.0.0.1:21116", false, true},
                                       {"0:0:0:0:0:0:0:1", false, true},
                                       {"[0:0:0:0:0:0:0:1]:21116", false, true},
                                       {"no-such-host.invalid", false, false},
                                       {"127.0.0.1:not-a-port", false, false},
                                       // No proxy configured: the flag changes nothing.
                                       {"no-such-host.invalid", true, false}}) {
    EXPECT_EQ(test_server(r.server, r.with_proxy).empty(), r.valid) << r.server;
  }

  // With a proxy only the form is checked: a name is not resolved.
  auto& core = BridgeClient::get();
  ok_value(core.await("wire_main_set_socks", core.text("127.0.0.1:1080"), core.text(""), core.text("")));
  ASSERT_EQ(ok_value(core.await("wire_main_get_proxy_status")), Value(true));
  for (const Row& r : std::vector<Row>{{"no-such-host.invalid", true, true},
                                       {"no-such-host.invalid:21116", true, true},
                                       {"0:0:0:0:0:0:0:1", true, true},
                                       {"bad host!", true, false},
                                       {"no-such-host.invalid", false, false}}) {
    EXPECT_EQ(test_server(r.server, r.with_proxy).empty(), r.valid) << r.server << " with proxy";
  }
  ok_value(core.await("wire_main_set_socks", core.text(""), core.text(""), core.text("")));
  EXPECT_EQ(ok_value(core.await("wire_main_get_proxy_status")), Value(false));
}

TEST(MainRestExports, BuildDateErrorAndDecodings) {
  auto& core = BridgeClient::get();
  const std::string date = ok_value(core.await("wire_main_get_build_date")).text();
  ASSERT_EQ(date.size(), 16u) << date;
  for (std::size_t i = 0; i < date.size(); ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 ? ':' : '0';
    if (want == '0')
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[i]))) << date;
    else
      EXPECT_EQ(date[i], want) << date;
  }

  for (const auto& [server, error] : std::vector<std::pair<std::string, std::string>>{
           {"x11", ""}, {"wayland", ""}, {"tty", "Unsupported display server tty, x11 expected"}}) {
    testsupport::ScopedEnv forced("NORVALIS_FORCED_DISPLAY_SERVER", server);
    EXPECT_EQ(ok_value(core.await("wire_main_get_error")), Value(error)) << server;
  }

  auto r = core.sync("wire_main_supported_hwdecodings");
  ASSERT_TRUE(r.ok);
  const json decodings = json::parse(r.value.text());
  ASSERT_EQ(decodings.size(), 2u) << decodings;
  EXPECT_TRUE(decodings.at("h264").is_boolean() && decodings.at("h265").is_boolean()) << decodings;
}

TEST(MainRestExports, WallpaperOnDesktopsWithoutSupport) {
  auto& core = BridgeClient::get();
  // KDE is not a listed desktop; XFCE is listed but its settings are not
  // handled, so its wallpaper cannot be read.
  for (const char* desktop : {"KDE", "XFCE", ""}) {
    testsupport::ScopedEnv env("XDG_CURRENT_DESKTOP", desktop);
    EXPECT_EQ(ok_value(core.await("wire_main_support_remove_wallpaper")), Value(false)) << desktop;
  }
  // The test itself answers at once; the failing remover is only logged.
  testsupport::ScopedEnv env("XDG_CURRENT_DESKTOP", "KDE");
  EXPECT_TRUE(ok_value(core.await("wire_main_test_wallpaper", std::uint64_t{5})).is_null());
}

}  // namespace
