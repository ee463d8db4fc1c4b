// The recording mirror against the stand-in API server, whose "/api/record"
// reassembles what it is sent, on a manual clock: parts of 1 MiB at most
// once a second, the rest and the tail at the end, the remove, and the
// failures that stop the mirror of a file.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "config_test_fixture.h"
#include "server_api/record_upload.h"
#include "test_api_server.h"
#include "vexo_common/config.h"
#include "vexo_common/tls.h"

namespace {

namespace ru = server_api::record_upload;
using testsupport::TestApiServer;
using namespace std::chrono_literals;

class RecordUploadTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_EQ(api_.error(), "");
    trust_ = std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", api_.cert_file());
    vexo_common::tls::reset_tls_cache();
    clock_ = std::make_shared<vexo_common::ManualClock>();
    up_ = std::make_unique<ru::RecordUploader>(api_.url(), clock_);
    path_ = (dir_.path() / "session-1.webm").string();
  }
  void TearDown() override {
    up_.reset();
    trust_.reset();
    ConfigTest::TearDown();
  }
  void append(std::size_t n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng_());
    written_ += bytes;
    std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
  }
  std::size_t parts() {
    const auto types = api_.record_types();
    return std::count(types.begin(), types.end(), "part");
  }

  TestApiServer api_{TestApiServer::Scheme::Https};
  std::unique_ptr<testsupport::ScopedEnv> trust_;
  testsupport::TempDir dir_{"nv-record-upload"};
  std::shared_ptr<vexo_common::ManualClock> clock_;
  std::unique_ptr<ru::RecordUploader> up_;
  std::string path_, written_;
  std::mt19937 rng_{7};
};

// Parts only once a second and from 1 MiB on; the end sends the rest and
// the first 1024 bytes: the server's copy is the file, byte for byte.
TEST_F(RecordUploadTest, MirrorsTheFileInPartsThenTheTail) {
  append(100);
  up_->handle(ru::FileCreated{path_});
  append(3 * ru::kPartBytes);
  clock_->advance(500ms);
  up_->handle(ru::FrameWritten{});
  EXPECT_EQ(parts(), 0u) << "not within a second of the last send";
  clock_->advance(600ms);
  up_->handle(ru::FrameWritten{});
  EXPECT_EQ(parts(), 1u);
  append(ru::kPartBytes - 1);
  clock_->advance(2s);
  up_->handle(ru::FrameWritten{});
  EXPECT_EQ(parts(), 1u) << "one byte short of a part";
  append(1);
  up_->handle(ru::FrameWritten{});
  EXPECT_EQ(parts(), 2u);
  append(300);
  up_->handle(ru::FileFinished{});
  EXPECT_EQ(parts(), 3u);
  EXPECT_TRUE(api_.recorded_file("session-1.webm") == written_) << "the copy differs";
  EXPECT_TRUE(api_.recorded_tail("session-1.webm") == written_.substr(0, 1024));
  EXPECT_EQ(count_logs("upload success, file: session-1.webm"), 1);
  EXPECT_EQ(api_.record_types().front(), "new");
  EXPECT_EQ(api_.record_types().back(), "tail");
}

// The recorder goes back over bytes it wrote (as WebM's cluster sizes and
// header are written once known): at the end the pieces sent that changed
// go again at their offsets, and only those.
TEST_F(RecordUploadTest, RewrittenBytesAreSentAgainAtTheEnd) {
  up_->handle(ru::FileCreated{path_});
  append(ru::kPartBytes + 500);
  clock_->advance(2s);
  up_->handle(ru::FrameWritten{});
  ASSERT_EQ(parts(), 1u);
  append(1000);
  const auto rewrite = [&](std::size_t at, const std::string& bytes) {
    written_.replace(at, bytes.size(), bytes);
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f << bytes;
  };
  rewrite(41, "\x01\x02\x03");
  rewrite(3 * ru::kPieceBytes + 7, "\xff\xfe");
  rewrite(ru::kPartBytes + 600, "\x10");  // after the first part: in the rest
  up_->handle(ru::FileFinished{});
  EXPECT_TRUE(api_.recorded_file("session-1.webm") == written_) << "the copy differs";
  EXPECT_TRUE(api_.recorded_tail("session-1.webm") == written_.substr(0, 1024));
  std::vector<std::string> offsets;
  for (const auto& r : api_.requests("POST", "/api/record"))
    if (r.path.find("type=part") != std::string::npos) offsets.push_back(r.path.substr(r.path.find("offset=")));
  EXPECT_EQ(offsets, (std::vector<std::string>{"offset=0&length=1049076", "offset=1049076&length=1000",
                                               "offset=0&length=65536", "offset=196608&length=65536"}));
}

