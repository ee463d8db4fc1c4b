#include "ipc/client_requests.h"

#include <boost/asio/io_context.hpp>
#include <thread>

#include "ipc/channel.h"
#include "ipc/ipc_auth.h"
#include "ipc/server.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config/option_store.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"
#include "vexo_common/trim.h"
#include "vexo_common/utf8.h"

namespace ipc {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using cfg::OptionMap;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;

// Requests are built in named variables before they are sent: GCC 12
// destroys braced temporaries inside a co_await expression twice.

namespace {

// A blocking form runs its request on the calling thread, on a loop of its
// own: the root's settings commands reach the session user's server by a
// mark of the calling thread (ALLOW_ROOT_MAIN_IPC), which a request run on
// another thread would not see.
template <class T>
T run_here(Task<T> op) {
  asio::io_context io;
  return vexo_common::async_util::block_on(io, std::move(op));
}

template <class T>
Result<T> run_blocking_result(Task<Result<T>> op) {
  try {
    return run_here(std::move(op));
  } catch (const std::exception& e) {
    return Err(std::string("ipc request failed: ") + e.what());
  }
}

// Sends `request` on a fresh connection to the host server and waits `ms`
// for one answer (none when the frame that came is not a message).
Task<Result<std::optional<Data>>> request_answer(const Data& request, std::uint64_t ms) {
  auto conn = co_await connect(ms, "");
  if (!conn) co_return conn.err();
  if (auto st = co_await conn->send(request); !st) co_return st.err();
  co_return co_await conn->next_timeout(ms);
}

// Whether this process is the host server whose channel the requests below
// reach: its own records are what it would be told, and storing its answer,
// taken a moment earlier, back over them would undo a change a settings
// command made in between.
bool hosts_main_channel() { return host_services() != nullptr; }

// The answer of type M, when the answer is one.
template <class M>
const M* answer_as(const Result<std::optional<Data>>& answer) {
  return answer && *answer ? std::get_if<M>(&**answer) : nullptr;
}

// The trusted-device authentication settings of an options map.
std::array<std::string, 3> auth_settings(const OptionMap& m) {
  std::array<std::string, 3> out;
  const char* keys[] = {"2fa", "enable-trusted-devices", "trusted-device-expiration-days"};
  for (size_t i = 0; i < 3; ++i)
    if (auto it = m.find(keys[i]); it != m.end()) out[i] = it->second;
  return out;
}


// Decodes the code point starting at s[i] (invalid bytes count as one
// replacement character each) and its length.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto q = vexo_common::next_utf8(s.substr(i), vexo_common::Utf8Mode::Lax);
  if (!q.cp) return {0xFFFD, 1};
  return {*q.cp, q.length};
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code points of `s` (trimmed of Unicode white space at both ends) and
// the trimmed text.
std::pair<std::string, size_t> trim_count(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> cps;  // offset, length
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    (void)cp;
    cps.emplace_back(i, len);
    i += len;
  }
  size_t first = 0, last = cps.size();
  while (first < last && unicode_space(decode_at(s, cps[first].first).first)) ++first;
  while (last > first && unicode_space(decode_at(s, cps[last - 1].first).first)) --last;
  if (first == last) return {std::string(), 0};
  const size_t begin = cps[first].first;
  const size_t end = cps[last - 1].first + cps[last - 1].second;
  return {std::string(s.substr(begin, end - begin)), last - first};
}

// Splits "storage\nsalt" and stores both locally.
Status store_synced_password(const std::string& payload) {
  const auto nl = payload.find('\n');
  if (nl == std::string::npos) return Err("Invalid permanent-password-storage-and-salt payload");
  auto r = cfg::Config::set_permanent_password_storage_for_sync(payload.substr(0, nl), payload.substr(nl + 1));
  if (!r) return r.err();
  return {};
}

using Translator = std::function<std::string(std::string_view key)>;

vexo_common::HookSlot<Translator>& TRANSLATOR() {
  static vexo_common::HookSlot<Translator> slot;
  return slot;
}

std::string translate_text(std::string_view key, std::string_view english) {
  const Translator t = TRANSLATOR().get();
  return t ? t(key) : std::string(english);
}

}  // namespace

