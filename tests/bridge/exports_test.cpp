// The exports of the built libnorvalis.so, called as the UI calls them:
// through the dlopen-only test client.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "bridge_abi/export_names.h"
#include "bridge_client.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using List = Value::List;

// The client, loaded with a private home so that the core reads no real
// configuration.
BridgeClient& core() {
  return BridgeClient::in_private_home("nv-bridge-exports");
}

// The entry points of the operation table, each once.
std::set<std::string> operation_table() {
  std::set<std::string> names;
  for (std::string_view name : bridge_abi::kExportNames)
    EXPECT_TRUE(names.insert(std::string(name)).second) << "listed twice: " << name;
  return names;
}

std::set<std::string> dynamic_symbols() {
  std::set<std::string> names;
  FILE* nm = popen("nm -D --defined-only " NORVALIS_CORE_LIBRARY, "r");
  if (!nm) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, nm)) {
    char kind = 0;
    char name[1000];
    if (std::sscanf(line, "%*s %c %999s", &kind, name) == 2 && kind != 'A') names.insert(name);
  }
  EXPECT_EQ(pclose(nm), 0);
  return names;
}

TEST(BridgeExports, DynamicSymbolsAreTheOperationTable) {
  const auto table = operation_table();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(dynamic_symbols(), table);
}

TEST(BridgeExports, AllocatorsGiveZeroFilledRecordsAndNoneForNegativeLengths) {
  auto& core = ::core();
  auto* bytes = core.fn<wire_uint_8_list* (*)(int32_t)>("new_uint_8_list_0")(4);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->len, 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes->ptr, bytes->ptr + 4), std::vector<uint8_t>(4, 0));
  std::free(bytes->ptr);
  std::free(bytes);
  auto* ints = core.fn<wire_int_32_list* (*)(int32_t)>("new_int_32_list_0")(0);
  ASSERT_NE(ints, nullptr);
  EXPECT_NE(ints->ptr, nullptr);
  EXPECT_EQ(ints->len, 0);
  std::free(ints);
  EXPECT_EQ(core.fn<wire_StringList* (*)(int32_t)>("new_StringList_0")(-1), nullptr);
  core.call("free_WireSyncReturn", static_cast<WireSyncReturn*>(nullptr));
}

// free_c_args releases the strings and the array; with a count of 0 it
// touches nothing (freeing this stack array would abort the process).
TEST(BridgeExports, FreeCArgs) {
  auto free_c_args = core().fn<void (*)(char**, int32_t)>("free_c_args");
  char* none[1] = {nullptr};
  free_c_args(none, 0);
  auto** args = static_cast<char**>(std::malloc(2 * sizeof(char*)));
  args[0] = strdup("--install");
  args[1] = strdup("");
  free_c_args(args, 2);
}

TEST(BridgeExports, VersionToNumber) {
  const std::pair<const char*, int64_t> cases[] = {
      {"1.2.3", 1002030}, {"1.2.3-1", 1002031}, {"1.3.8", 1003080}, {"1.10", 1100},   {"", 0},
      {"1.2.x", 1002000}, {"1.2.3-beta", 1002030}, {"1.2.3-1-9", 1002031}, {"+1.2", 1020},
  };
  for (const auto& [text, number] : cases) {
    auto r = core().sync("wire_version_to_number", core().text(text));
    EXPECT_TRUE(r.ok) << text;
    EXPECT_EQ(r.value, Value(int64_t{number})) << text;
  }
}

