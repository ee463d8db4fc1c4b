#include "models/multi_window_manager.h"

#include <algorithm>
#include <utility>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "models/multi_window_helpers.h"

namespace app::utils {

namespace {

// The core's reads and writes of window management; a failure is logged
// and reads as empty or false.
bool incomingOnly(CoreApi& core) { return coreAnswer("is_incoming_only", core.isIncomingOnly()); }
bool outgoingOnly(CoreApi& core) { return coreAnswer("is_outgoing_only", core.isOutgoingOnly()); }
std::string localUiOption(CoreApi& core, const std::string& key) {
  return coreAnswer("get_local_ui_option", core.getLocalUiOption(key));
}
std::string peerUiOption(CoreApi& core, const std::string& peerId, const std::string& key) {
  return coreAnswer("main_get_peer_ui_option_sync", core.mainGetPeerUiOptionSync(peerId, key));
}
void setPeerUiOption(CoreApi& core, const std::string& peerId, const std::string& key, const std::string& value) {
  coreAnswer("main_set_peer_ui_option_sync", core.mainSetPeerUiOptionSync(peerId, key, value));
}

constexpr double kMinimumVisibleOverlap = 10;
constexpr double kAssumedScreenExtent = 3840;

std::string numberText(std::optional<double> v) { return v ? Json(*v).dump() : "null"; }
std::string boolText(std::optional<bool> v) { return v ? (*v ? "true" : "false") : "null"; }

bool isSessionRecordType(WindowType type) {
  return type == WindowType::RemoteDesktop || type == WindowType::ViewCamera;
}

}  // namespace

// ---- geometry records -------------------------------------------------------------------

std::string LastWindowPosition::toString() const {
  OrderedJson j;
  const auto num = [](std::optional<double> v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  const auto flag = [](std::optional<bool> v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  j["width"] = num(width);
  j["height"] = num(height);
  j["offsetWidth"] = num(offsetWidth);
  j["offsetHeight"] = num(offsetHeight);
  j["isMaximized"] = flag(isMaximized);
  j["isFullscreen"] = flag(isFullscreen);
  return j.dump();
}

std::optional<LastWindowPosition> LastWindowPosition::loadFromString(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto fail = [&](const std::string& error) -> std::optional<LastWindowPosition> {
    debugPrint("Failed to load LastWindowPosition \"" + text + "\" " + error);
    return std::nullopt;
  };
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("FormatException: not a JSON text");
  if (!j.is_object()) return fail("TypeError: not a map");
  LastWindowPosition p;
  const auto real = [&](const char* key, std::optional<double>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_float()) return false;
    out = it->get<double>();
    return true;
  };
  const auto flag = [&](const char* key, std::optional<bool>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!real("width", p.width)) return fail("TypeError: \"width\" is not a double");
  if (!real("height", p.height)) return fail("TypeError: \"height\" is not a double");
  if (!real("offsetWidth", p.offsetWidth)) return fail("TypeError: \"offsetWidth\" is not a double");
  if (!real("offsetHeight", p.offsetHeight)) return fail("TypeError: \"offsetHeight\" is not a double");
  if (!flag("isMaximized", p.isMaximized)) return fail("TypeError: \"isMaximized\" is not a bool");
  if (!flag("isFullscreen", p.isFullscreen)) return fail("TypeError: \"isFullscreen\" is not a bool");
  return p;
}

RestoredSize adjustRestoreMainWindowSize(std::optional<double> width, std::optional<double> height) {
  const auto pick = [](std::optional<double> v, double fallback) {
    if (!v || *v < 1 || *v > kMaxRestoredSize) return fallback;
    return *v;
  };
  return {pick(width, kDefaultWindowWidth), pick(height, kDefaultWindowHeight)};
}

std::optional<std::pair<double, double>> adjustRestoreMainWindowOffset(std::optional<double> left,
                                                                       std::optional<double> top, double width,
                                                                       double height,
                                                                       const std::vector<ScreenInfo>& screens) {
  if (!left || !top) return std::nullopt;
  if (!screens.empty()) {
    for (const ScreenInfo& s : screens) {
      const FrameRect& v = s.visibleFrame;
      const double w = std::min(*left + width, v.left + v.width) - std::max(*left, v.left);
      const double h = std::min(*top + height, v.top + v.height) - std::max(*top, v.top);
      if (w >= kMinimumVisibleOverlap && h >= kMinimumVisibleOverlap) return std::make_pair(*left, *top);
    }
    return std::nullopt;
  }
  if (*left + kMinimumVisibleOverlap > kAssumedScreenExtent || *top + kMinimumVisibleOverlap > kAssumedScreenExtent ||
      *left + width - kMinimumVisibleOverlap < 0 || *top < 0)
    return std::nullopt;
  return std::make_pair(*left, *top);
}

// ---- geometry -------------------------------------------------------------------------------------

std::string NorValisMultiWindowManager::windowFramePrefix() {
  if (incomingOnly(core_)) return "wm_incoming_";
  if (outgoingOnly(core_)) return "wm_outgoing_";
  return "wm_";
}

bool NorValisMultiWindowManager::isFullscreen() const { return state_ && state_->fullscreen().get(); }

Task<void> NorValisMultiWindowManager::restoreWindowPosition(WindowType type, std::optional<std::int64_t> windowId,
                                                             std::optional<std::string> peerId,
                                                             std::optional<int> display) {
  if (!coreAnswer("main_get_env", core_.mainGetEnv("DISABLE_NORVALIS_RESTORE_WINDOW_POSITION")).empty())
    co_return;
  const bool main = type == WindowType::Main;
  if (!main && !windowId) {
    debugPrint("Error: windowId cannot be null when saving positions for sub window");
    co_return;
  }
  const std::string key = windowFrameKey(type);
  std::string text;
  bool peerRecord = false;
  if (isSessionRecordType(type) && windowId && peerId) {
    text = peerUiOption(core_, *peerId, key);
    peerRecord = !text.empty();
  }
  if (!peerRecord) text = localUiOption(core_, key);
  std::optional<LastWindowPosition> pos = LastWindowPosition::loadFromString(text);
  if (!pos) {
    debugPrint("No window position saved, trying to center the window.");
    if (main) platform_.center(0);
    co_return;
  }
  if (isSessionRecordType(type)) {
    // Windows of one type open in a cascade; a window of display d of a
    // peer sits d steps further.
    const auto step = [&](double n) {
      if (pos->offsetWidth) *pos->offsetWidth += kNewWindowOffset * n;
      if (pos->offsetHeight) *pos->offsetHeight += kNewWindowOffset * n;
    };
    if (!peerRecord && windowId) step(static_cast<double>(*windowId));
    if (display) step(*display);
  }
  const RestoredSize size = adjustRestoreMainWindowSize(pos->width, pos->height);
  const auto offset =
      adjustRestoreMainWindowOffset(pos->offsetWidth, pos->offsetHeight, size.width, size.height, platform_.screens());
  const bool maximized = pos->isMaximized.value_or(false);
  const bool fullscreen = pos->isFullscreen.value_or(false);
  debugPrint("restore lpos: " + numberText(size.width) + "/" + numberText(size.height) + ", offset:" +
             (offset ? numberText(offset->first) : "null") + "/" + (offset ? numberText(offset->second) : "null") +
             ", isMaximized: " + boolText(maximized) + ", isFullscreen: " + boolText(fullscreen));

  const auto alive = alive_;
  if (!main) {
    const std::int64_t id = *windowId;
    const auto applyFrame = [&] {
      if (offset) {
        platform_.setFrame(id, FrameRect{offset->first, offset->second, size.width, size.height});
      } else {
        platform_.center(id);
      }
    };
    applyFrame();
    if (fullscreen) {
      (void)co_await delay(sched_, kReapplyWindowStateDelay);
      if (!*alive) co_return;
      if (currentWindowId_ && *currentWindowId_ == id && state_) {
        state_->setFullscreen(true);
      } else {
        (void)co_await platform_.invoke(id, "set_fullscreen", Json("true"));
      }
    } else if (maximized) {
      // Asked before the window shows, it maps maximised, without a first
      // frame at the restored size; asked again once it is shown.
      platform_.maximize(id);
      (void)co_await delay(sched_, kReapplyWindowStateDelay);
      if (!*alive) co_return;
      platform_.maximize(id);
    }
    co_return;
  }

  const bool incomingOnly = utils::incomingOnly(core_);
  const bool outgoingOnly = utils::outgoingOnly(core_);
  const auto applyPosition = [&] {
    if (offset) {
      platform_.move(0, offset->first, offset->second);
    } else {
      platform_.center(0);
    }
  };
  if (maximized) {
    applyPosition();
    if (!incomingOnly && !outgoingOnly) platform_.maximize(0);
  } else if (!incomingOnly || outgoingOnly) {
    // Size, then place: one frame when both are known.
    if (offset) {
      platform_.setFrame(0, FrameRect{offset->first, offset->second, size.width, size.height});
    } else {
      platform_.resize(0, size.width, size.height);
      platform_.center(0);
    }
  } else {
    applyPosition();
  }
}

LastWindowPosition NorValisMultiWindowManager::preFrame(WindowType type, bool isMaximized, bool isFullscreen) {
  // A maximised or full-screen window keeps the frame it had before.
  LastWindowPosition p;
  p.isMaximized = isMaximized;
  p.isFullscreen = isFullscreen;
  if (auto stored = LastWindowPosition::loadFromString(localUiOption(core_, windowFrameKey(type)))) {
    if (stored->offsetWidth && stored->offsetHeight) {
      p.offsetWidth = stored->offsetWidth;
      p.offsetHeight = stored->offsetHeight;
    }
    if (stored->width && stored->height) {
      p.width = stored->width;
      p.height = stored->height;
    }
  }
  return p;
}

Task<void> NorValisMultiWindowManager::saveWindowPosition(WindowType type, std::optional<std::int64_t> windowId,
                                                          bool flush) {
  const bool main = type == WindowType::Main;
  if (!main && !windowId) {
    debugPrint("Error: windowId cannot be null when saving positions for sub window");
    co_return;
  }
  const bool fullscreen = isFullscreen();
  LastWindowPosition record;
  if (!main) {
    const bool maximized = platform_.isMaximized(*windowId);
    if (fullscreen || maximized) {
      record = preFrame(type, maximized, fullscreen);
    } else {
      auto frame = platform_.frame(*windowId);
      if (!frame) {
        debugPrint("Failed to get frame of window " + std::to_string(*windowId) + ", it may be hidden");
        co_return;
      }
      record = LastWindowPosition{frame->width, frame->height, frame->left, frame->top, maximized, fullscreen};
    }
  } else {
    const bool maximized = incomingOnly(core_) ? false : platform_.isMaximized(0);
    if (fullscreen || maximized) {
      record = preFrame(type, maximized, fullscreen);
    } else {
      auto frame = platform_.frame(0);
      if (!frame) {
        debugPrint("Failed to get frame of the main window, it may be hidden");
        co_return;
      }
      record = LastWindowPosition{frame->width, frame->height, frame->left, frame->top, maximized, fullscreen};
    }
  }

  const bool changed = !lastWindowPosition_ || *lastWindowPosition_ != record;
  if (!changed && !pendingSave_) co_return;
  lastWindowPosition_ = record;
  if (flush) {
    saveTimer_.cancel();
    pendingSave_.reset();
    // This call's own record: another window's save may run meanwhile.
    (void)co_await saveWindowPositionActual(type, windowId, record);
    co_return;
  }
  if (!changed) co_return;
  pendingSave_ = PendingSave{type, windowId};
  const std::weak_ptr<bool> alive = alive_;
  saveTimer_ = Timer(sched_, sched_.schedule(kSaveWindowDebounce, [this, alive] {
    if (!stillAlive(alive) || !pendingSave_ || !lastWindowPosition_) return;
    const PendingSave due = *pendingSave_;
    pendingSave_.reset();
    saveWindowPositionActual(due.type, due.windowId, *lastWindowPosition_).detachLogged();
  }));
}

Task<void> NorValisMultiWindowManager::saveWindowPositionActual(WindowType type, std::optional<std::int64_t> windowId,
                                                                LastWindowPosition record) {
  debugPrint("Saving frame: " + (windowId ? std::to_string(*windowId) : std::string("null")) + ": " +
             numberText(record.width) + "/" + numberText(record.height) + ", offset:" +
             numberText(record.offsetWidth) + "/" + numberText(record.offsetHeight) +
             ", isMaximized:" + boolText(record.isMaximized) + ", isFullscreen:" + boolText(record.isFullscreen));
  const auto alive = alive_;
  auto stored = co_await core_.setLocalUiOption(windowFrameKey(type), record.toString());
  if (!*alive) co_return;
  if (!stored) debugPrint("Failed to save the window position: " + stored.error());
  if (isSessionRecordType(type) && windowId)
    (void)co_await saveSessionWindowPosition(type, *windowId, record.isMaximized.value_or(false),
                                       record.isFullscreen.value_or(false), record);
}

Task<void> NorValisMultiWindowManager::saveSessionWindowPosition(WindowType type, std::int64_t windowId,
                                                                 bool isMaximized, bool isFullscreen,
                                                                 LastWindowPosition record) {
  const auto alive = alive_;
  auto answer = co_await platform_.invoke(windowId, "get_remote_list", Json(nullptr));
  if (!*alive || !answer || !*answer || !(*answer)->is_string()) co_return;
  const std::string key = windowFrameKey(type);
  for (const std::string& peerId : split((*answer)->get<std::string>(), ',')) {
    if (peerId.empty()) continue;
    if (!isMaximized && !isFullscreen) {
      setPeerUiOption(core_, peerId, key, record.toString());
      continue;
    }
    LastWindowPosition merged = record;
    if (auto stored = LastWindowPosition::loadFromString(peerUiOption(core_, peerId, key))) {
      if (stored->width) merged.width = stored->width;
      if (stored->height) merged.height = stored->height;
      if (stored->offsetWidth) merged.offsetWidth = stored->offsetWidth;
      if (stored->offsetHeight) merged.offsetHeight = stored->offsetHeight;
    }
    merged.isMaximized = isMaximized;
    merged.isFullscreen = isFullscreen;
    setPeerUiOption(core_, peerId, key, merged.toString());
  }
}

}  // namespace app::utils
