// A user's avatar: a "data:image/..." address decoded in memory, or an
// "https://" address fetched once per window and kept for the window's life.
// Whatever cannot be shown (a bad data address, a plain "http://" address, a
// failed fetch, an image that does not decode) gives the fallback, or an
// empty box of no size.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/http_service.h"

namespace app::desktop {

// The largest image side decoded; larger images are refused before their
// pixels are allocated.
inline constexpr int kMaxAvatarSide = 4096;
// Images are kept at most this large on their longer side.
inline constexpr int kAvatarKeptSide = 256;

// The image in `bytes` (of `mimeType`; guessed from the bytes when empty),
// decoded at the size `sizeFor` gives for its own width and height, which is
// asked before any pixel is allocated (none refuses the image). Null when it
// cannot be read or is refused; a decoder's error is logged after `what`.
using ImageSizeRule = std::function<std::optional<std::pair<int, int>>(int width, int height)>;
Glib::RefPtr<Gdk::Pixbuf> decodeImage(const std::string& bytes, const std::string& mimeType,
                                      const ImageSizeRule& sizeFor, const std::string& what);

// The image in `bytes`, scaled down to kAvatarKeptSide; null when it cannot
// be read or is too large.
Glib::RefPtr<Gdk::Pixbuf> decodeAvatar(const std::string& bytes);

// The window's avatar images by address. Each address is fetched once; who
// asks while it loads is answered when it has come (or failed).
class AvatarImages {
 public:
  using Ready = std::function<void(Glib::RefPtr<Gdk::Pixbuf>)>;
  explicit AvatarImages(std::unique_ptr<http::ImageFetcher> fetcher);
  ~AvatarImages();
  AvatarImages(const AvatarImages&) = delete;
  AvatarImages& operator=(const AvatarImages&) = delete;

  // Calls `ready` with the image (null: it cannot be had): at once when the
  // address is known, else later on the GLib loop.
  void get(const std::string& url, Ready ready);
  // How many fetches were started.
  int fetches() const { return fetches_; }

  // At most this many addresses are kept; the oldest known one goes first.
  static constexpr std::size_t kMaxEntries = 64;

 private:
  struct Entry {
    bool done = false;
    Glib::RefPtr<Gdk::Pixbuf> image;
    std::vector<Ready> waiting;
  };
  void evict();

  std::unique_ptr<http::ImageFetcher> fetcher_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> order_;  // addresses, oldest first
  int fetches_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct AvatarOptions {
  // Fetch "https://" addresses (through `images`, which must be given).
  bool allowNetwork = false;
  AvatarImages* images = nullptr;
  // The corner radius; none: half the size (a circle).
  std::optional<double> borderRadius;
  // Makes the view shown in place of an image that cannot be shown.
  std::function<Gtk::Widget*()> fallback;
};

// The avatar of `avatar`, size by size, covering the square and cut to the
// rounded rectangle; the fallback (or an empty box of no size) when it
// cannot be shown. The image itself is named `name`.
Gtk::Widget* buildAvatarWidget(const std::string& avatar, int size, AvatarOptions options,
                               const std::string& name = "avatar");

}  // namespace app::desktop
