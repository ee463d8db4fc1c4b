// Cameras over Video4Linux2: the capture device nodes videoN of the device
// folder, a format the decoder takes at the camera's current size, and
// memory-mapped streaming buffers.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "scrap/camera/camera.h"
#include "vexo_common/unique_fd.h"

namespace scrap::camera {

using vexo_common::Err;

namespace {

// Device nodes looked at: video0 .. video63.
constexpr std::uint32_t kMaxNodes = 64;
constexpr unsigned kBuffers = 4;
constexpr int kFrameWaitMs = 2000;

// Repeats a call that a signal interrupted, so callers see -1 only for a real failure, with errno
// still set for os_text.
int xioctl(int fd, unsigned long req, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, req, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

// Reads errno, so it has to run before any other call that could overwrite it.
std::string os_text(const char* what) { return fmt::format("{}: {} (os error {})", what, std::strerror(errno), errno); }

std::optional<FrameFormat> format_of(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG: return FrameFormat::MJPEG;
    case V4L2_PIX_FMT_YUYV: return FrameFormat::YUYV;
    case V4L2_PIX_FMT_NV12: return FrameFormat::NV12;
    case V4L2_PIX_FMT_RGB24: return FrameFormat::RAWRGB;
    case V4L2_PIX_FMT_GREY: return FrameFormat::GRAY;
  }
  return std::nullopt;
}

// The formats asked for, in order; grey is not among them.
constexpr std::uint32_t kAccepted[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_RGB24};

bool accepted(std::uint32_t fourcc) {
  for (auto f : kAccepted) {
    if (f == fourcc) return true;
  }
  return false;
}

// A node that reports V4L2_CAP_DEVICE_CAPS describes itself in device_caps, while capabilities
// covers the whole physical device; going by the latter would let in a camera's metadata node.
// Streaming is required too, because frames are read only through mapped buffers.
bool is_capture(const v4l2_capability& cap) {
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

using vexo_common::UniqueFd;

// Owns the descriptor, the mappings and the streaming flag. frame() works only between a
// successful open_stream() and stop_stream(); after a stop the stream can be opened again on the
// same descriptor.
class V4l2Camera final : public Camera {
 public:
  V4l2Camera(UniqueFd fd, v4l2_pix_format fmt) : fd_(std::move(fd)), fmt_(fmt) {}
  // Runs before fd_ is destroyed, so the buffers are given back while the descriptor is still
  // open.
  ~V4l2Camera() override { stop_stream(); }

  jqb::Resolution resolution() const override {
    jqb::Resolution r;
    r.set_width(static_cast<std::int32_t>(fmt_.width));
    r.set_height(static_cast<std::int32_t>(fmt_.height));
    return r;
  }
  bool is_stream_open() const override { return streaming_; }

  // Requests buffers, maps each one, queues them all and only then starts streaming, because the
  // driver fills only queued buffers. The driver may grant another number than kBuffers, so the
  // loops go by what it returned.
  Status open_stream() override {
    if (streaming_) return vexo_common::Ok();
    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_REQBUFS, &req) < 0) return Err(os_text("VIDIOC_REQBUFS"));
    if (req.count == 0) return Err("the camera gave no buffers");
    for (unsigned i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &b) < 0) {
        // The text is built first, since the calls in release() may change errno.
        const std::string t = os_text("VIDIOC_QUERYBUF");
        release();
        return Err(t);
      }
      void* p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), b.m.offset);
      if (p == MAP_FAILED) {
        const std::string t = os_text("mmap");
        release();
        return Err(t);
      }
      // Recorded at once, so release() unmaps exactly what exists: if buffer 2 fails, buffers 0
      // and 1 are undone.
      maps_.push_back({p, b.length});
    }
    for (unsigned i = 0; i < maps_.size(); ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_.get(), VIDIOC_QBUF, &b) < 0) {
        const std::string t = os_text("VIDIOC_QBUF");
        release();
        return Err(t);
      }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) < 0) {
      const std::string t = os_text("VIDIOC_STREAMON");
      release();
      return Err(t);
    }
    streaming_ = true;
    return vexo_common::Ok();
  }

  Result<CameraFrame> frame() override {
    if (!streaming_) return Err("the stream is not open");
    pollfd p{fd_.get(), POLLIN, 0};
    int r;
    do {
      // The descriptor is non-blocking, so the wait happens here rather than in VIDIOC_DQBUF. A
      // signal starts the full 2000 ms anew.
      r = ::poll(&p, 1, kFrameWaitMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Err(os_text("poll"));
    if (r == 0) return Err(fmt::format("no frame within {} ms", kFrameWaitMs));
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_DQBUF, &b) < 0) return Err(os_text("VIDIOC_DQBUF"));
    if (b.index >= maps_.size()) return Err(fmt::format("the camera returned buffer {} of {}", b.index, maps_.size()));
    const auto& m = maps_[b.index];
    // The driver's byte count is held to the mapped length, so the copy cannot run past the
    // mapping: 700000 used of 614400 mapped copies 614400.
    const std::size_t used = std::min<std::size_t>(b.bytesused, m.length);
    CameraFrame f;
    f.bytes.assign(static_cast<const std::uint8_t*>(m.addr), static_cast<const std::uint8_t*>(m.addr) + used);
    f.width = fmt_.width;
    f.height = fmt_.height;
    const auto format = format_of(fmt_.pixelformat);
    // YUYV only fills the field here; an unknown format returns an error below, once the buffer is
    // back in the queue.
    f.format = format.value_or(FrameFormat::YUYV);
    // Comes after the copy, because the driver may overwrite a buffer as soon as it is queued.
    if (xioctl(fd_.get(), VIDIOC_QBUF, &b) < 0) return Err(os_text("VIDIOC_QBUF"));
    if (!format) return Err(fmt::format("unknown frame format {:#x}", fmt_.pixelformat));
    return f;
  }

  void stop_stream() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      (void)xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    release();
  }

 private:
  struct Map {
    void* addr;
    std::size_t length;
  };
  // Unmaps first and then asks for zero buffers, which frees them in the driver; a driver may
  // refuse that while mappings remain. A second call finds maps_ empty and does nothing.
  void release() {
    for (auto& m : maps_) ::munmap(m.addr, m.length);
    if (!maps_.empty()) {
      v4l2_requestbuffers req{};
      req.count = 0;
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      (void)xioctl(fd_.get(), VIDIOC_REQBUFS, &req);
    }
    maps_.clear();
  }

  UniqueFd fd_;
  v4l2_pix_format fmt_;
  std::vector<Map> maps_;
  bool streaming_ = false;
};

