// A FAKE Video4Linux2 camera for tests: an LD_PRELOAD interposer that makes
// the device nodes of a script exist for the one process it is loaded in.
// No camera, kernel module or CUSE is available on the test machines, so
// open, ioctl, mmap, poll and close of those nodes are answered here, from
// memfd buffers filled with scripted frames; every other path and fd goes
// to the C library.
//
// The script is the file named by NORVALIS_FAKE_V4L2, read again at every
// open of a node, one device per line:
//   <node path> <fourcc> <width> <height> <frames> <card name...>
// <frames> is "still" (the same quadrant pattern in every frame: a still
// camera), "moving" (the pattern with a frame counter in its first bytes), or
// "file:<path>[,<path>...]" (each frame the bytes of the next file, the last
// one repeated). The pattern (YUYV only) has four quadrants: red, green,
// blue and yellow.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_v4l2.h"

namespace {

// One parsed line of the script file. frames keeps its raw text, such as "still" or "file:a,b",
// and is read again for each frame; a fourcc of 0 means the word in the file did not have four
// characters.
struct Script {
  std::string path, name, frames;
  std::uint32_t fourcc = 0, width = 0, height = 0;
};

// The state of one open of a node, so two opens of the same path have separate buffers and
// counters. A position in memfds is the V4L2 buffer index, and queued holds such indexes in the
// order they were given back. Code that touches a Device holds lock().
struct Device {
  Script s;
  std::vector<int> memfds;
  std::size_t bufSize = 0;
  std::deque<unsigned> queued;
  bool streaming = false;
  // Frames handed out since the open. Stopping the stream or asking for new buffers does not reset
  // it, so a "file:" list goes on where it was.
  std::uint64_t count = 0;
};

// The mutex and the map are allocated once and never destroyed, so a close or poll made while the
// process tears down its static objects still finds them.
std::mutex& lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::map<int, Device>& devices() {
  static auto* d = new std::map<int, Device>();
  return *d;
}

// RTLD_NEXT looks past this library to the next definition of the name; a plain call to close or
// mmap in here would come back to the wrappers below. Callers keep the pointer in a static, so the
// lookup is done once for each.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The first character lands in the lowest byte: "YUYV" becomes 0x56595559.
std::uint32_t fourcc_of(const std::string& t) {
  if (t.size() != 4) return 0;
  return v4l2_fourcc(t[0], t[1], t[2], t[3]);
}

// The first line whose path equals the argument character for character wins, so a symlink or
// another spelling of the node is not matched. Lines with missing or unreadable fields are
// skipped. Without the variable no path is a fake one.
bool find_script(const char* path, Script& out) {
  const char* file = std::getenv("NORVALIS_FAKE_V4L2");
  if (!file || !path) return false;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Script s;
    std::string fourcc;
    if (!(ls >> s.path >> fourcc >> s.width >> s.height >> s.frames)) continue;
    // The rest of the line is the card name, spaces included; it stays empty when nothing follows
    // the frames word.
    std::getline(ls >> std::ws, s.name);
    s.fourcc = fourcc_of(fourcc);
    if (s.path == path) {
      out = s;
      return true;
    }
  }
  return false;
}

std::vector<std::uint8_t> read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty list means the frames are not read from files, and next_frame then draws the pattern.
// "file:a,b" loses its first five characters and gives "a" and "b".
std::vector<std::string> frame_files(const Script& s) {
  std::vector<std::string> files;
  if (s.frames.rfind("file:", 0) != 0) return files;
  std::stringstream ss(s.frames.substr(5));
  std::string f;
  while (std::getline(ss, f, ',')) files.push_back(f);
  return files;
}

std::vector<std::uint8_t> next_frame(Device& d) {
  const auto files = frame_files(d.s);
  const std::uint64_t n = d.count++;
  // The index stops at the last file: with two files, frames 0, 1, 2 and 3 use files 0, 1, 1 and
  // 1. The file is read anew for each frame.
  if (!files.empty()) return read_file(files[std::min<std::size_t>(n, files.size() - 1)]);
  auto f = fake_v4l2::quadrant_pattern(d.s.width, d.s.height);
  if (d.s.frames == "moving" && f.size() >= 8) std::memcpy(f.data(), &n, sizeof n);
  return f;
}

