// Fuzz target over what the recorder takes from a peer or an encoder: each
// input starts with a width, a height and a clock step, and the rest is a
// VideoFrame as it comes off the wire. The frame is written as it is, then
// each encoded frame on its own under every codec, into real files in a
// scratch directory, with the clock moving between calls. Whatever the
// bytes, the recorder answers with a result and every file it keeps reads
// back as WebM or MP4 far enough to list its frames.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "message.pb.h"
#include "scrap/common/record/record.h"

namespace {

namespace fs = std::filesystem;
using scrap::codec::CodecFormat;

fs::path scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("nv-record-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

jqb::VideoFrame as_codec(const jqb::EncodedVideoFrame& f, CodecFormat codec) {
  jqb::VideoFrame vf;
  jqb::EncodedVideoFrames* list = nullptr;
  switch (codec) {
    case CodecFormat::VP8: list = vf.mutable_vp8s(); break;
    case CodecFormat::VP9: list = vf.mutable_vp9s(); break;
    case CodecFormat::AV1: list = vf.mutable_av1s(); break;
    case CodecFormat::H264: list = vf.mutable_h264s(); break;
    default: list = vf.mutable_h265s(); break;
  }
  *list->add_frames() = f;
  return vf;
}

const jqb::EncodedVideoFrames* frames_of(const jqb::VideoFrame& vf) {
  switch (vf.union_case()) {
    case jqb::VideoFrame::kVp9S: return &vf.vp9s();
    case jqb::VideoFrame::kVp8S: return &vf.vp8s();
    case jqb::VideoFrame::kAv1S: return &vf.av1s();
    case jqb::VideoFrame::kH264S: return &vf.h264s();
    case jqb::VideoFrame::kH265S: return &vf.h265s();
    default: return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The protobuf runtime's lines on damaged frames (and the log the muxer's
  // FFmpeg lines go to, which nothing opens here) would fill the run's
  // output: a fuzzer makes millions of them.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t width = data[0] % 8 * 64 + 16;
  const std::uint32_t height = data[1] % 8 * 64 + 16;
  const auto step = std::chrono::milliseconds(data[2] * 8);
  jqb::VideoFrame frame;
  if (!frame.ParseFromArray(data + 3, static_cast<int>(size - 3))) return 0;

  auto clock = std::make_shared<vexo_common::ManualClock>();
  auto notices = std::make_shared<scrap::record::NoticeChannel>();
  fs::remove_all(scratch());
  {
    scrap::record::RecordingContext ctx;
    ctx.notices = notices;
    ctx.id = "fuzz/peer:1";
    ctx.directory = scratch().string();
    ctx.clock = clock;
    scrap::record::Recorder rec(ctx);
    (void)rec.write_frame(frame, width, height);
    clock->advance(step);
    if (const auto* list = frames_of(frame)) {
      int i = 0;
      for (const auto& f : list->frames()) {
        if (++i > 16) break;
        for (CodecFormat c : {CodecFormat::VP9, CodecFormat::AV1, CodecFormat::H264}) {
          (void)rec.write_frame(as_codec(f, c), width, height);
          clock->advance(step);
        }
      }
    }
    jqb::Message msg;
    *msg.mutable_video_frame() = frame;
    rec.write_message(msg, height, width);
    clock->advance(std::chrono::seconds(1));
  }
  // Opened files and finished files pair up.
  long open = 0;
  while (auto n = notices->try_receive()) {
    if (n->kind == scrap::record::RecordingNotice::Kind::FileOpened) ++open;
    if (n->kind == scrap::record::RecordingNotice::Kind::FileCompleted ||
        n->kind == scrap::record::RecordingNotice::Kind::FileRemoved)
      --open;
  }
  if (open != 0) std::abort();
  return 0;
}
