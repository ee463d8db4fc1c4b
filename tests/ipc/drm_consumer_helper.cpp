// A "_drm" consumer on the consumer half of DrmIpcConnection, for the root
// service's end-to-end test: drm_consumer_helper SOCKET dmabuf|cpu FRAMES
// ACK|NOACK. Prints one line per event: "list N", "frame OK|BAD ...",
// "cursor W H", "closed TEXT".
//
// drm_consumer_helper tries CHANNEL N: the service's own consumers of one of
// its channels ("_service", "_uinput_control", "_uinput_keyboard",
// "_uinput_mouse", "_drm"), N times one after another, each connecting as the
// program does and asking what the channel answers to its consumer. Prints
// "in" for a try that was served (for the keyboard and mouse, whose devices
// need /dev/uinput: connected to root), else "out " and why.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "ipc/channel.h"
#include "ipc/drm/connection.h"
#include "ipc/ipc_auth.h"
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

// One consumer's visit of `channel`: empty when it was served.
vexo_common::Task<std::string> visit(std::string channel) {
  if (channel == "_drm") {
    std::string path = socket_path();
    auto conn = co_await connect(1000, std::move(path));
    if (!conn) co_return conn.error();
    const ipc::Data hello = ipc::data::DrmHello{false};
    const auto sent = co_await conn->send(hello);
    if (!sent) co_return "hello not sent";
    auto list = co_await conn->next(7000);
    if (!list) co_return list.error();
    if (!*list || !std::holds_alternative<ipc::data::DrmDisplayList>((*list)->data)) co_return "no display list";
    co_return "";
  }
  // Each awaited call stands alone, its arguments named: g++ 12 destroys
  // some temporaries of a co_await expression twice.
  vexo_common::Result<ipc::IpcConnection> conn = vexo_common::Err("not tried");
  if (channel == "_service") {
    conn = co_await ipc::connect_service_root(1000);
  } else {
    std::string postfix = channel;
    conn = co_await ipc::connect(1000, std::move(postfix));
  }
  if (!conn) co_return conn.error();
  const auto uid = ipc::peer_uid(conn->native_handle());
  if (!uid || *uid != 0) co_return "not connected to root";
  std::optional<ipc::Data> ask;
  if (channel == "_service") ask = ipc::data::SyncConfig{};
  if (channel == "_uinput_control") ask = ipc::data::Control{ipc::control::Resolution{0, 1920, 0, 1080}};
  if (!ask) co_return "";
  const ipc::Data request = *ask;
  const auto sent = co_await conn->send(request);
  if (!sent) co_return "request not sent";
  auto answer = co_await conn->next_timeout(3000);
  if (!answer) co_return answer.error();
  if (!*answer) co_return "no answer";
  const ipc::Data& a = **answer;
  const bool served = channel == "_service" ? std::holds_alternative<ipc::data::SyncConfig>(a)
                                            : std::holds_alternative<ipc::data::Empty>(a);
  std::string why;
  if (!served) why = "answered " + std::string(a.name());
  co_return why;
}

vexo_common::Task<int> tries(std::string channel, int n) {
  for (int i = 0; i < n; ++i) {
    std::string name = channel;
    const std::string why = co_await visit(std::move(name));
    std::printf("%s\n", why.empty() ? "in" : ("out " + why).c_str());
  }
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  boost::asio::io_context io;
  if (argc == 4 && std::string(argv[1]) == "tries")
    return vexo_common::async_util::block_on(io, tries(argv[2], std::stoi(argv[3])));
  if (argc != 5) return 64;
  return vexo_common::async_util::block_on(
      io, consume(argv[1], std::string(argv[2]) == "cpu", std::stoi(argv[3]), std::string(argv[4]) == "ack"));
}
