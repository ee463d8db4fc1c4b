// The host's sound for its peers: the service "audio" reads 10 ms blocks of
// the desktop's sound from the "_pa" channel, encodes each with Opus and
// sends the packets to every subscriber, each new one getting the stream's
// format first. Long silence costs nothing: after 801 silent blocks in a row
// nothing more is sent until sound returns.
//
// The module also keeps the process-wide input device of a voice call (the
// service records it in place of the configured "audio-input" while it is
// set) and the restart request that makes a running capture pick up a
// changed input.
#pragma once

#include <opus/opus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "server/service.h"
#include "vexo_common/result.h"

namespace server::audio_service {

inline constexpr const char* NAME = "audio";
inline constexpr const char* LOG_TARGET = "libnorvalis::server::audio_service";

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

// The format message ({48000, 2}) a new subscriber gets first.
SharedMessage format_message();

// Applies the gate to one block, encodes it and broadcasts the packet.
void encode_and_send(std::span<const float> samples, Encoder& encoder, ServiceCore& core);

// One run of the service body (connect, encoder, input request, frames).
vexo_common::Status run(std::shared_ptr<ServiceCore> core);

// The service as the registry holds it.
std::unique_ptr<Service> new_service();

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

}  // namespace server::audio_service
