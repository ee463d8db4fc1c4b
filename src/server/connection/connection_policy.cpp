#include "server/connection/connection_policy.h"

#include "common/server_address.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

#include "server/connection/connection_host.h"
#include "vexo_common/config.h"
#include "vexo_common/trim.h"

namespace server::connection {

namespace cfg = vexo_common::config;

namespace {

// The name of the set member of a oneof, "" when none is set.
std::string oneof_name(const google::protobuf::Message& m, const char* oneof) {
  const auto* d = m.GetDescriptor()->FindOneofByName(oneof);
  if (!d) return {};
  const auto* f = m.GetReflection()->GetOneofFieldDescriptor(m, d);
  return f ? f->name() : std::string();
}

// Names of the fields of a message that are set (differ from their default).
std::vector<std::string> set_fields(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto* f : fields) out.push_back(f->name());
  return out;
}

bool contains(std::initializer_list<std::string_view> list, std::string_view v) {
  for (auto x : list)
    if (x == v) return true;
  return false;
}

// ---- CIDR blocks ------------------------------------------------------------

bool parse_u32(std::string_view s, std::uint32_t max, std::uint32_t& out) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > max) return false;
  out = v;
  return true;
}

// One to four dotted octets; `count` receives how many were given.
bool parse_v4_octets(std::string_view s, std::uint32_t& addr, int& count) {
  addr = 0;
  count = 0;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    std::uint32_t octet = 0;
    if (count == 4 || !parse_u32(part, 255, octet)) return false;
    addr |= octet << (24 - 8 * count);
    ++count;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

struct Block {
  bool v6 = false;
  std::array<std::uint8_t, 16> net{};
  int prefix = 0;
};

std::optional<Block> parse_block(std::string_view entry) {
  std::string_view addr = entry;
  std::optional<std::string_view> suffix;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    suffix = entry.substr(slash + 1);
  }
  Block b;
  if (addr.find(':') != std::string_view::npos) {
    in6_addr a{};
    if (inet_pton(AF_INET6, std::string(addr).c_str(), &a) != 1) return std::nullopt;
    b.v6 = true;
    std::copy(std::begin(a.s6_addr), std::end(a.s6_addr), b.net.begin());
    b.prefix = 128;
    if (suffix) {
      std::uint32_t p = 0;
      if (!parse_u32(*suffix, 128, p)) return std::nullopt;
      b.prefix = static_cast<int>(p);
    }
    return b;
  }
  std::uint32_t v4 = 0;
  int octets = 0;
  if (!parse_v4_octets(addr, v4, octets)) return std::nullopt;
  b.prefix = 8 * octets;
  if (suffix) {
    std::uint32_t p = 0;
    if (suffix->find('.') == std::string_view::npos) {
      if (!parse_u32(*suffix, 32, p)) return std::nullopt;
      b.prefix = static_cast<int>(p);
    } else {
      std::uint32_t mask = 0;
      int mask_octets = 0;
      if (!parse_v4_octets(*suffix, mask, mask_octets) || mask_octets != 4) return std::nullopt;
      // Only contiguous masks describe a block.
      const std::uint32_t inverted = ~mask;
      if ((inverted & (inverted + 1)) != 0) return std::nullopt;
      b.prefix = 32 - std::popcount(inverted);
    }
  }
  for (int i = 0; i < 4; ++i) b.net[i] = static_cast<std::uint8_t>(v4 >> (24 - 8 * i));
  return b;
}

bool in_block(const Block& b, bool v6, const std::array<std::uint8_t, 16>& ip) {
  if (b.v6 != v6) return false;
  int bits = b.prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((ip[i] & mask) != (b.net[i] & mask)) return false;
  }
  return true;
}

// ---- UTF-8 ------------------------------------------------------------------

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    if (i + static_cast<std::size_t>(len) > s.size()) len = static_cast<int>(s.size() - i);
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

