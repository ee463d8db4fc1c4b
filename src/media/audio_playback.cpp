#include "media/audio_playback.h"

#include <opus/opus.h>
#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/simple.h>

#include <chrono>
#include <thread>
#include <vector>

#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"

namespace media::audio_playback {

std::shared_ptr<AudioQueue> make_audio_queue() {
  return std::make_shared<AudioQueue>(kQueueFrames, vexo_common::Overflow::DropOldest, [](const AudioItem& item) {
    return std::holds_alternative<jqb::AudioFrame>(item);
  });
}

bool push_audio(AudioQueue& queue, AudioItem item) {
  const vexo_common::SendResult result = queue.send(std::move(item));
  if (result == vexo_common::SendResult::Closed) return false;
  if (result == vexo_common::SendResult::ReplacedOldest) {
    using namespace std::chrono_literals;
    static vexo_common::config::LogThrottle throttle(10s);
    const auto [emit, n] = throttle.tick();
    if (emit) {
      NV_WARN(LOG_TARGET, "{}",
              vexo_common::config::with_repeat_count("Audio playback queue full, dropped the oldest packet (" +
                                                         std::to_string(queue.dropped()) + " so far)",
                                                     n));
    }
  }
  return true;
}

AudioSender::AudioSender(std::shared_ptr<AudioQueue> queue) : closer_(std::make_shared<Closer>(std::move(queue))) {}
AudioSender::AudioSender(std::shared_ptr<AudioQueue> queue, vexo_common::Thread player)
    : closer_(std::make_shared<Closer>(std::move(queue), std::move(player))) {}

bool AudioSender::send(AudioItem item) const { return closer_ && push_audio(*closer_->queue, std::move(item)); }

PacketDecoder::PacketDecoder(void* dec, int channels, std::size_t samples)
    : dec_(dec), channels_(channels), buffer_(samples, 0.0f) {}

PacketDecoder::~PacketDecoder() { opus_decoder_destroy(static_cast<OpusDecoder*>(dec_)); }

std::unique_ptr<PacketDecoder> PacketDecoder::create(const jqb::AudioFormat& f, std::string& error) {
  if (f.channels() != 1 && f.channels() != 2) {
    error = "Unsupported audio channel count: " + std::to_string(f.channels());
    return nullptr;
  }
  const int channels = static_cast<int>(f.channels());
  // The decoder first: it refuses every rate but 8, 12, 16, 24 and 48 kHz,
  // before a buffer sized by the rate is made.
  int err = OPUS_BAD_ARG;
  OpusDecoder* dec = nullptr;
  if (f.sample_rate() <= 48000) dec = opus_decoder_create(static_cast<opus_int32>(f.sample_rate()), channels, &err);
  if (!dec || err != OPUS_OK) {
    if (dec) opus_decoder_destroy(dec);
    if (err == OPUS_OK) err = OPUS_BAD_ARG;
    error = "Failed to create audio decoder: opus_decoder_create failed: " + std::string(opus_strerror(err)) + " (" +
            std::to_string(err) + ")";
    return nullptr;
  }
  return std::unique_ptr<PacketDecoder>(
      new PacketDecoder(dec, channels, static_cast<std::size_t>(f.sample_rate()) * f.channels()));
}

int PacketDecoder::decode(const std::string& packet) {
  // A lost packet is concealed by 10 ms, not by the buffer's full second.
  const int per_channel = static_cast<int>(buffer_.size()) / channels_;
  const int frame_size = packet.empty() ? per_channel / 100 : per_channel;
  return opus_decode_float(static_cast<OpusDecoder*>(dec_),
                           packet.empty() ? nullptr : reinterpret_cast<const unsigned char*>(packet.data()),
                           static_cast<opus_int32>(packet.size()), buffer_.data(), frame_size, 0);
}

namespace {

struct Playback {
  pa_simple* s = nullptr;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  ~Playback() { reset(); }
  void reset() {
    if (s) pa_simple_free(s);
    s = nullptr;
    rate = 0;
    channels = 0;
  }
};

struct State {
  std::unique_ptr<PacketDecoder> decoder;
  Playback playback;
};

pa_simple* open_playback(std::uint32_t rate, std::uint32_t channels, std::string& error) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
  if (channels > 255 || !pa_sample_spec_valid(&spec)) {
    error = "Invalid audio format";
    return nullptr;
  }
  const std::string app = vexo_common::config::app_name();
  int err = 0;
  // A short target buffer (about 30 ms, playing once one packet is there):
  // the sound server's default holds seconds, and the listener would hear
  // every packet that late.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(30'000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  pa_simple* s =
      pa_simple_new(nullptr, app.c_str(), PA_STREAM_PLAYBACK, nullptr, "playback", &spec, nullptr, &attr, &err);
  if (!s) error = std::string("pa_simple_new: ") + pa_strerror(err);
  return s;
}

void on_format(State& st, const jqb::AudioFormat& f) {
  NV_DEBUG(LOG_TARGET, "recved audio format, sample rate={}", f.sample_rate());
  std::string error;
  auto decoder = PacketDecoder::create(f, error);
  if (!decoder) {
    NV_ERROR(LOG_TARGET, "{}", error);
    return;
  }
  const bool fits = st.playback.s && st.playback.rate == f.sample_rate() && st.playback.channels == f.channels();
  st.decoder = std::move(decoder);
  if (pa_simple* s = open_playback(f.sample_rate(), f.channels(), error)) {
    st.playback.reset();
    st.playback.s = s;
    st.playback.rate = f.sample_rate();
    st.playback.channels = f.channels();
    return;
  }
  if (fits) {
    NV_ERROR(LOG_TARGET, "Failed to replace audio playback stream; keeping the existing compatible stream: {}", error);
    return;
  }
  st.decoder.reset();
  st.playback.reset();
  NV_ERROR(LOG_TARGET, "Failed to start audio playback: {}", error);
}

// `play` false: decoded only, which keeps the decoder's state in step with
// the stream.
void on_frame(State& st, const jqb::AudioFrame& frame, bool play) {
  if (!st.playback.s) {
    NV_TRACE(LOG_TARGET, "PulseAudio simple binding does not exists");
    return;
  }
  if (!st.decoder) return;
  const int n = st.decoder->decode(frame.data());
  if (n < 0) {
    NV_WARN_THROTTLED(vexo_common::log::shared_throttle(), LOG_TARGET,
                      "Failed to decode audio frame: opus_decode_float failed: {} ({})", opus_strerror(n), n);
    return;
  }
  if (!play) return;
  int err = 0;
  (void)pa_simple_write(st.playback.s, st.decoder->samples(),
                        static_cast<std::size_t>(n) * static_cast<std::size_t>(st.decoder->channels()) * sizeof(float),
                        &err);
}

}  // namespace

void run_audio_decoder(std::shared_ptr<AudioQueue> queue) {
  State st;
  while (auto item = queue->receive_blocking()) {
    if (auto* f = std::get_if<jqb::AudioFormat>(&*item)) {
      on_format(st, *f);
    } else {
      on_frame(st, std::get<jqb::AudioFrame>(*item), queue->counted() <= kLagFrames);
    }
  }
  NV_INFO(LOG_TARGET, "Audio decoder loop exits");
}

AudioSender start_audio_thread() {
  auto queue = make_audio_queue();
  vexo_common::Thread player("audio-playback", [queue] { run_audio_decoder(queue); });
  return AudioSender(queue, std::move(player));
}

}  // namespace media::audio_playback
