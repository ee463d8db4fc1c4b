// A session picture painted from the shared memory it is written into.
//
// The texture's images may live in System V segments (see
// host::PixelTexture::share_images). On an X server that attaches them, each
// such image gets an X pixmap over its segment, and the window's paint reads
// the picture from there: cairo would otherwise copy each picture into a
// segment of its own before the server could read it (at 1080p 8 MB a
// picture, and a copy a frame). A server that cannot attach them (no
// MIT-SHM, a display of another machine) gets the images painted as any
// other, by cairo.
//
// The server reads the pixmap when it carries out the paint, not when the
// paint is issued: the image must not be written before then (the painter
// waits for the server after a paint that read one).
#pragma once

#include <cairo.h>
#include <gdk/gdk.h>

namespace app::desktop {

// Whether `display` is an X11 one, known by GDK's type name (so that no
// file need include the backend's header, and Xlib's macros with it).
bool isX11Display(GdkDisplay* display);

// Whether `display` is an X11 display whose server attaches this process's
// segments and makes pixmaps over them. Found out once per display.
bool sharedPicturesUsable(GdkDisplay* display);

// The X pixmap over the segment of `image` (an image of shared memory), as a
// cairo surface of `display` of the image's size: made at its first use and
// kept with the image; the pixmap and the server's hold on the segment go
// with the image, through `display`'s main loop. Null for a private image,
// a display where shared pictures are not usable, or when the server
// refused this segment.
cairo_surface_t* sharedPictureSource(GdkDisplay* display, cairo_surface_t* image);

}  // namespace app::desktop
