// Decoding of the remote displays: one thread per display fed by the io loop
// through a channel of `MediaMessage`s and a bounded frame queue; each
// decoded picture is handed to the session's windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "client/core/session.h"
#include "client/features/media_message.h"
#include "vexo_common/thread.h"
#include "message.pb.h"
#include "scrap/common/codec.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"

namespace client {

// Displays larger than this in either direction get no picture store ahead
// of their first frame (the peer's announcement is not trusted that far).
inline constexpr std::int32_t PREPARE_MAX_SIDE = 8192;

// A frame waiting for its decoder, with the instant the io loop read it (the
// receive stage of the frame timeline).
struct QueuedFrame {
  jqb::VideoFrame frame;
  vexo_common::Instant received{};
};

// The frames of one display waiting for its decoder: bounded at
// VIDEO_QUEUE_SIZE; a send into a full queue drops the oldest frame
// (SendResult::ReplacedOldest).
using FrameQueue = vexo_common::Channel<QueuedFrame>;

inline constexpr std::size_t VIDEO_QUEUE_SIZE = 120;

template <class T>
using Shared = std::shared_ptr<vexo_common::RwLocked<T>>;

template <class T>
Shared<T> make_shared_locked(T v = T{}) {
  return std::make_shared<vexo_common::RwLocked<T>>(std::move(v));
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
  // Times the decoding (the decode rate).
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
};

// The thread body; ends when the channel is closed and drained.
void run_video_decoder(DecoderContext ctx);

// The codec of a frame from its union (rgb, yuv and none: Unknown).
scrap::codec::CodecFormat frame_codec(const jqb::VideoFrame& frame);
// Whether any encoded frame of it is a key frame.
bool holds_key_frame(const jqb::VideoFrame& frame);
// The timestamp of its last encoded frame (0 without one): the host's pts,
// which names the frame in both sides' timeline lines.
std::int64_t frame_pts(const jqb::VideoFrame& frame);
// The size of its encoded frames.
std::size_t encoded_bytes(const jqb::VideoFrame& frame);

// One remote display with a decoder thread, as the io loop keeps it.
struct VideoEntry {
  std::shared_ptr<MediaChannel> channel = std::make_shared<MediaChannel>();
  std::uint64_t refresh_count = 0;
  std::uint64_t low_queue_streak = 0;
  std::uint64_t idle_ticks = 0;
  std::optional<vexo_common::Instant> last_refresh;
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(VIDEO_QUEUE_SIZE);
  Shared<std::optional<std::uint32_t>> decode_rate = make_shared_locked<std::optional<std::uint32_t>>();
  Shared<std::uint64_t> frame_counter = make_shared_locked<std::uint64_t>(0);
  Shared<bool> discard = make_shared_locked<bool>(false);
  // Last, so that it is joined before the rest goes.
  vexo_common::Thread thread;

  VideoEntry() = default;
  VideoEntry(const VideoEntry&) = delete;
  VideoEntry& operator=(const VideoEntry&) = delete;
  // Marks the queued frames stale and closes the channel, which ends the
  // thread; its Thread then joins it.
  ~VideoEntry();
};

}  // namespace client
