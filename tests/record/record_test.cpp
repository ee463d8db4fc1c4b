// The recorder and the MP4 muxer against real files: every file written is
// read back with libwebm's parser or libavformat; time comes from a manual
// clock, so the one-second rule and the names' time are exact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "hwcodec/mux.h"
#include "log_capture.h"
#include "recording_files.h"
#include "scrap/common/record/record.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using scrap::codec::CodecFormat;
using scrap::record::Recorder;
using scrap::record::RecordingContext;
using scrap::record::RecordingNotice;
using Kind = RecordingNotice::Kind;
using namespace std::chrono_literals;

// One encoded frame as a test hands it over. The WebM tests fill `data` with a few bytes such as
// "k0", since only the timestamp and the key flag are compared after reading back; the MP4 tests
// need real H.264 data.
struct Frame {
  std::string data;
  bool key = false;
  std::int64_t pts = 0;
};

// Puts all `frames` into one message, so they reach the recorder in a single `write_frame` call.
// Asking for the mutable list already selects the codec, even with no frames in it; a codec
// without a case of its own ends up as H265.
jqb::VideoFrame video_frame(CodecFormat codec, const std::vector<Frame>& frames) {
  jqb::VideoFrame vf;
  jqb::EncodedVideoFrames* list = nullptr;
  switch (codec) {
    case CodecFormat::VP8: list = vf.mutable_vp8s(); break;
    case CodecFormat::VP9: list = vf.mutable_vp9s(); break;
    case CodecFormat::AV1: list = vf.mutable_av1s(); break;
    case CodecFormat::H264: list = vf.mutable_h264s(); break;
    default: list = vf.mutable_h265s(); break;
  }
  for (const auto& f : frames) {
    auto* e = list->add_frames();
    e->set_data(f.data);
    e->set_key(f.key);
    e->set_pts(f.pts);
  }
  return vf;
}

// Names carry local time; the tests read them in UTC.
class UtcZone {
 public:
  // `env_` is initialised before the body runs, so `tzset` already reads TZ as UTC.
  UtcZone() : env_("TZ", "UTC") { tzset(); }
  ~UtcZone() { tzset(); }

 private:
  testsupport::ScopedEnv env_;
};

// Each recorder a test builds through `context()` shares the fixture's clock and notice channel. A
// test can therefore move time under a live recorder and still read its notices once it has been
// destroyed, which is when the last file is completed or removed.
class RecorderTest : public ::testing::Test {
 protected:
  // The "videos" directory is only named here, not created: some tests check that it stays absent,
  // others put something in its way first.
  RecordingContext context(bool server = true) {
    RecordingContext ctx;
    ctx.notices = notices_;
    ctx.id = "123456789";
    ctx.directory = (dir_.path() / "videos").string();
    ctx.display = 0;
    ctx.server = server;
    ctx.clock = clock_;
    return ctx;
  }
  // Empties the channel in order of arrival, so a second call returns only what came in since the
  // first. Call it after the recorder's scope has ended if the closing notice matters.
  std::vector<RecordingNotice> drain() {
    std::vector<RecordingNotice> out;
    while (auto n = notices_->try_receive()) out.push_back(*n);
    return out;
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / "videos", ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  UtcZone utc_;
  testsupport::TempDir dir_{"nv-record"};
  // `advance` moves both the time a file's age is measured in and the wall clock, while
  // `set_unix_ms` moves only the wall clock that goes into names. The tests rely on this to give a
  // file a new name without making the previous one older.
  std::shared_ptr<vexo_common::ManualClock> clock_ = std::make_shared<vexo_common::ManualClock>();
  std::shared_ptr<scrap::record::NoticeChannel> notices_ = std::make_shared<scrap::record::NoticeChannel>();
};

}  // namespace

namespace scrap::record {
// GoogleTest finds `PrintTo` by argument-dependent lookup, so it has to sit in the namespace of
// the type it prints. That is why the unnamed namespace is closed above and opened again below.
void PrintTo(const RecordingNotice& n, std::ostream* os) { *os << "{" << static_cast<int>(n.kind) << " " << n.path << "}"; }
}  // namespace scrap::record

