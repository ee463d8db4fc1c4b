#include "platform/wakelock.h"

#include "platform/system_power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace platform::wakelock {

using vexo_common::Err;
using vexo_common::Result;

namespace {

constexpr const char* kPlatformTarget = "libnorvalis::platform";
constexpr const char* kConnectionTarget = "libnorvalis::server::connection";

constexpr SessionIdleInhibitor kSessionIdleInhibitors[] = {
    {"org.gnome.SessionManager", "org.gnome.SessionManager", "/org/gnome/SessionManager", "Inhibit", "Uninhibit",
     true},
    {"org.freedesktop.PowerManagement", "org.freedesktop.PowerManagement.Inhibit",
     "/org/freedesktop/PowerManagement/Inhibit", "Inhibit", "UnInhibit", false},
};

// The message of a GError, which it frees.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A connection of our own to the bus at `address`: it carries only our calls
// and closing it ends whatever the bus ties to this client.
Result<BusPtr> open_private_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) return Err(take_error(error));
  return BusPtr(bus);
}

// A connection of our own to the system bus (logind's).
Result<BusPtr> open_private_system_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return Err(take_error(error));
  auto bus = open_private_bus(address);
  g_free(address);
  return bus;
}

void close_bus(GDBusConnection* bus) { g_dbus_connection_close_sync(bus, nullptr, nullptr); }

std::string app_name() { return vexo_common::config::app_name(); }

}  // namespace

// ---- keep-awake facility (logind) ---------------------------------------------------

KeepAwakeHandle::~KeepAwakeHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<KeepAwakeHandle> keep_awake(InhibitFlags flags) {
  if (flags.display) return Err("logind has no inhibitor lock that keeps the display on");
  std::string what;
  if (flags.idle) what = "idle";
  if (flags.sleep) what += what.empty() ? "sleep" : ":sleep";
  if (what.empty()) return Err("nothing to inhibit");

  auto bus = open_private_system_bus();
  if (!bus) return bus.err();
  GError* error = nullptr;

  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what.c_str(), app_name().c_str(), kReason, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  // The lock lives in the descriptor, not in the bus connection.
  close_bus(bus->get());
  if (!reply) {
    if (fds) g_object_unref(fds);
    return Err(take_error(error));
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  if (!fds) return Err("logind sent no file descriptor");
  const int fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate of the list's descriptor
  g_object_unref(fds);
  if (fd < 0) return Err(take_error(error));
  return KeepAwakeHandle(fd);
}

// ---- session idle inhibitors ------------------------------------------------------------

std::span<const SessionIdleInhibitor> session_idle_inhibitors() { return kSessionIdleInhibitors; }

Result<std::string> session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return std::string(env);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return Err("DBUS_SESSION_BUS_ADDRESS is not set and the runtime directory has no bus socket");
}

// ---- the lock ----------------------------------------------------------------------------

struct WakeLock::IdleInhibit {
  BusPtr bus;
  const SessionIdleInhibitor* entry = nullptr;
  std::uint32_t cookie = 0;
};

namespace {

// Asks one entry for its idle inhibit: the cookie, or the reason it failed.
Result<std::uint32_t> take_idle_inhibit(GDBusConnection* bus, const SessionIdleInhibitor& entry) {
  const std::string app = app_name();
  GVariant* args = entry.gnome_arguments
                       ? g_variant_new("(susu)", app.c_str(), 0u, kReason, kGnomeInhibitIdle)
                       : g_variant_new("(ss)", app.c_str(), kReason);
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, entry.bus_name, entry.path, entry.interface, entry.take, args,
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  if (!reply) return Err(take_error(error));
  if (g_variant_n_children(reply.get()) == 0) return Err("the reply holds no cookie");
  VariantPtr first(g_variant_get_child_value(reply.get(), 0));
  if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_UINT32)) {
    return Err(std::string("the reply's cookie is of type ") + g_variant_get_type_string(first.get()) +
               ", not an unsigned 32-bit number");
  }
  return g_variant_get_uint32(first.get());
}

}  // namespace