void put_item(crypto_hash_sha256_state& st, std::string_view bytes) {
  std::uint8_t len[8];
  std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  crypto_hash_sha256_update(&st, len, sizeof len);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string_view session_kind_name(ConnType kind) {
  switch (kind) {
    case ConnType::Remote: return "remote";
    case ConnType::FileTransfer: return "file_transfer";
    case ConnType::PortForward: return "port_forward";
    case ConnType::ViewCamera: return "view_camera";
    case ConnType::Terminal: return "terminal";
    default: return "unknown";
  }
}

std::optional<unsigned> control_permission_shift(std::string_view key) {
  static constexpr std::pair<std::string_view, unsigned> kShifts[] = {
      {"enable-keyboard", 0},        {"enable-remote-printer", 2}, {"enable-clipboard", 4},
      {"enable-file-transfer", 6},   {"enable-audio", 8},          {"enable-camera", 10},
      {"enable-terminal", 12},       {"enable-tunnel", 14},        {"enable-remote-restart", 16},
      {"enable-record-session", 18}, {"enable-block-input", 20},   {"enable-privacy-mode", 24},
  };
  for (auto [k, s] : kShifts)
    if (k == key) return s;
  return std::nullopt;
}

bool permission_enabled(const std::string& key, const std::optional<jqb::ControlPermissions>& control) {
  if (control) {
    if (auto shift = control_permission_shift(key)) {
      const auto field = (control->permissions() >> *shift) & 3u;
      if (field == 1) return false;
      if (field == 2) return true;
    }
  }
  const std::string mode = cfg::Config::get_option("access-mode");
  if (mode == "full") return true;
  if (mode == "view") return false;
  return cfg::option2bool(key, cfg::Config::get_option(key));
}

ScopedOption filter_option_for_view_camera(const jqb::OptionMessage& in) {
  jqb::OptionMessage out;
  const int q = in.image_quality();
  out.set_image_quality(q == 0 || q == 2 || q == 3 || q == 4 ? in.image_quality() : jqb::NotSet);
  out.set_custom_image_quality(in.custom_image_quality() < 0 ? 0 : in.custom_image_quality());
  out.set_custom_fps(in.custom_fps() < 0 ? 0 : in.custom_fps());
  const int a = in.disable_audio();
  out.set_disable_audio(a >= 0 && a <= 2 ? in.disable_audio() : jqb::OptionMessage::NotSet);
  if (in.has_supported_decoding()) *out.mutable_supported_decoding() = in.supported_decoding();
  ScopedOption r;
  if (out.image_quality() != 0 || out.custom_image_quality() != 0 || out.custom_fps() != 0 ||
      out.disable_audio() != 0 || out.has_supported_decoding()) {
    r.option = std::move(out);
  }
  if (in.lock_after_session_end() || in.show_remote_cursor() || in.privacy_mode() || in.block_input() ||
      in.disable_clipboard() || in.enable_file_transfer() || in.disable_keyboard() || in.follow_remote_cursor() ||
      in.follow_remote_window() || in.disable_camera() || in.terminal_persistent() || in.show_my_cursor()) {
    r.dropped = "login.option";
  }
  return r;
}

ScopedOption filter_option_for_terminal(const jqb::OptionMessage& in) {
  const int tp = in.terminal_persistent();
  const bool valid = tp >= 0 && tp <= 2;
  ScopedOption r;
  if (valid && tp != 0) {
    jqb::OptionMessage out;
    out.set_terminal_persistent(in.terminal_persistent());
    r.option = std::move(out);
  }
  bool others = false;
  for (const auto& name : set_fields(in))
    if (name != "terminal_persistent") others = true;
  if (!valid || others) r.dropped = "login.option";
  return r;
}

std::optional<ScopedOption> scope_login_option(ConnType kind, const jqb::OptionMessage& option) {
  if (kind == ConnType::ViewCamera) return filter_option_for_view_camera(option);
  if (kind == ConnType::Terminal) return filter_option_for_terminal(option);
  return std::nullopt;
}

bool is_scope_neutral_misc(const jqb::Message& msg) {
  if (!msg.has_misc()) return false;
  const auto& misc = msg.misc();
  switch (misc.union_case()) {
    case jqb::Misc::kRefreshVideo:
    case jqb::Misc::kRefreshVideoDisplay:
      return true;
    case jqb::Misc::kOption: {
      const auto fields = set_fields(misc.option());
      return fields.size() == 1 && fields[0] == "supported_decoding";
    }
    default:
      return false;
  }
}

std::optional<std::string> out_of_scope_message(ConnType kind, const jqb::Message& msg) {
  const std::string name = oneof_name(msg, "union");
  const std::string misc = msg.has_misc() ? oneof_name(msg.misc(), "union") : std::string();
  if (name == "test_delay" || name == "login_request" || (name == "misc" && misc == "close_reason")) {
    return std::nullopt;
  }
  if (kind == ConnType::Unknown) return std::string("session.auth_type");
  bool in_scope = false;
  switch (kind) {
    case ConnType::Remote:
      in_scope = true;
      break;
    case ConnType::FileTransfer:
      in_scope = is_scope_neutral_misc(msg) ||
                 contains({"clipboard", "multi_clipboards", "file_action", "file_response"}, name);
      break;
    case ConnType::PortForward:
      in_scope = name == "port_forward_channel" || is_scope_neutral_misc(msg);
      break;
    case ConnType::ViewCamera:
      if (contains({"clipboard", "multi_clipboards", "mouse_event", "audio_frame", "key_event", "voice_call_request",
                    "voice_call_response", "pointer_device_event", "screenshot_request"},
                   name)) {
        in_scope = true;
      } else if (name == "misc") {
        in_scope = contains({"chat_message", "switch_display", "audio_format", "refresh_video", "video_received",
                             "change_resolution", "client_record_status", "capture_displays",
                             "refresh_video_display", "toggle_virtual_display", "toggle_privacy_mode",
                             "change_display_resolution", "message_query"},
                            misc) ||
                   (misc == "option" && !filter_option_for_view_camera(msg.misc().option()).dropped);
      }
      break;
    case ConnType::Terminal:
      in_scope = is_scope_neutral_misc(msg) || contains({"clipboard", "multi_clipboards", "terminal_action"}, name) ||
                 (name == "misc" && misc == "chat_message") ||
                 (name == "misc" && misc == "option" && !filter_option_for_terminal(msg.misc().option()).dropped);
      break;
    default:
      break;
  }
  if (in_scope) return std::nullopt;
  if (name.empty()) return std::string("empty");
  if (contains({"mouse_event", "audio_frame", "key_event", "clipboard", "file_action", "file_response",
                "voice_call_request", "voice_call_response", "pointer_device_event", "multi_clipboards",
                "screenshot_request", "screenshot_response", "terminal_action", "terminal_response",
                "port_forward_channel", "os_login"},
               name)) {
    return name;
  }
  if (name == "misc") {
    if (misc.empty()) return std::string("misc.empty");
    if (contains({"chat_message", "switch_display", "option", "audio_format", "switch_sides_request",
                  "change_resolution", "client_record_status", "capture_displays", "toggle_virtual_display",
                  "toggle_privacy_mode", "selected_sid", "change_display_resolution", "message_query",
                  "follow_current_display"},
                 misc)) {
      return "misc." + misc;
    }
    return std::string("misc.other");
  }
  return std::string("message.other");
}

bool ip_allowed(std::string_view whitelist, std::string_view ip) {
  std::vector<std::string_view> entries;
  std::string_view rest = whitelist;
  while (true) {
    auto comma = rest.find(',');
    auto e = vexo_common::trim_view(rest.substr(0, comma));
    if (!e.empty()) entries.push_back(e);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (entries.empty()) return true;
  for (auto e : entries)
    if (e == "0.0.0.0") return true;

  std::string addr(ip.substr(0, ip.find('%')));
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    std::memcpy(bytes.data(), &a4, 4);
  } else if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    std::copy(std::begin(a6.s6_addr), std::end(a6.s6_addr), bytes.begin());
    v6 = true;
  } else {
    return false;
  }
  for (auto e : entries) {
    if (auto b = parse_block(e); b && in_block(*b, v6, bytes)) return true;
  }
  return false;
}

