#include "scrap/common/codec.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "scrap/common/aomcodec.h"
#include "scrap/common/codec_speed.h"
#include "scrap/common/free_cores.h"
#include "scrap/common/hwcodec.h"
#include "scrap/common/vpxcodec.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"

namespace scrap::codec {

namespace {

constexpr const char* kCodecTarget = "scrap::common::codec";

using vexo_common::Locked;

// The records holding heap storage are never destroyed: the encode speed
// tests run on detached threads, which may still read them while the process
// exits.

// Ordered by connection id: the vote's tie-break follows this order.
Locked<std::map<int32_t, jqb::SupportedDecoding>>& PEER_DECODINGS() {
  static auto* v = new Locked<std::map<int32_t, jqb::SupportedDecoding>>();
  return *v;
}
Locked<CodecFormat>& ENCODE_CODEC_FORMAT() {
  static Locked<CodecFormat> v{CodecFormat::VP9};
  return v;
}
Locked<std::optional<jqb::SupportedEncoding>>& USABLE_ENCODING() {
  static auto* v = new Locked<std::optional<jqb::SupportedEncoding>>();
  return *v;
}
Locked<std::optional<std::chrono::steady_clock::time_point>>& CODEC_THREAD_LOG_TIME() {
  static Locked<std::optional<std::chrono::steady_clock::time_point>> v;
  return v;
}

std::string ability_debug(const jqb::CodecAbility& a) {
  return fmt::format("CodecAbility {{ vp8: {}, vp9: {}, av1: {}, h264: {}, h265: {} }}", a.vp8(), a.vp9(), a.av1(),
                     a.h264(), a.h265());
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Rounds half away from zero, like the float rounding the rule is written in.
double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }


}  // namespace

const char* codec_format_name(CodecFormat f) {
  switch (f) {
    case CodecFormat::VP8: return "VP8";
    case CodecFormat::VP9: return "VP9";
    case CodecFormat::AV1: return "AV1";
    case CodecFormat::H264: return "H264";
    case CodecFormat::H265: return "H265";
    case CodecFormat::Unknown: return "Unknown";
  }
  return "Unknown";
}

const char* prefer_codec_name(int prefer) {
  static const char* const names[] = {"Auto", "VP9", "H264", "H265", "VP8", "AV1"};
  return prefer >= 0 && prefer <= 5 ? names[prefer] : "Unknown";
}

std::string supported_decoding_debug(const jqb::SupportedDecoding& d) {
  return fmt::format(
      "SupportedDecoding {{ ability_vp9: {}, ability_h264: {}, ability_h265: {}, prefer: {}, ability_vp8: {}, "
      "ability_av1: {}, i444: {}, prefer_chroma: {} }}",
      d.ability_vp9(), d.ability_h264(), d.ability_h265(),
      d.prefer() >= 0 && d.prefer() <= 5 ? prefer_codec_name(d.prefer()) : std::to_string(d.prefer()).c_str(),
      d.ability_vp8(), d.ability_av1(), d.has_i444() ? "Some(" + ability_debug(d.i444()) + ")" : std::string("None"),
      d.prefer_chroma() == jqb::I444 ? "I444" : "I420");
}

std::string EncodingUpdate::debug_string() const {
  switch (kind) {
    case Kind::Update: return fmt::format("Update({}, {})", id, supported_decoding_debug(decoding));
    case Kind::Remove: return fmt::format("Remove({})", id);
    case Kind::NewOnlyVP9: return fmt::format("NewOnlyVP9({})", id);
    case Kind::Check: return "Check";
  }
  return "Check";
}

std::string encoder_config_debug(const EncoderConfig& c) {
  auto kf = [](const std::optional<uint32_t>& k) {
    return k ? fmt::format("Some({})", *k) : std::string("None");
  };
  if (auto* v = std::get_if<VpxEncoderConfig>(&c)) {
    return fmt::format("VPX(VpxEncoderConfig {{ width: {}, height: {}, quality: {}, codec: {}, keyframe_interval: {} }})",
                       v->width, v->height, v->quality, v->codec == VpxCodec::VP8 ? "VP8" : "VP9",
                       kf(v->keyframe_interval));
  }
  if (auto* a = std::get_if<AomEncoderConfig>(&c)) {
    return fmt::format("AOM(AomEncoderConfig {{ width: {}, height: {}, quality: {}, keyframe_interval: {} }})",
                       a->width, a->height, a->quality, kf(a->keyframe_interval));
  }
  const auto& h = std::get<HwRamEncoderConfig>(c);
  return fmt::format(
      "HWRAM(HwRamEncoderConfig {{ name: {:?}, mc_name: {}, width: {}, height: {}, quality: {}, keyframe_interval: {} }})",
      h.name, h.mc_name ? fmt::format("Some({:?})", *h.mc_name) : std::string("None"), h.width, h.height, h.quality,
      kf(h.keyframe_interval));
}

CodecFormat encoder_config_format(const EncoderConfig& c) {
  if (auto* v = std::get_if<VpxEncoderConfig>(&c)) return v->codec == VpxCodec::VP8 ? CodecFormat::VP8 : CodecFormat::VP9;
  if (std::holds_alternative<AomEncoderConfig>(c)) return CodecFormat::AV1;
  std::string name = std::get<HwRamEncoderConfig>(c).name;
  for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (name.find("vp8") != std::string::npos) return CodecFormat::VP8;
  if (name.find("vp9") != std::string::npos) return CodecFormat::VP9;
  if (name.find("av1") != std::string::npos) return CodecFormat::AV1;
  // (FFmpeg's software "libx264" stands in for a hardware H.264 encoder.)
  if (name.find("h264") != std::string::npos || name.find("libx264") != std::string::npos) return CodecFormat::H264;
  return CodecFormat::H265;
}

Result<Encoder> Encoder::create(EncoderConfig config, bool i444) {
  NV_INFO(kCodecTarget, "new encoder: {}, i444: {}", encoder_config_debug(config), bool_text(i444));
  if (std::holds_alternative<VpxEncoderConfig>(config)) {
    auto e = vpxcodec::VpxEncoder::create(config, i444);
    if (!e) return e.err();
    return Encoder(std::move(e.value()));
  }
  if (std::holds_alternative<AomEncoderConfig>(config)) {
    auto e = aom::AomEncoder::create(config, i444);
    if (!e) return e.err();
    return Encoder(std::move(e.value()));
  }
  auto e = hwcodec::HwRamEncoder::create(config);
  if (e) return Encoder(std::move(e.value()));
  // A failed hardware encoder is not offered again.
  const std::string error = e.error();
  NV_ERROR(kCodecTarget, "new hw encoder failed: {}, clear config", error);
  hwcodec::HwCodecConfig::clear(true);
  ENCODE_CODEC_FORMAT().set(CodecFormat::VP9);
  return vexo_common::Err(error);
}

namespace {

// The software codec chosen when no peer prefers one, given whether every
// peer decodes VP8 and AV1 (VP9 they all do).
CodecFormat software_choice(bool vp8_all, bool av1_all, bool log) {
  CodecFormat choice = CodecFormat::VP9;
  // What this machine encodes in time decides, once measured: the first
  // of AV1, VP9 and VP8 (the ones every peer decodes) that keeps the
  // frame rate asked, else the fastest. Until then AV1 when its speed
  // test did not fail.
  std::vector<CodecFormat> candidates;
  if (av1_all) candidates.push_back(CodecFormat::AV1);
  candidates.push_back(CodecFormat::VP9);
  if (vp8_all) candidates.push_back(CodecFormat::VP8);
  const uint32_t fps = asked_frame_rate();
  const bool thin = link_full();
  if (auto fast = pick_by_speed(candidates, fps, encode_speed, thin)) {
    choice = *fast;
    if (log)
      NV_INFO(kCodecTarget, "default by encode speed at {} fps{}: {}", fps, thin ? " on a full link" : "",
              codec_format_name(choice));
  } else if (av1_all && host_option("av1-test") != "N") {
    choice = CodecFormat::AV1;
  }
  if (vp8_all) {
    // Small machines: VP8 costs far less memory and CPU than VP9 or AV1.
    auto total = read_meminfo(host_probe().meminfo, "MemTotal");
    if (total && *total <= (uint64_t(4) << 30)) choice = CodecFormat::VP8;
  }
  return choice;
}

}  // namespace

CodecFormat Encoder::auto_format() { return software_choice(true, true, false); }

void Encoder::update(const EncodingUpdate& update) {
  NV_INFO(kCodecTarget, "update:{}", update.debug_string());
  auto& peers = PEER_DECODINGS();
  std::lock_guard peers_guard(peers.lock);
  switch (update.kind) {
    case EncodingUpdate::Kind::Update: peers.value[update.id] = update.decoding; break;
    case EncodingUpdate::Kind::Remove: peers.value.erase(update.id); break;
    case EncodingUpdate::Kind::NewOnlyVP9: {
      jqb::SupportedDecoding d;
      d.set_ability_vp9(1);
      peers.value[update.id] = d;
      break;
    }
    case EncodingUpdate::Kind::Check: break;
  }
  const auto& table = peers.value;
  auto all = [&](auto ability) {
    if (table.empty()) return false;
    for (const auto& [id, d] : table) {
      if (ability(d) < 1) return false;
    }
    return true;
  };
  const bool vp8_all = all([](const jqb::SupportedDecoding& d) { return d.ability_vp8(); });
  const bool av1_all = all([](const jqb::SupportedDecoding& d) { return d.ability_av1(); });
  const bool h264_all = all([](const jqb::SupportedDecoding& d) { return d.ability_h264(); });
  const bool h265_all = all([](const jqb::SupportedDecoding& d) { return d.ability_h265(); });
  bool usable_h264 = false, usable_h265 = false;
  if (host_option("enable-hwcodec") != "N") {
    usable_h264 = h264_all && hwcodec::HwRamEncoder::try_get(CodecFormat::H264).has_value();
    usable_h265 = h265_all && hwcodec::HwRamEncoder::try_get(CodecFormat::H265).has_value();
  }

  auto& fmt_slot = ENCODE_CODEC_FORMAT();
  std::lock_guard fmt_guard(fmt_slot.lock);
  std::vector<std::pair<int, int>> tally;  // (preference, count) in order of first appearance
  for (const auto& [id, d] : table) {
    const int p = d.prefer();
    const bool counts = p == jqb::SupportedDecoding::VP9 || (p == jqb::SupportedDecoding::H264 && usable_h264) ||
                        (p == jqb::SupportedDecoding::H265 && usable_h265) ||
                        (p == jqb::SupportedDecoding::VP8 && vp8_all) || (p == jqb::SupportedDecoding::AV1 && av1_all);
    if (!counts) continue;
    auto it = std::find_if(tally.begin(), tally.end(), [&](auto& e) { return e.first == p; });
    if (it == tally.end()) tally.emplace_back(p, 1);
    else ++it->second;
  }
  {
    jqb::SupportedEncoding e;
    e.set_h264(usable_h264);
    e.set_h265(usable_h265);
    e.set_vp8(vp8_all);
    e.set_av1(av1_all);
    USABLE_ENCODING().set(std::move(e));
  }
  int winner = jqb::SupportedDecoding::Auto;
  int best = 0;
  for (const auto& [p, n] : tally) {
    if (n > best) {
      best = n;
      winner = p;
    }
  }
  CodecFormat choice = CodecFormat::VP9;
  if (usable_h265) choice = CodecFormat::H265;
  else if (usable_h264) choice = CodecFormat::H264;
  else choice = software_choice(vp8_all, av1_all, !table.empty());
  switch (winner) {
    case jqb::SupportedDecoding::VP9: choice = CodecFormat::VP9; break;
    case jqb::SupportedDecoding::H264: choice = CodecFormat::H264; break;
    case jqb::SupportedDecoding::H265: choice = CodecFormat::H265; break;
    case jqb::SupportedDecoding::VP8: choice = CodecFormat::VP8; break;
    case jqb::SupportedDecoding::AV1: choice = CodecFormat::AV1; break;
    default: break;
  }
  fmt_slot.value = choice;
  if (!table.empty()) {
    NV_INFO(kCodecTarget, "usable: vp8={}, av1={}, h264={}, h265={}", bool_text(vp8_all), bool_text(av1_all),
            bool_text(usable_h264), bool_text(usable_h265));
    NV_INFO(kCodecTarget, "connection count: {}, used preference: {}, encoder: {}", table.size(), prefer_codec_name(winner),
            codec_format_name(choice));
  }
}

CodecFormat Encoder::negotiated_format() { return ENCODE_CODEC_FORMAT().get(); }

void Encoder::set_fallback(const EncoderConfig& config) {
  const CodecFormat format = encoder_config_format(config);
  const CodecFormat old = ENCODE_CODEC_FORMAT().get();
  if (old == format) return;
  NV_INFO(kCodecTarget, "codec fallback: {} -> {}", codec_format_name(old), codec_format_name(format));
  ENCODE_CODEC_FORMAT().set(format);
}

bool Encoder::use_i444(const EncoderConfig& config) {
  const std::map<int32_t, jqb::SupportedDecoding> table = PEER_DECODINGS().get();
  bool vp9 = false;
  if (auto* v = std::get_if<VpxEncoderConfig>(&config)) {
    if (v->codec != VpxCodec::VP9) return false;
    vp9 = true;
  } else if (!std::holds_alternative<AomEncoderConfig>(config)) {
    return false;
  }
  if (table.empty()) return false;
  for (const auto& [id, d] : table) {
    if (d.prefer_chroma() != jqb::I444 || !d.has_i444()) return false;
    if (vp9 ? !d.i444().vp9() : !d.i444().av1()) return false;
  }
  return true;
}

jqb::SupportedEncoding Encoder::supported_encoding() {
  jqb::SupportedEncoding e;
  const bool hw = enable_hwcodec_option();
  e.set_h264(hw && hwcodec::HwRamEncoder::try_get(CodecFormat::H264).has_value());
  e.set_h265(hw && hwcodec::HwRamEncoder::try_get(CodecFormat::H265).has_value());
  e.set_vp8(true);
  e.set_av1(true);
  e.mutable_i444()->set_vp9(true);
  e.mutable_i444()->set_av1(true);
  return e;
}

std::optional<jqb::SupportedEncoding> Encoder::usable_encoding() { return USABLE_ENCODING().get(); }

bool enable_hwcodec_option() { return host_option("enable-hwcodec") != "N"; }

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


uint32_t vpx_encoder_threads_for(bool vp9, uint32_t cpus, uint32_t free_cores, uint32_t codec_threads) {
  if (vp9) return std::clamp(cpus, 1u, kVp9Threads);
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
  NV_INFO(kCodecTarget, "decoder threads: {} for VP9 of {} cores", n, usable_cores());
  return n;
}

uint32_t vpx_encoder_threads(bool vp9) {
  const uint32_t cpus = usable_cores();
  if (vp9) {
    const uint32_t n = vpx_encoder_threads_for(true, cpus, 0, 0);
    NV_DEBUG(kCodecTarget, "encoder threads: {} for VP9 of {} usable cores", n, cpus);
    return n;
  }
  const FreeCores free = free_cores();
  // Whole cores: a thread without a core of its own waits for one.
  const uint32_t whole = uint32_t(std::floor(free.cores));
  const uint32_t n = vpx_encoder_threads_for(vp9, cpus, whole, codec_thread_num(64));
  NV_DEBUG(kCodecTarget, "encoder threads: {} for {} ({} of {} usable cores free by {})", n, vp9 ? "VP9" : "VP8", whole,
           cpus, free.by_idle_time ? "idle time" : "load share");
  return n;
}

uint32_t inter_frame_max_quantizer(float ratio, uint32_t key_max) {
  return ratio < 1.0f ? std::max<uint32_t>(key_max, 63) : key_max;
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
    NV_INFO(kCodecTarget, "cpu num: {}, cpu loadavg: {}, available memory: {}G, codec thread: {}", cpus, load, mem >> 30, n);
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
  NV_INFO(kCodecTarget, "decoder threads: {} of {} cores ({} free by {})", std::min(n, limit), cpus, free.cores,
          free.by_idle_time ? "idle cores" : "load share");
  return std::min(n, limit);
}


}  // namespace scrap::codec
