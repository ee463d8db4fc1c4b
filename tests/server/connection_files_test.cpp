// A file-transfer session's large requests over loopback, with a scripted
// connection manager on the real "_cm" socket: what a listing of a huge
// folder and a request naming a million files make the host hold at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "cm_test_util.h"
#include "connection_test_util.h"
#include "peak_memory.h"
#include "test_support.h"

namespace servertest {
namespace {

namespace stdfs = std::filesystem;

class FileSession : public ConnectionHostTest {
 protected:
  // A logged-in file-transfer session whose window link is up.
  void log_in() {
    cfg::Config::set_option("approve-mode", "password");
    cm.emplace();
    ASSERT_TRUE(cm->listening());
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) { lr.mutable_file_transfer()->set_dir("/tmp"); });
    ASSERT_TRUE(cm->accept());
    auto res = peer.login_response();
    ASSERT_TRUE(res);
    ASSERT_TRUE(res->has_peer_info()) << res->ShortDebugString();
    peer.lift_frame_limit();
    ASSERT_TRUE(peer.round_trip(1));
  }

  std::optional<ScriptedCm> cm;  // made once the test's folders are set up
  TestPeer peer;
};

// The whole tree goes to the peer as one listing: the host lists it into
// the answer itself, with no list of the files besides and no copies of the
// answer, so 300,000 files cost it a few tens of MiB while it is sent.
TEST_F(FileSession, AListingOfAHugeTreeIsHeldOnce) {
  testsupport::TempDir dir("nv-all-files", stdfs::is_directory("/dev/shm") ? "/dev/shm" : "");
  constexpr int kFiles = 300000;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo-%06d.jpg", i);
    const int fd = ::open((dir.path() / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  log_in();
  const std::size_t start = testsupport::kept_mib();
  testsupport::reset_peak_memory();
  jqb::Message m;
  auto* a = m.mutable_file_action()->mutable_all_files();
  a->set_id(3);
  a->set_path(dir.path().string());
  peer.send(m);
  // The answer's bytes are read and counted here, not decoded: only the
  // host's copies count towards the peak.
  const auto bytes = peer.next_frame_size(120000);
  ASSERT_TRUE(bytes);
  const std::size_t peak = testsupport::memory_mib("VmHWM") - start;
  EXPECT_GT(*bytes, std::size_t{kFiles} * 16);
  EXPECT_LT(peak, testsupport::with_sanitizer_heap(80)) << *bytes << " bytes";
  std::printf("all_files of %d files: %zu bytes, peak %zu MiB above the start\n", kFiles, *bytes, peak);
}

// A request naming a million files is refused from its bytes: the host
// never builds the million names, so it costs little more than its frame.
TEST_F(FileSession, AnUploadRequestNamingAMillionFilesIsRefusedUnbuilt) {
  log_in();
  // Message{file_action(17){receive(3){id(1)=5, path(2)="/tmp/in",
  // files(3){name(2)="f0000000"}... x 1,000,000}}}, written by hand.
  constexpr std::size_t kFiles = 1000000;
  std::vector<std::uint8_t> request{0x08, 0x05, 0x12, 0x07};
  for (char c : std::string("/tmp/in")) request.push_back(static_cast<std::uint8_t>(c));
  for (std::size_t i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%07zu", i);
    request.insert(request.end(), {0x1a, 0x0a, 0x12, 0x08});
    request.insert(request.end(), name, name + 8);
  }
  auto delimited = [](std::uint8_t tag, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out{tag};
    for (std::uint64_t n = body.size(); ; n >>= 7) {
      out.push_back(static_cast<std::uint8_t>(n < 0x80 ? n : (n & 0x7f) | 0x80));
      if (n < 0x80) break;
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto frame = delimited(0x8a, delimited(0x1a, request));  // field 17 is the two-byte tag 0x8a 0x01
  frame.insert(frame.begin() + 1, 0x01);
  request = {};
  const std::size_t frame_mib = frame.size() >> 20;
  const std::size_t start = testsupport::kept_mib();
  testsupport::reset_peak_memory();
  peer.send_bytes(std::move(frame));
  auto refusal = peer.expect([](const jqb::Message& r) { return r.has_file_response() && r.file_response().has_error(); },
                             60000);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->file_response().error().id(), 5);
  EXPECT_NE(refusal->file_response().error().error().find("too many files"), std::string::npos)
      << refusal->file_response().error().error();
  const std::size_t peak = testsupport::memory_mib("VmHWM") - start;
  EXPECT_LT(peak, testsupport::with_sanitizer_heap(4 * frame_mib + 20)) << frame_mib << " MiB frame";
  std::printf("a request naming %zu files: %zu MiB frame, peak %zu MiB above the start\n", kFiles, frame_mib, peak);
  // The session goes on.
  EXPECT_TRUE(peer.round_trip(2));
}

}  // namespace
}  // namespace servertest
