#include "vexo_common/webrtc/signalling.h"

#include <boost/url/grammar/hexdig_chars.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/trim.h"
#include "vexo_common/utf8.h"

namespace vexo_common::webrtc {
namespace {

constexpr const char* kSignallingTarget = "vexo_common::webrtc";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A non-empty decimal number with an optional leading "+" that fits 16 bits.
std::optional<std::uint16_t> signalling_parse_port(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Decodes the bytes of UTF-8 text one code point at a time; an invalid
// sequence gives U+FFFD and the decoder moves on by one byte.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      append_utf8(out, 0xfffd);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Lenient, as the option has always been read: a "%" that starts no escape
// stays as it is ("50%off"). Boost.URL decodes well-formed text only.
std::string percent_decode(std::string_view s) {
  using boost::urls::grammar::hexdig_value;
  std::string raw;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexdig_value(s[i + 1]) >= 0 && hexdig_value(s[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hexdig_value(s[i + 1]) * 16 + hexdig_value(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(s[i]);
    }
  }
  return utf8_lossy(raw);
}

bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

struct ParsedItem {
  std::string scheme, host, username, password;
  std::uint16_t port = kDefaultIcePort;
};

// One item of the option, or nullopt when it is skipped (warnings logged
// here).
std::optional<ParsedItem> parse_item(std::string_view item) {
  const auto colon = item.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(item[0]))) return std::nullopt;
  ParsedItem p;
  for (char c : item.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    p.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (p.scheme != "stun" && p.scheme != "turn" && p.scheme != "stuns" && p.scheme != "turns") return std::nullopt;
  std::string_view rest = item.substr(colon + 1);
  if (starts_with(rest, "//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      const auto c = info.find(':');
      p.username = percent_decode(info.substr(0, c));
      if (c != std::string_view::npos) p.password = percent_decode(info.substr(c + 1));
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (starts_with(authority, "[")) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (host.empty()) return std::nullopt;
    if (!port.empty()) {
      // A URL with a port it cannot hold does not parse at all.
      if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
      auto v = signalling_parse_port(port);
      if (!v) return std::nullopt;
      p.port = *v;
    }
    p.host = std::string(host);
  } else {
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    if (path.empty()) return std::nullopt;
    // What is logged never carries user information typed into the path.
    std::string_view shown = path;
    if (const auto at = shown.rfind('@'); at != std::string_view::npos) shown.remove_prefix(at + 1);
    if (starts_with(path, "[")) {
      const auto close = path.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      p.host = std::string(path.substr(0, close + 1));
      const std::string_view after = path.substr(close + 1);
      if (starts_with(after, ":"))
        if (auto v = signalling_parse_port(after.substr(1))) p.port = *v;
    } else {
      const auto colons = std::count(path.begin(), path.end(), ':');
      if (colons >= 2) {
        NV_WARN(kSignallingTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", shown);
        return std::nullopt;
      }
      if (colons == 0 || path[0] == ':') {
        p.host = std::string(path);
      } else {
        const auto c = path.find(':');
        auto v = signalling_parse_port(path.substr(c + 1));
        if (!v) {
          NV_WARN(kSignallingTarget, "Ignoring ICE server {}: invalid port", shown);
          return std::nullopt;
        }
        p.host = std::string(path.substr(0, c));
        p.port = *v;
      }
    }
  }
  if ((p.scheme == "turn" || p.scheme == "turns") && (p.username.empty() || p.password.empty())) {
    NV_WARN(kSignallingTarget, "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)", p.scheme,
            p.host, p.port, p.scheme);
    return std::nullopt;
  }
  return p;
}

Err invalid(const char* text) { return Err(ErrorKind::InvalidInput, text); }

}  // namespace

std::vector<IceServer> parse_ice_servers(std::string_view text) {
  std::vector<IceServer> out;
  bool has_stun = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view item = trim_view(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (auto p = parse_item(item)) {
      IceServer s{p->scheme + ":" + p->host + ":" + std::to_string(p->port), std::move(p->username),
                  std::move(p->password)};
      has_stun = has_stun || starts_with(s.url, "stun:") || starts_with(s.url, "stuns:");
      out.push_back(std::move(s));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!has_stun) out.insert(out.begin(), IceServer{std::string("stun:") + config::RENDEZVOUS_SERVERS[0] + ":3478", "", ""});
  return out;
}

bool has_turn_server() {
  const auto list = parse_ice_servers(config::Config::get_option("ice-servers"));
  return std::any_of(list.begin(), list.end(),
                     [](const IceServer& s) { return starts_with(s.url, "turn:") || starts_with(s.url, "turns:"); });
}

const char* sdp_type_name(SdpType t) {
  switch (t) {
    case SdpType::Offer:
      return "offer";
    case SdpType::Pranswer:
      return "pranswer";
    case SdpType::Answer:
      return "answer";
    case SdpType::Rollback:
      return "rollback";
    case SdpType::Unspecified:
      break;
  }
  return "Unspecified";
}

std::optional<SdpType> sdp_type_from_name(std::string_view name) {
  for (SdpType t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback, SdpType::Unspecified})
    if (name == sdp_type_name(t)) return t;
  return std::nullopt;
}

std::string strip_candidates(std::string_view sdp) {
  std::string out;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto nl = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, nl == std::string_view::npos ? sdp.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!starts_with(line, "a=candidate:") && !starts_with(line, "a=end-of-candidates")) {
      out.append(line);
      out.append("\r\n");
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string to_webrtc_endpoint(const Description& d, bool relay_only, bool heartbeat) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!relay_only) j["ice_policy"] = "all";
  j["sdp"] = strip_candidates(d.sdp);
  j["type"] = sdp_type_name(d.type);
  if (heartbeat) j["heartbeat"] = 1;
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return std::string(kEndpointPrefix) +
         password_security::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Result<std::string> decode_webrtc_endpoint(std::string_view endpoint) {
  if (!starts_with(endpoint, kEndpointPrefix)) return invalid("Invalid WebRTC endpoint format");
  const std::string_view rest = endpoint.substr(kEndpointPrefix.size());
  if (rest.empty()) return std::string();
  auto bytes = password_security::base64_decode(rest);
  if (!bytes) return invalid("Failed to decode Base64 SDP");
  std::string text(bytes->begin(), bytes->end());
  if (!valid_utf8(text)) return invalid("Failed to convert decoded bytes to UTF-8");
  return text;
}

Result<Description> read_description(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Err(ErrorKind::InvalidData, "invalid session description JSON");
  if (!j.is_object()) return Err(ErrorKind::InvalidData, "session description JSON is not an object");
  const auto t = j.find("type");
  const auto s = j.find("sdp");
  if (t == j.end()) return Err(ErrorKind::InvalidData, "missing field `type`");
  if (s == j.end()) return Err(ErrorKind::InvalidData, "missing field `sdp`");
  if (!t->is_string() || !s->is_string()) return Err(ErrorKind::InvalidData, "invalid type: expected a string");
  auto type = sdp_type_from_name(t->get_ref<const std::string&>());
  if (!type) return Err(ErrorKind::InvalidData, "unknown variant `" + t->get<std::string>() + "`");
  return Description{*type, s->get<std::string>()};
}

bool announces_heartbeat(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto h = j.find("heartbeat");
  return h != j.end() && h->is_number_integer() && *h == 1;
}

bool offer_accepts_all_candidates(std::string_view endpoint) {
  auto text = decode_webrtc_endpoint(endpoint);
  if (!text) return false;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto p = j.find("ice_policy");
  return p != j.end() && p->is_string() && p->get_ref<const std::string&>() == "all";
}

Result<std::string> fingerprint_from_sdp(std::string_view sdp) {
  struct Attr {
    std::string_view name;
    std::optional<std::string_view> value;
  };
  struct Section {
    std::string_view media;
    std::vector<Attr> attrs;
  };
  std::vector<Section> sections(1);  // the session level first
  std::size_t start = 0, line_no = 0;
  while (start < sdp.size()) {
    auto nl = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, nl == std::string_view::npos ? sdp.npos : nl - start);
    start = nl == std::string_view::npos ? sdp.size() : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return Err(ErrorKind::InvalidData, "SDP parse error at line " + std::to_string(line_no));
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      sections.push_back(Section{value.substr(0, value.find(' ')), {}});
    } else if (line[0] == 'a') {
      const auto c = value.find(':');
      if (c == std::string_view::npos)
        sections.back().attrs.push_back({value, std::nullopt});
      else
        sections.back().attrs.push_back({value.substr(0, c), value.substr(c + 1)});
    }
  }
  auto first_fingerprint = [](const Section& s) -> std::optional<std::optional<std::string_view>> {
    for (const auto& a : s.attrs)
      if (a.name == "fingerprint") return a.value;
    return std::nullopt;
  };
  if (auto f = first_fingerprint(sections[0]); f && *f) return std::string(**f);
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].media != "application") continue;
    if (auto f = first_fingerprint(sections[i]); f && *f) return std::string(**f);
  }
  return Err("SDP fingerprint attribute not found");
}

