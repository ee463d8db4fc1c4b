#include "scrap/common/hwcodec.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "vexo_common/json_unique_keys.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"

namespace scrap::hwcodec {

namespace {

constexpr const char* kHwcodecTarget = "scrap::common::hwcodec";

vexo_common::Locked<std::optional<HwCodecConfig>>& HWCODEC_CONFIG() {
  static vexo_common::Locked<std::optional<HwCodecConfig>> slot;
  return slot;
}
vexo_common::Locked<bool>& HWCODEC_CONFIG_SET() {
  static vexo_common::Locked<bool> flag{false};
  return flag;
}

constexpr const char* kFormatNames[] = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr const char* kDeviceNames[] = {
    "AV_HWDEVICE_TYPE_NONE",   "AV_HWDEVICE_TYPE_VDPAU",        "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",  "AV_HWDEVICE_TYPE_DXVA2",        "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL", "AV_HWDEVICE_TYPE_MEDIACODEC",   "AV_HWDEVICE_TYPE_VULKAN"};

using json = nlohmann::json;

// Reads an enum value: its name as a string, or a one-key object {name: null}.
template <size_t N>
bool read_enum(const json& j, const char* const (&names)[N], int& out) {
  std::string name;
  if (j.is_string()) {
    name = j.get<std::string>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    name = j.begin().key();
  } else {
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    if (name == names[i]) {
      out = int(i);
      return true;
    }
  }
  return false;
}

bool read_u64(const json& j, uint64_t& out) {
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
    return true;
  }
  if (j.is_number_integer() && j.get<int64_t>() >= 0) {
    out = uint64_t(j.get<int64_t>());
    return true;
  }
  return false;
}

bool read_i32(const json& j, int32_t& out) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int32_t>::max())) return false;
    out = int32_t(v);
    return true;
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = int32_t(v);
    return true;
  }
  return false;
}

bool read_info(const json& j, CodecInfo& out) {
  const json *name = nullptr, *format = nullptr, *priority = nullptr, *hwdevice = nullptr;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "name") name = &it.value();
      else if (it.key() == "format") format = &it.value();
      else if (it.key() == "priority") priority = &it.value();
      else if (it.key() == "hwdevice") hwdevice = &it.value();
    }
  } else if (j.is_array() && j.size() == 4) {
    name = &j[0];
    format = &j[1];
    priority = &j[2];
    hwdevice = &j[3];
  } else {
    return false;
  }
  if (!name || !format || !priority || !hwdevice || !name->is_string()) return false;
  out.name = name->get<std::string>();
  out.mc_name.reset();
  int f = 0, d = 0;
  if (!read_enum(*format, kFormatNames, f) || !read_enum(*hwdevice, kDeviceNames, d)) return false;
  out.format = HwCodecFormat(f);
  out.hwdevice = HwDeviceType(d);
  return read_i32(*priority, out.priority);
}

bool read_list(const json& j, std::vector<CodecInfo>& out) {
  if (!j.is_array()) return false;
  out.clear();
  for (const auto& e : j) {
    CodecInfo info;
    if (!read_info(e, info)) return false;
    out.push_back(std::move(info));
  }
  return true;
}

}  // namespace

std::string codec_info_debug(const CodecInfo& c) {
  return fmt::format("CodecInfo {{ name: {:?}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}", c.name,
                     c.mc_name ? fmt::format("Some({:?})", *c.mc_name) : std::string("None"),
                     hw_codec_format_name(c.format), c.priority, hw_device_type_name(c.hwdevice));
}

const char* hw_codec_format_name(HwCodecFormat f) {
  int i = int(f);
  return i >= 0 && i < 5 ? kFormatNames[i] : "H264";
}

const char* hw_device_type_name(HwDeviceType t) {
  int i = int(t);
  return i >= 0 && i < 12 ? kDeviceNames[i] : "AV_HWDEVICE_TYPE_NONE";
}

