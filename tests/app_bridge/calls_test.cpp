// The three kinds of call through the built core library: replies on the
// main loop, synchronous results and their release, argument records, and
// streams from start to cancel.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "app_bridge_fixture.h"
#include "models/generated_bridge/norvalis_impl.h"

namespace app_bridge_test {
namespace {

using namespace generated_bridge;
using bridge::describe;
using List = Value::List;

class AppBridgeCalls : public CoreTest {
 protected:
  NorvalisImpl bind_{core_, this};
  NorvalisPlatform& platform() { return bind_.platform(); }

  // The value of an asynchronous call, waiting on the main loop.
  template <class T, class Start>
  BridgeResult<T> await(Start start) {
    std::optional<BridgeResult<T>> result;
    start([&](BridgeResult<T> r) { result.emplace(std::move(r)); });
    EXPECT_TRUE(run_until([&] { return result.has_value(); })) << "no reply";
    return result.value_or(BridgeError("TEST", "no reply"));
  }

  // Calls a synchronous export with records made here (the export takes
  // them over), as the generated methods do.
  template <class R, class... Records>
  sync_t<R> sync_with(Op op, Records... records) {
    using Fn = WireSyncReturn* (*)(Records...);
    return platform().run_sync<R>(op, [&] { return platform().wire().bind<Fn>(op)(records...); });
  }

  // Changes the theme; its reply comes after the change's events (ports
  // deliver in posting order).
  void change_theme(const std::string& dark) {
    ASSERT_TRUE(await<Unit>([&](auto done) { bind_.mainChangeTheme(dark, done); }).ok());
  }
};

TEST_F(AppBridgeCalls, OptionSetAsynchronouslyIsReadBackSynchronously) {
  const std::string value = "Zürich ☃";
  auto set = await<Unit>([&](auto done) { bind_.mainSetOption("app-bridge-test", value, done); });
  ASSERT_TRUE(set.ok()) << set.error().what();
  EXPECT_EQ(bind_.mainGetOptionSync("app-bridge-test"), value);
  EXPECT_EQ(bind_.mainGetOptionSync("never-set-option"), "");
  auto async_read = await<std::string>([&](auto done) { bind_.mainGetOption("app-bridge-test", done); });
  EXPECT_EQ(async_read.value(), value);
}

TEST_F(AppBridgeCalls, AsyncReplyArrivesLaterOnTheMainLoop) {
  const auto main_thread = std::this_thread::get_id();
  std::optional<BridgeResult<std::string>> name;
  std::thread::id replied_on;
  bind_.mainGetAppName([&](BridgeResult<std::string> r) {
    replied_on = std::this_thread::get_id();
    name.emplace(std::move(r));
  });
  EXPECT_FALSE(name.has_value()) << "the reply ran inside the call";
  ASSERT_TRUE(run_until([&] { return name.has_value(); }));
  EXPECT_EQ(replied_on, main_thread);
  ASSERT_TRUE(name->ok());
  EXPECT_FALSE(name->value().empty());

  // An operation that returns an error reaches the callback as RESULT_ERROR.
  auto removed = await<Unit>([&](auto done) { bind_.mainRemoveTrustedDevices("{}", done); });
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code(), kResultError);
  EXPECT_EQ(removed.error().message(), "expected a JSON array of trusted-device IDs");
  EXPECT_THROW(removed.value(), BridgeError);
}

TEST_F(AppBridgeCalls, FailingSyncCallRaisesExecuteSync) {
  // A session id of 15 bytes: the core fails the call and returns its
  // record with the flag false. (The generated methods always send 16.) The
  // record is released exactly once: the sanitizer build checks that.
  auto* id = platform().api2wire_uint_8_list(std::vector<uint8_t>(15, 7));
  try {
    sync_with<wire_type::Text>(Op::session_get_audit_guid, id);
    FAIL() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.code(), kExecuteSync);
    EXPECT_EQ(e.message(), "PANIC_ERROR: invalid uuid slice");
    EXPECT_TRUE(e.details().is_null());
  }
  // The bridge goes on working after it.
  EXPECT_EQ(bind_.mainGetOptionSync("never-set-option"), "");
}

