// The first end-to-end road: a host server (`norvalis --server`) on an X
// server showing a known picture, set up with the program's own settings
// commands, and the core's client session in this process connecting to it
// by address on loopback: signed key exchange, login, decoded picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/legs/connect.h"
#include "client/core/session.h"
#include "host_session_test.h"
#include "session_window.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/account_caches.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/password_security.h"
#include "x11_picture.h"

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
using client::Session;

namespace {

constexpr std::uint32_t kWidth = 640, kHeight = 480;
// Quadrant colours, 0xRRGGBB: red, green, blue, grey.
constexpr std::uint32_t kColours[4] = {0xDC1E1E, 0x1EC81E, 0x1E1ED2, 0xC8C8C8};

using Window = e2etest::SessionWindow;

class ClientMilestone : public e2etest::HostSessionTest {
 protected:
  ClientMilestone() : HostSessionTest("640x480x24") {}
  void SetUp() override {
    if (!start_host(kPassword)) return;
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kWidth, kHeight, kColours));
  }

  std::string host_logs() const { return host_.logs(); }
  // The host key pinned in the client's record of the host's address.
  std::string pinned_host_key() const {
    return cfg::PeerConfig::load(host_.address()).options[client::HOST_KEY_OPTION];
  }
  std::string host_key() const {
    auto pk = host_.signing_public_key();
    return pk ? vexo_common::password_security::base64_encode(*pk) : "(no key in the host's configuration)";
  }

  Session connect(const std::string& password, Window& w) {
    return open_session({host_.address(), client::DEFAULT_CONN, password, false, {}, {}, ""}, w.handler());
  }

  static constexpr const char* kPassword = "Milestone-Pass-7";
};

}  // namespace

TEST_F(ClientMilestone, SignedLoginAndTheFirstDecodedPicture) {
  Window w;
  Session s = connect(kPassword, w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }))
      << w.dump() << host_logs();

  auto ready = w.last("connection_ready");
  ASSERT_TRUE(ready) << w.dump();
  EXPECT_EQ(ready->at("secure"), "true") << "the host's signed key exchange ran";
  EXPECT_EQ(ready->at("direct"), "true");
  // The host proved its long-term key in the exchange, and the first
  // connection pinned it for the address.
  EXPECT_EQ(pinned_host_key(), host_key());
  auto info = w.last("peer_info");
  ASSERT_TRUE(info) << w.dump() << host_logs();
  EXPECT_EQ(info->at("platform"), "Linux");
  auto displays = nlohmann::json::parse(info->at("displays").get<std::string>());
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].at("width"), static_cast<int>(kWidth));

  // As the session window does once it shows the peer: ask for display 0
  // and a fresh picture of it (again until one comes: a request sent while
  // the host still sets the session up may be dropped).
  const bool shown = e2etest::ask_until_picture(s, w, 20);
  ASSERT_TRUE(shown) << "no picture of display 0\n" << host_logs();
  std::optional<client::RgbaSlot> pic;
  s.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) { pic = slot; });
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->width, kWidth);
  ASSERT_EQ(pic->height, kHeight);
  for (int q = 0; q < 4; ++q) {
    const std::uint32_t x = (q % 2) * kWidth / 2 + kWidth / 4, y = (q / 2) * kHeight / 2 + kHeight / 4;
    const std::uint8_t* p = &pic->data[(static_cast<std::size_t>(y) * kWidth + x) * 4];
    const std::uint32_t c = kColours[q];
    EXPECT_NEAR(p[0], (c >> 16) & 0xFF, 24) << "quadrant " << q;
    EXPECT_NEAR(p[1], (c >> 8) & 0xFF, 24) << "quadrant " << q;
    EXPECT_NEAR(p[2], c & 0xFF, 24) << "quadrant " << q;
  }
  s.close_and_join();
}

TEST_F(ClientMilestone, WrongPasswordThenRememberedPassword) {
  Window w;
  Session s = connect("not-the-password", w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("msgbox"); })) << w.dump() << host_logs();
  auto box = w.last("msgbox");
  EXPECT_EQ(box->at("type"), "re-input-password") << w.dump();
  EXPECT_EQ(box->at("title"), "Wrong Password");
  // The user types the right one and asks to remember it.
  s.send(client::cmd::Login{"", "", kPassword, true});
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info"); })) << w.dump() << host_logs();
  s.close_and_join();

  // The next session logs in without a password being typed.
  Window again;
  Session s2 = connect("", again);
  ASSERT_TRUE(again.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }))
      << again.dump() << host_logs();
  EXPECT_TRUE(again.last("peer_info")) << again.dump() << host_logs();
  // Same host, same key: no warning.
  EXPECT_EQ(pinned_host_key(), host_key());
  auto msg = again.last("msgbox");
  if (msg) {
    EXPECT_NE(msg->at("type"), "input-password");
  }
  s2.close_and_join();
}

// The hash the account's personal address book keeps for the host logs in
// a session that has no password typed or saved, from the cache written
// under the signed-in account.
TEST_F(ClientMilestone, PersonalAddressBookHashLogsInWithNothingTyped) {
  Window w;
  Session s = connect("not-the-password", w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("msgbox"); })) << w.dump() << host_logs();
  s.send(client::cmd::Login{"", "", kPassword, true});
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info"); })) << w.dump() << host_logs();
  s.close_and_join();
  // Move the remembered hash from the peer's record into the cached book.
  cfg::PeerConfig rec = cfg::PeerConfig::load(host_.address());
  ASSERT_FALSE(rec.password.empty());
  const std::string hash = vexo_common::password_security::base64_encode(rec.password);
  rec.password.clear();
  rec.store(host_.address());
  cfg::LocalConfig::set_option("access_token", "token-1");
  cfg::Ab::store(R"({"access_token":"token-1","ab_entries":[{"name":"My address book","peers":[{"id":")" +
                 host_.address() + R"(","hash":")" + hash + R"("}]}]})");

  Window again;
  Session s2 = connect("", again);
  ASSERT_TRUE(again.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }))
      << again.dump() << host_logs();
  EXPECT_TRUE(again.last("peer_info")) << again.dump() << host_logs();
  s2.close_and_join();
  // A login by the book's hash keeps it in the recent peer's record.
  EXPECT_EQ(vexo_common::password_security::base64_encode(cfg::PeerConfig::load(host_.address()).password), hash);
}
