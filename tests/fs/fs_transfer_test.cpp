// Whole transfers between a read job and a write job on real files: the
// sender is driven by handle_read_jobs, the receiver answers digests the way
// a downloading client does. Covers byte-identical trees with mtimes,
// overwrite and skip, resume after a killed transfer and a changed source,
// hostile lists and broken blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <fstream>
#include <random>

#include "base/fs/transfer_job.h"
#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/async_util.h"

namespace {

namespace stdfs = std::filesystem;
using namespace base::fs;
using vexo_common::Status;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void put(const stdfs::path& p, const std::string& data, std::time_t mtime) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

std::string slurp(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::time_t mtime_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// What the receiving side answers when a file already exists.
enum class Answer { Overwrite, Skip };

struct Loop {
  boost::asio::io_context io;
  std::vector<TransferJob> senders;
  TransferJob receiver;
  Answer answer = Answer::Overwrite;
  bool peer_can_resume = true;
  std::vector<std::string> errors;
  std::uint64_t data_bytes = 0;  // file data carried in blocks
  bool done = false;
  int asked = 0;
  // Answers reach the sender between pump calls, as they do over a network.
  std::vector<jqb::FileTransferSendConfirmRequest> answers;

  void confirm(const jqb::FileTransferSendConfirmRequest& req) {
    receiver.confirm(req);
    for (auto& s : senders)
      if (s.id == req.id()) s.confirm(req);
  }

  Status deliver(const jqb::Message& msg) {
    const auto& r = msg.file_response();
    if (r.has_digest()) {
      const auto& d = r.digest();
      receiver.download_digest = {d.file_size(), d.last_modified()};
      auto check = receiver.check_download_digest(d, peer_can_resume);
      jqb::FileTransferSendConfirmRequest req;
      req.set_id(d.id());
      req.set_file_num(d.file_num());
      if (!check) {
        errors.push_back(check.error());
        return vexo_common::Ok();
      }
      if (!std::holds_alternative<jqb::FileTransferDigest>(*check)) {
        req.set_offset_blk(0);  // nothing there, or only a stale staging pair
      } else {
        const auto& local = std::get<jqb::FileTransferDigest>(*check);
        if (local.is_identical() && local.transferred_size() > 0) {
          req.set_offset_blk(static_cast<std::uint32_t>(local.transferred_size()));
        } else {
          ++asked;
          if (answer == Answer::Skip) req.set_skip(true);
          else req.set_offset_blk(0);
        }
      }
      answers.push_back(req);
    } else if (r.has_block()) {
      data_bytes += r.block().data().size();
      if (auto st = receiver.write(r.block()); !st) errors.push_back(st.error());
    } else if (r.has_done()) {
      receiver.finish_file();
      receiver.data_stream.close();
      done = true;
    } else if (r.has_error()) {
      errors.push_back(r.error().error());
      if (r.error().error() == "skipped") done = true;
    }
    return vexo_common::Ok();
  }

  // One pump call; false when the sender list is empty.
  bool step() {
    auto send = [this](const jqb::Message& m) -> vexo_common::Task<Status> { co_return deliver(m); };
    auto r = vexo_common::async_util::block_on(io, handle_read_jobs(senders, send));
    EXPECT_TRUE(r.ok());
    for (const auto& a : std::exchange(answers, {})) confirm(a);
    return !senders.empty();
  }
  void run(int max_steps = 100000) {
    while (max_steps-- > 0 && step()) {
    }
  }
};

TransferJob sender_for(const stdfs::path& src, bool detection = true) {
  auto j = TransferJob::new_read(1, JobType::Generic, "", DataSource::file(src.string()), 0, true, false, detection);
  EXPECT_TRUE(j.ok()) << j.error();
  return std::move(j).value();
}

TransferJob receiver_for(const stdfs::path& dst, const std::vector<jqb::FileEntry>& files, bool checked) {
  auto j = TransferJob::new_write(1, JobType::Generic, "", DataSource::file(dst.string()), 0, true, checked, checked);
  EXPECT_TRUE(j.set_files(files).ok());
  return j;
}

// The tree: nested folders, an empty and a one-block file, a larger random
// file and a hidden one.
void make_tree(const stdfs::path& src) {
  put(src / "zero", "", 1600000000);
  put(src / "one/block.bin", random_bytes(kBlockSize, 1), 1600000100);
  put(src / "one/two/big.dat", random_bytes(3 * kBlockSize + 77, 2), 1600000200);
  put(src / "one/two/text.txt", std::string(200000, 'x'), 1600000300);
  put(src / ".hidden/h", "h", 1600000400);
}

void expect_same_tree(const stdfs::path& src, const stdfs::path& dst) {
  for (const auto& e : stdfs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const auto rel = stdfs::relative(e.path(), src);
    ASSERT_TRUE(stdfs::exists(dst / rel)) << rel;
    EXPECT_EQ(slurp(dst / rel), slurp(e.path())) << rel;
    EXPECT_EQ(mtime_of(dst / rel), mtime_of(e.path())) << rel;
    EXPECT_FALSE(stdfs::exists(dst.string() + "/" + rel.string() + ".download"));
    EXPECT_FALSE(stdfs::exists(dst.string() + "/" + rel.string() + ".digest"));
  }
}

TEST(FsTransfer, TreeArrivesIdenticalInBothModes) {
  for (bool checked : {true, false}) {
    testsupport::TempDir dir;
    make_tree(dir / "src");
    Loop loop;
    loop.senders.push_back(sender_for(dir / "src", checked));
    loop.receiver = receiver_for(dir / "dst", loop.senders[0].files, checked);
    loop.run();
    EXPECT_TRUE(loop.errors.empty()) << loop.errors.front();
    EXPECT_TRUE(loop.done);
    expect_same_tree(dir / "src", dir / "dst");
    EXPECT_EQ(loop.receiver.finished_size, loop.receiver.total_size);
  }
}

// Thousands of tiny files, each confirmed by the peer: the log gets one
// line for the job with its counts, not a line per file.
TEST(FsTransfer, ManyFilesLogOneLineForTheJob) {
  testsupport::TempDir dir;
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) put(dir / "src" / std::to_string(i), "x", 1600000000);
  testsupport::LogCapture log;
  Loop loop;
  loop.senders.push_back(sender_for(dir / "src"));
  loop.receiver = receiver_for(dir / "dst", loop.senders[0].files, true);
  loop.run();
  EXPECT_TRUE(loop.errors.empty());
  int lines = 0;
  // Error, warning and information lines: those a default log keeps.
  for (const auto& r : log.records()) lines += r.level <= vexo_common::log::Level::Info;
  EXPECT_LE(lines, 3);
  EXPECT_EQ(log.count_containing("job done: 2000 files, 2000 confirmed, 0 skipped"), 1);
}

TEST(FsTransfer, ExistingFilesAreOverwrittenOrSkippedOnlyWhenAnswered) {
  for (Answer answer : {Answer::Overwrite, Answer::Skip}) {
    testsupport::TempDir dir;
    put(dir / "src/a.txt", "new content", 1700000000);
    put(dir / "dst/a.txt", "old", 1500000000);
    Loop loop;
    loop.answer = answer;
    loop.senders.push_back(sender_for(dir / "src"));
    loop.receiver = receiver_for(dir / "dst", loop.senders[0].files, true);
    loop.run();
    EXPECT_EQ(loop.asked, 1);
    EXPECT_EQ(slurp(dir / "dst/a.txt"), answer == Answer::Overwrite ? "new content" : "old");
    if (answer == Answer::Skip) {
      EXPECT_EQ(loop.errors, std::vector<std::string>{"skipped"});
    }
  }
}

TEST(FsTransfer, UnconfirmedOverwriteIsRefused) {
  testsupport::TempDir dir;
  put(dir / "dst/a.txt", "old", 1500000000);
  auto recv = TransferJob::new_write(1, JobType::Generic, "", DataSource::file((dir / "dst").string()), 0, false,
                                     true, true);
  jqb::FileEntry e;
  e.set_name("a.txt");
  e.set_size(3);
  ASSERT_TRUE(recv.set_files({e}).ok());
  jqb::FileTransferBlock b;
  b.set_id(1);
  b.set_data("new");
  EXPECT_EQ(recv.write(b).error(), "download overwrite requires confirmation");
  EXPECT_EQ(slurp(dir / "dst/a.txt"), "old");
  EXPECT_FALSE(stdfs::exists(dir / "dst/a.txt.download"));
  b.set_id(2);
  EXPECT_EQ(recv.write(b).error(), "Wrong id");
  b.set_id(1);
  b.set_file_num(1);
  EXPECT_EQ(recv.write(b).error(), "Wrong file number");
}

// A transfer killed half-way keeps its staging pair; run again, as the
// restored job or as a job started anew, only the rest is sent. When the
// source changed in between, it starts over; nothing is asked either way,
// since no file exists at the destination.
TEST(FsTransfer, KilledDownloadResumesWithTheRestOnly) {
  struct Case {
    bool change_source, restored, peer_can_resume;
  };
  for (const auto& [change_source, restored, peer_can_resume] :
       std::vector<Case>{{false, true, true}, {false, false, true}, {true, true, true}, {true, false, true},
                         {false, true, false}}) {
    SCOPED_TRACE(testing::Message() << "changed source " << change_source << ", restored " << restored
                                    << ", peer can resume " << peer_can_resume);
    const bool starts_over = change_source || !peer_can_resume;
    testsupport::TempDir dir;
    const std::string content = random_bytes(10 * kBlockSize + 5, 11);
    put(dir / "src/big.bin", content, 1650000000);
    {
      Loop first;
      first.senders.push_back(sender_for(dir / "src"));
      first.receiver = receiver_for(dir / "dst", first.senders[0].files, true);
      for (int i = 0; i < 5; ++i) first.step();  // digest, then some blocks
      ASSERT_TRUE(first.errors.empty());
    }  // both sides gone: the staging pair stays
    ASSERT_TRUE(stdfs::exists(dir / "dst/big.bin.download"));
    ASSERT_TRUE(stdfs::exists(dir / "dst/big.bin.digest"));
    const auto staged = stdfs::file_size(dir / "dst/big.bin.download");
    ASSERT_GT(staged, 0u);
    if (change_source) put(dir / "src/big.bin", content, 1650000999);

    Loop again;
    again.peer_can_resume = peer_can_resume;
    again.senders.push_back(sender_for(dir / "src"));
    again.senders[0].is_resume = restored;
    again.receiver = receiver_for(dir / "dst", again.senders[0].files, true);
    again.receiver.is_resume = restored;
    again.run();
    EXPECT_TRUE(again.errors.empty()) << again.errors.front();
    EXPECT_EQ(again.asked, 0);
    EXPECT_EQ(slurp(dir / "dst/big.bin"), content);
    EXPECT_FALSE(stdfs::exists(dir / "dst/big.bin.download"));
    EXPECT_FALSE(stdfs::exists(dir / "dst/big.bin.digest"));
    // Random data is sent uncompressed, so the bytes count is exact.
    EXPECT_EQ(again.data_bytes, starts_over ? content.size() : content.size() - staged);
    EXPECT_EQ(again.receiver.finished_size, content.size());
  }
}

TEST(FsTransfer, CancelRemovesStagingFiles) {
  testsupport::TempDir dir;
  put(dir / "src/f.bin", random_bytes(4 * kBlockSize, 5), 1650000000);
  Loop loop;
  loop.senders.push_back(sender_for(dir / "src"));
  loop.receiver = receiver_for(dir / "dst", loop.senders[0].files, true);
  for (int i = 0; i < 3; ++i) loop.step();
  ASSERT_TRUE(stdfs::exists(dir / "dst/f.bin.download"));
  loop.receiver.remove_download_file();
  EXPECT_FALSE(stdfs::exists(dir / "dst/f.bin.download"));
  EXPECT_FALSE(stdfs::exists(dir / "dst/f.bin.digest"));
}

// An upload (plain mode) into a folder where a staging name is planted as a
// link: the link is refused, its target untouched.
TEST(FsTransfer, PlainModeRefusesPlantedStagingLinks) {
  testsupport::TempDir dir;
  put(dir / "victim", "precious", 1500000000);
  stdfs::create_directories(dir / "dst");
  stdfs::create_symlink(dir / "victim", dir / "dst/a.txt.download");
  auto recv = TransferJob::new_write(1, JobType::Generic, "", DataSource::file((dir / "dst").string()), 0, false,
                                     false, false);
  jqb::FileEntry e;
  e.set_name("a.txt");
  e.set_size(3);
  ASSERT_TRUE(recv.set_files({e}).ok());
  jqb::FileTransferBlock b;
  b.set_id(1);
  b.set_data("bad");
  EXPECT_FALSE(recv.write(b).ok());
  EXPECT_EQ(slurp(dir / "victim"), "precious");
}

// An upload into a destination that is itself a link to a folder is refused
// in both modes, also when the folder is swapped for a link after the list
// was accepted; a file named "." (or ending in "/.") is refused with the
// list. Nothing is written anywhere, no "..download" staging file included.
TEST(FsTransfer, UploadRefusesALinkedDestinationAndADotName) {
  testsupport::TempDir dir;
  stdfs::create_directories(dir / "elsewhere");
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  jqb::FileTransferBlock b;
  b.set_id(1);
  b.set_data("bad");
  auto job = [&](const stdfs::path& dst, bool checked) {
    return TransferJob::new_write(1, JobType::Generic, "", DataSource::file(dst.string()), 0, false, checked,
                                  checked);
  };
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "plain");
    jqb::FileEntry e;
    e.set_name("a.txt");
    e.set_size(3);
    auto linked = job(dir / "linked", checked);
    ASSERT_TRUE(linked.set_files({e}).ok());
    EXPECT_EQ(linked.write(b).error(), "symlink path component is not allowed");