WakeLock WakeLock::create(bool require_display) {
  WakeLock lock;
  auto first = keep_awake({.display = require_display, .idle = true, .sleep = false});
  if (first) {
    lock.keep_awake_.emplace(std::move(*first));
    return lock;
  }
  NV_INFO(LOG_TARGET, "wakelock: the keep-awake facility could not take the inhibit ({})", first.error());
  auto second = keep_awake({.display = false, .idle = true, .sleep = false});
  if (second) {
    lock.keep_awake_.emplace(std::move(*second));
  } else {
    NV_INFO(LOG_TARGET, "wakelock: the logind idle/sleep inhibit did not come back either ({})", second.error());
  }
  if (!require_display) return lock;

  // logind's lock does not stop the compositor from blanking the screen; the
  // session manager's idle inhibit does.
  auto address = session_bus_address();
  Result<BusPtr> bus = address ? open_private_bus(*address) : Result<BusPtr>(address.err());
  if (!bus) {
    NV_INFO(LOG_TARGET, "wakelock: no session bus for the idle inhibit fallback ({})", bus.error());
    return lock;
  }
  std::vector<std::string> failures;
  for (const auto& entry : session_idle_inhibitors()) {
    auto cookie = take_idle_inhibit(bus->get(), entry);
    if (!cookie) {
      failures.push_back(std::string(entry.bus_name) + ": " + cookie.error());
      continue;
    }
    NV_INFO(LOG_TARGET, "wakelock: holding a {} idle inhibit (cookie {})", entry.bus_name, *cookie);
    lock.idle_ = std::make_unique<IdleInhibit>(IdleInhibit{std::move(*bus), &entry, *cookie});
    return lock;
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  NV_INFO(LOG_TARGET, "wakelock: no session idle inhibitor answered, so the compositor may still blank this screen ({})",
          joined);
  close_bus(bus->get());
  return lock;
}

WakeLock::WakeLock(WakeLock&&) noexcept = default;

WakeLock::~WakeLock() {
  keep_awake_.reset();
  if (!idle_) return;
  GDBusConnection* bus = idle_->bus.get();
  const auto& entry = *idle_->entry;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, entry.bus_name, entry.path, entry.interface, entry.release,
                                                g_variant_new("(u)", idle_->cookie), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    // The session manager drops the inhibits of a client that leaves the bus.
    NV_DEBUG(LOG_TARGET, "wakelock: releasing the idle inhibit by closing the bus instead ({})", take_error(error));
  }
  close_bus(bus);
}

std::optional<std::string> WakeLock::idle_inhibitor() const {
  if (!idle_) return std::nullopt;
  return std::string(idle_->entry->bus_name);
}

// ---- the thread ------------------------------------------------------------------------

vexo_common::Locked<std::optional<bool>>& KEEP_AWAKE_CACHE() {
  static vexo_common::Locked<std::optional<bool>> v;
  return v;
}

void WakelockKeeper::on_count(std::size_t count) {
  const bool keep_awake_on =
      vexo_common::config::Config::get_option("keep-awake-during-incoming-sessions") != "N";
  KEEP_AWAKE_CACHE().set(keep_awake_on);
  if (count != 0 && keep_awake_on) {
    if (lock_) return;
    NV_INFO(kPlatformTarget, "new wakelock, require display on: {}", true);
    lock_.emplace(WakeLock::create(true));
    return;
  }
  if (!lock_) return;
  lock_.reset();
  NV_INFO(kConnectionTarget, "drop wakelock");
}

void WakelockKeeper::on_closed(std::string_view error) {
  NV_ERROR(kConnectionTarget, "wakelock receive error: {}", error);
  lock_.reset();
}

void wakelock_thread(vexo_common::Channel<std::size_t>& counts) {
  WakelockKeeper keeper;
  while (auto count = counts.receive_blocking()) keeper.on_count(*count);
  keeper.on_closed("receiving on a closed channel");
}

WakelockSender::WakelockSender() {
  (void)vexo_common::config::Config::get_option("keep-awake-during-incoming-sessions");
  thread_ = std::thread([this] { wakelock_thread(counts_); });
}

WakelockSender::~WakelockSender() {
  counts_.close();
  thread_.join();
}

}  // namespace platform::wakelock

// ---- the machine's restart (logind) -------------------------------------------------

namespace platform {

vexo_common::Status request_system_reboot() {
  using namespace wakelock;
  auto bus = open_private_system_bus();
  if (!bus) return bus.err();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "Reboot", g_variant_new("(b)", FALSE),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  close_bus(bus->get());
  if (!reply) return Err(take_error(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace platform
