// The configuration records as IPC messages carry them (`SyncConfig`, `Socks`,
// `SocksWs`): the fields and the value forms of their JSON. The configuration
// store (vexo_common::config) keeps its own records; the IPC handlers convert
// between the two, which keeps the codec free of the store's file handling.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace ipc {

// The proxy settings.
struct Socks5Server {
  std::string proxy;     // URL (http, https, socks5, socks5h) or a bare host
  std::string username;
  std::string password;
  bool operator==(const Socks5Server&) const = default;
};

// A TOML date-time (offset or local date-time, date or time) in its text form.
struct TomlDatetime {
  std::string text;
  bool operator==(const TomlDatetime&) const = default;
};

// One TOML value, as the trusted-device grants are stored.
struct TomlValue {
  using Array = std::vector<TomlValue>;
  using Table = std::map<std::string, TomlValue>;
  std::variant<std::string, int64_t, double, bool, TomlDatetime, Array, Table> v;
  bool operator==(const TomlValue&) const = default;
};

// A map field of the configuration records. Its JSON reading keeps every
// readable entry: an entry whose value is of another kind is left out (and
// logged), not the whole map, so a sync never wipes the other entries.
template <class V>
struct EntryMap : std::unordered_map<std::string, V> {
  using Base = std::unordered_map<std::string, V>;
  using Base::Base;
  EntryMap() = default;
  EntryMap(const Base& m) : Base(m) {}             // NOLINT(implicit)
  EntryMap(Base&& m) : Base(std::move(m)) {}       // NOLINT(implicit)
};

// The first configuration record ("struct Config" in reader errors).
struct ConfigRecord {
  std::string id;        // the device ID
  std::string enc_id;    // the encrypted copy of the ID
  std::string password;  // stored form of the permanent password
  std::string salt;
  // Signing key pair: secret key (64 bytes), public key (32 bytes); both
  // empty while none has been made.
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> key_pair;
  bool key_confirmed = false;
  EntryMap<bool> keys_confirmed;  // per rendezvous host
  bool operator==(const ConfigRecord&) const = default;
};

// The second configuration record ("struct Config2" in reader errors).
struct Config2Record {
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  std::string unlock_pin;
  std::string trusted_devices;
  std::optional<TomlValue> trusted_devices_v2;
  std::optional<Socks5Server> socks;
  EntryMap<std::string> options;
  bool operator==(const Config2Record&) const = default;
};

using ConfigPair = std::pair<ConfigRecord, Config2Record>;

// The hardware-codec configuration record whose JSON text `HwCodecConfig`
// carries.
enum class HwCodecFormat : uint8_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

// FFmpeg's AVHWDeviceType values.
enum class HwDeviceType : int32_t {
  None = 0,
  Vdpau = 1,
  Cuda = 2,
  Vaapi = 3,
  Dxva2 = 4,
  Qsv = 5,
  VideoToolbox = 6,
  D3d11va = 7,
  Drm = 8,
  OpenCl = 9,
  MediaCodec = 10,
  Vulkan = 11,
};

struct CodecInfo {
  std::string name;
  HwCodecFormat format = HwCodecFormat::H264;
  int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::None;
  bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfigRecord {
  uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  bool operator==(const HwCodecConfigRecord&) const = default;
};

// The JSON text of a hardware-codec configuration record.
std::string write_hwcodec_config(const HwCodecConfigRecord& record);

}  // namespace ipc
