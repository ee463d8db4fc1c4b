#include "models/toolbar_menus.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "models/common/debug_print.h"
#include "models/wayland_keyboard_prompt.h"

namespace app::models {

bool toolbarMenusAllowed(const std::map<std::string, bool>& perms, const char* key) {
  auto it = perms.find(key);
  return it == perms.end() || it->second;
}

namespace {

std::optional<long long> parseWhole(const std::string& t) {
  if (t.empty()) return std::nullopt;
  long long v = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') ++b;
  auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e) return std::nullopt;
  return v;
}

}  // namespace

// ---- image quality ----

std::vector<TRadioMenu> toolbarImageQuality(const std::string& groupValue,
                                            std::function<void(const std::string&)> onChanged,
                                            std::function<void()> openCustomDialog, ShortcutActions* actions) {
  std::vector<TRadioMenu> out;
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"Good image quality", "best", "image_quality_best"},
      {"Balanced", "balanced", "image_quality_balanced"},
      {"Optimize reaction time", "low", "image_quality_low"}};
  for (const auto& [label, value, id] : rows) {
    TRadioMenu e;
    e.label = label;
    e.value = value;
    e.groupValue = groupValue;
    e.onChanged = onChanged;
    e.actionId = std::string(id);
    out.push_back(std::move(e));
  }
  TRadioMenu custom;
  custom.label = "Custom";
  custom.value = "custom";
  custom.groupValue = groupValue;
  if (onChanged) {
    custom.onChanged = [onChanged, openCustomDialog](const std::string& v) {
      onChanged(v);
      if (openCustomDialog) openCustomDialog();
    };
  }
  out.push_back(std::move(custom));
  registerRadioMenuShortcuts(actions, out, {"image_quality_best", "image_quality_balanced", "image_quality_low"});
  return out;
}

// ---- codec ----

std::optional<CodecFlags> parseAlternativeCodecs(const std::string& text) {
  try {
    const auto j = Json::parse(text);
    if (!j.is_object()) throw std::runtime_error("not an object");
    CodecFlags f;
    const auto flag = [&](const char* k, bool& into) {
      auto it = j.find(k);
      if (it == j.end()) return;
      if (!it->is_boolean()) throw std::runtime_error(std::string(k) + " is not a boolean");
      into = it->get<bool>();
    };
    flag("vp8", f.vp8);
    flag("av1", f.av1);
    flag("h264", f.h264);
    flag("h265", f.h265);
    return f;
  } catch (const std::exception& e) {
    debugPrint(std::string("Show Codec Preference err=") + e.what());
    return std::nullopt;
  }
}

std::vector<TRadioMenu> toolbarCodec(const std::optional<CodecFlags>& flags, const std::string& groupValue,
                                     const std::string& codecFormat,
                                     std::function<void(const std::string&)> onChanged, ShortcutActions* actions) {
  std::vector<TRadioMenu> out;
  if (flags && (flags->vp8 || flags->av1 || flags->h264 || flags->h265)) {
    const auto add = [&](std::string label, const char* value) {
      TRadioMenu e;
      e.label = std::move(label);
      e.value = value;
      e.groupValue = groupValue;
      e.onChanged = onChanged;
      e.actionId = std::string("codec_") + value;
      out.push_back(std::move(e));
    };
    std::string autoLabel = "Auto";
    if (groupValue == "auto" && !codecFormat.empty()) autoLabel += " (" + codecFormat + ")";
    add(autoLabel, "auto");
    if (flags->vp8) add("VP8", "vp8");
    add("VP9", "vp9");
    if (flags->av1) add("AV1", "av1");
    if (flags->h264) add("H264", "h264");
    if (flags->h265) add("H265", "h265");
  }
  registerRadioMenuShortcuts(actions, out, {"codec_auto", "codec_vp8", "codec_vp9", "codec_av1", "codec_h264",
                                            "codec_h265"});
  return out;
}

void setCodecPreference(const toolbar_core::Session& s, const std::string& value) {
  s.calls.sessionPeerOption(s.sessionId, "codec-preference", value).then([s](const Status& r) {
    coreAnswer({"Toolbar", "sessionPeerOption codec-preference"}, r);
    if (!r.ok() || s.alive.expired()) return;
    toolbar_core::fire("sessionChangePreferCodec", s.calls.sessionChangePreferCodec(s.sessionId));
  });
}

