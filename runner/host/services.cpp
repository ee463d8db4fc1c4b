#include "host/services.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace host {

namespace {
constexpr int kMaxCursorSide = 1024;

Rect to_rect(const GdkRectangle& r) { return Rect{double(r.x), double(r.y), double(r.width), double(r.height)}; }
}  // namespace

std::vector<Screen> screens() {
  std::vector<Screen> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle geometry, workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    out.push_back(Screen{to_rect(geometry), to_rect(workarea), double(gdk_monitor_get_scale_factor(monitor))});
  }
  return out;
}

Glib::RefPtr<Gdk::Cursor> cursor_from_image(const Cairo::RefPtr<Cairo::ImageSurface>& image, int hot_x, int hot_y) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !image) return {};
  const int width = image->get_width(), height = image->get_height();
  if (width <= 0 || height <= 0 || width > kMaxCursorSide || height > kMaxCursorSide) return {};
  GdkCursor* cursor = gdk_cursor_new_from_surface(display, image->cobj(), std::clamp(hot_x, 0, width - 1),
                                                  std::clamp(hot_y, 0, height - 1));
  return Glib::wrap(cursor);
}

Glib::RefPtr<Gdk::Cursor> named_cursor(const std::string& name) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  return Glib::wrap(gdk_cursor_new_from_name(display, name.c_str()));
}

void set_cursor(Gtk::Widget& widget, const Glib::RefPtr<Gdk::Cursor>& cursor) {
  if (GdkWindow* window = gtk_widget_get_window(widget.gobj())) gdk_window_set_cursor(window, cursor ? cursor->gobj() : nullptr);
}

bool launch_url(const std::string& uri, std::string* error) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return true;
  if (error) *error = err ? err->message : "cannot open the link";
  if (err) g_error_free(err);
  return false;
}

namespace {

struct ChooserJob {
  GtkFileChooserNative* native = nullptr;
  std::string extension;  // a saved file's
  std::function<void(std::vector<std::string>)> done;
};

bool ends_with_nocase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(with_single_extension(static_cast<char*>(f->data), job->extension));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  auto done = std::move(job->done);
  g_object_unref(job->native);
  if (done) done(std::move(paths));
}

}  // namespace

std::string with_single_extension(const std::string& path, const std::string& extension) {
  if (extension.empty()) return path;
  const std::string dotted = "." + extension;
  std::string out = path;
  // The name's own part stays: a file named ".png" alone is not stripped.
  while (ends_with_nocase(out, dotted + dotted)) out.resize(out.size() - dotted.size());
  const auto slash = out.rfind('/');
  const std::string name = slash == std::string::npos ? out : out.substr(slash + 1);
  if (!ends_with_nocase(name, dotted) || name.size() == dotted.size()) out += dotted;
  return out;
}

std::string pictures_folder() {
  const gchar* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
  const gchar* home = g_get_home_dir();
  // A desktop without the folders' list names the home itself as Pictures.
  if (pictures && g_file_test(pictures, G_FILE_TEST_IS_DIR) && (!home || g_strcmp0(pictures, home) != 0))
    return pictures;
  if (!home) return "";
  // No list of the user's folders: the usual one, when the user has it.
  gchar* usual = g_build_filename(home, "Pictures", nullptr);
  std::string out = g_file_test(usual, G_FILE_TEST_IS_DIR) ? usual : home;
  g_free(usual);
  return out;
}

void choose_files(Gtk::Window* parent, const FileDialogOptions& options,
                  std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  switch (options.kind) {
    case FileDialogKind::OpenFile:
    case FileDialogKind::OpenFiles:
      break;
    case FileDialogKind::SelectFolder:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = "_Select";
      break;
    case FileDialogKind::SaveFile:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
      break;
  }
  auto* job = new ChooserJob;
  job->done = std::move(done);
  if (options.kind == FileDialogKind::SaveFile) job->extension = options.extension;
  job->native = gtk_file_chooser_native_new(options.title.c_str(), parent ? parent->gobj() : nullptr, action, accept,
                                            "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(job->native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.kind == FileDialogKind::OpenFiles);
  if (options.kind == FileDialogKind::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
    if (!options.extension.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      const std::string pattern = "*." + options.extension;
      gtk_file_filter_set_name(filter, pattern.c_str());
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the floating reference
    }
  }
  if (!options.initial_directory.empty()) gtk_file_chooser_set_current_folder(chooser, options.initial_directory.c_str());
  g_signal_connect(job->native, "response", G_CALLBACK(on_chooser_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(job->native));
}

void accept_file_drops(Gtk::Widget& widget, std::function<void(std::vector<std::string>)> on_drop) {
  std::vector<Gtk::TargetEntry> targets{Gtk::TargetEntry("text/uri-list")};
  widget.drag_dest_set(targets, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_COPY);
  widget.signal_drag_data_received().connect(
      [on_drop = std::move(on_drop)](const Glib::RefPtr<Gdk::DragContext>&, int, int, const Gtk::SelectionData& data,
                                     guint, guint) {
        std::vector<std::string> paths;
        for (const Glib::ustring& uri : data.get_uris()) {
          gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
          if (!path) continue;  // not a local file
          paths.emplace_back(path);
          g_free(path);
        }
        if (!paths.empty() && on_drop) on_drop(std::move(paths));
      });
}

}  // namespace host
