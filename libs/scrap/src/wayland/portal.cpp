#include "portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gst/gst.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "server_process.h"
#include "stage_text.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

namespace scrap::wayland::portal {

namespace {

constexpr const char* kPortalTarget = "scrap::wayland::portal";
constexpr int kReplyTimeoutMs = 1000;
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

std::atomic<int> g_wait_passes{1800};

enum class Stage : int { CreateSession = 1, SelectDevices = 2, SelectSources = 3, Start = 4, OpenPipeWireRemote = 5 };

const char* stage_word(int stage) {
  switch (stage) {
    case 2: return "select-devices";
    case 3: return "select-sources";
    case 4: return "start";
    case 5: return "open-pipewire-remote";
    default: return "create-session";
  }
}

// A GError from GDBus as the bus's error name and message; local failures
// (time-outs, type mismatches) are named like the bus's generic failure.
DbusError to_dbus_error(GError* error) {
  DbusError out{kFailed, error ? error->message : "unknown error"};
  if (!error) return out;
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    out.name = remote;
    g_free(remote);
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    out.message = copy->message;
    g_error_free(copy);
  } else if (error->domain == G_DBUS_ERROR) {
    gchar* name = g_dbus_error_encode_gerror(error);
    out.name = name;
    g_free(name);
  }
  return out;
}

std::string dbus_text(const char* stage, const DbusError& e) { return dbus_error_stage_text(stage, e.name, e.message); }

struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
};

// Properties.Get of a ScreenCast property that must be a u32.
DbusResult<uint32_t> get_screen_cast_property(GDBusConnection* conn, const char* name) {
  GErrorHolder err;
  GVariant* reply = g_dbus_connection_call_sync(conn, kPortalDestination, kPortalPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", kScreenCast, name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kReplyTimeoutMs,
                                                nullptr, &err.e);
  if (!reply) return to_dbus_error(err.e);
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  DbusResult<uint32_t> out = DbusError{kFailed, ""};
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    out = g_variant_get_uint32(inner);
  } else {
    out = DbusError{kFailed, std::string("TypeMismatch: expected u32, got ") + g_variant_get_type_string(inner)};
  }
  g_variant_unref(inner);
  return out;
}

Result<GDBusConnection*> open_private_session_bus() {
  GErrorHolder err;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  if (!address) return stage_error(dbus_text("session-bus", to_dbus_error(err.e)));
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err.e);
  g_free(address);
  if (!conn) return stage_error(dbus_text("session-bus", to_dbus_error(err.e)));
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

