// zstd compression of byte buffers (file-transfer blocks, cursor images,
// terminal output, cache files) and decompression with an output limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexo_common::compress {

inline constexpr const char* LOG_TARGET = "vexo_common::compress";

// Largest output decompress accepts (256 MiB).
inline constexpr std::size_t DECOMPRESS_LIMIT = 268435456;

// One zstd frame (level 3, content size in the header, no checksum), made with
// a compression context kept per thread. Empty on failure.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data);

// Every frame of `data`, decoded in order. Empty when the input is empty,
// is not valid zstd, ends inside a frame, or expands past DECOMPRESS_LIMIT.
std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> data);

}  // namespace vexo_common::compress
