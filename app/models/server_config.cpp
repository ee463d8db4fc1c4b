#include "models/server_config.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "vexo_common/utf8.h"

namespace app::models {

namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::string dropSlash(std::string s) {
  s = trim(s);
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Malformed UTF-8 sequences become U+FFFD, so that the JSON reader sees
// valid text.
std::string sanitizeUtf8(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto q = vexo_common::next_utf8(std::string_view(in).substr(i), vexo_common::Utf8Mode::Lax);
    // Of the overlong forms, only the two-byte ones are refused.
    const bool ok = q.cp && (q.length != 2 || static_cast<unsigned char>(in[i]) >= 0xC2);
    if (ok) {
      out.append(in, i, q.length);
      i += q.length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Result<ServerConfig> fromObject(const nlohmann::json& j) {
  std::array<std::string, 4> v;
  const char* keys[] = {"host", "relay", "api", "key"};
  for (int i = 0; i < 4; ++i) {
    auto it = j.find(keys[i]);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Err(std::string("\"") + keys[i] + "\" is not a text");
    v[i] = it->get<std::string>();
  }
  ServerConfig c;
  c.idServer = v[0];
  c.relayServer = v[1];
  c.apiServer = v[2];
  c.key = v[3];
  return c;
}

}  // namespace

ServerConfig::ServerConfig(std::string id, std::string relay, std::string api, std::string k)
    : idServer(trim(id)), relayServer(trim(relay)), apiServer(trim(api)), key(trim(k)) {}

std::string ServerConfig::encode() const {
  nlohmann::ordered_json j;
  j["host"] = trim(idServer);
  j["relay"] = trim(relayServer);
  j["api"] = trim(apiServer);
  j["key"] = trim(key);
  const std::string text = j.dump();
  std::string b64(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_URLSAFE), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_URLSAFE);
  b64.resize(std::char_traits<char>::length(b64.c_str()));
  std::reverse(b64.begin(), b64.end());
  return b64;
}

Result<ServerConfig> ServerConfig::decode(const std::string& text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (j.is_object()) return fromObject(j);
  } catch (const std::exception&) {
  }
  std::string b64(text.rbegin(), text.rend());
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (auto& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  std::string bin(b64.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), b64.data(), b64.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != b64.data() + b64.size()) {
    return Err("not a server configuration text");
  }
  bin.resize(len);
  try {
    const auto j = nlohmann::json::parse(sanitizeUtf8(bin));
    if (!j.is_object()) return Err("not a JSON object");
    return fromObject(j);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

Task<bool> setServerConfig(CoreApi& core, ServerConfig config, std::shared_ptr<ServerSettingsForm> form,
                           bool setFields, bool loggedIn, std::function<void(std::string)> logOut) {
  config.idServer = dropSlash(config.idServer);
  config.relayServer = dropSlash(config.relayServer);
  config.apiServer = dropSlash(config.apiServer);
  config.key = trim(config.key);
  if (setFields) form->fields = {config.idServer, config.relayServer, config.apiServer, config.key};
  if (!config.idServer.empty()) {
    auto r = co_await core.mainTestIfValidServer(config.idServer, true);
    form->errors[0] = r ? *r : r.error();
    if (!form->errors[0].empty()) co_return false;
  }
  if (!config.relayServer.empty()) {
    auto r = co_await core.mainTestIfValidServer(config.relayServer, true);
    form->errors[1] = r ? *r : r.error();
    if (!form->errors[1].empty()) co_return false;
  }
  const auto& api = config.apiServer;
  if (!api.empty() && api.rfind("http://", 0) != 0 && api.rfind("https://", 0) != 0) {
    form->errors[2] = "API Server: invalid_http";
    co_return false;
  }
  auto oldApi = co_await core.mainGetApiServer();
  (void)co_await core.mainSetOption("custom-rendezvous-server", config.idServer);
  (void)co_await core.mainSetOption("relay-server", config.relayServer);
  (void)co_await core.mainSetOption("api-server", config.apiServer);
  (void)co_await core.mainSetOption("key", config.key);
  auto newApi = co_await core.mainGetApiServer();
  const std::string before = oldApi ? *oldApi : "";
  const std::string after = newApi ? *newApi : "";
  if (!before.empty() && before != after && loggedIn && logOut) logOut(before);
  co_return true;
}

Task<ImportOutcome> importConfig(CoreApi& core, std::shared_ptr<ServerSettingsForm> form, std::string text,
                                 bool loggedIn, std::function<void(std::string)> logOut) {
  text = trim(text);
  if (text.empty()) co_return ImportOutcome{std::nullopt, "Clipboard is empty"};
  auto decoded = ServerConfig::decode(text);
  if (!decoded || decoded->idServer.empty()) co_return ImportOutcome{std::nullopt, "Invalid server configuration"};
  const auto stored = co_await setServerConfig(core, *decoded, form, true, loggedIn, std::move(logOut));
  const bool ok = stored && *stored;
  co_return ImportOutcome{*decoded, ok ? "Import server configuration successfully" : "Invalid server configuration"};
}

}  // namespace app::models
