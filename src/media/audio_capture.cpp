#include "media/audio_capture.h"

#include <boost/asio/io_context.hpp>
#include <sodium.h>

#include <algorithm>
#include <thread>

#include "ipc/pa_client.h"
#include "message.pb.h"
#include "platform/linux.h"
#include "vexo_common/async_util.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"

namespace media::audio_capture {

namespace {

vexo_common::Locked<std::optional<std::string>>& VOICE_CALL_INPUT_DEVICE() {
  static vexo_common::Locked<std::optional<std::string>> v;
  return v;
}

std::string opus_error(const char* fn, int code) { return std::string(fn) + " failed: " + opus_strerror(code) + " (" + std::to_string(code) + ")"; }

// A sample is sound unless it compares equal to zero: -0.0 is silence, NaN
// is sound.
bool all_zero(std::span<const float> samples) {
  for (float s : samples) {
    if (!(s == 0.0f)) return false;
  }
  return true;
}

}  // namespace

std::atomic<bool>& restart_flag() {
  static std::atomic<bool> v{false};
  return v;
}

vexo_common::Result<std::unique_ptr<Encoder>> Encoder::create() {
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (!enc || err != OPUS_OK) {
    if (enc) opus_encoder_destroy(enc);
    return vexo_common::Err(opus_error("opus_encoder_create", err));
  }
  return std::unique_ptr<Encoder>(new Encoder(enc));
}

Encoder::~Encoder() { opus_encoder_destroy(enc_); }

std::optional<std::string> Encoder::encode(std::span<const float> samples) {
  if (all_zero(samples)) {
    if (zeros_ > kZeroGateLimit) {
      if (zeros_ == kZeroGateLimit + 1) {
        NV_DEBUG(LOG_TARGET, "Audio Zero Gate Attack");
        zeros_ = kZeroGateLimit + 2;
      }
      return std::nullopt;
    }
    ++zeros_;
  } else {
    zeros_ = 0;
  }
  const std::size_t capacity = samples.size() * 6;
  if (samples.size() > static_cast<std::size_t>(INT32_MAX) || capacity > static_cast<std::size_t>(INT32_MAX) ||
      samples.size() % static_cast<std::size_t>(channels_) != 0) {
    NV_WARN(LOG_TARGET, "Failed to encode audio frame: {}", opus_error("opus_encode_float", OPUS_BAD_ARG));
    return std::nullopt;
  }
  out_.resize(capacity);
  const int n = opus_encode_float(enc_, samples.data(), static_cast<int>(samples.size()) / channels_,
                                  reinterpret_cast<unsigned char*>(out_.data()), static_cast<opus_int32>(capacity));
  if (n < 0) {
    NV_WARN(LOG_TARGET, "Failed to encode audio frame: {}", opus_error("opus_encode_float", n));
    return std::nullopt;
  }
  return out_.substr(0, static_cast<std::size_t>(n));
}

Packet format_message() {
  auto msg = std::make_shared<jqb::Message>();
  auto* fmt = msg->mutable_misc()->mutable_audio_format();
  fmt->set_sample_rate(ipc::pa::kSampleRate);
  fmt->set_channels(ipc::pa::kChannels);
  return msg;
}

void encode_and_send(std::span<const float> samples, Encoder& encoder, CaptureSink& sink) {
  auto packet = encoder.encode(samples);
  if (!packet) return;
  auto msg = std::make_shared<jqb::Message>();
  msg->mutable_audio_frame()->set_data(std::move(*packet));
  sink.send(msg);
}

std::string chosen_input() {
  if (auto d = get_voice_call_input_device()) return *d;
  return vexo_common::config::Config::get_option("audio-input");
}

namespace {

// Whether the last try to reach "_pa" failed: the failure is logged once,
// not at every try, until the sound is reached again.
std::atomic<bool>& PA_UNREACHABLE() {
  static std::atomic<bool> v{false};
  return v;
}

// Waits up to `total`, in short steps so that a stop or a restart of the
// capture is not held up; false when the run should end instead.
vexo_common::Task<bool> pause_while_wanted(const CaptureSink& sink, std::chrono::milliseconds total) {
  constexpr std::chrono::milliseconds kStep{100};
  for (std::chrono::milliseconds waited{0}; waited < total; waited += kStep) {
    if (!sink.wanted() || restart_flag().load()) co_return false;
    co_await vexo_common::async_util::sleep_ms(static_cast<std::uint64_t>(kStep.count()));
  }
  co_return sink.wanted() && !restart_flag().load();
}

// Connects to the desktop's sound ("_pa", served by the desktop user's
// connection manager or UI process). While nobody serves it (no desktop user,
// the window not started) the tries back off from 1 s to 30 s within this run
// instead of ending it, which would log an error and retry about every second.
// None when the run should end (nobody receives, stopped, restarted).
vexo_common::Task<std::optional<ipc::IpcConnection>> connect_pa(const CaptureSink& sink) {
  auto pause = kPaRetryFirst;
  for (;;) {
    auto conn = co_await ipc::pa::connect(1000);
    if (conn) {
      if (PA_UNREACHABLE().exchange(false)) NV_INFO(LOG_TARGET, "The desktop's sound is reached again");
      co_return std::move(*conn);
    }
    if (!PA_UNREACHABLE().exchange(true)) {
      NV_WARN(LOG_TARGET, "{}{}; trying again with growing pauses", kPaUnreachableLog, conn.error());
    } else {
      NV_DEBUG(LOG_TARGET, "{}{}", kPaUnreachableLog, conn.error());
    }
    if (!co_await pause_while_wanted(sink, pause)) co_return std::nullopt;
    pause = std::min(pause * 2, kPaRetryMax);
  }
}

vexo_common::Task<vexo_common::Status> run_async(CaptureSink& sink) {
  co_await vexo_common::async_util::sleep_ms(100);
  restart_flag().store(false);
  while (platform::linux::active_user_has_nologin_shell()) {
    if (!sink.wanted()) co_return vexo_common::Ok();
    co_await vexo_common::async_util::sleep_ms(3000);
  }
  auto conn = co_await connect_pa(sink);
  if (!conn) co_return vexo_common::Ok();
  auto encoder = Encoder::create();
  if (!encoder) co_return encoder.err();
  if (auto st = co_await conn->send_config("audio-input", chosen_input()); !st) {
    NV_DEBUG("libnorvalis::server::audio_service::pa_impl", "{}, {}:{}", st.error(), __FILE__, __LINE__);
  }
  const std::vector<float> silent(ipc::pa::kBlockSamples, 0.0f);
  std::vector<float> scratch;
  const Packet format = format_message();
  while (sink.wanted() && !restart_flag().load()) {
    sink.admit_newcomers(format);
    // The frame stays in the connection's buffer until the next read.
    auto frame = co_await conn->next_raw_view();
    if (!frame) co_return frame.err();
    const ipc::pa::Block block = ipc::pa::parse_block(*frame, scratch);
    switch (block.kind) {
      case ipc::pa::BlockKind::Sound:
        encode_and_send(block.samples, **encoder, sink);
        break;
      case ipc::pa::BlockKind::Silence:
        encode_and_send(silent, **encoder, sink);
        break;
      case ipc::pa::BlockKind::Dropped:
        break;
    }
  }
  co_return vexo_common::Ok();
}

}  // namespace

vexo_common::Status run(CaptureSink& sink) {
  boost::asio::io_context io;
  return vexo_common::async_util::block_on(io, run_async(sink));
}

void restart() {
  NV_INFO(LOG_TARGET, "restart the audio service, freezing now...");
  bool expected = false;
  restart_flag().compare_exchange_strong(expected, true);
}

std::optional<std::string> get_voice_call_input_device() { return VOICE_CALL_INPUT_DEVICE().get(); }

void set_voice_call_input_device(const std::optional<std::string>& device, bool set_if_present) {
  if (!set_if_present && VOICE_CALL_INPUT_DEVICE().get()) return;
  if (VOICE_CALL_INPUT_DEVICE().get() == device) return;
  VOICE_CALL_INPUT_DEVICE().set(device);
  restart();
}

// ---- the shared capture of the controlling side -------------------------------

namespace {
constexpr std::chrono::milliseconds kIdle{30};       // pause between runs
constexpr std::chrono::milliseconds kIdleWait{1000};  // longest idle wait, should a wake-up be missed
constexpr std::chrono::milliseconds kBackoffStart{30};
constexpr std::chrono::milliseconds kBackoffMax{1000};
}  // namespace

class SharedCapture::Sink final : public CaptureSink {
 public:
  Sink(SharedCapture& owner, const vexo_common::StopToken& stop) : owner_(owner), stop_(stop) {}
  bool wanted() const override {
    if (stop_.stop_requested()) return false;
    std::lock_guard lk(owner_.mu_);
    return !owner_.receivers_.empty() || !owner_.newcomers_.empty();
  }
  void admit_newcomers(const Packet& format) override {
    std::lock_guard lk(owner_.mu_);
    for (auto& [id, rx] : owner_.newcomers_) {
      if (rx) rx(format);
      owner_.receivers_.insert_or_assign(id, std::move(rx));
    }
    owner_.newcomers_.clear();
  }
  void send(const Packet& packet) override {
    std::lock_guard lk(owner_.mu_);
    for (auto& [id, rx] : owner_.receivers_) {
      if (rx) rx(packet);
    }
  }