// Bad UTF-8 in a text argument reaches the operation with U+FFFD in place of
// each bad byte; an empty record (placeholder buffer) is an empty text.
TEST(BridgeExports, TextArgumentsWithBadUtf8AreReplacedNotRefused) {
  auto r = core().sync("wire_translate", core().text("Zz\xFFq"), core().text("en"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Value("Zz\xEF\xBF\xBDq"));
  r = core().sync("wire_translate", core().text(""), core().text(""));
  EXPECT_EQ(r.value, Value(""));
}

// The operations that answer a constant or do nothing here: each asynchronous
// call posts exactly one [0, null], each synchronous one returns its constant.
TEST(BridgeExports, ConstantAndNoOpOperations) {
  const std::pair<const char*, Value> sync_none[] = {
      {"wire_cm_can_elevate", false},        {"wire_main_audio_support_loopback", false},
      {"wire_main_has_gpu_texture_render", false}, {"wire_main_has_vram", false},
      {"wire_main_is_installed_lower_version", false}, {"wire_main_is_share_rdp", false},
      {"wire_main_has_file_clipboard", true}, {"wire_main_has_hwcodec", true},
      {"wire_main_hide_dock", true},          {"wire_install_install_path", ""},
      {"wire_main_get_printer_names", ""},
  };
  for (const auto& [name, value] : sync_none) {
    auto r = core().sync(name);
    EXPECT_TRUE(r.ok) << name;
    EXPECT_EQ(r.value, value) << name;
  }
  for (const char* name : {"wire_main_is_can_input_monitoring", "wire_main_is_can_screen_recording",
                           "wire_main_is_installed_daemon", "wire_main_is_process_trusted"}) {
    EXPECT_EQ(core().sync(name, true).value, Value(true)) << name;
  }

  std::vector<std::pair<const char*, int64_t>> calls;
  auto async = [&](const char* name, auto... args) {
    const int64_t port = core().new_port();
    core().call(name, port, args...);
    calls.emplace_back(name, port);
  };
  for (const char* name : {"wire_main_on_main_window_close", "wire_main_start_ipc_url_server",
                           "wire_main_start_service", "wire_main_stop_service"})
    async(name);
  async("wire_host_stop_system_key_propagate", true);
  async("wire_main_set_share_rdp", false);
  for (const char* name : {"wire_main_create_shortcut", "wire_main_set_home_dir", "wire_send_url_scheme"})
    async(name, core().text("x\xC3"));
  async("wire_cm_elevate_portable", int32_t{3});
  for (const auto& [name, port] : calls) EXPECT_EQ(core().next(port), Value(List{0, nullptr})) << name;
}

// The install page's installation is the system service's: on a machine
// without systemctl it answers why nothing was installed.
TEST(BridgeExports, InstallWithoutSystemctlSaysWhy) {
  testsupport::TempDir empty("nv-no-systemctl");
  testsupport::ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(core().await("wire_install_install_me", core().text(" startmenu"), core().text("/usr/lib/norvalis")),
            Value(List{1, "RESULT_ERROR", "The system service cannot be started or stopped: systemctl was not found",
                       nullptr}));
}

// A session window's global stream gets the theme and language broadcasts;
// "main" does not; a second window of a type gets its full key; a stopped
// stream gets nothing more; and opening a stream posts nothing of its own.
TEST(BridgeExports, GlobalEventStreams) {
  auto& c = core();
  const int64_t main_port = c.new_port();
  const int64_t remote_port = c.new_port();
  const int64_t second_port = c.new_port();
  c.call("wire_start_global_event_stream", main_port, c.text("main"));
  c.call("wire_start_global_event_stream", remote_port, c.text("remote,2"));
  // A stream is registered when its export returns: the first broadcast reaches it.
  EXPECT_EQ(c.await("wire_main_change_theme", c.text("dark")), Value(List{0, nullptr}));
  EXPECT_EQ(c.posts().take_all(remote_port), std::vector<Value>{Value(List{0, R"({"dark":"dark","name":"theme"})"})});
  c.call("wire_start_global_event_stream", second_port, c.text("remote,3"));

  EXPECT_EQ(c.await("wire_main_change_language", c.text("fr")), Value(List{0, nullptr}));
  EXPECT_EQ(c.next(remote_port), Value(List{0, R"({"lang":"fr","name":"language"})"}));
  EXPECT_EQ(c.next(second_port), Value(List{0, R"({"lang":"fr","name":"language"})"}));

  // Stopping by the first window's full text removes nothing; by its base key
  // it removes that window's stream only.
  EXPECT_EQ(c.await("wire_stop_global_event_stream", c.text("remote,2")), Value(List{0, nullptr}));
  EXPECT_EQ(c.await("wire_stop_global_event_stream", c.text("remote")), Value(List{0, nullptr}));
  EXPECT_EQ(c.await("wire_main_change_theme", c.text("light")), Value(List{0, nullptr}));
  EXPECT_EQ(c.next(second_port), Value(List{0, R"({"dark":"light","name":"theme"})"}));
  EXPECT_TRUE(c.posts().take_all(remote_port).empty());
  // No broadcast reached "main", and no stream posted anything at its end.
  EXPECT_TRUE(c.posts().take_all(main_port).empty());
}

}  // namespace
