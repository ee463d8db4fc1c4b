#include "ipc/pa_server.h"

#include <pulse/error.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <atomic>
#include <thread>
#include <chrono>

#include "ipc/channel.h"
#include "ipc/pa_client.h"
#include "platform/linux/audio_sources.h"
#include "vexo_common/loop_thread.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace ipc {

namespace {

constexpr const char* kPlatformTarget = "libnorvalis::platform::linux";

vexo_common::config::LogThrottle& throttle(int which) {
  using namespace std::chrono_literals;
  static std::array<vexo_common::config::LogThrottle, 3> t{
      vexo_common::config::LogThrottle(60s), vexo_common::config::LogThrottle(60s),
      vexo_common::config::LogThrottle(60s)};
  return t[static_cast<std::size_t>(which)];
}

void warn_throttled(int which, std::string text) {
  const auto [emit, n] = throttle(which).tick();
  if (emit) NV_WARN(kPlatformTarget, "{}", vexo_common::config::with_repeat_count(std::move(text), n));
}

std::optional<std::string> default_monitor() {
  using Failure = platform::linux::SinkMonitor::Failure;
  const auto m = platform::linux::get_default_sink_monitor();
  switch (m.failure) {
    case Failure::Connect:
      warn_throttled(0, "Failed to create SinkController: " + m.error);
      break;
    case Failure::ServerInfo:
      warn_throttled(1, "Failed to get the PulseAudio server info: " + m.error);
      break;
    case Failure::SinkInfo:
      warn_throttled(2, "Failed to get the default sink " + m.sink + ": " + m.error);
      break;
    case Failure::None:
      break;
  }
  if (m.monitor) return m.monitor;
  for (const auto& [name, _] : platform::linux::get_pa_sources()) {
    if (name.find("monitor") != std::string::npos) return name;
  }
  return std::nullopt;
}

// The recording of one source on a main loop run by this thread alone: the
// threaded loop of the simple API would add a thread and a hand-over per
// block, which costs more than the encoding of the block on the other side.
class Recording {
 public:
  Recording() = default;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  ~Recording() {
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  // Connects and starts recording `device` as 48 kHz stereo float blocks.
  bool open(const std::string& app, const std::string& device, std::string& error) {
    loop_ = pa_mainloop_new();
    if (!loop_) return fail("cannot create a main loop", error);
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), app.c_str());
    if (!ctx_) return fail("cannot create a context", error);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return context_error(error);
    while (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || pa_mainloop_iterate(loop_, 1, nullptr) < 0)
        return context_error(error);
    }
    const pa_sample_spec record_spec{PA_SAMPLE_FLOAT32LE, pa::kSampleRate, static_cast<std::uint8_t>(pa::kChannels)};
    stream_ = pa_stream_new(ctx_, "record", &record_spec, nullptr);
    if (!stream_) return context_error(error);
    // Fragments of one block: the sound server's default would hand the
    // recording over in pieces of about a second, which is latency the
    // peer hears.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa::kBlockBytes);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return context_error(error);
    while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || pa_mainloop_iterate(loop_, 1, nullptr) < 0)
        return context_error(error);
    }
    return true;
  }

  // Waits until `count` whole blocks have been recorded; `blocks` then
  // refers to them, one after the other, until the next call.
  //
  // The sound server hands the recording over in pieces of a few
  // milliseconds, as its sink renders them. Waking for each piece costs
  // several system calls of the sound server's protocol every time, about
  // as much as the encoding of a block on the other side; so the reader
  // sleeps until the rest of the blocks is due and takes all that came in
  // one pass.
  bool read(std::size_t count, std::span<const std::uint8_t>& blocks, std::string& error) {
    const std::size_t want = count * pa::kBlockBytes;
    if (start_ >= pa::kBlockBytes * 8) {  // keep the buffer from growing at its front
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    bool slept = false;
    for (;;) {
      if (!take_available(error)) return false;
      if (pending_.size() - start_ >= want) break;
      // Once: sleep until the piece that completes the blocks is due.
      // Should it still be missing, wait for the server's next piece.
      if (!slept) {
        const std::size_t missing = want - (pending_.size() - start_) + piece_;
        // Real time, unscaled: the sound server plays at the rate of the real clock.
        std::this_thread::sleep_for(std::chrono::microseconds(missing * 1000000 / kBytesPerSecond));
      }
      if (pa_mainloop_iterate(loop_, slept ? 1 : 0, nullptr) < 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
        return context_error(error);
      slept = true;
    }
    blocks = std::span<const std::uint8_t>(pending_.data() + start_, want);
    start_ += want;
    return true;
  }

 private:
  static constexpr std::size_t kBytesPerSecond = pa::kSampleRate * pa::kChannels * sizeof(float);

  // Appends every piece the stream holds now; a hole in the recording is
  // silence.
  bool take_available(std::string& error) {
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(stream_, &data, &n) < 0) return context_error(error);
      if (n == 0) return true;
      piece_ = std::min(n, pa::kBlockBytes);
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      if (bytes) {
        pending_.insert(pending_.end(), bytes, bytes + n);
      } else {
        pending_.insert(pending_.end(), n, 0);
      }
      pa_stream_drop(stream_);
    }
  }

  static bool fail(const char* text, std::string& error) {
    error = text;
    return false;
  }
  bool context_error(std::string& error) {
    error = ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "no context";
    return false;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<std::uint8_t> pending_;  // recorded bytes not yet handed out, from start_
  std::size_t start_ = 0;
  // The size of the server's last piece: the block is complete only once the
  // piece that holds its end has come, up to a piece after the estimate.
  std::size_t piece_ = 0;
};

