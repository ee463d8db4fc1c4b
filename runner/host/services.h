// Small desktop services on GTK for the application: the screens, mouse
// cursors made from images, opening links, file and folder choosers, files
// dropped onto a widget, and keeping the display awake. GTK thread only.
#pragma once

#include <cairomm/surface.h>
#include <gdkmm/cursor.h>
#include <glibmm/refptr.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/window_host.h"

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace host {

struct Screen {
  Rect frame;          // in the desktop's logical coordinates
  Rect visible_frame;  // without panels and docks
  double scale_factor = 1;
};

// The monitors of the default display, primary or not, in GDK's order.
std::vector<Screen> screens();

// A cursor showing `image` (ARGB32, see pixels.h) with its
// hot spot, which is kept inside the image. None when the image is missing,
// larger than 1024 pixels a side or the display has no cursor support.
Glib::RefPtr<Gdk::Cursor> cursor_from_image(const Cairo::RefPtr<Cairo::ImageSurface>& image, int hot_x, int hot_y);
// A cursor of the theme by its CSS name ("default", "text", "none", ...).
Glib::RefPtr<Gdk::Cursor> named_cursor(const std::string& name);
// Shows `cursor` over `widget` (none: the parent's cursor). The widget must
// be realized.
void set_cursor(Gtk::Widget& widget, const Glib::RefPtr<Gdk::Cursor>& cursor);

// Opens `uri` with the desktop's default handler. False, with the reason in
// `error` when given, when nothing could open it.
bool launch_url(const std::string& uri, std::string* error = nullptr);

enum class FileDialogKind { OpenFile, OpenFiles, SelectFolder, SaveFile };

struct FileDialogOptions {
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::string title;
  std::string initial_directory;  // empty: the toolkit's choice
  std::string suggested_name;     // SaveFile only
  // SaveFile only: the one extension (without its dot) the saved file takes.
  // The chooser shows only such files, and a chosen name gets it exactly once:
  // added when missing, and not doubled when the user typed it over the
  // suggested name's stem (which the chooser selects alone).
  std::string extension;
};

// `path` ending in "." + `extension` exactly once (case aside), as a saved
// file of that kind is named; unchanged for an empty extension.
std::string with_single_extension(const std::string& path, const std::string& extension);

// Where a chooser for saving a picture opens: the user's Pictures folder, or
// the home folder when there is none.
std::string pictures_folder();

// Shows the desktop's file chooser over `parent` (may be null) and hands the
// chosen paths to `done` once it is answered; an empty list when cancelled.
void choose_files(Gtk::Window* parent, const FileDialogOptions& options,
                  std::function<void(std::vector<std::string>)> done);

// Makes `widget` take files dropped onto it ("text/uri-list"); `on_drop` gets
// the local paths of the dropped items, in their order (items that are not
// local files are left out; a drop of none of them calls nothing).
void accept_file_drops(Gtk::Widget& widget, std::function<void(std::vector<std::string>)> on_drop);

}  // namespace host
