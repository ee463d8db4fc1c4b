// Socket directories, stale entries and pid files in the real socket places.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel_test_util.h"
#include "ipc/ipc_auth.h"
#include "ipc/ipc_fs.h"

namespace ipctest {
namespace {

using vexo_common::Result;

class ChannelFsTest : public ChannelTest {};

// Restores the umask when the test ends.
struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
};

TEST_F(ChannelFsTest, ListenerModesUnderStrictUmask) {
  ScopedUmask mask(077);
  struct Case {
    std::string postfix;
    stdfs::path dir;
    unsigned dir_mode;
    unsigned sock_mode;
  };
  for (const Case& c : {Case{"", user_dir(), 0700, 0600}, Case{"_cm", user_dir(), 0700, 0600},
                        Case{"_service", service_dir(), 0711, 0666}, Case{"_uinput_mouse", service_dir(), 0711, 0666}}) {
    SCOPED_TRACE("postfix '" + c.postfix + "'");
    auto listener = run(ipc::new_listener(c.postfix));
    ASSERT_TRUE(listener) << listener.error();
    const stdfs::path sock = c.dir / ("ipc" + c.postfix);
    EXPECT_EQ(listener->path(), sock.string());
    EXPECT_EQ(mode_of(c.dir), c.dir_mode);
    EXPECT_EQ(mode_of(sock), c.sock_mode);
    EXPECT_EQ(mode_of(sock.string() + ".pid"), 0600u);
    EXPECT_EQ(testsupport::read_file(sock.string() + ".pid"), std::to_string(::getpid()));
  }
}

TEST_F(ChannelFsTest, SymlinkedDirectoryIsRefusedByListenerAndClient) {
  testsupport::TempDir target("nv-ipc-target");
  ASSERT_EQ(::symlink(target.path().c_str(), user_dir().c_str()), 0);
  auto listener = run(ipc::new_listener(""));
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().find("failed to open ipc parent dir (no-follow)"), std::string::npos) << listener.error();
  EXPECT_TRUE(stdfs::is_empty(target.path()));

  // A client must not talk to whatever listens behind the link either.
  auto conn = run(ipc::connect(500, ""));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().find("not a directory"), std::string::npos) << conn.error();
  ::unlink(user_dir().c_str());
}

TEST_F(ChannelFsTest, ForeignOrLooseDirectoryIsRefused) {
  // A user directory owned by someone else: no listener, and no client.
  ASSERT_EQ(::mkdir(user_dir().c_str(), 0700), 0);
  ASSERT_EQ(::chown(user_dir().c_str(), 65534, 65534), 0);
  auto listener = run(ipc::new_listener(""));
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().find("unsafe ipc parent owner, postfix="), std::string::npos) << listener.error();
  auto conn = run(ipc::connect(500, ""));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().find("unsafe ipc dir owner"), std::string::npos) << conn.error();

  // Our own directory with a loose mode: the client refuses it, a listener
  // tightens it.
  ASSERT_EQ(::chown(user_dir().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(user_dir().c_str(), 0777), 0);
  conn = run(ipc::connect(500, ""));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().find("unsafe ipc dir mode, expected 0o700, got 0o777"), std::string::npos) << conn.error();
  auto repaired = ipc::open_parent_dir((user_dir() / "ipc").string(), "");
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(mode_of(user_dir()), 0700u);
}