namespace recordtest {
void PrintTo(const ReadFrame& f, std::ostream* os) { *os << "{" << f.ms << ", " << f.duration << ", " << f.key << "}"; }
}  // namespace recordtest

namespace {

// Only the opening notice is expected to carry a path; these three compare with an empty one.
const RecordingNotice kWritten{Kind::FramesWritten, {}};
const RecordingNotice kCompleted{Kind::FileCompleted, {}};
const RecordingNotice kRemoved{Kind::FileRemoved, {}};
RecordingNotice opened(const std::string& path) { return {Kind::FileOpened, path}; }

// ---- the MP4 muxer ----------------------------------------------------------------------

TEST(Mp4Muxer, TimestampsBecomeRelativeAndStrictlyIncreasing) {
  // Four frames cover the longest row: a non-key frame at position i uses encoder frame i + 1, so
  // i = 2 reaches index 3.
  const auto h264 = recordtest::h264_frames(4, 30);
  if (h264.size() < 4) GTEST_SKIP() << "libavcodec has no libx264 encoder here";
  // `ms`, `keys` and `results` run in parallel, one entry per write. A result of 0 means written,
  // -2 refused because no key frame has come yet, and -3 refused for a frame rate that is not
  // positive.
  struct Row {
    const char* name;
    int framerate;
    std::vector<std::int64_t> ms;
    std::vector<int> keys;
    std::vector<int> results;
    // pts, duration, key as read back: a stored duration is the gap to the
    // next frame, the last one the duration written with it.
    std::vector<recordtest::ReadFrame> read;
  };
  // In the first row the base is 1000, so the second frame would land on 0 again and is moved on
  // by one frame at 30 per second, to 33; the third keeps its 40, a gap of 7. In the third row the
  // refused frame at 500 does not set the base: 1000 reads back as 0 and 1100 as 100.
  const std::vector<Row> rows = {
      {"equal then later", 30, {1000, 1000, 1040}, {1, 0, 0}, {0, 0, 0}, {{0, 33, true}, {33, 7, false}, {40, 7, false}}},
      {"backwards", 30, {1000, 900}, {1, 0}, {0, 0}, {{0, 33, true}, {33, 33, false}}},
      {"no key frame first", 30, {500, 1000, 1100}, {0, 1, 0}, {-2, 0, 0}, {{0, 100, true}, {100, 100, false}}},
      {"zero frame rate", 0, {1000, 1040}, {1, 0}, {-3, -3}, {}},
      {"negative frame rate", -5, {1000}, {1}, {-3}, {}},
  };
  testsupport::TempDir dir("nv-mux");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = (dir.path() / (std::string(row.name) + ".mp4")).string();
    // Creation succeeds for the rows with a bad frame rate too; the error shows up only when a
    // frame is written.
    void* m = hwcodec_new_muxer(path.c_str(), 64, 64, 0, row.framerate);
    ASSERT_NE(m, nullptr);
    for (std::size_t i = 0; i < row.ms.size(); ++i) {
      // Frame i of the encoder; the first one handed over as a key frame is
      // the encoder's key frame.
      const auto& f = row.keys[i] ? h264[0] : h264[i + 1];
      EXPECT_EQ(hwcodec_write_video_frame(m, reinterpret_cast<const std::uint8_t*>(f.data.data()),
                                          static_cast<int>(f.data.size()), row.ms[i], row.keys[i]),
                row.results[i])
          << "frame " << i;
    }
    // The tail is expected to succeed even when every frame was refused. Such rows have nothing to
    // read back and are passed over below.
    EXPECT_EQ(hwcodec_write_tail(m), 0);
    hwcodec_free_muxer(m);
    if (row.read.empty()) continue;
    auto file = recordtest::read_av(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->codec, "h264");
    EXPECT_EQ(file->frames, row.read);
  }
  hwcodec_free_muxer(nullptr);  // allowed, does nothing
}

