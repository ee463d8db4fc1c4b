// Shows a remote display's frame: the core hands RGBA frames in its own
// memory; each is converted into the view's cairo image and drawn on the next
// frame of the toolkit. The GPU texture path of other platforms does not
// exist here.
#pragma once

#include <cairomm/surface.h>
#include <gtkmm/drawingarea.h>

#include <cstdint>

namespace host {

class FrameView : public Gtk::DrawingArea {
 public:
  FrameView();

  // Copies a frame of `width` x `height` RGBA pixels (bytes R, G, B, A;
  // `stride` bytes from one row to the next) and queues a draw. Answers
  // false, keeping the previous frame, when the geometry is not sound.
  bool set_rgba(const uint8_t* rgba, int width, int height, int stride);
  // Where and how large the frame is drawn in the view: the frame's (0, 0)
  // at (x, y), scaled by `scale`. (0, 0, 1) until set.
  void set_placement(double x, double y, double scale);
  void clear();

  int frame_width() const { return width_; }
  int frame_height() const { return height_; }
  // The converted frame (cairo ARGB32, native-endian words), or none.
  Cairo::RefPtr<Cairo::ImageSurface> surface() const { return surface_; }

  static bool gpu_texture_available() { return false; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Cairo::RefPtr<Cairo::ImageSurface> surface_;
  int width_ = 0;
  int height_ = 0;
  double x_ = 0, y_ = 0, scale_ = 1;
};

}  // namespace host
