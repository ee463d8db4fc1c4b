#include "models/settings_model.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "models/common.h"
#include "models/common/debug_print.h"

namespace app::models {

namespace {

// The icon font here has the filled glyphs and a few outlined ones: where an
// outlined twin exists it marks the entry that is not selected, elsewhere
// both states show the same glyph and only the colours differ.
constexpr SettingsTabInfo kTabs[] = {
    {SettingsTabKey::general, "General", "settings", "settings"},
    {SettingsTabKey::safety, "Security", "lock_outline", "lock"},
    {SettingsTabKey::network, "Network", "link", "link"},
    {SettingsTabKey::display, "Display", "desktop_windows", "desktop_windows"},
    {SettingsTabKey::account, "Account", "person_outline", "person"},
    {SettingsTabKey::printer, "Printer", "print", "print"},
    {SettingsTabKey::about, "About", "info_outline", "info"},
};

}  // namespace

bool fullMatch(const char* pattern, std::string_view text) {
  static_assert(sizeof(PCRE2_UCHAR) == 1);
  int err = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED | PCRE2_ENDANCHORED,
                    &err, &offset, nullptr),
      &pcre2_code_free);
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr) >= 0;
}

std::vector<SettingsTabKey> computeSettingsTabKeys(const MainBuildFlags& f, CoreApi* core) {
  const auto buildinSet = [core](const char* key) { return core && settingsBuildinOption(*core, key) == "Y"; };
  std::vector<SettingsTabKey> keys;
  if (!buildinSet("hide-general-settings")) keys.push_back(SettingsTabKey::general);
  if (!f.outgoingOnly && !f.disableSettings && !buildinSet("hide-security-settings"))
    keys.push_back(SettingsTabKey::safety);
  if (!f.disableSettings && !buildinSet("hide-network-settings")) keys.push_back(SettingsTabKey::network);
  if (!f.incomingOnly) keys.push_back(SettingsTabKey::display);
  if (!f.disableAccount) keys.push_back(SettingsTabKey::account);
  keys.push_back(SettingsTabKey::about);
  return keys;
}

const SettingsTabInfo& settingsTabInfo(SettingsTabKey key) {
  for (const auto& t : kTabs)
    if (t.key == key) return t;
  return kTabs[0];
}

std::size_t settingsTabIndex(const std::vector<SettingsTabKey>& keys, SettingsTabKey key) {
  auto it = std::find(keys.begin(), keys.end(), key);
  return it == keys.end() ? 0 : static_cast<std::size_t>(it - keys.begin());
}

bool settingsFlag(const char* what, Result<bool> flag) { return coreAnswer({"settings", what}, std::move(flag)); }

bool optionFixed(CoreApi& core, const std::string& key) {
  return settingsFlag("main_is_option_fixed", core.mainIsOptionFixed(key));
}

std::string settingsBuildinOption(CoreApi& core, const std::string& key) {
  return coreAnswer({"settings", "main_get_buildin_option"}, core.mainGetBuildinOption(key));
}

std::size_t maxEncryptLen(CoreApi& core) {
  // The core's own limit when it cannot be asked.
  const auto len = core.mainMaxEncryptLen();
  return len ? static_cast<std::size_t>(*len) : 128;
}

std::string unlockPin(CoreApi& core) {
  auto pin = core.mainGetUnlockPin();
  return pin ? *pin : std::string();
}

std::string setUnlockPin(CoreApi& core, const std::string& pin) {
  auto answer = core.mainSetUnlockPin(pin);
  return answer ? *answer : answer.error();
}

Task<void> mainSetLocalBoolOption(CoreApi& calls, std::string key, bool value) {
  const Result<bool> custom = calls.isCustomClient();
  const auto stored = co_await calls.mainSetLocalOption(key, bool2option(key, value, custom && *custom));
  if (!stored) debugPrint("Failed to set local option " + key + ": " + stored.error());
}

// ---- the switch row ------------------------------------------------------------------

OptionCheckBoxModel::OptionCheckBoxModel(CoreApi& calls, OptionCheckBoxSpec spec)
    : calls_(calls), spec_(std::move(spec)) {
  // The fixed check is asked even when a getter reads the value.
  const bool fixed = optionFixed(calls_, spec_.key);
  if (spec_.fakeValue) {
    shown_ = *spec_.fakeValue;
    interactive_ = false;
  } else {
    shown_ = read() != spec_.reverse;
    interactive_ = spec_.enabled && !fixed;
  }
}