 private:
  SharedCapture& owner_;
  const vexo_common::StopToken& stop_;
};

SharedCapture& SharedCapture::instance() {
  static SharedCapture capture;
  return capture;
}

SharedCapture::SharedCapture() {
  [[maybe_unused]] const int sodium_ready = sodium_init();
  next_id_ = static_cast<std::int32_t>(randombytes_random() % 1000 + 1000);
  worker_ = vexo_common::Thread("shared-capture", [this](const vexo_common::StopToken& stop) { worker(stop); });
}

SharedCapture::~SharedCapture() {
  worker_.request_stop();
  wake_.close();
  worker_.join();
}

std::int32_t SharedCapture::next_id() {
  std::lock_guard lk(mu_);
  return next_id_++;
}

void SharedCapture::join(std::int32_t id, std::function<void(Packet)> receiver) {
  {
    std::lock_guard lk(mu_);
    if (receivers_.contains(id)) return;
    newcomers_.insert_or_assign(id, std::move(receiver));
  }
  wake_.send(true);
}

void SharedCapture::leave(std::int32_t id) {
  std::lock_guard lk(mu_);
  if (receivers_.erase(id) == 0) newcomers_.erase(id);
}

void SharedCapture::worker(const vexo_common::StopToken& stop) {
  vexo_common::Clock& clock = *vexo_common::system_clock();
  Sink sink(*this, stop);
  auto backoff = kBackoffStart;
  while (!stop.stop_requested()) {
    if (!sink.wanted()) {
      (void)wake_.receive_for(clock, kIdleWait);
      continue;
    }
    const auto start = clock.now();
    const vexo_common::Status st = run(sink);
    if (!st) {
      NV_ERROR(LOG_TARGET, "Error of the voice call's capture: {}", st.error());
      const auto now = clock.now();
      const bool lasted = now > start && now - start > std::chrono::seconds(1);
      backoff = lasted ? kBackoffStart : std::min(backoff * 2, kBackoffMax);
      if (stop.wait_for(clock, backoff)) return;
    }
    if (stop.wait_for(clock, kIdle)) return;
  }
}

}  // namespace media::audio_capture