bool trusted_device_settings_changed(const OptionMap& options) {
  return auth_settings(options) != auth_settings(cfg::Config::get_options());
}

void set_translator(std::function<std::string(std::string_view key)> translate) {
  TRANSLATOR().set(std::move(translate));
}

// ---- single configuration values ----------------------------------------------------

Task<Result<std::optional<std::string>>> get_config_async(std::string name, std::uint64_t ms) {
  const Data request = data::Config{name, std::nullopt};
  auto answer = co_await request_answer(request, ms);
  if (!answer) co_return answer.err();
  if (auto* c = answer_as<data::Config>(answer); c && c->name == name) co_return c->value;
  co_return std::optional<std::string>{};
}

Result<std::optional<std::string>> get_config(const std::string& name) {
  return run_blocking_result(get_config_async(name, kDefaultTimeoutMs));
}

Task<Status> set_config_async(std::string name, std::string value) {
  auto conn = co_await connect(kDefaultTimeoutMs, "");
  if (!conn) co_return conn.err();
  if (auto st = co_await conn->send_config(name, std::move(value)); !st) co_return st;
  // The server takes one connection's messages in turn: its answer to a read
  // of the same item comes once the change is applied, so a caller that
  // reports success (or ends the process) does so after the change is kept.
  const Data read = data::Config{name, std::nullopt};
  if (auto st = co_await conn->send(read); !st) co_return st;
  auto answer = co_await conn->next_timeout(kChangeConfirmTimeoutMs);
  if (!answer || !*answer) co_return Err("The host server did not confirm the change of " + name);
  co_return vexo_common::Ok();
}

Status set_config(const std::string& name, const std::string& value) {
  return run_blocking_result(set_config_async(name, value));
}

// ---- device ID, unlock PIN, options, proxy ---------------------------------------------

std::string get_id() {
  auto id = get_config(std::string(config_item_name(ConfigItem::Id)));
  if (!id || !*id || (*id)->empty()) return cfg::Config::get_id();
  if (auto salt = get_config(std::string(config_item_name(ConfigItem::Salt))); salt && *salt) {
    cfg::Config::set_salt(**salt);
  }
  if (**id != cfg::Config::get_id()) {
    cfg::Config::set_key_confirmed(false);
    cfg::Config::set_id(**id);
  }
  return **id;
}

Status set_unlock_pin(const std::string& pin, bool translate) {
  auto [trimmed, count] = trim_count(pin);
  if (!trimmed.empty()) {
    if (count < 4) {
      if (!translate) return Err("Requires at least 4 characters");
      return Err(translate_text("Requires at least {4} characters", "Requires at least 4 characters"));
    }
    if (count > 128) return Err("No more than 128 characters");
  }
  cfg::Config::set_unlock_pin(trimmed);
  return set_config(std::string(config_item_name(ConfigItem::UnlockPin)), trimmed);
}

Task<OptionMap> get_options_async() {
  if (hosts_main_channel()) co_return cfg::Config::get_options();
  const Data request = data::Options{};
  auto answer = co_await request_answer(request, kDefaultTimeoutMs);
  if (auto* o = answer_as<data::Options>(answer); o && o->value) {
    OptionMap map(o->value->begin(), o->value->end());
    cfg::mirror_options(map);
    co_return map;
  }
  co_return cfg::Config::get_options();
}

OptionMap get_options() {
  try {
    return run_here(get_options_async());
  } catch (const std::exception&) {
    return cfg::Config::get_options();
  }
}