bool wildcard_match(std::string_view pattern_text, std::string_view text_in) {
  const std::u32string p = code_points(host::to_lower_utf8(vexo_common::trim_view(pattern_text)));
  const std::u32string t = code_points(host::to_lower_utf8(vexo_common::trim_view(text_in)));
  std::size_t pi = 0, ti = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star_p = ++pi;
      star_t = ti;
    } else if (star_p) {
      pi = *star_p;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

std::string_view login_kind_name(const jqb::LoginRequest& req) {
  switch (req.union_case()) {
    case jqb::LoginRequest::kFileTransfer: return "file_transfer";
    case jqb::LoginRequest::kPortForward: return "port_forward";
    case jqb::LoginRequest::kViewCamera: return "view_camera";
    case jqb::LoginRequest::kTerminal: return "terminal";
    default: return "remote";
  }
}

Hash32 login_scope_digest(const jqb::LoginRequest& req) {
  if (sodium_init() < 0) std::abort();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  put_item(st, req.my_id());
  put_item(st, login_kind_name(req));
  switch (req.union_case()) {
    case jqb::LoginRequest::kFileTransfer:
      put_item(st, req.file_transfer().dir());
      break;
    case jqb::LoginRequest::kPortForward: {
      put_item(st, req.port_forward().host());
      const auto port = static_cast<std::uint32_t>(req.port_forward().port());
      const char le[4] = {static_cast<char>(port), static_cast<char>(port >> 8), static_cast<char>(port >> 16),
                          static_cast<char>(port >> 24)};
      put_item(st, std::string_view(le, 4));
      const char mux = req.port_forward().multiplex() ? 1 : 0;
      put_item(st, std::string_view(&mux, 1));
      break;
    }
    case jqb::LoginRequest::kTerminal:
      put_item(st, req.terminal().service_id());
      break;
    default:
      break;
  }
  Hash32 out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

std::uint32_t peer_color(std::string_view my_id, std::string_view my_platform) {
  std::uint32_t h = 0;
  for (std::string_view part : {my_id, my_platform})
    for (char c : part) h = h * 31u + static_cast<unsigned char>(c);
  return 0xFF000000u | (h & 0x00FF7FFFu);
}

bool is_ipv6_address_text(std::string_view text) { return common::is_ipv6_address_text(text); }

bool is_ip_or_domain_port(std::string_view text) { return common::is_ip_or_domain_port(text); }

}  // namespace server::connection
