// The job record: its JSON reports, the file list it accepts from a peer,
// the small file operations, and the sending side's block and confirm steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "base/fs/transfer_job.h"
#include "test_support.h"
#include "vexo_common/compress.h"

namespace {

namespace stdfs = std::filesystem;
using namespace base::fs;

// Creates the parent folders first because an ofstream does not make them. The stream is a
// temporary, so the data is flushed and the file closed when the statement ends, and a job can
// open it on the next line.
void write_bytes(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The fixed default seed gives the same bytes on each run, so a failure can be repeated. Tests
// also use this content where a block must not shrink under compression, and pass different seeds
// where several regions must differ from each other.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

jqb::FileEntry entry(const std::string& name, std::uint64_t size, std::uint64_t mtime = 0) {
  jqb::FileEntry e;
  e.set_name(name);
  e.set_size(size);
  e.set_modified_time(mtime);
  e.set_entry_type(jqb::File);
  return e;
}

// An argument of nullopt leaves its field unset, which is not the same message as one carrying
// false or 0. The tests use this to send a bare offset or a bare skip flag.
jqb::FileTransferSendConfirmRequest confirm_req(std::int32_t id, std::int32_t n, std::optional<bool> skip,
                                                std::optional<std::uint32_t> offset) {
  jqb::FileTransferSendConfirmRequest r;
  r.set_id(id);
  r.set_file_num(n);
  if (skip) r.set_skip(*skip);
  if (offset) r.set_offset_blk(*offset);
  return r;
}

TEST(FsJob, JsonKeysSortedAndStatus) {
  auto job = TransferJob::new_write(3, JobType::Generic, "/remote/x", DataSource::file("/local/x"), 0, false, true,
                                    true);
  // The whole dump is compared as text, so adding, renaming or retyping a reported field fails
  // here. The keys come out sorted because nlohmann::json keeps objects in an ordered map by
  // default.
  EXPECT_EQ(job.to_json().dump(),
            R"({"connId":0,"dataSource":"/local/x","defaultOverwriteStrategy":null,"enableOverwriteDetection":true,)"
            R"("fileConfirmed":false,"fileIsWaiting":false,"fileNum":0,"fileSkipped":false,"finishedSize":0,"id":3,)"
            R"("isLastJob":false,"isRemote":true,"isResume":false,"remote":"/remote/x","showHidden":false,)"
            R"("totalSize":0,"transferred":0,"type":"Generic"})");
  // The strategy was null in the dump above. Setting it to false shows that "not chosen" and
  // "chosen as no" stay distinct in the report, and -2 shows that a negative file number passes
  // through unchanged.
  job.default_overwrite_strategy = false;
  job.file_num = -2;
  const auto status = nlohmann::json::parse(transfer_job_status_json(job, true, false, ""));
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["cancel"], false);
  EXPECT_EQ(status["error"], "");
  EXPECT_EQ(status["fileNum"], -2);
  EXPECT_EQ(status["defaultOverwriteStrategy"], false);
  EXPECT_EQ(transfer_jobs_to_json({}), "[]");

  // An in-memory source knows its size at once, so total_size is 10 before anything is opened. Its
  // dataSource is reported as an empty string, since there is no path to name.
  auto bytes = TransferJob::new_read(1, JobType::Printer, "", DataSource::bytes(Bytes(10)), 0, false, false, false);
  EXPECT_EQ(bytes->total_size, 10u);
  EXPECT_EQ(bytes->to_json()["dataSource"], "");
  EXPECT_EQ(bytes->to_json()["type"], "Printer");
  EXPECT_EQ(TransferJob::new_write(1, JobType::Printer, "", DataSource::file("/x"), 0, false, true, false)
                .download_confirmation.state,
            DownloadConfirmation::State::Untracked);
  EXPECT_EQ(TransferJob::new_read(1, JobType::Generic, "", DataSource::file("/nonexistent/q"), 0, false, false, false)
                .error(),
            "Not exists");
  // The byte 0xff cannot occur in valid UTF-8. Such a path gets its own error instead of being
  // reported as a missing file.
  EXPECT_EQ(TransferJob::new_read(1, JobType::Generic, "", DataSource::file("/tmp/\xff"), 0, false, false, false)
                .error(),
            "Invalid path");
}

TEST(FsJob, SetFilesKeepsPeerNamesInside) {
  testsupport::TempDir dir;
  // By its text "lnk/evil" is a harmless relative name, yet it would resolve to /tmp/evil.
  // Refusing it takes a look at the real directory, so the link has to exist before the cases run.
  stdfs::create_directory_symlink("/tmp", dir / "lnk");
  struct C {
    std::vector<jqb::FileEntry> files;
    std::string error;
  };
  // A lone entry may have an empty name, because the destination path then stands for the file
  // itself. With two entries an empty name is refused. The null-byte case passes its length 3
  // explicitly, or the string would end at "a".
  const std::vector<C> cases = {
      {{entry("", 7)}, ""},
      {{entry("a", 1), entry("b/c", 2)}, ""},
      {{entry("a", 1), entry("", 2)}, "empty file name in multi-file transfer"},
      {{entry("a/../../etc/passwd", 1)}, "path traversal detected in file name"},
      {{entry("/etc/passwd", 1)}, "absolute path detected in file name"},
      {{entry(std::string("a\0b", 3), 1)}, "file name contains null bytes"},
      {{entry("lnk/evil", 1)}, "symlink path component is not allowed"},
  };
  for (const auto& c : cases) {
    auto job = TransferJob::new_write(1, JobType::Generic, "", DataSource::file(dir.path().string()), 0, false,
                                      false, false);
    auto st = job.set_files(c.files);
    // An accepted list yields an empty error text, so this one comparison covers both outcomes and
    // the branch below checks what the job kept.
    EXPECT_EQ(st.error(), c.error);
    if (st.ok()) {
      std::uint64_t sum = 0;
      for (const auto& f : c.files) sum += f.size();
      // For the entries "a" and "b/c" the total is 1 + 2 = 3.
      EXPECT_EQ(job.total_size, sum);
    } else {
      // A refused list must leave nothing behind, not even the valid entries that came before the
      // bad one, such as "a" in the empty-name case.
      EXPECT_TRUE(job.files.empty());
    }
  }
  // An accepted download list is never replaced.
  auto dl = TransferJob::new_write(1, JobType::Generic, "", DataSource::file(dir.path().string()), 0, false, true,
                                   true);
  ASSERT_TRUE(dl.set_files({entry("a", 1)}).ok());
  EXPECT_EQ(dl.set_files({entry("b", 1)}).error(), "cannot replace an accepted download file list");
  EXPECT_EQ(dl.files[0].name(), "a");

  dl.is_resume = true;
  // Assigned directly to the field because set_files would refuse a second list for this job.
  // Files before file_num count as finished: 2 gives 10 + 20 = 30. The value 5 lies past the three
  // entries, and the sum stops at the end of the list with 60.
  dl.files = {entry("a", 10), entry("b", 20), entry("c", 30)};
  dl.file_num = 2;
  dl.set_finished_size_on_resume();
  EXPECT_EQ(dl.finished_size, 30u);
  dl.file_num = 5;
  dl.set_finished_size_on_resume();
  EXPECT_EQ(dl.finished_size, 60u);
}

TEST(FsJob, FileOperations) {
  testsupport::TempDir dir;
  const auto d = dir.path();
  EXPECT_TRUE(create_dir((d / "x/y").string()).ok());
  // Creating a directory that already exists succeeds, so a repeated request is harmless.
  EXPECT_TRUE(create_dir((d / "x/y").string()).ok());
  EXPECT_EQ(create_dir("").error(), "directory path cannot be empty");
  EXPECT_EQ(remove_file(std::string("a\0", 2)).error(), "file path contains null bytes");
  write_bytes(d / "f", "1");
  // The second argument is a bare name, not a path: the file stays in its directory and "f"
  // becomes "g" beside it. That is why names with parent components are refused below.
  EXPECT_TRUE(rename_file((d / "f").string(), "g").ok());
  EXPECT_TRUE(stdfs::exists(d / "g"));
  EXPECT_EQ(rename_file((d / "g").string(), "..").error(), "path traversal detected in file name");
  EXPECT_EQ(rename_file((d / "g").string(), "../escape").error(), "path traversal detected in file name");
  EXPECT_EQ(rename_file((d / "g").string(), "").error(), "new file name cannot be empty");
  EXPECT_EQ(rename_file((d / "none").string(), "z").error(), (d / "none").string() + " not exists");
  EXPECT_EQ(rename_file("/", "z").error(), "Parent directoy of / not exists");
  EXPECT_TRUE(remove_file((d / "g").string()).ok());
  EXPECT_FALSE(remove_file((d / "g").string()).ok());
  // Backslashes become forward slashes, so that a name written with Windows separators splits into
  // the same components as any other.
  std::vector<jqb::FileEntry> es{entry("a\\b\\c", 1)};
  normalize_entry_names(es);
  EXPECT_EQ(es[0].name(), "a/b/c");
}

// One full block, then the empty end-of-file block, then nothing; the
// compression choice follows the extension of the file's own name.
TEST(FsJob, ReadBlocksAndCompressionChoice) {
  testsupport::TempDir dir;
  const auto d = dir.path();
  // Exactly one block long, so the first read fills its block and the end of the file is found by
  // the next read, which then has no data to return.
  write_bytes(d / "full.txt", std::string(kBlockSize, 'a'));
  // A thousand equal bytes would compress very well, so an uncompressed block can be explained by
  // the extension alone. The mixed case shows that the extension is matched without regard to
  // case.
  write_bytes(d / "photo.JpG", std::string(1000, 'b'));
  write_bytes(d / "noise", random_bytes(5000));

  auto job = TransferJob::new_read(9, JobType::Generic, "", DataSource::file((d / "full.txt").string()), 0, false,
                                   false, false);
  ASSERT_TRUE(job.ok());
  // False means there is a current file to read. True, as checked after the last block, means the
  // job has no files left.
  ASSERT_FALSE(job->open_current_file().value());
  auto b1 = job->read_block();
  ASSERT_TRUE(b1.ok() && b1->has_value());
  EXPECT_TRUE((*b1)->compressed());  // the single file's name gives ".txt"
  EXPECT_EQ(vexo_common::compress::decompress(std::span<const std::uint8_t>(
                                                  reinterpret_cast<const std::uint8_t*>((*b1)->data().data()),
                                                  (*b1)->data().size()))
                .size(),
            kBlockSize);
  // The two counters differ under compression: finished_size grows by the file's own bytes,
  // transferred by the size of the data as sent.
  EXPECT_EQ(job->finished_size, kBlockSize);
  EXPECT_EQ(job->transferred, (*b1)->data().size());
  auto b2 = job->read_block();
  ASSERT_TRUE(b2.ok() && b2->has_value());
  EXPECT_TRUE((*b2)->data().empty());
  // The closing block still carries the number of the file it ends, 0, while the job itself has
  // already moved on to 1.
  EXPECT_EQ((*b2)->file_num(), 0);
  EXPECT_EQ(job->file_num, 1);
  EXPECT_FALSE(job->read_block()->has_value());
  EXPECT_TRUE(job->open_current_file().value());

  for (const char* name : {"photo.JpG", "noise"}) {
    auto j = TransferJob::new_read(1, JobType::Generic, "", DataSource::file((d / name).string()), 0, false, false,
                                   false);
    ASSERT_FALSE(j->open_current_file().value());
    EXPECT_FALSE((*j->read_block())->compressed()) << name;
  }

  // These 300 equal bytes would shrink as well, yet a block from a memory buffer goes out
  // uncompressed.
  auto mem = TransferJob::new_read(2, JobType::Generic, "", DataSource::bytes(Bytes(300, 'q')), 0, false, false,
                                   false);
  ASSERT_FALSE(mem->open_current_file().value());
  auto mb = mem->read_block();
  EXPECT_FALSE((*mb)->compressed());
  EXPECT_EQ((*mb)->data().size(), 300u);
  EXPECT_FALSE(mem->read_block()->has_value());  // no empty block for a buffer
}

// What this process has passed to read() so far ("rchar").
std::uint64_t bytes_read_by_process() {
  // The kernel's rchar counter includes reads answered from the page cache, so a cached file
  // cannot hide work from the test. The number follows "rchar:" after a space, which stoull skips.
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// A sparse file of a few GiB holding a little data: what arrives is the
// file byte for byte, and the holes are sent as zeros without being read.
TEST(FsJob, SparseFileIsReadByItsData) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "disk.img";
  // The suffix makes the shift 64 bits wide; 3 << 30 does not fit in a 32-bit int.
  constexpr std::uint64_t kSize = 3ull << 30;
  // Data at the start, across a block border deep inside, and up to the end.
  const std::vector<std::pair<std::uint64_t, std::string>> parts = {
      {0, random_bytes(70000, 1)},
      {(1ull << 30) + kBlockSize - 1000, random_bytes(300000, 2)},
      {kSize - 5000, random_bytes(5000, 3)},
  };
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& [at, bytes] : parts) {
      // Seeking past the end and writing there leaves a hole that reads as zeros. The last part
      // starts at kSize - 5000 and is 5000 bytes long, so it also brings the file to its full size
      // without a separate resize.
      out.seekp(static_cast<std::streamoff>(at));
      out << bytes;
    }
  }
  ASSERT_EQ(stdfs::file_size(path), kSize);
  std::uint64_t data_bytes = 0;
  for (const auto& p : parts) data_bytes += p.second.size();

  auto job = TransferJob::new_read(4, JobType::Generic, "", DataSource::file(path.string()), 0, false, false, false);
  ASSERT_TRUE(job.ok());
  ASSERT_FALSE(job->open_current_file().value());
  // Sampled after the open, so that the difference at the end covers the block loop and not the
  // setup.
  const std::uint64_t read_before = bytes_read_by_process();
  std::uint64_t at = 0, mismatched = 0, zero_blocks = 0, other_zero_forms = 0;
  // A block of zeros in the form compression gives it: what a whole block of
  // a hole must go as on the wire.
  const auto zeros_z = vexo_common::compress::compress(std::vector<std::uint8_t>(kBlockSize, 0));
  const std::string zero_form(zeros_z.begin(), zeros_z.end());
  std::string expected;
  for (;;) {
    auto block = job->read_block();
    ASSERT_TRUE(block.ok()) << block.error();
    ASSERT_TRUE(block->has_value());
    const auto& b = **block;
    std::string got = b.data();
    // Two half-open ranges overlap when each starts before the other ends. The block at 0 meets
    // the first part, since 0 < kBlockSize and 0 < 70000, so it is no hole. The last condition
    // leaves out a block that would run past the end of the file, because the reference form is
    // that of a full block.
    const bool in_hole = std::none_of(parts.begin(), parts.end(), [&](const auto& p) {
      return p.first < at + kBlockSize && at < p.first + p.second.size();
    }) && at + kBlockSize <= kSize;
    if (in_hole) {
      ++zero_blocks;
      if (!b.compressed() || b.data() != zero_form) ++other_zero_forms;
    }
    if (b.compressed()) {
      ASSERT_TRUE(vexo_common::compress::decompress_into(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data().data()), b.data().size()),
          got, kBlockSize));
    }
    // The empty block marks the end of the file. Leaving before the position moves keeps it equal
    // to the number of bytes received.
    if (got.empty()) break;
    expected.assign(got.size(), '\0');
    for (const auto& [start, bytes] : parts) {
      // The overlap of part and block, in file offsets. Subtracting the block's position gives the
      // place in the block, subtracting the part's start the place in the part: a block beginning
      // 1000 bytes into a part has lo - at = 0 and lo - start = 1000.
      const std::uint64_t lo = std::max(start, at), hi = std::min(start + bytes.size(), at + got.size());
      if (lo < hi) expected.replace(lo - at, hi - lo, bytes, lo - start, hi - lo);
    }
    // Counted instead of compared with EXPECT_EQ, which would print whole blocks on a mismatch.
    if (got != expected) ++mismatched;
    at += got.size();
  }
  EXPECT_EQ(at, kSize);
  EXPECT_EQ(mismatched, 0u);
  // Keeps the next check meaningful: a count of 0 wrong forms would also hold if no block had been
  // recognised as a hole.
  EXPECT_GT(zero_blocks, 20000u);
  EXPECT_EQ(other_zero_forms, 0u);
  EXPECT_EQ(job->finished_size, kSize);
  // Data regions are whole pages: the reader reads those and skips the rest.
  EXPECT_LT(bytes_read_by_process() - read_before, data_bytes + (4u << 20));
}

