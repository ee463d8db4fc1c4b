#include "scrap/common/record/record.h"

#include <time.h>

#include <cctype>
#include <filesystem>

#include "scrap/common/record/writers.h"
#include "vexo_common/log.h"
#include "vexo_common/utf8.h"

namespace scrap::record {

using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;

namespace {

constexpr const char* kRecordTarget = "scrap::common::record";

const jqb::EncodedVideoFrames* encoded_frames(const jqb::VideoFrame& frame, CodecFormat* codec) {
  switch (frame.union_case()) {
    case jqb::VideoFrame::kVp9S: *codec = CodecFormat::VP9; return &frame.vp9s();
    case jqb::VideoFrame::kH264S: *codec = CodecFormat::H264; return &frame.h264s();
    case jqb::VideoFrame::kH265S: *codec = CodecFormat::H265; return &frame.h265s();
    case jqb::VideoFrame::kVp8S: *codec = CodecFormat::VP8; return &frame.vp8s();
    case jqb::VideoFrame::kAv1S: *codec = CodecFormat::AV1; return &frame.av1s();
    default: return nullptr;
  }
}

bool is_mp4(CodecFormat codec) { return codec == CodecFormat::H264 || codec == CodecFormat::H265; }

// One UTF-8 code point from `s` at `i`, or nullopt for a malformed sequence.
std::optional<char32_t> next_code_point(const std::string& s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
  else return std::nullopt;
  if (i + n >= s.size()) return std::nullopt;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += n + 1;
  return cp;
}

std::string lower(const char* s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "_%Y%m%d%H%M%S%3f_" of the clock's wall time, in local time.
std::string local_stamp(std::int64_t unix_ms) {
  const time_t secs = static_cast<time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  const int millis = static_cast<int>(unix_ms - static_cast<std::int64_t>(secs) * 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "_%04d%02d%02d%02d%02d%02d%03d_", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

}  // namespace

std::string sanitize_file_id(const std::string& id) {
  std::string out;
  std::size_t i = 0;
  while (i < id.size()) {
    const auto cp = next_code_point(id, i);
    if (!cp) {
      vexo_common::append_utf8(out, 0xFFFD);  // the path is text: malformed bytes are replaced
      i += 1;
      continue;
    }
    const char32_t c = *cp;
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    const bool reserved = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
                          c == '\\' || c == '|';
    if (control || reserved) out += '_';
    else vexo_common::append_utf8(out, c);
  }
  return out;
}

Result<std::string> recording_file_name(const RecordingContext& ctx, CodecFormat codec) {
  namespace fs = std::filesystem;
  std::error_code ec;
  (void)fs::status(ctx.directory, ec);
  if (ec || !fs::exists(ctx.directory, ec)) {
    ec.clear();
    fs::create_directories(ctx.directory, ec);
    if (ec) return Err(vexo_common::ErrorKind::Other, ec.message(), ec.value());
  }
  std::string name = ctx.server ? "incoming" : "outgoing";
  name += "_";
  name += sanitize_file_id(ctx.id);
  name += local_stamp(ctx.clock->unix_ms());
  name += ctx.camera ? "camera" : "display";
  name += std::to_string(ctx.display);
  name += "_";
  name += lower(codec::codec_format_name(codec));
  name += is_mp4(codec) ? ".mp4" : ".webm";
  return (fs::path(ctx.directory) / name).string();
}

Recorder::Recorder(RecordingContext ctx) : ctx_(std::move(ctx)) {
  if (!ctx_.clock) ctx_.clock = vexo_common::system_clock();
}

Recorder::~Recorder() { writer_.reset(); }

void Recorder::write_message(const jqb::Message& msg, std::uint32_t width, std::uint32_t height) {
  if (msg.union_case() != jqb::Message::kVideoFrame) return;
  if (msg.video_frame().union_case() == jqb::VideoFrame::UNION_NOT_SET) return;
  (void)write_frame(msg.video_frame(), width, height);
}

void Recorder::fail(const Err& e) {
  check_failed_ = true;
  NV_ERROR(kRecordTarget, "check failed: Err({})", e.text);
}

Status Recorder::write_frame(const jqb::VideoFrame& frame, std::uint32_t width, std::uint32_t height) {
  if (check_failed_) return Err("check failed");
  CodecFormat codec = CodecFormat::Unknown;
  const jqb::EncodedVideoFrames* frames = encoded_frames(frame, &codec);
  if (!frames) return Err(vexo_common::ErrorKind::Unsupported, "unsupported frame type");
  if (auto st = ensure_writer(width, height, codec); !st) {
    fail(st.err());
    return st;
  }
  for (const auto& f : frames->frames()) {
    if (auto st = check_pts(f.pts(), f.key(), width, height, codec); !st) return st;
    if (writer_) (void)writer_->write_video(f);
  }
  send_notice(ctx_, {RecordingNotice::Kind::FramesWritten, {}});
  return Ok();
}

Status Recorder::ensure_writer(std::uint32_t width, std::uint32_t height, CodecFormat codec) {
  const bool same = target_ && target_->codec == codec && target_->width == width && target_->height == height;
  if (same && writer_) return Ok();
  if (!same) {
    auto path = recording_file_name(ctx_, codec);
    if (!path) return path.err();
    target_ = RecordingTarget{std::move(*path), width, height, codec};
    writer_.reset();  // finishes the old file before the new one is announced
  }
  auto writer = is_mp4(codec) ? create_mp4_writer(ctx_, *target_) : create_webm_writer(ctx_, *target_);
  if (!writer) return writer.err();
  writer_ = std::move(*writer);
  last_pts_.reset();
  send_notice(ctx_, {RecordingNotice::Kind::FileOpened, target_->path});
  return Ok();
}

Status Recorder::check_pts(std::int64_t pts, bool key, std::uint32_t width, std::uint32_t height,
                           CodecFormat codec) {
  if (!last_pts_ && !key) return Err("first frame is not key frame");
  const std::int64_t previous = last_pts_.value_or(0);
  last_pts_ = pts;
  if (previous <= pts) return Ok();
  NV_INFO(kRecordTarget, "pts {} -> {}, change record filename", previous, pts);
  writer_.reset();
  target_.reset();
  if (auto st = ensure_writer(width, height, codec); !st) {
    fail(st.err());
    return st;
  }
  last_pts_ = pts;
  return Ok();
}

}  // namespace scrap::record