void close_connection(GDBusConnection* conn) {
  if (!conn) return;
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

std::string variant_text(GVariant* v) {
  gchar* t = g_variant_print(v, FALSE);
  std::string s = t;
  g_free(t);
  return s;
}

// Unwraps nested variants.
GVariant* unwrap(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  return v;
}

int64_t as_signed(GVariant* value) {
  GVariant* x = unwrap(value);
  int64_t r = 0;
  switch (g_variant_classify(x)) {
    case G_VARIANT_CLASS_INT32: r = g_variant_get_int32(x); break;
    case G_VARIANT_CLASS_INT64: r = g_variant_get_int64(x); break;
    case G_VARIANT_CLASS_UINT32: r = g_variant_get_uint32(x); break;
    case G_VARIANT_CLASS_UINT64: r = static_cast<int64_t>(g_variant_get_uint64(x)); break;
    case G_VARIANT_CLASS_INT16: r = g_variant_get_int16(x); break;
    case G_VARIANT_CLASS_UINT16: r = g_variant_get_uint16(x); break;
    case G_VARIANT_CLASS_BYTE: r = g_variant_get_byte(x); break;
    default: break;  // not a number: counts as 0
  }
  g_variant_unref(x);
  return r;
}

// The "size"/"position" form: a container of exactly two numbers gives the
// pair; anything else gives nothing.
std::optional<std::pair<int64_t, int64_t>> read_pair(GVariant* value) {
  GVariant* v = unwrap(value);
  std::optional<std::pair<int64_t, int64_t>> out;
  if (g_variant_is_container(v) && g_variant_n_children(v) == 2) {
    GVariant* a = g_variant_get_child_value(v, 0);
    GVariant* b = g_variant_get_child_value(v, 1);
    out = std::make_pair(as_signed(a), as_signed(b));
    g_variant_unref(a);
    g_variant_unref(b);
  }
  g_variant_unref(v);
  return out;
}

std::optional<uint64_t> as_unsigned(GVariant* value) {
  GVariant* x = unwrap(value);
  std::optional<uint64_t> r;
  switch (g_variant_classify(x)) {
    case G_VARIANT_CLASS_UINT32: r = g_variant_get_uint32(x); break;
    case G_VARIANT_CLASS_UINT64: r = g_variant_get_uint64(x); break;
    case G_VARIANT_CLASS_UINT16: r = g_variant_get_uint16(x); break;
    case G_VARIANT_CLASS_BYTE: r = g_variant_get_byte(x); break;
    case G_VARIANT_CLASS_INT32:
      if (g_variant_get_int32(x) >= 0) r = static_cast<uint64_t>(g_variant_get_int32(x));
      break;
    case G_VARIANT_CLASS_INT64:
      if (g_variant_get_int64(x) >= 0) r = static_cast<uint64_t>(g_variant_get_int64(x));
      break;
    default: break;
  }
  g_variant_unref(x);
  return r;
}

std::optional<PwStreamInfo> parse_stream_entry(GVariant* entry) {
  if (!g_variant_is_container(entry) || g_variant_n_children(entry) < 2) return std::nullopt;
  GVariant* node = g_variant_get_child_value(entry, 0);
  GVariant* props = g_variant_get_child_value(entry, 1);
  std::optional<PwStreamInfo> out;
  auto node_id = as_unsigned(node);
  if (node_id && g_variant_is_container(props)) {
    std::map<std::string, GVariant*> map;  // later duplicates replace earlier ones
    const gsize n = g_variant_n_children(props);
    for (gsize i = 0; i < n; ++i) {
      GVariant* kv = g_variant_get_child_value(props, i);
      if (g_variant_is_of_type(kv, G_VARIANT_TYPE_DICT_ENTRY)) {
        GVariant* k = g_variant_get_child_value(kv, 0);
        GVariant* v = g_variant_get_child_value(kv, 1);
        if (g_variant_is_of_type(k, G_VARIANT_TYPE_STRING)) {
          auto [it, fresh] = map.emplace(g_variant_get_string(k, nullptr), v);
          if (!fresh) {
            g_variant_unref(it->second);
            it->second = v;
          }
        } else {
          g_variant_unref(v);
        }
        g_variant_unref(k);
      }
      g_variant_unref(kv);
    }
    PwStreamInfo info;
    info.path = *node_id;
    bool ok = true;
    bool position_seen = false;
    if (auto it = map.find("source_type"); it != map.end()) {
      auto st = as_unsigned(it->second);
      if (st) info.source_type = *st;
      else ok = false;
    }
    if (auto it = map.find("size"); it == map.end()) {
      ok = false;
    } else if (auto size = read_pair(it->second)) {
      info.size = *size;
    }
    if (auto it = map.find("position"); it != map.end()) {
      if (auto pos = read_pair(it->second)) {
        info.position = {static_cast<int32_t>(pos->first), static_cast<int32_t>(pos->second)};
        position_seen = true;
      }
    }
    for (auto& [k, v] : map) g_variant_unref(v);
    if (ok) {
      if (position_seen) STREAM_POSITIONS_SEEN().store(true);
      out = info;
    }
  }
  g_variant_unref(node);
  g_variant_unref(props);
  return out;
}

// ---- the request exchange ---------------------------------------------------

struct RequestState {
  std::atomic<bool> failed{false};
  std::atomic<int> stage{1};
  std::mutex mu;
  std::optional<std::string> session_handle;
  FirstFailure failure;
  std::vector<PwStreamInfo> streams;
  int fd = -1;
  std::vector<guint> subscriptions;
  ~RequestState() {
    if (fd >= 0) ::close(fd);
  }
  void fail(vexo_common::Err err) {
    keep_first_failure(failure, std::move(err));
    failed.store(true);
  }
};

struct Handler {
  std::shared_ptr<RequestState> state;
  GDBusConnection* conn = nullptr;
  int stage = 1;
  bool restore_token_supported = false;
  bool capture_cursor = false;
  bool screen_cast_only = false;
  std::string session_handle;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer user_data);

// Subscribes the next step's handler to its Response, then sends the
// request; both before any answer can come.
Result<bool> send_request(const Handler& from, int next_stage, const char* token, const char* interface,
                          const char* method, GVariant* params) {
  params = g_variant_ref_sink(params);
  auto done = [&](Result<bool> r) {
    g_variant_unref(params);
    return r;
  };
  const char* word = stage_word(next_stage);
  from.state->stage.store(next_stage);
  auto path = request_path_for(g_dbus_connection_get_unique_name(from.conn), token);
  if (auto* e = std::get_if<DbusError>(&path)) return done(stage_error(dbus_text(word, *e)));
  auto* next = new Handler(from);
  next->stage = next_stage;
  const guint id = g_dbus_connection_signal_subscribe(
      from.conn, kPortalDestination, kRequest, nullptr, std::get<std::string>(path).c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, next, [](gpointer p) { delete static_cast<Handler*>(p); });
  {
    std::lock_guard lock(from.state->mu);
    from.state->subscriptions.push_back(id);
  }
  GErrorHolder err;
  GVariant* reply = g_dbus_connection_call_sync(from.conn, kPortalDestination, kPortalPath, interface, method, params,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kReplyTimeoutMs,
                                                nullptr, &err.e);
  if (!reply) return done(stage_error(dbus_text(word, to_dbus_error(err.e))));
  g_variant_unref(reply);  // the request path it names is the one computed above
  return done(true);
}

GVariant* select_sources_options(const Handler& h) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (h.screen_cast_only && h.restore_token_supported) {
    const std::string token = vexo_common::config::LocalConfig::get_option(kRestoreTokenOption);
    if (!token.empty()) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(2));
  }
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string("u3"));
  if (is_server_process_running()) g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(1));
  if (h.screen_cast_only && h.capture_cursor) {
    auto modes = get_available_cursor_modes();
    if (auto* m = std::get_if<uint32_t>(&modes); m && (*m & 2u)) {
      g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(2));
    }
  }
  return g_variant_builder_end(&b);
}

