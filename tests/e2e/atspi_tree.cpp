#include "atspi_tree.h"

#include <cstdint>

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <utility>

namespace e2etest {

namespace fs = std::filesystem;

namespace {

constexpr int kCallTimeoutMs = 5000;
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 20000;

struct Connection {
  GDBusConnection* conn = nullptr;
  explicit Connection(const std::string& address) {
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Connection() {
    if (conn) g_object_unref(conn);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The reply of one call; null when it failed (a widget may go meanwhile).
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* reply_type) const {
    return g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method, args,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                       nullptr);
  }
  // The same call under way; `done` gets its result on the thread-default
  // main context of the caller.
  void call_async(const std::string& dest, const std::string& path, const char* iface, const char* method,
                  GVariant* args, const char* reply_type, GAsyncReadyCallback done, gpointer data) const {
    g_dbus_connection_call(conn, dest.c_str(), path.c_str(), iface, method, args, G_VARIANT_TYPE(reply_type),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, done, data);
  }
};

// The (bus name, path) pairs of a reply "(a(so))".
std::vector<std::pair<std::string, std::string>> children_of(GVariant* reply) {
  std::vector<std::pair<std::string, std::string>> out;
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(a(so))", &it);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(it, "(&s&o)", &bus, &path)) out.emplace_back(bus, path);
  g_variant_iter_free(it);
  return out;
}

// Reads the nodes under (app, path) in depth-first order, each at its depth.
// Every node takes five calls (its name and description come in one), each
// a round trip through the program's main loop and the bus: made one after
// the other, a window of 250 nodes took most of a second to read, and the
// window tests spend most of their CPU there. The calls of many nodes are
// kept under way at once instead (breadth first, within the bus's limit of
// pending replies), and the order is made from the children lists at the
// end.
class TreeReader {
 public:
  explicit TreeReader(const Connection& c) : c_(c) {}

