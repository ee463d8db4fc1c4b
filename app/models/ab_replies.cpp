// The address books' tag colours and the API server's replies: decoding them,
// the book profiles, and the reply helpers the books and the model share.
#include "models/ab_model.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "models/ab_model_parts.h"
#include "vexo_common/utf8.h"

namespace app::models {

namespace {

// The UTF-16 code units of a UTF-8 text (bad bytes count as themselves).
std::vector<std::uint16_t> utf16Units(const std::string& s) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    vexo_common::append_utf16(out, cp);
    i += n;
  }
  return out;
}

struct NamedColor {
  const char* name;
  Argb value;
};
// Material colours (500 shades; pink 200).
constexpr NamedColor kNamed[] = {{"red", 0xFFF44336},    {"green", 0xFF4CAF50}, {"blue", 0xFF2196F3},
                                 {"orange", 0xFFFF9800}, {"purple", 0xFF9C27B0}, {"grey", 0xFF9E9E9E},
                                 {"cyan", 0xFF00BCD4},   {"lime", 0xFFCDDC39},  {"teal", 0xFF009688},
                                 {"pink", 0xFFF48FB1},   {"indigo", 0xFF3F51B5}, {"brown", 0xFF795548}};
constexpr Argb kYellow = 0xFFFFEB3B;

bool abModelContains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Argb str2color(const std::string& text, std::uint8_t alpha) {
  std::uint64_t hash = 0;
  for (auto u : utf16Units(text)) hash = hash * 31 + u;
  return (static_cast<Argb>(alpha) << 24) | static_cast<Argb>(hash & 0xFF7FFF);
}

Argb str2color2(const std::string& tag, const std::vector<Argb>& used) {
  const std::string lower = toLower(tag);
  for (const auto& n : kNamed) {
    if (lower == n.name) return n.value;
  }
  if (lower == "yellow") return kYellow;
  std::uint64_t sum = 0;
  for (auto u : utf16Units(tag)) sum += u;
  const Argb picked = kNamed[sum % 12].value;
  auto inUse = [&](Argb c) { return std::find(used.begin(), used.end(), c) != used.end(); };
  if (!inUse(picked)) return picked;
  for (const auto& n : kNamed) {
    if (!inUse(n.value)) return n.value;
  }
  return picked;
}

bool hitTag(const std::vector<std::string>& selected, const std::vector<std::string>& peerTags, bool intersection) {
  if (selected.empty()) return true;
  std::vector<std::string> real;
  for (const auto& t : selected) {
    if (t != kUntagged) real.push_back(t);
  }
  if (abModelContains(selected, kUntagged)) {
    if (peerTags.empty()) return true;
    if (real.empty()) return false;
  }
  if (intersection) {
    return std::all_of(real.begin(), real.end(), [&](const std::string& t) { return abModelContains(peerTags, t); });
  }
  return std::any_of(real.begin(), real.end(), [&](const std::string& t) { return abModelContains(peerTags, t); });
}

// ---- replies -------------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxDecodeErrorText = 256;

nlohmann::json decodeResp(const std::string& body, int status, bool list) {
  std::string decodeError;
  try {
    auto j = nlohmann::json::parse(body);
    if (list ? j.is_array() : j.is_object()) return j;
    decodeError = list ? "type error: the reply is not a list" : "type error: the reply is not an object";
  } catch (const std::exception& e) {
    // The decoder quotes what it read, escaped: a long reply would make a
    // message many times its size.
    decodeError = std::string(e.what()).substr(0, kMaxDecodeErrorText);
  }
  const std::string message = !body.empty() && utf16Units(body).size() < 128 ? body : decodeError;
  throw std::runtime_error(status == 200 ? message : "HTTP " + std::to_string(status) + ", " + message);
}

// The text form of a JSON value as an error message.
std::string textForm(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  return v.dump();
}

}  // namespace

int replyInt(const nlohmann::json& v, const char* what) {
  // An integer of the reply, clamped; a float (however large) or any other
  // type is a type error, never a conversion out of range.
  if (!v.is_number_integer()) throw std::runtime_error(std::string("type error: \"") + what + "\" is not an integer");
  if (v.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT32_MAX));
  return static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), INT32_MIN, INT32_MAX));
}

void throwIfError(const nlohmann::json& j) {
  if (auto e = j.find("error"); e != j.end()) throw std::runtime_error(textForm(*e));
}

bool isTrue(const Result<bool>& r) { return r.ok() && *r; }

std::string pagedQuery(int page) { return "?current=" + std::to_string(page) + "&pageSize=100"; }

std::string abModelIdOf(const nlohmann::json& map) {
  auto it = map.find("id");
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

Peer* findPeer(PeerList& peers, const std::string& id) {
  auto it = std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == id; });
  return it == peers.end() ? nullptr : &*it;
}
const Peer* findPeer(const PeerList& peers, const std::string& id) {
  return findPeer(const_cast<PeerList&>(peers), id);
}

std::vector<std::string> textList(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

nlohmann::json jsonDecodeRespMap(const std::string& body, int status) { return decodeResp(body, status, false); }
nlohmann::json jsonDecodeRespList(const std::string& body, int status) { return decodeResp(body, status, true); }

std::string jsonDecodeActionResp(const http::Response& r) {
  if (r.statusCode == 200 && r.body.empty()) return "";
  std::string error;
  try {
    const auto j = nlohmann::json::parse(r.body);
    if (j.is_object()) {
      auto e = j.find("error");
      error = e == j.end() ? "null" : textForm(*e);
    }
  } catch (const std::exception&) {
    error.clear();
  }
  if (!error.empty()) return error;
  if (r.statusCode != 200) error = "HTTP " + std::to_string(r.statusCode);
  if (!r.body.empty()) error += (error.empty() ? "" : ", ") + r.body;
  return error;
}

std::string shareRuleDesc(int rule, const std::function<std::string(const std::string&)>& translate) {
  switch (rule) {
    case 1: return translate("Read-only");
    case 2: return translate("Read/Write");
    case 3: return translate("Full Control");
    default: return std::to_string(rule);
  }
}

AbProfile AbProfile::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("type error: a profile is not an object");
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw std::runtime_error(std::string("type error: \"") + key + "\" is not a text");
    return it->get<std::string>();
  };
  AbProfile p;
  p.guid = text("guid");
  p.name = text("name");
  p.owner = text("owner");
  text("note");
  if (auto it = j.find("info"); it != j.end()) p.info = *it;
  if (auto it = j.find("rule"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw std::runtime_error("type error: \"rule\" is not an integer");
    p.rule = replyInt(*it, "rule");
  } else {
    p.rule = 0;
  }
  return p;
}

}  // namespace app::models