// ---- scroll style ----

ScrollStyleSection scrollStyleSection(const std::string& viewStyle, const std::string& scrollStyle, int thickness,
                                      bool exceedsView, std::function<void(const std::string&)> onChanged) {
  ScrollStyleSection s;
  s.visible = viewStyle == "original" || viewStyle == "custom";
  s.thickness = thickness;
  if (!s.visible) return s;
  const std::pair<const char*, const char*> rows[] = {
      {"ScrollAuto", "scrollauto"}, {"Scrollbar", "scrollbar"}, {"ScrollEdge", "scrolledge"}};
  for (const auto& [label, value] : rows) {
    TRadioMenu e;
    e.label = label;
    e.value = value;
    e.groupValue = scrollStyle;
    if (exceedsView) e.onChanged = onChanged;
    // Edge scrolling keeps the menu open to set its thickness.
    e.closeOnActivate = std::string(value) != "scrolledge" && scrollStyle != "scrolledge";
    s.entries.push_back(std::move(e));
  }
  s.showThickness = scrollStyle == "scrolledge";
  return s;
}

int edgeThicknessFromSlider(double value) {
  if (!std::isfinite(value)) return 100;
  const long v = std::lround(value);
  return static_cast<int>(std::clamp<long>(v, 20, 150));
}

// ---- cursor ----

std::vector<TToggleMenu> toolbarCursor(const CursorFacts& f, const CursorActions& a, const toolbar_core::Session& core,
                                       ShortcutActions* actions) {
  std::vector<TToggleMenu> out;
  const auto opt = [&](const char* n) { return toolbar_core::toggleOn(core.calls, core.sessionId, n); };
  const auto toggle = [core](const std::string& n, std::function<void(bool)> then) {
    toolbar_core::toggleOption(core, n, std::move(then));
  };
  const auto set = [](const std::function<void(bool)>& fn, bool v) {
    if (fn) fn(v);
  };
  const bool notAndroid = f.platform != "Android";
  const bool drawable = notAndroid && !f.cursorEmbedded && !f.waylandPeer;
  bool lock = f.showRemoteCursorLock;
  if (drawable) {
    if (f.currentDisplay == -1 || f.multiUiSession) {
      lock = false;
      set(a.setLock, false);
    }
  }
  const bool follows = drawable && versionCmp(f.version, "1.2.4") >= 0 && f.displayCount > 1 &&
                       f.currentDisplay != -1 && !f.multiUiSession;
  bool shownNow = f.showRemoteCursor;
  std::optional<TToggleMenu> followEntry, windowEntry;
  if (follows) {
    const bool follow = opt("follow-remote-cursor");
    const bool shown = opt("show-remote-cursor");
    lock = follow;
    set(a.setLock, follow);
    if (follow && !shown) {
      shownNow = true;
      toggle("show-remote-cursor", a.setShowRemoteCursor);
    }
    followEntry = TToggleMenu{"Follow remote cursor", follow,
                              [toggle, a, shown](bool) {
                                toggle("follow-remote-cursor", [toggle, a, shown](bool v) {
                                  if (a.setLock) a.setLock(v);
                                  if (!shown) toggle("show-remote-cursor", a.setShowRemoteCursor);
                                });
                              },
                              std::string("toggle_follow_remote_cursor")};
    windowEntry = TToggleMenu{"Follow remote window focus", opt("follow-remote-window"),
                              [toggle](bool) { toggle("follow-remote-window", nullptr); },
                              std::string("toggle_follow_remote_window")};
  }
  if (drawable) {
    std::function<void(bool)> on;
    if (!f.viewOnly && !lock) {
      on = [toggle, a](bool) { toggle("show-remote-cursor", a.setShowRemoteCursor); };
    }
    out.push_back({"Show remote cursor", shownNow, std::move(on), std::string("toggle_show_remote_cursor")});
  }
  if (followEntry) out.push_back(std::move(*followEntry));
  if (windowEntry) out.push_back(std::move(*windowEntry));
  if (notAndroid && f.viewStyle != "original") {
    out.push_back({"Zoom cursor", f.zoomCursor, [toggle, a](bool) { toggle("zoom-cursor", a.setZoomCursor); },
                   std::string("toggle_zoom_cursor")});
  }
  registerToggleMenuShortcuts(actions, out,
                              {"toggle_show_remote_cursor", "toggle_follow_remote_cursor",
                               "toggle_follow_remote_window", "toggle_zoom_cursor"});
  return out;
}

