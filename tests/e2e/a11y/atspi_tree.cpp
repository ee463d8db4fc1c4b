// Prints what assistive tools see of the applications on the session's
// accessibility bus (found through DBUS_SESSION_BUS_ADDRESS): one line per
// object that is showing, "<application>\t<role>\t<name>\t<x>,<y>,<w>,<h>"
// in screen coordinates ("-" when the object has no extents). Exits 1 when
// the bus cannot be reached. The window tests run it to find widgets by
// their accessible names.
#include <atspi/atspi.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kMaxDepth = 64;
constexpr int kMaxObjects = 20000;
int printed = 0;

std::string text_of(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  for (char& c : out) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return out;
}

void walk(AtspiAccessible* node, const std::string& app, int depth) {
  if (!node || depth > kMaxDepth || printed >= kMaxObjects) return;
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  if (states) g_object_unref(states);
  if (depth > 0 && !showing) return;  // hidden: nor are its children shown
  GError* err = nullptr;
  const std::string name = text_of(atspi_accessible_get_name(node, &err));
  g_clear_error(&err);
  const std::string role = text_of(atspi_accessible_get_role_name(node, &err));
  g_clear_error(&err);
  std::string extents = "-";
  if (AtspiComponent* c = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err)) {
      extents = std::to_string(r->x) + "," + std::to_string(r->y) + "," + std::to_string(r->width) + "," +
                std::to_string(r->height);
      g_free(r);
    }
    g_clear_error(&err);
    g_object_unref(c);
  }
  std::printf("%s\t%s\t%s\t%s\n", app.c_str(), role.c_str(), name.c_str(), extents.c_str());
  ++printed;
  const gint n = atspi_accessible_get_child_count(node, &err);
  g_clear_error(&err);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
    g_clear_error(&err);
    if (!child) continue;
    walk(child, app, depth + 1);
    g_object_unref(child);
  }
}

}  // namespace

int main() {
  if (atspi_init() > 1) {
    std::fprintf(stderr, "atspi_init failed\n");
    return 1;
  }
  atspi_set_timeout(3000, 10000);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) {
    std::fprintf(stderr, "no accessibility desktop\n");
    return 1;
  }
  GError* err = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &err);
  if (err) {
    std::fprintf(stderr, "the accessibility bus does not answer: %s\n", err->message);
    g_clear_error(&err);
    return 1;
  }
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
    g_clear_error(&err);
    if (!app) continue;
    const std::string name = text_of(atspi_accessible_get_name(app, &err));
    g_clear_error(&err);
    walk(app, name, 0);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  std::fflush(stdout);
  return 0;
}
