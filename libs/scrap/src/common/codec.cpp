/*
 * Keeps one table of what each connected peer can decode and derives from it the codec the host
 * encodes with. Each change goes through Encoder::update, which edits the table, recounts what all
 * peers share, takes their vote and stores the result; negotiated_format and usable_encoding only
 * read what it stored. Encoder::create builds the back-end for a configuration and, when a
 * hardware encoder fails, feeds that back into the negotiation. Three process-wide records hold
 * the state, each with its own lock; update takes them in the order peers, format, usable
 * encodings, and other code must not nest them the other way round.
 */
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
#include "scrap/common/encode_speed_record.h"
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
// Owns no heap storage, so a plain static will do. It starts as VP9, the codec every peer is taken
// to decode.
Locked<CodecFormat>& ENCODE_CODEC_FORMAT() {
  static Locked<CodecFormat> v{CodecFormat::VP9};
  return v;
}
// Empty until the first update() has run; from then on it holds the result of the latest one.
Locked<std::optional<jqb::SupportedEncoding>>& USABLE_ENCODING() {
  static auto* v = new Locked<std::optional<jqb::SupportedEncoding>>();
  return *v;
}

std::string ability_debug(const jqb::CodecAbility& a) {
  return fmt::format("CodecAbility {{ vp8: {}, vp9: {}, av1: {}, h264: {}, h265: {} }}", a.vp8(), a.vp9(), a.av1(),
                     a.h264(), a.h265());
}

const char* bool_text(bool b) { return b ? "true" : "false"; }



}  // namespace


std::string supported_decoding_debug(const jqb::SupportedDecoding& d) {
  // A preference outside 0 to 5 is printed as its number, 7 as "7". The temporary string behind
  // that c_str() lives until the end of the full expression, so the formatting has to stay within
  // this one statement.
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
  // Whatever is neither VPX nor AOM is taken for a hardware configuration. A new alternative in
  // EncoderConfig needs a branch above, or std::get throws here; encoder_config_format relies on
  // the same order.
  const auto& h = std::get<HwRamEncoderConfig>(c);
  return fmt::format(
      "HWRAM(HwRamEncoderConfig {{ name: {:?}, mc_name: {}, width: {}, height: {}, quality: {}, keyframe_interval: {} }})",
      h.name, h.mc_name ? fmt::format("Some({:?})", *h.mc_name) : std::string("None"), h.width, h.height, h.quality,
      kf(h.keyframe_interval));
}

CodecFormat encoder_config_format(const EncoderConfig& c) {
  if (auto* v = std::get_if<VpxEncoderConfig>(&c)) return v->codec == VpxCodec::VP8 ? CodecFormat::VP8 : CodecFormat::VP9;
  if (std::holds_alternative<AomEncoderConfig>(c)) return CodecFormat::AV1;
  // A hardware configuration carries no format, so it is read from the encoder's name, in lower
  // case: "h264_nvenc" gives H264. A name that matches nothing, such as "hevc_nvenc", ends as
  // H265, so an encoder for another codec needs its own test before that.
  std::string name = std::get<HwRamEncoderConfig>(c).name;
  for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (name.find("vp8") != std::string::npos) return CodecFormat::VP8;
  if (name.find("vp9") != std::string::npos) return CodecFormat::VP9;
  if (name.find("av1") != std::string::npos) return CodecFormat::AV1;
  // (FFmpeg's software "libx264" stands in for a hardware H.264 encoder.)
  if (name.find("h264") != std::string::npos || name.find("libx264") != std::string::npos) return CodecFormat::H264;
  return CodecFormat::H265;
}

// A failed software encoder only returns its error; a failed hardware one also changes the
// negotiation for all connections. `i444` is not passed on to hardware encoders.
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
  // Cleared before the recount, because update() asks HwRamEncoder::try_get again.
  hwcodec::HwCodecConfig::clear(true);
  update(EncodingUpdate::check());
  // Has to follow update(), which stores a choice of its own and would overwrite VP9. The next
  // update() chooses afresh.
  ENCODE_CODEC_FORMAT().set(CodecFormat::VP9);
  return vexo_common::Err(error);
}

namespace {

// The software codec chosen when no peer prefers one, given whether every
// peer decodes VP8 and AV1 (VP9 they all do).
CodecFormat software_choice(bool vp8_all, bool av1_all, bool log) {
  CodecFormat choice = CodecFormat::VP9;
  // What this machine encodes in time decides, once measured: of AV1,
  // VP9 and VP8 (the ones every peer decodes), the one that keeps the
  // frame rate asked and shows each change soonest (pick_by_speed), else
  // the fastest. Until then AV1 when its speed test did not fail, at sizes
  // that test stands for.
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
  } else if (av1_all && host_option("av1-test") != "N" && av1_verdict_applies()) {
    choice = CodecFormat::AV1;
  }
  if (vp8_all) {
    // Small machines: VP8 costs far less memory and CPU than VP9 or AV1.
    auto total = read_meminfo(host_probe().meminfo, "MemTotal");
    // Overrides even a measured choice, so the codec logged above may not be the one returned. The
    // limit is 4294967296, inclusive; the cast is needed because 4 << 30 does not fit an int. If
    // the total cannot be read, the choice stands.
    if (total && *total <= (uint64_t(4) << 30)) choice = CodecFormat::VP8;
  }
  return choice;
}

}  // namespace