Result<bool> select_sources(const Handler& h) {
  return send_request(h, 3, "u3", kScreenCast, "SelectSources",
                      g_variant_new("(o@a{sv})", h.session_handle.c_str(), select_sources_options(h)));
}

Result<bool> open_pipewire_remote(const Handler& h) {
  h.state->stage.store(5);
  GErrorHolder err;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      h.conn, kPortalDestination, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(o@a{sv})", h.session_handle.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kReplyTimeoutMs, nullptr, &fds, nullptr, &err.e);
  if (!reply) return stage_error(dbus_text("open-pipewire-remote", to_dbus_error(err.e)));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, nullptr);
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    return stage_error(dbus_text("open-pipewire-remote", {kFailed, "No PipeWire descriptor in the reply"}));
  }
  std::lock_guard lock(h.state->mu);
  if (h.state->fd >= 0) ::close(h.state->fd);
  h.state->fd = fd;
  return true;
}

// The step a handler takes after its request succeeded.
Result<bool> next_step(const Handler& h, const RequestResponse& r) {
  switch (h.stage) {
    case 1: {
      auto it = r.results.find("session_handle");
      if (it == r.results.end()) {
        return vexo_common::Err("Failed to obtain session_handle from response: " + r.debug_string());
      }
      GVariant* v = it->second;
      if (!g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) && !g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
        return vexo_common::Err("Failed to convert session_handle to string.");
      }
      Handler next = h;
      next.session_handle = g_variant_get_string(v, nullptr);
      {
        std::lock_guard lock(h.state->mu);
        h.state->session_handle = next.session_handle;
      }
      if (h.screen_cast_only) return select_sources(next);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string("u2"));
      g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(7));
      return send_request(next, 2, "u2", kRemoteDesktop, "SelectDevices",
                          g_variant_new("(oa{sv})", next.session_handle.c_str(), &b));
    }
    case 2:
      return select_sources(h);
    case 3: {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string("u4"));
      return send_request(h, 4, "u4", h.screen_cast_only ? kScreenCast : kRemoteDesktop, "Start",
                          g_variant_new("(osa{sv})", h.session_handle.c_str(), "", &b));
    }
    case 4: {
      if (h.screen_cast_only && h.restore_token_supported && !r.results.empty()) {
        auto it = r.results.find("restore_token");
        if (it != r.results.end() && g_variant_is_of_type(it->second, G_VARIANT_TYPE_STRING)) {
          vexo_common::config::LocalConfig::set_option(kRestoreTokenOption, g_variant_get_string(it->second, nullptr));
        }
      }
      if (auto it = r.results.find("streams"); it != r.results.end() && g_variant_is_container(it->second)) {
        auto streams = parse_streams(it->second);
        std::lock_guard lock(h.state->mu);
        h.state->streams.insert(h.state->streams.end(), streams.begin(), streams.end());
      }
      return open_pipewire_remote(h);
    }
    default:
      return true;
  }
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer user_data) {
  const Handler& h = *static_cast<Handler*>(user_data);
  auto decoded = read_response_args(params);
  if (!decoded) return;
  const RequestResponse& r = *decoded;
  NV_DEBUG(kPortalTarget, "Response from DBus: response: {}, message: {}", r.debug_string(), variant_text(params));
  const char* own = stage_word(h.stage);
  switch (r.response) {
    case 0:
      break;
    case 1:
      NV_WARN(kPortalTarget, "DBus response: User cancelled interaction.");
      h.state->fail(stage_error(wl_stage_text(own, "declined", "")));
      return;
    case 2:
      NV_WARN(kPortalTarget, "DBus response: User interaction ended in some other way.");
      h.state->fail(stage_error(wl_stage_text(own, "ended", "")));
      return;
    default:
      NV_WARN(kPortalTarget, "DBus response: Unknown error, code: {}", r.response);
      h.state->fail(stage_error(wl_stage_text(own, "portal-error", std::to_string(r.response))));
      return;
  }
  auto step = next_step(h, r);
  if (step) return;
  NV_WARN(kPortalTarget, "Error requesting screen capture via dbus: {}", step.error());
  if (step.is(vexo_common::ErrorKind::PortalStage)) {
    h.state->fail(step.err());
  } else {
    h.state->fail(stage_error(wl_stage_text(stage_word(h.state->stage.load()), "internal", step.error())));
  }
}