TEST_F(AppBridgeCalls, ConvertersMakeTheRecordsTheCoreReads) {
  auto bytes = [](const wire_uint_8_list* r) { return std::string(reinterpret_cast<const char*>(r->ptr), r->len); };

  struct TextCase {
    std::string text;
  };
  for (const TextCase& c : {TextCase{""}, TextCase{"theme"}, TextCase{"Zürich ☃"}}) {
    wire_uint_8_list* r = platform().api2wire_String(c.text);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->len, static_cast<int32_t>(c.text.size())) << c.text;
    EXPECT_EQ(bytes(r), c.text);
    EXPECT_EQ(sync_with<wire_type::Text>(Op::main_get_option_sync, r), "") << "the core read " << c.text;
  }

  EXPECT_EQ(platform().api2wire_opt_String(std::nullopt), nullptr);
  wire_uint_8_list* empty = platform().api2wire_opt_String(std::string());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->len, 0);
  EXPECT_EQ(sync_with<wire_type::Text>(Op::main_get_option_sync, empty), "");

  const auto id = SessionId::parse("00112233-4455-6677-8899-aabbccddeeff").value();
  wire_uint_8_list* uuid = platform().api2wire_Uuid(id);
  ASSERT_EQ(uuid->len, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(uuid->ptr[i], 0x11 * i) << i;
  // The core takes it as a session id (another length fails the call).
  EXPECT_EQ(sync_with<wire_type::Text>(Op::session_get_audit_guid, uuid), "");

  wire_int_32_list* ints = platform().api2wire_int_32_list(std::vector<int32_t>{1, -2, 3});
  ASSERT_EQ(ints->len, 3);
  EXPECT_EQ(ints->ptr[1], -2);
  // Handed to an export that takes it over.
  EXPECT_NO_THROW(sync_with<wire_type::Text>(Op::session_add_existed_sync, platform().api2wire_String("12345"),
                                             platform().api2wire_Uuid(id), ints, false));

  // A list of texts, stored and read back.
  const std::vector<std::string> favs = {"123456789", "", "peer ü"};
  wire_StringList* list = platform().api2wire_StringList(favs);
  ASSERT_EQ(list->len, 3);
  EXPECT_EQ(bytes(list->ptr[2]), "peer ü");
  EXPECT_EQ(list->ptr[1]->len, 0);
  std::optional<BridgeResult<Unit>> stored;
  using StoreFn = void (*)(int64_t, wire_StringList*);
  auto alive = std::make_shared<int>(0);
  platform().run_async<wire_type::Unit>(
      Op::main_store_fav, [&](BridgeResult<Unit> r) { stored.emplace(std::move(r)); }, alive,
      [&](int64_t port) { platform().wire().bind<StoreFn>(Op::main_store_fav)(port, list); });
  ASSERT_TRUE(run_until([&] { return stored.has_value(); }));
  ASSERT_TRUE(stored->ok());
  auto read = await<std::vector<std::string>>([&](auto done) { bind_.mainGetFav(done); });
  EXPECT_EQ(read.value(), favs);
}