TEST(FsJob, ConfirmSkipOffsetAndWrongFile) {
  testsupport::TempDir dir;
  const auto d = dir.path() / "src";
  const std::string content = random_bytes(10000, 3);
  write_bytes(d / "a", content);
  write_bytes(d / "b", "bb");
  // The last argument turns on overwrite detection, which makes read_block return success without
  // a block until the file is confirmed. The jobs above pass false and get data on the first call.
  auto job = TransferJob::new_read(4, JobType::Generic, "", DataSource::file(d.string()), 0, false, false, true);
  ASSERT_TRUE(job.ok());
  // Listing order decides which is first; look it up.
  const bool a_first = job->files[0].name() == "a";
  ASSERT_FALSE(job->open_current_file().value());
  EXPECT_FALSE(job->read_block()->has_value());  // waits for the confirmation

  job->confirm(confirm_req(4, 1, false, std::nullopt));  // another file: ignored
  EXPECT_FALSE(job->file_confirmed);
  if (a_first) {
    // The offset is counted in bytes here. Both counters start at 4096, so the part the peer
    // already has counts as done, and the next block holds the remaining 10000 - 4096 = 5904
    // bytes.
    job->confirm(confirm_req(4, 0, std::nullopt, 4096));
    EXPECT_TRUE(job->file_confirmed);
    EXPECT_EQ(job->finished_size, 4096u);
    EXPECT_EQ(job->transferred, 4096u);
    auto b = job->read_block();
    ASSERT_TRUE(b.ok() && b->has_value());
    EXPECT_FALSE((*b)->compressed());
    EXPECT_EQ((*b)->data(), content.substr(4096));
  } else {
    // Skipping closes the stream and moves to the next file at once, without waiting for another
    // read_block.
    job->confirm(confirm_req(4, 0, true, std::nullopt));
    EXPECT_TRUE(job->file_skipped);
    EXPECT_EQ(job->file_num, 1);
    EXPECT_FALSE(job->data_stream.is_open());
  }
}

// A confirmation to continue at an offset whose file has vanished fails that
// file instead of streaming it again from byte 0.
TEST(FsJob, FailedReopenAtOffsetFailsTheFile) {
  testsupport::TempDir dir;
  write_bytes(dir / "f.bin", std::string(9000, 'z'));
  auto job = TransferJob::new_read(5, JobType::Generic, "", DataSource::file((dir / "f.bin").string()), 0, false,
                                   false, true);
  ASSERT_FALSE(job->open_current_file().value());
  // Removed while the job has it open. On POSIX systems an open descriptor outlives the name, so
  // the failure below comes from opening the path again, not from the earlier stream.
  stdfs::remove(dir / "f.bin");
  // The single-file job's path is the file itself, which is gone now.
  job->confirm(confirm_req(5, 0, std::nullopt, 100));
  // The confirmation itself reports nothing; the failed reopen surfaces in the next read_block.
  auto r = job->read_block();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("not found, cannot seek to offset 100"), std::string::npos) << r.error();
  EXPECT_FALSE(job->data_stream.is_open());
  EXPECT_EQ(job->file_num, 1);  // the next call moves on, it does not reopen the file
}

}  // namespace