TEST(Mp4Muxer, CreationFailuresGiveNoHandleAndKeepNothingOpen) {
  testsupport::TempDir dir("nv-mux");
  // The muxer does not create missing parent directories, unlike `recording_file_name`.
  EXPECT_EQ(hwcodec_new_muxer((dir.path() / "missing" / "a.mp4").c_str(), 64, 64, 0, 30), nullptr);
  EXPECT_EQ(hwcodec_new_muxer((dir.path() / "a.unknownextension").c_str(), 64, 64, 0, 30), nullptr);
  EXPECT_EQ(hwcodec_new_muxer(nullptr, 64, 64, 0, 30), nullptr);
}

// The owning handle frees its muxer once and says so at trace level; an
// empty or moved-from handle frees and says nothing.
TEST(Mp4Muxer, HandleReleasesItsMuxerOnce) {
  testsupport::TempDir dir("nv-mux");
  // Has to be in place before the handles go out of scope, because the line being counted is
  // logged on release.
  testsupport::LogCapture log;
  {
    ::hwcodec::MuxerHandle empty;
    ::hwcodec::MuxerHandle handle(hwcodec_new_muxer((dir.path() / "a.mp4").c_str(), 64, 64, 0, 30));
    // Without a real muxer here the count below would say nothing about moving.
    ASSERT_TRUE(handle);
    ::hwcodec::MuxerHandle moved(std::move(handle));
  }
  // Three handles leave the block, but only `moved` still owns a muxer, so one line is expected.
  int dropped = 0;
  for (const auto& r : log.records()) {
    if (r.message != "Muxer dropped") continue;
    ++dropped;
    EXPECT_EQ(r.target, "hwcodec::mux");
    EXPECT_EQ(r.level, vexo_common::log::Level::Trace);
  }
  EXPECT_EQ(dropped, 1);
}

// ---- WebM -----------------------------------------------------------------------------------

