#include "scripted_portal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "test_support.h"

namespace testsupport {

namespace {
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

std::string print(GVariant* v) {
  gchar* t = g_variant_print(v, TRUE);
  std::string s = t;
  g_free(t);
  return s;
}

GVariant* parse(const std::string& text, const char* type) {
  GVariant* v = g_variant_parse(G_VARIANT_TYPE(type), text.c_str(), nullptr, nullptr, nullptr);
  return v ? v : g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}
}  // namespace

struct ScriptedPortal::Impl {
  GDBusConnection* bus = nullptr;
  guint filter = 0;
  mutable std::mutex mu;
  PortalScript script;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> by_method;
  int sessions = 0;

  ~Impl() {
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      if (filter) g_dbus_connection_remove_filter(bus, filter);
      g_object_unref(bus);
    }
  }

  // The request path the caller computed from its unique name and token.
  static std::string request_path(const std::string& sender, GVariant* options) {
    const gchar* token = "";
    if (options) g_variant_lookup(options, "handle_token", "&s", &token);
    std::string s;
    for (char c : sender) {
      if (c == ':') continue;
      s.push_back(c == '.' ? '_' : c);
    }
    return std::string(kPath) + "/request/" + s + "/" + token;
  }

  GVariant* results_for(const std::string& method, const std::string& sender) {
    if (auto it = script.results.find(method); it != script.results.end()) {
      return parse(it->second, "a{sv}");
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    if (method == "CreateSession") {
      std::string s;
      for (char c : sender) {
        if (c == ':') continue;
        s.push_back(c == '.' ? '_' : c);
      }
      const std::string handle = std::string(kPath) + "/session/" + s + "/u1";
      g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(handle.c_str()));
    } else if (method == "Start") {
      if (!script.streams.empty()) {
        g_variant_builder_add(&b, "{sv}", "streams", parse(script.streams, "a(ua{sv})"));
      }
      if (!script.restore_token.empty()) {
        g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(script.restore_token.c_str()));
      }
    }
    return g_variant_builder_end(&b);
  }

  static GDBusMessage* filter_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                      gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    const char* path = g_dbus_message_get_path(message);
    const std::string session_prefix = std::string(kPath) + "/session/";
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL || !path ||
        (std::string(path) != kPath && std::string(path).rfind(session_prefix, 0) != 0)) {
      return message;
    }
    const std::string iface = g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
    const std::string method = g_dbus_message_get_member(message);
    const std::string sender = g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "";
    GVariant* body = g_dbus_message_get_body(message);
    const std::string args = body ? print(body) : "()";
    std::lock_guard lk(self->mu);
    self->calls.push_back(iface + "." + method + " " + args);
    self->by_method.emplace_back(method, args);
    const PortalScript& sc = self->script;
    GDBusMessage* reply = nullptr;
    std::string response_path;
    if (std::string(path) != kPath) {
      // A session object: its Close (or anything else) is recorded and answered empty.
      reply = g_dbus_message_new_method_reply(message);
    } else if (iface == "org.freedesktop.DBus.Properties" && method == "Get") {
      const gchar *want_iface = "", *name = "";
      g_variant_get(body, "(&s&s)", &want_iface, &name);
      GVariant* value = nullptr;
      if (std::string(name) == "version" && sc.version >= 0) value = g_variant_new_uint32(sc.version);
      if (std::string(name) == "AvailableCursorModes") {
        value = g_variant_parse(nullptr, sc.cursor_modes.c_str(), nullptr, nullptr, nullptr);
      }
      if (value) {
        reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, g_variant_new("(v)", value));
      } else {
        reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.InvalidArgs", "No such property");
      }
    } else if ((iface != kScreenCast && iface != kRemoteDesktop) || (iface == kRemoteDesktop && !sc.remote_desktop)) {
      reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownInterface",
                                              "No such interface \"%s\"", iface.c_str());
    } else if (auto e = sc.errors.find(method); e != sc.errors.end()) {
      reply = g_dbus_message_new_method_error(message, e->second.c_str(), "refused by the script");
    } else if (method == "OpenPipeWireRemote") {
      reply = g_dbus_message_new_method_reply(message);
      int fd = -1;
      if (sc.pipewire_fd >= 0) {
        fd = ::fcntl(sc.pipewire_fd, F_DUPFD_CLOEXEC, 0);
      } else {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
          ::close(ends[0]);
          fd = ends[1];
        }
      }
      GUnixFDList* list = g_unix_fd_list_new();
      const gint index = g_unix_fd_list_append(list, fd, nullptr);
      ::close(fd);
      g_dbus_message_set_unix_fd_list(reply, list);
      g_object_unref(list);
      g_dbus_message_set_body(reply, g_variant_new("(h)", index));
    } else if (method == "CreateSession" || method == "SelectSources" || method == "SelectDevices" ||
               method == "Start") {
      GVariant* options = g_variant_get_child_value(body, g_variant_n_children(body) - 1);
      response_path = request_path(sender, options);
      g_variant_unref(options);
      reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, g_variant_new("(o)", response_path.c_str()));
      if (sc.silent.count(method)) response_path.clear();
    } else {
      // Input calls of a RemoteDesktop session: recorded, answered empty.
      reply = g_dbus_message_new_method_reply(message);
    }
    if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
      g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    }
    g_object_unref(reply);
    if (!response_path.empty()) {
      const unsigned code = sc.codes.count(method) ? sc.codes.at(method) : 0u;
      GVariant* results = self->results_for(method, sender);
      g_dbus_connection_emit_signal(connection, sender.c_str(), response_path.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
    }
    g_object_unref(message);
    return nullptr;
  }
};

ScriptedPortal::ScriptedPortal(const std::string& bus_address, PortalScript script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // The bus's socket may exist a moment before the daemon listens on it.
  wait_until([&] {
    impl_->bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    return impl_->bus != nullptr;
  });
  if (!impl_->bus) return;
  impl_->filter = g_dbus_connection_add_filter(impl_->bus, &Impl::filter_message, impl_.get(), nullptr);
  ok_ = wait_until([&] {
    GVariant* owned = g_dbus_connection_call_sync(
        impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        3000, nullptr, nullptr);
    if (!owned) return false;
    guint32 result = 0;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    return result == 1;
  });
}

ScriptedPortal::~ScriptedPortal() = default;

std::vector<std::string> ScriptedPortal::calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->calls;
}

std::vector<std::string> ScriptedPortal::args_of(const std::string& method) const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [m, a] : impl_->by_method) {
    if (m == method) out.push_back(a);
  }
  return out;
}

void ScriptedPortal::set_script(PortalScript script) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(script);
}

}  // namespace testsupport
