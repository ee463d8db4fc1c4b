// Reads a QR code back from a drawn widget through the zbar library (the
// library of zbar-tools, opened at run time: its headers are not needed for
// the few calls a read takes). Answers the decoded text, or why there is
// none.
#pragma once

#include <dlfcn.h>
#include <gtkmm.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qrtest {

// Draws the widget into an off-screen Cairo image, averages that to one byte per pixel and hands
// the buffer to the scanner. Failures come back as text starting with "error: ", so a test that
// compares the result with the expected payload prints the reason. The widget needs its size
// allocated first, since the picture is sized from it.
inline std::string readQr(Gtk::Widget& widget) {
  void* lib = dlopen("libzbar.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::string("error: libzbar.so.0 cannot be opened (zbar-tools): ") + dlerror();
  // dlsym gives an untyped address, so the compiler cannot check the aliases below: each must
  // match the C signature of the call it is cast from.
  const auto sym = [lib](const char* name) { return dlsym(lib, name); };
  using ScannerCreate = void* (*)();
  using ScannerDestroy = void (*)(void*);
  using ScannerSetConfig = int (*)(void*, int, int, int);
  using ImageCreate = void* (*)();
  using ImageDestroy = void (*)(void*);
  using ImageSetFormat = void (*)(void*, unsigned long);
  using ImageSetSize = void (*)(void*, unsigned, unsigned);
  using ImageSetData = void (*)(void*, const void*, unsigned long, void (*)(void*));
  using ScanImage = int (*)(void*, void*);
  using FirstSymbol = const void* (*)(const void*);
  using SymbolData = const char* (*)(const void*);
  auto scannerCreate = reinterpret_cast<ScannerCreate>(sym("zbar_image_scanner_create"));
  auto scannerDestroy = reinterpret_cast<ScannerDestroy>(sym("zbar_image_scanner_destroy"));
  auto setConfig = reinterpret_cast<ScannerSetConfig>(sym("zbar_image_scanner_set_config"));
  auto imageCreate = reinterpret_cast<ImageCreate>(sym("zbar_image_create"));
  auto imageDestroy = reinterpret_cast<ImageDestroy>(sym("zbar_image_destroy"));
  auto setFormat = reinterpret_cast<ImageSetFormat>(sym("zbar_image_set_format"));
  auto setSize = reinterpret_cast<ImageSetSize>(sym("zbar_image_set_size"));
  auto setData = reinterpret_cast<ImageSetData>(sym("zbar_image_set_data"));
  auto scan = reinterpret_cast<ScanImage>(sym("zbar_scan_image"));
  auto first = reinterpret_cast<FirstSymbol>(sym("zbar_image_first_symbol"));
  auto data = reinterpret_cast<SymbolData>(sym("zbar_symbol_get_data"));
  // A call that was not found is a null pointer, and calling it would crash, so the pointers are
  // tested before the first use.
  if (!scannerCreate || !scannerDestroy || !setConfig || !imageCreate || !imageDestroy || !setFormat || !setSize ||
      !setData || !scan || !first || !data) {
    return "error: libzbar.so.0 lacks a call";
  }

  // The widget as drawn, in grey (zbar's "Y800"), with a white border.
  const int w = widget.get_allocated_width(), h = widget.get_allocated_height(), pad = 20;
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, w + 2 * pad, h + 2 * pad);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgb(1, 1, 1);
  cr->paint();
  cr->translate(pad, pad);
  gtk_widget_draw(widget.gobj(), cr->cobj());
  surface->flush();
  const int width = surface->get_width(), height = surface->get_height(), stride = surface->get_stride();
  // The grey rows are packed, while Cairo's rows lie `stride` bytes apart, so the two buffers are
  // indexed differently below.
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height);
  const unsigned char* px = surface->get_data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // FORMAT_RGB24 takes four bytes a pixel with one unused. A plain mean of the three colours
      // does not depend on their order.
      const auto* p = px + y * stride + x * 4;
      grey[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>((p[0] + p[1] + p[2]) / 3);
    }
  }

  void* scanner = scannerCreate();
  setConfig(scanner, 0, 0, 1);  // every symbology, enabled
  void* image = imageCreate();
  setFormat(image, 0x30303859UL);  // 'Y','8','0','0'
  setSize(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // The null handler leaves the buffer with `grey`, which therefore has to outlive the image.
  setData(image, grey.data(), grey.size(), nullptr);
  std::string out = "error: no QR code found";
  if (scan(scanner, image) > 0) {
    // The text belongs to the image, so it is copied into `out` before the image is destroyed.
    if (const void* s = first(image)) out = data(s);
  }
  imageDestroy(image);
  scannerDestroy(scanner);
  return out;
}

}  // namespace qrtest