  // Every root's nodes, root after root; all of them are read in one pass.
  void read(const std::vector<std::pair<std::string, std::string>>& roots, int depth,
            std::vector<AccessibleNode>& out) {
    if (!c_.conn) return;
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    std::vector<std::size_t> read_roots;
    for (const auto& [app, path] : roots)
      if (const auto root = add(app, path, depth)) read_roots.push_back(*root);
    while (!calls_.empty() || in_flight_ > 0) {
      while (!calls_.empty() && in_flight_ < kInFlight) {
        issue(calls_.front());
        calls_.pop_front();
      }
      g_main_context_iteration(ctx, TRUE);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    for (std::size_t root : read_roots) order(root, out);
  }

 private:
  enum class Ask { Texts, State, Role, Extents, Children };
  static constexpr Ask kAsks[] = {Ask::Texts, Ask::State, Ask::Role, Ask::Extents, Ask::Children};
  // Under dbus-daemon's built-in limit of 128 replies pending on one
  // connection (past it, calls fail at once), and more of them answered
  // for each wake-up of the reader.
  static constexpr int kInFlight = 120;

  struct Item {
    AccessibleNode node;
    std::vector<std::size_t> children;
    // A call every accessible answers failed: the widget went while its
    // calls were under way (a page built again), and what was read of it
    // is part old, part missing.
    bool gone = false;
  };
  struct Call {
    TreeReader* reader;
    std::size_t item;
    Ask ask;
  };

  // The new node's index; none past the depth or node limit.
  std::optional<std::size_t> add(const std::string& app, const std::string& path, int depth) {
    if (depth > kMaxDepth || items_.size() >= kMaxNodes) return std::nullopt;
    Item it;
    it.node.app = app;
    it.node.path = path;
    it.node.depth = depth;
    items_.push_back(std::move(it));
    const std::size_t i = items_.size() - 1;
    // An application's root has no place on the screen: asked for one, the
    // program logs a warning each time.
    const bool app_root = path.ends_with("/accessible/root");
    for (Ask a : kAsks)
      if (a != Ask::Extents || !app_root) calls_.push_back(Call{this, i, a});
    return i;
  }

  void issue(const Call& call) {
    const AccessibleNode& n = items_[call.item].node;
    const char* iface = "org.a11y.atspi.Accessible";
    const char* method = nullptr;
    GVariant* args = nullptr;
    const char* reply = nullptr;
    switch (call.ask) {
      case Ask::Texts:
        iface = "org.freedesktop.DBus.Properties";
        method = "GetAll";
        args = g_variant_new("(s)", "org.a11y.atspi.Accessible");
        reply = "(a{sv})";
        break;
      case Ask::State:
        method = "GetState";
        reply = "(au)";
        break;
      case Ask::Role:
        method = "GetRoleName";
        reply = "(s)";
        break;
      case Ask::Extents:
        iface = "org.a11y.atspi.Component";
        method = "GetExtents";
        args = g_variant_new("(u)", 0u);
        reply = "((iiii))";
        break;
      case Ask::Children:
        method = "GetChildren";
        reply = "(a(so))";
        break;
    }
    ++in_flight_;
    c_.call_async(n.app, n.path, iface, method, args, reply, &TreeReader::done, new Call(call));
  }

  static void done(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    TreeReader& self = *call->reader;
    --self.in_flight_;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    if (!r) {
      // Not every object has a place; all have a name, a role and states.
      if (call->ask == Ask::Texts || call->ask == Ask::Role || call->ask == Ask::State)
        self.items_[call->item].gone = true;
      return;
    }
    self.take(call->item, call->ask, r);
    g_variant_unref(r);
  }

  void take(std::size_t item, Ask ask, GVariant* r) {
    AccessibleNode& n = items_[item].node;
    switch (ask) {
      case Ask::Texts: {
        GVariant* props = g_variant_get_child_value(r, 0);
        for (auto [key, field] : {std::pair{"Name", &n.name}, std::pair{"Description", &n.description}}) {
          if (GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_STRING)) {
            *field = g_variant_get_string(v, nullptr);
            g_variant_unref(v);
          }
        }
        g_variant_unref(props);
        break;
      }
      case Ask::State: {
        // The state set: two 32-bit words of AT-SPI state bits.
        GVariantIter* it = nullptr;
        g_variant_get(r, "(au)", &it);
        std::uint64_t bits = 0;
        guint32 word = 0;
        for (int i = 0; i < 2 && g_variant_iter_next(it, "u", &word); ++i) bits |= std::uint64_t{word} << (32 * i);
        g_variant_iter_free(it);
        auto has = [&](int state) { return (bits >> state) & 1u; };
        n.focusable = has(11);
        n.focused = has(12);
        n.sensitive = has(24);
        n.showing = has(25);
        n.checked = has(4);
        n.checkable = has(41);
        n.truncated = has(34);
        n.selectable = has(22);
        n.selected = has(23);
        break;
      }
      case Ask::Role: {
        const gchar* role = nullptr;
        g_variant_get(r, "(&s)", &role);
        n.role = role;
        break;
      }
      case Ask::Extents:
        g_variant_get(r, "((iiii))", &n.x, &n.y, &n.width, &n.height);
        break;
      case Ask::Children: {
        const int depth = n.depth + 1;
        for (const auto& [bus, child] : children_of(r)) {
          // `n` may have moved with the list.
          if (const auto c = add(bus, child, depth)) items_[item].children.push_back(*c);
        }
        break;
      }
    }
  }

  // A widget that went is left out with what was under it: the window no
  // longer shows them.
  void order(std::size_t i, std::vector<AccessibleNode>& out) {
    if (out.size() >= kMaxNodes || items_[i].gone) return;
    AccessibleNode& n = items_[i].node;
    // An application's root has no place on the screen.
    if (n.role == "application") n.x = n.y = n.width = n.height = 0;
    out.push_back(std::move(n));
    for (std::size_t c : items_[i].children) order(c, out);
  }

  const Connection& c_;
  std::vector<Item> items_;
  std::deque<Call> calls_;
  int in_flight_ = 0;
};

}  // namespace

AtspiBus::AtspiBus() {
  // Programs of other users (a host run by a user of its own) reach the
  // socket too.
  ::chmod(dir_.path().c_str(), 0755);
  const fs::path socket = dir_.path() / "bus";
  const fs::path config = dir_.path() / "bus.conf";
  testsupport::write_file(config,
                          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n"
                          "  <type>accessibility</type>\n"
                          "  <listen>unix:path=" + socket.string() + "</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow user=\"*\"/>\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n");
  address_ = "unix:path=" + socket.string();
  testsupport::ProcessOptions o;
  o.timeout = std::chrono::hours(1);
  daemon_ = std::make_unique<testsupport::Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
      o);
  // A loaded machine may take many seconds to start a program: the waits
  // below are generous deadlines on what they wait for.
  constexpr auto kStart = std::chrono::seconds(60);
  if (!testsupport::wait_until(
          [&] {
            struct stat st {};
            return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
          },
          kStart)) {
    error_ = "the accessibility bus did not start: " + daemon_->stderr_so_far();
    return;
  }
  ::chmod(socket.c_str(), 0777);
  // The socket is there once the daemon has bound it, and takes connections
  // once it listens: a registry started in between was refused and never
  // registered (seen on two loaded cores), so a connection comes first.
  std::unique_ptr<Connection> bus;
  testsupport::wait_until(
      [&] {
        bus = std::make_unique<Connection>(address_);
        return bus->conn != nullptr;
      },
      kStart);
  if (!bus->conn) {
    error_ = "cannot connect to the accessibility bus: " + daemon_->stderr_so_far();
    return;
  }
  // The registry finds its bus as the programs do; no session bus and no
  // session manager are involved.
  o.env["AT_SPI_BUS_ADDRESS"] = address_;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_.path() / "no-session-bus").string();
  registry_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/libexec/at-spi2-registryd"}, o);
  const Connection& c = *bus;
  const bool registered = testsupport::wait_until([&] {
    GVariant* r = c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", "org.a11y.atspi.Registry"), "(b)");
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has == TRUE;
  }, kStart);
  if (!registered) error_ = "the AT-SPI registry did not start: " + registry_->stderr_so_far();
}