    // Accepted while a real folder, a link when the data comes.
    stdfs::create_directories(dir / "swapped");
    auto swapped = job(dir / "swapped", checked);
    ASSERT_TRUE(swapped.set_files({e}).ok());
    stdfs::remove(dir / "swapped");
    stdfs::create_directory_symlink(dir / "elsewhere", dir / "swapped");
    EXPECT_EQ(swapped.write(b).error(), "symlink path component is not allowed");
    stdfs::remove(dir / "swapped");
    EXPECT_TRUE(stdfs::is_empty(dir / "elsewhere"));

    stdfs::create_directories(dir / "dst");
    for (const std::string name : {".", "sub/.", "sub/"}) {
      jqb::FileEntry dot;
      dot.set_name(name);
      dot.set_size(3);
      auto j = job(dir / "dst", checked);
      EXPECT_EQ(j.set_files({e, dot}).error(), "invalid download file name: " + name.substr(name.rfind('/') + 1))
          << name;
      // A list taken past the check (as a resumed job's is) is refused at
      // the write too.
      j.files = {dot};
      EXPECT_FALSE(j.write(b).ok()) << name;
    }
    EXPECT_TRUE(stdfs::is_empty(dir / "dst"));
  }
}

// What this process has passed to write() so far ("wchar").
std::uint64_t bytes_written_by_process() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

