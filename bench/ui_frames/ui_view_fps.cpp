// Frames per second of a session view at 1080p on an X server of its own
// (Xvfb): a decoder thread writes 1920x1080 frames into a display's texture
// as fast as it can, and the view (ImagePaint in a 1920x1080 window, scale
// 1) paints them on the window's frame clock. Prints the frames painted per
// second and the time of one paint.
//   bench_ui_view_fps [seconds]   (default 5)
#include <gtkmm.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "widgets/remote_paint.h"
#include "host/pixel_texture.h"

namespace {

constexpr int kW = 1920, kH = 1080;
using Clock = std::chrono::steady_clock;

// Starts Xvfb on a free display; answers its pid and display name.
pid_t start_xvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[32] = {};
  ssize_t n = 0, got = 0;
  while ((n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0) {
    got += n;
    if (buf[got - 1] == '\n') break;
  }
  close(fds[0]);
  if (got <= 0) return -1;
  display = ":" + std::string(buf, static_cast<std::size_t>(got - 1));
  return pid;
}

class Counted : public app::desktop::ImagePaint {
 public:
  double drawSeconds = 0;
  long draws = 0;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const auto t0 = Clock::now();
    const bool r = ImagePaint::on_draw(cr);
    drawSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++draws;
    return r;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::string display;
  const pid_t xvfb = start_xvfb(display);
  if (xvfb <= 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "GTK cannot open %s\n", display.c_str());
    kill(xvfb, SIGTERM);
    return 1;
  }
  Gtk::Main::init_gtkmm_internals();

  // Two different frames, so every frame really changes the picture.
  std::vector<std::vector<std::uint8_t>> frames(2, std::vector<std::uint8_t>(static_cast<std::size_t>(kW) * kH * 4));
  for (std::size_t i = 0; i < frames[0].size(); ++i) {
    frames[0][i] = static_cast<std::uint8_t>(i * 7);
    frames[1][i] = static_cast<std::uint8_t>(i * 13 + 5);
  }
  auto texture = host::PixelTexture::create(1);

  Gtk::Window window;
  window.set_decorated(false);
  window.set_default_size(kW, kH);
  window.move(0, 0);
  Counted view;
  window.add(view);
  view.setLayers({{texture, {0, 0, kW, kH}, true}});
  window.show_all();

  // One run: a decoder thread writing frames at `rate` per second (0: as
  // fast as it can), the view painting for `s` seconds after a warm-up.
  auto run = [&](const char* name, double rate, double s) {
    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::thread decoder([&] {
      std::size_t k = 0;
      auto next = Clock::now();
      while (!stop) {
        const auto& f = frames[k++ % 2];
        texture->on_rgba(f.data(), static_cast<std::int32_t>(f.size()), kW, kH, 0);
        ++written;
        if (rate > 0) {
          next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
          std::this_thread::sleep_until(next);
        }
      }
    });
    auto pump = [](double secs) {
      bool done = false;
      g_timeout_add(
          static_cast<guint>(secs * 1000),
          [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &done);
      while (!done) g_main_context_iteration(nullptr, TRUE);
    };
    pump(1.0);
    const long draws0 = view.draws;
    const std::uint64_t paints0 = view.paints();
    const double drawSeconds0 = view.drawSeconds;
    const long written0 = written;
    const auto t0 = Clock::now();
    pump(s);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    decoder.join();
    const long draws = view.draws - draws0;
    std::printf("%-22s frames written %6.1f/s, painted %5.1f fps, draw %.2f ms each\n", name,
                (written - written0) / elapsed, static_cast<double>(view.paints() - paints0) / elapsed,
                draws > 0 ? (view.drawSeconds - drawSeconds0) * 1000 / draws : 0.0);
  };
  std::printf("view 1920x1080 at scale 1 on Xvfb %s, %.1f s per run\n", display.c_str(), seconds);
  run("source at 60 fps:", 60, seconds);
  run("source at 144 fps:", 144, seconds);
  host::PixelTexture::close(1);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return 0;
}