AtspiBus::~AtspiBus() {
  // The registry first: it leaves when its bus goes, but need not wait for it.
  registry_.reset();
  daemon_.reset();
}

std::map<std::string, std::optional<std::string>> AtspiBus::program_env() const {
  return {{"AT_SPI_BUS_ADDRESS", address_}, {"NO_AT_BRIDGE", std::nullopt}, {"GTK_A11Y", std::nullopt}};
}

std::vector<AccessibleNode> AtspiBus::tree() const {
  std::vector<AccessibleNode> out;
  if (!ok()) return out;
  Connection c(address_);
  if (!c.conn) return out;
  GVariant* r = c.call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                       "GetChildren", nullptr, "(a(so))");
  if (!r) return out;
  const auto apps = children_of(r);
  g_variant_unref(r);
  TreeReader(c).read(apps, 0, out);
  return out;
}

std::vector<AccessibleNode> AtspiBus::subtree(const AccessibleNode& root) const {
  std::vector<AccessibleNode> out;
  if (!ok() || root.path.empty()) return out;
  Connection c(address_);
  if (c.conn) TreeReader(c).read({{root.app, root.path}}, root.depth, out);
  return out;
}

std::optional<testsupport::ScreenBox> AtspiBus::place(const AccessibleNode& node) const {
  if (!ok() || node.path.empty()) return std::nullopt;
  Connection c(address_);
  if (!c.conn) return std::nullopt;
  GVariant* r = c.call(node.app, node.path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u),
                       "((iiii))");
  if (!r) return std::nullopt;
  testsupport::ScreenBox box;
  g_variant_get(r, "((iiii))", &box.x, &box.y, &box.width, &box.height);
  g_variant_unref(r);
  return box;
}

bool AtspiBus::grab_focus(const AccessibleNode& node) const {
  if (!ok() || node.path.empty()) return false;
  Connection c(address_);
  if (!c.conn) return false;
  GVariant* r = c.call(node.app, node.path, "org.a11y.atspi.Component", "GrabFocus", nullptr, "(b)");
  if (!r) return false;
  gboolean done = FALSE;
  g_variant_get(r, "(b)", &done);
  g_variant_unref(r);
  return done;
}

