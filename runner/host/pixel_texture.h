// Pixel-buffer textures: one cairo image per texture key that a session
// window paints. The core's decoder threads fill them through the frame
// entry point below (the texture's native pointer is what the window
// registers with the core); the window fills them itself from the core's
// RGBA frame store. Either way a frame is converted once, from the decoder's
// R G B A bytes into cairo's native-endian ARGB words, straight into the one
// image the window paints: a picture is written while no paint reads it, and
// a paint waits for a picture being written (a millisecond or two at 1080p)
// instead of the texture keeping a second picture to show meanwhile (8 MB at
// 1080p, 33 at 4K). A frame stored before the last one was shown replaces
// it: nothing queues behind an old picture.
//
// A texture may be closed while a decoder writes into it: the frame entry
// looks the pointer up under the same lock that closing takes, so a frame for
// a closed texture is dropped instead of touching freed memory.
#pragma once

#include <cairomm/surface.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace host {

class PixelTexture : public std::enable_shared_from_this<PixelTexture> {
 public:
  // A new texture under `key` (a key already open answers its texture).
  static std::shared_ptr<PixelTexture> create(std::int64_t key);
  static std::shared_ptr<PixelTexture> find(std::int64_t key);
  // Closes the key's texture: later frames for its pointer are dropped. The
  // object lives on while someone (a frame being written, a view) holds it.
  static void close(std::int64_t key);
  // The live texture with that native pointer, or null.
  static std::shared_ptr<PixelTexture> from_native(std::uint64_t ptr);

  std::int64_t key() const { return key_; }
  // What the core is given: a number that names this texture, never reused.
  std::uint64_t native_pointer() const;

  // Any thread. `rgba` holds `height` rows of `width` pixels, R G B A bytes;
  // a row takes width * 4 bytes rounded up to `align` (0 or 1: no padding).
  // Answers false, keeping the last frame, when the geometry does not fit
  // the `length` bytes.
  bool on_rgba(const std::uint8_t* rgba, std::int32_t length, std::int32_t width, std::int32_t height,
               std::int32_t align);

  // A writer's turn at the image: while it lives no paint reads the image
  // and no other writer writes it. It ends on the thread that took it.
  struct Lease {
    Cairo::RefPtr<Cairo::ImageSurface> image;  // null: nothing lent
    std::unique_lock<std::recursive_mutex> turn;
  };
  // Any thread, the two halves of on_rgba for a writer that fills the image
  // itself (a decoder converting its picture straight into it): lend takes
  // the image, once no paint holds it, made anew when it is not `width` x
  // `height` (a size on_rgba takes; none for another), cairo's
  // native-endian RGB words to be written; store makes it the newest frame,
  // give_back ends the turn without a frame. Until one of them, paints
  // (holds) wait: the writer does nothing in between that needs the GTK
  // thread.
  Lease lend(std::int32_t width, std::int32_t height);
  void store(Lease lease);
  void give_back(Lease lease);

  // Any thread: makes the image that the first frame of `width` x `height`
  // is converted into, its pages touched, on a thread of its own (the caller
  // does not wait): a fresh 1080p image's page faults took several ms of the
  // first picture's way. Once per texture; nothing after its first frame or
  // for a size on_rgba refuses.
  void reserve(std::int32_t width, std::int32_t height);
  // The worker's part of reserve: makes the zeroed image and keeps it as the
  // texture's image unless a frame came first.
  void make_spare(std::int32_t width, std::int32_t height);
  // Whether the image waits, not being written, holding no frame that
  // surface() has not answered yet.
  bool image_ready() const;

