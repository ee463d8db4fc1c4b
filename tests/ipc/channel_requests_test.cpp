// Configuration requests against a host server in a second process, the
// main-channel handler's answers, and the fallbacks when no server runs.
#include <signal.h>

#include <atomic>
#include <thread>

#include "channel_test_util.h"
#include "host_services_double.h"
#include "ipc/client_requests.h"
#include "ipc/server.h"

namespace ipctest {
namespace {

class ChannelRequestsTest : public ChannelTest {
 protected:
  void start_host(std::vector<std::string> options = {}) {
    host_home_ = child_home();
    host_ = serve_in_child("", host_home_->path(), std::move(options));
  }
  // Sends `request` on `conn` and returns the next answer.
  std::optional<Data> ask(IpcConnection& conn, Data request) {
    EXPECT_TRUE(run(conn.send(request)));
    auto answer = run(conn.next_timeout(5000));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : std::nullopt;
  }

  std::unique_ptr<testsupport::TempDir> host_home_;
  std::unique_ptr<testsupport::Child> host_;
};

TEST_F(ChannelRequestsTest, ConfigurationRoundTripsThroughHostServer) {
  start_host({"server-opt=1"});
  const std::string local_id = cfg::Config::get_id();

  auto options = ipc::get_options();
  EXPECT_EQ(options["server-opt"], "1");
  EXPECT_EQ(cfg::Config::get_option("server-opt"), "1") << "the answer is copied locally";

  ASSERT_TRUE(ipc::set_option("client-opt", "2"));
  cfg::Config::set_options({});
  EXPECT_EQ(ipc::get_options()["client-opt"], "2");
  ASSERT_TRUE(ipc::set_option("client-opt", ""));
  EXPECT_EQ(ipc::get_options().count("client-opt"), 0u);

  // The host server's ID wins over the local one.
  // (Writes are not answered: the read on the same connection comes after.)
  {
    Conn conn = run(ipc::connect(1000, ""));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(run(conn->send_config("id", "host-" + local_id)));
    auto answer = ask(*conn, data::Config{"id", std::nullopt});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Data(data::Config{"id", "host-" + local_id}));
  }
  EXPECT_EQ(ipc::get_id(), "host-" + local_id);
  EXPECT_EQ(cfg::Config::get_id(), "host-" + local_id);

  ASSERT_TRUE(ipc::set_unlock_pin(" 1234 ", false));
  EXPECT_TRUE(testsupport::wait_until(
      [] { return ipc::get_config("unlock-pin").value_or(std::nullopt) == std::optional<std::string>("1234"); }));
  EXPECT_EQ(cfg::Config::get_unlock_pin(), "1234");

  // The password is not readable; a change is confirmed and its stored form
  // copied here.
  EXPECT_EQ(ipc::get_config("permanent-password").value_or("x"), std::nullopt);
  EXPECT_EQ(ipc::get_config("no-such-name").value_or("x"), std::nullopt);
  EXPECT_EQ(ipc::get_config("permanent-password-set").value_or(std::nullopt), std::optional<std::string>("N"));
  ASSERT_TRUE(ipc::change_permanent_password("Str0ng-secret"));
  EXPECT_EQ(ipc::get_config("permanent-password-set").value_or(std::nullopt), std::optional<std::string>("Y"));
  auto [storage, salt] = cfg::Config::get_permanent_password_storage();
  EXPECT_EQ(ipc::get_config("permanent-password-storage-and-salt").value_or(std::nullopt),
            std::optional<std::string>(storage + "\n" + salt));
  EXPECT_FALSE(storage.empty());

  ASSERT_TRUE(run(ipc::set_socks_async({"socks5://127.0.0.1:1080", "user", "pass"})));
  cfg::Config::set_socks(std::nullopt);
  std::optional<cfg::Socks5Server> socks;
  EXPECT_TRUE(testsupport::wait_until([&] { return (socks = run(ipc::get_socks_async())).has_value(); }));
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->proxy, "socks5://127.0.0.1:1080");
  EXPECT_EQ(socks->password, "pass");
  EXPECT_EQ(cfg::Config::get_socks(), socks) << "the answer is copied locally";

