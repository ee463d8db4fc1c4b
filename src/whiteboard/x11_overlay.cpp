#include "whiteboard/x11_overlay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib's own Status is a macro for int.
#undef Status

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/log.h"

namespace whiteboard::linux {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;

namespace {

int g_x_error = 0;
int record_x_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

}  // namespace

struct X11Overlay::Impl {
  Impl(Display* dpy, bool shm) : dpy(dpy), shm(shm) {}
  ~Impl() {
    release_image();
    if (gc) XFreeGC(dpy, gc);
    if (win) XDestroyWindow(dpy, win);
    if (colormap) XFreeColormap(dpy, colormap);
    XFlush(dpy);
  }

  Status create(const DisplayRect& at) {
    const int screen = DefaultScreen(dpy);
    XVisualInfo vinfo{};
    if (!XMatchVisualInfo(dpy, screen, 32, TrueColor, &vinfo)) return Err("no 32-bit TrueColor visual");
    visual = vinfo.visual;
    colormap = XCreateColormap(dpy, RootWindow(dpy, screen), visual, AllocNone);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.colormap = colormap;
    attrs.background_pixel = 0;
    attrs.border_pixel = 0;
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    win = XCreateWindow(dpy, RootWindow(dpy, screen), at.x, at.y, at.width, at.height, 0, 32, InputOutput, visual,
                        CWOverrideRedirect | CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
    if (!win) return Err("XCreateWindow failed");
    width = at.width;
    height = at.height;
    XStoreName(dpy, win, "NorValis whiteboard");
    const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
    const Atom dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(dpy, win, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
    const Atom above = XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(dpy, win, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&above), 1);
    gc = XCreateGC(dpy, win, 0, nullptr);
    cm_selection = XInternAtom(dpy, ("_NET_WM_CM_S" + std::to_string(screen)).c_str(), False);
    // Until the first frame says what it covers, nothing of the window shows
    // where no compositing manager would make its transparent pixels so.
    set_bounding({});
    cut = true;
    XMapRaised(dpy, win);
    XFlush(dpy);
    return {};
  }

  void empty_input_shape() {
    XserverRegion region = XFixesCreateRegion(dpy, nullptr, 0);
    if (!region) {
      NV_ERROR(LOG_TARGET, "XFixesCreateRegion failed: returned null region");
      return;
    }
    XFixesSetWindowShapeRegion(dpy, win, ShapeInput, 0, 0, region);
    XFixesDestroyRegion(dpy, region);
  }

  Status draw(OverlayState& state, const FontFace* face, const vexo_common::Clock& clock, Point origin) {
    if (width == 0 || height == 0) {
      return Err("Invalid window size, " + std::to_string(width) + "x" + std::to_string(height));
    }
    if (!image) {
      if (auto st = make_image(); !st) return Err("Failed to resize surface: " + st.error());
    }
    const auto& covered = draw_frame(*canvas, state, face, clock, origin);
    // The shape first: the picture is drawn only inside the shape it goes
    // to, and a pixel the shape takes in after the picture would stay blank.
    if (XGetSelectionOwner(dpy, cm_selection) == None) {
      // Nothing blends the transparent pixels: the window is cut to the
      // drawn pixels themselves, or the boxes around them would show black.
      opaque_runs({reinterpret_cast<std::uint8_t*>(image->data), width, height, std::uint32_t(image->bytes_per_line)},
                  covered, runs);
      set_bounding(runs);
      cut = true;
    } else if (cut) {
      XShapeCombineMask(dpy, win, ShapeBounding, 0, 0, None, ShapeSet);
      cut = false;
    }
    if (shm_info.shmaddr) {
      // A frame that does not go is lost, not the overlay: the next one tries again.
      if (!XShmPutImage(dpy, win, gc, image, 0, 0, 0, 0, width, height, False)) {
        NV_ERROR(LOG_TARGET, "Failed to present buffer: XShmPutImage failed");
      }
    } else {
      XPutImage(dpy, win, gc, image, 0, 0, 0, 0, width, height);
    }
    // The server has read the pixels before the next frame overwrites them.
    XSync(dpy, False);
    return {};
  }

  void set_bounding(const std::vector<Rect>& rects) {
    shape.clear();
    for (const Rect& r : rects) {
      shape.push_back({short(r.x), short(r.y), (unsigned short)r.width, (unsigned short)r.height});
    }
    XserverRegion region = XFixesCreateRegion(dpy, shape.data(), int(shape.size()));
    if (!region) return;
    XFixesSetWindowShapeRegion(dpy, win, ShapeBounding, 0, 0, region);
    XFixesDestroyRegion(dpy, region);
  }

  // The image and its canvas are made once: the window keeps its size.
  Status make_image() {
    if (shm && !make_shm_image()) {
      NV_WARN(LOG_TARGET, "SHM extension is not available. Performance may be poor.");
      shm = false;
    }
    if (!image) {
      const size_t stride = size_t(width) * 4;
      char* data = static_cast<char*>(std::calloc(stride * height, 1));
      if (!data) return Err("out of memory");
      image = XCreateImage(dpy, visual, 32, ZPixmap, 0, data, width, height, 32, int(stride));
      if (!image) {
        std::free(data);
        return Err("XCreateImage failed");
      }
    }
    auto wrapped = Canvas::wrap(
        {reinterpret_cast<std::uint8_t*>(image->data), width, height, std::uint32_t(image->bytes_per_line)});
    if (!wrapped) {
      release_image();
      return wrapped.err();
    }
    canvas.emplace(std::move(*wrapped));
    return {};
  }

  bool make_shm_image() {
    image = XShmCreateImage(dpy, visual, 32, ZPixmap, nullptr, &shm_info, width, height);
    if (!image) return false;
    shm_info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm_info.shmid >= 0) {
      void* addr = shmat(shm_info.shmid, nullptr, 0);
      if (addr != reinterpret_cast<void*>(-1)) {
        shm_info.shmaddr = image->data = static_cast<char*>(addr);
        shm_info.readOnly = False;
        g_x_error = 0;
        auto* previous = XSetErrorHandler(record_x_error);
        const bool attached = XShmAttach(dpy, &shm_info);
        XSync(dpy, False);
        XSetErrorHandler(previous);
        shmctl(shm_info.shmid, IPC_RMID, nullptr);
        if (attached && g_x_error == 0) return true;
        shmdt(addr);
      } else {
        shmctl(shm_info.shmid, IPC_RMID, nullptr);
      }
    }
    shm_info = {};
    image->data = nullptr;
    XDestroyImage(image);
    image = nullptr;
    return false;
  }

