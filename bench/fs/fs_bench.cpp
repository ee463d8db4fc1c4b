// Throughput of a whole file transfer: a read job pumped back to back,
// every message sealed and framed by one stream over loopback TCP, received
// and opened by another and written by a checked download job through its
// staging file onto disk (digest, confirmation, blocks, finish). The file is
// incompressible (random), 1 GiB by default (NORVALIS_BENCH_FS_MB), sent
// there and back. In the same run the sealed stream alone carries 64 KiB
// frames (as bench_stream does); "vs_sealed_stream" is transfer throughput
// divided by that (1.0: the job engine and the disk cost nothing beyond the
// sealing). The files go under NORVALIS_BENCH_FS_DIR (default: the current
// directory), which should be a real disk.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/fs/transfer_job.h"
#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "vexo_common/async_util.h"
#include "vexo_common/secure.h"
#include "vexo_common/stream.h"
#include "vexo_common/tcp.h"

using namespace vexo_common;
namespace stdfs = std::filesystem;
namespace bfs = base::fs;

namespace {

class TcpByteStream final : public tcp::ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket s) : s_(std::move(s)) { s_.set_option(asio::ip::tcp::no_delay(true)); }
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Err(ec.message());
    co_return n;
  }
  Task<Status> write_all(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Err(ec.message());
    co_return Ok();
  }
  Result<SocketAddr> peer_addr() const override { return SocketAddr(); }
  void close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  asio::ip::tcp::socket s_;
};

secure::KeyExchangeTranscript transcript() {
  secure::KeyExchangeTranscript t;
  t.initiator_public_key.assign(32, 1);
  t.acceptor_public_key.assign(32, 2);
  t.offered_version = t.chosen_version = 1;
  return t;
}

// Two sealed streams joined over 127.0.0.1.
struct Link {
  asio::io_context io;
  std::optional<stream::Stream> tx, rx;
  bool open() {
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket a(io), b(io);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    tx.emplace(std::make_unique<tcp::FramedStream>(std::make_unique<TcpByteStream>(std::move(a)), SocketAddr()));
    rx.emplace(std::make_unique<tcp::FramedStream>(std::make_unique<TcpByteStream>(std::move(b)), SocketAddr()));
    rx->reset_message_limits();
    auto key = secure::SecretKey::random();
    return tx->set_key(key, true, transcript()) && rx->set_key(key, false, transcript());
  }
};

double g_stream_bps = 0;

void BM_SealedStream64K(benchmark::State& state) {
  Link link;
  if (!link.open()) {
    state.SkipWithError("link failed");
    return;
  }
  const std::vector<std::uint8_t> payload(64 * 1024, 0x5A);
  std::uint64_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  async_util::block_on(link.io, [&]() -> Task<void> {
    for (auto _ : state) {
      auto st = co_await link.tx->send_bytes(payload);
      auto m = co_await link.rx->next();
      if (!st || !m || !*m) {
        state.SkipWithError("stream failed");
        break;
      }
      received += (*m)->size();
    }
  }());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_stream_bps = static_cast<double>(received) / secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(received));
  state.counters["MB/s"] = g_stream_bps / 1e6;
}

stdfs::path bench_dir() {
  const char* d = std::getenv("NORVALIS_BENCH_FS_DIR");
  return stdfs::path(d && *d ? d : ".") / ("nv-bench-fs-" + std::to_string(::getpid()));
}

std::size_t file_bytes() {
  const char* mb = std::getenv("NORVALIS_BENCH_FS_MB");
  return static_cast<std::size_t>(mb && *mb ? std::atoll(mb) : 1024) << 20;
}

void write_random(const stdfs::path& p, std::size_t n) {
  stdfs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::size_t done = 0; done < n;) {
    for (auto& v : chunk) v = rng();
    const std::size_t k = std::min(n - done, chunk.size() * 8);
    f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(k));
    done += k;
  }
}

