#include "scrap/common/codec_threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "scrap/common/free_cores.h"
#include "scrap/common/host_probe.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"

namespace scrap::codec {

namespace {

// The thread counts log under the codec front's target.
constexpr const char* kThreadsTarget = "scrap::common::codec";

using vexo_common::Locked;

// Rounds half away from zero, like the float rounding the rule is written in.
double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

Locked<std::optional<std::chrono::steady_clock::time_point>>& CODEC_THREAD_LOG_TIME() {
  static Locked<std::optional<std::chrono::steady_clock::time_point>> v;
  return v;
}

}  // namespace

std::mutex& speed_test_turn() {
  static auto* turn = new std::mutex();
  return *turn;
}

uint32_t codec_thread_num_for(uint32_t cpus, double load, uint64_t mem_available, uint32_t limit) {
  double raw = round_half_away((double(cpus) - load) * 0.5);
  uint64_t candidate = raw > 0 ? uint64_t(raw) : 0;
  // Half the cores the load leaves free, but never fewer than a quarter of
  // all of them (both of a two- or three-core machine): a real-time codec
  // shares the cores with the load thread by thread, and with one thread on
  // a loaded machine each frame took three times as long as with four.
  const uint64_t floor = cpus <= 3 ? cpus : (uint64_t(cpus) + 3) / 4;
  const uint64_t cap = std::max<uint64_t>(cpus / 2, std::min<uint64_t>(cpus, 2));
  candidate = std::min<uint64_t>(std::max(candidate, floor), cap);
  candidate = std::min<uint64_t>(candidate, mem_available >> 31);
  uint32_t power = 1;
  while (power < 64 && uint64_t(power) * 2 <= candidate) power *= 2;
  return std::min(power, limit);
}

uint32_t vpx_encoder_threads_for(bool vp9, uint32_t cpus, uint32_t free_cores, uint32_t codec_threads,
                                 uint32_t vp9_tile_columns) {
  if (vp9) return std::clamp(cpus, 1u, std::clamp(vp9_tile_columns, 1u, kVp9Threads));
  const uint32_t free = std::min(free_cores, cpus);
  return std::clamp(free, 1u, std::max(codec_threads, 1u));
}

uint32_t vpx_decoder_threads_for(bool vp9, uint32_t cpus, uint32_t decoder_threads) {
  if (vp9) return std::clamp(cpus, 1u, kVp9Threads);
  return std::max(decoder_threads, 1u);
}

uint32_t vpx_decoder_threads(bool vp9) {
  if (!vp9) return decoder_thread_num(64);
  const uint32_t n = vpx_decoder_threads_for(true, usable_cores(), 1);
  NV_INFO(kThreadsTarget, "decoder threads: {} for VP9 of {} cores", n, usable_cores());
  return n;
}

uint32_t vpx_encoder_threads(bool vp9, uint32_t vp9_tile_columns) {
  const uint32_t cpus = usable_cores();
  if (vp9) {
    const uint32_t n = vpx_encoder_threads_for(true, cpus, 0, 0, vp9_tile_columns);
    NV_DEBUG(kThreadsTarget, "encoder threads: {} for VP9 of {} usable cores, {} tile columns", n, cpus,
             vp9_tile_columns);
    return n;
  }
  const FreeCores free = free_cores();
  // Whole cores: a thread without a core of its own waits for one.
  const uint32_t whole = uint32_t(std::floor(free.cores));
  const uint32_t n = vpx_encoder_threads_for(vp9, cpus, whole, codec_thread_num(64), vp9_tile_columns);
  NV_DEBUG(kThreadsTarget, "encoder threads: {} for {} ({} of {} usable cores free by {})", n, vp9 ? "VP9" : "VP8", whole,
           cpus, free.by_idle_time ? "idle time" : "load share");
  return n;
}

uint32_t codec_thread_num(uint32_t limit) {
  const HostProbe probe = host_probe();
  const uint32_t cpus = usable_cores();
  const double load = one_minute_load();
  const uint64_t mem = read_meminfo(probe.meminfo, "MemAvailable").value_or(0);
  const uint32_t n = codec_thread_num_for(cpus, load, mem, limit);
  auto& last = CODEC_THREAD_LOG_TIME();
  std::lock_guard g(last.lock);
  const auto now = vexo_common::system_clock()->now();
  if (!last.value || now - *last.value >= std::chrono::seconds(2)) {
    last.value = now;
    NV_INFO(kThreadsTarget, "cpu num: {}, cpu loadavg: {}, available memory: {}G, codec thread: {}", cpus, load, mem >> 30, n);
  }
  return n;
}

uint32_t decoder_thread_num_for(uint32_t cpus, double free_cores, uint32_t limit) {
  const double rounded = std::isfinite(free_cores) ? std::round(free_cores) : 1.0;
  uint32_t n = rounded < 1 ? 1 : uint32_t(std::min<double>(rounded, double(std::max<uint32_t>(cpus, 1))));
  return std::max<uint32_t>(1, std::min(n, limit));
}

uint32_t decoder_thread_num(uint32_t limit) {
  const uint32_t cpus = usable_cores();
  const FreeCores free = free_cores();
  const uint32_t n = decoder_thread_num_for(cpus, free.cores, 64);
  NV_INFO(kThreadsTarget, "decoder threads: {} of {} cores ({} free by {})", std::min(n, limit), cpus, free.cores,
          free.by_idle_time ? "idle cores" : "load share");
  return std::min(n, limit);
}

}  // namespace scrap::codec