TEST_F(RecorderTest, WebmCarriesTheCodecIdAndTheFramesOwnTimestamps) {
  struct Row {
    CodecFormat codec;
    const char* codec_id;
    // nullopt means the file must have no codec private data at all, which is different from
    // having an empty one.
    std::optional<std::vector<std::uint8_t>> codec_private;
  };
  const std::vector<Row> rows = {
      {CodecFormat::VP8, "V_VP8", std::nullopt},
      {CodecFormat::VP9, "V_VP9", std::nullopt},
      {CodecFormat::AV1, "V_AV1", std::vector<std::uint8_t>{0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.codec_id);
    clock_->set_unix_ms(clock_->unix_ms() + 10);  // a name of its own
    std::string path;
    {
      Recorder rec(context());
      // A gap of almost four seconds stays in the file as it is.
      ASSERT_TRUE(rec.write_frame(video_frame(row.codec, {{"k0", true, 7}, {"d1", false, 40}}), 640, 360));
      ASSERT_TRUE(rec.write_frame(video_frame(row.codec, {{"d2", false, 4000}}), 640, 360));
      // The path has to be taken while the recorder is alive; the file can be read only after the
      // scope has closed it.
      path = rec.target()->path;
      // Exactly one second is enough to keep the file; 999 ms is not, as the next test shows.
      clock_->advance(1s);
    }
    // FramesWritten counts calls, not frames: three frames in two calls give two notices.
    EXPECT_EQ(drain(), (std::vector<RecordingNotice>{opened(path), kWritten, kWritten, kCompleted}));
    auto file = recordtest::read_webm(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->codec_id, row.codec_id);
    EXPECT_EQ(file->codec_private, row.codec_private);
    EXPECT_EQ(file->width, 640);
    EXPECT_EQ(file->height, 360);
    // WebM keeps the sender's timestamps, so the first frame stays at 7 instead of moving to 0 as
    // in an MP4.
    EXPECT_EQ(file->frames, (std::vector<recordtest::ReadFrame>{{7, 0, true}, {40, 0, false}, {4000, 0, false}}));
  }
}

// ---- notices and the keep-or-delete rule --------------------------------------------------

TEST_F(RecorderTest, AFileUnderOneSecondIsRemovedAfterItsNotices) {
  std::string path;
  {
    Recorder rec(context());
    ASSERT_TRUE(rec.write_frame(video_frame(CodecFormat::VP9, {{"k", true, 0}}), 64, 64));
    ASSERT_TRUE(rec.write_frame(video_frame(CodecFormat::VP9, {{"d", false, 33}, {"d", false, 66}}), 64, 64));
    path = rec.target()->path;
    EXPECT_TRUE(fs::exists(path));
    // Age is measured on the clock, not from the frames' timestamps, which only reach 66 here.
    clock_->advance(999ms);
  }
  EXPECT_EQ(drain(), (std::vector<RecordingNotice>{opened(path), kWritten, kWritten, kRemoved}));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(RecorderTest, AFileThatNeverGotAKeyFrameIsRemoved) {
  std::string path;
  {
    Recorder rec(context());
    auto st = rec.write_frame(video_frame(CodecFormat::VP9, {{"d", false, 0}}), 64, 64);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "first frame is not key frame");
    // The target is set although the write failed: the file is opened before the key frame is
    // asked for.
    path = rec.target()->path;
    EXPECT_TRUE(fs::exists(path));  // created with the writer
    // Well past one second, so the removal can only come from the missing key frame.
    clock_->advance(5s);
  }
  EXPECT_EQ(drain(), (std::vector<RecordingNotice>{opened(path), kRemoved}));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(RecorderTest, Vp9ToH264FinishesTheWebmAndOpensAnMp4StartingAtAKeyFrame) {
  const auto h264 = recordtest::h264_frames(40, 30);
  if (h264.size() < 40) GTEST_SKIP() << "libavcodec has no libx264 encoder here";
  std::string webm, mp4;
  {
    Recorder rec(context());
    ASSERT_TRUE(rec.write_frame(video_frame(CodecFormat::VP9, {{"k", true, 0}}), 64, 64));
    webm = rec.target()->path;
    clock_->advance(1s);
    clock_->set_unix_ms(clock_->unix_ms() + 1000);
    // The encoder's second frame is no key frame: refused, and the file waits.
    auto st = rec.write_frame(video_frame(CodecFormat::H264, {{h264[1].data, false, 1000}}), 64, 64);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "first frame is not key frame");
    mp4 = rec.target()->path;
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(rec.write_frame(video_frame(CodecFormat::H264, {{h264[i].data, h264[i].key, 1000 + i * 33}}), 64,
                                  64));
      // Forty steps of 33 ms make 1320 ms, enough for the MP4 to be kept.
      clock_->advance(33ms);
    }
  }
  EXPECT_NE(webm, mp4);
  EXPECT_EQ(fs::path(mp4).extension(), ".mp4");
  EXPECT_EQ(fs::path(mp4).filename().string().substr(fs::path(mp4).filename().string().size() - 9), "_h264.mp4");
  // The refused frame adds no notice between the opening and the forty writes.
  std::vector<RecordingNotice> expected{opened(webm), kWritten, kCompleted, opened(mp4)};
  for (int i = 0; i < 40; ++i) expected.push_back(kWritten);
  expected.push_back(kCompleted);
  EXPECT_EQ(drain(), expected);

  auto w = recordtest::read_webm(webm);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->codec_id, "V_VP9");
  auto m = recordtest::read_av(mp4);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->codec, "h264");
  ASSERT_EQ(m->frames.size(), 40u);
  EXPECT_TRUE(m->frames[0].key);
  // MP4 time is the time of writing: 33 ms apart on the manual clock.
  EXPECT_EQ(m->frames[0].ms, 0);
  EXPECT_EQ(m->frames[39].ms, 39 * 33);
}