std::string candidate_to_json(std::string_view candidate_line) {
  std::string_view c = candidate_line;
  if (starts_with(c, "a=")) c.remove_prefix(2);
  nlohmann::ordered_json j;
  j["candidate"] = starts_with(c, "candidate:") ? std::string(c) : "candidate:" + std::string(c);
  j["sdpMid"] = "";
  j["sdpMLineIndex"] = 0;
  j["usernameFragment"] = nullptr;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> candidate_from_json(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Err(ErrorKind::InvalidData, "invalid ICE candidate JSON");
  if (!j.is_object()) return Err(ErrorKind::InvalidData, "ICE candidate JSON is not an object");
  const auto c = j.find("candidate");
  if (c == j.end()) return Err(ErrorKind::InvalidData, "missing field `candidate`");
  if (!c->is_string()) return Err(ErrorKind::InvalidData, "invalid type: expected a string");
  return c->get<std::string>();
}

bool pair_text_is_relayed(std::string_view pair_text) {
  std::size_t start = 0;
  while (true) {
    const auto sep = pair_text.find(" <-> ", start);
    const std::string_view part = pair_text.substr(start, sep == std::string_view::npos ? pair_text.npos : sep - start);
    // the third white-space-separated word is the candidate type
    std::size_t pos = 0;
    for (int word = 0; word < 3; ++word) {
      pos = part.find_first_not_of(" \t", pos);
      if (pos == std::string_view::npos) break;
      const auto end = part.find_first_of(" \t", pos);
      if (word == 2 && part.substr(pos, end == std::string_view::npos ? part.npos : end - pos) == "relay") return true;
      pos = end;
      if (pos == std::string_view::npos) break;
    }
    if (sep == std::string_view::npos) return false;
    start = sep + 5;
  }
}

bool pair_text_remote_is_ipv6(std::string_view pair_text) {
  const auto sep = pair_text.find(" <-> ");
  if (sep == std::string_view::npos) return false;
  const std::string_view remote = pair_text.substr(sep + 5);
  std::size_t pos = 0;
  for (int word = 0; word < 4; ++word) {
    pos = remote.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return false;
    const auto end = remote.find_first_of(" \t", pos);
    if (word == 3) {
      const auto text = remote.substr(pos, end == std::string_view::npos ? remote.npos : end - pos);
      return std::count(text.begin(), text.end(), ':') >= 2;
    }
    pos = end;
    if (pos == std::string_view::npos) return false;
  }
  return false;
}

}  // namespace vexo_common::webrtc
