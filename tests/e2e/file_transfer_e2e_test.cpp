// File transfer end to end: the real host server, its connection manager
// (the installed program with the test's connection manager preloaded, which
// writes the uploads and reports the transfer log on its standard output)
// and the core's client session in this process, logged in as a
// file-transfer session. Trees go both ways, a killed download resumes, and
// a scripted hostile client (raw file actions through the same session) is
// refused by the host.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/protos/messages.h"
#include "client/core/session.h"
#include "host_session_test.h"
#include "peak_memory.h"
#include "peer_exchange.h"
#include "scripted_program.h"
#include "session_window.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/config/user_default.h"

namespace {

namespace cfg = vexo_common::config;
namespace fs = std::filesystem;
using client::Session;
using Window = e2etest::SessionWindow;
using e2etest::CmProcess;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

void put(const fs::path& p, const std::string& data, std::time_t mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

std::time_t mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// Nested and empty folders, an empty file and files of one block and more.
void make_tree(const fs::path& root) {
  put(root / "empty.bin", "", 1600000000);
  put(root / "a/block.bin", random_bytes(131072, 1), 1600000100);
  put(root / "a/b/more.dat", random_bytes(3 * 131072 + 5, 2), 1600000200);
  put(root / "a/b/notes.txt", std::string(100000, 'n'), 1600000300);
  fs::create_directories(root / "a/empty-dir");
}

// Every file and folder of `src` is in `dst` with the same bytes and mtime;
// no staging file is left.
void expect_same_tree(const fs::path& src, const fs::path& dst) {
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const auto rel = fs::relative(e.path(), src);
    ASSERT_TRUE(fs::exists(dst / rel)) << rel;
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(testsupport::read_file(dst / rel), testsupport::read_file(e.path())) << rel;
    EXPECT_EQ(mtime_of(dst / rel), mtime_of(e.path())) << rel;
  }
  for (const auto& e : fs::recursive_directory_iterator(dst)) {
    const auto name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".download") || name.ends_with(".digest")) << e.path();
  }
}

// The client in a process of its own (file_client_main.cpp), so that a test
// can kill it; its home is the client's home of the test.
class FileClient : public e2etest::ScriptedProgram {
 public:
  FileClient(const e2etest::RealHost& host, const fs::path& home, const std::string& password) {
    const auto fifo = dir_.path() / "control";
    ::mkfifo(fifo.c_str(), 0600);
    testsupport::ProcessOptions o;
    o.env["HOME"] = home.string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.cwd = home;
    start({testsupport::build_path("tests/e2e/e2e_file_client").string(), host.address(), password, fifo.string()}, o,
          fifo, "STARTED");
  }
  ~FileClient() override { stop(); }