bool OptionCheckBoxModel::read() const {
  if (spec_.optGetter) return spec_.optGetter();
  return spec_.isServer ? mainGetBoolOptionSync(calls_, spec_.key)
                        : mainGetLocalBoolOptionSync(calls_, spec_.key);
}

Task<bool> OptionCheckBoxModel::change(bool value) {
  if (!interactive_) co_return shown_;
  const std::weak_ptr<bool> alive = alive_;
  const bool stored = spec_.reverse ? !value : value;
  Status done = vexo_common::Ok();
  if (spec_.optSetter) {
    done = co_await spec_.optSetter(spec_.key, stored);
  } else if (spec_.isServer) {
    done = co_await mainSetBoolOption(calls_, spec_.key, stored);
  } else {
    done = co_await mainSetLocalBoolOption(calls_, spec_.key, stored);
  }
  if (alive.expired()) co_return value;
  if (!done) debugPrint("option " + spec_.key + " not stored: " + done.error());
  const bool again = read();
  shown_ = again != spec_.reverse;
  if (onShown) onShown(shown_);
  if (spec_.update) spec_.update(again);
  co_return shown_;
}

// ---- languages ---------------------------------------------------------------------

Result<std::vector<LangEntry>> langEntries(const std::string& json, bool customClient, const std::string& defaultName) {
  const auto list = nlohmann::json::parse(json, nullptr, false);
  if (!list.is_array()) return Err(std::string("the language list is not a list"));
  std::vector<LangEntry> out{{customClient ? "default" : "", defaultName}};
  for (const auto& pair : list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return Err(std::string("a language entry is not a pair of texts"));
    const auto code = pair[0].get<std::string>();
    const auto name = pair[1].get<std::string>();
    auto it = std::find_if(out.begin() + 1, out.end(), [&](const LangEntry& e) { return e.key == code; });
    if (it != out.end()) {
      it->name = name;
    } else {
      out.push_back({code, name});
    }
  }
  return out;
}

std::string currentLangKey(const std::vector<LangEntry>& entries, const std::string& stored) {
  for (const auto& e : entries)
    if (e.key == stored) return stored;
  return entries.empty() ? std::string() : entries.front().key;
}

// ---- Display ------------------------------------------------------------------------

std::vector<std::string> codecChoices(const std::string& hwdecodings) {
  std::vector<std::string> out{"auto", "vp8", "vp9", "av1"};
  const auto j = nlohmann::json::parse(hwdecodings, nullptr, false);
  if (!j.is_object()) {
    debugPrint("failed to parse supported hwdecodings, err=" + std::string(j.is_discarded() ? "not JSON" : "not an object"));
    return out;
  }
  for (const char* codec : {"h264", "h265"}) {
    auto it = j.find(codec);
    if (it != j.end() && it->is_boolean() && it->get<bool>()) out.push_back(codec);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> privacyModeChoices(const std::string& impls) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto j = nlohmann::json::parse(impls, nullptr, false);
  const auto isPair = [](const nlohmann::json& e) {
    return e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string();
  };
  if (!j.is_array() || !std::all_of(j.begin(), j.end(), isPair)) {
    debugPrint("failed to parse supported privacy mode impls, err=" +
               std::string(j.is_discarded() ? "not JSON" : "not a list of pairs of texts"));
    return out;
  }
  if (j.size() < 2) return out;
  for (const auto& e : j) out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return out;
}

const std::vector<DefaultSetting>& otherDefaultSettings() {
  // A session default: the peer may be one that offers privacy mode.
  static const std::vector<DefaultSetting> list = {
      {"View Mode", "view_only"},
      {"show_monitors_tip", "show_monitors_toolbar"},
      {"Collapse toolbar", "collapse_toolbar"},
      {"Show remote cursor", "show_remote_cursor"},
      {"Follow remote cursor", "follow_remote_cursor"},
      {"Follow remote window focus", "follow_remote_window"},
      {"Zoom cursor", "zoom-cursor"},
      {"Show quality monitor", "show_quality_monitor"},
      {"Mute", "disable_audio"},
      {"Enable file copy and paste", "enable-file-copy-paste"},
      {"Disable clipboard", "disable_clipboard"},
      {"Lock after session end", "lock_after_session_end"},
      {"Privacy mode", "privacy_mode"},
      {"True color (4:4:4)", "i444"},
      {"Reverse mouse wheel", "reverse_mouse_wheel"},
      {"swap-left-right-mouse", "swap-left-right-mouse"},
      {"Show displays as individual windows", "displays_as_individual_windows"},
      {"Use all my displays for the remote session", "use_all_my_displays_for_the_remote_session"},
      {"Keep terminal sessions on disconnect", "terminal-persistent"},
      {"Allow terminal apps to copy to clipboard", "allow-terminal-clipboard-write"},
  };
  return list;
}

std::string otherDefaultSettingText(const std::string& key, bool checked, bool customClient) {
  if (checked) return "Y";
  if (key == "enable-file-copy-paste" || key == "allow-terminal-clipboard-write") return "N";
  return customClient ? "N" : "";
}

double numberOr(const std::string& text, double fallback) {
  const std::string t = trimmed(text);
  double v = NAN;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || !std::isfinite(v)) return fallback;
  return v;
}

