#include "models/input_geometry.h"

#include <algorithm>
#include <cmath>

namespace app::models {

using vexo_common::Err;
using vexo_common::Result;

bool isPointInRect(Point p, const Rect& r) {
  return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
}

ScrollStyle scrollStyleFromName(const std::string& name) {
  if (name == "scrollbar") return ScrollStyle::scrollbar;
  if (name == "scrolledge") return ScrollStyle::scrolledge;
  return ScrollStyle::scrollauto;
}

namespace {

// Every key must be present and a number (written as a double).
Result<double> num(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return Err("not an object");
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return Err(std::string("missing number \"") + key + "\"");
  return it->get<double>();
}

}  // namespace

nlohmann::ordered_json CanvasCoords::toJson() const {
  nlohmann::ordered_json j;
  j["x"] = x;
  j["y"] = y;
  j["scale"] = scale;
  j["scrollX"] = scrollX;
  j["scrollY"] = scrollY;
  j["scrollStyle"] = scrollStyleName(scrollStyle);
  nlohmann::ordered_json s;
  s["w"] = size.w;
  s["h"] = size.h;
  j["size"] = s;
  return j;
}

Result<CanvasCoords> CanvasCoords::fromJson(const nlohmann::json& j) {
  CanvasCoords c;
  auto x = num(j, "x"), y = num(j, "y"), scale = num(j, "scale"), sx = num(j, "scrollX"), sy = num(j, "scrollY");
  if (!x || !y || !scale || !sx || !sy) return Err("bad canvas coordinates");
  auto style = j.find("scrollStyle");
  auto size = j.find("size");
  if (style == j.end() || !style->is_string() || size == j.end()) return Err("bad canvas coordinates");
  auto w = num(*size, "w"), h = num(*size, "h");
  if (!w || !h) return Err("bad canvas size");
  c.x = *x;
  c.y = *y;
  c.scale = *scale;
  c.scrollX = *sx;
  c.scrollY = *sy;
  c.scrollStyle = scrollStyleFromName(style->get<std::string>());
  c.size = {*w, *h};
  return c;
}

nlohmann::ordered_json CursorCoords::toJson() const {
  nlohmann::ordered_json j;
  j["offset_x"] = offset.x;
  j["offset_y"] = offset.y;
  return j;
}

Result<CursorCoords> CursorCoords::fromJson(const nlohmann::json& j) {
  auto x = num(j, "offset_x"), y = num(j, "offset_y");
  if (!x || !y) return Err("bad cursor coordinates");
  return CursorCoords{{*x, *y}};
}

nlohmann::ordered_json RemoteWindowCoords::rectToJson(const Rect& r) {
  nlohmann::ordered_json j;
  j["l"] = r.left;
  j["t"] = r.top;
  j["w"] = r.width();
  j["h"] = r.height();
  return j;
}

Result<Rect> RemoteWindowCoords::rectFromJson(const nlohmann::json& j) {
  auto l = num(j, "l"), t = num(j, "t"), w = num(j, "w"), h = num(j, "h");
  if (!l || !t || !w || !h) return Err("bad rectangle");
  return rectLTWH(*l, *t, *w, *h);
}

nlohmann::ordered_json RemoteWindowCoords::toJson() const {
  nlohmann::ordered_json j;
  j["canvas"] = canvas.toJson();
  j["cursor"] = cursor.toJson();
  j["windowRect"] = rectToJson(windowRect);
  j["remoteRect"] = rectToJson(remoteRect);
  return j;
}

Result<RemoteWindowCoords> RemoteWindowCoords::fromJson(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("canvas") || !j.contains("cursor") || !j.contains("windowRect") ||
      !j.contains("remoteRect"))
    return Err("bad window coordinates");
  auto canvas = CanvasCoords::fromJson(j["canvas"]);
  auto cursor = CursorCoords::fromJson(j["cursor"]);
  auto wr = rectFromJson(j["windowRect"]);
  auto rr = rectFromJson(j["remoteRect"]);
  if (!canvas || !cursor || !wr || !rr) return Err("bad window coordinates");
  RemoteWindowCoords c;
  c.canvas = *canvas;
  c.cursor = *cursor;
  c.windowRect = *wr;
  c.remoteRect = *rr;
  return c;
}