std::optional<std::string> AtspiBus::text(const AccessibleNode& node) const {
  if (!ok() || node.path.empty()) return std::nullopt;
  Connection c(address_);
  if (!c.conn) return std::nullopt;
  GVariant* r = c.call(node.app, node.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
  if (!r) return std::nullopt;
  const gchar* t = nullptr;
  g_variant_get(r, "(&s)", &t);
  std::string out = t ? t : "";
  g_variant_unref(r);
  return out;
}

std::vector<std::string> AtspiBus::actions(const AccessibleNode& node) const {
  std::vector<std::string> out;
  if (!ok() || node.path.empty()) return out;
  Connection c(address_);
  if (!c.conn) return out;
  GVariant* r = c.call(node.app, node.path, "org.a11y.atspi.Action", "GetActions", nullptr, "(a(sss))");
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(a(sss))", &it);
  const gchar *name = nullptr, *desc = nullptr, *keys = nullptr;
  while (g_variant_iter_next(it, "(&s&s&s)", &name, &desc, &keys)) out.emplace_back(name);
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

bool AtspiBus::do_action(const AccessibleNode& node, const std::string& name) const {
  const auto names = actions(node);
  const auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end()) return false;
  Connection c(address_);
  if (!c.conn) return false;
  GVariant* r = c.call(node.app, node.path, "org.a11y.atspi.Action", "DoAction",
                       g_variant_new("(i)", static_cast<gint32>(at - names.begin())), "(b)");
  if (!r) return false;
  gboolean done = FALSE;
  g_variant_get(r, "(b)", &done);
  g_variant_unref(r);
  return done;
}

bool AtspiBus::select_child(const AccessibleNode& node, int index) const {
  Connection c(address_);
  if (!c.conn) return false;
  GVariant* r = c.call(node.app, node.path, "org.a11y.atspi.Selection", "SelectChild",
                       g_variant_new("(i)", static_cast<gint32>(index)), "(b)");
  if (!r) return false;
  gboolean done = FALSE;
  g_variant_get(r, "(b)", &done);
  g_variant_unref(r);
  return done;
}

std::optional<int> AtspiBus::text_right_edge(const AccessibleNode& node) const {
  if (!ok() || node.path.empty()) return std::nullopt;
  Connection c(address_);
  if (!c.conn) return std::nullopt;
  GVariant* r = c.call(node.app, node.path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.a11y.atspi.Text", "CharacterCount"), "(v)");
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  const gint32 count = g_variant_is_of_type(v, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(v) : 0;
  g_variant_unref(v);
  g_variant_unref(r);
  // Trailing spaces take no room a reader misses.
  const std::optional<std::string> all = text(node);
  gint32 last = count - 1;
  if (all && static_cast<gint32>(g_utf8_strlen(all->c_str(), -1)) == count) {
    const gchar* end = all->c_str() + all->size();
    while (last >= 0) {
      end = g_utf8_prev_char(end);
      if (!g_unichar_isspace(g_utf8_get_char(end))) break;
      --last;
    }
  }
  if (last < 0) return std::nullopt;
  r = c.call(node.app, node.path, "org.a11y.atspi.Text", "GetCharacterExtents", g_variant_new("(iu)", last, 0u),
             "(iiii)");
  if (!r) return std::nullopt;
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(r, "(iiii)", &x, &y, &w, &h);
  g_variant_unref(r);
  if (w <= 0 && h <= 0) return std::nullopt;
  return x + w;
}

std::map<std::string, std::string> AtspiBus::text_attributes(const AccessibleNode& node) const {
  std::map<std::string, std::string> out;
  if (!ok() || node.path.empty()) return out;
  Connection c(address_);
  if (!c.conn) return out;
  GVariant* r = c.call(node.app, node.path, "org.a11y.atspi.Text", "GetDefaultAttributes", nullptr, "(a{ss})");
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(a{ss})", &it);
  const gchar *k = nullptr, *v = nullptr;
  while (g_variant_iter_next(it, "{&s&s}", &k, &v)) out.emplace(k, v);
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

std::vector<AtspiBus::CharBox> AtspiBus::character_boxes(const AccessibleNode& node) const {
  std::vector<CharBox> out;
  if (!ok() || node.path.empty()) return out;
  Connection c(address_);
  if (!c.conn) return out;
  GVariant* r = c.call(node.app, node.path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.a11y.atspi.Text", "CharacterCount"), "(v)");
  if (!r) return out;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  const int count = g_variant_is_of_type(v, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(v) : 0;
  g_variant_unref(v);
  g_variant_unref(r);
  for (int i = 0; i < count && i < 4096; ++i) {
    GVariant* e = c.call(node.app, node.path, "org.a11y.atspi.Text", "GetCharacterExtents",
                         g_variant_new("(iu)", i, 0u), "(iiii)");
    if (!e) return {};
    CharBox b;
    g_variant_get(e, "(iiii)", &b.x, &b.y, &b.width, &b.height);
    g_variant_unref(e);
    out.push_back(b);
  }
  return out;
}

const AccessibleNode* find_node(const std::vector<AccessibleNode>& nodes, const std::string& role,
                                const std::string& name, bool prefix) {
  for (const auto& n : nodes) {
    if (n.role != role) continue;
    if (prefix ? n.name.rfind(name, 0) == 0 : n.name == name) return &n;
  }
  return nullptr;
}

std::string describe(const std::vector<AccessibleNode>& nodes) {
  std::string s;
  for (const auto& n : nodes)
    if (!n.name.empty()) s += std::string(static_cast<std::size_t>(n.depth), ' ') + n.role + " '" + n.name + "'\n";
  return s;
}

}  // namespace e2etest
