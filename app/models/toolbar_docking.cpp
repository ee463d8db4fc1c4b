#include "models/toolbar_docking.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "models/toolbar_core.h"

namespace app::models {

const char* edgeName(ToolbarEdge e) {
  switch (e) {
    case ToolbarEdge::right:
      return "right";
    case ToolbarEdge::bottom:
      return "bottom";
    case ToolbarEdge::left:
      return "left";
    case ToolbarEdge::top:
      break;
  }
  return "top";
}

ToolbarEdge edgeFromText(std::string_view t) {
  if (t == "right") return ToolbarEdge::right;
  if (t == "bottom") return ToolbarEdge::bottom;
  if (t == "left") return ToolbarEdge::left;
  return ToolbarEdge::top;
}

std::optional<double> parseStoredDouble(std::string_view t) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string formatStoredDouble(double v) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) return "0.0";
  std::string s(buf.data(), end);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

FractionBounds dragBounds(std::optional<double> left, std::optional<double> right) {
  const double lo = left.value_or(0.0), hi = right.value_or(1.0);
  // No range to clamp into (std::clamp needs lo <= hi), or one that would
  // push the toolbar out of the window: the full edge.
  if (!(0.0 <= lo && lo <= hi && hi <= 1.0)) return {};
  return {lo, hi};
}

FractionBounds fractionBoundsForEdge(ToolbarEdge e, FractionBounds drag) {
  return isHorizontal(e) ? drag : FractionBounds{};
}

std::string toolbarRawFraction(ToolbarEdge e, const std::string& dragX, bool multiEdge, const std::string& frac) {
  if (multiEdge && e != ToolbarEdge::top) return frac.empty() ? "0.5" : frac;
  if (multiEdge && !frac.empty()) return frac;
  return dragX.empty() ? "0.5" : dragX;
}

ToolbarSize toolbarSizeForEdge(ToolbarEdge e, std::optional<ToolbarSize> measured) {
  const ToolbarSize s = measured.value_or(isHorizontal(e) ? ToolbarSize{360, 40} : ToolbarSize{40, 360});
  const double longer = std::max(s.width, s.height), shorter = std::min(s.width, s.height);
  return isHorizontal(e) ? ToolbarSize{longer, shorter} : ToolbarSize{shorter, longer};
}

ToolbarPoint toolbarOffsetForEdge(ToolbarEdge e, ToolbarSize w, ToolbarSize t, double f) {
  switch (e) {
    case ToolbarEdge::right:
      return {w.width - t.width, f * (w.height - t.height)};
    case ToolbarEdge::bottom:
      return {f * (w.width - t.width), w.height - t.height};
    case ToolbarEdge::left:
      return {0, f * (w.height - t.height)};
    case ToolbarEdge::top:
      break;
  }
  return {f * (w.width - t.width), 0};
}

double fractionForAlignedDrag(double pos, double grab, double minimum, double windowExtent, double maximum,
                              double toolbarExtent) {
  const double free = windowExtent - toolbarExtent;
  double f;
  if (free > 0) {
    f = (pos - grab) / free;
    if (f < minimum) f = minimum;
    if (f > maximum) f = maximum;
  } else {
    f = 0.5;
    if (minimum > 0.5) f = minimum;
    if (maximum < f) f = maximum;
  }
  return f;
}

ToolbarEdge nearestToolbarEdge(ToolbarPoint p, ToolbarSize w, bool multiEdge, ToolbarEdge docked,
                               std::optional<ToolbarEdge> preview) {
  if (!multiEdge) return docked;
  const std::array<std::pair<ToolbarEdge, double>, 4> d{{{ToolbarEdge::top, p.y},
                                                        {ToolbarEdge::right, w.width - p.x},
                                                        {ToolbarEdge::bottom, w.height - p.y},
                                                        {ToolbarEdge::left, p.x}}};
  ToolbarEdge best = ToolbarEdge::top;
  double bestDist = 0;
  bool first = true;
  for (auto [e, dist] : d) {
    if (preview && *preview == e) dist -= 50;
    if (first || dist < bestDist) {
      best = e;
      bestDist = dist;
      first = false;
    }
  }
  return best;
}

