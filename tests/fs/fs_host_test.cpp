// The host's side of file transfer without a peer: the removal log the
// connection manager's window gets, the audit record of a transfer, and the
// connection manager's answers to file requests on real files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/fs/listing.h"
#include "base/protos/messages.h"
#include "vexo_common/async_util.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "server/connection/connection_files.h"
#include "server/features/file_records.h"
#include "server/services/audit_post.h"
#include "test_support.h"
#include "ui_cm_interface/cm_write_jobs.h"

namespace {

namespace stdfs = std::filesystem;
namespace cn = server::connection;
namespace ft = server::features;
namespace fsr = ipc::fs_request;
using ui_cm_interface::DataQueue;

jqb::FileRemoveFile rm_file(std::int32_t id, const std::string& path) {
  jqb::FileRemoveFile f;
  f.set_id(id);
  f.set_path(path);
  return f;
}
jqb::FileRemoveDir rm_dir(std::int32_t id, const std::string& path) {
  jqb::FileRemoveDir d;
  d.set_id(id);
  d.set_path(path);
  d.set_recursive(true);
  return d;
}

TEST(FsHost, DirectParentTable) {
  struct C {
    std::string dir, path;
    bool parent;
  };
  const std::vector<C> cases = {
      {"/a/b", "/a/b/c", true},  {"/a/b", "/a//b/./c/", true}, {"/a/b", "/a/b/c/d", false},
      {"/a/b", "/a/b", false},   {"/", "/x", true},            {"", "/", false},
      {"a", "a/b", true},        {"/a/b/", "/a/b/c", true},    {"/a/..", "/a/../c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ft::is_direct_parent(c.dir, c.path), c.parent) << c.dir << " " << c.path;
}

TEST(FsHost, RemovalLogAbsorbsDirectChildren) {
  const vexo_common::Instant t{};
  ft::FileRemoveLog log;
  log.conn_id = 5;
  log.record_file(rm_file(1, "/d/x.txt"), t);
  log.record_file(rm_file(2, "/d/sub/deep.txt"), t);
  log.record_dir(rm_dir(3, "/d/sub"), t);
  log.record_dir(rm_dir(4, "/d"), t);
  log.record_dir(rm_dir(5, "/d/sub2"), t);  // its parent is pending: not recorded
  log.record_dir(rm_dir(6, "/e"), t);
  log.record_dir(rm_dir(7, "/e/f/g"), t);  // not a direct child: kept
  log.record_file(rm_file(8, "/z"), t);
  log.record_file(rm_file(8, "/z"), t);
  auto items = log.take();
  std::vector<std::string> texts;
  for (const auto& i : items) {
    EXPECT_EQ(i.name, "remove");
    texts.push_back(i.value);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"id":8,"connId":5,"path":"/z","dir":false})",
                       R"({"id":8,"connId":5,"path":"/z","dir":false})",
                       R"({"id":4,"connId":5,"path":"/d","dir":true})",
                       R"({"id":6,"connId":5,"path":"/e","dir":true})",
                       R"({"id":7,"connId":5,"path":"/e/f/g","dir":true})",
                   }));
  EXPECT_TRUE(log.empty());
}

TEST(FsHost, AuditRecordListsTheTenLargest) {
  std::vector<std::pair<std::string, std::int64_t>> files;
  for (int i = 0; i < 25; ++i) files.emplace_back("f" + std::to_string(i), i % 5);
  auto r = cn::file_audit_record(3, "peer-id", "peer name", "10.0.0.1", 1, "/dest", files, nlohmann::json::object());
  EXPECT_EQ(r["type"], 1);
  EXPECT_EQ(r["conn_id"], 3);
  EXPECT_EQ(r["peer_id"], "peer-id");
  EXPECT_EQ(r["is_file"], false);
  auto info = nlohmann::json::parse(r["info"].get<std::string>());
  EXPECT_EQ(info["num"], 25);
  ASSERT_EQ(info["files"].size(), 10u);
  // Largest first, equal sizes in their given order.
  EXPECT_EQ(info["files"][0], nlohmann::json::array({"f4", 4}));
  EXPECT_EQ(info["files"][1], nlohmann::json::array({"f9", 4}));
  EXPECT_EQ(info["ip"], "10.0.0.1");
  EXPECT_EQ(r["nonce"].get<std::string>().size(), 36u);
  auto single = cn::file_audit_record(1, "", "", "", 0, "/f", {{"", 9}}, nlohmann::json::object());
  EXPECT_EQ(single["is_file"], true);
  auto none = cn::file_audit_record(1, "", "", "", 0, "", {}, nlohmann::json::object());
  EXPECT_EQ(nlohmann::json::parse(none["info"].get<std::string>())["num"], 0);
}

