// The native MP4 muxer: four C entry points that write one H.264 or H.265
// stream, frame by frame, into an MP4 file through libavformat. Timestamps
// come in as milliseconds and leave relative to the first frame and strictly
// increasing. Entry points never let an exception escape; failures are a null
// handle or a negative result, logged with the tag "MUX".
#pragma once

#include <cstdint>

extern "C" {

// A muxer writing `filename` (the format follows its extension), or null.
void* hwcodec_new_muxer(const char* filename, int width, int height, int is265, int framerate);
// 0 written; -1 the write failed; -2 the first frame is not a key frame
// (nothing changes); -3 the frame rate given at creation is not positive.
int hwcodec_write_video_frame(void* muxer, const std::uint8_t* data, int length, std::int64_t ms, int key);
// FFmpeg's result of writing the trailer (0 or a negative error code).
int hwcodec_write_tail(void* muxer);
// Closes the file without writing the trailer and frees the muxer; null is
// allowed.
void hwcodec_free_muxer(void* muxer);
}

namespace hwcodec {

// Owns a muxer handle; releasing it calls hwcodec_free_muxer.
class MuxerHandle {
 public:
  MuxerHandle() = default;
  explicit MuxerHandle(void* raw) : raw_(raw) {}
  MuxerHandle(MuxerHandle&& o) noexcept : raw_(o.raw_) { o.raw_ = nullptr; }
  MuxerHandle& operator=(MuxerHandle&& o) noexcept {
    if (this != &o) {
      reset();
      raw_ = o.raw_;
      o.raw_ = nullptr;
    }
    return *this;
  }
  MuxerHandle(const MuxerHandle&) = delete;
  MuxerHandle& operator=(const MuxerHandle&) = delete;
  ~MuxerHandle() { reset(); }

  void* get() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // Frees the muxer without writing the trailer; the writer decides when
  // the trailer is due.
  void reset();

 private:
  void* raw_ = nullptr;
};

}  // namespace hwcodec