  void call(const nlohmann::json& command) {
    ASSERT_TRUE(send(command.dump(), command.at("op").get<std::string>())) << output();
  }
  // The job's end: "job_done" or "job_error" with this id.
  std::optional<nlohmann::json> end_of(std::int32_t id, std::chrono::seconds timeout) {
    const std::string want = std::to_string(id);
    std::optional<nlohmann::json> found;
    testsupport::wait_until(
        [&] {
          for (const auto& e : events()) {
            const auto name = e.is_object() ? e.value("name", "") : "";
            if ((name == "job_done" || name == "job_error") && e.value("id", "") == want) {
              found = e;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

 private:
  testsupport::TempDir dir_{"nv-e2e-file-client"};
};

class FileTransferE2e : public e2etest::HostSessionTest {
 protected:
  FileTransferE2e() : HostSessionTest("320x240x24") {}
  void SetUp() override {
    if (!start_host(kPassword)) return;
    cm_ = std::make_unique<CmProcess>(host_);
    ASSERT_TRUE(cm_->ready()) << cm_->output();
  }
  void TearDown() override {
    HostSessionTest::TearDown();
    cm_.reset();
  }

  // The connection manager's "cm_file_transfer_log" records under `key`.
  std::vector<std::string> transfer_log(const std::string& key) { return cm_->values("cm_file_transfer_log", key); }

  Session connect(Window& w) {
    Session s = open_session({host_.address(), client::FILE_TRANSFER, kPassword, false, {}, {}, ""}, w.handler());
    EXPECT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); })) << w.dump();
    EXPECT_TRUE(w.last("peer_info")) << w.dump() << host_.logs();
    return s;
  }
  // The job's end: "job_done" or "job_error" with this id.
  std::optional<nlohmann::json> wait_job(Window& w, std::int32_t id, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const std::string want = std::to_string(id);
    std::optional<nlohmann::json> found;
    w.wait(
        [&](const Window& w) {
          for (const auto& e : w.st->events) {
            const auto name = e.value("name", "");
            if ((name == "job_done" || name == "job_error") && e.value("id", "") == want) {
              found = e;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // wait_job for uploads: the connection manager's output is read on the
  // way, so that its pipe never fills and holds it up.
  std::optional<nlohmann::json> wait_job_draining(Window& w, std::int32_t id, std::chrono::seconds timeout) {
    std::optional<nlohmann::json> found;
    testsupport::wait_until(
        [&] {
          (void)cm_->output();
          found = wait_job(w, id, std::chrono::seconds(0));
          return found.has_value();
        },
        timeout);
    return found;
  }

  static constexpr const char* kPassword = "Files-Pass-7";
  std::unique_ptr<CmProcess> cm_;
  testsupport::TempDir host_files_{"nv-e2e-host-files"};
  testsupport::TempDir client_files_{"nv-e2e-client-files"};
};

}  // namespace

// A tree goes to the client and back, byte-identical with its mtimes; the
// empty folders follow through the empty-folder listing as the file manager
// asks for it. The connection manager's log gets the records. (The host
// posts its audit records to its API server, always over HTTPS, which a
// plain sink here cannot take: the record is tested in tests/fs, and its
// delivery against a plain HTTP sink there too.)
TEST_F(FileTransferE2e, TreeGoesBothWaysWithMtimesAndLog) {
  Window w;
  Session s = connect(w);
  const fs::path host_src = host_files_.path() / "src";
  make_tree(host_src);

  s.send(client::cmd::SendFiles{host_src.string(), (client_files_.path() / "down").string(), 0, 1, 0, true, true});
  auto done = wait_job(w, 1);
  ASSERT_TRUE(done) << w.dump() << host_.logs();
  ASSERT_EQ(done->value("name", ""), "job_done") << done->dump();

  jqb::Message ask;
  ask.mutable_file_action()->mutable_read_empty_dirs()->set_path(host_src.string());
  ask.mutable_file_action()->mutable_read_empty_dirs()->set_include_hidden(true);
  s.send(client::cmd::SendMessage{ask});
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("empty_dirs"); })) << w.dump();
  auto empty = nlohmann::json::parse(w.last("empty_dirs")->at("value").get<std::string>());
  ASSERT_EQ(empty["empty_dirs"].size(), 1u) << empty.dump();
  const auto rel = fs::relative(empty["empty_dirs"][0]["path"].get<std::string>(), host_src);
  s.send(client::cmd::CreateDir{(client_files_.path() / "down" / rel).string(), 2, false});
  ASSERT_TRUE(wait_job(w, 2));
  expect_same_tree(host_src, client_files_.path() / "down");

  // And back up to the host, into a folder of its own.
  const fs::path host_dst = host_files_.path() / "up";
  s.send(client::cmd::CreateDir{host_dst.string(), 3, true});
  ASSERT_TRUE(wait_job(w, 3));
  s.send(client::cmd::SendFiles{(client_files_.path() / "down").string(), host_dst.string(), 0, 4, 0, true, false});
  auto up = wait_job(w, 4);
  ASSERT_TRUE(up) << w.dump();
  ASSERT_EQ(up->value("name", ""), "job_done") << up->dump() << cm_->output();
  fs::create_directories(host_dst / rel);  // the empty folder, as the file manager creates it
  expect_same_tree(host_src, host_dst);

  // The manager's log: the download's status with "done", the upload's job.
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& t : transfer_log("transfer"))
      if (t.find("\"done\":true") != std::string::npos && t.find("\"id\":4") != std::string::npos) return true;
    return false;
  })) << cm_->output();
  EXPECT_FALSE(transfer_log("create_dir").empty());

  // A removal on the host, and the session ends at once: the removal still
  // reaches the manager's log (it is not left waiting for the next tick).
  s.send(client::cmd::RemoveFile{(host_dst / "empty.bin").string(), 5, 0, true});
  auto removed = wait_job(w, 5);
  ASSERT_TRUE(removed && removed->value("name", "") == "job_done") << w.dump();
  EXPECT_FALSE(fs::exists(host_dst / "empty.bin"));
  s.close_and_join();
  sessions_.clear();
  ASSERT_TRUE(testsupport::wait_until([&] { return !transfer_log("remove").empty(); })) << cm_->output();
  const auto rm = nlohmann::json::parse(transfer_log("remove").front());
  EXPECT_EQ(rm["path"], (host_dst / "empty.bin").string());
  EXPECT_EQ(rm["dir"], false);
}

