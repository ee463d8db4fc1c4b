#include "models/common.h"

#include <glib.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "models/core_api.h"
#include "models/common/debug_print.h"

namespace app {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Keys that are on only when "Y", whatever their prefix.
bool is_yes_only_key(std::string_view key) {
  return starts_with(key, "allow-") || key == "stop-service" || key == "direct-server" ||
         key == "force-always-relay";
}

// "enable-" keys stored explicitly as "Y"/"N": those whose default is
// decided by the server in use, and LAN discovery, whose default is "N", so
// that an empty value (the default again) would never turn it on.
bool is_explicit_enable_key(std::string_view key) {
  return key == "enable-udp-punch" || key == "enable-ipv6-punch" || key == "enable-webrtc" ||
         key == "enable-lan-discovery";
}

std::string lower(const std::string& s) {
  gchar* l = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
  std::string out(l);
  g_free(l);
  return out;
}

}  // namespace

bool option2bool(std::string_view key, std::string_view value) {
  if (starts_with(key, "enable-")) return value != "N";
  if (is_yes_only_key(key)) return value == "Y";
  return value != "N";
}

std::string bool2option(std::string_view key, bool value, bool customClient) {
  const std::string defaultYes = customClient ? "Y" : "";
  const std::string defaultNo = customClient ? "N" : "";
  if (starts_with(key, "enable-") && !is_explicit_enable_key(key)) return value ? defaultYes : "N";
  if (is_yes_only_key(key)) return value ? "Y" : defaultNo;
  return value ? "Y" : "N";
}

namespace {

std::string value_or_empty(const Result<std::string>& r, const std::string& what) {
  if (r) return *r;
  debugPrint("Failed to read " + what + ": " + r.error());
  return {};
}

}  // namespace

std::string localeWithoutCodeset(std::string_view name) { return std::string(name.substr(0, name.find_first_of(".@"))); }

const std::string& localeName() {
  // Every language the user names, in their order ("xx:de:C" from
  // LANGUAGE=xx:de): the core shows the first it has texts for.
  static const std::string name = [] {
    std::string out;
    const char* const* names = g_get_language_names();
    for (std::size_t i = 0; names && names[i]; ++i) {
      const std::string one = localeWithoutCodeset(names[i]);
      if (one.empty() || (":" + out + ":").find(":" + one + ":") != std::string::npos) continue;
      out += (out.empty() ? "" : ":") + one;
    }
    return out.empty() ? std::string("C") : out;
  }();
  return name;
}

std::string translate(const TranslationLookup& lookup, const std::string& text) {
  if (starts_with(text, "Failed to") && text.find(": ") != std::string::npos) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
      const auto at = text.find(": ", from);
      if (!out.empty() || from > 0) out += ": ";
      out += translate(lookup, text.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 2;
    }
    return out;
  }
  if (!lookup) return text;
  return lookup(text, localeName());
}

bool mainGetBoolOptionSync(CoreApi& core, const std::string& key) {
  return option2bool(key, value_or_empty(core.mainGetOptionSync(key), "option " + key));
}

bool mainGetLocalBoolOptionSync(CoreApi& core, const std::string& key) {
  return option2bool(key, value_or_empty(core.mainGetLocalOption(key), "local option " + key));
}

bool mainGetPeerBoolOptionSync(CoreApi& core, const std::string& peerId, const std::string& key) {
  return option2bool(key, value_or_empty(core.mainGetPeerOptionSync(peerId, key), "peer option " + key));
}

// ---- blocking -----------------------------------------------------------------------

Task<bool> canBeBlocked(CoreApi& core) {
  const std::weak_ptr<void> alive = core.lifetime();
  const auto byPermissions = co_await core.mainGetCommon("is-remote-modify-enabled-by-control-permissions");
  if (byPermissions) {
    if (*byPermissions == "true") co_return false;
    if (*byPermissions == "false") co_return true;
  }
  if (alive.expired()) co_return false;
  const auto mode = co_await core.mainGetOption("access-mode");
  const std::string accessMode = mode ? *mode : std::string();
  if (accessMode == "view") co_return true;
  if (accessMode == "full") co_return false;
  if (alive.expired()) co_return false;
  const auto allow = co_await core.mainGetOption("allow-remote-config-modification");
  co_return !option2bool("allow-remote-config-modification", allow ? *allow : std::string());
}

std::function<bool()> LatestCheck::start() {
  const std::uint64_t mine = ++*latest_;
  return [latest = latest_, mine] { return *latest == mine; };
}

Task<void> shouldBeBlocked(CoreApi& core, Scheduler& sched, std::shared_ptr<Observable<bool>> flag,
                           BlockCheck check, std::function<bool()> current) {
  // The calls' owner may go while this waits: nothing is asked after that.
  const std::weak_ptr<void> alive = core.lifetime();
  // The time of the entry: the check's calls below may take longer than the
  // whole window on a loaded machine, and a movement that led the pointer in
  // is no older for that.
  const std::int64_t time = sched.unix_ms();
  const auto set = [&](bool blocked) {
    if (!current || current()) flag->set(blocked);
  };
  if (check) {
    const auto may = co_await check();
    if (!may || !*may) {
      set(false);
      co_return;
    }
  }
  if (alive.expired()) co_return;
  const auto asked = co_await core.mainCheckMouseTime();
  if (!asked) {
    // Without a fresh answer the kept time may be stale: do not block on it.
    set(false);
    co_return;
  }
  (void)co_await delay(sched, kRemoteMouseBlockWindow);
  if (alive.expired()) co_return;
  const auto mouseTime = co_await core.mainGetMouseTime();
  if (!mouseTime) {
    set(false);
    co_return;
  }
  const double diff = static_cast<double>(time) - *mouseTime;
  // A later remote movement gives a negative difference, which blocks too.
  set(!std::isnan(diff) && diff < static_cast<double>(kRemoteMouseBlockWindow.count()));
}

