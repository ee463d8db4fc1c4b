#include "widgets/shared_picture.h"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <X11/Xlib-xcb.h>
#include <xcb/shm.h>

#include <cstdlib>
#include <memory>

#include "host/main_loop.h"
#include "host/pixel_texture.h"

namespace app::desktop {

namespace {

constexpr const char* kUsableKey = "norvalis-shared-pictures";

// The visual the pixmaps are read through: the screen's own, 24 bits deep
// (the images' xRGB words), or null.
Visual* pictureVisual(GdkDisplay* display) {
  GdkVisual* v = gdk_screen_get_system_visual(gdk_display_get_default_screen(display));
  if (!v || gdk_visual_get_depth(v) != 24) return nullptr;
  return gdk_x11_visual_get_xvisual(v);
}

// Attaches segment `id` on the server as `seg`; false (nothing attached)
// when the server refuses it.
bool attach(xcb_connection_t* c, xcb_shm_seg_t seg, int id) {
  xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0));
  std::free(e);
  return e == nullptr;
}

bool probe(GdkDisplay* display) {
  if (!isX11Display(display) || gdk_display_is_closed(display) || !pictureVisual(display)) return false;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (!ext || !ext->present) return false;
  xcb_shm_query_version_reply_t* v = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
  const bool pixmaps = v && v->shared_pixmaps && v->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
  std::free(v);
  if (!pixmaps) return false;
  // The pixmap's rows must be the image's: 32 bits a pixel, no padding.
  bool rows = false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == 24) rows = it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
  if (!rows) return false;
  // A server of another machine has the extension too, and refuses the
  // segment: try one of the kind the pictures are made in.
  const auto image = host::PixelTexture::shared_image(32, 32);
  if (!image) return false;
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  const bool ok = attach(c, seg, host::PixelTexture::shared_segment(image->cobj()));
  if (ok) xcb_shm_detach(c, seg);
  xcb_flush(c);
  return ok;
}

// What the server holds for one image; kept as the image's user data.
struct XPicture {
  GdkDisplay* display = nullptr;  // a reference of its own
  xcb_shm_seg_t seg = 0;
  xcb_pixmap_t pixmap = 0;
  cairo_surface_t* surface = nullptr;  // null: the server refused the segment

  // On the display's thread.
  void release() {
    if (surface) {
      if (!gdk_display_is_closed(display)) {
        cairo_surface_finish(surface);
        xcb_connection_t* c = XGetXCBConnection(gdk_x11_display_get_xdisplay(display));
        xcb_free_pixmap(c, pixmap);
        xcb_shm_detach(c, seg);
        xcb_flush(c);
      }
      cairo_surface_destroy(surface);
    }
    g_object_unref(display);
  }
};
const cairo_user_data_key_t kXPictureKey{};

}  // namespace

bool isX11Display(GdkDisplay* display) {
  static const GType x11 = g_type_from_name("GdkX11Display");
  return display && x11 != 0 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11);
}

bool sharedPicturesUsable(GdkDisplay* display) {
  if (!display) return false;
  const auto known = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(display), kUsableKey));
  if (known) return known == 1;
  const bool usable = probe(display);
  g_object_set_data(G_OBJECT(display), kUsableKey, GINT_TO_POINTER(usable ? 1 : 2));
  return usable;
}

cairo_surface_t* sharedPictureSource(GdkDisplay* display, cairo_surface_t* image) {
  if (!image) return nullptr;
  if (auto* known = static_cast<XPicture*>(cairo_surface_get_user_data(image, &kXPictureKey)))
    return known->display == display ? known->surface : nullptr;
  const int id = host::PixelTexture::shared_segment(image);
  if (id < 0 || !sharedPicturesUsable(display)) return nullptr;
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  auto picture = std::make_unique<XPicture>();
  picture->display = GDK_DISPLAY(g_object_ref(display));
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  xcb_connection_t* c = XGetXCBConnection(dpy);
  picture->seg = xcb_generate_id(c);
  // Refused, the image is painted by cairo from now on, and not tried again.
  if (attach(c, picture->seg, id)) {
    picture->pixmap = xcb_generate_id(c);
    const xcb_window_t root = static_cast<xcb_window_t>(gdk_x11_window_get_xid(gdk_screen_get_root_window(gdk_display_get_default_screen(display))));
    xcb_shm_create_pixmap(c, picture->pixmap, root, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 24, picture->seg, 0);
    picture->surface = cairo_xlib_surface_create(dpy, picture->pixmap, pictureVisual(display), width, height);
  }
  XPicture* kept = picture.get();
  const cairo_status_t st = cairo_surface_set_user_data(image, &kXPictureKey, kept, [](void* p) {
    // The image may go on a decoder's thread: the server's part goes on the
    // display's.
    host::run_soon([p] { std::unique_ptr<XPicture>(static_cast<XPicture*>(p))->release(); });
  });
  if (st != CAIRO_STATUS_SUCCESS) {
    kept->release();
    return nullptr;
  }
  picture.release();
  return kept->surface;
}

}  // namespace app::desktop
