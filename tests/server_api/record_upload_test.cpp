// The recording mirror against the stand-in API server, whose "/api/record"
// reassembles what it is sent, on a manual clock: parts of 1 MiB at most
// once a second, the rest and the tail at the end, the remove, and the
// failures that stop the mirror of a file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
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

// The server's copies, rebuilt from the requests.
struct Mirror {
  std::mutex mu;
  std::map<std::string, std::string> files, tails;
  std::vector<std::string> types;
  TestApiServer::Reply handle(const TestApiServer::Request& r) {
    std::map<std::string, std::string> q;
    const auto at = r.path.find('?');
    std::string rest = at == std::string::npos ? "" : r.path.substr(at + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string pair = rest.substr(0, amp);
      q[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
      rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    }
    std::lock_guard lk(mu);
    types.push_back(q["type"]);
    auto& f = files[q["file"]];
    if (q["type"] == "new") f.clear();
    if (q["type"] == "part") {
      const auto off = std::stoull(q["offset"]);
      EXPECT_EQ(std::stoull(q["length"]), r.body.size());
      if (f.size() < off + r.body.size()) f.resize(off + r.body.size());
      f.replace(off, r.body.size(), r.body);
    }
    if (q["type"] == "tail") tails[q["file"]] = r.body;
    if (q["type"] == "remove") files.erase(q["file"]);
    return {200, "{}"};
  }
};

class RecordUploadTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_EQ(api_.error(), "");
    trust_ = std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", api_.cert_file());
    vexo_common::tls::reset_tls_cache();
    api_.handle("POST", "/api/record", [this](const TestApiServer::Request& r) { return mirror_.handle(r); });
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
    std::lock_guard lk(mirror_.mu);
    return std::count(mirror_.types.begin(), mirror_.types.end(), "part");
  }

  TestApiServer api_{TestApiServer::Scheme::Https};
  Mirror mirror_;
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
  std::lock_guard lk(mirror_.mu);
  EXPECT_TRUE(mirror_.files["session-1.webm"] == written_) << "the copy differs";
  EXPECT_TRUE(mirror_.tails["session-1.webm"] == written_.substr(0, 1024));
  EXPECT_EQ(count_logs("upload success, file: session-1.webm"), 1);
  EXPECT_EQ(mirror_.types.front(), "new");
  EXPECT_EQ(mirror_.types.back(), "tail");
}

// A small file at its end: one part with all of it, then the tail; a
// discarded one is removed from the server.
TEST_F(RecordUploadTest, SmallFileAndDiscardedFile) {
  append(300);
  up_->handle(ru::FileCreated{path_});
  up_->handle(ru::FileFinished{});
  {
    std::lock_guard lk(mirror_.mu);
    EXPECT_EQ(mirror_.types, (std::vector<std::string>{"new", "part", "tail"}));
    EXPECT_TRUE(mirror_.tails["session-1.webm"] == written_);
  }
  up_->handle(ru::FileCreated{path_});
  up_->handle(ru::FileDiscarded{});
  std::lock_guard lk(mirror_.mu);
  EXPECT_EQ(mirror_.types.back(), "remove");
  EXPECT_EQ(mirror_.files.count("session-1.webm"), 0u);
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
        return mirror_.handle(r);
      });
    }
    up_->handle(ru::FileCreated{c.path});
    up_->handle(ru::FileFinished{});
    EXPECT_EQ(count_logs("upload stop: " + c.line), 1);
    EXPECT_FALSE(up_->running());
    EXPECT_EQ(count_logs("upload success, file: session-1.webm"), 0) << "no tail after a failed part";
  }
  // A directory path names its last component.
  api_.handle("POST", "/api/record", [this](const TestApiServer::Request& r) { return mirror_.handle(r); });
  up_->handle(ru::FileCreated{(dir_.path() / "rec/").string()});
  std::lock_guard lk(mirror_.mu);
  EXPECT_EQ(mirror_.files.count("rec"), 1u);
}

// The thread handles what was queued and ends when the recorder closes it.
TEST_F(RecordUploadTest, ThreadEndsWhenTheRecorderIsGone) {
  vexo_common::config::Config::set_option("api-server", api_.url());
  append(300);
  auto events = std::make_shared<ru::RecordingEvents>();
  events->send(ru::FileCreated{path_});
  events->send(ru::FileFinished{});
  events->close();
  ru::recording_upload_thread(events, clock_);
  EXPECT_EQ(count_logs("upload success, file: session-1.webm"), 1);
}

}  // namespace
