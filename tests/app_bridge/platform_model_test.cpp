// PlatformFFI against the built core library: the start-up sequence, the
// window's global event stream, the handlers of global events, reading
// frames, the device identity and opening the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "app_bridge_fixture.h"
#include "models/platform_model.h"

namespace app_bridge_test {
namespace {

using namespace app::models;
using generated_bridge::BridgeResult;
using generated_bridge::Unit;
using List = bridge::Value::List;

// Starts `ffi` for `app_type` and runs the main loop until its start-up ended.
void start(PlatformFFI& ffi, const std::string& app_type, WindowContext window = {}) {
  bool done = false;
  ffi.init(app_type, window, [&] { done = true; });
  ASSERT_TRUE(run_until([&] { return done; })) << "init of " << app_type << " never completed";
}

// Announces a theme change on every sub-window stream and waits for its
// reply; the events it pushed are delivered by then (posting order).
void change_theme(PlatformFFI& ffi, const std::string& dark) {
  std::optional<BridgeResult<Unit>> r;
  ffi.ffiBind().mainChangeTheme(dark, [&](BridgeResult<Unit> x) { r.emplace(std::move(x)); });
  ASSERT_TRUE(run_until([&] { return r.has_value(); }));
  ASSERT_TRUE(r->ok()) << r->error().what();
}

using AppBridgePlatformFFI = CoreTest;

TEST_F(AppBridgePlatformFFI, InitStartsTheBindingAndLogsNoMachineId) {
  LogLines log;
  PlatformFFI ffi;
  std::vector<EventMap> events;
  ffi.setEventCallback([&](const EventMap& e) { events.push_back(e); });
  start(ffi, "remote", WindowContext{false, 3});

  EXPECT_TRUE(ffi.hasFfiBind());
  EXPECT_FALSE(ffi.isMain());
  EXPECT_EQ(log.count_starting("initializing FFI remote"), 1);
  EXPECT_EQ(log.count_starting("initialize failed"), 0);
  const DeviceInfo device = read_device_info();
  EXPECT_EQ(log.count_starting("_appType:remote,info1-id:sha256:" + short_hash(device.id) +
                               ",info2-name:" + device.name + ",dir:"),
            1);
  // The machine identifier seals stored secrets: no line gives it away.
  if (device.id.size() >= 8) {
    EXPECT_FALSE(log.contains(device.id));
  }
  EXPECT_EQ(app_version(), PlatformFFI::getVersion());
  EXPECT_FALSE(PlatformFFI::getVersion().empty());

  // The window's stream is followed: an event nobody registered for reaches
  // the callback.
  change_theme(ffi, "dark");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "theme");
  EXPECT_EQ(events[0]["dark"], "dark");
}

TEST_F(AppBridgePlatformFFI, EachRemoteWindowHasItsOwnStream) {
  PlatformFFI window3, window4;
  int events3 = 0, events4 = 0;
  window3.setEventCallback([&](const EventMap&) { ++events3; });
  window4.setEventCallback([&](const EventMap&) { ++events4; });
  start(window3, "remote", WindowContext{false, 3});
  start(window4, "remote", WindowContext{false, 4});
  change_theme(window3, "dark");
  EXPECT_EQ(events3, 1);
  EXPECT_EQ(events4, 1);

  // Ending the stream "remote,4" in the core silences window 4 only.
  using StopFn = void (*)(int64_t, wire_uint_8_list*);
  auto stop = reinterpret_cast<StopFn>(::dlsym(core_, "wire_stop_global_event_stream"));
  ASSERT_NE(stop, nullptr);
  std::optional<BridgeResult<Unit>> stopped;
  auto alive = std::make_shared<int>(0);
  auto& platform = window3.ffiBind().platform();
  platform.run_async<generated_bridge::wire_type::Unit>(
      generated_bridge::Op::main_get_app_name, [&](BridgeResult<Unit> r) { stopped.emplace(std::move(r)); }, alive,
      [&](int64_t port) { stop(port, platform.api2wire_String("remote,4")); });
  ASSERT_TRUE(run_until([&] { return stopped.has_value(); }));
  change_theme(window3, "light");
  EXPECT_EQ(events3, 2);
  EXPECT_EQ(events4, 1);

  EXPECT_EQ(global_event_stream_type("remote", 3), "remote,3");
  EXPECT_EQ(global_event_stream_type("main", std::nullopt), "main");
  EXPECT_EQ(global_event_stream_type("file transfer", 7), "file transfer");
}

TEST_F(AppBridgePlatformFFI, GlobalEventsGoToHandlersOrTheCallback) {
  LogLines log;
  PlatformFFI ffi;
  start(ffi, "terminal");
  std::vector<std::string> seen;
  ffi.setEventCallback([&](const EventMap& e) { seen.push_back("callback " + e.dump()); });
  ffi.registerEventHandler("a", "first", [&](const EventMap& e) { seen.push_back("first " + e.dump()); });
  ffi.registerEventHandler("a", "second", [&](const EventMap&) { seen.push_back("second"); });
  ffi.registerEventHandler("fails", "t", [](const EventMap&) { throw std::runtime_error("handler broke"); });

  // Texts posted to the window's stream as the core posts them.
  const int64_t port = ffi.globalEventPort();
  ASSERT_NE(port, 0);
  for (const char* text : {"{}", R"({"name":"a","x":1})", "not json", "[1,2]", R"({"name":"fails"})",
                           R"({"name":"nobody"})", R"({"name":5})"})
    ASSERT_TRUE(post(port, List{0, text})) << text;
  ASSERT_TRUE(run_until([&] { return seen.size() == 5; }));
  drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"callback {}", R"(first {"name":"a","x":1})", "second",
                                            R"(callback {"name":"nobody"})", R"(callback {"name":5})"}))
      << "got " << seen.size();
  // The undecodable, the non-object and the failing handler are logged; the
  // events after each were still handled.
  EXPECT_EQ(log.count_starting("json.decode fail(): "), 3);
  EXPECT_TRUE(log.contains("json.decode fail(): handler broke"));
}