Task<Status> set_option_async(std::string key, std::string value) {
  const bool ws_before = websocket_disallowed();
  auto conn = co_await connect(kDefaultTimeoutMs, "");
  // The host server owns the options: a change written beside a server that
  // does not answer yet would be overwritten by it.
  if (!conn) {
    co_return Err(conn.kind(), "The host server cannot be reached; the option was not changed: " + conn.error(),
                  conn.os_error());
  }
  const Data request = data::Config{std::string(kOptionConfigPrefix) + key, value};
  if (auto st = co_await conn->send(request); !st) co_return st;
  auto answer = co_await conn->next_timeout(kChangeConfirmTimeoutMs);
  if (!answer) co_return Err(answer.kind(), "The host server did not confirm the option change: " + answer.error());
  const Data* d = *answer ? &**answer : nullptr;
  if (auto* e = d ? std::get_if<data::SecurityConfigError>(d) : nullptr) co_return Err(e->value);
  if (!d || !std::holds_alternative<data::Options>(*d) || std::get<data::Options>(*d).value)
    co_return Err("The host server did not confirm the option change");
  cfg::Config::set_option(key, value);
  apply_websocket_change(ws_before);
  co_return vexo_common::Ok();
}

Status set_option(const std::string& key, const std::string& value) {
  Status st = run_blocking_result(set_option_async(key, value));
  if (!st) NV_DEBUG(LOG_TARGET, "set option {} failed: {} ({}:{})", key, st.error(), __FILE__, __LINE__);
  return st;
}

Task<Status> set_options_async(OptionMap options) {
  const bool ws_before = websocket_disallowed();
  const bool auth_changed = trusted_device_settings_changed(options);
  Status result;
  auto conn = co_await connect(kDefaultTimeoutMs, "");
  if (!conn) {
    if (auth_changed) {
      result = Err("The host is unavailable; authentication settings were not changed");
    } else {
      cfg::Config::set_options(options);
    }
    apply_websocket_change(ws_before);
    co_return result;
  }
  std::unordered_map<std::string, std::string> sent(options.begin(), options.end());
  const Data request = data::Options{std::move(sent)};
  if (auto st = co_await conn->send(request); !st) {
    apply_websocket_change(ws_before);
    co_return st;
  }
  // A change of how logins are checked is kept only once the server says it
  // is stored: its answer gets the time a store takes on a busy machine.
  auto answer = co_await conn->next_timeout(auth_changed ? kChangeConfirmTimeoutMs : kDefaultTimeoutMs);
  bool apply = false;
  if (!answer) {
    if (auth_changed) {
      result = answer.err();
    } else {
      apply = true;
    }
  } else if (const Data* d = *answer ? &**answer : nullptr; d && std::holds_alternative<data::Options>(*d) &&
                                                              !std::get<data::Options>(*d).value) {
    apply = true;
  } else if (auto* e = d ? std::get_if<data::SecurityConfigError>(d) : nullptr) {
    result = Err(e->value);
  } else if (auth_changed) {
    result = Err("The host did not confirm the configuration update");
  } else {
    apply = true;
  }
  if (apply) cfg::Config::set_options(options);
  apply_websocket_change(ws_before);
  co_return result;
}

Status set_options(const OptionMap& options) { return run_blocking_result(set_options_async(options)); }

Task<std::optional<cfg::Socks5Server>> get_socks_async() {
  if (hosts_main_channel()) co_return cfg::Config::get_socks();
  const Data request = data::Socks{};
  auto answer = co_await request_answer(request, kDefaultTimeoutMs);
  if (auto* s = answer_as<data::Socks>(answer)) {
    std::optional<cfg::Socks5Server> socks;
    if (s->value) socks = socks_to_store(*s->value);
    cfg::Config::set_socks(socks);
    co_return socks;
  }
  co_return cfg::Config::get_socks();
}

