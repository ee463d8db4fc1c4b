#include "server/audio_service.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "ipc/pa_client.h"
#include "message.pb.h"
#include "platform/linux.h"
#include "server/mediator_cycles.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::audio_service {

namespace {

vexo_common::Locked<std::optional<std::string>>& VOICE_CALL_INPUT_DEVICE() {
  static vexo_common::Locked<std::optional<std::string>> v;
  return v;
}

std::atomic<bool>& AUDIO_RESTARTING() { return AUDIO_RESTART_FLAG(); }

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

SharedMessage format_message() {
  auto msg = std::make_shared<jqb::Message>();
  auto* fmt = msg->mutable_misc()->mutable_audio_format();
  fmt->set_sample_rate(ipc::pa::kSampleRate);
  fmt->set_channels(ipc::pa::kChannels);
  return msg;
}

void encode_and_send(std::span<const float> samples, Encoder& encoder, ServiceCore& core) {
  auto packet = encoder.encode(samples);
  if (!packet) return;
  auto msg = std::make_shared<jqb::Message>();
  msg->mutable_audio_frame()->set_data(std::move(*packet));
  core.broadcast(msg);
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
// service is not held up; false when the run should end instead.
vexo_common::Task<bool> pause_while_wanted(const ServiceCore& core, std::chrono::milliseconds total) {
  constexpr std::chrono::milliseconds kStep{100};
  for (std::chrono::milliseconds waited{0}; waited < total; waited += kStep) {
    if (!core.ok() || AUDIO_RESTARTING().load()) co_return false;
    co_await vexo_common::async_util::sleep_ms(static_cast<std::uint64_t>(kStep.count()));
  }
  co_return core.ok() && !AUDIO_RESTARTING().load();
}

// Connects to the desktop's sound ("_pa", served by the desktop user's
// connection manager or UI process). While nobody serves it (no desktop user,
// the window not started) the tries back off from 1 s to 30 s within this run
// instead of ending it, which would log an error and retry about every second.
// None when the run should end (no subscriber left, stopped, restarted).
vexo_common::Task<std::optional<ipc::IpcConnection>> connect_pa(const ServiceCore& core) {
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
    if (!co_await pause_while_wanted(core, pause)) co_return std::nullopt;
    pause = std::min(pause * 2, kPaRetryMax);
  }
}

vexo_common::Task<vexo_common::Status> run_async(std::shared_ptr<ServiceCore> core) {
  co_await vexo_common::async_util::sleep_ms(100);
  AUDIO_RESTARTING().store(false);
  while (platform::linux::active_user_has_nologin_shell()) {
    if (!core->ok()) co_return vexo_common::Ok();
    co_await vexo_common::async_util::sleep_ms(3000);
  }
  auto conn = co_await connect_pa(*core);
  if (!conn) co_return vexo_common::Ok();
  auto encoder = Encoder::create();
  if (!encoder) co_return encoder.err();
  if (auto st = co_await conn->send_config("audio-input", chosen_input()); !st) {
    NV_DEBUG("libnorvalis::server::audio_service::pa_impl", "{}, {}:{}", st.error(), __FILE__, __LINE__);
  }
  const std::vector<float> silent(ipc::pa::kBlockSamples, 0.0f);
  std::vector<float> scratch;
  const SharedMessage format = format_message();
  while (core->ok() && !AUDIO_RESTARTING().load()) {
    (void)ServiceCore::snapshot(core, [&](NewSubscribers& waiting) {
      waiting.send_to_new_subscribers(format);
      return vexo_common::Ok();
    });
    // The frame stays in the connection's buffer until the next read.
    auto frame = co_await conn->next_raw_view();
    if (!frame) co_return frame.err();
    const ipc::pa::Block block = ipc::pa::parse_block(*frame, scratch);
    switch (block.kind) {
      case ipc::pa::BlockKind::Sound:
        encode_and_send(block.samples, **encoder, *core);
        break;
      case ipc::pa::BlockKind::Silence:
        encode_and_send(silent, **encoder, *core);
        break;
      case ipc::pa::BlockKind::Dropped:
        break;
    }
  }
  co_return vexo_common::Ok();
}

}  // namespace

vexo_common::Status run(std::shared_ptr<ServiceCore> core) {
  boost::asio::io_context io;
  return vexo_common::async_util::block_on(io, run_async(std::move(core)));
}

std::unique_ptr<Service> new_service() { return CoreService::start(NAME, true, run); }

void restart() {
  NV_INFO(LOG_TARGET, "restart the audio service, freezing now...");
  bool expected = false;
  AUDIO_RESTARTING().compare_exchange_strong(expected, true);
}

std::optional<std::string> get_voice_call_input_device() { return VOICE_CALL_INPUT_DEVICE().get(); }

void set_voice_call_input_device(const std::optional<std::string>& device, bool set_if_present) {
  if (!set_if_present && VOICE_CALL_INPUT_DEVICE().get()) return;
  if (VOICE_CALL_INPUT_DEVICE().get() == device) return;
  VOICE_CALL_INPUT_DEVICE().set(device);
  restart();
}

}  // namespace server::audio_service