  // Close ends the host server with status 255.
  Conn conn = run(ipc::connect(1000, ""));
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(run(conn->send(Data{data::Close{}})));
  EXPECT_EQ(host_->wait().exit_code, 255);
}

// The return connection of a switch of sides asks the host server whether its
// code is genuine: yes only for that peer and code, and a consuming question
// uses the code up.
TEST_F(ChannelRequestsTest, SwitchSidesCodeIsConfirmedByTheHostServer) {
  using ipc::SwitchUuidAction;
  const std::string code = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  EXPECT_FALSE(run(ipc::verify_switch_sides_uuid("peer", code, SwitchUuidAction::Check))) << "no host server";
  start_host({"switch-sides-code=peer/" + code});
  EXPECT_FALSE(run(ipc::verify_switch_sides_uuid("other", code, SwitchUuidAction::Check)));
  EXPECT_FALSE(run(ipc::verify_switch_sides_uuid("peer", "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f1", SwitchUuidAction::Check)));
  EXPECT_TRUE(run(ipc::verify_switch_sides_uuid("peer", code, SwitchUuidAction::Check)));
  EXPECT_TRUE(run(ipc::verify_switch_sides_uuid("peer", code, SwitchUuidAction::Consume)));
  EXPECT_FALSE(run(ipc::verify_switch_sides_uuid("peer", code, SwitchUuidAction::Consume)));
  EXPECT_FALSE(run(ipc::verify_switch_sides_uuid("peer", code, SwitchUuidAction::Check)));
}

