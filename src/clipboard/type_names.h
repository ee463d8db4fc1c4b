// The names under which desktops offer each kind of clipboard content, the
// choice of one offered name when reading, the conversion of what it gave,
// and the named entries a backend offers when writing. The X11 and Wayland
// backends differ only in their text names and in how they mark a name (an
// atom, a MIME text).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/clipboard_data.h"

namespace clipboard::type_names {

inline constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";

enum class Desktop { X11, Wayland };

// The names of a kind, the preferred one first; empty for the kinds no
// program offers under a fixed name (RGBA images, special formats).
std::span<const char* const> names(LocalClipboardFormat::Kind kind, Desktop desktop);

// The name to read `format` under: the first of its names that `offered`
// accepts (a file list also under the GNOME file list), or a special
// format's own name; none when nothing fits.
std::optional<std::string> choose(const LocalClipboardFormat& format, Desktop desktop,
                                  const std::function<bool(const std::string&)>& offered);

// The content read under `name` as `format`'s kind; none for an empty one.
// Text under "STRING" is Latin-1.
std::optional<ClipboardData> to_data(const LocalClipboardFormat& format, const std::string& name, Bytes bytes);

// The named contents that offer `entries`, in order; a name goes to the
// first entry that claims it. On X11 text is offered in UTF-8 under its
// UTF-8 names and in Latin-1 (when every character fits) under the others;
// Wayland programs take UTF-8 under every text name.
// Bytes a backend serves, kept alive by `owner`: the entries they are part
// of, or a converted copy of their own.
struct ByteView {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
  const std::uint8_t* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
  bool empty() const { return bytes.empty(); }
  auto begin() const { return bytes.begin(); }
  auto end() const { return bytes.end(); }
};
using SharedBytes = std::shared_ptr<const ByteView>;
// The contents are views of `entries` where no conversion is needed, and the
// names of one content share one view.
std::vector<std::pair<std::string, SharedBytes>> offer(const SharedEntries& entries, Desktop desktop);

std::string latin1_to_utf8(const Bytes& b);
// The text as Latin-1 when every character fits.
std::optional<Bytes> utf8_to_latin1(const std::string& s);

}  // namespace clipboard::type_names