Task<Status> set_socks_async(cfg::Socks5Server socks) {
  const bool ws_before = websocket_disallowed();
  if (socks.proxy.empty()) {
    cfg::Config::set_socks(std::nullopt);
  } else {
    cfg::Config::set_socks(socks);
  }
  auto conn = co_await connect(kDefaultTimeoutMs, "");
  if (!conn) {
    apply_websocket_change(ws_before);
    co_return conn.err();
  }
  const Data request = data::Socks{socks_to_ipc(socks)};
  auto st = co_await conn->send(request);
  apply_websocket_change(ws_before);
  co_return st;
}

Task<Result<std::optional<std::string>>> wayland_screencast_restore_token(std::string key,
                                                                                RestoreTokenRequest request) {
  const Data message = data::WaylandScreencastRestoreToken{key, std::string(restore_token_request_name(request))};
  auto answer = co_await request_answer(message, kDefaultTimeoutMs);
  if (!answer) co_return answer.err();
  if (auto* t = answer_as<data::WaylandScreencastRestoreToken>(answer)) co_return std::optional(t->value);
  co_return std::optional<std::string>{};
}

Task<bool> verify_switch_sides_uuid(std::string peer_id, std::string uuid, SwitchUuidAction action) {
  const data::SwitchSidesUuid question{peer_id, uuid, action, std::nullopt};
  auto answer = co_await request_answer(Data{question}, kDefaultTimeoutMs);
  const auto* a = answer_as<data::SwitchSidesUuid>(answer);
  co_return a && a->result == std::optional<bool>(true) && a->peer_id == peer_id && a->uuid == uuid &&
      a->action == action;
}

void start_rendezvous_test_thread(std::function<void()> local_test) {
  vexo_common::run_in_background("rendezvous-ask", [local_test = std::move(local_test)] {
    Status asked;
    try {
      asked = run_here([]() -> Task<Status> {
        auto conn = co_await connect(kDefaultTimeoutMs, "");
        if (!conn) co_return conn.err();
        const Data request = data::TestRendezvousServer{};
        co_return co_await conn->send(request);
      }());
    } catch (const std::exception& e) {
      asked = Err(e.what());
    }
    if (!asked && local_test) local_test();
  });
}

// ---- permanent password and trusted devices ---------------------------------------------

Task<Result<bool>> set_permanent_password_async(std::string password) {
  const Data request = data::Config{std::string(config_item_name(ConfigItem::PermanentPassword)), std::move(password)};
  // A change: the server hashes and stores the password before it answers.
  auto answer = co_await request_answer(request, kChangeConfirmTimeoutMs);
  if (!answer) co_return answer.err();
  const auto* c = answer_as<data::Config>(answer);
  if (!c || config_item(c->name) != ConfigItem::PermanentPassword || !c->value ||
      vexo_common::trim_view(*c->value) != "Y") {
    co_return false;
  }
  auto payload = co_await get_config_async(std::string(config_item_name(ConfigItem::PermanentPasswordStorageAndSalt)),
                                           kDefaultTimeoutMs);
  Status synced;
  if (!payload) {
    synced = payload.err();
  } else if (*payload) {
    synced = store_synced_password(**payload);
  }
  if (!synced) NV_WARN(LOG_TARGET, "Failed to sync permanent password storage from daemon: {}", synced.error());
  co_return true;
}

Result<bool> set_permanent_password(const std::string& password) {
  return run_blocking_result(set_permanent_password_async(password));
}

Status sync_permanent_password_storage() {
  auto payload = get_config(std::string(config_item_name(ConfigItem::PermanentPasswordStorageAndSalt)));
  if (!payload) return payload.err();
  if (!*payload) return {};
  return store_synced_password(**payload);
}

Status change_permanent_password(const std::string& password) {
  if (cfg::is_disable_change_permanent_password()) {
    return Err("Changing permanent password is disabled");
  }
  auto stored = set_permanent_password(password);
  if (!stored) return stored.err();
  if (!*stored) return Err("Changing permanent password was rejected by daemon");
  return {};
}

