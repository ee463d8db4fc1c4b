#include "ipc/pa_client.h"

#include <cstring>

#include "vexo_common/async_util.h"

namespace ipc::pa {

Block parse_block(std::span<const std::uint8_t> frame, std::vector<float>& scratch) {
  if (frame.empty()) return Block{BlockKind::Silence, {}};
  if (frame.size() != kBlockBytes) return Block{};
  const auto addr = reinterpret_cast<std::uintptr_t>(frame.data());
  if (addr % alignof(float) == 0) {
    return Block{BlockKind::Sound, std::span<const float>(reinterpret_cast<const float*>(frame.data()), kBlockSamples)};
  }
  scratch.resize(kBlockSamples);
  std::memcpy(scratch.data(), frame.data(), kBlockBytes);
  return Block{BlockKind::Sound, std::span<const float>(scratch.data(), kBlockSamples)};
}

vexo_common::Task<vexo_common::Result<IpcConnection>> connect(std::uint64_t ms) {
  co_return co_await ipc::connect(ms, PA_POSTFIX);
}

namespace {
// Sound shows in its first bytes; silence is read in runs of 64 bytes that
// the compiler folds into a few vector operations each.
bool all_zero_bytes(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kRun = 64;
  std::size_t i = 0;
  for (; i + kRun <= bytes.size(); i += kRun) {
    std::uint8_t any = 0;
    for (std::size_t j = 0; j < kRun; ++j) any |= bytes[i + j];
    if (any) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i]) return false;
  }
  return true;
}
}  // namespace

std::span<const std::uint8_t> block_frame(std::span<const std::uint8_t> pcm) {
  return all_zero_bytes(pcm) ? std::span<const std::uint8_t>{} : pcm;
}

std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> pcm) {
  const auto frame = block_frame(pcm);
  return std::vector<std::uint8_t>(frame.begin(), frame.end());
}

}  // namespace ipc::pa