TEST_F(ChannelRequestsTest, HandlerAnswersAndDropsAsSpecified) {
  start_host();
  Conn conn = run(ipc::connect(1000, ""));
  ASSERT_TRUE(conn) << conn.error();
  auto id = ask(*conn, data::Config{"id", std::nullopt});
  ASSERT_TRUE(id);
  const auto host_id = std::get<data::Config>(*id).value;

  // Each request that is dropped or not answered is followed by one that is:
  // the answer that arrives must be the second one's.
  struct Case {
    std::string what;
    Data silent;
  };
  const Case silent[] = {
      {"a message of another channel", data::ChatMessage{"hi"}},
      {"an empty id write", data::Config{"id", std::string()}},
      {"a write of an unknown name", data::Config{"nonsense", std::string("1")}},
      {"a count with content", data::VideoConnCount{5}},
      {"a key pair with content", data::ConfirmedKey{std::pair(ipc::Bytes{1}, ipc::Bytes{2})}},
      {"install options", data::InstallOption{std::pair(std::string("a"), std::string("b"))}},
      {"a switch-sides answer", data::SwitchSidesUuid{"peer", "x", ipc::SwitchUuidAction::Check, true}},
      {"an unknown screen-cast operation", data::WaylandScreencastRestoreToken{"k", "drop"}},
      {"a rendezvous server test", data::TestRendezvousServer{}},
      {"a deployment notice", data::Deployed{}},
      {"a hardware codec check", data::CheckHwcodec{}},
      {"a hardware codec configuration", data::HwCodecConfig{std::string("{}")}},
  };
  for (const auto& c : silent) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run(conn->send(c.silent)));
    auto answer = ask(*conn, data::Config{"id", std::nullopt});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Data(data::Config{"id", host_id}));
  }

  struct Exchange {
    std::string what;
    Data request;
    Data answer;
  };
  const Exchange exchanges[] = {
      {"video connections", data::VideoConnCount{}, data::VideoConnCount{0}},
      {"terminal sessions", data::TerminalSessionCount{7}, data::TerminalSessionCount{0}},
      {"online state", data::OnlineStatus{}, data::OnlineStatus{std::pair(std::int64_t{0}, false)}},
      {"unconfirmed key", data::ConfirmedKey{}, data::ConfirmedKey{}},
      {"switch code that is no UUID", data::SwitchSidesUuid{"peer", "not-a-uuid", ipc::SwitchUuidAction::Consume, {}},
       data::SwitchSidesUuid{"peer", "not-a-uuid", ipc::SwitchUuidAction::Consume, false}},
      {"unset token without a portal session", data::WaylandScreencastRestoreToken{"k", "get"},
       data::WaylandScreencastRestoreToken{"k", ""}},
      {"proxy settings unset", data::Socks{}, data::Socks{}},
      {"options acknowledged", data::Options{std::unordered_map<std::string, std::string>{{"x", "1"}}},
       data::Options{}},
      {"click time", data::ClickTime{5}, data::ClickTime{0}},
      {"mouse move time", data::MouseMoveTime{5}, data::MouseMoveTime{0}},
      {"NAT type not tested yet", data::NatType{}, data::NatType{0}},
      {"remote permission changes", data::ControlPermissionsRemoteModify{},
       data::ControlPermissionsRemoteModify{std::nullopt}},
      {"proxy and WebSocket settings", data::SocksWs{},
       data::SocksWs{std::pair(std::optional<ipc::Socks5Server>(), std::string())}},
      {"no hardware codec configuration", data::HwCodecConfig{}, data::HwCodecConfig{}},
      {"trusted devices without their service", data::TrustedDeviceManagement{ipc::trusted_device::List{}},
       data::TrustedDeviceResponse{ipc::TrustedDeviceReply(std::string("Trusted devices are not available"))}},
  };
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.what);
    auto answer = ask(*conn, e.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, e.answer) << answer->debug_text();
  }

  // The stored password and salt: nothing stored yet, so a line feed and the salt.
  auto salt = ask(*conn, data::Config{"salt", std::nullopt});
  auto storage = ask(*conn, data::Config{"permanent-password-storage-and-salt", std::nullopt});
  ASSERT_TRUE(salt && storage);
  EXPECT_EQ(*std::get<data::Config>(*storage).value, "\n" + *std::get<data::Config>(*salt).value);

  // A switch-sides request is answered with a fresh UUID.
  auto code = ask(*conn, data::SwitchSidesRequest{"peer"});
  ASSERT_TRUE(code);
  EXPECT_EQ(std::get<data::SwitchSidesRequest>(*code).value.size(), 36u);

  // A sync answers both records; the main one carries the host's ID.
  auto sync = ask(*conn, data::SyncConfig{});
  ASSERT_TRUE(sync);
  auto* records = std::get_if<data::SyncConfig>(&*sync);
  ASSERT_TRUE(records && records->value);
  EXPECT_EQ((*records->value)->first.id, *host_id);
  EXPECT_EQ((*records->value)->second.options.at("x"), "1");
}

