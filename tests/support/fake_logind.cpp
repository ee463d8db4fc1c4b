#include "fake_logind.h"

#include <gio/gio.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "private_run.h"

namespace testsupport {

struct FakeLogind::Impl {
  GDBusConnection* bus = nullptr;
  guint filter = 0;
  std::mutex mu;
  std::vector<FakeSession> sessions;

  ~Impl() {
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      if (filter) g_dbus_connection_remove_filter(bus, filter);
      g_object_unref(bus);
    }
  }

  static std::string path_of(const std::string& id) { return "/org/freedesktop/login1/session/_" + id; }

  // The session's properties as logind publishes them (the ones loginctl
  // prints for show-session).
  static GVariant* properties(const FakeSession& s) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* v) { g_variant_builder_add(&b, "{sv}", name, v); };
    add("Id", g_variant_new_string(s.id.c_str()));
    add("User", g_variant_new("(uo)", s.uid, ("/org/freedesktop/login1/user/_" + std::to_string(s.uid)).c_str()));
    add("Name", g_variant_new_string(s.user.c_str()));
    add("Seat", g_variant_new("(so)", s.seat.c_str(), s.seat.empty() ? "/" : ("/org/freedesktop/login1/seat/" + s.seat).c_str()));
    add("TTY", g_variant_new_string(s.tty.c_str()));
    add("Display", g_variant_new_string(s.display.c_str()));
    add("Remote", g_variant_new_boolean(FALSE));
    add("Type", g_variant_new_string(s.type.c_str()));
    add("Class", g_variant_new_string(s.session_class.c_str()));
    add("Active", g_variant_new_boolean(s.state == "active"));
    add("State", g_variant_new_string(s.state.c_str()));
    return g_variant_builder_end(&b);
  }

  GDBusMessage* answer(GDBusMessage* call) {
    const std::string path = g_dbus_message_get_path(call) ? g_dbus_message_get_path(call) : "";
    const std::string iface = g_dbus_message_get_interface(call) ? g_dbus_message_get_interface(call) : "";
    const std::string member = g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "";
    GVariant* body = g_dbus_message_get_body(call);
    std::lock_guard lk(mu);
    auto reply = [&](GVariant* value) {
      GDBusMessage* r = g_dbus_message_new_method_reply(call);
      g_dbus_message_set_body(r, value);
      return r;
    };
    auto fail = [&](const char* name, const std::string& text) {
      return g_dbus_message_new_method_error_literal(call, name, text.c_str());
    };
    if (path == "/org/freedesktop/login1" && member == "ListSessions") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(susso)"));
      for (const auto& s : sessions)
        g_variant_builder_add(&b, "(susso)", s.id.c_str(), s.uid, s.user.c_str(), s.seat.c_str(),
                              path_of(s.id).c_str());
      return reply(g_variant_new("(a(susso))", &b));
    }
    if (path == "/org/freedesktop/login1" && member == "GetSession") {
      const gchar* id = nullptr;
      if (body) g_variant_get(body, "(&s)", &id);
      for (const auto& s : sessions)
        if (id && s.id == id) return reply(g_variant_new("(o)", path_of(s.id).c_str()));
      return fail("org.freedesktop.login1.NoSuchSession", std::string("No session '") + (id ? id : "") + "' known");
    }
    for (const auto& s : sessions) {
      if (path != path_of(s.id) || iface != "org.freedesktop.DBus.Properties") continue;
      GVariant* all = properties(s);
      if (member == "GetAll") return reply(g_variant_new_tuple(&all, 1));
      if (member == "Get" && body) {
        const gchar *i = nullptr, *name = nullptr;
        g_variant_get(body, "(&s&s)", &i, &name);
        GVariant* v = g_variant_lookup_value(all, name, nullptr);
        g_variant_unref(g_variant_ref_sink(all));
        if (!v) return fail("org.freedesktop.DBus.Error.UnknownProperty", "no such property");
        return reply(g_variant_new("(v)", v));
      }
      g_variant_unref(g_variant_ref_sink(all));
    }
    return fail("org.freedesktop.DBus.Error.UnknownMethod", "not served by the fake logind: " + path + " " + member);
  }

  static GDBusMessage* filter_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                      gpointer user_data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* path = g_dbus_message_get_path(message);
    if (!path || std::string_view(path).rfind("/org/freedesktop/login1", 0) != 0) return message;
    GDBusMessage* r = static_cast<Impl*>(user_data)->answer(message);
    g_dbus_connection_send_message(connection, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(r);
    g_object_unref(message);
    return nullptr;
  }
};

FakeLogind::FakeLogind(const std::string& address) : impl_(std::make_unique<Impl>()) {
  GError* err = nullptr;
  impl_->bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!impl_->bus) {
    if (err) g_error_free(err);
    return;
  }
  impl_->filter = g_dbus_connection_add_filter(impl_->bus, &Impl::filter_message, impl_.get(), nullptr);
  GVariant* r = g_dbus_connection_call_sync(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  if (!r) {
    if (err) g_error_free(err);
    return;
  }
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  ok_ = code == 1;
}

FakeLogind::~FakeLogind() = default;

void FakeLogind::set_sessions(std::vector<FakeSession> sessions) {
  std::lock_guard lk(impl_->mu);
  impl_->sessions = std::move(sessions);
}

bool prepare_private_systemd_run_dir() {
  static std::mutex mu;
  static int state = -1;  // -1 not tried, 0 failed, 1 done
  std::lock_guard lk(mu);
  if (state >= 0) return state == 1;
  state = 0;
  if (::geteuid() != 0) return false;
  std::error_code ec;
  // A program that took a /run of its own keeps it: its home lies there.
  if (std::filesystem::exists(kPrivateRunMarker, ec)) {
    std::filesystem::create_directories("/run/systemd/system", ec);
    state = ec ? 0 : 1;
    return state == 1;
  }
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("none", "/run", "tmpfs", 0, "mode=755") != 0) return false;
  std::filesystem::create_directories("/run/systemd/system", ec);
  if (ec) return false;
  state = 1;
  return true;
}

}  // namespace testsupport