std::string HwCodecConfig::to_json() const {
  nlohmann::ordered_json j;
  j["signature"] = signature;
  auto list = [](const std::vector<CodecInfo>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& c : v) {
      nlohmann::ordered_json e;
      e["name"] = c.name;
      e["format"] = hw_codec_format_name(c.format);
      e["priority"] = c.priority;
      e["hwdevice"] = hw_device_type_name(c.hwdevice);
      a.push_back(std::move(e));
    }
    return a;
  };
  j["ram_encode"] = list(ram_encode);
  j["ram_decode"] = list(ram_decode);
  return j.dump();
}

std::optional<HwCodecConfig> HwCodecConfig::from_json(const std::string& text) {
  // A key given twice in one object is a fault.
  const auto parsed = vexo_common::parse_json_unique_keys(text);
  if (!parsed) return std::nullopt;
  const json& j = *parsed;
  HwCodecConfig c;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "signature") {
        if (!read_u64(it.value(), c.signature)) return std::nullopt;
      } else if (it.key() == "ram_encode") {
        if (!read_list(it.value(), c.ram_encode)) return std::nullopt;
      } else if (it.key() == "ram_decode") {
        if (!read_list(it.value(), c.ram_decode)) return std::nullopt;
      }
    }
    return c;
  }
  if (j.is_array() && j.size() <= 3) {
    if (j.size() > 0 && !read_u64(j[0], c.signature)) return std::nullopt;
    if (j.size() > 1 && !read_list(j[1], c.ram_encode)) return std::nullopt;
    if (j.size() > 2 && !read_list(j[2], c.ram_decode)) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

std::string HwCodecConfig::debug_string() const {
  auto list = [](const std::vector<CodecInfo>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + codec_info_debug(v[i]);
    return s + "]";
  };
  return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}", signature, list(ram_encode),
                     list(ram_decode));
}

HwCodecConfig HwCodecConfig::get() {
  return HWCODEC_CONFIG().with([](const auto& c) { return c.value_or(HwCodecConfig{}); });
}

void HwCodecConfig::clear(bool encode) {
  NV_INFO(kHwcodecTarget, "clear hwcodec config, vram: false, encode: {}", encode);
  HWCODEC_CONFIG().with([&](auto& c) {
    if (c) (encode ? c->ram_encode : c->ram_decode).clear();
  });
}

void set_hwcodec_config(std::string text) {
  HwCodecConfig c = HwCodecConfig::from_json(text).value_or(HwCodecConfig{});
  NV_INFO(kHwcodecTarget, "set hwcodec config");
  NV_DEBUG(kHwcodecTarget, "{}", c.debug_string());
  HWCODEC_CONFIG().set(std::move(c));
  HWCODEC_CONFIG_SET().set(true);
}

std::optional<HwCodecConfig> hwcodec_config_if_set() {
  if (!hwcodec_config_is_set()) return std::nullopt;
  return HWCODEC_CONFIG().get();
}

bool hwcodec_config_is_set() { return HWCODEC_CONFIG_SET().get(); }

PreferredCodecs pick_preferred_codecs(std::vector<CodecInfo> list) {
  PreferredCodecs p;
  for (auto& c : list) {
    std::optional<CodecInfo>* slot = nullptr;
    switch (c.format) {
      case HwCodecFormat::H264: slot = &p.h264; break;
      case HwCodecFormat::H265: slot = &p.h265; break;
      case HwCodecFormat::VP8: slot = &p.vp8; break;
      case HwCodecFormat::VP9: slot = &p.vp9; break;
      case HwCodecFormat::AV1: slot = &p.av1; break;
    }
    if (slot && (!*slot || (*slot)->priority > c.priority)) *slot = std::move(c);
  }
  return p;
}

std::optional<CodecInfo> HwRamEncoder::try_get(codec::CodecFormat format) {
  auto p = pick_preferred_codecs(HwCodecConfig::get().ram_encode);
  if (format == codec::CodecFormat::H264) return p.h264;
  if (format == codec::CodecFormat::H265) return p.h265;
  return std::nullopt;
}

}  // namespace scrap::hwcodec
