#include "models/common/fonts.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <librsvg/rsvg.h>

#include <mutex>
#include <string>

#include "models/common/assets.h"

namespace app::theme {

bool loadFontAliases() {
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    FcConfig* config = FcConfigGetCurrent();
    std::string conf(assets::fontAliasesConf());
    loaded = config && FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(conf.c_str()), FcTrue);
    if (!loaded) g_warning("font aliases were not loaded; texts fall back to the listed families");
  });
  // Pango matches a family on its first use and keeps the answer, so this
  // runs before the first text in the design's families is laid out (the
  // first window theme loads it); nothing asked for those names earlier.
  return loaded;
}

namespace {

// The parsed mark, kept for the process (it is read-only once loaded).
RsvgHandle* logo_handle() {
  static RsvgHandle* handle = [] {
    auto svg = assets::logoMarkSvg();
    GError* err = nullptr;
    RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
    if (!h) {
      g_warning("logo mark: %s", err ? err->message : "unreadable");
      g_clear_error(&err);
    }
    return h;
  }();
  return handle;
}

}  // namespace

bool renderLogoMark(cairo_t* cr, double x, double y, double size) {
  RsvgHandle* h = logo_handle();
  if (!h || size <= 0) return false;
  RsvgRectangle viewport{x, y, size, size};
  GError* err = nullptr;
  bool ok = rsvg_handle_render_document(h, cr, &viewport, &err);
  if (!ok) {
    g_warning("logo mark: %s", err ? err->message : "not drawn");
    g_clear_error(&err);
  }
  return ok;
}

}  // namespace app::theme