bool same_bytes(const stdfs::path& a, const stdfs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
      return false;
  }
  return fa.eof() && fb.eof();
}

// A large sparse file (a disk image) holding little data: it arrives byte for
// byte with its holes left as holes, so the receiver writes its data and not
// the gigabyte of zeros, ending in a hole as in data.
TEST(FsTransfer, SparseFileArrivesWithItsHoles) {
  constexpr std::uint64_t kSize = 1ull << 30;
  for (const bool ends_in_data : {false, true}) {
    for (const bool checked : {true, false}) {
      SCOPED_TRACE(std::string(checked ? "checked" : "plain") + (ends_in_data ? ", data at the end" : ", hole at the end"));
      testsupport::TempDir dir;
      const auto src = dir / "src" / "disk.img";
      stdfs::create_directories(src.parent_path());
      std::vector<std::pair<std::uint64_t, std::string>> parts = {{0, random_bytes(70000, 1)},
                                                                  {(kSize / 2) + kBlockSize - 1000, random_bytes(300000, 2)}};
      if (ends_in_data) parts.emplace_back(kSize - 5000, random_bytes(5000, 3));
      std::uint64_t data = 0;
      {
        std::ofstream out(src, std::ios::binary);
        for (const auto& [at, bytes] : parts) {
          out.seekp(static_cast<std::streamoff>(at));
          out << bytes;
          data += bytes.size();
        }
      }
      stdfs::resize_file(src, kSize);
      struct timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
      ::utimensat(AT_FDCWD, src.c_str(), t, 0);

      Loop loop;
      loop.senders.push_back(sender_for(dir / "src", checked));
      loop.receiver = receiver_for(dir / "dst", loop.senders[0].files, checked);
      const std::uint64_t written_before = bytes_written_by_process();
      loop.run();
      const std::uint64_t written = bytes_written_by_process() - written_before;
      EXPECT_TRUE(loop.errors.empty()) << loop.errors.front();
      ASSERT_TRUE(loop.done);
      const auto dst = dir / "dst" / "disk.img";
      ASSERT_EQ(stdfs::file_size(dst), kSize);
      EXPECT_TRUE(same_bytes(src, dst));
      EXPECT_EQ(mtime_of(dst), 1600000000);
      // The data's blocks and a page on each side of them, not the holes.
      EXPECT_LT(written, data + 8 * kBlockSize) << written << " bytes written for " << data << " bytes of data";
      struct stat st {};
      ASSERT_EQ(::stat(dst.c_str(), &st), 0);
      EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, data + 12 * kBlockSize);
    }
  }
}

