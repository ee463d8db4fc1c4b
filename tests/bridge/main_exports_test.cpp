// The main window's operations called as the UI calls them: through the
// exports of the built libnorvalis.so, loaded with dlopen only, in a
// temporary home. Each ctest case runs in a process of its own, so the
// library reads this test's home on its first use.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_client.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using nlohmann::json;

class MainExportsTest : public ::testing::Test {
 protected:
  BridgeClient& core = BridgeClient::get();

  // The text of a synchronous export that succeeded.
  template <class... A>
  std::string sync_text(const char* name, A... args) {
    bridge_test::SyncResult r = core.sync(name, args...);
    EXPECT_TRUE(r.ok) << name;
    return r.value.is<std::string>() ? r.value.text() : std::string("<not text>");
  }
  template <class... A>
  bool sync_bool(const char* name, A... args) {
    bridge_test::SyncResult r = core.sync(name, args...);
    EXPECT_TRUE(r.ok) << name;
    return r.value.is<bool>() && r.value.as<bool>();
  }
  // The value of [0, value] posted by an asynchronous export.
  template <class... A>
  Value ok_value(const char* name, A... args) {
    Value reply = core.await(name, args...);
    EXPECT_TRUE(reply.is<Value::List>() && reply.list().size() == 2 && reply.list()[0] == Value(int32_t{0})) << name;
    return reply.is<Value::List>() && reply.list().size() == 2 ? reply.list()[1] : Value();
  }
  template <class... A>
  std::string ok_text(const char* name, A... args) {
    Value v = ok_value(name, args...);
    return v.is<std::string>() ? v.text() : std::string("<not text>");
  }

