// The offering side of the file clipboard against real files: what a peer
// may ask for, and what it gets when it asks for too much or for nothing.
#include <gtest/gtest.h>

#include "clipboard_file/handler.h"
#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"

using namespace clipboard_file;

namespace {

constexpr std::int32_t kConn = 3;

ev::FileContentsRequest range(std::int32_t index, std::uint64_t offset, std::int32_t length,
                              std::optional<std::int32_t> list = std::nullopt) {
  return ev::FileContentsRequest{11,
                                 index,
                                 2,
                                 static_cast<std::int32_t>(offset & 0xFFFFFFFF),
                                 static_cast<std::int32_t>(offset >> 32),
                                 length,
                                 list.has_value(),
                                 list.value_or(0)};
}
ev::FileContentsRequest size_of(std::int32_t index) { return ev::FileContentsRequest{12, index, 1, 0, 0, 0, false, 0}; }

class FileOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::write_file(dir_.path() / "three", "abc");
    std::filesystem::create_directory(dir_.path() / "folder");
    testsupport::write_file(dir_.path() / "folder" / "ten_mib", std::string(10 * 1024 * 1024, 'm'));
    testsupport::write_file(dir_.path() / "big", std::string(32 * 1024 * 1024, 'b'));
    ASSERT_TRUE(build_local_file_list({(dir_.path() / "three").string(), (dir_.path() / "folder").string(),
                                       (dir_.path() / "big").string()}));
    // The peer fetched the list, as it does before asking for contents.
    auto got = handle_cliprdr(Side::Host, ev::FormatDataRequest{kFileDescriptorFormatId}, kConn);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].cliprdr().format_data_response().msg_flags(), kResponseOk);
  }
  // The data answer (the last message) and its flags.
  static const jqb::CliprdrFileContentsResponse& answer(const std::vector<jqb::Message>& out) {
    return out.back().cliprdr().file_contents_response();
  }
  testsupport::TempDir dir_{"nv-clip-offer"};
};

}  // namespace

TEST_F(FileOffer, SizesAndRangesAreServedWithinTheLimits) {
  // Entries: three, folder, folder/ten_mib, big.
  struct Case {
    const char* name;
    ev::FileContentsRequest req;
    std::int32_t flags;
    std::size_t bytes;
    std::size_t messages = 1;
  };
  const std::vector<Case> cases = {
      {"size of a 3-byte file", size_of(0), kResponseOk, 8},
      {"first file from 0: summary, then data", range(0, 0, 100), kResponseOk, 3, 2},
      {"at its end", range(0, 3, 100), kResponseOk, 0},
      {"one past its end", range(0, 4, 100), kResponseFail, 0},
      {"10 MiB file whole", range(2, 0, 20 * 1024 * 1024), kResponseOk, 10 * 1024 * 1024},
      {"20 MiB of a 32 MiB file", range(3, 0, 20 * 1024 * 1024), kResponseFail, 0},
      {"16 MiB of it", range(3, 0, 16 * 1024 * 1024), kResponseOk, 16 * 1024 * 1024},
      {"a negative length is no wrap-around", range(3, 0, -1), kResponseFail, 0},
      {"index past the list", range(4, 0, 1), kResponseFail, 0},
      {"negative index", range(-1, 0, 1), kResponseFail, 0},
      {"a folder has no contents", range(1, 0, 1), kResponseFail, 0},
      {"bad dw_flags", ev::FileContentsRequest{13, 0, 5, 0, 0, 1, false, 0}, kResponseFail, 0},
      {"a list this peer never had", range(0, 0, 1, 12345), kResponseFail, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = handle_cliprdr(Side::Host, c.req, kConn);
    ASSERT_EQ(out.size(), c.messages);
    EXPECT_EQ(answer(out).msg_flags(), c.flags);
    EXPECT_EQ(answer(out).stream_id(), c.req.stream_id);
    EXPECT_EQ(answer(out).requested_data().size(), c.bytes);
  }
  auto sz = handle_cliprdr(Side::Host, size_of(0), kConn);
  EXPECT_EQ(answer(sz).requested_data(), std::string("\x03\0\0\0\0\0\0\0", 8));
  auto first = handle_cliprdr(Side::Host, range(0, 0, 100), kConn);
  ASSERT_TRUE(first[0].cliprdr().has_files());
  EXPECT_EQ(first[0].cliprdr().files().files_size(), 3) << "the regular files only";
  EXPECT_EQ(answer(first).requested_data(), "abc");
}

TEST_F(FileOffer, OlderListsServeOnlyThePeersThatFetchedThemAndOnlyUnchangedFiles) {
  const std::int32_t old_id = LOCAL_FILE_OFFER().with([](FileListOffer& o) { return o.list_id; });
  testsupport::write_file(dir_.path() / "new", "new file");
  ASSERT_TRUE(build_local_file_list({(dir_.path() / "new").string()}));
  EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(0, 0, 3, old_id), kConn)).requested_data(), "abc");
  EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(0, 0, 3, old_id), kConn + 1)).msg_flags(), kResponseFail)
      << "another connection never fetched that list";
  testsupport::write_file(dir_.path() / "three", "abcd");
  EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(0, 0, 3, old_id), kConn)).msg_flags(), kResponseFail)
      << "the file changed since its list was sent";
}

// Lists nobody fetched are not kept: however many of them follow, the list
// the peer fetched stays among the four older ones it may still read.
TEST_F(FileOffer, ListsNobodyFetchedPushNoFetchedListOut) {
  const std::int32_t fetched_id = LOCAL_FILE_OFFER().with([](FileListOffer& o) { return o.list_id; });
  for (int i = 0; i < 5; ++i) {
    const auto path = dir_.path() / ("copy" + std::to_string(i));
    testsupport::write_file(path, "x");
    ASSERT_TRUE(build_local_file_list({path.string()}));
  }
  EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(0, 0, 3, fetched_id), kConn)).requested_data(), "abc");
}