TEST_F(AppBridgePlatformFFI, NoFrameOfAnUnknownSession) {
  PlatformFFI ffi;
  EXPECT_FALSE(ffi.getRgba(SessionId::generate(), 0, 16).has_value()) << "unbound before init";
  EXPECT_THROW(ffi.ffiBind(), std::logic_error);
  start(ffi, "view camera");
  const auto id = SessionId::generate();
  EXPECT_EQ(ffi.getRgbaSize(id, 0), 0u);
  EXPECT_FALSE(ffi.getRgba(id, 0, 16).has_value());
  ffi.nextRgba(id, 0);
  EXPECT_FALSE(ffi.invokeMethod("anything"));
}

TEST(AppBridgeEventHandlers, RegistrationRules) {
  LogLines log;
  PlatformFFI ffi;
  std::vector<std::string> calls;
  auto handler = [&](std::string label) { return [&calls, label](const EventMap&) { calls.push_back(label); }; };
  const EventMap event = {{"name", "e"}};

  EXPECT_FALSE(ffi.tryHandle(event)) << "no handler map";
  EXPECT_TRUE(ffi.registerEventHandler("e", "t1", handler("t1")));
  EXPECT_TRUE(ffi.registerEventHandler("e", "t2", handler("t2")));
  EXPECT_FALSE(ffi.registerEventHandler("e", "t1", handler("t1 again"))) << "an existing tag stays";
  EXPECT_TRUE(ffi.registerEventHandler("e", "t1", handler("t1 replaced"), /*replace=*/true));
  EXPECT_TRUE(ffi.tryHandle(event));
  EXPECT_EQ(calls, (std::vector<std::string>{"t1 replaced", "t2"})) << "a replaced tag keeps its place";

  ffi.unregisterEventHandler("e", "t1");
  ffi.unregisterEventHandler("e", "unknown");
  ffi.unregisterEventHandler("unknown", "t2");
  calls.clear();
  EXPECT_TRUE(ffi.tryHandle(event));
  EXPECT_EQ(calls, std::vector<std::string>{"t2"});
  ffi.unregisterEventHandler("e", "t2");
  EXPECT_FALSE(ffi.tryHandle(event)) << "an empty handler map";
  EXPECT_FALSE(ffi.tryHandle(EventMap::object())) << "no name";

  // A handler that registers another while handling: the new one runs from
  // the next event on.
  ffi.registerEventHandler("grow", "a", [&](const EventMap&) {
    calls.push_back("a");
    ffi.registerEventHandler("grow", "b", handler("b"));
  });
  calls.clear();
  ffi.tryHandle({{"name", "grow"}});
  ffi.tryHandle({{"name", "grow"}});
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "a", "b"}));

  EXPECT_EQ(log.count_starting("registerEventHandler e t1"), 3);
  EXPECT_EQ(log.count_starting("unregisterEventHandler e unknown"), 1);
}

TEST(AppBridgeDevice, IdentityFromTheSystemFiles) {
  testsupport::TempDir dir("device-info");
  const auto machine_id = dir / "machine-id";
  const auto os_release = dir / "os-release";
  testsupport::write_file(os_release, "# comment\nNAME=\"Debian \\\"GNU\\\"/Linux\"\nID=debian\nVERSION_ID='12'\n");

  struct Case {
    std::optional<std::string> machine_id_file;
    bool os_release_present;
    DeviceInfo expected;
  };
  for (const Case& c : {
           Case{"0123456789abcdef0123456789abcdef\n", true, {"0123456789abcdef0123456789abcdef", "Debian \"GNU\"/Linux"}},
           Case{std::nullopt, true, {"debian", "Debian \"GNU\"/Linux"}},
           Case{"\n", true, {"debian", "Debian \"GNU\"/Linux"}},
           Case{std::nullopt, false, {"linux", "Linux"}},
       }) {
    std::filesystem::remove(machine_id);
    if (c.machine_id_file) testsupport::write_file(machine_id, *c.machine_id_file);
    const DeviceInfo info = read_device_info(
        machine_id.string(), {c.os_release_present ? os_release.string() : (dir / "missing").string()});
    EXPECT_EQ(info.id, c.expected.id);
    EXPECT_EQ(info.name, c.expected.name);
  }
  EXPECT_EQ(short_hash("abc"), "ba7816bf");  // SHA-256 of "abc"
}

TEST(AppBridgeCoreLibrary, OpensBesideTheProgramElseByName) {
  LogLines log;
  // lib/ beside the test program holds the built core (as the runner's).
  void* beside = open_core_library(executable_dir());
  ASSERT_NE(beside, nullptr);
  EXPECT_EQ(log.count_starting("Failed to load"), 0);

  // A file there that is no library: logged, and the bare name is loaded.
  testsupport::TempDir exe_dir("core-dir");
  std::filesystem::create_directories(exe_dir / "lib");
  testsupport::write_file(exe_dir / "lib/libnorvalis.so", "not a library");
  void* by_name = open_core_library(exe_dir.path().string());
  EXPECT_NE(by_name, nullptr);
  EXPECT_EQ(log.count_starting("Failed to load '" + (exe_dir / "lib/libnorvalis.so").string() + "': "), 1);
}

}  // namespace
}  // namespace app_bridge_test
