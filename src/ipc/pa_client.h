// The client end of the desktop-audio channel "_pa" and its block format:
// 3840-byte frames of 960 little-endian 32-bit floats (480 interleaved stereo
// pairs at 48 kHz, 10 ms), an empty frame standing for a silent block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipc/channel.h"

namespace ipc {

inline constexpr const char* PA_POSTFIX = "_pa";

}  // namespace ipc

namespace ipc::pa {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::size_t kBlockSamples = 960;
inline constexpr std::size_t kBlockBytes = kBlockSamples * sizeof(float);  // 3840

// One frame read from "_pa" as the audio service sees it.
enum class BlockKind { Sound, Silence, Dropped };
struct Block {
  BlockKind kind = BlockKind::Dropped;
  std::span<const float> samples;  // Sound: kBlockSamples samples
};

// Interprets one raw frame: 3840 bytes are a sound block (used in place when
// aligned, else copied into `scratch`), 0 bytes are silence, anything else
// is dropped. The block refers to `frame` or `scratch`; keep both alive.
Block parse_block(std::span<const std::uint8_t> frame, std::vector<float>& scratch);

// Connects to "_pa" within `ms` milliseconds.
vexo_common::Task<vexo_common::Result<IpcConnection>> connect(std::uint64_t ms = 1000);

// The server's answer to a block of samples: all-zero blocks travel empty.
std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> pcm);
// The same without a copy: the frame to send for `pcm`, empty or `pcm`
// itself.
std::span<const std::uint8_t> block_frame(std::span<const std::uint8_t> pcm);

}  // namespace ipc::pa