class V4l2Backend final : public CameraBackend {
 public:
  explicit V4l2Backend(std::string dir) : dir_(std::move(dir)) {}

  // A node that cannot be opened or does not stream captures is passed over, so a host without
  // cameras gets an empty list, not an error. Gaps stay: video0 and video2 give the indexes 0 and
  // 2.
  Result<std::vector<CameraInfo>> query() override {
    std::vector<CameraInfo> list;
    for (std::uint32_t n = 0; n < kMaxNodes; ++n) {
      UniqueFd fd(::open(node(n).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0) continue;
      v4l2_capability cap{};
      if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) < 0 || !is_capture(cap)) continue;
      // The length is bounded by the field, so a name without a terminating zero is not read past
      // its end.
      const char* card = reinterpret_cast<const char*>(cap.card);
      list.push_back({std::string(card, strnlen(card, sizeof cap.card)), CameraIndex{n}});
    }
    return list;
  }

  // A number names a node of dir_, while a string is used as the path itself. An accepted current
  // format is left alone; otherwise the camera is switched before it is handed out.
  Result<std::unique_ptr<Camera>> open(const CameraIndex& index) override {
    const std::string path = std::holds_alternative<std::uint32_t>(index.v) ? node(std::get<std::uint32_t>(index.v))
                                                                            : std::get<std::string>(index.v);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Err(os_text(("open " + path).c_str()));
    v4l2_capability cap{};
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) < 0) return Err(os_text("VIDIOC_QUERYCAP"));
    if (!is_capture(cap)) return Err(path + " is no streaming capture device");
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd.get(), VIDIOC_G_FMT, &f) < 0) return Err(os_text("VIDIOC_G_FMT"));
    if (!accepted(f.fmt.pix.pixelformat)) {
      // The first accepted format the camera offers, at its current size.
      std::optional<std::uint32_t> pick;
      // The order of kAccepted decides, not the camera's: one that lists YUYV before MJPEG still
      // gets MJPEG.
      for (std::uint32_t want : kAccepted) {
        for (std::uint32_t i = 0; !pick; ++i) {
          v4l2_fmtdesc d{};
          d.index = i;
          d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
          if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &d) < 0) break;
          if (d.pixelformat == want) pick = want;
        }
        if (pick) break;
      }
      if (!pick) return Err("the camera offers none of the formats MJPEG, YUYV, NV12, RGB24");
      f.fmt.pix.pixelformat = *pick;
      f.fmt.pix.field = V4L2_FIELD_ANY;
      if (xioctl(fd.get(), VIDIOC_S_FMT, &f) < 0) return Err(os_text("VIDIOC_S_FMT"));
      // A driver may report success yet change the request, and it writes what it chose into f. So
      // f is checked again, and its values describe the frames from here on.
      if (!accepted(f.fmt.pix.pixelformat)) return Err("the camera did not take the format asked for");
    }
    return std::unique_ptr<Camera>(std::make_unique<V4l2Camera>(std::move(fd), f.fmt.pix));
  }

 private:
  std::string node(std::uint32_t n) const { return dir_ + "/video" + std::to_string(n); }
  std::string dir_;
};

}  // namespace

std::unique_ptr<CameraBackend> new_v4l2_backend(std::string dev_dir) {
  return std::make_unique<V4l2Backend>(std::move(dev_dir));
}

}  // namespace scrap::camera
