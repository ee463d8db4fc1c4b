// The account caches through the exports, as the UI calls them: a saved text
// loads back normalised, a missing or broken cache answers the empty record,
// and a long text is stored off the bridge worker. The test holds the cache's
// own lock file to see where a store waits.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bridge_client.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;

class MainCachesExportsTest : public ::testing::Test {
 protected:
  BridgeClient& core = BridgeClient::get();

  template <class... A>
  Value ok_value(const char* name, A... args) {
    Value reply = core.await(name, args...);
    EXPECT_TRUE(reply.is<Value::List>() && reply.list().size() == 2 && reply.list()[0] == Value(int32_t{0})) << name;
    return reply.is<Value::List>() && reply.list().size() == 2 ? reply.list()[1] : Value();
  }
  std::string load(const char* name) {
    Value v = ok_value(name);
    return v.is<std::string>() ? v.text() : std::string("<not text>");
  }
  // The library's configuration directory under this test's home.
  std::filesystem::path dir() const { return config_ / "norvalis"; }

  testsupport::TempDir home_{"nv-cache-exports"};
  std::filesystem::path config_ = home_.path() / "config";
  testsupport::ScopedEnv env_home_{"HOME", home_.path().string()};
  testsupport::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", config_.string()};
};

TEST_F(MainCachesExportsTest, SaveLoadAndClearBothCaches) {
  EXPECT_EQ(load("wire_main_load_ab"), R"({"ab_entries":[]})");
  EXPECT_EQ(load("wire_main_load_group"), R"({"users":[],"peers":[],"device_groups":[]})");

  EXPECT_TRUE(ok_value("wire_main_save_ab",
                       core.text(R"({"access_token":"t","ab_entries":[{"name":"My address book",)"
                                 R"("peers":[{"id":"1","note":"n","tags":[]}],"tags":["x"]}]})"))
                  .is_null());
  ASSERT_TRUE(std::filesystem::exists(dir() / "NorValis_ab"));
  EXPECT_EQ(load("wire_main_load_ab"),
            R"({"access_token":"t","ab_entries":[{"name":"My address book","peers":[{"id":"1","tags":[]}],)"
            R"("tags":["x"]}]})");
  EXPECT_TRUE(ok_value("wire_main_save_group", core.text(R"({"users":[{"name":"a"}],"users":[]})")).is_null());
  ASSERT_TRUE(std::filesystem::exists(dir() / "NorValis_group"));
  EXPECT_EQ(load("wire_main_load_group"), R"({"users":[],"peers":[],"device_groups":[]})");
  EXPECT_FALSE(std::filesystem::exists(dir() / "NorValis_group"));

  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok_value("wire_main_clear_ab").is_null());
    EXPECT_TRUE(ok_value("wire_main_clear_group").is_null());
  }
  EXPECT_FALSE(std::filesystem::exists(dir() / "NorValis_ab"));
  EXPECT_EQ(load("wire_main_load_ab"), R"({"ab_entries":[]})");
}

// 1024 bytes are stored before the reply; 1025 are handed to a thread, so
// the reply comes while the cache's lock is held elsewhere, and the text is
// written once the lock is let go.
TEST_F(MainCachesExportsTest, LongTextsAreStoredOnTheirOwnThread) {
  auto text_of = [](const std::string& token, std::size_t size) {
    std::string t = R"({"access_token":")" + token + R"(","users":[],"x":")";
    t += std::string(size - t.size() - 2, 'a') + "\"}";
    return t;
  };
  for (const char* name : {"wire_main_save_ab", "wire_main_save_group"}) {
    const std::string cache = name == std::string("wire_main_save_ab") ? "NorValis_ab" : "NorValis_group";
    const char* loader = cache == "NorValis_ab" ? "wire_main_load_ab" : "wire_main_load_group";
    const std::string short_text = text_of("short", 1024);
    ASSERT_EQ(short_text.size(), 1024u);
    EXPECT_TRUE(ok_value(name, core.text(short_text)).is_null());
    EXPECT_TRUE(load(loader).starts_with(R"({"access_token":"short")")) << name;

    std::filesystem::create_directories(dir());
    const auto lock_path = dir() / (cache + ".lock");
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::string long_text = text_of("long", 1025);
    ASSERT_EQ(long_text.size(), 1025u);
    EXPECT_TRUE(ok_value(name, core.text(long_text)).is_null()) << name;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return load(loader).starts_with(R"({"access_token":"long")"); }))
        << name;
  }
}

}  // namespace
