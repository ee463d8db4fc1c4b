// A new permanent password set through the main window's export reaches the
// real host server: a client logs in with it, and the old one is refused.
// This process is only a client of the built libnorvalis.so (dlopen).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "real_host.h"
#include "test_support.h"

using bridge_test::BridgeClient;
using bridge_test::Value;
using namespace std::chrono_literals;

namespace {

using View = std::vector<std::uint8_t>;
const View kViewNew{0x31, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
const View kViewOld{0x41, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x02};

class PermanentPasswordE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root";
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start(kOldPassword);
    ASSERT_TRUE(st) << st.error();
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    core_ = &BridgeClient::get();
  }
  void TearDown() override {
    if (!core_) return;
    for (const auto& v : {kViewNew, kViewOld}) core_->await("wire_session_close", core_->bytes(v));
  }

  // Adds a view of the host with `password` and starts it; returns the
  // first "peer_info" (logged in) or password or error "msgbox" (refused), with
  // the events seen so far for the failure message.
  nlohmann::json login(const View& v, const std::string& password, std::string& seen) {
    auto r = core_->sync("wire_session_add_sync", core_->bytes(v), core_->text(host_.address()), false, false, false,
                         false, false, core_->text(""), false, core_->text(password), false,
                         static_cast<wire_uint_8_list*>(nullptr), core_->text(""));
    EXPECT_TRUE(r.ok);
    const auto port = core_->new_port();
    core_->call("wire_session_start", port, core_->bytes(v), core_->text(host_.address()));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      Value m;
      try {
        m = core_->next(port, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      } catch (const std::runtime_error&) {
        break;
      }
      seen += bridge::describe(m) + "\n";
      const auto& item = m.list().at(1).list();
      if (item.at(0).as<int32_t>() != 0 || item.at(1).text() == "close") continue;
      auto e = nlohmann::json::parse(item.at(1).text());
      const auto name = e.value("name", "");
      const auto type = e.value("type", "");
      if (name == "peer_info") return e;
      if (name == "msgbox" && (type.find("password") != std::string::npos || type.find("error") != std::string::npos))
        return e;
    }
    return nlohmann::json::object();
  }

  static constexpr const char* kOldPassword = "Old-Permanent-1";
  static constexpr const char* kNewPassword = "New-Permanent-2";
  e2etest::RealHost host_{"320x240x24"};
  testsupport::TempDir client_home_{"nv-e2e-permanent"};
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  BridgeClient* core_ = nullptr;
};

TEST_F(PermanentPasswordE2e, NewPasswordLogsInAndTheOldOneIsRefused) {
  const Value set = core_->await("wire_main_set_permanent_password_with_result", core_->text(kNewPassword));
  ASSERT_EQ(set, Value(Value::List{int32_t{0}, true})) << bridge::describe(set) << host_.logs();

  // The old password first: after a login the client keeps the password
  // for the peer and would use it again.
  std::string seen;
  auto e = login(kViewOld, kOldPassword, seen);
  EXPECT_EQ(e.value("name", ""), "msgbox") << seen;
  EXPECT_EQ(e.value("type", ""), "re-input-password") << seen;

  // The refused view is closed, as the window does when the user cancels.
  core_->await("wire_session_close", core_->bytes(kViewOld));
  seen.clear();
  e = login(kViewNew, kNewPassword, seen);
  EXPECT_EQ(e.value("name", ""), "peer_info") << seen << host_.logs();
}

}  // namespace