TEST_F(ChannelFsTest, ServiceDirectoryOfAUserIsTakenOverAndScrubbed) {
  // A user planted the service directory with a link where the socket goes.
  testsupport::TempDir victim_dir("nv-ipc-victim");
  const stdfs::path victim = victim_dir / "precious";
  testsupport::write_file(victim, "keep me");
  ASSERT_EQ(::mkdir(service_dir().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(service_dir().c_str(), 0777), 0);
  ASSERT_EQ(::chown(service_dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (service_dir() / "ipc_service").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (service_dir() / "ipc_service.pid").c_str()), 0);

  auto listener = run(ipc::new_listener("_service"));
  ASSERT_TRUE(listener) << listener.error();
  struct stat st {};
  ASSERT_EQ(::lstat(service_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(testsupport::read_file(victim), "keep me");
  ASSERT_EQ(::lstat((service_dir() / "ipc_service").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(ChannelFsTest, StaleEntryRemovalNeverFollowsLinks) {
  testsupport::TempDir dir("nv-ipc-entries");
  testsupport::TempDir other("nv-ipc-other");
  testsupport::write_file(other / "target", "data");
  ASSERT_EQ(::symlink((other / "target").c_str(), (dir / "ipc").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ipc::remove_stale_entry(fd, dir.path().string(), "ipc"));
  EXPECT_TRUE(ipc::remove_stale_entry(fd, dir.path().string(), "sub"));
  EXPECT_TRUE(ipc::remove_stale_entry(fd, dir.path().string(), "missing"));
  auto bad = ipc::remove_stale_entry(fd, dir.path().string(), "../x");
  EXPECT_FALSE(bad);
  EXPECT_NE(bad.error().find("contains '/'"), std::string::npos);
  ::close(fd);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "ipc")));
  EXPECT_FALSE(stdfs::exists(dir / "sub"));
  EXPECT_EQ(testsupport::read_file(other / "target"), "data");
  // A missing directory is nothing to remove.
  EXPECT_TRUE(ipc::remove_stale_socket((dir / "nowhere" / "ipc").string()));
}

TEST_F(ChannelFsTest, PidFileRead) {
  testsupport::TempDir dir("nv-ipc-pid");
  struct Case {
    std::string content;
    std::optional<std::uint64_t> pid;
  };
  const Case cases[] = {{"123", 123},           {" 42 \n", 42},
                        {"", std::nullopt},      {"abc", std::nullopt},
                        {"-5", std::nullopt},    {"0", 0},
                        {std::string(64, ' ') + "7", std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    const stdfs::path p = dir / ("p" + std::to_string(n++));
    testsupport::write_file(p, c.content);
    EXPECT_EQ(ipc::read_pid_file(p.string()), c.pid) << "content '" << c.content << "'";
  }
  // A link or a directory in place of the pid file is no pid file.
  testsupport::write_file(dir / "real", "99");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(ipc::read_pid_file((dir / "link").string()), std::nullopt);
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  EXPECT_EQ(ipc::read_pid_file((dir / "d").string()), std::nullopt);
}

TEST_F(ChannelFsTest, PidFileWriteRefusesLinks) {
  testsupport::TempDir dir("nv-ipc-pidw");
  const stdfs::path victim = dir / "victim";
  testsupport::write_file(victim, "important contents");

  // A hard link to another file would be truncated and overwritten.
  ASSERT_EQ(::link(victim.c_str(), (dir / "hard.pid").c_str()), 0);
  auto st = ipc::write_pid_file((dir / "hard.pid").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("links, refusing to write"), std::string::npos) << st.error();

  ASSERT_EQ(::symlink(victim.c_str(), (dir / "soft.pid").c_str()), 0);
  st = ipc::write_pid_file((dir / "soft.pid").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("failed to open pid file with no-follow"), std::string::npos) << st.error();
  EXPECT_EQ(testsupport::read_file(victim), "important contents");

  testsupport::write_file(dir / "ok.pid", "a much longer old content");
  ASSERT_TRUE(ipc::write_pid_file((dir / "ok.pid").string()));
  EXPECT_EQ(testsupport::read_file(dir / "ok.pid"), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(dir / "ok.pid"), 0600u);
}

TEST_F(ChannelFsTest, ActiveUidText) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> uid;
  };
  for (const auto& c : {Case{" 1000\n", 1000}, Case{"+7", 7}, Case{"-1", std::nullopt}, Case{"abc", std::nullopt},
                        Case{"", std::nullopt}, Case{"4294967296", std::nullopt}}) {
    EXPECT_EQ(ipc::parse_active_uid(c.text), c.uid) << "'" << c.text << "'";
  }
  EXPECT_TRUE(logged("Failed to resolve active user uid on linux: active uid is empty"));
  EXPECT_TRUE(logged("Failed to parse active user uid on linux: 'abc'"));
}

}  // namespace
}  // namespace ipctest