  // Any thread: whether the texture's images are made in shared memory (a
  // System V segment each), which the window's X server reads the picture
  // from, in place of a private image that cairo copies into a segment of
  // its own for each paint (a third picture's memory and a copy a frame).
  // An image of the other kind is replaced by the next frame of its size.
  void share_images(bool on);
  // An RGB24 image whose rows are a System V segment of this process's own,
  // or null where no segment can be made.
  static Cairo::RefPtr<Cairo::ImageSurface> shared_image(std::int32_t width, std::int32_t height);
  // The shared-memory segment that holds `image`'s pixels, or -1 for a
  // private image.
  static int shared_segment(cairo_surface_t* image);

  // GTK thread: while a hold lives, no frame is written into the texture's
  // image (a writer waits for its end); taking one waits for a frame being
  // written. Holds may nest. A paint that reads the picture later than it
  // is issued (an X server reading it from shared memory) holds it until
  // the reading is done.
  class Hold {
   public:
    explicit Hold(PixelTexture& texture) : turn_(texture.pixels_) {}

   private:
    std::unique_lock<std::recursive_mutex> turn_;
  };

  // GTK thread: the newest frame, or null before the first. Its pixels are
  // the next frame's to write: read them under a hold.
  Cairo::RefPtr<Cairo::ImageSurface> surface();
  int width() const;
  int height() const;
  // Counts every frame stored, for the views that wait for one.
  std::uint64_t frames() const;

  // GTK thread: which stored frame surface() last answered (its count in
  // frames()) and when it was stored, steady-clock microseconds; zeros
  // before the first.
  struct Stamp {
    std::uint64_t frame = 0;
    std::int64_t stored_us = 0;
  };
  Stamp shown() const { return front_stamp_; }

  // GTK thread: runs on the GTK thread after frames arrive (several frames
  // may make one call). Cleared by close().
  void set_on_frame(std::function<void()> fn);

  ~PixelTexture();

 private:
  PixelTexture(std::int64_t key, std::uint64_t native) : key_(key), native_(native) {}
  void notify();

  const std::int64_t key_;
  const std::uint64_t native_;
  // Taken by a writer from lend to store and by the GTK thread's holds (which
  // nest): the picture's pixels are either written or read.
  std::recursive_mutex pixels_;
  mutable std::mutex mu_;
  Stamp front_stamp_;             // GTK thread only
  // Under mu_: the picture, the newest frame once frames_ > 0; a writer
  // holding it (writing_) writes it in place.
  Cairo::RefPtr<Cairo::ImageSurface> image_;
  Stamp stamp_;                   // under mu_: the newest frame's
  bool fresh_ = false;            // image_ holds a frame surface() has not answered
  bool writing_ = false;          // a lease is out
  std::uint64_t frames_ = 0;
  bool notify_pending_ = false;
  bool reserved_ = false;
  bool shared_ = false;  // under mu_: images go in shared memory
  std::shared_ptr<std::function<void()>> on_frame_;
};

}  // namespace host

extern "C" {
// The frame entry point the core resolves from this library: copies one
// frame into the texture `texture` (a native pointer of a live texture).
void norvalis_host_pixel_texture_on_rgba(void* texture, const std::uint8_t* rgba, std::int32_t length,
                                         std::int32_t width, std::int32_t height, std::int32_t align);
// Lends the back image of the texture `texture` (a native pointer of a live
// texture) for a frame of `width` x `height`: answers the lease (null for an
// unknown texture or a refused size) and sets `data` and `stride` to the
// image's rows, cairo's native-endian RGB words (libyuv's "ARGB"). The
// texture lives until the lease is stored.
void* norvalis_host_pixel_texture_lend(void* texture, std::int32_t width, std::int32_t height, std::uint8_t** data,
                                       std::int32_t* stride);
// Ends a lease: a `filled` image becomes the texture's newest frame, as
// on_rgba's does; otherwise it goes back unshown.
void norvalis_host_pixel_texture_store(void* lease, std::int32_t filled);
// Readies the first image of the texture `texture` (a native pointer of a
// live texture) at that size; see PixelTexture::reserve.
void norvalis_host_pixel_texture_reserve(void* texture, std::int32_t width, std::int32_t height);
}
