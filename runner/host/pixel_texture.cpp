#include "host/pixel_texture.h"

#include <glib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <map>
#include <utility>

#include "host/main_loop.h"
#include "host/pixels.h"

namespace host {

namespace {

// Frames larger than this in either direction are refused; no display is.
constexpr std::int32_t kPixelTextureMaxSide = 16384;

// Native pointers are serial numbers, never reused, so a frame meant for a
// closed texture can never land in a newer one at the same address.
std::atomic<std::uint64_t> next_native{0x1000};

struct Registry {
  std::mutex mu;
  std::map<std::int64_t, std::shared_ptr<PixelTexture>> by_key;
  std::map<std::uint64_t, std::weak_ptr<PixelTexture>> by_ptr;
};

Registry& registry() {
  static auto* r = new Registry();  // outlives every texture and decoder thread
  return *r;
}

}  // namespace

std::shared_ptr<PixelTexture> PixelTexture::create(std::int64_t key) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.by_key.find(key);
  if (it != r.by_key.end()) return it->second;
  std::shared_ptr<PixelTexture> t(new PixelTexture(key, next_native.fetch_add(16)));
  r.by_key.emplace(key, t);
  r.by_ptr.emplace(t->native_pointer(), t);
  return t;
}

std::shared_ptr<PixelTexture> PixelTexture::find(std::int64_t key) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.by_key.find(key);
  return it == r.by_key.end() ? nullptr : it->second;
}

void PixelTexture::close(std::int64_t key) {
  std::shared_ptr<PixelTexture> t;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.by_key.find(key);
    if (it == r.by_key.end()) return;
    t = std::move(it->second);
    r.by_key.erase(it);
    r.by_ptr.erase(t->native_pointer());
  }
  std::lock_guard lk(t->mu_);
  t->on_frame_.reset();
}

std::shared_ptr<PixelTexture> PixelTexture::from_native(std::uint64_t ptr) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.by_ptr.find(ptr);
  return it == r.by_ptr.end() ? nullptr : it->second.lock();
}

PixelTexture::~PixelTexture() = default;

std::uint64_t PixelTexture::native_pointer() const { return native_; }

namespace {

bool side_fits(std::int32_t width, std::int32_t height) {
  return width > 0 && height > 0 && width <= kPixelTextureMaxSide && height <= kPixelTextureMaxSide;
}

// The segment under an image of shared memory, kept as the image's user
// data: detached when cairo lets the image go, on whatever thread that is.
struct Segment {
  int id;
  void* addr;
};
const cairo_user_data_key_t kSegmentKey{};

}  // namespace

// The segment is marked for removal at once: it goes when the last process
// that attached it (this one and the X server) lets it go, so no exit, a
// crash included, leaves it behind.
Cairo::RefPtr<Cairo::ImageSurface> PixelTexture::shared_image(std::int32_t width, std::int32_t height) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
  if (stride <= 0) return {};
  const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return {};
  void* addr = shmat(id, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) return {};
  cairo_surface_t* image = cairo_image_surface_create_for_data(static_cast<unsigned char*>(addr),
                                                               CAIRO_FORMAT_RGB24, width, height, stride);
  auto* segment = new Segment{id, addr};
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(image, &kSegmentKey, segment, [](void* p) {
        std::unique_ptr<Segment> s(static_cast<Segment*>(p));
        shmdt(s->addr);
      }) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    shmdt(addr);
    delete segment;
    return {};
  }
  return Cairo::RefPtr<Cairo::ImageSurface>(new Cairo::ImageSurface(image, true));
}

namespace {

// A fresh image for a frame of that size, shared when `shared` and a
// segment can be had.
Cairo::RefPtr<Cairo::ImageSurface> new_image(std::int32_t width, std::int32_t height, bool shared) {
  if (shared)
    if (auto image = PixelTexture::shared_image(width, height)) return image;
  // Desktop frames are opaque: the image is RGB24 (no premultiplying, and
  // painting it is a plain copy).
  return Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
}

}  // namespace

bool PixelTexture::on_rgba(const std::uint8_t* rgba, std::int32_t length, std::int32_t width, std::int32_t height,
                           std::int32_t align) {
  if (!rgba || !side_fits(width, height) || length <= 0) return false;
  std::int64_t stride = static_cast<std::int64_t>(width) * 4;
  if (align > 1) stride = (stride + align - 1) / align * align;
  // The last row needs only its pixels, not its padding.
  if (stride * (height - 1) + static_cast<std::int64_t>(width) * 4 > length) return false;
  auto lease = lend(width, height);
  rgba_to_cairo(rgba, static_cast<int>(stride), lease.image->get_data(), lease.image->get_stride(), width, height);
  store(std::move(lease));
  return true;
}

PixelTexture::Lease PixelTexture::lend(std::int32_t width, std::int32_t height) {
  if (!side_fits(width, height)) return {};
  // Written in place once no paint reads it; a frame not yet shown is
  // overwritten by the newer one.
  Lease lease{{}, std::unique_lock(pixels_)};
  bool shared = false;
  {
    std::lock_guard lk(mu_);
    writing_ = true;
    lease.image = image_;
    shared = shared_;
  }
  auto& target = lease.image;
  if (!target || target->get_width() != width || target->get_height() != height ||
      (shared_segment(target->cobj()) >= 0) != shared) {
    {
      // Its memory goes before the new image's comes.
      std::lock_guard lk(mu_);
      image_.clear();
    }
    target.clear();
    target = new_image(width, height, shared);
    std::lock_guard lk(mu_);
    image_ = target;
  }
  target->flush();
  return lease;
}

