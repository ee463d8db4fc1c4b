// Decoding of the remote displays: one thread per display fed by the io loop
// through a channel of `MediaMessage`s and a bounded frame queue; each
// decoded picture is handed to the session's windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/session.h"
#include "message.pb.h"
#include "scrap/common/codec.h"
#include "vexo_common/config.h"

namespace client {

// What the io loop hands to a display's decoder thread (and, later, to the
// audio thread).
struct MediaMessage {
  enum class Kind { FrameQueued, Frame, AudioFrame, AudioFormat, Reset, RecordScreen };
  Kind kind = Kind::FrameQueued;
  jqb::VideoFrame frame;  // Frame
  bool start = false;     // RecordScreen
};

// Unbounded, first in first out; the receiver blocks. Closing ends the
// receiver once the queue is drained; sends after closing are dropped.
class MediaChannel {
 public:
  void send(MediaMessage m);
  std::optional<MediaMessage> recv();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MediaMessage> q_;
  bool closed_ = false;
};

// The bounded queue of one display's frames. A push into a full queue drops
// the oldest frame.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}
  // True when the push replaced the oldest frame.
  bool push(jqb::VideoFrame frame);
  std::optional<jqb::VideoFrame> pop();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::deque<jqb::VideoFrame> q_;
  std::size_t capacity_;
};

inline constexpr std::size_t VIDEO_QUEUE_SIZE = 120;

template <class T>
using Shared = std::shared_ptr<vexo_common::config::RwLocked<T>>;

template <class T>
Shared<T> make_shared_locked(T v = T{}) {
  auto p = std::make_shared<vexo_common::config::RwLocked<T>>();
  p->value = std::move(v);
  return p;
}

// What a decoder thread is started with.
struct DecoderContext {
  std::shared_ptr<MediaChannel> channel;
  std::shared_ptr<FrameQueue> queue;
  Shared<bool> discard;
  Session session;
  Shared<std::uint64_t> frame_counter;
  Shared<std::optional<jqb::Chroma>> chroma;
  Shared<std::optional<std::uint32_t>> decode_rate;
  std::size_t display = 0;
  bool camera = false;
};

// The thread body; ends when the channel is closed and drained.
void run_video_decoder(DecoderContext ctx);

// The codec of a frame from its union (rgb, yuv and none: Unknown).
scrap::codec::CodecFormat frame_codec(const jqb::VideoFrame& frame);
// Whether any encoded frame of it is a key frame.
bool holds_key_frame(const jqb::VideoFrame& frame);

// One remote display with a decoder thread, as the io loop keeps it.
struct VideoEntry {
  std::shared_ptr<MediaChannel> channel = std::make_shared<MediaChannel>();
  std::uint64_t refresh_count = 0;
  std::uint64_t low_queue_streak = 0;
  std::uint64_t idle_ticks = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(VIDEO_QUEUE_SIZE);
  Shared<std::optional<std::uint32_t>> decode_rate = make_shared_locked<std::optional<std::uint32_t>>();
  Shared<std::uint64_t> frame_counter = make_shared_locked<std::uint64_t>(0);
  Shared<bool> discard = make_shared_locked<bool>(false);
  std::thread thread;

  VideoEntry() = default;
  VideoEntry(const VideoEntry&) = delete;
  VideoEntry& operator=(const VideoEntry&) = delete;
  // Marks the queued frames stale, closes the channel and waits for the
  // thread to end.
  ~VideoEntry();
};

}  // namespace client
