// The connection-manager window's operations through the exports of
// libnorvalis.so: wire_cm_init starts the "_cm" server inside the library,
// this test plays the host server's connection on that real socket and sees
// what the owner's answers (accept, refuse, chat, permissions) send it.
// Run it with a private /run and /tmp (privrun.sh): the socket lies there.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "bridge_client.h"
#include "ipc/channel.h"
#include "cm_host_peer.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using ipc::Data;
using nlohmann::json;
using vexo_common::async_util::block_on;
namespace data = ipc::data;

const Value kNull{};
Value ok(Value v = {}) { return Value(Value::List{Value(int32_t{0}), std::move(v)}); }

using cmtest::HostPeer;

class CmExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_EQ(core.await("wire_cm_init"), ok());
    ASSERT_TRUE(testsupport::wait_until([] {
      return std::filesystem::exists(vexo_common::config::Config::ipc_path("_cm"));
    })) << vexo_common::config::Config::ipc_path("_cm");
  }
  // A host connection that reported the login of `id` and is listed.
  std::unique_ptr<HostPeer> logged_in(std::int32_t id, const std::string& name) {
    auto peer = std::make_unique<HostPeer>();
    EXPECT_TRUE(testsupport::wait_until([&] { return peer->connect(); }));
    const std::int64_t before = clients_length();
    data::Login login;
    login.id = id;
    login.peer_id = "peer" + std::to_string(id);
    login.name = name;
    login.keyboard = true;
    peer->send(login);
    EXPECT_TRUE(testsupport::wait_until([&] { return clients_length() > before; }));
    return peer;
  }
  std::int64_t clients_length() {
    Value v = core.await("wire_cm_get_clients_length");
    return v.list()[1].as<int64_t>();
  }
  json clients() { return json::parse(core.await("wire_cm_get_clients_state").list()[1].text()); }

  BridgeClient& core = BridgeClient::get();
  testsupport::TempDir home_{"nv-cm-exports"};
  testsupport::ScopedEnv env_home_{"HOME", home_.path().string()};
};

TEST_F(CmExportsTest, AcceptChatPermissionsAndRefuse) {
  EXPECT_EQ(core.await("wire_cm_get_click_time"), ok(0.0));
  EXPECT_EQ(core.await("wire_cm_check_clients_length", uint64_t{0}), ok());
  auto alice = logged_in(7, "Alice");
  auto bob = logged_in(8, "Bob");
  EXPECT_EQ(core.await("wire_cm_check_clients_length", uint64_t{2}), ok()) << "null when the count matches";
  const Value changed = core.await("wire_cm_check_clients_length", uint64_t{1});
  ASSERT_TRUE(changed.list()[1].is<std::string>());
  EXPECT_EQ(json::parse(changed.list()[1].text()).size(), 2u);

  // Accept: the host hears Authorize and the list shows the client authorised.
  EXPECT_EQ(core.await("wire_cm_login_res", int32_t{7}, true), ok());
  auto auth = alice->next();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(std::holds_alternative<data::Authorize>(*auth));
  for (const auto& c : clients())
    EXPECT_EQ(c["authorized"], c["id"] == 7) << c;

  EXPECT_EQ(core.await("wire_cm_send_chat", int32_t{7}, core.text("hello")), ok());
  auto chat = alice->next();
  ASSERT_TRUE(chat);
  EXPECT_EQ(*chat, Data(data::ChatMessage{"hello"}));
  EXPECT_EQ(core.await("wire_cm_switch_permission", int32_t{7}, core.text("clipboard"), false), ok());
  auto perm = alice->next();
  ASSERT_TRUE(perm);
  EXPECT_EQ(*perm, Data(data::SwitchPermission{"clipboard", false}));
  EXPECT_EQ(core.await("wire_cm_handle_incoming_voice_call", int32_t{7}, false), ok());
  auto voice = alice->next();
  ASSERT_TRUE(voice);
  EXPECT_EQ(*voice, Data(data::VoiceCallResponse{false}));

  // Refuse: the host hears Close; the record stays until the host ends.
  EXPECT_EQ(core.await("wire_cm_login_res", int32_t{8}, false), ok());
  auto close = bob->next();
  ASSERT_TRUE(close);
  EXPECT_TRUE(std::holds_alternative<data::Close>(*close));

  // Unknown connections: success, nothing sent anywhere.
  EXPECT_EQ(core.await("wire_cm_login_res", int32_t{99}, true), ok());
  EXPECT_EQ(core.await("wire_cm_send_chat", int32_t{99}, core.text("x")), ok());
  EXPECT_FALSE(alice->next(200)) << "a message for another connection reached this one";

  EXPECT_EQ(core.await("wire_cm_remove_disconnected_connection", int32_t{8}), ok());
  EXPECT_EQ(clients_length(), 1);
}

TEST_F(CmExportsTest, HostValuesWithoutAHostServerAreEmpty) {
  EXPECT_EQ(core.await("wire_cm_get_config", core.text("voice-call-input")), ok(Value("")));
  EXPECT_EQ(core.await("wire_get_voice_call_input_device", true), ok(Value("")));
  EXPECT_EQ(core.await("wire_get_voice_call_input_device", false), ok(Value("")));
  EXPECT_EQ(core.await("wire_set_voice_call_input_device", false, core.text("Mic 1")), ok());
  EXPECT_EQ(core.await("wire_get_voice_call_input_device", false), ok(Value("Mic 1")));
}

}  // namespace
