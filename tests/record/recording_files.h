// Reading recordings back for the tests: WebM with libwebm's parser, MP4
// (and WebM, as a player would) with libavformat; and real H.264 frames from
// libavcodec's libx264 encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recordtest {

struct ReadFrame {
  std::int64_t ms = 0;        // presentation time in milliseconds
  std::int64_t duration = 0;  // MP4 only: the packet's duration in milliseconds
  bool key = false;
  bool operator==(const ReadFrame&) const = default;
};

struct WebmFile {
  std::string codec_id;
  std::optional<std::vector<std::uint8_t>> codec_private;
  int width = 0;
  int height = 0;
  std::vector<ReadFrame> frames;
  bool finished = false;  // the segment's size was written back: the writer finalised the file
};
// The one video track of a WebM file; nullopt when it does not parse.
std::optional<WebmFile> read_webm(const std::string& path);

struct AvFile {
  std::string codec;  // libavcodec's name ("h264", "vp9")
  int width = 0;
  int height = 0;
  std::vector<ReadFrame> frames;
};
// The first video stream read through libavformat; nullopt when it does not
// open or has none.
std::optional<AvFile> read_av(const std::string& path);

struct EncodedFrame {
  std::string data;
  bool key = false;
};
// `count` frames of a moving 64x64 picture encoded with libx264 (Annex B,
// in-band parameter sets, a key frame first and every `gop` frames); empty
// when this FFmpeg has no libx264.
std::vector<EncodedFrame> h264_frames(int count, int gop = 30, int width = 64, int height = 64);

}  // namespace recordtest