std::string qualityText(double value) {
  char buf[64];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.1f", value);
  } else {
    std::snprintf(buf, sizeof buf, "%.15g", value);
  }
  return buf;
}

CustomQualityModel::CustomQualityModel(Scheduler& sched, double quality, double fps, bool allowMore,
                                       std::function<void(double)> onQuality, std::function<void(double)> onFps)
    : sched_(sched), onQuality_(std::move(onQuality)), onFps_(std::move(onFps)) {
  const double upper = allowMore ? 2000 : 100;
  quality_ = quality < 10 || quality > upper ? 50 : quality;
  fps_ = fps < 5 || fps > 120 ? 30 : fps;
  more_ = quality_ > 100;
}

void CustomQualityModel::setQuality(double v) {
  quality_ = std::clamp(v, 10.0, maxQuality());
  if (!onQuality_) return;
  qualityTimer_ = Timer(sched_, sched_.schedule(Millis(1000), [this] { onQuality_(quality_); }));
}

void CustomQualityModel::setFps(double v) {
  fps_ = std::clamp(v, 5.0, 120.0);
  if (!onFps_) return;
  fpsTimer_ = Timer(sched_, sched_.schedule(Millis(1000), [this] { onFps_(fps_); }));
}

void CustomQualityModel::setMore(bool on) {
  more_ = on;
  setQuality(!on && quality_ > 100 ? 100 : quality_);
}

// ---- Network --------------------------------------------------------------------------

std::vector<NetworkRow> networkRows(bool hideServer, bool hideProxy, bool hideWebsocket) {
  std::vector<NetworkRow> rows;
  if (!hideServer) rows.push_back(NetworkRow::server);
  if (!hideServer && !hideProxy) rows.push_back(NetworkRow::divider);
  if (!hideProxy) rows.push_back(NetworkRow::proxy);
  if (!hideWebsocket && !rows.empty()) rows.push_back(NetworkRow::divider);
  if (!hideWebsocket) rows.push_back(NetworkRow::websocket);
  return rows;
}

std::string proxyServerToCheck(const std::string& server) {
  const auto at = server.find("://");
  if (at == std::string::npos) return server;
  const std::string rest = server.substr(at + 3);
  return rest.substr(0, rest.find("://"));
}

// ---- relay delay ----------------------------------------------------------------------

bool relayDelayFieldAccepts(std::string_view text) {
  return text.empty() || fullMatch("([0-9]|[1-9][0-9])(\\.[0-9]?)?", text);
}

std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

RelayDelayApply relayDelayApply(std::string_view edited, std::string_view saved, bool webrtcOn, bool fixed) {
  RelayDelayApply a;
  const std::string e = trimmed(edited);
  a.shown = e != trimmed(saved);
  double number = NAN;
  const auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), number);
  const bool zero = ec == std::errc{} && end == e.data() + e.size() && number == 0;
  a.active = webrtcOn && !fixed && !e.ends_with('.') && !zero;
  return a;
}

}  // namespace app::models
