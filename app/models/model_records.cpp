#include "models/model_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

#include "models/common/debug_print.h"

namespace app::models {

Rect Rect::expandToInclude(const Rect& o) const {
  return Rect{std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
}

bool Display::isOriginalResolution() const {
  const double s = scale > 1.0 ? scale : 1.0;
  return width == static_cast<std::int64_t>(std::llround(static_cast<double>(originalWidth) * s)) &&
         height == static_cast<std::int64_t>(std::llround(static_cast<double>(originalHeight) * s));
}

std::pair<double, double> Display::scaledSize() const {
  const double f = scale > 1.0 ? scale : 1.0;
  return {std::trunc(static_cast<double>(width) / f), std::trunc(static_cast<double>(height) / f)};
}

std::optional<Rect> displaysBoundingRect(const std::vector<Display>& displays, bool useDisplayScale) {
  std::optional<Rect> r;
  for (const auto& d : displays) {
    const auto [w, h] = useDisplayScale ? d.scaledSize()
                                        : std::pair{static_cast<double>(d.width), static_cast<double>(d.height)};
    const Rect one{d.x, d.y, d.x + w, d.y + h};
    r = r ? r->expandToInclude(one) : one;
  }
  return r;
}

std::string Resolution::toString() const {
  return "Resolution(" + std::to_string(width) + "," + std::to_string(height) + ")";
}

bool PeerInfo::isWayland() const {
  auto it = platformAdditions.find("is_wayland");
  return it != platformAdditions.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t PeerInfo::amyuniVirtualDisplayCount() const {
  auto it = platformAdditions.find("amyuni_virtual_displays");
  return (it != platformAdditions.end() && it->is_number_integer()) ? it->get<std::int64_t>() : 0;
}

bool PeerInfo::isAmyuniIdd() const {
  auto it = platformAdditions.find("idd_impl");
  return it != platformAdditions.end() && it->is_string() && it->get<std::string>() == "amyuni_idd";
}

std::vector<std::int64_t> PeerInfo::NorValisVirtualDisplays() const {
  std::vector<std::int64_t> out;
  auto it = platformAdditions.find("norvalis_virtual_displays");
  if (it == platformAdditions.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_number_integer()) out.push_back(v.get<std::int64_t>());
  }
  return out;
}

bool PeerInfo::isBrindlexIdd() const {
  auto it = platformAdditions.find("idd_impl");
  return it != platformAdditions.end() && it->is_string() && it->get<std::string>() == "norvalis_idd";
}

double PeerInfo::scaleOfDisplay(std::int64_t display) const {
  const auto& ds = displays.get();
  if (display >= 0 && display < static_cast<std::int64_t>(ds.size())) {
    const double s = ds[static_cast<std::size_t>(display)].scale;
    if (s > 1.0) return s;
  }
  return 1.0;
}

std::optional<Display> PeerInfo::tryGetDisplayIfNotAllDisplay(std::optional<std::int64_t> display) const {
  const auto& ds = displays.get();
  if (ds.empty()) return std::nullopt;
  const std::int64_t idx = display.value_or(currentDisplay);
  if (idx == -1 || idx < 0 || idx >= static_cast<std::int64_t>(ds.size())) return std::nullopt;
  return ds[static_cast<std::size_t>(idx)];
}

std::optional<Display> PeerInfo::tryGetDisplay() const {
  const auto& ds = displays.get();
  if (ds.empty()) return std::nullopt;
  if (currentDisplay >= 1 && currentDisplay < static_cast<std::int64_t>(ds.size())) {
    return ds[static_cast<std::size_t>(currentDisplay)];
  }
  return ds.front();
}

bool PeerInfo::cursorEmbedded() const {
  const auto d = tryGetDisplay();
  return d && d->cursorEmbedded;
}

std::optional<Rect> PeerInfo::getDisplayRect(std::int64_t display) const {
  auto d = tryGetDisplayIfNotAllDisplay(display);
  if (!d) return std::nullopt;
  return Rect{d->x, d->y, d->x + static_cast<double>(d->width), d->y + static_cast<double>(d->height)};
}

std::vector<Display> PeerInfo::getCurDisplays() const {
  const auto& ds = displays.get();
  if (currentDisplay == -1) return ds;
  if (currentDisplay >= 0 && currentDisplay < static_cast<std::int64_t>(ds.size())) {
    return {ds[static_cast<std::size_t>(currentDisplay)]};
  }
  return {};
}

void PeerInfo::setDisplays(std::vector<Display> ds) {
  const auto n = static_cast<std::int64_t>(ds.size());
  displays.set(std::move(ds));
  displaysCount.set(n);
}

std::string CachedPeerData::toString() const {
  Json perms = Json::object();
  for (const auto& [k, v] : *permissions) perms[k] = v;
  // Keys in the documented order (ordered_json keeps insertion order).
  nlohmann::ordered_json j;
  j["updatePrivacyMode"] = updatePrivacyMode;
  j["peerInfo"] = peerInfo;
  j["lastCursorId"] = lastCursorId;
  j["permissions"] = perms;
  j["secure"] = secure ? Json(*secure) : Json(nullptr);
  j["direct"] = direct ? Json(*direct) : Json(nullptr);
  j["streamType"] = streamType;
  return j.dump();
}

std::optional<CachedPeerData> CachedPeerData::fromString(const std::string& text) {
  try {
    const Json j = Json::parse(text);
    if (!j.is_object()) throw std::runtime_error("not an object");
    CachedPeerData d;
    auto object = [&](const char* key) -> Json {
      auto it = j.find(key);
      if (it == j.end() || !it->is_object()) throw std::runtime_error(std::string("'") + key + "' is not an object");
      return *it;
    };
    d.updatePrivacyMode = object("updatePrivacyMode");
    d.peerInfo = object("peerInfo");
    d.lastCursorId = object("lastCursorId");
    if (auto it = j.find("permissions"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("'permissions' is not an object");
      for (const auto& [k, v] : it->items()) {
        if (!v.is_boolean()) throw std::runtime_error("permission '" + k + "' is not a bool");
        (*d.permissions)[k] = v.get<bool>();
      }
    }
    auto optBool = [&](const char* key) -> std::optional<bool> {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return std::nullopt;
      if (!it->is_boolean()) throw std::runtime_error(std::string("'") + key + "' is not a bool");
      return it->get<bool>();
    };
    d.secure = optBool("secure");
    d.direct = optBool("direct");
    auto st = j.find("streamType");
    if (st == j.end() || !st->is_string()) throw std::runtime_error("'streamType' is not a text");
    d.streamType = st->get<std::string>();
    return d;
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to parse CachedPeerData: ") + e.what());
    return std::nullopt;
  }
}

int versionCmp(const std::string& a, const std::string& b) {
  // Each dot-separated part counts by its leading digits. The version is the
  // peer's text: a part too long for a number counts as the largest one, so
  // it compares as newer than any real release instead of wrapping.
  auto parts = [](const std::string& s) {
    std::vector<unsigned long long> out;
    std::string_view rest(s);
    while (true) {
      const auto dot = rest.find('.');
      const std::string_view p = rest.substr(0, dot);
      const auto digits = std::min(p.find_first_not_of("0123456789"), p.size());
      unsigned long long v = 0;
      if (std::from_chars(p.data(), p.data() + digits, v).ec == std::errc::result_out_of_range)
        v = std::numeric_limits<unsigned long long>::max();
      out.push_back(v);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    return out;
  };
  const auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const unsigned long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> jsonText(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool jsonIsTrue(const Json& map, const char* key) {
  auto t = jsonText(map, key);
  return t && *t == "true";
}

}  // namespace app::models