// An upper bound for a frame, not its exact size: four bytes a pixel is twice what the YUYV
// pattern fills, a larger scripted file raises it, and it is at least 4096. For 640x480 without
// files it is 1228800.
std::size_t max_frame(const Device& d) {
  std::size_t m = std::size_t(d.s.width) * d.s.height * 4;
  for (const auto& f : frame_files(d.s)) m = std::max(m, read_file(f).size());
  return std::max<std::size_t>(m, 4096);
}

// Gives -2 when the path is not in the script, which tells the wrappers to call the C library; -1
// is a real failure and goes to the caller. The empty memfd reserves a genuine descriptor number,
// so it cannot clash with another open file.
int open_fake(const char* path) {
  Script s;
  if (!find_script(path, s)) return -2;
  const int fd = memfd_create("fake-v4l2-device", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::lock_guard g(lock());
  Device d;
  d.s = s;
  devices()[fd] = std::move(d);
  return fd;
}

// Serves both G_FMT and S_FMT, so a caller asking for another size or format gets success and must
// read back what it has. Formats other than YUYV report no line length.
void fill_format(const Device& d, v4l2_format* f) {
  f->fmt.pix.width = d.s.width;
  f->fmt.pix.height = d.s.height;
  f->fmt.pix.pixelformat = d.s.fourcc;
  f->fmt.pix.field = V4L2_FIELD_NONE;
  f->fmt.pix.bytesperline = d.s.fourcc == V4L2_PIX_FMT_YUYV ? d.s.width * 2 : 0;
  f->fmt.pix.sizeimage = static_cast<std::uint32_t>(max_frame(d));
}

void free_buffers(Device& d) {
  // The wrapper close takes lock(), which the caller already holds, and the mutex is not
  // recursive; calling it here would deadlock.
  static auto rclose = real<int (*)(int)>("close");
  for (int fd : d.memfds) rclose(fd);
  d.memfds.clear();
  d.queued.clear();
}

int fake_ioctl(Device& d, unsigned long req, void* arg) {
  switch (req) {
    case VIDIOC_QUERYCAP: {
      auto* c = static_cast<v4l2_capability*>(arg);
      std::memset(c, 0, sizeof *c);
      std::snprintf(reinterpret_cast<char*>(c->driver), sizeof c->driver, "fake_v4l2");
      std::snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "%s", d.s.name.c_str());
      c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* f = static_cast<v4l2_fmtdesc*>(arg);
      // One format is listed, at index 0; EINVAL at index 1 ends the caller's enumeration.
      if (f->index != 0) {
        errno = EINVAL;
        return -1;
      }
      f->pixelformat = d.s.fourcc;
      return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:  // the device keeps its one format
      fill_format(d, static_cast<v4l2_format*>(arg));
      return 0;
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      // Asking again drops the old buffers and the queue first, and a count of 0 only frees. At
      // most four are made, and the lowered count is written back for the caller to read.
      free_buffers(d);
      if (r->count > 4) r->count = 4;
      // Rounds up to whole 4096-byte blocks, so that the offsets from QUERYBUF are multiples of
      // 4096: 40000 bytes become 40960.
      d.bufSize = (max_frame(d) + 4095) / 4096 * 4096;
      for (unsigned i = 0; i < r->count; ++i) {
        const int m = memfd_create("fake-v4l2-buffer", MFD_CLOEXEC);
        if (m < 0 || ftruncate(m, static_cast<off_t>(d.bufSize)) < 0) return -1;
        d.memfds.push_back(m);
      }
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= d.memfds.size()) {
        errno = EINVAL;
        return -1;
      }
      b->length = static_cast<std::uint32_t>(d.bufSize);
      // The offset is a token that mmap divides by bufSize to find the buffer again: with
      // 1228800-byte buffers, index 2 gives 2457600, and back to 2. Both sides must use the same
      // bufSize.
      b->m.offset = static_cast<std::uint32_t>(b->index * d.bufSize);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= d.memfds.size()) {
        errno = EINVAL;
        return -1;
      }
      d.queued.push_back(b->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      // Never waits, even on a descriptor opened without O_NONBLOCK.
      if (!d.streaming || d.queued.empty()) {
        errno = EAGAIN;
        return -1;
      }
      const unsigned i = d.queued.front();
      d.queued.pop_front();
      auto f = next_frame(d);
      // A scripted file may have grown since REQBUFS set the size; the excess is cut off.
      if (f.size() > d.bufSize) f.resize(d.bufSize);
      // The frame is made only now and written through the memfd, so a caller that mapped the
      // buffer shared sees it without another call.
      if (pwrite(d.memfds[i], f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) return -1;
      b->index = i;
      b->bytesused = static_cast<std::uint32_t>(f.size());
      b->length = static_cast<std::uint32_t>(d.bufSize);
      return 0;
    }
    case VIDIOC_STREAMON: d.streaming = true; return 0;
    case VIDIOC_STREAMOFF: d.streaming = false; return 0;
  }
  errno = ENOTTY;
  return -1;
}

}  // namespace


extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  const int fake = open_fake(path);
  if (fake != -2) return fake;
  // The caller passes a mode only with flags that can create a file, so the argument is read only
  // then.
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  static auto r = real<int (*)(const char*, int, ...)>("open");
  return r(path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  const int fake = open_fake(path);
  if (fake != -2) return fake;
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  static auto r = real<int (*)(const char*, int, ...)>("open64");
  return r(path, flags, mode);
}

// glibc's fortified headers call this name for a two-argument open whose flags are not known when
// compiling; without it such programs would miss the fake.
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  const int fake = open_fake(path);
  if (fake != -2) return fake;
  static auto r = real<int (*)(const char*, int)>("__open_2");
  return r(path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  const int fake = open_fake(path);
  if (fake != -2) return fake;
  static auto r = real<int (*)(const char*, int)>("__open64_2");
  return r(path, flags);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  {
    // The lock covers the whole fake answer but is released before the real ioctl, which may
    // block.
    std::lock_guard g(lock());
    auto it = devices().find(fd);
    if (it != devices().end()) return fake_ioctl(it->second, req, arg);
  }
  static auto r = real<int (*)(int, unsigned long, ...)>("ioctl");
  return r(fd, req, arg);
}

__attribute__((visibility("default"))) void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  static auto r = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  {
    std::lock_guard g(lock());
    auto it = devices().find(fd);
    if (it != devices().end()) {
      Device& d = it->second;
      // Before REQBUFS bufSize is 0; the index is then set to the buffer count, which fails the
      // check below instead of dividing by zero.
      const std::size_t i = d.bufSize ? static_cast<std::size_t>(off) / d.bufSize : d.memfds.size();
      if (i >= d.memfds.size() || len > d.bufSize) {
        errno = EINVAL;
        return MAP_FAILED;
      }
      // Each buffer is a memfd of its own, so the mapping starts at its offset 0. It stays valid
      // after free_buffers closes the descriptor.
      return r(addr, len, prot, flags, d.memfds[i], 0);
    }
  }
  return r(addr, len, prot, flags, fd, off);
}

__attribute__((visibility("default"))) void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

__attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t n, int timeout) {
  {
    std::lock_guard g(lock());
    bool any = false;
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
      auto it = devices().find(fds[i].fd);
      if (it == devices().end()) continue;
      any = true;
      // The same two conditions as in DQBUF, so POLLIN means that a dequeue has a buffer to
      // return.
      fds[i].revents = (it->second.streaming && !it->second.queued.empty()) ? POLLIN : 0;
      if (fds[i].revents) ++ready;
    }
    // Only fake devices are polled by the camera; they never make a caller wait.
    if (any) return ready;
  }
  static auto r = real<int (*)(struct pollfd*, nfds_t, int)>("poll");
  return r(fds, n, timeout);
}

__attribute__((visibility("default"))) int close(int fd) {
  {
    std::lock_guard g(lock());
    auto it = devices().find(fd);
    if (it != devices().end()) {
      free_buffers(it->second);
      // The entry goes before the descriptor is closed: once the number is free, another thread's
      // open may get it, and must not find or lose a device under it.
      devices().erase(it);
    }
  }
  static auto r = real<int (*)(int)>("close");
  return r(fd);
}

}  // extern "C"