// A value the settings commands refuse is refused on the channel too, one
// option or a whole map, whoever sends it: the sender is told why, and
// nothing of the change is stored. A value stored earlier that the map
// carries again unchanged holds up nothing.
TEST_F(ChannelRequestsTest, AnOptionTheSettingsCommandsRefuseIsAnsweredAndNotStored) {
  start_host({"direct-access-port=21119", "approve-mode=sometimes"});
  Conn conn = run(ipc::connect(1000, ""));
  ASSERT_TRUE(conn) << conn.error();
  using Map = std::unordered_map<std::string, std::string>;
  auto now = ask(*conn, data::Options{});
  ASSERT_TRUE(now);
  Map stored = std::get<data::Options>(*now).value.value_or(Map{});
  EXPECT_EQ(stored["approve-mode"], "sometimes");
  struct Case {
    std::string what;
    Data request;
    std::string said;  // the start of the refusal
  } cases[] = {
      {"a switch", data::Config{"option:direct-server", std::string("yes")},
       "The option \"direct-server\" takes Y or N (an empty value removes it), not \"yes\"; it was not changed."},
      {"a port", data::Config{"option:direct-access-port", std::string("0")},
       "The option \"direct-access-port\" takes a whole number from 1 to 65535"},
      {"a map with one refused value", data::Options{Map{{"preset-note", "n"}, {"verification-method", "both"}}},
       "The option \"verification-method\" takes one of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = ask(*conn, c.request);
    ASSERT_TRUE(answer);
    auto* refused = std::get_if<data::SecurityConfigError>(&*answer);
    ASSERT_TRUE(refused) << answer->debug_text();
    EXPECT_EQ(refused->value.rfind(c.said, 0), 0u) << refused->value;
  }
  // The commands' own request says the same.
  auto st = ipc::set_option("direct-server", "yes");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("The option \"direct-server\" takes Y or N", 0), 0u) << st.error();
  now = ask(*conn, data::Options{});
  ASSERT_TRUE(now);
  EXPECT_EQ(std::get<data::Options>(*now).value, std::optional<Map>(stored)) << now->debug_text();

  // The value stored earlier, sent back with a change that is taken.
  stored["direct-server"] = "Y";
  auto taken = ask(*conn, data::Options{stored});
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, Data(data::Options{})) << taken->debug_text();
  now = ask(*conn, data::Options{});
  ASSERT_TRUE(now);
  EXPECT_EQ(std::get<data::Options>(*now).value, std::optional<Map>(stored)) << now->debug_text();
}

// The language an administrator sets ("--option lang de") is the user's own
// setting, stored with the local options where every window reads it, not
// a server option; an open connection manager is told at once.
TEST_F(ChannelRequestsTest, TheLanguageOptionIsTheLocalSettingAndReachesTheConnectionManager) {
  auto cm = run(ipc::new_listener("_cm"));
  ASSERT_TRUE(cm) << cm.error();
  start_host();
  ASSERT_TRUE(ipc::set_option("lang", "de"));
  Conn told = run(vexo_common::async_util::run_with_timeout(30000, cm->accept()));
  ASSERT_TRUE(told) << told.error();
  auto message = run(told->next_timeout(5000));
  ASSERT_TRUE(message && *message) << (message ? "nothing came" : message.error());
  EXPECT_EQ(**message, Data(data::Language{"de"})) << (*message)->debug_text();
  EXPECT_EQ(ipc::get_options().count("lang"), 0u) << "stored as a server option";
  std::string local;
  for (const auto& f : stdfs::recursive_directory_iterator(host_home_->path()))
    if (f.path().filename().string().ends_with("_local.toml")) local = testsupport::read_file(f.path());
  EXPECT_TRUE(local.find("lang = 'de'") != std::string::npos || local.find("lang = \"de\"") != std::string::npos)
      << local;
}

TEST_F(ChannelRequestsTest, FallbacksWithoutHostServer) {
  const std::string local_id = cfg::Config::get_id();
  cfg::Config::set_option("local-opt", "1");

  EXPECT_FALSE(ipc::get_config("id"));
  EXPECT_EQ(ipc::get_id(), local_id);
  EXPECT_EQ(ipc::get_options()["local-opt"], "1");
  EXPECT_EQ(run(ipc::get_socks_async()), std::nullopt);

  // The host server owns the options: one option is refused without it
  // (a change written beside a server that does not answer yet would be
  // lost), and nothing is stored here. A whole map changing how logins are
  // checked is refused too.
  for (const char* key : {"other-opt", "2fa"}) {
    auto refused = ipc::set_option(key, "2");
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().rfind("The host server cannot be reached; the option was not changed", 0), 0u)
        << refused.error();
    EXPECT_EQ(cfg::Config::get_option(key), "") << key;
  }
  auto map = cfg::Config::get_options();
  map["2fa"] = "secret";
  auto refused = ipc::set_options(map);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The host is unavailable; authentication settings were not changed");
  EXPECT_EQ(cfg::Config::get_option("2fa"), "");

  EXPECT_FALSE(ipc::change_permanent_password("Str0ng-secret"));
  EXPECT_EQ(cfg::Config::get_permanent_password_storage().first, "");
}

