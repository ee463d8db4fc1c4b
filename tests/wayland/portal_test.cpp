// The screen-cast portal exchange against the scripted portal on a private
// session bus (the real portals cannot be driven here: portal-wlr has no
// RemoteDesktop and GNOME's waits for a click), plus the decoders of what a
// portal sends.
#include "scrap/wayland/portal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config_test_fixture.h"
#include "dbus_fixture.h"
#include "scrap/wayland/server_process.h"
#include "scripted_portal.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace portal = scrap::wayland::portal;
using portal::PwStreamInfo;
using testsupport::PortalScript;
using testsupport::ScriptedPortal;
using vexo_common::config::LocalConfig;

// Turns GVariant text into a value of the given type. The parser's floating reference is sunk, so
// the caller owns one reference and must unref it. Text that does not parse marks the test as
// failed and gives null.
GVariant* parse(const char* type, const std::string& text) {
  GError* e = nullptr;
  GVariant* v = g_variant_parse(G_VARIANT_TYPE(type), text.c_str(), nullptr, nullptr, &e);
  if (!v) {
    ADD_FAILURE() << text << ": " << e->message;
    g_error_free(e);
    return nullptr;
  }
  return g_variant_ref_sink(v);
}

// The leading colon goes and the dot becomes an underscore, so ":1.42" gives the path element
// "1_42". D-Bus allows only letters, digits and underscores in a path element, which is why the
// token with a dash is refused.
TEST(PortalRequestPath, UniqueNameAndTokenMakeTheObjectPath) {
  auto p = portal::request_path_for(":1.42", "u3");
  ASSERT_TRUE(std::holds_alternative<std::string>(p));
  EXPECT_EQ(std::get<std::string>(p), "/org/freedesktop/portal/desktop/request/1_42/u3");
  auto bad = portal::request_path_for(":1.42", "no-dash");
  ASSERT_TRUE(std::holds_alternative<portal::DbusError>(bad));
  EXPECT_EQ(std::get<portal::DbusError>(bad).message, "Failed to construct portal request path");
}

// A wanted entry reads node, source type, size, position: {2, 0, {800, 600}, {0, 0}} is node 2
// that gave neither a source type nor a position. In that same row the dropped entry does carry a
// position, yet the flag stays false: an entry without a size must not raise it.
TEST(PortalStreams, EntriesDecodeOrAreSkippedOneByOne) {
  struct Case {
    const char* text;
    std::vector<PwStreamInfo> want;
    bool positions_seen;
  } cases[] = {
      {"[(uint32 7, {'size': <(1920, 1080)>, 'position': <(1920, 0)>, 'source_type': <uint32 1>})]",
       {{7, 1, {1920, 1080}, {1920, 0}}}, true},
      // No "size": that entry goes, the next stays; no source type gives 0.
      {"[(uint32 1, {'position': <(0, 0)>}), (uint32 2, {'size': <(800, 600)>})]", {{2, 0, {800, 600}, {0, 0}}}, false},
      // Three integers are not a position, and the flag stays as it was.
      {"[(uint32 3, {'size': <(800, 600)>, 'position': <(1, 2, 3)>})]", {{3, 0, {800, 600}, {0, 0}}}, false},
      // A size that is not two numbers is (0, 0); a source type that is not a number drops the entry.
      {"[(uint32 4, {'size': <'big'>}), (uint32 5, {'size': <(1, 2)>, 'source_type': <'x'>})]",
       {{4, 0, {0, 0}, {0, 0}}}, false},
  };
  for (const auto& c : cases) {
    // The flag is process-wide and a decoded position raises it, so without this the first row's
    // true would show in the rows after it.
    portal::STREAM_POSITIONS_SEEN().store(false);
    GVariant* v = parse("a(ua{sv})", c.text);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(portal::parse_streams(v), c.want) << c.text;
    EXPECT_EQ(portal::STREAM_POSITIONS_SEEN().load(), c.positions_seen) << c.text;
    g_variant_unref(v);
  }
  portal::STREAM_POSITIONS_SEEN().store(false);
}

TEST(PortalResponse, DecodesCodeAndResultsAndRefusesOtherShapes) {
  GVariant* good = parse("(ua{sv})", "(uint32 0, {'session_handle': <'/s/1'>, 'restore_token': <'secret'>})");
  auto r = portal::read_response_args(good);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->response, 0u);
  EXPECT_EQ(r->results.size(), 2u);
  // The token is a standing grant to the screen: never in a log line.
  EXPECT_EQ(r->debug_string().find("secret"), std::string::npos);
  // Only the token is hidden; the other results stay readable in the log text.
  EXPECT_NE(r->debug_string().find("/s/1"), std::string::npos);
  g_variant_unref(good);
  // A signed code, results that are no dictionary, and a tuple with one member: all are valid
  // GVariants, but none has the type "(ua{sv})".
  for (const char* text : {"(int32 0, @a{sv} {})", "(uint32 0, 'x')", "(uint32 0,)"}) {
    // Parsed without an expected type, so the text decides its own. The helper above would insist
    // on a type and keep these shapes from reaching the decoder.
    GVariant* v = g_variant_ref_sink(g_variant_parse(nullptr, text, nullptr, nullptr, nullptr));
    ASSERT_NE(v, nullptr) << text;
    EXPECT_FALSE(portal::read_response_args(v).ok()) << text;
    g_variant_unref(v);
  }
}