// A small file at its end: one part with all of it, then the tail; a
// discarded one is removed from the server.
TEST_F(RecordUploadTest, SmallFileAndDiscardedFile) {
  append(300);
  up_->handle(ru::FileCreated{path_});
  up_->handle(ru::FileFinished{});
  EXPECT_EQ(api_.record_types(), (std::vector<std::string>{"new", "part", "tail"}));
  EXPECT_TRUE(api_.recorded_tail("session-1.webm") == written_);
  up_->handle(ru::FileCreated{path_});
  up_->handle(ru::FileDiscarded{});
  EXPECT_EQ(api_.record_types().back(), "remove");
  EXPECT_EQ(api_.recorded_file("session-1.webm"), std::nullopt);
}

// What stops the mirror of a file: later events of that file are ignored.
TEST_F(RecordUploadTest, FailuresStopTheFile) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<TestApiServer::Reply> part_reply;
    std::string line;  // "upload stop: " + this
  };
  const std::vector<Case> cases = {
      {"root path", "/", std::nullopt, "can't parse filepath:/"},
      {"error text", path_, TestApiServer::Reply{200, R"({"error":"quota"})"}, "\"quota\""},
      {"error null", path_, TestApiServer::Reply{200, R"({"error":null})"}, "null"},
      {"refused without a reason", path_, TestApiServer::Reply{500, "<html>down</html>"}, "HTTP status 500"},
  };
  append(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    if (c.part_reply) {
      api_.handle("POST", "/api/record", [&](const TestApiServer::Request& r) {
        if (r.path.find("type=part") != std::string::npos) return *c.part_reply;
        return api_.record(r);
      });
    }
    up_->handle(ru::FileCreated{c.path});
    up_->handle(ru::FileFinished{});
    EXPECT_EQ(count_logs("upload stop: " + c.line), 1);
    EXPECT_FALSE(up_->running());
    EXPECT_EQ(count_logs("upload success, file: session-1.webm"), 0) << "no tail after a failed part";
  }
  // A directory path names its last component.
  api_.handle("POST", "/api/record", [this](const TestApiServer::Request& r) { return api_.record(r); });
  up_->handle(ru::FileCreated{(dir_.path() / "rec/").string()});
  EXPECT_NE(api_.recorded_file("rec"), std::nullopt);
}

// The thread follows the recorder's notices, handles what was queued and
// ends when the recorder closes the channel.
TEST_F(RecordUploadTest, ThreadEndsWhenTheRecorderIsGone) {
  using Kind = scrap::record::RecordingNotice::Kind;
  vexo_common::config::Config::set_option("api-server", api_.url());
  append(300);
  auto notices = std::make_shared<scrap::record::NoticeChannel>();
  notices->send({Kind::FileOpened, path_});
  notices->send({Kind::FramesWritten, {}});
  notices->send({Kind::FileCompleted, {}});
  notices->send({Kind::FileOpened, path_});
  notices->send({Kind::FileRemoved, {}});
  notices->close();
  ru::recording_upload_thread(notices, clock_);
  EXPECT_EQ(count_logs("upload success, file: session-1.webm"), 1);
  EXPECT_EQ(api_.record_types(), (std::vector<std::string>{"new", "part", "tail", "new", "remove"}));
}

}  // namespace
