// A "_drm" consumer on the consumer half of DrmIpcConnection, for the root
// service's end-to-end test: drm_consumer_helper SOCKET dmabuf|cpu FRAMES
// ACK|NOACK. Prints one line per event: "list N", "frame OK|BAD ...",
// "cursor W H", "closed TEXT".
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "ipc/drm/connection.h"
#include "vexo_common/async_util.h"

using namespace ipc::drm;

namespace {

// The stand-in library's pattern: B = x, G = y, R = x + y, A = 0xFF.
bool pixel_ok(const uint8_t* p, uint32_t x, uint32_t y) {
  return p[0] == uint8_t(x) && p[1] == uint8_t(y) && p[2] == uint8_t(x + y) && p[3] == 0xFF;
}

vexo_common::Task<int> consume(std::string path, bool cpu, int frames, bool ack) {
  auto conn = co_await connect(1000, path);
  if (!conn) {
    std::printf("closed %s\n", conn.error().c_str());
    co_return 1;
  }
  const ipc::Data hello = ipc::data::DrmHello{false};
  if (!co_await conn->send(hello)) co_return 2;
  auto list = co_await conn->next(7000);
  if (!list || !*list) co_return 3;
  const auto* l = std::get_if<ipc::data::DrmDisplayList>(&(*list)->data);
  if (!l) co_return 4;
  std::printf("list %zu\n", l->value.size());
  const ipc::Data start = ipc::data::DrmStart{0, cpu};
  if (!co_await conn->send(start)) co_return 5;
  int got = 0;
  for (;;) {
    auto m = co_await conn->next(200);
    if (!m) {
      std::printf("closed %s\n", m.error().c_str());
      break;
    }
    if (!*m) continue;
    const ipc::Data& d = (*m)->data;
    if (const auto* f = std::get_if<ipc::data::DrmFrameDmabuf>(&d)) {
      bool ok = (*m)->fd.valid() && f->value.has_fd;
      const uint32_t pitch = f->value.pitches[0];
      for (uint32_t y = 0; ok && y < f->value.height; y += 7)
        for (uint32_t x = 0; ok && x < f->value.width; x += 5) {
          uint8_t px[4];
          ok = ::pread((*m)->fd.get(), px, 4, off_t(y) * pitch + x * 4) == 4 && pixel_ok(px, x, y);
        }
      std::printf("frame %s dmabuf %ux%u pitch %u id %llu\n", ok ? "OK" : "BAD", f->value.width, f->value.height,
                  pitch, static_cast<unsigned long long>(f->value.buffer_id));
    } else if (const auto* f = std::get_if<ipc::data::DrmFrame>(&d)) {
      const uint32_t w = f->width, h = f->height;
      auto body = co_await conn->next_raw_body();
      if (!body) {
        std::printf("closed %s\n", body.error().c_str());
        break;
      }
      bool ok = body->size() == std::size_t(w) * h * 4;
      for (uint32_t y = 0; ok && y < h; ++y)
        for (uint32_t x = 0; ok && x < w; ++x) ok = pixel_ok(body->data() + (std::size_t(y) * w + x) * 4, x, y);
      std::printf("frame %s cpu %ux%u bytes %zu\n", ok ? "OK" : "BAD", w, h, body->size());
    } else if (const auto* c = std::get_if<ipc::data::DrmCursor>(&d)) {
      const uint32_t w = c->width, h = c->height;
      auto body = co_await conn->next_raw_body();
      if (!body) break;
      std::printf("cursor %u %u\n", w, h);
      continue;
    } else {
      continue;
    }
    std::fflush(stdout);
    if (++got >= frames) break;
    if (ack && !co_await conn->send_frame_ack(30)) break;
  }
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  boost::asio::io_context io;
  return vexo_common::async_util::block_on(
      io, consume(argv[1], std::string(argv[2]) == "cpu", std::stoi(argv[3]), std::string(argv[4]) == "ack"));
}