// Runs whole portal requests against a scripted portal on a bus of its own for each test. A test
// picks the kind of session with host_server, starts a portal with its script, makes the request,
// then reads the portal's call log through methods() or args_of().
class PortalSessionTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    ASSERT_TRUE(bus_->ok());
    bus_env_ = std::make_unique<testsupport::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    // The silence test lowers this process-wide budget to 5, so it is set here and put back in
    // TearDown.
    portal::set_wait_passes_for_tests(1800);
    portal::STREAM_POSITIONS_SEEN().store(false);
    // A running host server is the default, which gives ScreenCast-only sessions; tests of the
    // RemoteDesktop kind switch it off before their request.
    host_server(true);
  }
  void TearDown() override {
    portal_.reset();
    bus_env_.reset();
    scrap::wayland::SERVER_PROCESS_PROBE().store(0);
    portal::set_wait_passes_for_tests(1800);
    ConfigTest::TearDown();
    vexo_common::config::reset_local_config_for_tests();
  }
  // Whether a host server process runs decides the kind of session.
  static void host_server(bool running) { scrap::wayland::SERVER_PROCESS_PROBE().store(running ? 1 : 2); }
  void start_portal(PortalScript script) {
    portal_ = std::make_unique<ScriptedPortal>(bus_->address(), std::move(script));
    ASSERT_TRUE(portal_->ok());
  }
  // The method names the portal was called with, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    // A logged call is the method's full name, a space and its arguments. A call without a space
    // is kept whole, as find then gives npos.
    for (const auto& c : portal_->calls()) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }

  // Held by pointer so that a test can destroy the bus in the middle of a request.
  std::unique_ptr<dbustest::PrivateBus> bus_ = std::make_unique<dbustest::PrivateBus>();
  std::unique_ptr<testsupport::ScopedEnv> bus_env_;
  std::unique_ptr<ScriptedPortal> portal_;
};

TEST_F(PortalSessionTest, ScreenCastOnlyWithAHostServerKeepsAndOffersTheRestoreToken) {
  PortalScript script;
  script.restore_token = "token-A";
  script.streams =
      "[(uint32 41, {'size': <(1920, 1080)>, 'position': <(0, 0)>}), (uint32 42, {'size': <(1280, 1024)>, "
      "'position': <(1920, 0)>, 'source_type': <uint32 1>})]";
  start_portal(script);

  auto s = portal::request_portal_session(false);
  ASSERT_TRUE(s.ok()) << s.error();
  const auto& session = **s;
  ASSERT_EQ(session.streams.size(), 2u);
  EXPECT_EQ(session.streams[1], (PwStreamInfo{42, 1, {1280, 1024}, {1920, 0}}));
  EXPECT_TRUE(session.restore_token_supported);
  EXPECT_NE(session.conn, nullptr);
  struct stat st {};
  // A successful fstat shows that the descriptor is really open, not merely a number that is not
  // negative.
  EXPECT_EQ(::fstat(session.fd, &st), 0);
  EXPECT_NE(session.session_handle.find("/org/freedesktop/portal/desktop/session/"), std::string::npos);
  EXPECT_TRUE(portal::STREAM_POSITIONS_SEEN().load());
  // The whole log is compared, so an extra call, a missing one or a change of order fails here.
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.ScreenCast.CreateSession",
                                      "org.freedesktop.portal.ScreenCast.SelectSources",
                                      "org.freedesktop.portal.ScreenCast.Start",
                                      "org.freedesktop.portal.ScreenCast.OpenPipeWireRemote"}));
  // First grant: persist until revoked, no token to offer yet.
  const std::string first = portal_->args_of("SelectSources").at(0);
  EXPECT_NE(first.find("'persist_mode': <uint32 2>"), std::string::npos) << first;
  EXPECT_EQ(first.find("restore_token"), std::string::npos) << first;
  EXPECT_NE(first.find("'multiple': <true>"), std::string::npos) << first;
  // In the ScreenCast interface source type 1 is a monitor, so windows are not offered.
  EXPECT_NE(first.find("'types': <uint32 1>"), std::string::npos) << first;
  EXPECT_EQ(LocalConfig::get_option("wayland-restore-token"), "token-A");

  // The next request, after a restart, offers it again.
  restart();
  vexo_common::config::reset_local_config_for_tests();
  ASSERT_TRUE(portal::request_portal_session(false).ok());
  // The log holds both requests: index 0 is the first grant, index 1 the one made after the
  // restart.
  const std::string second = portal_->args_of("SelectSources").at(1);
  EXPECT_NE(second.find("'restore_token': <'token-A'>"), std::string::npos) << second;
}