Task<Result<std::string>> trusted_device_request(TrustedDeviceAction request) {
  const bool is_list = std::holds_alternative<trusted_device::List>(request);
  const Data msg = data::TrustedDeviceManagement{std::move(request)};
  auto answer = co_await request_answer(msg, kDefaultTimeoutMs);
  // A host that hangs up without answering did not confirm the operation,
  // the same as one that answers with something else.
  if (!answer && !answer.is(vexo_common::ErrorKind::Closed)) co_return answer.err();
  const auto* resp = answer_as<data::TrustedDeviceResponse>(answer);
  if (!resp) co_return Err("The host did not confirm the trusted-device operation");
  if (auto* err = std::get_if<std::string>(&resp->value)) co_return Err(*err);
  const auto& ok = std::get<TrustedDeviceResult>(resp->value);
  if (auto* devices = std::get_if<trusted_device::Devices>(&ok); devices && is_list) co_return devices->text;
  if (std::holds_alternative<trusted_device::Done>(ok) && !is_list) co_return std::string();
  co_return Err("Invalid trusted-device management response");
}

// ---- status and notifications ------------------------------------------------------------

namespace {

// Connects to the host server and sends `message`; no answer is read.
Task<Status> notify_host(Data message) {
  auto conn = co_await connect(kDefaultTimeoutMs, "");
  if (!conn) co_return conn.err();
  co_return co_await conn->send(message);
}

Status run_blocking_status(Task<Status> op) {
  try {
    return run_here(std::move(op));
  } catch (const std::exception& e) {
    return Err(std::string("ipc request failed: ") + e.what());
  }
}

// The JSON text of a message, for error texts.
std::string debug_text(const Data& data) {
  std::string text;
  data.serialize(text);
  return text;
}

}  // namespace

Task<Status> send_test_rendezvous_server() {
  Data message = data::TestRendezvousServer{};
  co_return co_await notify_host(std::move(message));
}
Task<Status> send_deployed() {
  Data message = data::Deployed{};
  co_return co_await notify_host(std::move(message));
}
Task<Status> send_check_hwcodec() {
  Data message = data::CheckHwcodec{};
  co_return co_await notify_host(std::move(message));
}
Task<Status> send_controlling_session_count(std::uint64_t count) {
  Data message = data::ControllingSessionCount{count};
  co_return co_await notify_host(std::move(message));
}
Status send_check_hwcodec_blocking() { return run_blocking_status(send_check_hwcodec()); }
Status send_controlling_session_count_blocking(std::uint64_t count) {
  return run_blocking_status(send_controlling_session_count(count));
}

void report_hwcodec_config(const std::string& config_json, std::shared_ptr<vexo_common::Clock> clock) {
  if (!clock) clock = vexo_common::system_clock();
  for (int attempt = 0; attempt < 5; ++attempt) {
    Status st;
    try {
      st = run_here([](std::string json) -> Task<Status> {
        auto conn = co_await connect(kDefaultTimeoutMs, "");
        if (!conn) co_return Err("connect failed: " + conn.error());
        const Data message = data::HwCodecConfig{std::move(json)};
        if (auto sent = co_await conn->send(message); !sent) co_return Err("send failed: " + sent.error());
        co_return Status{};
      }(config_json));
    } catch (const std::exception& e) {
      st = Err(std::string("connect failed: ") + e.what());
    }
    if (st) {
      NV_INFO(LOG_TARGET, "send ok");
      return;
    }
    NV_ERROR(LOG_TARGET, "{}", st.error());
    clock->sleep_for(std::chrono::seconds(1));
  }
}

