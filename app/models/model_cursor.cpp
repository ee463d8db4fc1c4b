// The remote cursor: the peer's pointer position, the shown display's
// origin, the current shape with its caches and platform cursors, and who
// controls the pointer.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <cmath>

#include "common/debug_print.h"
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

void CursorModel::showKey(const std::string& cursorId) {
  const std::string key = keyOf(cursorId);
  if (manager_ && image_ && !cachedKeys_.count(key)) {
    manager_->registerCursor(key, *image_);
    cachedKeys_.insert(key);
    registeredIds_.insert(cursorId);
  }
  if (lastShownKey_ && *lastShownKey_ != key) switchedAwayIds_.insert(lastShownKey_->substr(lastShownKey_->rfind('_') + 1));
  switchedAwayIds_.erase(cursorId);
  lastShownKey_ = key;
}

bool CursorModel::updateCurrentFromCache() {
  auto data = cacheMap_.find(id_);
  auto img = images_.find(id_);
  if (data == cacheMap_.end() && img == images_.end()) return false;
  if (data != cacheMap_.end()) {
    cache_ = data->second;
    hotx_ = data->second.hotx;
    hoty_ = data->second.hoty;
    if (img == images_.end()) {
      auto decoded = decodeCursorImage(data->second);
      if (!decoded) return false;
      img = images_.emplace(id_, decoded).first;
    }
  } else {
    hotx_ = img->second->hotx;
    hoty_ = img->second->hoty;
  }
  image_ = img->second;
  showKey(id_);
  notifyListeners();
  return true;
}

void CursorModel::updateCursorId() {
  if (!updateCurrentFromCache()) fetchCursor(id_).detach();
}

Task<void> CursorModel::fetchCursor(std::string cursorId) {
  auto p = parent_.lock();
  if (!p || fetchingIds_.count(cursorId) || unavailableId_ == cursorId) co_return;
  fetchingIds_.insert(cursorId);
  const std::int64_t generation = generation_;
  auto shape = co_await p->env().core->sessionGetCursorShape(p->sessionId(), cursorId);
  if (generation != generation_) co_return;  // cleared meanwhile: the answer belongs to an old session
  fetchingIds_.erase(cursorId);
  if (!shape || !shape->has_value()) {
    unavailableId_ = cursorId;
    debugPrint("cursor " + cursorId + " is not available");
    co_return;
  }
  CursorData d;
  d.peerId = peerId;
  d.id = cursorId;
  d.hotx = (*shape)->hotx;
  d.hoty = (*shape)->hoty;
  d.width = (*shape)->width;
  d.height = (*shape)->height;
  d.rgba = (*shape)->rgba;
  (void)co_await updateCursorData(std::move(d));
}

void CursorModel::cacheData(CursorData data) {
  const std::string id = data.id;
  if (!cacheMap_.count(id)) cacheOrder_.push_back(id);
  cacheMap_[id] = std::move(data);
  // The oldest cursors beyond the limit go, except the current one.
  while (cacheOrder_.size() > kMaxCachedCursors) {
    auto victim = std::find_if(cacheOrder_.begin(), cacheOrder_.end(), [&](const std::string& v) { return v != id_; });
    if (victim == cacheOrder_.end()) break;
    const std::string old = *victim;
    cacheOrder_.erase(victim);
    cacheMap_.erase(old);
    images_.erase(old);
    const std::string key = keyOf(old);
    if (cachedKeys_.erase(key) && manager_) manager_->deleteCursor(key);
    registeredIds_.erase(old);
    switchedAwayIds_.erase(old);
  }
}

Task<void> CursorModel::updateCursorData(CursorData data) {
  auto p = parent_.lock();
  if (!p) co_return;
  CursorImagePtr img = decodeCursorImage(data);
  if (!img) co_return;
  const std::string id = data.id;
  const double hx = data.hotx, hy = data.hoty;
  cacheData(std::move(data));
  images_[id] = img;
  if (id != id_) co_return;
  cache_ = cacheMap_[id];
  image_ = img;
  hotx_ = hx;
  hoty_ = hy;
  showKey(id);
  notifyListeners();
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
      if (auto* in = p->inputModel()) in->moveMouse(x, y).detach();
    }
  }
  if (p) p->canvasModel().resetOffset();
  notifyListeners();
}

void CursorModel::disposeImages() { images_.clear(); }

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
  fetchingIds_.clear();
  unavailableId_.reset();
  ++generation_;
}

}  // namespace app::models