// Restore tokens came with version 4 of the ScreenCast interface. The script sends one all the
// same, to show that a version 3 portal's token is not stored.
TEST_F(PortalSessionTest, VersionThreePortalsNeitherPersistNorStoreATokenAndCursorFollowsTheModes) {
  PortalScript script;
  script.version = 3;
  script.restore_token = "ignored";
  // The modes are a bit mask in which 2 is the embedded cursor, the one the request with `true`
  // asks for.
  script.cursor_modes = "uint32 2";
  start_portal(script);
  auto s = portal::request_portal_session(true);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE((*s)->restore_token_supported);
  const std::string args = portal_->args_of("SelectSources").at(0);
  EXPECT_EQ(args.find("persist_mode"), std::string::npos) << args;
  EXPECT_EQ(args.find("restore_token"), std::string::npos) << args;
  EXPECT_NE(args.find("'cursor_mode': <uint32 2>"), std::string::npos) << args;
  EXPECT_EQ(LocalConfig::get_option("wayland-restore-token"), "");

  // Modes without the embedded cursor, or an answer of the wrong type: no cursor mode is asked for.
  for (const char* modes : {"uint32 1", "'two'"}) {
    script.cursor_modes = modes;
    // Changes the answers of the running portal, whose log goes on growing; the newest
    // SelectSources is therefore taken with back().
    portal_->set_script(script);
    ASSERT_TRUE(portal::request_portal_session(true).ok());
    const std::string later = portal_->args_of("SelectSources").back();
    EXPECT_EQ(later.find("cursor_mode"), std::string::npos) << modes;
  }
  // The script still answers with the string 'two'. The getter reports that as an error, while the
  // request in the last pass succeeded: a failed look at the cursor modes does not end a request.
  EXPECT_TRUE(std::holds_alternative<portal::DbusError>(portal::get_available_cursor_modes()));
}

TEST_F(PortalSessionTest, WithoutAHostServerTheSessionIsARemoteDesktopOne) {
  host_server(false);
  start_portal({});
  auto s = portal::request_portal_session(false);
  ASSERT_TRUE(s.ok()) << s.error();
  // CreateSession, SelectDevices and Start go to RemoteDesktop, while the sources and the PipeWire
  // remote are still asked of ScreenCast.
  EXPECT_EQ(methods(), (std::vector<std::string>{
                           "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.RemoteDesktop.CreateSession",
                           "org.freedesktop.portal.RemoteDesktop.SelectDevices",
                           "org.freedesktop.portal.ScreenCast.SelectSources",
                           "org.freedesktop.portal.RemoteDesktop.Start",
                           "org.freedesktop.portal.ScreenCast.OpenPipeWireRemote"}));
  // 7 is 1 + 2 + 4: keyboard, pointer and touchscreen.
  EXPECT_NE(portal_->args_of("SelectDevices").at(0).find("'types': <uint32 7>"), std::string::npos);
  const std::string sources = portal_->args_of("SelectSources").at(0);
  EXPECT_EQ(sources.find("persist_mode"), std::string::npos) << sources;
  EXPECT_EQ(sources.find("multiple"), std::string::npos) << sources;
}