// A host server that takes longer than a read to store a change of how
// logins are checked (its disk busy) still has it confirmed and kept.
TEST_F(ChannelRequestsTest, ASlowlyStoredAuthenticationChangeIsConfirmed) {
  auto listener = run(ipc::new_listener(""));
  ASSERT_TRUE(listener) << listener.error();
  auto map = cfg::Config::get_options();
  map["2fa"] = "secret";
  vexo_common::Status changed;
  std::thread asker([&] { changed = ipc::set_options(map); });
  Conn conn = run(listener->accept());
  ASSERT_TRUE(conn) << conn.error();
  auto request = run(conn->next_timeout(5000));
  ASSERT_TRUE(request && *request) << request.error();
  ASSERT_TRUE(std::holds_alternative<data::Options>(**request));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the store's fdatasync on a busy disk
  EXPECT_TRUE(run(conn->send(Data{data::Options{std::nullopt}})));
  asker.join();
  EXPECT_TRUE(changed) << changed.error();
  EXPECT_EQ(cfg::Config::get_option("2fa"), "secret");
}

// The password change and the trusted-device requests count only the answer
// that confirms exactly what was asked; every other answer is a refusal.
TEST_F(ChannelRequestsTest, PasswordAndTrustedDeviceAnswersAreReadStrictly) {
  auto listener = run(ipc::new_listener(""));
  ASSERT_TRUE(listener) << listener.error();
  // Takes the next request on a new connection and answers it.
  const auto answer_next = [&](Data answer) {
    Conn conn = run(listener->accept());
    ASSERT_TRUE(conn) << conn.error();
    auto request = run(conn->next_timeout(5000));
    ASSERT_TRUE(request && *request);
    EXPECT_TRUE(run(conn->send(answer)));
  };

  struct PasswordCase {
    const char* name;
    std::optional<std::string> value;
    bool stored;
  };
  for (const PasswordCase& c : {PasswordCase{"permanent-password", "Y", true}, {"permanent-password", "Y \n", true},
                                {"permanent-password", "y", false}, {"permanent-password", "Yes", false},
                                {"permanent-password", "N", false}, {"permanent-password", std::nullopt, false},
                                {"permanent-password-set", "Y", false}}) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value.value_or("(none)"));
    std::optional<vexo_common::Result<bool>> stored;
    std::thread asker([&] { stored = ipc::set_permanent_password("Str0ng-secret"); });
    answer_next(data::Config{c.name, c.value});
    // A confirmed change asks for the stored form next; none is answered.
    if (c.stored) answer_next(data::Config{"permanent-password-storage-and-salt", std::nullopt});
    asker.join();
    ASSERT_TRUE(stored && *stored) << (stored ? stored->error() : "");
    EXPECT_EQ(**stored, c.stored);
  }

  namespace td = ipc::trusted_device;
  const auto reply = [](ipc::TrustedDeviceReply r) { return Data(data::TrustedDeviceResponse{std::move(r)}); };
  const Data devices = reply(ipc::TrustedDeviceResult{td::Devices{"[]"}});
  const Data done = reply(ipc::TrustedDeviceResult{td::Done{}});
  const std::string invalid = "Invalid trusted-device management response";
  struct DeviceCase {
    const char* name;
    ipc::TrustedDeviceAction request;
    Data answer;
    std::optional<std::string> text;  // the result, or the error below
    std::string error;
  };
  const DeviceCase cases[] = {
      {"list answered with devices", td::List{}, devices, "[]", ""},
      {"list answered done", td::List{}, done, std::nullopt, invalid},
      {"clear answered with devices", td::Clear{}, devices, std::nullopt, invalid},
      {"clear answered done", td::Clear{}, done, "", ""},
      {"remove refused", td::Remove{}, reply(std::string("Select at least one trusted device")), std::nullopt,
       "Select at least one trusted device"},
      {"renew answered otherwise", td::Renew{}, Data(data::Options{}), std::nullopt,
       "The host did not confirm the trusted-device operation"},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<vexo_common::Result<std::string>> result;
    std::thread asker([&] {
      asio::io_context own;
      result = vexo_common::async_util::block_on(own, ipc::trusted_device_request(c.request));
    });
    answer_next(c.answer);
    asker.join();
    ASSERT_TRUE(result);
    if (c.text) {
      ASSERT_TRUE(*result) << result->error();
      EXPECT_EQ(**result, *c.text);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error(), c.error);
    }
  }
}

