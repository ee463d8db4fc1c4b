#include "common/server_address.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/url/parse.hpp>

#include <charconv>

#include "ipc/channel.h"
#include "ipc/client_requests.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/trim.h"

namespace common {

using vexo_common::Task;
namespace cfg = vexo_common::config;

namespace {

// The address patterns, matched against the whole text.
constexpr const char* kIpv4Pattern =
    R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
    R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)";
constexpr const char* kIpv6Pattern =
    R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)";
// A host name with a port: dotted labels ending in a name of letters, or one
// label that starts with a letter ("localhost:21118", "hostb:21118"). A
// label of digits alone is no name: the resolver would read "2130706433" or
// "0x7f000001" as an IPv4 address.
constexpr const char* kDomainPortPattern =
    R"((?i)^(([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z-]{0,61}[a-z]|[a-z]([a-z0-9-]{0,61}[a-z0-9])?):\d{1,5}$)";

// Whole-text match of a pattern (compiled at each call; these are not hot).
bool matches(std::string_view text, const char* pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
  if (!re) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  const int rc = md ? pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr) : -1;
  if (md) pcre2_match_data_free(md);
  pcre2_code_free(re);
  return rc >= 0;
}

// A port piece: a signed 32-bit decimal ("+7" and "-1" included, nothing
// else), counted only above 0.
std::optional<std::int32_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// `text` split at every `sep`: the two pieces when there are exactly two.
std::optional<std::pair<std::string_view, std::string_view>> two_pieces(std::string_view text, std::string_view sep) {
  const auto at = text.find(sep);
  if (at == std::string_view::npos || text.find(sep, at + sep.size()) != std::string_view::npos) return std::nullopt;
  return std::make_pair(text.substr(0, at), text.substr(at + sep.size()));
}

// The port moved by `offset` in 32-bit arithmetic (wrapping round).
std::string moved_port(std::int32_t port, int offset) {
  return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(port) + static_cast<std::uint32_t>(offset)));
}