  testsupport::TempDir home_{"nv-main-exports"};
  testsupport::ScopedEnv env_home_{"HOME", home_.path().string()};
  testsupport::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(MainExportsTest, StoredPeersThroughTheExports) {
  const auto fresh = nlohmann::ordered_json::parse(sync_text("wire_main_get_peer_sync", core.text("never")));
  EXPECT_EQ(fresh.begin().key(), "password");
  EXPECT_EQ(fresh["password"].dump(), "[]");
  EXPECT_EQ(fresh["info"].dump(), R"({"username":"","hostname":"","platform":""})");

  EXPECT_EQ(ok_text("wire_main_get_new_stored_peers"), "[]");
  ok_value("wire_main_set_peer_option", core.text("p1"), core.text("k"), core.text("v"));
  ok_value("wire_main_set_peer_alias", core.text("p1"), core.text("Office"));
  EXPECT_EQ(sync_text("wire_main_get_peer_option_sync", core.text("p1"), core.text("alias")), "Office");
  EXPECT_EQ(ok_text("wire_main_get_peer_option", core.text("p1"), core.text("k")), "v");
  EXPECT_EQ(ok_text("wire_main_get_new_stored_peers"), R"(["p1"])");
  EXPECT_EQ(ok_text("wire_main_get_new_stored_peers"), "[]") << "drained once";

  EXPECT_EQ(ok_value("wire_main_peer_exists", core.text("p1")), Value(true));
  EXPECT_EQ(ok_value("wire_main_peer_has_password", core.text("p1")), Value(false));
  ok_value("wire_main_remove_peer", core.text("p1"));
  EXPECT_EQ(ok_value("wire_main_peer_exists", core.text("p1")), Value(false));

  ok_value("wire_main_store_fav", core.strings({"b", "a", "b"}));
  EXPECT_EQ(ok_value("wire_main_get_fav"), Value(Value::List{Value("b"), Value("a"), Value("b")}));
}

TEST_F(MainExportsTest, RelayIdTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123456789\\r", "123456789"}, {"123456789/r", "123456789"}, {"r", "r"},
      {"", ""},                      {"123456789\r", "123456789\r"}, {"\\r", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ok_text("wire_main_handle_relay_id", core.text(in)), out) << json(in);
}

TEST_F(MainExportsTest, LocalOptionsAndEnvironment) {
  ok_value("wire_main_set_local_option", core.text("lang"), core.text("br"));
  EXPECT_EQ(sync_text("wire_main_get_local_option", core.text("lang")), "pt-br");
  ok_value("wire_set_local_ui_option", core.text("theme-x"), core.text("dark"));
  EXPECT_EQ(sync_text("wire_get_local_ui_option", core.text("theme-x")), "dark");
  ok_value("wire_set_local_kb_layout_type", core.text("ISO"));
  EXPECT_EQ(sync_text("wire_get_local_kb_layout_type"), "ISO");
  EXPECT_FALSE(sync_bool("wire_main_is_option_fixed", core.text("no-such-option")));
  auto len = core.sync("wire_main_max_encrypt_len");
  EXPECT_EQ(len.value, Value(int64_t{128}));

  core.sync("wire_main_set_env", core.text("NV_EXPORT_TEST"), core.text("1"));
  EXPECT_EQ(sync_text("wire_main_get_env", core.text("NV_EXPORT_TEST")), "1");
  core.sync("wire_main_set_env", core.text("NV_EXPORT=TEST"), core.text("2"));
  EXPECT_EQ(sync_text("wire_main_get_env", core.text("NV_EXPORT")), "");
  auto removed = core.sync("wire_main_set_env", core.text("NV_EXPORT_TEST"), static_cast<wire_uint_8_list*>(nullptr));
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(sync_text("wire_main_get_env", core.text("NV_EXPORT_TEST")), "");
  // No value removes the variable; it is not set to an empty text.
  EXPECT_EQ(std::getenv("NV_EXPORT_TEST"), nullptr);

  // The terminal-admin flag goes to the session side, not to the environment
  // that every thread of the process reads.
  core.sync("wire_main_set_env", core.text("IS_TERMINAL_ADMIN"), core.text("Y"));
  EXPECT_EQ(std::getenv("IS_TERMINAL_ADMIN"), nullptr);
  EXPECT_EQ(sync_text("wire_main_get_env", core.text("IS_TERMINAL_ADMIN")), "Y");
  core.sync("wire_main_set_env", core.text("IS_TERMINAL_ADMIN"), static_cast<wire_uint_8_list*>(nullptr));
  EXPECT_EQ(sync_text("wire_main_get_env", core.text("IS_TERMINAL_ADMIN")), "");
}

TEST_F(MainExportsTest, KeyDispatchAndBadJsonArguments) {
  EXPECT_EQ(ok_text("wire_main_get_common", core.text("transfer-job-id")), "1");
  EXPECT_EQ(sync_text("wire_main_get_common_sync", core.text("transfer-job-id")), "2");
  EXPECT_EQ(ok_text("wire_main_get_common", core.text("download-data-x")), "error:Downloader not found");
  EXPECT_EQ(sync_text("wire_main_get_common_sync", core.text("verified-download-url-x")), "error:unsupported");

  const json ok = json::parse(sync_text("wire_main_get_common_sync", core.text(R"(resolve-api-server:["",""])")));
  EXPECT_TRUE(ok.contains("url")) << ok;
  // The preview is what the core sends to: a typed plain-HTTP address goes
  // over https, so the server dialog's plain-HTTP hint does not show for it.
  const json typed =
      json::parse(sync_text("wire_main_get_common_sync", core.text(R"(resolve-api-server:["http://192.168.1.5",""])")));
  EXPECT_EQ(typed.value("url", ""), "https://192.168.1.5") << typed;
  for (const char* bad : {"resolve-api-server:{}", "resolve-api-server:[\"a\"]", "resolve-api-server:not json"}) {
    const json err = json::parse(sync_text("wire_main_get_common_sync", core.text(bad)));
    EXPECT_TRUE(err.contains("error") && err["error"].is_string() && !err["error"].get<std::string>().empty()) << bad;
  }
  EXPECT_EQ(ok_text("wire_main_get_common", core.text(R"(resolve-api-server:["",""])")), "");
  ok_value("wire_main_set_common", core.text("cancel-downloader"), core.text("nope"));

  // A filter that is not a JSON array of ids lists every stored peer.
  EXPECT_EQ(ok_text("wire_main_load_recent_peers_for_ab", core.text("{not json")), "[]");
  EXPECT_EQ(ok_text("wire_main_get_lan_peers"), "[]");
}

TEST_F(MainExportsTest, InitCanBeRepeated) {
  EXPECT_EQ(ok_value("wire_main_init", core.text(home_.path().string()), core.text("")), Value());
  EXPECT_EQ(ok_value("wire_main_init", core.text(home_.path().string()), core.text("{\"x\":1}")), Value());
  // The runner is there: a query is taken without an error of its own.
  EXPECT_EQ(ok_value("wire_query_onlines", core.strings({"123456789"})), Value());
}

TEST_F(MainExportsTest, FixedAnswers) {
  // Only languages with texts of their own are offered: a language of the
  // list whose texts are the English ones would show English under its own
  // name, so it is left out, and every language with texts is offered.
  const json langs = json::parse(ok_text("wire_main_get_langs"));
  std::vector<std::string> codes;
  for (const auto& l : langs) codes.push_back(l[0]);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_NE(std::find(langs.begin(), langs.end(), json::array({"de", "Deutsch (de)"})), langs.end()) << langs;
  EXPECT_NE(std::find(langs.begin(), langs.end(), json::array({"en", "English (en)"})), langs.end()) << langs;
  EXPECT_NE(std::find(langs.begin(), langs.end(), json::array({"pt-pt", "Português (Portugal) (pt-pt)"})),
            langs.end())
      << langs;
  const std::string english = sync_text("wire_translate", core.text("desk_tip"), core.text("en"));
  const std::vector<std::string> all_codes{
      "ar", "az", "be", "bg", "ca", "cs", "da", "de", "el", "en", "eo", "es", "et", "eu", "fa", "fi", "fr", "ge",
      "gl", "gu", "he", "hi", "hr", "hu", "id", "it", "ja", "ko", "kz", "lt", "lv", "ml", "nb", "nl", "pl", "pt-br",
      "pt-pt", "ro", "ru", "sc", "sk", "sl", "sq", "sr", "sv", "ta", "th", "tr", "uk", "ur", "vi", "zh-cn", "zh-tw"};
  for (const auto& code : codes)
    EXPECT_NE(std::find(all_codes.begin(), all_codes.end(), code), all_codes.end()) << code;
  for (const auto& code : all_codes) {
    const bool offered = std::find(codes.begin(), codes.end(), code) != codes.end();
    const bool own_texts =
        code == "en" || sync_text("wire_translate", core.text("desk_tip"), core.text(code)) != english;
    EXPECT_EQ(offered, own_texts) << code;
  }

  EXPECT_EQ(sync_text("wire_install_install_options"), "{}");
  EXPECT_EQ(sync_text("wire_main_supported_privacy_mode_impls"), "[]");
  EXPECT_EQ(sync_text("wire_main_default_privacy_mode_impl"), "");
  EXPECT_EQ(sync_text("wire_main_get_new_version"), "");
  EXPECT_FALSE(sync_bool("wire_install_show_run_without_install"));
  EXPECT_TRUE(sync_bool("wire_main_clip_cursor"));
  EXPECT_FALSE(sync_bool("wire_is_custom_client"));
  // A desktop deploys itself from its command line; the window only hears so.
  EXPECT_EQ(ok_text("wire_main_deploy_device", core.text("token"), core.text("id")),
            "Deployment is not supported on this platform.");
}

}  // namespace