// Runs one pass of the wait: a queued message, else up to 100 ms for one.
void pump_once(GMainContext* ctx) {
  if (g_main_context_iteration(ctx, FALSE)) return;
  GSource* timer = g_timeout_source_new(100);
  g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timer, ctx);
  g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace

std::atomic<bool>& STREAM_POSITIONS_SEEN() {
  static std::atomic<bool> seen{false};
  return seen;
}

void set_wait_passes_for_tests(int passes) { g_wait_passes.store(passes); }

DbusResult<std::string> request_path_for(const std::string& unique_name, const std::string& token) {
  std::string sender;
  size_t i = 0;
  while (i < unique_name.size() && unique_name[i] == ':') ++i;
  for (; i < unique_name.size(); ++i) sender.push_back(unique_name[i] == '.' ? '_' : unique_name[i]);
  std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  if (!g_variant_is_object_path(path.c_str())) {
    return DbusError{kFailed, "Failed to construct portal request path"};
  }
  return path;
}

RequestResponse::RequestResponse(RequestResponse&& o) noexcept : response(o.response), results(std::move(o.results)) {
  o.results.clear();
}
RequestResponse& RequestResponse::operator=(RequestResponse&& o) noexcept {
  if (this != &o) {
    for (auto& [k, v] : results) g_variant_unref(v);
    response = o.response;
    results = std::move(o.results);
    o.results.clear();
  }
  return *this;
}
RequestResponse::~RequestResponse() {
  for (auto& [k, v] : results) g_variant_unref(v);
}

std::string RequestResponse::debug_string() const {
  std::string out = "OrgFreedesktopPortalRequestResponse { response: " + std::to_string(response) + ", results: {";
  bool first = true;
  for (const auto& [k, v] : results) {
    out += first ? "" : ", ";
    first = false;
    // The restore token is a standing grant to the screen; it stays out of logs.
    out += "\"" + k + "\": " + (k == "restore_token" ? std::string("<hidden>") : variant_text(v));
  }
  return out + "} }";
}

Result<RequestResponse> read_response_args(GVariant* body) {
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) < 2) {
    return vexo_common::Err("Response: expected (u, a{sv})");
  }
  GVariant* code = g_variant_get_child_value(body, 0);
  GVariant* dict = g_variant_get_child_value(body, 1);
  Result<RequestResponse> out = vexo_common::Err("Response: expected (u, a{sv})");
  if (g_variant_is_of_type(code, G_VARIANT_TYPE_UINT32) && g_variant_is_of_type(dict, G_VARIANT_TYPE("a{sv}"))) {
    RequestResponse r;
    r.response = g_variant_get_uint32(code);
    const gsize n = g_variant_n_children(dict);
    for (gsize i = 0; i < n; ++i) {
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      g_variant_get_child(dict, i, "{&sv}", &key, &value);
      auto [it, fresh] = r.results.emplace(key, value);
      if (!fresh) {
        g_variant_unref(it->second);
        it->second = value;
      }
    }
    out = std::move(r);
  }
  g_variant_unref(code);
  g_variant_unref(dict);
  return out;
}