// ---- timers and sessions ----------------------------------------------------------------

Timer periodic_immediate(Scheduler& sched, Millis period, std::function<Task<void>()> callback) {
  auto run = std::make_shared<std::function<Task<void>()>>(std::move(callback));
  // Only the ticks hold the callback: cancelling the timer (its owner going
  // before the loop's next turn) drops the first run with them, which would
  // otherwise call into the owner that is gone.
  sched.schedule(Millis(0), [first = std::weak_ptr<std::function<Task<void>()>>(run)] {
    if (auto f = first.lock()) (*f)().detachLogged();
  });
  return Timer(sched, sched.schedule(period, [run] { (*run)().detachLogged(); }, /*repeat=*/true));
}

Task<void> sessionRefreshVideo(CoreApi& core, std::string id, int currentDisplay, int displayCount) {
  if (currentDisplay == -1) {
    const std::weak_ptr<void> alive = core.lifetime();
    for (int display = 0; display < displayCount && !alive.expired(); ++display) {
      const auto done = co_await core.sessionRefresh(id, static_cast<std::uint64_t>(display));
      if (!done) debugPrint("Failed to refresh display " + std::to_string(display) + ": " + done.error());
    }
    co_return;
  }
  const auto done = co_await core.sessionRefresh(id, static_cast<std::uint64_t>(currentDisplay));
  if (!done) debugPrint("Failed to refresh display " + std::to_string(currentDisplay) + ": " + done.error());
}

std::string getDesktopTabLabel(CoreApi& core, const std::string& peerId, const std::string& alias) {
  // A peer on another server is dialled as "ID@server?key=KEY": its tab
  // names the ID, not the server and its key.
  const std::string label = alias.empty() ? peerId.substr(0, peerId.find('@')) : alias;
  const auto failed = [&](const std::string& error) {
    debugPrint("Failed to get hostname:" + error);
    return label;
  };
  const auto record = core.mainGetPeerSync(peerId);
  if (!record) return failed(record.error());
  const auto peer = nlohmann::json::parse(*record, nullptr, /*allow_exceptions=*/false);
  if (peer.is_discarded()) return failed("the peer record is not JSON");
  if (!peer.is_object()) return failed("the peer record is not an object");
  const auto info = peer.find("info");
  if (info == peer.end() || !info->is_object()) return failed("the peer record has no info");
  const auto host = info->find("hostname");
  if (host == info->end() || !host->is_string()) return failed("the peer record has no host name");
  const std::string hostname = host->get<std::string>();
  if (hostname.empty()) return label;
  if (lower(label).find(lower(hostname)) != std::string::npos) return label;
  return label + "@" + hostname;
}

// ---- the ID field -----------------------------------------------------------------------------

std::string formatID(std::string_view id) {
  std::string compact;
  compact.reserve(id.size());
  const char* p = id.data();
  const char* end = id.data() + id.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // Not UTF-8: leave the text as it was.
      return std::string(id);
    }
    const char* next = g_utf8_next_char(p);
    if (!g_unichar_isspace(c) && c != 0xFEFF) compact.append(p, next);
    p = next;
  }
  std::string marker;
  if (compact.size() >= 2) {
    const std::string_view tail(compact.data() + compact.size() - 2, 2);
    if (tail == "\\r" || tail == "/r") {
      marker = std::string(tail);
      compact.resize(compact.size() - 2);
    }
  }
  if (compact.empty()) return std::string(id);
  for (const char c : compact) {
    if (c < '0' || c > '9') return std::string(id);
  }
  if (compact.size() <= 3) return compact + marker;
  std::string out;
  const std::size_t first = compact.size() % 3 == 0 ? 3 : compact.size() % 3;
  out.append(compact, 0, first);
  for (std::size_t i = first; i < compact.size(); i += 3) {
    out.push_back(' ');
    out.append(compact, i, 3);
  }
  return out + marker;
}

TextEditingValue IDTextInputFormatter::formatEditUpdate(const TextEditingValue& oldValue,
                                                        const TextEditingValue& newValue) {
  if (newValue.text.empty()) return newValue;
  if (newValue.text == oldValue.text) return newValue;
  const std::string formatted = formatID(newValue.text);
  const auto length = [](const std::string& s) {
    return static_cast<int>(g_utf8_strlen(s.c_str(), static_cast<gssize>(s.size())));
  };
  const int formattedLength = length(formatted);
  int caret = newValue.selection.extent + (formattedLength - length(newValue.text));
  // A caret outside the text (the field's own offsets were off) goes to its
  // nearest end.
  if (caret < 0) caret = 0;
  if (caret > formattedLength) caret = formattedLength;
  TextEditingValue out;
  out.text = formatted;
  out.selection = TextSelection{caret, caret};
  out.composing = newValue.composing;
  return out;
}

// ---- keep-awake -------------------------------------------------------------------------------

void WakelockManager::enable(const void* key) {
  if (!mainGetLocalBoolOptionSync(core_, "keep-awake-during-outgoing-sessions")) return;
  enabledKeys_.insert(key);
  if (!keepAwakeActive_) {
    keepAwakeActive_ = true;
    if (keepAwake_) keepAwake_(true);
  }
}

void WakelockManager::disable(const void* key) {
  enabledKeys_.erase(key);
  if (enabledKeys_.empty() && keepAwakeActive_) {
    keepAwakeActive_ = false;
    if (keepAwake_) keepAwake_(false);
  }
}

}  // namespace app
