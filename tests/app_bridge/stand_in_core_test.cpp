// The bridge over a stand-in for the core library, built into this test
// program and found in its own dynamic symbols (dlopen(nullptr)). It is a
// stand-in because what it checks cannot be seen in the real library: how
// many times each synchronous record is released, and what happens when an
// operation's export is missing (the real library has them all). It exports
// the support functions and one operation, `wire_main_get_option_sync`,
// whose key picks the record it returns.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_bridge_fixture.h"
#include "models/generated_bridge/norvalis_impl.h"

namespace {

std::atomic<int> g_released{0};
std::atomic<bool> g_post_function_set{false};

void release_contents(WireValue& w) {
  if (w.kind == WIRE_VALUE_TEXT) std::free(w.as.text);
  if (w.kind == WIRE_VALUE_LIST) {
    for (uint64_t i = 0; i < w.len; ++i) release_contents(w.as.list[i]);
    std::free(w.as.list);
  }
  if (w.kind == WIRE_VALUE_BYTES) std::free(w.as.bytes);
}

}  // namespace

#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

STAND_IN_EXPORT void norvalis_set_post_function(WirePostFunction post) { g_post_function_set = post != nullptr; }

STAND_IN_EXPORT void free_WireSyncReturn(WireSyncReturn* value) {
  if (!value) return;
  ++g_released;
  release_contents(*value);
  std::free(value);
}

STAND_IN_EXPORT wire_uint_8_list* new_uint_8_list_0(int32_t len) {
  auto* r = static_cast<wire_uint_8_list*>(std::calloc(1, sizeof(wire_uint_8_list)));
  r->len = len;
  r->ptr = static_cast<uint8_t*>(std::calloc(len > 0 ? len : 1, 1));
  return r;
}

STAND_IN_EXPORT WireSyncReturn* wire_main_get_option_sync(wire_uint_8_list* key) {
  const std::string k(reinterpret_cast<const char*>(key->ptr), key->len);
  std::free(key->ptr);
  std::free(key);
  using List = bridge::Value::List;
  if (k == "fail") return app_bridge_test::wire_tree(List{"RESULT_ERROR: no such option", false});
  if (k == "fail without text") return app_bridge_test::wire_tree(List{7, false});
  if (k == "wrong kind") return app_bridge_test::wire_tree(List{7, true});
  if (k == "not a pair") return app_bridge_test::wire_tree(List{"a", true, 3});
  return app_bridge_test::wire_tree(List{"value of " + k, true});
}

namespace app_bridge_test {
namespace {

using namespace generated_bridge;

class AppBridgeStandInCore : public ::testing::Test {
 protected:
  void* self_ = ::dlopen(nullptr, RTLD_NOW);
  NorvalisImpl bind_{self_, this};
};

TEST_F(AppBridgeStandInCore, CreatingTheBridgeHandsOverThePostingFunction) { EXPECT_TRUE(g_post_function_set); }

TEST_F(AppBridgeStandInCore, EverySyncRecordIsReleasedOnce) {
  struct Case {
    std::string key;
    std::string value;  // the answer, or empty when it throws
    std::string code;
    std::string message;
  };
  for (const Case& c : {
           Case{"theme", "value of theme", "", ""},
           Case{"fail", "", kExecuteSync, "RESULT_ERROR: no such option"},
           Case{"fail without text", "", kExecuteSyncAbort, "a failed synchronous call gave no text: 7"},
           Case{"wrong kind", "", kExecuteSyncAbort, "expected a text but got 7"},
           Case{"not a pair", "", kExecuteSyncAbort, "a synchronous result is not [value, ok]: [\"a\", true, 3]"},
       }) {
    const int before = g_released;
    if (c.code.empty()) {
      EXPECT_EQ(bind_.mainGetOptionSync(c.key), c.value);
    } else {
      try {
        bind_.mainGetOptionSync(c.key);
        ADD_FAILURE() << c.key << ": no error";
      } catch (const BridgeError& e) {
        EXPECT_EQ(e.code(), c.code) << c.key;
        EXPECT_EQ(e.message(), c.message) << c.key;
        if (c.code == kExecuteSyncAbort) {
          ASSERT_TRUE(e.details().is<std::string>());
          EXPECT_TRUE(e.details().text().starts_with("in wire_main_get_option_sync\n")) << e.details().text();
        }
      }
    }
    EXPECT_EQ(g_released - before, 1) << c.key;
  }
}

TEST_F(AppBridgeStandInCore, MissingExportIsNoticedOnFirstCall) {
  // Asynchronous: raised at the call, before any reply port exists.
  EXPECT_THROW(bind_.mainGetOption("theme", [](BridgeResult<std::string>) { ADD_FAILURE() << "a reply came"; }),
               MissingExport);
  // Synchronous: EXECUTE_SYNC_ABORT, and nothing to release.
  const int before = g_released;
  try {
    bind_.mainGetAppNameSync();
    ADD_FAILURE() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.code(), kExecuteSyncAbort);
    EXPECT_NE(e.message().find("wire_main_get_app_name_sync"), std::string::npos) << e.message();
  }
  EXPECT_EQ(g_released, before);
  // Stream: the stream exists, listening to it raises.
  auto stream = bind_.startGlobalEventStream("main");
  EXPECT_THROW((void)stream.listen([](std::string) {}), MissingExport);
  // Arguments are not converted for a call that cannot be made: nothing of
  // theirs is left behind (the sanitizer build checks it); and the export
  // that exists still works.
  EXPECT_EQ(bind_.mainGetOptionSync("k"), "value of k");
}

}  // namespace
}  // namespace app_bridge_test
