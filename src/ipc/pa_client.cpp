#include "ipc/pa_client.h"

#include <algorithm>
#include <cstring>

#include "ipc/pa_server.h"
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

std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> pcm) {
  if (std::all_of(pcm.begin(), pcm.end(), [](std::uint8_t b) { return b == 0; })) return {};
  return std::vector<std::uint8_t>(pcm.begin(), pcm.end());
}

}  // namespace ipc::pa
