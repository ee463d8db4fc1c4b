#include "ui_interface/dbus.h"

#include <gio/gio.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "event_hub/global_events.h"
#include "vexo_common/thread.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"

namespace ui_interface {

using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;

namespace {

constexpr int kCallTimeoutMs = 5000;
// The bus's RequestName flag "replace existing", alone: no "allow
// replacement" and no "do not queue".
constexpr guint32 kRequestNameFlags = 2;

const char kIntrospection[] =
    "<node><interface name='org.norvalis.norvalis'>"
    "<method name='NewConnection'><arg type='s' name='id' direction='in'/>"
    "<arg type='s' name='ret' direction='out'/></method>"
    "</interface></node>";

std::string take_error(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, DBUS_METHOD) != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  const gchar* link = nullptr;
  g_variant_get(params, "(&s)", &link);
  const std::string answer = handle_new_connection(link ? link : "");
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", answer.c_str()));
}

const GDBusInterfaceVTable kVtable = {on_method_call, nullptr, nullptr, {}};

void on_closed(GDBusConnection*, gboolean, GError*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

struct DbusService::Impl {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  std::thread thread;

  // Connects, asks for the name and publishes the object; false (logged at
  // debug level) when any step fails.
  bool set_up() {
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address) {
      conn = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(address);
    }
    bool ok = conn != nullptr;
    if (ok) {
      g_dbus_connection_set_exit_on_close(conn, FALSE);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", DBUS_NAME, kRequestNameFlags),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &err);
      guint32 reply = 0;
      if (r) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      // Primary owner, in queue, exists, already owner.
      ok = r && reply >= 1 && reply <= 4;
    }
    if (ok) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &err);
      ok = info && g_dbus_connection_register_object(conn, DBUS_OBJECT_PATH, info->interfaces[0], &kVtable, nullptr,
                                                     nullptr, &err) != 0;
      if (info) g_dbus_node_info_unref(info);
    }
    if (ok) g_signal_connect(conn, "closed", G_CALLBACK(on_closed), loop);
    if (err) {
      const std::string why = take_error(err);
      if (!ok) NV_DEBUG(DBUS_LOG_TARGET, "dbus service: {}", why);
    }
    return ok;
  }

  void run() { g_main_loop_run(loop); }

  void tear_down() {
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      conn = nullptr;
    }
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }
};

Status dbus_new_connection(const std::string& link) {
  NV_INFO(DBUS_LOG_TARGET, "Starting dbus service for uni");
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) return Err(take_error(err));
  GVariant* r = g_dbus_connection_call_sync(conn, DBUS_NAME, DBUS_OBJECT_PATH, DBUS_INTERFACE, DBUS_METHOD,
                                            g_variant_new("(s)", link.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, &err);
  g_object_unref(conn);
  if (!r) return Err(take_error(err));
  std::string answer;
  bool is_text = false;
  if (g_variant_n_children(r) >= 1) {
    GVariant* first = g_variant_get_child_value(r, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) {
      is_text = true;
      answer = g_variant_get_string(first, nullptr);
    }
    g_variant_unref(first);
  }
  g_variant_unref(r);
  if (!is_text) return Err("the answer to NewConnection is not a string");
  if (answer == "ok") return Ok();
  NV_ERROR(DBUS_LOG_TARGET, "error on call new connection to dbus server");
  return Err("NorValis DBus Error: not success");
}

std::optional<std::vector<std::string>> invoke_new_connection(const std::string& link) {
  auto st = dbus_new_connection(link);
  if (st) return std::nullopt;
  NV_ERROR("libnorvalis::core_main", "{}", st.error());
  return std::vector<std::string>{};
}

std::string handle_new_connection(const std::string& link) {
  nlohmann::ordered_json event;
  event["name"] = "on_url_scheme_received";
  event["url"] = link;
  const auto pushed =
      event_hub::push_global_event("main", event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!pushed) {
    NV_ERROR(DBUS_LOG_TARGET, "failed to find main event stream");
    return DBUS_NOT_TAKEN;
  }
  if (!*pushed) {
    NV_ERROR(DBUS_LOG_TARGET, "failed to add the message to the main window's event stream");
    return DBUS_NOT_TAKEN;
  }
  return "ok";
}

void run_dbus_server() {
  DbusService::Impl impl;
  if (impl.set_up()) impl.run();
  impl.tear_down();
}

void start_dbus_server() {
  static vexo_common::Locked<std::unique_ptr<DbusService>> service;
  vexo_common::run_in_background("dbus-start", [] {
    auto started = DbusService::start();
    std::lock_guard lk(service.lock);
    if (!service.value) service.value = std::move(started);
  });
}

DbusService::DbusService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<DbusService> DbusService::start() {
  auto impl = std::make_unique<Impl>();
  std::promise<bool> ready;
  auto ready_f = ready.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &ready] {
    const bool ok = raw->set_up();
    ready.set_value(ok);
    if (ok) raw->run();
    raw->tear_down();
  });
  if (!ready_f.get()) {
    impl->thread.join();
    return nullptr;
  }
  return std::unique_ptr<DbusService>(new DbusService(std::move(impl)));
}

DbusService::~DbusService() {
  if (!impl_) return;
  g_main_context_invoke(
      impl_->ctx, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  impl_->thread.join();
}

}  // namespace ui_interface