// The connection manager's answers, decoded from what it queues for the peer.
struct Cm {
  ui_cm_interface::DataSender tx = std::make_shared<DataQueue>();
  ui_cm_interface::WriteJobs writes;
  ui_cm_interface::ReadJobs reads;
  ui_cm_interface::JobLogQueue log;
  boost::asio::io_context io;
  void handle(ipc::FS fs) {
    vexo_common::async_util::block_on(io, ui_cm_interface::handle_fs(std::move(fs), writes, reads, tx, &log));
  }
  std::optional<jqb::Message> next() {
    while (auto d = tx->try_receive()) {
      if (auto* raw = std::get_if<ipc::data::RawMessage>(&*d)) {
        auto m = base::protos::decode_message(
            std::string_view(reinterpret_cast<const char*>(raw->value.data()), raw->value.size()));
        if (m) return *m;
      }
    }
    return std::nullopt;
  }
};

// Audit records over real HTTP (a server on loopback): retried on the
// failures worth it, 10 s then 30 s apart on a manual clock, never past
// 120 s; the body is the compact record.
TEST(FsHost, AuditRecordsArePostedAndRetried) {
  std::vector<testsupport::HttpTestServer::Reply> replies;
  std::mutex mu;
  std::shared_ptr<vexo_common::ManualClock> clock = std::make_shared<vexo_common::ManualClock>();
  std::chrono::seconds advanceEach{0};
  testsupport::HttpTestServer sink([&](const testsupport::HttpTestServer::Request&) {
    std::lock_guard lk(mu);
    clock->advance(advanceEach);
    if (replies.empty()) return testsupport::HttpTestServer::Reply{};
    auto r = replies.front();
    replies.erase(replies.begin());
    return r;
  });
  ASSERT_TRUE(sink.ok());
  const nlohmann::json record{{"type", 0}, {"path", "/srv/a"}, {"id", "123"}};
  const std::string url = sink.url("/api/audit/file");
  auto post = [&](std::vector<testsupport::HttpTestServer::Reply> rs, std::chrono::seconds each = std::chrono::seconds(0)) {
    {
      std::lock_guard lk(mu);
      replies = std::move(rs);
      advanceEach = each;
    }
    const auto before = sink.requests().size();
    const auto sleepsBefore = clock->sleeps().size();
    auto st = server::post_audit(record, url, *clock, server::audit_http_post);
    struct Out {
      vexo_common::Status st;
      std::size_t attempts;
      std::vector<std::chrono::nanoseconds> sleeps;
    };
    auto sleeps = clock->sleeps();
    return Out{st, sink.requests().size() - before,
               std::vector<std::chrono::nanoseconds>(sleeps.begin() + static_cast<std::ptrdiff_t>(sleepsBefore), sleeps.end())};
  };
  auto R = [](int status, std::string body) {
    testsupport::HttpTestServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  using std::chrono::seconds;
  using Sleeps = std::vector<std::chrono::nanoseconds>;

  auto ok = post({R(503, "busy"), R(429, ""), R(200, " \n")});
  EXPECT_TRUE(ok.st);
  EXPECT_EQ(ok.attempts, 3u);
  EXPECT_EQ(ok.sleeps, (Sleeps{seconds(10), seconds(30)}));
  ASSERT_TRUE(sink.received("/api/audit/file"));
  EXPECT_EQ(sink.received("/api/audit/file")->body, R"({"id":"123","path":"/srv/a","type":0})");
  EXPECT_EQ(sink.received("/api/audit/file")->headers["content-type"], "application/json");

  const struct {
    const char* what;
    std::vector<testsupport::HttpTestServer::Reply> replies;
    std::size_t attempts;
    std::string error;
  } failures[] = {
      {"a client error is not retried", {R(404, std::string(300, 'x'))}, 1, "status 404: " + std::string(128, 'x')},
      {"a server error text, three times", {R(200, R"({"error":"denied"})"), R(200, R"({"error":"denied"})"), R(200, R"({"error":"denied"})")},
       3, "server error: denied"},
      {"an answer that is not empty", {R(200, "ok"), R(500, ""), R(200, "[1]")}, 3, "unexpected response body: [1]"},
  };
  for (const auto& f : failures) {
    auto out = post(f.replies);
    ASSERT_FALSE(out.st) << f.what;
    EXPECT_EQ(out.st.error(), f.error) << f.what;
    EXPECT_EQ(out.attempts, f.attempts) << f.what;
  }
  // Slow answers: 100 s for the first, then the back-off: no third try
  // after 120 s.
  auto late = post({R(500, ""), R(500, ""), R(200, "")}, seconds(100));
  EXPECT_FALSE(late.st);
  EXPECT_EQ(late.attempts, 2u);

  // What the host's connections post with, awaited from a task.
  boost::asio::io_context io;
  const auto before = sink.requests().size();
  server::AuditPostQueue queue(vexo_common::system_clock(), server::audit_http_post);
  EXPECT_TRUE(vexo_common::async_util::block_on(io, queue.post(url, record)));
  EXPECT_EQ(sink.requests().size(), before + 1);
}

// An audit server out of reach (an ID server set without its API server)
// is not an error of each connection: through the host's queue the first
// record says it at warning level, the next ones only at debug level while
// the reason stays, and a record that gets through makes the next failure
// said again. A server that answers with a failure stays an error.
TEST(FsHost, AnAuditServerOutOfReachIsAWarningSaidOnce) {
  testsupport::LogCapture logs;
  const auto clock = std::make_shared<vexo_common::ManualClock>();
  std::vector<int> statuses;  // the test server's answers, in order
  std::mutex mu;
  testsupport::HttpTestServer sink([&](const testsupport::HttpTestServer::Request&) {
    std::lock_guard lk(mu);
    testsupport::HttpTestServer::Reply r;
    r.status = statuses.empty() ? 200 : statuses.front();
    if (!statuses.empty()) statuses.erase(statuses.begin());
    return r;
  });
  ASSERT_TRUE(sink.ok());
  server::AuditPostQueue queue(clock, server::audit_http_post);
  boost::asio::io_context io;
  using Level = vexo_common::log::Level;
  // The levels of the audit lines one record wrote, in order.
  const auto record = [&](const std::string& url) {
    logs.clear();
    (void)vexo_common::async_util::block_on(io, queue.post(url, nlohmann::json{{"id", "123"}}));
    std::vector<Level> levels;
    for (const auto& r : logs.records())
      if (r.message.rfind("Audit post ", 0) == 0) levels.push_back(r.level);
    return levels;
  };
  using Levels = std::vector<Level>;
  const std::string refused = "http://127.0.0.1:1/api/audit/conn";
  EXPECT_EQ(record(refused), (Levels{Level::Warn, Level::Debug, Level::Warn}));
  EXPECT_EQ(record(refused), (Levels{Level::Debug, Level::Debug, Level::Debug}));
  EXPECT_EQ(record(sink.url("/api/audit/conn")), Levels{});
  EXPECT_EQ(record(refused), (Levels{Level::Warn, Level::Debug, Level::Warn}));
  {
    std::lock_guard lk(mu);
    statuses = {404};
  }
  EXPECT_EQ(record(sink.url("/api/audit/conn")), Levels{Level::Error});
}

// The process's one audit worker: records go out one after another in the
// order they came; a full queue refuses the rest at once with one log line,
// and no record costs a thread of its own.
TEST(FsHost, AuditRecordsWaitInOneBoundedQueue) {
  vexo_common::Channel<std::monostate> gate;  // closed: the held post answers
  std::mutex mu;
  std::vector<std::string> posted;
  auto post = [&](const std::string&, const std::string& body,
                  const vexo_common::StopToken*) -> vexo_common::Result<std::pair<int, std::string>> {
    {
      std::lock_guard lk(mu);
      posted.push_back(body);
    }
    (void)gate.receive_blocking();
    return std::make_pair(200, std::string());
  };
  testsupport::LogCapture logs;
  const auto threads_before = testsupport::thread_count();
  std::vector<std::shared_ptr<vexo_common::Channel<vexo_common::Status>>> done;
  {
    server::AuditPostQueue queue(std::make_shared<vexo_common::ManualClock>(), post, 3);
    auto first = queue.submit("http://127.0.0.1:1/api/audit/conn", nlohmann::json{{"n", 0}});
    ASSERT_TRUE(first);
    done.push_back(*first);
    // The worker holds the first record; three more fill the queue.
    ASSERT_TRUE(testsupport::wait_until([&] {
      std::lock_guard lk(mu);
      return posted.size() == 1;
    }));
    for (int n = 1; n <= 3; ++n) {
      auto r = queue.submit("http://127.0.0.1:1/api/audit/conn", nlohmann::json{{"n", n}});
      ASSERT_TRUE(r) << n;
      done.push_back(*r);
    }
    for (int n = 4; n < 200; ++n) {
      auto refused = queue.submit("http://127.0.0.1:1/api/audit/conn", nlohmann::json{{"n", n}});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "the audit queue is full");
    }
    EXPECT_LE(testsupport::thread_count(), threads_before + 1);  // its one worker
    gate.close();
    for (auto& d : done) {
      auto st = d->receive_blocking();
      ASSERT_TRUE(st && *st);
    }
  }
  EXPECT_EQ(posted, (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(logs.count_starting("Audit post dropped: 3 records wait already"), 1);
}

// Stopping the queue ends a post in flight there, however long its server
// would keep it: a server that takes the request and never answers held the
// worker in libcurl until its stall bound, and with it the end of the
// host's context that owns the queue.
TEST(FsHost, StoppingTheAuditQueueEndsAPostInFlight) {
  std::uint16_t port = 0;
  const int listener = testsupport::listen_on_loopback(port);
  ASSERT_GE(listener, 0);
  std::shared_ptr<vexo_common::Channel<vexo_common::Status>> done;
  int held = -1;  // the server's end of the request, never answered
  {
    server::AuditPostQueue queue(vexo_common::system_clock(), server::audit_http_post);
    auto r = queue.submit("http://127.0.0.1:" + std::to_string(port) + "/api/audit/conn", nlohmann::json{{"id", "1"}});
    ASSERT_TRUE(r);
    done = *r;
    held = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(held, 0);
    std::string request;
    char buf[4096];
    for (ssize_t n; request.find(R"({"id":"1"})") == std::string::npos && (n = ::read(held, buf, sizeof buf)) > 0;)
      request.append(buf, static_cast<std::size_t>(n));
    ASSERT_NE(request.find(R"({"id":"1"})"), std::string::npos) << request;
  }
  // Cut by the stop, not by a bound in time, while the server still held
  // the request; and the connection was let go.
  const auto st = done->receive_blocking();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->is(vexo_common::ErrorKind::Cancelled)) << st->error();
  char byte = 0;
  EXPECT_EQ(::read(held, &byte, 1), 0);
  ::close(held);
  ::close(listener);
}

TEST(FsHost, ConnectionManagerFileRequests) {
  testsupport::TempDir dir;
  const auto d = dir.path();
  Cm cm;
  cm.handle(fsr::ReadDir{(d / "missing").string(), false});
  auto m = cm.next();
  ASSERT_TRUE(m && m->file_response().has_error());
  EXPECT_EQ(m->file_response().error().id(), 0);
  EXPECT_EQ(m->file_response().error().file_num(), -1);

  // A tree that still holds a file: the removal is an error, the file stays.
  stdfs::create_directories(d / "t/a/b");
  std::ofstream(d / "t/keep") << "k";
  cm.handle(fsr::RemoveDir{(d / "t").string(), 7, true});
  m = cm.next();
  ASSERT_TRUE(m && m->file_response().has_error()) << (m ? m->DebugString() : "");
  EXPECT_TRUE(stdfs::exists(d / "t/keep"));
  EXPECT_FALSE(stdfs::exists(d / "t/a"));
  stdfs::remove(d / "t/keep");
  cm.handle(fsr::RemoveDir{(d / "t").string(), 8, true});
  m = cm.next();
  ASSERT_TRUE(m && m->file_response().has_done());
  EXPECT_EQ(m->file_response().done().file_num(), 0);

  // An upload: the digest of a new file is answered with a start at 0; the
  // peer's error ends the job with its own text.
  cm.handle(fsr::NewWrite{(d / "up").string(), 9, 0, {{"a.txt", 1600000000}}, true, 3, 4});
  ASSERT_EQ(cm.writes.size(), 1u);
  cm.handle(fsr::CheckDigest{9, 0, 3, 1600000000, true, false});
  m = cm.next();
  ASSERT_TRUE(m && m->file_action().has_send_confirm()) << (m ? m->DebugString() : "");
  EXPECT_EQ(m->file_action().send_confirm().offset_blk(), 0u);
  cm.handle(fsr::CheckDigest{9, 1, 3, 1600000000, true, false});  // no such file: ignored
  EXPECT_FALSE(cm.next());
  cm.handle(fsr::WriteError{9, 0, "disk on fire"});
  m = cm.next();
  ASSERT_TRUE(m && m->file_response().has_error());
  EXPECT_EQ(m->file_response().error().error(), "disk on fire");
  EXPECT_TRUE(cm.writes.empty());
  auto status = cm.log.try_receive();
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"error\":\"disk on fire\""), std::string::npos);
}