// Blocks recorded and sent per wake-up: each wake-up of this process and of
// the audio service costs about what the encoding of a block does, and two
// blocks halve that for 10 ms more of latency on the first of them.
constexpr std::size_t kBlocksPerSend = 2;

vexo_common::Task<void> serve_client(IpcConnection conn) {
  std::string requested;
  if (auto first = co_await conn.next_timeout(1000); first && *first) {
    if (auto* cfg = std::get_if<data::Config>(&**first); cfg && cfg->value) requested = *cfg->value;
  }
  const std::optional<std::string> device = resolve_pa_device(requested);
  if (!device) co_return;
  NV_INFO(LOG_TARGET, "pa monitor: {}", nlohmann::json(*device).dump());

  const std::string app = vexo_common::config::app_name();
  std::string error;
  Recording recording;
  if (!recording.open(app, *device, error)) {
    NV_ERROR(LOG_TARGET, "Could not create simple pulse: {}", error);
    co_return;
  }
  std::span<const std::uint8_t> blocks;
  std::array<std::span<const std::uint8_t>, kBlocksPerSend> frames;
  for (;;) {
    if (!recording.read(kBlocksPerSend, blocks, error)) {
      NV_ERROR(LOG_TARGET, "Failed to read audio data:{}", error);
      break;
    }
    // Silence is looked at where it lies and travels as an empty frame;
    // sound goes out from the recording buffer, which stays put until the
    // next read.
    for (std::size_t i = 0; i < kBlocksPerSend; ++i)
      frames[i] = pa::block_frame(blocks.subspan(i * pa::kBlockBytes, pa::kBlockBytes));
    auto st = co_await conn.send_raw_views(frames);
    if (!st) {
      NV_ERROR(LOG_TARGET, "Failed to send audio data:{}", st.error());
      break;
    }
  }
}

}  // namespace

std::optional<std::string> resolve_pa_device(const std::string& requested) {
  if (!requested.empty()) {
    for (const auto& [name, description] : platform::linux::get_pa_sources()) {
      if (description == requested) return name;
    }
  }
  return default_monitor();
}

vexo_common::Task<void> start_pa_server() {
  auto listener = co_await new_listener(PA_POSTFIX);
  if (!listener) {
    NV_ERROR(LOG_TARGET, "Failed to start pa ipc server: {}", listener.error());
    co_return;
  }
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) {
      if (listener->ended()) co_return;
      NV_ERROR(LOG_TARGET, "Couldn't get pa client: {}", conn.error());
      continue;
    }
    co_await serve_client(std::move(*conn));
  }
}

void run_pa_server_thread() {
  boost::asio::io_context io;
  vexo_common::async_util::block_on(io, start_pa_server());
}

namespace {

// This process's "_pa" server: at most one at a time, on a loop of its own.
// At a normal exit the loop stops (a recording stops at its next send) and
// its thread is joined; the UI processes end by quick_exit, with the server
// serving to the end.
class PaServer {
 public:
  void spawn() {
    std::lock_guard lk(mu_);
    if (running_->exchange(true)) return;
    // The server before has ended (running_ was clear): its join is short.
    loop_ = vexo_common::LoopThread("pa-server", [running = running_]() -> vexo_common::Task<void> {
      co_await start_pa_server();
      running->store(false);
    });
  }

 private:
  std::mutex mu_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  vexo_common::LoopThread loop_;
};

PaServer& pa_server() {
  static PaServer v;
  return v;
}

}  // namespace

void spawn_pa_server() { pa_server().spawn(); }

}  // namespace ipc