// One transfer of the folder `src` into `dst`; false on any failure.
// `block_bytes` adds up the blocks' data as carried (compressed or not).
bool transfer(Link& link, const stdfs::path& src, const stdfs::path& dst, std::string& error,
              std::uint64_t* block_bytes = nullptr) {
  auto read = bfs::TransferJob::new_read(1, bfs::JobType::Generic, "", bfs::DataSource::file(src.string()), 0, false,
                                         false, true);
  if (!read) {
    error = read.error();
    return false;
  }
  auto write = bfs::TransferJob::new_write(1, bfs::JobType::Generic, "", bfs::DataSource::file(dst.string()), 0, false,
                                           true, true);
  if (auto st = write.set_files(read->files); !st) {
    error = st.error();
    return false;
  }
  std::vector<bfs::TransferJob> jobs;
  jobs.push_back(std::move(read).value());
  bool ok = true, done = false;
  async_util::block_on(link.io, [&]() -> Task<void> {
    std::size_t in_flight = 0;
    auto send = [&](const jqb::Message& m) -> Task<Status> {
      ++in_flight;
      co_return co_await vexo_common::stream::send(*link.tx, m);
    };
    while (ok && !done) {
      if (!jobs.empty()) {
        auto r = co_await bfs::handle_read_jobs(jobs, send);
        if (!r) {
          error = r.error();
          ok = false;
          break;
        }
      }
      // The receiving side takes what was sent and answers digests.
      for (; in_flight > 0; --in_flight) {
        auto frame = co_await link.rx->next();
        if (!frame || !*frame) {
          error = "receive failed";
          ok = false;
          break;
        }
        auto msg = base::protos::decode_message(
            std::string_view(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size()));
        if (!msg) continue;
        const auto& resp = msg->file_response();
        if (resp.has_digest()) {
          write.download_digest = {resp.digest().file_size(), resp.digest().last_modified()};
          auto check = write.check_download_digest(resp.digest(), true);
          jqb::FileTransferSendConfirmRequest req;
          req.set_id(1);
          req.set_file_num(resp.digest().file_num());
          req.set_offset_blk(0);
          write.confirm(req);
          for (auto& j : jobs) j.confirm(req);
          (void)check;
        } else if (resp.has_block()) {
          if (block_bytes) *block_bytes += resp.block().data().size();
          if (auto st = write.write(resp.block()); !st) {
            error = st.error();
            ok = false;
          }
        } else if (resp.has_done()) {
          if (auto st = write.finish_download(); !st) {
            error = st.error();
            ok = false;
          }
          done = true;
        } else if (resp.has_error()) {
          error = resp.error().error();
          ok = false;
        }
      }
    }
  }());
  return ok;
}

void BM_FileTransfer1GiB(benchmark::State& state) {
  const auto dir = bench_dir();
  const std::size_t n = file_bytes();
  write_random(dir / "a/big.bin", n);
  Link link;
  if (!link.open()) {
    state.SkipWithError("link failed");
    return;
  }
  double secs = 0;
  std::uint64_t moved = 0;
  for (auto _ : state) {
    stdfs::remove_all(dir / "b");
    stdfs::remove_all(dir / "c");
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    // There (host to client) and back (client to host).
    const bool ok = transfer(link, dir / "a", dir / "b", error) && transfer(link, dir / "b", dir / "c", error);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || stdfs::file_size(dir / "c/big.bin") != n) {
      state.SkipWithError(("transfer failed: " + error).c_str());
      break;
    }
    moved += 2 * n;
  }
  stdfs::remove_all(dir);
  const double bps = static_cast<double>(moved) / secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["MB/s"] = bps / 1e6;
  if (g_stream_bps > 0) state.counters["vs_sealed_stream"] = bps / g_stream_bps;
}

// A sparse file (a disk image: NORVALIS_BENCH_FS_SPARSE_MB, default 8 GiB,
// holding 2 MiB of data) sent once over the same link. "MB/s" is the file's
// size over the time; "blocks_MB/s" what the blocks carried over the time
// (the speed a transfer window shows: its holes go as a few bytes a block);
// "vs_100MiB/s" the file's pace against 100 MiB/s, the least a 100 GiB
// image (NORVALIS_BENCH_FS_SPARSE_MB=102400) should come down at (1.0 or
// more: it does).
void BM_SparseFileTransfer(benchmark::State& state) {
  const auto dir = bench_dir();
  const char* mb = std::getenv("NORVALIS_BENCH_FS_SPARSE_MB");
  const std::uint64_t n = static_cast<std::uint64_t>(mb && *mb ? std::atoll(mb) : 8192) << 20;
  {
    stdfs::create_directories(dir / "a");
    write_random(dir / "a/data.tmp", 1 << 20);
    std::ifstream in(dir / "a/data.tmp", std::ios::binary);
    const std::string data(std::istreambuf_iterator<char>(in), {});
    std::ofstream out(dir / "a/disk.img", std::ios::binary);
    for (const std::uint64_t at : {std::uint64_t{0}, n / 2}) {
      out.seekp(static_cast<std::streamoff>(at));
      out << data;
    }
    stdfs::remove(dir / "a/data.tmp");
  }
  stdfs::resize_file(dir / "a/disk.img", n);
  Link link;
  if (!link.open()) {
    state.SkipWithError("link failed");
    return;
  }
  double secs = 0;
  std::uint64_t moved = 0, carried = 0;
  for (auto _ : state) {
    stdfs::remove_all(dir / "b");
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = transfer(link, dir / "a", dir / "b", error, &carried);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || stdfs::file_size(dir / "b/disk.img") != n) {
      state.SkipWithError(("transfer failed: " + error).c_str());
      break;
    }
    moved += n;
  }
  stdfs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["MB/s"] = static_cast<double>(moved) / secs / 1e6;
  state.counters["blocks_MB/s"] = static_cast<double>(carried) / secs / 1e6;
  state.counters["vs_100MiB/s"] = static_cast<double>(moved) / secs / (100.0 * 1024 * 1024);
}

}  // namespace

BENCHMARK(BM_SealedStream64K)->UseRealTime();
BENCHMARK(BM_FileTransfer1GiB)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseFileTransfer)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