TEST_F(RecorderTest, ANewSizeOrAnEarlierTimestampStartsANewFile) {
  std::vector<std::string> paths;
  {
    Recorder rec(context());
    ASSERT_TRUE(rec.write_frame(video_frame(CodecFormat::VP9, {{"k", true, 100}, {"d", false, 100}}), 64, 64));
    paths.push_back(rec.target()->path);
    clock_->advance(1s);
    clock_->set_unix_ms(clock_->unix_ms() + 1000);
    ASSERT_TRUE(rec.write_frame(video_frame(CodecFormat::VP9, {{"k", true, 200}}), 128, 64));
    paths.push_back(rec.target()->path);
    // Only the wall clock moves, so the third file gets its own name while the second one's age
    // stays at zero and it is removed.
    clock_->set_unix_ms(clock_->unix_ms() + 1000);
    // Back in time: a new file, which waits for its key frame again.
    auto st = rec.write_frame(video_frame(CodecFormat::VP9, {{"d", false, 150}, {"d", false, 160}}), 128, 64);
    // Unlike a non-key frame at the very start, this call succeeds and gives a FramesWritten
    // notice, yet neither 150 nor 160 reaches the file: only 170 is read back.
    ASSERT_TRUE(st);
    paths.push_back(rec.target()->path);
    // 170 is later than 160, so the frame goes into the waiting file instead of opening a fourth.
    ASSERT_TRUE(rec.write_frame(video_frame(CodecFormat::VP9, {{"k", true, 170}}), 128, 64));
    clock_->advance(1s);
  }
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(paths[1], paths[2]);
  EXPECT_EQ(drain(), (std::vector<RecordingNotice>{opened(paths[0]), kWritten, kCompleted, opened(paths[1]),
                                                   kWritten, kRemoved, opened(paths[2]), kWritten, kWritten, kCompleted}));
  auto first = recordtest::read_webm(paths[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frames.size(), 2u);  // the equal timestamp stayed in the same file
  EXPECT_FALSE(fs::exists(paths[1]));   // under a second old when the timestamps broke
  auto third = recordtest::read_webm(paths[2]);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->width, 128);
  EXPECT_EQ(third->frames, (std::vector<recordtest::ReadFrame>{{170, 0, true}}));
}

TEST_F(RecorderTest, PicturePayloadsAreRefusedWithoutTouchingAnything) {
  Recorder rec(context());
  jqb::VideoFrame rgb;
  rgb.mutable_rgb();
  jqb::VideoFrame yuv;
  yuv.mutable_yuv();
  // The last entry has no payload set and gets the same error as the pictures.
  for (const auto& f : {rgb, yuv, jqb::VideoFrame{}}) {
    auto st = rec.write_frame(f, 64, 64);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "unsupported frame type");
  }
  EXPECT_FALSE(rec.target());
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "videos"));  // nothing created before the first frame
  // Still usable afterwards.
  EXPECT_TRUE(rec.write_frame(video_frame(CodecFormat::VP8, {{"k", true, 0}}), 64, 64));
}