  void release_image() {
    canvas.reset();
    if (!image) return;
    if (shm_info.shmaddr) {
      XShmDetach(dpy, &shm_info);
      XSync(dpy, False);
      shmdt(shm_info.shmaddr);
      shm_info = {};
      image->data = nullptr;
    }
    XDestroyImage(image);  // frees a plain image's pixels
    image = nullptr;
  }

  Display* dpy;
  bool shm;
  Visual* visual = nullptr;
  Colormap colormap = 0;
  Window win = 0;
  GC gc = nullptr;
  Atom cm_selection = 0;
  bool cut = false;
  std::uint32_t width = 0, height = 0;
  XImage* image = nullptr;
  XShmSegmentInfo shm_info{};
  std::optional<Canvas> canvas;  // over the image's pixels
  std::vector<XRectangle> shape;  // the last bounding shape, its capacity kept
  std::vector<Rect> runs;         // the drawn pixels of the last frame, its capacity kept
};

X11Overlay::X11Overlay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Overlay::~X11Overlay() = default;

Result<std::unique_ptr<X11Overlay>> X11Overlay::create(_XDisplay* dpy, const DisplayRect& at, bool shm) {
  auto impl = std::make_unique<Impl>(dpy, shm);
  if (auto st = impl->create(at); !st) return st.err();
  return std::unique_ptr<X11Overlay>(new X11Overlay(std::move(impl)));
}

void X11Overlay::empty_input_shape() { impl_->empty_input_shape(); }
Status X11Overlay::create_surface() { return impl_->image ? Status{} : impl_->make_image(); }
unsigned long X11Overlay::window() const { return impl_->win; }

Status X11Overlay::draw(OverlayState& state, const FontFace* face, const vexo_common::Clock& clock, Point origin) {
  return impl_->draw(state, face, clock, origin);
}

}  // namespace whiteboard::linux
