#include "models/api_server_warning.h"

#include <nlohmann/json.hpp>

#include "models/core_api.h"
#include "models/peer_model.h"  // toLower

namespace app::models {

namespace {

std::string apiServerWarningTrim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The host of "scheme://host[:port][/path]"; brackets of an IPv6 host left out.
std::optional<std::string> hostOf(const std::string& authority) {
  if (authority.empty()) return std::nullopt;
  if (authority[0] == '[') {
    const auto end = authority.find(']');
    if (end == std::string::npos || end == 1) return std::nullopt;
    return authority.substr(1, end - 1);
  }
  const std::string host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

bool shouldWarnApiServer(const std::string& address) {
  const std::string text = apiServerWarningTrim(address);
  const auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  const std::string scheme = toLower(text.substr(0, sep));
  std::string rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  const auto host = hostOf(rest);
  if (!host) return false;
  if (scheme != "http") return false;
  const std::string h = toLower(*host);
  return h != "localhost" && h != "127.0.0.1" && h != "::1";
}

std::string resolveApiServer(const std::string& apiText, const std::string& idServerText) {
  const std::string api = apiServerWarningTrim(apiText);
  if (!api.empty()) return api;
  const std::string id = apiServerWarningTrim(idServerText);
  if (id.empty()) return "";
  // The core reaches an API server derived from the ID server over https on
  // its default port: the ID server's host alone (a bare IPv6 address in
  // brackets), its port dropped.
  std::string host = id;
  if (const auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (host.find(':') == host.rfind(':')) {
    host = host.substr(0, host.find(':'));
  } else {
    host = "[" + host + "]";
  }
  return host.empty() ? "" : "https://" + host;
}

ApiServerUse apiServerUse(const std::string& apiText, const std::string& idServerText, bool allowHttps21114) {
  ApiServerUse use;
  std::string a = resolveApiServer(apiText, idServerText);
  if (apiServerWarningTrim(apiText).empty() && !a.empty()) use.notes.push_back("taken from the ID server, on the https port 443");
  if (!a.empty() && a.back() == '/') a.pop_back();
  if (a.rfind("http://", 0) == 0) {
    a = "https://" + a.substr(7);
    use.notes.push_back("http:// is sent as https://");
  }
  constexpr std::string_view kPort = ":21114";
  if (!allowHttps21114 && a.rfind("https", 0) == 0 && a.ends_with(kPort)) {
    for (auto at = a.find(kPort); at != std::string::npos; at = a.find(kPort, at)) a.erase(at, kPort.size());
    use.notes.push_back("port 21114 is left out, so port 443 is used");
  }
  use.address = a;
  return use;
}

std::string apiServerUseText(const std::string& apiText, const ApiServerUse& use) {
  std::string typed = apiServerWarningTrim(apiText);
  if (!typed.empty() && typed.back() == '/') typed.pop_back();
  if (use.address.empty() || use.address == typed) return "";
  std::string text = "Requests go to " + use.address;
  for (std::size_t i = 0; i < use.notes.size(); ++i) text += (i == 0 ? ": " : "; ") + use.notes[i];
  return text;
}

std::optional<std::string> coreResolvedApiServer(CoreApi& core, const std::string& apiText,
                                                 const std::string& idServerText, std::string* error) {
  const std::string key = "resolve-api-server:" +
                          nlohmann::json::array({apiServerWarningTrim(apiText), apiServerWarningTrim(idServerText)}).dump();
  auto answer = core.mainGetCommonSync(key);
  std::string why;
  if (!answer) {
    why = answer.error();
  } else {
    const auto got = nlohmann::json::parse(*answer, nullptr, false);
    if (got.is_object() && got.contains("error") && !got["error"].is_null()) {
      why = got["error"].is_string() ? got["error"].get<std::string>() : got["error"].dump();
    } else if (got.is_object() && got.contains("url") && got["url"].is_string()) {
      return got["url"].get<std::string>();
    } else {
      why = "unreadable answer: " + *answer;
    }
  }
  if (error) *error = "Failed to resolve API server: " + why;
  return std::nullopt;
}

std::optional<std::string> apiServerWarningKey(const std::optional<std::string>& resolved, const std::string& apiText) {
  if (!resolved || !shouldWarnApiServer(*resolved)) return std::nullopt;
  return apiServerWarningTrim(apiText).empty() ? "api_server_empty_tip" : "api_server_connection_tip";
}

ApiServerFailure apiServerFailure(const std::string& address, vexo_common::ErrorKind kind, const std::string& text) {
  ApiServerFailure out;
  switch (kind) {
    case vexo_common::ErrorKind::Timeout:
      out.key = "api_server_timeout_tip";
      break;
    case vexo_common::ErrorKind::ConnectionRefused:
      out.key = "api_server_connection_tip";
      break;
    default:
      out.key = "Unknown error";
      break;
  }
  const std::string where = apiServerWarningTrim(address);
  out.detail = where.empty() ? text : text.empty() ? where : where + ": " + text;
  return out;
}

}  // namespace app::models