std::string url_host(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (r && !r->host().empty()) return std::string(r->host());
  const std::string with = "http://" + std::string(text);
  auto r2 = boost::urls::parse_uri(with);
  if (!r2 || r2->host().empty()) return {};
  return std::string(r2->host());
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string check_port(std::string_view address, int port) {
  std::string a(address);
  if (is_ipv6_address_text(a)) {
    if (a.starts_with("[")) return a;
    return "[" + a + "]:" + std::to_string(port);
  }
  if (a.find(':') != std::string::npos) return a;
  return a + ":" + std::to_string(port);
}

std::string increase_port(std::string_view address, int offset) {
  const std::string a(address);
  const bool ipv6 = is_ipv6_address_text(a);
  // A bare IPv6 address carries no port.
  if (ipv6 && !a.starts_with("[")) return a;
  const std::string_view sep = ipv6 ? "]:" : ":";
  const auto pieces = two_pieces(a, sep);
  if (!pieces) return a;
  const auto port = parse_port(pieces->second);
  if (!port) return a;
  return std::string(pieces->first) + std::string(sep) + moved_port(*port, offset);
}

bool is_ipv6_address_text(std::string_view text) { return matches(text, kIpv6Pattern); }

bool is_domain_port_text(std::string_view text) { return matches(text, kDomainPortPattern); }

bool is_ip_or_domain_port(std::string_view text) {
  return matches(text, kIpv4Pattern) || matches(text, kIpv6Pattern) || is_domain_port_text(text);
}

RendezvousServers split_rendezvous_servers(std::string server, std::vector<std::string> others) {
  RendezvousServers out;
  out.server = std::move(server);
  for (auto& o : others) out.others.push_back(check_port(o, RENDEZVOUS_PORT));
  const auto before = out.others.size();
  std::erase(out.others, out.server);
  if (out.others.size() != before) {
    out.listed = true;
  } else if (!out.others.empty()) {
    out.server = std::move(out.others.back());
    out.others.pop_back();
  }
  return out;
}

Task<RendezvousServers> get_rendezvous_server(std::uint64_t ms) {
  auto answer = co_await ipc::get_config_async("rendezvous_server", ms);
  if (answer && *answer) {
    std::vector<std::string> pieces;
    std::string_view rest = **answer;
    while (true) {
      const auto comma = rest.find(',');
      pieces.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::string server = std::move(pieces.front());
    pieces.erase(pieces.begin());
    co_return split_rendezvous_servers(std::move(server), std::move(pieces));
  }
  co_return split_rendezvous_servers(cfg::Config::get_rendezvous_server(), cfg::Config::get_rendezvous_servers());
}

Task<std::int32_t> get_nat_type(std::uint64_t ms) {
  auto conn = co_await ipc::connect(ms, "");
  if (conn) {
    if (auto st = co_await conn->send(ipc::Data{ipc::data::NatType{std::nullopt}}); st) {
      auto next = co_await conn->next_timeout(ms);
      if (next && *next) {
        if (auto* nat = std::get_if<ipc::data::NatType>(&**next); nat && nat->value) {
          cfg::Config::set_nat_type(*nat->value);
          co_return *nat->value;
        }
      }
    }
  }
  co_return cfg::Config::get_nat_type();
}

std::string or_builtin_rendezvous_server(const std::string& server) { return cfg::or_builtin_rendezvous_server(server); }

bool is_public_server_url(std::string_view url) {
  std::string host = url_host(url);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  return host == PUBLIC_DOMAIN ||
         (host.size() > PUBLIC_DOMAIN.size() && host.ends_with(PUBLIC_DOMAIN) &&
          host[host.size() - PUBLIC_DOMAIN.size() - 1] == '.');
}

std::string get_api_server(const std::string& api, const std::string& custom) {
  if (cfg::is_disable_register_device()) return {};
  std::string res;
  if (!api.empty()) {
    res = api;
  } else {
    const std::string s = or_builtin_rendezvous_server(custom);
    if (s.empty() || is_public_server_url(s)) {
      res = DEFAULT_API_SERVER;
    } else if (is_ipv6_address_text(s) && !s.starts_with("[")) {
      res = "https://[" + s + "]";
    } else {
      // The parsed URL is a view into the text it was given: keep that text
      // alive while the host is read from it.
      const std::string with_scheme = "http://" + s;
      auto r = boost::urls::parse_uri(with_scheme);
      res = r && !r->host().empty() ? "https://" + std::string(r->host()) : std::string(DEFAULT_API_SERVER);
    }
  }
  if (res.empty()) return res;
  if (res.back() == '/') res.pop_back();
  if (res.starts_with("http://")) res = "https://" + res.substr(7);
  if (res.starts_with("https") && res.ends_with(":21114") && cfg::get_buildin_option("allow-https-21114") != "Y") {
    for (auto p = res.find(":21114"); p != std::string::npos; p = res.find(":21114")) res.erase(p, 6);
  }
  return res;
}

std::string resolve_avatar_url(const std::string& avatar, const std::string& api, const std::string& custom) {
  const std::string trimmed = vexo_common::trim(avatar);
  if (trimmed.empty() || trimmed.front() != '/') return trimmed;
  std::string server = get_api_server(api, custom);
  if (server.empty()) return trimmed;
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server + trimmed;
}

std::string get_custom_api_server(const std::string& api, const std::string& custom, const std::string& kind) {
  const std::string a = get_api_server(api, custom);
  if (a.empty() || is_public_server_url(a)) return {};
  return a + "/api/audit/" + kind;
}

bool is_custom_api_server_url(std::string_view url) {
  const std::string a =
      get_api_server(cfg::Config::get_option("api-server"), cfg::Config::get_option("custom-rendezvous-server"));
  if (a.empty() || is_public_server_url(a)) return false;
  auto u = boost::urls::parse_uri(url);
  auto s = boost::urls::parse_uri(a);
  if (!u || !s || u->host().empty() || s->host().empty()) return false;
  return ascii_lower(std::string(u->host())) == ascii_lower(std::string(s->host()));
}

std::string get_local_option(const std::string& key) {
  std::string v = cfg::LocalConfig::get_option(key);
  if (key == "lang" && (v == "pt" || v == "br")) return "pt-br";
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") && v.empty() &&
      !is_public_server_url(cfg::Config::get_rendezvous_server()))
    return "N";
  return v;
}

std::string redact_url(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r || r->host().empty()) return "<invalid-url>";
  std::string out = std::string(r->scheme()) + "://";
  if (r->host_type() == boost::urls::host_type::ipv6)
    out += "[" + std::string(r->host_address()) + "]";
  else
    out += std::string(r->host());
  if (r->has_port()) out += ":" + std::string(r->port());
  out += std::string(r->encoded_path());
  return out;
}

std::string get_relay_server(const std::string& rendezvous_server, const std::string& relay_server) {
  if (std::string opt = cfg::Config::get_option("relay-server"); !opt.empty()) return opt;
  if (!relay_server.empty()) return relay_server;
  return increase_port(rendezvous_server, 1);
}

}  // namespace common