// Reads none of the negotiation records and changes none, and leaves hardware encoders out of
// account. Logging is off, so asking often does not fill the log.
CodecFormat Encoder::auto_format() { return software_choice(true, true, false); }

// Applies one change, then recomputes everything from the whole table. Check edits no entry: it
// serves to recount after something outside the table changed, such as a hardware encoder being
// disabled. The peers' lock is held to the end, so nothing called from here may come back to
// update().
void Encoder::update(const EncodingUpdate& update) {
  NV_INFO(kCodecTarget, "update:{}", update.debug_string());
  auto& peers = PEER_DECODINGS();
  std::lock_guard peers_guard(peers.lock);
  switch (update.kind) {
    case EncodingUpdate::Kind::Update: peers.value[update.id] = update.decoding; break;
    case EncodingUpdate::Kind::Remove: peers.value.erase(update.id); break;
    // The other abilities stay 0, so a single such peer makes all four shared abilities below
    // false and brings every connection to VP9, until an Update with the same id replaces the
    // entry or it is removed.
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
    // Without peers nothing counts as shared, so the flags published below are all false and VP9
    // is the only software candidate.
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
    // The encoder is looked up only when every peer can decode the format.
    usable_h264 = h264_all && hwcodec::HwRamEncoder::try_get(CodecFormat::H264).has_value();
    usable_h265 = h265_all && hwcodec::HwRamEncoder::try_get(CodecFormat::H265).has_value();
  }

  auto& fmt_slot = ENCODE_CODEC_FORMAT();
  std::lock_guard fmt_guard(fmt_slot.lock);
  std::vector<std::pair<int, int>> tally;  // (preference, count) in order of first appearance
  for (const auto& [id, d] : table) {
    const int p = d.prefer();
    // A preference counts only if every peer can decode that codec and, for H264 and H265, this
    // host has an encoder for it. Others are dropped, not moved to a second choice. VP9 needs no
    // check.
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
    // Published even when no peer is left, so that flags of departed peers do not linger.
    USABLE_ENCODING().set(std::move(e));
  }
  int winner = jqb::SupportedDecoding::Auto;
  int best = 0;
  for (const auto& [p, n] : tally) {
    // The strict comparison lets the first preference win a tie, which is that of the lowest
    // connection id. With ids 1, 2, 3 preferring AV1, VP9, VP9 the tally is AV1 1, VP9 2 and VP9
    // wins; with ids 1 and 2 alone it is 1 to 1 and AV1 stays.
    if (n > best) {
      best = n;
      winner = p;
    }
  }
  CodecFormat choice = CodecFormat::VP9;
  // The default when nobody's preference counts: usable hardware first, H265 before H264, and
  // software only without either.
  if (usable_h265) choice = CodecFormat::H265;
  else if (usable_h264) choice = CodecFormat::H264;
  else choice = software_choice(vp8_all, av1_all, !table.empty());
  // A winning preference beats the default, even software over usable hardware: a lone peer
  // preferring AV1 gets AV1. No further check is needed, as the tally holds only codecs that
  // passed the test above.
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

// Makes negotiated_format() name the codec of the encoder actually in use. Peers and usable
// encodings stay as they are, and the next update() may choose differently.
void Encoder::set_fallback(const EncoderConfig& config) {
  const CodecFormat format = encoder_config_format(config);
  const CodecFormat old = ENCODE_CODEC_FORMAT().get();
  if (old == format) return;
  NV_INFO(kCodecTarget, "codec fallback: {} -> {}", codec_format_name(old), codec_format_name(format));
  ENCODE_CODEC_FORMAT().set(format);
}

// One stream serves all peers, so full chroma needs each of them to prefer I444 and to decode it
// in this very codec; a single I420 peer turns it off for all. VP8, hardware encoders and an empty
// table give false. The table is copied, so its lock is not held during the checks.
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

// What this host can encode whoever is connected, unlike usable_encoding(), which is narrowed to
// what all peers decode. Only the hardware formats depend on the option and on an encoder being
// found.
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

// Any value but "N" leaves hardware codecs on. update() makes the same test itself, so a change of
// this rule has to be made there too.
bool enable_hwcodec_option() { return host_option("enable-hwcodec") != "N"; }



}  // namespace scrap::codec