void PixelTexture::store(Lease lease) {
  if (!lease.image) return;
  lease.image->mark_dirty();
  // The machine's monotonic time, the base of the core's frame stamps.
  const std::int64_t stored_us = g_get_monotonic_time();

  std::lock_guard lk(mu_);
  image_ = std::move(lease.image);
  writing_ = false;
  fresh_ = true;
  ++frames_;
  stamp_ = {frames_, stored_us};
  if (on_frame_ && !notify_pending_) {
    notify_pending_ = true;
    // Ahead of the queued default-priority work: at the session's start the
    // core's events fill the loop, and the picture would wait behind them.
    run_soon([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->notify();
    });
  }
}

void PixelTexture::give_back(Lease lease) {
  if (!lease.image) return;
  std::lock_guard lk(mu_);
  if (!image_) image_ = std::move(lease.image);
  writing_ = false;
}

void PixelTexture::reserve(std::int32_t width, std::int32_t height) {
  if (!side_fits(width, height)) return;
  {
    std::lock_guard lk(mu_);
    if (reserved_ || frames_ > 0) return;
    reserved_ = true;
  }
  // On one of GLib's shared workers: the zeroed image is made off the loop
  // that will show it.
  struct Job {
    std::shared_ptr<PixelTexture> self;
    std::int32_t width, height;
  };
  static GThreadPool* const workers = g_thread_pool_new(
      [](gpointer data, gpointer) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        job->self->make_spare(job->width, job->height);
      },
      nullptr, 2, FALSE, nullptr);
  g_thread_pool_push(workers, new Job{shared_from_this(), width, height}, nullptr);
}

void PixelTexture::make_spare(std::int32_t width, std::int32_t height) {
  {
    bool shared = false;
    {
      std::lock_guard lk(mu_);
      shared = shared_;
    }
    auto image = new_image(width, height, shared);
    image->flush();
    std::memset(image->get_data(), 0, static_cast<std::size_t>(image->get_stride()) * static_cast<std::size_t>(height));
    image->mark_dirty();
    std::lock_guard lk(mu_);
    // A frame stored meanwhile made its own image.
    if (!image_ && !writing_ && frames_ == 0) image_ = std::move(image);
  }
}

bool PixelTexture::image_ready() const {
  std::lock_guard lk(mu_);
  return image_ && !writing_ && !fresh_;
}

void PixelTexture::share_images(bool on) {
  std::lock_guard lk(mu_);
  shared_ = on;
}

int PixelTexture::shared_segment(cairo_surface_t* image) {
  const auto* s = image ? static_cast<const Segment*>(cairo_surface_get_user_data(image, &kSegmentKey)) : nullptr;
  return s ? s->id : -1;
}

void PixelTexture::notify() {
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard lk(mu_);
    notify_pending_ = false;
    fn = on_frame_;
  }
  if (fn && *fn) (*fn)();
}

void PixelTexture::set_on_frame(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_frame_ = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
}

Cairo::RefPtr<Cairo::ImageSurface> PixelTexture::surface() {
  std::lock_guard lk(mu_);
  if (frames_ == 0) return {};
  front_stamp_ = stamp_;
  fresh_ = false;
  return image_;
}

int PixelTexture::width() const {
  std::lock_guard lk(mu_);
  return image_ ? image_->get_width() : 0;
}

int PixelTexture::height() const {
  std::lock_guard lk(mu_);
  return image_ ? image_->get_height() : 0;
}

std::uint64_t PixelTexture::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

}  // namespace host

extern "C" __attribute__((visibility("default"))) void norvalis_host_pixel_texture_on_rgba(
    void* texture, const std::uint8_t* rgba, std::int32_t length, std::int32_t width, std::int32_t height,
    std::int32_t align) {
  // Looked up under the registry's lock: a texture closed meanwhile is not
  // found, and the one found stays alive until its frame is stored.
  auto t = host::PixelTexture::from_native(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(texture)));
  if (t) t->on_rgba(rgba, length, width, height, align);
}

extern "C" __attribute__((visibility("default"))) void norvalis_host_pixel_texture_reserve(void* texture,
                                                                                          std::int32_t width,
                                                                                          std::int32_t height) {
  auto t = host::PixelTexture::from_native(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(texture)));
  if (t) t->reserve(width, height);
}

namespace {

// A texture's back image lent to a decoder thread, which writes a picture
// into it; the texture stays alive while it is lent.
struct TextureLease {
  std::shared_ptr<host::PixelTexture> texture;
  host::PixelTexture::Lease lease;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* norvalis_host_pixel_texture_lend(
    void* texture, std::int32_t width, std::int32_t height, std::uint8_t** data, std::int32_t* stride) {
  if (!data || !stride) return nullptr;
  auto t = host::PixelTexture::from_native(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(texture)));
  if (!t) return nullptr;
  auto lease = t->lend(width, height);
  if (!lease.image) return nullptr;
  *data = lease.image->get_data();
  *stride = lease.image->get_stride();
  return new TextureLease{std::move(t), std::move(lease)};
}

extern "C" __attribute__((visibility("default"))) void norvalis_host_pixel_texture_store(void* lease,
                                                                                        std::int32_t filled) {
  std::unique_ptr<TextureLease> l(static_cast<TextureLease*>(lease));
  if (!l) return;
  if (filled) {
    l->texture->store(std::move(l->lease));
  } else {
    l->texture->give_back(std::move(l->lease));
  }
}