TEST_F(ChannelRequestsTest, RendezvousTestGoesToHostServerElseRunsLocally) {
  std::atomic<int> local{0};
  ipc::start_rendezvous_test_thread([&] { ++local; });
  EXPECT_TRUE(testsupport::wait_until([&] { return local == 1; })) << "no host server: the local test runs";

  // With a host server listening, the request goes to it instead.
  auto listener = run(ipc::new_listener(""));
  ASSERT_TRUE(listener) << listener.error();
  ipc::start_rendezvous_test_thread([&] { ++local; });
  Conn conn = run(listener->accept());
  ASSERT_TRUE(conn) << conn.error();
  auto request = run(conn->next_timeout(5000));
  ASSERT_TRUE(request && *request) << request.error();
  EXPECT_TRUE(std::holds_alternative<data::TestRendezvousServer>(**request));
  EXPECT_EQ(local, 1);
}

// The asker's reading of each answer a host may give to a trusted-device
// action: the result the action asked for, a refusal, an answer to another
// action, another message, or a hang-up without any answer.
TEST_F(ChannelRequestsTest, TrustedDeviceAnswersAreCheckedAgainstTheAction) {
  namespace td = ipc::trusted_device;
  using Reply = std::optional<Data>;  // none: the host hangs up
  auto response = [](ipc::TrustedDeviceReply r) { return Reply(data::TrustedDeviceResponse{std::move(r)}); };
  const std::string invalid = "Invalid trusted-device management response";
  const std::string unconfirmed = "The host did not confirm the trusted-device operation";
  struct Case {
    ipc::TrustedDeviceAction action;
    Reply reply;
    std::string want;  // the list text, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {td::List{}, response(ipc::TrustedDeviceResult(td::Devices{"[{\"id\":1}]"})), "[{\"id\":1}]", true},
      {td::Clear{}, response(ipc::TrustedDeviceResult(td::Done{})), "", true},
      {td::Renew{{}}, response(std::string("Trusted devices are configured to never expire")),
       "Trusted devices are configured to never expire", false},
      {td::List{}, response(ipc::TrustedDeviceResult(td::Done{})), invalid, false},
      {td::Remove{{}}, response(ipc::TrustedDeviceResult(td::Devices{"[]"})), invalid, false},
      {td::Clear{}, Reply(data::Close{}), unconfirmed, false},
      {td::List{}, std::nullopt, unconfirmed, false},
  };
  auto listener = run(ipc::new_listener(""));
  ASSERT_TRUE(listener) << listener.error();
  for (const Case& c : cases) {
    const Data asked = data::TrustedDeviceManagement{c.action};
    SCOPED_TRACE(asked.to_json());
    vexo_common::Result<std::string> got = vexo_common::Err("not asked");
    std::thread asker([&] {
      asio::io_context io;
      got = vexo_common::async_util::block_on(io, ipc::trusted_device_request(c.action));
    });
    {
      Conn conn = run(listener->accept());
      ASSERT_TRUE(conn) << conn.error();
      auto request = run(conn->next_timeout(5000));
      ASSERT_TRUE(request && *request) << (request ? "not a message" : request.error());
      EXPECT_EQ(**request, asked);
      if (c.reply) {
        EXPECT_TRUE(run(conn->send(*c.reply)));
      }
    }
    asker.join();
    ASSERT_EQ(got.ok(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
}

TEST_F(ChannelRequestsTest, UnlockPinLength) {
  struct Case {
    std::string pin;
    std::string error;   // validation error, or empty when it passes
    std::string stored;  // what is stored locally when it passes
  };
  const Case cases[] = {
      {"abc", "Requires at least 4 characters", ""},
      {std::string(129, '7'), "No more than 128 characters", ""},
      {"\u00e9\u00e9\u00e9\u00e9", "", "\u00e9\u00e9\u00e9\u00e9"},
      {std::string(128, '7'), "", std::string(128, '7')},
      {" \t12345\u3000", "", "12345"},
      {" \u00a0 ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    cfg::Config::set_unlock_pin("before");
    auto st = ipc::set_unlock_pin(c.pin, false);
    ASSERT_FALSE(st) << "there is no host server to confirm it";
    if (!c.error.empty()) {
      EXPECT_EQ(st.error(), c.error);
      EXPECT_EQ(cfg::Config::get_unlock_pin(), "before");
    } else {
      EXPECT_EQ(cfg::Config::get_unlock_pin(), c.stored);
    }
  }
  ipc::set_translator([](std::string_view key) { return "T:" + std::string(key); });
  EXPECT_EQ(ipc::set_unlock_pin("12", true).error(), "T:Requires at least {4} characters");
  ipc::set_translator({});
}

}  // namespace
}  // namespace ipctest

namespace ipctest {
namespace {

// The status and notification requests, answered by the main channel's
// handler of a host server in this process, and without any host server.
TEST_F(ChannelRequestsTest, StatusRequestsWithAndWithoutHostServer) {
  const std::string main_path = cfg::Config::ipc_path("");
  cfg::Config::set_option("allow-websocket", "local");
  // No host server: notifications fail, reads fall back or fail.
  EXPECT_FALSE(run(ipc::send_deployed()));
  EXPECT_FALSE(ipc::send_controlling_session_count_blocking(1));
  auto [socks, allow_ws] = run(ipc::get_socks_ws());
  EXPECT_EQ(socks, std::nullopt);
  EXPECT_EQ(allow_ws, "local");
  auto count = run(ipc::terminal_session_count());
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().rfind("Failed to connect to terminal ipc at " + main_path + ": ", 0), 0u) << count.error();
  std::optional<std::string> stored;
  EXPECT_FALSE(ipc::get_hwcodec_config_from_server([&](std::string j) { stored = j; }));
  cfg::Config::set_option("enable-hwcodec", "N");
  EXPECT_TRUE(ipc::get_hwcodec_config_from_server([&](std::string j) { stored = j; })) << "nothing is asked";
  cfg::Config::set_option("enable-hwcodec", "");
  EXPECT_EQ(stored, std::nullopt);

  struct Host final : testsupport::HostServicesDouble {
    std::atomic<int> deployed{0};
    std::uint64_t terminal_session_count() override { return 2; }
    std::optional<std::string> get_hwcodec_config_json() override { return "{\"signature\":7}"; }
    void clear_not_deployed() override { ++deployed; }
  };
  auto services = std::make_shared<Host>();
  std::atomic<int>& deployed = services->deployed;
  ipc::set_host_services(services);
  {
    InProcessServer host("");
    ASSERT_TRUE(testsupport::wait_until([&] { return run(ipc::is_server_alive("")); }));
    EXPECT_TRUE(run(ipc::send_deployed()));
    EXPECT_TRUE(testsupport::wait_until([&] { return deployed == 1; }));
    EXPECT_TRUE(ipc::send_controlling_session_count_blocking(3));
    auto answered = run(ipc::terminal_session_count());
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, 2u);
    cfg::Config::set_option("allow-websocket", "Y");
    auto [host_socks, host_ws] = run(ipc::get_socks_ws());
    EXPECT_EQ(host_socks, std::nullopt);
    EXPECT_EQ(host_ws, "Y");
    ASSERT_TRUE(ipc::get_hwcodec_config_from_server([&](std::string j) { stored = j; }));
    EXPECT_EQ(stored, "{\"signature\":7}");
  }
  ipc::set_host_services(nullptr);
}

}  // namespace
}  // namespace ipctest