// ---- privacy mode ----

bool allowDisplaySwitchInPrivacyMode(const std::string& platform, const std::string& version, const std::string& key) {
  if (platform == "Mac OS") return true;
  if (platform == "Windows") {
    return (key == kPrivacyImplMag || key == kPrivacyImplExclude) && versionCmp(version, "1.4.8") >= 0;
  }
  return false;
}

std::optional<std::vector<std::pair<std::string, std::string>>> privacyImplsOf(const Json& additions) {
  if (!additions.is_object()) return std::nullopt;
  auto it = additions.find("supported_privacy_mode_impl");
  if (it == additions.end() || !it->is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : *it) {
    if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string()) {
      out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
  }
  return out;
}

bool privacyTurnOnAllowed(const PrivacyFacts& f, const std::string& key) {
  if (allowDisplaySwitchInPrivacyMode(f.platform, f.version, key)) return true;
  return f.currentDisplay == 0 && !f.multiUiSession;
}

std::vector<TToggleMenu> toolbarPrivacyMode(const PrivacyFacts& f, const PrivacyActions& a,
                                          const toolbar_core::Session& core) {
  const bool permitted = toolbarMenusAllowed(f.permissions, "privacy_mode");
  const bool on = !f.state.empty();
  if (!permitted && !on) return {};
  const auto displayAllowed = [f, refused = a.refused](const std::string& key, bool v) {
    if (!v || privacyTurnOnAllowed(f, key)) return true;
    if (refused) refused();
    return false;
  };
  const auto mark = [m = a.markToggleTime] {
    if (m) m();
  };
  const auto defaultEntry = [&](std::function<void()> toggleAction, const std::string& key) {
    TToggleMenu e{"Privacy mode", on, nullptr, std::nullopt};
    if (!f.viewOnly && (permitted || on)) {
      e.onChanged = [displayAllowed, toggleAction, key](bool v) {
        if (displayAllowed(key, v) && toggleAction) toggleAction();
      };
    }
    return e;
  };
  if (!f.impls) {
    return {defaultEntry(
        [mark, core] {
          toolbar_core::fire("sessionToggleOption", core.calls.sessionToggleOption(core.sessionId, "privacy-mode"));
          mark();
        },
        kPrivacyImplMag)};
  }
  const auto& list = *f.impls;
  if (list.empty()) return {};
  if (list.size() == 1) {
    const std::string key = list[0].first;
    return {defaultEntry(
        [mark, core, key, on] {
          toolbar_core::fire("sessionTogglePrivacyMode", core.calls.sessionTogglePrivacyMode(core.sessionId, key, !on));
          mark();
        },
        key)};
  }
  std::vector<TToggleMenu> out;
  for (const auto& [key, label] : list) {
    if (!permitted && key != f.state) continue;
    const bool active = f.state == key;
    TToggleMenu e{label, active, nullptr, std::nullopt};
    if (!f.viewOnly && (permitted || active)) {
      // `key` is captured by name: clang before 16 refuses a structured binding.
      e.onChanged = [displayAllowed, mark, core, key = key, permitted](bool v) {
        if (v && !permitted) return;
        if (!displayAllowed(key, v)) return;
        mark();
        toolbar_core::fire("sessionTogglePrivacyMode", core.calls.sessionTogglePrivacyMode(core.sessionId, key, v));
      };
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---- virtual displays ----

bool showVirtualDisplayMenu(const VirtualDisplayFacts& f) {
  return f.platform == "Windows" && f.installed && (f.iddImpl == "norvalis_idd" || f.iddImpl == "amyuni_idd");
}

std::vector<VirtualDisplayEntry> virtualDisplayEntries(const VirtualDisplayFacts& f) {
  using K = VirtualDisplayEntry::Kind;
  std::vector<VirtualDisplayEntry> out;
  if (!showVirtualDisplayMenu(f)) return out;
  const bool free = !f.privacyOn;
  if (f.iddImpl == "norvalis_idd") {
    for (std::int32_t n = 1; n <= 4; ++n) {
      const bool plugged = std::find(f.plugged.begin(), f.plugged.end(), n) != f.plugged.end();
      out.push_back({K::check, "Virtual display " + std::to_string(n), plugged, free, n, !plugged});
    }
    out.push_back({K::divider, "", false, true, 0, false});
    out.push_back({K::plugOutAll, "Plug out all", false, free, -1, false});
    return out;
  }
  const std::int64_t c = f.amyuniCount;
  out.push_back({K::minus, "-", false, free && c != 0, 0, false});
  out.push_back({K::count, std::to_string(c), false, false, 0, false});
  out.push_back({K::plus, "+", false, free && c != 4, 0, true});
  out.push_back({K::divider, "", false, true, 0, false});
  out.push_back({K::plugOutAll, "Plug out all", false, free && c != 0, -1, false});
  return out;
}

// ---- keyboard menu ----

std::vector<TRadioMenu> inputSourceEntries(const std::string& json, const std::string& current, bool viewOnly,
                                           std::function<void(const std::string&)> onChanged) {
  std::vector<TRadioMenu> out;
  if (json.empty()) return out;
  try {
    const auto j = Json::parse(json);
    if (!j.is_array()) throw std::runtime_error("not a list");
    for (const auto& p : j) {
      if (!p.is_array() || p.size() < 2 || !p[0].is_string() || !p[1].is_string()) {
        throw std::runtime_error("not a pair of texts");
      }
      TRadioMenu e;
      e.value = p[0].get<std::string>();
      e.label = p[1].get<std::string>();
      e.groupValue = current;
      if (!viewOnly) e.onChanged = onChanged;
      out.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    debugPrint("Failed to decode " + json + ", " + e.what());
    return {};
  }
  if (out.size() < 2) return {};
  return out;
}

TToggleMenu viewModeToggle(const std::string& version, bool keyboard, bool viewOnly,
                           std::function<void(bool)> onChanged) {
  TToggleMenu e{"View Mode", viewOnly, nullptr, std::nullopt};
  if (versionCmp(version, "1.2.0") >= 0 && keyboard) e.onChanged = std::move(onChanged);
  return e;
}

std::optional<TToggleMenu> showMyCursorToggle(const std::string& platform, bool value,
                                              std::function<void(bool)> onChanged) {
  if (platform != "Windows" && platform != "Mac OS" && platform != "Linux") return std::nullopt;
  return TToggleMenu{"Show my cursor", value, std::move(onChanged), std::nullopt};
}

// ---- chat ----

std::optional<VoiceCallStatus> voiceCallStatusAfter(const std::string& event) {
  if (event == "on_voice_call_waiting") return VoiceCallStatus::waitingForResponse;
  if (event == "on_voice_call_started") return VoiceCallStatus::connected;
  if (event == "on_voice_call_closed") return VoiceCallStatus::notStarted;
  // A call the peer offers is the host's to take: the connection manager
  // follows it on its client's card, the controlling side keeps its status.
  return std::nullopt;
}

namespace {
template <class T>
std::map<std::string, std::unique_ptr<Observable<T>>>& perSession() {
  static std::map<std::string, std::unique_ptr<Observable<T>>> m;
  return m;
}
template <class T>
Observable<T>& sessionObservable(const std::string& sessionId, T initial) {
  auto& slot = perSession<T>()[sessionId];
  if (!slot) slot = std::make_unique<Observable<T>>(initial);
  return *slot;
}
}  // namespace

Observable<VoiceCallStatus>& voiceCallStatus(const std::string& sessionId) {
  return sessionObservable(sessionId, VoiceCallStatus::notStarted);
}

void noteVoiceCallEvent(const std::string& sessionId, const std::string& event) {
  if (auto s = voiceCallStatusAfter(event)) voiceCallStatus(sessionId).set(*s);
}

Observable<int>& savedTrackpadSpeed(const std::string& sessionId) { return sessionObservable(sessionId, 0); }

namespace {
std::map<std::string, std::unique_ptr<SessionChatLog>>& chats() {
  static std::map<std::string, std::unique_ptr<SessionChatLog>> m;
  return m;
}
}  // namespace

SessionChatLog& sessionChat(const std::string& sessionId) {
  auto& slot = chats()[sessionId];
  if (!slot) slot = std::make_unique<SessionChatLog>();
  return *slot;
}

void noteToolbarSessionEvent(const std::string& sessionId, const std::string& name, const Json& event) {
  if (name == "chat_client_mode") {
    auto it = event.is_object() ? event.find("text") : event.end();
    if (it != event.end() && it->is_string()) sessionChat(sessionId).add({false, it->get<std::string>()});
    return;
  }
  noteVoiceCallEvent(sessionId, name);
}

bool mobileBackIsRightButton(const std::string& peerVersion) { return versionCmp(peerVersion, "1.3.8") < 0; }

void receiveSessionChat(const ChatArrival& a) {
  if (a.showChat) a.showChat();
  bool elsewhere = false;
  int index = -1;
  if (a.tabs) {
    const auto& st = a.tabs->state();
    for (std::size_t i = 0; i < st.tabs.size(); ++i) {
      if (st.tabs[i].key != a.peerId) continue;
      index = static_cast<int>(i);
      elsewhere = index != st.selected;
      break;
    }
  }
  if (a.minimized) {
    if (a.bringToFront) a.bringToFront();
    if (elsewhere) a.tabs->jumpTo(index);
    return;
  }
  if (elsewhere && a.states) {
    if (auto* n = shared_state::UnreadChatCountState.tryFind(*a.states, a.peerId)) n->set(n->get() + 1);
  }
}

void forgetToolbarSession(const std::string& sessionId) {
  perSession<VoiceCallStatus>().erase(sessionId);
  perSession<int>().erase(sessionId);
  chats().erase(sessionId);
}

// ---- clipboard keystrokes ----

namespace {
// The sending step takes what it uses as parameters, kept in its own frame:
// a lambda's captures would go with the lambda while the step waits for the
// clipboard.
Task<void> typeClipboardText(std::function<Task<std::optional<std::string>>()> read, std::shared_ptr<CoreApi> core,
                             std::string sessionId) {
  if (!read) co_return;
  auto text = co_await read();
  if (!text || !*text || (*text)->empty()) co_return;
  auto sent = co_await core->sessionInputString(sessionId, **text);
  if (!sent) debugPrint("[Toolbar] sessionInputString failed: " + sent.error());
}
}  // namespace

void sendClipboardKeystrokes(std::shared_ptr<CoreApi> core, const ClipboardKeystrokes& k) {
  const bool consent = coreAnswer({"Toolbar", "mainGetPeerOptionSync"},
                                  core->mainGetPeerOptionSync(k.peerId, kAllowWaylandKeyboardOption)) == "Y";
  std::function<Task<void>()> step = [read = k.readClipboard, core, sid = k.connectionId] {
    return typeClipboardText(read, core, sid);
  };
  if (!shouldShowWaylandKeyboardPrompt(consent, k.connectionId, k.linuxWaylandPeer)) {
    step().detachLogged();
    return;
  }
  if (k.askConsent) k.askConsent(std::move(step));
}

Task<void> resetWaylandKeyboardChoice(std::shared_ptr<CoreApi> core, WaylandChoiceReset r) {
  bool ok = true;
  auto w = co_await core->mainSetPeerOption(r.peerId, kAllowWaylandKeyboardOption, r.offValue);
  if (!w) {
    debugPrint("Failed to clear persisted Wayland keyboard permission: " + w.error());
    ok = false;
  }
  clearWaylandKeyboardPromptSuppressedForConnection(r.connectionId);
  if (r.toast) r.toast(ok ? "Successful" : "Failed");
}

// ---- custom image quality dialog ----

CustomImageQualitySetup customImageQualitySetup(const CustomImageQualityFacts& f) {
  CustomImageQualitySetup s;
  const bool relayedPublic = f.publicServer && !f.direct;
  s.hideFps = relayedPublic || versionCmp(f.version, "1.2.0") < 0;
  s.hideMoreQuality = relayedPublic || versionCmp(f.version, "1.2.2") < 0;
  if (f.stored && !f.stored->empty()) s.quality = (*f.stored)[0];
  if (s.quality < 10 || s.quality > s.maxQuality()) s.quality = 50;
  if (f.customFps) {
    double v = 0;
    const std::string& t = *f.customFps;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size() && std::isfinite(v)) {
      s.fps = static_cast<int>(v);
    }
  }
  if (s.fps < 5 || s.fps > 120) s.fps = 30;
  return s;
}

Task<void> CustomImageQualitySender::setCustomValues(std::optional<double> quality, std::optional<double> fps) {
  debugPrint("setCustomValues quality:" + (quality ? std::to_string(*quality) : std::string("null")) +
             ", fps:" + (fps ? std::to_string(*fps) : std::string("null")));
  const auto whole = [](double v) { return static_cast<std::int32_t>(std::trunc(v)); };
  if (quality) {
    qualitySent_ = true;
    (void)co_await sendQuality(whole(*quality));
  }
  if (fps) {
    fpsSent_ = true;
    (void)co_await sendFps(whole(*fps));
  }
  if (!qualitySent_) {
    qualitySent_ = true;
    (void)co_await sendQuality(setup_.quality);
  }
  if (!setup_.hideFps && !fpsSent_) {
    fpsSent_ = true;
    (void)co_await sendFps(setup_.fps);
  }
}

Task<void> CustomImageQualitySender::sendQuality(std::int32_t quality) {
  auto sent = co_await core_->sessionSetCustomImageQuality(sessionId_, quality);
  coreAnswer({"Toolbar", "sessionSetCustomImageQuality"}, std::move(sent));
}

Task<void> CustomImageQualitySender::sendFps(std::int32_t fps) {
  auto sent = co_await core_->sessionSetCustomFps(sessionId_, fps);
  coreAnswer({"Toolbar", "sessionSetCustomFps"}, std::move(sent));
}

// ---- trackpad speed dialog ----

std::optional<int> validateTrackpadSpeed(const std::string& text) {
  auto v = parseWhole(text);
  if (!v || *v < kMinTrackpadSpeed || *v > kMaxTrackpadSpeed) return std::nullopt;
  return static_cast<int>(*v);
}

Task<void> TrackpadSpeedDialogModel::submit(std::optional<std::string> text) {
  if (saving_) co_return;
  if (text) text_ = *text;
  const auto speed = validateTrackpadSpeed(text_);
  if (!speed) {
    if (hooks_.toastError) {
      hooks_.toastError("Invalid format", std::to_string(kMinTrackpadSpeed) + "-" + std::to_string(kMaxTrackpadSpeed));
    }
    co_return;
  }
  saving_ = true;
  if (hooks_.savingChanged) hooks_.savingChanged(true);
  if (*speed != initial_) {
    std::weak_ptr<bool> alive = alive_;
    const std::string sid = sessionId_;
    auto r = co_await core_->sessionSetTrackpadSpeed(sid, *speed);
    // The session's input takes the new speed at once.
    if (r) savedTrackpadSpeed(sid).set(*speed);
    if (alive.expired()) co_return;
    if (!r) {
      debugPrint("Failed to save trackpad speed: " + r.error());
      if (hooks_.toastError) hooks_.toastError("Failed", "");
      saving_ = false;
      if (hooks_.savingChanged) hooks_.savingChanged(false);
      co_return;
    }
  }
  if (hooks_.close) hooks_.close();
}

// ---- keyboard layout type ----

Observable<std::string>& KBLayoutType() {
  static Observable<std::string> value{std::string()};
  return value;
}

bool isKBLayoutTypeChosen(const std::string& value) {
  return std::find(std::begin(kKBLayoutTypes), std::end(kKBLayoutTypes), value) != std::end(kKBLayoutTypes);
}

std::string getLocalPlatformForKBLayoutType(const std::string& peerPlatform) {
  return peerPlatform == "Mac OS" ? "Linux" : "";
}

namespace {
void readKBLayoutType(CoreApi& core) {
  KBLayoutType().set(coreAnswer({"", "getLocalKbLayoutType"}, core.getLocalKbLayoutType()));
}
}  // namespace

std::optional<std::string> kbLayoutTypeChooserNeeded(CoreApi& core, const std::string& peerPlatform) {
  const std::string local = getLocalPlatformForKBLayoutType(peerPlatform);
  if (local.empty()) return std::nullopt;
  readKBLayoutType(core);
  if (isKBLayoutTypeChosen(KBLayoutType().get())) return std::nullopt;
  return local;
}

Task<bool> pickKBLayoutType(CoreApi& core, std::optional<std::string> value) {
  if (!value) co_return false;
  const std::weak_ptr<void> alive = core.lifetime();
  auto stored = co_await core.setLocalKbLayoutType(*value);
  coreAnswer({"", "setLocalKbLayoutType"}, std::move(stored));
  if (alive.expired()) co_return false;
  // What the core kept is what the chooser marks, also when the store did
  // not take.
  readKBLayoutType(core);
  co_return KBLayoutType().get() == *value;
}

}  // namespace app::models
