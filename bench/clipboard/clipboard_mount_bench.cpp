// A 256 MiB file read through the clipboard mount (kernel FUSE, the
// clipboard file system, the file-contents protocol answered by this
// process's offering side; no network) against a plain copy of the same
// file. Needs /dev/fuse and a writable /tmp; run it inside a private mount
// namespace, as the tests do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "clipboard_file/fuse_mount.h"
#include "clipboard_file/handler.h"

using namespace clipboard_file;

namespace {

constexpr std::size_t kSize = 256u * 1024 * 1024;
const std::filesystem::path kDir = "/tmp/nv-bench-clipboard";

const std::filesystem::path& source() {
  static const std::filesystem::path p = [] {
    std::filesystem::create_directories(kDir / "src");
    const auto file = kDir / "src" / "big.bin";
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 1;
    for (std::size_t done = 0; done < kSize; done += block.size()) {
      for (auto& c : block) {
        x = x * 1664525 + 1013904223;
        c = static_cast<char>(x >> 24);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return file;
  }();
  return p;
}

std::size_t read_all(const std::filesystem::path& p, const std::filesystem::path* copy_to) {
  const int in = ::open(p.c_str(), O_RDONLY);
  const int out = copy_to ? ::open(copy_to->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  ssize_t n;
  while ((n = ::read(in, buf.data(), buf.size())) > 0) {
    total += static_cast<std::size_t>(n);
    if (out >= 0) (void)!::write(out, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(in);
  if (out >= 0) ::close(out);
  return total;
}

void BM_CopyLocally(benchmark::State& state) {
  const auto& src = source();
  const auto dst = kDir / "copy.bin";
  for (auto _ : state) benchmark::DoNotOptimize(read_all(src, &dst));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::filesystem::remove(dst);
}
BENCHMARK(BM_CopyLocally)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadThroughClipboardMount(benchmark::State& state) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    state.SkipWithError("no /dev/fuse");
    return;
  }
  const auto& src = source();
  if (!build_local_file_list({src.string()})) {
    state.SkipWithError("cannot list the file");
    return;
  }
  auto block = handle_cliprdr(Side::Host, ev::FormatDataRequest{kFileDescriptorFormatId}, 1);
  auto files = parse_file_descriptors(block[0].cliprdr().format_data_response().format_data(), 1);
  auto replies = std::make_shared<FuseServer::ReplyChannel>();
  auto server = std::make_shared<SharedFuseServer>(
      replies, std::chrono::milliseconds(3000), [replies](std::int32_t, const ev::FileContentsRequest& r) {
        for (auto& msg : handle_cliprdr(Side::Host, r, 1))
          if (msg.cliprdr().has_file_contents_response()) replies->send(*message_to_event(msg.cliprdr()));
        return vexo_common::Status();
      });
  {
    std::lock_guard lk(server->lock);
    (void)server->server.load(descriptions_of(*files));
  }
  auto mount = FuseMount::mount((kDir / "mnt").string(), server);
  if (!mount) {
    state.SkipWithError(mount.error().c_str());
    return;
  }
  const auto dst = kDir / "pasted.bin";
  for (auto _ : state) benchmark::DoNotOptimize(read_all(kDir / "mnt" / "big.bin", &dst));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  std::filesystem::remove(dst);
}
BENCHMARK(BM_ReadThroughClipboardMount)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
