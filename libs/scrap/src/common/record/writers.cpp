#include "scrap/common/record/writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "hwcodec/ffmpeg.h"
#include "hwcodec/mux.h"
#include "scrap/common/record/mkvmuxer_abi.h"
#include "vexo_common/log.h"

namespace scrap::record {

using vexo_common::Err;
using vexo_common::Result;

namespace {

constexpr const char* kMuxTarget = "hwcodec::mux";

// The native layer's failures are logged when FFmpeg itself would log errors
// (asked only once a muxer exists, so FFmpeg is loaded by then).
bool ffmpeg_logs_errors() {
  const auto* av = ::hwcodec::ffmpeg::api();
  return av && av->av_log_get_level() >= AV_LOG_ERROR;
}

// libwebm's output over an open file descriptor.
class FdWriter final : public mkvmuxer::IMkvWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter() override = default;

  std::int32_t Write(const void* buf, std::uint32_t len) override {
    const auto* p = static_cast<const char*>(buf);
    std::size_t left = len;
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  long long Position() const override { return static_cast<long long>(::lseek(fd_, 0, SEEK_CUR)); }
  std::int32_t Position(long long position) override {
    return ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position) ? 0 : -1;
  }
  bool Seekable() const override { return true; }
  void ElementStartNotify(unsigned long long, long long) override {}

 private:
  int fd_;
};

const char* webm_codec_id(CodecFormat codec) {
  switch (codec) {
    case CodecFormat::VP9: return "V_VP9";
    case CodecFormat::AV1: return "V_AV1";
    default: return "V_VP8";
  }
}

class WebmWriter final : public RecordingWriter {
 public:
  WebmWriter(WriterState state, int fd) : state_(std::move(state)), fd_(fd), out_(fd) {}
  ~WebmWriter() override {
    if (!ready_) {
      // Set-up failed: the file stays on disk, closed, and no notice is sent.
      ::close(fd_);
      return;
    }
    segment_.Finalize();
    ::close(fd_);
    state_.finish();
  }

  // The segment and its one video track.
  Result<bool> init(const RecordingTarget& t) {
    if (!segment_.Init(&out_)) return Err("Failed to create webm mux");
    track_ = segment_.AddVideoTrack(static_cast<int>(t.width), static_cast<int>(t.height), 0);
    mkvmuxer::Track* track = track_ ? segment_.GetTrackByNumber(track_) : nullptr;
    if (!track) return Err("Failed to create webm mux");
    track->set_codec_id(webm_codec_id(t.codec));
    if (t.codec == CodecFormat::AV1) {
      static constexpr std::uint8_t kAv1Private[4] = {0, 0, 0, 0};
      if (!track->SetCodecPrivate(kAv1Private, sizeof kAv1Private)) return Err("Failed to set codec private");
    }
    ready_ = true;
    return true;
  }

  bool write_video(const jqb::EncodedVideoFrame& frame) override {
    if (!state_.admit(frame.key())) return false;
    // Milliseconds to nanoseconds; wraps (no overflow) for absurd values,
    // which the muxer then refuses as out of order.
    const std::uint64_t ns = static_cast<std::uint64_t>(frame.pts()) * 1'000'000u;
    const auto& d = frame.data();
    if (!segment_.AddFrame(reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), track_, ns, frame.key()))
      return false;
    state_.written = true;
    return true;
  }

 private:
  WriterState state_;
  int fd_;
  FdWriter out_;
  mkvmuxer::Segment segment_;
  std::uint64_t track_ = 0;
  bool ready_ = false;
};

class Mp4Writer final : public RecordingWriter {
 public:
  Mp4Writer(WriterState state, ::hwcodec::MuxerHandle muxer, vexo_common::Instant base)
      : state_(std::move(state)), muxer_(std::move(muxer)), base_(base) {}
  ~Mp4Writer() override {
    if (const int ret = hwcodec_write_tail(muxer_.get()); ret != 0 && ffmpeg_logs_errors())
      NV_ERROR(kMuxTarget, "Error write_tail: {}", ret);
    state_.finish([this] { muxer_.reset(); });
  }

  bool write_video(const jqb::EncodedVideoFrame& frame) override {
    if (!state_.admit(frame.key())) return false;
    // MP4 time follows the moment each frame is written, not its pts.
    const auto elapsed = state_.ctx.clock->now() - base_;
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const auto& d = frame.data();
    const int ret = hwcodec_write_video_frame(muxer_.get(), reinterpret_cast<const std::uint8_t*>(d.data()),
                                              static_cast<int>(d.size()), ms, frame.key() ? 1 : 0);
    if (ret == 0) {
      state_.written = true;
      return true;
    }
    if (ffmpeg_logs_errors()) NV_ERROR(kMuxTarget, "Error write_video: {}", ret);
    return false;
  }

 private:
  WriterState state_;
  ::hwcodec::MuxerHandle muxer_;
  vexo_common::Instant base_;
};

}  // namespace

void send_notice(const RecordingContext& ctx, RecordingNotice notice) {
  if (ctx.notices) (void)ctx.notices->send(std::move(notice));
}

void WriterState::finish(const std::function<void()>& before_delete) const {
  const bool keep = written && ctx.clock->now() - created >= std::chrono::seconds(1);
  if (!keep) {
    if (before_delete) before_delete();
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a failure changes nothing: the notice still goes
  }
  send_notice(ctx, {keep ? RecordingNotice::Kind::FileCompleted : RecordingNotice::Kind::FileRemoved, {}});
}

Result<std::unique_ptr<RecordingWriter>> create_webm_writer(const RecordingContext& ctx,
                                                            const RecordingTarget& target) {
  int fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    return Err(vexo_common::ErrorKind::Other, std::strerror(e), e);
  }
  auto writer = std::make_unique<WebmWriter>(WriterState{ctx, target.path, ctx.clock->now()}, fd);
  if (auto ok = writer->init(target); !ok) return ok.err();
  return std::unique_ptr<RecordingWriter>(std::move(writer));
}

Result<std::unique_ptr<RecordingWriter>> create_mp4_writer(const RecordingContext& ctx,
                                                           const RecordingTarget& target) {
  if (target.path.find('\0') != std::string::npos) return Err("Failed to create hardware muxer");
  ::hwcodec::MuxerHandle muxer(hwcodec_new_muxer(target.path.c_str(), static_cast<int>(target.width),
                                               static_cast<int>(target.height),
                                               target.codec == CodecFormat::H265 ? 1 : 0, 30));
  if (!muxer) return Err("Failed to create hardware muxer");
  const vexo_common::Instant base = ctx.clock->now();
  return std::unique_ptr<RecordingWriter>(
      std::make_unique<Mp4Writer>(WriterState{ctx, target.path, ctx.clock->now()}, std::move(muxer), base));
}

}  // namespace scrap::record