TEST_F(AppBridgeCalls, CancelledStreamClosesItsPort) {
  std::vector<std::string> events;
  auto sub = bind_.startGlobalEventStream("file transfer").listen([&](std::string e) { events.push_back(e); });
  const int64_t port = sub.port();
  ASSERT_TRUE(sub.active());
  EXPECT_TRUE(host::PortRuntime::instance().is_open(port));

  // The stream is registered once started: the first change reaches it.
  ASSERT_NO_FATAL_FAILURE(change_theme("dark"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"dark":"dark","name":"theme"})");

  sub.cancel();
  EXPECT_FALSE(sub.active());
  EXPECT_FALSE(host::PortRuntime::instance().is_open(port));
  ASSERT_NO_FATAL_FAILURE(change_theme("light"));
  EXPECT_EQ(events.size(), 1u) << "an item reached a cancelled stream";

  // Started again, the stream has a port of its own, which the core now
  // posts to in place of the old one.
  std::vector<std::string> later;
  auto again = bind_.startGlobalEventStream("file transfer").listen([&](std::string e) { later.push_back(e); });
  EXPECT_NE(again.port(), port);
  ASSERT_NO_FATAL_FAILURE(change_theme("dark"));
  EXPECT_EQ(later.size(), 1u);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(AppBridgeCalls, StreamMessagesEndOrFailTheStream) {
  // The core's messages, posted here: items, an item of the wrong kind,
  // an unknown action, then the end.
  std::vector<std::string> items, errors;
  int done = 0;
  auto alive = std::make_shared<int>(0);
  BridgeStream<std::string> stream("test_stream", [](int64_t) {}, &_wire2api_String, alive);
  auto sub = stream.listen([&](std::string s) { items.push_back(s); },
                           [&](const BridgeError& e) { errors.push_back(e.code() + " " + e.message()); },
                           [&] { ++done; });
  const int64_t port = sub.port();
  ASSERT_TRUE(post(port, List{0, "a"}));
  ASSERT_TRUE(post(port, List{0, 7}));
  ASSERT_TRUE(post(port, List{9}));
  ASSERT_TRUE(post(port, List{0, "b"}));
  ASSERT_TRUE(post(port, List{2}));
  ASSERT_TRUE(run_until([&] { return done == 1; }));
  drain();
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "DECODE_ERROR expected a text but got 7");
  EXPECT_EQ(errors[1], "DECODE_ERROR unexpected reply [9]");
  EXPECT_FALSE(sub.active());
  EXPECT_FALSE(post(port, List{0, "late"})) << "the port of an ended stream took a post";

  // An error reply ends the stream.
  errors.clear();
  auto failing = stream.listen([&](std::string s) { items.push_back(s); },
                               [&](const BridgeError& e) { errors.push_back(e.code() + " " + e.message()); });
  ASSERT_TRUE(post(failing.port(), List{1, "RESULT_ERROR", "boom", nullptr}));
  ASSERT_TRUE(run_until([&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], "RESULT_ERROR boom");
  EXPECT_FALSE(failing.active());
  EXPECT_FALSE(host::PortRuntime::instance().is_open(failing.port()));
}

TEST_F(AppBridgeCalls, AsyncReplyOfAnotherShapeFailsTheCall) {
  // Replies posted here in place of the core's.
  struct Case {
    Value reply;
    std::string code;  // empty: the call succeeds
  };
  auto alive = std::make_shared<int>(0);
  for (const Case& c : {Case{List{0, "fine"}, ""}, Case{List{1, "PANIC_ERROR", "it broke", nullptr}, kPanicError},
                        Case{List{2}, kDecodeError}, Case{List{5, 1}, kDecodeError}, Case{List{0, 5}, kDecodeError},
                        Case{"not a list", kDecodeError}}) {
    std::optional<BridgeResult<std::string>> result;
    int64_t port = 0;
    platform().run_async<wire_type::Text>(
        Op::main_get_app_name, [&](BridgeResult<std::string> r) { result.emplace(std::move(r)); }, alive,
        [&](int64_t p) { port = p; });
    ASSERT_TRUE(post(port, c.reply));
    ASSERT_TRUE(run_until([&] { return result.has_value(); })) << describe(c.reply);
    if (c.code.empty()) {
      EXPECT_EQ(result->value(), "fine");
    } else {
      ASSERT_FALSE(result->ok()) << describe(c.reply);
      EXPECT_EQ(result->error().code(), c.code) << describe(c.reply);
    }
    EXPECT_FALSE(host::PortRuntime::instance().is_open(port)) << "a reply port outlived its reply";
  }
}

TEST_F(AppBridgeCalls, ReplyForADestroyedBridgeObjectIsDropped) {
  // A bridge object's replies carry its lifetime: once it is gone (its
  // window closed), the reply is taken off its port and dropped unheard.
  auto alive = std::make_shared<int>(0);
  bool ran = false;
  int64_t port = 0;
  using Fn = void (*)(int64_t);
  platform().run_async<wire_type::Text>(
      Op::main_get_app_name, [&](BridgeResult<std::string>) { ran = true; }, alive, [&](int64_t p) {
        port = p;
        platform().wire().bind<Fn>(Op::main_get_app_name)(p);
      });
  alive.reset();
  ASSERT_TRUE(run_until([&] { return !host::PortRuntime::instance().is_open(port); })) << "no reply";
  EXPECT_FALSE(ran);
}

TEST_F(AppBridgeCalls, OneBridgeObjectPerEngine) {
  EXPECT_THROW(NorvalisImpl(core_, this), std::logic_error);
  int other_engine = 0;
  NorvalisImpl second(core_, &other_engine);  // another engine shares the core and its ports
  EXPECT_EQ(second.mainGetOptionSync("never-set-option"), "");
  {
    int third_engine = 0;
    // A library without the posting export: creating fails and leaves the
    // engine free to try again.
    void* self = ::dlopen(nullptr, RTLD_NOW);
    EXPECT_THROW(NorvalisImpl(self, &third_engine), MissingExport);
    NorvalisImpl again(core_, &third_engine);
    EXPECT_EQ(again.owner(), &third_engine);
  }
}

TEST_F(AppBridgeCalls, NoFrameForAnUnknownSession) {
  const auto id = SessionId::generate();
  EXPECT_EQ(bind_.sessionGetRgbaSize(id, 0), 0u);
  bind_.sessionNextRgba(id, 0);
  EXPECT_EQ(bind_.sessionGetToggleOptionSync(id, "show-remote-cursor"), false);
  EXPECT_FALSE(bind_.sessionGetReverseMouseWheelSync(id).has_value());
}

}  // namespace
}  // namespace app_bridge_test