std::vector<PwStreamInfo> parse_streams(GVariant* streams) {
  std::vector<PwStreamInfo> out;
  if (!streams) return out;
  GVariant* v = g_variant_is_of_type(streams, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(streams)
                                                                     : g_variant_ref(streams);
  if (g_variant_is_container(v)) {
    const gsize n = g_variant_n_children(v);
    for (gsize i = 0; i < n; ++i) {
      GVariant* entry = g_variant_get_child_value(v, i);
      GVariant* e = g_variant_is_of_type(entry, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(entry)
                                                                       : g_variant_ref(entry);
      if (auto info = parse_stream_entry(e)) out.push_back(*info);
      g_variant_unref(e);
      g_variant_unref(entry);
    }
  }
  g_variant_unref(v);
  return out;
}

PortalSession::~PortalSession() {
  // The portal ends a session whose connection goes, but the session's own
  // Close says so at once and ends what the portal still shows for it. No
  // answer is waited for: the flush hands the call over before the close.
  if (conn && g_variant_is_object_path(session_handle.c_str())) {
    GDBusMessage* close = g_dbus_message_new_method_call(kPortalDestination, session_handle.c_str(), kSession, "Close");
    g_dbus_message_set_flags(close, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_connection_send_message(conn, close, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(close);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }
  close_connection(conn);
  if (fd >= 0) ::close(fd);
}

Result<bool> init_media_framework() {
  static std::mutex mu;
  static bool done = false;
  std::lock_guard lock(mu);
  if (done) return true;
  GError* err = nullptr;
  if (!gst_init_check(nullptr, nullptr, &err)) {
    std::string text = err ? err->message : "GStreamer failed to initialise";
    if (err) g_error_free(err);
    return vexo_common::Err(text);
  }
  done = true;
  return true;
}

DbusResult<uint32_t> get_available_cursor_modes() {
  auto conn = open_private_session_bus();
  if (!conn) return DbusError{kFailed, conn.error()};
  auto out = get_screen_cast_property(*conn, "AvailableCursorModes");
  close_connection(*conn);
  return out;
}

Result<std::shared_ptr<PortalSession>> request_portal_session(bool capture_cursor) {
  if (auto init = init_media_framework(); !init) return init.err();
  // Response handlers run on this thread, from the wait below.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  auto opened = open_private_session_bus();
  if (!opened) {
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return opened.err();
  }
  GDBusConnection* conn = *opened;

  auto version = get_screen_cast_property(conn, "version");
  auto state = std::make_shared<RequestState>();
  Handler first;
  first.state = state;
  first.conn = conn;
  first.stage = 0;
  first.restore_token_supported = std::holds_alternative<uint32_t>(version) && std::get<uint32_t>(version) >= 4;
  first.capture_cursor = capture_cursor;
  first.screen_cast_only = is_server_process_running();

  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string("u1"));
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string("u1"));
  auto sent = send_request(first, 1, "u1", first.screen_cast_only ? kScreenCast : kRemoteDesktop, "CreateSession",
                           g_variant_new("(a{sv})", &b));
  if (!sent) state->fail(sent.err());

  const int passes = g_wait_passes.load();
  for (int pass = 0; pass < passes && !state->failed.load(); ++pass) {
    pump_once(ctx);
    if (g_dbus_connection_is_closed(conn)) {
      state->fail(stage_error(dbus_error_stage_text(stage_word(state->stage.load()), kFailed,
                                                    "Failed to read/write data, disconnected from D-Bus?")));
      break;
    }
    std::lock_guard lock(state->mu);
    if (state->fd >= 0) break;
  }

  Result<std::shared_ptr<PortalSession>> out = vexo_common::Err("");
  {
    std::lock_guard lock(state->mu);
    if (state->fd >= 0 && state->session_handle && !state->streams.empty()) {
      auto session = std::make_shared<PortalSession>();
      session->streams = state->streams;
      session->session_handle = *state->session_handle;
      session->fd = ::fcntl(state->fd, F_DUPFD_CLOEXEC, 0);
      session->restore_token_supported = first.restore_token_supported;
      if (session->fd >= 0) {
        session->conn = conn;
        out = session;
      } else {
        out = stage_error(wl_stage_text("open-pipewire-remote", "internal", "Failed to duplicate descriptor"));
      }
    } else if (state->failure.err) {
      out = *state->failure.err;
    } else if (state->fd >= 0) {
      out = stage_error(wl_stage_text("streams", "empty", ""));
    } else {
      out = stage_error(wl_stage_text(stage_word(state->stage.load()), "no-response", ""));
    }
  }
  // The handlers are done with; their release is delivered on our context.
  std::vector<guint> subs;
  {
    std::lock_guard lock(state->mu);
    subs.swap(state->subscriptions);
  }
  for (guint id : subs) g_dbus_connection_signal_unsubscribe(conn, id);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  if (!out) close_connection(conn);  // ends any portal session made so far
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (!out) NV_WARN(kPortalTarget, "{}", out.error());
  return out;
}

}  // namespace scrap::wayland::portal