// Each row changes one thing in a default script. Response code 1 reads as declined, 2 as ended,
// and another code such as 5 is passed on as a number. A list whose one entry lacks a size decodes
// to nothing and so gives the same text as no streams at all.
TEST_F(PortalSessionTest, EachFailureHasItsStageText) {
  struct Case {
    const char* name;
    bool host_server;
    std::function<void(PortalScript&)> script;
    std::string want;  // the whole text, or its start when it ends in '*'
  } cases[] = {
      {"cancelled at start", true, [](PortalScript& s) { s.codes["Start"] = 1; }, "wl-stage:start:declined:"},
      {"cancelled at sources", true, [](PortalScript& s) { s.codes["SelectSources"] = 1; },
       "wl-stage:select-sources:declined:"},
      {"ended otherwise", true, [](PortalScript& s) { s.codes["CreateSession"] = 2; }, "wl-stage:create-session:ended:"},
      {"unknown code", true, [](PortalScript& s) { s.codes["Start"] = 5; }, "wl-stage:start:portal-error:5"},
      {"no remote desktop", false, [](PortalScript& s) { s.remote_desktop = false; },
       "wl-stage:create-session:unsupported:org.freedesktop.DBus.Error.UnknownInterface: No such interface "
       "\"org.freedesktop.portal.RemoteDesktop\""},
      {"no streams", true, [](PortalScript& s) { s.streams.clear(); }, "wl-stage:streams:empty:"},
      {"only undecodable streams", true, [](PortalScript& s) { s.streams = "[(uint32 1, {'position': <(0, 0)>})]"; },
       "wl-stage:streams:empty:"},
      {"no handle", true, [](PortalScript& s) { s.results["CreateSession"] = "@a{sv} {}"; },
       "wl-stage:create-session:internal:Failed to obtain session_handle from response: *"},
      {"handle not text", true, [](PortalScript& s) { s.results["CreateSession"] = "{'session_handle': <7>}"; },
       "wl-stage:create-session:internal:Failed to convert session_handle to string."},
      {"remote refused", true,
       [](PortalScript& s) { s.errors["OpenPipeWireRemote"] = "org.freedesktop.DBus.Error.AccessDenied"; },
       "wl-stage:open-pipewire-remote:dbus:org.freedesktop.DBus.Error.AccessDenied: refused by the script"},
      {"devices refused", false, [](PortalScript& s) { s.errors["SelectDevices"] = "org.freedesktop.DBus.Error.AccessDenied"; },
       "wl-stage:select-devices:dbus:org.freedesktop.DBus.Error.AccessDenied: refused by the script"},
  };
  start_portal({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_server(c.host_server);
    PortalScript script;
    c.script(script);
    // Replaces the script as a whole, so a failure set by one row does not carry over to the next.
    portal_->set_script(script);
    auto s = portal::request_portal_session(false);
    ASSERT_FALSE(s.ok());
    if (c.want.back() == '*') {
      // Finding the text at position 0 means it starts with it; the substr takes off the '*'
      // marker.
      EXPECT_EQ(s.error().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << s.error();
    } else {
      EXPECT_EQ(s.error(), c.want);
    }
  }
}

TEST_F(PortalSessionTest, SilenceRunsOutTheBudgetAtTheStepThatWasWaiting) {
  PortalScript script;
  // CreateSession is still answered, so the budget runs out at the second step and the error has
  // to name that one.
  script.silent.insert("SelectSources");
  start_portal(script);
  portal::set_wait_passes_for_tests(5);
  auto s = portal::request_portal_session(false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "wl-stage:select-sources:no-response:");
}

TEST_F(PortalSessionTest, NoPortalOnTheBusAndALostBusAreDbusFailures) {
  // The bus runs but no portal has been started on it. The failure is told under create-session,
  // although the exchange opens with a property read.
  auto none = portal::request_portal_session(false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("wl-stage:create-session:dbus:org.freedesktop.DBus.Error.ServiceUnknown", 0), 0u)
      << none.error();

  // The bus goes away while the portal's dialog is open.
  PortalScript script;
  script.silent.insert("Start");
  start_portal(script);
  // The request blocks this thread until it fails, so the bus has to be taken away from another
  // one.
  std::thread killer([&] {
    // Waits until Start is in the log; a bus lost sooner would fail at an earlier stage than the
    // one checked below.
    testsupport::wait_until([&] { return !portal_->args_of("Start").empty(); }, std::chrono::seconds(30));
    bus_.reset();
  });
  auto lost = portal::request_portal_session(false);
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  killer.join();
  ASSERT_FALSE(lost.ok());
  // GLib words a lost connection by where it noticed the loss ("Failed to
  // read/write data, disconnected from D-Bus?" or "The connection is
  // closed"); what matters is the stage and that it is a D-Bus failure.
  EXPECT_EQ(lost.error().rfind("wl-stage:start:dbus:org.freedesktop.DBus.Error.Failed: ", 0), 0u) << lost.error();
}

// The host server runs as the program's file, "norvalis --server", though
// the application's name is written "NorValis".
TEST(ServerProcessProbe, FindsTheHostServerByTheProgramsFileName) {
  scrap::wayland::SERVER_PROCESS_PROBE().store(0);
  // exec -a sets the process's argument zero, so a plain sleep shows up in the process list as
  // "norvalis --server".
  testsupport::Child server({"/bin/bash", "-c", "exec -a 'norvalis --server' sleep 60"});
  // Probed afresh until the child shows in the process list.
  EXPECT_TRUE(testsupport::wait_until([] {
    // 0 means not probed yet. The probe keeps its answer, so without this a first look made before
    // the child's exec would stay a "no" for good.
    scrap::wayland::SERVER_PROCESS_PROBE().store(0);
    return scrap::wayland::is_server_process_running();
  }));
  EXPECT_EQ(scrap::wayland::SERVER_PROCESS_PROBE().load(), 1);
  // Otherwise later tests in this process would be told of a host server that has gone.
  scrap::wayland::SERVER_PROCESS_PROBE().store(0);
}

}  // namespace
