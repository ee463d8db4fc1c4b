// libFuzzer target over the file data a peer sends: the input is a list of
// `FileTransferBlock` messages (each a 16-bit big-endian length and its
// bytes) written by two receiving jobs, one into memory and one into files
// of a scratch folder (a job of two files, "a" and "sub/b"). Besides crashes
// and sanitizer reports it stops when the memory job's buffer is not exactly
// the unpacked data of the blocks it took, or a job counts other sizes.
// Compressed blocks reach the file job only when small, so that what one
// input can make the disk hold stays small.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/transfer_job.h"
#include "fuzz_records.h"
#include "vexo_common/compress.h"

namespace fs = base::fs;

namespace {

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "file_block_fuzz.XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    return std::filesystem::path(t);
  }();
  return dir;
}

jqb::FileEntry entry(const char* name) {
  jqb::FileEntry e;
  e.set_name(name);
  e.set_size(100);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<jqb::FileTransferBlock> blocks;
  for (auto r : norvalis_test::length_prefixed(data, size, 8)) {
    jqb::FileTransferBlock b;
    if (b.ParseFromArray(r.data(), static_cast<int>(r.size()))) blocks.push_back(std::move(b));
  }

  auto mem = fs::TransferJob::new_write(1, fs::JobType::Generic, "", fs::DataSource::bytes({}), 0, false, false, false);
  fs::Bytes expected;
  std::uint64_t raw = 0;
  for (const auto& b : blocks) {
    fs::Bytes plain;
    if (b.compressed())
      plain = vexo_common::compress::decompress(
          std::span(reinterpret_cast<const std::uint8_t*>(b.data().data()), b.data().size()));
    else
      plain.assign(b.data().begin(), b.data().end());
    const bool ok = bool(mem.write(b));
    if (ok) {
      expected.insert(expected.end(), plain.begin(), plain.end());
      raw += b.data().size();
    }
  }
  if (mem.data_stream.is_open() && mem.data_stream.memory_data() != expected) std::abort();
  if (mem.finished_size != expected.size() || mem.transferred != raw) std::abort();

  const auto dir = scratch();
  auto job = fs::TransferJob::new_write(1, fs::JobType::Generic, "", fs::DataSource::file(dir.string()), 0, false,
                                        false, false);
  if (!job.set_files({entry("a"), entry("sub/b")})) std::abort();
  for (const auto& b : blocks) {
    if (b.compressed() && b.data().size() > 64) continue;
    (void)job.write(b);
  }
  job.finish_file();
  job.data_stream.close();
  std::error_code ec;
  for (const auto& child : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(child.path(), ec);
  return 0;
}
