#include "host/frame_view.h"

#include <libyuv/convert_argb.h>

#include <cmath>

namespace host {

namespace {
// Frames larger than this in either direction are refused; no display is.
constexpr int kMaxSide = 16384;
}  // namespace

FrameView::FrameView() = default;

bool FrameView::set_rgba(const uint8_t* rgba, int width, int height, int stride) {
  if (!rgba || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  if (stride < width * 4) return false;
  if (!surface_ || width != width_ || height != height_) {
    surface_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
    width_ = width;
    height_ = height;
  }
  surface_->flush();
  // libyuv names formats by word order: the bytes R, G, B, A are its "ABGR";
  // cairo's native-endian ARGB32 words are its "ARGB". Desktop frames are
  // opaque, so the colours need no premultiplying.
  libyuv::ABGRToARGB(rgba, stride, surface_->get_data(), surface_->get_stride(), width, height);
  surface_->mark_dirty();
  queue_draw();
  return true;
}

void FrameView::set_placement(double x, double y, double scale) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(scale) || scale <= 0) return;
  x_ = x;
  y_ = y;
  scale_ = scale;
  queue_draw();
}

void FrameView::clear() {
  surface_.clear();
  width_ = height_ = 0;
  queue_draw();
}

bool FrameView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!surface_) return false;
  cr->save();
  cr->translate(x_, y_);
  cr->scale(scale_, scale_);
  cr->set_source(surface_, 0, 0);
  cr->paint();
  cr->restore();
  return true;
}

}  // namespace host
