// Recording the desktop's sound or a microphone for a peer: a run reads 10 ms
// blocks from the "_pa" channel, encodes each with Opus and hands the packets
// to its sink, each new receiver getting the stream's format first. Long
// silence costs nothing: after 801 silent blocks in a row nothing more is
// sent until sound returns. The host's audio service serves its peers with
// it; the controlling side sends its microphone during a voice call.
//
// The module also keeps the process-wide input device of a voice call (a run
// records it in place of the configured "audio-input" while it is set) and
// the restart request that makes a running capture pick up a changed input.
#pragma once

#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "vexo_common/channel.h"
#include "vexo_common/thread.h"
#include "vexo_common/result.h"

namespace jqb {
class Message;
}

namespace media::audio_capture {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::audio_service";

// A message built once and handed to every receiver.
using Packet = std::shared_ptr<const jqb::Message>;

// Pauses between tries to reach the desktop's sound while nobody serves it:
// doubling from the first to the last.
inline constexpr std::chrono::milliseconds kPaRetryFirst{1000};
inline constexpr std::chrono::milliseconds kPaRetryMax{30000};
// Logged once (as a warning) when the desktop's sound cannot be reached, with
// the error after it.
inline constexpr const char* kPaUnreachableLog = "The desktop's sound cannot be reached: ";

// Silent blocks in a row that are still sent; the next one closes the gate.
inline constexpr std::uint16_t kZeroGateLimit = 800;

// One run's encoder with its zero gate.
class Encoder {
 public:
  // 48 kHz stereo, restricted low delay; error text names opus_encoder_create.
  static vexo_common::Result<std::unique_ptr<Encoder>> create();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The packet for one block, or none when the zero gate holds it back or
  // the encoder refused it (logged).
  std::optional<std::string> encode(std::span<const float> samples);
  std::uint16_t zero_count() const { return zeros_; }

 private:
  explicit Encoder(OpusEncoder* enc) : enc_(enc) {}
  OpusEncoder* enc_;
  int channels_ = 2;
  std::uint16_t zeros_ = 0;
  std::string out_;
};

// The format message ({48000, 2}) a new receiver gets first.
Packet format_message();

// Where a run's packets go.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // Whether the run should go on (somebody receives, nobody stopped it).
  virtual bool wanted() const = 0;
  // Before each block: the receivers that came since the last one get the
  // format and from then on the packets.
  virtual void admit_newcomers(const Packet& format) = 0;
  // To every admitted receiver.
  virtual void send(const Packet& packet) = 0;
};

// Applies the gate to one block, encodes it and sends the packet.
void encode_and_send(std::span<const float> samples, Encoder& encoder, CaptureSink& sink);

// One run (connect, encoder, input request, blocks) until the sink no longer
// wants it or a restart is asked for.
vexo_common::Status run(CaptureSink& sink);

// Raised when the capture is to restart; a run clears it when it starts.
std::atomic<bool>& restart_flag();

// Ends the running capture at its next block; the next run picks up the
// current input.
void restart();

std::optional<std::string> get_voice_call_input_device();
// Stores `device` (absent: clears it) and restarts the capture when that
// changes anything; with `set_if_present` false a stored device is kept.
void set_voice_call_input_device(const std::optional<std::string>& device, bool set_if_present);

// The input the next run asks "_pa" for: the voice-call device when one is
// stored, else the option "audio-input".
std::string chosen_input();

// The capture of the controlling side's voice calls: one recording for the
// process, shared by every session in a call. Its worker thread runs while
// somebody receives, starting a new run after each one ends (a restart, a
// lost "_pa"), pausing after a failed one (doubling from 30 ms up to 1 s,
// reset by a run that lasted more than a second).
class SharedCapture {
 public:
  // Made on first use; at the process's exit its worker is stopped (a
  // recording ends at its next frame) and joined.
  static SharedCapture& instance();
  ~SharedCapture();

  std::int32_t next_id();
  // The receiver gets the format, then the packets, until it leaves.
  void join(std::int32_t id, std::function<void(Packet)> receiver);
  void leave(std::int32_t id);

 private:
  class Sink;
  SharedCapture();
  void worker(const vexo_common::StopToken& stop);

  std::mutex mu_;
  std::map<std::int32_t, std::function<void(Packet)>> receivers_;
  std::map<std::int32_t, std::function<void(Packet)>> newcomers_;
  std::int32_t next_id_;
  // Wakes the idle worker when a receiver comes.
  vexo_common::Channel<bool> wake_{1};
  vexo_common::Thread worker_;  // last: it uses the members above
};

}  // namespace media::audio_capture
