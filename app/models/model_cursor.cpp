// The remote cursor: the peer's pointer position, the shown display's
// origin, the current shape with its caches and platform cursors, and who
// controls the pointer.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <cmath>

#include "models/common/debug_print.h"
#include "models/model.h"

namespace app::models {

namespace {

std::atomic<std::int64_t> gCursorInstances{0};

// Bigger shapes are refused: no cursor is that large, and the size is the
// peer's to choose.
constexpr std::int32_t kMaxCursorSide = 1024;

}  // namespace

CursorImagePtr decodeCursorImage(const CursorData& d) {
  if (d.width <= 0 || d.height <= 0 || d.width > kMaxCursorSide || d.height > kMaxCursorSide ||
      d.rgba.size() != static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 4) {
    debugPrint("cursor " + d.id + ": " + std::to_string(d.rgba.size()) + " bytes do not make a " +
               std::to_string(d.width) + "x" + std::to_string(d.height) + " image, dropped");
    return nullptr;
  }
  auto img = std::make_shared<CursorImage>();
  img->id = d.id;
  img->width = d.width;
  img->height = d.height;
  img->hotx = d.hotx;
  img->hoty = d.hoty;
  img->rgba = d.rgba;
  return img;
}

CursorModel::CursorModel(std::weak_ptr<FFI> parent)
    : parent_(std::move(parent)), instanceNumber_(++gCursorInstances) {
  auto p = parent_.lock();
  lastPeerMouse_ = (p ? p->env().sched->monotonic_ms() : 0) - 3000 * 1000;
}

bool CursorModel::isPeerControlProtected() const {
  auto p = parent_.lock();
  return p && p->env().sched->monotonic_ms() - lastPeerMouse_ < 1000;
}

void CursorModel::setId(const std::string& id) {
  if (id != id_) unavailableId_.reset();
  id_ = id;
}

bool CursorModel::isConnIn2Secs() {
  auto p = parent_.lock();
  const std::int64_t now = p ? p->env().sched->monotonic_ms() : 0;
  if (!firstUpdateMouseTime_) {
    firstUpdateMouseTime_ = now;
    return true;
  }
  return (now - *firstUpdateMouseTime_) / 1000 <= 1;
}

Task<void> CursorModel::updateCursorPosition(const Json& event, const std::string& peerId) {
  auto p = parent_.lock();
  if (!p) co_return;
  auto real = [&](const char* key) {
    const std::string t = jsonText(event, key).value_or("");
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0') throw std::invalid_argument(std::string("cursor_position: bad ") + key + " '" + t + "'");
    return v;
  };
  const double x = real("x"), y = real("y");
  if (!isConnIn2Secs()) {
    gotMouseControl_ = false;
    lastPeerMouse_ = p->env().sched->monotonic_ms();
  }
  x_ = x;
  y_ = y;
  if (p->env().states) shared_state::RemoteCursorMovedState.trySet(*p->env().states, peerId, true);
  notifyListeners();
}

std::string CursorModel::keyOf(const std::string& cursorId) const {
  return peerId + "_" + std::to_string(instanceNumber_) + "_" + cursorId;
}

bool CursorModel::showsRemoteCursor() const {
  auto p = parent_.lock();
  if (!p || !p->env().states) return false;
  auto* o = shared_state::ShowRemoteCursorState.tryFind(*p->env().states, peerId);
  return o && o->get();
}

std::vector<std::string> CursorModel::imageIds() const {
  std::vector<std::string> out;
  for (const auto& [id, img] : images_) out.push_back(id);
  return out;
}

std::shared_ptr<const CursorData> CursorModel::cursorData(const std::string& cursorId) const {
  auto it = cacheMap_.find(cursorId);
  return it == cacheMap_.end() ? nullptr : it->second;
}

const CursorImagePtr& CursorModel::image() {
  const bool imageCached =
      std::any_of(images_.begin(), images_.end(), [&](const auto& e) { return e.first == id_; });
  if (!imageCached && cacheMap_.count(id_)) restorePixels(id_).detachLogged("restoring cursor " + id_);
  return image_;
}

// The current cursor as a system cursor: registered once per id; a cursor
// whose pixels are gone before that is fetched again and the last shown one
// stays meanwhile.
void CursorModel::showKey(CursorDataPtr data) {
  const std::string key = keyOf(data->id);
  if (!cachedKeys_.count(key) && manager_) {
    if (!data->hasPixels()) {
      restorePixels(data->id).detachLogged("restoring cursor " + data->id);
      return;
    }
    auto img = decodeCursorImage(*data);
    if (!img) return;
    manager_->registerCursor(key, *img);
    cachedKeys_.insert(key);
    // The system cursor holds the picture now: once this cursor is left it
    // needs no pixels of its own.
    registeredIds_.insert(data->id);
    std::erase(switchedAwayIds_, data->id);
  }
  lastShownKey_ = key;
}

bool CursorModel::updateCurData() {
  const CursorDataPtr prev = cache_;
  auto d = cacheMap_.find(id_);
  const bool haveData = d != cacheMap_.end();
  // Neither cached nor known to be missing: the previous cursor stays shown
  // while the new one is obtained.
  if (haveData) {
    cache_ = d->second;
  } else if (unavailableId_ == id_) {
    cache_.reset();
  }
  if (prev && prev != cache_) switchedAway(prev);
  auto img = std::find_if(images_.begin(), images_.end(), [&](const auto& e) { return e.first == id_; });
  const bool haveImage = img != images_.end();
  if (haveImage) {
    auto entry = std::move(*img);
    images_.erase(img);
    image_ = entry.second;
    hotx_ = image_->hotx;
    hoty_ = image_->hoty;
    images_.push_back(std::move(entry));
  } else if (unavailableId_ == id_) {
    image_.reset();
  }
  evictImages();
  if (cache_ && haveData) showKey(cache_);
  try {
    notifyListeners();
  } catch (const std::exception& e) {
    debugPrint("WARNING: updateCursorId " + id_ + ", without notifyListeners(). " + e.what());
  }
  return haveData || haveImage;
}

void CursorModel::evictImages() {
  const std::size_t limit = showsRemoteCursor() ? kMaxImages : 1;
  if (images_.size() <= limit) return;
  std::size_t n = images_.size() - limit;
  // The current cursor's images stay, even above the limit.
  for (auto it = images_.begin(); it != images_.end() && n > 0;) {
    if (it->first != id_ && it->second != image_) {
      it = images_.erase(it);
      --n;
    } else {
      ++it;
    }
  }
}

void CursorModel::switchedAway(const CursorDataPtr& data) {
  const std::string id = data->id;
  // Data replaced by a newer image of the same cursor, or forgotten, is held
  // by no one: nothing to keep or release.
  auto entry = cacheMap_.find(id);
  if (entry == cacheMap_.end() || entry->second != data) return;
  std::erase(switchedAwayIds_, id);
  if (registeredIds_.count(id)) {
    data->releasePixels();
    return;
  }
  switchedAwayIds_.push_back(id);
  while (switchedAwayIds_.size() > kMaxSwitchedAway) {
    const std::string old = switchedAwayIds_.front();
    switchedAwayIds_.erase(switchedAwayIds_.begin());
    if (old == id_) continue;
    if (auto it = cacheMap_.find(old); it != cacheMap_.end()) it->second->releasePixels();
  }
}

void CursorModel::markUnavailable(std::int64_t generation, const std::string& cursorId) {
  if (generation != generation_ || cursorId != id_) return;
  unavailableId_ = cursorId;
  updateCurData();
}

void CursorModel::updateCursorId() {
  if (!updateCurData()) restorePixels(id_).detachLogged("restoring cursor " + id_);
}

Task<void> CursorModel::restorePixels(std::string cursorId) {
  if (cursorId != id_ || unavailableId_ == cursorId || fetchingIds_.count(cursorId)) co_return;
  auto p = parent_.lock();
  if (!p) co_return;
  fetchingIds_.insert(cursorId);
  // The id leaves the set however the fetch ends, also when its reply is
  // dropped (the frame goes before `p`, which keeps this model alive).
  struct Fetching {
    std::set<std::string>& ids;
    std::string id;
    ~Fetching() { ids.erase(id); }
  } fetching{fetchingIds_, cursorId};
  const std::int64_t generation = generation_;
  auto shape = co_await p->env().core->sessionGetCursorShape(p->sessionId(), cursorId);
  if (!shape) {
    markUnavailable(generation, cursorId);
    debugPrint("Failed to fetch cursor " + cursorId + ": " + shape.error());
    co_return;
  }
  if (generation != generation_) co_return;  // cleared meanwhile: the answer belongs to an old session
  if (!shape->has_value()) {
    markUnavailable(generation, cursorId);
    debugPrint("Cursor " + cursorId + " is not kept by the core");
    co_return;
  }
  CursorData d;
  d.peerId = peerId;
  d.id = cursorId;
  d.hotx = (*shape)->hotx;
  d.hoty = (*shape)->hoty;
  d.width = (*shape)->width;
  d.height = (*shape)->height;
  d.rgba = std::move((*shape)->rgba);
  auto stored = co_await updateCursorData(std::move(d));
  if (!stored) {
    markUnavailable(generation, cursorId);
    debugPrint("Failed to fetch cursor " + cursorId + ": " + stored.error());
  }
}

void CursorModel::forget(const std::string& cursorId) {
  cacheMap_.erase(cursorId);
  std::erase(cacheOrder_, cursorId);
  std::erase_if(images_, [&](const auto& e) { return e.first == cursorId; });
  const std::string key = keyOf(cursorId);
  if (cachedKeys_.erase(key) && manager_) manager_->deleteCursor(key);
  if (lastShownKey_ == key) lastShownKey_.reset();
  registeredIds_.erase(cursorId);
  std::erase(switchedAwayIds_, cursorId);
}

void CursorModel::storeData(CursorDataPtr data) {
  const std::string id = data->id;
  std::erase(cacheOrder_, id);
  cacheOrder_.push_back(id);
  cacheMap_[id] = std::move(data);
  auto bytes = [this] {
    std::size_t n = 0;
    for (const auto& [_, d] : cacheMap_) n += static_cast<std::size_t>(d->width) * static_cast<std::size_t>(d->height) * 4;
    return n;
  };
  while (cacheMap_.size() > kMaxKnownCursors || bytes() > kMaxKnownCursorBytes) {
    auto victim = std::find_if(cacheOrder_.begin(), cacheOrder_.end(),
                               [&](const std::string& v) { return v != id_ && v != id; });
    if (victim == cacheOrder_.end()) break;
    forget(std::string(*victim));
  }
}

Task<void> CursorModel::updateCursorData(CursorData data) {
  const std::int64_t generation = generation_;
  const std::string id = data.id;
  if (unavailableId_ == id) unavailableId_.reset();
  CursorImagePtr img = decodeCursorImage(data);
  if (!img) {
    markUnavailable(generation, id);
    co_return;
  }
  storeData(std::make_shared<CursorData>(std::move(data)));
  auto old = std::find_if(images_.begin(), images_.end(), [&](const auto& e) { return e.first == id; });
  if (old != images_.end()) {
    if (old->second == image_) image_ = img;
    images_.erase(old);
  }
  images_.emplace_back(id, img);
  updateCurData();
  if (id != id_) {
    if (auto d = cacheMap_.find(id); d != cacheMap_.end()) switchedAway(d->second);
  }
}

void CursorModel::moveLocal() {
  double cx = 0, cy = 0, scale = 1;
  if (auto p = parent_.lock()) {
    cx = p->canvasModel().x();
    cy = p->canvasModel().y();
    scale = p->canvasModel().scale();
  }
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  x_ = (0 - cx) / scale + displayOriginX_;
  y_ = (0 - cy) / scale + displayOriginY_;
  notifyListeners();
}

void CursorModel::updateDisplayOrigin(double x, double y, bool updateCursorPos) {
  displayOriginX_ = x;
  displayOriginY_ = y;
  auto p = parent_.lock();
  if (updateCursorPos) {
    x_ = x + 1;
    y_ = y + 1;
    if (p) {
      if (auto* in = p->inputModel()) in->moveMouse(x, y).detachLogged();
    }
  }
  if (p) p->canvasModel().resetOffset();
  notifyListeners();
}

void CursorModel::disposeImages() { images_.clear(); }

// Fetches still running end without effect (the generation moved on) and
// leave `fetchingIds_` as they end.
void CursorModel::clear() {
  x_ = -10000.0;
  image_.reset();
  firstUpdateMouseTime_.reset();
  gotMouseControl_ = true;
  disposeImages();
  const auto keys = cachedKeys_;
  for (const auto& key : keys) {
    debugPrint("deleting cursor with key " + key);
    if (manager_) manager_->deleteCursor(key);
  }
  cachedKeys_.clear();
  lastShownKey_.reset();
  cache_.reset();
  cacheMap_.clear();
  cacheOrder_.clear();
  registeredIds_.clear();
  switchedAwayIds_.clear();
  unavailableId_.reset();
  ++generation_;
}

double desktopCursorScale(const DesktopCursorScaleInput& in) {
  const bool original = in.viewStyle == kViewStyleOriginal;
  const bool zoom = in.zoomCursor && !original;
  const double dpr = in.devicePixelRatio > 0 ? in.devicePixelRatio : 1.0;
  if (!in.zoomCursor && in.platform == "Mac OS" && (in.viewStyle == kViewStyleAdaptive || in.viewStyle == kViewStyleCustom)) {
    return 1.0;
  }
  if (in.platform == "Linux" && in.currentDisplay == -1) {
    const double d = in.pointerDisplayScale > 0 ? in.pointerDisplayScale : 1.0;
    return zoom ? in.canvasScale / d : 1.0 / d / dpr;
  }
  const auto forDisplay = [&](double v) {
    if (in.currentDisplay == -1 || !in.firstShownScale) return v;
    const double ds = std::max(*in.firstShownScale, 1.0);
    if (in.platform == "Mac OS") return v * ds;
    if (in.platform == "Linux") return v / ds;
    return v;
  };
  return zoom ? forDisplay(in.canvasScale) : forDisplay(1.0) / dpr;
}

CursorScaling limitCursorScale(std::int32_t width, std::int32_t height, double requested, double current) {
  constexpr double kMaxSide = 512, kMinSide = 12;
  CursorScaling out;
  const double longer = std::max(width, height);
  if (!(longer > 0)) return out;
  const bool valid = std::isfinite(requested) && requested > 0;
  double s = valid ? std::min(requested, kMaxSide / longer) : current;
  out.rejected = !valid || s != requested;
  if (s != 1.0) s = std::max(s, kMinSide / longer);
  out.scale = s;
  out.width = static_cast<std::int32_t>(std::ceil(width * s));
  out.height = static_cast<std::int32_t>(std::ceil(height * s));
  return out;
}

std::vector<std::uint8_t> boxResizePremultiplied(const std::uint8_t* src, std::int32_t width, std::int32_t height,
                                                 std::int32_t stride, std::int32_t toWidth, std::int32_t toHeight) {
  std::vector<std::uint8_t> out;
  if (!src || width <= 0 || height <= 0 || toWidth <= 0 || toHeight <= 0 || stride < width * 4) return out;
  out.assign(static_cast<std::size_t>(toWidth) * toHeight * 4, 0);
  const auto edge = [](std::int32_t i, std::int32_t from, std::int32_t to) {
    return static_cast<std::int32_t>(static_cast<double>(from) / to * i);
  };
  for (std::int32_t y = 0; y < toHeight; ++y) {
    const std::int32_t y0 = edge(y, height, toHeight), y1 = std::max(edge(y + 1, height, toHeight), y0 + 1);
    for (std::int32_t x = 0; x < toWidth; ++x) {
      const std::int32_t x0 = edge(x, width, toWidth), x1 = std::max(edge(x + 1, width, toWidth), x0 + 1);
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::int32_t sy = y0; sy < std::min(y1, height); ++sy) {
        const std::uint8_t* row = src + static_cast<std::size_t>(sy) * stride;
        for (std::int32_t sx = x0; sx < std::min(x1, width); ++sx) {
          for (int c = 0; c < 4; ++c) sum[c] += row[sx * 4 + c];
        }
      }
      const std::uint32_t n = static_cast<std::uint32_t>((std::min(y1, height) - y0) * (std::min(x1, width) - x0));
      std::uint8_t* px = &out[(static_cast<std::size_t>(y) * toWidth + x) * 4];
      for (int c = 0; c < 4; ++c) px[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace app::models