// A read job handed to the connection manager: prepared with its listing,
// described, held until the peer confirms, then sent and finished.
TEST(FsHost, ConnectionManagerReadJobSteps) {
  testsupport::TempDir dir;
  std::ofstream(dir / "f.bin") << std::string(200000, 'r');
  Cm cm;
  cm.handle(fsr::ReadFile{dir.path().string(), 3, 0, false, 6, true});
  auto init = cm.tx->try_receive();
  ASSERT_TRUE(init);
  auto* res = std::get_if<ipc::data::ReadJobInitResult>(&*init);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->conn_id, 6);
  const auto& bytes = std::get<ipc::Bytes>(res->result);
  auto listing = base::protos::decode_file_directory(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->path(), dir.path().string());
  ASSERT_EQ(cm.reads.size(), 1u);

  auto step = [&] {
    ui_cm_interface::pump_read_jobs(cm.reads, cm.tx, 6);
    std::vector<ipc::Data> out;
    while (auto d = cm.tx->try_receive()) out.push_back(std::move(*d));
    return out;
  };
  auto first = step();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ipc::data::FileDigestFromCM>(first[0]));
  EXPECT_TRUE(step().empty());  // waiting for the peer
  cm.handle(fsr::SendConfirmForRead{3, 99, false, 0, 6});
  std::size_t data = 0;
  bool done = false;
  for (int i = 0; i < 10 && !done; ++i)
    for (auto& d : step()) {
      if (auto* b = std::get_if<ipc::data::FileBlockFromCM>(&d)) data += b->data.size();
      done = done || std::holds_alternative<ipc::data::FileReadDone>(d);
    }
  EXPECT_TRUE(done);
  EXPECT_GT(data, 0u);
  EXPECT_TRUE(cm.reads.empty());

  // A job whose path cannot be listed is answered and never kept.
  cm.handle(fsr::ReadFile{(dir / "missing").string(), 4, 0, false, 6, true});
  auto bad = cm.tx->try_receive();
  ASSERT_TRUE(bad);
  EXPECT_EQ(std::get<std::string>(std::get<ipc::data::ReadJobInitResult>(*bad).result), "validation failed: Not exists");
  EXPECT_TRUE(cm.reads.empty());

  // With the host connection gone the step's message is lost, and the log
  // names that message: which job and file it was about.
  testsupport::LogCapture logs;
  cm.handle(fsr::ReadFile{dir.path().string(), 5, 0, false, 6, true});
  ASSERT_TRUE(cm.tx->try_receive());
  cm.tx->close();
  ui_cm_interface::pump_read_jobs(cm.reads, cm.tx, 6);
  const auto lost = logs.records();
  EXPECT_TRUE(std::any_of(lost.begin(), lost.end(), [](const testsupport::LogRecord& r) {
    return r.message.starts_with("error sending FileDigestFromCM via IPC: FileDigestFromCM") &&
           r.message.find("id: 5") != std::string::npos;
  }));
}

