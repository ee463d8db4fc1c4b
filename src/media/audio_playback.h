// Playing the audio a peer sends: a thread decodes the peer's Opus packets
// and writes them to a PulseAudio playback stream. The controlling side plays
// the host's sound with it; the host plays the caller's voice during an
// accepted voice call.
//
// The owner sends the stream's format, then its packets, through an
// `AudioSender`; dropping the last copy of the sender ends the thread once it
// has played what is queued. The queue holds about one second of packets: a
// stalled sound server or a peer that sends too fast loses the oldest
// packets (logged at most once in ten seconds), not latency; and the thread
// skips what piled up beyond 50 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "message.pb.h"
#include "vexo_common/thread.h"
#include "vexo_common/channel.h"

namespace media::audio_playback {

inline constexpr const char* LOG_TARGET = "libnorvalis::client";
// Packets the queue holds (10 ms each).
inline constexpr std::size_t kQueueFrames = 100;
// Packets that may wait behind the one being played. The sound server takes
// them at the pace they are played, so a backlog left by a stall (a busy
// machine, a burst from the network) would stay as latency for the rest of
// the stream; beyond this many the thread decodes packets without playing
// them until it has caught up.
inline constexpr std::size_t kLagFrames = 5;

using AudioItem = std::variant<jqb::AudioFormat, jqb::AudioFrame>;

// The queue between the owner and the playback thread: a channel on which
// only frames count against kQueueFrames, so formats are never dropped and a
// frame beyond it pushes out the oldest frame (reported at most once in ten
// seconds).
using AudioQueue = vexo_common::Channel<AudioItem>;
std::shared_ptr<AudioQueue> make_audio_queue();
// Queues the item; false once the queue is closed.
bool push_audio(AudioQueue& queue, AudioItem item);

// The owner's end; copies share one queue, which closes when the last one
// goes.
class AudioSender {
 public:
  AudioSender() = default;
  explicit AudioSender(std::shared_ptr<AudioQueue> queue);
  // A sender that owns the thread playing `queue`: once its last copy goes,
  // the thread ends after what is queued and the kit joins it then.
  AudioSender(std::shared_ptr<AudioQueue> queue, vexo_common::Thread player);
  bool send(AudioItem item) const;
  explicit operator bool() const { return static_cast<bool>(closer_); }
  std::shared_ptr<AudioQueue> queue() const { return closer_ ? closer_->queue : nullptr; }

 private:
  struct Closer {
    explicit Closer(std::shared_ptr<AudioQueue> q, vexo_common::Thread t = {})
        : queue(std::move(q)), player(std::move(t)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
      queue->close();
      vexo_common::retire(std::move(player));
    }
    std::shared_ptr<AudioQueue> queue;
    vexo_common::Thread player;
  };
  std::shared_ptr<Closer> closer_;
};

// The decoder of one format with room for one second of its samples.
class PacketDecoder {
 public:
  // None, with the reason in `error`, for a channel count other than 1 or 2
  // ("Unsupported audio channel count: ") or a rate the codec refuses.
  static std::unique_ptr<PacketDecoder> create(const jqb::AudioFormat& format, std::string& error);
  ~PacketDecoder();
  PacketDecoder(const PacketDecoder&) = delete;
  PacketDecoder& operator=(const PacketDecoder&) = delete;
  // Decodes one packet (empty: a lost 10 ms) into the buffer; the number of
  // samples per channel, or a negative codec error.
  int decode(const std::string& packet);
  const float* samples() const { return buffer_.data(); }
  int channels() const { return channels_; }

 private:
  PacketDecoder(void* dec, int channels, std::size_t samples);
  void* dec_;
  int channels_;
  std::vector<float> buffer_;
};

// Starts the playback thread and returns its sender, which owns it.
AudioSender start_audio_thread();

// The thread body.
void run_audio_decoder(std::shared_ptr<AudioQueue> queue);

}  // namespace media::audio_playback
