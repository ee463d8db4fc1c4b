// The clipboard file system mounted through the kernel (/dev/fuse): a file
// of the peer read there byte for byte, the mount gone when it is dropped,
// and the mount a killed process left behind cleaned up. The peer is this
// process's own offering side over real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <iterator>

#include "clipboard_file/fuse_mount.h"
#include "clipboard_file/handler.h"
#include "test_support.h"

using namespace clipboard_file;
using namespace std::chrono_literals;

namespace {

bool have_fuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

std::shared_ptr<SharedFuseServer> served_server() {
  auto replies = std::make_shared<FuseServer::ReplyChannel>();
  return std::make_shared<SharedFuseServer>(
      replies, 3000ms, [replies](std::int32_t conn, const ev::FileContentsRequest& r) -> vexo_common::Status {
        for (auto& msg : handle_cliprdr(Side::Host, r, conn == 0 ? 1 : conn))
          if (msg.cliprdr().has_file_contents_response()) replies->send(*message_to_event(msg.cliprdr()));
        return {};
      });
}

// A served file system that offers the files of `folder`, as the peer's
// offering side lists them; none when they cannot be listed or loaded.
std::shared_ptr<SharedFuseServer> server_offering(const std::filesystem::path& folder) {
  if (!build_local_file_list({folder.string()})) return nullptr;
  auto block = handle_cliprdr(Side::Host, ev::FormatDataRequest{kFileDescriptorFormatId}, 1);
  auto files = parse_file_descriptors(block[0].cliprdr().format_data_response().format_data(), 1);
  if (!files) return nullptr;
  auto server = served_server();
  std::lock_guard lk(server->lock);
  if (!server->server.load(descriptions_of(*files))) return nullptr;
  return server;
}

}  // namespace

TEST(FuseMountPoint, MountinfoEscapesAreDecoded) {
  EXPECT_EQ(decode_mountinfo_field("/run/user/0/with\\040space"), "/run/user/0/with space");
  EXPECT_EQ(decode_mountinfo_field("/a\\134b\\011c"), "/a\\b\tc");
  EXPECT_EQ(decode_mountinfo_field("/plain\\0"), "/plain\\0") << "a cut escape stays as it is";
}

TEST(FuseMountPoint, SymlinksAreRefusedAndTheFolderIsPrivate) {
  testsupport::TempDir dir("nv-clip-mp");
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_FALSE(prepare_mount_point((dir.path() / "link").string()));
  EXPECT_FALSE(prepare_mount_point((dir.path() / "link" / "mp").string())) << "a linked parent too";
  const auto mp = dir.path() / "ipc dir" / "cliprdr-client";
  ASSERT_TRUE(prepare_mount_point(mp.string()));
  struct stat st {};
  ASSERT_EQ(::stat(mp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(check_mount_state(mp.string()), MountState::NotMounted);
}

TEST(FuseMountKernel, APeersFileReadsBackWholeAndTheMountGoesWithIt) {
  if (!have_fuse()) GTEST_SKIP() << "no /dev/fuse here: the kernel mount cannot run";
  testsupport::TempDir dir("nv-clip-fusemount");
  std::string content(20 * 1024 * 1024, '\0');
  std::uint32_t x = 7;
  for (auto& c : content) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  std::filesystem::create_directory(dir.path() / "src");
  testsupport::write_file(dir.path() / "src" / "big.bin", content);
  testsupport::write_file(dir.path() / "src" / "small.txt", "hello");
  auto server = server_offering(dir.path() / "src");
  ASSERT_TRUE(server);
  const std::string mp = (dir.path() / "run" / "cliprdr-client").string();
  {
    auto mount = FuseMount::mount(mp, server);
    ASSERT_TRUE(mount) << mount.error();
    EXPECT_EQ(check_mount_state(mp), MountState::Active);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(mp) / "src"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "small.txt"}));
    std::ifstream in(std::filesystem::path(mp) / "src" / "big.bin", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << "the file read through the mount differs";
    EXPECT_EQ(testsupport::read_file(std::filesystem::path(mp) / "src" / "small.txt"), "hello");
    std::ofstream write_attempt(std::filesystem::path(mp) / "src" / "new");
    EXPECT_FALSE(write_attempt.good()) << "read-only";
  }
  EXPECT_EQ(check_mount_state(mp), MountState::NotMounted) << "dropping the mount unmounts it";
}

// A file of the mount still open (a program the user dropped the files on)
// does not hold back dropping the mount: the serving loop is stopped first,
// then the device closed and the mount detached.
TEST(FuseMountKernel, AFileStillOpenDoesNotHoldBackTheDrop) {
  if (!have_fuse()) GTEST_SKIP() << "no /dev/fuse here: the kernel mount cannot run";
  testsupport::TempDir dir("nv-clip-fuseheld");
  std::filesystem::create_directory(dir.path() / "src");
  testsupport::write_file(dir.path() / "src" / "small.txt", "hello");
  auto server = server_offering(dir.path() / "src");
  ASSERT_TRUE(server);
  const std::string mp = (dir.path() / "run" / "cliprdr-client").string();
  auto mount = FuseMount::mount(mp, server);
  ASSERT_TRUE(mount) << mount.error();
  const int held = ::open((std::filesystem::path(mp) / "src" / "small.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  std::atomic<bool> dropped{false};
  std::thread drop([&] {
    mount->reset();
    dropped = true;
  });
  const bool in_time = testsupport::wait_until([&] { return dropped.load(); }, 30s);
  ::close(held);
  drop.join();
  EXPECT_TRUE(in_time) << "dropping the mount waited for the open file";
  EXPECT_EQ(check_mount_state(mp), MountState::NotMounted);
}

TEST(FuseMountKernel, AMountLeftByAKilledProcessIsCleanedUp) {
  if (!have_fuse()) GTEST_SKIP() << "no /dev/fuse here: the kernel mount cannot run";
  // The mounting process is this program run again (the death-test child):
  // both name the folder by this process's id.
  auto mount_point = [](pid_t owner) { return "/tmp/nv-clip-stale-" + std::to_string(owner) + "/cliprdr-server"; };
  const std::string mp = mount_point(::getpid());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto m = FuseMount::mount(mount_point(::getppid()), served_server());
        if (m) ::raise(SIGKILL);
        std::exit(1);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(check_mount_state(mp), MountState::Stale);
  cleanup_stale_mount(mp);
  EXPECT_EQ(check_mount_state(mp), MountState::NotMounted);
  // And it can be mounted again.
  auto again = FuseMount::mount(mp, served_server());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(check_mount_state(mp), MountState::Active);
  again->reset();
  std::filesystem::remove_all(std::filesystem::path(mp).parent_path());
}

// A side whose mount point another context already serves does not mount
// over it: it reports the clipboard occupied and leaves that mount alone.
TEST(FuseMountKernel, AMountPointServedElsewhereLeavesTheSideOccupied) {
  if (!have_fuse()) GTEST_SKIP() << "no /dev/fuse here: the kernel mount cannot run";
  testsupport::TempDir dir("nv-clip-occupied");
  const std::string mp = (dir.path() / "run" / "cliprdr-server").string();
  auto other = FuseMount::mount(mp, served_server());
  ASSERT_TRUE(other) << other.error();
  unmount_clipboard_fuse(Side::Host);
  set_mount_point_for_tests(Side::Host, mp);
  const auto mounted = mount_clipboard_fuse(Side::Host);
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error(), "cliprdr occupied");
  EXPECT_EQ(check_mount_state(mp), MountState::Active) << "the other context's mount stays";
  other->reset();
}
