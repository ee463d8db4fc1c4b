#include "dbus_fixture.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace dbustest {

PrivateBus::PrivateBus() {
  const auto socket = dir_.path() / "bus";
  const auto config = dir_.path() / "bus.conf";
  testsupport::write_file(config,
                          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n"
                          "  <type>session</type>\n"
                          "  <listen>unix:path=" + socket.string() + "</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n");
  testsupport::ProcessOptions o;
  o.timeout = std::chrono::hours(1);
  daemon_ = std::make_unique<testsupport::Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                               "--config-file=" + config.string()},
      o);
  address_ = "unix:path=" + socket.string();
  // The socket file is there from its bind, before the daemon listens on it
  // (a connection then is refused); the address is printed once it listens.
  std::string printed;
  ok_ = testsupport::wait_until([&] {
    printed += daemon_->stdout_so_far();
    return printed.find('\n') != std::string::npos;
  });
}

PrivateBus::~PrivateBus() = default;

namespace {

// Held by every fake service's filter for its whole run (they all run on
// GDBus's one worker thread), by a service's set-up before its filter is
// added and by its end. GDBus hands a service to its worker under GLib's
// own locks, which ThreadSanitizer does not see: this one shows it the
// hand-over.
std::mutex& filters_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

struct FakeService::Impl {
  std::string bus_name, path, interface;
  Handler handler;
  GDBusConnection* bus = nullptr;
  guint filter = 0;
  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::vector<int> kept_read_ends;

  // Set once the service goes, under filters_mu(): a filter that runs after
  // it does nothing.
  bool gone = false;

  ~Impl() {
    if (bus) {
      // Closed first: the worker thread then runs no filter any more.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      if (filter) g_dbus_connection_remove_filter(bus, filter);
      {
        std::lock_guard lk(filters_mu());
        gone = true;
      }
      g_object_unref(bus);
    }
    for (int fd : kept_read_ends) ::close(fd);
  }

  // Runs on GDBus's worker thread for every message: calls to our object are
  // answered here and go no further.
  static GDBusMessage* filter_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                      gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    std::lock_guard run(filters_mu());
    if (self->gone || !incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        self->path != (g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "") ||
        self->interface != (g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "")) {
      return message;
    }
    const std::string method = g_dbus_message_get_member(message);
    GVariant* body = g_dbus_message_get_body(message);
    std::string args = "()";
    if (body) {
      gchar* text = g_variant_print(body, FALSE);
      args = text;
      g_free(text);
    }
    const Answer answer = self->handler(method, args);
    GDBusMessage* reply = nullptr;
    if (!answer.error.empty()) {
      reply = g_dbus_message_new_method_error(message, answer.error.c_str(), "%s", "refused by the test");
    } else {
      reply = g_dbus_message_new_method_reply(message);
      if (answer.fd) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
          GUnixFDList* list = g_unix_fd_list_new();
          const gint index = g_unix_fd_list_append(list, ends[1], nullptr);
          ::close(ends[1]);
          g_dbus_message_set_unix_fd_list(reply, list);
          g_object_unref(list);
          g_dbus_message_set_body(reply, g_variant_new("(h)", index));
          std::lock_guard lk(self->mu);
          self->kept_read_ends.push_back(ends[0]);
        }
      } else if (!answer.body.empty()) {
        GVariant* value = g_variant_parse(nullptr, answer.body.c_str(), nullptr, nullptr, nullptr);
        if (value) g_dbus_message_set_body(reply, value);
      }
    }
    {
      std::lock_guard lk(self->mu);
      self->calls.push_back(method + " " + args);
    }
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    return nullptr;
  }
};

FakeService::FakeService(const std::string& address, std::string bus_name, std::string path, std::string interface,
                         Handler handler)
    : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lk(filters_mu());
    impl_->bus_name = std::move(bus_name);
    impl_->path = std::move(path);
    impl_->interface = std::move(interface);
    impl_->handler = std::move(handler);
  }
  // A loaded machine may be slow to let a new connection in: it is tried
  // again within the same deadline as the name.
  // DBUS_NAME_FLAG_DO_NOT_QUEUE; the answer 1 means we are the primary owner.
  // A service of the same name that just left may still hold it for a moment.
  ok_ = testsupport::wait_until([&] {
    if (!impl_->bus) {
      impl_->bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (!impl_->bus) return false;
      impl_->filter = g_dbus_connection_add_filter(impl_->bus, &Impl::filter_message, impl_.get(), nullptr);
    }
    GVariant* owned = g_dbus_connection_call_sync(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", impl_->bus_name.c_str(), 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (!owned) return false;
    guint32 result = 0;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    return result == 1;
  }, std::chrono::seconds(30));
}

FakeService::~FakeService() = default;

std::vector<std::string> FakeService::calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->calls;
}

bool FakeService::wait_calls(std::size_t n, std::chrono::milliseconds within) const {
  return testsupport::wait_until([&] { return calls().size() >= n; }, within);
}

int FakeService::open_descriptors() const {
  std::lock_guard lk(impl_->mu);
  int open = 0;
  for (int fd : impl_->kept_read_ends) {
    pollfd p{fd, POLLIN, 0};
    // The write end's last close shows as hang-up on the read end.
    if (::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP)) ++open;
  }
  return open;
}

}  // namespace dbustest