Status get_hwcodec_config_from_server(const std::function<void(std::string json)>& store) {
  if (cfg::Config::get_option("enable-hwcodec") == "N") return {};
  auto answer = run_blocking_result([]() -> Task<Result<std::optional<std::string>>> {
    auto conn = co_await connect(50, "");
    if (!conn) co_return conn.err();
    const Data request = data::HwCodecConfig{};
    if (auto st = co_await conn->send(request); !st) co_return st.err();
    auto reply = co_await conn->next_timeout(50);
    if (!reply) {
      if (reply.is(vexo_common::ErrorKind::Timeout)) co_return Err("failed to get hwcodec config");
      co_return reply.err();
    }
    const auto* config = *reply ? std::get_if<data::HwCodecConfig>(&**reply) : nullptr;
    if (!config) co_return Err("failed to get hwcodec config");
    if (!config->value) co_return Err("hwcodec config is none");
    co_return config->value;
  }());
  if (!answer) return answer.err();
  if (store) store(std::move(**answer));
  return {};
}

Task<std::pair<std::optional<cfg::Socks5Server>, std::string>> get_socks_ws() {
  if (hosts_main_channel())
    co_return std::make_pair(cfg::Config::get_socks(), cfg::Config::get_option("allow-websocket"));
  const Data request = data::SocksWs{};
  auto answer = co_await request_answer(request, kDefaultTimeoutMs);
  if (auto* sw = answer_as<data::SocksWs>(answer); sw && sw->value) {
    const auto& [ipc_socks, allow_ws] = **sw->value;
    std::optional<cfg::Socks5Server> socks;
    if (ipc_socks) socks = socks_to_store(*ipc_socks);
    cfg::Config::set_socks(socks);
    cfg::Config::set_option("allow-websocket", allow_ws);
    co_return std::make_pair(std::move(socks), allow_ws);
  }
  co_return std::make_pair(cfg::Config::get_socks(), cfg::Config::get_option("allow-websocket"));
}

Task<Result<std::uint64_t>> terminal_session_count() {
  std::vector<uid_t> candidates;
  const uid_t own = ::geteuid();
  if (own != 0) {
    candidates.push_back(own);
  } else {
    if (auto active = active_user_uid(); active && *active != 0) candidates.push_back(static_cast<uid_t>(*active));
    candidates.push_back(0);
  }
  std::string last;
  for (const uid_t uid : candidates) {
    const std::string path = ipc_path_for_uid(uid, "");
    auto conn = co_await connect_for_uid(kDefaultTimeoutMs, "", uid);
    if (!conn) {
      last = (conn.is(vexo_common::ErrorKind::Timeout) ? "Timeout connecting to terminal ipc at "
                                                       : "Failed to connect to terminal ipc at ") +
             path + ": " + conn.error();
      continue;
    }
    const Data request = data::TerminalSessionCount{0};
    if (auto st = co_await conn->send(request); !st) {
      last = "Failed to request terminal session count via ipc at " + path + ": " + st.error();
      continue;
    }
    auto reply = co_await conn->next_timeout(kDefaultTimeoutMs);
    if (!reply) {
      last = reply.is(vexo_common::ErrorKind::Timeout)
                 ? "Invalid response when requesting terminal session count via ipc at " + path
                 : "Failed to read terminal session count via ipc at " + path + ": " + reply.error();
      continue;
    }
    if (!*reply) {
      last = "Invalid response when requesting terminal session count via ipc at " + path;
      continue;
    }
    if (auto* count = std::get_if<data::TerminalSessionCount>(&**reply)) co_return count->value;
    last = "Unexpected response when requesting terminal session count via ipc at " + path + ": " +
           debug_text(**reply);
  }
  co_return Err(last);
}

Task<Result<std::string>> get_wayland_screencast_restore_token(std::string key) {
  auto token = co_await wayland_screencast_restore_token(std::move(key), RestoreTokenRequest::Get);
  if (!token) co_return token.err();
  co_return token->value_or(std::string());
}

Task<Result<bool>> clear_wayland_screencast_restore_token(std::string key) {
  auto token = co_await wayland_screencast_restore_token(std::move(key), RestoreTokenRequest::Clear);
  if (!token) co_return token.err();
  co_return token->has_value() && (*token)->empty();
}

}  // namespace ipc