// A job of one file that the peer chose to skip has sent nothing: it ends
// as failed with "skipped", not as done.
TEST(FsHost, ASkippedOneFileReadJobEndsAsSkipped) {
  testsupport::TempDir dir;
  std::ofstream(dir / "f.bin") << "data";
  Cm cm;
  cm.handle(fsr::ReadFile{(dir / "f.bin").string(), 3, 0, false, 6, true});
  ASSERT_TRUE(cm.tx->try_receive());
  ui_cm_interface::pump_read_jobs(cm.reads, cm.tx, 6);
  auto digest = cm.tx->try_receive();
  ASSERT_TRUE(digest && std::holds_alternative<ipc::data::FileDigestFromCM>(*digest));
  cm.handle(fsr::SendConfirmForRead{3, 0, true, 0, 6});
  std::vector<ipc::Data> out;
  for (int i = 0; i < 10 && !cm.reads.empty(); ++i) {
    ui_cm_interface::pump_read_jobs(cm.reads, cm.tx, 6);
    while (auto d = cm.tx->try_receive()) out.push_back(std::move(*d));
  }
  ASSERT_EQ(out.size(), 1u);
  const auto* end = std::get_if<ipc::data::FileReadError>(&out[0]);
  ASSERT_TRUE(end) << out[0].to_json();
  EXPECT_EQ(end->id, 3);
  EXPECT_EQ(end->err, "skipped");
  EXPECT_TRUE(cm.reads.empty());
}

TEST(FsHost, MaxFilesOptionTable) {
  constexpr auto kNone = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", kNone}, {"0", 10000}, {" 7 ", 7}, {"+7", 7}, {"-7", kNone}, {"7x", kNone}, {"+", kNone},
      {"99999999999999999999999", kNone}, {"5", 5},
  };
  for (const auto& [text, limit] : cases) EXPECT_EQ(base::fs::parse_file_transfer_max_files(text), limit) << text;
}

}  // namespace