const RemoteWindowCoords* findRemoteCoords(Point p, const std::vector<RemoteWindowCoords>& list) {
  for (const auto& c : list) {
    const Point o = c.relativeOffset;
    if (isPointInRect(p, rectLTWH(o.x, o.y, c.windowRect.width(), c.windowRect.height()))) return &c;
  }
  return nullptr;
}

Result<std::vector<RemoteWindowCoords>> remoteWindowCoordsList(const std::string& answer) {
  const auto list = nlohmann::json::parse(answer, nullptr, false);
  if (!list.is_array()) return Err("window coordinates: not a list");
  std::vector<RemoteWindowCoords> out;
  for (const auto& text : list) {
    if (!text.is_string()) return Err("window coordinates: not a text");
    auto c = RemoteWindowCoords::fromJson(nlohmann::json::parse(text.get<std::string>(), nullptr, false));
    if (!c) return Err(c.error());
    out.push_back(*c);
  }
  return out;
}

double tabBarHeight(const WindowFrameState& w) { return w.fullscreen ? 0 : 28; }
double windowBorderWidth(const WindowFrameState& w) { return (w.fullscreen || w.maximized) ? 0 : 1; }
double dragToResizePadding(const WindowFrameState& w) { return (w.fullscreen || w.maximized) ? 0 : 5; }
double leftToEdge(const WindowFrameState& w) { return windowBorderWidth(w) + dragToResizePadding(w); }
double rightToEdge(const WindowFrameState& w) { return windowBorderWidth(w) + dragToResizePadding(w); }
double topToEdge(const WindowFrameState& w) {
  return tabBarHeight(w) + windowBorderWidth(w) + dragToResizePadding(w);
}
double bottomToEdge(const WindowFrameState& w) { return windowBorderWidth(w) + dragToResizePadding(w); }

Size canvasSize(Size window, const WindowFrameState& w) {
  return {std::max(0.0, window.w - leftToEdge(w) - rightToEdge(w)),
          std::max(0.0, window.h - topToEdge(w) - bottomToEdge(w))};
}

Point localToRemote(Point local, const CanvasCoords& c, Point origin) {
  return {(local.x - c.x) / c.scale + origin.x, (local.y - c.y) / c.scale + origin.y};
}

Rect visibleRemoteRect(const CanvasCoords& c, Point origin) {
  return rectLTWH(origin.x - c.x / c.scale, origin.y - c.y / c.scale, c.size.w / c.scale, c.size.h / c.scale);
}

std::optional<Point> remotePosInRect(Point local, const CanvasCoords& c, Point origin,
                                     const std::optional<Rect>& displaysRect) {
  const Point p = localToRemote(local, c, origin);
  if (!isPointInRect(p, visibleRemoteRect(c, origin))) return std::nullopt;
  if (displaysRect && !isPointInRect(p, *displaysRect)) return std::nullopt;
  return p;
}

std::optional<Point> getPointInRemoteRect(const std::string& peerPlatform, const std::string& kind,
                                          const std::string& type, const Rect& r, int buttons, double x, double y) {
  constexpr double kSnap = 5.0;
  const bool windows = peerPlatform == "Windows";
  const double minX = r.left, minY = r.top;
  const double maxX = r.left + r.width() - (windows ? 0 : 1);
  const double maxY = r.top + r.height() - (windows ? 0 : 1);
  if (minX - kSnap <= x && x < minX) x = minX;
  if (maxX < x && x <= maxX + kSnap) x = maxX;
  if (minY - kSnap <= y && y < minY) y = minY;
  if (maxY < y && y <= maxY + kSnap) y = maxY;
  if (kind == "mouse") {
    const bool outside = x < minX || x > maxX || y < minY || y > maxY;
    if (outside) {
      if (type != "up") return std::nullopt;
      if (buttons == 1) return Point{x, y};
      return Point{std::clamp(x, minX, maxX), std::clamp(y, minY, maxY)};
    }
  }
  return Point{x, y};
}

Point setNearestEdge(const Rect& r, double x, double y) {
  const double l = x - r.left, rr = (r.right - 1) - x, t = y - r.top, b = (r.bottom - 1) - y;
  double nx = x, ny = y;
  if (l < rr && l < t && l < b) nx = r.left;
  if (rr < l && rr < t && rr < b) nx = r.right - 1;
  if (t < l && t < rr && t < b) ny = r.top;
  if (b < l && b < rr && b < t) ny = r.bottom - 1;
  return {nx, ny};
}

}  // namespace app::models