TEST_F(RecorderTest, AFailedCreationAnswersCheckFailedFromThenOn) {
  struct Row {
    const char* name;
    CodecFormat first;
    std::function<void(const RecordingContext&)> block;  // makes the first file impossible
    std::string error;
  };
  // Asks for the name with the same context the recorder will get. The clock stands still in
  // between, so both arrive at the same path.
  const auto occupy = [](CodecFormat codec) {
    return [codec](const RecordingContext& ctx) {
      auto name = scrap::record::recording_file_name(ctx, codec);
      ASSERT_TRUE(name);
      fs::create_directories(*name);  // a directory where the file should go
    };
  };
  // An empty `error` means that the first call must fail but its text is not compared.
  const std::vector<Row> rows = {
      {"directory is a file", CodecFormat::VP9,
       [](const RecordingContext& ctx) { std::ofstream(ctx.directory) << "x"; }, ""},
      {"webm path taken", CodecFormat::VP9, occupy(CodecFormat::VP9), "Is a directory"},
      {"mp4 path taken", CodecFormat::H264, occupy(CodecFormat::H264), "Failed to create hardware muxer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Also clears the plain file the first row leaves under this name.
    fs::remove_all(dir_.path() / "videos");
    auto ctx = context();
    row.block(ctx);
    Recorder rec(ctx);
    auto st = rec.write_frame(video_frame(row.first, {{"k", true, 0}}), 64, 64);
    ASSERT_FALSE(st);
    if (!row.error.empty()) {
      EXPECT_EQ(st.error(), row.error);
    }
    // Another codec or size would normally open a new file; after a failed creation it no longer
    // does.
    for (CodecFormat next : {row.first, CodecFormat::VP8, CodecFormat::H265}) {
      auto again = rec.write_frame(video_frame(next, {{"k", true, 0}}), 32, 32);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), "check failed");
    }
  }
  EXPECT_TRUE(drain().empty());  // no notice for a file that never opened
}

// ---- names --------------------------------------------------------------------------------------

TEST_F(RecorderTest, FileNamesFollowSideDeviceTimeSourceAndCodec) {
  // 15 January 2025, 14:30:05.042 UTC.
  clock_->set_unix_ms(1736951405042);
  auto ctx = context();
  auto name = scrap::record::recording_file_name(ctx, CodecFormat::VP9);
  ASSERT_TRUE(name);
  // The time is written as year to second followed by three digits of milliseconds, so
  // 14:30:05.042 ends in 143005042.
  EXPECT_EQ(*name, (dir_.path() / "videos" / "incoming_123456789_20250115143005042_display0_vp9.webm").string());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "videos"));

  ctx.server = false;
  // The source number still comes from `display`, but the word before it changes: display 2
  // becomes "camera2".
  ctx.camera = true;
  ctx.display = 2;
  ctx.directory = (dir_.path() / "deep" / "er").string();  // missing parents are made
  name = scrap::record::recording_file_name(ctx, CodecFormat::H265);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, (dir_.path() / "deep" / "er" / "outgoing_123456789_20250115143005042_camera2_h265.mp4").string());

  // Replacement goes by character, not by byte: the two bytes of U+0085 become one underscore, and
  // nine forbidden characters become nine.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"a/b:c", "a_b_c"},
      {"\"*/:<>?\\|", "_________"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xc2\x85" "end", "c1_end"},           // U+0085, a C1 control
      {"Zoë 42 ümlaut", "Zoë 42 ümlaut"},       // letters, digits, spaces, non-ASCII stay
      {std::string("bad\xff") + "x", "bad\xef\xbf\xbdx"},  // malformed bytes become U+FFFD
  };
  for (const auto& [id, want] : ids) EXPECT_EQ(scrap::record::sanitize_file_id(id), want) << id;
}

TEST_F(RecorderTest, TwoFilesInTheSameMillisecondShareTheName) {
  std::string first, second;
  {
    Recorder a(context());
    // Two frames here against one in the second recording, so leftovers of the first would show in
    // the final count.
    ASSERT_TRUE(a.write_frame(video_frame(CodecFormat::VP9, {{"k", true, 0}, {"d", false, 1}}), 64, 64));
    first = a.target()->path;
    clock_->advance(1s);
  }
  // `advance` moved the wall clock by 1000 ms as well; taking that back makes the names collide.
  clock_->set_unix_ms(clock_->unix_ms() - 1000);  // the wall clock reads the same millisecond again
  {
    Recorder b(context());
    ASSERT_TRUE(b.write_frame(video_frame(CodecFormat::VP9, {{"k", true, 0}}), 64, 64));
    second = b.target()->path;
    clock_->advance(1s);
  }
  EXPECT_EQ(first, second);
  auto file = recordtest::read_webm(second);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->frames.size(), 1u);  // the second open truncated the first recording
}

}  // namespace