namespace {
std::map<std::string, DockingOptions>& dockingCache() {
  static std::map<std::string, DockingOptions> m;
  return m;
}

std::string localOption(CoreApi& calls, const std::string& key) {
  return toolbar_core::read("mainGetLocalOption", calls.mainGetLocalOption(key));
}

// Stored without waiting; a failure is logged.
void storePeerOption(CoreApi& calls, const std::string& sessionId, const std::string& name, const std::string& value) {
  toolbar_core::fire("sessionPeerOption " + name, calls.sessionPeerOption(sessionId, name, value));
}
}  // namespace

std::optional<DockingOptions> cachedDockingOptions(const std::string& sessionId) {
  auto& m = dockingCache();
  auto it = m.find(sessionId);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void cacheDockingOptions(const std::string& sessionId, DockingOptions o) { dockingCache()[sessionId] = o; }

// ---- the docking state of a view ----------------------------------------------------------

std::shared_ptr<ToolbarDocking> ToolbarDocking::create(CoreApi& calls, Scheduler& sched, std::string sessionId,
                                                       std::function<bool()> peerInfoReady) {
  return std::shared_ptr<ToolbarDocking>(
      new ToolbarDocking(calls, sched, std::move(sessionId), std::move(peerInfoReady)));
}

bool ToolbarDocking::multiEdgeSetting() { return localOption(calls_, "allow-multi-edge-toolbar-dock") == "Y"; }

bool ToolbarDocking::applyCacheAtStart() {
  const auto c = cachedDockingOptions(sessionId_);
  const bool m = multiEdgeSetting();
  if (!c || (c->multiEdge && !m)) return true;
  edge.set(c->edge);
  fraction.set(c->fraction);
  multiEdgeDocking.set(m);
  dockingReady.set(true);
  return false;
}

Task<void> ToolbarDocking::sync(bool force) { return runSync(weak_from_this(), force); }

void ToolbarDocking::defer() {
  syncPending_ = true;
  if (!dragging.get()) syncAfterDragIfNeeded();
}

void ToolbarDocking::syncAfterDragIfNeeded() {
  if (!syncPending_) return;
  std::weak_ptr<ToolbarDocking> weak = weak_from_this();
  afterDrag_ = Timer(sched_, sched_.schedule(Millis(0), [weak] {
                       if (auto s = weak.lock()) s->sync(false).detachLogged();
                     }));
}

Task<void> ToolbarDocking::runSync(std::weak_ptr<ToolbarDocking> self, bool force) {
  auto s = self.lock();
  if (!s || s->disposed_) co_return;
  const std::int64_t gen = ++s->syncGeneration_;
  if (s->dragging.get()) {
    s->defer();
    co_return;
  }
  const std::int64_t epoch = s->dragEpoch_;
  const bool m = s->multiEdgeSetting();
  const auto cached = cachedDockingOptions(s->sessionId_);
  if (!cached && !(s->peerInfoReady_ && s->peerInfoReady_())) co_return;
  const bool m0 = cached ? cached->multiEdge : s->multiEdgeDocking.get();
  if (!force && cached && m == m0) {
    s->syncPending_ = false;
    co_return;
  }
  const std::string sid = s->sessionId_;
  CoreApi* calls = &s->calls_;
  // Who is still current after a wait: the view lives, no newer sync started.
  auto current = [&]() -> std::shared_ptr<ToolbarDocking> {
    auto again = self.lock();
    if (!again || again->disposed_ || again->syncGeneration_ != gen) return nullptr;
    return again;
  };
  s.reset();
  auto text = [](const Result<std::optional<std::string>>& r) { return r && *r ? **r : std::string(); };
  std::string frac = text(co_await calls->sessionGetOption(sid, "remote-menubar-frac"));
  if (!current()) co_return;
  const std::string dragX = text(co_await calls->sessionGetOption(sid, "remote-menubar-drag-x"));
  if (!current()) co_return;
  ToolbarEdge edge = ToolbarEdge::top;
  bool fromCache = false;
  if (m && (force || m0 || !cached)) {
    const std::string stored = text(co_await calls->sessionGetOption(sid, "remote-menubar-edge"));
    if (!current()) co_return;
    edge = edgeFromText(stored);
  } else if (m) {
    edge = cached->edge;
    frac = formatStoredDouble(cached->fraction);
    fromCache = true;
  }
  s = current();
  if (!s) co_return;
  const auto bounds = fractionBoundsForEdge(
      edge, dragBounds(parseStoredDouble(localOption(*calls, "remote-menubar-drag-left")),
                       parseStoredDouble(localOption(*calls, "remote-menubar-drag-right"))));
  const double f = std::clamp(parseStoredDouble(toolbarRawFraction(edge, dragX, m, frac)).value_or(0.5), bounds.lo,
                              bounds.hi);
  if (s->dragging.get() || s->dragEpoch_ != epoch) {
    s->defer();
    co_return;
  }
  s->edge.set(edge);
  s->fraction.set(f);
  s->multiEdgeDocking.set(m);
  s->dockingReady.set(true);
  cacheDockingOptions(sid, {edge, f, m});
  s->syncPending_ = false;
  if (!m || fromCache) {
    storePeerOption(*calls, sid, "remote-menubar-edge", edgeName(edge));
    storePeerOption(*calls, sid, "remote-menubar-frac", formatStoredDouble(f));
  }
}

// ---- the handle's drag ----------------------------------------------------------------------

void ToolbarDocking::loadDragBounds() {
  std::optional<double> read[2];
  const char* keys[2] = {"remote-menubar-drag-left", "remote-menubar-drag-right"};
  const char* defaults[2] = {"0.0", "1.0"};
  for (int i = 0; i < 2; ++i) {
    read[i] = parseStoredDouble(localOption(calls_, keys[i]));
    if (!read[i])
      toolbar_core::fire(std::string("mainSetLocalOption ") + keys[i], calls_.mainSetLocalOption(keys[i], defaults[i]));
  }
  dragBounds_ = dragBounds(read[0], read[1]);
}

void ToolbarDocking::ensureGrabOffset(ToolbarPoint p, ToolbarSize window) {
  if (grabOffset_) return;
  const ToolbarEdge e = edge.get();
  dragStartSize_ = toolbarSizeForEdge(e, measuredSize.get());
  const auto at = toolbarOffsetForEdge(e, window, *dragStartSize_, fraction.get());
  grabOffset_ = ToolbarPoint{p.x - at.x, p.y - at.y};
  grabAlongEdge_ = isHorizontal(e) ? grabOffset_->x : grabOffset_->y;
}

void ToolbarDocking::dragStart(ToolbarSize window) {
  markDragEpoch();
  if (pointerDown_) ensureGrabOffset(*pointerDown_, window);
  dragging.set(true);
  previewEdge.set(edge.get());
  previewFraction.set(fraction.get());
}

void ToolbarDocking::dragUpdate(ToolbarPoint p, ToolbarSize window) {
  ensureGrabOffset(p, window);
  const ToolbarEdge e = nearestToolbarEdge(p, window, multiEdgeDocking.get(), edge.get(), previewEdge.get());
  previewEdge.set(e);
  const ToolbarSize t = toolbarSizeForEdge(e, dragStartSize_);
  const double along = isHorizontal(e) ? t.width : t.height;
  const double g = std::min(std::max(grabAlongEdge_.value_or(0.0), 0.0), along);
  const double f = isHorizontal(e) ? fractionForAlignedDrag(p.x, g, dragBounds_.lo, window.width, dragBounds_.hi, t.width)
                                   : fractionForAlignedDrag(p.y, g, 0.0, window.height, 1.0, t.height);
  previewFraction.set(f);
}

void ToolbarDocking::dragEnd() {
  const auto pe = previewEdge.get();
  const auto pf = previewFraction.get();
  previewEdge.set(std::nullopt);
  previewFraction.set(std::nullopt);
  dragging.set(false);
  markDragEpoch();
  pointerDown_.reset();
  grabOffset_.reset();
  grabAlongEdge_.reset();
  dragStartSize_.reset();
  syncAfterDragIfNeeded();
  if (!pe || !pf) return;
  const bool multi = multiEdgeDocking.get();
  edge.set(*pe);
  fraction.set(*pf);
  cacheDockingOptions(sessionId_, {*pe, *pf, multi});
  storePeerOption(calls_, sessionId_, "remote-menubar-edge", edgeName(*pe));
  storePeerOption(calls_, sessionId_, "remote-menubar-frac", formatStoredDouble(*pf));
  if (!multi) storePeerOption(calls_, sessionId_, "remote-menubar-drag-x", formatStoredDouble(*pf));
}

}  // namespace app::models
