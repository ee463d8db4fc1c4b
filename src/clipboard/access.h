// A handle on the desktop clipboard: read several kinds in one call, write
// several entries in one call. One backend a desktop kind (x11/, wayland/); a factory
// picks it at run time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "clipboard/clipboard_data.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace clipboard {

enum class Selection { Clipboard, Primary };

class ClipboardAccess {
 public:
  virtual ~ClipboardAccess();
  // One result for each asked kind, in order: none where the clipboard does
  // not offer it. A clipboard held up by another program (its owner does not
  // answer) fails with ErrorKind::WouldBlock.
  virtual vexo_common::Result<std::vector<std::optional<ClipboardData>>> get(
      const std::vector<LocalClipboardFormat>& formats) = 0;
  // Puts all entries on the selection at once and serves them until another
  // program takes it; does not wait for a clipboard manager.
  // The backend keeps `entries` while it serves them (no copy of their
  // contents).
  virtual vexo_common::Status set(SharedEntries entries, Selection which) = 0;
  vexo_common::Status set(std::vector<ClipboardData> entries, Selection which) {
    return set(std::make_shared<const std::vector<ClipboardData>>(std::move(entries)), which);
  }
  // Stops offering what this handle put on the selections and lets go of
  // it: the next content can be made without the last one still held (a
  // transfer to a reader that is already under way keeps its part until it
  // ends). Content of other programs is left alone.
  virtual void release() = 0;
};

// A new handle on this session's clipboard: Wayland data-control when
// $WAYLAND_DISPLAY names a compositor that offers it, else X11 through
// $DISPLAY.
vexo_common::Result<std::unique_ptr<ClipboardAccess>> open_clipboard_access();

// Tests replace the backend where the real one cannot show a behaviour (a
// clipboard that stays busy); empty: the real one.
using AccessFactory = std::function<vexo_common::Result<std::unique_ptr<ClipboardAccess>>()>;
vexo_common::HookSlot<AccessFactory>& ACCESS_FACTORY();

namespace x11 {
// The X11 backend on its own connections to `display` (empty: $DISPLAY).
vexo_common::Result<std::unique_ptr<ClipboardAccess>> open(const std::string& display = {});

// text/uri-list: file paths to and from "file://" URIs.
std::string paths_to_uri_list(const std::vector<std::string>& paths);
std::vector<std::string> uri_list_to_paths(const std::string& list);
}  // namespace x11

namespace wayland {
// The data-control backend on its own connection to `display` (empty:
// $WAYLAND_DISPLAY). Fails when the compositor offers no data-control.
vexo_common::Result<std::unique_ptr<ClipboardAccess>> open(const std::string& display = {});
}  // namespace wayland

// PNG bytes of an RGBA image, and back; empty / none on failure.
Bytes encode_png(const ImageRgba& image);
std::optional<ImageRgba> decode_png(const Bytes& png);

}  // namespace clipboard