// Every receiver drops a job on its error message, so a sender whose file
// cannot be opened or read ends the job there: it sends nothing after the
// error (no done that would report the job as a success, no later files
// for a job the peer no longer has) and its log says the error.
TEST(FsTransfer, AFileThatFailsEndsItsJobWithTheError) {
  struct Case {
    const char* what;
    bool detection;
    bool reopen_at_offset;  // else the file vanishes before it is opened
  };
  for (const auto& c : {Case{"open, with confirmations", true, false}, Case{"open, streaming at once", false, false},
                        Case{"reopen at an offset", true, true}}) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    put(dir / "src/a", "aaaa", 1600000000);
    put(dir / "src/b", "bbbb", 1600000000);
    std::vector<TransferJob> jobs;
    jobs.push_back(sender_for(dir / "src", c.detection));
    const stdfs::path first = dir / "src" / jobs[0].files[0].name();
    std::vector<jqb::Message> sent;
    auto send = [&sent](const jqb::Message& m) -> vexo_common::Task<Status> {
      sent.push_back(m);
      co_return vexo_common::Ok();
    };
    boost::asio::io_context io;
    auto step = [&] { return vexo_common::async_util::block_on(io, handle_read_jobs(jobs, send)); };
    if (c.reopen_at_offset) {
      ASSERT_TRUE(step().ok());  // the digest of the first file
      ASSERT_EQ(sent.size(), 1u);
      ASSERT_TRUE(sent[0].file_response().has_digest());
      sent.clear();
      stdfs::remove(first);
      jqb::FileTransferSendConfirmRequest req;
      req.set_id(1);
      req.set_file_num(0);
      req.set_offset_blk(2);
      jobs[0].confirm(req);
    } else {
      stdfs::remove(first);
    }
    auto log = step();
    ASSERT_TRUE(log.ok());
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].file_response().has_error());
    const std::string error = sent[0].file_response().error().error();
    EXPECT_EQ(error, c.reopen_at_offset ? "File " + first.string() + " not found, cannot seek to offset 2"
                                        : std::string(std::strerror(ENOENT)));
    EXPECT_TRUE(jobs.empty());
    const auto status = nlohmann::json::parse(*log);
    EXPECT_EQ(status["done"], false);
    EXPECT_EQ(status["error"], error);
    EXPECT_TRUE(step()->empty());
    EXPECT_EQ(sent.size(), 1u);
  }
}

// A compressed block that does not decode fails the job; it is not written
// as an empty block that lets a short file complete.
TEST(FsTransfer, UndecodableCompressedBlockFails) {
  for (bool checked : {true, false}) {
    testsupport::TempDir dir;
    auto recv = TransferJob::new_write(1, JobType::Generic, "", DataSource::file((dir / "dst").string()), 0, false,
                                       checked, checked);
    jqb::FileEntry e;
    e.set_name("a.txt");
    e.set_size(10);
    ASSERT_TRUE(recv.set_files({e}).ok());
    jqb::FileTransferBlock b;
    b.set_id(1);
    b.set_compressed(true);
    b.set_data("not zstd at all");
    EXPECT_EQ(recv.write(b).error(), "failed to decompress file block");
    EXPECT_EQ(recv.finished_size, 0u);
  }
}

}  // namespace