// Sequential requests are served from what was read ahead; a request
// elsewhere reads the file again; the next file is opened once an answer
// has gone.
TEST_F(FileOffer, SequentialRangesComeFromTheReadAheadAndTheNextFileIsOpenedAhead) {
  constexpr std::uint64_t k64 = 64 * 1024;
  EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(3, 0, k64), kConn)).requested_data(), std::string(k64, 'b'));
  // The file changes under the offer: what was read ahead is still served
  // to the request that continues where the last one ended.
  testsupport::write_file(dir_.path() / "big", std::string(32 * 1024 * 1024, 'B'));
  EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(3, k64, k64), kConn)).requested_data(), std::string(k64, 'b'));
  EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(3, 1024 * 1024, 16), kConn)).requested_data(), std::string(16, 'B'))
      << "a request elsewhere discards the read-ahead";
  EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(3, 1024 * 1024 + 16, 16), kConn)).requested_data(),
            std::string(16, 'B'));
  // Reaching past the read-ahead reads on from the file.
  const std::uint64_t at = 1024 * 1024 + 32;
  auto long_read = handle_cliprdr(Side::Host, range(3, at, 12 * 1024 * 1024), kConn);
  EXPECT_EQ(answer(long_read).requested_data(), std::string(12 * 1024 * 1024, 'B'));

  // "three" read whole: the next file that is not a folder (folder/ten_mib)
  // is open before anyone asks for it, so it is served even after its name
  // went away.
  EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(0, 0, 3), kConn)).requested_data(), "abc");
  std::filesystem::remove(dir_.path() / "folder" / "ten_mib");
  auto next = handle_cliprdr(Side::Host, range(2, 0, 10), kConn);
  EXPECT_EQ(answer(next).msg_flags(), kResponseOk);
  EXPECT_EQ(answer(next).requested_data(), std::string(10, 'm'));
}

// However many files a peer starts reading, only a few keep read-ahead
// bytes; the others read from the file again, with the same answers.
TEST_F(FileOffer, ReadAheadIsHeldByAFewFilesAtATime) {
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i) {
    const auto p = dir_.path() / ("part" + std::to_string(i));
    testsupport::write_file(p, std::string(256 * 1024, static_cast<char>('a' + i)));
    paths.push_back(p.string());
  }
  ASSERT_TRUE(build_local_file_list(paths));
  ASSERT_EQ(handle_cliprdr(Side::Host, ev::FormatDataRequest{kFileDescriptorFormatId}, kConn).size(), 1u);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 7; ++i) {
      auto out = handle_cliprdr(Side::Host, range(i, static_cast<std::uint64_t>(round) * 8, 8), kConn);
      EXPECT_EQ(answer(out).requested_data(), std::string(8, static_cast<char>('a' + i))) << i;
    }
  }
  const auto holding = LOCAL_FILE_OFFER().with([](FileListOffer& o) {
    return std::count_if(o.files.begin(), o.files.end(), [](const OfferedFile& f) { return f.ahead.capacity() > 0; });
  });
  EXPECT_GT(holding, 0);
  EXPECT_LE(holding, static_cast<long>(kReadAheadFiles));
}

// Failed requests write one line per 5 seconds, counting the ones between.
TEST_F(FileOffer, FailedRequestsAreLoggedOncePerFiveSeconds) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  vexo_common::config::set_throttle_clock_for_tests(clock);
  FILE_CONTENTS_FAILURE_LOG_THROTTLE().reset();
  testsupport::LogCapture log;
  const std::string line = "failed to read file contents: invalid request: invalid file index 9 requested from conn: 3";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(handle_cliprdr(Side::Host, range(9, 0, 1), kConn)).msg_flags(), kResponseFail);
  EXPECT_EQ(log.count_starting("failed to read file contents: "), 1);
  EXPECT_EQ(log.count_equal(line), 1);
  clock->advance(std::chrono::milliseconds(4999));
  (void)handle_cliprdr(Side::Host, range(9, 0, 1), kConn);
  EXPECT_EQ(log.count_starting("failed to read file contents: "), 1);
  clock->advance(std::chrono::milliseconds(1));
  (void)handle_cliprdr(Side::Host, range(9, 0, 1), kConn);
  EXPECT_EQ(log.count_equal(line + " (x4)"), 1);
  vexo_common::config::set_throttle_clock_for_tests({});
}

TEST(FileClipHandler, FormatNegotiationAndEmptyOffers) {
  auto req = handle_cliprdr(Side::Client, ev::FormatList{{{9, "FileGroupDescriptorW"}, {7, "FileContents"}}}, 1);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].cliprdr().format_data_request().requested_format_id(), 9);
  EXPECT_TRUE(handle_cliprdr(Side::Client, ev::FormatList{{{9, "FileGroupDescriptorW"}}}, 1).empty());
  EXPECT_TRUE(handle_cliprdr(Side::Client, ev::FormatList{{{7, "FileContents"}}}, 1).empty());
  EXPECT_TRUE(handle_cliprdr(Side::Client, ev::Files{{{"x", 1}}}, 1).empty());
  // Nothing copied here: the block request fails.
  LOCAL_FILE_OFFER().with([](FileListOffer& o) { o = FileListOffer{}; });
  auto empty = handle_cliprdr(Side::Client, ev::FormatDataRequest{kFileDescriptorFormatId}, 1);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].cliprdr().format_data_response().msg_flags(), kResponseFail);
}
