// A sparse disk image (NORVALIS_BENCH_SPARSE_GIB, default 20 GiB, holding
// four islands of 1 MiB of data) downloaded from a real host server
// (`norvalis --server`, started here) by the client's file-transfer session
// in this process, over loopback, into a folder of its own. Counters:
// "file_MiB/s" the image's size over the time from the request to the job's
// end; "vs_100MiB/s" that pace against 100 MiB/s, the least a large image
// should come down at; "shown_MiB/s" the mean of the speeds the transfer
// window was given while the job ran. Needs root (the host's settings
// commands) and an X server (Xvfb).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "client_home.h"
#include "real_host.h"
#include "scripted_program.h"
#include "test_support.h"

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kPassword = "Bench-Files-4";

// The host, its connection manager (a file-transfer session needs one) and
// the client's home, made once.
struct World {
  e2etest::RealHost host{"320x240x24"};
  std::unique_ptr<e2etest::CmProcess> cm;
  std::optional<e2etest::ClientHome> home;
  testsupport::TempDir files{"nv-bench-file-session"};
  bool ok = false;
  World() {
    if (!host.x_ok() || !host.start(kPassword)) return;
    cm = std::make_unique<e2etest::CmProcess>(host);
    if (!cm->ready()) return;
    home.emplace();
    ok = true;
  }
};
World& world() {
  static World w;
  return w;
}

// The events of the session's window that the bench waits on.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  bool logged_in = false;
  std::optional<nlohmann::json> end;  // "job_done", "job_error" or the session's "msgbox"
  std::vector<double> speeds;         // of "job_progress"
};

// A file of `size` bytes with 1 MiB of random data at its start, at a
// third, at two thirds and at its end; the rest is holes.
bool make_image(const stdfs::path& p, std::uint64_t size) {
  stdfs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> island((1u << 20) / 8);
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const std::uint64_t at : {std::uint64_t{0}, size / 3, size / 3 * 2, size - (1u << 20)}) {
    for (auto& v : island) v = rng();
    const auto n = static_cast<ssize_t>(island.size() * 8);
    ok = ok && ::pwrite(fd, island.data(), island.size() * 8, static_cast<off_t>(at & ~std::uint64_t{4095})) == n;
  }
  ::close(fd);
  return ok;
}

void BM_SparseImageDownload(benchmark::State& state) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("no host server or connection manager (needs root and Xvfb)");
    return;
  }
  const char* gib = std::getenv("NORVALIS_BENCH_SPARSE_GIB");
  const std::uint64_t size = static_cast<std::uint64_t>(gib && *gib ? std::atoll(gib) : 20) << 30;
  const stdfs::path src = w.files.path() / "src";
  if (!make_image(src / "disk.img", size)) {
    state.SkipWithError("cannot make the image");
    return;
  }
  auto ev = std::make_shared<Events>();
  client::SessionHandler h;
  h.event_stream = [ev](const client::EventToUI& e) {
    if (e.kind != client::EventToUI::Kind::Event) return;
    auto j = nlohmann::json::parse(e.event, nullptr, false);
    const std::string name = j.is_object() ? j.value("name", "") : "";
    std::lock_guard lk(ev->mu);
    if (name == "peer_info") ev->logged_in = true;
    if (name == "job_done" || name == "job_error" || name == "msgbox") ev->end = j;
    if (name == "job_progress") ev->speeds.push_back(std::atof(j.value("speed", "0").c_str()));
    ev->cv.notify_all();
  };
  client::Session s = client::Session::add(client::make_client_context(),
                                           {w.host.address(), client::FILE_TRANSFER, kPassword, false, {}, {}, ""});
  s.ui_handler().add_window({1}, h);
  s.start();
  {
    std::unique_lock lk(ev->mu);
    if (!ev->cv.wait_for(lk, std::chrono::seconds(30), [&] { return ev->logged_in; })) {
      lk.unlock();
      s.close_and_join();
      state.SkipWithError("the session did not log in");
      return;
    }
  }
  double secs = 0, shown = 0;
  std::size_t samples = 0;
  std::int32_t id = 0;
  for (auto _ : state) {
    const stdfs::path dst = w.files.path() / ("dst" + std::to_string(++id));
    {
      std::lock_guard lk(ev->mu);
      ev->end.reset();
      ev->speeds.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    s.send(client::cmd::SendFiles{src.string(), dst.string(), 0, id, 0, false, true});
    std::unique_lock lk(ev->mu);
    ev->cv.wait_for(lk, std::chrono::minutes(30), [&] { return ev->end.has_value(); });
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (double v : ev->speeds) shown += v;
    samples += ev->speeds.size();
    const bool done = ev->end && ev->end->value("name", "") == "job_done";
    const std::string what = ev->end ? ev->end->dump() : "no end of the job";
    lk.unlock();
    std::error_code ec;
    const bool whole = done && stdfs::file_size(dst / "disk.img", ec) == size;
    stdfs::remove_all(dst, ec);
    if (!whole) {
      state.SkipWithError(("the download failed: " + what).c_str());
      break;
    }
  }
  s.close_and_join();
  if (secs <= 0) return;
  const double moved = static_cast<double>(size) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["file_MiB/s"] = moved / secs / (1 << 20);
  state.counters["vs_100MiB/s"] = moved / secs / (100.0 * (1 << 20));
  if (samples > 0) state.counters["shown_MiB/s"] = shown / static_cast<double>(samples) / (1 << 20);
}
BENCHMARK(BM_SparseImageDownload)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