// A client that sends hostile names (raw file actions): the host refuses
// each with the check's text and nothing lands outside the destination.
TEST_F(FileTransferE2e, HostileUploadNamesAreRefused) {
  Window w;
  Session s = connect(w);
  const fs::path dest = host_files_.path() / "dest";
  fs::create_directories(dest);
  fs::create_directory_symlink(host_files_.path(), dest / "link");
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"../escape.txt", "path traversal detected in file name"},
      {"/tmp/abs.txt", "absolute path detected in file name"},
      {std::string("nul\0x", 5), "file name contains null bytes"},
      {"link/through-link.txt", "symlink path component is not allowed"},
  };
  std::int32_t id = 10;
  for (const auto& c : cases) {
    jqb::Message m;
    auto* r = m.mutable_file_action()->mutable_receive();
    r->set_id(id);
    r->set_path(dest.string());
    auto* f = r->add_files();
    f->set_name(c.name);
    f->set_size(4);
    r->set_total_size(4);
    s.send(client::cmd::SendMessage{m});
    jqb::Message b;
    b.mutable_file_response()->mutable_block()->set_id(id);
    b.mutable_file_response()->mutable_block()->set_data("evil");
    s.send(client::cmd::SendMessage{b});
    auto err = wait_job(w, id);
    ASSERT_TRUE(err) << c.name << w.dump();
    EXPECT_EQ(err->value("name", ""), "job_error");
    EXPECT_EQ(err->value("err", ""), c.error);
    ++id;
  }
  // A download whose source name is "..": refused before any job exists.
  s.send(client::cmd::SendFiles{host_files_.path().string() + "/..", (client_files_.path() / "x").string(), 0, 20, 0,
                                false, true});
  auto refused = wait_job(w, 20);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("err", ""), "path traversal detected in file name");
  EXPECT_FALSE(fs::exists(host_files_.path().parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/abs.txt"));
  EXPECT_FALSE(fs::exists(host_files_.path() / "through-link.txt"));
  EXPECT_TRUE(fs::is_empty(dest / "link") || !fs::exists(host_files_.path() / "through-link.txt"));
}

// A download whose client is killed half-way keeps its staging pair, and the
// job stays in the peer's record. The next client offers the job again and
// resumes it; a retry started anew resumes as well. Only the rest is sent: a
// byte changed in the staging file survives. A source changed in between
// starts the file over without a question (there is no file of the user's to
// ask about); only a download onto an existing file asks.
TEST_F(FileTransferE2e, KilledClientsDownloadResumesAndAsksOnlyForAnExistingFile) {
  const fs::path src = host_files_.path() / "big";
  const std::string content = random_bytes(128u << 20, 9);
  put(src / "big.bin", content, 1650000000);
  const fs::path dst = client_files_.path() / "big";
  const fs::path staging = dst / "big.bin.download";
  const fs::path digest = dst / "big.bin.digest";
  auto job = [&](const char* op, std::int32_t id) {
    return nlohmann::json{{"op", op}, {"path", src.string()}, {"to", dst.string()}, {"id", id}, {"is_remote", true}};
  };
  auto no_question = [](FileClient& c) { return c.values("override_file_confirm", "id").empty(); };
  // Job `id` in a client of its own, killed once a part has arrived; the
  // staged part is then marked: a resume keeps it, a restart rewrites it.
  auto start_and_kill = [&](std::int32_t id) {
    FileClient c(host_, client_->path(), kPassword);
    ASSERT_TRUE(c.ready()) << c.output();
    ASSERT_TRUE(c.wait("peer_info")) << c.output() << host_.logs();
    c.call(job("send_files", id));
    ASSERT_TRUE(testsupport::wait_until([&] {
      std::error_code ec;
      return fs::file_size(staging, ec) >= (1u << 20) && !ec;
    }, std::chrono::milliseconds(30000))) << c.output();
    c.kill();
    ASSERT_TRUE(fs::exists(staging) && fs::exists(digest)) << "the staging pair went with the client";
    ASSERT_FALSE(fs::exists(dst / "big.bin")) << "the transfer ended before it could be killed";
    std::fstream f(staging, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put(static_cast<char>(content[0] ^ 0x5a));
  };
  auto expect_resumed = [&] {
    const std::string got = testsupport::read_file(dst / "big.bin");
    ASSERT_EQ(got.size(), content.size());
    EXPECT_EQ(got[0], static_cast<char>(content[0] ^ 0x5a)) << "the staged part was sent again";
    EXPECT_TRUE(got.compare(1, std::string::npos, content, 1) == 0);
    EXPECT_EQ(mtime_of(dst / "big.bin"), 1650000000);
    EXPECT_FALSE(fs::exists(staging) || fs::exists(digest));
  };

  // Offered again by the next client from the record, as the file manager
  // shows it as a paused row, and resumed.
  start_and_kill(1);
  {
    FileClient c(host_, client_->path(), kPassword);
    ASSERT_TRUE(c.ready()) << c.output();
    auto restored = c.wait("load_last_job");
    ASSERT_TRUE(restored) << c.output();
    const auto saved = nlohmann::json::parse(restored->value("value", ""), nullptr, false);
    ASSERT_EQ(saved, (nlohmann::json{{"id", 1}, {"remote", src.string()}, {"to", dst.string()}, {"show_hidden", false},
                                     {"file_num", 0}, {"is_remote", true}}));
    c.call(job("add_job", 1));
    c.call({{"op", "resume"}, {"id", 1}, {"is_remote", true}});
    auto end = c.end_of(1, std::chrono::seconds(120));
    ASSERT_TRUE(end) << c.output();
    ASSERT_EQ(end->value("name", ""), "job_done") << end->dump();
    EXPECT_TRUE(no_question(c)) << c.output();
    // The window that took the job up from the record counts its files.
    const auto totals = c.values("update_folder_files", "info");
    ASSERT_EQ(totals.size(), 1u) << c.output();
    EXPECT_EQ(nlohmann::json::parse(totals[0], nullptr, false),
              (nlohmann::json{{"id", 1}, {"num_entries", 1}, {"total_size", static_cast<double>(content.size())}}));
  }
  expect_resumed();

  // Killed again, and this time started anew by hand: it goes on too.
  fs::remove(dst / "big.bin");
  start_and_kill(2);
  {
    FileClient c(host_, client_->path(), kPassword);
    ASSERT_TRUE(c.ready()) << c.output();
    ASSERT_TRUE(c.wait("peer_info")) << c.output();
    c.call(job("send_files", 3));
    auto end = c.end_of(3, std::chrono::seconds(120));
    ASSERT_TRUE(end) << c.output();
    ASSERT_EQ(end->value("name", ""), "job_done") << end->dump();
    EXPECT_TRUE(no_question(c)) << c.output();
  }
  expect_resumed();

  // A left-over pair of an older source: replaced without a question.
  fs::remove(dst / "big.bin");
  put(staging, content.substr(0, 1 << 20), 0);
  put(digest, R"({"size":134217728,"modified":1650000000})", 0);
  put(src / "big.bin", content, 1650000999);
  FileClient c(host_, client_->path(), kPassword);
  ASSERT_TRUE(c.ready()) << c.output();
  ASSERT_TRUE(c.wait("peer_info")) << c.output();
  c.call(job("send_files", 4));
  auto end = c.end_of(4, std::chrono::seconds(120));
  ASSERT_TRUE(end) << c.output();
  ASSERT_EQ(end->value("name", ""), "job_done") << end->dump();
  EXPECT_TRUE(no_question(c)) << c.output();
  EXPECT_TRUE(testsupport::read_file(dst / "big.bin") == content);
  EXPECT_EQ(mtime_of(dst / "big.bin"), 1650000999);

  // The file exists now: that is asked (it is the peer's very file), and the
  // answer overwrites it.
  c.call(job("send_files", 5));
  auto ask = c.wait("override_file_confirm");
  ASSERT_TRUE(ask) << c.output();
  EXPECT_EQ(ask->value("read_path", ""), (dst / "big.bin").string());
  EXPECT_EQ(ask->value("is_identical", ""), "true");
  c.call({{"op", "confirm"}, {"id", 5}, {"file_num", 0}, {"need_override", true}, {"is_upload", false}});
  end = c.end_of(5, std::chrono::seconds(120));
  ASSERT_TRUE(end) << c.output();
  ASSERT_EQ(end->value("name", ""), "job_done") << end->dump();
  EXPECT_TRUE(testsupport::read_file(dst / "big.bin") == content);
}

// The same for an upload: the host's connection manager keeps the staging
// pair of a killed upload, and the resumed job sends only the rest.
TEST_F(FileTransferE2e, KilledUploadResumesWithTheRestOnly) {
  const fs::path src = client_files_.path() / "big";
  const std::string content = random_bytes(256u << 20, 11);
  put(src / "big.bin", content, 1660000000);
  const fs::path dst = host_files_.path() / "up";
  fs::create_directories(dst);
  const fs::path staging = dst / "big.bin.download";
  {
    Window w;
    Session s = connect(w);
    s.send(client::cmd::SendFiles{src.string(), dst.string(), 0, 1, 0, false, false});
    ASSERT_TRUE(testsupport::wait_until([&] {
      (void)cm_->output();
      std::error_code ec;
      return fs::file_size(staging, ec) >= (1u << 20) && !ec;
    }, std::chrono::milliseconds(30000))) << w.dump();
    s.close_and_join();
    sessions_.clear();
  }
  // The host's side has written what it got by the time it sees the end.
  std::uintmax_t staged = 0;
  ASSERT_TRUE(testsupport::wait_until([&] {
    (void)cm_->output();
    std::error_code ec;
    const auto now = fs::file_size(staging, ec);
    const bool still = !ec && now == staged;
    staged = ec ? 0 : now;
    return still && staged > 0;
  }, std::chrono::milliseconds(10000)));
  ASSERT_TRUE(fs::exists(dst / "big.bin.digest"));
  ASSERT_FALSE(fs::exists(dst / "big.bin")) << "the upload ended before it could be killed";
  {
    std::fstream f(staging, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put(static_cast<char>(content[0] ^ 0x5a));
  }
  // The connection manager ends with its last connection; the next session
  // gets a new one, as it would from the host.
  cm_.reset();
  cm_ = std::make_unique<CmProcess>(host_);
  ASSERT_TRUE(cm_->ready()) << cm_->output();
  Window w;
  Session s = connect(w);
  client::cmd::AddJob job;
  static_cast<client::cmd::SendFiles&>(job) = client::cmd::SendFiles{src.string(), dst.string(), 0, 2, 0, false, false};
  s.send(job);
  s.send(client::cmd::ResumeJob{2, false});
  auto end = wait_job_draining(w, 2, std::chrono::seconds(120));
  ASSERT_TRUE(end) << w.dump() << cm_->output();
  ASSERT_EQ(end->value("name", ""), "job_done") << end->dump() << cm_->output();
  // The window that took the job up from the record counts its files.
  const auto totals = w.last("update_folder_files");
  ASSERT_TRUE(totals) << w.dump();
  EXPECT_EQ(nlohmann::json::parse(totals->value("info", ""), nullptr, false),
            (nlohmann::json{{"id", 2}, {"num_entries", 1}, {"total_size", static_cast<double>(content.size())}}));
  const std::string got = testsupport::read_file(dst / "big.bin");
  ASSERT_EQ(got.size(), content.size());
  EXPECT_EQ(got[0], static_cast<char>(content[0] ^ 0x5a)) << "the staged part was sent again";
  EXPECT_TRUE(got.substr(1) == content.substr(1));
  EXPECT_EQ(mtime_of(dst / "big.bin"), 1660000000);
  EXPECT_FALSE(fs::exists(dst / "big.bin.digest"));
}

// A folder of 300,000 entries listed for a peer, and its files as the tree's:
// the host and the connection manager, which reads the folder, each stay
// within 100 MiB of where they started, and the peer gets every entry in one
// listing.
TEST_F(FileTransferE2e, AListingOfThreeHundredThousandEntriesKeepsBothProgramsBounded) {
  constexpr int kEntries = 300000;
  const fs::path big = host_files_.path() / "big";
  fs::create_directories(big);
  for (int i = 0; i < kEntries; ++i) {
    // Names of 100 bytes, as a folder of downloads may have.
    char name[128];
    std::snprintf(name, sizeof name, "entry-%06d-of-a-folder-of-three-hundred-thousand-files-with-long-names-%027d.data", i,
                  i);
    const int fd = ::openat(AT_FDCWD, (big / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  const pid_t server = host_.pid();
  const pid_t cm = cm_->pid();
  const std::size_t host_start = testsupport::settled_rss(server);
  const std::size_t cm_start = testsupport::settled_rss(cm);
  ASSERT_GT(host_start, 0u);
  ASSERT_GT(cm_start, 0u);

  std::atomic<bool> listed{false};
  std::size_t host_peak = host_start, cm_peak = cm_start;
  std::thread watch([&] {
    while (!listed) {
      host_peak = std::max(host_peak, testsupport::rss_mib(server));
      cm_peak = std::max(cm_peak, testsupport::rss_mib(cm));
      (void)cm_->output();  // its pipe never fills and holds it up
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  boost::asio::io_context io;
  auto entries = vexo_common::async_util::block_on(io, [&]() -> vexo_common::Task<vexo_common::Result<int>> {
    auto c = co_await vexo_common::tcp::connect_direct(host_.address(), std::nullopt, 5000);
    if (!c) co_return c.err();
    auto ex = co_await testsupport::client_exchange(*c, testsupport::ClientPlan{});
    if (!ex) co_return ex.err();
    auto login = co_await testsupport::password_login(*c, host_.address(), kPassword,
                                                      [](jqb::LoginRequest& lr) { lr.mutable_file_transfer(); });
    if (!login) co_return login.err();
    // A logged-in peer takes frames as long as a listing's.
    c->reset_message_limits();
    // The folder's listing (which the connection manager reads), then the
    // files of the tree (which the host lists itself, as directory 77).
    jqb::Message ask;
    ask.mutable_file_action()->mutable_read_dir()->set_path(big.string());
    jqb::Message all;
    all.mutable_file_action()->mutable_all_files()->set_id(77);
    all.mutable_file_action()->mutable_all_files()->set_path(big.string());
    int listed_entries = -1;
    for (const jqb::Message* request : {&ask, &all}) {
      if (auto st = co_await vexo_common::stream::send(*c, *request); !st) co_return st.err();
      for (int i = 0;; ++i) {
        if (i == 1000) co_return vexo_common::Err("no listing from the host");
        auto f = co_await c->next_timeout(60000);
        if (!f) co_return vexo_common::Err("no listing from the host: " + f.error());
        if (!*f) co_return vexo_common::Err("no listing from the host: the stream ended");
        auto m = base::protos::decode_message(std::string((*f)->begin(), (*f)->end()));
        if (m && m->has_file_response() && m->file_response().has_error())
          co_return vexo_common::Err(m->file_response().error().error());
        // The login's own listing (of the home folder) may come first.
        if (!m || !m->has_file_response() || !m->file_response().has_dir() ||
            m->file_response().dir().path() != big.string())
          continue;
        const auto& dir = m->file_response().dir();
        if (request == &all && dir.id() != 77) co_return vexo_common::Err("the tree's files came as another directory");
        if (request == &all && dir.entries_size() != listed_entries)
          co_return vexo_common::Err("the tree's files are not the folder's: " + std::to_string(dir.entries_size()));
        listed_entries = dir.entries_size();
        break;
      }
    }
    co_return listed_entries;
  }());
  listed = true;
  watch.join();
  ASSERT_TRUE(entries) << entries.error() << host_.logs();
  EXPECT_EQ(*entries, kEntries);
  const std::size_t bound = testsupport::with_sanitizer_heap(100);
  EXPECT_LE(host_peak, host_start + bound) << "host from " << host_start << " MiB";
  EXPECT_LE(cm_peak, cm_start + bound) << "connection manager from " << cm_start << " MiB";
  std::printf("listing of %d entries: host %zu -> peak %zu MiB, connection manager %zu -> peak %zu MiB\n", kEntries,
              host_start, host_peak, cm_start, cm_peak);
}
