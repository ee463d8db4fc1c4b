#include "models/port_forward_model.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "models/common/debug_print.h"

namespace app::models {

namespace {

std::optional<int> portForwardModelParseInt(const std::string& s) {
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string portForwardModelTrim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

}  // namespace

std::string filterPortText(const std::string& text) {
  if (text.empty() || text.size() > 5) return "";
  for (char c : text)
    if (c < '0' || c > '9') return "";
  if (text.size() > 1 && text[0] == '0') return "";
  return std::stoi(text) <= 65535 ? text : "";
}

std::vector<PortForwardRow> parsePortForwards(const std::string& peerJson) {
  std::vector<PortForwardRow> rows;
  const auto j = nlohmann::json::parse(peerJson, nullptr, false);
  if (!j.is_object()) return rows;
  const auto it = j.find("port_forwards");
  if (it == j.end() || !it->is_array()) return rows;
  for (const auto& e : *it) {
    if (!e.is_array() || e.size() < 3 || !e[0].is_number_integer() || !e[1].is_string() ||
        !e[2].is_number_integer())
      continue;
    rows.push_back({e[0].get<int>(), e[1].get<std::string>(), e[2].get<int>()});
  }
  return rows;
}

void PortForwardModel::refreshTunnelConfig() {
  if (isRdp_) return;
  tunnels.set(parsePortForwards(coreAnswer({"Port Forward", "mainGetPeerSync"}, calls_.mainGetPeerSync(peerId_))));
}

Task<bool> PortForwardModel::add(const std::string& localText, const std::string& hostText,
                                 const std::string& remoteText) {
  const auto local = portForwardModelParseInt(localText), remote = portForwardModelParseInt(remoteText);
  if (!local || !remote) co_return false;
  if (*local < 1 || *local > 65535 || *remote < 0 || *remote > 65535) co_return false;
  std::string host = "localhost";
  if (!hostText.empty()) {
    host = portForwardModelTrim(hostText);
    if (host.empty()) co_return false;
  }
  auto alive = alive_;
  debugPrint("[Port Forward] add " + std::to_string(*local) + " -> " + host + ":" + std::to_string(*remote));
  auto r = co_await calls_.sessionAddPortForward(sessionId_, *local, host, *remote);
  if (!*alive) co_return false;
  coreAnswer({"Port Forward", "add"}, std::move(r));
  refreshTunnelConfig();
  co_return true;
}

Task<void> PortForwardModel::remove(int localPort) {
  auto alive = alive_;
  auto r = co_await calls_.sessionRemovePortForward(sessionId_, localPort);
  if (!*alive) co_return;
  coreAnswer({"Port Forward", "remove"}, std::move(r));
  refreshTunnelConfig();
}

Task<void> PortForwardModel::newRdp() {
  coreAnswer({"Port Forward", "new RDP"}, co_await calls_.sessionNewRdp(sessionId_));
}

}  // namespace app::models
